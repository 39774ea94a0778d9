#pragma once

// Operator plan generation: for one graph operation and one concrete set of input types, the
// candidate plans the beam search may apply. Fused attention gets flash and materialized plans
// over heads times query partitions, matrix products get what GEMM planning offers, GELU and
// addition get point-wise plans in flat linear formats and in their anchors' own formats. Every
// candidate that leaves plans_for_operation runs on the given inputs and fits a tile by its own
// memory estimate; a pinned GEMM plan keeps only the candidates it names.
//
// Everything here is pure and reentrant: it runs on pool workers, each on its own branch, so
// nothing is kept between calls and the cost model handed in is the only shared state.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/gemm/parallel.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid {

// The key of the beam search's per-operation plan cache: what generation can see of a branch.
// Only inputs whose layout the operation adopts carry their format, so branches that differ in
// the formats of other inputs share one entry. Ordered field by field, lists lexicographically.
struct PlanCacheKey {
  // The shape of every input, in input order.
  std::vector<TensorShape> input_shapes;
  // Per input: whether it holds (or derives from) a graph parameter. Contiguous bools, so the
  // list that builds the key is also the one plans_for_operation reads; inline room for the
  // three operands of attention, the widest fixed-arity operation.
  absl::InlinedVector<bool, 3> parameter_inputs;
  // (input index, current format) of every input whose layout the operation adopts, by index.
  std::vector<std::pair<std::size_t, TensorFormat>> format_sensitive_inputs;

  friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
  // Spelled out because the flag list only offers == and <, from which the order is derived.
  friend std::strong_ordering operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
};

// The admissible candidates of an operation, with why the others were dropped: what planning
// reports when no candidate remains.
struct OperationPlans {
  std::vector<OperatorCandidate> candidates;
  // The first kernel refusal among the candidates dropped for one (see missing_kernel), in
  // generation order.
  std::optional<kernel::KernelAbiError> missing_kernel;
  // The least peak (`least_sized_peak`) of the candidates that call only kernels the device has
  // but do not fit a tile by their own estimate (`operator_memory_peaks`).
  std::optional<MemoryPeaks> least_memory;
};

// The admissible candidates of `operation` on `inputs` with result shape `output`, in generation
// order: attention candidates, then GEMM or point-wise ones. Each is supported on the inputs,
// calls only kernels that exist and accept its shards, and fits a tile by its own memory
// estimate; when the search domain pins a GEMM plan for this operation, only matching candidates
// remain and one INFO event reports how many. An attention whose heads times key partitions
// exceed the tiles returns nothing at once. `parameter_inputs`, `distributed_result_is_useful`
// and `grouped_output` are handed on to GEMM planning unchanged. Empty when nothing is
// admissible.
[[nodiscard]] OperationPlans operation_plans(
    const Operation& operation, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<gemm::GroupedOutputLayout>& grouped_output);

// The candidates of operation_plans alone.
[[nodiscard]] std::vector<OperatorCandidate> plans_for_operation(
    const Operation& operation, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<gemm::GroupedOutputLayout>& grouped_output);

// The attention candidates of an operation with these options on `inputs`, before any support
// or memory test: one plan per blocking the search domain's strategy allows, flash first, over
// heads times query partitions. Empty when attention does not apply: F16 attention not
// permitted, a causal mask, operands that are not three rank-3 tensors of one nonzero 16-bit
// head count, an explicit scale other than the one the kernels apply, no tile per head, or
// padded extents past 32 bits. None when the key blocks of all heads need more tiles than there
// are: then no plan of the operation can run and generation stops.
[[nodiscard]] std::optional<std::vector<OperatorCandidate>> attention_plans(
    const AttentionOptions& options, std::span<const TensorType> inputs,
    const PipelineConfig& config);

// Point-wise plans: GELU plans without `add`, addition plans with its options. Every input of
// the output's shape whose precision the class permits is an anchor (GELU only anchors on input
// 0); each anchor contributes one plan per flat format (none under the Always streaming policy)
// and one in its own format, with every operand and the output in that format. Repeats are
// dropped; nothing is tested for support or memory.
[[nodiscard]] std::vector<OperatorCandidate> pointwise_plans(const std::optional<AddOptions>& add,
                                                             std::span<const TensorType> inputs,
                                                             const TensorShape& output,
                                                             const PipelineConfig& config);

// The flat (linear ownership) formats a point-wise operation anchored on `anchor` may use, in the
// anchor's precision: per resolved active tile count that no other count beats on both tile
// count and rows split across tiles, in increasing tile count, the row-major linear layout and,
// when the anchor's order keeps a linear column grain that fits the output, the anchor's order
// with linear ownership. Empty when the output has no dimension, an element count past 64 bits
// or one that is not a multiple of the 8-byte group.
[[nodiscard]] std::vector<TensorFormat> pointwise_flat_formats(const TensorType& anchor,
                                                               const TensorShape& output,
                                                               const PipelineConfig& config);

// The first kernel the candidate would call that has no device implementation, or whose size
// rule refuses one of its shards, asked of the kernel rules in this order: the cast of every
// input whose precision differs from the one the plan requires, the operator's own kernel in the
// plan's formats, then, for GELU, that kernel on every tile's output shard (padding included, as
// tile-level lowering calls it). Attention calls only kernels that exist. None when every
// kernel the candidate needs exists and accepts its shards, and always under PlannedKernels::Any.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_kernel(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs,
    const TensorShape& output, PlannedKernels kernels);

// The plan's own memory estimate as peaks, on the inputs' shapes in the formats it requires and
// the output in its output format.
[[nodiscard]] MemoryPeaks operator_memory_peaks(const OperatorPlan& plan,
                                                std::span<const TensorType> inputs,
                                                const TensorShape& output);

// Whether the plan's own memory estimate (`operator_memory_peaks`) fits one tile of the
// configured target under the configured budget and standard reservation.
[[nodiscard]] bool plan_fits_operator_memory(const OperatorPlan& plan,
                                             std::span<const TensorType> inputs,
                                             const TensorShape& output,
                                             const PipelineConfig& config);

// The peak a refusal for memory reports of `peaks`, those of candidates dropped for memory: the
// least by (total, interleaved, standard), the earliest on ties, of those with sizes. A peak
// holding a tensor whose layout does not resolve counts kUnresolvedBytes in the figures it
// enters: it tells that a plan cannot hold its tensors at all, not by how much it missed the
// memory, so it is never reported. None when no peak has sizes.
[[nodiscard]] std::optional<MemoryPeaks> least_sized_peak(std::span<const MemoryPeaks> peaks);

}  // namespace vyx::codegen::mid
