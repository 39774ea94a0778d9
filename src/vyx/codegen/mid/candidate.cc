/*
 * Answers whether a candidate can run on given input types and yield a given result shape, and
 * reaches or replaces the plan inside it. A direct candidate hands the question to its own plan. A
 * parallel product goes through three stages: the grid rule, then the derivation of input, product
 * and partial-sum types, then validation of a copy of the compute plan altered to write the
 * partial sums. A failure at one stage ends the check with false.
 */
#include "vyx/codegen/mid/candidate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/mid/gemm/partial_tensor.h"

namespace vyx::codegen::mid {

std::vector<TensorType> required_input_types(std::span<const TensorType> inputs,
                                             const OperatorRequirements& requirements) {
  // Surplus entries on either side are dropped without an error, so a caller that needs a
  // particular operand must check the length of the result, as parallel_gemm_operands does.
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  std::vector<TensorType> required;
  required.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i)
    required.emplace_back(inputs[i].shape, requirements.inputs[i].format);
  return required;
}

std::optional<ParallelGemmOperands> parallel_gemm_operands(const OperatorPlan& plan,
                                                           std::span<const TensorType> inputs,
                                                           const TensorShape& output) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr)
    return std::nullopt;
  std::vector<TensorType> required = required_input_types(inputs, plan.requirements);
  TensorType product(output, plan.requirements.output.format);
  const std::size_t left = physical_left_input(blocked->plan.geometry.orientation);
  // The index is compared with the paired list, not with `inputs`, because `required` is what gets
  // indexed next.
  if (left >= required.size())
    return std::nullopt;
  std::optional<TensorType> partial =
      gemm::parallel_partial_tensor(blocked->plan, required[left], product);
  if (!partial.has_value())
    return std::nullopt;
  return ParallelGemmOperands{std::move(required), std::move(product), std::move(*partial)};
}

namespace {

bool parallel_gemm_supported(const OperatorCandidate::ParallelGemm& candidate,
                             std::span<const TensorType> inputs, const TensorShape& output) {
  const auto* blocked = candidate.compute.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr)
    return false;
  const GemmGeometry& geometry = blocked->plan.geometry;
  const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
  // The grid rule runs before the operand types are derived, so a grid with zero rows or columns
  // never reaches that step.
  if (parallel == nullptr || !parallel_grid_fits_result(parallel->grid, geometry.result))
    return false;

  std::optional<ParallelGemmOperands> operands =
      parallel_gemm_operands(candidate.compute, inputs, output);
  if (!operands.has_value())
    return false;

  // The compute step writes the partial sums, one grid cell per result partition.
  OperatorPlan rewritten = candidate.compute;
  // The edits go to a copy, so the candidate keeps its product format and result grid. Format and
  // grid change together: with a 2 × 2 × 4 grid over a 4 × 4 result, the copy has a 2 × 2 result
  // grid.
  rewritten.requirements.output.format = operands->partial.format;
  std::get<OperatorDispatch::BlockedGemm>(rewritten.dispatch).plan.geometry.result =
      GemmResultGrid{parallel->grid.rows, parallel->grid.columns};
  return rewritten.validate(operands->inputs, operands->partial).has_value();
}

}  // namespace

const OperatorPlan& OperatorCandidate::compute() const {
  if (const auto* direct = get_if<Direct>())
    return direct->plan;
  return std::get<ParallelGemm>(*this).compute;
}

OperatorPlan& OperatorCandidate::compute_mut() {
  // The cast is sound because this method is non-const, so the object may be modified; it leaves
  // the choice of variant to compute() alone.
  return const_cast<OperatorPlan&>(std::as_const(*this).compute());
}

OperatorCandidate OperatorCandidate::with_compute(OperatorPlan compute) const {
  if (const auto* parallel = get_if<ParallelGemm>())
    return ParallelGemm{std::move(compute), parallel->reduction};
  return Direct{std::move(compute)};
}

bool OperatorCandidate::supports(std::span<const TensorType> inputs,
                                 const TensorShape& output) const {
  if (const auto* direct = get_if<Direct>())
    return direct->plan.supports(inputs, output);
  return parallel_gemm_supported(std::get<ParallelGemm>(*this), inputs, output);
}

bool parallel_grid_fits_result(const GemmGrid& grid, const GemmResultGrid& result) {
  if (grid.rows == 0 || grid.columns == 0 || grid.inner < 2 || result.rows == 0 ||
      result.columns == 0)
    return false;
  // The zero checks above must come first, since a remainder by zero is undefined. Past this line
  // both quotients are exact and at least 1.
  if (result.rows % grid.rows != 0 || result.columns % grid.columns != 0)
    return false;
  // Two 16-bit quotients multiply beyond 16 bits; 32 bits hold any product.
  const uint32_t per_cell = uint32_t{static_cast<uint16_t>(result.rows / grid.rows)} *
                            uint32_t{static_cast<uint16_t>(result.columns / grid.columns)};
  // A 4 × 4 result on 2 × 2 cells gives 2 × 2 = 4 partitions per cell, which fits 4 inner
  // partitions but not 3.
  return per_cell <= grid.inner;
}

void debug_write(DebugOut& out, const OperatorCandidate& candidate) {
  if (const auto* parallel = candidate.get_if<OperatorCandidate::ParallelGemm>()) {
    DebugRecord(out, "ParallelGemm")
        .field("compute", parallel->compute)
        .field("reduction", parallel->reduction);
  } else {
    DebugTuple(out, "Direct").item(candidate.get_if<OperatorCandidate::Direct>()->plan);
  }
}

}  // namespace vyx::codegen::mid
