// Randomized check of parallel-reduction GEMM plans: for grids of 2 to 4 inner, 1 to 4 column
// and 1 to 8 row partitions, with extents that are not multiples of the blocks, the one-row seed
// over all tiles yields candidates, and every candidate runs, uses between half and all of the
// tiles, covers the rows, the columns and the inner extent, and has a partial-sum tensor without
// empty shards on exactly its grid's tiles; some candidates spread their result beyond the grid.

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/gemm/parallel.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"
#include "vyx/codegen/mid/gemm/seeds.h"

namespace vyx::codegen::mid::tests {

// Each case draws a grid first and derives the tile count and shape from it, so a grid using all
// the tiles is known to fit before the planner is asked. Every returned candidate is then unpacked
// from its dispatch to its geometry, and the operand formats it requests are used to rebuild the
// partial-sum tensor. The limits are checked against the drawn shape rather than the drawn grid,
// since the planner may choose other grids and either orientation. Only the count of cases with a
// spread result outlives a case.
VYX_CHECK(randomized_parallel_reduction_plans_cover_uneven_three_axis_grids) {
  // The draws share one generator, so adding or reordering a draw changes the shapes of all later
  // cases.
  Rng random(0x7061727469616C73);  // "partials"
  const cost::Vyx21CostModel costs;
  uint32_t distributed_result_cases = 0;
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint32_t output_columns = 64;
    const uint16_t inner_partitions = random.inclusive<uint16_t>(2, 4);
    const uint16_t column_partitions = random.inclusive<uint16_t>(1, 4);
    const uint16_t row_partitions = random.inclusive<uint16_t>(1, 8);
    const auto tiles = static_cast<uint16_t>(inner_partitions * column_partitions * row_partitions);
    // Each inner partition gets at least 64 elements on average: two partitions give k from 128 to
    // 191.
    const uint32_t k = inner_partitions * 64u + random.half_open<uint32_t>(0, 64);
    const uint32_t n =
        column_partitions * output_columns + random.half_open<uint32_t>(0, output_columns);
    // Starting from the row partitions leaves at least one row for each of them: 8 partitions give
    // m from 8 to 24.
    const uint32_t m = row_partitions + random.inclusive<uint32_t>(0, 16);

    const OperatorPlan base = gemm::mpu_grid_gemm_plan(
        {}, Precision::F16, 16,
        GemmGeometry{.block = {.inner = 64, .output_columns = output_columns},
                     .orientation = GemmOrientation::Normal,
                     .result = {.rows = 1, .columns = tiles},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}},
        output_columns, gemm::MpuWeightPlacement::resident(MemoryClass::Standard));
    const std::vector<TensorType> inputs = {
        TensorType({m, k}, Precision::F16, Layout::row_sharded(tiles)),
        TensorType({k, n}, Precision::F16, Layout::row_sharded(tiles))};
    const TensorShape output{m, n};
    const PipelineConfig config = PipelineConfig(tiles).with_planning_beam_width(16);

    // Spread results are allowed here, which the final count depends on; no constraint or head
    // grouping narrows the search.
    const std::vector<OperatorCandidate> candidates = gemm::parallel_reduction_plans(
        base, inputs, output, config, costs, true, std::nullopt, std::nullopt);
    ASSERT_FALSE(candidates.empty())
        << fmt::format("shape={}x{}x{} tiles={} output_columns={}", m, k, n, tiles, output_columns);

    bool distributed_result = false;
    for (const OperatorCandidate& candidate : candidates) {
      ASSERT_TRUE(candidate.supports(inputs, output)) << fmt::format(
          "unsupported candidate: {}; shape={}x{}x{}", debug_text(candidate), m, k, n);
      const OperatorPlan& compute_plan = candidate.compute();
      const auto* blocked = compute_plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
      ASSERT_NE(blocked, nullptr) << "parallel GEMM candidate has non-GEMM dispatch";
      const GemmGeometry& geometry = blocked->plan.geometry;
      const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
      ASSERT_NE(parallel, nullptr) << "parallel GEMM candidate has no reduction plan";
      const GemmGrid& compute = parallel->grid;
      if (geometry.result != GemmResultGrid{compute.rows, compute.columns})
        distributed_result = true;

      const GemmOrientation orientation = geometry.orientation;
      // Swapped plans take the product's second input as their physical left operand, so the index
      // follows the orientation.
      const std::size_t left_index = physical_left_input(orientation);
      const TensorType left(inputs[left_index].shape,
                            compute_plan.requirements.inputs[left_index].format);
      const TensorType product(output, compute_plan.requirements.output.format);
      const std::optional<TensorType> partial =
          gemm::parallel_partial_tensor(blocked->plan, left, product);
      ASSERT_TRUE(partial.has_value()) << "supported parallel plan has a realizable partial layout";
      ASSERT_EQ(partial->format.layout.tiling.tile_count, compute.tile_count());
      // The leading axis holds one full-size partial product per inner partition.
      ASSERT_EQ(partial->shape, (TensorShape{compute.inner, m, n}));
      ASSERT_FALSE(layout_has_empty_shards(partial->format.layout, partial->shape));

      const uint32_t used = uint32_t{compute.rows} * compute.columns * compute.inner;
      // Indexed by physical operand: Normal grid rows split m and columns split n, while Swapped
      // ones do the reverse.
      const uint32_t extents[] = {m, n};
      ASSERT_LE(used, tiles);
      // Half is rounded up, so 9 tiles require at least 5 in use.
      ASSERT_GE(used, (tiles + 1u) / 2);
      ASSERT_LE(compute.rows, extents[left_index]);
      // Blocks may overshoot the extent but not fall short: 3 columns of 64 cover n = 150 with
      // 192. The 64-bit product cannot wrap.
      ASSERT_GE(uint64_t{compute.columns} * geometry.block.output_columns,
                extents[physical_right_input(orientation)]);
      ASSERT_GE(uint64_t{compute.inner} * geometry.block.inner, k);
    }
    if (distributed_result)
      ++distributed_result_cases;
  }
  // Without this, the run could pass with every result on its compute grid, leaving spread results
  // untested.
  ASSERT_GT(distributed_result_cases, 0u);
}

}  // namespace vyx::codegen::mid::tests
