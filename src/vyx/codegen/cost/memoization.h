#pragma once

// A cost model wrapper that computes every rearrangement (conversion) price once per planning
// call and scales it to the pipeline's tile count. The planning entry wraps the caller's model in
// one MemoizedCostModel for the whole call and shares it with every worker thread; its cache lock
// is the only lock of the planner.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/cost/cost_model.h"

namespace vyx::codegen::cost {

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

  // The operator transition prices keep the interface's default bodies, evaluated on the
  // wrapper: operator cycles come from the inner model, conversions through the cache.

  // Cached: the conversion's strategy with both tensor types.
  [[nodiscard]] CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                                    const Layout& from,
                                                    const Layout& to) const override;
  // Cached.
  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override;

 private:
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

  // The inner price with its cycles scaled from the tensors' tile count to the capacity,
  // computed at most once per key.
  [[nodiscard]] CostEstimate cached_rearrangement(RearrangementKey key) const;
  [[nodiscard]] CostEstimate scaled_to_capacity(CostEstimate estimate, uint16_t tile_count) const;

  const CostModel& inner_;
  uint16_t spatial_capacity_;
  // Held from the look-up through computing and inserting a missing entry, so two threads asking
  // for one key never compute it twice. Never taken recursively: the inner model does not call
  // back into the wrapper. The map is only looked up, never iterated.
  mutable std::mutex rearrangements_mutex_;
  mutable absl::flat_hash_map<RearrangementKey, CostEstimate> rearrangements_;
};

}  // namespace vyx::codegen::cost
