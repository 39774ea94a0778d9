/*
 * Pins down the tile memory map with exact addresses: where requests land, how the free list is
 * cut, and which error a refused call returns. Most tests are tables whose rows each run against a
 * new map, so no row sees the state left by another. The failure tables copy the map before the
 * call and compare it afterwards, which makes a refused call free of side effects part of the
 * contract. Rounding and the text of errors are tested on their own, without a map.
 */
#include "vyx/codegen/memory.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen {
namespace {

using package::AddressRegion;

// The half-open range a new map has free, which the first test asserts. Expected addresses are
// built from these two constants, so they must follow the map if its range changes.
constexpr uint32_t kStart = 0x4c000;
constexpr uint32_t kEnd = 0xe8000;

// The defaults switch off everything but size and alignment: an end alignment of 1 rounds nothing,
// a guard of 0 adds nothing, and bounds from 0 to kEnd contain the whole map, so only the free
// list limits the placement.
MemoryRequest request(uint32_t bytes, uint32_t alignment, uint32_t end_alignment = 1,
                      uint32_t guard_after = 0, AddressRegion bounds = {0, kEnd}) {
  return MemoryRequest{.name = "request",
                       .bytes = bytes,
                       .alignment = alignment,
                       .bounds = bounds,
                       .end_alignment = end_alignment,
                       .guard_after = guard_after};
}

TEST(TileMemoryMapTest, FirstAllocationOfANewMapStartsAtTheFreeRange) {
  TileMemoryMap map;
  // ASSERT rather than EXPECT, because the addresses expected below mean nothing if the map starts
  // out with another free range.
  ASSERT_EQ(map.free, (std::vector<AddressRegion>{{kStart, kEnd}}));

  const auto allocation = map.allocate(request(16, 64));
  ASSERT_TRUE(allocation.has_value()) << fmt::format("{}", allocation.error());
  // 0x4c000 is already a multiple of 64, so the start needs no padding, and without guard or end
  // alignment the range and the reserved region are the same.
  EXPECT_EQ(*allocation,
            (MemoryAllocation{"request", {kStart, kStart + 16}, {kStart, kStart + 16}}));
  // Cutting the front off the only free range leaves one piece, not an empty one beside it.
  EXPECT_EQ(map.free, (std::vector<AddressRegion>{{kStart + 16, kEnd}}));
  EXPECT_EQ(map.allocations, std::vector<MemoryAllocation>{*allocation});
}

// Each request goes into a new map after one fixed reservation of [0x50000, 0x60000).
struct PlacementCase {
  std::string name;
  MemoryRequest request;
  // The bytes the request asked for, without guard or padding.
  AddressRegion range;
  // What the map takes out of circulation: the range plus its guard, with the end rounded up to
  // the end alignment.
  AddressRegion reserved;
};

TEST(TileMemoryMapTest, AlignmentGuardAndEndAlignmentShapeTheReservation) {
  // The guard is added before the end is rounded. In the first row 0x4c000 + 16 + 8 = 0x4c018,
  // which rounds up to 0x4c020 for an end alignment of 32. In the second, 0x4c004 rounds up to
  // 0x50000, which is taken, so the next free range supplies 0x60000. The gap before the
  // reservation holds 0x4000 bytes: 0x3ff0 + 0x10 fills it exactly and stays, while 0x4000 + 1
  // overshoots by one byte and moves.
  const std::vector<PlacementCase> cases = {
      {"guard and end alignment widen only the reserved region",
       request(16, 4, 32, 8),
       {kStart, kStart + 16},
       {kStart, kStart + 32}},
      {"start rounded up to the alignment",
       request(16, 0x8000, 1, 0, {0x4c004, kEnd}),
       {0x60000, 0x60010},
       {0x60000, 0x60010}},
      {"bounds starting at the reservation skip the range before it",
       request(4, 4, 1, 0, {0x50000, kEnd}),
       {0x60000, 0x60004},
       {0x60000, 0x60004}},
      {"a guard that does not fit before the reservation moves the allocation past it",
       request(0x4000, 4, 1, 1),
       {0x60000, 0x64000},
       {0x60000, 0x64001}},
      {"a request filling the gap exactly stays before the reservation",
       request(0x3ff0, 16, 16, 0x10),
       {kStart, 0x4fff0},
       {kStart, 0x50000}},
      {"an end alignment reaching the reservation exactly stays before it",
       request(0x10, 4, 0x8000),
       {kStart, kStart + 0x10},
       {kStart, 0x50000}},
      {"an end alignment that would cross the reservation moves the allocation past it",
       request(0x10, 4, 0x20000),
       {0x60000, 0x60010},
       {0x60000, 0x80000}},
  };
  for (const PlacementCase& c : cases) {
    TileMemoryMap map;
    // Leaves two free ranges, [0x4c000, 0x50000) and [0x60000, 0xe8000), so a row shows by its
    // address whether the request fitted the first one.
    ASSERT_TRUE(map.reserve("fixed", {0x50000, 0x60000}).has_value());
    const auto allocation = map.allocate(c.request);
    ASSERT_TRUE(allocation.has_value()) << c.name << ": " << fmt::format("{}", allocation.error());
    EXPECT_EQ(allocation->range, c.range) << c.name;
    EXPECT_EQ(allocation->reserved, c.reserved) << c.name;
    // A granted allocation is appended to the map's record, in the same form as it is returned.
    EXPECT_EQ(map.allocations.back(), *allocation) << c.name;
  }
}

TEST(TileMemoryMapTest, ReserveSplitsTheFreeRangeInAddressOrder) {
  TileMemoryMap map;
  const auto fixed = map.reserve("fixed", {0x50000, 0x60000});
  ASSERT_TRUE(fixed.has_value());
  // A reservation takes exactly the given addresses, so both regions equal the argument.
  EXPECT_EQ(*fixed, (MemoryAllocation{"fixed", {0x50000, 0x60000}, {0x50000, 0x60000}}));
  EXPECT_EQ(map.free, (std::vector<AddressRegion>{{kStart, 0x50000}, {0x60000, kEnd}}));

  // Reserving the start of a later range keeps the list sorted and drops empty pieces.
  ASSERT_TRUE(map.reserve("head", {0x60000, 0x61000}).has_value());
  // This lies below the earlier reservations and inside the first free range, which it splits in
  // two. Both pieces must take the place of the old range, ahead of the one at 0x61000.
  ASSERT_TRUE(map.reserve("low", {0x4d000, 0x4e000}).has_value());
  EXPECT_EQ(map.free,
            (std::vector<AddressRegion>{{kStart, 0x4d000}, {0x4e000, 0x50000}, {0x61000, kEnd}}));
}

struct FailureCase {
  std::string name;
  MemoryRequest request;
  MemoryLayoutError error;
};

TEST(TileMemoryMapTest, MalformedOrUnplaceableRequestsFailAndChangeNothing) {
  // Malformed fields and overflowing alignment steps give Invalid; well-formed requests without a
  // place give OutOfMemory, which reports the requested bytes without the guard. After the 8 bytes
  // allocated below, the first free address is 0x4c008. For the end alignment overflow, 0x4c008 +
  // 4 + 0xFFF00000 = 0xFFF4C00C still fits 32 bits, but rounding it up to 0x80000000 would need
  // 2^32. With a guard of 0xFFFFFFFF the sum itself no longer fits, and that counts as
  // OutOfMemory.
  const std::vector<FailureCase> cases = {
      {"zero bytes", request(0, 4), MemoryLayoutError::Invalid{"request"}},
      {"alignment 0", request(4, 0), MemoryLayoutError::Invalid{"request"}},
      {"alignment 3", request(4, 3), MemoryLayoutError::Invalid{"request"}},
      {"end alignment 0", request(4, 4, 0), MemoryLayoutError::Invalid{"request"}},
      {"empty bounds", request(4, 4, 1, 0, {8, 8}), MemoryLayoutError::Invalid{"request"}},
      {"reversed bounds", request(4, 4, 1, 0, {16, 8}), MemoryLayoutError::Invalid{"request"}},
      {"one byte more than the whole map", request(kEnd - kStart + 1, 1),
       MemoryLayoutError::OutOfMemory{"request", kEnd - kStart + 1}},
      {"guard pushes past the end", request(kEnd - kStart, 1, 1, 1),
       MemoryLayoutError::OutOfMemory{"request", kEnd - kStart}},
      {"bounds outside the map", request(4, 4, 1, 0, {0, kStart}),
       MemoryLayoutError::OutOfMemory{"request", 4}},
      {"guard overflows the address space", request(4, 4, 1, 0xFFFFFFFF),
       MemoryLayoutError::OutOfMemory{"request", 4}},
      {"end alignment step overflows", request(4, 4, 0x80000000, 0xFFF00000),
       MemoryLayoutError::Invalid{"request"}},
      {"start alignment step overflows", request(4, 0x80000000, 1, 0, {0x80000001, 0xFFFFFFFF}),
       MemoryLayoutError::Invalid{"request"}},
  };
  for (const FailureCase& c : cases) {
    TileMemoryMap map;
    // Gives the map an entry and a shortened free range, so the comparisons below would notice a
    // failed call that reset or altered either.
    ASSERT_TRUE(map.allocate(request(8, 8)).has_value());
    const TileMemoryMap before = map;
    const auto allocation = map.allocate(c.request);
    // ASSERT ends the test here on an unexpected success, since reading error() from a result that
    // holds a value is undefined.
    ASSERT_FALSE(allocation.has_value()) << c.name;
    EXPECT_EQ(allocation.error(), c.error)
        << c.name << ": " << fmt::format("{}", allocation.error());
    EXPECT_EQ(map.free, before.free) << c.name;
    EXPECT_EQ(map.allocations, before.allocations) << c.name;
  }
}

struct ReserveFailureCase {
  std::string name;
  AddressRegion range;
  MemoryLayoutError error;
};

TEST(TileMemoryMapTest, ReserveRejectsEmptyTakenAndOutsideRanges) {
  // Overlap covers more than a clash with another reservation: it is the answer for a non-empty
  // range that does not lie inside free memory. Hence [0xe0000, 0xe8001), one byte past the end,
  // and [0x0, 0x100), wholly below the map, report it too, with the refused range as start and
  // end.
  const std::vector<ReserveFailureCase> cases = {
      {"empty", {kStart, kStart}, MemoryLayoutError::Invalid{"r"}},
      {"reversed", {kStart + 8, kStart}, MemoryLayoutError::Invalid{"r"}},
      {"already reserved", {0x50000, 0x60000}, MemoryLayoutError::Overlap{"r", 0x50000, 0x60000}},
      {"straddles a reservation",
       {0x4f000, 0x51000},
       MemoryLayoutError::Overlap{"r", 0x4f000, 0x51000}},
      {"reaches past the end",
       {0xe0000, 0xe8001},
       MemoryLayoutError::Overlap{"r", 0xe0000, 0xe8001}},
      {"below the map", {0x0, 0x100}, MemoryLayoutError::Overlap{"r", 0x0, 0x100}},
  };
  for (const ReserveFailureCase& c : cases) {
    TileMemoryMap map;
    ASSERT_TRUE(map.reserve("fixed", {0x50000, 0x60000}).has_value());
    const TileMemoryMap before = map;
    const auto allocation = map.reserve("r", c.range);
    ASSERT_FALSE(allocation.has_value()) << c.name;
    EXPECT_EQ(allocation.error(), c.error) << c.name;
    EXPECT_EQ(map.free, before.free) << c.name;
    EXPECT_EQ(map.allocations, before.allocations) << c.name;
  }
}

TEST(TileMemoryMapTest, AlignUpRoundsOrReportsInvalid) {
  struct Case {
    uint32_t value;
    uint32_t alignment;
    std::optional<uint32_t> expected;  // none: Invalid with the name
  };
  // The limit is whether the rounded value fits 32 bits, not how large the input is. 0xFFFFFFF8 is
  // already a multiple of 8 and is returned as it is, while 0xFFFFFFF9 would round up to 2^32 and
  // is Invalid. An alignment of 1 accepts even the largest value.
  const Case cases[] = {
      {0, 8, 0},
      {9, 8, 16},
      {16, 8, 16},
      {0xFFFFFFFF, 1, 0xFFFFFFFF},
      {0xFFFFFFF8, 8, 0xFFFFFFF8},
      {1, 0x80000000, 0x80000000},
      {0xFFFFFFF9, 8, std::nullopt},
      {0x80000001, 0x80000000, std::nullopt},
      // Only powers of two align: neither 0 nor 6 is one.
      {4, 0, std::nullopt},
      {0, 0, std::nullopt},
      {4, 6, std::nullopt},
      {6, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    // Wrapping both outcomes in the result type lets one equality check the value on success and
    // the error with its name on failure.
    const Result<uint32_t, MemoryLayoutError> expected =
        c.expected ? Result<uint32_t, MemoryLayoutError>(*c.expected)
                   : std::unexpected(MemoryLayoutError(MemoryLayoutError::Invalid{"a"}));
    EXPECT_EQ(align_up(c.value, c.alignment, "a"), expected) << c.value << " to " << c.alignment;
  }
}

// These strings are exact, so a change to punctuation, spacing or field order in the error text
// fails here. Names are quoted and numbers are printed in decimal.
TEST(TileMemoryMapTest, ErrorsPrintTheirVariantsAndNames) {
  EXPECT_EQ(fmt::format("{}", MemoryLayoutError(MemoryLayoutError::Invalid{"x"})),
            "Invalid(\"x\")");
  EXPECT_EQ(fmt::format("{}", MemoryLayoutError(MemoryLayoutError::Overlap{"fixed", 1, 2})),
            "Overlap { name: \"fixed\", start: 1, end: 2 }");
  EXPECT_EQ(fmt::format("{}", MemoryLayoutError(MemoryLayoutError::OutOfMemory{"y", 5})),
            "OutOfMemory { name: \"y\", bytes: 5 }");
}

}  // namespace
}  // namespace vyx::codegen
