#pragma once

// Allocation roots of a planned graph: every value names the value whose storage it occupies.
// An alias is sound only where it fits inside its root tile by tile; a value that an explicit
// schedule touches must be sound, while an unscheduled one is tolerated. Every value's
// allocation requirements are folded into its root, so the root carries the alignment, access
// tail and memory-element needs of everything stored in it.

#include <cstdint>
#include <expected>
#include <span>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/lowering_error.h"

namespace vyx::codegen::mid {

// Checks every value's alias against its root and merges its allocation requirements into the
// root, in one pass in value order. Only the given operations' schedules count as touching a
// value (repeat bodies are not entered). Errors: InvalidSchedule for a stage list the walker
// rejects; InvalidAllocationRoot with the value's own id for a root outside the table or an
// unsound alias that a schedule touches (the latter after a DEBUG "incompatible allocation
// alias" event); Layout when a root's or value's layout does not resolve, the root's first.
// Merges made before a failure stay; nothing but the roots' requirements changes.
[[nodiscard]] LoweringResult<void> validate_allocation_roots(
    std::span<MidValue> values, std::span<const MidOperation> operations);

}  // namespace vyx::codegen::mid
