// Randomized check of the chip's GEMM cycle model: a seed-shaped product whose weights the
// kernel loads directly from interleaved memory is strictly cheaper than the same product with
// the weights in standard memory.

#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/gemm/seeds.h"

namespace vyx::codegen::mid::tests {

// Each case builds one dispatch, one left operand and one output, prices them twice through
// operator_cycles with the two weight types, and compares the cycle counts. The seed is a
// constant, so a failing case comes back on the next run.
VYX_CHECK(randomized_cycle_model_rewards_direct_interleaved_weight_loads) {
  Rng random(0x6379636C);  // "cycl"
  const cost::Vyx21CostModel costs;
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    // Shifting 1 by 0 to 2 gives 1, 2 or 4, so a grid has from 1 to 16 tiles.
    const uint16_t rows = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 2));
    const uint16_t columns = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 2));
    const uint16_t tiles = static_cast<uint16_t>(rows * columns);
    // Making m a multiple of rows gives every grid row the same 1 to 4 product rows; k spans 2 to
    // 4 inner blocks of 64, and n gives each grid column exactly one 64-column block.
    const uint32_t m = random.inclusive<uint32_t>(1, 4) * rows;
    const uint32_t k = random.inclusive<uint32_t>(2, 4) * 64;
    const uint32_t n = columns * 64u;

    const TensorType left({m, k}, Precision::F16,
                          Layout::mpu_left_grid(64, tiles, rows, columns, GridOrder::ColumnsFast));
    Layout standard_layout =
        Layout::block_major_matrix_grid(64, 64, tiles, rows, columns, GridOrder::ColumnsFast);
    // The copy is taken before the memory classes are set, so the two weight layouts differ in
    // that field alone and a cost gap can come from nothing else.
    Layout direct_layout = standard_layout;
    direct_layout.memory_class = MemoryClass::Interleaved;
    standard_layout.memory_class = MemoryClass::Standard;
    const TensorType standard({k, n}, Precision::F16, standard_layout);
    const TensorType direct({k, n}, Precision::F16, direct_layout);
    const TensorType output({m, n}, Precision::F16,
                            Layout::mpu_output_grid(GemmOrientation::Normal, 64, tiles, rows,
                                                    columns, GridOrder::ColumnsFast));

    const OperatorDispatch dispatch = gemm::blocked_gemm_dispatch(
        {}, Precision::F16,
        GemmGeometry{.block = {.inner = 64, .output_columns = 64},
                     .orientation = GemmOrientation::Normal,
                     .result = {.rows = rows, .columns = columns},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}});
    // Both calls share these requirements, and the input list is empty, so the weights' memory
    // class reaches the model through the operand types.
    const OperatorRequirements requirements{
        .inputs = {},
        .output = OperandRequirement(output.format, 8),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {},
    };

    const uint64_t standard_cost =
        costs.operator_cycles(dispatch, requirements, std::vector{left, standard}, output);
    const uint64_t direct_cost =
        costs.operator_cycles(dispatch, requirements, std::vector{left, direct}, output);
    // Equal costs fail too: the interleaved load has to win in every drawn shape.
    ASSERT_LT(direct_cost, standard_cost);
  }
}

}  // namespace vyx::codegen::mid::tests
