/*
 * Prices single pieces of tile work in cycles: matrix-unit calls, local copies and packing into a
 * storage order. gemm_call_cycles holds the matrix-unit formula; mpu_kernel_cycles multiplies it
 * by the number of calls a blocked plan makes, and tile_kernel_cycles applies it to one kernel
 * spec. Where the formula has no price, mpu_kernel_cycles passes the absence on and
 * tile_kernel_cycles falls back to a launch. The functions share no state, so they can be called
 * in any order.
 */
#include "vyx/codegen/cost/kernel.h"

#include <variant>

#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

namespace {

// The inner block counts in whole groups of this many reduction elements, and a matrix-unit
// block must be a multiple of it.
constexpr uint64_t kMpuInnerGroup = 16;
// Rows and column groups of one call are processed four at a time.
constexpr uint64_t kMpuLanes = 4;
// Bytes per cycle of a copy from standard into interleaved memory.
constexpr uint64_t kStandardToInterleavedBytesPerCycle = 6;

}  // namespace

// One inner group costs ceil(columns × row factor / 4) plus ceil(column groups × group cycles /
// 4). For F16 with an inner block of 64, 32 columns and 10 rows, the first term is 80 and is paid
// 64 / 16 = 4 times, giving 320 before the second term and the call overhead.
std::optional<uint64_t> gemm_call_cycles(Precision multiply, GemmWeightLoad weights,
                                         uint64_t inner_block, uint64_t output_columns,
                                         uint64_t rows, target::HardwareTarget target) {
  const target::HardwareCosts& costs = target.costs();
  const uint64_t column_groups = div_ceil(output_columns, costs.mpu_column_group_width);
  uint64_t row_factor = 0;
  uint64_t group_cycles = 0;
  switch (multiply.kind()) {
    case Precision::Kind::F8E4M3:
      return std::nullopt;
    case Precision::Kind::F16:
      row_factor = rows;
      group_cycles = weights == GemmWeightLoad::Interleaved
                         ? costs.mpu_interleaved_column_group_cycles
                         : costs.mpu_standard_column_group_cycles;
      break;
    // The factor 4 cancels the division by kMpuLanes below, so 16 columns and 3 rows cost 48 here
    // against 12 for F16. `weights` is not read in this case.
    case Precision::Kind::F32:
      // F32 runs four passes per row and always loads its weights at the standard rate twice.
      row_factor = saturating_mul(rows, 4);
      group_cycles = saturating_mul(costs.mpu_standard_column_group_cycles, 2);
      break;
  }
  const uint64_t per_inner_group =
      saturating_add(div_ceil(saturating_mul(output_columns, row_factor), kMpuLanes),
                     div_ceil(saturating_mul(column_groups, group_cycles), kMpuLanes));
  // The division truncates: an inner block of 40 would count as 2 groups. mpu_kernel_cycles
  // rejects such blocks before calling, while tile_kernel_cycles passes on the block it is given.
  return saturating_add(costs.mpu_call_cycles,
                        saturating_mul(inner_block / kMpuInnerGroup, per_inner_group));
}

std::optional<uint64_t> mpu_kernel_cycles(Precision multiply, const OperatorDispatch& dispatch,
                                          const TensorType* right, bool staged_local_weights,
                                          uint64_t output_elements_per_tile,
                                          uint64_t output_columns_per_tile, uint64_t k,
                                          target::HardwareTarget target) {
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr)
    return std::nullopt;
  const uint64_t inner = gemm->plan.geometry.block.inner;
  const uint64_t column_block = gemm->plan.geometry.block.output_columns;
  const uint64_t group_width = target.costs().mpu_column_group_width;
  // Zero needs its own tests because 0 % 16 is 0 and would pass as a multiple, then reach the
  // divisions below. The group width is tested before it is used as a divisor.
  if (inner == 0 || column_block == 0 || output_columns_per_tile == 0 ||
      inner % kMpuInnerGroup != 0 || group_width == 0 || column_block % group_width != 0)
    return std::nullopt;

  const uint64_t rows = div_ceil(output_elements_per_tile, output_columns_per_tile);
  // Staged weights count as interleaved whatever `right` says; without staging, a null `right` is
  // priced at the standard rate.
  const bool interleaved_weights =
      staged_local_weights ||
      (right != nullptr && right->format.layout.memory_class == MemoryClass::Interleaved);
  const auto call = gemm_call_cycles(
      multiply, interleaved_weights ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard, inner,
      column_block, rows, target);
  if (!call)
    return std::nullopt;
  // A partly filled last call is charged in full: k = 100 with inner = 64 and 40 columns with a
  // column block of 32 make 2 × 2 = 4 full calls.
  return saturating_mul(
      saturating_mul(div_ceil(k, inner), div_ceil(output_columns_per_tile, column_block)), *call);
}

uint64_t tile_kernel_cycles(const ::vyx::codegen::kernel::TileKernelSpec& kernel,
                            target::HardwareTarget target) {
  using Gemm = ::vyx::codegen::kernel::TileKernelSpec::Gemm;
  if (const Gemm* gemm = kernel.get_if<Gemm>()) {
    if (const auto cycles = gemm_call_cycles(gemm->multiply, gemm->weights, gemm->inner_block,
                                             gemm->output_columns, gemm->rows, target))
      return *cycles;
  }
  return target.costs().kernel_launch_cycles;
}

CostEstimate impossible_conversion_cost() {
  // This is 2^61 - 1, so eight of them still fit in 64 bits and a ninth saturates.
  constexpr uint64_t kImpossible = std::numeric_limits<uint64_t>::max() >> 3;
  return CostEstimate{.cycles = kImpossible,
                      .exchange_cycles = kImpossible,
                      .exchange_footprint = ExchangeFootprint{
                          .phases = kImpossible, .maximum_transfer_chunks_per_tile = kImpossible}};
}

// Zero bytes with zero calls cost nothing, which rearrangement_cost uses when a crossing
// conversion keeps its storage order.
uint64_t local_copy_cycles(uint64_t bytes, uint64_t calls, target::HardwareTarget target) {
  const target::HardwareCosts& costs = target.costs();
  return saturating_add(div_ceil(bytes, costs.local_copy_bytes_per_cycle),
                        saturating_mul(calls, costs.local_copy_call_cycles));
}

uint64_t standard_to_interleaved_copy_cycles(uint64_t bytes, target::HardwareTarget target) {
  return saturating_add(div_ceil(bytes, kStandardToInterleavedBytesPerCycle),
                        target.costs().kernel_launch_cycles);
}

uint64_t row_major_pack_cycles(const TensorType& tensor, uint64_t elements,
                               target::HardwareTarget target) {
  const target::HardwareCosts& costs = target.costs();
  const StorageOrder& order = tensor.format.layout.order;
  if (order.kind() == StorageOrder::Kind::Linear)
    return 0;
  const BlockedOrder* blocked = order.blocked();
  // is_matrix() is tested before the block shape is compared. Blocked orders of another shape fall
  // through to the indexed rate below.
  if (blocked != nullptr && blocked->is_matrix() &&
      blocked->block_shape == std::array<uint16_t, 2>{64, 16}) {
    // The block-major packer has a fixed start-up instead of a kernel launch.
    return saturating_add(saturating_mul(elements, costs.block_major_pack_cycles_per_element),
                          costs.block_major_pack_startup_cycles);
  }
  uint64_t per_element = costs.indexed_f16_transform_cycles_per_element;
  if (order.is_native(NativeKernelOrder::Left))
    per_element = costs.mpu_left_pack_cycles_per_element;
  else if (order.is_native(NativeKernelOrder::TransposedRight))
    per_element = costs.contiguous_panel_pack_cycles_per_element;
  return saturating_add(saturating_mul(elements, per_element), costs.kernel_launch_cycles);
}

}  // namespace vyx::codegen::cost
