/*
 * Pins down how address regions measure, compare and print, and the text of each exchange activity
 * kind. Formatting goes through fmt, so the expected strings also fix the output of `debug_write`.
 */
#include "vyx/package/records.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::package {
namespace {

struct RegionCase {
  AddressRegion region;
  uint32_t size;
  bool empty;
};

TEST(AddressRegionTest, SizeAndEmptinessOfHalfOpenRanges) {
  // Reversed bounds must give 0, where a plain unsigned 4 - 8 would wrap to 4294967292; the widest
  // range still fits its size in 32 bits.
  const std::vector<RegionCase> cases = {
      {{8, 4}, 0, true},          {{4, 4}, 0, true},
      {{4, 8}, 4, false},         {{0, 0xFFFFFFFF}, 0xFFFFFFFF, false},
      {{0xFFFFFFFF, 0}, 0, true},
  };
  for (const RegionCase& c : cases) {
    EXPECT_EQ(c.region.size(), c.size) << fmt::format("{}", c.region);
    EXPECT_EQ(c.region.is_empty(), c.empty) << fmt::format("{}", c.region);
  }
}

TEST(AddressRegionTest, SortsByStartThenEnd) {
  std::vector<AddressRegion> regions = {{8, 16}, {4, 12}, {8, 10}, {0, 100}};
  std::sort(regions.begin(), regions.end());
  // The two regions starting at 8 are told apart by their ends, 10 before 16.
  EXPECT_EQ(regions, (std::vector<AddressRegion>{{0, 100}, {4, 12}, {8, 10}, {8, 16}}));
  EXPECT_EQ(fmt::format("{}", regions[1]), "AddressRegion { start: 4, end: 12 }");
}

TEST(ExchangeActivityKindTest, DebugTextIsTheVariantName) {
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Send), "Send");
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Receive), "Receive");
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::PartnerBusy), "PartnerBusy");
}

}  // namespace
}  // namespace vyx::package
