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
#include <span>
#include <utility>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/kernel_spec/spec.h"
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
[[nodiscard]] uint64_t local_copy_cycles(
    uint64_t bytes, uint64_t calls, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// A copy from standard into interleaved memory runs at 6 bytes per cycle after one launch.
[[nodiscard]] uint64_t standard_to_interleaved_copy_cycles(
    uint64_t bytes, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Cycles of one tile kernel run: a matrix-unit call for GEMM kernels that have a price, one
// launch for every other kernel.
[[nodiscard]] uint64_t tile_kernel_cycles(
    const ::vyx::codegen::kernel::TileKernelSpec& kernel,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

// The price of something that cannot be done: 2^61 - 1 in every field, so that a few of them
// can still be added up without saturating.
[[nodiscard]] CostEstimate impossible_conversion_cost();

// Cycles to pack `elements` row-major elements into the tensor's storage order.
[[nodiscard]] uint64_t row_major_pack_cycles(
    const TensorType& tensor, uint64_t elements,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Elements per tile of an output: the even spread and the fullest tile.
struct SpatialOccupancy {
  uint64_t average_work = 0;
  uint64_t critical_work = 0;

  // A layout that does not resolve gives a huge work, which saturates the price.
  [[nodiscard]] static SpatialOccupancy for_output(const TensorType& output);
  // The work that bounds the operator's latency: the fullest tile's.
  [[nodiscard]] uint64_t latency_work() const;

  friend bool operator==(const SpatialOccupancy&, const SpatialOccupancy&) = default;
};

// Elements of the tensor's fullest tile.
[[nodiscard]] uint64_t maximum_shard_elements(const TensorType& tensor);
// The elements of a shard of `bytes` bytes of the tensor's precision, as maximum_shard_elements
// counts them from the largest shard's bytes.
[[nodiscard]] uint64_t shard_elements_of_bytes(uint64_t bytes, const TensorType& tensor);

// Compute cycles of an operator plan on its busiest tile, including the exchange it needs while
// it runs.
[[nodiscard]] uint64_t operator_cycles(
    const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
    std::span<const TensorType> inputs, const TensorType& output,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);
// The same, with the plan's `estimated_operator_exchange` on the same operands already worked
// out as `exchange`: pricing every price of a plan at once works the exchange out once.
[[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                       const OperatorRequirements& requirements,
                                       std::span<const TensorType> inputs, const TensorType& output,
                                       const CostEstimate& exchange, target::HardwareTarget target);

// ---------------------------------------------------------------------------------------------
// Operator exchange

// Per-endpoint traffic of an attention plan and the exchange phases it takes.
struct AttentionTraffic {
  ExchangeEndpointTraffic traffic;
  uint64_t phases = 0;
};

// Present with empty traffic for a dispatch other than attention; absent without a key of rank
// two or more or an output of rank two or more.
[[nodiscard]] std::optional<AttentionTraffic> attention_endpoint_traffic(
    std::span<const TensorType> inputs, const TensorType& output, const OperatorDispatch& dispatch);

// The exchange an operator plan needs while it runs, priced as exchange phases.
[[nodiscard]] CostEstimate estimated_operator_exchange(
    const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
    std::span<const TensorType> inputs, const TensorType& output,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

// ---------------------------------------------------------------------------------------------
// Conversions, casts, reductions and deferred views

// Cycles to unpack a tensor held in a matrix-unit order (TransposedLeft or Output); 0 otherwise.
[[nodiscard]] uint64_t mpu_unpack_cycles(
    const TensorType& tensor, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Cycles to change the precision of the tensor's fullest tile.
[[nodiscard]] uint64_t cast_cycles(const TensorType& input, Precision to,
                                   target::HardwareTarget target = target::HardwareTarget::Vyx21);

// The price of moving a tensor from one layout to another with the strategy: the exchange when
// the tilings cross tiles, plus local copies.
[[nodiscard]] CostEstimate rearrangement_cost(
    const TensorType& source, const TensorType& destination,
    conversion::ConversionStrategy strategy,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Cost and memory of summing the partial results of a parallel-reduction GEMM; all zero for an
// output-stationary plan.
[[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
    const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
    const TensorType& output, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Whether a head-split F16 tensor stored in this order is filled word by word (the matrix unit's
// row-first operand orders), so that heads off word boundaries cost extra words.
[[nodiscard]] bool fills_split_heads_word_by_word(const StorageOrder& order);

// Exchange cycles of filling a head-split F16 tensor word by word (16 elements a fragment), plus
// a fix-up of its padding; only for an even last dimension in a matrix-unit operand order.
[[nodiscard]] std::optional<uint64_t> split_heads_word_fragment_cycles(
    const TensorType& output, target::HardwareTarget target = target::HardwareTarget::Vyx21);

// Exchange cycles of moving head panels from `source` into `destination`, raised in proportion
// to the extra words of heads that do not start on a word boundary.
[[nodiscard]] std::optional<uint64_t> split_head_panel_exchange_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& destination,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

// (cycles, exchange cycles) of a consumer reading a rank-3 producer through a split-last-axis
// view; absent when the view cannot be priced this way.
[[nodiscard]] std::optional<std::pair<uint64_t, uint64_t>> deferred_split_input_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch,
    target::HardwareTarget target = target::HardwareTarget::Vyx21);

}  // namespace vyx::codegen::cost
