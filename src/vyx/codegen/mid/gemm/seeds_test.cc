/*
 * Checks which seed plans are generated for a tile count, in what order, and what a single plan
 * contains. The generation tests reduce each plan to a small comparable key read back from its
 * geometry and weight layout, then compare whole key lists, so a missing, extra or reordered seed
 * fails. Other tests pin the per-precision tables, the dispatch, and plans built directly with
 * mpu_grid_gemm_plan, including one compared field by field with a hand-built plan. The expected
 * lists depend on the order in which a domain names its precisions and memory classes.
 */
#include "vyx/codegen/mid/gemm/seeds.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/mid/gemm/gemm_test_support.h"
#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen {
namespace mid::gemm {
namespace {

// What tells the seeds of one tile count apart: the grid, the precision, where the weights
// live, the geometry's column block and the column block the weights are stored in.
struct SeedKey {
  uint16_t rows = 0;
  uint16_t columns = 0;
  Precision precision;
  uint16_t inner_partitions = 0;
  MemoryClass weight_memory = MemoryClass::Standard;
  uint32_t block = 0;
  // Differs from block where a single-column grid keeps resident standard weights in common-width
  // blocks: a 128-column block stored in 64s gives 128 here above and 64 in this field.
  uint32_t storage_block = 0;
  // Compares every field, so equality of two key vectors also checks their order and length.
  friend bool operator==(const SeedKey&, const SeedKey&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it for keys in failure messages; the
// weights part reads as partitions/memory class.
[[maybe_unused]] void PrintTo(const SeedKey& key, std::ostream* os) {
  *os << fmt::format("{}x{} {} weights {}/{} block {} stored {}", key.rows, key.columns,
                     debug_text(key.precision), key.inner_partitions, debug_text(key.weight_memory),
                     key.block, key.storage_block);
}

using test_support::geometry_of;

// Returns a reference into the layout, so the layout must outlive the result; key_of reads one
// field at once from a layout its plan owns.
const AxisTiling& tiling_of(const Layout& layout, TensorAxis axis) {
  for (const AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis)
      return tiling;
  }
  ADD_FAILURE() << "no tiling of the axis in " << debug_text(layout);
  // ADD_FAILURE records the failure but does not leave the function, so a reference is still
  // needed; the static object stays valid after the return.
  static const AxisTiling none;
  return none;
}

// Recovers the generator's choices from the finished plan rather than from its inputs. Input 0 is
// the left operand and input 1 the weights; the weights' second-to-last axis is the inner axis,
// whose partitions tell resident from split weights, and the last axis carries the storage column
// block.
SeedKey key_of(const OperatorPlan& plan) {
  const GemmGeometry& geometry = geometry_of(plan);
  const Layout& weights = plan.requirements.inputs.at(1).format.layout;
  return SeedKey{
      .rows = geometry.result.rows,
      .columns = geometry.result.columns,
      .precision = plan.requirements.inputs.at(0).format.precision,
      .inner_partitions = tiling_of(weights, TensorAxis::FromEnd(2)).partitions,
      .weight_memory = weights.memory_class,
      .block = geometry.block.output_columns,
      .storage_block = tiling_of(weights, TensorAxis::FromEnd(1)).block_size,
  };
}

// Keeps generation order, which the tests below compare position by position.
std::vector<SeedKey> seed_keys(uint16_t tile_count, const PlannerSearchDomain& domain) {
  std::vector<SeedKey> keys;
  for (const OperatorPlan& plan : gemm_seed_plans_for_tile_count({}, tile_count, domain))
    keys.push_back(key_of(plan));
  return keys;
}

// The keys of one grid, in order.
std::vector<SeedKey> grid_keys(const std::vector<SeedKey>& keys, uint16_t rows, uint16_t columns) {
  std::vector<SeedKey> grid;
  for (const SeedKey& key : keys) {
    if (key.rows == rows && key.columns == columns)
      grid.push_back(key);
  }
  return grid;
}

// The order of both lists matters: the generator walks precisions first and memory classes within
// each, so swapping entries reorders the seeds.
PlannerSearchDomain domain_of(std::vector<Precision> precisions,
                              std::vector<MemoryClass> weight_classes) {
  return PlannerSearchDomain()
      .with_operator_precisions(OperatorClass::Gemm, precisions)
      .with_weight_memory_classes(weight_classes);
}

// Standard memory comes first, so a grid's first seed has resident standard weights; the expected
// lists and the single-cell plan test rely on this.
PlannerSearchDomain f16_both_classes() {
  return domain_of({Precision::F16}, {MemoryClass::Standard, MemoryClass::Interleaved});
}

using test_support::kInt;
using test_support::kStd;

TEST(GemmSeedPlans, NoTileHasNoSeedAndOneTileOnlyTheSingleCell) {
  // With zero tiles the loop over column counts starts at 0 and ends at once, so the default
  // domain plays no part.
  EXPECT_TRUE(gemm_seed_plans_for_tile_count({}, 0, PlannerSearchDomain()).empty());

  const std::vector<SeedKey> one = seed_keys(1, f16_both_classes());
  // Without this an empty result would let the loop below pass without checking a key.
  ASSERT_FALSE(one.empty());
  for (const SeedKey& key : one)
    EXPECT_TRUE(key.rows == 1 && key.columns == 1) << testing::PrintToString(key);
}

// The generator counts columns down from 6 and skips 5 and 4, which do not divide 6. For 2 × 3 and
// 3 × 2 the 9 seeds are 2 resident standard, 3 resident interleaved and 2 split over the rows in
// each memory class.
TEST(GemmSeedPlans, SixTilesVisitTheGridsFromOneRowToOneColumn) {
  const std::vector<SeedKey> keys = seed_keys(6, f16_both_classes());
  // 5 + 9 + 9 + 12 = 35. This must stop the test on a mismatch, because the loop below indexes
  // keys by position up to that sum.
  ASSERT_EQ(keys.size(), 35u);
  // Grids appear whole and in order: 1 × 6, 2 × 3, 3 × 2, 6 × 1 with 5, 9, 9 and 12 seeds.
  struct Grid {
    uint16_t rows;
    uint16_t columns;
    std::size_t seeds;
  };
  // Runs on across the grids instead of restarting, so each grid's seeds must be contiguous and
  // start where the previous grid ended.
  std::size_t position = 0;
  for (const Grid grid : {Grid{1, 6, 5}, Grid{2, 3, 9}, Grid{3, 2, 9}, Grid{6, 1, 12}}) {
    for (std::size_t i = 0; i < grid.seeds; ++i, ++position) {
      EXPECT_TRUE(keys[position].rows == grid.rows && keys[position].columns == grid.columns)
          << "seed " << position << ": " << testing::PrintToString(keys[position]);
    }
  }

  // One row: only resident weights; 32-column blocks only with interleaved weights.
  const auto f16 = Precision::F16;
  // Within one placement the blocks follow the F16 table order 64, 128, 32, which is why 32 comes
  // last and not first.
  EXPECT_EQ(grid_keys(keys, 1, 6), (std::vector<SeedKey>{
                                       {1, 6, f16, 1, kStd, 64, 64},
                                       {1, 6, f16, 1, kStd, 128, 128},
                                       {1, 6, f16, 1, kInt, 64, 64},
                                       {1, 6, f16, 1, kInt, 128, 128},
                                       {1, 6, f16, 1, kInt, 32, 32},
                                   }));
  // Three rows (odd): no extra split in two.
  for (const SeedKey& key : grid_keys(keys, 3, 2))
    EXPECT_NE(key.inner_partitions, 2) << testing::PrintToString(key);
  // One column: the wide resident standard block is also stored in 64 columns, right after;
  // six rows (above 2 and even) add F16 weights split in two in interleaved memory.
  EXPECT_EQ(grid_keys(keys, 6, 1), (std::vector<SeedKey>{
                                       {6, 1, f16, 1, kStd, 64, 64},
                                       {6, 1, f16, 1, kStd, 128, 128},
                                       {6, 1, f16, 1, kStd, 128, 64},
                                       {6, 1, f16, 1, kInt, 64, 64},
                                       {6, 1, f16, 1, kInt, 128, 128},
                                       {6, 1, f16, 1, kInt, 32, 32},
                                       {6, 1, f16, 6, kStd, 64, 64},
                                       {6, 1, f16, 6, kStd, 128, 128},
                                       {6, 1, f16, 6, kInt, 64, 64},
                                       {6, 1, f16, 6, kInt, 128, 128},
                                       {6, 1, f16, 2, kInt, 64, 64},
                                       {6, 1, f16, 2, kInt, 128, 128},
                                   }));
}

// Names F32 before F16 and interleaved before standard memory, the reverse of the other F16 tests'
// class order, so a fixed order in the generator would fail. Two rows are not above 2, so the
// extra split in two is not added on top of the domain's own split over both rows.
TEST(GemmSeedPlans, OptionsFollowTheDomainsPrecisionThenMemoryClassOrder) {
  const auto f16 = Precision::F16;
  const auto f32 = Precision::F32;
  const std::vector<SeedKey> keys =
      seed_keys(2, domain_of({f32, f16}, {MemoryClass::Interleaved, MemoryClass::Standard}));
  // 6 seeds for 1 × 2 and 12 for 2 × 1. F32 skips interleaved memory and has one column block, so
  // it gives one seed per placement; its 64-column block is not wider than the common one, so it
  // gets no second storage variant.
  EXPECT_EQ(keys, (std::vector<SeedKey>{
                      // 1 × 2: resident only; F32 weights never interleaved.
                      {1, 2, f32, 1, kStd, 64, 64},
                      {1, 2, f16, 1, kInt, 64, 64},
                      {1, 2, f16, 1, kInt, 128, 128},
                      {1, 2, f16, 1, kInt, 32, 32},
                      {1, 2, f16, 1, kStd, 64, 64},
                      {1, 2, f16, 1, kStd, 128, 128},
                      // 2 × 1: all resident options, then all split over the two rows.
                      {2, 1, f32, 1, kStd, 64, 64},
                      {2, 1, f16, 1, kInt, 64, 64},
                      {2, 1, f16, 1, kInt, 128, 128},
                      {2, 1, f16, 1, kInt, 32, 32},
                      {2, 1, f16, 1, kStd, 64, 64},
                      {2, 1, f16, 1, kStd, 128, 128},
                      {2, 1, f16, 1, kStd, 128, 64},
                      {2, 1, f32, 2, kStd, 64, 64},
                      {2, 1, f16, 2, kInt, 64, 64},
                      {2, 1, f16, 2, kInt, 128, 128},
                      {2, 1, f16, 2, kStd, 64, 64},
                      {2, 1, f16, 2, kStd, 128, 128},
                  }));
}

// Starts at 4 rows because on a 2 × 1 grid the domain's own split is also over 2 partitions and
// could not be told from the extra one.
TEST(GemmSeedPlans, TallEvenGridsSplitF16WeightsInTwoOnlyWhereTheDomainPermitsBoth) {
  const auto f16 = Precision::F16;
  struct Case {
    std::vector<Precision> precisions;
    std::vector<MemoryClass> weight_classes;
    bool split_in_two;
  };
  // The second case shows that the extra split needs interleaved memory but not standard memory;
  // the third lacks interleaved memory and the fourth lacks F16, and either is enough to drop it.
  const std::vector<Case> cases = {
      {{f16}, {kStd, kInt}, true},
      {{f16}, {kInt}, true},
      {{f16}, {kStd}, false},
      {{Precision::F32}, {kStd, kInt}, false},
  };
  for (const Case& c : cases) {
    for (const uint16_t rows : {uint16_t{4}, uint16_t{6}}) {
      SCOPED_TRACE(fmt::format("{} × 1, {} weights in {}", rows, debug_text(c.precisions),
                               debug_text(c.weight_classes)));
      // The domain's own split options on one column divide the inner axis over every row.
      std::vector<SeedKey> split;
      // grid_keys returns its own vector of copies, so the loop does not depend on the temporary
      // that seed_keys returned.
      for (const SeedKey& key :
           grid_keys(seed_keys(rows, domain_of(c.precisions, c.weight_classes)), rows, 1)) {
        // With 4 or 6 rows the other options have 1, 4 or 6 inner partitions, so a value of 2 can
        // come only from the extra option.
        if (key.inner_partitions == 2)
          split.push_back(key);
      }
      // The 32-column block is absent although the weights are interleaved, because it also needs
      // them resident.
      const std::vector<SeedKey> expected =
          c.split_in_two ? std::vector<SeedKey>{{rows, 1, f16, 2, kInt, 64, 64},
                                                {rows, 1, f16, 2, kInt, 128, 128}}
                         : std::vector<SeedKey>{};
      EXPECT_EQ(split, expected);
    }
  }
}

// Four tiles give the grids 1 × 4, 2 × 2 and 4 × 1, so the F32 part covers both resident and split
// weights. F8E4M3 drops out because it has no left access tail, whatever its scale exponent.
TEST(GemmSeedPlans, F32WeightsStayInStandardMemoryAndF8E4M3HasNoSeeds) {
  const std::vector<OperatorPlan> f32 = gemm_seed_plans_for_tile_count(
      {}, 4, domain_of({Precision::F32}, {MemoryClass::Interleaved, MemoryClass::Standard}));
  ASSERT_FALSE(f32.empty());
  for (const OperatorPlan& plan : f32) {
    const OperandRequirement& weights = plan.requirements.inputs.at(1);
    EXPECT_EQ(weights.format.layout.memory_class, MemoryClass::Standard);
    // Split F32 weights are staged from where they are stored; the switch to interleaved staging
    // applies to F16 alone.
    EXPECT_EQ(weights.local_staging, LocalOperandStaging(LocalOperandStaging::Direct{kStd}));
  }

  for (const int8_t exponent : {int8_t{-4}, int8_t{0}, int8_t{3}}) {
    EXPECT_TRUE(gemm_seed_plans_for_tile_count(
                    {}, 4, domain_of({Precision::F8E4M3(exponent)}, {kStd, kInt}))
                    .empty())
        << "scale exponent " << int{exponent};
  }
}

// Three F8E4M3 rows with negative, zero and positive exponents expect identical entries. The
// accumulator and column-block tables still answer for that precision, though it gets no seeds.
TEST(GemmSeedPlans, PrecisionTablesDependOnTheKindAlone) {
  struct Case {
    Precision precision;
    AccumulationPrecision accumulate;
    // An empty value means the precision has no seeds, which is not the same as a tail of 0 bytes.
    std::optional<uint32_t> left_tail;
    std::vector<uint32_t> column_blocks;
    bool standard_weights;
    bool interleaved_weights;
  };
  const std::vector<Case> cases = {
      {Precision::F8E4M3(-7), AccumulationPrecision::F16, std::nullopt, {64}, false, false},
      {Precision::F8E4M3(0), AccumulationPrecision::F16, std::nullopt, {64}, false, false},
      {Precision::F8E4M3(5), AccumulationPrecision::F16, std::nullopt, {64}, false, false},
      {Precision::F16, AccumulationPrecision::F16, 16, {64, 128, 32}, true, true},
      {Precision::F32, AccumulationPrecision::F32, 32, {64}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.precision));
    EXPECT_EQ(gemm_accumulation_precision(c.precision), c.accumulate);
    EXPECT_EQ(gemm_left_access_tail(c.precision), c.left_tail);
    // The span views a constant table; it is copied into a vector because std::span has no
    // equality operator.
    const std::span<const uint32_t> blocks = mpu_output_column_blocks(c.precision);
    EXPECT_EQ(std::vector<uint32_t>(blocks.begin(), blocks.end()), c.column_blocks);
    EXPECT_EQ(gemm_supports_weight_memory(c.precision, kStd), c.standard_weights);
    EXPECT_EQ(gemm_supports_weight_memory(c.precision, kInt), c.interleaved_weights);
  }
}

// Builds the same geometry as the generator's seeds, with a column block the caller can change.
GemmGeometry grid_geometry(uint16_t rows, uint16_t columns, uint32_t block = 64) {
  return GemmGeometry{.block = {.inner = 64, .output_columns = block},
                      .orientation = GemmOrientation::Normal,
                      .result = {.rows = rows, .columns = columns},
                      .order = GridOrder::ColumnsFast,
                      .distribution = GemmDistribution::OutputStationary{}};
}

TEST(BlockedGemmDispatch, CarriesOptionsAndGeometryAndAccumulatesByPrecision) {
  // One flag is set and the grid is neither square nor of the default block, so swapped rows and
  // columns or dropped options would show in the comparison.
  const GemmOptions options{.transpose_left = true, .transpose_right = false};
  const GemmGeometry geometry = grid_geometry(2, 3, 128);
  struct Case {
    Precision multiply;
    AccumulationPrecision accumulate;
  };
  // F8E4M3 gets a valid dispatch here even though it has no seeds: the dispatch depends on the
  // multiply precision only through the accumulator.
  for (const Case c : {Case{Precision::F32, AccumulationPrecision::F32},
                       Case{Precision::F16, AccumulationPrecision::F16},
                       Case{Precision::F8E4M3(2), AccumulationPrecision::F16}}) {
    const OperatorDispatch expected = OperatorDispatch::BlockedGemm{
        BlockedGemmPlan{.options = options,
                        .kernel = {.accumulate = c.accumulate, .weights = GemmWeightLoad::Standard},
                        .geometry = geometry}};
    EXPECT_EQ(blocked_gemm_dispatch(options, c.multiply, geometry), expected)
        << debug_text(c.multiply);
  }
}

// Spells out every field that the builder sets, so a change to alignment, tail, staging, aliasing
// or memory separation fails here even if the seed keys stay the same.
TEST(MpuGridGemmPlan, TheSingleCellF16SeedIsTheHandBuiltPlan) {
  const auto f16 = [](Layout layout) { return TensorFormat{Precision::F16, std::move(layout)}; };
  OperatorPlan expected;
  expected.dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F16, .weights = GemmWeightLoad::Standard},
      .geometry = grid_geometry(1, 1)}};
  // This reference is not used after the second emplace_back below, since growing the container
  // may move its elements.
  OperandRequirement& left = expected.requirements.inputs.emplace_back();
  left.format = f16(Layout::mpu_left_grid(64, 1, 1, 1, GridOrder::ColumnsFast));
  left.allocation = {.alignment = 32, .access_tail_bytes = 16};
  // The builder sets no staging for the left operand, so this pins the default of
  // OperandRequirement.
  left.local_staging = LocalOperandStaging::Direct{kStd};
  OperandRequirement& weights = expected.requirements.inputs.emplace_back();
  weights.format = f16(Layout::block_major_matrix_grid(64, 64, 1, 1, 1, GridOrder::ColumnsFast));
  weights.allocation = {.alignment = 32};
  weights.local_staging = LocalOperandStaging::Direct{kStd};
  // An F16 output uses the left operand's order; with F32 this layout would be the unit's output
  // order instead.
  expected.requirements.output.format = f16(
      Layout::mpu_left_result_grid(GemmOrientation::Normal, 64, 1, 1, 1, GridOrder::ColumnsFast));
  expected.requirements.output.allocation = {.alignment = 32};
  expected.requirements.output_aliasing = OutputAliasing::Fresh{};
  // Separates the output from the left operand only; the weights are in no group.
  expected.requirements.memory_space.distinct_element_groups = {
      {MemoryOperand::Output{}, MemoryOperand::Input{0}}};

  const std::vector<OperatorPlan> seeds = gemm_seed_plans_for_tile_count({}, 1, f16_both_classes());
  ASSERT_FALSE(seeds.empty());
  // The first seed is 1 × 1 with resident standard weights in 64-column blocks, because the domain
  // names standard memory first and the F16 table starts with 64.
  EXPECT_EQ(seeds.front(), expected);
  EXPECT_EQ(mpu_grid_gemm_plan({}, Precision::F16, 16, grid_geometry(1, 1), 64,
                               MpuWeightPlacement::resident(kStd)),
            expected);
}

TEST(MpuGridGemmPlan, WeightStagingAndOutputOrderFollowPrecisionAndPlacement) {
  struct Case {
    Precision precision;
    MpuWeightPlacement placement;
    LocalOperandStaging staging;
    Layout weights;
    NativeKernelOrder output_order;
  };
  // The fixed arguments describe a grid of one column with 64 × 64 blocks. Copies are grid rows
  // divided by inner partitions: on two rows, a split in two gives 2 / 2 = 1 copy and resident
  // weights give 2 / 1 = 2.
  const auto storage = [](uint16_t inner_partitions, uint16_t copies, MemoryClass memory_class) {
    return Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 1, inner_partitions,
                                              copies, memory_class);
  };
  // Resident standard weights use the grid layout over both tiles rather than the storage layout
  // with copies.
  const Layout resident_grid =
      Layout::block_major_matrix_grid(64, 64, 2, 2, 1, GridOrder::ColumnsFast);
  const std::vector<Case> cases = {
      // Split F16 weights are read from interleaved memory even when stored in standard.
      {Precision::F16, MpuWeightPlacement::sharded(2, kStd), LocalOperandStaging::Direct{kInt},
       storage(2, 1, kStd), NativeKernelOrder::Left},
      {Precision::F32, MpuWeightPlacement::sharded(2, kStd), LocalOperandStaging::Direct{kStd},
       storage(2, 1, kStd), NativeKernelOrder::Output},
      {Precision::F16, MpuWeightPlacement::resident(kStd), LocalOperandStaging::Direct{kStd},
       resident_grid, NativeKernelOrder::Left},
      // Resident interleaved weights: one copy per grid row.
      {Precision::F16, MpuWeightPlacement::resident(kInt), LocalOperandStaging::Direct{kInt},
       storage(1, 2, kInt), NativeKernelOrder::Left},
  };
  for (const Case& c : cases) {
    // The tail of 16 is passed for F32 too, where seeds use 32; the builder takes the caller's
    // value, and this test looks at the weights and the output alone.
    const OperatorPlan plan =
        mpu_grid_gemm_plan({}, c.precision, 16, grid_geometry(2, 1), 64, c.placement);
    SCOPED_TRACE(fmt::format("{} over {} in {}", debug_text(c.precision),
                             c.placement.inner_partitions, debug_text(c.placement.memory_class)));
    const OperandRequirement& weights = plan.requirements.inputs.at(1);
    EXPECT_EQ(weights.local_staging, c.staging);
    EXPECT_EQ(weights.format.layout, c.weights) << debug_text(weights.format.layout);
    // The left tail must not leak onto the weights, which get alignment but no access tail.
    EXPECT_EQ(weights.allocation.access_tail_bytes, 0u);
    EXPECT_EQ(plan.requirements.output.format.layout.order, StorageOrder::Native(c.output_order));
  }
}

// Zero partitions would divide by zero when the copies are counted; the builder instead returns a
// plan with no copies, which must be refused later by supports and not fail while it is built.
TEST(MpuGridGemmPlan, WeightsShardedOverNoPartitionGetNoCopyAndAreNotSupported) {
  const OperatorPlan plan = mpu_grid_gemm_plan({}, Precision::F16, 16, grid_geometry(2, 1), 64,
                                               MpuWeightPlacement::sharded(0, kStd));
  const Layout& weights = plan.requirements.inputs.at(1).format.layout;
  EXPECT_EQ(weights.tiling.replicas, 0);
  EXPECT_EQ(weights.tiling.tile_count, 0);
  // An 8 × 128 by 128 × 64 product fits the 2 × 1 grid: 4 output rows per tile, one 64-column
  // block, and an inner axis of two 64-element blocks, one for each of two partitions. The
  // accepted plan at the end uses the same operands, so the refusal comes from the partition count
  // and not from the shapes.
  const std::vector<TensorType> inputs = {
      TensorType({8, 128}, Precision::F16, Layout::row_sharded(2)),
      TensorType({128, 64}, Precision::F16, Layout::row_sharded(2))};
  EXPECT_FALSE(plan.supports(inputs, TensorShape{8, 64}));
  // The same plan with one real partition runs on these operands.
  EXPECT_TRUE(mpu_grid_gemm_plan({}, Precision::F16, 16, grid_geometry(2, 1), 64,
                                 MpuWeightPlacement::sharded(2, kStd))
                  .supports(inputs, TensorShape{8, 64}));
}

}  // namespace
}  // namespace mid::gemm
}  // namespace vyx::codegen
