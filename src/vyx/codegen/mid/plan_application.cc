#include "vyx/codegen/mid/plan_application.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/kernel_spec/requirements.h"
#include "vyx/codegen/mid/diagnostics.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"
#include "vyx/codegen/storage.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid {

namespace {

// Places `value` in `owner`'s allocation and storage group.
void share_storage(LoweringState& state, MidValueId value, MidValueId owner) {
  const MidValue& from = state.get(owner);
  MidValue& to = state.at(value);
  to.allocation_root = from.allocation_root;
  to.storage_group = from.storage_group;
}

// Appends a one-input, one-result conversion step.
void append_conversion(CowVector<MidOperation>& operations, OperationId source, MidValueId input,
                       MidValueId result, MidOperationKind::Convert convert,
                       PlanMetrics<MemoryEstimate> metrics) {
  operations.push_back(MidOperation{source, {input}, {result}, std::move(convert), metrics});
}

// Casts `value` to `precision` in its own layout: only a local kernel changes precision.
MidValueId append_cast(MidValueId value, Precision precision, OperationId consumer,
                       const cost::CostModel& cost_model, LoweringState& state,
                       CowVector<MidOperation>& operations) {
  const TensorType source = state.get(value).tensor_type;
  const TensorType cast{source.shape, precision, source.format.layout};
  const MidValueId result = state.derived_value(value, cast);
  PlanMetrics<MemoryEstimate> metrics;
  metrics.cost.cycles = cost_model.cast_cycles(source, precision);
  metrics.memory =
      cost_model.conversion_memory_estimate(source, cast, ConversionStrategy::LocalKernel);
  append_conversion(operations, consumer, value, result,
                    MidOperationKind::Convert{std::nullopt, ConversionStrategy::LocalKernel,
                                              OperandMaterialization::Complete, std::nullopt},
                    metrics);
  return result;
}

bool is_slice_dispatch(const MidOperation& operation) {
  const auto conversion = operation.conversion();
  return conversion.has_value() && conversion->second == OperandMaterialization::DispatchSlices;
}

// One operand brought to its requirement: the value the operator reads and the type the
// transition price starts from.
struct PreparedOperand {
  MidValueId unconverted;
  MidValueId value;
  TensorType source_type;
  // Whether the operator reads the operand as it was produced: unconverted, or through a
  // conversion streamed to it slice by slice with no cast before it.
  bool read_as_produced = false;
};

// Converts an operand to its requirement. A conversion the operator streams slice by slice is
// priced with the operator (through the transition price), so its own cycles are cleared here;
// its footprint and memory stay with it.
PreparedOperand prepare_operand(MidValueId unconverted, const OperandRequirement& requirement,
                                OperationId consumer, const cost::CostModel& cost_model,
                                LoweringState& state, CowVector<MidOperation>& operations) {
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
  return PreparedOperand{unconverted, value, state.get(transition_source).tensor_type,
                         transition_source == unconverted};
}

// The planned values of the operation's graph inputs; generation only offers candidates for
// operations whose inputs are all planned.
std::vector<MidValueId> planned_inputs(const Operation& operation,
                                       const PlannedValues& values) {
  std::vector<MidValueId> planned;
  planned.reserve(operation.inputs.size());
  for (const ValueId input : operation.inputs) {
    const auto found = values.find(input);
    VYX_ASSERT(found != values.end(), "operator input has no planned value");
    planned.push_back(found->second);
  }
  return planned;
}

// Brings each input to the requirement it is paired with, returned in operand order. The
// operands read whole are prepared first and those streamed slice by slice last, so that a
// conversion streamed to the operator stands right before it: tile lowering gathers a plain
// conversion at the step that follows it, as the account prices it, and stores it whole
// anywhere else, beside its source and another operand's conversion.
std::vector<PreparedOperand> prepare_operands(std::span<const MidValueId> inputs,
                                              const OperatorRequirements& requirements,
                                              OperationId consumer,
                                              const cost::CostModel& cost_model,
                                              LoweringState& state,
                                              CowVector<MidOperation>& operations) {
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  std::vector<std::optional<PreparedOperand>> prepared(paired);
  for (const bool streamed : {false, true}) {
    for (std::size_t i = 0; i < paired; ++i) {
      if ((requirements.inputs[i].materialization == OperandMaterialization::DispatchSlices) !=
          streamed)
        continue;
      prepared[i] = prepare_operand(inputs[i], requirements.inputs[i], consumer, cost_model, state,
                                    operations);
    }
  }
  std::vector<PreparedOperand> operands;
  operands.reserve(paired);
  for (std::optional<PreparedOperand>& operand : prepared)
    operands.push_back(std::move(*operand));
  return operands;
}

// `entry` of each operand, in operand order.
template <class F>
auto per_operand(std::span<const PreparedOperand> operands, F entry) {
  std::vector<std::invoke_result_t<F&, const PreparedOperand&>> entries;
  entries.reserve(operands.size());
  for (const PreparedOperand& operand : operands)
    entries.push_back(entry(operand));
  return entries;
}

// Merges a constraint into the value and into the value whose storage it occupies: an operand
// read slice by slice shares its source's storage, and storage is sized by its owner.
void constrain_storage(MidValueId id, const AllocationRequirements& allocation, bool distinct,
                       LoweringState& state) {
  const MidValueId root = state.get(id).allocation_root;
  for (const MidValueId holder : {id, root}) {
    AllocationRequirements& held = state.at(holder).allocation;
    held.merge(allocation);
    if (distinct)
      held.require_distinct_element();
  }
}

// Allocation constraints of the plan on the value its kernel writes.
void record_output_allocation(const OperatorRequirements& requirements, MidValueId output,
                              LoweringState& state) {
  constrain_storage(output, requirements.output.allocation,
                    requirements.memory_space.requires_distinct_element(MemoryOperand::Output{}),
                    state);
}

// Allocation constraints of the plan on its operand and output values.
void record_allocation(const OperatorRequirements& requirements,
                       std::span<const PreparedOperand> operands, MidValueId output,
                       LoweringState& state) {
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const MemoryOperand input = MemoryOperand::Input{static_cast<uint16_t>(i)};
    constrain_storage(operands[i].value, requirements.inputs[i].allocation,
                      requirements.memory_space.requires_distinct_element(input), state);
  }
  record_output_allocation(requirements, output, state);

  // An output that must reuse an input's storage is placed with it.
  if (const auto* alias = requirements.output_aliasing.get_if<OutputAliasing::MustAliasInput>();
      alias != nullptr && alias->input < operands.size()) {
    share_storage(state, output, operands[alias->input].value);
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
                                         std::span<const TensorType> inputs,
                                         const TensorType& output_type, ValueId origin,
                                         const cost::CostModel& cost_model, LoweringState& state) {
  BlockedGemmPlan& gemm = std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan;
  const std::size_t left = physical_left_input(gemm.geometry.orientation);
  std::optional<TensorType> partial =
      left < inputs.size() ? gemm::parallel_partial_tensor(gemm, inputs[left], output_type)
                           : std::nullopt;
  VYX_ASSERT(partial.has_value(), "validated parallel GEMM has a partial layout");
  const PlanMetrics<MemoryEstimate> metrics =
      cost_model.reduction_metrics(gemm, staging, *partial, output_type);

  const auto* parallel = gemm.geometry.distribution.get_if<GemmDistribution::Parallel>();
  VYX_ASSERT(parallel != nullptr,
             "internal error: entered unreachable code: parallel candidate has a direct GEMM "
             "distribution");
  gemm.geometry.result = GemmResultGrid{parallel->grid.rows, parallel->grid.columns};

  // The product's kernels write the partial sums: the plan's output constraints are theirs.
  const MidValueId partial_value = state.value(origin, *partial);
  record_output_allocation(plan.requirements, partial_value, state);
  // The reduction reads the partial sums whole and writes the plan's output.
  OperatorRequirements reduction = plan.requirements;
  reduction.inputs = {
      OperandRequirement(partial->format, plan.requirements.output.allocation.alignment)};
  plan.requirements.output.format = partial->format;
  return ParallelReduction{partial_value, staging, std::move(reduction), metrics};
}

// The step that produced `value` when it is a deferred view, else nullptr.
MidOperation* deferred_view_producing(MidValueId value, CowVector<MidOperation>& operations) {
  const auto producer = std::ranges::find_if(operations, [value](const MidOperation& operation) {
    return operation.results.size() == 1 && operation.results.front() == value;
  });
  if (producer == operations.end())
    return nullptr;
  const auto* convert = producer->kind.get_if<MidOperationKind::Convert>();
  if (convert == nullptr || !convert->transform.has_value())
    return nullptr;
  // Found by reading; only the step handed out for changing is copied from a shared branch.
  return &operations[static_cast<std::size_t>(producer - operations.begin())];
}

// A deferred view read once, slice by slice, costs nothing itself: its only consumer pays for
// it. Adds that price to `cost` and clears the producing view's.
void absorb_deferred_inputs(const OperatorPlan& plan, std::span<const PreparedOperand> operands,
                            std::span<const TensorType> inputs,
                            std::span<const bool> single_use_inputs,
                            const cost::CostModel& cost_model, const LoweringState& state,
                            CowVector<MidOperation>& operations, CostEstimate& cost) {
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const bool single_use = i < single_use_inputs.size() && single_use_inputs[i];
    if (!single_use || !operands[i].read_as_produced ||
        plan.requirements.inputs[i].materialization != OperandMaterialization::DispatchSlices)
      continue;
    MidOperation* view = deferred_view_producing(operands[i].unconverted, operations);
    if (view == nullptr)
      continue;
    const DeferredTransform transform = *view->kind.get_if<MidOperationKind::Convert>()->transform;
    const TensorType& source = state.get(view->inputs.front()).tensor_type;
    const TensorType& logical = state.get(operands[i].unconverted).tensor_type;
    const uint64_t view_cycles = view->metrics.cost.cycles;
    cost.cycles = saturating_add(
        cost.cycles, cost_model.deferred_input_cycles(transform, source, logical, inputs[i],
                                                      plan.dispatch, view_cycles));
    cost.exchange_cycles =
        saturating_add(cost.exchange_cycles,
                       cost_model.deferred_input_exchange_cycles(
                           transform, source, logical, inputs[i], plan.dispatch, view_cycles));
    view->metrics.cost = CostEstimate{};
  }
}

// A conversion streamed to the operator moves its pieces while the operator runs, so the
// buffers of its pieces that are not whole words (CostModel::part_word_staging) are held then,
// beside the operator's own. Attention stores a plain conversion streamed to it first, whose
// own step holds them.
void hold_streamed_part_words(const OperatorPlan& plan, std::span<const PreparedOperand> operands,
                              std::span<const TensorType> inputs, const cost::CostModel& cost_model,
                              MemoryEstimate& memory) {
  if (plan.dispatch.is<OperatorDispatch::Attention>())
    return;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (plan.requirements.inputs[i].materialization != OperandMaterialization::DispatchSlices ||
        operands[i].source_type == inputs[i])
      continue;
    const uint64_t staging = cost_model.part_word_staging(operands[i].source_type, inputs[i]);
    memory.temporary.standard = saturating_add(memory.temporary.standard, staging);
    memory.peak.standard = saturating_add(memory.peak.standard, staging);
  }
}

// Reports the operator's final price. Formatting the fields is the costly part, so it only
// happens for a listening sink.
void report_costed_plan(const Operation& operation, const OperatorPlan& plan, uint64_t cycles,
                        std::span<const TensorType> inputs, const TensorType& output_type) {
  if (!diag::enabled())
    return;
  std::vector<Layout> input_layouts;
  input_layouts.reserve(inputs.size());
  for (const TensorType& type : inputs)
    input_layouts.push_back(type.format.layout);
  diag::trace(kDiagTarget, "costed operator plan", diag::field("source", operation.id.index()),
              diag::field("cycles", cycles), diag::field("dispatch", plan.dispatch),
              diag::field("input_layouts", input_layouts),
              diag::field("output_layout", output_type.format.layout));
}

// The operator step's metrics: its transition from the operands as produced, with the single-use
// views it absorbs, then its exchange footprint and memory, on the types it reads and writes.
PlanMetrics<MemoryEstimate> price_operator(
    const Operation& operation, const OperatorPlan& plan, std::span<const PreparedOperand> operands,
    std::span<const TensorType> inputs, const TensorType& output_type,
    std::span<const bool> single_use_inputs, const cost::CostModel& cost_model,
    const LoweringState& state, CowVector<MidOperation>& operations) {
  const std::vector<TensorType> sources =
      per_operand(operands, [](const PreparedOperand& operand) { return operand.source_type; });
  const cost::OperatorStepPrices prices = cost_model.operator_step_prices(
      plan.dispatch, plan.requirements, sources, inputs, output_type);
  PlanMetrics<MemoryEstimate> metrics;
  metrics.cost.cycles = prices.cycles;
  metrics.cost.exchange_cycles = prices.exchange_cycles;
  absorb_deferred_inputs(plan, operands, inputs, single_use_inputs, cost_model, state, operations,
                         metrics.cost);
  report_costed_plan(operation, plan, metrics.cost.cycles, inputs, output_type);
  metrics.cost.exchange_footprint = prices.exchange_footprint;
  metrics.memory = prices.memory;
  hold_streamed_part_words(plan, operands, inputs, cost_model, metrics.memory);
  return metrics;
}

}  // namespace

std::optional<kernel::KernelAbiError> missing_cast_kernel(const TensorFormat& present,
                                                          const Precision& precision) {
  if (present.precision == precision)
    return std::nullopt;
  const TensorFormat cast{precision, present.layout};
  if (auto available = kernel::require_device_kernel(
          kernel::TileKernelSpec::Cast{present.precision, precision}, std::span(&present, 1), cast);
      !available)
    return std::move(available.error());
  return std::nullopt;
}

std::optional<kernel::KernelAbiError> missing_conversion_kernel(const MidOperation& operation,
                                                                const LoweringState& state) {
  const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
  if (convert == nullptr || operation.inputs.size() != 1 || operation.results.size() != 1)
    return std::nullopt;
  const TensorType& from = state.get(operation.inputs.front()).tensor_type;
  const TensorType& to = state.get(operation.results.front()).tensor_type;
  if (convert->strategy == ConversionStrategy::LocalKernel)
    return missing_cast_kernel(from.format, to.format.precision);
  // A copy between equal types pairs whole shards; a view pairs logical elements only, and two
  // layouts pair the rows both store.
  if (!convert->transform && from == to)
    return missing_shard_copy_kernel(from);
  if (convert->transform)
    return missing_view_copy_kernel(from, to, *convert->transform);
  return missing_layout_copy_kernel(from, to, convert->strategy);
}

namespace {

// The first count of `counts` the copy kernels refuse for elements of `precision`.
std::optional<kernel::KernelAbiError> refused_copy_count(const Precision& precision,
                                                         std::initializer_list<uint32_t> counts) {
  for (const uint32_t count : counts) {
    if (auto checked = kernel::check_copied_elements(precision, count); !checked)
      return std::move(checked.error());
  }
  return std::nullopt;
}

// The shards of `type` for a copy check; none for elements the copy kernels always take (of two
// bytes or more), and for a layout that does not resolve, which planning offers no copy of.
std::optional<ShardTable> copied_shards(const TensorType& type) {
  if (type.format.precision.bytes() >= kNarrowestCopyWordBytes)
    return std::nullopt;
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved)
    return std::nullopt;
  return resolved->shard_table();
}

}  // namespace

std::optional<kernel::KernelAbiError> missing_row_copy_kernel(const TensorType& type) {
  const std::optional<ShardTable> shards = copied_shards(type);
  if (!shards)
    return std::nullopt;
  for (std::size_t i = 0; i < shards->size(); ++i) {
    const ShardExtent& row = shards->piece(i).back();
    if (auto refused = refused_copy_count(type.format.precision,
                                          {checked_sub(row.logical_end, row.start).value_or(0),
                                           row.physical_length().value_or(0), row.start}))
      return refused;
  }
  return std::nullopt;
}

namespace {

// Whether a copy in logical order out of or into `type` moves runs of single elements that the
// copy kernels refuse: an F8E4M3 value in an order that keeps a row's elements apart.
bool copies_single_elements(const TensorType& type) {
  const std::optional<uint32_t> adjacent =
      conversion::adjacent_row_elements(type.format.layout.order, type.format.precision);
  return adjacent && !kernel::check_copied_elements(type.format.precision, *adjacent);
}

// The first count of elements one of the geometry's runs moves or passes over (its length,
// offsets and strides) that the copy kernels refuse.
std::optional<kernel::KernelAbiError> refused_geometry(const Precision& precision,
                                                       const CopyGeometry& geometry) {
  const auto elements = [&](uint32_t bytes) {
    return bytes / static_cast<uint32_t>(std::max<uint64_t>(precision.bytes(), 1));
  };
  if (auto refused = refused_copy_count(
          precision, {elements(geometry.contiguous_bytes), elements(geometry.source_offset),
                      elements(geometry.destination_offset)}))
    return refused;
  for (const CopyDimension& dimension : geometry.dimensions) {
    if (dimension.count < 2)
      continue;
    if (auto refused = refused_copy_count(
            precision, {elements(dimension.source_stride), elements(dimension.destination_stride)}))
      return refused;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The first run of the planned mappings' copies the copy kernels refuse.
std::optional<kernel::KernelAbiError> refused_mappings(
    const Precision& precision, std::span<const ConversionMapping> mappings) {
  for (const ConversionMapping& mapping : mappings) {
    for (const auto* copies :
         {&mapping.source_copies, &mapping.copies, &mapping.destination_copies}) {
      for (const CopyGeometry& geometry : *copies) {
        if (auto refused = refused_geometry(precision, geometry))
          return refused;
      }
    }
  }
  return std::nullopt;
}

// The rows of both sides, and, where a side keeps a row's elements apart, the planned copies:
// whole stored blocks may still be copied as runs. A conversion that cannot be planned fails
// when the plan's conversions are.
template <class PlanMappings>
std::optional<kernel::KernelAbiError> missing_copy_kernel(const TensorType& source,
                                                          const TensorType& destination,
                                                          PlanMappings plan_mappings) {
  if (auto missing = missing_row_copy_kernel(source))
    return missing;
  if (auto missing = missing_row_copy_kernel(destination))
    return missing;
  if (!copies_single_elements(source) && !copies_single_elements(destination))
    return std::nullopt;
  return plan_mappings();
}

}  // namespace

std::optional<kernel::KernelAbiError> missing_view_copy_kernel(const TensorType& source,
                                                               const TensorType& view,
                                                               const DeferredTransform& transform) {
  return missing_copy_kernel(source, view, [&]() -> std::optional<kernel::KernelAbiError> {
    const auto planned = conversion::plan_view_conversion(source, view, transform);
    if (!planned)
      return std::nullopt;
    return refused_mappings(source.format.precision, planned->mappings);
  });
}

std::optional<kernel::KernelAbiError> missing_layout_copy_kernel(const TensorType& source,
                                                                 const TensorType& destination,
                                                                 ConversionStrategy strategy) {
  return missing_copy_kernel(source, destination, [&]() -> std::optional<kernel::KernelAbiError> {
    const auto planned =
        conversion::plan_conversion(source.shape, source.format.precision,
                                    source.format.layout, destination.format.layout, strategy);
    if (!planned)
      return std::nullopt;
    return refused_mappings(source.format.precision, *planned);
  });
}

std::optional<kernel::KernelAbiError> missing_shard_copy_kernel(const TensorType& type) {
  const std::optional<ShardTable> shards = copied_shards(type);
  if (!shards)
    return std::nullopt;
  for (std::size_t i = 0; i < shards->size(); ++i) {
    std::optional<uint32_t> elements = 1;
    for (const ShardExtent& extent : shards->piece(i))
      elements =
          elements ? checked_mul(*elements, extent.physical_length().value_or(0)) : std::nullopt;
    if (!elements)
      return kernel::KernelAbiError::ElementCountOverflow{};
    if (auto refused = refused_copy_count(type.format.precision, {*elements}))
      return refused;
  }
  return std::nullopt;
}

bool conversion_materializes(const MidOperation& operation, const LoweringState& state) {
  const auto conversion = operation.conversion();
  if (!conversion || conversion->second != OperandMaterialization::Complete ||
      operation.inputs.size() != 1 || operation.results.size() != 1)
    return true;
  const TensorFormat& from = state.get(operation.inputs.front()).tensor_type.format;
  const TensorFormat& to = state.get(operation.results.front()).tensor_type.format;
  return conversion::can_materialize_layout_conversion(to.precision, from.layout, to.layout);
}

bool operand_conversions_carried_out(const CowVector<MidOperation>& operations, std::size_t first,
                                     const LoweringState& state) {
  for (std::size_t position = first; position + 1 < operations.size(); ++position) {
    const MidOperation& operation = operations[position];
    const auto conversion = operation.conversion();
    if (!conversion || operation.inputs.size() != 1 || operation.results.size() != 1)
      continue;
    const OperatorPlan* reader = operations[position + 1].operator_plan();
    const bool streamed = conversion->second == OperandMaterialization::DispatchSlices &&
                          reader != nullptr && !reader->dispatch.is<OperatorDispatch::Attention>();
    const TensorFormat& from = state.get(operation.inputs.front()).tensor_type.format;
    const TensorFormat& to = state.get(operation.results.front()).tensor_type.format;
    if (streamed
            ? !conversion::can_stream_layout_conversion(to.precision, from.layout, to.layout)
            : !conversion::can_materialize_layout_conversion(to.precision, from.layout, to.layout))
      return false;
  }
  return true;
}

MidValueId append_layout_conversion(MidValueId value, const Layout& layout,
                                    OperandMaterialization materialization, OperationId consumer,
                                    const cost::CostModel& cost_model, LoweringState& state,
                                    CowVector<MidOperation>& operations) {
  const TensorType source = state.get(value).tensor_type;
  const TensorType destination{source.shape, source.format.precision, layout};
  const MidValueId result = state.derived_value(value, destination);
  if (materialization == OperandMaterialization::DispatchSlices)
    share_storage(state, result, value);
  const ConversionStrategy strategy =
      conversion::layout_conversion_strategy(source.format.precision, source.format.layout, layout);
  state.at(result).allocation.merge(conversion::conversion_result_allocation(strategy));
  const PlanMetrics<MemoryEstimate> metrics{
      cost_model.rearrangement_cost(source, destination, strategy),
      cost_model.conversion_memory_estimate(source, destination, strategy)};
  append_conversion(
      operations, consumer, value, result,
      MidOperationKind::Convert{std::nullopt, strategy, materialization, std::nullopt}, metrics);
  return result;
}

MidValueId ensure_format(MidValueId value, const TensorFormat& target,
                         OperandMaterialization materialization, OperationId consumer,
                         const cost::CostModel& cost_model, LoweringState& state,
                         CowVector<MidOperation>& operations) {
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

// Attention gathers a streamed operand from the source shards of a view transform only; a plain
// conversion streamed to it is stored whole first, so it owns its storage.
void store_plain_conversions(std::span<const PreparedOperand> operands, LoweringState& state,
                             CowVector<MidOperation>& operations) {
  for (const PreparedOperand& operand : operands) {
    if (operand.value == operand.unconverted ||
        deferred_view_producing(operand.value, operations) != nullptr)
      continue;
    MidValue& value = state.at(operand.value);
    value.allocation_root = value.id;
  }
}

void apply_selected_plan(const Operation& operation, TensorShape output_shape,
                         const OperatorCandidate& candidate,
                         std::span<const bool> single_use_inputs, const cost::CostModel& cost_model,
                         PlannedValues& values, LoweringState& state,
                         CowVector<MidOperation>& operations) {
  OperatorPlan plan = candidate.compute();
  std::optional<ReductionStaging> staging;
  if (const auto* parallel = candidate.get_if<OperatorCandidate::ParallelGemm>())
    staging = parallel->reduction;

  const std::vector<PreparedOperand> operands =
      prepare_operands(planned_inputs(operation, values), plan.requirements, operation.id,
                       cost_model, state, operations);
  if (plan.dispatch.is<OperatorDispatch::Attention>())
    store_plain_conversions(operands, state, operations);
  VYX_ASSERT(!operation.results.empty(), "operator has no result");
  const ValueId origin = operation.results.front();
  const MidValueId output =
      state.value(origin, TensorType(std::move(output_shape), plan.requirements.output.format));
  record_allocation(plan.requirements, operands, output, state);

  const std::vector<TensorType> inputs = per_operand(
      operands,
      [&state](const PreparedOperand& operand) { return state.get(operand.value).tensor_type; });
  const TensorType output_type = state.get(output).tensor_type;
  std::optional<ParallelReduction> reduction;
  if (staging.has_value() && plan.dispatch.is<OperatorDispatch::BlockedGemm>())
    reduction =
        split_parallel_product(plan, *staging, inputs, output_type, origin, cost_model, state);
  const MidValueId operator_output = reduction.has_value() ? reduction->partial : output;
  const TensorType operator_output_type = state.get(operator_output).tensor_type;
  const PlanMetrics<MemoryEstimate> metrics =
      price_operator(operation, plan, operands, inputs, operator_output_type, single_use_inputs,
                     cost_model, state, operations);

  operations.push_back(MidOperation{
      operation.id,
      per_operand(operands, [](const PreparedOperand& operand) { return operand.value; }),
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

namespace {

// Whether every shard of `type` can be stored in its order: the panels of a native order hold
// whole micro panels of the precision (the attention layouts' 16 columns do not, in F8E4M3).
// Storage refuses any element of such a shard, so its first one is asked.
bool shards_storable(const TensorType& type) {
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved)
    return false;
  const ShardTable shards = resolved->shard_table();
  std::vector<uint32_t> widths;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    widths.clear();
    for (const ShardExtent& extent : shards.piece(i))
      widths.push_back(extent.physical_length().value_or(0));
    if (std::ranges::find(widths, 0u) != widths.end())
      continue;
    const std::vector<uint32_t> first(widths.size(), 0);
    if (!physical_index_for(type.format.layout.order, type.format.precision, widths, first))
      return false;
  }
  return true;
}

}  // namespace

bool storable_view(const TensorType& source, const TensorType& view) {
  return conversion::can_materialize_layout_conversion(source.format.precision,
                                                       source.format.layout, view.format.layout) &&
         shards_storable(view);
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
  const DeferredTransform transform{
      DeferredTransform::SplitLastAxisIntoLeading{split->options.heads}};
  const PlanMetrics<MemoryEstimate> metrics{
      cost_model.rearrangement_cost(source_type, view_type, strategy),
      cost_model.view_memory_estimate(source_type, view_type, strategy, transform)};
  VYX_ASSERT(!operation.results.empty(), "head split has no result");
  const ValueId origin = operation.results.front();
  const MidValueId view = branch.state.value(origin, view_type);
  // The view owns its storage, which a staged rearrangement writes in whole memory elements.
  branch.state.at(view).allocation.merge(conversion::conversion_result_allocation(strategy));
  append_conversion(branch.operations, operation.id, source, view,
                    MidOperationKind::Convert{transform, strategy,
                                              OperandMaterialization::DispatchSlices, std::nullopt},
                    metrics);
  branch.values[origin] = view;
  return true;
}

}  // namespace vyx::codegen::mid
