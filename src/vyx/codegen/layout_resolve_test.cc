/*
 * Checks what happens when a layout is resolved against a tensor shape: it either yields the
 * pieces held by each tile or one specific error. Tests walk tables of named cases, build layouts
 * with the small helpers at the top, call resolve, and compare bounds, shards and element counts
 * with values worked out by hand. The same facts are read through several queries, so per-tile
 * counts, the shard list and the packed table have to agree. Lower-level functions for bounds and
 * tile mapping are also called directly, for inputs that a whole layout would not isolate. The
 * last test generates random valid layouts and counts how often each element is held.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/print_test_support.h"
#include "vyx/support/assert.h"
#include "vyx/support/random.h"

namespace vyx::codegen {

// gtest prints values of this module through their debug text.
static void PrintTo(const AxisBounds& bounds, std::ostream* os) {
  *os << debug_text(bounds);
}
static void PrintTo(const ShardExtent& extent, std::ostream* os) {
  *os << debug_text(extent);
}

namespace {

// Whole-layout counts report this value when the real number does not fit in 64 bits.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

AxisTiling tiled(TensorAxis axis, uint16_t partitions, uint32_t block, Padding padding) {
  return AxisTiling(axis, partitions, block, padding);
}

// The tile count is passed separately instead of being derived from the axes, so a case can make
// the two disagree. A layout that resolves needs tile_count equal to replicas times the product of
// the partitions: 2 replicas of 3 partitions need 6 tiles.
Layout row_major(uint16_t tile_count, uint16_t replicas, TensorTiling::Axes axes) {
  return Layout::row_major(TensorTiling{tile_count, replicas, std::move(axes)});
}

// For layouts that are expected to resolve. The error text is only built when the expectation
// fails, because gtest evaluates streamed operands on failure alone.
ResolvedLayout resolved(const Layout& layout, const TensorShape& shape) {
  auto result = layout.resolve(shape);
  EXPECT_TRUE(result.has_value()) << debug_text(result.error());
  // EXPECT_TRUE records the failure but carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value. Throwing ends the calling test before it reads a result that does not
  // exist.
  if (!result)
    throw std::runtime_error("layout does not resolve");
  return *std::move(result);
}

// ---------------------------------------------------------------------------------------------
// Resolution errors, in the order the checks run

struct ErrorCase {
  std::string name;
  Layout layout;
  TensorShape shape;
  // Compared as a whole, payload included, so a case also fixes which axis or which numbers the
  // error reports.
  LayoutError expected;
};

// Where a case breaks two rules, it pins their order: zero tiles with a shape of rank 65536 must
// give EmptyTileGroup, not RankTooLarge. A new case should break a single rule unless it is about
// the order.
std::vector<ErrorCase> error_cases() {
  const AxisTiling rows = tiled(TensorAxis::FromEnd(2), 2, 1, Padding::Reject);
  Layout blocked = row_major(2, 1, {rows});
  blocked.order = StorageOrder::Blocked(BlockedOrder::matrix(0, 16));
  // The matrix order names the last two dimensions, so a rank 1 shape has no FromEnd(2) to block.
  Layout blocked_rank1 = row_major(1, 1, {});
  blocked_rank1.order = StorageOrder::Blocked(BlockedOrder::matrix(64, 16));
  Layout blocked_same_axis = row_major(1, 1, {});
  // The two axes look different until the rank is known. At rank 2, FromEnd(2) is dimension 2 - 2
  // = 0, the same as FromStart(0).
  blocked_same_axis.order = StorageOrder::Blocked(
      BlockedOrder{{TensorAxis::FromStart(0), TensorAxis::FromEnd(2)}, {4, 4}, {0, 1}});
  // Payloads carry derived values, not just the inputs. With 2 groups an extent of 10 gives 5 per
  // group, which is no multiple of 4, hence IndivisibleAxis{0, 5, 4}. An extent of 5 over 2 parts
  // gives a first part of 3, which does not divide by 2, hence IndivisibleShard{3, 2}. The linear
  // overflow names dimension 2 because the product of the first two sizes still fits in 64 bits.
  // The implied tile count needs its replicas to overflow: 65535 * 65535 is still below 2^32, and
  // the third factor passes it.
  return {
      {"zero tile count", row_major(0, 1, {}), TensorShape{4}, LayoutError::EmptyTileGroup{}},
      {"zero replicas", row_major(2, 0, {}), TensorShape{4}, LayoutError::EmptyTileGroup{}},
      {"empty tile group before a bad rank", row_major(0, 1, {}),
       TensorShape(std::vector<uint32_t>(65536, 1)), LayoutError::EmptyTileGroup{}},
      {"rank above 16 bits", row_major(1, 1, {}), TensorShape(std::vector<uint32_t>(65536, 1)),
       LayoutError::RankTooLarge{65536}},
      {"zero block extent before any tiling", blocked, TensorShape{4, 4},
       LayoutError::InvalidStorageOrder{}},
      {"blocked matrix at rank 1", blocked_rank1, TensorShape{4},
       LayoutError::AxisOutOfRange{TensorAxis::FromEnd(2), 1}},
      {"blocked axes naming one dimension", blocked_same_axis, TensorShape{4, 4},
       LayoutError::InvalidStorageOrder{}},
      {"linear grain not dividing", Layout::logical_linear(1, 4), TensorShape{10},
       LayoutError::EmptyAxisTiling{}},
      {"linear grains fewer than tiles", Layout::logical_linear(4, 4), TensorShape{12},
       LayoutError::EmptyAxisTiling{}},
      {"linear without dimensions", Layout::logical_linear(1, 1), TensorShape{},
       LayoutError::EmptyAxisTiling{}},
      {"linear grain 0", Layout::logical_linear(1, 0), TensorShape{4},
       LayoutError::EmptyAxisTiling{}},
      {"linear element count beyond 64 bits", Layout::logical_linear(1, 1),
       TensorShape{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, LayoutError::ExtentOverflow{2}},
      {"linear empty dimension behind a count beyond 64 bits", Layout::logical_linear(1, 1),
       TensorShape{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}, LayoutError::EmptyAxisTiling{}},
      {"zero shard padding multiple", row_major(2, 1, {rows.with_shard_padding_multiple(0)}),
       TensorShape{4, 4}, LayoutError::EmptyAxisTiling{}},
      {"zero padding groups", row_major(2, 1, {rows.with_padding_groups(0)}), TensorShape{4, 4},
       LayoutError::EmptyAxisTiling{}},
      {"implied tile count beyond 32 bits",
       row_major(1, 65535,
                 {tiled(TensorAxis::FromStart(0), 65535, 1, Padding::Zero),
                  tiled(TensorAxis::FromStart(1), 65535, 1, Padding::Zero)}),
       TensorShape{1, 1}, LayoutError::TileCountOverflow{}},
      {"axis beyond the rank",
       row_major(2, 1, {tiled(TensorAxis::FromEnd(3), 2, 1, Padding::Zero)}), TensorShape{4, 4},
       LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}},
      {"linear axis among others",
       row_major(4, 1, {rows, tiled(TensorAxis::Linear, 2, 1, Padding::Zero)}), TensorShape{4, 4},
       LayoutError::AxisOutOfRange{TensorAxis::Linear, 2}},
      {"one dimension tiled twice",
       row_major(4, 1,
                 {tiled(TensorAxis::FromEnd(1), 2, 1, Padding::Zero),
                  tiled(TensorAxis::FromStart(1), 2, 1, Padding::Zero)}),
       TensorShape{4, 4}, LayoutError::DuplicateAxis{1}},
      {"groups not dividing the partitions",
       row_major(3, 1,
                 {tiled(TensorAxis::FromStart(0), 3, 1, Padding::Zero).with_padding_groups(2)}),
       TensorShape{4}, LayoutError::InvalidPaddingGroups{2, 3, 4}},
      {"groups not dividing the extent",
       row_major(2, 1,
                 {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Zero).with_padding_groups(2)}),
       TensorShape{5}, LayoutError::InvalidPaddingGroups{2, 2, 5}},
      {"rejected group padding",
       row_major(2, 1,
                 {tiled(TensorAxis::FromStart(0), 2, 4, Padding::Reject).with_padding_groups(2)}),
       TensorShape{10}, LayoutError::IndivisibleAxis{0, 5, 4}},
      {"padded extent beyond 32 bits",
       row_major(1, 1, {tiled(TensorAxis::FromStart(0), 1, 0x80000000u, Padding::Zero)}),
       TensorShape{0x80000001u}, LayoutError::ExtentOverflow{0}},
      {"block not dividing the padding multiple",
       [] {
         AxisTiling t = tiled(TensorAxis::FromStart(1), 1, 3, Padding::Zero);
         // Separates the padding multiple from the block. The extent 6 is padded to 8, the next
         // multiple of 4, and 8 is then not divisible by the block of 3, so the error reports the
         // padded 8 and not the 6.
         t.padding_multiple = 4;
         return row_major(1, 1, {t});
       }(),
       TensorShape{2, 6}, LayoutError::IndivisibleAxis{1, 8, 3}},
      {"tile count differs from the tiling",
       row_major(8, 1, {tiled(TensorAxis::FromStart(0), 4, 1, Padding::Reject)}), TensorShape{8},
       LayoutError::TileCountMismatch{8, 4}},
      {"explicit zero stride",
       row_major(2, 1,
                 {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Reject).with_tile_stride(0)}),
       TensorShape{8}, LayoutError::EmptyAxisTiling{}},
      {"stride leaving a gap",
       row_major(4, 2,
                 {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Reject).with_tile_stride(4)}),
       TensorShape{8}, LayoutError::InvalidTileMapping{}},
      {"two axes on one stride",
       row_major(4, 1,
                 {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Reject).with_tile_stride(1),
                  tiled(TensorAxis::FromStart(1), 2, 1, Padding::Reject).with_tile_stride(1)}),
       TensorShape{8, 8}, LayoutError::InvalidTileMapping{}},
      {"rejected shard padding",
       row_major(
           2, 1,
           {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Reject).with_shard_padding_multiple(2)}),
       TensorShape{5}, LayoutError::IndivisibleShard{3, 2}},
  };
}

TEST(LayoutResolve, ReportsTheFirstFailingCheck) {
  for (const ErrorCase& c : error_cases()) {
    const auto result = c.layout.resolve(c.shape);
    // Must be an ASSERT, since the next line reads the error. It also ends the loop, so cases
    // after a failing one are not run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

// A part of a wider width whose padding passes the end of the last (narrower) part must be
// rejected by resolution, not fail later when the shards are listed.
TEST(LayoutResolve, RejectsOverflowOnAnyPartNotOnlyTheCheckedOnes) {
  // 2 blocks of 2^31 - 1 over 3 parts: parts 0 and 1 hold one block each, part 2 none. Part 1
  // rounds its width up to 3 * 2^30 and ends beyond 32 bits.
  const AxisTiling axis = tiled(TensorAxis::FromStart(0), 3, 0x7FFFFFFFu, Padding::Zero)
                              .with_shard_padding_multiple(0xC0000000u);
  // Part 0 ends at 0xC0000000 and still fits. Part 1 starts at 0x7FFFFFFF and would end at
  // 0x13FFFFFFF. The failing part is thus neither the first nor the last, and checking only those
  // two would miss it.
  const auto result = row_major(3, 1, {axis}).resolve(TensorShape{0xFFFFFFFEu});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LayoutError(LayoutError::ExtentOverflow{0}));
}

// ---------------------------------------------------------------------------------------------
// Partition bounds

struct BoundsCase {
  std::string name;
  AxisTiling tiling;
  uint32_t extent;
  // Extent after padding to whole blocks, per group where there are groups. Shard padding does not
  // enter it: the case with a shard multiple of 2 keeps 5.
  uint32_t padded_extent;
  // One triple per part: start, logical end, physical end. Logical ranges join up without gaps
  // inside the extent, while the physical end adds the padding held by that part.
  std::vector<AxisBounds> parts;
};

TEST(LayoutResolve, PartitionBoundsOfEveryPart) {
  // In the first case each of 2 groups has 5 elements padded to 8, giving a padded extent of 16.
  // Part 1 still starts at the logical 5 and ends physically at 5 + 8 = 13, so starts are not
  // offsets into the padded extent. For uneven parts, 12 over 5 is 2 each with 2 left over, and
  // the first two parts take one more. In the last case 5 is padded to two blocks of 4 for 3
  // parts, so part 2 is empty and starts at 8, past the logical end.
  const std::vector<BoundsCase> cases = {
      {"padding groups",
       tiled(TensorAxis::FromStart(0), 2, 4, Padding::Zero).with_padding_groups(2),
       10,
       16,
       {{0, 5, 8}, {5, 10, 13}}},
      {"uneven parts",
       tiled(TensorAxis::FromStart(0), 5, 1, Padding::Reject),
       12,
       12,
       {{0, 3, 3}, {3, 6, 6}, {6, 8, 8}, {8, 10, 10}, {10, 12, 12}}},
      {"an empty last part",
       tiled(TensorAxis::FromStart(0), 4, 1, Padding::Reject),
       3,
       3,
       {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 3, 3}}},
      {"zero shard padding",
       tiled(TensorAxis::FromStart(0), 2, 1, Padding::Zero).with_shard_padding_multiple(2),
       5,
       5,
       {{0, 3, 4}, {3, 5, 5}}},
      {"blocks over the logical end",
       tiled(TensorAxis::FromStart(0), 3, 4, Padding::Zero),
       5,
       8,
       {{0, 4, 4}, {4, 5, 8}, {8, 8, 8}}},
  };
  for (const BoundsCase& c : cases) {
    const ResolvedLayout layout =
        resolved(row_major(c.tiling.partitions, 1, {c.tiling}), TensorShape{c.extent});
    EXPECT_EQ(layout.padded_shape(), TensorShape{c.padded_extent}) << c.name;
    for (uint32_t part = 0; part < c.parts.size(); ++part) {
      EXPECT_EQ(layout.axis_bounds(0, part), c.parts[part]) << c.name << " part " << part;
      const std::vector<ResolvedShard> shards = layout.shard_extents();
      // Guards the index below. One axis with one replica puts part n on tile n, so the shard at
      // index part is the one to compare.
      ASSERT_EQ(shards.size(), c.parts.size()) << c.name;
      EXPECT_EQ(shards[part].extents[0],
                (ShardExtent{0, c.parts[part].start, c.parts[part].logical_end,
                             c.parts[part].physical_end}))
          << c.name << " part " << part;
    }
    // The first coordinate past the last part, and below it the first dimension past the rank,
    // give no value instead of an error.
    EXPECT_EQ(layout.axis_bounds(0, c.tiling.partitions), std::nullopt) << c.name;
    EXPECT_EQ(layout.axis_bounds(1, 0), std::nullopt) << c.name;
  }
}

TEST(LayoutResolve, RejectsAnOutOfRangeCoordinateAsInvalidPaddingGroups) {
  const AxisTiling t = tiled(TensorAxis::FromStart(0), 2, 1, Padding::Zero);
  // Coordinate 2 is one past the last of 2 partitions. The error carries groups, partitions and
  // extent (1, 2, 4), not the coordinate, so it reads like a grouping error although the grouping
  // divides evenly. The method on a resolved layout answers the same mistake with nullopt.
  EXPECT_EQ(resolve_axis_bounds(t, 4, 4, 2, 0).error(),
            LayoutError(LayoutError::InvalidPaddingGroups{1, 2, 4}));
}

// ---------------------------------------------------------------------------------------------
// Tile mapping

TEST(LayoutResolve, ExplicitStridesPlaceReplicasAndParts) {
  // Stride 1 makes the part change from tile to tile and pushes the replicas outward: tiles 0 and
  // 1 hold parts 0 and 1, tiles 2 and 3 repeat them. Without an explicit stride the replicas of a
  // part are neighbours, which would give the starts 0, 0, 3, 3.
  const ResolvedLayout layout = resolved(
      row_major(4, 2, {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Reject).with_tile_stride(1)}),
      TensorShape{6});
  const std::vector<ResolvedShard> shards = layout.shard_extents();
  ASSERT_EQ(shards.size(), 4u);
  const std::vector<uint32_t> starts = {0, 3, 0, 3};
  for (std::size_t tile = 0; tile < shards.size(); ++tile)
    EXPECT_EQ(shards[tile].extents[0].start, starts[tile]) << "tile " << tile;
}

TEST(LayoutResolve, RegularMappingNeedsADenseMixedRadix) {
  const std::vector<AxisTiling> two = {tiled(TensorAxis::FromStart(0), 2, 1, Padding::Zero),
                                       tiled(TensorAxis::FromStart(1), 3, 1, Padding::Zero)};
  struct Case {
    uint16_t replicas;
    // Entry i is the tile stride of two[i]. The axes have 2 and 3 parts, in that order.
    std::vector<uint32_t> strides;
    bool regular;
  };
  // Taken by rising stride, each stride must equal the number of tiles spanned so far, and
  // replicas may fill the gaps. {1, 2} works since 2 parts on stride 1 span 2 tiles. {2, 4} leaves
  // a gap of 2 below the first axis: 2 replicas fill it, 4 fill it and repeat the whole twice,
  // while 1 is too few and 3 is not a multiple of 2. {1, 3} skips a tile after the first axis, and
  // a stride of 0 cannot separate parts.
  const std::vector<Case> cases = {
      {1, {1, 2}, true},  {1, {3, 1}, true},  {2, {2, 4}, true},
      {2, {1, 2}, true},  {4, {2, 4}, true},  {1, {1, 3}, false},
      {1, {2, 4}, false}, {3, {2, 4}, false}, {1, {0, 2}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_regular_tile_mapping(two, c.replicas, c.strides), c.regular)
        << c.replicas << " " << c.strides[0] << " " << c.strides[1];
  // Axis tilings of one part do not take part in the radix.
  const std::vector<AxisTiling> single = {tiled(TensorAxis::FromStart(0), 1, 1, Padding::Zero)};
  EXPECT_TRUE(has_regular_tile_mapping(single, 1, std::vector<uint32_t>{7}));
}

TEST(LayoutResolve, IrregularMappingIsCountedTileByTile) {
  const auto axes = [](uint16_t first, uint16_t second) {
    return std::vector<AxisTiling>{tiled(TensorAxis::FromStart(0), first, 1, Padding::Zero),
                                   tiled(TensorAxis::FromStart(1), second, 1, Padding::Zero)};
  };
  struct Case {
    std::string name;
    std::vector<AxisTiling> tilings;
    std::vector<uint32_t> strides;
    uint16_t tile_count;
    bool regular;
    // Independent of the regular flag: an irregular mapping is still valid if the tiles hold each
    // combination of parts equally often.
    std::optional<LayoutError> error;
  };
  // A tile's part on an axis is (tile / stride) % partitions. On stride 1 with 2 and 2 parts,
  // tiles 0 to 3 give (0,0), (1,1), (0,0), (1,1), so (0,1) is held by no tile. With 2 and 3 parts,
  // tiles 0 to 5 give (0,0), (1,1), (0,2), (1,0), (0,1), (1,2), each pair once. The last case has
  // 3.6 billion pairs for 8 tiles, so some pair must go without a tile.
  const std::vector<Case> cases = {
      {"dense radix", axes(2, 2), {2, 1}, 4, true, std::nullopt},
      {"two axes on one stride", axes(2, 2), {1, 1}, 4, false, LayoutError::InvalidTileMapping{}},
      // Coprime part counts on stride 1 give every (a, b) pair once without being a radix.
      {"coprime parts on one stride", axes(2, 3), {1, 1}, 6, false, std::nullopt},
      {"more pieces than tiles",
       axes(60000, 60000),
       {1, 1},
       8,
       false,
       LayoutError::InvalidTileMapping{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_regular_tile_mapping(c.tilings, 1, c.strides), c.regular) << c.name;
    const auto result = validate_tile_mapping(c.tilings, 1, c.strides, c.tile_count);
    if (c.error.has_value()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Shards and element counts

struct ShardCase {
  std::string name;
  Layout layout;
  TensorShape shape;
  TensorShape padded;
  // For a tile, its pieces in list order, each with one extent per dimension written as dimension,
  // start, logical end, physical end. Tiles left out of the map are not compared piece by piece,
  // but their element counts are.
  std::map<uint16_t, std::vector<std::vector<ShardExtent>>> shards_of_tile;
  // Physical counts, padding included: 2 rows of 10 columns padded to 12 count 24, not 20.
  std::vector<uint64_t> tile_elements;
  uint64_t maximum;
  // Sum over the tiles, so replicas count again: six tiles of 24 make 144.
  uint64_t total;
};

std::vector<ShardCase> shard_cases() {
  // The second axis has a single part and is there only to pad the columns from 10 to 12. It adds
  // no factor to the tile count.
  const Layout rows_and_columns = row_major(3, 1,
                                            {tiled(TensorAxis::FromStart(0), 3, 1, Padding::Reject),
                                             tiled(TensorAxis::FromStart(1), 1, 4, Padding::Zero)});
  Layout replicated_rows = rows_and_columns;
  // Replicas and tile count have to change together, 2 * 3 = 6, or resolution would report a tile
  // count mismatch.
  replicated_rows.tiling.replicas = 2;
  replicated_rows.tiling.tile_count = 6;
  // Linear cases deal out whole grains in row-major order, the first tiles taking the extra ones.
  // A 3 by 5 shape has 15 elements, or 5 grains of 3, so two tiles get 3 and 2 grains: 9 and 6
  // elements. Element 9 is row 1, column 4, so that row is split and each tile has two pieces. An
  // empty part still produces a piece, [3, 3), which keeps the tile in the list.
  return {
      {"rows over three tiles, padded columns",
       rows_and_columns,
       TensorShape{6, 10},
       TensorShape{6, 12},
       {{0, {{{0, 0, 2, 2}, {1, 0, 10, 12}}}}, {2, {{{0, 4, 6, 6}, {1, 0, 10, 12}}}}},
       {24, 24, 24},
       24,
       72},
      {"the same with two replicas",
       replicated_rows,
       TensorShape{6, 10},
       TensorShape{6, 12},
       {{0, {{{0, 0, 2, 2}, {1, 0, 10, 12}}}},
        {1, {{{0, 0, 2, 2}, {1, 0, 10, 12}}}},
        {2, {{{0, 2, 4, 4}, {1, 0, 10, 12}}}},
        {3, {{{0, 2, 4, 4}, {1, 0, 10, 12}}}}},
       {24, 24, 24, 24, 24, 24},
       24,
       144},
      {"linear rows with grains across rows",
       Layout::logical_linear(2, 3),
       TensorShape{3, 5},
       TensorShape{3, 5},
       {{0, {{{0, 0, 1, 1}, {1, 0, 5, 5}}, {{0, 1, 2, 2}, {1, 0, 4, 4}}}},
        {1, {{{0, 1, 2, 2}, {1, 4, 5, 5}}, {{0, 2, 3, 3}, {1, 0, 5, 5}}}}},
       {9, 6},
       9,
       15},
      {"linear rank 1",
       Layout::logical_linear(3, 4),
       TensorShape{12},
       TensorShape{12},
       {{0, {{{0, 0, 4, 4}}}}, {1, {{{0, 4, 8, 8}}}}, {2, {{{0, 8, 12, 12}}}}},
       {4, 4, 4},
       4,
       12},
      {"linear rank 3 ending mid-row",
       Layout::logical_linear(2, 2),
       TensorShape{2, 1, 3},
       TensorShape{2, 1, 3},
       {{0,
         {{{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 3, 3}}, {{0, 1, 2, 2}, {1, 0, 1, 1}, {2, 0, 1, 1}}}},
        {1, {{{0, 1, 2, 2}, {1, 0, 1, 1}, {2, 1, 3, 3}}}}},
       {4, 2},
       4,
       6},
      {"a logically empty part",
       row_major(4, 1, {tiled(TensorAxis::FromStart(0), 4, 1, Padding::Reject)}),
       TensorShape{3},
       TensorShape{3},
       {{3, {{{0, 3, 3, 3}}}}},
       {1, 1, 1, 0},
       1,
       3},
      {"replicated whole tensor",
       Layout::row_major(TensorTiling::replicated(2)),
       TensorShape{2, 3},
       TensorShape{2, 3},
       {{1, {{{0, 0, 2, 2}, {1, 0, 3, 3}}}}},
       {6, 6},
       6,
       12},
  };
}

TEST(LayoutResolve, ShardsAndElementCounts) {
  for (const ShardCase& c : shard_cases()) {
    const ResolvedLayout layout = resolved(c.layout, c.shape);
    EXPECT_EQ(layout.padded_shape(), c.padded) << c.name;
    const std::vector<ResolvedShard> shards = layout.shard_extents();
    EXPECT_EQ(layout.shard_count(), shards.size()) << c.name;
    // Shards are ordered by tile.
    for (std::size_t i = 1; i < shards.size(); ++i)
      EXPECT_LE(shards[i - 1].tile, shards[i].tile) << c.name;
    // The packed table lists the same pieces in the same order.
    const ShardTable table = layout.shard_table();
    // The sizes must match before the loop indexes the table with positions from the shard list.
    ASSERT_EQ(table.size(), shards.size()) << c.name;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      EXPECT_EQ(table.tiles[i], shards[i].tile) << c.name << " piece " << i;
      EXPECT_TRUE(std::ranges::equal(table.piece(i), shards[i].extents))
          << c.name << " piece " << i;
    }
    for (const auto& [tile, expected] : c.shards_of_tile) {
      std::vector<std::vector<ShardExtent>> actual;
      for (const ResolvedShard& shard : shards) {
        if (shard.tile == tile)
          actual.emplace_back(shard.extents.begin(), shard.extents.end());
      }
      EXPECT_EQ(actual, expected) << c.name << " tile " << tile;
    }
    for (uint16_t tile = 0; tile < c.tile_elements.size(); ++tile)
      EXPECT_EQ(layout.tile_elements(tile), c.tile_elements[tile]) << c.name << " tile " << tile;
    // The tile count itself is the first invalid tile number.
    EXPECT_EQ(layout.tile_elements(layout.tile_count()), std::nullopt) << c.name;
    EXPECT_EQ(layout.maximum_tile_elements(), c.maximum) << c.name;
    EXPECT_EQ(layout.total_elements(), c.total) << c.name;
  }
}

TEST(LayoutResolve, LinearOwnershipKeepsTheGrainAndNoAxes) {
  const ResolvedLayout layout = resolved(Layout::logical_linear(3, 4), TensorShape{12});
  ASSERT_NE(layout.ownership().linear(), nullptr);
  EXPECT_EQ(layout.ownership().linear()->grain, 4u);
  EXPECT_TRUE(layout.axes().empty());
  EXPECT_EQ(layout.axis(0), nullptr);
  EXPECT_FALSE(layout.has_empty_shards());
  // The extent of the whole dimension, although each tile holds only 4 of the 12 elements: linear
  // ownership does not split a dimension into parts.
  EXPECT_EQ(layout.maximum_axis_extent(0), 12u);
  EXPECT_EQ(layout.maximum_axis_extent(1), std::nullopt);
  EXPECT_EQ(debug_text(layout),
            "ResolvedLayout { shape: TensorShape { dims: [12] }, padded_shape: TensorShape { dims: "
            "[12] }, tile_count: 3, replicas: 1, axes: [], ownership: Linear { grain: 4 } }");
}

TEST(LayoutResolve, EmptyShardsAndAxisExtents) {
  struct Case {
    std::string name;
    AxisTiling tiling;
    uint32_t extent;
    // True when some part has no logical elements, even if other parts carry padding.
    bool empty;
    uint32_t maximum_extent;
  };
  // With 10 in 2 groups, each group of 5 is padded to two blocks of 4, one for each of its 2
  // parts. The second part keeps a single logical element, so it is not empty. In the last case
  // each group of 2 is just one block for 2 parts, so the second part gets none, and the first is
  // rounded from 2 up to 4 by the shard padding.
  const std::vector<Case> cases = {
      {"three rows over four parts", tiled(TensorAxis::FromStart(0), 4, 1, Padding::Reject), 3,
       true, 1},
      {"four rows over four parts", tiled(TensorAxis::FromStart(0), 4, 1, Padding::Reject), 4,
       false, 1},
      {"padding groups with a padded part",
       tiled(TensorAxis::FromStart(0), 4, 4, Padding::Zero).with_padding_groups(2), 10, false, 4},
      {"group padding holds a whole part",
       tiled(TensorAxis::FromStart(0), 4, 2, Padding::Zero)
           .with_padding_groups(2)
           .with_shard_padding_multiple(4),
       4, true, 4},
  };
  for (const Case& c : cases) {
    const ResolvedLayout layout =
        resolved(row_major(c.tiling.partitions, 1, {c.tiling}), TensorShape{c.extent, 7});
    EXPECT_EQ(layout.has_empty_shards(), c.empty) << c.name;
    EXPECT_EQ(layout.maximum_axis_extent(0), c.maximum_extent) << c.name;
    EXPECT_EQ(layout.maximum_axis_extent(1), 7u) << c.name;
    EXPECT_EQ(layout.maximum_axis_extent(2), std::nullopt) << c.name;
  }
}

TEST(LayoutResolve, CountsBeyond64BitsSaturate) {
  // Three dimensions of 2^32 - 1 held whole by two tiles: more than 2^64 elements per tile.
  const uint32_t big = 0xFFFFFFFFu;
  const ResolvedLayout layout =
      resolved(Layout::row_major(TensorTiling::replicated(2)), TensorShape{big, big, big});
  // A single tile reports an uncountable size as nullopt, the same answer as for a tile out of
  // range. The layout-wide figures clamp to the largest value instead, so callers of the two kinds
  // need different checks.
  EXPECT_EQ(layout.tile_elements(0), std::nullopt);
  EXPECT_EQ(layout.maximum_tile_elements(), kMax64);
  EXPECT_EQ(layout.total_elements(), kMax64);
  // Listing the shards does not mistake the missing count for an inconsistency.
  EXPECT_EQ(layout.shard_extents().size(), 2u);
}

// A piece with an empty side holds nothing however large its other sides: its count is 0, not
// a count beyond 64 bits, and listing the shards agrees with it.
TEST(LayoutResolve, AnEmptySideCountsZeroBeforeAnyOverflow) {
  const uint32_t big = 0xFFFFFFFFu;
  struct Case {
    std::string name;
    Layout layout;
    TensorShape shape;
    // nullopt stands for a count beyond 64 bits, while 0 is a real count.
    std::vector<std::optional<uint64_t>> tile_elements;
  };
  // In the second case the zero comes last, so a product taken from left to right would overflow
  // before reaching it. Zero sides have to be looked for first.
  const std::vector<Case> cases = {
      // The unit dimension split in two leaves tile 1 the empty part [1, 1).
      {"empty part of a split dimension",
       Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(2), 2)),
       TensorShape{big, big, big, 1, 16},
       {std::nullopt, 0}},
      {"unsplit empty dimension",
       Layout::row_major(TensorTiling::replicated(2)),
       TensorShape{big, big, big, 0},
       {0, 0}},
  };
  for (const Case& c : cases) {
    const ResolvedLayout layout = resolved(c.layout, c.shape);
    for (uint16_t tile = 0; tile < c.tile_elements.size(); ++tile)
      EXPECT_EQ(layout.tile_elements(tile), c.tile_elements[tile]) << c.name << " tile " << tile;
    std::vector<ResolvedShard> shards;
    EXPECT_NO_THROW(shards = layout.shard_extents()) << c.name;
    EXPECT_EQ(shards.size(), c.tile_elements.size()) << c.name;
  }
}

// Callers hold the whole shard list, so resolution refuses a layout whose list would pass 2^20
// extents: tiles times rank under axis ownership, row segments times rank under linear ownership,
// where a row split between two tiles is listed by both.
TEST(LayoutResolve, RefusesShardListsPastTheirBound) {
  struct Case {
    std::string name;
    Layout layout;
    TensorShape shape;
    bool resolves;
  };
  // The bound is inclusive: 65535 * 16 is 1048560 and passes, and 2^19 rows of rank 2 give exactly
  // 2^20. Two tiles over 3 * 2^19 elements cut at 786432, a multiple of 3 and so a row end, which
  // adds no segment. Three tiles cut at 524288 and 1048576, both inside a row, which adds two
  // segments and passes the bound. For 2^31 rows the product is 2^32, which would be 0 in 32 bits,
  // so the count needs a wider type.
  const std::vector<Case> cases = {
      {"65535 tiles of rank 16", Layout::row_major(TensorTiling::replicated(65535)),
       TensorShape(std::vector<uint32_t>(16, 1)), true},
      {"65535 tiles of rank 17", Layout::row_major(TensorTiling::replicated(65535)),
       TensorShape(std::vector<uint32_t>(17, 1)), false},
      {"2^19 rows of rank 2", Layout::logical_linear(1, 1), TensorShape{1u << 19, 3}, true},
      {"one row more", Layout::logical_linear(1, 1), TensorShape{(1u << 19) + 1, 3}, false},
      {"2^19 rows cut at row ends", Layout::logical_linear(2, 1), TensorShape{1u << 19, 3}, true},
      {"2^19 rows cut inside two rows", Layout::logical_linear(3, 1), TensorShape{1u << 19, 3},
       false},
      {"2^31 rows", Layout::logical_linear(2, 1), TensorShape{1u << 31, 1}, false},
  };
  for (const Case& c : cases) {
    const auto result = c.layout.resolve(c.shape);
    if (c.resolves) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), LayoutError(LayoutError::TileCountOverflow{})) << c.name;
    }
  }
}

TEST(LayoutResolve, ResolvedAxisWidths) {
  // 10 blocks of 3 over 4 parts: parts 0 and 1 get 3 blocks (9 elements), parts 2 and 3 two
  // (6); shard padding 4 rounds them to 12 and 8.
  const AxisTiling t =
      tiled(TensorAxis::FromStart(0), 4, 3, Padding::Zero).with_shard_padding_multiple(4);
  const ResolvedLayout layout = resolved(row_major(4, 1, {t}), TensorShape{30});
  ASSERT_NE(layout.axis(0), nullptr);
  const ResolvedAxis& axis = *layout.axis(0);
  // The last two fields are the quotient and the remainder of 10 blocks over 4 parts.
  EXPECT_EQ(axis.partition_geometry(layout.padded_shape()), (PartitionGeometry{4, 10, 2, 2}));
  // The argument is a number of blocks, not a part: 3 blocks of 3 are 9, rounded to 12, whereas
  // part 3 is 8 wide.
  EXPECT_EQ(axis.padded_block_width(3), 12u);
  EXPECT_EQ(axis.maximum_physical_extent(layout.padded_shape()), 12u);
  // 12 + 12 + 8 + 8. Shard padding makes the sum exceed the padded extent, which stays 30.
  EXPECT_EQ(axis.total_physical_extent(layout.padded_shape()), 40u);
  EXPECT_EQ(layout.total_elements(), 40u);
  EXPECT_EQ(axis.tile_stride, 1u);
}

// Random valid layouts: every logical element is held by exactly `replicas` tiles (axis
// ownership) or once (linear ownership), and the shards match the per-tile counts.
TEST(LayoutResolve, RandomShardListsCoverEveryElementOnce) {
  // A fixed word as seed, not the clock, so a failing layout can be reached again.
  Rng rng(seed_from_word("coverage"));
  for (int i = 0; i < 200; ++i) {
    const std::size_t rank = rng.inclusive<std::size_t>(1, 3);
    std::vector<uint32_t> dims;
    for (std::size_t d = 0; d < rank; ++d)
      dims.push_back(rng.inclusive<uint32_t>(1, 9));
    const TensorShape shape(dims);
    Layout layout;
    // Stays 1 for linear ownership, which has no replicas here.
    uint16_t copies = 1;
    if (rng.boolean()) {
      const uint64_t elements = shape.elements();
      // Grain 1 divides any count, so it remains if no divisor is picked. Otherwise the last
      // accepted divisor wins.
      uint32_t grain = 1;
      for (uint32_t g = 1; g <= elements; ++g) {
        if (elements % g == 0 && rng.boolean())
          grain = g;
      }
      // No more tiles than grains, since resolution rejects a linear layout with fewer grains than
      // tiles. The largest count is 9 * 9 * 9 = 729, which fits in 16 bits.
      const auto tiles = static_cast<uint16_t>(rng.inclusive<uint64_t>(1, elements / grain));
      layout = Layout::logical_linear(tiles, grain);
    } else {
      copies = rng.inclusive<uint16_t>(1, 3);
      TensorTiling::Axes axes;
      // Starts from the replicas and is multiplied by each axis's partitions, so it matches what
      // the tiling implies. It reaches at most 3 * 6 * 6 * 6 = 648.
      uint16_t tiles = copies;
      for (std::size_t d = 0; d < rank; ++d) {
        if (!rng.boolean())
          continue;
        const uint16_t groups = rng.inclusive<uint16_t>(1, 2);
        // Built as a multiple of the groups, because groups that do not divide the partitions are
        // an error.
        const auto partitions = static_cast<uint16_t>(groups * rng.inclusive<uint16_t>(1, 3));
        AxisTiling t = tiled(TensorAxis::FromStart(static_cast<uint16_t>(d)), partitions,
                             rng.inclusive<uint32_t>(1, 4), Padding::Zero)
                           .with_padding_groups(groups)
                           .with_shard_padding_multiple(rng.inclusive<uint32_t>(1, 3));
        // Scaled so that the groups divide the extent as well. This makes the shape built earlier
        // stale, so the checks below use the one rebuilt from dims.
        dims[d] = groups * dims[d];
        tiles = static_cast<uint16_t>(tiles * partitions);
        axes.push_back(t);
      }
      layout = row_major(tiles, copies, axes);
    }
    const TensorShape final_shape(dims);
    const auto result = layout.resolve(final_shape);
    ASSERT_TRUE(result.has_value()) << debug_text(layout) << " " << debug_text(result.error());
    const std::vector<ResolvedShard> shards = result->shard_extents();
    EXPECT_EQ(result->shard_count(), shards.size()) << debug_text(layout);
    // Number of pieces holding each element, keyed by its index in every dimension.
    std::map<std::vector<uint32_t>, int> held;
    for (const ResolvedShard& shard : shards) {
      std::vector<uint32_t> index(rank);
      // A std::function because the lambda calls itself, one level per dimension, and the rank is
      // only known at run time.
      std::function<void(std::size_t)> walk = [&](std::size_t d) {
        if (d == rank) {
          ++held[index];
          return;
        }
        // Stops at the logical end, so padding is not counted as held, and an empty part adds
        // nothing.
        for (uint32_t x = shard.extents[d].start; x < shard.extents[d].logical_end; ++x) {
          index[d] = x;
          walk(d + 1);
        }
      };
      walk(0);
    }
    // The keys are distinct and the loop below shows that they lie inside the shape, so equal
    // numbers mean that no element is missed. The count check then rules out extra or lacking
    // copies.
    EXPECT_EQ(held.size(), final_shape.elements()) << debug_text(layout);
    for (const auto& [index, count] : held) {
      EXPECT_EQ(count, copies) << debug_text(layout);
      for (std::size_t d = 0; d < rank; ++d)
        EXPECT_LT(index[d], final_shape[d]) << debug_text(layout);
    }
  }
}

}  // namespace
}  // namespace vyx::codegen
