#pragma once

// Allocation roots of a planned graph: every value names the value whose storage it occupies.
// An alias is sound only where it fits inside its root tile by tile; a value that an explicit
// schedule touches must be sound, while an unscheduled one is tolerated. Every value's
// allocation requirements are folded into its root, so the root carries the alignment, access
// tail and memory-element needs of everything stored in it.

#include <cstdint>
#include <expected>
#include <span>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/ir.h"
#include "vyx/codegen/mid/lowering_error.h"

namespace vyx::codegen::mid {

// Why a shard's stored size has no value.
enum class ShardSizeFault : uint8_t {
  // Some extent ends physically before it starts.
  ReversedExtent,
  // The byte count passes 64 bits.
  Overflow,
};

// The bytes a shard occupies: the product of its physical extents (padding counts) times the
// element size. A reversed extent is reported before an overflow; an empty extent makes the
// size 0 however large the others are.
[[nodiscard]] std::expected<uint64_t, ShardSizeFault> physical_shard_bytes(
    const TensorRegion& extents, Precision precision);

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
