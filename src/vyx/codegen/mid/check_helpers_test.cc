/*
 * Pins down what the randomized and graph-walking checks rely on from their helpers: how many
 * draws each random helper makes, which element a look-up returns, and which assertion a broken
 * conversion hits first. Random helpers run beside a second generator with the same seed, which
 * repeats the expected draws by hand. Fatal assertions run inside `violation`, which hands back
 * the message as text, or "no violation" when the callable returns normally. Small builders make
 * stages and one-conversion graphs, so each table case states just what differs.
 */
#include "vyx/codegen/mid/check_helpers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/support/assert_test_support.h"

namespace vyx::codegen::mid::tests {
namespace {

using ::vyx::test_support::violation;

// The checks' case sequences depend on every helper drawing a fixed number of values in a fixed
// order, so a random format must follow exactly three booleans: tiling, memory class, precision.
TEST(RandomFormat, FollowsThreeBooleansInOrder) {
  // Two tile counts are tried because both tilings carry the count: a helper that ignored `tiles`
  // would fail for at least one of them.
  for (uint64_t seed = 0; seed < 32; ++seed) {
    for (const uint16_t tiles : {uint16_t{1}, uint16_t{7}}) {
      Rng random(seed);
      Rng replay(seed);
      const TensorFormat drawn = random_format(random, tiles);

      // Each draw is a statement of its own, since C++ leaves the evaluation order of function
      // arguments open. Written inside the calls below, the draws could be matched to the wrong
      // property.
      const bool replicated = replay.boolean();
      const bool interleaved = replay.boolean();
      const bool f16 = replay.boolean();
      Layout layout =
          Layout::row_major(replicated ? TensorTiling::replicated(tiles)
                                       : TensorTiling::sharded(TensorAxis::FromEnd(2), tiles));
      // The helper assigns a memory class only when it picks interleaved, so a false second draw
      // also requires a row-major layout to start out as Standard.
      layout.memory_class = interleaved ? MemoryClass::Interleaved : MemoryClass::Standard;
      EXPECT_EQ(drawn, format(f16 ? Precision::F16 : Precision::F32, layout)) << "seed " << seed;
      // Equal formats alone would not reveal an extra draw. Both generators must also stand at the
      // same position afterwards, or every later case of a check would shift.
      EXPECT_EQ(random.next_u64(), replay.next_u64()) << "seed " << seed;
    }
  }
}

TEST(SmallDimension, IsOneDrawInOneToFour) {
  // Five slots let a drawn extent index the list directly; slot 0 must stay false because 0 is not
  // a legal extent.
  std::vector<bool> seen(5, false);
  for (uint64_t seed = 0; seed < 64; ++seed) {
    Rng random(seed);
    Rng replay(seed);
    const uint32_t drawn = small_dimension(random);
    EXPECT_EQ(drawn, replay.inclusive<uint32_t>(1, 4)) << "seed " << seed;
    EXPECT_EQ(random.next_u64(), replay.next_u64()) << "seed " << seed;
    // The bounds end the test instead of merely reporting, because `drawn` is used as an index
    // right after: a 5 would write past the list.
    ASSERT_GE(drawn, 1u);
    ASSERT_LE(drawn, 4u);
    seen[drawn] = true;
  }
  // Over the 64 seeds each extent from 1 to 4 must turn up, so a helper with a narrower range
  // fails here even if its values are legal.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, true, true}));
}

// ---------------------------------------------------------------------------------------------
// Look-ups

TEST(Value, ReturnsTheValueAtItsIndexAndEndsTheCheckPastTheList) {
  MidGraph graph;
  graph.values.resize(2);
  graph.values[1].tile_offset = 5;
  // Addresses are compared, not contents: the look-up must return a reference into the graph's own
  // list, not a copy or an equal neighbour.
  EXPECT_EQ(&value(graph, MidValueId::from_index(1)), &graph.values[1]);
  // Index 2 is the first one past a list of two, so an off-by-one in the bound would show. Just
  // the start of the message is compared, as the failed condition and source location follow it.
  EXPECT_EQ(violation([&] {
              (void)value(graph, MidValueId::from_index(2));
            }).starts_with("planned value 2 is outside a value list of 2"),
            true);
}

// Wraps a spec as a stage kernel and leaves the other fields at their defaults; the search reads
// `kernel` alone.
stage::StageKernel stage_kernel(kernel::TileKernelSpec spec) {
  stage::StageKernel kernel;
  kernel.kernel = std::move(spec);
  return kernel;
}

// Keeps the specs in the given order, which the search for the first GEMM depends on. The specs
// are taken by value so that they can be moved into the stage.
stage::Stage compute(std::vector<kernel::TileKernelSpec> specs) {
  stage::Stage::Compute compute;
  for (kernel::TileKernelSpec& spec : specs)
    compute.kernels.push_back(stage_kernel(std::move(spec)));
  return compute;
}

// The axis and the count of 2 have no effect on the search, which enters a body once however often
// the loop runs.
stage::Stage loop(uint8_t axis, std::vector<stage::Stage> body) {
  return stage::Stage::Loop{.axis = axis, .count = 2, .body = std::move(body)};
}

// A stage that is neither compute nor loop, so the search has to step over it.
stage::Stage moves() {
  return stage::Stage::Move{{stage::StageMove{}}};
}

// `rows` serves as a tag: each GEMM in a case gets its own number, which tells afterwards which
// one was found.
kernel::TileKernelSpec gemm_spec(uint32_t rows) {
  return kernel::TileKernelSpec::Gemm{.multiply = Precision::F16, .rows = rows};
}

// Covers both ways to get the order wrong. With GEMM 4 in a loop body and GEMM 5 after the loop, a
// search that looked at the outer list first would return 5; the expected answer is 4. With no
// GEMM in the body, the search must carry on after the loop and return 6 rather than give up with
// null.
TEST(GemmKernel, FindsTheFirstGemmKernelInOrderAndDepthFirst) {
  struct Case {
    const char* name;
    std::vector<stage::Stage> stages;
    std::optional<uint32_t> rows;  // of the GEMM kernel found
  };
  const kernel::TileKernelSpec fill = kernel::TileKernelSpec::FillZero{};
  const kernel::TileKernelSpec cast =
      kernel::TileKernelSpec::Cast{.from = Precision::F32, .to = Precision::F16};
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"moves only", {moves(), moves()}, std::nullopt},
      {"other families only", {compute({fill, cast})}, std::nullopt},
      {"fill before the GEMM in one stage", {compute({fill, gemm_spec(1), gemm_spec(2)})}, 1},
      {"two loops deep",
       {moves(), loop(0, {moves(), loop(1, {moves(), compute({gemm_spec(3)})})})},
       3},
      {"loop body before the stage after the loop",
       {loop(0, {compute({gemm_spec(4)})}), compute({gemm_spec(5)})},
       4},
      {"stage after a loop without one", {loop(0, {compute({fill})}), compute({gemm_spec(6)})}, 6},
  };
  for (const Case& c : cases) {
    // The result points into the case's own stages, so it stays valid as long as `cases` does.
    const kernel::TileKernelSpec* found = gemm_kernel(c.stages);
    if (!c.rows.has_value()) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    // Ends the test on null, since the pointer is dereferenced on the next line.
    ASSERT_NE(found, nullptr) << c.name;
    const auto* gemm = found->get_if<kernel::TileKernelSpec::Gemm>();
    ASSERT_NE(gemm, nullptr) << c.name;
    EXPECT_EQ(gemm->rows, *c.rows) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Explicit conversions

TEST(AssertEqual, NamesTheCaseAndShowsBothValues) {
  // Equal values must let the helper return, which `violation` reports as "no violation".
  EXPECT_EQ(violation([] { assert_equal(Precision::F16, Precision::F16, "random case 3"); }),
            "no violation");
  // The expected text fixes the whole layout: the case name, one line per value with the checked
  // value on the left, then the failed condition and the location in parentheses.
  EXPECT_TRUE(violation([] {
                assert_equal(Precision::F32, Precision::F16, "random case 3");
              }).starts_with("random case 3\n  left: F32\n right: F16 (left == right; at "));
  EXPECT_TRUE(violation([] {
                assert_not_equal(7, 7, "layouts differ");
              }).starts_with("layouts differ\n  both: 7 (left != right; at "));
}

// A planned graph of two values, [1, 4, 8] in `before` and `after`, and one operation from the
// first to the second.
struct ConversionFixture {
  // Open to the tests, so that one can change a value's storage after construction.
  MidGraph graph;

  ConversionFixture(TensorType before, TensorType after) {
    for (TensorType* type : {&before, &after}) {
      // The id is taken before the value is appended, so it equals the value's position: 0 for
      // `before`, 1 for `after`. Look-ups by id depend on this. Each value is also its own
      // allocation root, which is what lets a result count as a copy with storage of its own.
      const MidValueId id = MidValueId::from_index(static_cast<uint32_t>(graph.values.size()));
      graph.values.push_back(MidValue{.id = id,
                                      .tensor_type = std::move(*type),
                                      .origin = std::nullopt,
                                      .allocation = {},
                                      .allocation_root = id,
                                      .storage_group = id});
    }
  }

  // Exactly one input and one result, as the conversion assertion skips operations with other
  // counts; a case built differently would pass without being examined.
  [[nodiscard]] MidOperation operation(MidOperationKind kind) const {
    MidOperation operation;
    operation.inputs = {MidValueId::from_index(0)};
    operation.results = {MidValueId::from_index(1)};
    operation.kind = std::move(kind);
    return operation;
  }

  // The message of the assertion `operations` break, or "no violation".
  [[nodiscard]] std::string check(const std::vector<MidOperation>& operations) const {
    return violation([&] { assert_conversions_are_explicit(graph, operations); });
  }
};

// Fixes the shape at [1, 4, 8], so cases built with it differ in precision and layout alone; shape
// cases spell out their own type.
TensorType tensor(Precision precision, Layout layout) {
  return TensorType({1, 4, 8}, precision, std::move(layout));
}

// `mappings` separates three states: nullopt leaves the copy plan unresolved, 0 gives a resolved
// but empty plan, and n gives n default mappings. Their contents don't matter, because the
// assertion looks only at presence and emptiness.
MidOperationKind convert(ConversionStrategy strategy, std::optional<std::size_t> mappings,
                         std::optional<DeferredTransform> transform = std::nullopt) {
  MidOperationKind::Convert convert;
  convert.transform = transform;
  convert.strategy = strategy;
  if (mappings.has_value())
    convert.mappings = std::vector<ConversionMapping>(*mappings);
  return convert;
}

TEST(AssertConversionsAreExplicit, PassesListsWithoutConversionsAndSkipsRepeatBodies) {
  const Layout sharded = Layout::row_sharded(4);
  ConversionFixture fixture(tensor(Precision::F16, sharded), tensor(Precision::F32, sharded));
  EXPECT_EQ(fixture.check({}), "no violation");

  // An operator between two formats and a repeat whose body holds a broken conversion.
  const MidOperation broken = fixture.operation(convert(ConversionStrategy::DirectRetile, 0));
  // The repeat gets one input and one result so that it is not skipped for its counts; it passes
  // because its kind is not a conversion.
  MidOperation nested = mid::test_support::repeat_operation({broken});
  nested.inputs = {MidValueId::from_index(0)};
  nested.results = {MidValueId::from_index(1)};
  EXPECT_EQ(fixture.check({fixture.operation(MidOperationKind::Operator{}), nested}),
            "no violation");
  // Counterpart to the pass above: the same conversion at the top level fails, so it passed inside
  // the repeat only because bodies are not entered.
  EXPECT_NE(fixture.check({broken}), "no violation");
}

TEST(AssertConversionsAreExplicit, EndsTheCheckAtAnIdOutsideTheGraphWhateverTheKind) {
  const Layout sharded = Layout::row_sharded(4);
  ConversionFixture fixture(tensor(Precision::F16, sharded), tensor(Precision::F16, sharded));
  // An operator is used on purpose: both ids are looked up before the kind is tested, so a bad id
  // ends the check even when no conversion is involved.
  MidOperation operation = fixture.operation(MidOperationKind::Operator{});
  operation.results = {MidValueId::from_index(7)};
  EXPECT_TRUE(fixture.check({operation}).starts_with("planned value 7 is outside"));
}

TEST(AssertConversionsAreExplicit, HoldsConversionsToTheirRules) {
  const Layout sharded = Layout::row_sharded(4);
  const Layout replicated = Layout::row_major(TensorTiling::replicated(4));
  // Asks the planner for the strategy instead of naming one, so the table stays right if the
  // planner's choice changes.
  const ConversionStrategy retile =
      conversion::layout_conversion_strategy(Precision::F16, sharded, replicated);
  // A tile-local strategy may have an empty mapping list, as the first case shows, so with it the
  // case without mappings would have nothing to catch.
  ASSERT_NE(retile, ConversionStrategy::LocalKernel);
  // Chosen to differ from `retile` whatever that is, so the case with another strategy always
  // holds a wrong one.
  const ConversionStrategy other = retile == ConversionStrategy::DirectLogical
                                       ? ConversionStrategy::StageLogicalThenTransform
                                       : ConversionStrategy::DirectLogical;
  // Splitting the last extent 8 by 2 turns [1, 4, 8] into [2, 4, 4]. A conversion with a transform
  // is exempt from the shape, layout and strategy rules, but not from the one on mappings.
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{2};

  struct Case {
    const char* name;
    TensorType before;
    TensorType after;
    MidOperationKind kind;
    // The start of the assertion message, or "no violation".
    std::string failure;
  };
  const std::string no_mappings = "!uses_intersections(strategy) || !mappings.empty()";
  const std::string unresolved = "finalized conversion has resolved geometry";
  // Failing cases break a single rule each, so the message shows that this very rule is checked.
  // The last case is the exception: it breaks several, and must report the unresolved plan because
  // that is tested first.
  const Case cases[] = {
      {"a tile-local cast", tensor(Precision::F16, sharded), tensor(Precision::F32, sharded),
       convert(ConversionStrategy::LocalKernel, 0), "no violation"},
      {"a cast that also changes the layout", tensor(Precision::F16, sharded),
       tensor(Precision::F32, replicated), convert(ConversionStrategy::LocalKernel, 0),
       "cast layouts are equal"},
      {"a cast with a shard-to-shard strategy", tensor(Precision::F16, sharded),
       tensor(Precision::F32, sharded), convert(ConversionStrategy::DirectRetile, 1),
       "cast strategy == LocalKernel"},
      {"a cast that changes the shape", tensor(Precision::F16, sharded),
       TensorType({1, 8, 4}, Precision::F32, sharded), convert(ConversionStrategy::LocalKernel, 0),
       "cast shapes are equal"},
      {"a layout change with the derived strategy", tensor(Precision::F16, sharded),
       tensor(Precision::F16, replicated), convert(retile, 1), "no violation"},
      {"a layout change with another strategy", tensor(Precision::F16, sharded),
       tensor(Precision::F16, replicated), convert(other, 1),
       "strategy == layout_conversion_strategy(precision, from, to)"},
      {"a layout change without mappings", tensor(Precision::F16, sharded),
       tensor(Precision::F16, replicated), convert(retile, 0), no_mappings},
      {"a conversion between equal layouts", tensor(Precision::F16, sharded),
       tensor(Precision::F16, sharded),
       convert(conversion::layout_conversion_strategy(Precision::F16, sharded, sharded), 1),
       "converted layouts differ"},
      {"a deferred view with mappings", tensor(Precision::F16, sharded),
       TensorType({2, 4, 4}, Precision::F16, replicated),
       convert(ConversionStrategy::DirectLogical, 1, split), "no violation"},
      {"a deferred view without mappings", tensor(Precision::F16, sharded),
       TensorType({2, 4, 4}, Precision::F16, replicated),
       convert(ConversionStrategy::DirectLogical, 0, split), no_mappings},
      {"an unresolved conversion breaking every other rule too", tensor(Precision::F16, sharded),
       tensor(Precision::F32, replicated), convert(ConversionStrategy::DirectRetile, std::nullopt),
       unresolved},
  };
  for (const Case& c : cases) {
    ConversionFixture fixture(c.before, c.after);
    const std::string message = fixture.check({fixture.operation(c.kind)});
    EXPECT_TRUE(message.starts_with(c.failure)) << c.name << ": " << message;
  }
}

// A loop iterates its elements one stride apart, each in storage of its own, so a value a
// sequence names twice is copied, into the layout it has, for its second place.
TEST(AssertConversionsAreExplicit, TakesACopyALoopIteratesInTheLayoutItHas) {
  const Layout sharded = Layout::row_sharded(4);
  // The strategy is the one derived for equal layouts, so the layout rule is the only one the copy
  // could break.
  const MidOperationKind copy =
      convert(conversion::layout_conversion_strategy(Precision::F16, sharded, sharded), 1);
  ConversionFixture fixture(tensor(Precision::F16, sharded), tensor(Precision::F16, sharded));
  MidOperation loop = mid::test_support::repeat_operation({});
  // One sequence naming value 0 and its copy, value 1. The repeat must stand in the same list as
  // the conversion, since the search for iterating loops covers just the operations passed in.
  loop.kind.get_if<MidOperationKind::Repeat>()->repeat.iterated_inputs = {
      {MidValueId::from_index(0), MidValueId::from_index(1)}};
  EXPECT_EQ(fixture.check({fixture.operation(copy), loop}), "no violation");

  // The same conversion is no copy when its result shares the storage of another value.
  fixture.graph.values[1].allocation_root = MidValueId::from_index(0);
  EXPECT_TRUE(fixture.check({fixture.operation(copy), loop}).starts_with("converted layouts differ"));
}

}  // namespace
}  // namespace vyx::codegen::mid::tests
