/*
 * Tests the overlap predicate on fixed cases and the index on random and hand-built shard lists.
 * The predicate is held against `intersect_extents`, and the index against a scan that calls the
 * same function for every listed position. The random test then checks that the pieces, with their
 * first positions overall and per tile, describe exactly the shards the scan found. The last test
 * pins down how far back a look-up has to reach.
 */
#include "vyx/codegen/low/shards/shard_overlap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/low/state.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low {
namespace {

// ---------------------------------------------------------------------------------------------
// Overlap of extent lists

TEST(ExtentsOverlap, AgreesWithTheCommonRegion) {
  // Each extent reads as axis, start, logical end, and a last number that lies past the logical
  // end where there is padding.
  struct Case {
    std::string name;
    TensorRegion left;
    TensorRegion right;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"overlapping rows", {{0, 0, 4, 4}, {1, 0, 8, 8}}, {{0, 2, 6, 6}, {1, 0, 8, 8}}, true},
      {"touching rows", {{0, 0, 4, 4}, {1, 0, 8, 8}}, {{0, 4, 6, 6}, {1, 0, 8, 8}}, false},
      {"padding does not count", {{0, 0, 4, 8}}, {{0, 4, 8, 8}}, false},
      {"one axis apart", {{0, 0, 4, 4}, {1, 0, 4, 4}}, {{0, 0, 4, 4}, {1, 4, 8, 8}}, false},
      {"empty range", {{0, 2, 2, 2}}, {{0, 0, 4, 4}}, false},
      {"different ranks", {{0, 0, 4, 4}}, {{0, 0, 4, 4}, {1, 0, 4, 4}}, false},
      {"axes are not compared", {{0, 0, 4, 4}}, {{3, 1, 2, 2}}, true},
      {"no extent at all", {}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extents_overlap(c.left.extents, c.right.extents), c.overlap) << c.name;
    // Overlap does not depend on the order of the arguments, so each case is tried both ways
    // round.
    EXPECT_EQ(extents_overlap(c.right.extents, c.left.extents), c.overlap) << c.name;
    EXPECT_EQ(intersect_extents(c.left.extents, c.right.extents).has_value(), c.overlap) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The index against a scan of every shard

// A shard list of few distinct pieces on few tiles: replicas, repeated tiles, pieces of one
// start but other lengths, empty and padded ranges, and now and then a shard of another rank.
struct RandomList {
  // `listed` holds ids into `shards`, with repeats and gaps, so a position in one list is not a
  // position in the other.
  std::vector<LowShard> shards;
  std::vector<LowShardId> listed;

  RandomList(Rng& random, std::size_t rank, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // The replacement rank is drawn from the same small range the test uses, so it can happen to
      // equal `rank`.
      const std::size_t shard_rank = random.index(8) == 0 ? random.index(4) : rank;
      LowShard shard;
      shard.id = LowShardId::from_index(static_cast<uint32_t>(shards.size()));
      shard.tile = random.inclusive<uint16_t>(0, 3);
      shard.extents = random_extents(random, shard_rank);
      shards.push_back(shard);
      // Some shards are listed twice, some not at all.
      for (std::size_t copies = random.index(5) == 0 ? 2 : 1; copies > 0; --copies) {
        if (random.index(6) != 0)
          listed.push_back(shard.id);
      }
    }
  }

  static TensorRegion random_extents(Rng& random, std::size_t rank) {
    TensorRegion extents;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const uint32_t start = random.inclusive<uint32_t>(0, 12);
      // A length of 0 puts the logical end at the start, the empty range that must never be found,
      // even when padding follows it.
      const uint32_t length = random.index(10) == 0 ? 0 : random.inclusive<uint32_t>(1, 8);
      const uint32_t padding = random.boolean() ? 0 : random.inclusive<uint32_t>(1, 3);
      extents.extents.push_back(ShardExtent{static_cast<uint16_t>(axis), start, start + length,
                                            start + length + padding});
    }
    return extents;
  }

  const TensorRegion& extents_at(std::size_t position) const {
    return shards[listed[position].index()].extents;
  }
};

TEST(ShardOverlapIndex, FindsWhatAScanOfEveryShardFinds) {
  Rng random(seed_from_word("overlap"));
  // Counts the queries with an answer, so that the comparisons cannot all pass on empty lists.
  std::size_t found_any = 0;
  for (uint32_t round = 0; round < 300; ++round) {
    const std::size_t rank = random.inclusive<std::size_t>(0, 3);
    const RandomList list(random, rank, random.inclusive<std::size_t>(0, 24));
    const ShardOverlapIndex index = ShardOverlapIndex::build(list.shards, list.listed);
    ASSERT_EQ(std::vector<LowShardId>(index.listed().begin(), index.listed().end()), list.listed);

    for (uint32_t query = 0; query < 20; ++query) {
      const std::size_t target_rank = random.index(8) == 0 ? random.index(4) : rank;
      const TensorRegion target = RandomList::random_extents(random, target_rank);
      const std::string where = fmt::format("round {} query {}", round, query);
      std::vector<std::size_t> expected;
      for (std::size_t position = 0; position < list.listed.size(); ++position) {
        // The reference answer: every listed position is compared, without grouping or sorting,
        // and comes out in ascending order as `overlapping` promises.
        if (intersect_extents(list.extents_at(position).extents, target.extents))
          expected.push_back(position);
      }
      ASSERT_EQ(index.overlapping(target.extents), expected) << where;
      found_any += expected.empty() ? 0 : 1;

      // Each piece answers for the shards whose extents it holds.
      std::vector<std::size_t> covered;
      for (const std::size_t piece : index.overlapping_pieces(target.extents)) {
        const TensorRegion extents(index.piece_extents(piece));
        std::optional<std::size_t> first;
        // Shards lie on tiles 0 to 3, so tile 4 checks that a tile without any shard of the piece
        // gives no position.
        for (uint16_t tile = 0; tile < 5; ++tile) {
          std::optional<std::size_t> first_on_tile;
          for (std::size_t position = 0; position < list.listed.size(); ++position) {
            if (list.extents_at(position) != extents)
              continue;
            // Positions are gathered on the first pass only; the loop visits the same ones for all
            // five tiles, and each would otherwise be counted five times.
            if (tile == 0)
              covered.push_back(position);
            // Keeps the value once it is set, so this stays the lowest position of the piece
            // across all tiles.
            first = first.value_or(position);
            if (!first_on_tile && list.shards[list.listed[position].index()].tile == tile)
              first_on_tile = position;
          }
          ASSERT_EQ(index.piece_first_on_tile(piece, tile), first_on_tile) << where;
        }
        ASSERT_TRUE(first.has_value()) << where << ": a piece without shards";
        ASSERT_EQ(index.piece_first(piece), *first) << where;
      }
      std::ranges::sort(covered);
      // Equality also rules out two pieces sharing a position, which would show up here as a
      // duplicate.
      ASSERT_EQ(covered, expected) << where << ": the pieces hold exactly the overlapping shards";
    }
  }
  // Out of 300 rounds of 20 queries, 6000 in all.
  EXPECT_GT(found_any, 1000u) << "most queries should find something";
}

TEST(ShardOverlapIndex, ReachesBackToTheLongestRangeThatStartsEarlier) {
  // Rows [0, 64) in pieces of 4, then [10, 20) and [0, 64): a look-up past the start of a long
  // piece must reach back past the narrow pieces sorted after it, and no further than it must.
  std::vector<LowShard> shards;
  const auto add = [&](uint32_t start, uint32_t end) {
    LowShard shard;
    shard.id = LowShardId::from_index(static_cast<uint32_t>(shards.size()));
    shard.extents = TensorRegion{{0, start, end, end}};
    shards.push_back(shard);
  };
  // Sixteen pieces at positions 0 to 15, so the piece that starts at row r has position r / 4.
  for (uint32_t start = 0; start < 64; start += 4)
    add(start, start + 4);
  std::vector<LowShardId> listed;
  for (const LowShard& shard : shards)
    listed.push_back(shard.id);
  add(10, 20);
  listed.push_back(shards.back().id);
  const ShardOverlapIndex narrow = ShardOverlapIndex::build(shards, listed);
  // The longest range is now 10, so the walk for row 19 begins at start 10. It meets [10, 20) at
  // position 16, rejects [12, 16), and takes [16, 20) at position 4; the answer is sorted by
  // position.
  EXPECT_EQ(narrow.overlapping(TensorRegion{{0, 19, 20, 20}}.extents),
            (std::vector<std::size_t>{4, 16}))
      << "the last row of [10, 20)";
  // For row 20 the walk begins at start 11, which already leaves out [10, 20); only [20, 24) at
  // position 5 holds the row.
  EXPECT_EQ(narrow.overlapping(TensorRegion{{0, 20, 21, 21}}.extents), std::vector<std::size_t>{5});

  // The list grows to position 17 and the longest range to 64, so the index has to be built anew.
  add(0, 64);
  listed.push_back(shards.back().id);
  const ShardOverlapIndex whole = ShardOverlapIndex::build(shards, listed);
  // Row 63 is less than the longest range, so the lower bound is clamped to 0 instead of wrapping
  // around. [60, 64) and [0, 64) hold the row.
  EXPECT_EQ(whole.overlapping(TensorRegion{{0, 63, 64, 64}}.extents),
            (std::vector<std::size_t>{15, 17}));
  // Row 64 is the first past every piece: the ranges ending there only touch it.
  EXPECT_EQ(whole.overlapping(TensorRegion{{0, 64, 70, 70}}.extents), std::vector<std::size_t>{});
  // An empty list gives an index without pieces, which must answer a look-up with nothing.
  EXPECT_TRUE(ShardOverlapIndex::build(shards, {}).overlapping(shards[0].extents.extents).empty());
}

}  // namespace
}  // namespace vyx::codegen::low
