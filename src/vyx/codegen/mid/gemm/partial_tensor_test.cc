/*
 * Checks the tensor type that parallel_partial_tensor derives from a plan, a left operand and a
 * product, along with the inputs for which it yields none. Most cases share a 2 × 4 × 3 grid: the
 * helpers build a matching plan, left operand and product, and a test alters one part before
 * making the call. Expected values are either spelled out as a layout or read back from the
 * product's own resolved shards. The helpers return fresh values, so edits in one test cannot
 * reach another.
 */
#include "vyx/codegen/mid/gemm/partial_tensor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen {

// GoogleTest finds this overload by argument-dependent lookup, so it sits in the outer namespace
// instead of beside the tests. With it, a failed comparison prints the readable type.
static void PrintTo(const TensorType& type, std::ostream* os) {
  *os << debug_text(type);
}

namespace mid::gemm {
namespace {

// The grid feeds both the result grid and the distribution, so the two cannot disagree.
// `output_columns` has to match the product's columns per tile: 256 columns over 4 partitions give
// the default 64, while the grouped test passes 48.
BlockedGemmPlan parallel_plan(GemmOrientation orientation, GemmGrid grid,
                              uint32_t output_columns = 64) {
  return BlockedGemmPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F32},
      .geometry = {.block = {.inner = 32, .output_columns = output_columns},
                   .orientation = orientation,
                   .result = {.rows = grid.rows, .columns = grid.columns},
                   .order = GridOrder::ColumnsFast,
                   .distribution = GemmDistribution::Parallel{grid}},
  };
}

// The left operand [64, 96] of a (2, 4, 3) grid: rows over 2 partitions.
TensorType left_operand() {
  // The 24 tiles are 2 × 4 × 3, and the inner dimension of 96 splits into 3 blocks of 32. Only the
  // row tiling reaches the partial type, with its tile stride replaced.
  return TensorType({64, 96}, Precision::F32,
                    Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 32, 24, 2, 4, 3));
}

// The product [64, 256] on a 2 × 4 result grid: columns over 4 partitions of 64.
TensorType product(Precision precision = Precision::F32) {
  // The product covers just 2 × 4 = 8 tiles; the inner partitions enter only with the partial
  // sums. Tests that edit `axes[0]` rely on this layout listing its column tiling first.
  return TensorType(
      {64, 256}, precision,
      Layout::mpu_output_grid(GemmOrientation::Normal, 64, 8, 2, 4, GridOrder::ColumnsFast));
}

TEST(ParallelPartialTensor, AnOutputStationaryPlanHasNone) {
  BlockedGemmPlan plan = parallel_plan(GemmOrientation::Normal, {2, 4, 3});
  plan.geometry.distribution = GemmDistribution::OutputStationary{};
  EXPECT_EQ(parallel_partial_tensor(plan, left_operand(), product()), std::nullopt);
}

TEST(ParallelPartialTensor, AddsALeadingInnerAxisOverTheWholeGrid) {
  const std::optional<TensorType> partial = parallel_partial_tensor(
      parallel_plan(GemmOrientation::Normal, {2, 4, 3}), left_operand(), product());
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->shape, (TensorShape{3, 64, 256}));
  // The product's 8 tiles times 3 inner partitions.
  EXPECT_EQ(partial->format.layout.tiling.tile_count, 24);

  // Columns fastest, then the inner partitions, then the rows (taken from the left operand).
  const Layout expected{
      StorageOrder::Native(NativeKernelOrder::Output),
      TensorTiling{
          24,
          1,
          {AxisTiling(TensorAxis::FromEnd(1), 4, 64, Padding::Zero).with_tile_stride(1),
           AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Reject).with_tile_stride(12),
           AxisTiling(TensorAxis::FromStart(0), 3, 1, Padding::Reject).with_tile_stride(4)}},
      MemoryClass::Interleaved};
  // The strides give tile = column + 4 × inner + 12 × row, so column 3, inner 2, row 1 lands on 3
  // + 8 + 12 = 23, the last of the 24 tiles. The row axis counts from the end, so it still names
  // the rows after the inner axis is put in front.
  EXPECT_EQ(*partial, TensorType({3, 64, 256}, Precision::F32, expected));
}

// The storage order alone selects the base layout, so changing it is enough here. F16 differs from
// the plan's F32 accumulation, which shows that the precision comes from the product.
TEST(ParallelPartialTensor, AProductInTheLeftOrderKeepsIt) {
  TensorType output = product(Precision::F16);
  output.format.layout.order = StorageOrder::Native(NativeKernelOrder::Left);
  const std::optional<TensorType> partial = parallel_partial_tensor(
      parallel_plan(GemmOrientation::Normal, {2, 4, 3}), left_operand(), output);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->format.precision, Precision::F16);
  EXPECT_EQ(partial->format.layout.order, StorageOrder::Native(NativeKernelOrder::Left));
}

TEST(ParallelPartialTensor, KeepsTheProductsColumnPaddingOnlyWhenItsSplitMatchesTheGrid) {
  const auto column_tiling = [](uint16_t partitions) {
    TensorType output = product();
    AxisTiling& columns = output.format.layout.tiling.axes[0];
    columns.partitions = partitions;
    columns.block_size = 32;
    columns.padding_multiple = 128;
    columns.shard_padding_multiple = 64;
    const std::optional<TensorType> partial = parallel_partial_tensor(
        parallel_plan(GemmOrientation::Normal, {2, 4, 3}), left_operand(), output);
    // A fatal assertion returns void and would not compile in a lambda that returns a value, hence
    // the non-fatal check and the default tiling as fallback.
    EXPECT_TRUE(partial.has_value());
    return partial.has_value() ? partial->format.layout.tiling.axes[0] : AxisTiling{};
  };
  // Four partitions equal the grid's 4 columns, so both padding multiples are carried over with
  // the block size.
  const AxisTiling matching = column_tiling(4);
  EXPECT_EQ(matching.block_size, 32u);
  EXPECT_EQ(matching.padding_multiple, 128u);
  EXPECT_EQ(matching.shard_padding_multiple, 64u);
  EXPECT_EQ(matching.partitions, 4);

  // Two partitions differ from the grid's 4 columns: the block size is still adopted, but the
  // padding multiple falls back to it (32, not 128) and the shard padding keeps the base layout's
  // 1.
  const AxisTiling other = column_tiling(2);
  EXPECT_EQ(other.block_size, 32u);
  EXPECT_EQ(other.padding_multiple, 32u);
  EXPECT_EQ(other.shard_padding_multiple, 1u);
  EXPECT_EQ(other.partitions, 4) << "the grid's columns, not the product's";
}

// The column ranges [start, logical end) of the shards of `type` holding its first row.
std::set<std::pair<uint32_t, uint32_t>> first_row_columns(const TensorType& type) {
  const auto resolved = type.format.layout.resolve(type.shape);
  EXPECT_TRUE(resolved.has_value());
  std::set<std::pair<uint32_t, uint32_t>> columns;
  if (!resolved.has_value())
    return columns;
  const ShardTable shards = resolved->shard_table();
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // The last extent is the column range, and all earlier ones must start at 0. For a partial
    // tensor this also selects the first inner slice, so results of rank 2 and rank 3 can be
    // compared directly.
    const std::span<const ShardExtent> piece = shards.piece(i);
    if (std::ranges::all_of(piece.first(piece.size() - 1),
                            [](const ShardExtent& e) { return e.start == 0; }))
      columns.emplace(piece.back().start, piece.back().logical_end);
  }
  return columns;
}

// A product [64, 512] of four heads of 128 columns on a grid of 12 column partitions (three per
// head, of 48, 48 and 32 columns): each tile multiplies the columns of its head's weights, so its
// partial sums hold those columns, not 48 from the start of the whole product.
TEST(ParallelPartialTensor, AProductGroupedPerHeadKeepsItsGroups) {
  const GemmGrid grid{1, 12, 2};
  const TensorType left({64, 64}, Precision::F16,
                        Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 32, 24, 1, 12, 2));
  TensorType output(
      {64, 512}, Precision::F16,
      Layout::mpu_left_result_grid(GemmOrientation::Normal, 48, 12, 1, 12, GridOrder::ColumnsFast));
  AxisTiling* columns = output.format.layout.tiling.first_axis_tiling(TensorAxis::FromEnd(1));
  ASSERT_NE(columns, nullptr);
  // A head's 128 columns over 3 partitions are about 42.7 each, which rounds up to 48 in blocks of
  // 16; the third partition is left with 32.
  columns->block_size = 16;
  columns->padding_multiple = 16;
  // The groups survive because 12 grid columns divide evenly by 4. Without them the third range
  // would run from 96 to 144, across the head boundary at 128.
  columns->padding_groups = 4;
  columns->padding = Padding::Zero;

  const std::optional<TensorType> partial =
      parallel_partial_tensor(parallel_plan(GemmOrientation::Normal, grid, 48), left, output);
  ASSERT_TRUE(partial.has_value());
  // The expectation comes from the product itself, so the size and range checks below pin it
  // before it is compared.
  const std::set<std::pair<uint32_t, uint32_t>> expected = first_row_columns(output);
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_TRUE(expected.contains({96, 128})) << "the first head's third partition";
  EXPECT_EQ(first_row_columns(*partial), expected);
}

TEST(ParallelPartialTensor, ALinearTilingIsPassedOverNotAnError) {
  TensorType output = product();
  auto& axes = output.format.layout.tiling.axes;
  axes.insert(axes.begin(), AxisTiling(TensorAxis::Linear, 2, 16, Padding::Zero));
  // The insertion moved the column tiling to index 1. The value 64 serves as a marker: it shows up
  // in the result only if the lookup skipped the linear tiling and reached this one.
  axes[1].shard_padding_multiple = 64;
  const std::optional<TensorType> partial = parallel_partial_tensor(
      parallel_plan(GemmOrientation::Normal, {2, 4, 3}), left_operand(), output);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->format.layout.tiling.axes[0].shard_padding_multiple, 64u);
}

TEST(ParallelPartialTensor, HasNoneWithoutTilingsOrWhenCountsOverflowOrItDoesNotResolve) {
  struct Case {
    std::string name;
    GemmGrid grid;
    TensorType left;
    TensorType output;
  };
  TensorType untiled_left = left_operand();
  untiled_left.format.layout = Layout::row_major(TensorTiling::replicated(24));
  TensorType untiled_output = product();
  untiled_output.format.layout.tiling.axes.erase(untiled_output.format.layout.tiling.axes.begin());
  TensorType rank_one_left = left_operand();
  rank_one_left.shape = TensorShape{64};
  TensorType unresolvable = product();
  // The column split matches the grid, so this zero is copied into the partial layout and is
  // refused only by the final resolve.
  unresolvable.format.layout.tiling.axes[0].shard_padding_multiple = 0;
  // Each overflow row reaches 65536, one past the 16-bit limit, at a different product: 256 × 256
  // for the tiles, 256 × 256 for the row stride after 1 × 256 passes, and 1024 × 64 for the
  // partial tiles after 16 × 64 passes. In the last row the left operand's 2 row partitions cover
  // 24 of the grid's 48 tiles.
  const std::vector<Case> cases = {
      {"left rows not tiled", {2, 4, 3}, untiled_left, product()},
      {"product columns not tiled", {2, 4, 3}, left_operand(), untiled_output},
      {"left rows do not resolve", {2, 4, 3}, rank_one_left, product()},
      // Resolution would refuse these grids too, so these rows pin the overall answer; the
      // largest grid also makes an unchecked 16-bit product overflow under the sanitizers.
      {"rows × columns beyond 16 bits", {256, 256, 2}, left_operand(), product()},
      {"rows × columns at the 16-bit limit", {65535, 65535, 2}, left_operand(), product()},
      {"columns × inner beyond 16 bits", {1, 256, 256}, left_operand(), product()},
      {"tiles × inner beyond 16 bits", {16, 64, 64}, left_operand(), product()},
      {"layout does not resolve", {2, 4, 3}, left_operand(), unresolvable},
      {"grid does not match the left rows", {4, 4, 3}, left_operand(), product()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        parallel_partial_tensor(parallel_plan(GemmOrientation::Normal, c.grid), c.left, c.output),
        std::nullopt)
        << c.name;
  }
}

TEST(ParallelPartialTensor, ASwappedProductTakesTheLastAxisAsRows) {
  // Swapped: the physical left operand [96, 64] has its rows last, the product [256, 64] its
  // columns first.
  const TensorType left({96, 64}, Precision::F32,
                        Layout::mpu_left_parallel_grid(GemmOrientation::Swapped, 32, 24, 2, 4, 3));
  const TensorType output(
      {256, 64}, Precision::F32,
      Layout::mpu_output_grid(GemmOrientation::Swapped, 64, 8, 2, 4, GridOrder::ColumnsFast));
  const std::optional<TensorType> partial =
      parallel_partial_tensor(parallel_plan(GemmOrientation::Swapped, {2, 4, 3}), left, output);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->shape, (TensorShape{3, 256, 64}));
  EXPECT_EQ(partial->format.layout.order,
            StorageOrder::Native(NativeKernelOrder::TransposedOutput));
  // Index 1 is the row tiling, since the inner tiling is appended last. Its 2 partitions come from
  // the left operand and its stride is 4 × 3 = 12, as in the unswapped case.
  EXPECT_EQ(partial->format.layout.tiling.axes[1],
            AxisTiling(TensorAxis::FromEnd(1), 2, 1, Padding::Reject).with_tile_stride(12));
}

}  // namespace
}  // namespace mid::gemm
}  // namespace vyx::codegen
