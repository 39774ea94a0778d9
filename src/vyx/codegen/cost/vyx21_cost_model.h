#pragma once

// The cycle model of the one supported chip generation. It holds no state: every price is a
// pure function of its arguments and the target's constant tables, so one model may be shared by
// any number of threads.

#include <cstdint>
#include <optional>
#include <span>

#include "vyx/codegen/cost/cost_model.h"

namespace vyx::codegen::cost {

class Vyx21CostModel final : public CostModel {
 public:
  [[nodiscard]] target::HardwareTarget target() const override;

  // The schedule estimate; the planned price is ignored.
  [[nodiscard]] std::optional<CostEstimate> selected_schedule_cost(
      std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
      uint16_t tile_count, CostEstimate planned) const override;
  // The schedule estimate's floor (`schedule::least_cycles`).
  [[nodiscard]] uint64_t selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                 uint16_t tile_count) const override;
  // True: the estimate resolves every layout and binds only the views of the stages.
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

  // The three above and the memory estimate, with the operator's exchange worked out once: the
  // cycles include it.
  [[nodiscard]] OperatorStepPrices operator_prices(const OperatorDispatch& dispatch,
                                                   const OperatorRequirements& requirements,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) const override;

  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
      const TensorType& output) const override;

  // A split-last-axis view replaces the producer's cycles by the consumer's cost of reading it;
  // a view of 0 parts, or one the estimate cannot price, keeps the producer's cycles.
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

  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override;
};

}  // namespace vyx::codegen::cost
