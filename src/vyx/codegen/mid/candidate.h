#pragma once

// One way to execute a graph operation, as plan generation offers it to the beam search: a plan
// that computes the result directly, or a matrix product distributed over a parallel-reduction
// grid whose partial sums a reduction step combines.

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::mid {

namespace operator_candidate {
// The plan computes the operation's result.
struct Direct {
  OperatorPlan plan;
  friend bool operator==(const Direct&, const Direct&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Direct& value) {
    return H::combine(std::move(h), value.plan);
  }
};
// `compute` is the blocked GEMM plan that writes one partial sum per inner partition;
// `reduction` says how the partial sums are combined.
struct ParallelGemm {
  OperatorPlan compute;
  ReductionStaging reduction = ReductionStaging::Complete;
  friend bool operator==(const ParallelGemm&, const ParallelGemm&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ParallelGemm& value) {
    return H::combine(std::move(h), value.compute, value.reduction);
  }
};
}  // namespace operator_candidate

struct OperatorCandidate : Variant<operator_candidate::Direct, operator_candidate::ParallelGemm> {
  using Direct = operator_candidate::Direct;
  using ParallelGemm = operator_candidate::ParallelGemm;
  using Variant::Variant;

  // The plan of Direct, the compute plan of ParallelGemm.
  [[nodiscard]] const OperatorPlan& compute() const;
  [[nodiscard]] OperatorPlan& compute_mut();
  // The same kind of candidate with its plan replaced; a ParallelGemm keeps its staging.
  [[nodiscard]] OperatorCandidate with_compute(OperatorPlan compute) const;

  // Whether the candidate runs on these inputs and produces a result of this shape. A Direct
  // plan answers for itself; a ParallelGemm must have a usable grid and a partial-sum tensor,
  // and its compute plan must accept writing that tensor. The reduction staging plays no part.
  [[nodiscard]] bool supports(std::span<const TensorType> inputs, const TensorShape& output) const;
};

void debug_write(DebugOut& out, const OperatorCandidate& candidate);

// Each input's shape in the format its requirement asks for: the operands a candidate's plan
// runs on. Inputs and requirements are paired up to the shorter list.
[[nodiscard]] std::vector<TensorType> required_input_types(
    std::span<const TensorType> inputs, const OperatorRequirements& requirements);

// What a parallel compute plan runs on: the inputs in the formats it requires, the product in
// its output format, and the partial sums it writes instead of the product.
struct ParallelGemmOperands {
  std::vector<TensorType> inputs;
  TensorType product;
  TensorType partial;
};

// None when the plan is not a blocked GEMM, has no physical left input among the paired inputs
// or has no partial-sum tensor.
[[nodiscard]] std::optional<ParallelGemmOperands> parallel_gemm_operands(
    const OperatorPlan& plan, std::span<const TensorType> inputs, const TensorShape& output);

// The grid rule of a parallel candidate, checked so that nothing is divided by zero: a grid with
// rows, columns and at least two inner partitions, over a nonempty result grid it divides, with
// no more result partitions per grid cell than inner partitions.
[[nodiscard]] bool parallel_grid_fits_result(const GemmGrid& grid, const GemmResultGrid& result);

}  // namespace vyx::codegen::mid
