#include "vyx/codegen/low/state.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace vyx::codegen::low {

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
  if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>())
    return std::span<const uint16_t>(&must->input, 1);
  return {};
}

}  // namespace

LowResult<LoweringState> LoweringState::create(const mid::MidGraph& graph, uint16_t tile_count,
                                               vyx::target::HardwareTarget target) {
  auto table = ShardTable::create(graph, tile_count);
  if (!table)
    return std::unexpected(std::move(table.error()));
  LoweringState state;
  state.target = target;
  state.shards = std::move(*table);
  return state;
}

// ---------------------------------------------------------------------------------------------
// Free functions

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
    if (current == target)
      return true;
    const auto producer = producers.find(current);
    if (producer == producers.end())
      continue;
    const mid::MidOperation& operation = *producer->second;
    producers.erase(producer);
    for (const uint16_t input : aliased_input_positions(operation)) {
      if (input < operation.inputs.size())
        pending.push_back(operation.inputs[input]);
    }
  }
  return false;
}

WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  WorkReason reason = WorkReason::OperatorKernel{};
  if (operation.kind.is<mid::MidOperationKind::Convert>())
    reason = WorkReason::LayoutRearrangement{};
  else if (operation.kind.is<mid::MidOperationKind::Repeat>())
    reason = WorkReason::Repeat{};
  std::optional<MidValueId> value;
  if (!operation.results.empty())
    value = operation.results.front();
  return WorkProvenance{operation.source, value, reason};
}

WorkProvenance operation_provenance(const mid::MidOperation& operation, WorkReason reason) {
  WorkProvenance provenance = operation_provenance(operation);
  provenance.reason = std::move(reason);
  return provenance;
}

}  // namespace vyx::codegen::low
