/*
 * Checks the map from element coordinates to storage positions, its inverse, and the byte spans
 * listed for a view of a shard. Small builders make regions, shards and views; the index-map tests
 * then pin positions by worked numbers and by going there and back. The view tests lean on that
 * map: a reference walk turns the position of each view element into sorted, merged spans, and the
 * listings under test are compared with it or with spans written out by hand. Refusals are
 * compared as exact error values, and the last tests also capture the diagnostic events a refused
 * view raises. No mutable state passes from one test to another.
 */
#include "vyx/codegen/storage.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/diag/diag.h"
#include "vyx/support/random.h"

namespace vyx::codegen {
namespace {

using low::LowShard;
using low::LowShardId;
using low::ShardView;

// These two orders are named because several tests single them out. They fold leading axes into
// rows, and their inverse maps do not divide by the column count, which the zero-width test relies
// on.
const StorageOrder kLeft = StorageOrder::Native(NativeKernelOrder::Left);
const StorageOrder kOutput = StorageOrder::Native(NativeKernelOrder::Output);

// Gives each extent the same logical and physical end, so a region built here has no padding. The
// axis number is the position in the list. An empty list gives a region of rank 0, which some
// index-map tests use when the widths travel separately.
TensorRegion box(const std::vector<std::pair<uint32_t, uint32_t>>& bounds) {
  TensorRegion region;
  for (std::size_t i = 0; i < bounds.size(); ++i)
    region.extents.push_back(
        ShardExtent{static_cast<uint16_t>(i), bounds[i].first, bounds[i].second, bounds[i].second});
  return region;
}

// Builds a shard whose tensor dimensions are the logical ends of its extents, while the padding
// stays visible only in the extents themselves. The fixed id 7 and tile 3 reappear in the expected
// event fields at the end, so changing them here breaks that test.
LowShard make_shard(const StorageOrder& order, Precision precision, TensorRegion extents,
                    TensorTiling tiling = TensorTiling::replicated(1)) {
  LowShard shard;
  shard.id = LowShardId::from_index(7);
  shard.tile = 3;
  std::vector<uint32_t> dims;
  // The dimensions have to be read before the extents are moved into the shard below.
  for (const ShardExtent& e : extents.extents)
    dims.push_back(e.logical_end);
  shard.tensor_type = TensorType(dims, precision, Layout{order, std::move(tiling)});
  shard.extents = std::move(extents);
  return shard;
}

// Copies the shard's own id into the view, so a view built here can be refused for its extents but
// not as belonging to another shard. The foreign-shard case therefore builds its view by hand.
ShardView view_of(const LowShard& shard, TensorRegion extents) {
  return ShardView{shard.id, std::move(extents)};
}

// Measures up to the physical end, so padding counts as width: an extent from 2 to 5 padded to 8
// is 6 wide. Index maps need these widths, since padded elements take up storage too.
std::vector<uint32_t> widths_of(const TensorRegion& region) {
  std::vector<uint32_t> widths;
  for (const ShardExtent& e : region.extents)
    widths.push_back(e.physical_end - e.start);
  return widths;
}

// The view's bytes computed element by element from the index map: sorted and merged.
std::vector<ByteSpan> element_spans(const LowShard& shard, const ShardView& view) {
  // The order must accept the shard's widths, because the index result is dereferenced below
  // without a check. For an F32 shard of 4 by 8 and the view of rows 1 to 3 and columns 2 to 6,
  // element 5 is row 2, column 3, and lands at byte (2 * 8 + 3) * 4 = 76.
  const std::vector<uint32_t> widths = widths_of(shard.extents);
  const std::vector<uint32_t> counts = widths_of(view.extents);
  const auto bytes = static_cast<uint32_t>(shard.tensor_type.format.precision.bytes());
  // A zero count makes the product zero, so the walk below does not run and its remainder by a
  // zero count is not reached.
  uint64_t elements = 1;
  for (const uint32_t count : counts)
    elements *= count;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> at(counts.size());
  for (uint64_t k = 0; k < elements; ++k) {
    uint64_t rest = k;
    // Peels the coordinates off the element number from the last axis to the first, so the last
    // axis moves fastest. Adding the view's start and taking away the shard's start makes each
    // coordinate relative to the shard, as the index map expects.
    for (std::size_t i = counts.size(); i-- > 0;) {
      at[i] = static_cast<uint32_t>(rest % counts[i]) + view.extents.extents[i].start -
              shard.extents.extents[i].start;
      rest /= counts[i];
    }
    offsets.push_back(static_cast<uint32_t>(*physical_index(shard, widths, at)) * bytes);
  }
  // The walk goes in logical order, which most block layouts scatter over the storage. Sorting
  // first lets the loop below join neighbours by looking at the last span alone.
  std::ranges::sort(offsets);
  std::vector<ByteSpan> spans;
  for (const uint32_t offset : offsets) {
    // A span grows only when the next element begins exactly at its end. Two elements mapped to
    // the same offset would open a second span there, so an overlap shows up as a difference
    // instead of vanishing in the merge.
    if (!spans.empty() && spans.back().offset + spans.back().bytes == offset)
      spans.back().bytes += bytes;
    else
      spans.push_back(ByteSpan{offset, bytes});
  }
  return spans;
}

// ---------------------------------------------------------------------------------------------
// Index maps.

TEST(StorageIndex, MatrixIndexExamples) {
  // The expected value splits as 48 + 16 + 1: the first group of 16 columns takes 3 rows of 16,
  // row 1 of the second group skips 16 more, and column 17 is the second in its group.
  EXPECT_EQ(mpu_matrix_index(NativeKernelOrder::Left, Precision::F16, 3, 32, 1, 17), 65u);
  // Row 1 skips 16 elements and column 8 sits third in its interleaved group, giving 18. In the
  // next check column 17 opens the second group at 2 * 16 = 32 and is second there, giving 33.
  EXPECT_EQ(mpu_matrix_index(NativeKernelOrder::Output, Precision::F16, 2, 32, 1, 8), 18u);
  EXPECT_EQ(mpu_matrix_index(NativeKernelOrder::Output, Precision::F16, 2, 32, 0, 17), 33u);
  EXPECT_EQ(right_matrix_index(Precision::F16, 32, 32, 17, 5), 337u);
  // Row 70 and column 20 fall in block row 1 and block column 1, the fourth block, which starts at
  // 3 * 64 * 16 = 3072. Row 6 and column 4 within the block add 4 * 16 + 6 = 70.
  EXPECT_EQ(block_major_matrix_index(BlockedOrder::matrix(64, 16), Precision::F16, 128, 32, 70, 20),
            3142u);
  // One stored output row holds columns 0, 1, 8, 9, 2, 3, 10, 11, ... of its group.
  std::vector<uint32_t> stored(16);
  // Writes each column number into the slot the map gives it, so the vector reads as the storage
  // does. Column 8 goes to slot 2, for example. Two columns sharing a slot would leave another at
  // 0 and fail the comparison.
  for (uint32_t column = 0; column < 16; ++column)
    stored[*mpu_matrix_index(NativeKernelOrder::Output, Precision::F32, 1, 16, 0, column)] = column;
  EXPECT_EQ(stored, (std::vector<uint32_t>{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15}));
}

// The results are computed while the table is built, so the loop only compares them. The
// transposed-left case has 24 rows, which become the columns of a left matrix and are not whole
// groups of 16; the error names the left order that refused them. The row-major overflow case
// keeps each coordinate inside its width, so the size of the index is what fails, not its range.
TEST(StorageIndex, FailuresNameTheRightVariant) {
  const BlockedOrder blocks = BlockedOrder::matrix(64, 16);
  const std::vector<uint32_t> rank1 = {32};
  const std::vector<uint32_t> coordinate1 = {0};
  struct Case {
    const char* name;
    StorageResult<uint64_t> result;
    StorageError error;
  };
  const std::vector<Case> cases = {
      {"right rows not whole micro groups", right_matrix_index(Precision::F16, 24, 32, 0, 0),
       StorageError::InvalidView{}},
      {"block-major row out of range",
       block_major_matrix_index(blocks, Precision::F16, 128, 32, 128, 0),
       StorageError::BlockMajorBlock{blocks}},
      {"block rows not a micro multiple",
       block_major_matrix_index(BlockedOrder::matrix(8, 16), Precision::F16, 16, 16, 0, 0),
       StorageError::BlockMajorBlock{BlockedOrder::matrix(8, 16)}},
      {"transposed left names Left",
       mpu_matrix_index(NativeKernelOrder::TransposedLeft, Precision::F16, 24, 32, 0, 0),
       StorageError::MpuBlock{NativeKernelOrder::Left}},
      {"output columns", mpu_matrix_index(NativeKernelOrder::Output, Precision::F32, 2, 8, 0, 0),
       StorageError::MpuBlock{NativeKernelOrder::Output}},
      {"native rank 1", physical_index_for(kLeft, Precision::F16, rank1, coordinate1),
       StorageError::MatrixRank{}},
      {"blocked rank 1",
       physical_index_for(StorageOrder::Blocked(blocks), Precision::F16, rank1, coordinate1),
       StorageError::MatrixRank{}},
      {"coordinate equal to its width",
       encode_row_major(std::vector<uint32_t>{2, 3}, std::vector<uint32_t>{1, 3}),
       StorageError::InvalidView{}},
      {"row-major overflow",
       encode_row_major(std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                        std::vector<uint32_t>{0xFFFFFFFE, 0, 0}),
       StorageError::Overflow{}},
  };
  for (const Case& c : cases) {
    // The fatal check comes first because error() may be read only when the result holds no value.
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.error) << c.name;
  }
  // With no axes there is a single element, at index 0. The storage size of a rank-0 shard agrees
  // with this further down: one F16 element, 2 bytes.
  EXPECT_EQ(encode_row_major({}, {}), 0u);
}

// At rank 2 the first axis from the start and the second from the end are both axis 0, so the
// order names one axis twice. The axes depend on the rank, which is why the clash appears when the
// index is computed.
TEST(StorageIndex, BlockedAxesErrorsComeThroughAsLayout) {
  const BlockedOrder matrix = BlockedOrder::matrix(16, 16);
  BlockedOrder same_axis = matrix;
  same_axis.axes = {TensorAxis::FromStart(0), TensorAxis::FromEnd(2)};
  const std::vector<uint32_t> widths = {16, 16};
  // The widths are passed as the coordinates as well, so the point is out of range on both axes.
  // The expected error is still the layout one, which means the axes are checked before the point.
  const auto result =
      physical_index_for(StorageOrder::Blocked(same_axis), Precision::F16, widths, widths);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StorageError(LayoutError(LayoutError::InvalidStorageOrder{})));
  EXPECT_EQ(result.error().message(), "storage axes or permutation are invalid");
}

// Pins the two texts of an error apart: the message is prose, the debug text shows the variant
// with its payload. A layout error keeps its own message unchanged, while its debug text is
// wrapped in the outer variant's name.
TEST(StorageError, MessagesAndDebugTexts) {
  struct Case {
    StorageError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {StorageError::WrongShard{}, "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::InvalidView{}, "view extents are not a valid subset of the shard",
       "InvalidView"},
      {StorageError::MatrixRank{}, "matrix storage requires a tensor of rank at least two",
       "MatrixRank"},
      {StorageError::MpuBlock{NativeKernelOrder::TransposedOutput},
       "MPU TransposedOutput storage dimensions are incompatible with its block shape",
       "MpuBlock { role: TransposedOutput }"},
      {StorageError::BlockMajorBlock{BlockedOrder::matrix(64, 16)},
       "block-major BlockedOrder { axes: [FromEnd(2), FromEnd(1)], block_shape: [64, 16], "
       "permutation: [0, 1] } storage dimensions are incompatible with its block shape",
       "BlockMajorBlock { order: BlockedOrder { axes: [FromEnd(2), FromEnd(1)], block_shape: "
       "[64, 16], permutation: [0, 1] } }"},
      {LayoutError(LayoutError::EmptyTileGroup{}), "layout has an empty tile group",
       "Layout(EmptyTileGroup)"},
      {StorageError::Overflow{}, "tensor storage size overflowed", "Overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
  // Equality has to look at the payload, not just the variant. Without this, the failure tables
  // above could not tell a wrong matrix role from the right one.
  EXPECT_NE(StorageError(StorageError::MpuBlock{NativeKernelOrder::Left}),
            StorageError(StorageError::MpuBlock{NativeKernelOrder::Output}));
}

// Every order and precision maps the coordinates of a divisible storage one to one onto
// 0 .. elements - 1, and the inverse map returns the coordinates.
TEST(StorageIndex, EveryOrderIsABijectionWithItsInverse) {
  // Puts the matrix on axes 0 and 2 and swaps them in storage, leaving axis 1 outside, between the
  // two. Both shapes used with it have sides that 32 and 8 divide, so either side can take either
  // block size.
  BlockedOrder outer_axes;
  outer_axes.axes = {TensorAxis::FromStart(0), TensorAxis::FromStart(2)};
  outer_axes.block_shape = {32, 8};
  outer_axes.permutation = {1, 0};
  const StorageOrder orders[] = {
      StorageOrder::Linear,
      StorageOrder::Blocked(BlockedOrder::matrix(32, 16)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 8)),
      StorageOrder::Blocked(outer_axes),
      kLeft,
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      StorageOrder::Native(NativeKernelOrder::TransposedRight),
      kOutput,
      StorageOrder::Native(NativeKernelOrder::TransposedOutput),
  };
  const Precision precisions[] = {Precision::F8E4M3(3), Precision::F16, Precision::F32};
  for (const StorageOrder& order : orders) {
    // The blocked order on the outer axes needs rank 3; every other order takes any rank.
    const std::vector<std::vector<uint32_t>> shapes =
        order == StorageOrder::Blocked(outer_axes)
            ? std::vector<std::vector<uint32_t>>{{64, 3, 64}, {32, 1, 128}}
            : std::vector<std::vector<uint32_t>>{{64, 64}, {2, 64, 128}, {3, 128, 64}};
    for (const Precision& precision : precisions) {
      for (const auto& widths : shapes) {
        // The widths go in as an argument, so this shard has no extents and serves to carry the
        // order and the precision.
        const LowShard shard = make_shard(order, precision, box({}));
        uint64_t count = 1;
        for (const uint32_t w : widths)
          count *= w;
        // One flag per position. The map yields one position for each of the count coordinates; if
        // they are all below count and none repeats, they must fill the whole range, so no final
        // sweep over the flags is needed.
        std::vector<bool> seen(count, false);
        std::vector<uint32_t> at(widths.size());
        const std::string label = fmt::format("{} {} {}", order, precision, dbg(widths));
        for (uint64_t k = 0; k < count; ++k) {
          ASSERT_TRUE(decode_row_major(widths, k, at).has_value());
          const auto p = physical_index(shard, widths, at);
          ASSERT_TRUE(p.has_value()) << label;
          // This bound has to hold before the flag is read, or a bad position would index past the
          // end of the vector.
          ASSERT_LT(*p, count) << label;
          ASSERT_FALSE(seen[*p]) << label;
          seen[*p] = true;
          // The inverse is asked about the position just produced, so it is checked on each
          // position of the storage and not just on a sample.
          ASSERT_EQ(physical_coordinates(shard, widths, *p), at) << label;
        }
      }
    }
  }
}

TEST(StorageIndex, FoldedRowsCannotSpillIntoTheNextBatch) {
  // Rows 3 of batch 0 would fold onto row 0 of batch 1.
  const std::vector<uint32_t> widths = {2, 3, 16};
  const std::vector<uint32_t> past_row = {0, 3, 0};
  for (const StorageOrder& order : {kLeft, kOutput}) {
    EXPECT_EQ(physical_index_for(order, Precision::F16, widths, past_row),
              std::unexpected(StorageError(StorageError::InvalidView{})))
        << debug_text(order);
    // Batch 1, row 0 is the point that owns folded row 1 * 3 + 0 = 3. It must be accepted, which
    // shows that the refusal above concerns the row coordinate and not the position it folds to.
    EXPECT_TRUE(physical_index_for(order, Precision::F16, widths, std::vector<uint32_t>{1, 0, 0})
                    .has_value());
  }
}

TEST(StorageIndex, ZeroSizedStoragesAreErrorsInTheInverseMaps) {
  const auto invalid = std::unexpected(StorageError(StorageError::InvalidView{}));
  std::vector<uint32_t> out(2);
  EXPECT_EQ(decode_row_major(std::vector<uint32_t>{4, 0}, 5, out), invalid);
  // No width is zero here. The output has two places for a single axis, and index 5 is also past
  // the four elements.
  EXPECT_EQ(decode_row_major(std::vector<uint32_t>{4}, 5, out), invalid);
  EXPECT_EQ(mpu_matrix_coordinates(NativeKernelOrder::Left, Precision::F16, 0, 16, 5), invalid);
  EXPECT_EQ(mpu_matrix_coordinates(NativeKernelOrder::Output, Precision::F16, 0, 16, 5), invalid);
  EXPECT_EQ(mpu_matrix_coordinates(NativeKernelOrder::TransposedRight, Precision::F16, 16, 0, 5),
            invalid);
  EXPECT_EQ(right_matrix_coordinates(Precision::F16, 0, 16, 5), invalid);
  EXPECT_EQ(block_major_matrix_coordinates(BlockedOrder::matrix(16, 16), Precision::F16, 16, 0, 5),
            invalid);

  const StorageOrder orders[] = {StorageOrder::Linear,
                                 StorageOrder::Blocked(BlockedOrder::matrix(16, 16)),
                                 kLeft,
                                 kOutput,
                                 StorageOrder::Native(NativeKernelOrder::TransposedLeft),
                                 StorageOrder::Native(NativeKernelOrder::TransposedRight)};
  // Every zero width that a map divides by is refused. The matrix-unit left and output orders
  // never divide by their column count, so zero columns only yield out-of-range coordinates.
  const std::vector<std::vector<uint32_t>> widths = {{0, 16, 16}, {2, 0, 16}, {2, 16, 0}};
  for (const StorageOrder& order : orders) {
    const LowShard shard = make_shard(order, Precision::F16, box({}));
    for (const auto& w : widths) {
      // The call is made for each order and shape, including those where nothing is asserted
      // afterwards, so those must still return without dividing by zero.
      const auto result = physical_coordinates(shard, w, 3);
      const bool divides_by_columns = order != kLeft && order != kOutput;
      // The first two shapes have a zero batch or row width and are refused by all six orders. The
      // third has zero columns, so it is asserted only for the four orders that divide by them.
      if (w[2] != 0 || divides_by_columns) {
        EXPECT_EQ(result, invalid) << debug_text(order) << " " << debug_text(w);
      }
    }
  }
}

// The axes folded into one index, counted in row-major order by an odometer over the folded
// axes alone; the other axes hold a sentinel that no map may read or write.
TEST(FoldedAxes, EveryShapeFoldsRowMajorAndBack) {
  // Larger than any width in the table, so a map that read a skipped axis would see a coordinate
  // out of range or count wrongly.
  constexpr uint32_t kSentinel = 77;
  // Past the rank of each case, so passing it as an axis to skip skips nothing.
  constexpr std::size_t kNone = 99;
  // A padded extent's width counts its padding: 2..5 logically, 2..8 physically.
  const std::vector<uint32_t> padded = widths_of(TensorRegion{{ShardExtent{0, 2, 5, 8},
                                                               ShardExtent{1, 0, 3, 4},
                                                               ShardExtent{2, 0, 16, 16},
                                                               ShardExtent{3, 0, 16, 16}}});
  ASSERT_EQ(padded, (std::vector<uint32_t>{6, 4, 16, 16}));
  // The two skipped axes stand for the matrix, and the rest are folded. Skipping both axes of a
  // rank-2 shape leaves the empty product: one point, index 0.
  struct Case {
    const char* name;
    std::vector<uint32_t> widths;
    std::size_t skip_a;
    std::size_t skip_b;
  };
  const Case cases[] = {
      {"one axis", {5}, kNone, kNone},
      {"several leading axes", {2, 3, 4, 8, 16}, 3, 4},
      {"matrix on inner axes", {3, 4, 5, 2}, 1, 3},
      {"matrix on the first two axes", {4, 8, 3, 2}, 0, 1},
      {"padded leading axes", padded, 2, 3},
      {"no axis folded", {7, 9}, 0, 1},
  };
  for (const Case& c : cases) {
    const std::size_t rank = c.widths.size();
    const FoldedAxes axes(c.widths, c.skip_a, c.skip_b);
    const auto skipped = [&](std::size_t axis) { return axis == c.skip_a || axis == c.skip_b; };
    // Starts from a nonzero filler, because the strides of skipped axes are later required to be 0
    // and so must be written, not left alone. For widths 2, 3, 4, 8, 16 with the last two skipped,
    // the strides are 12, 4, 1, 0, 0.
    std::vector<uint64_t> strides(rank, 5);
    axes.strides(strides);
    std::vector<uint32_t> point(rank, 0);
    for (std::size_t axis = 0; axis < rank; ++axis)
      point[axis] = skipped(axis) ? kSentinel : 0;
    uint64_t count = 0;
    // The counter goes up after the last point too, so it leaves the loop as the number of points.
    // The first pass is unconditional, which gives the case with no folded axis its single point.
    for (bool more = true; more; ++count) {
      EXPECT_EQ(axes.encode(point), count) << c.name << " " << debug_text(point);
      uint64_t strided = 0;
      for (std::size_t axis = 0; axis < rank; ++axis)
        strided += skipped(axis) ? 0 : strides[axis] * point[axis];
      EXPECT_EQ(strided, count) << c.name;
      // The sentinels are in place before decoding, so comparing the whole vector with the point
      // also shows that skipped axes were left untouched.
      std::vector<uint32_t> decoded(rank, kSentinel);
      ASSERT_TRUE(axes.decode(count, decoded)) << c.name;
      EXPECT_EQ(decoded, point) << c.name << " at " << count;
      // The next point, last folded axis fastest.
      more = false;
      // Steps the last folded axis and carries leftwards while an axis wraps to 0. With folded
      // widths 2, 3, 4, the point 0, 2, 3 at count 11 becomes 1, 0, 0 at count 12. When the first
      // folded axis wraps as well, no point is left and the outer loop ends.
      for (std::size_t axis = rank; axis-- > 0 && !more;) {
        if (skipped(axis))
          continue;
        more = ++point[axis] < c.widths[axis];
        if (!more)
          point[axis] = 0;
      }
    }
    uint64_t expected_count = 1;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      EXPECT_EQ(strides[axis] == 0, skipped(axis)) << c.name << " axis " << axis;
      expected_count *= skipped(axis) ? 1 : c.widths[axis];
    }
    EXPECT_EQ(count, expected_count) << c.name;
    EXPECT_EQ(axes.folded_rows(3), 3 * expected_count) << c.name;
    // Past the last point the quotient is dropped: back to the first.
    std::vector<uint32_t> wrapped(rank, kSentinel);
    // The count itself is one past the last index. Decoding accepts it and wraps, so a caller that
    // needs a range check has to make it separately.
    ASSERT_TRUE(axes.decode(count, wrapped)) << c.name;
    for (std::size_t axis = 0; axis < rank; ++axis)
      EXPECT_EQ(wrapped[axis], skipped(axis) ? kSentinel : 0) << c.name;
  }
}

// Covers which refusal wins when several could apply, and where the 64-bit index and the 32-bit
// row count stop fitting.
TEST(FoldedAxes, EmptyAndOversizedAxesAreRefusedInOrder) {
  const auto invalid = std::unexpected(StorageError(StorageError::InvalidView{}));
  const auto too_large = std::unexpected(StorageError(StorageError::Overflow{}));
  // An empty folded axis holds no point and no coordinate; an empty matrix axis is not read.
  const std::vector<uint32_t> empty_leading = {3, 0, 16, 16};
  const FoldedAxes empty = FoldedAxes::leading(empty_leading);
  EXPECT_EQ(empty.encode(std::vector<uint32_t>{0, 0, 0, 0}), invalid);
  std::vector<uint32_t> out(4, 0);
  // Even index 0 is refused, since an empty folded axis leaves no point for it to name. The row
  // count is different: zero rows is a valid answer.
  EXPECT_EQ(empty.decode(0, out), invalid);
  EXPECT_EQ(empty.folded_rows(16), 0u);
  const std::vector<uint32_t> empty_matrix = {3, 2, 0, 0};
  // The folded index is 2 * 2 + 1 = 5. The coordinates 9 lie outside the empty matrix axes and do
  // not matter, because only the two leading axes are read.
  EXPECT_EQ(FoldedAxes::leading(empty_matrix).encode(std::vector<uint32_t>{2, 1, 9, 9}), 5u);
  EXPECT_TRUE(FoldedAxes::leading(empty_matrix).decode(5, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{2, 1, 0, 0}));

  // A coordinate past its width is found on its own axis, before a later axis overflows.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const std::vector<uint32_t> huge(4, kMax);
  const FoldedAxes all = FoldedAxes::all(huge);
  // With M the largest 32-bit value, the index M * M + M + 1 equals 2^64 - 2^32 + 1 and still
  // fits. A 1 on the first axis as well would add M * M * M, which does not.
  EXPECT_EQ(all.encode(std::vector<uint32_t>{0, 1, 1, 1}), uint64_t{kMax} * kMax + kMax + 1);
  EXPECT_EQ(all.encode(std::vector<uint32_t>{1, 1, 1, 1}), too_large);
  EXPECT_EQ(all.encode(std::vector<uint32_t>{1, kMax, 1, 1}), invalid);
  // Rows fold axis by axis in 32 bits: a step that overflows is refused even when a later
  // empty axis would bring the product back to zero.
  const std::vector<uint32_t> wide = {1u << 16, 1u << 16, 0, 16, 16};
  EXPECT_EQ(FoldedAxes::leading(wide).folded_rows(1), std::nullopt);
  const std::vector<uint32_t> fits = {1u << 15, 1u << 15, 16, 16};
  // The leading axes give 2^30 copies. Three rows each make 3 * 2^30, below 2^32; four make
  // exactly 2^32, one more than 32 bits hold.
  EXPECT_EQ(FoldedAxes::leading(fits).folded_rows(3), 3u << 30);
  EXPECT_EQ(FoldedAxes::leading(fits).folded_rows(4), std::nullopt);
}

// A folded row is copy * rows + row, with 2 * 3 copies of 5 rows here. Copy 4, row 2 becomes 22;
// unfolding divides by 5 to get copy 4 and row 2 back, then splits copy 4 into coordinates 1 and
// 1. The last two places keep their 9, as the matrix axes are not written.
TEST(FoldedAxes, FoldedRowsUnfoldIntoTheirCopyAndRow) {
  const std::vector<uint32_t> widths = {2, 3, 5, 16};
  const FoldedAxes leading = FoldedAxes::leading(widths);
  ASSERT_EQ(leading.folded_rows(5), 30u);
  for (uint32_t copy = 0; copy < 6; ++copy) {
    for (uint32_t row = 0; row < 5; ++row) {
      const auto folded = FoldedAxes::fold_row(copy, 5, row);
      ASSERT_EQ(folded, copy * 5 + row);
      std::vector<uint32_t> coordinates(4, 9);
      EXPECT_EQ(leading.unfold_row(*folded, 5, coordinates), row);
      EXPECT_EQ(coordinates, (std::vector<uint32_t>{copy / 3, copy % 3, 9, 9}));
    }
  }
  // Each of the three refusals lands on exactly 2^32: through the copy number alone, through copy
  // times rows, and through the final addition of the row.
  EXPECT_EQ(FoldedAxes::fold_row(uint64_t{1} << 32, 1, 0), std::nullopt);
  EXPECT_EQ(FoldedAxes::fold_row(2, 1u << 31, 0), std::nullopt);
  EXPECT_EQ(FoldedAxes::fold_row(1, std::numeric_limits<uint32_t>::max(), 1), std::nullopt);
}

// Points are given in tensor coordinates, not relative to the owner. Point 5, 3 lies one row past
// the owner's start at 4, so its offset is (16 + 3) * 4 = 76 bytes.
TEST(StorageIndex, ByteOffsetsAndStorageSizes) {
  const TensorRegion owner{ShardExtent{0, 4, 6, 8}, ShardExtent{1, 0, 10, 16}};
  const StorageOrder linear = StorageOrder::Linear;
  EXPECT_EQ(physical_byte_offset(linear, Precision::F32, owner, std::vector<uint32_t>{5, 3}),
            (16 + 3) * 4u);
  // Padding is storage; its end is not.
  EXPECT_EQ(physical_byte_offset(linear, Precision::F32, owner, std::vector<uint32_t>{7, 15}),
            (3 * 16 + 15) * 4u);
  const auto invalid = std::unexpected(StorageError(StorageError::InvalidView{}));
  EXPECT_EQ(physical_byte_offset(linear, Precision::F32, owner, std::vector<uint32_t>{8, 0}),
            invalid);
  // Coordinate 3 lies before the start at 4. Unsigned subtraction would wrap round to a huge
  // number, so this side of the range needs its own check.
  EXPECT_EQ(physical_byte_offset(linear, Precision::F32, owner, std::vector<uint32_t>{3, 0}),
            invalid);
  EXPECT_EQ(physical_byte_offset(linear, Precision::F32, owner, std::vector<uint32_t>{5}), invalid);

  // Sizes count the physical widths: 4 rows of 16 elements of 4 bytes, although the logical part
  // is 2 by 10.
  EXPECT_EQ(shard_storage_bytes(make_shard(linear, Precision::F32, owner)), 4u * 16 * 4);
  EXPECT_EQ(shard_storage_bytes(make_shard(linear, Precision::F16, box({}))), 2u);
  // The 2^30 elements fit in 32 bits, but at 4 bytes each they make exactly 2^32 bytes, so the
  // byte size has to be checked after the multiplication. The next case has 2^93 elements, beyond
  // even a 64-bit count.
  EXPECT_EQ(shard_storage_bytes(make_shard(linear, Precision::F32, box({{0, 1024}, {0, 1 << 20}}))),
            std::unexpected(StorageError(StorageError::Overflow{})));
  EXPECT_EQ(shard_storage_bytes(make_shard(linear, Precision::F32,
                                           box({{0, 1u << 31}, {0, 1u << 31}, {0, 1u << 31}}))),
            std::unexpected(StorageError(StorageError::Overflow{})));
  // An empty side empties the storage however large the others.
  EXPECT_EQ(
      shard_storage_bytes(make_shard(linear, Precision::F32,
                                     box({{0, 1u << 31}, {0, 1u << 31}, {0, 1u << 31}, {0, 0}}))),
      0u);
}

// Offsets worked out once per storage answer every point as physical_byte_offset does: inside,
// in the padding, past either end, with the wrong rank, and for storages whose order refuses
// their widths or whose offsets pass 32 bits.
TEST(StorageIndex, PrecomputedOffsetsAnswerAsPhysicalByteOffset) {
  const StorageOrder orders[] = {
      StorageOrder::Linear,
      StorageOrder::Blocked(BlockedOrder::matrix(32, 8)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 4)),
      StorageOrder::Native(NativeKernelOrder::Left),
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      StorageOrder::Native(NativeKernelOrder::TransposedRight),
      StorageOrder::Native(NativeKernelOrder::Output),
      StorageOrder::Native(NativeKernelOrder::TransposedOutput),
  };
  const Precision precisions[] = {Precision::F8E4M3(0), Precision::F16, Precision::F32};
  const TensorRegion owners[] = {
      TensorRegion{ShardExtent{0, 3, 35, 35}},
      TensorRegion{ShardExtent{0, 2, 34, 34}, ShardExtent{1, 16, 40, 48}},
      TensorRegion{ShardExtent{0, 1, 3, 3}, ShardExtent{1, 0, 64, 64}, ShardExtent{2, 32, 64, 64}},
      TensorRegion{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 5, 6, 6}, ShardExtent{2, 0, 16, 32},
                   ShardExtent{3, 0, 32, 32}},
      // Widths no block divides.
      TensorRegion{ShardExtent{0, 0, 10, 10}, ShardExtent{1, 0, 6, 6}},
      // Offsets past 32 bits.
      TensorRegion{ShardExtent{0, 0, 65536, 65536}, ShardExtent{1, 0, 65536, 65536}},
      // A reversed extent.
      TensorRegion{ShardExtent{0, 4, 2, 2}, ShardExtent{1, 0, 16, 16}},
  };
  // Per axis: before the start, the start, inside, the last stored coordinate and the end.
  const auto candidates = [](const ShardExtent& extent) {
    // A set drops the repeats that narrow axes produce. The fixed steps of 7 and 17 may lie past
    // the end of a short extent, which is wanted: on an axis from 1 to 3 they give 8 and 18,
    // points that must be refused alike by both functions.
    std::set<uint32_t> values = {extent.start, extent.start + 1, extent.start + 7,
                                 extent.start + 17, extent.physical_end};
    // Taking 1 from a start of 0 would wrap to the largest 32-bit value, so an axis that starts at
    // 0 has no candidate before it.
    if (extent.start > 0)
      values.insert(extent.start - 1);
    // An empty or reversed extent has no stored coordinate, and its unsigned width would wrap, so
    // the middle and the last coordinate are added only when there is a width.
    if (extent.physical_end > extent.start) {
      values.insert(extent.start + (extent.physical_end - extent.start) / 2);
      values.insert(extent.physical_end - 1);
    }
    return std::vector<uint32_t>(values.begin(), values.end());
  };
  for (const StorageOrder& order : orders) {
    for (const Precision& precision : precisions) {
      for (const TensorRegion& owner : owners) {
        // Built once, outside the loop over points, so one object must answer many points, good
        // and bad in any order. For owners the order refuses, construction still has to succeed
        // and the error has to come from each lookup.
        const StorageOffsets offsets(order, precision, owner);
        // The text is streamed into the assertions, so it is built only when one fails. Formatting
        // it for each of the many points would be wasted work.
        const auto context = [&](std::span<const uint32_t> point) {
          return fmt::format("{} {} {} at {}", debug_text(order), debug_text(precision),
                             debug_text(owner), debug_text(point));
        };
        std::vector<std::vector<uint32_t>> axes;
        for (const ShardExtent& extent : owner.extents)
          axes.push_back(candidates(extent));
        // Every combination of the candidates, the first axis slowest.
        std::vector<std::size_t> at(axes.size(), 0);
        std::vector<uint32_t> point(axes.size());
        for (bool more = true; more;) {
          for (std::size_t axis = 0; axis < axes.size(); ++axis)
            point[axis] = axes[axis][at[axis]];
          ASSERT_EQ(offsets.byte_offset(point),
                    physical_byte_offset(order, precision, owner, point))
              << context(point);
          more = false;
          // Moves the last axis on to its next candidate and carries to the left when a list runs
          // out. Each list holds at least the extent's start, so position 0 is valid after a
          // reset.
          for (std::size_t axis = axes.size(); axis-- > 0;) {
            if (++at[axis] < axes[axis].size()) {
              more = true;
              break;
            }
            at[axis] = 0;
          }
        }
        // One coordinate too many, to compare the answers of both functions for a point of the
        // wrong rank.
        point.push_back(owner.empty() ? 0 : owner[0].start);
        EXPECT_EQ(offsets.byte_offset(point), physical_byte_offset(order, precision, owner, point))
            << context(point);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// View byte spans.

TEST(ViewSpans, LinearViewListsItsRowsInBothListings) {
  // Row 1 of the view starts at element 1 * 8 + 2 = 10, byte 40, and row 2 at element 18, byte 72.
  // Each holds 4 elements of 4 bytes. The gap between them keeps the spans apart.
  const LowShard shard = make_shard(StorageOrder::Linear, Precision::F32, box({{0, 4}, {0, 8}}));
  const ShardView view = view_of(shard, box({{1, 3}, {2, 6}}));
  const std::vector<ByteSpan> expected = {{40, 16}, {72, 16}};
  EXPECT_EQ(view_byte_spans(shard, view), expected);
  EXPECT_EQ(logical_view_byte_spans(shard, view), expected);
}

// An order only rearranges elements inside the storage, so a view of the whole shard, padding
// included, covers it from end to end: 2 * 32 * 64 elements of 2 bytes, 8192 in all. The middle
// extent is 32 wide because it runs from 16 to its physical end at 48.
TEST(ViewSpans, WholeShardIsOneSpanInEveryOrder) {
  const TensorRegion extents{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 16, 40, 48},
                             ShardExtent{2, 0, 60, 64}};
  const StorageOrder orders[] = {StorageOrder::Linear,
                                 StorageOrder::Blocked(BlockedOrder::matrix(16, 16)), kLeft,
                                 kOutput, StorageOrder::Native(NativeKernelOrder::TransposedRight)};
  for (const StorageOrder& order : orders) {
    const LowShard shard = make_shard(order, Precision::F16, extents);
    EXPECT_EQ(view_byte_spans(shard, view_of(shard, extents)),
              (std::vector<ByteSpan>{{0, 2 * 32 * 64 * 2}}))
        << debug_text(order);
  }
}

// The physical listing is sorted and merges into 32 bytes. The logical one follows the columns: 0
// and 1 at byte 0, 2 and 3 at byte 8, and 8 and 9 back at byte 4. Its order carries meaning, so it
// must not be sorted or merged across jumps.
TEST(ViewSpans, OutputGroupsListPhysicallyOrLogically) {
  const LowShard shard = make_shard(kOutput, Precision::F16, box({{0, 1}, {0, 16}}));
  const ShardView view = view_of(shard, shard.extents);
  EXPECT_EQ(view_byte_spans(shard, view), (std::vector<ByteSpan>{{0, 32}}));
  EXPECT_EQ(
      logical_view_byte_spans(shard, view),
      (std::vector<ByteSpan>{{0, 4}, {8, 4}, {16, 4}, {24, 4}, {4, 4}, {12, 4}, {20, 4}, {28, 4}}));
  EXPECT_EQ(logical_view_byte_spans(shard, view_of(shard, box({{0, 1}, {5, 5}}))),
            (std::vector<ByteSpan>{}));
}

// A rank-3 block-major F16 shard (64 × 16 blocks on the last two axes) whose column tiling has
// the given block size.
LowShard panel_shard(uint32_t rows, uint32_t column_block,
                     BlockedOrder order = BlockedOrder::matrix(64, 16)) {
  // The tiling's column block is a separate number from the block width of the storage order. The
  // tests vary the two independently, since the panel path depends on how they relate.
  TensorTiling tiling = TensorTiling::replicated(1);
  tiling.axes.push_back(AxisTiling(TensorAxis::FromEnd(1), 1, column_block, Padding::Zero));
  return make_shard(StorageOrder::Blocked(order), Precision::F16, box({{0, 2}, {0, rows}, {0, 64}}),
                    tiling);
}

TEST(ViewSpans, BlockMajorPanelsTakeTheFastPath) {
  struct Case {
    uint32_t shard_rows;
    TensorRegion view;
    std::vector<ByteSpan> spans;
  };
  // In the first case a matrix takes 64 * 64 * 2 = 8192 bytes and column 32 starts 64 * 32 * 2 =
  // 4096 bytes in, giving offsets 4096 and 12288. In the second a matrix takes 16384 bytes and its
  // second block row starts at 8192, giving 8192 and 24576.
  const std::vector<Case> cases = {
      {64, box({{0, 2}, {0, 64}, {32, 64}}), {{4096, 4096}, {12288, 4096}}},
      {128, box({{0, 2}, {64, 128}, {0, 64}}), {{8192, 8192}, {24576, 8192}}},
  };
  for (const Case& c : cases) {
    const LowShard shard = panel_shard(c.shard_rows, 32);
    const ShardView view = view_of(shard, c.view);
    // The result has two layers: the outer one reports an error, the inner one is empty when the
    // path declines. Both must be filled before the spans are read.
    const auto fast = block_major_panel_spans(shard, view);
    ASSERT_TRUE(fast.has_value() && fast->has_value());
    EXPECT_EQ(**fast, c.spans);
    EXPECT_EQ(view_byte_spans(shard, view), c.spans);
    EXPECT_EQ(element_spans(shard, view), c.spans);
  }
}

// Here the path must decline without an error, and the general listing must still give the
// reference answer. Treating a decline as a failure would lose valid views, such as half a block
// row.
TEST(ViewSpans, PanelFastPathDeclinesWhereItsSpansWouldBeWrong) {
  BlockedOrder wide_blocks = BlockedOrder::matrix(64, 32);
  BlockedOrder leading;
  leading.axes = {TensorAxis::FromStart(0), TensorAxis::FromEnd(1)};
  leading.block_shape = {64, 16};
  leading.permutation = {0, 1};
  struct Case {
    const char* name;
    LowShard shard;
    TensorRegion view;
  };
  // Uses the column block of 32 that the accepted cases above use, so in this case the matrix axes
  // are what differ from them.
  TensorTiling leading_tiling = TensorTiling::replicated(1);
  leading_tiling.axes.push_back(AxisTiling(TensorAxis::FromEnd(1), 1, 32, Padding::Zero));
  const std::vector<Case> cases = {
      {"column block not a multiple of 16", panel_shard(64, 24), box({{0, 2}, {0, 64}, {0, 48}})},
      {"view of half a block row", panel_shard(64, 32), box({{0, 2}, {0, 32}, {0, 64}})},
      {"tiling column block narrower than the block", panel_shard(64, 16, wide_blocks),
       box({{0, 2}, {0, 64}, {16, 32}})},
      {"transposed matrix", panel_shard(64, 32, BlockedOrder::transposed_matrix(64, 16)),
       box({{0, 2}, {0, 64}, {32, 64}})},
      {"matrix on the outer axes",
       make_shard(StorageOrder::Blocked(leading), Precision::F16, box({{0, 64}, {0, 2}, {0, 64}}),
                  leading_tiling),
       box({{0, 64}, {1, 2}, {32, 64}})},
  };
  for (const Case& c : cases) {
    const ShardView view = view_of(c.shard, c.view);
    const auto fast = block_major_panel_spans(c.shard, view);
    ASSERT_TRUE(fast.has_value()) << c.name;
    EXPECT_FALSE(fast->has_value()) << c.name;
    EXPECT_EQ(view_byte_spans(c.shard, view), element_spans(c.shard, view)) << c.name;
  }
}

// Wherever the panel fast path answers, it must list exactly the bytes of the element walk.
TEST(ViewSpans, RandomPanelFastPathMatchesTheElementWalk) {
  // The seed comes from a fixed word and not from the clock, so a failing case number can be run
  // again.
  Rng rng(seed_from_word("panels"));
  int fast_cases = 0;
  for (int c = 0; c < 400; ++c) {
    const std::size_t rank = rng.inclusive<std::size_t>(2, 3);
    const uint16_t bh = static_cast<uint16_t>(16 * rng.inclusive<uint32_t>(1, 4));
    const uint16_t bw = static_cast<uint16_t>(8 * rng.inclusive<uint32_t>(1, 4));
    BlockedOrder order = BlockedOrder::matrix(bh, bw);
    switch (rng.index(4)) {
      case 0:
        break;
      case 1:
        order = BlockedOrder::transposed_matrix(bh, bw);
        break;
      case 2:
        // At rank 3 this leaves the middle axis outside the matrix; at rank 2 it is the ordinary
        // last two axes. The default branch always names the last two axes, but counts them from
        // the start, so the path has to compare resolved positions and not how the axes are
        // written.
        order.axes = {TensorAxis::FromStart(0),
                      TensorAxis::FromStart(static_cast<uint16_t>(rank - 1))};
        break;
      default:
        order.axes = {TensorAxis::FromStart(static_cast<uint16_t>(rank - 2)),
                      TensorAxis::FromStart(static_cast<uint16_t>(rank - 1))};
        break;
    }
    const uint32_t column_block = 16 * rng.inclusive<uint32_t>(1, 4);
    TensorTiling tiling = TensorTiling::replicated(1);
    // Takes the column axis through the permutation, so the tiling lands on the storage columns
    // for the transposed order as well.
    tiling.axes.push_back(
        AxisTiling(order.axes[order.permutation[1]], 1, column_block, Padding::Zero));
    const auto axes = *order.physical_axes(rank);

    // Shard widths: whole blocks and whole column blocks on the matrix axes.
    std::vector<uint32_t> widths(rank);
    for (std::size_t i = 0; i < rank; ++i)
      widths[i] = rng.inclusive<uint32_t>(1, 2);
    widths[axes[0]] = bh * rng.inclusive<uint32_t>(1, 3);
    // The width must be whole in both units. With blocks 24 wide and column blocks of 16, the
    // common multiple 48 holds two of the first and three of the second. Whole blocks also let the
    // reference walk dereference its positions.
    const uint32_t lcm_columns = std::lcm(uint32_t{bw}, column_block);
    widths[axes[1]] = lcm_columns * rng.inclusive<uint32_t>(1, 2);
    TensorRegion extents;
    TensorRegion view_extents;
    for (std::size_t i = 0; i < rank; ++i) {
      // Shards start away from 0 in most cases, so spans computed from absolute coordinates
      // instead of shard-relative ones would be caught.
      const uint32_t start = rng.inclusive<uint32_t>(0, 5);
      extents.extents.push_back(
          ShardExtent{static_cast<uint16_t>(i), start, start + widths[i], start + widths[i]});
      uint32_t view_start = start;
      uint32_t view_width = widths[i];
      // The view takes exactly one block row, a run of whole column blocks and the other axes in
      // full. For 48 columns in blocks of 16, starting at the second block leaves a width of 16 or
      // 32.
      if (i == axes[0]) {
        view_width = bh;
        view_start = start + bh * rng.inclusive<uint32_t>(0, widths[i] / bh - 1);
      } else if (i == axes[1]) {
        const uint32_t blocks = widths[i] / column_block;
        const uint32_t first = rng.inclusive<uint32_t>(0, blocks - 1);
        view_start = start + first * column_block;
        view_width = column_block * rng.inclusive<uint32_t>(1, blocks - first);
      }
      view_extents.extents.push_back(ShardExtent{static_cast<uint16_t>(i), view_start,
                                                 view_start + view_width, view_start + view_width});
    }
    const LowShard shard =
        make_shard(StorageOrder::Blocked(order), Precision::F16, extents, tiling);
    const ShardView view = view_of(shard, view_extents);
    const auto fast = block_major_panel_spans(shard, view);
    ASSERT_TRUE(fast.has_value()) << "case " << c;
    // Declining is allowed for any random case, so only answers are compared with the walk.
    if (!fast->has_value())
      continue;
    ++fast_cases;
    EXPECT_EQ(**fast, element_spans(shard, view))
        << "case " << c << " " << debug_text(order) << " column block " << column_block;
  }
  // Keeps the test from passing with nothing compared: if the path began to decline almost
  // everything, the loop above would skip in silence.
  EXPECT_GT(fast_cases, 50);
}

// A view cut to a band of rows of the matrix-unit and block-major layouts lists exactly the
// bytes of its elements, whatever path answers it.
TEST(ViewSpans, RowBandsOfKernelLayoutsCoverExactlyTheirElements) {
  struct Case {
    Layout layout;
    uint32_t rows;
  };
  const std::vector<Case> cases = {
      {Layout::mpu_left(64, 1), 7},
      {Layout::mpu_left(64, 1), 19},
      {Layout::block_major_matrix(64, 1), 64},
      {Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 1, 1, 1,
                                          MemoryClass::Interleaved),
       64},
      {Layout::mpu_output(1), 5},
      {Layout::mpu_output(1), 16},
  };
  for (const Case& c : cases) {
    for (const uint32_t batch : {1u, 3u}) {
      // The shard is made with a linear order first and then given the whole layout of the case,
      // because these layouts bring their own tiling along with the order.
      LowShard shard =
          make_shard(StorageOrder::Linear, Precision::F16, box({{0, batch}, {0, c.rows}, {0, 64}}));
      shard.tensor_type.format.layout = c.layout;
      // Cuts off the first third and the last quarter, rounded down. For 19 rows this leaves rows
      // 6 to 15, and for 64 rows 21 to 48, so the bands start and end inside blocks instead of on
      // their edges.
      const uint32_t first = c.rows / 3;
      const uint32_t end = c.rows - c.rows / 4;
      const ShardView band = view_of(shard, box({{0, batch}, {first, end}, {0, 64}}));
      const auto spans = view_byte_spans(shard, band);
      const std::string label = fmt::format("{} rows {} batch {}", c.layout, c.rows, batch);
      ASSERT_TRUE(spans.has_value()) << label;
      EXPECT_EQ(*spans, element_spans(shard, band)) << label;
      // Adds a byte count worked out from the widths alone. For 19 rows in 3 batches it is 3 * 9 *
      // 64 * 2 = 3456.
      uint64_t total = 0;
      for (const ByteSpan& span : *spans)
        total += span.bytes;
      EXPECT_EQ(total, uint64_t{batch} * (end - first) * 64 * 2) << label;
    }
  }
}

// Views whose size is hostile answer at once: an empty side lists nothing however large the
// others, and a view whose bytes pass 32 bits, or too many elements for any tile to hold, is
// refused before one offset per element is allocated or walked.
TEST(ViewSpans, EmptyAndOversizedViewsAnswerWithoutWalkingTheirElements) {
  const uint32_t big = 0xFFFFFFFFu;
  const StorageResult<std::vector<ByteSpan>> overflow =
      std::unexpected(StorageError(StorageError::Overflow{}));
  const StorageResult<std::vector<ByteSpan>> nothing = std::vector<ByteSpan>{};
  TensorTiling column_tiling = TensorTiling::replicated(1);
  column_tiling.axes.push_back(AxisTiling(TensorAxis::FromEnd(1), 1, 16, Padding::Zero));
  struct Case {
    std::string name;
    LowShard shard;
    TensorRegion view;
    StorageResult<std::vector<ByteSpan>> spans;
  };
  // The cases separate the reasons for refusal. The second view has just over 2^20 one-byte
  // elements, so its bytes fit 32 bits easily and the element count is what refuses it. In the
  // third, three huge sides come before the zero one, so multiplying from the left would overflow
  // first. The last view is one whole block row and column block, the shape the panel path takes,
  // so that path too has to refuse before listing a span per copy.
  const std::vector<Case> cases = {
      {"half of a shard of 2^35 F32 elements",
       make_shard(StorageOrder::Linear, Precision::F32, box({{0, 65536}, {0, 65536}, {0, 16}})),
       box({{0, 32768}, {0, 65536}, {0, 16}}), overflow},
      {"more elements than a tile holds",
       make_shard(StorageOrder::Linear, Precision::F8E4M3(0), box({{0, 1u << 21}})),
       box({{0, (1u << 20) + 1}}), overflow},
      {"an empty side behind sides whose product passes 64 bits",
       make_shard(StorageOrder::Linear, Precision::F8E4M3(0),
                  box({{0, big}, {0, big}, {0, big}, {0, 1}})),
       box({{0, big}, {0, big}, {0, big}, {0, 0}}), nothing},
      {"the whole of an empty shard",
       make_shard(StorageOrder::Linear, Precision::F16, box({{3, 3}, {0, 16}})),
       box({{3, 3}, {0, 16}}), nothing},
      {"a block row repeated 2^32 - 1 times",
       make_shard(StorageOrder::Blocked(BlockedOrder::matrix(16, 16)), Precision::F16,
                  box({{0, big}, {0, 32}, {0, 16}}), column_tiling),
       box({{0, big}, {0, 16}, {0, 16}}), overflow},
  };
  for (const Case& c : cases) {
    const ShardView view = view_of(c.shard, c.view);
    EXPECT_EQ(view_byte_spans(c.shard, view), c.spans) << c.name;
    EXPECT_EQ(logical_view_byte_spans(c.shard, view), c.spans) << c.name;
  }
}

TEST(ViewSpans, ValidationRejectsForeignAndOversizedViews) {
  const LowShard shard =
      make_shard(StorageOrder::Linear, Precision::F16,
                 TensorRegion{ShardExtent{0, 0, 4, 4}, ShardExtent{1, 8, 10, 16}});
  struct Case {
    const char* name;
    ShardView view;
    std::optional<StorageError> error;
  };
  // A view may reach past the shard's logical end at 10 as long as it stays within the physical
  // end at 16. In the case with axes out of order the bounds alone would fit, so the axis numbers
  // themselves must be compared.
  const std::vector<Case> cases = {
      {"into the padding",
       view_of(shard, TensorRegion{ShardExtent{0, 1, 2, 2}, ShardExtent{1, 9, 12, 16}}),
       std::nullopt},
      {"past the padding",
       view_of(shard, TensorRegion{ShardExtent{0, 1, 2, 2}, ShardExtent{1, 9, 12, 17}}),
       StorageError::InvalidView{}},
      {"one extent fewer", view_of(shard, TensorRegion{ShardExtent{0, 1, 2, 2}}),
       StorageError::InvalidView{}},
      {"before the shard",
       view_of(shard, TensorRegion{ShardExtent{0, 1, 2, 2}, ShardExtent{1, 7, 9, 9}}),
       StorageError::InvalidView{}},
      {"axes out of order",
       view_of(shard, TensorRegion{ShardExtent{1, 1, 2, 2}, ShardExtent{0, 9, 10, 10}}),
       StorageError::InvalidView{}},
      {"another shard", ShardView{LowShardId::from_index(8), shard.extents},
       StorageError::WrongShard{}},
  };
  for (const Case& c : cases) {
    // A fresh sink per case starts the event count at zero. It is declared before the guard that
    // installs it, so it is destroyed after the guard and outlives its installation.
    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    for (const auto& result :
         {view_byte_spans(shard, c.view), logical_view_byte_spans(shard, c.view)}) {
      if (c.error) {
        EXPECT_EQ(result, std::unexpected(*c.error)) << c.name;
      } else {
        EXPECT_TRUE(result.has_value()) << c.name;
      }
    }
    // Two listings run per case, and each validates the view for itself, so an invalid view leaves
    // two events. A view of another shard is refused without any event.
    const bool logged = c.error == StorageError(StorageError::InvalidView{});
    EXPECT_EQ(sink.events().size(), logged ? 2u : 0u) << c.name;
  }
}

// The view ends at 5 on a shard that ends at 4. The event has to show both extent lists, so that a
// reader of the log can see which bound was broken.
TEST(ViewSpans, InvalidViewEventCarriesTheShardAndBothExtentLists) {
  const LowShard shard = make_shard(StorageOrder::Linear, Precision::F16, box({{0, 4}}));
  const ShardView view = view_of(shard, box({{2, 5}}));
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  EXPECT_EQ(validate_view(shard, view), std::unexpected(StorageError(StorageError::InvalidView{})));
  const auto events = sink.events();
  // Stops the test unless there is exactly one event, since front() on an empty list is undefined.
  ASSERT_EQ(events.size(), 1u);
  const diag::Event& event = events.front();
  EXPECT_EQ(event.level, diag::Level::Error);
  EXPECT_EQ(event.target, "vyx_codegen::storage");
  EXPECT_EQ(event.message, "tensor view falls outside its storage shard");
  // Compared as a list, so the order of the fields counts as well as their text. The id and the
  // tile are the fixed values from the shard builder.
  const std::vector<diag::Field> fields = {
      {"shard", "LowShardId(7)"},
      {"tile", "3"},
      {"shape", debug_text(shard.tensor_type.shape)},
      {"layout", debug_text(shard.tensor_type.format.layout)},
      {"shard_extents", "[ShardExtent { axis: 0, start: 0, logical_end: 4, physical_end: 4 }]"},
      {"view_extents", "[ShardExtent { axis: 0, start: 2, logical_end: 5, physical_end: 5 }]"},
  };
  EXPECT_EQ(event.fields, fields);
}

}  // namespace
}  // namespace vyx::codegen
