/*
 * Hands out address ranges of one tile from a sorted list of free ranges. `allocate` works out a
 * placement and passes it to `reserve`, which splits the free list and records the allocation;
 * `allocate` then rewrites that last record to tell the requested bytes from the reserved ones.
 * Failures return before the free list or the allocations change.
 */
#include "vyx/codegen/memory.h"

#include <algorithm>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen {

using package::AddressRegion;

namespace {

// The end is exclusive, so the map spans 0x9c000 bytes.
constexpr uint32_t kMapStart = 0x4c000;
constexpr uint32_t kMapEnd = 0xe8000;

bool is_power_of_two(uint32_t value) {
  // Subtracting one flips the lowest set bit and those below it, so the AND is zero only if no
  // higher bit is set: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test and is excluded
  // first.
  return value != 0 && (value & (value - 1)) == 0;
}

MemoryLayoutError invalid(std::string_view name) {
  return MemoryLayoutError::Invalid{std::string(name)};
}

struct ErrorWriter {
  DebugOut& out;

  void operator()(const MemoryLayoutError::Invalid& e) const {
    DebugTuple(out, "Invalid").item(e.name);
  }
  void operator()(const MemoryLayoutError::Overlap& e) const {
    DebugRecord(out, "Overlap").field("name", e.name).field("start", e.start).field("end", e.end);
  }
  void operator()(const MemoryLayoutError::OutOfMemory& e) const {
    DebugRecord(out, "OutOfMemory").field("name", e.name).field("bytes", e.bytes);
  }
};

}  // namespace

void debug_write(DebugOut& out, const MemoryAllocation& allocation) {
  DebugRecord(out, "MemoryAllocation")
      .field("name", allocation.name)
      .field("range", allocation.range)
      .field("reserved", allocation.reserved);
}

void debug_write(DebugOut& out, const MemoryLayoutError& error) {
  std::visit(ErrorWriter{out}, error);
}

Result<uint32_t, MemoryLayoutError> align_up(uint32_t value, uint32_t alignment,
                                             std::string_view name) {
  if (!is_power_of_two(alignment))
    return std::unexpected(invalid(name));
  // For a power of two, the rounded value passes 32 bits exactly when value + alignment - 1
  // does.
  const std::optional<uint32_t> aligned = checked_align_up(value, alignment);
  if (!aligned)
    return std::unexpected(invalid(name));
  return *aligned;
}

TileMemoryMap::TileMemoryMap() : free{AddressRegion{kMapStart, kMapEnd}} {}

Result<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string_view name,
                                                                   AddressRegion range) {
  if (range.start >= range.end)
    return std::unexpected(invalid(name));
  // Free ranges are disjoint, so at most one can contain a non-empty range.
  const auto containing = std::find_if(free.begin(), free.end(), [&](const AddressRegion& f) {
    return f.start <= range.start && range.end <= f.end;
  });
  if (containing == free.end())
    return std::unexpected(MemoryLayoutError::Overlap{std::string(name), range.start, range.end});

  // Copied because `erase` invalidates the iterator, and both ends are still needed.
  const AddressRegion taken = *containing;
  free.erase(containing);
  // Up to two remainders go back: taking [0x50000, 0x51000) from the initial range leaves
  // [0x4c000, 0x50000) and [0x51000, 0xe8000). An exact match leaves none, so no empty range
  // enters the list.
  if (taken.start < range.start)
    free.push_back(AddressRegion{taken.start, range.start});
  if (range.end < taken.end)
    free.push_back(AddressRegion{range.end, taken.end});
  // The remainders were pushed at the back; sorting restores the address order that first fit in
  // `allocate` relies on.
  std::stable_sort(free.begin(), free.end(), [](const AddressRegion& a, const AddressRegion& b) {
    return a.start < b.start;
  });

  allocations.push_back(MemoryAllocation{std::string(name), range, range});
  return allocations.back();
}

Result<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
  if (request.bytes == 0 || !is_power_of_two(request.alignment) ||
      !is_power_of_two(request.end_alignment) || request.bounds.start >= request.bounds.end)
    return std::unexpected(invalid(request.name));

  // First fit by address over a copy: reserving below changes the free list.
  const std::vector<AddressRegion> candidates = free;
  for (const AddressRegion& candidate : candidates) {
    const auto start =
        align_up(std::max(candidate.start, request.bounds.start), request.alignment, request.name);
    if (!start)
      return std::unexpected(start.error());
    // With start 0x4c000, 100 bytes, a guard of 16 and an end alignment of 64, `end` is 0x4c064,
    // `guarded` 0x4c074 and `reserved_end` 0x4c080.
    const std::optional<uint32_t> end = checked_add(*start, request.bytes);
    if (!end)
      continue;
    const std::optional<uint32_t> guarded = checked_add(*end, request.guard_after);
    if (!guarded)
      continue;
    const auto reserved_end = align_up(*guarded, request.end_alignment, request.name);
    if (!reserved_end)
      return std::unexpected(reserved_end.error());
    const uint32_t limit = std::min(candidate.end, request.bounds.end);
    // Ends are exclusive, so an exact fit passes. This also skips a candidate lying wholly outside
    // the bounds, since its limit is then no higher than the start.
    if (limit < *reserved_end)
      continue;

    const auto reserved = reserve(request.name, AddressRegion{*start, *reserved_end});
    if (!reserved)
      return std::unexpected(reserved.error());
    VYX_ASSERT(!allocations.empty(), "reserve records allocation");
    // `reserve` recorded the whole reserved region as `range` too; this narrows `range` to the
    // requested bytes.
    allocations.back() = MemoryAllocation{std::string(request.name), AddressRegion{*start, *end},
                                          AddressRegion{*start, *reserved_end}};
    return allocations.back();
  }
  // Also reached when the free bytes would suffice in total but no single range fits.
  return std::unexpected(MemoryLayoutError::OutOfMemory{std::string(request.name), request.bytes});
}

}  // namespace vyx::codegen
