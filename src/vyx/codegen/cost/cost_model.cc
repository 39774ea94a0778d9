#include "vyx/codegen/cost/cost_model.h"

#include <algorithm>

#include "vyx/codegen/cost/resources.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

namespace {

// The price of the layout conversions of the inputs an operator takes slice by slice. Positions
// are walked up to the shortest of the three lists; an input that arrives whole, or already in
// the required layout, adds nothing. `select` picks cycles or exchange cycles of each conversion.
template <class Select>
uint64_t dispatch_slice_conversions(const CostModel& model,
                                    const OperatorRequirements& requirements,
                                    std::span<const TensorType> source_inputs,
                                    std::span<const TensorType> inputs, uint64_t start,
                                    Select select) {
  const std::size_t count =
      std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
  uint64_t total = start;
  for (std::size_t i = 0; i < count; ++i) {
    if (requirements.inputs[i].materialization != OperandMaterialization::DispatchSlices)
      continue;
    const Layout& from = source_inputs[i].format.layout;
    const Layout& to = inputs[i].format.layout;
    if (from == to)
      continue;
    const CostEstimate conversion =
        model.layout_conversion_cost(inputs[i].shape, inputs[i].format.precision, from, to);
    total = saturating_add(total, select(conversion));
  }
  return total;
}

}  // namespace

std::optional<CostEstimate> CostModel::selected_schedule_cost(std::span<const mid::stage::Stage>,
                                                              std::span<const mid::MidValue>,
                                                              uint16_t,
                                                              CostEstimate planned) const {
  return planned;
}

bool CostModel::schedule_cost_reads_named_values() const {
  return false;
}

uint64_t CostModel::operator_exchange_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                             std::span<const TensorType>, const TensorType&) const {
  return 0;
}

uint64_t CostModel::operator_transition_cycles(const OperatorDispatch& dispatch,
                                               const OperatorRequirements& requirements,
                                               std::span<const TensorType> source_inputs,
                                               std::span<const TensorType> inputs,
                                               const TensorType& output) const {
  return dispatch_slice_conversions(
      *this, requirements, source_inputs, inputs,
      operator_cycles(dispatch, requirements, inputs, output),
      [](const CostEstimate& conversion) { return conversion.cycles; });
}

uint64_t CostModel::operator_transition_exchange_cycles(const OperatorDispatch& dispatch,
                                                        const OperatorRequirements& requirements,
                                                        std::span<const TensorType> source_inputs,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const {
  return dispatch_slice_conversions(
      *this, requirements, source_inputs, inputs,
      operator_exchange_cycles(dispatch, requirements, inputs, output),
      [](const CostEstimate& conversion) { return conversion.exchange_cycles; });
}

ExchangeFootprint CostModel::operator_exchange_footprint(const OperatorDispatch&,
                                                         const OperatorRequirements&,
                                                         std::span<const TensorType>,
                                                         const TensorType&) const {
  return ExchangeFootprint{};
}

MemoryEstimate CostModel::operator_memory_estimate(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const {
  return resources::operator_memory_estimate(dispatch, requirements, inputs, output);
}

MemoryEstimate CostModel::conversion_memory_estimate(
    const TensorType& input, const TensorType& output,
    conversion::ConversionStrategy strategy) const {
  return resources::conversion_memory_estimate(input, output, strategy);
}

PlanMetrics<MemoryEstimate> CostModel::reduction_metrics(const BlockedGemmPlan&, ReductionStaging,
                                                         const TensorType&,
                                                         const TensorType&) const {
  return PlanMetrics<MemoryEstimate>{};
}

uint64_t CostModel::deferred_input_cycles(conversion::DeferredTransform, const TensorType&,
                                          const TensorType&, const TensorType&,
                                          const OperatorDispatch&, uint64_t producer_cycles) const {
  return producer_cycles;
}

uint64_t CostModel::deferred_input_exchange_cycles(conversion::DeferredTransform, const TensorType&,
                                                   const TensorType&, const TensorType&,
                                                   const OperatorDispatch&, uint64_t) const {
  return 0;
}

CostEstimate CostModel::layout_conversion_cost(const TensorShape& shape, Precision precision,
                                               const Layout& from, const Layout& to) const {
  return rearrangement_cost(TensorType(shape, precision, from), TensorType(shape, precision, to),
                            conversion::layout_conversion_strategy(precision, from, to));
}

}  // namespace vyx::codegen::cost
