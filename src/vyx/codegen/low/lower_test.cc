/*
 * Tests the lowering of planned graphs to tile programs: assembly, checkpoints, dispatch,
 * diagnostics and independence from the thread count. Most graphs are put together by hand with
 * PlannedGraph, and work_shape turns each tile's list into a short string that can be compared at
 * a glance; planned_repeat instead builds a compute graph and sends it through the planner. Where
 * a test needs a program, lowered turns a failure into an exception, while tests of failures call
 * lower_to_tiles and compare the error. Tests of events install a CapturingSink before the call
 * and read it afterwards.
 */
#include "vyx/codegen/low/lower.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/shared_list.h"

namespace vyx::codegen::low {
namespace {

using test_support::PlannedGraph;
using test_support::row_sharded_f16;
using test_support::tile_local_add;

constexpr uint16_t kDriverTiles = 2;

// Checkpoints are off unless a test asks for them, so a plain driver_config(tiles) gives lists
// that hold work alone.
PipelineConfig driver_config(uint16_t tiles, bool checkpoints = false) {
  PipelineConfig config(tiles);
  config.diagnostic_checkpoints = checkpoints;
  return config;
}

// A value of the drivers' tests: 4 × 2 elements, two rows on each of two tiles.
TensorType driver_value() {
  return row_sharded_f16(4, 2, kDriverTiles);
}

// A chain of additions from the input "x", addition i planned from graph operation sources[i];
// the last sum is the output.
PlannedGraph addition_chain(const std::vector<std::optional<uint32_t>>& sources) {
  PlannedGraph planned;
  MidValueId current = planned.input("x", driver_value());
  // Each step adds the current value to itself, so n sources give n + 1 values. Ids follow
  // creation order: with one source, the input is value 0 and the sum is value 1, which later
  // tests rely on. With no sources the input itself becomes the output.
  for (const std::optional<uint32_t> source : sources) {
    const MidValueId next = planned.value(driver_value());
    planned.graph.operations.push_back(tile_local_add({current, current}, next, source));
    current = next;
  }
  planned.graph.outputs = {current};
  return planned;
}

// A work list in short: "K" a kernel run, "X" an exchange, "R" a repeat, "C3/1" a checkpoint
// after graph operation 3 with breakpoint 1, separated by spaces.
std::string work_shape(const TileWorkList& list) {
  std::string shape;
  for (const TileWork& work : list.work) {
    if (!shape.empty())
      shape += ' ';
    switch (work.kind()) {
      case TileWork::Kind::Kernel:
        shape += 'K';
        break;
      case TileWork::Kind::Exchange:
        shape += 'X';
        break;
      case TileWork::Kind::Repeat:
        shape += 'R';
        break;
      // Local copies show up as "L", so an unexpected one changes the string and fails the
      // comparison.
      case TileWork::Kind::LocalCopy:
        shape += 'L';
        break;
      case TileWork::Kind::Checkpoint:
        // The operation is dereferenced here because the work item is known to be a checkpoint.
        shape += fmt::format("C{}/{}", work.checkpoint_operation()->index(), work.breakpoint());
        break;
    }
  }
  return shape;
}

// Throws on a failed lowering, so the error's message reaches the test's output and no test goes
// on with a missing program.
LowProgram lowered(const mid::MidGraph& graph, const PipelineConfig& config) {
  auto program = lower_to_tiles(graph, config);
  if (!program.has_value())
    throw InvariantViolation(program.error().message());
  return std::move(*program);
}

// The value of the event's field, if it has one.
std::optional<std::string> event_field(const diag::Event& event, std::string_view name) {
  // The first field of that name wins. A missing field gives an empty optional, which equals no
  // string, so a comparison with an expected text fails instead of passing unnoticed.
  for (const diag::Field& field : event.fields) {
    if (field.name == name)
      return field.value;
  }
  return std::nullopt;
}

// Keeps the order in which the events were recorded, which the test of a failing repeat body
// depends on.
std::vector<diag::Event> events_at(const diag::CapturingSink& sink, diag::Level level) {
  std::vector<diag::Event> kept;
  for (const diag::Event& event : sink.events()) {
    if (event.level == level)
      kept.push_back(event);
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// The program

TEST(LowerToTiles, RefusesAZeroTileCountBeforeLookingAtTheGraph) {
  // The empty graph shows that the count alone is enough to fail; the second graph shows that the
  // count is checked first.
  const LowLoweringError empty(LowLoweringError::EmptyTileGroup{});
  EXPECT_EQ(lower_to_tiles(mid::MidGraph{}, driver_config(0)).error(), empty);
  // A value over more tiles than the schedule holds would fail the state's creation.
  EXPECT_EQ(lower_to_tiles(addition_chain({0}).graph, driver_config(0)).error(), empty);
}

TEST(LowerToTiles, AGraphWithoutOperationsGivesEmptyListsAndEveryValuesShards) {
  // Shards are numbered through the values in order: x lies on two tiles and takes 0 and 1, y lies
  // on one and takes 2, which makes three in total. The schedule has three tiles, more than either
  // value uses, so the last tile has to appear with an empty list.
  PlannedGraph planned;
  const MidValueId x = planned.input("x", driver_value());
  const MidValueId y = planned.value(row_sharded_f16(4, 2, 1));
  planned.graph.outputs = {y, x, y};

  const LowProgram program = lowered(planned.graph, driver_config(3));
  EXPECT_EQ(program.tile_count, 3);
  EXPECT_EQ(program.tiles, (std::vector<TileWorkList>{{0, {}}, {1, {}}, {2, {}}}));
  EXPECT_EQ(
      program.inputs,
      (std::vector<LowInput>{{"x", GraphInputKind::Host, x, {LowShardId{0}, LowShardId{1}}}}));
  EXPECT_EQ(program.values,
            (std::vector<LowValue>{{x, {LowShardId{0}, LowShardId{1}}}, {y, {LowShardId{2}}}}));
  EXPECT_EQ(program.outputs,
            (std::vector<LowValue>{
                {y, {LowShardId{2}}}, {x, {LowShardId{0}, LowShardId{1}}}, {y, {LowShardId{2}}}}))
      << "outputs keep the graph's order and repetitions";
  EXPECT_EQ(program.shards.size(), 3u);
  EXPECT_TRUE(program.exchange_phases.empty());
  EXPECT_TRUE(program.kernel_runs.empty());
  EXPECT_TRUE(program.local_copies.empty());
  EXPECT_TRUE(program.repeat_runs.empty());
}

TEST(LowerToTiles, InputsAndOutputsWithoutShardsFailWithoutAnEvent) {
  // One sink stays installed across all three failing calls, so the single check at the end covers
  // each of them.
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);

  PlannedGraph missing_input = addition_chain({0});
  // The chain has only values 0 and 1, so id 9 is unknown. Its addition is lowered normally first,
  // and the failure comes when the program's inputs are gathered.
  missing_input.graph.inputs.push_back(
      mid::MidInput{"ghost", GraphInputKind::Parameter, MidValueId{9}});
  EXPECT_EQ(lower_to_tiles(missing_input.graph, driver_config(kDriverTiles)).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{9}}));

  PlannedGraph missing_output = addition_chain({0});
  // The valid output stays in front, so the lookup gets past it before it fails on id 7.
  missing_output.graph.outputs.push_back(MidValueId{7});
  EXPECT_EQ(lower_to_tiles(missing_output.graph, driver_config(kDriverTiles)).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{7}}));

  // Neither is a lowering step's failure, and a layout over more tiles than the schedule is the
  // state's.
  PlannedGraph too_wide;
  // A graph without operations leaves no lowering step that could fail. The error names value 0,
  // the four tiles of its layout and the two of the schedule.
  too_wide.input("x", row_sharded_f16(4, 2, 4));
  EXPECT_EQ(lower_to_tiles(too_wide.graph, driver_config(kDriverTiles)).error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{MidValueId{0}, 4, 2}));
  EXPECT_TRUE(events_at(sink, diag::Level::Error).empty());
}

// The configuration and plan of a GELU of a biased input on `kTiles` tiles, followed by a
// repeat of `kCount` iterations that adds two iterated parameters to the carried value.
constexpr uint16_t kPlannedRepeatTiles = 4;
constexpr uint32_t kPlannedRepeatCount = 3;

// The configuration travels with the plan because lowering needs the tile count that the plan was
// made for.
struct PlannedRepeat {
  PipelineConfig config{kPlannedRepeatTiles};
  mid::MidGraph plan;
};

PlannedRepeat planned_repeat() {
  constexpr uint16_t kTiles = kPlannedRepeatTiles;
  // With four tiles this makes 16 rows, four for each tile.
  constexpr uint32_t kRows = 4 * kTiles;
  constexpr uint32_t kCount = kPlannedRepeatCount;
  ComputeGraph graph;
  const ValueId bias = *graph.host_input("bias", {1, 64});
  const ValueId input = *graph.host_input("input", {kRows, 64});
  std::vector<ValueId> left;
  std::vector<ValueId> right;
  // One parameter for each iteration on both sides: left.0 to left.2 and right.0 to right.2.
  for (uint32_t i = 0; i < kCount; ++i) {
    left.push_back(*graph.parameter(fmt::format("left.{}", i), {kRows, 64}));
    right.push_back(*graph.parameter(fmt::format("right.{}", i), {kRows, 64}));
  }
  const ValueSequenceId lefts = *graph.value_sequence("lefts", left);
  const ValueSequenceId rights = *graph.value_sequence("rights", right);
  // The bias has one row against the input's 16, so this addition broadcasts it.
  const ValueId activated = *graph.gelu(*graph.add(bias, input));
  // The iterated arguments come in the order of the sequences passed to repeat: index 0 is an
  // element of lefts and index 1 one of rights. The body returns exactly one value, matching the
  // single carried value that the repeat starts from.
  const auto body = [](RegionBuilder& builder,
                       const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    const ValueId step = *builder.add(arguments.iterated.at(0), arguments.iterated.at(1));
    return std::vector<ValueId>{*builder.add(arguments.carried.at(0), step)};
  };
  const std::vector<ValueId> results =
      *graph.repeat(kCount, {activated}, {}, {lefts, rights}, body);
  if (!graph.set_outputs(results))
    throw InvariantViolation("the repeat's results are not outputs");

  PlannedRepeat planned;
  planned.config.diagnostic_checkpoints = true;
  // The graph's additions have no device kernel yet; planning may call them all the same, since
  // only the lowering to tiles is tested.
  planned.config.search_domain.planned_kernels = PlannedKernels::Any;
  // Fixes the format of each input the graph lists to F16 rows over the four tiles, keyed by the
  // input's value.
  for (const GraphInput& graph_input : graph.inputs())
    planned.config.inputs.insert_or_assign(
        graph_input.value, TensorFormat{Precision::F16, Layout::row_sharded(kTiles)});
  auto plan = mid::lower(graph, planned.config, cost::Vyx21CostModel{});
  if (!plan)
    throw InvariantViolation(plan.error().message());
  planned.plan = std::move(*plan);
  return planned;
}

TEST(LowerToTiles, LowersOnePlannedGraphTheSameWayEveryTime) {
  const PlannedRepeat planned = planned_repeat();
  // Both calls take the same plan, so a difference can only come from the lowering and not from
  // planning. The shards are also compared as text, beside the equality of the programs.
  const LowProgram first = lowered(planned.plan, planned.config);
  const LowProgram second = lowered(planned.plan, planned.config);
  EXPECT_EQ(first, second);
  EXPECT_EQ(debug_text(first.shards), debug_text(second.shards));
  // The count is four, one run for each tile; the three iterations do not multiply it.
  EXPECT_EQ(first.repeat_runs.size(), kPlannedRepeatTiles)
      << "the graph holds one repeat, one run per tile";
}

TEST(LowerToTiles, OneThreadAndEightLowerTheSameProgram) {
  // Planned once, outside the thread limits, so that the two lowerings differ in nothing but the
  // parallelism allowed to them.
  const PlannedRepeat planned = planned_repeat();
  const auto lowered_on = [&](int threads) {
    // The limit holds for as long as this object lives, which covers the lowering and ends when
    // the lambda returns.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return lowered(planned.plan, planned.config);
  };
  const LowProgram one = lowered_on(1);
  const LowProgram eight = lowered_on(8);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(debug_text(one.shards), debug_text(eight.shards));
  ASSERT_GT(planned.plan.values.size(), 8u) << "more values than threads";

  // A value that cannot be given shards fails the same way on any number of threads: the
  // first such value in value order decides.
  mid::MidGraph broken = planned.plan;
  // Two values are broken, the last one and number 3, each with a layout over five tiles where the
  // schedule has four. With several threads the last may well be reached first, yet the error has
  // to name value 3.
  for (const std::size_t position : {broken.values.size() - 1, std::size_t{3}})
    broken.values[position].tensor_type.format.layout.tiling.tile_count = kPlannedRepeatTiles + 1;
  // Calls lower_to_tiles directly, since lowered would throw on the error that is compared here.
  const auto error_on = [&](int threads) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return lower_to_tiles(broken, planned.config).error();
  };
  const LowLoweringError expected(LowLoweringError::TileCountMismatch{
      MidValueId{3}, kPlannedRepeatTiles + 1, kPlannedRepeatTiles});
  EXPECT_EQ(error_on(1), expected);
  EXPECT_EQ(error_on(8), expected);
}

// ---------------------------------------------------------------------------------------------
// Regions and checkpoints

TEST(LowerRegion, CheckpointsFollowTheLastOperationOfEachGraphOperation) {
  struct Case {
    std::string name;
    std::vector<std::optional<uint32_t>> sources;
    bool checkpoints;
    std::string shape;  // of every tile's list
  };
  // In the third row the breakpoints run 0, 1, 0 because each addition ends its own run. In the
  // second row the first addition is followed by one with the same source, so the pair shares a
  // single checkpoint. In the last row source 4 returns after 6 and counts as a new run.
  const Case cases[] = {
      {"off", {0, 1, 2}, false, "K K K"},
      {"one graph operation planned as two", {5, 5}, true, "K K C5/0"},
      {"three graph operations", {0, 1, 2}, true, "K C0/0 K C1/1 K C2/0"},
      {"no source", {std::nullopt}, true, "K"},
      {"a source followed by none", {3, std::nullopt}, true, "K C3/0 K"},
      {"a run broken by another source", {4, 6, 4}, true, "K C4/0 K C6/1 K C4/0"},
  };
  for (const Case& c : cases) {
    const LowProgram program =
        lowered(addition_chain(c.sources).graph, driver_config(kDriverTiles, c.checkpoints));
    // Without this check an empty list of tiles would pass, as the loop below would compare
    // nothing.
    ASSERT_EQ(program.tiles.size(), kDriverTiles) << c.name;
    for (const TileWorkList& list : program.tiles)
      EXPECT_EQ(work_shape(list), c.shape) << c.name << ", tile " << list.tile;
  }
}

TEST(LowerRegion, ARepeatIsFollowedByACheckpointButItsBodiesHoldNone) {
  PlannedGraph planned;
  const MidValueId x = planned.input("x", driver_value());
  const MidValueId first = planned.value(driver_value());
  const MidValueId second = planned.value(driver_value());
  const MidValueId after = planned.value(driver_value());
  // Both additions in the body have a source, so with checkpoints on in the body its list would
  // read "K K C1/0".
  mid::MidOperation repeat = mid::test_support::repeat_operation(
      {tile_local_add({x, x}, first, 1), tile_local_add({first, first}, second, 1)});
  // The repeat needs a source of its own, since an operation without one gets no checkpoint.
  repeat.source = OperationId{1};
  planned.graph.operations = {repeat, tile_local_add({x, x}, after, 2)};
  planned.graph.outputs = {after};

  const LowProgram program = lowered(planned.graph, driver_config(kDriverTiles, true));
  for (const TileWorkList& list : program.tiles) {
    // The checkpoint after the repeat has breakpoint 0 and the next one 1, so the body has not
    // flipped the outer region's breakpoint.
    EXPECT_EQ(work_shape(list), "R C1/0 K C2/1") << "tile " << list.tile;
    // The first item is the repeat, as the shape just checked shows, and it refers to its run by
    // an index into the program's list. The body's work hangs on that run and not on the tile's
    // own list.
    const RepeatRun& run = program.repeat_runs.at(list.work.front().repeat_run()->index());
    EXPECT_EQ(work_shape(run.body), "K K") << "tile " << list.tile;
  }
}

TEST(LowerRegion, ADeferredConversionIsReportedAndFollowedByNoCheckpoint) {
  PlannedGraph planned;
  const Layout rows = Layout::row_sharded(kDriverTiles);
  const MidValueId x = planned.input("x", TensorType({1, 4, 8}, Precision::F16, rows));
  const MidValueId heads = planned.value(TensorType({2, 4, 4}, Precision::F16, rows));
  const MidValueId y = planned.value(TensorType({2, 4, 4}, Precision::F16, rows));
  // Splits the last axis of 1 × 4 × 8 in two and moves the factor to the front, giving 2 × 4 × 4.
  mid::MidOperation split;
  split.source = OperationId{0};
  split.inputs = {x};
  split.results = {heads};
  split.kind = mid::MidOperationKind::Convert{
      conversion::DeferredTransform::SplitLastAxisIntoLeading{2},
      conversion::ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices,
      SharedList<conversion::ConversionMapping>{}};
  mid::MidOperation gelu = test_support::planned_operator(
      OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal}, {heads}, y, 1);
  // The requirements are adjusted to describe the one input, which asks for the same
  // materialization as the split that produces it.
  auto& requirements = gelu.kind.get_if<mid::MidOperationKind::Operator>()->plan.requirements;
  requirements.inputs.resize(1);
  requirements.inputs[0].materialization = OperandMaterialization::DispatchSlices;
  planned.graph.operations = {split, gelu};
  planned.graph.outputs = {y};

  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  // A split with a view transform would be followed by a checkpoint if it were lowered.
  const LowProgram program = lowered(planned.graph, driver_config(kDriverTiles, true));
  // The split leaves neither work nor a checkpoint behind. The GELU's checkpoint still has
  // breakpoint 0, so the skipped operation did not use one up.
  for (const TileWorkList& list : program.tiles)
    EXPECT_EQ(work_shape(list), "K C1/0") << "tile " << list.tile;
  // Events of every level are counted, and exactly one may report a deferral, since the GELU is
  // lowered.
  const auto deferrals = std::ranges::count_if(sink.events(), [](const diag::Event& event) {
    return event.message == "deferred low-level conversion";
  });
  EXPECT_EQ(deferrals, 1);
}

TEST(LowerRegion, APlainConversionEndsItsRunWithoutACheckpointAndAViewConversionGetsOne) {
  struct Case {
    std::string name;
    bool transform;
    std::string shape;  // of every tile's list
  };
  const Case cases[] = {
      {"without a transform", false, "K K"},
      {"with a transform", true, "K K C1/0"},
  };
  for (const Case& c : cases) {
    PlannedGraph planned;
    const MidValueId x = planned.input("x", driver_value());
    const MidValueId sum = planned.value(driver_value());
    const MidValueId wide =
        planned.value(TensorType({4, 2}, Precision::F32, Layout::row_sharded(kDriverTiles)));
    // A precision cast on the tiles that hold the sum, planned for the same graph operation.
    mid::MidOperation cast;
    // The same source as the addition, so the addition does not end the run and gets no checkpoint
    // in either case. Without a transform the cast gets none either, and the whole run stays
    // without one.
    cast.source = OperationId{1};
    cast.inputs = {sum};
    cast.results = {wide};
    mid::MidOperationKind::Convert convert;
    convert.mappings = SharedList<conversion::ConversionMapping>{};
    // A split by 1 leaves the 4 × 2 shape as it is, so both cases do the same cast and differ only
    // in whether a transform is present.
    if (c.transform)
      convert.transform = conversion::DeferredTransform::SplitLastAxisIntoLeading{1};
    cast.kind = convert;
    planned.graph.operations = {tile_local_add({x, x}, sum, 1), cast};
    planned.graph.outputs = {wide};

    const LowProgram program = lowered(planned.graph, driver_config(kDriverTiles, true));
    for (const TileWorkList& list : program.tiles)
      EXPECT_EQ(work_shape(list), c.shape) << c.name << ", tile " << list.tile;
  }
}

TEST(CheckpointFollows, OnlyOperationsThatEndARunAndAreNotPlainConversions) {
  using mid::MidOperation;
  // The value ids are arbitrary here: checkpoint_follows reads nothing but the source and the
  // kind.
  const auto step = [](std::optional<uint32_t> source) {
    return tile_local_add({MidValueId{0}}, MidValueId{1}, source);
  };
  // With transform false the conversion keeps its source but has no view transform, which isolates
  // that one condition.
  const auto conversion = [](std::optional<uint32_t> source, bool transform) {
    MidOperation operation;
    if (source)
      operation.source = OperationId{*source};
    mid::MidOperationKind::Convert convert;
    if (transform)
      convert.transform = conversion::DeferredTransform::SplitLastAxisIntoLeading{2};
    operation.kind = convert;
    return operation;
  };
  struct Case {
    std::string name;
    std::vector<MidOperation> operations;
    std::vector<bool> follows;
  };
  // Each row lists one expected answer for each operation. In the third row the first step is
  // false because the next operation shares its source, and the conversion is false because it is
  // plain, so that run gets no checkpoint at all.
  const Case cases[] = {
      {"a conversion without a transform", {conversion(1, false)}, {false}},
      {"a conversion with a transform", {conversion(1, true)}, {true}},
      {"a run that a plain conversion ends", {step(1), conversion(1, false)}, {false, false}},
      {"a conversion preparing the next operation", {conversion(1, false), step(1)}, {false, true}},
      {"a source, then none", {step(1), step(std::nullopt)}, {true, false}},
      {"none, then a source", {step(std::nullopt), step(1)}, {false, true}},
  };
  for (const Case& c : cases) {
    for (std::size_t position = 0; position < c.operations.size(); ++position)
      EXPECT_EQ(checkpoint_follows(c.operations, position), c.follows[position])
          << c.name << ", operation " << position;
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST(LowerOperator, AnOperationWithoutAnOperatorPlanIsMissingOne) {
  PlannedGraph planned = addition_chain({0});
  // The state is created directly so that lower_operator can be called on its own.
  LoweringState state =
      *LoweringState::create(planned.graph, kDriverTiles, vyx::target::HardwareTarget::Vyx21);
  std::vector<TileWorkList> tiles(kDriverTiles);
  // Going through lower_operation would send a schedule to its own lowering, and the missing plan
  // would not come up.
  const auto lowered_step = state.lower_operator(mid::test_support::schedule_operation({}), tiles);
  ASSERT_FALSE(lowered_step.has_value());
  EXPECT_EQ(lowered_step.error(), LowLoweringError(LowLoweringError::MissingOperatorPlan{}));
  // The error is returned before any kernel run has been added to the state.
  EXPECT_TRUE(state.work.kernel_runs.empty());
}

TEST(LowerOperator, AdditionAndGeluWithOneMappingDifferOnlyInTheirKernel) {
  // A one-row bias on tile 0 broadcast to rows on both tiles, so that the operation exchanges.
  const auto graph_of = [](OperatorDispatch dispatch) {
    PlannedGraph planned;
    const MidValueId bias = planned.input("bias", row_sharded_f16(1, 2, 1));
    const MidValueId x = planned.input("x", driver_value());
    const MidValueId sum = planned.value(driver_value());
    // Both dispatches get the same two operands and the same result, GELU included, so the graphs
    // differ in the dispatch alone.
    planned.graph.operations = {
        test_support::planned_operator(std::move(dispatch), {bias, x}, sum, 0)};
    planned.graph.outputs = {sum};
    return planned.graph;
  };
  const PointwiseInputMapping mapping = PointwiseInputMapping::BroadcastToOutput;
  const LowProgram add =
      lowered(graph_of(OperatorDispatch::Add{{}, mapping}), driver_config(kDriverTiles));
  LowProgram gelu = lowered(graph_of(OperatorDispatch::Gelu{mapping}), driver_config(kDriverTiles));

  // Makes sure that the comparison at the end covers exchanges and not just work local to a tile.
  ASSERT_FALSE(add.exchange_phases.empty());
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(add.kernel_runs.size(), gelu.kernel_runs.size());
  for (std::size_t i = 0; i < add.kernel_runs.size(); ++i) {
    EXPECT_TRUE(add.kernel_runs[i].kernel().is<kernel::TileKernelSpec::Add>());
    EXPECT_TRUE(gelu.kernel_runs[i].kernel().is<kernel::TileKernelSpec::Gelu>());
    // The metadata is held through a pointer to const, so the kernel cannot be replaced in place.
    // A copy is changed and put into a new shared object, which also leaves any other run that
    // shares the old one untouched.
    KernelRunMetadata metadata = *gelu.kernel_runs[i].metadata;
    metadata.kernel = kernel::TileKernelSpec::Add{};
    gelu.kernel_runs[i].metadata = std::make_shared<const KernelRunMetadata>(std::move(metadata));
  }
  EXPECT_EQ(add, gelu) << "with the kernels made equal, nothing else differs";
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

TEST(LowerToTiles, ReportsItsSpanEveryLoweredOperationAndTheSchedule) {
  // One addition without a source and one with source 2, so that both printed forms of the field
  // are seen.
  PlannedGraph planned = addition_chain({std::nullopt, 2});
  PipelineConfig config = driver_config(kDriverTiles);
  config.profiling = ProfilingConfig::Overall;
  diag::CapturingSink sink;
  {
    // The sink is installed for the inner block only and is read after the call has returned and
    // its span has ended.
    const diag::ScopedSink installed(sink);
    ASSERT_TRUE(lower_to_tiles(planned.graph, config).has_value());
  }
  const std::string span = "vyx_codegen.low.lower_to_tiles";
  ASSERT_EQ(sink.spans().size(), 1u);
  EXPECT_EQ(
      sink.spans()[0],
      (diag::SpanRecord{diag::Level::Info,
                        "vyx_codegen::low",
                        span,
                        {{"tile_count", "2"}, {"operations", "2"}, {"profiling", "Overall"}}}));

  const std::vector<diag::Event> events = events_at(sink, diag::Level::Info);
  // Two lowered additions and the closing event for the schedule.
  ASSERT_EQ(events.size(), 3u);
  for (const diag::Event& event : events) {
    EXPECT_EQ(event.target, "vyx_codegen::low");
    EXPECT_EQ(event.spans, std::vector<std::string>{span});
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].message, "lowered mid operation to tile work");
    EXPECT_EQ(event_field(events[i], "operation"), std::to_string(i));
    EXPECT_TRUE(event_field(events[i], "elapsed_ms").has_value());
    // Each addition adds no shard (all operands are local) and no phase.
    EXPECT_EQ(event_field(events[i], "shards"), "6");
    EXPECT_EQ(event_field(events[i], "exchange_phases"), "0");
  }
  EXPECT_EQ(event_field(events[0], "source"), "None");
  EXPECT_EQ(event_field(events[1], "source"), "Some(2)");
  EXPECT_EQ(events[2].message, "built logical tile schedule");
  // Compares the whole field list, so an added, missing or reordered field fails too.
  EXPECT_EQ(events[2].fields,
            (std::vector<diag::Field>{{"shards", "6"}, {"exchange_phases", "0"}}));
}

// A schedule that no lowering accepts: two Compute stages in a row would be one compute step.
mid::MidOperation malformed_schedule() {
  return mid::test_support::schedule_operation(
      {mid::stage::Stage::Compute{}, mid::stage::Stage::Compute{}});
}

TEST(LowerToTiles, AFailedStepIsReportedWithTheOperationThatFailed) {
  // The chain's addition is operation 0 and lowers without trouble, which puts the bad schedule at
  // position 1.
  PlannedGraph planned = addition_chain({0});
  mid::MidOperation schedule = malformed_schedule();
  schedule.source = OperationId{7};
  // The ids are chosen so that the event's lists can be told apart: one input, and two results.
  schedule.inputs = {MidValueId{1}};
  schedule.results = {MidValueId{0}, MidValueId{1}};
  planned.graph.operations.push_back(schedule);

  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto program = lower_to_tiles(planned.graph, driver_config(kDriverTiles));
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));

  const std::vector<diag::Event> errors = events_at(sink, diag::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "vyx_codegen::low");
  EXPECT_EQ(errors[0].message, "failed to lower mid operation to tile work");
  // The fields are compared with their order, which is the order of the call in lower_region.
  EXPECT_EQ(errors[0].fields, (std::vector<diag::Field>{
                                  {"operation", "1"},
                                  {"source", "Some(7)"},
                                  {"kind", debug_text(schedule.kind)},
                                  {"inputs", "[MidValueId(1)]"},
                                  {"results", "[MidValueId(0), MidValueId(1)]"},
                                  {"error", "InvalidOperatorPlan"},
                              }));
  // The closing event belongs to a finished program, and a failure returns before it is written.
  for (const diag::Event& event : sink.events())
    EXPECT_NE(event.message, "built logical tile schedule");
}

TEST(LowerToTiles, AFailureInARepeatBodyIsReportedByTheBodyAndByTheRepeat) {
  // The chain is used for its two values and its output; its own operation is replaced by the
  // repeat below.
  PlannedGraph planned = addition_chain({0});
  // The first operation of the body is valid and the second fails, so the position in the body
  // differs from the repeat's position 0.
  mid::MidOperation repeat = mid::test_support::repeat_operation(
      {tile_local_add({MidValueId{0}, MidValueId{0}}, MidValueId{1}, 4), malformed_schedule()});
  repeat.source = OperationId{4};
  planned.graph.operations = {repeat};

  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  EXPECT_EQ(lower_to_tiles(planned.graph, driver_config(kDriverTiles)).error(),
            LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
  const std::vector<diag::Event> errors = events_at(sink, diag::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  // Positions count from 0 again inside the body. The inner region writes its event first and
  // returns the error, then the outer region reports the repeat.
  EXPECT_EQ(event_field(errors[0], "operation"), "1") << "the body's schedule first";
  EXPECT_EQ(event_field(errors[0], "source"), "None");
  EXPECT_EQ(event_field(errors[1], "operation"), "0") << "then the repeat";
  EXPECT_EQ(event_field(errors[1], "source"), "Some(4)");
  EXPECT_EQ(event_field(errors[1], "kind"), debug_text(repeat.kind));
  // The repeat passes the body's error on unchanged, so both events carry the same text.
  for (const diag::Event& error : errors)
    EXPECT_EQ(event_field(error, "error"), "InvalidOperatorPlan");
}

}  // namespace
}  // namespace vyx::codegen::low
