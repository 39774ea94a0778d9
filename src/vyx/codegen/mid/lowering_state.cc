/*
 * Implements the value table of a planning branch and the small helpers around it. New values are
 * appended through one function, which makes a value's id equal to its index, and reads by id go
 * through one bounds check. The remaining functions work out which values a sweep holds to the
 * end, which older sweeps a new branch inherits, and which graph values an operation reads.
 */
#include "vyx/codegen/mid/lowering_state.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/support/assert.h"

namespace vyx::codegen::mid {

MidValueId LoweringState::value(ValueId origin, TensorType tensor_type) {
  // Checked before the append: at size 2^32 - 1 the new index is 2^32 - 1, which still fits in 32
  // bits, while one more value would wrap to id 0.
  VYX_ASSERT(values.size() <= std::numeric_limits<uint32_t>::max(),
             "the value table holds at most 2^32 values");
  const MidValueId id = MidValueId::from_index(static_cast<uint32_t>(values.size()));
  values.push_back(MidValue{.id = id,
                            .tensor_type = std::move(tensor_type),
                            .origin = origin,
                            .allocation = AllocationRequirements{},
                            .allocation_root = id,
                            .storage_group = id,
                            .tile_offset = 0});
  return id;
}

MidValueId LoweringState::value_in_storage_group(ValueId origin, TensorType tensor_type,
                                                 MidValueId storage_group) {
  const MidValueId id = value(origin, std::move(tensor_type));
  // The value just appended is the last one. Its allocation root stays its own id; sharing a
  // storage group does not make it an alias of the group's value.
  values.back().storage_group = storage_group;
  return id;
}

MidValueId LoweringState::derived_value(MidValueId source, TensorType tensor_type) {
  // Copied out rather than held by reference, since the append below may move the table's entries.
  const std::optional<ValueId> origin = get(source).origin;
  VYX_ASSERT(origin.has_value(), "derived semantic values retain an origin");
  const MidValueId id = value(*origin, std::move(tensor_type));
  if (parameter_values.contains(source))
    parameter_values.insert(id);
  return id;
}

const MidValue& LoweringState::get(MidValueId id) const {
  VYX_ASSERT(id.index() < values.size(), "mid-level value id outside the value table");
  return values[id.index()];
}

MidValue& LoweringState::at(MidValueId id) {
  (void)get(id);
  // Through the changing access, so a value shared with another branch is copied first.
  return values[id.index()];
}

bool LoweringState::retarget_automatic_input(MidValueId id, Layout layout) {
  if (!automatic_inputs.contains(id))
    return false;
  // Fetched before the set is changed, so an id outside the table stops here with the set still
  // intact.
  MidValue& input = at(id);
  automatic_inputs.erase(id);
  input.tensor_type.format.layout = std::move(layout);
  return true;
}

std::vector<MidValueId> held_to_end(std::span<const MidValueId> outputs,
                                    std::span<const MidValueId> initial,
                                    const PlannedValueSet& parameter_values) {
  // Duplicates are kept: a parameter that is also an output appears twice in the result.
  std::vector<MidValueId> held(outputs.begin(), outputs.end());
  for (const MidValueId id : initial) {
    if (parameter_values.contains(id))
      held.push_back(id);
  }
  return held;
}

std::shared_ptr<const std::vector<SweptPrefix>> earlier_sweeps_after(const BeamBranch& parent) {
  // Without a sweep of its own the parent has nothing to add, so the child shares the parent's
  // list, which may be null.
  if (parent.peak_sweep == nullptr)
    return parent.earlier_sweeps;
  auto sweeps = std::make_shared<std::vector<SweptPrefix>>();
  sweeps->reserve(kEarlierSweeps);
  sweeps->push_back(SweptPrefix{parent.peak_sweep, parent.operations, parent.state.values});
  if (parent.earlier_sweeps != nullptr) {
    for (const SweptPrefix& earlier : *parent.earlier_sweeps) {
      // The parent's sweep already takes one place, so a parent that keeps four passes on its
      // nearest three and the oldest drops out.
      if (sweeps->size() == kEarlierSweeps)
        break;
      sweeps->push_back(earlier);
    }
  }
  return sweeps;
}

LoweringResult<MidValueId> lookup(const PlannedValues& values, ValueId value) {
  const auto found = values.find(value);
  if (found == values.end())
    return std::unexpected(LoweringError::UnknownValue{value});
  return found->second;
}

// Values read more than once are listed more than once. The order is part of the result, with the
// direct inputs in front.
std::vector<ValueId> operation_graph_inputs(const Operation& operation, const ComputeGraph& graph) {
  std::vector<ValueId> inputs = operation.inputs;
  const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
  if (repeat == nullptr)
    return inputs;
  const std::vector<ValueSequence>& sequences = graph.sequences();
  for (const ValueSequenceId sequence : repeat->repeat.iterated_inputs) {
    VYX_ASSERT(sequence.index() < sequences.size(), "iterated sequence belongs to the graph");
    const std::vector<ValueId>& elements = sequences[sequence.index()].values;
    inputs.insert(inputs.end(), elements.begin(), elements.end());
  }
  return inputs;
}

}  // namespace vyx::codegen::mid
