// Compute cycles of operator plans: point-wise work, the blocked GEMM model and attention.

#include <algorithm>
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

// The sizes attention is priced from.
struct AttentionSizes {
  uint64_t query_width = 0;
  uint64_t key_rows = 0;
  uint64_t value_width = 0;
};

// The graph builder gives attention exactly a query, a key and a value, each of rank at least
// two, so any other operand list is a broken plan rather than something to price.
AttentionSizes attention_sizes(std::span<const TensorType> inputs) {
  VYX_ASSERT(inputs.size() == 3 &&
                 std::ranges::all_of(
                     inputs, [](const TensorType& input) { return input.shape.rank() >= 2; }),
             "attention is priced only with a query, key and value of rank at least two, as "
             "the graph builder accepts it");
  return AttentionSizes{.query_width = *last_dimension(inputs[0].shape),
                        .key_rows = row_dimension(inputs[1].shape),
                        .value_width = *last_dimension(inputs[2].shape)};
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

// The sizes one tile's share of a GEMM is priced from.
struct GemmTileShare {
  // The reduction length the tile runs: all of K, or its part of a parallel reduction.
  uint64_t k_tile = 0;
  // Output columns of the fullest tile.
  uint64_t columns_per_tile = 0;
  // Matrices the tile computes one after another, and the output elements of each.
  uint64_t batch = 1;
  uint64_t per_matrix = 0;
};

// K as the physical left operand stores it, padding included; none when its layout does not
// resolve, which leaves the plan without a price. The graph builder refuses GEMM operands of
// rank below two, so the column axis always exists.
std::optional<uint64_t> padded_inner_dimension(const TensorType& left,
                                               GemmOrientation orientation) {
  const auto resolved = left.format.layout.resolve(left.shape);
  if (!resolved)
    return std::nullopt;
  const auto index = column_axis(orientation).resolve(resolved->padded_shape().rank());
  VYX_ASSERT(index.has_value(),
             "a GEMM operand has rank at least two, as the graph builder accepts it");
  return resolved->padded_shape()[*index];
}

// Matrices of a batched output that one tile computes in turn; 1 for the matrix-unit orders,
// whose kernels take the batch in one call.
uint64_t gemm_batch(const TensorType& output) {
  const StorageOrder& order = output.format.layout.order;
  if (order.is_native(NativeKernelOrder::Left) || order.is_native(NativeKernelOrder::Output))
    return 1;
  uint64_t batch = 1;
  for (std::size_t d = 0; d + 2 < output.shape.rank(); ++d)
    batch = saturating_mul(batch, maximum_axis_shard_extent(output, d));
  return std::max<uint64_t>(batch, 1);
}

// The tile's share of the GEMM; none when the plan cannot be priced (a zero divisor of a
// malformed plan, or a left operand whose layout does not resolve).
std::optional<GemmTileShare> gemm_tile_share(const GemmGeometry& geometry, const TensorType& left,
                                             const TensorType& output, uint64_t work) {
  const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (geometry.block.inner == 0 || geometry.block.output_columns == 0 ||
      (parallel != nullptr && parallel->grid.inner == 0))
    return std::nullopt;
  const auto k = padded_inner_dimension(left, geometry.orientation);
  if (!k)
    return std::nullopt;
  GemmTileShare share;
  share.k_tile = parallel != nullptr ? div_ceil<uint64_t>(*k, parallel->grid.inner) : *k;
  // An output of too low a rank for the column axis is measured along its first dimension.
  const auto column = column_axis(geometry.orientation).resolve(output.shape.rank());
  share.columns_per_tile =
      maximum_axis_shard_extent(output, column ? static_cast<std::size_t>(*column) : 0);
  share.batch = gemm_batch(output);
  share.per_matrix = div_ceil(work, share.batch);
  return share;
}

// How the right operand reaches the kernel, decided once from its format and staging.
struct RightOperandPath {
  // None when the plan lacks the operand, which leaves its traffic unknown.
  const TensorType* tensor = nullptr;
  LocalOperandStaging staging;
  // F16 weights read through the panel buffer.
  bool panel = false;
  // Copied into a local staging buffer before the kernels run.
  bool staged_local = false;
  // Block-major weights in standard memory streamed through interleaved memory without a
  // local copy: each inner partition's share loads at the standard rate.
  bool streamed = false;
  // Loaded at the interleaved rate.
  bool interleaved_load = false;
  // F16 weights repacked into panels.
  bool repacked = false;
};

RightOperandPath right_operand_path(const OperatorDispatch& dispatch,
                                    const OperatorRequirements& requirements,
                                    std::span<const TensorType> inputs, const TensorType& output,
                                    std::size_t right) {
  RightOperandPath path;
  if (right < requirements.inputs.size())
    path.staging = requirements.inputs[right].local_staging;
  if (right >= inputs.size())
    return path;
  const TensorType& r = inputs[right];
  const Layout& layout = r.format.layout;
  const bool f16 = r.format.precision == Precision::F16;
  const bool interleaved_staging = path.staging.memory_class() == MemoryClass::Interleaved;
  path.tensor = &r;
  path.panel = f16 && gemm_uses_panel_buffer(dispatch, r, output);
  path.staged_local = path.panel && path.staging.stages_local();
  path.streamed = path.panel && interleaved_staging && !path.staging.stages_local() &&
                  layout.memory_class == MemoryClass::Standard &&
                  layout.order.kind() == StorageOrder::Kind::Blocked;
  path.interleaved_load =
      layout.memory_class == MemoryClass::Interleaved || (path.panel && interleaved_staging);
  path.repacked = f16 && gemm_requires_panel_repacking(dispatch, r, output);
  return path;
}

// The cycles of loading the right operand's share, and what streaming adds once per exchange
// phase.
struct RightLoad {
  uint64_t cycles = 0;
  uint64_t streamed_extra = 0;
};

RightLoad right_load_cycles(const RightOperandPath& path, uint64_t bytes,
                            const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                            const TensorType& output, const target::HardwareCosts& costs) {
  if (!path.streamed) {
    return RightLoad{.cycles = div_ceil(bytes, path.interleaved_load
                                                   ? costs.interleaved_load_bytes_per_cycle
                                                   : costs.standard_load_bytes_per_cycle)};
  }
  const uint64_t share = div_ceil(bytes, right_k_partitions(*path.tensor));
  const uint64_t standard = div_ceil(share, costs.standard_load_bytes_per_cycle);
  const uint64_t interleaved = div_ceil(share, costs.interleaved_load_bytes_per_cycle);
  return RightLoad{
      .cycles =
          saturating_add(standard, div_ceil(bytes - share, costs.interleaved_load_bytes_per_cycle)),
      .streamed_extra = saturating_mul(standard > interleaved ? standard - interleaved : 0,
                                       gemm_exchange_phase_count(dispatch, inputs, output))};
}

// Local copies of the right operand's share: its repacking into panels and its staging copy.
uint64_t right_copy_cycles(const RightOperandPath& path, uint64_t bytes,
                           target::HardwareTarget target) {
  const uint64_t local_copy =
      div_ceil(saturating_mul(bytes, 2), target.costs().local_copy_bytes_per_cycle);
  const uint64_t repack = path.repacked ? local_copy : 0;
  uint64_t staging = 0;
  if (path.staged_local) {
    staging = path.staging.memory_class() == MemoryClass::Interleaved
                  ? standard_to_interleaved_copy_cycles(bytes, target)
                  : local_copy;
  }
  return saturating_add(repack, staging);
}

// Kernel launches of the fallback loop: one per inner block and output column block of every
// matrix.
uint64_t gemm_launch_cycles(const GemmBlockShape& block, const GemmTileShare& share,
                            const target::HardwareCosts& costs) {
  const uint64_t inner_steps = div_ceil<uint64_t>(share.k_tile, block.inner);
  const uint64_t calls =
      div_ceil(saturating_mul(inner_steps, share.columns_per_tile), uint64_t{block.output_columns});
  return saturating_mul(saturating_mul(calls, share.batch), costs.kernel_launch_cycles);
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
  VYX_ASSERT(left < inputs.size(), "GEMM plan priced without its physical left operand");
  const Precision multiply = inputs[left].format.precision;
  const auto share = gemm_tile_share(geometry, inputs[left], output, work);
  if (!share)
    return kCannotBePriced;

  const RightOperandPath right = right_operand_path(dispatch, requirements, inputs, output,
                                                    physical_right_input(geometry.orientation));
  const uint64_t right_bytes =
      right.tensor != nullptr
          ? saturating_mul(saturating_mul(share->columns_per_tile, share->k_tile),
                           right.tensor->format.precision.bytes())
          : kCannotBePriced;
  const RightLoad load = right_load_cycles(right, right_bytes, dispatch, inputs, output, costs);
  const uint64_t exchange = exchange_cycles();

  const auto mpu =
      mpu_kernel_cycles(multiply, dispatch, right.tensor, right.staged_local, share->per_matrix,
                        share->columns_per_tile, share->k_tile, target);
  const uint64_t arithmetic =
      div_ceil(saturating_mul(saturating_mul(share->per_matrix, 2), share->k_tile),
               gemm_arithmetic_rate(multiply));
  const uint64_t core = mpu ? saturating_mul(*mpu, share->batch)
                            : saturating_add(std::max(arithmetic, load.cycles),
                                             gemm_launch_cycles(geometry.block, *share, costs));
  return saturating_add(saturating_add(core, load.streamed_extra),
                        saturating_add(right_copy_cycles(right, right_bytes, target), exchange));
}

template <class Exchange>
uint64_t attention_operator_cycles(const AttentionPlan& plan, std::span<const TensorType> inputs,
                                   uint64_t work, const Exchange& exchange_cycles,
                                   target::HardwareTarget target) {
  const uint64_t kernel_launch = target.costs().kernel_launch_cycles;
  const auto [query_width, key_rows, value_width] = attention_sizes(inputs);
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
