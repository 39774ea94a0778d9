#include "vyx/codegen/mid/repeat.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/mid/beam_search.h"
#include "vyx/codegen/mid/plan_application.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::mid {

namespace {

// One iterated sequence as the branch holds it.
struct PlannedSequence {
  std::vector<MidValueId> elements;
  // The storage group every element and the body argument share.
  MidValueId group;
  bool all_parameters = true;
  bool all_automatic = true;
};

// The planned values of the repeat's inputs (carried, then invariant), in order.
LoweringResult<std::vector<MidValueId>> planned_repeat_inputs(
    const Operation& operation, const PlannedValues& values) {
  std::vector<MidValueId> inputs;
  inputs.reserve(operation.inputs.size());
  for (const ValueId input : operation.inputs) {
    auto id = lookup(values, input);
    if (!id.has_value())
      return std::unexpected(std::move(id.error()));
    inputs.push_back(*id);
  }
  return inputs;
}

// Looks up every element of a sequence and moves them all into one storage group, so every
// iteration finds its element where the argument's group is placed: the first element's, or,
// when some elements are also inputs of the repeat (`inputs`), the first other element's. An
// element that is also an input stays in its own group, which its input's argument shares: the
// two arguments may be laid out differently, and one group has one tile offset. The body's
// layout of the sequence then reaches such an element by a conversion into the group.
LoweringResult<PlannedSequence> planned_sequence(const ValueSequence& sequence,
                                                 const PlannedValues& values,
                                                 std::span<const MidValueId> inputs,
                                                 LoweringState& state) {
  VYX_ASSERT(!sequence.values.empty(), "an iterated sequence has at least one element");
  PlannedSequence planned;
  planned.elements.reserve(sequence.values.size());
  for (const ValueId element : sequence.values) {
    auto id = lookup(values, element);
    if (!id.has_value())
      return std::unexpected(std::move(id.error()));
    planned.elements.push_back(*id);
  }
  const auto is_input = [&](MidValueId element) {
    return std::ranges::find(inputs, element) != inputs.end();
  };
  const auto first_other = std::ranges::find_if_not(planned.elements, is_input);
  planned.group = state.get(first_other != planned.elements.end() ? *first_other
                                                                    : planned.elements.front())
                      .storage_group;
  for (const MidValueId element : planned.elements) {
    if (first_other == planned.elements.end() || !is_input(element))
      state.at(element).storage_group = planned.group;
    planned.all_parameters = planned.all_parameters && state.parameter_values.contains(element);
    planned.all_automatic = planned.all_automatic && state.automatic_inputs.contains(element);
  }
  return planned;
}

LoweringResult<std::vector<PlannedSequence>> planned_sequences(
    const Repeat& repeat, const PlannedValues& values, const ComputeGraph& graph,
    std::span<const MidValueId> inputs, LoweringState& state) {
  const std::vector<ValueSequence>& sequences = graph.sequences();
  std::vector<PlannedSequence> planned;
  planned.reserve(repeat.iterated_inputs.size());
  for (const ValueSequenceId id : repeat.iterated_inputs) {
    VYX_ASSERT(id.index() < sequences.size(), "an iterated sequence belongs to the graph");
    auto sequence = planned_sequence(sequences[id.index()], values, inputs, state);
    if (!sequence.has_value())
      return std::unexpected(std::move(sequence.error()));
    planned.push_back(std::move(*sequence));
  }
  return planned;
}

// What planning the body reads of the branch: one argument per body argument, typed as the
// input or sequence element it stands for and placed in its storage group. An argument may be
// laid out freely by the body when what it stands for may, and holds a parameter when that does.
RepeatBodyKey body_key(const Repeat& repeat, std::span<const MidValueId> inputs,
                       std::span<const PlannedSequence> sequences, const LoweringState& state) {
  const std::size_t count =
      std::min(repeat.body.arguments.size(), inputs.size() + sequences.size());
  RepeatBodyKey key{.first_value = state.values.size(), .arguments = {}};
  key.arguments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_input = i < inputs.size();
    const MidValueId stands_for = is_input ? inputs[i] : sequences[i - inputs.size()].elements[0];
    const MidValue& source = state.get(stands_for);
    key.arguments.push_back(RepeatBodyArgument{
        .tensor_type = source.tensor_type,
        .storage_group = is_input ? source.storage_group : sequences[i - inputs.size()].group,
        .automatic = is_input ? state.automatic_inputs.contains(stands_for)
                              : sequences[i - inputs.size()].all_automatic,
        .parameter = is_input ? state.parameter_values.contains(stands_for)
                              : sequences[i - inputs.size()].all_parameters,
    });
  }
  return key;
}

// The body's argument values, made from the key, mapped from the body's arguments.
void add_body_arguments(const Repeat& repeat, const RepeatBodyKey& key, LoweringState& state,
                        PlannedValues& body_values) {
  for (std::size_t i = 0; i < key.arguments.size(); ++i) {
    const RepeatBodyArgument& made = key.arguments[i];
    const ValueId origin = repeat.body.arguments[i];
    const MidValueId argument =
        state.value_in_storage_group(origin, made.tensor_type, made.storage_group);
    if (made.automatic)
      state.automatic_inputs.insert(argument);
    if (made.parameter)
      state.parameter_values.insert(argument);
    body_values[origin] = argument;
  }
}

// The ids of a set in [first, last).
std::vector<MidValueId> ids_between(const PlannedValueSet& set, std::size_t first,
                                    std::size_t last) {
  std::vector<MidValueId> ids;
  for (const MidValueId id : set) {
    if (id.index() >= first && id.index() < last)
      ids.push_back(id);
  }
  return ids;
}

// Plans the body on a copy of the branch's state and records what it added. The body sees the
// branch only through its arguments, so it leaves every earlier value as it was.
LoweringResult<PlannedRepeatBody> plan_body(const Repeat& repeat, RepeatBodyKey key,
                                            const ComputeGraph& graph, const PipelineConfig& config,
                                            const cost::CostModel& costs,
                                            const LoweringState& state,
                                            const RegionPlanningConstraints& constraints) {
  LoweringState planned = state;
  PlannedRepeatBody body;
  add_body_arguments(repeat, key, planned, body.body_values);
  auto operations =
      lower_operations(repeat.body.operations, repeat.body.yields, body.body_values,
                       repeat.body.value_shapes, graph, config, costs, planned, constraints);
  if (!operations.has_value())
    return std::unexpected(std::move(operations.error()));
  const std::size_t first = key.first_value;
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  VYX_ASSERT(planned.values.starts_with(state.values) &&
                 ids_between(planned.automatic_inputs, 0, first) ==
                     ids_between(state.automatic_inputs, 0, kAll) &&
                 ids_between(planned.parameter_values, 0, first) ==
                     ids_between(state.parameter_values, 0, kAll),
             "planning a repeat body changes no value of its branch");
  body.key = std::move(key);
  body.operations = std::move(*operations);
  body.values.reserve(planned.values.size() - first);
  for (std::size_t index = first; index < planned.values.size(); ++index)
    body.values.push_back(planned.values[index]);
  body.automatic = ids_between(planned.automatic_inputs, first, kAll);
  body.parameters = ids_between(planned.parameter_values, first, kAll);
  return body;
}

// The body planned under the branch's key: planned now, or earlier for another branch of the
// step. The reference holds until the next body is planned.
LoweringResult<std::reference_wrapper<const PlannedRepeatBody>> planned_body(
    const Repeat& repeat, RepeatBodyKey key, const ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& costs, const LoweringState& state,
    const RegionPlanningConstraints& constraints, PlannedRepeatBodies& bodies) {
  const auto found = std::ranges::find(bodies, key, &PlannedRepeatBody::key);
  if (found != bodies.end())
    return std::cref(*found);
  auto body = plan_body(repeat, std::move(key), graph, config, costs, state, constraints);
  if (!body.has_value())
    return std::unexpected(std::move(body.error()));
  bodies.push_back(std::move(*body));
  return std::cref(bodies.back());
}

// Adds what planning the body added to the branch's state, and returns the body's arguments.
std::vector<MidValueId> adopt_body(const PlannedRepeatBody& body, LoweringState& state,
                                   PlannedValues& body_values) {
  VYX_ASSERT(state.values.size() == body.key.first_value,
             "a body is adopted by a branch whose value table ends where the body's begins");
  for (const MidValue& value : body.values)
    state.values.push_back(value);
  for (const MidValueId id : body.automatic)
    state.automatic_inputs.insert(id);
  for (const MidValueId id : body.parameters)
    state.parameter_values.insert(id);
  body_values = body.body_values;
  std::vector<MidValueId> arguments;
  arguments.reserve(body.key.arguments.size());
  for (std::size_t i = 0; i < body.key.arguments.size(); ++i)
    arguments.push_back(body.values[i].id);
  return arguments;
}

// The argument's layout is settled once the body is planned: the outer inputs, the sequence
// elements and the yields are all brought to it afterwards, and none of those steps may move
// it again (a yield that is an unused argument would otherwise retarget that argument after its
// input was already brought to it).
void settle_arguments(std::span<const MidValueId> arguments, LoweringState& state) {
  for (const MidValueId argument : arguments)
    state.automatic_inputs.erase(argument);
}

// Brings every input of the repeat (carried and invariant) to its argument's format: an input
// whose layout is still free adopts the argument's; one that cannot (an automatic value passed
// at two positions that the body laid out differently, or whose precision differs) is converted
// before the repeat into a value stored with the argument. Returns the values the repeat reads.
std::vector<MidValueId> reconcile_inputs(const Operation& operation,
                                         std::span<const MidValueId> inputs,
                                         std::span<const MidValueId> arguments,
                                         const cost::CostModel& costs, LoweringState& state,
                                         CowVector<MidOperation>& operations) {
  std::vector<MidValueId> passed(inputs.begin(), inputs.end());
  const std::size_t paired = std::min(inputs.size(), arguments.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const MidValue& argument = state.get(arguments[i]);
    const TensorFormat format = argument.tensor_type.format;
    const MidValueId group = argument.storage_group;
    passed[i] = ensure_format(inputs[i], format, OperandMaterialization::Complete, operation.id,
                              costs, state, operations);
    if (passed[i] != inputs[i])
      state.at(passed[i]).storage_group = group;
  }
  return passed;
}

// The storage of one sequence an earlier loop of the branch iterates, in order, and the body
// argument that strides through it.
struct IteratedBlock {
  std::vector<MidValueId> roots;
  MidValueId argument;
};

// The allocation roots of `elements`, in order.
template <class Values>
std::vector<MidValueId> storage_of(std::span<const MidValueId> elements, const Values& values) {
  std::vector<MidValueId> roots;
  roots.reserve(elements.size());
  for (const MidValueId element : elements) {
    VYX_ASSERT(element.index() < values.size(), "an iterated value is a planned value");
    roots.push_back(values[element.index()].allocation_root);
  }
  return roots;
}

// Calls visit(inputs, argument) for every sequence a loop among `operations` iterates, with the
// body argument that strides through it. Repeats do not nest, so a region's own list holds every
// loop of the region.
template <class Operations, class Visit>
void for_each_iterated_sequence(const Operations& operations, const Visit& visit) {
  for (const MidOperation& operation : operations) {
    const auto* repeat = operation.kind.template get_if<MidOperationKind::Repeat>();
    if (repeat == nullptr)
      continue;
    const MidRepeat& loop = repeat->repeat;
    const std::size_t first = loop.body.arguments.size() - loop.iterated_inputs.size();
    for (std::size_t s = 0; s < loop.iterated_inputs.size(); ++s)
      visit(loop.iterated_inputs[s], loop.body.arguments[first + s]);
  }
}

// The blocks the loops planned so far iterate.
std::vector<IteratedBlock> earlier_iterated_blocks(const CowVector<MidOperation>& operations,
                                                   const LoweringState& state) {
  std::vector<IteratedBlock> blocks;
  for_each_iterated_sequence(operations, [&](const std::vector<MidValueId>& inputs,
                                             MidValueId argument) {
    blocks.push_back(IteratedBlock{storage_of(inputs, state.values), argument});
  });
  return blocks;
}

// The storage of every value the loops planned so far carry out of them: a loop may update a
// carried value in its start's storage, or write it into its argument's before it starts, so a
// result's storage may live from before the loop that makes it.
std::set<MidValueId> earlier_carried_storage(const CowVector<MidOperation>& operations,
                                             const LoweringState& state) {
  std::set<MidValueId> storage;
  for (const MidOperation& operation : operations) {
    if (operation.kind.get_if<MidOperationKind::Repeat>() == nullptr)
      continue;
    for (const MidValueId result : operation.results)
      storage.insert(state.get(result).allocation_root);
  }
  return storage;
}

// Brings every element of every sequence to its argument's format, in order; a converted
// element joins the argument's storage group like the elements it stands beside. A sequence's
// elements lie one stride apart in one block, each in storage of its own. A sequence whose
// storage is, in order, a block an earlier loop iterates strides through that block too (a
// model that applies one block of weights again); otherwise an element whose storage an earlier
// element of any sequence already takes is copied, and so is every element not converted for
// the loop of a sequence that touches an earlier loop's block or the storage of an earlier
// loop's result (`earlier_carried_storage`): the block then holds only values made right before
// the loop, which the memory account counts from there as placement does.
std::vector<std::vector<MidValueId>> iterated_inputs(
    const Operation& operation, std::span<const PlannedSequence> sequences,
    std::span<const MidValueId> arguments, std::size_t first_sequence_argument,
    const cost::CostModel& costs, LoweringState& state, CowVector<MidOperation>& operations) {
  const std::vector<IteratedBlock> earlier = earlier_iterated_blocks(operations, state);
  std::set<MidValueId> taken_storage = earlier_carried_storage(operations, state);
  for (const IteratedBlock& block : earlier)
    taken_storage.insert(block.roots.begin(), block.roots.end());
  std::vector<std::vector<MidValueId>> iterated;
  iterated.reserve(sequences.size());
  std::set<MidValueId> taken_here;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const std::size_t position = first_sequence_argument + s;
    VYX_ASSERT(position < arguments.size(), "every iterated sequence has a body argument");
    const TensorFormat format = state.get(arguments[position]).tensor_type.format;
    std::vector<MidValueId>& converted = iterated.emplace_back();
    converted.reserve(sequences[s].elements.size());
    for (const MidValueId element : sequences[s].elements)
      converted.push_back(ensure_format(element, format, OperandMaterialization::Complete,
                                        operation.id, costs, state, operations));
    const std::vector<MidValueId> roots = storage_of(converted, state.values);
    const auto shared = std::ranges::find(earlier, roots, &IteratedBlock::roots);
    const bool unshared_here =
        std::ranges::none_of(roots, [&](MidValueId root) { return taken_here.contains(root); });
    if (shared != earlier.end() && unshared_here) {
      taken_here.insert(roots.begin(), roots.end());
      continue;
    }
    const bool overlaps_earlier =
        std::ranges::any_of(roots, [&](MidValueId root) { return taken_storage.contains(root); });
    for (std::size_t k = 0; k < converted.size(); ++k) {
      MidValueId& value = converted[k];
      const MidValueId root = state.get(value).allocation_root;
      // A value converted for this loop already lies in storage of its own, made before it.
      const bool made_for_the_loop =
          value != sequences[s].elements[k] && !taken_storage.contains(root);
      if ((overlaps_earlier && !made_for_the_loop) || !taken_here.insert(root).second) {
        value = append_layout_conversion(value, format.layout, OperandMaterialization::Complete,
                                         operation.id, costs, state, operations);
        taken_here.insert(state.get(value).allocation_root);
      }
    }
  }
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    for (std::size_t k = 0; k < iterated[s].size(); ++k) {
      if (iterated[s][k] != sequences[s].elements[k])
        state.at(iterated[s][k]).storage_group = sequences[s].group;
    }
  }
  return iterated;
}

// MissingKernel for the first conversion from `first` on whose tile kernels the device lacks: the
// casts that bring inputs, sequence elements or yields to their arguments' precision, and the
// copies that bring them to their arguments' layouts or give a sequence element held twice its
// own storage.
LoweringResult<void> refused_conversion_kernel(const Operation& operation,
                                               const CowVector<MidOperation>& operations,
                                               std::size_t first, const LoweringState& state) {
  for (std::size_t i = first; i < operations.size(); ++i) {
    if (std::optional<kernel::KernelAbiError> missing =
            missing_conversion_kernel(operations[i], state))
      return std::unexpected(LoweringError::MissingKernel{operation.id, std::move(*missing)});
  }
  return {};
}

// MissingKernel for the first carried start whose shards the copy kernels cannot copy whole. The
// loop carries a value in a copy of its start when the start is read after the loop (a
// parameter always) or by the repeat elsewhere, and which later operations read a start is not
// known while the repeat is planned: so every start is held to the rule, which only F8E4M3
// shards of an odd count of elements fail.
LoweringResult<void> refused_start_copy(const Operation& operation, const Repeat& repeat,
                                        std::span<const MidValueId> passed,
                                        const LoweringState& state) {
  const std::size_t carried = std::min<std::size_t>(repeat.carried_inputs, passed.size());
  for (std::size_t i = 0; i < carried; ++i) {
    if (std::optional<kernel::KernelAbiError> missing =
            missing_shard_copy_kernel(state.get(passed[i]).tensor_type))
      return std::unexpected(LoweringError::MissingKernel{operation.id, std::move(*missing)});
  }
  return {};
}

// Brings every yield to the format of the carried argument it feeds in the next iteration,
// appending the conversions to the body.
LoweringResult<std::vector<MidValueId>> body_yields(
    const Operation& operation, const Repeat& repeat,
    const PlannedValues& body_values, std::span<const MidValueId> arguments,
    const cost::CostModel& costs, LoweringState& state, CowVector<MidOperation>& body_operations) {
  std::vector<MidValueId> yields;
  yields.reserve(repeat.body.yields.size());
  for (std::size_t k = 0; k < repeat.body.yields.size(); ++k) {
    auto yield = lookup(body_values, repeat.body.yields[k]);
    if (!yield.has_value())
      return std::unexpected(std::move(yield.error()));
    VYX_ASSERT(k < arguments.size(), "every yield feeds a carried argument");
    const TensorFormat format = state.get(arguments[k]).tensor_type.format;
    yields.push_back(ensure_format(*yield, format, OperandMaterialization::Complete, operation.id,
                                   costs, state, body_operations));
  }
  return yields;
}

// The operation list that goes with a value list: a branch's copy-on-write lists, or spans
// over a finished plan's.
template <class Values>
using OperationsOf = std::conditional_t<std::is_same_v<Values, CowVector<MidValue>>,
                                      CowVector<MidOperation>, std::span<const MidOperation>>;

// The body's peak with every iterated argument counted once per iteration: all of a sequence's
// elements are live while the repeat runs. Every argument stays live through the whole body,
// after its last read too: the loop holds its interface for all iterations (a carried value's
// storage takes each yield back, and later iterations read the invariants and their own
// sequence elements). Each yield is written over its carried argument (tile lowering binds it
// there), so it counts as that storage, not beside it: the argument takes the yield's needs
// (`hold_carried_storage`).
// `Operations` and `Values` are a branch's lists or a finished plan's.
template <class Operations, class Values>
MemoryPeaks body_peak(uint32_t count, std::span<const MidValueId> arguments,
                      std::size_t first_sequence_argument, const Operations& body_operations,
                      std::span<const MidValueId> yields, const Values& values,
                      target::HardwareTarget target) {
  std::map<MidValueId, uint32_t> multiplicity;
  for (std::size_t i = first_sequence_argument; i < arguments.size(); ++i)
    multiplicity[arguments[i]] = count;
  std::vector<MidValueId> held(yields.begin(), yields.end());
  held.insert(held.end(), arguments.begin(), arguments.end());
  std::vector<std::pair<MidValueId, MidValueId>> written_over;
  for (std::size_t i = 0; i < std::min(yields.size(), first_sequence_argument); ++i) {
    if (yields[i] != arguments[i])
      written_over.emplace_back(yields[i], arguments[i]);
  }
  if constexpr (std::is_same_v<Values, CowVector<MidValue>>)
    return cost::resources::region_peak_memory_with_multiplicity(
        arguments, body_operations, held, values, multiplicity, target, nullptr, written_over);
  else
    return cost::resources::region_peak_memory_with_multiplicity(
        arguments, body_operations, held, values, multiplicity, target, written_over);
}

// The repeat as one step: the body's cost once per iteration, and the body's tensor bytes held
// for the whole step. The sweep of the enclosing region holds the repeat's inputs and results
// already: the storage of the arguments, and for each carried value the initial value and the
// result apart when the initial value is read afterwards, which covers the copy a loop makes of
// it. A start the loop copies for another reason (`copied_starts`) has its copy counted here. So
// the step's temporary is what the body holds beyond its arguments, and those copies.
PlanMetrics<MemoryEstimate> repeat_metrics(const PlanMetrics<MemoryPeaks>& body, uint32_t count,
                                           MemoryUsage arguments, const MemoryPeaks& copies) {
  const MemoryUsage held = body.memory.conservative_tensor_usage();
  const MemoryUsage live{.standard = std::min(held.standard, arguments.standard),
                         .interleaved = std::min(held.interleaved, arguments.interleaved)};
  const MemoryUsage temporary{
      .standard = saturating_add(held.standard - live.standard, copies.standard),
      .interleaved = saturating_add(held.interleaved - live.interleaved, copies.interleaved)};
  return PlanMetrics<MemoryEstimate>{
      .cost = body.cost.repeated(count),
      .memory =
          MemoryEstimate{
              .live = live,
              .temporary = temporary,
              .peak = held.saturating_add(MemoryUsage{copies.standard, copies.interleaved}),
              .maximum_standard_temporary_allocation = std::max(
                  body.memory.maximum_standard_allocation, copies.maximum_standard_allocation)},
  };
}

// Whether a carried value starts from a parameter's storage. A parameter stays on the device
// between runs, and the next run reads it again, so a loop never updates it in place.
template <class Values>
bool starts_from_a_parameter(MidValueId start, const Values& values,
                             const PlannedValueSet& parameters) {
  VYX_ASSERT(start.index() < values.size(), "a carried start is a planned value");
  return parameters.contains(start) ||
         parameters.contains(values[start.index()].allocation_root);
}

// Whether a loop carries the value at carried position `i` in a copy of its start, though
// nothing after the loop may read it: a parameter, a start the repeat also reads at another
// input or in a sequence (`repeat_reads_start_elsewhere`), or one whose storage is an input of a
// block a loop among `before` iterates (`start_lies_in_an_iterated_block`): the rules tile
// lowering copies by (`carried_in_copies`).
template <class Operations, class Values>
bool copies_start(std::size_t i, std::span<const MidValueId> passed,
                  std::span<const std::vector<MidValueId>> iterated, const Operations& before,
                  const Values& values, const PlannedValueSet& parameters) {
  const auto root_of = [&values](MidValueId id) {
    VYX_ASSERT(id.index() < values.size(), "a loop's input is a planned value");
    return values[id.index()].allocation_root;
  };
  return starts_from_a_parameter(passed[i], values, parameters) ||
         repeat_reads_start_elsewhere(passed, iterated, i, passed[i]) ||
         start_lies_in_an_iterated_block(passed[i], before, root_of);
}

// The bytes of the results of the carried values whose start the loop copies though nothing
// after the loop may read it (`copies_start`). The loop carries those values in copies beside
// their starts.
template <class Operations, class Values>
MemoryPeaks copied_starts(std::size_t carried_inputs, std::span<const MidValueId> passed,
                          std::span<const std::vector<MidValueId>> iterated,
                          std::span<const MidValueId> results, const Operations& before,
                          const Values& values, const PlannedValueSet& parameters,
                          target::HardwareTarget target) {
  const std::size_t carried = std::min({carried_inputs, passed.size(), results.size()});
  std::vector<MidValueId> copies;
  for (std::size_t i = 0; i < carried; ++i) {
    if (copies_start(i, passed, iterated, before, values, parameters))
      copies.push_back(results[i]);
  }
  if (copies.empty())
    return {};
  return cost::resources::region_peak_memory_with_multiplicity(copies, OperationsOf<Values>{}, {},
                                                               values, {}, target);
}

// The bytes of the arguments, each iterated one once per iteration, as the body's sweep counts
// them.
template <class Values>
MemoryUsage argument_bytes(uint32_t count, std::span<const MidValueId> arguments,
                           std::size_t first_sequence_argument, const Values& values,
                           target::HardwareTarget target) {
  std::map<MidValueId, uint32_t> multiplicity;
  for (std::size_t i = first_sequence_argument; i < arguments.size(); ++i)
    multiplicity[arguments[i]] = count;
  const MemoryPeaks held = cost::resources::region_peak_memory_with_multiplicity(
      arguments, OperationsOf<Values>{}, {}, values, multiplicity, target);
  return MemoryUsage{.standard = held.standard, .interleaved = held.interleaved};
}

// A loop keeps each carried value in one storage: its argument's, into which each iteration
// writes its yield and which the result takes; and the initial value's own storage when the loop
// updates the value in place, not in a copy (`copied`). Placement holds that storage as one
// allocation with the needs of every value in it. The one rule of which values a loop's carried
// storage holds: the search reads it as it plans the loop, the finished plan as it settles it.
std::vector<MidValueId> carried_storage_holders(MidValueId argument, MidValueId yield,
                                                MidValueId result, MidValueId start,
                                                bool copied) {
  std::vector<MidValueId> holders = {argument, yield, result};
  if (!copied)
    holders.push_back(start);
  return holders;
}

// An invariant argument reads its input in place: tile lowering binds the argument's shards to
// the input's, and placement gives them one storage. So the body's needs of the argument (an
// element of its own, a tail) are those of the input and of the storage it lies in, which the
// region around the loop counts from the input's first step on.
void hold_invariant_storage(const Repeat& repeat, std::span<const MidValueId> passed,
                            std::span<const MidValueId> arguments, LoweringState& state) {
  const std::size_t end = std::min({std::size_t{repeat.carried_inputs} + repeat.invariant_inputs,
                                    passed.size(), arguments.size()});
  for (std::size_t i = repeat.carried_inputs; i < end; ++i) {
    const AllocationRequirements argument = state.get(arguments[i]).allocation;
    const MidValueId root = state.get(passed[i]).allocation_root;
    state.at(passed[i]).allocation.merge(argument);
    state.at(root).allocation.merge(argument);
  }
}

// Whether lowering can carry out the conversions of the repeat that `operations` ends with:
// those appended before it from position `first` on, and those of its body.
bool repeat_conversions_materialize(const CowVector<MidOperation>& operations, std::size_t first,
                                    const LoweringState& state) {
  VYX_ASSERT(first < operations.size(), "a planned repeat ends the branch's operations");
  const std::size_t last = operations.size() - 1;
  const auto* repeat = operations[last].kind.get_if<MidOperationKind::Repeat>();
  VYX_ASSERT(repeat != nullptr, "a planned repeat ends the branch's operations");
  for (std::size_t position = first; position < last; ++position) {
    if (!conversion_materializes(operations[position], state))
      return false;
  }
  return std::ranges::all_of(repeat->repeat.body.operations, [&state](const MidOperation& op) {
    return conversion_materializes(op, state);
  });
}

// The bytes of the input's largest piece: lowering stores each piece (a row segment of linear
// ownership, say) as a shard of its own, and placement strides every shard by itself. The bytes
// as the piece holds them, not the stride of a block already marked iterated (one an earlier
// loop iterates too).
uint64_t largest_piece_bytes(const TensorType& type, AllocationRequirements block) {
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved.has_value() || resolved->ownership().linear() == nullptr) {
    block.iterated = false;
    const MemoryUsage bytes = cost::resources::allocation_memory(type, block);
    return bytes.standard + bytes.interleaved;
  }
  const ShardTable pieces = resolved->shard_table();
  uint64_t largest = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const uint64_t elements = physical_shard_elements(pieces.piece(i)).value_or(0);
    largest =
        std::max(largest, saturating_add(saturating_mul(elements, type.format.precision.bytes()),
                                         block.access_tail_bytes));
  }
  return largest;
}

// Lengthens the block's access tail so that an input's bytes and tail fill its whole stride
// (`iterated_stride_bytes` rounds them to the alignment and to whole words), piece by piece:
// every input then counts, in the planner's account as in placement, as the stride it takes.
void pad_to_stride(const TensorType& type, AllocationRequirements& block) {
  const uint64_t held = largest_piece_bytes(type, block);
  const std::optional<uint64_t> stride =
      iterated_stride_bytes(held, block, type.format.layout.memory_class);
  if (!stride || *stride - held > std::numeric_limits<uint32_t>::max() - block.access_tail_bytes)
    return;
  block.access_tail_bytes += static_cast<uint32_t>(*stride - held);
}

// The requirements of one iterated block: those of the arguments that stride through it, of its
// inputs and of the storage each input lies in, with the tail that makes every input fill its
// stride, marked iterated so that the account counts each piece a tile holds as its own stride.
// `get` looks a value up.
template <class Get>
AllocationRequirements block_requirements(std::span<const MidValueId> arguments,
                                          std::span<const MidValueId> inputs, const Get& get) {
  VYX_ASSERT(!arguments.empty(), "an iterated block has an argument");
  AllocationRequirements block;
  for (const MidValueId argument : arguments)
    block.merge(get(argument).allocation);
  for (const MidValueId input : inputs) {
    block.merge(get(input).allocation);
    block.merge(get(get(input).allocation_root).allocation);
  }
  pad_to_stride(get(arguments.front()).tensor_type, block);
  block.iterated = true;
  return block;
}

// Gives the block's requirements to its arguments, which tile lowering takes the stride from,
// and to every input and the storage it lies in. `get` and `at` look a value up, to read it and
// to change it; a value is changed only when its requirements grow, so that a branch's values
// stay shared with its siblings' where nothing changes. Returns whether any value changed.
template <class Get, class At>
bool lay_out_block(const AllocationRequirements& block, std::span<const MidValueId> arguments,
                   std::span<const MidValueId> inputs, const Get& get, const At& at) {
  bool changed = false;
  const auto give = [&](MidValueId id) {
    AllocationRequirements needs = get(id).allocation;
    needs.merge(block);
    if (needs == get(id).allocation)
      return;
    at(id).allocation = needs;
    changed = true;
  };
  for (const MidValueId argument : arguments)
    give(argument);
  for (const MidValueId input : inputs) {
    give(input);
    give(get(input).allocation_root);
  }
  return changed;
}

// Lays out every block the loops among `operations` iterate. A sequence's inputs lie in one
// block, laid out by the requirements of the arguments that stride through it: each input's needs
// (an element of its own, an alignment, a tail), and those of the storage it lies in, are the
// arguments' too, so that the stride tile lowering takes from an argument suits them all and the
// body's sweep counts the block placement holds; and every input and its storage take the
// block's needs in turn, so that the region around the loop counts each input as the stride it
// takes. Loops that iterate one block (its storage in order) take one stride through it. An
// operation planned after a loop may ask more of a value in its block (another loop's carried
// storage or invariant, a product reading it in an element of its own), and the block's stride
// must hold that too. The one rule of a block's layout: the search reads it each time it plans a
// loop, the finished plan as it settles. `values` is the value list, indexed by id; `at` looks a
// value up for changing. Returns whether any value changed.
template <class Operations, class Values, class At>
bool lay_out_iterated_blocks(const Operations& operations, const Values& values, const At& at) {
  const auto get = [&values](MidValueId id) -> const MidValue& {
    VYX_ASSERT(id.index() < values.size(), "an iterated value is a planned value");
    return values[id.index()];
  };
  // Per block (its storage in order): the arguments striding through it, and its inputs.
  std::map<std::vector<MidValueId>, std::pair<std::vector<MidValueId>, std::vector<MidValueId>>>
      blocks;
  for_each_iterated_sequence(operations, [&](const std::vector<MidValueId>& inputs,
                                             MidValueId argument) {
    auto& [arguments, members] = blocks[storage_of(inputs, values)];
    arguments.push_back(argument);
    members.insert(members.end(), inputs.begin(), inputs.end());
  });
  bool changed = false;
  for (const auto& [roots, block] : blocks) {
    const auto& [arguments, inputs] = block;
    changed = lay_out_block(block_requirements(arguments, inputs, get), arguments, inputs, get,
                            at) ||
              changed;
  }
  return changed;
}

// The memory of the repeat at `position` of `operations`, measured on `values`: its body's peak,
// and what the repeat holds as one step. `parameters` are the plan's parameter values.
struct RepeatMemory {
  MemoryPeaks body;
  MemoryEstimate step;
};

template <class Operations, class Values>
RepeatMemory measured_repeat_memory(const Operations& operations, std::size_t position,
                                    const Values& values, const PlannedValueSet& parameters,
                                    target::HardwareTarget target) {
  const MidOperation& operation = operations[position];
  const auto* kind = operation.kind.template get_if<MidOperationKind::Repeat>();
  VYX_ASSERT(kind != nullptr, "only a repeat is measured as a loop");
  const MidRepeat& repeat = kind->repeat;
  const MidRegion& body = repeat.body;
  const std::size_t first_sequence_argument =
      body.arguments.size() - repeat.iterated_inputs.size();
  const PlanMetrics<MemoryPeaks> body_metrics{
      .cost = body.metrics.cost,
      .memory = body_peak(repeat.count, body.arguments, first_sequence_argument,
                          OperationsOf<Values>(body.operations), body.yields, values, target),
  };
  const MemoryPeaks copies = copied_starts(
      repeat.carried_inputs, operation.inputs, repeat.iterated_inputs, operation.results,
      std::ranges::subrange(operations.begin(),
                            operations.begin() + static_cast<std::ptrdiff_t>(position)), values,
      parameters, target);
  return RepeatMemory{
      .body = body_metrics.memory,
      .step = repeat_metrics(body_metrics, repeat.count,
                             argument_bytes(repeat.count, body.arguments, first_sequence_argument,
                                            values, target),
                             copies)
                  .memory,
  };
}

// Gives the repeat at `position` its memory measured on `values` (`measured_repeat_memory`);
// changes the operation only when a figure differs.
template <class Operations, class Values>
void measure_repeat(Operations& operations, std::size_t position, const Values& values,
                    const PlannedValueSet& parameters, target::HardwareTarget target) {
  const RepeatMemory memory =
      measured_repeat_memory(std::as_const(operations), position, values, parameters, target);
  const MidOperation& current = std::as_const(operations)[position];
  if (current.metrics.memory == memory.step &&
      current.kind.template get_if<MidOperationKind::Repeat>()->repeat.body.metrics.memory ==
          memory.body)
    return;
  MidOperation& operation = operations[position];
  operation.kind.template get_if<MidOperationKind::Repeat>()->repeat.body.metrics.memory =
      memory.body;
  operation.metrics.memory = memory.step;
}

// Union-find over value ids, for the storages loops share.
class StorageSets {
 public:
  MidValueId find(MidValueId id) {
    const auto entry = parents_.try_emplace(id, id).first;
    if (entry->second == id)
      return id;
    const MidValueId root = find(entry->second);
    parents_[id] = root;
    return root;
  }
  void unite(MidValueId a, MidValueId b) { parents_[find(b)] = find(a); }
  [[nodiscard]] std::vector<MidValueId> members() const {
    std::vector<MidValueId> ids;
    ids.reserve(parents_.size());
    for (const auto& entry : parents_)
      ids.push_back(entry.first);
    return ids;
  }

 private:
  std::map<MidValueId, MidValueId> parents_;
};

// Placement holds each storage a loop carries a value in (`carried_storage_holders`) as one
// allocation with the needs of every value in it, from the first step any of them lives to the
// last; a later loop that carries the result on in place keeps its value there too. Gives each of
// those values, and the storage each lies in, the needs of the whole, so that the account sizes
// each as placement holds it (a result read after its loop at its initial value's size, say, or
// an argument at the needs its result takes on later). `copies(operation, position)` tells, per
// carried value of the loop at `position`, whether it works on a copy of its start. `values` is
// the value list, indexed by id; `at` looks a value up for changing, and is asked only for a value
// whose needs grow. Returns whether any value changed.
template <class Operations, class Values, class At, class Copies>
bool hold_carried_storage(const Operations& operations, const Values& values, const At& at,
                          const Copies& copies) {
  const auto get = [&values](MidValueId id) -> const MidValue& {
    VYX_ASSERT(id.index() < values.size(), "a carried value is a planned value");
    return values[id.index()];
  };
  StorageSets storages;
  std::size_t position = 0;
  for (const MidOperation& operation : operations) {
    const auto* repeat = operation.kind.template get_if<MidOperationKind::Repeat>();
    if (repeat != nullptr) {
      const MidRegion& body = repeat->repeat.body;
      const std::vector<bool> copied = copies(operation, position);
      const std::size_t carried = std::min(
          {copied.size(), body.arguments.size(), body.yields.size(), operation.results.size()});
      for (std::size_t i = 0; i < carried; ++i) {
        const MidValueId argument = body.arguments[i];
        for (const MidValueId value :
             carried_storage_holders(argument, body.yields[i], operation.results[i],
                                     operation.inputs[i], copied[i])) {
          storages.unite(argument, value);
          storages.unite(argument, get(value).allocation_root);
        }
      }
    }
    ++position;
  }
  std::map<MidValueId, AllocationRequirements> needs;
  const std::vector<MidValueId> members = storages.members();
  for (const MidValueId id : members)
    needs[storages.find(id)].merge(get(id).allocation);
  bool changed = false;
  for (const MidValueId id : members) {
    AllocationRequirements held = get(id).allocation;
    held.merge(needs[storages.find(id)]);
    if (held == get(id).allocation)
      continue;
    at(id).allocation = held;
    changed = true;
  }
  return changed;
}

// Lays out the storage of every loop among `operations` (see `settle_loop_storage`): a block's
// needs reach the storage of its inputs, and a carried storage's needs reach an input that lies
// in it, so each settles the other until neither changes a requirement. The search settles a
// branch each time it plans a loop, the finished plan once: they differ only in what they know
// of which loops copy their starts (`copies`, see `hold_carried_storage`). Returns whether any
// value changed.
template <class Operations, class Values, class At, class Copies>
bool settle_loops(const Operations& operations, const Values& values, const At& at,
                  const Copies& copies) {
  bool changed = false;
  for (;;) {
    const bool held = hold_carried_storage(operations, values, at, copies);
    if (!lay_out_iterated_blocks(operations, values, at) && !held)
      return changed;
    changed = true;
  }
}

// Per carried value of the loop at `position` of a branch's `operations`, whether it surely works
// on a copy of its start (`copies_start`). Whether an operation planned later reads the start, so
// that the loop copies it too, is not known yet: the search holds such a start in the loop's
// storage until the plan is whole.
std::vector<bool> known_copies(const MidOperation& operation, std::size_t position,
                               const CowVector<MidOperation>& operations,
                               const LoweringState& state) {
  const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
  VYX_ASSERT(repeat != nullptr, "only a repeat carries values");
  const auto before = std::ranges::subrange(
      operations.begin(), operations.begin() + static_cast<std::ptrdiff_t>(position));
  const std::size_t carried =
      std::min<std::size_t>(repeat->repeat.carried_inputs, operation.inputs.size());
  std::vector<bool> copies(carried);
  for (std::size_t i = 0; i < carried; ++i)
    copies[i] = copies_start(i, operation.inputs, repeat->repeat.iterated_inputs, before,
                             state.values, state.parameter_values);
  return copies;
}

// Settles the storage of the branch's loops once its latest loop, the last of `operations`, is in
// place (`settle_loops`), and measures every loop again on what that settles: a loop may ask more
// of a value that lies in an earlier loop's storage or block (its carried storage of a start, an
// invariant it reads in place), and the finished plan gives that storage those needs. So the
// search counts every loop's storage as the finished plan holds it, whichever loop asks it.
void settle_branch_loops(CowVector<MidOperation>& operations, LoweringState& state,
                         target::HardwareTarget target) {
  const auto at = [&state](MidValueId id) -> MidValue& { return state.at(id); };
  const auto copies = [&](const MidOperation& operation, std::size_t position) {
    return known_copies(operation, position, operations, state);
  };
  (void)settle_loops(operations, state.values, at, copies);
  for (std::size_t position = 0; position < operations.size(); ++position) {
    if (std::as_const(operations)[position].kind.is<MidOperationKind::Repeat>())
      measure_repeat(operations, position, state.values, state.parameter_values, target);
  }
}

}  // namespace

RegionPlanningConstraints repeat_body_constraints(const Operation& operation,
                                                  const Repeat& repeat) {
  const std::vector<ValueId>& arguments = repeat.body.arguments;
  VYX_ASSERT(
      repeat.carried_inputs <= arguments.size() && repeat.carried_inputs <= operation.inputs.size(),
      "a repeat carries no more values than it has arguments and inputs");
  VYX_ASSERT(repeat.body.yields.size() <= operation.inputs.size(),
             "a repeat yields no more values than it has inputs");
  RegionPlanningConstraints constraints;
  for (std::size_t i = operation.inputs.size(); i < arguments.size(); ++i)
    constraints.allocation_copies[arguments[i]] = repeat.count;
  const std::size_t carried =
      std::min<std::size_t>(repeat.carried_inputs, repeat.body.yields.size());
  for (std::size_t k = 0; k < carried; ++k)
    constraints.required_equal_formats.emplace_back(repeat.body.yields[k], arguments[k]);
  return constraints;
}

LoweringResult<void> lower_repeat(const Operation& operation, const Repeat& repeat,
                                  PlannedValues& values, const ComputeGraph& graph,
                                  const PipelineConfig& config, const cost::CostModel& costs,
                                  LoweringState& state, CowVector<MidOperation>& operations,
                                  PlannedRepeatBodies& bodies) {
  const RegionPlanningConstraints constraints = repeat_body_constraints(operation, repeat);
  auto inputs = planned_repeat_inputs(operation, values);
  if (!inputs.has_value())
    return std::unexpected(std::move(inputs.error()));
  auto sequences = planned_sequences(repeat, values, graph, *inputs, state);
  if (!sequences.has_value())
    return std::unexpected(std::move(sequences.error()));

  // Value ids are taken in this order: body arguments, the body's own values, conversions of
  // inputs into their arguments' formats (only reconciling every input adds these, right after
  // the body), conversions of sequence elements, conversions of yields, results.
  auto body = planned_body(repeat, body_key(repeat, *inputs, *sequences, state), graph, config,
                           costs, state, constraints, bodies);
  if (!body.has_value())
    return std::unexpected(std::move(body.error()));
  PlannedValues body_values;
  const std::vector<MidValueId> arguments = adopt_body(body->get(), state, body_values);
  CowVector<MidOperation> body_operations(body->get().operations);
  settle_arguments(arguments, state);

  const std::size_t outer_before = operations.size();
  const std::vector<MidValueId> passed =
      reconcile_inputs(operation, *inputs, arguments, costs, state, operations);
  const std::size_t first_sequence_argument = inputs->size();
  std::vector<std::vector<MidValueId>> iterated = iterated_inputs(
      operation, *sequences, arguments, first_sequence_argument, costs, state, operations);
  const std::size_t body_before = body_operations.size();
  auto yields =
      body_yields(operation, repeat, body_values, arguments, costs, state, body_operations);
  if (!yields.has_value())
    return std::unexpected(std::move(yields.error()));
  // A loop writes each yield in place of its carried value; tile lowering enforces the rule.
  std::vector<MidOperation> body_list = body_operations.to_vector();
  if (const auto refused = first_yield_not_in_place(
          arguments, body_list, *yields,
          std::min<std::size_t>({repeat.carried_inputs, yields->size(), arguments.size()})))
    return std::unexpected(LoweringError::RepeatYieldNotInPlace{operation.id, *refused});
  if (config.search_domain.planned_kernels == PlannedKernels::DeviceImplemented) {
    if (auto refused = refused_conversion_kernel(operation, operations, outer_before, state);
        !refused)
      return refused;
    if (auto refused = refused_conversion_kernel(operation, body_operations, body_before, state);
        !refused)
      return refused;
    if (auto refused = refused_start_copy(operation, repeat, passed, state); !refused)
      return refused;
  }

  std::vector<MidValueId> results;
  results.reserve(std::min(operation.results.size(), passed.size()));
  for (std::size_t i = 0; i < operation.results.size() && i < passed.size(); ++i) {
    const MidValue& input = state.get(passed[i]);
    const MidValueId result =
        state.value_in_storage_group(operation.results[i], input.tensor_type, input.storage_group);
    values[operation.results[i]] = result;
    results.push_back(result);
  }
  hold_invariant_storage(repeat, passed, arguments, state);

  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = passed,
      .results = std::move(results),
      .kind = MidOperationKind::Repeat{MidRepeat{
          .count = repeat.count,
          .carried_inputs = repeat.carried_inputs,
          .invariant_inputs = repeat.invariant_inputs,
          .iterated_inputs = std::move(iterated),
          .body = MidRegion{.arguments = arguments,
                            .operations = std::move(body_list),
                            .yields = std::move(*yields),
                            .metrics = {.cost = sequenced_cost(body_operations), .memory = {}}},
      }},
      .metrics = {.cost = sequenced_cost(body_operations).repeated(repeat.count), .memory = {}},
  });
  // Measured once the blocks and the carried arguments hold every need the loop adds.
  settle_branch_loops(operations, state, config.target);
  return {};
}

void settle_loop_storage(std::span<const MidOperation> operations, std::vector<MidValue>& values,
                         std::span<const MidValueId> held) {
  const StorageReads reads(values, operations, held, {});
  const auto at = [&values](MidValueId id) -> MidValue& {
    VYX_ASSERT(id.index() < values.size(), "a loop's value is a planned value");
    return values[id.index()];
  };
  const auto copies = [&reads](const MidOperation& operation, std::size_t position) {
    return carried_in_copies(operation, reads, position);
  };
  (void)settle_loops(operations, values, at, copies);
}

void remeasure_repeats(std::span<MidOperation> operations, std::span<const MidValue> values,
                       const PlannedValueSet& parameters, target::HardwareTarget target) {
  for (std::size_t position = 0; position < operations.size(); ++position) {
    if (operations[position].kind.is<MidOperationKind::Repeat>())
      measure_repeat(operations, position, values, parameters, target);
  }
}

LoweringResult<void> expand_by_repeat(const PlanningRegion& region, OperationExpansion& expansion,
                                      const BeamBranch& branch) {
  const Operation& operation = region.source[expansion.operation_index];
  const auto* kind = operation.kind.get_if<OperationKind::Repeat>();
  VYX_ASSERT(kind != nullptr, "only repeats are expanded by repeat lowering");
  BeamBranch next = branch;  // its lists share unchanged entries with the branch
  auto lowered = lower_repeat(operation, kind->repeat, next.values, region.graph, region.config,
                              region.costs, next.state, next.operations, expansion.repeat_bodies);
  if (!lowered.has_value())
    return std::unexpected(std::move(lowered.error()));
  // A branch whose repeat needs a conversion lowering cannot carry out yields nothing; when no
  // branch yields anything, the repeat has no candidate.
  if (!repeat_conversions_materialize(next.operations, branch.operations.size(), next.state))
    return {};
  expansion.saw_legal_plan = true;
  PricedClone priced = price_clone(region, expansion, PricedKind::RepeatBody, branch, next);
  keep_priced_expansion(
      region, expansion, PricedKind::RepeatBody, std::move(priced),
      PricedExpansion{
          .source = nullptr,
          .option = 0,
          .built = std::make_shared<const BeamBranch>(std::move(next)),
          .peak = {},
          .sweep = nullptr});
  return {};
}

}  // namespace vyx::codegen::mid
