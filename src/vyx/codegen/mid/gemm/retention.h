#pragma once

// Precise retention of parallel-reduction GEMM plans. Grid enumeration generates far more
// (compute plan, reduction staging) pairs than the planner's beam can hold. Retention prices
// each pair with the cost model as producing its partial-sum tensor and then reducing it, keeps
// the Pareto-optimal pairs of every group of pairs that later consumers cannot tell apart, and
// returns a ranked selection: the best pair of every group and, up to the requested width, the
// next best pairs overall.
//
// Pure and reentrant: the cost model handed in is the only shared state.

#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/compatibility.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm {

// One generated parallel-reduction plan: the compute plan, which writes the partial sums, and
// how the reduction that follows combines them.
using ParallelGemmVariant = OperatorCandidate::ParallelGemm;

// What a later consumer can observe of a variant: its orientation and reduction staging, the
// format and local staging of every compute input, and the compute output's format. Variants
// with equal records compete with each other; others never do. Ordered field by field.
struct GemmCompatibility {
  GemmOrientation orientation = GemmOrientation::Normal;
  ReductionStaging reduction_staging = ReductionStaging::Complete;
  std::vector<std::pair<FormatCompatibility, LocalOperandStaging>> inputs;
  FormatCompatibility output;

  friend auto operator<=>(const GemmCompatibility&, const GemmCompatibility&) = default;
};

[[nodiscard]] GemmCompatibility gemm_compatibility(GemmOrientation orientation,
                                                   ReductionStaging reduction,
                                                   const OperatorRequirements& requirements);

// The price of one variant and the group it competes in.
struct PricedGemmVariant {
  PlanMetrics<MemoryPeaks> metrics;
  GemmCompatibility compatibility;
};

// Prices `variant` for operands of the shapes of `inputs` in the formats its plan requires and
// a product of shape `output`: the compute step as writing the partial-sum tensor, followed by
// the reduction. None when the plan is not a blocked GEMM, has no physical left input among
// the paired inputs or has no partial-sum tensor.
[[nodiscard]] std::optional<PricedGemmVariant> price_parallel_gemm_variant(
    const ParallelGemmVariant& variant, std::span<const TensorType> inputs,
    const TensorShape& output, const cost::CostModel& costs);

// The retained variants as ParallelGemm candidates in rank order (cycles, then total,
// interleaved and exchange-row memory, ties in generation order): the best of every
// compatibility group, then the best others until `width` are selected. Variants that cannot
// be priced are dropped; the caller passes a width of at least 1.
[[nodiscard]] std::vector<OperatorCandidate> retain_precise_gemm_plans(
    std::vector<ParallelGemmVariant> candidates, std::span<const TensorType> inputs,
    const TensorShape& output, const cost::CostModel& costs, std::size_t width);

}  // namespace vyx::codegen::mid::gemm
