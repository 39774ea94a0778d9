#include "vyx/execute/views.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// A [64, 128] matrix held whole in one shard of tile `tile`.
low::LowShard matrix_shard(uint32_t id, uint16_t tile, Precision precision, const Layout& layout) {
  low::LowShard shard;
  shard.id = low::LowShardId(id);
  shard.tile = tile;
  shard.tensor_type = TensorType({64, 128}, precision, layout);
  shard.extents = TensorRegion{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, 128, 128}};
  return shard;
}

low::ShardView view_of(const low::LowShard& shard, uint32_t row, uint32_t rows, uint32_t column,
                       uint32_t columns) {
  return low::ShardView{shard.id,
                        TensorRegion{ShardExtent{0, row, row + rows, row + rows},
                                     ShardExtent{1, column, column + columns, column + columns}}};
}

void expect_same_elements(const ViewElements& listed, const ViewElements& direct,
                          const std::string& what) {
  EXPECT_EQ(listed.width, direct.width) << what;
  EXPECT_EQ(listed.box.starts, direct.box.starts) << what;
  EXPECT_EQ(listed.box.dims, direct.box.dims) << what;
  ASSERT_EQ(listed.count(), direct.count()) << what;
  for (std::size_t i = 0; i < direct.count(); ++i) {
    ASSERT_EQ(listed.offset(i), direct.offset(i)) << what << " position " << i;
    ASSERT_EQ(listed.slot(i), direct.slot(i)) << what << " position " << i;
  }
  EXPECT_EQ(listed.span, direct.span) << what;
}

// The table answers what view_elements answers, once per geometry: a shard of another tile
// with the same type and extents shares the entry, another view or type does not.
TEST(ViewTable, AnswersViewElementsOncePerGeometry) {
  struct Case {
    std::string name;
    Precision precision;
    Layout layout;
    uint32_t row, rows, column, columns;
  };
  const Layout row_major = Layout::row_major(TensorTiling::replicated(1));
  const Layout blocked = Layout::block_major_matrix(64, 1);
  const std::vector<Case> cases = {
      {"whole row-major F16", Precision::F16, row_major, 0, 64, 0, 128},
      {"row-major F16 block", Precision::F16, row_major, 16, 16, 64, 32},
      {"row-major F32 block", Precision::F32, row_major, 16, 16, 64, 32},
      {"block-major F16 block", Precision::F16, blocked, 0, 64, 64, 64},
      {"block-major F16 rows", Precision::F16, blocked, 8, 8, 0, 128},
  };
  ViewTable table;
  uint32_t id = 0;
  const ViewElements* first_listed = nullptr;
  for (const Case& c : cases) {
    const low::LowShard shard = matrix_shard(id++, 0, c.precision, c.layout);
    const low::LowShard twin = matrix_shard(id++, 1, c.precision, c.layout);
    const low::ShardView view = view_of(shard, c.row, c.rows, c.column, c.columns);
    const auto direct = view_elements(shard, view);
    ASSERT_TRUE(direct.has_value()) << c.name;
    EXPECT_EQ(direct->count(), uint64_t{c.rows} * c.columns) << c.name;
    for (std::size_t i = 0; i < direct->count(); ++i)
      ASSERT_EQ(direct->slot(i), direct->offset(i) / direct->width) << c.name << " position " << i;
    const ViewElements* listed = table.elements(shard, view);
    ASSERT_NE(listed, nullptr) << c.name;
    if (first_listed == nullptr)
      first_listed = listed;
    expect_same_elements(*listed, *direct, c.name);
    EXPECT_EQ(table.elements(twin, view_of(twin, c.row, c.rows, c.column, c.columns)), listed)
        << c.name;
  }
  EXPECT_EQ(table.size(), cases.size());
  // Earlier answers stay where they were while the table grew: a kernel keeps pointers to them.
  const low::LowShard first = matrix_shard(100, 0, Precision::F16, row_major);
  const low::ShardView whole = view_of(first, 0, 64, 0, 128);
  EXPECT_EQ(table.elements(first, whole), first_listed);
  expect_same_elements(*first_listed, *view_elements(first, whole), "first again");
  EXPECT_EQ(table.size(), cases.size());
}

TEST(ViewTable, RemembersAViewItCannotList) {
  const low::LowShard shard =
      matrix_shard(0, 0, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
  // Past the shard's rows.
  const low::ShardView outside = view_of(shard, 60, 8, 0, 128);
  EXPECT_FALSE(view_elements(shard, outside).has_value());
  ViewTable table;
  EXPECT_EQ(table.elements(shard, outside), nullptr);
  EXPECT_EQ(table.elements(shard, outside), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace vyx::execute

namespace vyx::execute {
namespace {

// A kernel writes its output in `write_order`: every position once, in strictly rising offsets
// that leave each element its own bytes, or, empty, in position order where the offsets rise
// already. Block-major storage keeps a row's columns apart in micro-panels and blocks: a view of
// several rows and columns jumps about it and is reordered, one column of it is not.
TEST(ViewElements, TheWriteOrderListsEveryPositionInAddressOrder) {
  struct Case {
    std::string name;
    Layout layout;
    uint32_t row, rows, column, columns;
    bool reordered;
  };
  const Layout row_major = Layout::row_major(TensorTiling::replicated(1));
  const Layout blocked = Layout::block_major_matrix(64, 1);
  const std::vector<Case> cases = {
      {"whole row-major", row_major, 0, 64, 0, 128, false},
      {"row-major block", row_major, 16, 16, 64, 32, false},
      {"block-major block", blocked, 0, 64, 64, 64, true},
      {"block-major rows across blocks", blocked, 8, 8, 0, 128, true},
      {"block-major column", blocked, 0, 64, 70, 1, false},
      {"block-major rows of two columns across blocks", blocked, 3, 5, 63, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const low::LowShard shard = matrix_shard(0, 0, Precision::F16, c.layout);
    const auto elements = view_elements(shard, view_of(shard, c.row, c.rows, c.column, c.columns));
    ASSERT_TRUE(elements.has_value());
    EXPECT_EQ(!elements->write_order.empty(), c.reordered);
    std::vector<uint32_t> order = elements->write_order;
    if (order.empty()) {
      for (uint32_t position = 0; position < elements->count(); ++position)
        order.push_back(position);
    }
    ASSERT_EQ(order.size(), elements->count());
    std::vector<bool> seen(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_LT(order[i], order.size());
      EXPECT_FALSE(seen[order[i]]) << "position " << order[i] << " twice";
      seen[order[i]] = true;
      if (i > 0) {
        EXPECT_GE(elements->offset(order[i]),
                  uint64_t{elements->offset(order[i - 1])} + elements->width)
            << "at " << i;
      }
    }
  }
}

// A view keeps its offsets as slots where every offset is a multiple of its width: each
// position must still answer its offset, its slot and the order of its offsets as the plain
// list would, aligned or not, for widths that are powers of two and one that is not.
TEST(ViewElements, AnswersOffsetsAndSlotsAsTheListedOffsets) {
  struct Case {
    std::string name;
    uint8_t width;
    std::vector<uint32_t> offsets;
  };
  const std::vector<Case> cases = {
      {"empty", 2, {}},
      {"one element", 4, {8}},
      {"one element at 0", 2, {0}},
      {"aligned in order", 2, {0, 2, 4, 6}},
      {"aligned out of order", 2, {6, 0, 4, 2}},
      {"aligned with gaps", 4, {0, 16, 4, 64}},
      {"one misaligned", 2, {0, 3, 4, 6}},
      {"all misaligned", 4, {1, 5, 9}},
      {"width three", 3, {0, 3, 7, 9}},
      {"width three aligned", 3, {9, 0, 3}},
      {"width one", 1, {5, 1, 2}},
      {"width zero", 0, {0, 4}},
      {"largest offsets", 2, {0xFFFFFFFEu, 0}},
  };
  for (const Case& c : cases) {
    ViewElements elements;
    elements.width = c.width;
    elements.set_offsets(c.offsets);
    ASSERT_EQ(elements.count(), c.offsets.size()) << c.name;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const uint32_t offset = c.offsets[i];
      const uint32_t slot =
          c.width != 0 && offset % c.width == 0 ? offset / c.width : ViewElements::kNoSlot;
      EXPECT_EQ(elements.offset(i), offset) << c.name << " position " << i;
      EXPECT_EQ(elements.slot(i), slot) << c.name << " position " << i;
    }
    EXPECT_EQ(elements.in_offset_order(), std::ranges::is_sorted(c.offsets)) << c.name;
  }
}

}  // namespace
}  // namespace vyx::execute
