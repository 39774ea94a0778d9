#include "vyx/codegen/mid/plan_application.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid {

namespace {

constexpr std::string_view kDiagTarget = "vyx_codegen::mid";

// Write access to a value of the table, bounds-checked like `LoweringState::get`.
MidValue& mutable_value(LoweringState& state, MidValueId id) {
  (void)state.get(id);
  return state.values[id.index()];
}

// Appends a one-input, one-result conversion step.
void append_conversion(std::vector<MidOperation>& operations, OperationId source, MidValueId input,
                       MidValueId result, MidOperationKind::Convert convert,
                       PlanMetrics<MemoryEstimate> metrics) {
  operations.push_back(MidOperation{source, {input}, {result}, std::move(convert), metrics});
}

// Casts `value` to `precision` in its own layout: only a local kernel changes precision.
MidValueId append_cast(MidValueId value, Precision precision, OperationId consumer,
                       const cost::CostModel& cost_model, LoweringState& state,
                       std::vector<MidOperation>& operations) {
  const TensorType source = state.get(value).tensor_type;
  const TensorType cast{source.shape, precision, source.format.layout};
  const MidValueId result = state.derived_value(value, cast);
  PlanMetrics<MemoryEstimate> metrics;
  metrics.cost.cycles = cost_model.cast_cycles(source, precision);
  metrics.memory =
      cost::resources::conversion_memory_estimate(source, cast, ConversionStrategy::LocalKernel);
  append_conversion(operations, consumer, value, result,
                    MidOperationKind::Convert{std::nullopt, ConversionStrategy::LocalKernel,
                                              OperandMaterialization::Complete, std::nullopt},
                    metrics);
  return result;
}

// Converts `value` into `layout`, keeping its precision. A conversion streamed slice by slice to
// its consumer owns no storage: it lives in its source's allocation and storage group.
MidValueId append_layout_conversion(MidValueId value, const Layout& layout,
                                    OperandMaterialization materialization, OperationId consumer,
                                    const cost::CostModel& cost_model, LoweringState& state,
                                    std::vector<MidOperation>& operations) {
  const TensorType source = state.get(value).tensor_type;
  const TensorType destination{source.shape, source.format.precision, layout};
  const MidValueId result = state.derived_value(value, destination);
  if (materialization == OperandMaterialization::DispatchSlices) {
    const MidValue& from = state.get(value);
    MidValue& converted = mutable_value(state, result);
    converted.allocation_root = from.allocation_root;
    converted.storage_group = from.storage_group;
  }
  const ConversionStrategy strategy =
      conversion::layout_conversion_strategy(source.format.precision, source.format.layout, layout);
  const PlanMetrics<MemoryEstimate> metrics{
      cost_model.rearrangement_cost(source, destination, strategy),
      cost::resources::conversion_memory_estimate(source, destination, strategy)};
  append_conversion(
      operations, consumer, value, result,
      MidOperationKind::Convert{std::nullopt, strategy, materialization, std::nullopt}, metrics);
  return result;
}

bool is_slice_dispatch(const MidOperation& operation) {
  const auto conversion = operation.conversion();
  return conversion.has_value() && conversion->second == OperandMaterialization::DispatchSlices;
}

// One operand brought to its requirement: the value the operator reads and the value whose
// layout the transition price starts from.
struct PreparedOperand {
  MidValueId unconverted;
  MidValueId value;
  MidValueId transition_source;
};

// Converts an operand to its requirement. A conversion the operator streams slice by slice is
// priced with the operator (through the transition price), so its own cycles are cleared here;
// its footprint and memory stay with it.
PreparedOperand prepare_operand(MidValueId unconverted, const OperandRequirement& requirement,
                                OperationId consumer, const cost::CostModel& cost_model,
                                LoweringState& state, std::vector<MidOperation>& operations) {
  const std::size_t before = operations.size();
  const MidValueId value =
      ensure_format(unconverted, requirement.format, requirement.materialization, consumer,
                    cost_model, state, operations);
  MidValueId transition_source = value;
  if (operations.size() > before && is_slice_dispatch(operations.back())) {
    MidOperation& conversion = operations.back();
    conversion.metrics.cost.cycles = 0;
    conversion.metrics.cost.exchange_cycles = 0;
    transition_source = conversion.inputs.front();
  }
  return PreparedOperand{unconverted, value, transition_source};
}

// Allocation constraints of the plan on its operand and output values.
void record_allocation(const OperatorRequirements& requirements,
                       std::span<const PreparedOperand> operands, MidValueId output,
                       LoweringState& state) {
  for (std::size_t i = 0; i < operands.size(); ++i)
    mutable_value(state, operands[i].value).allocation.merge(requirements.inputs[i].allocation);
  mutable_value(state, output).allocation.merge(requirements.output.allocation);

  for (const auto& group : requirements.memory_space.distinct_element_groups) {
    for (const MemoryOperand& member : group) {
      if (member.is<MemoryOperand::Output>()) {
        mutable_value(state, output).allocation.require_distinct_element();
        continue;
      }
      const std::size_t index = member.get_if<MemoryOperand::Input>()->index;
      if (index < operands.size())
        mutable_value(state, operands[index].value).allocation.require_distinct_element();
    }
  }

  // An output that must reuse an input's storage is placed with it.
  if (const auto* alias = requirements.output_aliasing.get_if<OutputAliasing::MustAliasInput>();
      alias != nullptr && alias->input < operands.size()) {
    const MidValue& input = state.get(operands[alias->input].value);
    const MidValueId root = input.allocation_root;
    const MidValueId group = input.storage_group;
    MidValue& aliased = mutable_value(state, output);
    aliased.allocation_root = root;
    aliased.storage_group = group;
  }
}

// The reduction step of a parallel matrix product.
struct ParallelReduction {
  MidValueId partial;
  ReductionStaging staging;
  OperatorRequirements requirements;
  PlanMetrics<MemoryEstimate> metrics;
};

// Turns a validated parallel GEMM plan into the step that writes the partial sums and prepares
// the reduction that sums them into `output_type`. The reduction is priced on the plan as
// generated, before its result grid and output format change.
ParallelReduction split_parallel_product(OperatorPlan& plan, ReductionStaging staging,
                                         std::span<const TensorType> operand_types,
                                         const TensorType& output_type, ValueId origin,
                                         const cost::CostModel& cost_model, LoweringState& state) {
  BlockedGemmPlan& gemm = std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan;
  const std::size_t left = physical_left_input(gemm.geometry.orientation);
  std::optional<TensorType> partial =
      left < operand_types.size()
          ? gemm::parallel_partial_tensor(gemm, operand_types[left], output_type)
          : std::nullopt;
  VYX_ASSERT(partial.has_value(), "validated parallel GEMM has a partial layout");
  const PlanMetrics<MemoryEstimate> metrics =
      cost_model.reduction_metrics(gemm, staging, *partial, output_type);

  const auto* parallel = gemm.geometry.distribution.get_if<GemmDistribution::Parallel>();
  VYX_ASSERT(parallel != nullptr,
             "internal error: entered unreachable code: parallel candidate has a direct GEMM "
             "distribution");
  gemm.geometry.result = GemmResultGrid{parallel->grid.rows, parallel->grid.columns};

  const MidValueId partial_value = state.value(origin, *partial);
  // The reduction reads the partial sums whole and writes the plan's output.
  OperatorRequirements reduction = plan.requirements;
  reduction.inputs = {
      OperandRequirement(partial->format, plan.requirements.output.allocation.alignment)};
  plan.requirements.output.format = partial->format;
  return ParallelReduction{partial_value, staging, std::move(reduction), metrics};
}

// Whether the operator reads the operand as it was produced: unconverted, or through a
// conversion streamed to it slice by slice.
bool reads_directly(const PreparedOperand& operand, std::span<const MidOperation> operations) {
  if (operand.value == operand.unconverted)
    return true;
  return std::ranges::any_of(operations, [&operand](const MidOperation& operation) {
    return operation.inputs == std::vector{operand.unconverted} &&
           operation.results == std::vector{operand.value} && is_slice_dispatch(operation);
  });
}

// A deferred view read once, slice by slice, costs nothing itself: its only consumer pays for
// it. Adds that price to `cost` and clears the producing view's.
void absorb_deferred_inputs(const OperatorPlan& plan, std::span<const PreparedOperand> operands,
                            std::span<const TensorType> operand_types,
                            std::span<const bool> single_use_inputs,
                            const cost::CostModel& cost_model, const LoweringState& state,
                            std::vector<MidOperation>& operations, CostEstimate& cost) {
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const bool single_use = i < single_use_inputs.size() && single_use_inputs[i];
    if (!single_use || !reads_directly(operands[i], operations) ||
        plan.requirements.inputs[i].materialization != OperandMaterialization::DispatchSlices)
      continue;
    const MidValueId unconverted = operands[i].unconverted;
    const auto producer = std::ranges::find_if(operations, [unconverted](const MidOperation& op) {
      return op.results == std::vector{unconverted};
    });
    if (producer == operations.end())
      continue;
    const auto* convert = producer->kind.get_if<MidOperationKind::Convert>();
    if (convert == nullptr || !convert->transform.has_value())
      continue;
    const TensorType& source = state.get(producer->inputs.front()).tensor_type;
    const TensorType& logical = state.get(unconverted).tensor_type;
    const uint64_t producer_cycles = producer->metrics.cost.cycles;
    cost.cycles = saturating_add(
        cost.cycles,
        cost_model.deferred_input_cycles(*convert->transform, source, logical, operand_types[i],
                                         plan.dispatch, producer_cycles));
    cost.exchange_cycles =
        saturating_add(cost.exchange_cycles, cost_model.deferred_input_exchange_cycles(
                                                 *convert->transform, source, logical,
                                                 operand_types[i], plan.dispatch, producer_cycles));
    producer->metrics.cost = CostEstimate{};
  }
}

// The layouts of the operator's operands, for the costing event.
std::vector<Layout> operand_layouts(std::span<const TensorType> operand_types) {
  std::vector<Layout> layouts;
  layouts.reserve(operand_types.size());
  for (const TensorType& type : operand_types)
    layouts.push_back(type.format.layout);
  return layouts;
}

}  // namespace

MidValueId ensure_format(MidValueId value, const TensorFormat& target,
                         OperandMaterialization materialization, OperationId consumer,
                         const cost::CostModel& cost_model, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  // An input whose layout is still free takes the one asked for.
  if (state.retarget_automatic_input(value, target.layout) &&
      state.get(value).tensor_type.format.precision == target.precision)
    return value;

  MidValueId current = value;
  if (state.get(current).tensor_type.format.precision != target.precision)
    current = append_cast(current, target.precision, consumer, cost_model, state, operations);
  if (state.get(current).tensor_type.format.layout != target.layout)
    current = append_layout_conversion(current, target.layout, materialization, consumer,
                                       cost_model, state, operations);
  return current;
}

void apply_selected_plan(const Operation& operation, TensorShape output_shape,
                         const OperatorCandidate& candidate,
                         std::span<const bool> single_use_inputs, const cost::CostModel& cost_model,
                         std::map<ValueId, MidValueId>& values, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  OperatorPlan plan = candidate.compute();
  std::optional<ReductionStaging> staging;
  if (const auto* parallel = candidate.get_if<OperatorCandidate::ParallelGemm>())
    staging = parallel->reduction;

  const std::size_t paired = std::min(operation.inputs.size(), plan.requirements.inputs.size());
  std::vector<MidValueId> unconverted;
  unconverted.reserve(operation.inputs.size());
  for (const ValueId input : operation.inputs) {
    const auto found = values.find(input);
    VYX_ASSERT(found != values.end(), "operator input has no planned value");
    unconverted.push_back(found->second);
  }

  std::vector<PreparedOperand> operands;
  std::vector<TensorType> source_types;
  operands.reserve(paired);
  source_types.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    operands.push_back(prepare_operand(unconverted[i], plan.requirements.inputs[i], operation.id,
                                       cost_model, state, operations));
    source_types.push_back(state.get(operands.back().transition_source).tensor_type);
  }

  VYX_ASSERT(!operation.results.empty(), "operator has no result");
  const ValueId origin = operation.results.front();
  const MidValueId output =
      state.value(origin, TensorType(std::move(output_shape), plan.requirements.output.format));
  record_allocation(plan.requirements, operands, output, state);

  std::vector<TensorType> operand_types;
  operand_types.reserve(paired);
  for (const PreparedOperand& operand : operands)
    operand_types.push_back(state.get(operand.value).tensor_type);
  const TensorType output_type = state.get(output).tensor_type;

  std::optional<ParallelReduction> reduction;
  if (staging.has_value() && plan.dispatch.is<OperatorDispatch::BlockedGemm>())
    reduction = split_parallel_product(plan, *staging, operand_types, output_type, origin,
                                       cost_model, state);
  const MidValueId operator_output = reduction.has_value() ? reduction->partial : output;
  const TensorType operator_output_type = state.get(operator_output).tensor_type;

  PlanMetrics<MemoryEstimate> metrics;
  metrics.cost.cycles = cost_model.operator_transition_cycles(
      plan.dispatch, plan.requirements, source_types, operand_types, operator_output_type);
  metrics.cost.exchange_cycles = cost_model.operator_transition_exchange_cycles(
      plan.dispatch, plan.requirements, source_types, operand_types, operator_output_type);
  absorb_deferred_inputs(plan, operands, operand_types, single_use_inputs, cost_model, state,
                         operations, metrics.cost);

  // Formatting the fields is the costly part, so it only happens for a listening sink.
  if (diag::enabled()) {
    diag::trace(kDiagTarget, "costed operator plan", diag::field("source", operation.id.index()),
                diag::field("cycles", metrics.cost.cycles), diag::field("dispatch", plan.dispatch),
                diag::field("input_layouts", operand_layouts(operand_types)),
                diag::field("output_layout", operator_output_type.format.layout));
  }

  metrics.cost.exchange_footprint = cost_model.operator_exchange_footprint(
      plan.dispatch, plan.requirements, operand_types, operator_output_type);
  metrics.memory = cost::resources::operator_memory_estimate(plan.dispatch, plan.requirements,
                                                             operand_types, operator_output_type);

  std::vector<MidValueId> operand_values;
  operand_values.reserve(operands.size());
  for (const PreparedOperand& operand : operands)
    operand_values.push_back(operand.value);
  operations.push_back(MidOperation{operation.id,
                                    std::move(operand_values),
                                    {operator_output},
                                    MidOperationKind::Operator{std::move(plan)},
                                    metrics});
  if (reduction.has_value()) {
    operations.push_back(MidOperation{
        operation.id,
        {reduction->partial},
        {output},
        MidOperationKind::Reduce{reduction->staging, std::move(reduction->requirements)},
        reduction->metrics});
  }
  values[origin] = output;
}

bool apply_selected_view(const Operation& operation, TensorShape output_shape,
                         const Layout& output_layout, MidValueId source,
                         const cost::CostModel& cost_model, BeamBranch& branch) {
  const auto* split = operation.kind.get_if<OperationKind::SplitHeads>();
  if (split == nullptr)
    return false;
  const TensorType source_type = branch.state.get(source).tensor_type;
  const TensorType view_type{std::move(output_shape), source_type.format.precision, output_layout};
  if (!source_type.format.layout.resolve(source_type.shape).has_value() ||
      !output_layout.resolve(view_type.shape).has_value())
    return false;
  // The view is priced and later planned from the source's current layout, so a source whose
  // layout is still free keeps that one: a later consumer must convert it instead of moving the
  // storage under the view.
  branch.state.retarget_automatic_input(source, source_type.format.layout);

  const ConversionStrategy strategy = conversion::layout_conversion_strategy(
      source_type.format.precision, source_type.format.layout, output_layout);
  const PlanMetrics<MemoryEstimate> metrics{
      cost_model.rearrangement_cost(source_type, view_type, strategy),
      cost::resources::conversion_memory_estimate(source_type, view_type, strategy)};
  VYX_ASSERT(!operation.results.empty(), "head split has no result");
  const ValueId origin = operation.results.front();
  const MidValueId view = branch.state.value(origin, view_type);
  append_conversion(
      branch.operations, operation.id, source, view,
      MidOperationKind::Convert{
          DeferredTransform{DeferredTransform::SplitLastAxisIntoLeading{split->options.heads}},
          strategy, OperandMaterialization::DispatchSlices, std::nullopt},
      metrics);
  branch.values[origin] = view;
  return true;
}

}  // namespace vyx::codegen::mid
