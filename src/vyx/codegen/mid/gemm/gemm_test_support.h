#pragma once

// Short names shared by the GEMM planning tests.

#include <variant>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm::test_support {

inline constexpr MemoryClass kStd = MemoryClass::Standard;
inline constexpr MemoryClass kInt = MemoryClass::Interleaved;

// The geometry of a blocked GEMM plan.
inline const GemmGeometry& geometry_of(const OperatorPlan& plan) {
  return std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan.geometry;
}

}  // namespace vyx::codegen::mid::gemm::test_support
