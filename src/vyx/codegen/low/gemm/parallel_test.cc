#include "vyx/codegen/low/gemm/parallel.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using GemmSpec = kernel::TileKernelSpec::Gemm;

// Right operands stored block-major with `panel` inner rows per block and 64 columns per
// block, their inner dimension cut into `parts` and each part held by `copies` tiles.
Layout gemm_right_layout(uint16_t parts, uint16_t copies, uint16_t panel = 64) {
  return Layout::block_major_matrix_storage(GemmOrientation::Normal, panel, 64, 1, parts, copies,
                                            MemoryClass::Standard);
}

// One hand-planned parallel product left [rows, inner] x right [inner, columns] (F16, Normal
// orientation) into its partial sums. The left operand is the matrix unit's parallel grid
// layout: its inner dimension in grid.inner parts of `left_inner_block` each, every part held
// by `left_replicas` consecutive tiles; the partial sums come from GEMM planning itself.
struct GemmProductSetup {
  uint16_t tiles = 2;
  GemmGrid grid{1, 1, 2};
  GemmBlockShape block{64, 64};
  uint32_t rows = 16;
  uint32_t inner = 256;
  uint32_t columns = 64;
  uint32_t left_inner_block = 128;
  std::optional<uint16_t> left_replicas;  // grid.columns when not set
  uint32_t column_block = 64;
  Layout right_layout = gemm_right_layout(2, 1);
  LocalOperandStaging staging = LocalOperandStaging::Direct{MemoryClass::Standard};
  OperandMaterialization left_materialization = OperandMaterialization::Complete;
};

// The graph, plan and requirements of a setup; `start` makes the lowering state, after which
// a test may still move shards before `lower`.
struct GemmProductBench {
  test_support::PlannedGraph planned;
  MidValueId left;
  MidValueId right;
  MidValueId partial;
  BlockedGemmPlan plan;
  OperatorRequirements requirements;
  mid::MidOperation operation;
  std::optional<LoweringState> state;
  std::vector<TileWorkList> tiles;

  explicit GemmProductBench(const GemmProductSetup& setup) {
    const GemmGrid& grid = setup.grid;
    const uint16_t replicas = setup.left_replicas.value_or(grid.columns);
    const TensorType left_type(
        {setup.rows, setup.inner}, Precision::F16,
        Layout::mpu_left_parallel_grid(GemmOrientation::Normal,
                                       static_cast<uint16_t>(setup.left_inner_block),
                                       static_cast<uint16_t>(grid.rows * replicas * grid.inner),
                                       grid.rows, replicas, grid.inner));
    const TensorType right_type({setup.inner, setup.columns}, Precision::F16, setup.right_layout);
    const TensorType product_type(
        {setup.rows, setup.columns}, Precision::F16,
        Layout::mpu_output_grid(GemmOrientation::Normal, setup.column_block,
                                static_cast<uint16_t>(grid.rows * grid.columns), grid.rows,
                                grid.columns, GridOrder::ColumnsFast));
    plan.kernel = GemmKernelFamily{AccumulationPrecision::F32, GemmWeightLoad::Standard};
    plan.geometry.block = setup.block;
    plan.geometry.result = GemmResultGrid{grid.rows, grid.columns};
    plan.geometry.distribution = GemmDistribution::Parallel{grid};
    const auto partial_type = mid::gemm::parallel_partial_tensor(plan, left_type, product_type);
    VYX_ASSERT(partial_type.has_value(), "a test product without partial sums");

    left = planned.input("left", left_type);
    right = planned.value(right_type);
    partial = planned.value(*partial_type);
    requirements.inputs = {
        OperandRequirement(left_type.format, 32).with_materialization(setup.left_materialization),
        OperandRequirement(right_type.format, 32).with_local_staging(setup.staging)};
    requirements.output = OperandRequirement(partial_type->format, 32);
    operation = test_support::planned_operator(OperatorDispatch::BlockedGemm{plan}, {left, right},
                                               partial, 3);
    planned.graph.operations = {operation};
    planned.graph.outputs = {partial};
    tile_count = setup.tiles;
  }

  void start() {
    auto created =
        LoweringState::create(planned.graph, tile_count, vyx::target::HardwareTarget::Vyx21);
    ASSERT_TRUE(created.has_value()) << debug_text(created.error());
    state = std::move(*created);
    tiles.clear();
    for (uint16_t tile = 0; tile < tile_count; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
  }

  LowResult<void> lower() {
    if (!state)
      start();
    return lower_blocked_gemm(state->shards, state->work, state->deferred, operation, plan,
                              requirements, tiles);
  }

  const LowShard& shard_of(MidValueId value, std::size_t position) const {
    return state->shards.shard(state->shards.canonical[value.index()][position]);
  }
  LowShard& mutable_shard_of(MidValueId value, std::size_t position) {
    return state->shards.list[state->shards.canonical[value.index()][position].index()];
  }

  // The matrix-product runs in the order they were appended.
  std::vector<const KernelRun*> gemm_runs() const {
    std::vector<const KernelRun*> runs;
    for (const KernelRun& run : state->work.kernel_runs) {
      if (run.kernel().is<GemmSpec>())
        runs.push_back(&run);
    }
    return runs;
  }
  static const GemmSpec& spec(const KernelRun& run) { return *run.kernel().get_if<GemmSpec>(); }
  uint16_t tile_of(const KernelRun& run) const {
    return state->shards.shard(run.output.shard).tile;
  }

  std::size_t count_work(TileWork::Kind kind) const {
    std::size_t count = 0;
    for (const TileWorkList& list : tiles) {
      for (const TileWork& work : list.work)
        count += work.kind() == kind ? 1 : 0;
    }
    return count;
  }
  std::size_t exchange_staging_shards() const {
    std::size_t count = 0;
    for (const LowShard& shard : state->shards.list)
      count += shard.definition.is<ShardDefinition::ExchangeStaging>() ? 1 : 0;
    return count;
  }
  bool no_work() const {
    for (const TileWorkList& list : tiles) {
      if (!list.work.empty())
        return false;
    }
    return true;
  }

  uint16_t tile_count = 2;
};

// The run's (start, end) inner range as its left view reads it.
std::pair<uint32_t, uint32_t> left_inner_range(const KernelRun& run) {
  const ShardExtent& inner = run.inputs[0].views[0].extents[1];
  return {inner.start, inner.physical_end};
}

// ---------------------------------------------------------------------------------------------
// Binding and plans that do not fit

TEST(GemmLoweringBind, ChecksOperandsAndPrecisionsInOrder) {
  GemmProductBench bench{GemmProductSetup{}};
  bench.start();
  const LoweringState& state = *bench.state;
  const auto bound = GemmLowering::bind(state.shards, bench.operation, bench.plan);
  ASSERT_TRUE(bound.has_value()) << debug_text(bound.error());
  EXPECT_EQ(bound->left_value, bench.left);
  EXPECT_EQ(bound->output_value, bench.partial);
  EXPECT_EQ(bound->left_shards.size(), 2u);
  EXPECT_EQ(bound->output_rank, 3u);
  EXPECT_EQ(bound->multiply, Precision::F16);

  struct Case {
    std::string name;
    std::vector<MidValueId> inputs;
    std::vector<MidValueId> results;
    GemmBlockShape block;
    LowLoweringError error;
  };
  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  const MidValueId l = bench.left;
  const MidValueId r = bench.right;
  const MidValueId p = bench.partial;
  const Case cases[] = {
      {"one input", {l}, {p}, {64, 64}, invalid},
      {"one input and two results", {l}, {p, p}, {64, 64}, invalid},
      {"two results", {l, r}, {p, p}, {64, 64}, LowLoweringError::ResultArity{}},
      {"an empty block", {l, r}, {p}, {0, 64}, invalid},
      {"a block of no columns", {l, r}, {p}, {64, 0}, invalid},
      {"an unknown value",
       {l, MidValueId::from_index(9)},
       {p},
       {64, 64},
       LowLoweringError::UnknownValue{MidValueId::from_index(9)}},
  };
  for (const Case& c : cases) {
    mid::MidOperation operation = bench.operation;
    operation.inputs = c.inputs;
    operation.results = c.results;
    BlockedGemmPlan plan = bench.plan;
    plan.geometry.block = c.block;
    const auto result = GemmLowering::bind(state.shards, operation, plan);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(GemmLoweringBind, TakesThePrecisionOfTheKernelsLeftOperandAndRefusesMixedOnes) {
  GemmProductBench bench{GemmProductSetup{}};
  bench.start();
  // Store the right operand in F32: one kernel cannot multiply F16 by F32.
  for (const LowShardId id : bench.state->shards.canonical[bench.right.index()])
    bench.state->shards.list[id.index()].tensor_type.format.precision = Precision::F32;
  EXPECT_EQ(GemmLowering::bind(bench.state->shards, bench.operation, bench.plan).error(),
            LowLoweringError::InvalidOperatorPlan{});
  for (const LowShardId id : bench.state->shards.canonical[bench.left.index()])
    bench.state->shards.list[id.index()].tensor_type.format.precision = Precision::F32;
  BlockedGemmPlan swapped = bench.plan;
  swapped.geometry.orientation = GemmOrientation::Swapped;
  const auto bound = GemmLowering::bind(bench.state->shards, bench.operation, swapped);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->multiply, Precision::F32);
}

TEST(ParallelGemmLowering, KernelsNameTheirDistinctOperandsInTheirOwnOrder) {
  const MemorySpaceRequirements plan = MemorySpaceRequirements{}.with_distinct_elements(
      MemoryOperand::Output{}, MemoryOperand::Input{1});
  // A swapped product's kernels take input 1 first.
  EXPECT_EQ(in_kernel_order(plan, 1), MemorySpaceRequirements{}.with_distinct_elements(
                                          MemoryOperand::Output{}, MemoryOperand::Input{0}));
  EXPECT_EQ(in_kernel_order(plan, 0), plan);
}

TEST(ParallelGemmLowering, RefusesPlansThatDoNotFitItsShardsBeforeAppendingWork) {
  struct Case {
    std::string name;
    GemmProductSetup setup;
    void (*change)(GemmProductBench&);
    LowLoweringError error;
  };
  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  const auto keep = [](GemmProductBench&) {};
  // Two column partitions of 32 on four tiles, the right operand whole on every tile.
  GemmProductSetup two_columns;
  two_columns.tiles = 4;
  two_columns.grid = {1, 2, 2};
  two_columns.column_block = 32;
  two_columns.right_layout = gemm_right_layout(1, 4);
  GemmProductSetup short_group = two_columns;
  short_group.left_replicas = 1;
  // Left shards of 96 inner rows, not whole blocks of 64; every one also serves column 1.
  GemmProductSetup ragged_inner = two_columns;
  ragged_inner.inner = 192;
  ragged_inner.left_inner_block = 96;
  GemmProductSetup slices;
  slices.left_materialization = OperandMaterialization::DispatchSlices;
  const Case cases[] = {
      {"an output-stationary plan",
       {},
       [](GemmProductBench& b) {
         b.plan.geometry.distribution = GemmDistribution::OutputStationary{};
       },
       invalid},
      {"an output-stationary plan that does not bind",
       {},
       [](GemmProductBench& b) {
         b.plan.geometry.distribution = GemmDistribution::OutputStationary{};
         b.operation.results.push_back(b.partial);
       },
       LowLoweringError::ResultArity{}},
      {"a grid of one inner partition",
       {},
       [](GemmProductBench& b) {
         b.plan.geometry.distribution = GemmDistribution::Parallel{{1, 1, 1}};
       },
       invalid},
      {"a grid without rows",
       {},
       [](GemmProductBench& b) {
         b.plan.geometry.distribution = GemmDistribution::Parallel{{0, 1, 2}};
       },
       invalid},
      {"one operand requirement",
       {},
       [](GemmProductBench& b) { b.requirements.inputs.pop_back(); },
       invalid},
      {"fewer left replicas than column partitions", short_group, keep, invalid},
      {"left inner extents of 96 with blocks of 64", ragged_inner, keep, invalid},
      {"an empty left inner extent",
       {},
       [](GemmProductBench& b) {
         ShardExtent& inner = b.mutable_shard_of(b.left, 1).extents[1];
         inner.logical_end = inner.start;
         inner.physical_end = inner.start;
       },
       invalid},
      {"partial sums placed apart from the left operand",
       {},
       [](GemmProductBench& b) { b.state->shards.mid_values[b.partial.index()].tile_offset = 1; },
       invalid},
      {"no right shard holds a panel",
       {},
       [](GemmProductBench& b) { b.mutable_shard_of(b.right, 1).extents[0].physical_end = 192; },
       invalid},
      {"a left operand read from another shard",
       {},
       [](GemmProductBench& b) { b.mutable_shard_of(b.left, 1).tile = 0; },
       invalid},
      {"two left shards accumulating into one partial", slices,
       [](GemmProductBench& b) {
         LowShard& second = b.mutable_shard_of(b.left, 1);
         second.tile = 0;
         second.extents[1] = ShardExtent{1, 0, 64, 64};
       },
       invalid},
  };
  for (const Case& c : cases) {
    GemmProductBench bench(c.setup);
    bench.start();
    c.change(bench);
    const auto lowered = bench.lower();
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name << ": " << debug_text(lowered.error());
    EXPECT_TRUE(bench.no_work()) << c.name;
  }
}

TEST(ParallelGemmLowering, TakesColumnPartitionsOfWholeGroupsUpToTheBlock) {
  struct Case {
    uint32_t width;
    bool accepted;
  };
  const Case cases[] = {{8, false}, {16, true}, {32, true}, {64, true}, {128, false}};
  for (const Case& c : cases) {
    GemmProductSetup setup;
    setup.tiles = 4;
    setup.grid = {1, 2, 2};
    setup.columns = 2 * c.width;
    setup.column_block = c.width;
    setup.right_layout = gemm_right_layout(1, 4);
    GemmProductBench bench(setup);
    const auto lowered = bench.lower();
    EXPECT_EQ(lowered.has_value(), c.accepted) << c.width;
    if (!c.accepted) {
      EXPECT_EQ(lowered.error(), LowLoweringError::InvalidOperatorPlan{}) << c.width;
      continue;
    }
    ASSERT_TRUE(lowered.has_value()) << c.width << ": " << debug_text(lowered.error());
    for (const KernelRun* run : bench.gemm_runs())
      EXPECT_EQ(GemmProductBench::spec(*run).output_columns, c.width);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs, staging and transfers

// The inner range, mode and weight source of one expected run.
struct ExpectedGemmRun {
  uint16_t tile;
  uint32_t start;
  uint32_t end;
  GemmKernelMode mode;
  bool staged;
};

TEST(ParallelGemmLowering, CutsBlocksIntoRunsByWhereTheirPanelsLie) {
  constexpr GemmKernelMode init = GemmKernelMode::Initialize;
  constexpr GemmKernelMode acc = GemmKernelMode::Accumulate;
  struct Case {
    std::string name;
    GemmProductSetup setup;
    std::optional<uint16_t> requirement_panel;
    std::vector<ExpectedGemmRun> runs;
    std::size_t staging_shards;
    std::size_t exchanges;
    bool copies;
  };
  // Each left shard's 128 inner rows lie on its own tile: two blocks of one panel.
  const GemmProductSetup direct{};
  GemmProductSetup staged = direct;
  staged.staging = LocalOperandStaging::Staged{MemoryClass::Interleaved};
  // Inner 128 over right parts of 32 on tiles 0-3, left shards of 64 on tiles 0 and 1: tile 0
  // reads its first panel in place and receives the second; tile 1 receives both.
  GemmProductSetup mixed = direct;
  mixed.tiles = 4;
  mixed.inner = 128;
  mixed.left_inner_block = 64;
  mixed.right_layout = gemm_right_layout(4, 1, 32);
  const Case cases[] = {
      {"all direct, one panel per block",
       direct,
       std::nullopt,
       {{0, 0, 64, init, false},
        {0, 64, 128, acc, false},
        {1, 128, 192, init, false},
        {1, 192, 256, acc, false}},
       0,
       0,
       false},
      {"all direct, two panels per block",
       direct,
       32,
       {{0, 0, 32, init, false},
        {0, 32, 64, acc, false},
        {0, 64, 96, acc, false},
        {0, 96, 128, acc, false},
        {1, 128, 160, init, false},
        {1, 160, 192, acc, false},
        {1, 192, 224, acc, false},
        {1, 224, 256, acc, false}},
       0,
       0,
       false},
      {"local panels staged",
       staged,
       std::nullopt,
       {{0, 0, 64, init, true},
        {0, 64, 128, acc, true},
        {1, 128, 192, init, true},
        {1, 192, 256, acc, true}},
       2,
       0,
       true},
      {"local and remote panels in one block",
       mixed,
       32,
       {{0, 0, 32, init, false}, {0, 32, 64, acc, true}, {1, 64, 128, init, true}},
       2,
       4,
       false},
  };
  for (const Case& c : cases) {
    GemmProductBench bench(c.setup);
    if (c.requirement_panel) {
      bench.requirements.inputs[1].format.layout.order =
          StorageOrder::Blocked(BlockedOrder::matrix(*c.requirement_panel, 16));
    }
    const auto lowered = bench.lower();
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << debug_text(lowered.error());
    const std::vector<const KernelRun*> runs = bench.gemm_runs();
    ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const KernelRun& run = *runs[i];
      const ExpectedGemmRun& expected = c.runs[i];
      const GemmSpec& spec = GemmProductBench::spec(run);
      SCOPED_TRACE(c.name + ", run " + std::to_string(i));
      EXPECT_EQ(bench.tile_of(run), expected.tile);
      EXPECT_EQ(left_inner_range(run), std::pair(expected.start, expected.end));
      EXPECT_EQ(spec.mode, expected.mode);
      EXPECT_EQ(spec.inner_block, expected.end - expected.start);
      EXPECT_EQ(spec.output_columns, 64u);
      EXPECT_EQ(spec.rows, 16u);
      EXPECT_EQ(spec.multiply, Precision::F16);
      EXPECT_EQ(spec.accumulate, AccumulationPrecision::F32);
      const ShardView& weights = run.inputs[1].views[0];
      const LowShard& weight_shard = bench.state->shards.shard(weights.shard);
      EXPECT_EQ(weight_shard.tile, expected.tile);
      EXPECT_EQ(weight_shard.definition.is<ShardDefinition::ExchangeStaging>(), expected.staged);
      EXPECT_EQ(weights.extents[0].start, expected.start);
      EXPECT_EQ(weights.extents[0].physical_end, expected.end);
      EXPECT_EQ(spec.weights,
                weight_shard.tensor_type.format.layout.memory_class == MemoryClass::Interleaved
                    ? GemmWeightLoad::Interleaved
                    : GemmWeightLoad::Standard);
      // The run writes the partial of its left shard's row and inner slice, on its tile.
      const LowShard& partial = bench.state->shards.shard(run.output.shard);
      EXPECT_EQ(run.output, bench.state->shards.full_view(partial.id));
      EXPECT_EQ(partial.extents[0].start, expected.start / (c.setup.inner / 2));
      EXPECT_EQ(run.provenance(),
                (WorkProvenance{OperationId{3}, bench.partial, WorkReason::OperatorKernel{}}));
    }
    EXPECT_EQ(bench.exchange_staging_shards(), c.staging_shards) << c.name;
    EXPECT_EQ(bench.count_work(TileWork::Kind::Exchange), c.exchanges) << c.name;
    EXPECT_EQ(bench.count_work(TileWork::Kind::LocalCopy) > 0, c.copies) << c.name;
    if (c.staging_shards > 0 && c.setup.staging.stages_local()) {
      for (const LowShard& shard : bench.state->shards.list) {
        if (shard.definition.is<ShardDefinition::ExchangeStaging>()) {
          EXPECT_EQ(shard.tensor_type.format.layout.memory_class, MemoryClass::Interleaved);
        }
      }
    }
  }
}

TEST(ParallelGemmLowering, EmitsOnePhaseThenCopiesThenRunsOnEveryTile) {
  GemmProductSetup setup;
  setup.tiles = 4;
  setup.inner = 128;
  setup.left_inner_block = 64;
  setup.right_layout = gemm_right_layout(4, 1, 32);
  setup.staging = LocalOperandStaging::Staged{MemoryClass::Standard};
  GemmProductBench bench(setup);
  bench.requirements.inputs[1].format.layout.order =
      StorageOrder::Blocked(BlockedOrder::matrix(32, 16));
  ASSERT_TRUE(bench.lower().has_value());

  ASSERT_EQ(bench.state->work.phases.size(), 1u);
  const ExchangePhase& phase = bench.state->work.phases[0];
  EXPECT_EQ(phase.provenance,
            (WorkProvenance{OperationId{3}, bench.right, WorkReason::OperatorInput{1}}));
  // Right parts 1, 2 and 3 travel; part 0 is copied on tile 0.
  ASSERT_EQ(phase.transfers.size(), 3u);
  for (const LogicalExchange& transfer : phase.transfers) {
    EXPECT_EQ(transfer.order, ExchangeOrder::Semantic{});
    ASSERT_EQ(transfer.destinations.size(), 1u);
  }
  for (const TileWorkList& list : bench.tiles) {
    ASSERT_FALSE(list.work.empty());
    EXPECT_EQ(list.work.front().kind(), TileWork::Kind::Exchange) << list.tile;
    std::vector<TileWork::Kind> kinds;
    for (const TileWork& work : list.work)
      kinds.push_back(work.kind());
    EXPECT_TRUE(std::ranges::is_sorted(kinds)) << list.tile;  // Exchange < LocalCopy < Kernel
  }
  EXPECT_GT(bench.count_work(TileWork::Kind::LocalCopy), 0u);
  EXPECT_TRUE(bench.tiles[2].work.size() == 1 && bench.tiles[3].work.size() == 1);
}

TEST(ParallelGemmLowering, ShardsOneStagingShardPerTileAndFirstSource) {
  // Two column partitions; the right operand whole on every tile, staged. Both replicas of the
  // first left region, and their partials, are moved onto tile 0, so the two column passes
  // there read one right shard through one staging shard.
  GemmProductSetup setup;
  setup.tiles = 4;
  setup.grid = {1, 2, 2};
  setup.column_block = 32;
  setup.right_layout = gemm_right_layout(1, 4);
  setup.staging = LocalOperandStaging::Staged{MemoryClass::Standard};
  setup.left_materialization = OperandMaterialization::DispatchSlices;
  GemmProductBench bench(setup);
  bench.start();
  ASSERT_EQ(bench.shard_of(bench.left, 1).tile, 1);
  ASSERT_EQ(bench.shard_of(bench.partial, 1).tile, 1);
  bench.mutable_shard_of(bench.left, 1).tile = 0;
  bench.mutable_shard_of(bench.partial, 1).tile = 0;
  const auto lowered = bench.lower();
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());

  std::vector<LowShardId> staging_on_tile_0;
  for (const LowShard& shard : bench.state->shards.list) {
    if (shard.definition.is<ShardDefinition::ExchangeStaging>() && shard.tile == 0)
      staging_on_tile_0.push_back(shard.id);
  }
  ASSERT_EQ(staging_on_tile_0.size(), 1u);
  EXPECT_EQ(bench.exchange_staging_shards(), 3u);
  std::set<uint32_t> columns_on_tile_0;
  for (const KernelRun* run : bench.gemm_runs()) {
    if (bench.tile_of(*run) != 0)
      continue;
    EXPECT_EQ(run->inputs[1].views[0].shard, staging_on_tile_0[0]);
    columns_on_tile_0.insert(run->output.extents[2].start);
  }
  EXPECT_EQ(columns_on_tile_0, (std::set<uint32_t>{0, 32}));
}

// ---------------------------------------------------------------------------------------------
// Faults the lowering guards against

TEST(ParallelGemmLowering, PairsReplicasWithColumnsInLogicalTileOrderWhenTheGroupWraps) {
  // Tile offset 1 on four tiles: the second left region's replicas (logical tiles 2 and 3) lie
  // on tiles 3 and 0. In physical tile order the replica on tile 0 would serve column 0,
  // although the partial on its tile is column 1's.
  GemmProductSetup setup;
  setup.tiles = 4;
  setup.grid = {1, 2, 2};
  setup.column_block = 32;
  setup.right_layout = gemm_right_layout(1, 4);
  GemmProductBench bench(setup);
  for (const MidValueId value : {bench.left, bench.partial})
    bench.planned.graph.values[value.index()].tile_offset = 1;
  bench.start();
  const auto lowered = bench.lower();
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());

  const std::vector<const KernelRun*> runs = bench.gemm_runs();
  ASSERT_EQ(runs.size(), 8u);
  std::set<std::pair<uint16_t, uint32_t>> tile_columns;
  for (const KernelRun* run : runs) {
    const uint32_t column = run->output.extents[2].start;
    EXPECT_EQ(run->inputs[1].views[0].extents[1].start, column);
    EXPECT_EQ(bench.state->shards.shard(run->inputs[0].views[0].shard).tile, bench.tile_of(*run));
    tile_columns.insert({bench.tile_of(*run), column});
  }
  // Logical tile t serves column t mod 2 and lies on tile t + 1 mod 4.
  EXPECT_EQ(tile_columns,
            (std::set<std::pair<uint16_t, uint32_t>>{{1, 0}, {2, 32}, {3, 0}, {0, 32}}));
  // Runs go by column partition first.
  EXPECT_EQ(runs[0]->output.extents[2].start, 0u);
  EXPECT_EQ(runs[7]->output.extents[2].start, 32u);
}

TEST(ParallelGemmLowering, RefusesRightPanelsThatDoNotDivideTheBlock) {
  // Each tile's right shard stores rows past the blocks its left shard reads (tile 0 rows
  // 0-159, tile 1 rows 128-287), so a panel reaching past its block would still find rows to
  // read there and add rows of the next block a second time.
  struct Case {
    uint16_t panel;
    bool accepted;
  };
  for (const Case c : {Case{48, false}, Case{0, false}, Case{96, false}, Case{16, true}}) {
    GemmProductSetup setup;
    setup.right_layout = gemm_right_layout(1, 2);
    GemmProductBench bench(setup);
    bench.start();
    bench.mutable_shard_of(bench.right, 0).extents[0] = ShardExtent{0, 0, 160, 160};
    bench.mutable_shard_of(bench.right, 1).extents[0] = ShardExtent{0, 128, 256, 288};
    bench.requirements.inputs[1].format.layout.order =
        StorageOrder::Blocked(BlockedOrder::matrix(c.panel, 16));
    const auto lowered = bench.lower();
    EXPECT_EQ(lowered.has_value(), c.accepted) << c.panel;
    if (!c.accepted) {
      EXPECT_EQ(lowered.error(), LowLoweringError::InvalidOperatorPlan{}) << c.panel;
      EXPECT_TRUE(bench.no_work()) << c.panel;
      EXPECT_EQ(bench.state->shards.list.size(), 6u) << c.panel;
      continue;
    }
    // Every inner row of a left shard is multiplied exactly once, panel by panel (on tile 1
    // some panels are received and others read in place, so each is a run of its own).
    uint32_t next = 0;
    for (const KernelRun* run : bench.gemm_runs()) {
      const auto [start, end] = left_inner_range(*run);
      EXPECT_EQ(start, next);
      EXPECT_EQ(end - start, c.panel) << start;
      next = end;
    }
    EXPECT_EQ(next, 256u);
  }
}

TEST(ParallelGemmLowering, ZeroesAPaddedDeferredLeftOperandBeforeItsPhase) {
  // Inner 112 in shards of 64: the second left shard holds rows 64-111 and 16 rows of padding.
  // The left operand is a deferred conversion of a row-major value held by tile 0 alone.
  GemmProductSetup setup;
  setup.inner = 112;
  setup.left_inner_block = 64;
  setup.left_materialization = OperandMaterialization::DispatchSlices;
  GemmProductBench bench(setup);
  const MidValueId source = bench.planned.input(
      "source",
      TensorType({16, 112}, Precision::F16, Layout::row_major(TensorTiling::replicated(1))));
  bench.start();
  bench.state->deferred.values.emplace(bench.left, DeferredValue::Conversion{source});
  const auto lowered = bench.lower();
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());

  const std::vector<TileWork>& work = bench.tiles[1].work;
  ASSERT_GE(work.size(), 3u);
  const auto fill = work[0].kernel_run();
  ASSERT_TRUE(fill.has_value());
  const KernelRun& zero = bench.state->work.kernel_runs[fill->index()];
  EXPECT_TRUE(zero.kernel().is<kernel::TileKernelSpec::FillZero>());
  EXPECT_EQ(zero.provenance(),
            (WorkProvenance{OperationId{3}, bench.left, WorkReason::OperatorInput{0}}));
  const LowShard& staging = bench.state->shards.shard(zero.output.shard);
  EXPECT_EQ(staging.tile, 1);
  EXPECT_EQ(staging.extents[1], (ShardExtent{1, 64, 112, 128}));
  EXPECT_EQ(work[1].kind(), TileWork::Kind::Exchange);
  // Tile 1's runs read the zeroed staging shard; tile 0's shard has no padding to zero.
  for (const KernelRun* run : bench.gemm_runs()) {
    if (bench.tile_of(*run) == 1) {
      EXPECT_EQ(run->inputs[0].views[0].shard, staging.id);
    }
  }
  for (const TileWork& item : bench.tiles[0].work) {
    if (const auto run = item.kernel_run()) {
      EXPECT_FALSE(bench.state->work.kernel_runs[run->index()]
                       .kernel()
                       .is<kernel::TileKernelSpec::FillZero>());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A planned product

// The plan of left · right (a host input and a parameter, automatic F16) on 4 tiles, the product
// pinned to a parallel grid of 64 x 64 blocks with interleaved weights.
// The configuration is the caller's, which lowering reads too.
mid::LoweringResult<mid::MidGraph> plan_pinned_parallel_product(
    PipelineConfig& config, const std::vector<uint32_t>& left_shape,
    const std::vector<uint32_t>& right_shape, GemmOrientation orientation, GemmResultGrid result,
    GemmGrid grid, LocalOperandStaging staging) {
  ComputeGraph graph;
  const ValueId left = *graph.host_input("left", left_shape);
  const ValueId right = *graph.parameter("right", right_shape);
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(left, right)}).has_value());
  config = PipelineConfig(4);
  config = std::move(config)
               .with_automatic_input(left, Precision::F16)
               .with_automatic_input(right, Precision::F16);
  config.search_domain = std::move(config.search_domain)
                             .with_gemm_plan_constraint(GemmPlanConstraint{
                                 .source_operation = 0,
                                 .geometry = {.block = {.inner = 64, .output_columns = 64},
                                              .orientation = orientation,
                                              .result = result,
                                              .order = GridOrder::ColumnsFast,
                                              .distribution = GemmDistribution::Parallel{grid}},
                                 .reduction = ReductionStaging::Complete,
                                 .weight_memory_class = MemoryClass::Interleaved,
                                 .local_weight_staging = staging,
                             });
  const cost::Vyx21CostModel chip;
  testing::internal::CaptureStderr();
  auto planned = mid::lower(graph, config, chip);
  (void)testing::internal::GetCapturedStderr();
  return planned;
}

TEST(ParallelGemmLowering, LowersTheProductThePlannerPinsToAParallelGrid) {
  PipelineConfig config(4);
  const auto planned =
      plan_pinned_parallel_product(config, {1, 8, 128}, {1, 128, 64}, GemmOrientation::Normal,
                                   GemmResultGrid{.rows = 2, .columns = 1}, GemmGrid{2, 1, 2},
                                   LocalOperandStaging::Direct{MemoryClass::Interleaved});
  ASSERT_TRUE(planned.has_value()) << debug_text(planned.error());

  const mid::MidOperation* gemm = nullptr;
  const mid::MidOperation* reduce = nullptr;
  for (const mid::MidOperation& operation : planned->operations) {
    if (operation.operator_plan() != nullptr &&
        operation.operator_plan()->dispatch.is<OperatorDispatch::BlockedGemm>())
      gemm = &operation;
    if (operation.kind.is<mid::MidOperationKind::Reduce>())
      reduce = &operation;
  }
  ASSERT_NE(gemm, nullptr);
  ASSERT_NE(reduce, nullptr);
  const MidValueId partial = gemm->results.at(0);
  EXPECT_EQ(planned->values[partial.index()].tensor_type.shape, (TensorShape{2, 1, 8, 64}));

  // The whole graph lowers, and lowering is a function of the planned graph.
  const auto program = lower_to_tiles(*planned, config);
  ASSERT_TRUE(program.has_value()) << debug_text(program.error());
  const auto again = lower_to_tiles(*planned, config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *program);
  const auto tile_of = [&](LowShardId id) { return program->shards.at(id.index()).tile; };

  // One product run per left shard, on its tile, reading its left shard there.
  std::vector<const KernelRun*> products;
  std::vector<const KernelRun*> sums;
  for (const KernelRun& run : program->kernel_runs) {
    if (run.kernel().is<GemmSpec>())
      products.push_back(&run);
    if (run.kernel().is<kernel::TileKernelSpec::ReductionSum>())
      sums.push_back(&run);
  }
  ASSERT_EQ(products.size(), 4u);
  std::set<uint16_t> product_tiles;
  for (const KernelRun* run : products) {
    const GemmSpec& spec = *run->kernel().get_if<GemmSpec>();
    EXPECT_EQ(spec.mode, GemmKernelMode::Initialize);
    EXPECT_EQ(spec.inner_block, 64u);
    EXPECT_EQ(spec.output_columns, 64u);
    EXPECT_EQ(spec.rows, 4u);
    EXPECT_EQ(spec.weights, GemmWeightLoad::Interleaved);
    const uint16_t tile = tile_of(run->output.shard);
    EXPECT_EQ(tile_of(run->inputs[0].views[0].shard), tile);
    product_tiles.insert(tile);
  }
  EXPECT_EQ(product_tiles, (std::set<uint16_t>{0, 1, 2, 3}));

  // The weights come in one phase, the partials in one more.
  std::size_t weight_phases = 0;
  const ExchangePhase* reduction_phase = nullptr;
  for (const ExchangePhase& phase : program->exchange_phases) {
    if (phase.provenance.reason == WorkReason{WorkReason::OperatorInput{1}})
      ++weight_phases;
    if (phase.provenance.reason == WorkReason{WorkReason::OperatorInputs{}}) {
      EXPECT_EQ(reduction_phase, nullptr);
      reduction_phase = &phase;
    }
  }
  EXPECT_EQ(weight_phases, 1u);
  ASSERT_NE(reduction_phase, nullptr);

  // Each output shard's tile sums its two partials and copies the sum into the shard: the
  // partial on its own tile (if any) is copied as the seed, the others arrive in the phase.
  const std::vector<LowShardId>& outputs = program->outputs.at(0).shards;
  ASSERT_EQ(outputs.size(), 2u);
  ASSERT_EQ(sums.size(), outputs.size());
  std::size_t received = 0;
  for (const LogicalExchange& transfer : reduction_phase->transfers)
    received += transfer.destinations.size();
  std::size_t seed_copies = 0;
  for (const LowShardId output : outputs) {
    const auto sum = std::ranges::find_if(
        sums, [&](const KernelRun* run) { return tile_of(run->output.shard) == tile_of(output); });
    ASSERT_NE(sum, sums.end());
    EXPECT_EQ((*sum)->kernel(), kernel::TileKernelSpec(kernel::TileKernelSpec::ReductionSum{2}));
    EXPECT_EQ((*sum)->inputs.size(), 2u);
    EXPECT_TRUE(std::ranges::any_of(program->local_copies, [&](const LocalCopy& copy) {
      return copy.destination == output && copy.source == (*sum)->output.shard;
    }));
    seed_copies += static_cast<std::size_t>(
        std::ranges::count_if(program->local_copies, [&](const LocalCopy& copy) {
          return copy.destination == (*sum)->inputs[0].views[0].shard;
        }));
  }
  // Two partials per output shard: one seed and one remote partial each, the seed copied or
  // received.
  EXPECT_EQ(received + seed_copies, 2 * outputs.size());
  EXPECT_GE(received, outputs.size());
}

// A swapped product gathers the panels of its left input, x [3, 128, 128] in batches, into
// staging shards that hold every batch of the source shard. The estimate of the product's
// temporaries bounds the staging each tile holds in each class: it once counted one batch.
TEST(ParallelGemmLowering, TheEstimateCountsEveryBatchOfTheStagedPanels) {
  PipelineConfig config(4);
  const auto planned =
      plan_pinned_parallel_product(config, {3, 128, 128}, {128, 64}, GemmOrientation::Swapped,
                                   GemmResultGrid{.rows = 1, .columns = 2}, GemmGrid{1, 2, 2},
                                   LocalOperandStaging::Staged{MemoryClass::Interleaved});
  ASSERT_TRUE(planned.has_value()) << debug_text(planned.error());
  const auto gemm = std::ranges::find_if(planned->operations, [](const mid::MidOperation& o) {
    return o.operator_plan() != nullptr &&
           o.operator_plan()->dispatch.is<OperatorDispatch::BlockedGemm>();
  });
  ASSERT_NE(gemm, planned->operations.end());
  std::vector<TensorType> inputs;
  for (const MidValueId input : gemm->inputs)
    inputs.push_back(planned->values[input.index()].tensor_type);
  const MemoryEstimate estimate = cost::resources::operator_memory_estimate(
      gemm->operator_plan()->dispatch, gemm->operator_plan()->requirements, inputs,
      planned->values[gemm->results.at(0).index()].tensor_type);

  const auto program = lower_to_tiles(*planned, config);
  ASSERT_TRUE(program.has_value()) << debug_text(program.error());
  std::set<LowShardId> staged;
  for (const KernelRun& run : program->kernel_runs) {
    if (!run.kernel().is<GemmSpec>())
      continue;
    const LowShardId weights = run.inputs.at(1).views.at(0).shard;
    if (program->shards.at(weights.index()).definition.is<ShardDefinition::ExchangeStaging>())
      staged.insert(weights);
  }
  ASSERT_FALSE(staged.empty());
  std::vector<MemoryUsage> per_tile(program->tile_count);
  for (const LowShardId id : staged) {
    const LowShard& shard = program->shards.at(id.index());
    EXPECT_EQ(shard.extents.extents.at(0).physical_end, 3u) << "every batch is staged";
    const auto bytes = shard_storage_bytes(shard);
    ASSERT_TRUE(bytes.has_value());
    per_tile[shard.tile].add_class(shard.tensor_type.format.layout.memory_class, *bytes);
  }
  for (uint16_t tile = 0; tile < program->tile_count; ++tile) {
    EXPECT_LE(per_tile[tile].standard, estimate.temporary.standard) << "tile " << tile;
    EXPECT_LE(per_tile[tile].interleaved, estimate.temporary.interleaved) << "tile " << tile;
  }
}

}  // namespace
}  // namespace vyx::codegen::low
