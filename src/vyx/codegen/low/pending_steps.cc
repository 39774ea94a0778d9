// The lowering steps that are not built yet. The driver dispatches every planned operation
// already, so each of these answers with a fixed error rather than a lowering it did not do:
// a graph that needs one fails to lower instead of losing that operation's work. Each moves to
// its own module when it is built, and the test table of these answers loses its row.
//   lower_reduction, lower_blocked_gemm  InvalidOperatorPlan

#include "vyx/codegen/low/state.h"

namespace vyx::codegen::low {

LowResult<void> LoweringState::lower_reduction(const mid::MidOperation& /*operation*/,
                                               ReductionStaging /*staging*/,
                                               const OperatorRequirements& /*requirements*/,
                                               std::span<TileWorkList> /*tiles*/) {
  return invalid_operator_plan();
}

LowResult<void> LoweringState::lower_blocked_gemm(const mid::MidOperation& /*operation*/,
                                                  const BlockedGemmPlan& /*plan*/,
                                                  const OperatorRequirements& /*requirements*/,
                                                  std::span<TileWorkList> /*tiles*/) {
  return invalid_operator_plan();
}

}  // namespace vyx::codegen::low
