/*
 * Tests the staging pushes, the padding query, the padded intersection and `reserve_room`, mostly
 * through tables of cases. The push tests work on a LoweringState that has a tile count but no
 * graph, so its shard table starts empty and ids count from zero. They read the new shard back
 * through its id and compare its fields one by one. Tiles outside the count must raise
 * InvariantViolation rather than return an error.
 */
#include "vyx/codegen/low/shards/staging.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/state.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::low {
namespace {

// Sets just the tile count, which the pushes check against; everything else keeps its default.
LoweringState state_over(uint16_t tile_count) {
  LoweringState state;
  state.shards.tile_count = tile_count;
  return state;
}

Layout single_tile(StorageOrder order) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.order = std::move(order);
  return layout;
}

TEST(PushTransferStaging, HoldsTheBytesInWholeElementsOfThePrecision) {
  struct Case {
    Precision precision;
    uint32_t bytes;
    uint32_t elements;
  };
  // 7 bytes round up to 4 elements of 2 bytes or 2 of 4 bytes, and 8 bytes fill 2 of 4 bytes
  // exactly. Zero bytes still make a shard, an empty one. With one-byte elements the largest byte
  // count is also the largest element count, so nothing may overflow on the way.
  const Case cases[] = {
      {Precision::F16, 7, 4},        {Precision::F32, 7, 2},
      {Precision::F8E4M3(-3), 7, 7}, {Precision::F32, 8, 2},
      {Precision::F16, 0, 0},        {Precision::F8E4M3(0), 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    LoweringState state = state_over(4);
    const auto id = state.shards.push_transfer_staging(3, c.precision, c.bytes,
                                                       ShardDefinition::ExchangeStaging{});
    ASSERT_TRUE(id.has_value());
    const LowShard& shard = state.shards.shard(*id);
    EXPECT_EQ(shard.tile, 3);
    EXPECT_EQ(shard.tensor_type,
              TensorType({c.elements}, c.precision, Layout::row_major(TensorTiling::replicated(1))))
        << c.bytes;
    EXPECT_EQ(shard.extents, (TensorRegion{{0, 0, c.elements, c.elements}})) << c.bytes;
    EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
    EXPECT_EQ(shard.allocation, AllocationRequirements{});
  }
  // Tiles count from 0, so with four tiles 3, used above, is the last valid one and 4 the first
  // outside.
  LoweringState state = state_over(4);
  EXPECT_THROW(
      (void)state.shards.push_transfer_staging(4, Precision::F16, 8, ShardDefinition::Staging{}),
      InvariantViolation);
}

TEST(PushPackedBuffer, IsAFlatRowMajorShardOfTheElementsOnTheTile) {
  struct Case {
    Precision precision;
    uint32_t elements;
    ShardDefinition definition;
  };
  // The last case holds more bytes than 32 bits can count, yet the push succeeds, since the
  // extents are in elements.
  const Case cases[] = {
      {Precision::F16, 48, ShardDefinition::ExchangeStaging{}},
      {Precision::F32, 7, ShardDefinition::Staging{}},
      {Precision::F16, 0xFFFFFFFFu, ShardDefinition::Staging{}},
  };
  for (const Case& c : cases) {
    LoweringState state = state_over(4);
    // Two pushes with equal arguments must not be merged: each buffer needs storage of its own.
    const auto first = state.shards.push_packed_buffer(2, c.elements, c.precision, c.definition);
    const auto second = state.shards.push_packed_buffer(2, c.elements, c.precision, c.definition);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second) << "every buffer is a shard of its own";
    const LowShard& shard = state.shards.shard(*first);
    EXPECT_EQ(shard.tile, 2);
    EXPECT_EQ(shard.tensor_type,
              TensorType({c.elements}, c.precision, Layout::row_major(TensorTiling::replicated(1))))
        << c.elements;
    EXPECT_EQ(shard.extents, (TensorRegion{{0, 0, c.elements, c.elements}})) << c.elements;
    EXPECT_EQ(shard.definition, c.definition);
    EXPECT_EQ(shard.allocation, AllocationRequirements{});
  }
  LoweringState state = state_over(4);
  EXPECT_THROW(
      (void)state.shards.push_packed_buffer(4, 8, Precision::F16, ShardDefinition::Staging{}),
      InvariantViolation);
}

TEST(PushConversionStaging, CopiesTheDestinationRowMajorWithoutPadding) {
  LoweringState state = state_over(4);
  LowShard destination;
  destination.tile = 2;
  destination.tensor_type =
      TensorType({40, 100}, Precision::F16,
                 single_tile(StorageOrder::Native(NativeKernelOrder::TransposedOutput)));
  // Both axes carry padding, 2 rows and 28 columns, so the staging extents show whether it is
  // dropped on each.
  destination.extents = TensorRegion{{0, 16, 30, 32}, {1, 64, 100, 128}};
  destination.definition = ShardDefinition::Value{MidValueId{6}};
  // Every requirement here differs from what staging asks for, so copying the destination's
  // allocation by mistake would fail the last check.
  destination.allocation = AllocationRequirements{64, 32, MemoryElementRequirement::Distinct};
  const LowShardId padded = *state.shards.push_shard(destination);
  ASSERT_TRUE(state.shards.shard_has_padding(padded));

  const auto id = state.shards.push_conversion_staging(padded);
  ASSERT_TRUE(id.has_value());
  // The destination took id 0, so the staging shard is the next one.
  EXPECT_EQ(*id, LowShardId{1});
  const LowShard& staging = state.shards.shard(*id);
  EXPECT_EQ(staging.tile, 2);
  EXPECT_EQ(staging.tensor_type,
            TensorType({40, 100}, Precision::F16, single_tile(StorageOrder::Linear)));
  // The start and logical end stay those of the destination; only the physical ends move, from 32
  // to 30 and from 128 to 100.
  EXPECT_EQ(staging.extents, (TensorRegion{{0, 16, 30, 30}, {1, 64, 100, 100}}));
  EXPECT_FALSE(state.shards.shard_has_padding(*id));
  EXPECT_EQ(staging.definition, ShardDefinition(ShardDefinition::Staging{}));
  EXPECT_EQ(staging.allocation, (AllocationRequirements{2, 0, MemoryElementRequirement::Any}));
}

TEST(ShardHasPadding, LooksForAnyExtentStoredPastItsLogicalEnd) {
  LoweringState state = state_over(1);
  const auto shard_over = [&](TensorRegion extents) {
    LowShard shard;
    shard.extents = std::move(extents);
    return *state.shards.push_shard(std::move(shard));
  };
  // A region without extents has nothing that could be padded.
  EXPECT_FALSE(state.shards.shard_has_padding(shard_over({})));
  EXPECT_FALSE(state.shards.shard_has_padding(shard_over({{0, 0, 8, 8}, {1, 4, 6, 6}})));
  EXPECT_TRUE(state.shards.shard_has_padding(shard_over({{0, 0, 8, 8}, {1, 4, 6, 7}})));
  // The physical end 6 lies before the logical end 8, which is not padding.
  EXPECT_FALSE(state.shards.shard_has_padding(shard_over({{0, 0, 8, 6}}))) << "a reversed end";
}

TEST(IntersectExtentsWithSharedPadding, KeepsOnlyThePaddingBothSidesStoreAfterOneEnd) {
  struct Case {
    std::string name;
    std::vector<ShardExtent> left;
    std::vector<ShardExtent> right;
    std::optional<TensorRegion> expected;
  };
  // Rows store 6 elements of padding and columns 3, so intersecting the list with itself must
  // return both.
  const std::vector<ShardExtent> padded = {{0, 0, 10, 16}, {1, 32, 37, 40}};
  // In the neighbouring case the left padding runs to 16, over the right side's start at 13, but
  // the logical ranges only touch there, so nothing is shared. When one side ends later, position
  // 13 is padding on the left and data on the right, so the result stops at 13.
  const std::vector<Case> cases = {
      {"itself", padded, padded, TensorRegion(padded)},
      {"neighbouring group", {{0, 8, 13, 16}}, {{0, 13, 18, 21}}, std::nullopt},
      {"padding p and q <= p", {{0, 8, 13, 16}}, {{0, 8, 13, 14}}, TensorRegion{{0, 8, 13, 14}}},
      {"padding q and p <= q", {{0, 8, 13, 14}}, {{0, 0, 13, 16}}, TensorRegion{{0, 8, 13, 14}}},
      {"one side ends later", {{0, 8, 13, 16}}, {{0, 8, 20, 24}}, TensorRegion{{0, 8, 13, 13}}},
      {"axes are not compared", {{5, 0, 4, 8}}, {{2, 0, 4, 6}}, TensorRegion{{5, 0, 4, 6}}},
      {"one position misses", padded, {{0, 0, 10, 16}, {1, 40, 48, 48}}, std::nullopt},
      {"lengths differ", padded, {{0, 0, 10, 16}}, std::nullopt},
      {"no positions", {}, {}, TensorRegion{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(intersect_extents_with_shared_padding(c.left, c.right), c.expected) << c.name;
}

// Room is made for what is about to come, and at least doubles the capacity when it grows, so
// that many small reservations stay linear overall; room already there is left alone.
TEST(ReserveRoom, MakesRoomForWhatComesAndAtLeastDoublesWhenItGrows) {
  // `at_least` and `at_most` are equal in every case below, so the capacity is checked exactly.
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t capacity;
    std::size_t more;
    std::size_t at_least;
    std::size_t at_most;
  };
  // 10 + 54 just fits 64. 64 + 1 needs 65, so doubling to 128 wins, while 64 + 1000 = 1064 is more
  // than double and is taken as it is. The last case asks for 2^40 records and must stop at the
  // bound instead of trying to allocate them.
  const std::vector<Case> cases = {
      {"room already there", 10, 64, 54, 64, 64},
      {"a little more doubles", 64, 64, 1, 128, 128},
      {"much more takes all of it", 64, 64, 1000, 1064, 1064},
      {"from empty", 0, 0, 5, 5, 5},
      {"nothing more", 3, 3, 0, 3, 3},
      {"a claim past the bound takes the bound", 0, 0, std::size_t{1} << 40,
       kMostRecordsReservedAhead, kMostRecordsReservedAhead},
  };
  for (const Case& c : cases) {
    std::vector<int> list;
    list.reserve(c.capacity);
    list.resize(c.size);
    // `reserve` may allocate more than it is asked for, which would make the expected numbers
    // meaningless, so the starting capacity is checked first.
    ASSERT_EQ(list.capacity(), c.capacity) << c.name;
    reserve_room(list, c.more);
    EXPECT_GE(list.capacity(), c.at_least) << c.name;
    EXPECT_LE(list.capacity(), c.at_most) << c.name;
    EXPECT_EQ(list.size(), c.size) << c.name;
  }
}

}  // namespace
}  // namespace vyx::codegen::low
