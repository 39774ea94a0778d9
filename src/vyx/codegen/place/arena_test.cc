#include "vyx/codegen/place/arena.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/place/place_test_support.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace vyx::codegen::place {
namespace {

using test_support::PlaceProgram;

constexpr uint32_t kArenaForever = std::numeric_limits<uint32_t>::max();

TEST(PlacementAlignUp, RoundsToPowersOfTwoAndRefusesTheRest) {
  struct Case {
    uint32_t value;
    uint32_t alignment;
    std::optional<uint32_t> expected;  // none: Overflow
  };
  const std::vector<Case> cases = {
      {5, 4, 8},          {8, 4, 8},     {0, 4, 0},
      {77, 0, 77},        {77, 1, 77},   {0xFFFFFFFF, 0, 0xFFFFFFFF},
      {77, 3, std::nullopt},             {0, 12, std::nullopt},
      {0xFFFFFFFF, 2, std::nullopt},     {0xFFFFFFFC, 4, 0xFFFFFFFC},
      {0xFFFFFFFD, 4, std::nullopt},     {1, 0x80000000, 0x80000000},
  };
  for (const Case& c : cases) {
    const auto rounded = align_up(c.value, c.alignment);
    if (c.expected) {
      EXPECT_EQ(rounded, (Result<uint32_t, PlacementError>(*c.expected)))
          << c.value << " to " << c.alignment;
    } else {
      EXPECT_EQ(rounded, (Result<uint32_t, PlacementError>(
                             std::unexpected(PlacementError(PlacementError::Overflow{})))))
          << c.value << " to " << c.alignment;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Policies

TEST(PlacementArena, CompactLowTakesTheLowestStartAndBestFitTheSmallestLeftover) {
  struct Case {
    std::string label;
    std::vector<AddressRegion> pieces;
    uint32_t bytes;
    uint32_t alignment;
    uint32_t compact_low;
    uint32_t best_fit;
  };
  const std::vector<Case> cases = {
      {"small piece high", {{0x1000, 0x2000}, {0x8000, 0x8100}}, 0x80, 4, 0x1000, 0x8000},
      {"equal leftovers", {{0x1000, 0x1100}, {0x8000, 0x8100}}, 0x80, 4, 0x1000, 0x1000},
      {"alignment pushes past the end", {{0x1004, 0x1100}, {0x2000, 0x2100}}, 0x80, 0x100,
       0x2000, 0x2000},
      // The alignment gap before the start is not leftover: 0x40 after the end beats 0x50.
      {"gap not leftover", {{0x1001, 0x1100}, {0x2000, 0x20D0}}, 0x80, 0x40, 0x1040, 0x1040},
      // Compact-low keeps the lowest start whatever the leftover.
      {"low with large leftover", {{0x1000, 0x9000}, {0xA000, 0xA080}}, 0x80, 4, 0x1000, 0xA000},
  };
  for (const Case& c : cases) {
    Arena compact(c.pieces, true);
    Arena best(c.pieces, false);
    EXPECT_EQ(compact.allocate(c.bytes, c.alignment, 0, 0), std::optional(c.compact_low))
        << c.label;
    EXPECT_EQ(best.allocate(c.bytes, c.alignment, 0, 0), std::optional(c.best_fit)) << c.label;
  }
}

TEST(PlacementArena, NothingFitsWithoutAPieceLargeEnoughOrAPowerOfTwoAlignment) {
  Arena arena({{0x1000, 0x1100}}, false);
  EXPECT_EQ(arena.allocate(0x101, 4, 0, 0), std::nullopt);
  EXPECT_EQ(arena.allocate(0x10, 12, 0, 0), std::nullopt);
  EXPECT_EQ(arena.allocate(0x10, 4, 0, 0), std::optional<uint32_t>(0x1000));
  EXPECT_EQ(arena.maximum_cursor(), 0x1010u);
}

// ---------------------------------------------------------------------------------------------
// Releases

TEST(PlacementArena, StorageIsReleasedByTheFirstRequestAfterItsLastStep) {
  for (const uint32_t next_first : {5u, 6u}) {
    Arena arena({{0x1000, 0x1200}}, true);
    ASSERT_EQ(arena.allocate(0x100, 4, 3, 5), std::optional<uint32_t>(0x1000));
    const auto next = arena.allocate(0x100, 4, next_first, next_first);
    EXPECT_EQ(next, std::optional<uint32_t>(next_first == 6 ? 0x1000 : 0x1100)) << next_first;
  }
}

TEST(PlacementArena, TouchingRangesMergeOnlyOnRelease) {
  Arena arena({{0x60000, 0x70000}, {0x70000, 0x80000}}, false);
  EXPECT_EQ(arena.allocate(0x18000, 4, 0, 0), std::nullopt);
  EXPECT_EQ(arena.allocate(0x100, 4, 0, 0), std::optional<uint32_t>(0x60000));
  EXPECT_EQ(arena.allocate(0x18000, 4, 1, 1), std::optional<uint32_t>(0x60000));
  EXPECT_EQ(arena.free_pieces(), (std::vector<AddressRegion>{{0x78000, 0x80000}}));
}

TEST(PlacementArena, UnusedRangesAreWhatNoAllocationEverOccupied) {
  Arena arena({{0x1000, 0x2000}, {0x3000, 0x4000}}, true);
  ASSERT_EQ(arena.allocate(0x100, 4, 0, 0), std::optional<uint32_t>(0x1000));
  ASSERT_EQ(arena.allocate(0x80, 0x400, 0, 5), std::optional<uint32_t>(0x1400));
  // Released storage counts as used: the first region is taken again.
  ASSERT_EQ(arena.allocate(0x200, 4, 1, 1), std::optional<uint32_t>(0x1000));
  ASSERT_EQ(arena.allocate(0xF00, 4, 2, 2), std::optional<uint32_t>(0x3000));
  EXPECT_EQ(arena.unused_ranges(), (std::vector<AddressRegion>{{0x1200, 0x1400},
                                                               {0x1480, 0x2000},
                                                               {0x3F00, 0x4000}}));
  EXPECT_EQ(Arena({{0x1000, 0x2000}}, false).unused_ranges(),
            (std::vector<AddressRegion>{{0x1000, 0x2000}}));
}

// A permanent allocation and phases of short-lived ones stay within the longest phase packed
// behind the permanent one.
TEST(PlacementArena, CompactArenaReusesEachPhasesStorage) {
  Arena arena({{0, 0x100000}}, true);
  ASSERT_EQ(arena.allocate(100, 4, 0, kArenaForever), std::optional<uint32_t>(0));
  for (uint32_t phase = 1; phase <= 4; ++phase) {
    uint32_t cursor = 100;
    for (uint32_t k = 0; k < phase; ++k) {
      const auto start = arena.allocate(0x1000, 0x100, phase, phase);
      ASSERT_TRUE(start.has_value());
      cursor = *align_up(cursor, 0x100) + 0x1000;
      EXPECT_EQ(*start + 0x1000, cursor) << phase << " " << k;
    }
  }
  EXPECT_EQ(arena.maximum_cursor(), 0x4100u);
}

// Larger elements above a base: a request that needs elements of its own is re-shaped there.
TEST(PlacementArena, RequestsReachingLargerElementsOwnWholeOnes) {
  const LargerElementsAbove larger{0x80000, 0x8000};
  Arena arena({{0x7C000, 0x80000}, {0x80000, 0xA0000}}, false);
  EXPECT_EQ(arena.allocate(0x4000, 0x4000, 0, 9, larger), std::optional<uint32_t>(0x7C000));
  EXPECT_EQ(arena.allocate(0x4000, 0x4000, 0, 9, larger), std::optional<uint32_t>(0x80000));
  EXPECT_EQ(arena.allocate(0x4000, 0x4000, 0, 9, larger), std::optional<uint32_t>(0x88000));
  EXPECT_EQ(arena.allocate(0x4000, 0x4000, 0, 9), std::optional<uint32_t>(0x90000));
}

// ---------------------------------------------------------------------------------------------
// The index of first fits

// Pieces at random, many equal and many with little room, inserted and erased at random: the
// index keeps them in order and finds the first with room as a scan of them all does.
TEST(PlacementFirstFitIndex, FindsTheFirstPieceWithRoomAsAScanDoes) {
  Rng random(0x6669727374666974);  // "firstfit"
  FirstFitIndex index;
  std::vector<AlignedPiece> pieces;
  for (uint32_t round = 0; round < 4000; ++round) {
    if (pieces.empty() || random.inclusive<uint32_t>(0, 2) != 0) {
      const uint32_t start = random.inclusive<uint32_t>(0, 40) * 8;
      const uint32_t room = random.inclusive<uint32_t>(0, 3) == 0
                                ? random.inclusive<uint32_t>(0, 0x200)
                                : random.inclusive<uint32_t>(0, 6);
      const AlignedPiece piece{start, room, AddressRegion{start - start % 16, start + room}};
      index.insert(piece);
      pieces.push_back(piece);
    } else {
      const std::size_t position = random.half_open<std::size_t>(0, pieces.size());
      index.erase(pieces[position]);
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(position));
    }
    if (round == 2000) {
      // Emptied halfway, the index is reused.
      for (const AlignedPiece& piece : pieces)
        index.erase(piece);
      pieces.clear();
      ASSERT_EQ(index.first_with_room(0), std::nullopt);
    }
    std::ranges::sort(pieces, ByStart{});
    ASSERT_EQ(index.pieces(), pieces) << round;
    for (const uint32_t bytes : {0u, 1u, 4u, 6u, 7u, 0x100u, 0x200u, 0x201u}) {
      const auto scanned = std::ranges::find_if(
          pieces, [bytes](const AlignedPiece& piece) { return piece.room >= bytes; });
      const std::optional<AlignedPiece> expected =
          scanned == pieces.end() ? std::nullopt : std::optional(*scanned);
      ASSERT_EQ(index.first_with_room(bytes), expected) << round << " " << bytes;
    }
  }
  index.clear();
  EXPECT_EQ(index.pieces(), std::vector<AlignedPiece>{});
  EXPECT_EQ(index.first_with_room(0), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The arena against a plain reference

// The arena's contract written the plain way, sharing no fit code with it: for every free piece,
// a request tries each multiple of its alignment from the piece's start upward and takes the
// first place it may lawfully occupy (the arena places at the low end of a piece); the arena's
// policy then picks among the pieces. Every change sorts the free list again. Slow, but
// obviously what arena.h promises.
struct ReferenceArena {
  std::vector<AddressRegion> ranges;
  std::vector<AddressRegion> free;
  std::vector<std::pair<uint32_t, AddressRegion>> active;
  uint32_t maximum = 0;
  bool compact_low = false;

  ReferenceArena(std::vector<AddressRegion> given, bool compact)
      : ranges(given), free(std::move(given)), maximum(free.front().start), compact_low(compact) {}

  static bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

  // The region the request occupies when it starts at `start` in `piece`, if it may: its own
  // bytes at a multiple of its alignment, ending at or below the larger elements' base; past
  // that base, whole larger elements (of a power-of-two size) starting on an element boundary.
  static std::optional<AddressRegion> region_at(uint64_t start, const AddressRegion& piece,
                                                uint32_t bytes, uint32_t alignment,
                                                const std::optional<LargerElementsAbove>& larger) {
    const auto inside = [&](uint64_t size) -> std::optional<AddressRegion> {
      if (start < piece.start || start + size > piece.end)
        return std::nullopt;
      return AddressRegion{static_cast<uint32_t>(start), static_cast<uint32_t>(start + size)};
    };
    if (start % std::max(alignment, 1u) != 0)
      return std::nullopt;
    if (!larger || start + bytes <= larger->base)
      return inside(bytes);
    const uint64_t element = std::max(larger->element_bytes, 1u);
    if (!is_power_of_two(element) || start % element != 0)
      return std::nullopt;
    return inside((bytes + element - 1) / element * element);
  }

  // The lowest region the request may occupy in `piece`. An alignment that is not a power of
  // two admits none.
  static std::optional<AddressRegion> lowest_region(
      const AddressRegion& piece, uint32_t bytes, uint32_t alignment,
      const std::optional<LargerElementsAbove>& larger) {
    const uint64_t step = std::max(alignment, 1u);
    if (!is_power_of_two(step))
      return std::nullopt;
    // Every region is at least `bytes` long, so none starts after piece.end - bytes.
    for (uint64_t start = piece.start / step * step; start + bytes <= piece.end; start += step) {
      if (const auto region = region_at(start, piece, bytes, alignment, larger))
        return region;
    }
    return std::nullopt;
  }

  void release(AddressRegion region) {
    free.push_back(region);
    std::ranges::sort(free);
    std::vector<AddressRegion> merged;
    for (const AddressRegion& piece : free) {
      if (!merged.empty() && merged.back().end == piece.start)
        merged.back().end = piece.end;
      else
        merged.push_back(piece);
    }
    free = std::move(merged);
  }

  // Takes `region` out of free piece `position`, leaving what lies before and after it.
  void take(std::size_t position, AddressRegion region) {
    const AddressRegion piece = free[position];
    free.erase(free.begin() + static_cast<std::ptrdiff_t>(position));
    if (piece.start < region.start)
      free.push_back(AddressRegion{piece.start, region.start});
    if (region.end < piece.end)
      free.push_back(AddressRegion{region.end, piece.end});
    std::ranges::sort(free);
  }

  std::optional<uint32_t> allocate(uint32_t bytes, uint32_t alignment, uint32_t first,
                                   uint32_t last, std::optional<LargerElementsAbove> larger) {
    std::vector<std::pair<uint32_t, AddressRegion>> held;
    for (const auto& entry : active) {
      if (entry.first < first)
        release(entry.second);
      else
        held.push_back(entry);
    }
    active = std::move(held);

    // Compact-low: lowest start, then smallest leftover; otherwise the reverse.
    using Key = std::tuple<uint32_t, uint32_t, AddressRegion>;
    std::optional<std::tuple<Key, std::size_t, AddressRegion>> best;
    for (std::size_t position = 0; position < free.size(); ++position) {
      const AddressRegion& piece = free[position];
      const auto region = lowest_region(piece, bytes, alignment, larger);
      if (!region)
        continue;
      const uint32_t leftover = piece.end - region->end;
      const Key key = compact_low ? Key{region->start, leftover, piece}
                                  : Key{leftover, region->start, piece};
      if (!best || key < std::get<0>(*best))
        best.emplace(key, position, *region);
    }
    if (!best)
      return std::nullopt;
    const auto& [key, position, region] = *best;
    take(position, region);
    active.emplace_back(last, region);
    maximum = std::max(maximum, region.end);
    return region.start;
  }
};

// The state of `reference` after it placed `placed` checked against every live region and the
// ranges, by brute force: the placement lies within the ranges and meets no other live
// region, and the free pieces and live regions together hold exactly the ranges' bytes.
void check_placement_is_disjoint(const ReferenceArena& reference, const AddressRegion& placed,
                                 const std::string& context) {
  const auto inside = std::ranges::any_of(reference.ranges, [&](const AddressRegion& range) {
    return range.start <= placed.start && placed.start <= range.end;
  });
  ASSERT_TRUE(inside) << context;
  uint64_t covered = 0;
  for (const AddressRegion& range : reference.ranges) {
    if (range.start < placed.end && placed.start < range.end)
      covered += std::min(range.end, placed.end) - std::max(range.start, placed.start);
  }
  ASSERT_EQ(covered, placed.size()) << context;
  uint64_t held_bytes = 0;
  for (std::size_t i = 0; i < reference.active.size(); ++i) {
    const AddressRegion& other = reference.active[i].second;
    held_bytes += other.size();
    if (i + 1 < reference.active.size()) {
      // A region of no bytes meets nothing.
      ASSERT_GE(std::max(other.start, placed.start), std::min(other.end, placed.end))
          << context << ": meets live " << other.start << ".." << other.end;
    }
  }
  uint64_t free_bytes = 0;
  for (const AddressRegion& piece : reference.free)
    free_bytes += piece.size();
  uint64_t range_bytes = 0;
  for (const AddressRegion& range : reference.ranges)
    range_bytes += range.size();
  ASSERT_EQ(held_bytes + free_bytes, range_bytes) << context;
}

// What the random sequences must have met, so that the comparison covers the awkward cases.
struct Coverage {
  std::size_t placed = 0;
  std::size_t refused = 0;
  std::size_t empty_regions = 0;
  std::size_t reshaped = 0;
};

// One random arena and request sequence, run on both; every answer and every state must agree.
void compare_with_reference(Rng& random, uint32_t case_index, Coverage& coverage) {
  // Small memories, so that pieces fragment and requests run out of room.
  std::vector<AddressRegion> ranges;
  uint32_t cursor = random.inclusive<uint32_t>(0, 64) * 4 + random.inclusive<uint32_t>(0, 3);
  const uint32_t range_count = random.inclusive<uint32_t>(1, 3);
  for (uint32_t r = 0; r < range_count; ++r) {
    // Touching ranges stay apart until the first release; an empty last range is what a
    // standard arena gets when interleaved data reaches the end of memory.
    if (r > 0 && random.inclusive<uint32_t>(0, 2) != 0)
      cursor += random.inclusive<uint32_t>(1, 0x100);
    const bool empty = r + 1 == range_count && r > 0 && random.inclusive<uint32_t>(0, 4) == 0;
    const uint32_t end = empty ? cursor : cursor + random.inclusive<uint32_t>(0x40, 0x1000);
    ranges.push_back(AddressRegion{cursor, end});
    cursor = end;
  }
  const bool compact_low = random.boolean();
  std::optional<LargerElementsAbove> larger;
  if (random.boolean()) {
    const uint32_t element =
        random.inclusive<uint32_t>(0, 7) == 0 ? 0x30 : 0x40u << random.inclusive<uint32_t>(0, 2);
    larger = LargerElementsAbove{random.inclusive(ranges.front().start, cursor), element};
  }

  Arena arena(ranges, compact_low);
  ReferenceArena reference(ranges, compact_low);
  uint32_t step = 0;
  const uint32_t requests = random.inclusive<uint32_t>(20, 400);
  for (uint32_t i = 0; i < requests; ++i) {
    // Mostly in order of first steps, as placement asks; now and then an earlier one.
    step += random.inclusive<uint32_t>(0, 2);
    const uint32_t first = random.inclusive<uint32_t>(0, 15) == 0
                               ? step - std::min(step, random.inclusive<uint32_t>(0, 10))
                               : step;
    const uint32_t last = random.inclusive<uint32_t>(0, 20) == 0
                              ? std::numeric_limits<uint32_t>::max()
                              : first + random.inclusive<uint32_t>(0, 24);
    // One request in ten takes no bytes; the rest are tiny, small or large.
    constexpr uint32_t kLargestBytes[] = {0, 8, 8, 8, 0x40, 0x40, 0x40, 0x300, 0x300, 0x300};
    const uint32_t largest = kLargestBytes[random.inclusive<uint32_t>(0, 9)];
    const uint32_t bytes = largest == 0 ? 0 : random.inclusive<uint32_t>(1, largest);
    uint32_t alignment = 1u << random.inclusive<uint32_t>(0, 8);
    if (const uint32_t odd = random.inclusive<uint32_t>(0, 40); odd == 0)
      alignment = 0;
    else if (odd == 1)
      alignment = 12;
    const auto request_larger = random.boolean() ? larger : std::nullopt;

    const std::string context =
        fmt::format("case {} request {}: {} bytes at {} from {} to {}{}", case_index, i, bytes,
                    alignment, first, last, request_larger ? " (larger elements)" : "");
    const auto expected = reference.allocate(bytes, alignment, first, last, request_larger);
    const auto placed = arena.allocate(bytes, alignment, first, last, request_larger);
    ASSERT_EQ(placed, expected) << context;
    ASSERT_EQ(arena.free_pieces(), reference.free) << context;
    ASSERT_EQ(arena.held(), reference.active) << context;
    ASSERT_EQ(arena.maximum_cursor(), reference.maximum) << context;
    if (placed) {
      check_placement_is_disjoint(reference, reference.active.back().second, context);
      if (::testing::Test::HasFatalFailure())
        return;
    }

    coverage.placed += placed ? 1 : 0;
    coverage.refused += placed ? 0 : 1;
    coverage.empty_regions += placed && bytes == 0 ? 1 : 0;
    if (placed && request_larger && *placed + bytes > request_larger->base)
      ++coverage.reshaped;
  }
}

TEST(PlacementArena, RandomSequencesPlaceAsThePlainReferenceDoes) {
  Rng random(0x6172656E61726566);  // "arenaref"
  Coverage coverage;
  for (uint32_t case_index = 0; case_index < 400; ++case_index) {
    compare_with_reference(random, case_index, coverage);
    if (::testing::Test::HasFatalFailure())
      return;
  }
  EXPECT_GT(coverage.placed, 10000u);
  EXPECT_GT(coverage.refused, 1000u);
  EXPECT_GT(coverage.empty_regions, 100u);
  EXPECT_GT(coverage.reshaped, 100u);
}

// ---------------------------------------------------------------------------------------------
// Group sizes

TEST(PlacementGroupSizes, DistinctGroupsTakeWholeElementsOfTheirFirstMembersClass) {
  PlaceProgram hand(1);
  const auto standard = hand.shard(100);
  const auto interleaved = hand.shard(100, 0, MemoryClass::Interleaved);
  const auto tail = hand.shard(200);
  AllocationRequirements distinct;
  distinct.require_distinct_element();
  AllocationRequirements tailed;
  tailed.alignment = 16;
  tailed.access_tail_bytes = 60;

  const std::vector<std::size_t> standard_group = {standard.index(), tail.index()};
  const std::vector<std::size_t> interleaved_group = {interleaved.index()};
  EXPECT_EQ(memory_element_size(hand.program, standard_group), 0x4000u);
  EXPECT_EQ(memory_element_size(hand.program, interleaved_group), 0x8000u);
  EXPECT_EQ(allocation_bytes(hand.program, standard_group, distinct),
            (Result<uint32_t, PlacementError>(0x4000)));
  EXPECT_EQ(allocation_bytes(hand.program, interleaved_group, distinct),
            (Result<uint32_t, PlacementError>(0x8000)));
  EXPECT_EQ(allocation_alignment(hand.program, interleaved_group, distinct), 0x8000u);
  EXPECT_EQ(allocation_bytes(hand.program, standard_group, tailed),
            (Result<uint32_t, PlacementError>(260)));
  EXPECT_EQ(allocation_alignment(hand.program, standard_group, tailed), 16u);
  EXPECT_EQ(allocation_bytes(hand.program, {}, tailed),
            (Result<uint32_t, PlacementError>(
                std::unexpected(PlacementError(PlacementError::Overflow{})))));

  // A reversed extent has no storage size.
  const auto reversed = hand.shard(16);
  hand.at(reversed).extents = TensorRegion{ShardExtent{0, 8, 4, 4}};
  const std::vector<std::size_t> broken = {reversed.index()};
  const auto bytes = allocation_bytes(hand.program, broken, tailed);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().is<PlacementError::Storage>()) << debug_text(bytes.error());
}

}  // namespace
}  // namespace vyx::codegen::place
