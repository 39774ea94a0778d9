#pragma once

// The chip's cycle model of tile kernels and operators: the per-call price of a matrix-unit
// kernel, the compute cycles of an operator plan (its busiest tile plus per-call overheads), the
// exchange an operator needs while it runs, and the prices of conversions, casts, reductions and
// deferred head-split views.
//
// All arithmetic is unsigned 64-bit: products and sums saturate at the maximum and divisions
// round up unless a function says otherwise. Nothing here reports an error; a price that cannot
// be worked out is the u64 maximum (kCannotBePriced), the impossible-conversion price or absent.

#include <cstdint>
#include <limits>
#include <optional>

#include "vyx/codegen/kernel/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost {

// The price of a plan whose geometry makes its formula meaningless (a zero block, grid or key
// block divisor): no plan can be cheaper, so the planner never picks it.
inline constexpr uint64_t kCannotBePriced = std::numeric_limits<uint64_t>::max();

// Cycles of one matrix-unit kernel call over `rows` rows, an inner block of `inner_block`
// reduction elements and `output_columns` columns; absent for F8E4M3, which has no matrix-unit
// price. The inner block counts in whole groups of 16 (an inner block below 16 pays only the
// call overhead).
[[nodiscard]] std::optional<uint64_t> gemm_call_cycles(
    Precision multiply, GemmWeightLoad weights, uint64_t inner_block, uint64_t output_columns,
    uint64_t rows, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Cycles of the matrix-unit calls of a blocked GEMM on its busiest tile: ceil(k / inner) ×
// ceil(columns / column block) calls. Absent unless the dispatch is a BlockedGemm whose block
// fits the matrix unit (inner a non-zero multiple of 16, column block a non-zero multiple of
// the column group width) and the tile has output columns.
[[nodiscard]] std::optional<uint64_t> mpu_kernel_cycles(
    Precision multiply, const OperatorDispatch& dispatch, const TensorType* right,
    bool staged_local_weights, uint64_t output_elements_per_tile, uint64_t output_columns_per_tile,
    uint64_t k, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// ceil(bytes / local copy throughput) + one call overhead per call.
[[nodiscard]] uint64_t local_copy_cycles(uint64_t bytes, uint64_t calls,
                                         target::HardwareTarget target);

// A copy from standard into interleaved memory runs at 6 bytes per cycle after one launch.
[[nodiscard]] uint64_t standard_to_interleaved_copy_cycles(
    uint64_t bytes, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Cycles of one tile kernel run: a matrix-unit call for GEMM kernels that have a price, one
// launch for every other kernel.
[[nodiscard]] uint64_t tile_kernel_cycles(const ::vyx::codegen::kernel::TileKernelSpec& kernel,
                                          target::HardwareTarget target);

// The price of something that cannot be done: 2^61 - 1 in every field, so that a few of them
// can still be added up without saturating.
[[nodiscard]] CostEstimate impossible_conversion_cost();

// Cycles to pack `elements` row-major elements into the tensor's storage order.
[[nodiscard]] uint64_t row_major_pack_cycles(
    const TensorType& tensor, uint64_t elements,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

}  // namespace vyx::codegen::cost
