// Randomized check of independent parameter storage: for interleaved resident weights of a
// seed-shaped product on grids of 2 to 16 rows and 1 to 16 columns, the weights get one stored
// copy, over at most the pipeline's tiles, in a grid of its own that resolves on their shape.

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/gemm/seeds.h"

namespace vyx::codegen::mid::tests {

// Draws 128 cases from a fixed seed, so every run meets the same shapes. Each case builds a
// compute plan for a random grid, asks independent_parameter_storage to re-store its weights, and
// checks the tiling rules of the result rather than one expected grid.
VYX_CHECK(randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  Rng random(0x6F776E657273);  // "owners"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const auto row_partitions = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(1, 4));
    const auto column_partitions = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 4));
    const auto tiles = static_cast<uint16_t>(row_partitions * column_partitions);
    // A multiple of the row count, so the compute grid itself cuts the inner axis evenly: 4 rows
    // and a draw of 2 give 8 blocks, 512 elements.
    const uint32_t inner_blocks = random.inclusive<uint32_t>(1, 4) * row_partitions;
    const uint32_t inner = inner_blocks * 64;
    const uint32_t columns = column_partitions * 64u;

    // Output blocks of 64 columns are the narrowest that parameter storage accepts; narrower ones
    // would yield no plan.
    const GemmGeometry geometry{.block = {.inner = 64, .output_columns = 64},
                                .orientation = GemmOrientation::Normal,
                                .result = {.rows = row_partitions, .columns = column_partitions},
                                .order = GridOrder::ColumnsFast,
                                .distribution = GemmDistribution::OutputStationary{}};
    const OperatorPlan candidate =
        gemm::mpu_grid_gemm_plan({}, Precision::F16, 16, geometry, 64,
                                 gemm::MpuWeightPlacement::resident(MemoryClass::Interleaved));
    const std::vector<TensorType> inputs = {
        TensorType({row_partitions, inner}, candidate.requirements.inputs[0].format),
        TensorType({inner, columns}, candidate.requirements.inputs[1].format)};

    // The stored grid may differ from the compute grid: 8 x 4 weight blocks on a 4 x 4 grid go to
    // 8 inner and 2 column partitions, which ties at 2 blocks per tile and wins with fewer
    // columns.
    const std::vector<OperatorPlan> variants =
        gemm::independent_parameter_storage(candidate, inputs, 1, PipelineConfig(tiles));
    // Without this, an empty result would skip the loop and pass unchecked.
    ASSERT_FALSE(variants.empty()) << fmt::format("case {}", case_index);
    for (const OperatorPlan& variant : variants) {
      const Layout& layout = variant.requirements.inputs[1].format.layout;
      const TensorTiling& tiling = layout.tiling;
      uint32_t partitions = 1;
      for (const AxisTiling& axis : tiling.axes)
        partitions *= axis.partitions;
      ASSERT_EQ(tiling.replicas, 1) << fmt::format("case {}", case_index);
      ASSERT_LE(tiling.tile_count, tiles) << fmt::format("case {}", case_index);
      // With one replica, each tile holds exactly one partition.
      ASSERT_EQ(tiling.tile_count, partitions * tiling.replicas)
          << fmt::format("case {}", case_index);
      ASSERT_TRUE(layout.resolve(TensorShape{inner, columns}).has_value())
          << fmt::format("case {}", case_index);
    }
  }
}

}  // namespace vyx::codegen::mid::tests
