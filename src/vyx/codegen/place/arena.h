#pragma once

// Placement of one tile: every live alias group of the tile gets an address from one interval
// allocator (an arena) per memory class. Interleaved memory is packed from its base upward
// first; the rounded top of the interleaved data opens the rest of interleaved memory to
// standard data, which is then placed best fit. A tile touches nothing outside its own arenas
// and address map, so tiles can be placed in parallel.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/package/records.h"
#include "vyx/support/result.h"

namespace vyx::codegen::place {

// `value` rounded up to a multiple of `alignment` (0 counts as 1); Overflow for an alignment
// that is not a power of two or a result past 32 bits.
[[nodiscard]] Result<uint32_t, PlacementError> align_up(uint32_t value, uint32_t alignment);

// Where memory elements grow: from `base` on they are `element_bytes` long. A request that needs
// elements of its own and would reach past `base` is aligned and sized to those elements.
struct LargerElementsAbove {
  uint32_t base = 0;
  uint32_t element_bytes = 0;

  friend bool operator==(const LargerElementsAbove&, const LargerElementsAbove&) = default;
};

// An interval allocator over a few address ranges. Storage is released lazily, by the first
// later request whose first step lies after the storage's last step; free pieces merge only on
// release, so two touching ranges stay separate pieces until then.
struct Arena {
  // The managed ranges, as given.
  std::vector<AddressRegion> ranges;
  // The free pieces, sorted by (start, end).
  std::vector<AddressRegion> free;
  // Every allocation still held, with the last step of its lifetime, in allocation order.
  std::vector<std::pair<uint32_t, AddressRegion>> active;
  // Every region ever handed out, in allocation order.
  std::vector<AddressRegion> occupied;
  // The highest allocation end so far; starts at the first range's start.
  uint32_t maximum = 0;
  // Lowest address first when true; smallest leftover, then lowest address, when false.
  bool compact_low = false;

  // An arena over `ranges`, which must not be empty.
  Arena(std::vector<AddressRegion> ranges, bool compact_low);

  // The start of `bytes` bytes at `alignment` held from step `first` to step `last`, or none
  // when no free piece fits. With `larger_elements`, a candidate that would reach past its base
  // is re-shaped to whole larger elements on that piece.
  [[nodiscard]] std::optional<uint32_t> allocate(
      uint32_t bytes, uint32_t alignment, uint32_t first, uint32_t last,
      std::optional<LargerElementsAbove> larger_elements = std::nullopt);
  // Returns the region to the free pieces, merging touching ones.
  void release(AddressRegion region);
  // The parts of `ranges` that no allocation ever occupied, range by range in ascending order.
  [[nodiscard]] std::vector<AddressRegion> unused_ranges() const;
  [[nodiscard]] uint32_t maximum_cursor() const { return maximum; }
};

// One arena allocation of one tile and class; every member of an assigned root's group gets the
// allocation start plus the root's offset.
struct AllocationRequest {
  Lifetime lifetime;
  uint32_t bytes = 0;
  uint32_t alignment = 0;
  std::vector<std::pair<std::size_t, uint32_t>> assignments;
  // Set for standard groups that need memory elements of their own: standard data may land in
  // interleaved memory, whose elements are larger.
  std::optional<LargerElementsAbove> larger_elements;
};

// One tile's share of the product.
struct TilePlacement {
  uint16_t tile = 0;
  std::map<low::LowShardId, uint32_t> shard_addresses;
  // The parts of the standard ranges no standard allocation of the tile occupied.
  std::vector<AddressRegion> unused_standard_ranges;
};

// Places every live group of `tile`: interleaved first, then standard over `standard_ranges`
// and the interleaved memory above the interleaved data.
[[nodiscard]] Result<TilePlacement, PlacementError> place_tile(
    const low::LowProgram& program, uint16_t tile, std::span<const AddressRegion> standard_ranges,
    const GroupTables& tables);

// The bytes per class of the tile's allocations live at its busiest step: what any placement of
// the tile holds at once, element rounding included. The planner's estimate is checked against it.
[[nodiscard]] Result<MemoryUsage, PlacementError> tile_demand(const low::LowProgram& program,
                                                              uint16_t tile,
                                                              const GroupTables& tables);

// The size of one memory element of the group's class (its first member's).
[[nodiscard]] uint32_t memory_element_size(const low::LowProgram& program,
                                           std::span<const std::size_t> members);

// The group's alignment: its requirement's, raised to a whole memory element when it needs
// elements of its own.
[[nodiscard]] uint32_t allocation_alignment(const low::LowProgram& program,
                                            std::span<const std::size_t> members,
                                            const AllocationRequirements& requirements);

// The group's bytes: the largest member storage plus access tail, in whole memory elements
// when the group needs elements of its own.
[[nodiscard]] Result<uint32_t, PlacementError> allocation_bytes(
    const low::LowProgram& program, std::span<const std::size_t> members,
    const AllocationRequirements& requirements);

// Records `address` for every member.
[[nodiscard]] Result<void, PlacementError> assign_members(
    std::map<low::LowShardId, uint32_t>& shard_addresses, std::span<const std::size_t> members,
    uint32_t address);

}  // namespace vyx::codegen::place
