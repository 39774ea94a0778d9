#pragma once

// The pricing interface of planning. The planner never computes a cycle count itself: it asks a
// CostModel for the price of an operator plan, of feeding an operator inputs whose layout differs
// from what it requires, of reducing parallel partial sums, of a deferred input view, of a
// precision cast, of a layout conversion or rearrangement, and of an explicit stage schedule;
// it also asks the model for the memory estimates of operator plans and conversions, so that
// the memoizing wrapper can share them across the planning call.
//
// Every operation is a pure function of its arguments and the model's constant tables, so one
// model may be shared by all worker threads of a planning call. Four operations are required
// (`target`, `operator_cycles`, `cast_cycles`, `rearrangement_cost`); every other one has a
// default body that a model may keep.

#include <cstdint>
#include <optional>
#include <span>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost {

// The prices of one operator step, as planning asks for them together: see
// `CostModel::operator_step_prices` and `CostModel::operator_prices`.
struct OperatorStepPrices {
  uint64_t cycles = 0;
  uint64_t exchange_cycles = 0;
  ExchangeFootprint exchange_footprint;
  MemoryEstimate memory;

  friend bool operator==(const OperatorStepPrices&, const OperatorStepPrices&) = default;
};

class CostModel {
 public:
  CostModel() = default;
  CostModel(const CostModel&) = default;
  CostModel& operator=(const CostModel&) = default;
  virtual ~CostModel() = default;

  // The chip generation the model prices for.
  [[nodiscard]] virtual target::HardwareTarget target() const = 0;

  // The price of a GEMM whose selected plan was replaced by an explicit stage schedule; absent
  // when the schedule cannot be costed. Default: `planned` unchanged.
  [[nodiscard]] virtual std::optional<CostEstimate> selected_schedule_cost(
      std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
      uint16_t tile_count, CostEstimate planned) const;

  // The fewest cycles `selected_schedule_cost` can give these stages on `tile_count` tiles, for
  // any value table: planning builds no finalist that cannot cost less than those it keeps.
  // Default: 0, which bounds any price.
  [[nodiscard]] virtual uint64_t selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                         uint16_t tile_count) const;

  // Whether the price of `selected_schedule_cost` depends on `values` only through the records of
  // the values its stages name (or their absence) and whether every value's layout resolves on
  // its shape. Planning then computes one price for all finalists that ask with equal stages,
  // named records, tile count and planned estimate. Default: false, since a model may read
  // anything of its arguments.
  [[nodiscard]] virtual bool schedule_cost_reads_named_values() const;

  // Compute cycles of an operator plan on operands of these types (as the operator receives
  // them).
  [[nodiscard]] virtual uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                                 const OperatorRequirements& requirements,
                                                 std::span<const TensorType> inputs,
                                                 const TensorType& output) const = 0;

  // Cycles of the exchange the operator itself needs. Default: 0.
  [[nodiscard]] virtual uint64_t operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                          const OperatorRequirements& requirements,
                                                          std::span<const TensorType> inputs,
                                                          const TensorType& output) const;

  // `operator_cycles` plus the cycles of converting every input that the operator takes slice by
  // slice (DispatchSlices) from its upstream layout (`source_inputs`) to the required one
  // (`inputs`). Positions are walked up to the shortest of source_inputs, inputs and the
  // requirements' inputs.
  [[nodiscard]] virtual uint64_t operator_transition_cycles(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> source_inputs, std::span<const TensorType> inputs,
      const TensorType& output) const;

  // The same walk, from `operator_exchange_cycles` and adding the conversions' exchange cycles.
  [[nodiscard]] virtual uint64_t operator_transition_exchange_cycles(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> source_inputs, std::span<const TensorType> inputs,
      const TensorType& output) const;

  // The operator's own prices on these operands at once, without any transition:
  // `operator_cycles`, `operator_exchange_cycles`, `operator_exchange_footprint` and
  // `operator_memory_estimate`. Default: each of the four asked in turn; a model whose prices
  // share work may answer them together.
  [[nodiscard]] virtual OperatorStepPrices operator_prices(const OperatorDispatch& dispatch,
                                                           const OperatorRequirements& requirements,
                                                           std::span<const TensorType> inputs,
                                                           const TensorType& output) const;

  // Every price of one operator step at once: `operator_transition_cycles`,
  // `operator_transition_exchange_cycles` (both from `source_inputs`), then
  // `operator_exchange_footprint` and `operator_memory_estimate` (on `inputs`). Default: each of
  // the four asked in turn; the memoizing wrapper answers them from one look-up of the operator.
  [[nodiscard]] virtual OperatorStepPrices operator_step_prices(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> source_inputs, std::span<const TensorType> inputs,
      const TensorType& output) const;

  // The exchange code the operator needs. Default: all zero.
  [[nodiscard]] virtual ExchangeFootprint operator_exchange_footprint(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> inputs, const TensorType& output) const;

  // Cost and memory of reducing the partial sums of a parallel-reduction GEMM. Default: zero.
  [[nodiscard]] virtual PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
      const TensorType& output) const;

  // Cycles to charge for a conversion that the consumer absorbs as a view. Default:
  // producer_cycles unchanged.
  [[nodiscard]] virtual uint64_t deferred_input_cycles(conversion::DeferredTransform transform,
                                                       const TensorType& source,
                                                       const TensorType& logical_output,
                                                       const TensorType& consumer_input,
                                                       const OperatorDispatch& consumer_dispatch,
                                                       uint64_t producer_cycles) const;

  // Exchange cycles of such a view. Default: 0.
  [[nodiscard]] virtual uint64_t deferred_input_exchange_cycles(
      conversion::DeferredTransform transform, const TensorType& source,
      const TensorType& logical_output, const TensorType& consumer_input,
      const OperatorDispatch& consumer_dispatch, uint64_t producer_cycles) const;

  // The memory of one operator plan on operands in the formats the plan requires. Not the
  // model's to change: the default is the planner's memory estimate, which the memoizing
  // wrapper caches for the planning call.
  [[nodiscard]] virtual MemoryEstimate operator_memory_estimate(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> inputs, const TensorType& output) const;

  // The allocation of one value of this type with these requirements, which every liveness
  // sweep of the planner sizes; as above.
  [[nodiscard]] virtual MemoryUsage allocation_memory_estimate(
      const TensorType& type, const AllocationRequirements& requirements) const;

  // The memory of converting `input` into `output` with the strategy; as above.
  [[nodiscard]] virtual MemoryEstimate conversion_memory_estimate(
      const TensorType& input, const TensorType& output,
      conversion::ConversionStrategy strategy) const;

  // The memory of converting `input` into its view `view` (a head split) with the strategy; as
  // above (resources::view_memory_estimate).
  [[nodiscard]] virtual MemoryEstimate view_memory_estimate(
      const TensorType& input, const TensorType& view, conversion::ConversionStrategy strategy,
      const conversion::DeferredTransform& transform) const;

  // The fullest tile's buffers for the pieces of converting `input` into `output` that are not
  // whole words, which a reader the conversion is streamed to holds while it runs. Default:
  // resources::streamed_part_word_staging.
  [[nodiscard]] virtual uint64_t part_word_staging(const TensorType& input,
                                                   const TensorType& output) const;

  // Cycles of casting a tensor to another precision.
  [[nodiscard]] virtual uint64_t cast_cycles(const TensorType& input, Precision to) const = 0;

  // The price of converting a tensor of this shape and precision between two layouts. Planning
  // asks the memoizing wrapper, which caches it; the default here prices the conversion's
  // strategy with `rearrangement_cost`, uncached.
  [[nodiscard]] virtual CostEstimate layout_conversion_cost(const TensorShape& shape,
                                                            Precision precision, const Layout& from,
                                                            const Layout& to) const;

  // The price of rearranging `source` into `destination` with the given strategy.
  [[nodiscard]] virtual CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const = 0;

 protected:
  // `operator_cycles` and `operator_exchange_cycles` (`operator_only`) with the slice-dispatched
  // conversions of the transition added, as the two transition prices compute them.
  [[nodiscard]] CostEstimate with_transition(const OperatorRequirements& requirements,
                                             std::span<const TensorType> source_inputs,
                                             std::span<const TensorType> inputs,
                                             CostEstimate operator_only) const;
};

}  // namespace vyx::codegen::cost
