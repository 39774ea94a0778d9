/*
 * Writes planned values, regions and steps as debug text, and decides when a loop may update its
 * carried values in place. For a repeat's body, first_yield_not_in_place asks
 * repeat_yield_can_alias about the carried yields in turn, which falls back on the graph search in
 * value_can_alias. For the region around a repeat, a StorageReads is built first from the values
 * and operations, and carried_in_copies then queries it to choose which carried values need a
 * copy. Both answers rest on execution order, so the operation spans must be in that order.
 */
#include "vyx/codegen/ir/ir.h"

#include <algorithm>
#include <iterator>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace vyx::codegen::mid {

// The fields are listed by hand, so a member added to the struct stays out of the text until it is
// added here too.
void debug_write(DebugOut& out, const MidValue& value) {
  DebugRecord(out, "MidValue")
      .field("id", value.id)
      .field("tensor_type", value.tensor_type)
      .field("origin", value.origin)
      .field("allocation", value.allocation)
      .field("allocation_root", value.allocation_root)
      .field("storage_group", value.storage_group)
      .field("tile_offset", value.tile_offset);
}

void debug_write(DebugOut& out, const MidRegion& region) {
  DebugRecord(out, "MidRegion")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("metrics", region.metrics);
}

void debug_write(DebugOut& out, const MidRepeat& repeat) {
  DebugRecord(out, "MidRepeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body);
}

void debug_write(DebugOut& out, const mid_operation_kind::Operator& kind) {
  DebugTuple(out, "Operator").item(kind.plan);
}

void debug_write(DebugOut& out, const mid_operation_kind::Schedule& kind) {
  DebugTuple(out, "Schedule").item(kind.stages);
}

// These items carry no field names, so their order alone tells a reader which member is which.
void debug_write(DebugOut& out, const mid_operation_kind::Convert& kind) {
  DebugTuple(out, "Convert")
      .item(kind.transform)
      .item(kind.strategy)
      .item(kind.materialization)
      .item(kind.mappings);
}

void debug_write(DebugOut& out, const mid_operation_kind::Reduce& kind) {
  DebugTuple(out, "Reduce").item(kind.staging).item(kind.requirements);
}

void debug_write(DebugOut& out, const mid_operation_kind::Repeat& kind) {
  DebugTuple(out, "Repeat").item(kind.repeat);
}

void debug_write(DebugOut& out, const MidOperationKind& kind) {
  // The cast hands std::visit the underlying variant. The generic lambda then picks the overload
  // for the held alternative, so a new kind needs a debug_write of its own.
  std::visit([&out](const auto& variant) { debug_write(out, variant); },
             static_cast<const MidOperationKind::variant&>(kind));
}

void debug_write(DebugOut& out, const MidOperation& operation) {
  DebugRecord(out, "MidOperation")
      .field("source", operation.source)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .field("metrics", operation.metrics);
}

namespace {

// The input positions whose storage the operation's output may share: none for an operation
// without an operator plan or with a fresh output. Positions may lie past the inputs.
std::span<const uint16_t> aliased_input_positions(const mid::MidOperation& operation) {
  const OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr)
    return {};
  const OutputAliasing& aliasing = plan->requirements.output_aliasing;
  if (const auto* may = aliasing.get_if<OutputAliasing::MayAliasInputs>())
    return may->inputs;
  // The returned span points at the single index inside the plan, so it is valid only while the
  // operation lives.
  if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>())
    return std::span<const uint16_t>(&must->input, 1);
  return {};
}

// Whether the yield of carried value `position` is also the yield of an earlier one.
bool yielded_before(std::span<const MidValueId> yields, std::size_t position) {
  // For yields 7, 9, 7 and position 2 the prefix is 7, 9 and the answer is true. Position 0 has an
  // empty prefix and is never a repeat.
  const auto earlier = yields.first(position);
  return std::ranges::find(earlier, yields[position]) != earlier.end();
}

}  // namespace

bool repeat_yield_can_alias(MidValueId value, MidValueId carried,
                            std::span<const mid::MidOperation> operations) {
  // An argument passed straight through is not written at all, so later reads of it do no harm.
  if (value == carried)
    return true;
  const auto produces = [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.results, value) != operation.results.end();
  };
  const auto producer = std::ranges::find_if(operations, produces);
  // This refuses a swap: with arguments a, b and yields b, a, the first yield b has no producer in
  // the body.
  if (producer == operations.end())
    return false;
  const auto reads_argument = [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.inputs, carried) != operation.inputs.end();
  };
  // Once the producer has written the yield over the argument, nothing may read the argument.
  if (std::any_of(std::next(producer), operations.end(), reads_argument))
    return false;
  // If step 8 = f(3, 5) yields 8 for argument 3, aliasing position 0 leads the search from 8 to 3
  // and allows it. Aliasing only position 1 leads to 5, which is a dead end, and the yield is
  // refused.
  return !reads_argument(*producer) || value_can_alias(value, carried, operations);
}

bool value_can_alias(MidValueId value, MidValueId target,
                     std::span<const mid::MidOperation> operations) {
  if (value == target)
    return true;
  // Each value's first producer; a later operation naming the same result is not consulted.
  absl::flat_hash_map<MidValueId, const mid::MidOperation*> producers;
  for (const mid::MidOperation& operation : operations) {
    for (const MidValueId result : operation.results)
      producers.try_emplace(result, &operation);
  }
  // A search from `value` towards `target`. A value's producer is taken out of the map when the
  // value is explored, so reaching the value again adds nothing: each value is explored once
  // however many paths lead to it, and an operation that reads its own result (a malformed
  // graph) does not loop.
  std::vector<MidValueId> pending = {value};
  while (!pending.empty()) {
    const MidValueId current = pending.back();
    pending.pop_back();
    // Tested before the producer lookup, because the target is often a body argument, which no
    // operation produces.
    if (current == target)
      return true;
    const auto producer = producers.find(current);
    if (producer == producers.end())
      continue;
    // Taken before the erase, which invalidates the iterator; the operation itself belongs to the
    // caller's span and stays.
    const mid::MidOperation& operation = *producer->second;
    producers.erase(producer);
    for (const uint16_t input : aliased_input_positions(operation)) {
      if (input < operation.inputs.size())
        pending.push_back(operation.inputs[input]);
    }
  }
  return false;
}

std::optional<std::size_t> first_yield_not_in_place(std::span<const MidValueId> arguments,
                                                    std::span<const MidOperation> operations,
                                                    std::span<const MidValueId> yields,
                                                    std::size_t carried) {
  // Longer lists are accepted, since invariant and iterated arguments follow the carried ones.
  VYX_ASSERT(carried <= yields.size() && carried <= arguments.size(),
             "a body holds an argument and a yield per carried value");
  for (std::size_t i = 0; i < carried; ++i) {
    // With yields 8, 8 the second is refused at index 1 even if the producer of 8 could overwrite
    // either argument.
    if (!repeat_yield_can_alias(yields[i], arguments[i], operations) || yielded_before(yields, i))
      return i;
  }
  return std::nullopt;
}

bool repeat_reads_start_elsewhere(std::span<const MidValueId> inputs,
                                  std::span<const std::vector<MidValueId>> iterated,
                                  std::size_t carried, MidValueId value) {
  // Position `carried` is skipped because that is the use being asked about. With inputs 4, 4 each
  // position finds the other, so both carried values get copies.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i != carried && inputs[i] == value)
      return true;
  }
  return std::ranges::any_of(iterated, [value](const std::vector<MidValueId>& sequence) {
    return std::ranges::find(sequence, value) != sequence.end();
  });
}

// Both spans are borrowed and must outlive this object. The map is keyed by the allocation roots
// seen here, so a root changed later calls for a new StorageReads.
StorageReads::StorageReads(std::span<const MidValue> values,
                           std::span<const MidOperation> operations,
                           std::span<const MidValueId> retained,
                           std::span<const MidValueId> persistent)
    : values_(values), operations_(operations) {
  for (std::size_t position = 0; position < operations.size(); ++position) {
    const MidOperation& operation = operations[position];
    for (const MidValueId input : operation.inputs)
      note_read(input, position);
    // Sequence elements are held in the repeat, apart from the operation's inputs, so they need a
    // walk of their own.
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const std::vector<MidValueId>& sequence : repeat->repeat.iterated_inputs) {
        for (const MidValueId block : sequence)
          note_read(block, position);
      }
    }
  }
  // One past the last index compares greater than the position of any operation, so kept storage
  // counts as read after every step.
  for (const MidValueId value : retained)
    note_read(value, operations.size());
  for (const MidValueId value : persistent)
    note_read(value, operations.size());
}

bool StorageReads::read_after(MidValueId value, std::size_t position) const {
  const auto found = last_read_.find(root_of(value));
  // The comparison is strict: a read by the operation at `position` itself does not count. Storage
  // with no recorded read gives false.
  return found != last_read_.end() && found->second > position;
}

bool StorageReads::in_a_block_before(MidValueId value, std::size_t position) const {
  VYX_ASSERT(position <= operations_.size(), "a position in the region or its end");
  // The prefix leaves out the operation at `position`, so a loop asking about its own start does
  // not see its own blocks.
  return start_lies_in_an_iterated_block(value, operations_.first(position),
                                         [this](MidValueId id) { return root_of(id); });
}

MidValueId StorageReads::root_of(MidValueId value) const {
  // One lookup is enough because alias chains are flattened.
  return value.index() < values_.size() ? values_[value.index()].allocation_root : value;
}

void StorageReads::note_read(MidValueId value, std::size_t position) {
  // A new entry starts at 0, which the maximum then raises or keeps, so the order of the calls
  // does not matter.
  std::size_t& last = last_read_[root_of(value)];
  last = std::max(last, position);
}

std::vector<bool> carried_in_copies(const MidOperation& operation, const StorageReads& reads,
                                    std::size_t position) {
  const auto* kind = operation.kind.get_if<MidOperationKind::Repeat>();
  VYX_ASSERT(kind != nullptr, "only a repeat carries values");
  const MidRepeat& repeat = kind->repeat;
  // The clamp keeps the indexing below in range; the result is then shorter than carried_inputs if
  // the operation has fewer inputs.
  const std::size_t carried = std::min(repeat.carried_inputs, operation.inputs.size());
  std::vector<bool> copies(carried);
  for (std::size_t i = 0; i < carried; ++i) {
    const MidValueId initial = operation.inputs[i];
    // For a repeat at position 2, a read of the start by operation 3 forces a copy through the
    // first test. A second use by the repeat itself is also recorded at 2, which that test cannot
    // tell from the carried use, so the second test looks for it.
    copies[i] =
        reads.read_after(initial, position) ||
        repeat_reads_start_elsewhere(operation.inputs, repeat.iterated_inputs, i, initial) ||
        reads.in_a_block_before(initial, position);
  }
  return copies;
}

}  // namespace vyx::codegen::mid
