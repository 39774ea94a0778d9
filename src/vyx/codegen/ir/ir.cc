#include "vyx/codegen/ir/ir.h"

#include <variant>

namespace vyx::codegen::mid {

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

}  // namespace vyx::codegen::mid
