// Compute cycles of operator plans: point-wise work, the blocked GEMM model and attention.

#include <variant>

#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/kernel_detail.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

using kernel_detail::last_dimension;
using kernel_detail::row_dimension;
using resources::average_shard_bytes;
using resources::gemm_exchange_phase_count;
using resources::gemm_requires_panel_repacking;
using resources::gemm_uses_panel_buffer;
using resources::maximum_axis_shard_extent;
using resources::maximum_shard_bytes;

namespace {

// GELU costs this many cycles per element on the busiest tile.
constexpr uint64_t kGeluCyclesPerElement = 10;
// Addition handles this many elements per cycle.
constexpr uint64_t kAddElementsPerCycle = 16;
// Attention: multiply-adds per cycle, and kernel calls per block (scores, softmax, merge, output).
constexpr uint64_t kAttentionMacsPerCycle = 128;
constexpr uint64_t kAttentionCallsPerBlock = 4;

// Multiply-adds per cycle of the GEMM arithmetic estimate.
uint64_t gemm_arithmetic_rate(Precision multiply) {
  switch (multiply.kind()) {
    case Precision::Kind::F8E4M3:
      return 256;
    case Precision::Kind::F16:
      return 128;
    case Precision::Kind::F32:
      return 32;
  }
  return 32;
}

// The dimension of `shape` named by `axis`, or none when the axis does not resolve.
std::optional<uint64_t> axis_dimension(const TensorShape& shape, TensorAxis axis) {
  const auto index = axis.resolve(shape.rank());
  if (!index)
    return std::nullopt;
  return shape[*index];
}

// The last dimension of an input, or 1 for a missing input or a rank-0 shape.
uint64_t input_width(std::span<const TensorType> inputs, std::size_t index) {
  if (index >= inputs.size())
    return 1;
  return last_dimension(inputs[index].shape).value_or(1);
}

// The number of reduction partitions of a right operand: the partitions of its inner axis
// (the last axis of a transposed blocked matrix, else the second-to-last). A tiling of 0
// partitions counts as one.
uint64_t right_k_partitions(const TensorType& right) {
  const BlockedOrder* blocked = right.format.layout.order.blocked();
  const TensorAxis axis = blocked != nullptr && blocked->is_transposed_matrix()
                              ? TensorAxis::FromEnd(1)
                              : TensorAxis::FromEnd(2);
  return std::max<uint64_t>(right.format.layout.tiling.axis_partitions(axis), 1);
}

template <class Exchange>
uint64_t gemm_operator_cycles(const BlockedGemmPlan& plan, const OperatorDispatch& dispatch,
                              const OperatorRequirements& requirements,
                              std::span<const TensorType> inputs, const TensorType& output,
                              uint64_t work, const Exchange& exchange_cycles,
                              target::HardwareTarget target) {
  const target::HardwareCosts& costs = target.costs();
  const GemmGeometry& geometry = plan.geometry;
  const std::size_t left = physical_left_input(geometry.orientation);
  const std::size_t right = physical_right_input(geometry.orientation);
  VYX_ASSERT(left < inputs.size(), "GEMM plan priced without its physical left operand");
  const Precision multiply = inputs[left].format.precision;

  const auto resolved_left = inputs[left].format.layout.resolve(inputs[left].shape);
  const TensorShape& left_shape =
      resolved_left ? resolved_left->padded_shape() : inputs[left].shape;
  const uint64_t k = axis_dimension(left_shape, column_axis(geometry.orientation)).value_or(1);

  // Zero divisors of a malformed plan: no formula applies, so the plan cannot be priced.
  const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (geometry.block.inner == 0 || geometry.block.output_columns == 0 ||
      (parallel != nullptr && parallel->grid.inner == 0))
    return kCannotBePriced;
  const uint64_t k_tile = parallel != nullptr ? div_ceil<uint64_t>(k, parallel->grid.inner) : k;
  const uint64_t rate = gemm_arithmetic_rate(multiply);

  // An output of too low a rank for the column axis is measured along its first dimension.
  const auto output_column_axis = column_axis(geometry.orientation).resolve(output.shape.rank());
  const uint64_t columns_per_tile = maximum_axis_shard_extent(
      output, output_column_axis ? static_cast<std::size_t>(*output_column_axis) : 0);

  uint64_t batch = 1;
  const StorageOrder& output_order = output.format.layout.order;
  if (!output_order.is_native(NativeKernelOrder::Left) &&
      !output_order.is_native(NativeKernelOrder::Output)) {
    for (std::size_t d = 0; d + 2 < output.shape.rank(); ++d)
      batch = saturating_mul(batch, maximum_axis_shard_extent(output, d));
    batch = std::max<uint64_t>(batch, 1);
  }
  const uint64_t per_matrix = div_ceil(work, batch);
  const uint64_t arithmetic = div_ceil(saturating_mul(saturating_mul(per_matrix, 2), k_tile), rate);

  const TensorType* r = right < inputs.size() ? &inputs[right] : nullptr;
  const uint64_t right_bytes =
      r != nullptr
          ? saturating_mul(saturating_mul(columns_per_tile, k_tile), r->format.precision.bytes())
          : kCannotBePriced;
  const bool right_interleaved =
      r != nullptr && r->format.layout.memory_class == MemoryClass::Interleaved;
  const bool panel = r != nullptr && r->format.precision == Precision::F16 &&
                     gemm_uses_panel_buffer(dispatch, *r, output);
  const LocalOperandStaging staging = right < requirements.inputs.size()
                                          ? requirements.inputs[right].local_staging
                                          : LocalOperandStaging(LocalOperandStaging::Direct{});
  const bool staged_local = panel && staging.stages_local();
  const bool streamed = panel && staging.memory_class() == MemoryClass::Interleaved &&
                        !staging.stages_local() &&
                        r->format.layout.memory_class == MemoryClass::Standard &&
                        r->format.layout.order.kind() == StorageOrder::Kind::Blocked;

  uint64_t right_load = 0;
  uint64_t streamed_extra = 0;
  if (streamed) {
    const uint64_t share = div_ceil(right_bytes, right_k_partitions(*r));
    right_load =
        saturating_add(div_ceil(share, costs.standard_load_bytes_per_cycle),
                       div_ceil(right_bytes - share, costs.interleaved_load_bytes_per_cycle));
    const uint64_t standard = div_ceil(share, costs.standard_load_bytes_per_cycle);
    const uint64_t interleaved = div_ceil(share, costs.interleaved_load_bytes_per_cycle);
    streamed_extra = saturating_mul(standard > interleaved ? standard - interleaved : 0,
                                    gemm_exchange_phase_count(dispatch, inputs, output));
  } else {
    const bool fast =
        right_interleaved || (panel && staging.memory_class() == MemoryClass::Interleaved);
    right_load = div_ceil(right_bytes, fast ? costs.interleaved_load_bytes_per_cycle
                                            : costs.standard_load_bytes_per_cycle);
  }

  uint64_t repack = 0;
  if (r != nullptr && r->format.precision == Precision::F16 &&
      gemm_requires_panel_repacking(dispatch, *r, output))
    repack = div_ceil(saturating_mul(right_bytes, 2), costs.local_copy_bytes_per_cycle);

  uint64_t staging_copy = 0;
  if (staged_local) {
    staging_copy = staging.memory_class() == MemoryClass::Interleaved
                       ? standard_to_interleaved_copy_cycles(right_bytes, target)
                       : div_ceil(saturating_mul(right_bytes, 2), costs.local_copy_bytes_per_cycle);
  }

  const uint64_t exchange = exchange_cycles();
  const uint64_t launches = saturating_mul(
      saturating_mul(div_ceil(saturating_mul(div_ceil<uint64_t>(k_tile, geometry.block.inner),
                                             columns_per_tile),
                              uint64_t{geometry.block.output_columns}),
                     batch),
      costs.kernel_launch_cycles);
  const auto mpu = mpu_kernel_cycles(multiply, dispatch, r, staged_local, per_matrix,
                                     columns_per_tile, k_tile, target);
  const uint64_t core = mpu ? saturating_mul(*mpu, batch)
                            : saturating_add(std::max(arithmetic, right_load), launches);
  return saturating_add(saturating_add(saturating_add(core, streamed_extra), repack),
                        saturating_add(staging_copy, exchange));
}

template <class Exchange>
uint64_t attention_operator_cycles(const AttentionPlan& plan, std::span<const TensorType> inputs,
                                   uint64_t work, const Exchange& exchange_cycles,
                                   target::HardwareTarget target) {
  const uint64_t kernel_launch = target.costs().kernel_launch_cycles;
  const uint64_t query_width = input_width(inputs, 0);
  const uint64_t key_rows =
      inputs.size() > 1 && inputs[1].shape.rank() > 0 ? row_dimension(inputs[1].shape) : 1;
  const uint64_t value_width = input_width(inputs, 2);
  // Heads and query blocks run side by side on the output's tiles, so the fullest tile's rows set
  // the time, as for every other operator.
  const uint64_t rows = div_ceil(work, std::max<uint64_t>(value_width, 1));
  const uint64_t arithmetic = div_ceil(
      saturating_mul(
          saturating_mul(saturating_mul(rows, key_rows), saturating_add(query_width, value_width)),
          2),
      kAttentionMacsPerCycle);
  const uint64_t exchange = exchange_cycles();
  uint64_t calls = kAttentionCallsPerBlock;
  if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>()) {
    if (flash->key_rows == 0)
      return kCannotBePriced;
    calls = saturating_mul(div_ceil<uint64_t>(key_rows, flash->key_rows), kAttentionCallsPerBlock);
  }
  return saturating_add(saturating_add(arithmetic, saturating_mul(calls, kernel_launch)), exchange);
}

}  // namespace

SpatialOccupancy SpatialOccupancy::for_output(const TensorType& output) {
  const uint64_t bytes = output.format.precision.bytes();
  return SpatialOccupancy{.average_work = div_ceil(average_shard_bytes(output), bytes),
                          .critical_work = div_ceil(maximum_shard_bytes(output), bytes)};
}

uint64_t SpatialOccupancy::latency_work() const {
  VYX_ASSERT(average_work <= critical_work,
             "assertion failed: self.average_work <= self.critical_work");
  return critical_work;
}

uint64_t maximum_shard_elements(const TensorType& tensor) {
  return shard_elements_of_bytes(maximum_shard_bytes(tensor), tensor);
}

uint64_t shard_elements_of_bytes(uint64_t bytes, const TensorType& tensor) {
  return div_ceil(bytes, std::max<uint64_t>(tensor.format.precision.bytes(), 1));
}

namespace {

// `operator_cycles`, with the cycles of the operator's own exchange from `exchange_cycles`,
// asked only by the plans whose compute waits on it.
template <class Exchange>
uint64_t cycles_with_exchange(const OperatorDispatch& dispatch,
                              const OperatorRequirements& requirements,
                              std::span<const TensorType> inputs, const TensorType& output,
                              const Exchange& exchange_cycles, target::HardwareTarget target) {
  const uint64_t kernel_launch = target.costs().kernel_launch_cycles;
  const uint64_t work = SpatialOccupancy::for_output(output).latency_work();
  return std::visit(
      [&](const auto& d) -> uint64_t {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, OperatorDispatch::Gelu>) {
          return saturating_add(saturating_mul(work, kGeluCyclesPerElement), kernel_launch);
        } else if constexpr (std::is_same_v<D, OperatorDispatch::Add>) {
          return saturating_add(div_ceil(work, kAddElementsPerCycle), kernel_launch);
        } else if constexpr (std::is_same_v<D, OperatorDispatch::BlockedGemm>) {
          return gemm_operator_cycles(d.plan, dispatch, requirements, inputs, output, work,
                                      exchange_cycles, target);
        } else {
          return attention_operator_cycles(d.plan, inputs, work, exchange_cycles, target);
        }
      },
      static_cast<const OperatorDispatch::variant&>(dispatch));
}

}  // namespace

uint64_t operator_cycles(const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
                         std::span<const TensorType> inputs, const TensorType& output,
                         target::HardwareTarget target) {
  return cycles_with_exchange(
      dispatch, requirements, inputs, output,
      [&] {
        return estimated_operator_exchange(dispatch, requirements, inputs, output, target).cycles;
      },
      target);
}

uint64_t operator_cycles(const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
                         std::span<const TensorType> inputs, const TensorType& output,
                         const CostEstimate& exchange, target::HardwareTarget target) {
  return cycles_with_exchange(
      dispatch, requirements, inputs, output, [&] { return exchange.cycles; }, target);
}

}  // namespace vyx::codegen::cost
