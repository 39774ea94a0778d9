/*
 * Checks how a planned schedule of move, compute and loop stages turns into local copies, exchange
 * phases and kernel runs on each tile. Most tests create values through SchedGraph, build stages
 * with the sched_* helpers and call `lower`, then compare the records and the per-tile work lists
 * with hand-computed ones. The order of creation matters: the first value is taken as the
 * operation's input and the last as its result. One test calls the containment check for bound
 * views directly, and the last runs planner and lowering together on a small matrix product.
 */
#include "vyx/codegen/low/steps/schedule.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using mid::stage::BoundStageView;
using mid::stage::GridExpr;
using mid::stage::Stage;
using mid::stage::StageDomain;
using mid::stage::StageKernel;
using mid::stage::StageMove;
using mid::stage::StageView;

// Every value of these schedules is an F16 matrix of kSchedRowsPerTile rows per tile and
// kSchedColumns columns, its rows split over the tiles; one row is kSchedRowBytes bytes.
constexpr uint32_t kSchedRowsPerTile = 3;
constexpr uint32_t kSchedColumns = 4;
constexpr uint32_t kSchedRowBytes = kSchedColumns * 2;

// The view of `rows` rows of a value: shard `shard`, first row `row` (both grid expressions).
StageView sched_rows(MidValueId value, GridExpr shard, GridExpr row, uint32_t rows = 1) {
  // Only axis 0 is narrowed; the expected shard views carry the columns in full, so an axis left
  // out here is taken whole. The row counts from the start of the shard, while `sched_shard_rows`
  // counts from the start of the value.
  return StageView{value, std::move(shard), {{0, std::move(row), rows, rows}}};
}

// The view of row coordinate[1] of the shard at coordinate[0]: one row per domain point.
StageView sched_row_of(MidValueId value) {
  // Each expression is a constant plus coordinate times factor: point (1, 2) gives shard 1, row 2,
  // which is row 1 * 3 + 2 = 5 of the value.
  return sched_rows(value, GridExpr::affine(0, {{0, 1}}), GridExpr::affine(0, {{1, 1}}));
}

// One whole row, counted from the start of the views.
CopyGeometry sched_row_copy() {
  // Both offsets are 0 because lowering adds the byte offset of the bound rows itself.
  return CopyGeometry{0, 0, kSchedRowBytes, {}};
}

// Each pair is an axis number, which is the coordinate index the grid expressions read, and its
// size: {{0, 2}, {1, 3}} gives 2 * 3 = 6 points, from (0, 0) to (1, 2).
StageDomain sched_domain(std::vector<std::pair<uint8_t, uint32_t>> axes) {
  return StageDomain{std::move(axes)};
}

StageKernel sched_gelu(StageDomain domain, StageView input, StageView output) {
  return StageKernel{
      std::move(domain), kernel::TileKernelSpec::Gelu{}, {std::move(input)}, std::move(output), {}};
}

// The view of `shard`'s rows [first, first + rows) with all its columns.
ShardView sched_shard_rows(LowShardId shard, uint32_t first, uint32_t rows = 1) {
  // The last two numbers of an extent are its logical and its stored end, equal here because these
  // values have no padding.
  return ShardView{shard,
                   {ShardExtent{0, first, first + rows, first + rows},
                    ShardExtent{1, 0, kSchedColumns, kSchedColumns}}};
}

// A hand-planned graph of row-split values and one schedule operation over them, lowered
// straight on a fresh lowering state so that a failed lowering still shows what it appended.
struct SchedGraph {
  uint16_t tile_count = 2;
  test_support::PlannedGraph planned;
  // Empty until `lower` has run. `shard_of` reads it, so expected shards can only be worked out
  // afterwards.
  std::optional<LoweringState> state;
  std::vector<TileWorkList> tiles;
  mid::MidOperation operation;

  explicit SchedGraph(uint16_t tiles_in_graph) : tile_count(tiles_in_graph) {}

  MidValueId value(uint16_t tile_offset = 0) {
    // With 2 tiles this makes 6 rows: shard 0 holds rows 0 to 2 and shard 1 rows 3 to 5.
    const MidValueId id = planned.value(
        test_support::row_sharded_f16(kSchedRowsPerTile * tile_count, kSchedColumns, tile_count));
    // An offset shifts the shards to other tiles. With 2 tiles, offset 1 keeps each shard off the
    // tile that holds the same shard of a value with offset 0, which is what forces an exchange.
    planned.graph.values.back().tile_offset = tile_offset;
    return id;
  }

  // Canonical shard `index` of the value.
  LowShardId shard_of(MidValueId value, std::size_t index) const {
    return state->shards.canonical.at(value.index()).at(index);
  }

  // Needs at least one value. Value 0 is named as the only input and the newest value as the
  // result, whatever the stages read or write, and the provenance checks rely on that.
  LowResult<void> lower(std::vector<Stage> stages) {
    operation.source = OperationId{7};
    operation.inputs = {MidValueId{0}};
    operation.results = {planned.graph.values.back().id};
    operation.kind = mid::MidOperationKind::Schedule{stages};
    planned.graph.operations = {operation};
    planned.graph.outputs = operation.results;
    auto created = LoweringState::create(planned.graph, tile_count, target::HardwareTarget::Vyx21);
    EXPECT_TRUE(created.has_value());
    state = std::move(*created);
    tiles.clear();
    for (uint16_t tile = 0; tile < tile_count; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
    return lower_schedule(state->shards, state->work, operation, stages, tiles);
  }

  std::vector<TileWork::Kind> kinds(uint16_t tile) const {
    std::vector<TileWork::Kind> listed;
    for (const TileWork& work : tiles.at(tile).work)
      listed.push_back(work.kind());
    return listed;
  }
};

TEST(LowerStageMoves, SameTileMovesBecomeLocalCopiesAtTheBoundOffsets) {
  SchedGraph graph(2);
  const MidValueId source = graph.value();
  const MidValueId destination = graph.value();
  // The domain has 2 * 2 = 4 points, so rows 0 and 1 of each shard move and row 2 is left alone.
  const StageMove move{sched_domain({{0, 2}, {1, 2}}),
                       sched_row_of(source),
                       sched_row_of(destination),
                       {sched_row_copy()}};
  ASSERT_TRUE(graph.lower({Stage::Move{{move}}}).has_value());

  // Shards of the same index share a tile here, so no phase is needed.
  EXPECT_TRUE(graph.state->work.phases.empty());
  std::vector<LocalCopy> expected;
  for (std::size_t tile = 0; tile < 2; ++tile) {
    for (uint32_t row = 0; row < 2; ++row) {
      // Offsets count from the start of the shard: on tile 1, row 1 starts at byte 8, not at byte
      // 32 as in the whole value. Adjacent rows stay separate copies.
      expected.push_back(LocalCopy{graph.shard_of(source, tile), row * kSchedRowBytes,
                                   graph.shard_of(destination, tile), row * kSchedRowBytes,
                                   kSchedRowBytes, LocalCopyPattern::Contiguous{}});
    }
    EXPECT_EQ(graph.kinds(static_cast<uint16_t>(tile)),
              (std::vector<TileWork::Kind>{TileWork::Kind::LocalCopy, TileWork::Kind::LocalCopy}));
  }
  EXPECT_EQ(graph.state->work.local_copies, expected);
}

TEST(LowerStageMoves, OneSourceAndGeometryToSeveralTilesIsOneExchangeBeforeTheLocalCopies) {
  SchedGraph graph(2);
  const MidValueId source = graph.value();
  const MidValueId first = graph.value(1);
  const MidValueId second = graph.value(1);
  // Made last, so `lower` names it as the result and the phase's provenance carries it, although
  // the phase sends nothing to it.
  const MidValueId local = graph.value();
  // Row 1 of every shard: the geometry moves one row further on both sides.
  const auto row_one = [](MidValueId value) {
    return sched_rows(value, GridExpr::affine(0, {{0, 1}}), GridExpr::affine(1));
  };
  const auto move_to = [&](MidValueId destination) {
    return StageMove{
        sched_domain({{0, 2}}), row_one(source), row_one(destination), {sched_row_copy()}};
  };
  // Three moves over 2 points give 6 copies. The 2 into `local` stay on their tile; the other 4
  // share source view and geometry in pairs, which leaves 2 exchanges with 2 destinations each.
  ASSERT_TRUE(
      graph.lower({Stage::Move{{move_to(local), move_to(first), move_to(second)}}}).has_value());

  ASSERT_EQ(graph.state->work.phases.size(), 1u);
  const ExchangePhase& phase = graph.state->work.phases[0];
  EXPECT_EQ(phase.provenance,
            (WorkProvenance{OperationId{7}, local, WorkReason::OperatorInputs{}}));
  // The row copy has offsets 0 and 0 and length 8. Binding it to row 1 adds 1 * 8 bytes to both
  // offsets, so all three numbers are 8.
  const CopyGeometry adjusted{kSchedRowBytes, kSchedRowBytes, kSchedRowBytes, {}};
  std::vector<LogicalExchange> expected;
  for (std::size_t shard = 0; shard < 2; ++shard) {
    // For shard 1 the views cover row 1 * 3 + 1 = 4 of the value. The comparison is ordered, so
    // the destination in `first` must precede the one in `second`.
    expected.push_back(LogicalExchange{
        sched_shard_rows(graph.shard_of(source, shard), shard * kSchedRowsPerTile + 1),
        {sched_shard_rows(graph.shard_of(first, shard), shard * kSchedRowsPerTile + 1),
         sched_shard_rows(graph.shard_of(second, shard), shard * kSchedRowsPerTile + 1)},
        ExchangeOrder::Planned{adjusted}});
  }
  EXPECT_EQ(phase.transfers, expected);

  // The local copy was collected first but follows the phase on its tile.
  ASSERT_EQ(graph.state->work.local_copies.size(), 2u);
  EXPECT_EQ(graph.state->work.local_copies[1].source, graph.shard_of(source, 1));
  EXPECT_EQ(graph.state->work.local_copies[1].source_offset, kSchedRowBytes);
  for (uint16_t tile = 0; tile < 2; ++tile) {
    EXPECT_EQ(graph.kinds(tile),
              (std::vector<TileWork::Kind>{TileWork::Kind::Exchange, TileWork::Kind::LocalCopy}));
  }
}

TEST(LowerStage, KernelFamiliesRunOncePerCoordinateFirstAxisOutermost) {
  SchedGraph graph(2);
  const MidValueId input = graph.value();
  const MidValueId output = graph.value();
  const StageKernel gelu =
      sched_gelu(sched_domain({{0, 2}, {1, 3}}), sched_row_of(input), sched_row_of(output));
  ASSERT_TRUE(graph.lower({Stage::Compute{{gelu}}}).has_value());

  const auto& runs = graph.state->work.kernel_runs;
  ASSERT_EQ(runs.size(), 6u);
  std::size_t index = 0;
  for (std::size_t shard = 0; shard < 2; ++shard) {
    for (uint32_t row = 0; row < 3; ++row, ++index) {
      // Run 5, for instance, is shard 1, row 2, and so row 5 of the value. With the second axis
      // outermost, run 1 would be row 3 instead of row 1.
      const uint32_t global_row = static_cast<uint32_t>(shard) * kSchedRowsPerTile + row;
      EXPECT_EQ(runs[index].output, sched_shard_rows(graph.shard_of(output, shard), global_row))
          << index;
      EXPECT_EQ(runs[index].inputs, (std::vector<KernelOperand>{{{sched_shard_rows(
                                        graph.shard_of(input, shard), global_row)}}}))
          << index;
      EXPECT_EQ(runs[index].provenance(),
                (WorkProvenance{OperationId{7}, output, WorkReason::OperatorKernel{}}));
    }
  }
  // Tile 0 runs the first three, tile 1 the last three.
  for (uint16_t tile = 0; tile < 2; ++tile) {
    ASSERT_EQ(graph.tiles[tile].work.size(), 3u);
    // Run ids count across tiles in the order of recording, so tile 1 starts at id 1 * 3 = 3.
    EXPECT_EQ(graph.tiles[tile].work[0].kernel_run(), KernelRunId{tile * 3u});
  }
}

TEST(LowerSchedule, ALoopLowersItsBodyOncePerIterationInOrder) {
  SchedGraph graph(2);
  const MidValueId input = graph.value();
  const MidValueId output = graph.value();
  // Row coordinate[3] of the shard at coordinate[0].
  const auto row_of_iteration = [](MidValueId value) {
    return sched_rows(value, GridExpr::affine(0, {{0, 1}}), GridExpr::affine(0, {{3, 1}}));
  };
  const StageKernel gelu =
      sched_gelu(sched_domain({{0, 2}}), row_of_iteration(input), row_of_iteration(output));
  // The loop binds coordinate 3 to 0 and then to 1, while the kernel's own domain binds only
  // coordinate 0.
  ASSERT_TRUE(graph.lower({Stage::Loop{3, 2, {Stage::Compute{{gelu}}}}}).has_value());

  std::vector<ShardView> outputs;
  for (const KernelRun& run : graph.state->work.kernel_runs)
    outputs.push_back(run.output);
  // Both shards run for iteration 0 before iteration 1 begins, giving rows 0, 3, 1, 4. A loop
  // nested inside the domain would give 0, 1, 3, 4.
  EXPECT_EQ(outputs, (std::vector<ShardView>{
                         sched_shard_rows(graph.shard_of(output, 0), 0),
                         sched_shard_rows(graph.shard_of(output, 1), kSchedRowsPerTile),
                         sched_shard_rows(graph.shard_of(output, 0), 1),
                         sched_shard_rows(graph.shard_of(output, 1), kSchedRowsPerTile + 1),
                     }));
}

TEST(LowerSchedule, RefusesFaultySchedulesWithTheirError) {
  struct Case {
    const char* name;
    // A function rather than a ready list of stages, since the value ids exist only once the graph
    // of the case is built.
    std::vector<Stage> (*stages)(MidValueId input, MidValueId output);
    LowLoweringError error;
  };
  const LowLoweringError invalid(LowLoweringError::InvalidOperatorPlan{});
  const Case cases[] = {
      {"a slice partly outside its shard",
       [](MidValueId input, MidValueId output) {
         // Rows 2 and 3 of a shard of rows 0 to 2.
         const StageView tail =
             sched_rows(input, GridExpr::affine(0), GridExpr::affine(kSchedRowsPerTile - 1), 2);
         return std::vector<Stage>{Stage::Move{
             {StageMove{sched_domain({}), tail, sched_row_of(output), {sched_row_copy()}}}}};
       },
       invalid},
      {"a shard index past the value's shards",
       [](MidValueId input, MidValueId output) {
         // Two tiles give shards 0 and 1, so index 2 is the first one out of range.
         return std::vector<Stage>{Stage::Compute{
             {sched_gelu(sched_domain({{1, 1}}),
                         sched_rows(input, GridExpr::affine(2), GridExpr::affine(0, {{1, 1}})),
                         sched_rows(output, GridExpr::affine(0), GridExpr::affine(0, {{1, 1}})))}}};
       },
       invalid},
      {"a geometry whose offset overflows at the bound row",
       [](MidValueId input, MidValueId output) {
         CopyGeometry geometry = sched_row_copy();
         // This is 2^32 - 8. At row 0 the offset still fits in 32 bits; at row 1 binding adds 8
         // and reaches 2^32, one past the largest value. The expected error is therefore
         // IdOverflow, not an invalid plan.
         geometry.destination_offset = std::numeric_limits<uint32_t>::max() - kSchedRowBytes + 1;
         return std::vector<Stage>{Stage::Move{{StageMove{sched_domain({{0, 2}, {1, 2}}),
                                                          sched_row_of(input),
                                                          sched_row_of(output),
                                                          {geometry}}}}};
       },
       LowLoweringError::IdOverflow{}},
      {"a domain axis bound by the loop around it",
       [](MidValueId input, MidValueId output) {
         // Axis 0 would get its coordinate twice, from the loop and from the domain.
         return std::vector<Stage>{Stage::Loop{
             0,
             2,
             {Stage::Compute{{sched_gelu(sched_domain({{0, 2}, {1, 1}}), sched_row_of(input),
                                         sched_row_of(output))}}}}};
       },
       invalid},
  };
  for (const Case& c : cases) {
    // Each case gets its own graph, so that its input is value 0 and its output the newest value,
    // as `lower` assumes.
    SchedGraph graph(2);
    const MidValueId input = graph.value();
    const MidValueId output = graph.value();
    const auto lowered = graph.lower(c.stages(input, output));
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name;
  }
}

TEST(LowerSchedule, AdjacentComputeStagesFailBeforeAnyWork) {
  SchedGraph graph(2);
  const MidValueId input = graph.value();
  const MidValueId output = graph.value();
  const Stage compute = Stage::Compute{
      {sched_gelu(sched_domain({{0, 2}, {1, 3}}), sched_row_of(input), sched_row_of(output))}};
  const StageMove move{sched_domain({{0, 2}, {1, 3}}),
                       sched_row_of(input),
                       sched_row_of(output),
                       {sched_row_copy()}};
  // Each stage alone lowers; the fault is only their order, deep in the list.
  const auto lowered = graph.lower({Stage::Move{{move}}, compute, compute});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
  // Lowered by itself, the move would record 2 * 3 = 6 local copies. Finding none, and no kernel
  // runs, shows that the order of the stages is checked before the first one is lowered.
  EXPECT_TRUE(graph.state->work.kernel_runs.empty());
  EXPECT_TRUE(graph.state->work.local_copies.empty());
  for (const TileWorkList& list : graph.tiles)
    EXPECT_TRUE(list.work.empty());
}

TEST(ShardHoldsBoundView, NeedsTheShardsTileRankAndStoredArea) {
  const TensorType type = test_support::row_sharded_f16(8, 8, 2);
  // Rows [4, 8) and columns [0, 8) on tile 1, rows stored up to 8 though only 6 are logical.
  const LowShard shard{LowShardId{3},
                       1,
                       type,
                       {ShardExtent{0, 4, 6, 8}, ShardExtent{1, 0, 8, 8}},
                       ShardDefinition::Staging{},
                       {}};
  const auto bound = [](uint16_t tile, TensorRegion region) {
    return BoundStageView{0, tile, tile, std::move(region), 0};
  };
  struct Case {
    const char* name;
    BoundStageView view;
    bool holds;
  };
  // The stored end is what limits a view, not the logical one: the first case takes rows [6, 8),
  // which are all padding, and still holds, while a stored end of 9 is one row too far.
  const Case cases[] = {
      {"inside, reaching into the padding",
       bound(1, {ShardExtent{0, 6, 6, 8}, ShardExtent{1, 2, 4, 4}}), true},
      {"the whole shard", bound(1, {ShardExtent{0, 4, 6, 8}, ShardExtent{1, 0, 8, 8}}), true},
      {"on another tile", bound(0, {ShardExtent{0, 4, 6, 8}, ShardExtent{1, 0, 8, 8}}), false},
      {"of another rank", bound(1, {ShardExtent{0, 4, 6, 8}}), false},
      {"starting before the shard", bound(1, {ShardExtent{0, 3, 6, 6}, ShardExtent{1, 0, 8, 8}}),
       false},
      {"ending past its stored rows", bound(1, {ShardExtent{0, 4, 6, 9}, ShardExtent{1, 0, 8, 8}}),
       false},
      {"ending past it on the last axis",
       bound(1, {ShardExtent{0, 4, 6, 8}, ShardExtent{1, 4, 8, 12}}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shard_holds_bound_view(shard, c.view), c.holds) << c.name;
}

// One F16 matrix product on `tiles` tiles whose weights may only live in interleaved memory,
// planned with the chip's cost model and lowered.
struct InterleavedGemm {
  // Kept next to the program so that a test can check what the planner chose before it judges the
  // lowered work.
  mid::MidGraph planned;
  LowProgram program;
};

InterleavedGemm sched_interleaved_gemm(uint16_t tiles, uint32_t rows, uint32_t inner,
                                       uint32_t columns) {
  ComputeGraph graph;
  const ValueId left = *graph.host_input("left", {rows, inner});
  const ValueId right = *graph.parameter("right", {inner, columns});
  const ValueId product = *graph.gemm(left, right);
  EXPECT_TRUE(graph.set_outputs({product}).has_value());
  // Each search dimension set here has a single entry, which leaves the planner no other tile
  // count, precision or weight memory to choose instead.
  const PipelineConfig config =
      PipelineConfig(tiles)
          .with_search_domain(PlannerSearchDomain()
                                  .with_active_tile_counts({tiles})
                                  .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                                  .with_weight_memory_classes({MemoryClass::Interleaved}))
          .with_automatic_input(left, Precision::F16)
          .with_automatic_input(right, Precision::F16);
  auto planned = mid::lower(graph, config, cost::Vyx21CostModel{});
  EXPECT_TRUE(planned.has_value());
  auto program = lower_to_tiles(*planned, config);
  EXPECT_TRUE(program.has_value());
  return InterleavedGemm{std::move(*planned), std::move(*program)};
}

TEST(LowerSchedule, DirectInterleavedWeightsLowerToGemmRunsWithoutCopiesOrExchanges) {
  // One tile: the planner reads the weights where they lie, so the schedule has no Move stage.
  const InterleavedGemm gemm = sched_interleaved_gemm(1, 4, 192, 128);
  const mid::MidOperation& operation = gemm.planned.operations.at(0);
  const auto* schedule = operation.kind.get_if<mid::MidOperationKind::Schedule>();
  ASSERT_NE(schedule, nullptr) << debug_text(operation.kind);
  // Input 1 is the right-hand matrix. Its memory class is checked first, because the kernel checks
  // below assume that the plan kept the weights interleaved.
  const mid::MidValue& weights = gemm.planned.values.at(operation.inputs.at(1).index());
  EXPECT_EQ(weights.tensor_type.format.layout.memory_class, MemoryClass::Interleaved);

  // Counts the runs seen, since the checks inside the loops would also pass on empty work lists.
  std::size_t interleaved_runs = 0;
  for (const TileWorkList& list : gemm.program.tiles) {
    for (const TileWork& work : list.work) {
      ASSERT_EQ(work.kind(), TileWork::Kind::Kernel) << debug_text(work);
      const KernelRun& run = gemm.program.kernel_runs.at(work.kernel_run()->index());
      const auto* kernel = run.kernel().get_if<kernel::TileKernelSpec::Gemm>();
      ASSERT_NE(kernel, nullptr) << debug_text(run);
      EXPECT_EQ(kernel->weights, GemmWeightLoad::Interleaved) << debug_text(run);
      ++interleaved_runs;
    }
  }
  EXPECT_GT(interleaved_runs, 0u);
  EXPECT_TRUE(gemm.program.exchange_phases.empty());
  EXPECT_TRUE(gemm.program.local_copies.empty());
}

}  // namespace
}  // namespace vyx::codegen::low
