#include "vyx/codegen/mid/plan_application.h"

namespace vyx::codegen::mid {

MidValueId ensure_format(MidValueId value, const TensorFormat&, OperandMaterialization, OperationId,
                         const cost::CostModel&, LoweringState&, std::vector<MidOperation>&) {
  return value;
}

void apply_selected_plan(const Operation&, TensorShape, const OperatorCandidate&,
                         std::span<const bool>, const cost::CostModel&,
                         std::map<ValueId, MidValueId>&, LoweringState&,
                         std::vector<MidOperation>&) {}

bool apply_selected_view(const Operation&, TensorShape, const Layout&, MidValueId,
                         const cost::CostModel&, BeamBranch&) {
  return false;
}

}  // namespace vyx::codegen::mid
