/*
 * Checks that an id costs no more than its number, at compile time where the type system can tell
 * and at run time for ordering, hashing and debug text. Two ids with different tags stand for two
 * lists that must not mix.
 */
#include "vyx/support/id.h"

#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx {
namespace {

using RowId = Id<"RowId">;
using ColumnId = Id<"ColumnId">;

// A plain 32-bit aggregate, and ids of two lists never mix.
static_assert(sizeof(RowId) == sizeof(uint32_t));
static_assert(std::is_aggregate_v<RowId> && std::is_trivially_copyable_v<RowId>);
static_assert(std::is_same_v<decltype(RowId{}.index()), uint32_t>);
static_assert(!std::is_same_v<RowId, ColumnId>);
// Being distinct types would not by itself rule out comparison through a conversion, so that is
// checked separately.
static_assert(!std::equality_comparable_with<RowId, ColumnId>);

constexpr uint32_t kLargest = std::numeric_limits<uint32_t>::max();

TEST(Id, WrapsTheWhole32BitRangeAndOrdersByTheNumber) {
  EXPECT_EQ(RowId::from_index(kLargest).index(), kLargest);
  EXPECT_EQ(RowId::from_index(4), RowId{4});
  EXPECT_EQ(RowId{}, RowId{0});
  // Written in ascending order, which makes it both the input of the pairwise checks and the
  // expected content of the set below.
  const std::vector<RowId> ascending = {RowId{0}, RowId{2}, RowId{10}, RowId{kLargest}};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_NE(ascending[i], ascending[i + 1]);
  }
  // Inserted out of order and with 2 given twice: the set must sort by number and keep four
  // entries.
  const std::set<RowId> sorted = {RowId{10}, RowId{kLargest}, RowId{0}, RowId{2}, RowId{2}};
  EXPECT_EQ(std::vector<RowId>(sorted.begin(), sorted.end()), ascending);
}

TEST(Id, HashesAsItsNumber) {
  // Holds because the id feeds nothing but its value into the hash state, neither its tag nor a
  // salt.
  for (const uint32_t n : {0u, 1u, 7u, kLargest})
    EXPECT_EQ(absl::HashOf(RowId{n}), absl::HashOf(n)) << n;
  const absl::flat_hash_set<RowId> ids = {RowId{1}, RowId{2}, RowId{1}};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.contains(RowId{2}));
  EXPECT_FALSE(ids.contains(RowId{3}));
}

TEST(Id, DebugTextIsTheTagNameWithTheNumber) {
  EXPECT_EQ(fmt::format("{}", RowId{7}), "RowId(7)");
  EXPECT_EQ(fmt::format("{}", ColumnId{0}), "ColumnId(0)");
  EXPECT_EQ(fmt::format("{}", ColumnId{kLargest}), "ColumnId(4294967295)");
  EXPECT_EQ(fmt::format("{}", dbg(std::vector<RowId>{RowId{1}, RowId{2}})), "[RowId(1), RowId(2)]");
}

}  // namespace
}  // namespace vyx
