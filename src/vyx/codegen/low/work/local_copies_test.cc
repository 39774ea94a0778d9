/*
 * Exercises the copy functions on small hand-worked cases between two fixed shards. Helpers build
 * the expected copies from offsets, lengths and strides, and `paired` and `on_tile_3` agree on
 * tile 3 so that results can be compared as whole lists. The cases go from pairing span lists and
 * views, through coalescing and its limits, to planned geometries and finally to recording copies
 * in work lists. Several put a single value off the 8-byte words or a run just past 512 bytes, so
 * a failure points to the rule that broke.
 */
#include "vyx/codegen/low/work/local_copies.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::low {
namespace {

using Strided = LocalCopyPattern::Strided;

// The ids also serve as indices: `TwoShards` stores its shards in this order, and both its `view`
// and the functions under test look a shard up by its id's index.
constexpr LowShardId kSource{0};
constexpr LowShardId kDestination{1};

LocalCopy contiguous(uint32_t source_offset, uint32_t destination_offset, uint32_t bytes) {
  return LocalCopy{kSource,      source_offset,
                   kDestination, destination_offset,
                   bytes,        LocalCopyPattern::Contiguous{}};
}

LocalCopy strided(uint32_t source_offset, uint32_t destination_offset, Strided pattern) {
  return LocalCopy{
      kSource, source_offset, kDestination, destination_offset, pattern.rows * pattern.row_bytes,
      pattern};
}

// `count` copies of `bytes` bytes, the offsets growing by the strides.
std::vector<LocalCopy> evenly_spaced(uint32_t count, uint32_t bytes, uint32_t source_stride,
                                     uint32_t destination_stride) {
  std::vector<LocalCopy> copies;
  for (uint32_t i = 0; i < count; ++i)
    copies.push_back(contiguous(i * source_stride, i * destination_stride, bytes));
  return copies;
}

// The copies of a span pairing between the two test shards, on tile 3.
LowResult<std::vector<PendingLocalCopy>> paired(const std::vector<ByteSpan>& source,
                                                const std::vector<ByteSpan>& destination) {
  std::vector<PendingLocalCopy> copies;
  // Pairing reads nothing but the shard id from each view, so the extents can stay empty.
  auto appended = append_byte_span_copies(ShardView{kSource, {}}, ShardView{kDestination, {}}, 3,
                                          source, destination, copies);
  if (!appended)
    return std::unexpected(appended.error());
  return copies;
}

std::vector<PendingLocalCopy> on_tile_3(std::vector<LocalCopy> copies) {
  std::vector<PendingLocalCopy> pending;
  for (LocalCopy& copy : copies)
    pending.push_back(PendingLocalCopy{3, std::move(copy)});
  return pending;
}

// ---------------------------------------------------------------------------------------------
// Pairing spans

TEST(AppendByteSpanCopies, PairsSpansChunkByChunkThenCoalesces) {
  // Eight 8-byte rows, at 0, 16 and so on up to 112. The single 64-byte source span is cut every 8
  // bytes, giving eight equal copies with strides 8 and 16, which then merge.
  std::vector<ByteSpan> rows;
  for (uint32_t offset = 0; offset < 128; offset += 16)
    rows.push_back(ByteSpan{offset, 8});
  EXPECT_EQ(paired({ByteSpan{0, 64}}, rows), on_tile_3({strided(0, 0, Strided{8, 8, 8, 16})}))
      << "one span scattered into eight rows";

  // The last two chunks are both 6 bytes and move forward by 16 and 6, so they do form a run, but
  // 6 bytes is not a whole number of words and they stay apart.
  EXPECT_EQ(paired({{0, 10}, {20, 6}}, {{0, 4}, {8, 12}}),
            on_tile_3({contiguous(0, 0, 4), contiguous(4, 8, 6), contiguous(20, 14, 6)}))
      << "a chunk ends where either span does";

  EXPECT_EQ(paired({{0, 8}, {8, 8}}, {{0, 8}, {8, 8}}), on_tile_3({contiguous(0, 0, 16)}));
  // With both lists empty the loop never runs and no bytes are left over, so the result is success
  // with no copies.
  EXPECT_EQ(paired({}, {}), on_tile_3({}));
}

// The two cases leave bytes over on opposite sides: 16 against 12 ends with 4 source bytes
// unpaired, 12 against 16 with 4 destination bytes. The caller's list starts with one copy in it,
// so that both a lost entry and a stray new one would show.
TEST(AppendByteSpanCopies, RefusesUnequalByteCountsAndAddsNothing) {
  for (const auto& [source, destination] :
       {std::pair<std::vector<ByteSpan>, std::vector<ByteSpan>>{{{0, 16}}, {{0, 12}}},
        {{{0, 12}}, {{0, 8}, {16, 8}}}}) {
    std::vector<PendingLocalCopy> copies = on_tile_3({contiguous(0, 0, 4)});
    const auto appended = append_byte_span_copies(
        ShardView{kSource, {}}, ShardView{kDestination, {}}, 3, source, destination, copies);
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().is<LowLoweringError::InvalidConversionPlan>());
    EXPECT_EQ(copies, on_tile_3({contiguous(0, 0, 4)})) << "the caller's list is unchanged";
  }
}

// Two shards of one tile: a row-major F16 source of `source_dims` and a destination of `dims`
// stored in `order`.
struct TwoShards {
  std::vector<LowShard> shards;

  TwoShards(std::vector<uint32_t> source_dims, std::vector<uint32_t> dims, StorageOrder order) {
    shards.push_back(shard(kSource, std::move(source_dims), StorageOrder::Linear));
    shards.push_back(shard(kDestination, std::move(dims), std::move(order)));
  }

  static LowShard shard(LowShardId id, std::vector<uint32_t> dims, StorageOrder order) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    LowShard shard;
    shard.id = id;
    shard.tensor_type = TensorType(dims, Precision::F16, std::move(layout));
    // Logical and physical ends are equal, so the shard has no padding.
    shard.extents = TensorRegion{{0, 0, dims[0], dims[0]}, {1, 0, dims[1], dims[1]}};
    return shard;
  }

  // The shard's first `columns` columns.
  ShardView view(LowShardId id, uint32_t columns) const {
    ShardView view{id, shards[id.index()].extents};
    view.extents[1].logical_end = view.extents[1].physical_end = columns;
    return view;
  }
};

// An F16 element takes 2 bytes, so a source row is 16 bytes, of which the view takes the first 8,
// and a destination row is 8 bytes. The four rows therefore start 16 bytes apart in the source and
// 8 apart in the destination, 32 bytes in all.
TEST(AppendSpanCopies, PairsTheViewsBytesInStorageOrder) {
  const TwoShards two({4, 8}, {4, 4}, StorageOrder::Linear);
  std::vector<PendingLocalCopy> copies;
  // The first four columns of each source row go to one destination row each.
  ASSERT_TRUE(
      append_span_copies(two.shards, two.view(kSource, 4), two.view(kDestination, 4), 3, copies)
          .has_value());
  EXPECT_EQ(copies, on_tile_3({strided(0, 0, Strided{4, 8, 16, 8})}));
}

TEST(AppendLogicalSpanCopies, PairsTheViewsBytesInElementOrderAcrossStorageOrders) {
  // One 16 x 16 block-major panel stores its F16 elements column by column: element (r, c)
  // lies at byte 32c + 2r.
  const TwoShards two({16, 16}, {16, 16}, StorageOrder::Blocked(BlockedOrder::matrix(16, 16)));
  std::vector<PendingLocalCopy> logical;
  ASSERT_TRUE(append_logical_span_copies(two.shards, two.view(kSource, 16),
                                         two.view(kDestination, 16), 3, logical)
                  .has_value());
  // Within a row the copies do step forward evenly, by 2 and 32 bytes, but 2 bytes is no whole
  // word, so none merge.
  ASSERT_EQ(logical.size(), 256u) << "one 2-byte copy per element";
  // In the row-major source, element (r, c) lies at byte 32r + 2c, so (0, 1) goes from 2 to 32 and
  // (1, 0) from 32 to 2.
  EXPECT_EQ(logical[1].copy, contiguous(2, 32, 2)) << "element (0, 1)";
  EXPECT_EQ(logical[16].copy, contiguous(32, 2, 2)) << "element (1, 0)";

  // The same two views paired by stored position: both fill 512 bytes, so the result is one
  // straight block, which does not carry the elements to their places.
  std::vector<PendingLocalCopy> physical;
  ASSERT_TRUE(
      append_span_copies(two.shards, two.view(kSource, 16), two.view(kDestination, 16), 3, physical)
          .has_value());
  EXPECT_EQ(physical, on_tile_3({contiguous(0, 0, 512)})) << "storage order ignores the panel";
}

// Only the source view is wrong here, with 5 rows of a 4-row shard, so the error comes from
// listing its spans, before anything is paired. Both entry points share that step and are held to
// the same result.
TEST(AppendSpanCopies, ReportsAViewOutsideItsShardAsAStorageError) {
  const TwoShards two({4, 8}, {4, 4}, StorageOrder::Linear);
  ShardView outside = two.view(kSource, 8);
  outside.extents[0].logical_end = outside.extents[0].physical_end = 5;
  for (const auto append : {append_span_copies, append_logical_span_copies}) {
    std::vector<PendingLocalCopy> copies;
    const auto appended = append(two.shards, outside, two.view(kDestination, 4), 3, copies);
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().is<LowLoweringError::Storage>());
    EXPECT_TRUE(copies.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Coalescing

TEST(CoalesceLocalCopies, MergesRunsOfUpTo512Bytes) {
  EXPECT_EQ(coalesce_local_copies(evenly_spaced(64, 8, 16, 8)),
            (std::vector{strided(0, 0, Strided{64, 8, 16, 8})}))
      << "exactly 512 bytes";
  EXPECT_EQ(coalesce_local_copies(evenly_spaced(64, 8, 8, 8)), (std::vector{contiguous(0, 0, 512)}))
      << "strides equal to the rows: one contiguous copy";
  EXPECT_EQ(coalesce_local_copies(evenly_spaced(65, 8, 16, 8)), evenly_spaced(65, 8, 16, 8))
      << "a run past 512 bytes stays as it is, no prefix merged";
}

TEST(CoalesceLocalCopies, LeavesCopiesThatDoNotFormARun) {
  struct Case {
    std::string name;
    std::vector<LocalCopy> copies;
  };
  LocalCopy other_shard = contiguous(16, 16, 8);
  other_shard.destination = LowShardId{7};
  // The cases stop at different points: four 12-byte rows are an even run that the strided kernel
  // declines, zero-byte rows are turned down before strides are looked at, and the others fail
  // when the second copy is compared with the first.
  const std::vector<Case> cases = {
      {"12-byte rows", evenly_spaced(4, 12, 16, 16)},
      {"zero-byte rows", evenly_spaced(4, 0, 16, 16)},
      {"decreasing source offsets", {contiguous(16, 0, 8), contiguous(8, 8, 8)}},
      {"decreasing destination offsets", {contiguous(0, 16, 8), contiguous(8, 8, 8)}},
      {"repeated source offset", {contiguous(0, 0, 8), contiguous(0, 8, 8)}},
      {"different sizes", {contiguous(0, 0, 8), contiguous(8, 8, 16)}},
      {"different shards", {contiguous(0, 0, 8), other_shard}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coalesce_local_copies(c.copies), c.copies) << c.name;
}

// A run the strided kernel does not take stays as its copies, each of which a contiguous kernel
// takes: merged, it would be a copy that no kernel runs.
TEST(CoalesceLocalCopies, LeavesRunsWhoseOffsetsOrStridesAreOffTheWords) {
  struct Case {
    std::string name;
    std::vector<LocalCopy> copies;
  };
  const auto shifted = [](std::vector<LocalCopy> copies, uint32_t source, uint32_t destination) {
    for (LocalCopy& copy : copies) {
      copy.source_offset += source;
      copy.destination_offset += destination;
    }
    return copies;
  };
  // Each case has one quantity off the 8-byte words while the rest fit: 52 is 6 * 8 + 4, but its
  // destination stride of 32 and offset of 24 are whole words. The last case would otherwise
  // become one contiguous copy of 32 bytes.
  const std::vector<Case> cases = {
      {"a source stride of 52 bytes", shifted(evenly_spaced(64, 8, 52, 32), 0, 24)},
      {"a destination stride of 12 bytes", evenly_spaced(4, 8, 16, 12)},
      {"a source offset of 4 bytes", shifted(evenly_spaced(4, 8, 16, 8), 4, 0)},
      {"a destination offset of 4 bytes, back to back", shifted(evenly_spaced(4, 8, 8, 8), 0, 4)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coalesce_local_copies(c.copies), c.copies) << c.name;
}

TEST(CoalesceLocalCopies, AStrideBreakEndsTheRunAndMayStartTheNext) {
  // Rows at 0, 16, 32, then 40, 56, 72: the fourth row breaks the stride of the first run.
  const std::vector<LocalCopy> copies = {contiguous(0, 0, 8),   contiguous(16, 8, 8),
                                         contiguous(32, 16, 8), contiguous(40, 24, 8),
                                         contiguous(56, 32, 8), contiguous(72, 40, 8)};
  // The source step from 32 to 40 is 8 instead of 16, while the destination step stays 8. The copy
  // at 40 then opens a second run with strides 16 and 8 again.
  EXPECT_EQ(coalesce_local_copies(copies), (std::vector{strided(0, 0, Strided{3, 8, 16, 8}),
                                                        strided(40, 24, Strided{3, 8, 16, 8})}));
  // A lone copy after a run is left as it is.
  EXPECT_EQ(
      coalesce_local_copies({contiguous(0, 0, 8), contiguous(8, 8, 8), contiguous(64, 64, 8)}),
      (std::vector{contiguous(0, 0, 16), contiguous(64, 64, 8)}));
}

TEST(CoalesceLocalCopies, RefusesStridedCopies) {
  EXPECT_THROW((void)coalesce_local_copies({strided(0, 0, Strided{2, 8, 16, 16})}),
               InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// Planned copies

TEST(PlannedLocalCopies, KeepsTheFirstDimensionOnlyWhereTheStridedKernelTakesIt) {
  // 104 and 200 are multiples of 8, so the starting offsets do not stand in the way of the strided
  // kernel; the row length and the dimensions decide.
  const auto planned = [](uint32_t bytes, CopyGeometry::Dimensions dimensions) {
    return planned_local_copies(kSource, kDestination,
                                CopyGeometry{104, 200, bytes, std::move(dimensions)});
  };
  EXPECT_EQ(planned(16, {{4, 32, 16}}), (std::vector{strided(104, 200, Strided{4, 16, 32, 16})}));
  EXPECT_EQ(planned(16, {{1, 32, 16}}), (std::vector{strided(104, 200, Strided{1, 16, 32, 16})}))
      << "a single strided row is kept as it is";
  EXPECT_EQ(planned(16, {{32, 32, 16}}), (std::vector{strided(104, 200, Strided{32, 16, 32, 16})}))
      << "exactly 512 bytes";
  EXPECT_EQ(planned(12, {{4, 32, 16}}),
            (std::vector{contiguous(104, 200, 12), contiguous(136, 216, 12),
                         contiguous(168, 232, 12), contiguous(200, 248, 12)}))
      << "rows of 12 bytes";

  // 40 * 16 = 640 is past the limit, so the rows are split one by one rather than into strided
  // groups of up to 512 bytes. The last goes from 1352 to 824.
  const auto long_run = planned(16, {{40, 32, 16}});
  ASSERT_TRUE(long_run.has_value());
  ASSERT_EQ(long_run->size(), 40u) << "640 bytes";
  EXPECT_EQ(long_run->back(), contiguous(104 + 39 * 32, 200 + 39 * 16, 16));

  EXPECT_EQ(planned(24, {}), (std::vector{contiguous(104, 200, 24)}));
  // Outer dimensions are unrolled, the first one kept in each chunk.
  EXPECT_EQ(planned(8, {{2, 8, 8}, {2, 64, 32}}),
            (std::vector{strided(104, 200, Strided{2, 8, 8, 8}),
                         strided(168, 232, Strided{2, 8, 8, 8})}));
}

// Rows of whole words whose offsets or strides are not: the strided kernel does not take them,
// so each row becomes a contiguous copy, which a narrower kernel takes.
TEST(PlannedLocalCopies, SplitsRowsWhoseOffsetsOrStridesAreOffTheWords) {
  struct Case {
    const char* name;
    CopyGeometry geometry;
    std::vector<LocalCopy> copies;
  };
  // The last case shows that the choice is made per chunk: the outer step of 20 puts the second
  // chunk's source at 20, which is no multiple of 8, so its rows split to 20 and 28 while the
  // first chunk stays strided.
  const std::vector<Case> cases = {
      {"a source stride of 52 bytes",
       {0, 24, 8, {{3, 52, 32}}},
       {contiguous(0, 24, 8), contiguous(52, 56, 8), contiguous(104, 88, 8)}},
      {"a destination stride of 12 bytes",
       {0, 0, 8, {{2, 16, 12}}},
       {contiguous(0, 0, 8), contiguous(16, 12, 8)}},
      {"a source offset of 4 bytes",
       {4, 0, 16, {{2, 32, 16}}},
       {contiguous(4, 0, 16), contiguous(36, 16, 16)}},
      {"a destination offset of 2 bytes",
       {0, 2, 8, {{2, 8, 8}}},
       {contiguous(0, 2, 8), contiguous(8, 10, 8)}},
      {"only the chunks an outer stride moves off the words are split",
       {0, 0, 8, {{2, 8, 8}, {2, 20, 64}}},
       {strided(0, 0, Strided{2, 8, 8, 8}), contiguous(20, 64, 8), contiguous(28, 72, 8)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(planned_local_copies(kSource, kDestination, c.geometry), c.copies) << c.name;
}

// 0xFFFFFFF0 is 16 below 2^32, so a single source step of 32 goes past what 32 bits hold, while
// the destination offsets stay small.
TEST(PlannedLocalCopies, ReportsOverflowingOffsets) {
  const auto offsets = planned_local_copies(
      kSource, kDestination, CopyGeometry{0xFFFFFFF0u, 0, 16, {{2, 32, 16}, {2, 32, 16}}});
  ASSERT_FALSE(offsets.has_value());
  EXPECT_TRUE(offsets.error().is<LowLoweringError::IdOverflow>());
}

// ---------------------------------------------------------------------------------------------
// Appending

TEST(AppendLocalCopy, PushesTheCopyThenItsWorkItem) {
  test_support::Lowering lowering(2);
  LoweringState& state = lowering.state;
  std::vector<TileWorkList>& tiles = lowering.tiles;
  ASSERT_TRUE(state.work.append_local_copy(tiles, 1, contiguous(0, 0, 8)).has_value());
  ASSERT_TRUE(state.work.append_local_copy(tiles, 1, contiguous(8, 8, 8)).has_value());
  ASSERT_TRUE(state.work.append_local_copy(tiles, 0, contiguous(16, 16, 8)).has_value());
  // These three touch end to end and would coalesce to 24 bytes; appending records them one by
  // one.
  EXPECT_EQ(state.work.local_copies,
            (std::vector{contiguous(0, 0, 8), contiguous(8, 8, 8), contiguous(16, 16, 8)}))
      << "not merged";
  EXPECT_EQ(tiles[1].work, (std::vector{TileWork::LocalCopy(LocalCopyId{0}),
                                        TileWork::LocalCopy(LocalCopyId{1})}));
  // Ids count copies across all tiles: tile 0's first copy gets id 2 because tile 1 already took 0
  // and 1.
  EXPECT_EQ(tiles[0].work, (std::vector{TileWork::LocalCopy(LocalCopyId{2})}));
  EXPECT_THROW((void)state.work.append_local_copy(tiles, 2, contiguous(0, 0, 8)),
               InvariantViolation);
}

}  // namespace
}  // namespace vyx::codegen::low
