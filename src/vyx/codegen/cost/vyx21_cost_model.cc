/*
 * Prices operators, schedules and layout changes for one chip by forwarding each question to the
 * shared kernel and schedule functions with this class's target added. Three methods do more than
 * forward. The two deferred-input prices go through one helper, so they agree on when a split view
 * can be priced and differ only in the fallback. The combined operator price works out the
 * exchange once and feeds it into the cycles. Nothing is stored between calls, so the methods may
 * be called in any order.
 */
#include "vyx/codegen/cost/vyx21_cost_model.h"

#include <variant>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/schedule.h"

namespace vyx::codegen::cost {

namespace {

// The (cycles, exchange cycles) of reading a split-last-axis view, when it can be priced.
std::optional<std::pair<uint64_t, uint64_t>> split_view_cycles(
    const conversion::DeferredTransform& transform, const TensorType& source,
    const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch, target::HardwareTarget target) {
  using Split = conversion::DeferredTransform::SplitLastAxisIntoLeading;
  // The transform must hold the split alternative, since std::get throws std::bad_variant_access
  // for another one. Zero parts describes no usable split, so it ends here as "no price" before
  // the estimate is asked.
  if (std::get<Split>(transform.value).parts == 0)
    return std::nullopt;
  // This may come back empty too, and callers treat that the same as zero parts.
  return deferred_split_input_cycles(source, logical_output, consumer_input, consumer_dispatch,
                                     target);
}

}  // namespace

// The one place in this class that names the chip. The other methods pass this value on, so their
// prices all belong to the same target.
target::HardwareTarget Vyx21CostModel::target() const {
  return target::HardwareTarget::Vyx21;
}

// An empty result means the schedule cannot be costed, which differs from a zero estimate: no
// stages at all gives a zero cost, while a tile count of 0 gives an empty one.
std::optional<CostEstimate> Vyx21CostModel::selected_schedule_cost(
    std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
    uint16_t tile_count, CostEstimate /*planned*/) const {
  return schedule::estimate(stages, values, tile_count, target());
}

// Takes no values, so unlike the full estimate it cannot depend on tensor layouts.
uint64_t Vyx21CostModel::selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                 uint16_t tile_count) const {
  return schedule::least_cycles(stages, tile_count, target());
}

// This answer has to stay in step with schedule::estimate. If the estimate began to read more of a
// value that no stage names than whether its layout resolves, true would be wrong here.
bool Vyx21CostModel::schedule_cost_reads_named_values() const {
  return true;
}

// The namespace qualifier is needed: inside the class the bare name finds this member, which hides
// the free function.
uint64_t Vyx21CostModel::operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const {
  return cost::operator_cycles(dispatch, requirements, inputs, output, target());
}

// Runs the whole exchange estimate and keeps one field, as the footprint method does. A caller
// that wants both gets them from operator_prices for a single estimate.
uint64_t Vyx21CostModel::operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                  const OperatorRequirements& requirements,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType& output) const {
  return estimated_operator_exchange(dispatch, requirements, inputs, output, target())
      .exchange_cycles;
}

ExchangeFootprint Vyx21CostModel::operator_exchange_footprint(
    const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
    std::span<const TensorType> inputs, const TensorType& output) const {
  return estimated_operator_exchange(dispatch, requirements, inputs, output, target())
      .exchange_footprint;
}

OperatorStepPrices Vyx21CostModel::operator_prices(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const {
  // Must come first, because the cycles below are computed from this estimate through the overload
  // that accepts it. The result has to equal what the separate methods return, so a change to
  // either path needs the same change in the other.
  const CostEstimate exchange =
      estimated_operator_exchange(dispatch, requirements, inputs, output, target());
  return OperatorStepPrices{
      .cycles = cost::operator_cycles(dispatch, requirements, inputs, output, exchange, target()),
      .exchange_cycles = exchange.exchange_cycles,
      .exchange_footprint = exchange.exchange_footprint,
      .memory = operator_memory_estimate(dispatch, requirements, inputs, output),
  };
}

PlanMetrics<MemoryEstimate> Vyx21CostModel::reduction_metrics(const BlockedGemmPlan& plan,
                                                              ReductionStaging staging,
                                                              const TensorType& partial,
                                                              const TensorType& output) const {
  return cost::reduction_metrics(plan, staging, partial, output, target());
}

uint64_t Vyx21CostModel::deferred_input_cycles(conversion::DeferredTransform transform,
                                               const TensorType& source,
                                               const TensorType& logical_output,
                                               const TensorType& consumer_input,
                                               const OperatorDispatch& consumer_dispatch,
                                               uint64_t producer_cycles) const {
  const auto view = split_view_cycles(transform, source, logical_output, consumer_input,
                                      consumer_dispatch, target());
  // Tests whether a price exists, not whether it is nonzero. With producer cycles of 500, a view
  // priced at 0 gives 0, and only a missing price gives 500.
  return view ? view->first : producer_cycles;
}

uint64_t Vyx21CostModel::deferred_input_exchange_cycles(conversion::DeferredTransform transform,
                                                        const TensorType& source,
                                                        const TensorType& logical_output,
                                                        const TensorType& consumer_input,
                                                        const OperatorDispatch& consumer_dispatch,
                                                        uint64_t /*producer_cycles*/) const {
  const auto view = split_view_cycles(transform, source, logical_output, consumer_input,
                                      consumer_dispatch, target());
  // Without a price for the view no exchange is charged, matching the cycles method, which then
  // falls back to the producer's cycles.
  return view ? view->second : 0;
}

uint64_t Vyx21CostModel::cast_cycles(const TensorType& input, Precision to) const {
  return cost::cast_cycles(input, to, target());
}

CostEstimate Vyx21CostModel::rearrangement_cost(const TensorType& source,
                                                const TensorType& destination,
                                                conversion::ConversionStrategy strategy) const {
  return cost::rearrangement_cost(source, destination, strategy, target());
}

}  // namespace vyx::codegen::cost
