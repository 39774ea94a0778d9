/*
 * Checks the board numbering, the rules for building a Topology, the errors of its lookups and the
 * timing formulas. Fixed examples pin single values, while sweeps over the 1472 tiles establish
 * properties that other code can rely on, such as the numbering being a bijection. Expected
 * failures are compared as text produced by outcome().
 */
#include "vyx/target/topology.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/test_support.h"
#include "vyx/target/hardware.h"

namespace vyx::target {
namespace {

using testing::outcome;

// The examples sit around the column turns, where the row order reverses: 45 and 46 share row 22,
// 91 and 92 share row 0.
TEST(TopologyTest, BoardNumberingExamplesAndPairs) {
  const std::vector<std::pair<uint16_t, uint16_t>> cases = {
      {0, 0}, {1, 2}, {45, 1410}, {46, 1409}, {47, 1411}, {91, 3}, {92, 4}, {93, 6}, {1471, 63},
  };
  for (const auto& [logical, physical] : cases)
    EXPECT_EQ(r810_logical_to_physical(logical), physical) << logical;

  // The two tiles of one pair differ only in bit 1 of their physical numbers.
  for (uint16_t pair = 0; pair < R810_TILE_COUNT / 2; ++pair) {
    const uint16_t even = r810_logical_to_physical(2 * pair);
    ASSERT_EQ(r810_logical_to_physical(2 * pair + 1), even ^ 2) << pair;
    // With bit 1 clear in the even tile, the odd tile's number is always larger by 2.
    ASSERT_EQ(even & 2, 0) << pair;
  }
}

TEST(TopologyTest, BoardNumberingIsABijectionOntoTheBoard) {
  const Topology board = Topology::r810();
  // A copy, because the accessor returns a const reference and sorting needs a vector of its own.
  std::vector<uint16_t> physical = board.logical_to_physical();
  ASSERT_EQ(physical.size(), 1472u);
  std::ranges::sort(physical);
  std::vector<uint16_t> expected(1472);
  std::iota(expected.begin(), expected.end(), uint16_t{0});
  // r810() does not pass through create(), so this comparison is what confirms that its numbers
  // have no repeats or gaps.
  EXPECT_EQ(physical, expected);
}

TEST(TopologyTest, CreateAndPrefixRejectEmptyAndRepeatedNumberings) {
  EXPECT_EQ(outcome(Topology::create({})), "ReceiverSet");
  EXPECT_EQ(outcome(Topology::create({4, 7, 4})), "ReceiverSet");
  // 65535 is the highest index into the table create() uses to spot repeats.
  EXPECT_EQ(outcome(Topology::create({65535, 0})), "ok");

  const Topology board = Topology::r810();
  EXPECT_EQ(outcome(board.prefix(0)), "ReceiverSet");
  EXPECT_EQ(board.prefix(5000), board);
  const auto three = board.prefix(3);
  ASSERT_TRUE(three.has_value());
  // Logical 2 starts the second pair, one row further on, hence 64.
  EXPECT_EQ(three->logical_to_physical(), (std::vector<uint16_t>{0, 2, 64}));
}

TEST(TopologyTest, HardwareTargetHandsOutSeparateCopiesOfTheBoard) {
  Topology first = HardwareTarget::Vyx21.topology();
  const Topology second = HardwareTarget::Vyx21.topology();
  EXPECT_EQ(first, Topology::r810());
  EXPECT_EQ(first, second);
  // Both objects are alive here, so different addresses mean that they share no storage.
  EXPECT_NE(first.logical_to_physical().data(), second.logical_to_physical().data());
}

TEST(TopologyTest, LookupsFailWithTheLogicalTile) {
  const Topology board = Topology::r810();
  // 9999 cannot equal logical ^ 1, which is at most 1471, so a failed lookup also fails the
  // assertion.
  for (uint16_t logical = 0; logical < R810_TILE_COUNT; ++logical)
    ASSERT_EQ(board.paired_logical(logical).value_or(9999), logical ^ 1) << logical;

  const Topology three = *board.prefix(3);
  EXPECT_EQ(outcome(three.physical(2)), "ok");
  EXPECT_EQ(outcome(three.physical(3)), "Tile(3)");
  // Tile 2 has physical number 64; its partner 66 would be logical 3, just past this prefix.
  EXPECT_EQ(outcome(three.paired_logical(2)), "Tile(2)") << "its partner is outside";
  EXPECT_EQ(outcome(three.paired_logical(7)), "Tile(7)");
  // The receiver is looked up first.
  EXPECT_EQ(outcome(three.paired_receiver_is_early(5, 6)), "Tile(5)");
  EXPECT_EQ(outcome(three.paired_receiver_is_early(0, 6)), "Tile(6)");
}

TEST(TopologyTest, DistanceAndTimingExamples) {
  struct Case {
    uint32_t source, destination;
    int32_t displacement;
    uint32_t direction;
    int32_t mux;
  };
  // Source and destination are physical numbers. For 1 to 0, base is (0 - 1) * 6 = -6 and the
  // offset 1, giving -5 and direction 2. The last two cases are the largest and smallest mux times
  // on the board.
  const std::vector<Case> cases = {
      {0, 1, 5, 1, -25},     {0, 2, 2, 1, -28},     {1, 0, -5, 2, -25},     {0, 3, 4, 1, -26},
      {5, 1000, 23, 1, -49}, {1000, 5, -25, 2, 61}, {1442, 0, -47, 2, 112}, {1, 1412, 1, 1, -78},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux) << c.source;
    EXPECT_EQ(
        paired_time_to_mux(c.source, c.destination),
        std::max(time_to_mux(c.source, c.destination), time_to_mux(c.source, c.destination ^ 2)));
  }
}

// Exhaustive over the board: the mux timing stays within [-78, 112] (so a point-to-point sender
// delay 111 - mux is never below -1), both ends are reached, and the two tiles of a receiving
// pair never switch on the same cycle, so exactly one of them is the early one.
TEST(TopologyTest, MuxTimingsOverAllBoardPairs) {
  const Topology board = Topology::r810();
  int32_t least = 1000;
  int32_t most = -1000;
  // These loops run over physical numbers directly, which covers the board because its numbering
  // is a bijection onto 0 to 1471.
  for (uint32_t source = 0; source < R810_TILE_COUNT; ++source) {
    for (uint32_t destination = 0; destination < R810_TILE_COUNT; ++destination) {
      if (source == destination)
        continue;
      const int32_t mux = time_to_mux(source, destination);
      least = std::min(least, mux);
      most = std::max(most, mux);
      // Skips the comparison when the partner is the source itself, matching the skip of source ==
      // destination above.
      if ((destination ^ 2) != source) {
        ASSERT_NE(mux, time_to_mux(source, destination ^ 2)) << source << " " << destination;
      }
    }
  }
  EXPECT_EQ(least, -78);
  EXPECT_EQ(most, 112);

  // From here on the numbers are logical. Stepping by 2 from 0 makes receiver and receiver + 1 a
  // complete pair.
  for (uint16_t sender : {uint16_t{0}, uint16_t{91}, uint16_t{781}, uint16_t{1471}}) {
    for (uint16_t receiver = 0; receiver < R810_TILE_COUNT; receiver += 2) {
      if (receiver / 2 == sender / 2)
        continue;
      // Dereferencing is valid because the full board contains each tile used here.
      const bool even_early = *board.paired_receiver_is_early(receiver, sender);
      const bool odd_early = *board.paired_receiver_is_early(receiver + 1, sender);
      ASSERT_NE(even_early, odd_early) << sender << " " << receiver;
    }
  }
}

}  // namespace
}  // namespace vyx::target
