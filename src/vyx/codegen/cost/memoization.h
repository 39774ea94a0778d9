#pragma once

// A cost model wrapper that prices every pure question of planning once per planning call: each
// operator plan's cycles, exchange cycles, exchange footprint and memory estimate (together, by
// the plan and its operand types), partial-sum reductions, deferred input views, casts,
// conversion memory, and every rearrangement (conversion), whose cycles it also scales to the
// pipeline's tile count. The planning entry wraps the caller's model in one MemoizedCostModel for
// the whole call and shares it with every worker thread. An explicit stage schedule's price is
// forwarded unchanged: finalists price those, and a failing schedule writes its own lines.
//
// The inner model's operations must be pure functions of their arguments, as the interface
// requires: the wrapper asks each distinct question once and answers every later one from its
// tables (price_table.h).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <tbb/enumerable_thread_specific.h>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/cost/price_table.h"

namespace vyx::codegen::cost {

namespace memoization_keys {

// The hash of an operator key's parts. The operand formats nearly always repeat the formats the
// requirements name, so only the operands' shapes join it; equality still compares everything.
template <class H>
H combine_operator(H h, const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
                   std::span<const TensorType> inputs, const TensorType& output) {
  h = H::combine(std::move(h), dispatch, requirements, inputs.size());
  for (const TensorType& input : inputs)
    h = H::combine(std::move(h), input.shape);
  return H::combine(std::move(h), output.shape);
}

}  // namespace memoization_keys

class MemoizedCostModel final : public CostModel {
 public:
  // `inner` is borrowed: the wrapper must not outlive it. `spatial_capacity` is the number of
  // tiles the pipeline plans for.
  MemoizedCostModel(const CostModel& inner, uint16_t spatial_capacity);
  MemoizedCostModel(const MemoizedCostModel&) = delete;
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  [[nodiscard]] const CostModel& inner() const { return inner_; }
  [[nodiscard]] uint16_t spatial_capacity() const { return spatial_capacity_; }

  // Forwarded unchanged to the inner model (so an inner model's defaults stay its defaults).
  [[nodiscard]] target::HardwareTarget target() const override;
  [[nodiscard]] std::optional<CostEstimate> selected_schedule_cost(
      std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
      uint16_t tile_count, CostEstimate planned) const override;
  [[nodiscard]] uint64_t selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                 uint16_t tile_count) const override;
  [[nodiscard]] bool schedule_cost_reads_named_values() const override;
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const override;
  [[nodiscard]] uint64_t operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                  const OperatorRequirements& requirements,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType& output) const override;
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> inputs, const TensorType& output) const override;
  [[nodiscard]] OperatorStepPrices operator_step_prices(const OperatorDispatch& dispatch,
                                                        const OperatorRequirements& requirements,
                                                        std::span<const TensorType> source_inputs,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const override;
  [[nodiscard]] MemoryUsage allocation_memory_estimate(
      const TensorType& type, const AllocationRequirements& requirements) const override;
  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
      const TensorType& output) const override;
  [[nodiscard]] uint64_t deferred_input_cycles(conversion::DeferredTransform transform,
                                               const TensorType& source,
                                               const TensorType& logical_output,
                                               const TensorType& consumer_input,
                                               const OperatorDispatch& consumer_dispatch,
                                               uint64_t producer_cycles) const override;
  [[nodiscard]] uint64_t deferred_input_exchange_cycles(conversion::DeferredTransform transform,
                                                        const TensorType& source,
                                                        const TensorType& logical_output,
                                                        const TensorType& consumer_input,
                                                        const OperatorDispatch& consumer_dispatch,
                                                        uint64_t producer_cycles) const override;
  [[nodiscard]] uint64_t cast_cycles(const TensorType& input, Precision to) const override;

  // Cached: the operator's own four prices (no transition), asked of the inner model together,
  // since planning asks for all of them for nearly every plan it prices.
  [[nodiscard]] OperatorStepPrices operator_prices(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const override;

  // Cached with the plan's other prices.
  [[nodiscard]] MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                                        const OperatorRequirements& requirements,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const override;
  // Cached.
  [[nodiscard]] MemoryEstimate conversion_memory_estimate(
      const TensorType& input, const TensorType& output,
      conversion::ConversionStrategy strategy) const override;
  // Cached: the two types fix the view's transform.
  [[nodiscard]] MemoryEstimate view_memory_estimate(
      const TensorType& input, const TensorType& view, conversion::ConversionStrategy strategy,
      const conversion::DeferredTransform& transform) const override;
  // Cached under the conversion's strategy: every product a streamed operand reaches asks.
  [[nodiscard]] uint64_t part_word_staging(const TensorType& input,
                                           const TensorType& output) const override;

  // The operator transition prices keep the interface's default bodies, evaluated on the
  // wrapper: operator cycles and conversions come through the caches.

  // Cached: the conversion's strategy with both tensor types.
  [[nodiscard]] CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                                    const Layout& from,
                                                    const Layout& to) const override;
  // Cached.
  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override;

 private:
  struct OperatorKey;
  // An operator key's parts held by reference: planning asks for every price of a plan in turn,
  // and a look-up through the probe copies nothing.
  struct OperatorProbe {
    const OperatorDispatch& dispatch;
    const OperatorRequirements& requirements;
    std::span<const TensorType> inputs;
    const TensorType& output;

    friend bool operator==(const OperatorProbe& probe, const OperatorKey& key) {
      return probe.dispatch == key.dispatch && probe.requirements == key.requirements &&
             std::ranges::equal(probe.inputs, key.inputs) && probe.output == key.output;
    }
    template <class H>
    friend H AbslHashValue(H h, const OperatorProbe& probe) {
      return memoization_keys::combine_operator(std::move(h), probe.dispatch, probe.requirements,
                                                probe.inputs, probe.output);
    }
  };
  // An operator plan on operand types: everything its prices depend on.
  struct OperatorKey {
    OperatorDispatch dispatch;
    OperatorRequirements requirements;
    std::vector<TensorType> inputs;
    TensorType output;

    friend bool operator==(const OperatorKey&, const OperatorKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const OperatorKey& key) {
      return memoization_keys::combine_operator(std::move(h), key.dispatch, key.requirements,
                                                key.inputs, key.output);
    }
  };

  struct ReductionKey {
    BlockedGemmPlan plan;
    ReductionStaging staging;
    TensorType partial;
    TensorType output;

    friend bool operator==(const ReductionKey&, const ReductionKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const ReductionKey& key) {
      return H::combine(std::move(h), key.plan, key.staging, key.partial, key.output);
    }
  };

  struct DeferredInputKey {
    conversion::DeferredTransform transform;
    TensorType source;
    TensorType logical_output;
    TensorType consumer_input;
    OperatorDispatch consumer_dispatch;
    uint64_t producer_cycles = 0;

    friend bool operator==(const DeferredInputKey&, const DeferredInputKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const DeferredInputKey& key) {
      return H::combine(std::move(h), key.transform, key.source, key.logical_output,
                        key.consumer_input, key.consumer_dispatch, key.producer_cycles);
    }
  };
  // Cycles and exchange cycles of one deferred input view.
  struct DeferredInputPrices {
    uint64_t cycles = 0;
    uint64_t exchange_cycles = 0;
  };

  struct CastKey {
    TensorType input;
    Precision to;

    friend bool operator==(const CastKey&, const CastKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const CastKey& key) {
      return H::combine(std::move(h), key.input, key.to);
    }
  };

  // A type with its allocation requirements, owned, and the same held by reference.
  struct AllocationKey {
    TensorType type;
    AllocationRequirements requirements;

    friend bool operator==(const AllocationKey&, const AllocationKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const AllocationKey& key) {
      return H::combine(std::move(h), key.type, key.requirements);
    }
  };
  struct AllocationProbe {
    const TensorType& type;
    const AllocationRequirements& requirements;

    friend bool operator==(const AllocationProbe& probe, const AllocationKey& key) {
      return probe.type == key.type && probe.requirements == key.requirements;
    }
    template <class H>
    friend H AbslHashValue(H h, const AllocationProbe& probe) {
      return H::combine(std::move(h), probe.type, probe.requirements);
    }
  };
  // Hashing and equality of a thread's own allocation sizes, looked up by probe.
  struct AllocationHash {
    using is_transparent = void;
    template <class K>
    std::size_t operator()(const K& key) const {
      return absl::Hash<K>{}(key);
    }
  };
  struct AllocationEq {
    using is_transparent = void;
    bool operator()(const AllocationKey& a, const AllocationKey& b) const { return a == b; }
    bool operator()(const AllocationProbe& probe, const AllocationKey& key) const {
      return probe == key;
    }
    bool operator()(const AllocationKey& key, const AllocationProbe& probe) const {
      return probe == key;
    }
  };
  using AllocationFront =
      absl::flat_hash_map<AllocationKey, MemoryUsage, AllocationHash, AllocationEq>;

  struct RearrangementKey;
  // A rearrangement key's tensor types held by reference, as OperatorProbe.
  struct RearrangementProbe {
    const TensorType& source;
    const TensorType& destination;
    conversion::ConversionStrategy strategy;

    friend bool operator==(const RearrangementProbe& probe, const RearrangementKey& key) {
      return probe.source == key.source && probe.destination == key.destination &&
             probe.strategy == key.strategy;
    }
    template <class H>
    friend H AbslHashValue(H h, const RearrangementProbe& probe) {
      return H::combine(std::move(h), probe.source, probe.destination, probe.strategy);
    }
  };
  // The whole value of both tensor types (shape, precision, layout) and the strategy.
  struct RearrangementKey {
    TensorType source;
    TensorType destination;
    conversion::ConversionStrategy strategy;

    friend bool operator==(const RearrangementKey&, const RearrangementKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const RearrangementKey& key) {
      return H::combine(std::move(h), key.source, key.destination, key.strategy);
    }
  };

  [[nodiscard]] DeferredInputPrices deferred_input_prices(conversion::DeferredTransform transform,
                                                          const TensorType& source,
                                                          const TensorType& logical_output,
                                                          const TensorType& consumer_input,
                                                          const OperatorDispatch& consumer_dispatch,
                                                          uint64_t producer_cycles) const;
  // The inner price with its cycles scaled from the tensors' tile count to the capacity.
  [[nodiscard]] CostEstimate cached_rearrangement(const RearrangementProbe& probe) const;
  [[nodiscard]] CostEstimate scaled_to_capacity(CostEstimate estimate, uint16_t tile_count) const;

  const CostModel& inner_;
  uint16_t spatial_capacity_;
  // Each table is filled by whichever thread asks first; its entry locks are the planner's only
  // locks. No inner operation calls back into the wrapper, so no entry waits on another.
  PriceTable<OperatorKey, OperatorStepPrices> operators_;
  PriceTable<ReductionKey, PlanMetrics<MemoryEstimate>> reductions_;
  PriceTable<DeferredInputKey, DeferredInputPrices> deferred_inputs_;
  PriceTable<CastKey, uint64_t> casts_;
  PriceTable<RearrangementKey, CostEstimate> rearrangements_;
  PriceTable<RearrangementKey, MemoryEstimate> conversion_memories_;
  PriceTable<RearrangementKey, MemoryEstimate> view_memories_;
  PriceTable<RearrangementKey, uint64_t> part_word_stagings_;
  PriceTable<AllocationKey, MemoryUsage> allocations_;
  // Each thread's copy of the sizes it looked up: sweeps size every value they meet, the same
  // few thousand on every thread, and a front of its own keeps those look-ups off the shared
  // table's locks. Owned by the call like the table; only looked up, never iterated.
  mutable tbb::enumerable_thread_specific<AllocationFront> allocation_fronts_;
};

}  // namespace vyx::codegen::cost
