/*
 * Gives the cost model interface its own answers for whatever a derived model does not price
 * itself. A step's price starts from the operator's cycles or exchange cycles, and
 * `with_transition` then adds the layout change of each sliced input, which reaches the derived
 * model's `rearrangement_cost` through `layout_conversion_cost`. `operator_prices` and
 * `operator_step_prices` bundle these numbers with footprint and memory, without and with that
 * layout change. Memory questions go to the functions in `resources`, and the remaining defaults
 * are neutral: zero, false, an empty value or the caller's number handed back. Every method is
 * const and computes from its arguments, so calls may come in any order.
 */
#include "vyx/codegen/cost/cost_model.h"

#include <algorithm>

#include "vyx/codegen/cost/resources.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

// The planned cost comes back untouched, whatever the stages and values hold.
std::optional<CostEstimate> CostModel::selected_schedule_cost(std::span<const mid::stage::Stage>,
                                                              std::span<const mid::MidValue>,
                                                              uint16_t,
                                                              CostEstimate planned) const {
  return planned;
}

// Zero is a floor that no unsigned cost can fall under, so it holds for any schedule.
uint64_t CostModel::selected_schedule_floor(std::span<const mid::stage::Stage>, uint16_t) const {
  return 0;
}

// False agrees with the default `selected_schedule_cost`, which ignores its values. An override
// there that reads them leaves this answer out of step unless it changes too.
bool CostModel::schedule_cost_reads_named_values() const {
  return false;
}

// With this zero, `operator_transition_exchange_cycles` reports the exchange of the layout
// conversions alone.
uint64_t CostModel::operator_exchange_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                             std::span<const TensorType>, const TensorType&) const {
  return 0;
}

// Starts from the operator's own cost and adds one conversion per changed sliced input: 100 cycles
// with two conversions of 30 and 5 give 135.
CostEstimate CostModel::with_transition(const OperatorRequirements& requirements,
                                        std::span<const TensorType> source_inputs,
                                        std::span<const TensorType> inputs,
                                        CostEstimate operator_only) const {
  // Positions are walked up to the shortest of the three lists; an input that arrives whole, or
  // already in the required layout, adds nothing.
  const std::size_t count =
      std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
  CostEstimate total = operator_only;
  for (std::size_t i = 0; i < count; ++i) {
    if (requirements.inputs[i].materialization != OperandMaterialization::DispatchSlices)
      continue;
    const Layout& from = source_inputs[i].format.layout;
    const Layout& to = inputs[i].format.layout;
    // Layout alone decides: a source that differs from the required input only in shape or
    // precision is not charged here.
    if (from == to)
      continue;
    // Shape and precision both come from the required input, and the source lends just its layout,
    // so the price covers a pure layout change.
    const CostEstimate conversion =
        layout_conversion_cost(inputs[i].shape, inputs[i].format.precision, from, to);
    // Saturation keeps an enormous cost at the 64-bit maximum; a wrapped sum would look cheap.
    total.cycles = saturating_add(total.cycles, conversion.cycles);
    total.exchange_cycles = saturating_add(total.exchange_cycles, conversion.exchange_cycles);
  }
  return total;
}

// The exchange part can start at 0 because the two sums are kept apart and only the cycles are
// returned.
uint64_t CostModel::operator_transition_cycles(const OperatorDispatch& dispatch,
                                               const OperatorRequirements& requirements,
                                               std::span<const TensorType> source_inputs,
                                               std::span<const TensorType> inputs,
                                               const TensorType& output) const {
  const CostEstimate operator_only{operator_cycles(dispatch, requirements, inputs, output), 0, {}};
  return with_transition(requirements, source_inputs, inputs, operator_only).cycles;
}

// The mirror case: cycles start at 0 and are dropped, so the operator is asked only for its
// exchange.
uint64_t CostModel::operator_transition_exchange_cycles(const OperatorDispatch& dispatch,
                                                        const OperatorRequirements& requirements,
                                                        std::span<const TensorType> source_inputs,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const {
  const CostEstimate operator_only{
      0, operator_exchange_cycles(dispatch, requirements, inputs, output), {}};
  return with_transition(requirements, source_inputs, inputs, operator_only).exchange_cycles;
}

// No source layouts are taken here, so no input conversion enters the price.
OperatorStepPrices CostModel::operator_prices(const OperatorDispatch& dispatch,
                                              const OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs,
                                              const TensorType& output) const {
  return OperatorStepPrices{
      .cycles = operator_cycles(dispatch, requirements, inputs, output),
      .exchange_cycles = operator_exchange_cycles(dispatch, requirements, inputs, output),
      .exchange_footprint = operator_exchange_footprint(dispatch, requirements, inputs, output),
      .memory = operator_memory_estimate(dispatch, requirements, inputs, output),
  };
}

// Source layouts affect only the two cycle counts. Footprint and memory are asked for the required
// inputs, so a changed layout adds nothing to either.
OperatorStepPrices CostModel::operator_step_prices(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> source_inputs,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const {
  return OperatorStepPrices{
      .cycles = operator_transition_cycles(dispatch, requirements, source_inputs, inputs, output),
      .exchange_cycles = operator_transition_exchange_cycles(dispatch, requirements, source_inputs,
                                                             inputs, output),
      .exchange_footprint = operator_exchange_footprint(dispatch, requirements, inputs, output),
      .memory = operator_memory_estimate(dispatch, requirements, inputs, output),
  };
}

ExchangeFootprint CostModel::operator_exchange_footprint(const OperatorDispatch&,
                                                         const OperatorRequirements&,
                                                         std::span<const TensorType>,
                                                         const TensorType&) const {
  return ExchangeFootprint{};
}

// The `resources::` qualifier matters: the bare name would find this method and recurse without
// end.
MemoryEstimate CostModel::operator_memory_estimate(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const {
  return resources::operator_memory_estimate(dispatch, requirements, inputs, output);
}

MemoryUsage CostModel::allocation_memory_estimate(
    const TensorType& type, const AllocationRequirements& requirements) const {
  return resources::allocation_memory(type, requirements);
}

MemoryEstimate CostModel::conversion_memory_estimate(
    const TensorType& input, const TensorType& output,
    conversion::ConversionStrategy strategy) const {
  return resources::conversion_memory_estimate(input, output, strategy);
}

MemoryEstimate CostModel::view_memory_estimate(
    const TensorType& input, const TensorType& view, conversion::ConversionStrategy strategy,
    const conversion::DeferredTransform& transform) const {
  return resources::view_memory_estimate(input, view, strategy, transform);
}

uint64_t CostModel::part_word_staging(const TensorType& input, const TensorType& output) const {
  return resources::streamed_part_word_staging(input, output);
}

// The metrics are value-initialised whatever the plan, staging or types.
PlanMetrics<MemoryEstimate> CostModel::reduction_metrics(const BlockedGemmPlan&, ReductionStaging,
                                                         const TensorType&,
                                                         const TensorType&) const {
  return PlanMetrics<MemoryEstimate>{};
}

// By default a deferred transform costs no extra cycles: a producer of 1000 cycles stays at 1000.
uint64_t CostModel::deferred_input_cycles(conversion::DeferredTransform, const TensorType&,
                                          const TensorType&, const TensorType&,
                                          const OperatorDispatch&, uint64_t producer_cycles) const {
  return producer_cycles;
}

// Unlike the cycles above, the last argument is not passed through; the answer is 0 whatever it
// holds.
uint64_t CostModel::deferred_input_exchange_cycles(conversion::DeferredTransform, const TensorType&,
                                                   const TensorType&, const TensorType&,
                                                   const OperatorDispatch&, uint64_t) const {
  return 0;
}

// The two types differ only in layout, and the strategy follows from the precision and both
// layouts, not the shape. A model that overrides `rearrangement_cost` therefore changes the
// transition prices too. Equal layouts are not cut short here; `with_transition` skips them before
// calling.
CostEstimate CostModel::layout_conversion_cost(const TensorShape& shape, Precision precision,
                                               const Layout& from, const Layout& to) const {
  return rearrangement_cost(TensorType(shape, precision, from), TensorType(shape, precision, to),
                            conversion::layout_conversion_strategy(precision, from, to));
}

}  // namespace vyx::codegen::cost
