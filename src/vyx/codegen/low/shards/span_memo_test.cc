/*
 * Checks SpanMemo against the functions that compute the same answers directly, over random shards
 * and views drawn from fixed seed words. In each randomized test one memo lives through thousands
 * of trials, so later trials can meet shapes that earlier ones left in it. Every trial compares
 * the result or error with the direct one, and the kept counts show that failures leave nothing
 * behind and that like shapes share an entry. The last two tests pin down how a ViewShape is
 * formed and what happens to a view that has none.
 */
#include "vyx/codegen/low/shards/span_memo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/random.h"

namespace vyx::codegen::low {
namespace {

// A pool of F16 shards of one tile, each of one of five kinds (storage order, size, padding)
// and at a random multiple of its size, so that many views are alike in shape but not in place.
// Two kinds differ in their storage order only.
std::vector<LowShard> memo_shard_pool(Rng& random) {
  // `rows` and `columns` are the stored size, with `padding_rows` counted inside `rows`: 32 rows
  // with 2 of padding, placed at row 32, give the extent {0, 32, 62, 64}.
  struct Kind {
    StorageOrder order;
    uint32_t rows;
    uint32_t columns;
    uint32_t padding_rows;
  };
  // The two 16 x 16 kinds with one padding row differ in nothing but order, so a memo that left
  // the storage order out of its key would mix up their spans.
  const std::vector<Kind> kinds = {{StorageOrder::Linear, 16, 32, 0},
                                   {StorageOrder::Blocked(BlockedOrder::matrix(16, 16)), 32, 16, 2},
                                   {StorageOrder::Native(NativeKernelOrder::Output), 16, 16, 1},
                                   {StorageOrder::Linear, 16, 16, 1},
                                   {StorageOrder::Native(NativeKernelOrder::Output), 32, 32, 0}};
  std::vector<LowShard> shards;
  for (uint32_t i = 0; i < 24; ++i) {
    const Kind& kind = kinds[random.index(kinds.size())];
    // Multiples 0 to 3 keep the shard inside the tensor, which is four shards long on each axis:
    // for 16 rows the last start is 48 and the end 64.
    const uint32_t row_start = kind.rows * random.inclusive<uint32_t>(0, 3);
    const uint32_t column_start = kind.columns * random.inclusive<uint32_t>(0, 3);
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = kind.order;
    LowShard shard;
    // The id is the shard's position in the pool, so a view that carries only the id still leads
    // to its shard.
    shard.id = LowShardId::from_index(i);
    shard.tensor_type =
        TensorType({4 * kind.rows, 4 * kind.columns}, Precision::F16, std::move(layout));
    shard.extents = TensorRegion{
        {0, row_start, row_start + kind.rows - kind.padding_rows, row_start + kind.rows},
        {1, column_start, column_start + kind.columns, column_start + kind.columns}};
    shards.push_back(std::move(shard));
  }
  return shards;
}

// A view of 1 x 2 or 16 x 16 elements of the shard, from its first or second row; now and then
// one that starts before the shard or ends past it.
ShardView random_view(Rng& random, const LowShard& shard, uint32_t rows, uint32_t columns) {
  // Starting at the second row can by itself push a view past the shard: 16 rows from row 1 of a
  // 16-row shard end at 17. Columns fit, as no kind has fewer than 16.
  const uint32_t row = shard.extents[0].start + random.inclusive<uint32_t>(0, 1);
  const uint32_t column = shard.extents[1].start;
  ShardView view{shard.id, TensorRegion{{0, row, row + rows, row + rows},
                                        {1, column, column + columns, column + columns}}};
  if (random.index(10) == 0) {
    ShardExtent& rows_extent = view.extents[0];
    // The start is unsigned, so zero must not be decremented. Moving it back leaves the shard only
    // if the view began at the shard's first row; from the second row it gives a valid view that
    // is one row longer.
    if (random.boolean() && rows_extent.start > 0)
      --rows_extent.start;
    else
      rows_extent.logical_end = rows_extent.physical_end = shard.extents[0].physical_end + 1;
  }
  return view;
}

// Rows and columns are drawn separately, so 1 x 16 and 16 x 2 occur as well. A braced list is
// evaluated left to right, which fixes the order of the two draws.
std::pair<uint32_t, uint32_t> random_view_size(Rng& random) {
  return {random.boolean() ? 1 : 16, random.boolean() ? 2 : 16};
}

SpanOrder random_order(Rng& random) {
  return random.boolean() ? SpanOrder::Storage : SpanOrder::Logical;
}

TEST(SpanMemo, ListsWhatEachViewListsWhereverItsShardLies) {
  Rng random(seed_from_word("viewmemo"));
  const std::vector<LowShard> shards = memo_shard_pool(random);
  SpanMemo memo;
  std::size_t listed = 0;
  for (uint32_t trial = 0; trial < 3000; ++trial) {
    const LowShard& shard = shards[random.index(shards.size())];
    const auto [rows, columns] = random_view_size(random);
    const ShardView view = random_view(random, shard, rows, columns);
    const SpanOrder order = random_order(random);
    const auto expected = order == SpanOrder::Storage ? view_byte_spans(shard, view)
                                                      : logical_view_byte_spans(shard, view);
    // Taken before the call, so that the failure branch can tell whether this very trial added an
    // entry.
    const std::size_t kept = memo.kept_views();
    const auto found = memo.spans(shards, order, view);
    const std::string where = fmt::format("trial {}", trial);
    ASSERT_EQ(found.has_value(), expected.has_value()) << where;
    if (!expected) {
      ASSERT_EQ(found.error(), expected.error()) << where;
      ASSERT_EQ(memo.kept_views(), kept) << where << ": a view that fails is not kept";
      continue;
    }
    ASSERT_EQ(std::vector<ByteSpan>(found->begin(), found->end()), *expected) << where;
    ++listed;
  }
  // Guards against a run in which nearly all views fail and the comparisons above prove little.
  EXPECT_GT(listed, 2000u);
  // Unaltered views come in at most 5 kinds x 2 first rows x 4 sizes x 2 orders = 80 combinations,
  // well under the bound of 200 or more. Keying by absolute position would multiply that by the
  // shard positions.
  EXPECT_LT(memo.kept_views(), listed / 10) << "views alike in shape share one list";
}

TEST(SpanMemo, CollectsWhatTheViewsOwnSpansGiveWhereverTheShardsLie) {
  Rng random(seed_from_word("pairmemo"));
  const std::vector<LowShard> shards = memo_shard_pool(random);
  SpanMemo memo;
  std::size_t collected = 0;
  for (uint32_t trial = 0; trial < 4000; ++trial) {
    const LowShard& from = shards[random.index(shards.size())];
    const LowShard& to = shards[random.index(shards.size())];
    const auto [rows, columns] = random_view_size(random);
    // Both views ask for the same size, but each may be altered on its own, so some pairs differ
    // in their row count.
    const ShardView source = random_view(random, from, rows, columns);
    const ShardView destination = random_view(random, to, rows, columns);
    const SpanOrder order = random_order(random);
    const auto direct =
        order == SpanOrder::Storage ? append_span_copies : append_logical_span_copies;
    // Copies are added after what the list holds.
    const std::vector<PendingLocalCopy> before = {
        PendingLocalCopy{3, LocalCopy{LowShardId{7}, 0, LowShardId{8}, 0, 4, {}}}};
    // Both lists start with the same earlier copy, so replacing the contents instead of appending
    // would show up.
    std::vector<PendingLocalCopy> expected = before;
    std::vector<PendingLocalCopy> found = before;
    const std::size_t kept = memo.kept_pairs();
    const auto expected_result = direct(shards, source, destination, 3, expected);
    const std::string where = fmt::format("trial {}", trial);
    ASSERT_EQ(memo.append_copies(shards, order, source, destination, 3, found), expected_result)
        << where;
    // Compared before the result is looked at, so a failing pair must also leave the list just as
    // the direct function leaves it.
    ASSERT_EQ(found, expected) << where;
    if (!expected_result) {
      ASSERT_EQ(memo.kept_pairs(), kept) << where << ": a pair that fails is not kept";
      continue;
    }
    ++collected;
  }
  EXPECT_GT(collected, 2000u);
  // Looser than the bound for views because a pair combines two shards: 5 x 5 kinds, 2 x 2 first
  // rows, 4 sizes and 2 orders already make 800 combinations before any fail.
  EXPECT_LT(memo.kept_pairs(), collected / 4) << "pairs alike in shape share what was kept";
}

TEST(ViewShape, IsTakenRelativeToTheShardsStart) {
  LowShard shard;
  shard.id = LowShardId{0};
  shard.tensor_type = TensorType({64, 64}, Precision::F16, Layout::row_sharded(4));
  shard.extents = TensorRegion{{0, 16, 30, 32}, {1, 0, 64, 64}};
  const ShardView view{shard.id, TensorRegion{{0, 18, 20, 20}, {1, 8, 16, 16}}};
  const auto shape = ViewShape::of(shard, view);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->tensor_type, shard.tensor_type);
  // The shard's row start, 16, is taken off both regions: 16, 30, 32 become 0, 14, 16, and the
  // view's 18, 20, 20 become 2, 4, 4. Columns start at 0 and stay as they are.
  EXPECT_EQ(shape->shard, (TensorRegion{{0, 0, 14, 16}, {1, 0, 64, 64}}));
  EXPECT_EQ(shape->view, (TensorRegion{{0, 2, 4, 4}, {1, 8, 16, 16}}));

  // No shape for a view that starts before its shard, or of another rank.
  ShardView early = view;
  early.extents[0].start = 15;
  EXPECT_FALSE(ViewShape::of(shard, early).has_value());
  EXPECT_FALSE(
      ViewShape::of(shard, ShardView{shard.id, TensorRegion{{0, 18, 20, 20}}}).has_value());
}

TEST(SpanMemo, ListsAViewOfAShardWithoutAShapeWithoutKeepingIt) {
  // A shard extent whose logical end lies before its start: the view fits its physical range,
  // so it is listed, but it has no shape to be kept under.
  LowShard shard;
  shard.id = LowShardId{0};
  shard.tensor_type = TensorType({8, 8}, Precision::F16, Layout::row_sharded(1));
  // Relative to the start, the logical end would be 2 - 4, which an unsigned extent cannot hold.
  shard.extents = TensorRegion{{0, 4, 2, 8}, {1, 0, 8, 8}};
  const ShardView view{shard.id, TensorRegion{{0, 4, 5, 5}, {1, 0, 8, 8}}};
  const std::vector<LowShard> shards = {shard};
  SpanMemo memo;
  const auto found = memo.spans(shards, SpanOrder::Storage, view);
  const auto expected = view_byte_spans(shard, view);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::vector<ByteSpan>(found->begin(), found->end()), *expected);
  EXPECT_EQ(memo.kept_views(), 0u);
}

}  // namespace
}  // namespace vyx::codegen::low
