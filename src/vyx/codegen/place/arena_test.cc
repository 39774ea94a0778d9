#include "vyx/codegen/place/arena.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/place/place_test_support.h"
#include "vyx/support/debug_text.h"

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
  EXPECT_EQ(arena.free, (std::vector<AddressRegion>{{0x78000, 0x80000}}));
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
