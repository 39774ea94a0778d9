/*
 * Builds small planned graphs around one repeat operation, lowers them through `lower_to_tiles`,
 * and checks the loop that comes out. A fixture holds the repeat while a test fills in its body
 * and yields, then hands out a graph that copies the fixture as it stands, so values and body
 * edits have to come before that copy or be copied again. The checks then follow shard ids from
 * the tile's work list to its repeat run, and from there to the definitions saying whose storage a
 * shard uses. Refused graphs are compared with the exact error, including the position or value it
 * names.
 */
#include "vyx/codegen/low/steps/repeat.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/test_support.h"

namespace vyx::codegen::low {
namespace {

using test_support::row_sharded_f16;
using test_support::tile_local_add;

// The number of tiles the test values are spread over, and the default number lowered for. The
// expected shard sizes and run ids below follow from two, so a change here changes those numbers
// as well.
constexpr uint16_t kRepeatTiles = 2;

// The plan of a body operation whose result may take the place of its first operand, the
// carried argument.
const OutputAliasing kUpdatesArgument = OutputAliasing::MayAliasInputs{{0}};

// A value of the repeat tests: 4 × 2 elements, two rows on each of two tiles.
TensorType loop_value(Precision precision = Precision::F16) {
  // Each tile's shard is 2 × 2 F16 elements, so 8 bytes; the stride and copy tests start from that
  // size. With F32 the extents stay the same and the shard takes 16 bytes.
  return TensorType({4, 2}, precision, Layout::row_sharded(kRepeatTiles));
}

// A repeat that carries one value, "state", through a body the test writes; the repeat is
// planned from graph operation 6 and its result is the graph's output.
struct CarriedRepeat {
  // Owns the value table that the ids below index. `graph()` copies it, so a value added after
  // that call is unknown to the graph already built.
  test_support::PlannedGraph planned;
  // The first graph input made, hence input 0 of the lowered program; inputs a test adds follow
  // from 1.
  MidValueId initial;
  MidValueId argument;
  MidValueId result;
  // Copied by `operation()`: editing it later does not reach an operation or graph built before.
  mid::MidRepeat repeat;

  // The type of the carried value and of every new body value.
  TensorType type;
  // The inputs of the invariant arguments, in order.
  std::vector<MidValueId> invariant_inputs;

  // Starts a repeat with one carried value and an empty body. The yields are left empty too, and a
  // test has to set one per carried value, since lowering refuses a repeat whose yield count
  // differs from its carried count.
  explicit CarriedRepeat(uint32_t count, TensorType carried_type = loop_value())
      : type(std::move(carried_type)) {
    initial = planned.input("state", type);
    argument = planned.value(type);
    result = planned.value(type);
    repeat.count = count;
    repeat.carried_inputs = 1;
    repeat.body.arguments = {argument};
  }

  // A new value of the body.
  MidValueId body_value() { return planned.value(type); }

  // An iterated sequence of new inputs, one of each precision given, read through a new body
  // argument that asks for `alignment` and `tail` bytes; returns the argument.
  MidValueId iterate(const std::vector<Precision>& elements, uint32_t alignment = 0,
                     uint32_t tail = 0) {
    // Collected apart and added to the repeat only once complete, because the names use the number
    // of sequences already there: the first value of the second sequence is `block.1.0`.
    std::vector<MidValueId> sequence;
    for (const Precision precision : elements) {
      sequence.push_back(
          planned.input(fmt::format("block.{}.{}", repeat.iterated_inputs.size(), sequence.size()),
                        loop_value(precision)));
    }
    repeat.iterated_inputs.push_back(std::move(sequence));
    // The argument takes the carried type whatever the precisions of the sequence. Pairing shards
    // compares extents alone, so an F32 value still pairs with this F16 argument and differs only
    // in its stride.
    const MidValueId iterated = body_value();
    // Set on the argument, not on the sequence's values: lowering takes the block layout of a
    // sequence from the body argument that reads it.
    planned.graph.values[iterated.index()].allocation.alignment = alignment;
    planned.graph.values[iterated.index()].allocation.access_tail_bytes = tail;
    // Iterated arguments go last, after the carried and invariant ones, which is where lowering
    // looks them up: the argument of sequence j is at carried + invariant + j.
    repeat.body.arguments.push_back(iterated);
    return iterated;
  }

  // A new invariant body argument standing for `input` (of `input_type`, else the carried
  // value's), placed after the earlier invariant arguments and before the iterated ones;
  // returns the argument.
  MidValueId invariant(MidValueId input, std::optional<TensorType> input_type = std::nullopt) {
    invariant_inputs.push_back(input);
    const MidValueId inside = planned.value(input_type.value_or(type));
    // Taken before the count is raised. With one carried value and no invariant yet the new
    // argument goes to index 1, and the next one to index 2, ahead of the iterated arguments even
    // when those were added first.
    const auto at = static_cast<std::ptrdiff_t>(repeat.carried_inputs + repeat.invariant_inputs);
    repeat.body.arguments.insert(repeat.body.arguments.begin() + at, inside);
    ++repeat.invariant_inputs;
    return inside;
  }

  // The repeat operation over the body so far.
  mid::MidOperation operation() const {
    mid::MidOperation operation;
    operation.source = OperationId{6};
    operation.inputs = {initial};
    // Carried inputs first, then invariants, matching the order of the body's arguments. Iterated
    // sequences are not operation inputs; they travel inside the repeat. A test with a second
    // carried value replaces this list and the results itself.
    operation.inputs.insert(operation.inputs.end(), invariant_inputs.begin(),
                            invariant_inputs.end());
    operation.results = {result};
    operation.kind = mid::MidOperationKind::Repeat{repeat};
    return operation;
  }

  // A snapshot of the fixture: the value table, the one repeat operation and its result as the
  // only output. Tests edit the returned graph for anything the fixture does not model.
  mid::MidGraph graph() const {
    mid::MidGraph graph = planned.graph;
    graph.operations = {operation()};
    graph.outputs = {result};
    return graph;
  }
};

// Runs the whole lowering rather than `lower_repeat` alone, so the body goes through the real
// region lowering. Checkpoints are switched on so that a test can see where they are placed.
// `tiles` may exceed the number of tiles the values are spread over, which leaves the last ones
// without shards.
LowResult<LowProgram> lower_repeat_graph(const mid::MidGraph& graph,
                                         uint16_t tiles = kRepeatTiles) {
  PipelineConfig config(tiles);
  config.diagnostic_checkpoints = true;
  return lower_to_tiles(graph, config);
}

const ShardDefinition& definition(const LowProgram& program, LowShardId id) {
  return program.shards.at(id.index()).definition;
}

// The repeat run that the first repeat entry of tile `tile`'s list names.
const RepeatRun& tile_repeat(const LowProgram& program, uint16_t tile) {
  // Searches the tile's own list and does not descend into bodies, so for nested repeats this
  // finds the outer run.
  for (const TileWork& work : program.tiles.at(tile).work) {
    if (const auto run = work.repeat_run())
      return program.repeat_runs.at(run->index());
  }
  // An exception ends the running test as a failure, where returning a reference would need a run
  // to refer to.
  throw std::logic_error("the tile's list holds no repeat");
}

// ---------------------------------------------------------------------------------------------
// In-place updates of carried values

TEST(RepeatRuns, AYieldIsWrittenInPlaceOnlyWhenItMayBe) {
  // Asks the same question twice for each body: of `repeat_yield_can_alias`, which planning uses
  // too, and of the full lowering. The two have to agree, or planning would accept a loop that
  // lowering refuses.
  struct Case {
    std::string name;
    // The body's operations from its argument and two fresh values, and the yield.
    std::vector<mid::MidOperation> (*body)(MidValueId argument, MidValueId first,
                                           MidValueId second);
    // The answer expected of the predicate, and also whether lowering succeeds.
    bool in_place;
  };
  const Case cases[] = {
      {"a fresh result of the argument",
       [](MidValueId argument, MidValueId first, MidValueId) {
         // The add reads the argument while making the yield and is given no permission to reuse
         // an operand, so the yield needs storage of its own.
         return std::vector{tile_local_add({argument, argument}, first, 6)};
       },
       false},
      {"a result that may alias the argument",
       [](MidValueId argument, MidValueId first, MidValueId) {
         // Both operands are the argument, so permission to reuse operand 1 serves as well as
         // operand 0 would.
         return std::vector{
             tile_local_add({argument, argument}, first, 6, OutputAliasing::MayAliasInputs{{1}})};
       },
       true},
      {"a result that must alias the argument",
       [](MidValueId argument, MidValueId first, MidValueId) {
         return std::vector{
             tile_local_add({argument, argument}, first, 6, OutputAliasing::MustAliasInput{0})};
       },
       true},
      {"made after the last read of the argument",
       [](MidValueId argument, MidValueId first, MidValueId second) {
         // The add that makes the yield reads only `second`. By then the argument has been read
         // for the last time, so its storage can be overwritten although no operation was given
         // permission to alias.
         return std::vector{tile_local_add({argument, argument}, second, 6),
                            tile_local_add({second, second}, first, 6)};
       },
       true},
      {"made before a later read of the argument",
       [](MidValueId argument, MidValueId first, MidValueId second) {
         // The second add still needs the argument's old elements after `first` has been made.
         return std::vector{tile_local_add({argument, argument}, first, 6),
                            tile_local_add({argument, first}, second, 6)};
       },
       false},
      // Written over the argument, the yield would leave the later read its own elements.
      {"allowed to alias the argument but made before a later read of it",
       [](MidValueId argument, MidValueId first, MidValueId second) {
         // Differs from the case above only in the permission, which covers the making operation's
         // own operands and says nothing about later reads.
         return std::vector{tile_local_add({argument, argument}, first, 6, kUpdatesArgument),
                            tile_local_add({argument, first}, second, 6)};
       },
       false},
      {"not made in the body",
       [](MidValueId, MidValueId, MidValueId) { return std::vector<mid::MidOperation>{}; }, false},
  };
  for (const Case& c : cases) {
    CarriedRepeat fixture(3);
    // Both values are made for each case, used or not, so the bodies share one signature and
    // `first` can be the yield throughout.
    const MidValueId first = fixture.body_value();
    const MidValueId second = fixture.body_value();
    fixture.repeat.body.operations = c.body(fixture.argument, first, second);
    fixture.repeat.body.yields = {first};
    EXPECT_EQ(repeat_yield_can_alias(first, fixture.argument, fixture.repeat.body.operations),
              c.in_place)
        << c.name;

    const auto program = lower_repeat_graph(fixture.graph());
    if (!c.in_place) {
      ASSERT_FALSE(program.has_value()) << c.name;
      // Position 0 is the carried value refused, the only one this fixture has.
      EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::RepeatRequiresInPlace{0}))
          << c.name;
      continue;
    }
    ASSERT_TRUE(program.has_value()) << c.name << ": " << program.error().message();
    for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
      const RepeatRun& run = tile_repeat(*program, tile);
      ASSERT_EQ(run.carried.size(), 1u) << c.name;
      const RepeatCarried& carried = run.carried[0];
      // "state" is input 0 and has one shard per tile, so its shard list can be indexed by tile.
      EXPECT_EQ(carried.initial, program->inputs.at(0).shards.at(tile)) << c.name;
      // Together with the two checks below this describes one storage: the yield writes through
      // the argument, and the argument and the result both stand for the initial shard. What one
      // iteration writes is therefore what the next one reads, and what is left after the last.
      EXPECT_EQ(definition(*program, carried.argument),
                ShardDefinition(ShardDefinition::Alias{carried.initial}))
          << c.name;
      EXPECT_EQ(definition(*program, carried.yielded),
                ShardDefinition(ShardDefinition::WritableAlias{carried.argument}))
          << c.name;
      EXPECT_EQ(definition(*program, carried.result),
                ShardDefinition(ShardDefinition::Alias{carried.initial}))
          << c.name;
      EXPECT_EQ(program->shards.at(carried.yielded.index()).tile, tile) << c.name;
    }
  }
}

// With the argument as its own yield no writable alias may be set. It would make the argument's
// shard an alias of itself and replace the alias to the initial shard that was set just before.
TEST(RepeatRuns, AValueYieldedUnchangedStaysItsArgument) {
  CarriedRepeat fixture(2);
  fixture.repeat.body.yields = {fixture.argument};
  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();
  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    const RepeatCarried& carried = tile_repeat(*program, tile).carried.at(0);
    EXPECT_EQ(carried.yielded, carried.argument);
    EXPECT_EQ(definition(*program, carried.argument),
              ShardDefinition(ShardDefinition::Alias{carried.initial}));
  }
}

TEST(RepeatRuns, AValueYieldedForTwoCarriedValuesIsRefused) {
  // The sum of both carried values may take the place of either, but not of both: written in
  // place through one argument, it would leave the other carried value unchanged. Two distinct
  // yields, each written over its own argument after the last read of that argument, lower.
  for (const bool shared : {true, false}) {
    CarriedRepeat fixture(2);
    const MidValueId second_initial = fixture.planned.input("other", loop_value());
    const MidValueId second_argument = fixture.body_value();
    const MidValueId second_result = fixture.body_value();
    const MidValueId sum = fixture.body_value();
    const MidValueId twice = fixture.body_value();
    // Both operands are allowed, so a refusal cannot come from the add's own aliasing permission.
    const OutputAliasing either = OutputAliasing::MayAliasInputs{{0, 1}};
    fixture.repeat.carried_inputs = 2;
    // Replaces the fixture's single argument. The carried count, the arguments, the yields, and
    // the operation's inputs and results all have to grow together, or the repeat is refused as
    // inconsistent before its yields are looked at.
    fixture.repeat.body.arguments = {fixture.argument, second_argument};
    fixture.repeat.body.operations = {
        tile_local_add({fixture.argument, second_argument}, sum, 6, either),
        tile_local_add({second_argument, second_argument}, twice, 6, either)};
    fixture.repeat.body.yields = {sum, shared ? sum : twice};
    mid::MidGraph graph = fixture.graph();
    // `operation()` writes one carried input and one result, so the second pair is put in here.
    graph.operations[0].inputs = {fixture.initial, second_initial};
    graph.operations[0].results = {fixture.result, second_result};
    graph.outputs = {fixture.result, second_result};

    const auto program = lower_repeat_graph(graph);
    if (shared) {
      ASSERT_FALSE(program.has_value());
      // Position 1, not 0: the first carried value may keep the sum, and the second one asking for
      // it again is refused.
      EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::RepeatRequiresInPlace{1}));
      continue;
    }
    ASSERT_TRUE(program.has_value()) << program.error().message();
    const RepeatRun& run = tile_repeat(*program, 0);
    ASSERT_EQ(run.carried.size(), 2u);
    EXPECT_EQ(definition(*program, run.carried[1].yielded),
              ShardDefinition(ShardDefinition::WritableAlias{run.carried[1].argument}));
  }
}

// ---------------------------------------------------------------------------------------------
// Iterated blocks

TEST(RepeatRuns, IteratedBlocksAreTheSequencesShardsAtOneAlignedStride) {
  // The shard alone takes 8 bytes and the tail brings it to 14, so a stride of 64 shows that the
  // argument's alignment was applied; the unrounded size would not be a multiple of it.
  CarriedRepeat fixture(4);
  const MidValueId block = fixture.iterate(std::vector(4, Precision::F16), 64, 6);
  const MidValueId sum = fixture.body_value();
  fixture.repeat.body.operations = {
      tile_local_add({fixture.argument, block}, sum, 6, kUpdatesArgument)};
  fixture.repeat.body.yields = {sum};
  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();

  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    const RepeatRun& run = tile_repeat(*program, tile);
    EXPECT_EQ(run.count, 4u);
    // The provenance names the operation's source and its first result, which ties the run back to
    // the graph.
    EXPECT_EQ(run.provenance,
              (WorkProvenance{OperationId{6}, fixture.result, WorkReason::Repeat{}}));
    ASSERT_EQ(run.iterated.size(), 1u);
    const RepeatIterated& iterated = run.iterated[0];
    // The shard of each sequence value on this tile, in iteration order.
    std::vector<LowShardId> expected;
    // Input 0 is "state", so the four values of the sequence are inputs 1 to 4, in iteration
    // order.
    for (std::size_t k = 0; k < 4; ++k)
      expected.push_back(program->inputs.at(1 + k).shards.at(tile));
    EXPECT_EQ(iterated.inputs, expected);
    EXPECT_EQ(iterated.argument, program->values.at(block.index()).shards.at(tile));
    // 2 × 2 F16 elements and a 6-byte tail, rounded up to 64 bytes.
    EXPECT_EQ(iterated.stride_bytes, 64u);
    // The run records the alignment beside the stride, both derived from the argument's
    // allocation.
    EXPECT_EQ(iterated.alignment, 64u);
  }
}

// Gives the loop two sequences and varies only the second. The first has exactly one F16 value per
// iteration, so a refusal comes from the second, and a position in the error has to be 1.
TEST(RepeatRuns, SequencesMustHoldABlockPerIterationOfOneSize) {
  struct Case {
    std::string name;
    uint32_t count;
    std::vector<Precision> second_sequence;
    std::optional<LowLoweringError> error;
    // How many blocks the second sequence binds on each tile when lowering succeeds; not read for
    // a case that expects an error.
    std::size_t blocks;
  };
  const Case cases[] = {
      {"3 values for 4 iterations", 4, std::vector(3, Precision::F16),
       LowLoweringError::InvalidRepeat{}, 0},
      {"5 values for 4 iterations", 4, std::vector(5, Precision::F16), std::nullopt, 4},
      {"blocks of two sizes",
       2,
       {Precision::F16, Precision::F32},
       LowLoweringError::InvalidIteratedBlocks{1},
       0},
  };
  for (const Case& c : cases) {
    CarriedRepeat fixture(c.count);
    const MidValueId first = fixture.iterate(std::vector(c.count, Precision::F16));
    const MidValueId second = fixture.iterate(c.second_sequence);
    const MidValueId partial = fixture.body_value();
    const MidValueId sum = fixture.body_value();
    // Both block arguments are read in the body, and the carried argument is read last by the add
    // that updates it, so the in-place rule holds and cannot hide the error under test.
    fixture.repeat.body.operations = {
        tile_local_add({first, second}, partial, 6),
        tile_local_add({fixture.argument, partial}, sum, 6, kUpdatesArgument)};
    fixture.repeat.body.yields = {sum};
    const auto program = lower_repeat_graph(fixture.graph());
    if (c.error) {
      ASSERT_FALSE(program.has_value()) << c.name;
      EXPECT_EQ(program.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(program.has_value()) << c.name << ": " << program.error().message();
    for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
      const RepeatRun& run = tile_repeat(*program, tile);
      ASSERT_EQ(run.iterated.size(), 2u) << c.name;
      EXPECT_EQ(run.iterated[1].inputs.size(), c.blocks) << c.name;
      // Iteration k reads element k: the blocks are the sequence's first values.
      for (std::size_t k = 0; k < c.blocks; ++k) {
        // For five values and a count of four, k runs from 0 to 3 and the fifth value is not
        // bound.
        const MidValueId element = fixture.repeat.iterated_inputs[1][k];
        EXPECT_EQ(run.iterated[1].inputs[k], program->values.at(element.index()).shards.at(tile))
            << c.name;
      }
    }
  }
}

// Sharding the same rows over the same tiles is not enough; each part has to lie on the tile that
// loops over it.
TEST(RepeatRuns, BindsOnlyShardsOfTheTileThatRunsTheLoop) {
  // One value's shards rotated by a tile: the shard with the argument's rows lies on the other
  // tile, which a tile's loop cannot bind.
  struct Case {
    std::string name;
    // Picks the value from the finished fixture, because the ids exist only once its values have
    // been made.
    MidValueId (*rotated)(const CarriedRepeat&);
  };
  const Case cases[] = {
      {"the initial value", [](const CarriedRepeat& f) { return f.initial; }},
      {"the result", [](const CarriedRepeat& f) { return f.result; }},
      {"an iterated value", [](const CarriedRepeat& f) { return f.repeat.iterated_inputs[0][1]; }},
  };
  for (const Case& c : cases) {
    CarriedRepeat fixture(2);
    // Two values, so that the last case can rotate the second one: each element of a sequence has
    // to pair with the argument, not just the first.
    const MidValueId block = fixture.iterate(std::vector(2, Precision::F16));
    const MidValueId sum = fixture.body_value();
    fixture.repeat.body.operations = {
        tile_local_add({fixture.argument, block}, sum, 6, kUpdatesArgument)};
    fixture.repeat.body.yields = {sum};
    const MidValueId rotated = c.rotated(fixture);
    // With an offset of 1, tile 0 holds rows 2 and 3 of this value while the argument has rows 0
    // and 1 there. Each tile still has one shard, so counting shards would not notice; comparing
    // extents does. The offset has to be set before `graph()` copies the values.
    fixture.planned.graph.values[rotated.index()].tile_offset = 1;
    const auto program = lower_repeat_graph(fixture.graph());
    ASSERT_FALSE(program.has_value()) << c.name;
    // The error names the rotated value, not the argument it was compared with.
    EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::UnknownValue{rotated})) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Structure

TEST(RepeatRuns, RefusesAStructureItsOperationAndBodyDisagreeOn) {
  using Edit = void (*)(mid::MidOperation&, mid::MidRepeat&);
  struct Case {
    std::string name;
    Edit edit;
  };
  // Each edit breaks one agreement in a repeat that is otherwise consistent. The first four change
  // the length of one list, and the last two leave the lists plausible but give counts that cannot
  // be added.
  const Case cases[] = {
      {"an input too many",
       [](mid::MidOperation& operation, mid::MidRepeat&) {
         // Two inputs against one carried and no invariant value.
         operation.inputs.push_back(operation.inputs[0]);
       }},
      {"no result", [](mid::MidOperation& operation, mid::MidRepeat&) { operation.results = {}; }},
      {"an argument too few",
       [](mid::MidOperation&, mid::MidRepeat& repeat) { repeat.body.arguments.pop_back(); }},
      {"no yield", [](mid::MidOperation&, mid::MidRepeat& repeat) { repeat.body.yields = {}; }},
      {"counts whose sum overflows",
       [](mid::MidOperation&, mid::MidRepeat& repeat) {
         // The sum of the inputs overflows at once; left unchecked it would wrap around to 0.
         repeat.carried_inputs = std::numeric_limits<std::size_t>::max();
         repeat.invariant_inputs = 1;
       }},
      {"an argument count that overflows",
       [](mid::MidOperation&, mid::MidRepeat& repeat) {
         // Here the first sum still fits: one carried value plus the maximum less one is the
         // maximum. Counting the one sequence then overflows the second sum, the number of
         // arguments. That the sequence is empty does not matter, since the sums are checked
         // before any sequence's length.
         repeat.invariant_inputs = std::numeric_limits<std::size_t>::max() - 1;
         repeat.iterated_inputs.push_back({});
       }},
  };
  for (const Case& c : cases) {
    CarriedRepeat fixture(2);
    // Yielding the argument unchanged is a repeat that lowers, so the refusal is due to the edit
    // alone.
    fixture.repeat.body.yields = {fixture.argument};
    mid::MidOperation operation = fixture.operation();
    // Refers to the operation's own copy of the repeat. The fixture keeps the consistent one, and
    // `graph()` below still contains it, which is why the graph's operations are replaced
    // afterwards.
    auto& repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()->repeat;
    c.edit(operation, repeat);
    mid::MidGraph graph = fixture.graph();
    graph.operations = {operation};
    const auto program = lower_repeat_graph(graph);
    ASSERT_FALSE(program.has_value()) << c.name;
    EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::InvalidRepeat{})) << c.name;
  }
}

// An invariant is only recorded as a pair in the run. Its argument's shard keeps its own
// definition, unlike a carried argument, whose definition becomes an alias.
TEST(RepeatRuns, InvariantsAreBoundWithoutChangingTheirShards) {
  CarriedRepeat fixture(2);
  const MidValueId outside = fixture.planned.input("bias", loop_value());
  const MidValueId inside = fixture.invariant(outside);
  const MidValueId sum = fixture.body_value();
  fixture.repeat.body.operations = {
      tile_local_add({fixture.argument, inside}, sum, 6, kUpdatesArgument)};
  fixture.repeat.body.yields = {sum};

  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();
  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    const RepeatRun& run = tile_repeat(*program, tile);
    ASSERT_EQ(run.invariants.size(), 1u);
    const RepeatInvariant& invariant = run.invariants[0];
    EXPECT_EQ(invariant.input, program->values.at(outside.index()).shards.at(tile));
    EXPECT_EQ(invariant.argument, program->values.at(inside.index()).shards.at(tile));
    EXPECT_EQ(definition(*program, invariant.argument),
              ShardDefinition(ShardDefinition::Value{inside}));
  }
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST(RepeatRuns, EveryTileGetsARunOverItsOwnCopyOfTheBody) {
  // Three tiles, values on two: tile 2 holds no argument but still loops over its (empty) body.
  CarriedRepeat fixture(2);
  const MidValueId sum = fixture.body_value();
  fixture.repeat.body.operations = {tile_local_add({fixture.argument, fixture.argument}, sum, 6,
                                                   OutputAliasing::MayAliasInputs{{0}})};
  fixture.repeat.body.yields = {sum};
  // One tile more than the values cover.
  const auto program = lower_repeat_graph(fixture.graph(), 3);
  ASSERT_TRUE(program.has_value()) << program.error().message();

  // Runs are appended tile by tile in ascending order, so with a single repeat the id of a run
  // equals its tile.
  ASSERT_EQ(program->repeat_runs.size(), 3u);
  for (uint16_t tile = 0; tile < 3; ++tile) {
    // A checkpoint follows the repeat; none is inside its body.
    EXPECT_EQ(program->tiles[tile].work, (std::vector{TileWork::Repeat(RepeatRunId{tile}),
                                                      TileWork::Checkpoint(OperationId{6}, 0)}));
    const RepeatRun& run = program->repeat_runs[tile];
    EXPECT_EQ(run.body.tile, tile);
    if (tile < 2) {
      EXPECT_EQ(run.body.work, std::vector{TileWork::Kernel(KernelRunId{tile})});
      EXPECT_EQ(run.carried.size(), 1u);
    } else {
      // Binding stops early for an argument without shards on the tile. That is no error, and the
      // tile still gets its run with the same count.
      EXPECT_TRUE(run.body.work.empty());
      EXPECT_TRUE(run.carried.empty());
      EXPECT_TRUE(run.invariants.empty());
      EXPECT_TRUE(run.iterated.empty());
    }
  }
}

TEST(RepeatRuns, ABodysPhaseIsListedOnceInEveryBodyAndNowhereElse) {
  CarriedRepeat fixture(2);
  // A one-row bias on tile 0 that every tile's body adds: tile 1 receives it in the body.
  const MidValueId inner_bias = fixture.invariant(
      fixture.planned.input("bias", row_sharded_f16(1, 2, 1)), row_sharded_f16(1, 2, 1));
  const MidValueId sum = fixture.body_value();
  // The bias is operand 0, so the permission to alias names operand 1, the carried argument, which
  // has the shape of the sum.
  fixture.repeat.body.operations = {test_support::planned_operator(
      OperatorDispatch::Add{{}, PointwiseInputMapping::BroadcastToOutput},
      {inner_bias, fixture.argument}, sum, 6, OutputAliasing::MayAliasInputs{{1}})};
  fixture.repeat.body.yields = {sum};

  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();
  // One phase for the whole body, which both tiles' lists name by the same id, rather than one per
  // tile or per iteration.
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    const RepeatRun& run = tile_repeat(*program, tile);
    // The exchange comes before the kernel, which on tile 1 reads the row that the phase delivers.
    EXPECT_EQ(run.body.work, (std::vector{TileWork::Exchange(ExchangePhaseId{0}),
                                          TileWork::Kernel(KernelRunId{tile})}));
    for (const TileWork& work : program->tiles[tile].work)
      EXPECT_NE(work.kind(), TileWork::Kind::Exchange) << "the phase runs in the body only";
    // The invariant has a shard on tile 0 only.
    EXPECT_EQ(run.invariants.size(), tile == 0 ? 1u : 0u);
  }
}

// The inner repeat reads the outer argument directly from within its body.
TEST(RepeatRuns, ANestedRepeatIsARepeatItemWithItsOwnBody) {
  CarriedRepeat fixture(2);
  const MidValueId inner_sum = fixture.body_value();
  mid::MidOperation inner = mid::test_support::repeat_operation(
      {tile_local_add({fixture.argument, fixture.argument}, inner_sum, 7)}, 5);
  // A source of its own keeps the inner operation apart from the outer one, which comes from
  // operation 6.
  inner.source = OperationId{7};
  fixture.repeat.body.operations = {inner};
  // The outer loop passes its value on unchanged, so its in-place rule does not depend on the
  // inner sum.
  fixture.repeat.body.yields = {fixture.argument};
  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();

  // The inner runs take their ids first: body work is lowered before the outer runs exist.
  ASSERT_EQ(program->repeat_runs.size(), 2u * kRepeatTiles);
  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    // The two inner runs hold ids 0 and 1, so the outer run of tile 0 has id 2 and that of tile 1
    // has id 3.
    EXPECT_EQ(program->tiles[tile].work.at(0), TileWork::Repeat(RepeatRunId{2u + tile}));
    const RepeatRun& outer = tile_repeat(*program, tile);
    EXPECT_EQ(outer.body.work, std::vector{TileWork::Repeat(RepeatRunId{tile})});
    const RepeatRun& nested = program->repeat_runs[tile];
    EXPECT_EQ(nested.count, 5u);
    EXPECT_EQ(nested.body.work, std::vector{TileWork::Kernel(KernelRunId{tile})});
  }
}

// ---------------------------------------------------------------------------------------------
// Several shards of a value on one tile

// 8 × 2 elements owned in grains of two, four grains on each of two tiles.
TensorType grained_value() {
  // Chosen because it gives a tile more than one shard of a value, where `loop_value` gives it
  // one.
  return TensorType({8, 2}, Precision::F16, Layout::logical_linear(kRepeatTiles, 2));
}

TEST(RepeatRuns, EveryShardAnArgumentHasOnATileIsBoundToItsOwnCounterpart) {
  CarriedRepeat fixture(2, grained_value());
  const MidValueId inside = fixture.invariant(fixture.planned.input("bias", grained_value()));
  const MidValueId block = fixture.body_value();
  // Built by hand because `iterate` makes inputs of the 4 × 2 type, whose shards would not pair
  // with those of this 8 × 2 argument.
  fixture.repeat.iterated_inputs.push_back({fixture.planned.input("block.0", grained_value()),
                                            fixture.planned.input("block.1", grained_value())});
  fixture.repeat.body.arguments.push_back(block);
  const MidValueId partial = fixture.body_value();
  const MidValueId sum = fixture.body_value();
  // The carried argument is read for the last time here, before the sum is made, so the sum may be
  // written over it without any permission to alias.
  fixture.repeat.body.operations = {tile_local_add({fixture.argument, inside}, partial, 6),
                                    tile_local_add({partial, block}, sum, 6)};
  fixture.repeat.body.yields = {sum};

  const auto program = lower_repeat_graph(fixture.graph());
  ASSERT_TRUE(program.has_value()) << program.error().message();
  // Keeps the order of the value's shard list, so position p means the same part for all values of
  // this layout; the comparisons below depend on that.
  const auto on_tile = [&](MidValueId value, uint16_t tile) {
    std::vector<LowShardId> shards;
    for (const LowShardId shard : program->values.at(value.index()).shards) {
      if (program->shards.at(shard.index()).tile == tile)
        shards.push_back(shard);
    }
    return shards;
  };
  const auto extents = [&](LowShardId shard) { return program->shards.at(shard.index()).extents; };
  for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
    const RepeatRun& run = tile_repeat(*program, tile);
    const std::vector<LowShardId> arguments = on_tile(fixture.argument, tile);
    // Stops the test when a tile has a single shard, as the pairing by position would then prove
    // nothing.
    ASSERT_GT(arguments.size(), 1u) << "the layout no longer puts several shards on a tile";
    ASSERT_EQ(run.carried.size(), arguments.size()) << "tile " << tile;
    ASSERT_EQ(run.invariants.size(), arguments.size()) << "tile " << tile;
    ASSERT_EQ(run.iterated.size(), arguments.size()) << "tile " << tile;
    const std::vector<LowShardId> initials = on_tile(fixture.initial, tile);
    const std::vector<LowShardId> results = on_tile(fixture.result, tile);
    const std::vector<LowShardId> invariants = on_tile(inside, tile);
    for (std::size_t p = 0; p < arguments.size(); ++p) {
      // The run lists one entry per shard in the order of the argument's shards, so entry p has to
      // name the p-th shard of the initial value, the argument and the result.
      const RepeatCarried& carried = run.carried[p];
      EXPECT_EQ(carried.argument, arguments[p]);
      EXPECT_EQ(carried.initial, initials.at(p));
      EXPECT_EQ(carried.result, results.at(p));
      EXPECT_EQ(extents(carried.initial), extents(carried.argument));
      EXPECT_EQ(definition(*program, carried.argument),
                ShardDefinition(ShardDefinition::Alias{carried.initial}));
      EXPECT_EQ(definition(*program, carried.result),
                ShardDefinition(ShardDefinition::Alias{carried.initial}));
      EXPECT_EQ(run.invariants[p].argument, invariants.at(p));
      EXPECT_EQ(extents(run.invariants[p].input), extents(run.invariants[p].argument));
      ASSERT_EQ(run.iterated[p].inputs.size(), 2u);
      for (const LowShardId input : run.iterated[p].inputs)
        EXPECT_EQ(extents(input), extents(run.iterated[p].argument));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Initial values needed after the loop

TEST(RepeatRuns, ALoopCopiesAnInitialValueThatIsStillNeededAndTakesOneThatIsNot) {
  struct Case {
    std::string name;
    // Changes the one-repeat graph so that its initial value is needed afterwards, or not.
    void (*needed)(CarriedRepeat& fixture, mid::MidGraph& graph);
    // Whether the loop has to work on a copy, leaving the initial shard as it was.
    bool copied;
  };
  const Case cases[] = {
      {"the loop's result is the only output", [](CarriedRepeat&, mid::MidGraph&) {}, false},
      {"the initial value is an output too",
       [](CarriedRepeat& fixture, mid::MidGraph& graph) {
         // An output is read after the last operation, so updating the initial value in place
         // would change what the graph returns.
         graph.outputs.push_back(fixture.initial);
       },
       true},
      {"a later operation reads the initial value",
       [](CarriedRepeat& fixture, mid::MidGraph& graph) {
         const MidValueId later = fixture.planned.value(loop_value());
         // The graph was copied before `later` was made, so its value table is taken over again;
         // otherwise `later` would have no entry there.
         graph.values = fixture.planned.graph.values;
         graph.operations.push_back(tile_local_add({fixture.initial, fixture.result}, later, 7));
         graph.outputs = {later};
       },
       true},
      {"the loop also reads the initial value as an invariant",
       [](CarriedRepeat& fixture, mid::MidGraph& graph) {
         (void)fixture.invariant(fixture.initial);
         // Built anew because the repeat itself has changed. No body operation reads the new
         // argument: naming the initial value at a second input is enough to require the copy.
         graph = fixture.graph();
       },
       true},
  };
  for (const Case& c : cases) {
    CarriedRepeat fixture(2);
    const MidValueId sum = fixture.body_value();
    fixture.repeat.body.operations = {
        tile_local_add({fixture.argument, fixture.argument}, sum, 6, kUpdatesArgument)};
    fixture.repeat.body.yields = {sum};
    mid::MidGraph graph = fixture.graph();
    // Runs after the graph has been built, so a case either edits that graph or replaces it.
    c.needed(fixture, graph);

    const auto program = lower_repeat_graph(graph);
    ASSERT_TRUE(program.has_value()) << c.name << ": " << program.error().message();
    for (uint16_t tile = 0; tile < kRepeatTiles; ++tile) {
      const RepeatCarried& carried = tile_repeat(*program, tile).carried.at(0);
      const LowShardId initial = program->values.at(fixture.initial.index()).shards.at(tile);
      const std::vector<TileWork>& work = program->tiles.at(tile).work;
      const auto loop = std::ranges::find_if(
          work, [](const TileWork& item) { return item.repeat_run().has_value(); });
      ASSERT_NE(loop, work.end()) << c.name;
      if (!c.copied) {
        // Taking the initial storage means the run names the very shard of the input, with no copy
        // in the tile's list.
        EXPECT_EQ(carried.initial, initial) << c.name;
        EXPECT_EQ(loop, work.begin()) << c.name << ": nothing precedes the loop";
        continue;
      }
      // The loop works in its argument's storage, filled from the initial shard just before.
      EXPECT_EQ(carried.initial, carried.argument) << c.name;
      EXPECT_EQ(definition(*program, carried.argument),
                ShardDefinition(ShardDefinition::LocalCopy{initial}))
          << c.name;
      // The result follows the storage the loop worked in, so it aliases the argument here and not
      // the initial shard.
      EXPECT_EQ(definition(*program, carried.result),
                ShardDefinition(ShardDefinition::Alias{carried.argument}))
          << c.name;
      // The initial shard keeps its own definition, so reads after the loop still find the
      // original elements.
      EXPECT_EQ(definition(*program, initial),
                ShardDefinition(ShardDefinition::Value{fixture.initial}))
          << c.name;
      // Makes sure there is an item before the loop, as stepping back from the first one would be
      // undefined.
      ASSERT_NE(loop, work.begin()) << c.name;
      const auto copy_id = std::prev(loop)->local_copy();
      ASSERT_TRUE(copy_id.has_value()) << c.name;
      const LocalCopy& copy = program->local_copies.at(copy_id->index());
      EXPECT_EQ(copy.source, initial) << c.name;
      EXPECT_EQ(copy.destination, carried.argument) << c.name;
      // Four elements of two bytes each, 8 bytes: one tile's shard, not the whole value of 16
      // bytes.
      EXPECT_EQ(copy.bytes, 4u * 2u) << c.name << ": two F16 rows of two elements";
    }
  }
}

}  // namespace
}  // namespace vyx::codegen::low
