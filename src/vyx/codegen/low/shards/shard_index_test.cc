/*
 * Checks the per-tile shard index against plain scans of the same canonical list. Random shard
 * lists are pushed straight into the state's shard table, and look-ups by tile, and by tile and
 * extents, are compared with loops written out in the test. The other tests cover the error for a
 * value without shards and the cache that lends the same index again.
 */
#include "vyx/codegen/low/shards/shard_index.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/test_support.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low {
namespace {

// A lowering state over 4 tiles whose values are random shard lists: few distinct regions on
// few tiles, so that replicas, repeated tiles and regions found on several tiles all occur.
struct RandomShards : test_support::Lowering {
  RandomShards() : test_support::Lowering(4) {}

  // Adds a value with this many random shards and returns its id. The id is the next index of
  // `canonical`, so it has to be taken before the list is pushed.
  MidValueId value(Rng& random, std::size_t shards) {
    const MidValueId id =
        MidValueId::from_index(static_cast<uint32_t>(state.shards.canonical.size()));
    std::vector<LowShardId> ids;
    for (std::size_t i = 0; i < shards; ++i) {
      // The start is 0, 4 or 8, so with four tiles there are only twelve pairs of tile and region,
      // and ten shards often repeat one.
      const uint32_t start = 4 * random.inclusive<uint32_t>(0, 2);
      LowShard shard;
      shard.tile = random.inclusive<uint16_t>(0, 3);
      shard.extents = TensorRegion{{0, start, start + 4, start + 4}};
      ids.push_back(*state.shards.push_shard(std::move(shard)));
    }
    state.shards.canonical.push_back(std::move(ids));
    return id;
  }
};

TEST(ValueShardIndex, AnswersAsTheScansOfTheCanonicalShards) {
  Rng random(seed_from_word("shardidx"));
  for (uint32_t round = 0; round < 200; ++round) {
    RandomShards shards;
    const MidValueId value = shards.value(random, random.inclusive<std::size_t>(1, 10));
    // A second value drawn from the same twelve pairs supplies the extents to look for, so that
    // both hits and misses can occur.
    const MidValueId other = shards.value(random, 6);
    const LoweringState& state = shards.state;
    const ValueShardIndex index = *ValueShardIndex::build(state.shards, value);

    for (uint16_t tile = 0; tile < 4; ++tile) {
      std::vector<LowShardId> expected;
      for (const LowShardId id : state.shards.canonical[value.index()]) {
        if (state.shards.shard(id).tile == tile)
          expected.push_back(id);
      }
      const std::span<const LowShardId> found = index.on_tile(tile);
      ASSERT_EQ(std::vector<LowShardId>(found.begin(), found.end()), expected);
      // The front of a tile's span has to be the shard a scan for the tile meets first; an empty
      // span stands for no shard.
      const std::optional<LowShardId> first =
          found.empty() ? std::nullopt : std::optional<LowShardId>(found.front());
      ASSERT_EQ(first, *test_support::find_local_shard(state.shards, value, tile));
    }
    for (const LowShardId target : state.shards.canonical[other.index()]) {
      const LowShard& wanted = state.shards.shard(target);
      std::optional<LowShardId> on_tile;
      for (const LowShardId id : state.shards.canonical[value.index()]) {
        if (state.shards.shard(id).tile == wanted.tile &&
            state.shards.shard(id).extents == wanted.extents) {
          // Stops at the first match, since replicas with equal extents on one tile must resolve
          // to the earliest in canonical order.
          on_tile = id;
          break;
        }
      }
      ASSERT_EQ(index.on_tile_with_extents(wanted.tile, wanted.extents), on_tile);
    }
  }
}

TEST(ValueShardIndex, AValueWithoutShardsIsUnknown) {
  test_support::Lowering lowering(1);
  // Value 0 has an entry in `canonical`, but an empty one; value 3, asked for below, lies past the
  // end of the list. Both must give the same kind of error.
  lowering.state.shards.canonical.emplace_back();
  const LowLoweringError unknown(LowLoweringError::UnknownValue{MidValueId{0}});
  EXPECT_EQ(ValueShardIndex::build(lowering.state.shards, MidValueId{0}).error(), unknown);
  ValueShardIndexes indexes(lowering.state.shards);
  EXPECT_EQ(indexes.of(MidValueId{0}).error(), unknown);
  EXPECT_EQ(indexes.of(MidValueId{3}).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{3}}));
}

TEST(ValueShardIndexes, BuildsEachValuesIndexOnce) {
  Rng random(seed_from_word("idxcache"));
  RandomShards shards;
  const MidValueId value = shards.value(random, 4);
  ValueShardIndexes indexes(shards.state.shards);
  const ValueShardIndex* first = *indexes.of(value);
  // Compares addresses, not contents: an equal index stored elsewhere would fail.
  EXPECT_EQ(*indexes.of(value), first);
  // Shards appended later do not move the index it lent.
  (void)shards.value(random, 4);
  (void)*indexes.of(MidValueId{1});
  EXPECT_EQ(*indexes.of(value), first);
}

}  // namespace
}  // namespace vyx::codegen::low
