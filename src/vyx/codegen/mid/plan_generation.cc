#include "vyx/codegen/mid/plan_generation.h"

namespace vyx::codegen::mid {

std::vector<OperatorCandidate> plans_for_operation(
    const Operation& /*operation*/, std::span<const TensorType> /*inputs*/,
    std::span<const bool> /*parameter_inputs*/, const TensorShape& /*output*/,
    const PipelineConfig& /*config*/, const cost::CostModel& /*costs*/,
    bool /*distributed_result_is_useful*/,
    const std::optional<gemm::GroupedOutputLayout>& /*grouped_output*/) {
  return {};
}

std::vector<OperatorCandidate> pointwise_plans(const std::optional<AddOptions>& /*add*/,
                                               std::span<const TensorType> /*inputs*/,
                                               const TensorShape& /*output*/,
                                               const PipelineConfig& /*config*/) {
  return {};
}

std::vector<TensorFormat> pointwise_flat_formats(const TensorType& /*anchor*/,
                                                 const TensorShape& /*output*/,
                                                 const PipelineConfig& /*config*/) {
  return {};
}

bool plan_fits_operator_memory(const OperatorPlan& /*plan*/, std::span<const TensorType> /*inputs*/,
                               const TensorShape& /*output*/, const PipelineConfig& /*config*/) {
  return false;
}

}  // namespace vyx::codegen::mid
