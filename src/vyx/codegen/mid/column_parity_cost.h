#pragma once

// A cost model for planner checks only: a plan's price depends on nothing but the precisions of
// its matrix products. A product whose output has an even last extent prefers F16, an odd one
// F32; a product in its preferred precision is free, in any other it costs one cycle, and
// everything else (other operators, casts, conversions) is free. The cheapest plan of a graph
// therefore gives every product its own preferred precision, whatever the others choose.

#include <cstdint>
#include <span>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/assert.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::mid::tests {

class ColumnParityCost final : public cost::CostModel {
 public:
  [[nodiscard]] target::HardwareTarget target() const override {
    return target::HardwareTarget::Vyx21;
  }

  // 1 for a matrix product whose output is not in the precision its last extent prefers, else 0.
  // The last extent is read for every dispatch, so an output without extents is always caught.
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& /*requirements*/,
                                         std::span<const TensorType> /*inputs*/,
                                         const TensorType& output) const override {
    const std::span<const uint32_t> dims = output.shape.dims();
    VYX_ASSERT(!dims.empty(), "a priced operator output has at least one extent");
    const Precision preferred = dims.back() % 2 == 0 ? Precision::F16 : Precision::F32;
    const bool gemm = dispatch.is<OperatorDispatch::BlockedGemm>();
    return gemm && output.format.precision != preferred ? 1 : 0;
  }

  [[nodiscard]] uint64_t cast_cycles(const TensorType& /*input*/, Precision /*to*/) const override {
    return 0;
  }

  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& /*source*/, const TensorType& /*destination*/,
      conversion::ConversionStrategy /*strategy*/) const override {
    return CostEstimate{};
  }
};

}  // namespace vyx::codegen::mid::tests
