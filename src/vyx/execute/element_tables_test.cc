/*
 * Compares the table-built listings with their point-by-point references, and the in-place placing
 * with a plain sort. storages and boxes_of supply the offset test, which crosses every storage
 * with every box, refused and out-of-range ones included. Agreement alone would not notice an
 * error shared by both routes, so further checks use properties and fixed values: offsets that
 * cover a storage once, and an index list written out by hand.
 */
#include "vyx/execute/element_tables.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

struct Storage {
  std::string name;
  StorageOrder order;
  Precision precision;
  TensorRegion owner;
};

// Every storage order and precision, on shards that start away from the origin, with padding,
// of ranks 2 to 4 (the matrix orders fold or stride the leading axes), and storages that an
// order refuses.
std::vector<Storage> storages() {
  // An extent is axis, start, logical end, physical end: this matrix holds 24 logical rows padded
  // to 32 and 58 logical columns padded to 64.
  const TensorRegion matrix{ShardExtent{0, 16, 40, 48}, ShardExtent{1, 32, 90, 96}};
  const TensorRegion batched{ShardExtent{0, 1, 3, 3}, ShardExtent{1, 32, 64, 64},
                             ShardExtent{2, 0, 30, 32}};
  const TensorRegion four{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 2, 5, 5},
                          ShardExtent{2, 0, 32, 32}, ShardExtent{3, 16, 48, 48}};
  std::vector<Storage> all;
  const auto add = [&all](std::string name, StorageOrder order, Precision precision,
                          const TensorRegion& owner) {
    all.push_back(Storage{std::move(name), order, precision, owner});
  };
  for (const auto& [label, owner] :
       {std::pair{"matrix", matrix}, std::pair{"batched", batched}, std::pair{"rank 4", four}}) {
    add(fmt::format("linear f16 {}", label), StorageOrder::Linear, Precision::F16, owner);
    add(fmt::format("linear f32 {}", label), StorageOrder::Linear, Precision::F32, owner);
    add(fmt::format("blocked 16x32 f16 {}", label),
        StorageOrder::Blocked(BlockedOrder::matrix(16, 32)), Precision::F16, owner);
    add(fmt::format("blocked 32x16 f8 {}", label),
        StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), Precision::F8E4M3(0), owner);
    add(fmt::format("blocked transposed 16x16 f16 {}", label),
        StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16)), Precision::F16, owner);
    add(fmt::format("blocked 8x8 f32 {}", label), StorageOrder::Blocked(BlockedOrder::matrix(8, 8)),
        Precision::F32, owner);
    for (const NativeKernelOrder role :
         {NativeKernelOrder::Left, NativeKernelOrder::TransposedLeft,
          NativeKernelOrder::TransposedRight, NativeKernelOrder::Output,
          NativeKernelOrder::TransposedOutput}) {
      for (const Precision precision : {Precision::F16, Precision::F32}) {
        add(fmt::format("native {} {} {}", static_cast<int>(role), precision.bytes(), label),
            StorageOrder::Native(role), precision, owner);
      }
    }
  }
  // Refused: blocks that do not divide the storage, a matrix order on a vector.
  add("blocked 48x48 refused", StorageOrder::Blocked(BlockedOrder::matrix(48, 48)), Precision::F16,
      matrix);
  add("native on a vector", StorageOrder::Native(NativeKernelOrder::Left), Precision::F16,
      TensorRegion{ShardExtent{0, 0, 64, 64}});
  add("native left 24 columns refused", StorageOrder::Native(NativeKernelOrder::Left),
      Precision::F16, TensorRegion{ShardExtent{0, 0, 16, 16}, ShardExtent{1, 0, 24, 24}});
  // Sixteen storages for each of the three shapes and the three added last make 51, each of which
  // meets seven boxes.
  return all;
}

// Boxes of a storage: all of it, its logical part, an inner box from odd starts, one point,
// an empty box and boxes reaching outside the storage.
std::vector<PointBox> boxes_of(const TensorRegion& owner) {
  PointBox whole;
  PointBox logical;
  PointBox inner;
  PointBox point;
  PointBox empty;
  PointBox beyond;
  PointBox before;
  for (const ShardExtent& extent : owner.extents) {
    const uint32_t width = extent.physical_end - extent.start;
    whole.starts.push_back(extent.start);
    whole.dims.push_back(width);
    logical.starts.push_back(extent.start);
    logical.dims.push_back(extent.logical_end - extent.start);
    // Capping the shift at width - 1 and the size at no less than 1 keeps narrow axes usable; the
    // 32 rows of the matrix give a box starting at 19 and 16 long.
    inner.starts.push_back(extent.start + std::min<uint32_t>(width - 1, 3));
    inner.dims.push_back(std::max<uint32_t>(1, width / 2));
    point.starts.push_back(extent.physical_end - 1);
    point.dims.push_back(1);
    empty.starts.push_back(extent.start);
    // Axis 0 alone is made zero, so the box is empty although its other axes are not.
    empty.dims.push_back(extent.axis == 0 ? 0 : width);
    beyond.starts.push_back(extent.start);
    beyond.dims.push_back(width + 1);
    // Starts one before the shard; an extent that starts at 0 has no such coordinate, and
    // subtracting would wrap to 2^32 - 1.
    before.starts.push_back(extent.start == 0 ? 0 : extent.start - 1);
    before.dims.push_back(2);
  }
  return {whole, logical, inner, point, empty, beyond, before};
}

TEST(BoxByteOffsets, EveryOrderListsWhatStorageOffsetsAnswersPointByPoint) {
  for (const Storage& storage : storages()) {
    const auto boxes = boxes_of(storage.owner);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      // The box number is its place in the list boxes_of returns, from 0 for whole to 6 for
      // before.
      SCOPED_TRACE(fmt::format("{}, box {}", storage.name, b));
      const auto fast = box_byte_offsets(storage.order, storage.precision, storage.owner, boxes[b]);
      const auto reference =
          box_byte_offsets_by_element(storage.order, storage.precision, storage.owner, boxes[b]);
      // The optionals are compared whole, so both routes must also refuse the same boxes; the
      // empty box gives an empty list even on a refused storage.
      EXPECT_EQ(fast, reference);
    }
  }
}

TEST(BoxByteOffsets, AStorageWholeListsEveryElementOnceAndBoxesOutsideItListNone) {
  const TensorRegion owner{ShardExtent{0, 16, 40, 48}, ShardExtent{1, 32, 90, 96}};
  const StorageOrder order = StorageOrder::Blocked(BlockedOrder::matrix(16, 32));
  const PointBox whole{{16, 32}, {32, 64}};
  const auto offsets = box_byte_offsets(order, Precision::F16, owner, whole);
  ASSERT_TRUE(offsets);
  // The box has 32 * 64 = 2048 points and f16 takes 2 bytes, so offsets that are even, below 4096
  // and distinct fill the storage without gaps.
  std::vector<bool> seen(32 * 64);
  for (const uint32_t offset : *offsets) {
    ASSERT_EQ(offset % 2, 0u);
    ASSERT_LT(offset / 2, seen.size());
    EXPECT_FALSE(seen[offset / 2]) << offset;
    seen[offset / 2] = true;
  }
  // A point past the padding has no offset.
  EXPECT_EQ(box_byte_offsets(order, Precision::F16, owner, PointBox{{16, 32}, {33, 1}}),
            std::nullopt);
  // Row 15 lies one before the shard's first row, 16.
  EXPECT_EQ(box_byte_offsets(order, Precision::F16, owner, PointBox{{15, 32}, {1, 1}}),
            std::nullopt);
}

TEST(BoxRowMajorIndices, MatchRowMajorIndexPointByPoint) {
  struct Case {
    std::string name;
    std::vector<uint32_t> dims;
    PointBox box;
  };
  // Beyond the plain case these reach the branches of the table route: kOutside terms, leading
  // axes of zeros, a stride that falls to 0, and 2^17 * 2^16 = 2^33 elements, which go to the
  // by-element listing. The rank 0 shape lists index 0 four times.
  const std::vector<Case> cases = {
      {"inside", {4, 8}, PointBox{{1, 2}, {3, 5}}},
      {"reaching past the shape on both axes", {4, 8}, PointBox{{2, 6}, {4, 4}}},
      {"leading axes name no coordinate", {4, 8}, PointBox{{5, 0, 1}, {2, 4, 8}}},
      {"rank 3 with a single-element axis", {2, 1, 16}, PointBox{{0, 0, 0}, {2, 2, 17}}},
      {"a shape without elements", {4, 0}, PointBox{{0, 0}, {2, 2}}},
      {"a shape of rank 0", {}, PointBox{{3}, {4}}},
      {"an empty box", {4, 8}, PointBox{{0, 0}, {0, 8}}},
      {"a shape of more than 2^32 elements", {1u << 17, 1u << 16}, PointBox{{3, 7}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(box_row_major_indices(c.dims, c.box),
              box_row_major_indices_by_element(c.dims, c.box));
  }
  // The values themselves, for one case.
  EXPECT_EQ(box_row_major_indices(std::vector<uint32_t>{4, 8}, PointBox{{2, 6}, {3, 3}}),
            (std::vector<uint64_t>{22, 23, kOutsideShape, 30, 31, kOutsideShape, kOutsideShape,
                                   kOutsideShape, kOutsideShape}));
}

// The id travels with its offset and the defaulted comparison covers both, so an item whose fields
// came apart would show.
struct OffsetItem {
  uint32_t offset = 0;
  int id = 0;
  friend bool operator==(const OffsetItem&, const OffsetItem&) = default;
};

// Items placed by their offsets come out as a sort by offset would leave them: straight to
// their places where the offsets are distinct multiples of the width below the list's size,
// sorted otherwise (an offset off the width, past the size, or shared), the items' other fields
// moving with their offsets.
TEST(SortByOffset, LeavesTheItemsAsASortByOffset) {
  using Item = OffsetItem;
  struct Case {
    std::string name;
    uint64_t width;
    std::vector<uint32_t> offsets;
  };
  // {1, 2, 3, 4, 0} is placed by four swaps, all made at index 0, while {4, 0, 12, 8} takes one
  // swap at index 0 and one at index 2. Width three is placed by division, as it is no power of
  // two; width zero goes to the sort without dividing.
  const std::vector<Case> cases = {
      {"empty", 2, {}},
      {"one item", 4, {0}},
      {"one item off its place", 4, {8}},
      {"in order", 2, {0, 2, 4, 6}},
      {"reversed", 2, {6, 4, 2, 0}},
      {"one long cycle", 1, {1, 2, 3, 4, 0}},
      {"two cycles", 4, {4, 0, 12, 8}},
      {"an offset off the width", 2, {2, 1, 0}},
      {"an offset past the size", 2, {0, 8, 2}},
      {"a shared offset", 2, {2, 0, 2}},
      {"width zero", 0, {4, 0}},
      {"width three", 3, {6, 0, 3}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < c.offsets.size(); ++i)
      items.push_back(Item{c.offsets[i], static_cast<int>(i)});
    std::vector<Item> model = items;
    // Both lists start out equal, so where sort_by_offset falls back to this same sort, items
    // sharing an offset end in the same order; the sort itself promises none for ties.
    std::ranges::sort(model, {}, &Item::offset);
    sort_by_offset(items, c.width);
    EXPECT_EQ(items, model) << c.name;
  }
}

}  // namespace
}  // namespace vyx::execute
