/*
 * Checks the stage layer of the IR from the bottom up, on inputs small enough to work out by hand.
 * Grid expressions turn axis indices into shard numbers and slice offsets; walkers bind those
 * indices in one `Coordinates` object and pass it to callbacks; binding then combines a view, the
 * values' resolved shards and the coordinates into a tile, a region and a byte offset. Several
 * tests also check that the caller's coordinates come back unchanged. Failure takes different
 * forms by layer: an empty optional or false, the callback's own error inside `std::expected`, or
 * an `InvariantViolation` when combining expressions overflows.
 */
#include "vyx/codegen/ir/stage.h"

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/ir/ir.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::mid::stage {
namespace {

// The largest 32-bit value, used to put sums and products exactly on or just past the point where
// evaluation has to give up.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------------------------
// Builders

StageView view_of(uint32_t value, GridExpr shard = {}, std::vector<StageSlice> slices = {}) {
  // With the defaults the shard expression is the constant 0 and there are no slices, so the view
  // names the whole of shard 0.
  return StageView{MidValueId::from_index(value), std::move(shard), std::move(slices)};
}

// `logical` and `physical` are lengths counted from the offset, not end positions; a bound region
// reports ends instead.
StageSlice slice(uint16_t axis, GridExpr offset, uint32_t logical, uint32_t physical) {
  return StageSlice{axis, std::move(offset), logical, physical};
}

// The defaults copy value 0 to value 1 over an empty domain. The single default `CopyGeometry`
// matters: a move whose geometry list is empty fails `Stage::validate`, so tests that want that
// fault clear the list themselves.
StageMove move_of(StageDomain domain = {}, StageView source = view_of(0),
                  StageView destination = view_of(1)) {
  return StageMove{std::move(domain), std::move(source), std::move(destination), {CopyGeometry{}}};
}

// The defaults read value 0 and write value 1, the same pair as `move_of`, so tests about
// structure can mix both kinds of stage without naming values.
StageKernel kernel_of(StageDomain domain = {}, std::vector<StageView> inputs = {view_of(0)},
                      StageView output = view_of(1)) {
  return StageKernel{std::move(domain), kernel::TileKernelSpec(kernel::TileKernelSpec::Gelu{}),
                     std::move(inputs), std::move(output), MemorySpaceRequirements{}};
}

// Wraps one move in the list a move stage holds. A stage with an empty list is rejected by
// validation and has to be written as `Stage::Move{}` directly.
Stage move_stage(StageMove move = move_of()) {
  return Stage::Move{{std::move(move)}};
}

Stage compute_stage(StageKernel kernel = kernel_of()) {
  return Stage::Compute{{std::move(kernel)}};
}

// Checks nothing, so tests can also build loops with a count of 0, an empty body or a reused axis
// and hand them to the walkers and the validator.
Stage loop(uint8_t axis, uint32_t count, std::vector<Stage> body) {
  return Stage::Loop{axis, count, std::move(body)};
}

StageDomain domain(std::vector<std::pair<uint8_t, uint32_t>> axes) {
  return StageDomain{std::move(axes)};
}

// ---------------------------------------------------------------------------------------------
// Multi-line debug form

TEST(PrettyDebugText, PutsEveryStageOnItsOwnLineAndIndentsLoopBodies) {
  EXPECT_EQ(pretty_debug_text({}), "[]");
  const Stage move = move_stage();
  const Stage compute = compute_stage();
  // The inner loop has no body, which covers the form that stays on one line as `body: []`, while
  // the outer loop spreads its body over lines indented by two more spaces.
  const std::vector<Stage> stages = {move, loop(1, 3, {compute, loop(2, 2, {})}), compute};
  EXPECT_EQ(pretty_debug_text(stages), fmt::format("[\n"
                                                   "  {0},\n"
                                                   "  Loop {{ axis: 1, count: 3, body: [\n"
                                                   "    {1},\n"
                                                   "    Loop {{ axis: 2, count: 2, body: [] }},\n"
                                                   "  ] }},\n"
                                                   "  {1},\n"
                                                   "]",
                                                   move, compute));
  // Each stage line is the stage's one-line form.
  EXPECT_EQ(fmt::format("{}", move).find('\n'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Grid expressions

TEST(Coordinates, KeepOneIndexPerAxisInAxisOrderWhateverTheBindingOrder) {
  Coordinates at{{7, 1}, {2, 5}, {7, 9}, {4, 0}};
  EXPECT_EQ(debug_text(at), "{2: 5, 4: 0, 7: 1}");  // The first of two entries on one axis holds.
  // Writing through the index operator binds a new axis in its sorted place, here 3 between 2 and
  // 4, or replaces the index of a bound one, as the next line does for axis 2.
  at[3] = 8;
  at[2] = 6;
  // Axis 9 is not bound yet, so the operator inserts it with index 0 and the increment leaves 1.
  ++at[9];
  EXPECT_EQ(debug_text(at), "{2: 6, 3: 8, 4: 0, 7: 1, 9: 1}");
  EXPECT_EQ(at.find(3), 8u);
  EXPECT_EQ(at.find(5), std::nullopt);
  EXPECT_TRUE(at.contains(9));
  at.erase(4);
  at.erase(5);  // Unbound: nothing changes.
  at.erase(2);
  // Equality compares the bindings and not the order they were given in: the right side lists 9,
  // 3, 7 and still matches.
  EXPECT_EQ(at, (Coordinates{{9, 1}, {3, 8}, {7, 1}}));
  EXPECT_FALSE(at.contains(2));
  EXPECT_EQ(at.size(), 3u);
}

TEST(GridExpr, EvaluatesAffineSumsModuloTheModulus) {
  const Coordinates at{{1, 3}, {2, 5}};
  EXPECT_EQ(GridExpr{}.evaluate({}), 0U);
  EXPECT_EQ(GridExpr::affine(7).evaluate({}), 7U);
  // Axis 1 appears in two terms and both count: 3 * 2 and 3 * 1 are added to 5 * 10 and the offset
  // 7, giving 66.
  EXPECT_EQ(GridExpr::affine(7, {{1, 2}, {2, 10}, {1, 1}}).evaluate(at), 7U + 6U + 50U + 3U);

  GridExpr wrapped = GridExpr::affine(7, {{1, 2}});
  wrapped.modulus = 4;
  // The modulus applies to the whole sum, offset included: 7 + 3 * 2 = 13, and 13 mod 4 = 1.
  EXPECT_EQ(wrapped.evaluate(at), (7U + 6U) % 4U);
  wrapped.modulus = 1;
  EXPECT_EQ(wrapped.evaluate(at), 0U);
}

TEST(GridExpr, UnboundAxesOverflowAndZeroModulusDoNotEvaluate) {
  const Coordinates at{{1, 2}};
  // Axis 3 has no index in `at`, and a missing index is not taken as 0; the expression has no
  // value at all.
  EXPECT_EQ(GridExpr::affine(0, {{3, 1}}).evaluate(at), std::nullopt);
  EXPECT_EQ(GridExpr::affine(kMax, {{1, 1}}).evaluate(at), std::nullopt);
  // A zero coefficient adds nothing, so the sum stays on the largest value and still evaluates.
  // The lines around it fail because the sum kMax + 2 and the product 2 * kMax do not fit in 32
  // bits.
  EXPECT_EQ(GridExpr::affine(kMax, {{1, 0}}).evaluate(at), kMax);
  EXPECT_EQ(GridExpr::affine(0, {{1, kMax}}).evaluate(at), std::nullopt);
  GridExpr zero = GridExpr::affine(5);
  // A modulus of 0 differs from having no modulus: the first has no remainder to give and yields
  // none, the second leaves the sum as it is.
  zero.modulus = 0;
  EXPECT_EQ(zero.evaluate({}), std::nullopt);
}

TEST(GridExpr, AnAxisTableEvaluatesAsTheCoordinatesDo) {
  // Index 65536 on axis 4 is chosen so that a coefficient of 65536 gives 2^32, one more than 32
  // bits can hold. Axis 200 makes the table cover a high axis number with gaps below it.
  const Coordinates at{{1, 2}, {4, 65536}, {200, 7}};
  const AxisIndices table(at);
  EXPECT_EQ(table.find(200), 7U);
  EXPECT_EQ(table.find(3), std::nullopt);
  // Evaluates to (3 + 7 * 5 + 2 * 1) mod 6 = 40 mod 6 = 4.
  GridExpr modular = GridExpr::affine(3, {{200, 5}, {1, 1}});
  modular.modulus = 6;
  GridExpr zero = GridExpr::affine(5);
  zero.modulus = 0;
  const GridExpr expressions[] = {
      GridExpr{},
      GridExpr::affine(7, {{1, 2}, {200, 10}, {1, 1}}),
      modular,
      zero,
      GridExpr::affine(0, {{3, 1}}),
      // The sum reaches the largest value exactly, or passes it by one.
      GridExpr::affine(kMax - 2, {{1, 1}}),
      GridExpr::affine(kMax - 1, {{1, 1}}),
      // A product past 32 bits, then an unbound axis; a product past 32 bits times zero.
      GridExpr::affine(0, {{4, 65536}, {3, 1}}),
      GridExpr::affine(0, {{4, 65536}}),
      GridExpr::affine(kMax, {{1, 0}, {4, 0}}),
  };
  // Compares optionals, so the table has to agree on which expressions have no value as well as on
  // the numbers.
  for (const GridExpr& expr : expressions)
    EXPECT_EQ(expr.evaluate(table), expr.evaluate(at)) << fmt::format("{}", dbg(expr));
  // Agreement alone would also hold if both ways were wrong together, so the two boundary sums are
  // pinned to fixed results: kMax - 2 + 2 fits, kMax - 1 + 2 does not.
  EXPECT_EQ(GridExpr::affine(kMax - 2, {{1, 1}}).evaluate(table), kMax);
  EXPECT_EQ(GridExpr::affine(kMax - 1, {{1, 1}}).evaluate(table), std::nullopt);
}

TEST(GridExpr, AffineTakesAnySequenceOfTerms) {
  const std::vector<std::pair<uint8_t, uint32_t>> terms{{4, 2}, {4, 3}};
  // Repeated axes are stored as given and not merged into one coefficient; evaluation adds them
  // up, 1 + 2 + 3 = 6 at index 1.
  const GridExpr expr = GridExpr::affine(1, terms);
  EXPECT_EQ(expr.terms, terms);
  EXPECT_EQ(expr.modulus, std::nullopt);
  EXPECT_EQ(expr.evaluate({{4, 1}}), 6U);
}

TEST(GridExpr, PlusAppendsTermsAndKeepsTheReceiversModulus) {
  GridExpr with_modulus = GridExpr::affine(3, {{1, 2}});
  with_modulus.modulus = 10;
  const GridExpr plain = GridExpr::affine(4, {{1, 5}});

  // Offsets add and term lists are joined without merging axis 1. At index 1 the sum is 7 + 2 + 5
  // = 14, and the receiver's modulus 10 reduces it to 4.
  const GridExpr left = with_modulus.plus(plain);
  EXPECT_EQ(left.offset, 7U);
  EXPECT_EQ(left.terms, (std::vector<std::pair<uint8_t, uint32_t>>{{1, 2}, {1, 5}}));
  EXPECT_EQ(left.modulus, 10U);
  EXPECT_EQ(left.evaluate({{1, 1}}), 4U);

  // With the operands swapped the argument's modulus is dropped, so the same sum of 14 stays
  // unreduced. The order of operands therefore matters.
  const GridExpr right = plain.plus(with_modulus);
  EXPECT_EQ(right.modulus, std::nullopt);
  EXPECT_EQ(right.evaluate({{1, 1}}), 14U);

  // Combining expressions throws when an offset overflows, unlike evaluation, which returns none.
  EXPECT_THROW((void)GridExpr::affine(kMax).plus(GridExpr::affine(1)), InvariantViolation);
}

TEST(GridExpr, ScaledMultipliesOffsetCoefficientsAndModulus) {
  GridExpr expr = GridExpr::affine(3, {{1, 2}, {2, 1}});
  expr.modulus = 7;
  // Scaling the modulus along with the rest keeps the result proportional. At the point below the
  // original gives 12 mod 7 = 5 and the tripled one 36 mod 21 = 15, which is 3 * 5; with the
  // modulus left at 7 it would give 1.
  const GridExpr tripled = expr.scaled(3);
  EXPECT_EQ(tripled.offset, 9U);
  EXPECT_EQ(tripled.terms, (std::vector<std::pair<uint8_t, uint32_t>>{{1, 6}, {2, 3}}));
  EXPECT_EQ(tripled.modulus, 21U);
  const Coordinates at{{1, 4}, {2, 1}};
  EXPECT_EQ(tripled.evaluate(at), 3 * *expr.evaluate(at));

  // Scaling by 0 keeps the terms with zero coefficients and turns a present modulus into 0, so the
  // result no longer evaluates. An absent modulus stays absent.
  const GridExpr zero = expr.scaled(0);
  EXPECT_EQ(zero.offset, 0U);
  EXPECT_EQ(zero.terms, (std::vector<std::pair<uint8_t, uint32_t>>{{1, 0}, {2, 0}}));
  EXPECT_EQ(zero.modulus, 0U);
  EXPECT_EQ(zero.evaluate(at), std::nullopt);
  EXPECT_EQ(GridExpr::affine(2).scaled(0).modulus, std::nullopt);

  // kMax / 2 + 1 is 2^31, the smallest offset whose double no longer fits. The next line shows
  // that coefficients are checked as well as the offset.
  EXPECT_THROW((void)GridExpr::affine(kMax / 2 + 1).scaled(2), InvariantViolation);
  EXPECT_THROW((void)GridExpr::affine(0, {{1, kMax}}).scaled(2), InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// Walkers

enum class Fault { Invalid, Visit };

// Records every visit and counts invalid calls.
struct Recorder {
  int invalid_calls = 0;
  std::vector<std::string> visits;

  auto invalid() {
    // The returned callback keeps a pointer to this recorder, so the recorder must outlive the
    // walk it is passed to.
    return [this] {
      ++invalid_calls;
      return Fault::Invalid;
    };
  }
  auto visit() {
    return [this](const Stage& stage, Coordinates& at) -> std::expected<void, Fault> {
      // Stores text at once because the walk goes on changing the same `Coordinates`; a kept
      // reference would show later indices. "M" stands for a move, "C" for a compute.
      visits.push_back(fmt::format("{}{}", stage.move() ? "M" : "C", dbg(at)));
      return {};
    };
  }
};

TEST(NamedValues, ListSourcesDestinationsInputsAndOutputsInStageOrderLoopsEnteredOnce) {
  const std::vector<Stage> stages{
      loop(1, 3, {move_stage(move_of({}, view_of(2), view_of(0)))}),
      compute_stage(kernel_of({}, {view_of(0), view_of(3)}, view_of(2)))};
  const auto id = [](uint32_t index) { return MidValueId::from_index(index); };
  // The move contributes its source 2 and then its destination 0, once although the loop runs 3
  // times; the kernel contributes inputs 0 and 3, then output 2.
  EXPECT_EQ(named_values(stages), (std::vector{id(2), id(0), id(0), id(3), id(2)}));
  // Each id stays at its first appearance, so the later 0 and 2 are dropped and the order is not
  // sorted.
  EXPECT_EQ(distinct_named_values(stages), (std::vector{id(2), id(0), id(3)}));
  // Two computes in a row make a list the walker refuses, and the refusal shows up here as none
  // rather than as a partial list.
  const std::vector<Stage> faulty{compute_stage(), compute_stage()};
  EXPECT_EQ(named_values(faulty), std::nullopt);
  EXPECT_EQ(distinct_named_values(faulty), std::nullopt);
}

TEST(WalkStages, EmptyListCallsNothing) {
  Recorder recorder;
  Coordinates at;
  EXPECT_TRUE(visit_stages({}, at, recorder.invalid(), recorder.visit()).has_value());
  EXPECT_EQ(recorder.invalid_calls, 0);
  EXPECT_TRUE(recorder.visits.empty());
}

TEST(WalkStages, ExpandedLoopsBindEveryIndexSymbolicLoopsOnlyZero) {
  const std::vector<Stage> stages{compute_stage(), loop(4, 3, {move_stage()})};

  Recorder expanded;
  // Axis 9 plays the part of an index the caller has already bound. It must appear in each visit
  // and survive the walk, while the loop's own axis 4 must be gone afterwards.
  Coordinates at{{9, 1}};
  ASSERT_TRUE(visit_stages(stages, at, expanded.invalid(), expanded.visit()).has_value());
  EXPECT_EQ(expanded.visits, (std::vector<std::string>{"C{9: 1}", "M{4: 0, 9: 1}", "M{4: 1, 9: 1}",
                                                       "M{4: 2, 9: 1}"}));
  EXPECT_EQ(at, (Coordinates{{9, 1}}));

  std::vector<std::string> symbolic;
  // This walk hands its callback no coordinates and enters the loop body a single time, so the
  // move is seen once instead of three times.
  ASSERT_TRUE(visit_symbolic_stages(
                  stages, [] { return Fault::Invalid; },
                  [&](const Stage& stage) -> std::expected<void, Fault> {
                    symbolic.push_back(stage.move() ? "M" : "C");
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(symbolic, (std::vector<std::string>{"C", "M"}));

  Recorder once;
  Coordinates fresh;
  // Passing false stops the loop from being expanded: its body is visited with axis 4 bound to 0
  // and not to 1 or 2.
  ASSERT_TRUE(walk_stages(stages, fresh, false, once.invalid(), once.visit()).has_value());
  EXPECT_EQ(once.visits, (std::vector<std::string>{"C{}", "M{4: 0}"}));
  EXPECT_TRUE(fresh.empty());
}

TEST(WalkStages, StructuralFaultsReachOnlyTheInvalidCallback) {
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    std::vector<std::string> visits_before_fault;
  };
  // A fault stops the walk, but stages ahead of it may already have been visited: in the second
  // case the move runs before the loop's body is found faulty. Neither of two adjacent computes is
  // visited, so callers cannot rely on a failed walk having done nothing.
  const Case cases[] = {
      {"adjacent computes", {compute_stage(), compute_stage()}, {}},
      {"adjacent computes in a body",
       {move_stage(), loop(1, 2, {compute_stage(), compute_stage()})},
       {"M{7: 0}"}},
      {"loop count 0", {loop(1, 0, {move_stage()})}, {}},
      {"empty body", {loop(1, 2, {})}, {}},
      {"nested loop on the same axis", {loop(1, 2, {loop(1, 2, {move_stage()})})}, {}},
      {"loop on a caller's axis", {loop(7, 2, {move_stage()})}, {}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // Axis 7 is bound up front for the last case, where a loop over 7 would overwrite the caller's
    // index.
    Coordinates at{{7, 0}};
    const auto walked = visit_stages(c.stages, at, recorder.invalid(), recorder.visit());
    ASSERT_FALSE(walked.has_value()) << c.name;
    EXPECT_EQ(walked.error(), Fault::Invalid) << c.name;
    // One call per failed walk means an invalid callback with side effects, such as reporting an
    // error, does not repeat itself while the walk unwinds from nested loops.
    EXPECT_EQ(recorder.invalid_calls, 1) << c.name;
    EXPECT_EQ(recorder.visits, c.visits_before_fault) << c.name;
  }
}

TEST(WalkStages, AdjacencyCountsWithinOneListAndSiblingLoopsMayShareAnAxis) {
  // The second list puts a loop holding a compute between two computes. They are adjacent in run
  // order, and so are the loop's own two iterations, but no single list has two in a row. The
  // third reuses axis 1, which is free again once the first loop ends.
  const std::vector<Stage> lists[] = {
      {compute_stage(), move_stage(), compute_stage()},
      {compute_stage(), loop(1, 2, {compute_stage()}), compute_stage()},
      {loop(1, 2, {move_stage()}), loop(1, 3, {compute_stage()})},
  };
  for (const auto& stages : lists) {
    Recorder recorder;
    Coordinates at;
    EXPECT_TRUE(visit_stages(stages, at, recorder.invalid(), recorder.visit()).has_value());
    EXPECT_EQ(recorder.invalid_calls, 0);
  }
}

TEST(WalkStages, AVisitErrorEndsTheWalkUnchanged) {
  const std::vector<Stage> stages{loop(1, 3, {move_stage()}), compute_stage()};
  int visits = 0;
  Coordinates at;
  const auto walked = visit_stages(
      stages, at, [] { return Fault::Invalid; },
      [&](const Stage&, Coordinates& now) -> std::expected<void, Fault> {
        ++visits;
        // Fails at index 1, so the visits are index 0 and index 1; index 2 and the compute after
        // the loop are not reached. The error has to come back as `Fault::Visit` and not be
        // replaced by the invalid callback's value.
        if (now.find(1) == 1)
          return std::unexpected(Fault::Visit);
        return {};
      });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), Fault::Visit);
  EXPECT_EQ(visits, 2);
}

TEST(ForEachCoordinate, VisitsFirstAxisOutermostOnTopOfTheLoopAxes) {
  Coordinates at{{0, 4}};
  std::vector<std::string> seen;
  const auto walked = for_each_coordinate(
      domain({{1, 2}, {2, 3}}), at, [] { return Fault::Invalid; },
      [&](const Coordinates& now) -> std::expected<void, Fault> {
        seen.push_back(fmt::format("{}", dbg(now)));
        return {};
      });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"{0: 4, 1: 0, 2: 0}", "{0: 4, 1: 0, 2: 1}",
                                            "{0: 4, 1: 0, 2: 2}", "{0: 4, 1: 1, 2: 0}",
                                            "{0: 4, 1: 1, 2: 1}", "{0: 4, 1: 1, 2: 2}"}));
  EXPECT_EQ(at, (Coordinates{{0, 4}}));

  int visits = 0;
  // A domain without axes is a single point, not an empty set, so a stage with no domain still
  // does its work once.
  ASSERT_TRUE(for_each_coordinate(
                  StageDomain{}, at, [] { return Fault::Invalid; },
                  [&](const Coordinates& now) -> std::expected<void, Fault> {
                    ++visits;
                    EXPECT_EQ(now, (Coordinates{{0, 4}}));
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(visits, 1);
}

TEST(ForEachCoordinate, UnusableDomainsAreRejectedBeforeAnyVisit) {
  // In order: a zero extent, an axis the caller has bound, and an axis used twice. The leading
  // axis is usable in all three, so a check made only on reaching the second axis would call for a
  // fault after the walk had already begun.
  const StageDomain domains[] = {
      domain({{1, 2}, {2, 0}}),
      domain({{1, 2}, {0, 2}}),
      domain({{1, 2}, {1, 3}}),
  };
  for (const StageDomain& d : domains) {
    Coordinates at{{0, 1}};
    int invalid_calls = 0;
    int visits = 0;
    const auto walked = for_each_coordinate(
        d, at,
        [&] {
          ++invalid_calls;
          return Fault::Invalid;
        },
        [&](const Coordinates&) -> std::expected<void, Fault> {
          ++visits;
          return {};
        });
    ASSERT_FALSE(walked.has_value()) << fmt::format("{}", dbg(d.axes));
    EXPECT_EQ(walked.error(), Fault::Invalid);
    EXPECT_EQ(invalid_calls, 1);
    EXPECT_EQ(visits, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Binding views

MidValue value_of(uint32_t index, TensorShape shape, Layout layout, uint16_t tile_offset = 0) {
  // Tests place each value at the vector position equal to its `index`, because views refer to
  // values by that number. Elements are F16, so expected byte offsets count 2 bytes per element.
  const MidValueId id = MidValueId::from_index(index);
  return MidValue{id,           TensorType(std::move(shape), Precision::F16, std::move(layout)),
                  std::nullopt, AllocationRequirements{},
                  id,           id,
                  tile_offset};
}

// A [4, 8] F16 tensor split by rows over 4 tiles (one row each, tile offset 3) and an unpadded
// [4, 8] tensor on one tile.
struct BindingFixture : ::testing::Test {
  // `shards` below is computed from this member, and members are initialized in declaration order,
  // so `values` has to stay first.
  std::vector<MidValue> values{value_of(0, {4, 8}, Layout::row_sharded(4), 3),
                               value_of(1, {4, 8}, Layout::row_sharded(1))};
  // Dereferences the optional directly, which requires that the layouts above resolve; a fixture
  // value with a layout that does not would be undefined behavior here.
  StageShards shards = *resolve_stage_shards(values);

  // Binds the view and checks that the tile-only binding agrees: the same tiles, or none.
  std::optional<BoundStageView> bind(const StageView& view, const Coordinates& at = {},
                                     uint16_t tile_count = 4) const {
    // Each test that binds through this helper also compares the two binding functions, including
    // their refusals: the tile-only form has to return none for a bad slice even though a slice
    // does not change the tile.
    std::optional<BoundStageView> bound = bind_view(view, values, shards, at, tile_count);
    const std::optional<BoundStageTile> tile = bind_view_tile(view, values, shards, at, tile_count);
    EXPECT_EQ(tile, bound ? std::optional(BoundStageTile{bound->logical_tile, bound->tile})
                          : std::nullopt);
    return bound;
  }
};

TEST_F(BindingFixture, AViewWithoutSlicesIsTheWholeShardOnItsRotatedTile) {
  // Shard 2 with tile offset 3 lands on tile (2 + 3) mod 4 = 1, while owner and logical tile stay
  // 2. Without slices the region is the shard's own extents and starts at byte 0.
  const std::optional<BoundStageView> bound = bind(view_of(0, GridExpr::affine(2)));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, (BoundStageView{.owner = 2,
                                    .logical_tile = 2,
                                    .tile = 1,
                                    .region = shards[0][2].extents,
                                    .byte_offset = 0}));
}

TEST_F(BindingFixture, SlicesMoveTheStartAndTheByteOffset) {
  // The row slice starts at 1 + 1 * 1 = 2 and is 2 long, so rows end at 4. The column slice starts
  // at 0 with logical length 3 and physical length 4, which become the separate ends 3 and 4 in
  // the region.
  const StageView view =
      view_of(1, {}, {slice(0, GridExpr::affine(1, {{5, 1}}), 2, 2), slice(1, {}, 3, 4)});
  const std::optional<BoundStageView> bound = bind(view, {{5, 1}});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->region, (TensorRegion{{0, 2, 4, 4}, {1, 0, 3, 4}}));
  // Row 2 of a row-major [4, 8] F16 shard.
  EXPECT_EQ(bound->byte_offset, 2U * 8U * 2U);
  EXPECT_EQ(bound->tile, 0);
}

TEST_F(BindingFixture, BindingProblemsGiveNone) {
  struct Case {
    const char* name;
    StageView view;
    uint16_t tile_count = 4;
  };
  // The limits behind the numbers: value 0 has shards 0 to 3, so 4 is one too many; columns end at
  // 8, so a start of 7 with length 2 reaches 9. The final case stays within the bounds, 8 + 0, and
  // is refused because it is empty.
  const Case cases[] = {
      {"value out of range", view_of(2)},
      {"zero tile count", view_of(0), 0},
      {"shard past the end", view_of(0, GridExpr::affine(4))},
      {"shard on an unbound axis", view_of(0, GridExpr::affine(0, {{9, 1}}))},
      {"slice past the logical end", view_of(1, {}, {slice(1, GridExpr::affine(7), 2, 2)})},
      {"physical below logical", view_of(1, {}, {slice(1, {}, 2, 1)})},
      {"two slices on one axis", view_of(1, {}, {slice(1, {}, 1, 1), slice(1, {}, 2, 2)})},
      {"slice on a missing axis", view_of(1, {}, {slice(2, {}, 1, 1)})},
      {"offset overflows", view_of(1, {}, {slice(1, GridExpr::affine(kMax), 1, 1)})},
      {"empty slice at the end", view_of(1, {}, {slice(1, GridExpr::affine(8), 0, 0)})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bind(c.view, {}, c.tile_count), std::nullopt) << c.name;
}

TEST(ResolveStageShards, ListsEveryValuesShardsOrNoneWhenALayoutFails) {
  std::vector<MidValue> values{value_of(0, {2, 6}, Layout::row_sharded(2)),
                               value_of(1, {3, 4}, Layout::logical_linear(2, 4))};
  const std::optional<StageShards> shards = resolve_stage_shards(values);
  ASSERT_TRUE(shards.has_value());
  ASSERT_EQ(shards->size(), 2U);
  EXPECT_EQ((*shards)[0], Layout::row_sharded(2).resolve({2, 6})->shard_extents());
  EXPECT_EQ((*shards)[1], Layout::logical_linear(2, 4).resolve({3, 4})->shard_extents());

  // A rank-1 tensor has no row axis to split.
  values.push_back(value_of(2, {4}, Layout::row_sharded(2)));
  // One layout that fails gives none for the entire list, although the first two values still
  // resolve.
  EXPECT_EQ(resolve_stage_shards(values), std::nullopt);
}

TEST(ResolveStageShards, ForAStageListListsOnlyTheValuesItNames) {
  std::vector<MidValue> values{value_of(0, {2, 6}, Layout::row_sharded(2)),
                               value_of(1, {3, 4}, Layout::logical_linear(2, 4)),
                               value_of(2, {4, 8}, Layout::row_sharded(4))};
  // The default move reads value 0 and writes value 1; value 2 is not named.
  const std::vector<Stage> stages{move_stage()};
  // The result keeps one entry per value, so it can still be indexed by value number; a value the
  // stages do not name gets an empty entry instead of being left out.
  const std::optional<StageShards> shards = resolve_stage_shards(values, stages);
  ASSERT_TRUE(shards.has_value());
  ASSERT_EQ(shards->size(), 3U);
  EXPECT_EQ((*shards)[0], Layout::row_sharded(2).resolve({2, 6})->shard_extents());
  EXPECT_EQ((*shards)[1], Layout::logical_linear(2, 4).resolve({3, 4})->shard_extents());
  EXPECT_TRUE((*shards)[2].empty());

  // A layout that does not resolve still refuses the whole list, named or not.
  values.push_back(value_of(3, {4}, Layout::row_sharded(2)));
  EXPECT_EQ(resolve_stage_shards(values, stages), std::nullopt);
  // So does a stage list the walker rejects (a loop of count 0).
  values.pop_back();
  EXPECT_EQ(resolve_stage_shards(values, std::vector<Stage>{loop(4, 0, {move_stage()})}),
            std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Well-placed schedules and structural validation

TEST(ScheduleIsWellPlaced, KernelsMustReadOnTheTileTheyWrite) {
  // Values 0 and 1 are row-sharded over 4 tiles; value 1 is rotated by one tile.
  const std::vector<MidValue> values{value_of(0, {4, 8}, Layout::row_sharded(4)),
                                     value_of(1, {4, 8}, Layout::row_sharded(4), 1),
                                     value_of(2, {4, 8}, Layout::row_sharded(4))};
  // Selects shard `shift` plus the index on axis 1, so a domain over axis 1 walks one shard per
  // point.
  const auto per_tile = [](uint32_t value, uint32_t shift) {
    return view_of(value, GridExpr::affine(shift, {{1, 1}}));
  };
  // Value 1 keeps shard s on tile (s + 1) mod 4, so tile i needs shard (i + 3) mod 4; for i = 0
  // that is shard 3 on tile 0. Without the modulus, i = 1 would ask for shard 4, which does not
  // exist.
  GridExpr rotated = GridExpr::affine(3, {{1, 1}});
  rotated.modulus = 4;

  const std::vector<Stage> local{
      move_stage(move_of(domain({{1, 4}}), per_tile(0, 0), per_tile(2, 0))),
      compute_stage(
          kernel_of(domain({{1, 4}}), {per_tile(0, 0), view_of(1, rotated)}, per_tile(2, 0)))};
  EXPECT_TRUE(Stage::validate(local));
  EXPECT_TRUE(schedule_is_well_placed(local, values, 4));

  // Shard i of value 1 sits on tile i + 1 while the output shard i is on tile i. Structural
  // validation sees no values and accepts this; placement is what rejects it.
  const std::vector<Stage> remote{
      compute_stage(kernel_of(domain({{1, 4}}), {per_tile(0, 0), per_tile(1, 0)}, per_tile(2, 0)))};
  EXPECT_TRUE(Stage::validate(remote));
  EXPECT_FALSE(schedule_is_well_placed(remote, values, 4));

  // Domain index 4 asks for a fifth shard of a value that has four. Moves may cross tiles, but
  // their views still have to bind at each point.
  const std::vector<Stage> unbound{
      move_stage(move_of(domain({{1, 5}}), per_tile(0, 0), per_tile(2, 0)))};
  EXPECT_FALSE(schedule_is_well_placed(unbound, values, 4));

  const std::vector<Stage> faulty{compute_stage(), compute_stage()};
  EXPECT_FALSE(schedule_is_well_placed(faulty, values, 4));
  EXPECT_FALSE(schedule_is_well_placed(local, values, 0));
}

TEST(StageValidate, AcceptsWellFormedLists) {
  // The loop over axis 1 shows where axes may be read: the shard uses the loop axis and the domain
  // axis together, and the slice offset uses the domain axis. No values are passed in, so whether
  // those offsets fit a tensor is not judged here.
  const std::vector<Stage> lists[] = {
      {},
      {compute_stage(), move_stage(), compute_stage()},
      {compute_stage(), loop(1, 2, {compute_stage()})},
      {loop(1, 2,
            {move_stage(move_of(domain({{2, 3}}),
                                view_of(0, GridExpr::affine(0, {{1, 1}, {2, 1}}),
                                        {slice(0, GridExpr::affine(0, {{2, 4}}), 4, 4)})))}),
       loop(1, 2, {compute_stage()})},
  };
  for (const auto& stages : lists)
    EXPECT_TRUE(Stage::validate(stages)) << fmt::format("{}", dbg(stages));
}

TEST(StageValidate, RejectsStructuralFaults) {
  GridExpr zero_modulus;
  zero_modulus.modulus = 0;
  StageMove no_geometry = move_of();
  no_geometry.geometry.clear();

  // Each list carries one fault, with the remaining parts taken from the valid builders, so an
  // acceptance points at the rule that stopped working. The faults run from empty lists and bad
  // domains through slices and expressions to the walker's own rules on adjacency and loops.
  const std::vector<Stage> lists[] = {
      {Stage::Move{}},
      {Stage::Compute{}},
      {move_stage(no_geometry)},
      {move_stage(move_of(domain({{1, 0}})))},
      {loop(1, 2, {move_stage(move_of(domain({{1, 2}})))})},
      {compute_stage(kernel_of(domain({{1, 2}, {1, 2}})))},
      {move_stage(move_of({}, view_of(0, {}, {slice(0, {}, 2, 1)})))},
      {move_stage(
          move_of({}, view_of(0), view_of(1, {}, {slice(0, {}, 1, 1), slice(0, {}, 1, 1)})))},
      {compute_stage(kernel_of({}, {view_of(0, zero_modulus)}))},
      {compute_stage(kernel_of({}, {view_of(0)}, view_of(1, GridExpr::affine(0, {{3, 1}}))))},
      {compute_stage(), compute_stage()},
      {loop(1, 2, {loop(1, 2, {move_stage()})})},
      {loop(1, 0, {move_stage()})},
      {loop(1, 2, {})},
  };
  for (const auto& stages : lists)
    EXPECT_FALSE(Stage::validate(stages)) << fmt::format("{}", dbg(stages));
}

TEST(StructuralChecks, DomainAxesExtendTheActiveAxes) {
  // The result joins the axes already active, {1}, with the domain's 2 and 4. A domain that
  // repeats an active axis gives none, since its index would hide the outer one.
  EXPECT_EQ(domain_axes(domain({{2, 3}, {4, 1}}), {1}), (AxisSet{1, 2, 4}));
  EXPECT_EQ(domain_axes(domain({{1, 3}}), {1}), std::nullopt);
  // An expression is valid when the axes it reads are in the given set; the index values play no
  // part.
  EXPECT_TRUE(expression_valid(GridExpr::affine(0, {{1, 1}}), {1}));
  EXPECT_FALSE(expression_valid(GridExpr::affine(0, {{1, 1}}), {2}));
}

// ---------------------------------------------------------------------------------------------
// Debug texts

TEST(StageDebug, PrintsRecordsTuplesAndLoops) {
  EXPECT_EQ(fmt::format("{}", GridExpr::affine(2, {{1, 3}})),
            "GridExpr { offset: 2, terms: [(1, 3)], modulus: None }");
  const Stage stage = loop(1, 2, {move_stage(move_of(domain({{2, 1}})))});
  EXPECT_EQ(fmt::format("{}", stage),
            "Loop { axis: 1, count: 2, body: [Move([StageMove { domain: StageDomain { axes: [(2, "
            "1)] }, source: StageView { value: MidValueId(0), shard: GridExpr { offset: 0, terms: "
            "[], modulus: None }, slices: [] }, destination: StageView { value: MidValueId(1), "
            "shard: GridExpr { offset: 0, terms: [], modulus: None }, slices: [] }, geometry: "
            "[CopyGeometry { source_offset: 0, destination_offset: 0, contiguous_bytes: 0, "
            "dimensions: [] }] }])] }");
  // The four numbers of an extent print as axis, start, logical end and physical end, the order
  // used for the expected regions in the binding tests.
  EXPECT_EQ(fmt::format("{}", BoundStageView{1, 2, 3, TensorRegion{{0, 1, 2, 2}}, 4}),
            "BoundStageView { owner: 1, logical_tile: 2, tile: 3, region: TensorRegion { "
            "extents: [ShardExtent { axis: 0, start: 1, logical_end: 2, physical_end: 2 }] }, "
            "byte_offset: 4 }");
  EXPECT_TRUE(fmt::format("{}", compute_stage()).starts_with("Compute([StageKernel { domain: "));
}

// ---------------------------------------------------------------------------------------------
// Binding views over a domain

// The coordinates `for_each_coordinate` visits on top of `at`, each as its debug text.
std::vector<std::string> coordinates_walked(const StageDomain& d, Coordinates at) {
  // The walk's result is dropped, so an unusable domain would show up as an empty list. Usable
  // domains give at least one entry, even with no axes.
  std::vector<std::string> seen;
  (void)for_each_coordinate(
      d, at, [] { return Fault::Invalid; },
      [&](const Coordinates& now) -> std::expected<void, Fault> {
        seen.push_back(fmt::format("{}", dbg(now)));
        return {};
      });
  return seen;
}

// `at` with the point's index bound on every domain axis.
Coordinates at_point(const StageDomain& d, Coordinates at, std::span<const uint32_t> point) {
  // `point` is in the domain's axis order, one index per axis, and must be at least as long as the
  // axis list.
  for (std::size_t i = 0; i < d.axes.size(); ++i)
    at[d.axes[i].first] = point[i];
  return at;
}

TEST(ForEachPoint, VisitsTheCoordinatesOfForEachCoordinateInItsOrderAndStopsOnFalse) {
  const Coordinates loop{{0, 4}};
  // The second domain lists its axes as 3, 1, 2, so points must follow the domain's order rather
  // than sorted axis numbers. The third has no axes and is visited once with an empty point.
  for (const StageDomain& d :
       {domain({{1, 2}, {2, 3}}), domain({{3, 1}, {1, 3}, {2, 2}}), StageDomain{}}) {
    std::vector<std::string> seen;
    EXPECT_TRUE(for_each_point(d, [&](std::span<const uint32_t> point) {
      seen.push_back(fmt::format("{}", dbg(at_point(d, loop, point))));
      return true;
    }));
    EXPECT_EQ(seen, coordinates_walked(d, loop)) << fmt::format("{}", dbg(d.axes));
  }
  int visits = 0;
  // The callback returns false on its fourth call, so the walk stops after 4 of 6 points and
  // reports that by returning false.
  EXPECT_FALSE(for_each_point(domain({{1, 2}, {2, 3}}),
                              [&](std::span<const uint32_t>) { return ++visits < 4; }));
  EXPECT_EQ(visits, 4);
}

TEST(ForEachPoint, TheReadDomainKeepsTheReadAxesInDomainOrderAndCountsTheOthers) {
  // One view reads its axis in the shard expression and the other in a slice offset, so both
  // places must be searched for the axes a view depends on.
  const StageView shard_on_3 = view_of(0, GridExpr::affine(0, {{3, 1}}));
  const StageView slice_on_1 = view_of(1, {}, {slice(0, GridExpr::affine(0, {{1, 2}}), 1, 1)});
  const StageDomain d = domain({{1, 2}, {2, 5}, {3, 3}, {4, 7}});
  EXPECT_TRUE(view_reads(shard_on_3, 3));
  EXPECT_FALSE(view_reads(shard_on_3, 1));
  EXPECT_TRUE(view_reads(slice_on_1, 1));

  const std::array<const StageView*, 2> views{&slice_on_1, &shard_on_3};
  // Neither view reads axes 2 and 4, so each point of the reduced domain stands for 5 * 7 = 35
  // points of the full one. The reduced 2 * 3 points times 35 give back all 210.
  const ReadDomain read = read_domain(d, views);
  EXPECT_EQ(read.domain, domain({{1, 2}, {3, 3}}));
  EXPECT_EQ(read.points_per_point, 35U);

  const std::array<const StageView*, 0> none{};
  // With no views nothing is read: the domain shrinks to a single point that stands for all 210.
  const ReadDomain nothing = read_domain(d, none);
  EXPECT_EQ(nothing.domain, StageDomain{});
  EXPECT_EQ(nothing.points_per_point, 2U * 5U * 3U * 7U);

  // Being usable depends on the caller's coordinates too: the same domain passes with axis 0 bound
  // and fails with axis 2 bound, because it would bind 2 again.
  EXPECT_TRUE(domain_usable(d, Coordinates{{0, 1}}));
  EXPECT_FALSE(domain_usable(d, Coordinates{{2, 1}}));
  EXPECT_FALSE(domain_usable(domain({{1, 2}, {1, 2}}), Coordinates{}));
  EXPECT_FALSE(domain_usable(domain({{1, 0}}), Coordinates{}));
}

// Views of the fixture's values reading some of the domain's axes, bound at every point of a
// domain on top of a loop axis.
TEST_F(BindingFixture, DomainBindingsGiveTheBindingOfEveryPoint) {
  const StageDomain d = domain({{1, 3}, {2, 2}, {3, 4}});
  // The views read none, one or two of the domain's axes, and the third also reads loop axis 5.
  // Their ranges are kept inside the tensors: the fourth starts at column 2 * 1 + 3 = 5 at most
  // and ends at 7 of 8, and the third gives shards 2, 3 and 0.
  const StageView views[] = {
      view_of(0),
      view_of(0, GridExpr::affine(1, {{2, 1}})),
      view_of(0, GridExpr{.offset = 0, .terms = {{1, 1}, {5, 1}}, .modulus = 4}),
      view_of(1, {}, {slice(1, GridExpr::affine(0, {{2, 2}, {3, 1}}), 2, 2)}),
      view_of(0, GridExpr::affine(0, {{3, 1}}), {slice(1, GridExpr::affine(0, {{1, 2}}), 2, 2)}),
  };
  const Coordinates loop{{5, 2}};
  // Looks indices up through an `AxisIndices` table, while the expected binding below goes through
  // `Coordinates`, so the comparison covers both kinds of lookup.
  const auto bind_at = [&](const StageView& v, const AxisIndices& at) {
    return bind_view(v, values, shards, at, 4);
  };
  for (const StageView& view : views) {
    Coordinates at = loop;
    const auto bindings = DomainBindings<BoundStageView>::bind(view, d, at, bind_at);
    ASSERT_TRUE(bindings.has_value()) << fmt::format("{}", dbg(view));
    EXPECT_EQ(at, loop);
    std::size_t points = 0;
    (void)for_each_point(d, [&](std::span<const uint32_t> point) {
      const Coordinates here = at_point(d, loop, point);
      // The lookup takes a point of the full domain even when the view ignores some of its axes,
      // so callers need not know which axes those are.
      EXPECT_EQ(std::optional(bindings->at(point)), bind(view, here))
          << fmt::format("{} at {}", dbg(view), dbg(here));
      ++points;
      return true;
    });
    // 3 * 2 * 4 points; without this count, a walk that visited nothing would let the comparisons
    // above pass unnoticed.
    EXPECT_EQ(points, 24U);
  }
}

TEST_F(BindingFixture, DomainBindingsAreNoneWhenTheViewFailsAtSomePoint) {
  // Shard 1 + index on axis 3 leaves the four shards at index 3; the slice leaves the columns at
  // index 2 on axis 2.
  const StageView failing[] = {
      view_of(0, GridExpr::affine(1, {{3, 1}})),
      view_of(1, {}, {slice(1, GridExpr::affine(0, {{2, 4}}), 3, 3)}),
  };
  const StageDomain d = domain({{2, 3}, {3, 4}});
  const Coordinates loop{{5, 2}};
  const auto bind_at = [&](const StageView& v, const AxisIndices& at) {
    return bind_view_tile(v, values, shards, at, 4);
  };
  for (const StageView& view : failing) {
    Coordinates at = loop;
    EXPECT_FALSE(DomainBindings<BoundStageTile>::bind(view, d, at, bind_at).has_value())
        << fmt::format("{}", dbg(view));
    // The coordinates must be restored on the failing path as well, or the caller would go on with
    // leftover domain axes bound.
    EXPECT_EQ(at, loop);
  }
}

}  // namespace
}  // namespace vyx::codegen::mid::stage
