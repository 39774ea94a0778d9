/*
 * Answers cost questions from tables and turns to the inner model when a key is new. The
 * single-price operator getters all read one entry filled by operator_prices, and the two deferred
 * input getters share an entry in the same way. Both conversion cost methods meet in
 * cached_rearrangement, which stores prices already scaled to the pipeline's tile count.
 * Allocation sizes pass through a per-thread map before the shared table. Every argument that can
 * change an answer has to be part of its key, or be fixed by the key.
 */
#include "vyx/codegen/cost/memoization.h"

#include <algorithm>

#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

// The capacity enters only the scaling of conversion cycles, where a capacity of 0 would make
// every conversion cost zero cycles.
MemoizedCostModel::MemoizedCostModel(const CostModel& inner, uint16_t spatial_capacity)
    : inner_(inner), spatial_capacity_(spatial_capacity) {}

target::HardwareTarget MemoizedCostModel::target() const {
  return inner_.target();
}

std::optional<CostEstimate> MemoizedCostModel::selected_schedule_cost(
    std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
    uint16_t tile_count, CostEstimate planned) const {
  return inner_.selected_schedule_cost(stages, values, tile_count, planned);
}

uint64_t MemoizedCostModel::selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                    uint16_t tile_count) const {
  return inner_.selected_schedule_floor(stages, tile_count);
}

bool MemoizedCostModel::schedule_cost_reads_named_values() const {
  return inner_.schedule_cost_reads_named_values();
}

// One miss fetches all four prices together, even when the caller wants just one. The probe and
// the owned key hash through the same combine_operator, which a look-up by reference needs in
// order to find the stored entry.
OperatorStepPrices MemoizedCostModel::operator_prices(const OperatorDispatch& dispatch,
                                                      const OperatorRequirements& requirements,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output) const {
  // The stored key copies the operand types into its own vector, because the span points at
  // storage of the caller that may be gone by the next look-up.
  const auto key = [&] {
    return OperatorKey{dispatch, requirements, {inputs.begin(), inputs.end()}, output};
  };
  return operators_.get_by(OperatorProbe{dispatch, requirements, inputs, output}, key, [&] {
    return inner_.operator_prices(dispatch, requirements, inputs, output);
  });
}

// Only the operator's own prices come from the operator table. The transition from `source_inputs`
// to `inputs` is worked out on each call, since `source_inputs` is not part of the operator key.
OperatorStepPrices MemoizedCostModel::operator_step_prices(
    const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
    std::span<const TensorType> source_inputs, std::span<const TensorType> inputs,
    const TensorType& output) const {
  const OperatorStepPrices prices = operator_prices(dispatch, requirements, inputs, output);
  const CostEstimate transition = with_transition(
      requirements, source_inputs, inputs, CostEstimate{prices.cycles, prices.exchange_cycles, {}});
  // The transition contributes to the two cycle counts alone. It was handed an empty footprint, so
  // the footprint and the memory are taken from the operator's own prices.
  return OperatorStepPrices{.cycles = transition.cycles,
                            .exchange_cycles = transition.exchange_cycles,
                            .exchange_footprint = prices.exchange_footprint,
                            .memory = prices.memory};
}

// After this call, asking for the same plan's exchange cycles, footprint or memory is a look-up in
// the entry filled here.
uint64_t MemoizedCostModel::operator_cycles(const OperatorDispatch& dispatch,
                                            const OperatorRequirements& requirements,
                                            std::span<const TensorType> inputs,
                                            const TensorType& output) const {
  return operator_prices(dispatch, requirements, inputs, output).cycles;
}

uint64_t MemoizedCostModel::operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                     const OperatorRequirements& requirements,
                                                     std::span<const TensorType> inputs,
                                                     const TensorType& output) const {
  return operator_prices(dispatch, requirements, inputs, output).exchange_cycles;
}

ExchangeFootprint MemoizedCostModel::operator_exchange_footprint(
    const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
    std::span<const TensorType> inputs, const TensorType& output) const {
  return operator_prices(dispatch, requirements, inputs, output).exchange_footprint;
}

MemoryEstimate MemoizedCostModel::operator_memory_estimate(const OperatorDispatch& dispatch,
                                                           const OperatorRequirements& requirements,
                                                           std::span<const TensorType> inputs,
                                                           const TensorType& output) const {
  return operator_prices(dispatch, requirements, inputs, output).memory;
}

// The key is built by value before the look-up, so even a hit copies the plan and both tensor
// types.
PlanMetrics<MemoryEstimate> MemoizedCostModel::reduction_metrics(const BlockedGemmPlan& plan,
                                                                 ReductionStaging staging,
                                                                 const TensorType& partial,
                                                                 const TensorType& output) const {
  return reductions_.get(ReductionKey{plan, staging, partial, output},
                         [&] { return inner_.reduction_metrics(plan, staging, partial, output); });
}

// Fetches both counts in one miss, so the two public getters cost one pair of inner calls between
// them. `producer_cycles` is part of the key: the same view behind producers of 100 and 200 cycles
// takes two entries.
MemoizedCostModel::DeferredInputPrices MemoizedCostModel::deferred_input_prices(
    conversion::DeferredTransform transform, const TensorType& source,
    const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch, uint64_t producer_cycles) const {
  const DeferredInputKey key{transform,         source,         logical_output, consumer_input,
                             consumer_dispatch, producer_cycles};
  return deferred_inputs_.get(key, [&] {
    return DeferredInputPrices{
        .cycles = inner_.deferred_input_cycles(transform, source, logical_output, consumer_input,
                                               consumer_dispatch, producer_cycles),
        .exchange_cycles = inner_.deferred_input_exchange_cycles(
            transform, source, logical_output, consumer_input, consumer_dispatch, producer_cycles),
    };
  });
}

uint64_t MemoizedCostModel::deferred_input_cycles(conversion::DeferredTransform transform,
                                                  const TensorType& source,
                                                  const TensorType& logical_output,
                                                  const TensorType& consumer_input,
                                                  const OperatorDispatch& consumer_dispatch,
                                                  uint64_t producer_cycles) const {
  return deferred_input_prices(transform, source, logical_output, consumer_input, consumer_dispatch,
                               producer_cycles)
      .cycles;
}

uint64_t MemoizedCostModel::deferred_input_exchange_cycles(
    conversion::DeferredTransform transform, const TensorType& source,
    const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch, uint64_t producer_cycles) const {
  return deferred_input_prices(transform, source, logical_output, consumer_input, consumer_dispatch,
                               producer_cycles)
      .exchange_cycles;
}

// The source precision needs no field of its own in the key, as the input type carries it.
uint64_t MemoizedCostModel::cast_cycles(const TensorType& input, Precision to) const {
  return casts_.get(CastKey{input, to}, [&] { return inner_.cast_cycles(input, to); });
}

// Looks in the calling thread's map first, then in the shared table, and asks the inner model only
// if both miss. A size found by another thread is copied into this thread's map on first use.
MemoryUsage MemoizedCostModel::allocation_memory_estimate(
    const TensorType& type, const AllocationRequirements& requirements) const {
  const AllocationProbe probe{type, requirements};
  AllocationFront& front = allocation_fronts_.local();
  if (const auto found = front.find(probe); found != front.end())
    return found->second;
  const MemoryUsage usage = allocations_.get_by(
      probe,
      [&] {
        return AllocationKey{type, requirements};
      },
      [&] { return inner_.allocation_memory_estimate(type, requirements); });
  // The look-up above missed and the inner model does not call back into the wrapper, so the key
  // is still new to this map. Without this line each repeat would go back to the shared table.
  front.emplace(AllocationKey{type, requirements}, usage);
  return usage;
}

// Unlike the cycles of a conversion, its memory is stored as the inner model gives it, with no
// scaling to the capacity.
MemoryEstimate MemoizedCostModel::conversion_memory_estimate(
    const TensorType& input, const TensorType& output,
    conversion::ConversionStrategy strategy) const {
  return conversion_memories_.get_by(
      RearrangementProbe{input, output, strategy},
      [&] {
        return RearrangementKey{input, output, strategy};
      },
      [&] { return inner_.conversion_memory_estimate(input, output, strategy); });
}

// `transform` reaches the inner model but not the key, so a second transform for the same types
// and strategy would get the first one's answer. The table is separate from the conversion one
// because the same key can have a different answer there.
MemoryEstimate MemoizedCostModel::view_memory_estimate(
    const TensorType& input, const TensorType& view, conversion::ConversionStrategy strategy,
    const conversion::DeferredTransform& transform) const {
  return view_memories_.get_by(
      RearrangementProbe{input, view, strategy},
      [&] {
        return RearrangementKey{input, view, strategy};
      },
      [&] { return inner_.view_memory_estimate(input, view, strategy, transform); });
}

uint64_t MemoizedCostModel::part_word_staging(const TensorType& input,
                                              const TensorType& output) const {
  // The inner model is not passed this strategy. It is derived from the two types already in the
  // key, and completes the key type shared with the other conversion tables.
  const conversion::ConversionStrategy strategy = conversion::layout_conversion_strategy(
      input.format.precision, input.format.layout, output.format.layout);
  return part_word_stagings_.get_by(
      RearrangementProbe{input, output, strategy},
      [&] {
        return RearrangementKey{input, output, strategy};
      },
      [&] { return inner_.part_word_staging(input, output); });
}

// Restates the question as a rearrangement between two types of equal shape and precision, so it
// shares entries with rearrangement_cost for the same strategy. On a miss the inner model is asked
// for its rearrangement_cost, not its layout_conversion_cost.
CostEstimate MemoizedCostModel::layout_conversion_cost(const TensorShape& shape,
                                                       Precision precision, const Layout& from,
                                                       const Layout& to) const {
  // The probe holds references to these two types, so they must live until the look-up returns.
  const TensorType source(shape, precision, from);
  const TensorType destination(shape, precision, to);
  return cached_rearrangement(RearrangementProbe{
      source, destination, conversion::layout_conversion_strategy(precision, from, to)});
}

CostEstimate MemoizedCostModel::rearrangement_cost(const TensorType& source,
                                                   const TensorType& destination,
                                                   conversion::ConversionStrategy strategy) const {
  return cached_rearrangement(RearrangementProbe{source, destination, strategy});
}

// The stored price is already scaled, so a hit must not be scaled again. This holds because the
// tile counts are part of the key and the capacity never changes after construction.
CostEstimate MemoizedCostModel::cached_rearrangement(const RearrangementProbe& probe) const {
  return rearrangements_.get_by(
      probe,
      [&] {
        return RearrangementKey{probe.source, probe.destination, probe.strategy};
      },
      [&] {
        // The wider side counts: a move from 4 tiles to 16 is treated as spread over 16.
        const uint16_t tile_count = std::max(probe.source.format.layout.tiling.tile_count,
                                             probe.destination.format.layout.tiling.tile_count);
        return scaled_to_capacity(
            inner_.rearrangement_cost(probe.source, probe.destination, probe.strategy), tile_count);
      });
}

// Changes the cycles only; exchange cycles and footprint pass through as they came.
CostEstimate MemoizedCostModel::scaled_to_capacity(CostEstimate estimate,
                                                   uint16_t tile_count) const {
  // Tensors on no tiles are never priced by the planner; dividing by one keeps the price defined.
  const uint64_t divisor = std::max<uint64_t>(tile_count, 1);
  // A conversion spread over fewer tiles than the pipeline has is charged proportionally more.
  estimate.cycles = div_ceil(saturating_mul(estimate.cycles, spatial_capacity_), divisor);
  return estimate;
}

}  // namespace vyx::codegen::cost
