#pragma once

// A base for test cost models that change one of the chip's prices.

#include <cstdint>
#include <span>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"

namespace vyx::codegen::cost::test_support {

// The chip's prices through the cost model's required methods, for a test model that changes
// one of them; the other methods keep the interface's own answers.
class ChipPrices : public CostModel {
 public:
  [[nodiscard]] target::HardwareTarget target() const override { return chip_.target(); }
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const override {
    return chip_.operator_cycles(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType& input, Precision to) const override {
    return chip_.cast_cycles(input, to);
  }
  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override {
    return chip_.rearrangement_cost(source, destination, strategy);
  }

 protected:
  [[nodiscard]] const Vyx21CostModel& chip() const { return chip_; }

 private:
  Vyx21CostModel chip_;
};

}  // namespace vyx::codegen::cost::test_support
