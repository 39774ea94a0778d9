#pragma once

// Placement of one tile: every live alias group of the tile gets an address from one interval
// allocator (an arena) per memory class. Interleaved memory is packed from its base upward
// first; the rounded top of the interleaved data opens the rest of interleaved memory to
// standard data, which is then placed best fit. A tile touches nothing outside its own arenas
// and address map, so tiles can be placed in parallel.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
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

// A free piece as requests at one alignment see it: its first aligned address, the bytes from
// there to its end (its room), and the piece.
struct AlignedPiece {
  uint32_t start = 0;
  uint32_t room = 0;
  AddressRegion piece;

  friend bool operator==(const AlignedPiece&, const AlignedPiece&) = default;
};

// Best fit's order: smallest room, then lowest start, then lowest piece.
struct ByRoom {
  bool operator()(const AlignedPiece& a, const AlignedPiece& b) const {
    return std::tie(a.room, a.start, a.piece) < std::tie(b.room, b.start, b.piece);
  }
};

// Lowest start, then smallest room, then lowest piece: the order in which a compact-low arena
// prefers pieces.
struct ByStart {
  bool operator()(const AlignedPiece& a, const AlignedPiece& b) const {
    return std::tie(a.start, a.room, a.piece) < std::tie(b.start, b.room, b.piece);
  }
};

// Free pieces at one alignment in ByStart order that finds the first piece with room for a
// request in time logarithmic in the pieces, however many pieces before it are too small. A
// treap whose nodes also keep the largest room below them; its priorities come from a fixed
// sequence, so its shape is the same on every run (the answers do not depend on it anyway).
class FirstFitIndex {
 public:
  void insert(const AlignedPiece& piece);
  // Removes one piece equal to `piece`, which must be present.
  void erase(const AlignedPiece& piece);
  void clear();
  // The first piece in ByStart order whose room is at least `bytes`.
  [[nodiscard]] std::optional<AlignedPiece> first_with_room(uint32_t bytes) const;
  // Every piece, in ByStart order.
  [[nodiscard]] std::vector<AlignedPiece> pieces() const;

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Node {
    AlignedPiece piece;
    uint64_t priority = 0;
    uint32_t largest_room = 0;
    uint32_t left = kNone;
    uint32_t right = kNone;
  };

  [[nodiscard]] uint32_t make(const AlignedPiece& piece);
  void update(uint32_t node);
  // The nodes of `tree` before `piece` (with `take_equal`, not after it), and the rest.
  [[nodiscard]] std::pair<uint32_t, uint32_t> split(uint32_t tree, const AlignedPiece& piece,
                                                    bool take_equal);
  // One tree of `left` and then `right`.
  [[nodiscard]] uint32_t merge(uint32_t left, uint32_t right);
  void collect(uint32_t tree, std::vector<AlignedPiece>& out) const;

  std::vector<Node> nodes_;
  std::vector<uint32_t> spare_;
  uint32_t root_ = kNone;
  uint64_t drawn_ = 0;
};

// An interval allocator over a few address ranges. Storage is released lazily, by the first
// later request whose first step lies after the storage's last step; free pieces merge only on
// release, so two touching ranges stay separate pieces until then.
//
// A tile places thousands of small allocations, so a request costs time logarithmic in the
// pieces and allocations held: the free pieces are indexed by address and, at every alignment
// asked for, in the order the arena's policy prefers them; the held allocations are indexed by
// their last step.
class Arena {
 public:
  // An arena over `ranges`, which must not be empty and must be ascending and disjoint.
  Arena(std::vector<AddressRegion> ranges, bool compact_low);

  // The start of `bytes` bytes at `alignment` held from step `first` to step `last`, or none
  // when no free piece fits. With `larger_elements`, a candidate that would reach past its base
  // is re-shaped to whole larger elements on that piece. Lowest address first (ties: smallest
  // leftover) in a compact-low arena; smallest leftover first (ties: lowest address) otherwise.
  [[nodiscard]] std::optional<uint32_t> allocate(
      uint32_t bytes, uint32_t alignment, uint32_t first, uint32_t last,
      std::optional<LargerElementsAbove> larger_elements = std::nullopt);
  // Returns the region to the free pieces. Every pair of free pieces of which one ends where
  // the next (by address) starts merges, one after the other in address order.
  void release(AddressRegion region);
  // Records a region placed by a packing that chose it itself, beside the arena's own
  // allocations: it counts as occupied and raises the cursor.
  void occupy(AddressRegion region);

  // The managed ranges, as given.
  [[nodiscard]] const std::vector<AddressRegion>& ranges() const { return ranges_; }
  // The free pieces, sorted by (start, end).
  [[nodiscard]] std::vector<AddressRegion> free_pieces() const;
  // Every allocation still held, with the last step of its lifetime, in allocation order.
  [[nodiscard]] std::vector<std::pair<uint32_t, AddressRegion>> held() const;
  // The parts of `ranges` that no allocation ever occupied, range by range in ascending order.
  [[nodiscard]] std::vector<AddressRegion> unused_ranges() const;
  // The highest allocation end so far; starts at the first range's start.
  [[nodiscard]] uint32_t maximum_cursor() const { return maximum_; }

 private:
  using RoomOrdered = std::multiset<AlignedPiece, ByRoom>;
  // The piece at `alignment`; none when no address of it is aligned.
  [[nodiscard]] static std::optional<AlignedPiece> aligned_piece(AddressRegion piece,
                                                                 uint32_t alignment);
  // A held allocation, ordered by its last step, then by allocation order.
  struct Held {
    uint32_t last = 0;
    uint64_t order = 0;
    AddressRegion region;

    friend auto operator<=>(const Held&, const Held&) = default;
  };
  using Piece = std::multiset<AddressRegion>::const_iterator;
  // Where a request would land in one free piece.
  struct Candidate {
    AddressRegion region;
    uint32_t leftover = 0;
    AddressRegion piece;
  };

  // Releases every held allocation whose last step lies before `first`, in allocation order.
  void release_before(uint32_t first);
  // The piece a request takes under the arena's policy, with its region.
  [[nodiscard]] std::optional<Candidate> lowest_fit(
      uint32_t bytes, uint32_t alignment,
      const std::optional<LargerElementsAbove>& larger_elements);
  [[nodiscard]] std::optional<Candidate> best_fit(
      uint32_t bytes, uint32_t alignment,
      const std::optional<LargerElementsAbove>& larger_elements);
  // The free pieces at `alignment` (0 counts as 1), indexed on first use: by room for best
  // fit, by start for compact-low.
  [[nodiscard]] const RoomOrdered& by_room_at(uint32_t alignment);
  [[nodiscard]] const FirstFitIndex& by_start_at(uint32_t alignment);
  void insert_piece(AddressRegion piece);
  // Erases the piece; returns the piece after it.
  Piece erase_piece(Piece piece);
  // Rebuilds the free pieces from every piece and `region`, merging all touching pairs.
  void merge_all_with(AddressRegion region);

  std::vector<AddressRegion> ranges_;
  // The free pieces by (start, end), and at every alignment requests asked for.
  std::multiset<AddressRegion> free_;
  std::map<uint32_t, RoomOrdered> by_room_;
  std::map<uint32_t, FirstFitIndex> by_start_;
  // The free pieces next to each other by address of which the first ends where the second
  // starts. While there is none, a release merges only around the released region.
  std::size_t touching_ = 0;
  std::set<Held> held_;
  uint64_t allocations_ = 0;
  // Every region ever handed out or occupied, in allocation order.
  std::vector<AddressRegion> occupied_;
  uint32_t maximum_ = 0;
  // Lowest address first when true; smallest leftover, then lowest address, when false.
  bool compact_low_ = false;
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
