#pragma once

// The final conversion pass: once the planner has chosen every conversion of the planned graph
// (its operand types, strategy and deferred transform), this pass plans each one's mappings and
// attaches them. It lives above the planned graph and the conversion planner, which both sit on
// lower floors, and keeps the conversion planner's namespace, whose functions it calls.

#include <span>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/ir/ir.h"

namespace vyx::codegen::conversion {

// Attaches its mappings to every conversion operation of the planned graph, inside repeat
// bodies too. A deferred conversion must still have the strategy the planner recorded. Each
// distinct conversion (operand types, strategy and transform) is planned once and its mappings
// are shared by every conversion like it. The distinct conversions are planned side by side on
// the shared pool and attached in execution order: the first error ends the pass; operations
// before it keep their new mappings.
[[nodiscard]] ConversionGeometryResult<void> finalize_conversion_plans(mid::MidGraph& graph);

// The pass over one operation list whose values live in `values`.
[[nodiscard]] ConversionGeometryResult<void> finalize_operations(
    std::span<mid::MidOperation> operations, std::span<const mid::MidValue> values);

}  // namespace vyx::codegen::conversion
