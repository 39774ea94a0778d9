#pragma once

// A first-fit map of one tile's address space: named regions are taken out of a free range,
// either at a fixed address or at the first address that satisfies an alignment, a bound, a
// guard and an end alignment. Regions are only ever taken, never given back.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/result.h"

namespace vyx::codegen {

// One allocation request. `name` is borrowed for the call and repeated in every error.
struct MemoryRequest {
  std::string_view name;
  // Non-zero.
  uint32_t bytes = 0;
  // Alignment of the start address; a power of two.
  uint32_t alignment = 1;
  // The allocation, guard and end alignment included, must lie inside; start below end.
  package::AddressRegion bounds;
  // The reserved end is rounded up to it; a power of two.
  uint32_t end_alignment = 1;
  // Bytes kept free after the allocation, inside the reserved region.
  uint32_t guard_after = 0;
};

// A granted region. `range` is exactly the bytes asked for; `reserved` runs from the same start
// to the end after the guard, rounded up to the end alignment. Names are copied so that an
// allocation never outlives the text it names.
struct MemoryAllocation {
  std::string name;
  package::AddressRegion range;
  package::AddressRegion reserved;

  friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

void debug_write(DebugOut& out, const MemoryAllocation& allocation);

namespace memory_layout_error {
// A malformed request or range, or an alignment step that overflowed.
struct Invalid {
  std::string name;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
// A fixed range that no single free range contains.
struct Overlap {
  std::string name;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};
// No free range can hold the request; `bytes` is the size asked for.
struct OutOfMemory {
  std::string name;
  uint32_t bytes = 0;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
}  // namespace memory_layout_error

// The error of every step of the tile memory map.
struct MemoryLayoutError : ErrorVariant<memory_layout_error::Invalid, memory_layout_error::Overlap,
                                        memory_layout_error::OutOfMemory> {
  using Invalid = memory_layout_error::Invalid;
  using Overlap = memory_layout_error::Overlap;
  using OutOfMemory = memory_layout_error::OutOfMemory;
  using ErrorVariant::ErrorVariant;
};

void debug_write(DebugOut& out, const MemoryLayoutError& error);

// `value` rounded up to `alignment`, a power of two: (value + alignment - 1) with the bits below
// the alignment cleared. `Invalid` with the name when that sum overflows or the alignment is not
// a power of two.
[[nodiscard]] Result<uint32_t, MemoryLayoutError> align_up(uint32_t value, uint32_t alignment,
                                                           std::string_view name);

struct TileMemoryMap {
  // One free range [0x4c000, 0xe8000) and no allocations.
  TileMemoryMap();

  // Takes exactly `range` out of the free range that contains it. A failure changes nothing.
  Result<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name,
                                                      package::AddressRegion range);

  // Places the request first-fit by address. A failure changes nothing.
  Result<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);

  // Disjoint free ranges, sorted by start.
  std::vector<package::AddressRegion> free;
  // Every allocation, in the order made.
  std::vector<MemoryAllocation> allocations;
};

}  // namespace vyx::codegen
