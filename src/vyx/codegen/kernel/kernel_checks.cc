// Randomized checks of kernel calling conventions: every matrix-unit product the build plan can
// specialize takes its two operands in registers 3 and 4 and names its symbol through the plan,
// and a GELU whose input and output share a supported layout calls the device kernel with its
// element count.

#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/kernel/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/support/assert.h"
#include "vyx/support/random.h"

namespace vyx::codegen::kernel::tests {

using vyx::checks::require;

VYX_CHECK(randomized_gemm_abis_resolve_to_retained_symbols) {
  Rng random(0x61626921);  // "abi!"
  constexpr uint32_t kOutputColumns[] = {32, 64, 128};
  for (uint32_t case_index = 0; case_index < 64; ++case_index) {
    const Precision multiply = random.boolean() ? Precision::F16 : Precision::F32;
    const GemmKernelMode mode =
        random.boolean() ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate;
    const GemmWeightLoad weights = multiply == Precision::F16 && random.boolean()
                                       ? GemmWeightLoad::Interleaved
                                       : GemmWeightLoad::Standard;
    const uint32_t output_columns = kOutputColumns[random.index(3)];
    const uint32_t rows = random.inclusive<uint32_t>(1, 64);

    const TensorFormat operand{multiply, Layout{.order = StorageOrder::Linear,
                                                .tiling = TensorTiling::replicated(1),
                                                .memory_class = MemoryClass::Standard}};
    const TileKernelSpec spec = TileKernelSpec::Gemm{.multiply = multiply,
                                                     .accumulate = AccumulationPrecision::F32,
                                                     .mode = mode,
                                                     .weights = weights,
                                                     .inner_block = 64,
                                                     .output_columns = output_columns,
                                                     .rows = rows};
    const std::vector<TensorFormat> inputs = {operand, operand};
    const KernelAbi abi = require(tile_kernel_abi(spec, inputs, operand), "GEMM convention");

    VYX_ASSERT(abi.availability == KernelAvailability::Implemented,
               "abi.availability == KernelAvailability::Implemented");
    VYX_ASSERT(abi.symbols.is_planned(), "abi.symbols is Planned");
    VYX_ASSERT((abi.input_registers == std::vector<uint8_t>{3, 4}),
               "abi.input_registers == [3, 4]");
    VYX_ASSERT(abi.return_register == 10, "abi.return_register == 10");
  }
}

VYX_CHECK(randomized_gelu_abis_select_supported_layout_paths) {
  Rng random(0x67656C75);  // "gelu"
  for (uint32_t case_index = 0; case_index < 64; ++case_index) {
    const auto tiles = static_cast<uint16_t>(1U << random.inclusive<uint32_t>(0, 5));
    const Layout layout =
        random.boolean() ? Layout::mpu_left_result(tiles) : Layout::row_sharded(tiles);
    const TensorFormat input{Precision::F16, layout};
    const TensorFormat output = input;
    const std::vector<TensorFormat> inputs = {input};
    const KernelAbi abi =
        require(tile_kernel_abi(TileKernelSpec::Gelu{}, inputs, output), "GELU convention");

    VYX_ASSERT(abi.availability == KernelAvailability::Implemented,
               "abi.availability == KernelAvailability::Implemented");
    VYX_ASSERT(abi.input_registers == std::vector<uint8_t>{3}, "abi.input_registers == [3]");
    VYX_ASSERT(!abi.scalar_arguments.empty() && abi.scalar_arguments.front().register_number == 4,
               "abi.scalar_arguments[0].register == 4");
    VYX_ASSERT(abi.symbols == KernelSymbols(KernelSymbols::Exact{"vyx_stack_gelu_tanh_approx_f16"}),
               "abi.symbols == Exact(\"vyx_stack_gelu_tanh_approx_f16\")");
  }
}

}  // namespace vyx::codegen::kernel::tests
