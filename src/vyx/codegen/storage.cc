/*
 * Maps the elements of a tile's shard to byte offsets, maps physical indices back to coordinates,
 * and turns rectangular views into lists of byte spans. The forward path takes storage-local
 * coordinates, folds the axes outside the stored matrix into one row-major outer index, places the
 * row and column by the formula of the storage order, and scales the element index to bytes.
 * StorageOffsets does the shard-wide part of that work once and then answers many points. The span
 * builders validate the view, try shortcuts that find whole runs, and otherwise compute one offset
 * per element and merge neighbours. Bad input and overflow come back as a StorageError, while a
 * few internal preconditions are asserted.
 */
#include "vyx/codegen/storage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

using low::LowShard;
using low::ShardView;

constexpr std::string_view kTarget = "vyx_codegen::storage";

std::unexpected<StorageError> invalid_view() {
  return std::unexpected<StorageError>(StorageError::InvalidView{});
}
std::unexpected<StorageError> overflow() {
  return std::unexpected<StorageError>(StorageError::Overflow{});
}

// a × b + c in 32 bits.
std::optional<uint32_t> mul_add32(uint32_t a, uint32_t b, uint32_t c) {
  // An overflow in the product or in the sum comes back as nullopt, so callers need one test for
  // both steps.
  const auto product = checked_mul(a, b);
  if (!product)
    return std::nullopt;
  return checked_add(*product, c);
}

uint32_t element_bytes(const Precision& precision) {
  return static_cast<uint32_t>(precision.bytes());
}

// The reference points into the shard, so it must not outlive it.
const StorageOrder& order_of(const LowShard& shard) {
  return shard.tensor_type.format.layout.order;
}
const Precision& precision_of(const LowShard& shard) {
  return shard.tensor_type.format.precision;
}

// Storage widths of a region: physical_end − start per extent; a reversed extent is invalid.
StorageResult<std::vector<uint32_t>> region_widths(const TensorRegion& region) {
  std::vector<uint32_t> widths;
  widths.reserve(region.extents.size());
  for (const ShardExtent& extent : region.extents) {
    const std::optional<uint32_t> width = extent.physical_length();
    if (!width)
      return invalid_view();
    widths.push_back(*width);
  }
  return widths;
}

// The tensor axes that hold the rows and the columns of the stored matrix, rows first. They need
// not be the last two axes, and a layout error from the order is wrapped in a StorageError.
StorageResult<std::pair<std::size_t, std::size_t>> blocked_axes(const BlockedOrder& order,
                                                                std::size_t rank) {
  auto axes = order.physical_axes(rank);
  if (!axes)
    return std::unexpected(StorageError(axes.error()));
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>((*axes)[0]),
                                             static_cast<std::size_t>((*axes)[1])};
}

// outer × matrix size + matrix index, in 64 bits.
StorageResult<uint64_t> combine(uint64_t outer, uint64_t matrix_size, uint32_t matrix_index) {
  // With outer index 2, a matrix of 512 elements and matrix index 5 the result is 2 × 512 + 5 =
  // 1029; split_copy_index undoes this.
  const auto scaled = checked_mul_u64(outer, matrix_size);
  if (!scaled)
    return overflow();
  const auto sum = checked_add_u64(*scaled, matrix_index);
  if (!sum)
    return overflow();
  return *sum;
}

// `blocked_axes` of an index map, which needs a matrix: MatrixRank below rank 2.
StorageResult<std::pair<std::size_t, std::size_t>> blocked_matrix_axes(const BlockedOrder& order,
                                                                       std::size_t rank) {
  if (rank < 2)
    return std::unexpected(StorageError::MatrixRank{});
  return blocked_axes(order, rank);
}

// The index of a point of a Blocked storage from the row-major index `outer` of its axes
// outside the stored matrix, the matrix's widths and the point's place in it.
StorageResult<uint64_t> blocked_point_index(const BlockedOrder& order, const Precision& precision,
                                            uint64_t outer, uint32_t rows, uint32_t columns,
                                            uint32_t row, uint32_t column) {
  // This call also checks the row, the column and the block shape, so nothing is combined for a
  // point outside the matrix. The 64-bit product of two 32-bit widths below cannot overflow.
  const auto matrix = block_major_matrix_index(order, precision, rows, columns, row, column);
  if (!matrix)
    return std::unexpected(matrix.error());
  return combine(outer, uint64_t{rows} * columns, *matrix);
}

// Encodes every axis but the two matrix axes into the outer index. encode skips the coordinates of
// those two, so their range is first tested inside block_major_matrix_index.
StorageResult<uint64_t> blocked_index(const BlockedOrder& order, const Precision& precision,
                                      std::span<const uint32_t> widths,
                                      std::span<const uint32_t> coordinates) {
  const auto axes = blocked_matrix_axes(order, widths.size());
  if (!axes)
    return std::unexpected(axes.error());
  const auto [a, b] = *axes;
  const auto outer = FoldedAxes(widths, a, b).encode(coordinates);
  if (!outer)
    return std::unexpected(outer.error());
  return blocked_point_index(order, precision, *outer, widths[a], widths[b], coordinates[a],
                             coordinates[b]);
}

// The index of a point of a Native storage from the folded index `outer` of its `leading`
// axes, the widths of the matrix the last two axes form and the point's place in it.
StorageResult<uint64_t> native_point_index(NativeKernelOrder role, const Precision& precision,
                                           const FoldedAxes& leading, uint64_t outer,
                                           uint32_t rows, uint32_t columns, uint32_t row,
                                           uint32_t column) {
  const uint64_t matrix_size = uint64_t{rows} * columns;
  switch (role) {
    // The stored matrix is the transpose of the tensor's: the last axis supplies the rows of
    // right_matrix_index and the one before it the columns, so widths and coordinates are passed
    // swapped together.
    case NativeKernelOrder::TransposedRight: {
      const auto matrix = right_matrix_index(precision, columns, rows, column, row);
      if (!matrix)
        return std::unexpected(matrix.error());
      return combine(outer, matrix_size, *matrix);
    }
    case NativeKernelOrder::Left:
    case NativeKernelOrder::Output: {
      // The leading axes fold into the rows, so a row past its own axis would silently
      // address the next batch: check it before folding.
      if (row >= rows)
        return invalid_view();
      // The leading axes lengthen the matrix instead of repeating it. With one leading axis of
      // width 2 and 3 rows there are 6 folded rows, and row 2 of outer index 1 becomes folded row
      // 1 × 3 + 2 = 5. The matrix index is then already the whole index, so combine is not used.
      const auto folded_rows = leading.folded_rows(rows);
      if (!folded_rows)
        return overflow();
      const auto folded_row = FoldedAxes::fold_row(outer, rows, row);
      if (!folded_row)
        return overflow();
      const auto matrix =
          mpu_matrix_index(role, precision, *folded_rows, columns, *folded_row, column);
      if (!matrix)
        return std::unexpected(matrix.error());
      return uint64_t{*matrix};
    }
    // These orders keep one complete matrix per leading point, so the matrix index is shifted by
    // outer whole matrices.
    case NativeKernelOrder::TransposedLeft:
    case NativeKernelOrder::TransposedOutput: {
      const auto matrix = mpu_matrix_index(role, precision, rows, columns, row, column);
      if (!matrix)
        return std::unexpected(matrix.error());
      return combine(outer, matrix_size, *matrix);
    }
  }
  // Reached only when role holds a value outside the enumerators handled above, since every case
  // returns.
  return invalid_view();
}

StorageResult<uint64_t> native_index(NativeKernelOrder role, const Precision& precision,
                                     std::span<const uint32_t> widths,
                                     std::span<const uint32_t> coordinates) {
  const std::size_t rank = widths.size();
  if (rank < 2)
    return std::unexpected(StorageError::MatrixRank{});
  // The rank test above must come first: leading asserts at least two axes, and rank - 2 would
  // wrap below that.
  const FoldedAxes leading = FoldedAxes::leading(widths);
  const auto outer = leading.encode(coordinates);
  if (!outer)
    return std::unexpected(outer.error());
  return native_point_index(role, precision, leading, *outer, widths[rank - 2], widths[rank - 1],
                            coordinates[rank - 2], coordinates[rank - 1]);
}

// The byte offset of the element at physical index `index`; Overflow past 32 bits.
StorageResult<uint32_t> index_byte_offset(uint64_t index, const Precision& precision) {
  // Both the index and the byte offset must fit 32 bits. Index 2^30 passes the narrowing, but with
  // 4-byte elements its offset would be 2^32 and is refused.
  const auto index32 = checked_narrow_u32(index);
  if (!index32)
    return overflow();
  const auto offset = checked_mul(*index32, element_bytes(precision));
  if (!offset)
    return overflow();
  return *offset;
}

// Turns the (row, column) of a transposed matrix back into the caller's order.
std::pair<uint32_t, uint32_t> swapped(std::pair<uint32_t, uint32_t> pair) {
  return {pair.second, pair.first};
}

}  // namespace

// The last branch takes whatever the tests above it leave, so a new alternative needs its own
// branch here or it would be reported as a size overflow.
std::string StorageError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, WrongShard>) {
          return "view does not refer to the supplied shard";
        } else if constexpr (std::is_same_v<T, InvalidView>) {
          return "view extents are not a valid subset of the shard";
        } else if constexpr (std::is_same_v<T, MatrixRank>) {
          return "matrix storage requires a tensor of rank at least two";
        } else if constexpr (std::is_same_v<T, MpuBlock>) {
          return fmt::format("MPU {} storage dimensions are incompatible with its block shape",
                             debug_text(error.role));
        } else if constexpr (std::is_same_v<T, BlockMajorBlock>) {
          return fmt::format(
              "block-major {} storage dimensions are incompatible with its block shape",
              debug_text(error.order));
        } else if constexpr (std::is_same_v<T, Layout>) {
          // A layout error keeps its own message, so the wrapping does not hide the cause.
          return std::string(error.error.message());
        } else {
          return "tensor storage size overflowed";
        }
      },
      *this);
}

// Follows the same chain as message, with the same catch-all at the end: a new alternative without
// a branch would print as Overflow.
void debug_write(DebugOut& out, const StorageError& error) {
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, StorageError::WrongShard>) {
          out.write("WrongShard");
        } else if constexpr (std::is_same_v<T, StorageError::InvalidView>) {
          out.write("InvalidView");
        } else if constexpr (std::is_same_v<T, StorageError::MatrixRank>) {
          out.write("MatrixRank");
        } else if constexpr (std::is_same_v<T, StorageError::MpuBlock>) {
          DebugRecord(out, "MpuBlock").field("role", e.role);
        } else if constexpr (std::is_same_v<T, StorageError::BlockMajorBlock>) {
          DebugRecord(out, "BlockMajorBlock").field("order", e.order);
        } else if constexpr (std::is_same_v<T, StorageError::Layout>) {
          DebugTuple(out, "Layout").item(e.error);
        } else {
          out.write("Overflow");
        }
      },
      error);
}

// Permutes the four low bits of a column within its group of 16: bits c3 c2 c1 c0 land as c2 c1 c3
// c0. Column 5 (0101) goes to position 9 (1001), and positions 0 to 7 hold columns 0, 1, 8, 9, 2,
// 3, 10, 11. Higher bits are dropped, so callers pass the column modulo 16 and add the group
// themselves.
uint32_t output_column_position(uint32_t c) {
  return (((c >> 2) & 1) << 3) | (((c >> 1) & 1) << 2) | (((c >> 3) & 1) << 1) | (c & 1);
}

// Position bits p3 p2 p1 p0 hold column bits p1 p3 p2 p0.
uint32_t output_position_column(uint32_t p) {
  // The exact inverse of output_column_position: position 9 (1001) gives back column 5 (0101). The
  // two must change together, or coordinates decoded from an index no longer match the encoding.
  return (((p >> 1) & 1) << 3) | (((p >> 3) & 1) << 2) | (((p >> 2) & 1) << 1) | (p & 1);
}

// For elements of 1, 2 and 4 bytes the result times the element size is 32 bytes, and any width
// other than 1 or 2 gets 8. It is never zero, so the index maps divide by it without a test.
uint32_t mpu_micro_dimension(const Precision& precision) {
  switch (precision.bytes()) {
    case 1:
      return 32;
    case 2:
      return 16;
    default:
      return 8;
  }
}

// ---------------------------------------------------------------------------------------------
// The axes outside a stored matrix.

FoldedAxes::FoldedAxes(std::span<const uint32_t> widths, std::size_t skip_a, std::size_t skip_b)
    : widths_(widths), skip_a_(skip_a), skip_b_(skip_b) {}

// Both skipped positions are set to the rank, which no axis index reaches, so every axis folds.
FoldedAxes FoldedAxes::all(std::span<const uint32_t> widths) {
  return FoldedAxes(widths, widths.size(), widths.size());
}

// Skips the last two axes, the matrix. Below rank 2 the subtraction would wrap, so callers report
// MatrixRank before they get here.
FoldedAxes FoldedAxes::leading(std::span<const uint32_t> widths) {
  VYX_ASSERT(widths.size() >= 2, "a stored matrix takes the last two axes");
  return FoldedAxes(widths, widths.size() - 2, widths.size() - 1);
}

// Row-major folding, outermost axis first: widths 2, 3, 4 with coordinates 1, 2, 3 give 1, then 1
// × 3 + 2 = 5, then 5 × 4 + 3 = 23. With no folded axis the index is 0. Coordinates on skipped
// axes are not looked at, so the matrix formulas must check those.
StorageResult<uint64_t> FoldedAxes::encode(std::span<const uint32_t> coordinates) const {
  VYX_ASSERT(coordinates.size() == widths_.size(), "one coordinate per axis");
  uint64_t index = 0;
  for (std::size_t axis = 0; axis < widths_.size(); ++axis) {
    if (!folds(axis))
      continue;
    if (coordinates[axis] >= widths_[axis])
      return invalid_view();
    // Coordinates within their widths do not rule out overflow here, because the product of many
    // widths can pass 64 bits.
    const auto scaled = checked_mul_u64(index, widths_[axis]);
    if (!scaled)
      return overflow();
    const auto sum = checked_add_u64(*scaled, coordinates[axis]);
    if (!sum)
      return overflow();
    index = *sum;
  }
  return index;
}

// Peels the coordinates off innermost first: for widths 2, 3, 4, index 23 gives 3, then 5 gives 2,
// then 1 gives 1. What remains after the outermost axis is dropped, so the index must lie below
// the product of the folded widths. Entries of skipped axes keep their contents for the caller to
// fill in.
StorageResult<void> FoldedAxes::decode(uint64_t index, std::span<uint32_t> coordinates) const {
  VYX_ASSERT(coordinates.size() == widths_.size(), "one coordinate per axis");
  // A zero width holds no coordinate at all; refuse it rather than divide by it.
  for (std::size_t axis = 0; axis < widths_.size(); ++axis) {
    // Tested for all axes before the first write, so a refused decode leaves the coordinates
    // untouched.
    if (folds(axis) && widths_[axis] == 0)
      return invalid_view();
  }
  for (std::size_t axis = widths_.size(); axis-- > 0;) {
    if (!folds(axis))
      continue;
    coordinates[axis] = static_cast<uint32_t>(index % widths_[axis]);
    index /= widths_[axis];
  }
  return {};
}

// Gives the factor by which each coordinate counts in encode's result: widths 2, 3, 4 give 12, 4,
// 1 when all fold and 1, 0, 0 when the last two are skipped. The products are not checked, so the
// caller must already know that they fit, as StorageOffsets does from the shard's byte size.
void FoldedAxes::strides(std::span<uint64_t> strides) const {
  VYX_ASSERT(strides.size() == widths_.size(), "one stride per axis");
  uint64_t stride = 1;
  for (std::size_t axis = widths_.size(); axis-- > 0;) {
    if (!folds(axis)) {
      // A zero stride lets a caller sum over all axes without asking which ones fold; the matrix
      // axes then add nothing.
      strides[axis] = 0;
      continue;
    }
    strides[axis] = stride;
    stride *= widths_[axis];
  }
}

// The row count of the single tall matrix that the Left and Output orders store: 3 rows under
// leading widths 2 and 5 make 30. A zero width makes the result 0, which the inverse maps refuse
// later.
std::optional<uint32_t> FoldedAxes::folded_rows(uint32_t rows) const {
  uint32_t folded = rows;
  for (std::size_t axis = 0; axis < widths_.size(); ++axis) {
    if (!folds(axis))
      continue;
    const auto next = checked_mul(folded, widths_[axis]);
    if (!next)
      return std::nullopt;
    folded = *next;
  }
  return folded;
}

// Computes index × rows + row, but does not test that row lies below rows. The caller has to,
// since row 3 of a 3-row matrix at index 0 gives the same result as row 0 at index 1.
std::optional<uint32_t> FoldedAxes::fold_row(uint64_t index, uint32_t rows, uint32_t row) {
  const auto index32 = checked_narrow_u32(index);
  if (!index32)
    return std::nullopt;
  return mul_add32(*index32, rows, row);
}

// Reverses fold_row: with 3 rows, folded row 5 gives leading index 1, decoded into the
// coordinates, and returns row 2. Only the leading entries are written; the caller stores the
// returned row.
StorageResult<uint32_t> FoldedAxes::unfold_row(uint32_t folded_row, uint32_t rows,
                                               std::span<uint32_t> coordinates) const {
  VYX_ASSERT(rows != 0, "a folded matrix has rows");
  const auto decoded = decode(folded_row / rows, coordinates);
  if (!decoded)
    return std::unexpected(decoded.error());
  return folded_row % rows;
}

// ---------------------------------------------------------------------------------------------
// Forward index maps.

StorageResult<uint64_t> encode_row_major(std::span<const uint32_t> widths,
                                         std::span<const uint32_t> coordinates) {
  // A rank mismatch is an ordinary error at this entry, whereas encode asserts on it, so the test
  // has to come first.
  if (widths.size() != coordinates.size())
    return invalid_view();
  return FoldedAxes::all(widths).encode(coordinates);
}

StorageResult<void> decode_row_major(std::span<const uint32_t> widths, uint64_t linear,
                                     std::span<uint32_t> output) {
  // Turned into an error here for the same reason as in encode_row_major: decode would assert.
  if (widths.size() != output.size())
    return invalid_view();
  return FoldedAxes::all(widths).decode(linear, output);
}

// The index of one element inside one matrix, in elements. Left and Output are computed here; the
// transposed roles call back with rows and columns exchanged, one level deep at most.
StorageResult<uint32_t> mpu_matrix_index(NativeKernelOrder role, const Precision& precision,
                                         uint32_t rows, uint32_t columns, uint32_t row,
                                         uint32_t column) {
  if (row >= rows || column >= columns)
    return invalid_view();
  const uint32_t m = mpu_micro_dimension(precision);
  switch (role) {
    case NativeKernelOrder::Left: {
      if (columns % m != 0)
        return std::unexpected(StorageError::MpuBlock{NativeKernelOrder::Left});
      // (column div m) × rows × m + row × m + column mod m
      const auto panel_size = checked_mul(rows, m);
      if (!panel_size)
        return overflow();
      const auto in_panel = mul_add32(row, m, column % m);
      if (!in_panel)
        return overflow();
      // With m 8, 6 rows and 16 columns, row 5 and column 11 give a panel size of 48, a place in
      // the panel of 5 × 8 + 3 = 43, and the index 1 × 48 + 43 = 91.
      const auto index = mul_add32(column / m, *panel_size, *in_panel);
      if (!index)
        return overflow();
      return *index;
    }
    // Groups are 16 columns wide whatever the precision, and the columns inside a group are
    // permuted. With 6 rows, row 2 and column 21 fall in group 1 at position 9 (column 5 of the
    // group), so the index is 96 + 2 × 16 + 9 = 137.
    case NativeKernelOrder::Output: {
      if (columns % 16 != 0)
        return std::unexpected(StorageError::MpuBlock{NativeKernelOrder::Output});
      const auto group_size = checked_mul(rows, 16);
      if (!group_size)
        return overflow();
      const auto in_group = mul_add32(row, 16, output_column_position(column % 16));
      if (!in_group)
        return overflow();
      const auto index = mul_add32(column / 16, *group_size, *in_group);
      if (!index)
        return overflow();
      return *index;
    }
    // Sizes and coordinates are exchanged together, so the bounds tested above still hold in the
    // inner call. An MpuBlock error from there names Left or Output, not the transposed role.
    case NativeKernelOrder::TransposedLeft:
      return mpu_matrix_index(NativeKernelOrder::Left, precision, columns, rows, column, row);
    case NativeKernelOrder::TransposedOutput:
      return mpu_matrix_index(NativeKernelOrder::Output, precision, columns, rows, column, row);
    case NativeKernelOrder::TransposedRight:
      return right_matrix_index(precision, columns, rows, column, row);
  }
  return invalid_view();
}

// Here rows and columns are those of the stored matrix, so callers that hold a transposed one swap
// before calling. Rows must come in multiples of m and columns in multiples of 16; a breach of
// either is reported as InvalidView, just like a point out of range.
StorageResult<uint32_t> right_matrix_index(const Precision& precision, uint32_t rows,
                                           uint32_t columns, uint32_t row, uint32_t column) {
  const uint32_t m = mpu_micro_dimension(precision);
  if (row >= rows || column >= columns || rows % m != 0 || columns % 16 != 0)
    return invalid_view();
  // ((column div 16) × (rows div m) + row div m) × (m × 16) + (column mod 16) × m + row mod m
  const auto tile = mul_add32(column / 16, rows / m, row / m);
  if (!tile)
    return overflow();
  // With m 8, 16 rows and 32 columns, row 9 and column 18 fall in tile 1 × 2 + 1 = 3, so the index
  // is 3 × 128 + 2 × 8 + 1 = 401. The unchecked part is at most 15 × 32 + 31 = 511, so only the
  // outer steps need checking.
  const auto index = mul_add32(*tile, m * 16, (column % 16) * m + row % m);
  if (!index)
    return overflow();
  return *index;
}

// Blocks follow each other in row-major order, each block is cut into panels of m rows, and a
// panel is stored column by column. An element's index is therefore its panel times the panel size
// plus its place in the panel.
StorageResult<uint32_t> block_major_matrix_index(const BlockedOrder& order,
                                                 const Precision& precision, uint32_t rows,
                                                 uint32_t columns, uint32_t row, uint32_t column) {
  const uint32_t m = mpu_micro_dimension(precision);
  const uint32_t bh = order.block_shape[0];
  const uint32_t bw = order.block_shape[1];
  // The zero tests stand before the remainders because the condition is evaluated left to right
  // and stops at the first hit. A point out of range gets the same BlockMajorBlock error as a bad
  // block shape.
  if (row >= rows || column >= columns || bh == 0 || bw == 0 || rows % bh != 0 ||
      columns % bw != 0 || bh % m != 0)
    return std::unexpected(StorageError::BlockMajorBlock{order});
  // panel = ((row div bh) × (columns div bw) + column div bw) × (bh div m) + (row mod bh) div m
  const auto block = mul_add32(row / bh, columns / bw, column / bw);
  if (!block)
    return overflow();
  const auto panel = mul_add32(*block, bh / m, (row % bh) / m);
  if (!panel)
    return overflow();
  const auto panel_size = checked_mul(m, bw);
  if (!panel_size)
    return overflow();
  const auto in_panel = mul_add32(column % bw, m, row % m);
  if (!in_panel)
    return overflow();
  // With m 8, blocks of 16 × 32 and a matrix of 32 × 64, row 25 and column 35 fall in block 3,
  // panel 3 × 2 + 1 = 7, at place 3 × 8 + 1 = 25 of a 256-element panel: index 7 × 256 + 25 =
  // 1817.
  const auto index = mul_add32(*panel, *panel_size, *in_panel);
  if (!index)
    return overflow();
  return *index;
}

// Chooses the formula by storage order and returns an index in elements, not bytes. Coordinates
// are local to the storage, counted from 0 on each axis. An order that is neither linear nor
// blocked is taken to be native, so native() is dereferenced without a test.
StorageResult<uint64_t> physical_index_for(const StorageOrder& order, const Precision& precision,
                                           std::span<const uint32_t> widths,
                                           std::span<const uint32_t> coordinates) {
  if (widths.size() != coordinates.size())
    return invalid_view();
  if (is_linear(order))
    return encode_row_major(widths, coordinates);
  if (const BlockedOrder* blocked = order.blocked())
    return blocked_index(*blocked, precision, widths, coordinates);
  return native_index(*order.native(), precision, widths, coordinates);
}

// The widths are passed in so that a caller walking many elements computes them once. They must be
// the shard's own storage widths, padding included, not those of a view.
StorageResult<uint64_t> physical_index(const LowShard& shard, std::span<const uint32_t> widths,
                                       std::span<const uint32_t> coordinates) {
  return physical_index_for(order_of(shard), precision_of(shard), widths, coordinates);
}

// Takes whole-tensor coordinates and makes them local by subtracting the owner's start on each
// axis: in an extent from 10 to physical end 20, coordinate 13 becomes 3 of width 10.
StorageResult<uint32_t> physical_byte_offset(const StorageOrder& order, const Precision& precision,
                                             const TensorRegion& owner,
                                             std::span<const uint32_t> coordinates) {
  const std::size_t rank = coordinates.size();
  if (owner.extents.size() != rank)
    return invalid_view();
  // Widths and local coordinates of the usual ranks stay on the stack: copy planning and the
  // checks ask for millions of single offsets.
  constexpr std::size_t kStackRank = 8;
  // Left uninitialised on purpose of speed alone would not be enough: the loop below writes each
  // width and local coordinate in use before physical_index_for reads them.
  std::array<uint32_t, 2 * kStackRank> stack_scratch;
  std::vector<uint32_t> heap_scratch;
  // The minimum keeps first() within the array even for a large rank, in which case the span is
  // replaced by the heap buffer just below.
  std::span<uint32_t> scratch = std::span(stack_scratch).first(2 * std::min(rank, kStackRank));
  if (rank > kStackRank) {
    heap_scratch.resize(2 * rank);
    scratch = heap_scratch;
  }
  // The scratch span holds exactly twice the rank, so the widths in its first half and the local
  // coordinates in its second do not overlap.
  const std::span<uint32_t> widths = scratch.first(rank);
  const std::span<uint32_t> local = scratch.last(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const ShardExtent& extent = owner.extents[axis];
    const std::optional<uint32_t> width = extent.physical_length();
    // The bounds are tested before the subtraction below, which would wrap for a coordinate ahead
    // of the start.
    if (!width || coordinates[axis] < extent.start || coordinates[axis] >= extent.physical_end)
      return invalid_view();
    local[axis] = coordinates[axis] - extent.start;
    widths[axis] = *width;
  }
  const auto index = physical_index_for(order, precision, widths, local);
  if (!index)
    return std::unexpected(index.error());
  return index_byte_offset(*index, precision);
}

// Prepares the strides and matrix axes once, provided that every offset is known to fit and the
// order accepts the widths. Each early return leaves before strided_ is set; byte_offset then goes
// through physical_byte_offset for each point, and that reports the error.
StorageOffsets::StorageOffsets(const StorageOrder& order, const Precision& precision,
                               const TensorRegion& owner)
    : order_(order), precision_(precision), owner_(owner) {
  const std::size_t rank = owner.extents.size();
  // Every index lies below the element count, so within 32-bit byte offsets no step of the
  // index overflows. A reversed extent holds no point; `physical_byte_offset` says so.
  const auto bytes = physical_shard_bytes(owner, precision);
  if (!bytes || *bytes == 0 || !checked_narrow_u32(*bytes))
    return;
  // The dereference relies on the size computation above, which fails for a reversed extent, so
  // every length here has a value.
  for (const ShardExtent& extent : owner.extents)
    widths_.push_back(*extent.physical_length());
  // What an order asks of the widths (a rank, whole blocks) does not depend on the point: the
  // origin is answered exactly when every point is.
  const Numbers origin(rank, 0);
  if (!physical_index_for(order, precision, widths_, origin))
    return;
  if (const BlockedOrder* blocked = order.blocked()) {
    // The rank needs no test of its own: the query for the origin has already refused a blocked
    // order below rank 2. The same query keeps rank - 2 from wrapping in the native branch.
    const auto axes = blocked_axes(*blocked, rank);
    if (!axes)
      return;
    std::tie(row_axis_, column_axis_) = *axes;
  } else if (!is_linear(order)) {
    row_axis_ = rank - 2;
    column_axis_ = rank - 1;
  }
  strides_.assign(rank, 0);
  // A linear order has no matrix, so all its axes get a stride and the row and column axes are not
  // used.
  const FoldedAxes outer = is_linear(order) ? FoldedAxes::all(widths_)
                                            : FoldedAxes(widths_, row_axis_, column_axis_);
  outer.strides(strides_);
  // Set last, so that a true flag means widths, axes and strides are all in place.
  strided_ = true;
}

// Both paths accept the same points; the strided one merely avoids recomputing widths and outer
// products for each call.
StorageResult<uint32_t> StorageOffsets::byte_offset(std::span<const uint32_t> coordinates) const {
  if (!strided_)
    return physical_byte_offset(order_, precision_, owner_, coordinates);
  return strided_byte_offset(coordinates);
}

// Sums the outer index from the strides, then adds the row and column by the same point functions
// that the one-off path uses. The two paths therefore share their matrix formulas and cannot drift
// apart there.
StorageResult<uint32_t> StorageOffsets::strided_byte_offset(
    std::span<const uint32_t> coordinates) const {
  const std::size_t rank = widths_.size();
  if (coordinates.size() != rank)
    return invalid_view();
  // The same test as `physical_byte_offset`: a coordinate in the padding is inside.
  uint64_t outer = 0;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const ShardExtent& extent = owner_.extents[axis];
    if (coordinates[axis] < extent.start || coordinates[axis] >= extent.physical_end)
      return invalid_view();
    // The plain 64-bit sum cannot overflow: the constructor accepted only owners whose total byte
    // size fits 32 bits, and each point's outer index lies below the element count. Matrix axes
    // have stride 0 and add nothing.
    outer += uint64_t{coordinates[axis] - extent.start} * strides_[axis];
  }
  // With every axis folded, the sum is already the complete element index.
  if (is_linear(order_))
    return index_byte_offset(outer, precision_);
  const uint32_t rows = widths_[row_axis_];
  const uint32_t columns = widths_[column_axis_];
  const uint32_t row = coordinates[row_axis_] - owner_.extents[row_axis_].start;
  const uint32_t column = coordinates[column_axis_] - owner_.extents[column_axis_].start;
  // The native call also needs the leading widths, because the Left and Output orders must know
  // the total of folded rows; the other roles use only the outer index.
  const auto index =
      order_.blocked() != nullptr
          ? blocked_point_index(*order_.blocked(), precision_, outer, rows, columns, row, column)
          : native_point_index(*order_.native(), precision_, FoldedAxes::leading(widths_),
                               outer, rows, columns, row, column);
  if (!index)
    return std::unexpected(index.error());
  return index_byte_offset(*index, precision_);
}

// The size of the whole storage, padding included, limited to 32 bits. A reversed extent is
// reported as InvalidView and any other failure as Overflow.
StorageResult<uint32_t> shard_storage_bytes(const LowShard& shard) {
  const auto bytes = physical_shard_bytes(shard.extents, precision_of(shard));
  if (!bytes)
    return bytes.error() == ShardSizeFault::ReversedExtent ? invalid_view() : overflow();
  const auto bytes32 = checked_narrow_u32(*bytes);
  if (!bytes32)
    return overflow();
  return *bytes32;
}

// ---------------------------------------------------------------------------------------------
// Inverse maps. Every divisor that a zero-sized storage would make zero is refused as
// InvalidView: an empty storage has no element for an index to name.

StorageResult<std::pair<uint32_t, uint32_t>> mpu_matrix_coordinates(NativeKernelOrder role,
                                                                    const Precision& precision,
                                                                    uint32_t rows, uint32_t columns,
                                                                    uint32_t linear) {
  // The inverse of mpu_matrix_index, returning (row, column). The index is not compared with the
  // matrix size, so the caller must pass one below rows × columns.
  const uint32_t m = mpu_micro_dimension(precision);
  switch (role) {
    case NativeKernelOrder::Left: {
      if (columns % m != 0)
        return std::unexpected(StorageError::MpuBlock{NativeKernelOrder::Left});
      const auto panel_size = checked_mul(rows, m);
      if (!panel_size)
        return overflow();
      // As m is never zero, this happens only for zero rows, and it protects the divisions that
      // follow.
      if (*panel_size == 0)
        return invalid_view();
      const uint32_t within = linear % *panel_size;
      // With m 8, 6 rows and 16 columns, index 91 lies in panel 1 at place 43, which gives column
      // 1 × 8 + 3 = 11 here and row 43 / 8 = 5 below.
      const auto column = mul_add32(linear / *panel_size, m, within % m);
      if (!column)
        return overflow();
      return std::pair{within / m, *column};
    }
    case NativeKernelOrder::Output: {
      if (columns % 16 != 0)
        return std::unexpected(StorageError::MpuBlock{NativeKernelOrder::Output});
      const auto group_size = checked_mul(rows, 16);
      if (!group_size)
        return overflow();
      if (*group_size == 0)
        return invalid_view();
      const uint32_t within = linear % *group_size;
      // With 6 rows, index 137 lies in group 1 at place 41, so the position is 9, the column 16 +
      // 5 = 21, and the row 41 / 16 = 2.
      const auto column = mul_add32(linear / *group_size, 16, output_position_column(within % 16));
      if (!column)
        return overflow();
      return std::pair{within / 16, *column};
    }
    case NativeKernelOrder::TransposedLeft: {
      // Decodes the exchanged matrix and swaps the resulting pair, mirroring how mpu_matrix_index
      // exchanged both sizes and coordinates.
      const auto pair =
          mpu_matrix_coordinates(NativeKernelOrder::Left, precision, columns, rows, linear);
      if (!pair)
        return std::unexpected(pair.error());
      return swapped(*pair);
    }
    case NativeKernelOrder::TransposedOutput: {
      const auto pair =
          mpu_matrix_coordinates(NativeKernelOrder::Output, precision, columns, rows, linear);
      if (!pair)
        return std::unexpected(pair.error());
      return swapped(*pair);
    }
    case NativeKernelOrder::TransposedRight: {
      const auto pair = right_matrix_coordinates(precision, columns, rows, linear);
      if (!pair)
        return std::unexpected(pair.error());
      return swapped(*pair);
    }
  }
  return invalid_view();
}

// The inverse of right_matrix_index. Zero rows pass the multiple-of-m test, so they are refused
// separately: row_groups would be 0 and is a divisor below.
StorageResult<std::pair<uint32_t, uint32_t>> right_matrix_coordinates(const Precision& precision,
                                                                      uint32_t rows,
                                                                      uint32_t columns,
                                                                      uint32_t linear) {
  const uint32_t m = mpu_micro_dimension(precision);
  if (rows % m != 0 || columns % 16 != 0 || rows == 0)
    return invalid_view();
  const uint32_t tile = linear / (m * 16);
  const uint32_t within = linear % (m * 16);
  const uint32_t row_groups = rows / m;
  // Tiles run down the rows first, so the remainder by row_groups gives the row group and the
  // quotient the column group. With m 8 and 16 rows, index 401 is tile 3 at place 17: row 1 × 8 +
  // 1 = 9, column 1 × 16 + 2 = 18.
  const auto row = mul_add32(tile % row_groups, m, within % m);
  const auto column = mul_add32(tile / row_groups, 16, within / m);
  if (!row || !column)
    return overflow();
  return std::pair{*row, *column};
}

// The inverse of block_major_matrix_index, peeling off first the place in the panel, then the
// panel in its block row, then the block row.
StorageResult<std::pair<uint32_t, uint32_t>> block_major_matrix_coordinates(
    const BlockedOrder& order, const Precision& precision, uint32_t rows, uint32_t columns,
    uint32_t linear) {
  const uint32_t m = mpu_micro_dimension(precision);
  const uint32_t bh = order.block_shape[0];
  const uint32_t bw = order.block_shape[1];
  if (bh == 0 || bw == 0 || rows % bh != 0 || columns % bw != 0 || bh % m != 0)
    return std::unexpected(StorageError::BlockMajorBlock{order});
  // bh is a non-zero multiple of m, so only zero columns leave no panel to divide by.
  if (columns == 0)
    return invalid_view();
  const uint32_t panel_size = bw * m;  // at most 65535 × 32
  const uint32_t panel = linear / panel_size;
  const uint32_t within = linear % panel_size;
  const uint32_t panels_per_block = bh / m;
  const auto panels_per_block_row_or = checked_mul(columns / bw, panels_per_block);
  if (!panels_per_block_row_or)
    return overflow();
  const uint32_t panels_per_block_row = *panels_per_block_row_or;
  // With m 8, blocks of 16 × 32 and 64 columns there are 4 panels per block row. Index 1817 is
  // panel 7 at place 25, so in_row is 3: row 16 + 1 × 8 + 1 = 25 and column 1 × 32 + 3 = 35.
  const uint32_t in_row = panel % panels_per_block_row;
  const auto row_base = checked_mul(panel / panels_per_block_row, bh);
  if (!row_base)
    return overflow();
  // The unchecked sum stays below bh, because panels_per_block × m equals bh; only adding the
  // block row's base can overflow.
  const auto row = checked_add(*row_base, (in_row % panels_per_block) * m + within % m);
  const auto column = mul_add32(in_row / panels_per_block, bw, within / m);
  if (!row || !column)
    return overflow();
  return std::pair{*row, *column};
}

namespace {

// Splits the physical index of a storage that keeps one matrix of rows × columns per folded
// index of `outer`: decodes the folded axes into `coordinates` and returns the index within the
// matrix.
StorageResult<uint32_t> split_copy_index(const FoldedAxes& outer, uint32_t rows, uint32_t columns,
                                         uint64_t physical, std::span<uint32_t> coordinates) {
  // Reverses combine: with a matrix of 512 elements, index 1029 gives outer index 2 and matrix
  // index 5.
  const uint64_t matrix = uint64_t{rows} * columns;
  if (matrix == 0)
    return invalid_view();
  const auto decoded = outer.decode(physical / matrix, coordinates);
  if (!decoded)
    return std::unexpected(decoded.error());
  // The remainder can still pass 32 bits when the matrix itself holds more than 2^32 elements.
  const auto within = checked_narrow_u32(physical % matrix);
  if (!within)
    return overflow();
  return *within;
}

// `physical_coordinates` of a Blocked storage, into `coordinates`.
StorageResult<void> blocked_coordinates(const BlockedOrder& order, const Precision& precision,
                                        std::span<const uint32_t> widths, uint64_t physical,
                                        std::span<uint32_t> coordinates) {
  const auto axes = blocked_matrix_axes(order, widths.size());
  if (!axes)
    return std::unexpected(axes.error());
  const auto [a, b] = *axes;
  // Fills every coordinate except a and b, which the folded axes skip; those two are written at
  // the end from the decoded matrix.
  const auto within =
      split_copy_index(FoldedAxes(widths, a, b), widths[a], widths[b], physical, coordinates);
  if (!within)
    return std::unexpected(within.error());
  const auto pair = block_major_matrix_coordinates(order, precision, widths[a], widths[b], *within);
  if (!pair)
    return std::unexpected(pair.error());
  coordinates[a] = pair->first;
  coordinates[b] = pair->second;
  return {};
}

// `physical_coordinates` of a Native storage, into `coordinates`. The Left and Output orders
// fold the leading axes into the matrix rows; the others keep one matrix per leading point.
StorageResult<void> native_coordinates(NativeKernelOrder role, const Precision& precision,
                                       std::span<const uint32_t> widths, uint64_t physical,
                                       std::span<uint32_t> coordinates) {
  const std::size_t rank = widths.size();
  if (rank < 2)
    return std::unexpected(StorageError::MatrixRank{});
  const uint32_t rows = widths[rank - 2];
  const uint32_t columns = widths[rank - 1];
  const FoldedAxes leading = FoldedAxes::leading(widths);
  StorageResult<std::pair<uint32_t, uint32_t>> pair;
  if (role == NativeKernelOrder::Left || role == NativeKernelOrder::Output) {
    const auto folded_rows = leading.folded_rows(rows);
    // An overflow of the folded row count and an index past 32 bits both end as nullopt here, so
    // the single test below covers the two.
    const auto physical32 = folded_rows ? checked_narrow_u32(physical) : std::nullopt;
    if (!physical32)
      return overflow();
    // A folded row count of zero is refused inside this call, which is what makes the division by
    // rows in unfold_row legal.
    pair = mpu_matrix_coordinates(role, precision, *folded_rows, columns, *physical32);
    if (!pair)
      return std::unexpected(pair.error());
    // folded_rows is non-zero here, so rows is too.
    const auto row = leading.unfold_row(pair->first, rows, coordinates);
    if (!row)
      return std::unexpected(row.error());
    // The decoded row counted through all leading points; replace it by the row within its own
    // matrix, as the leading coordinates are already stored.
    pair->first = *row;
  } else {
    const auto within = split_copy_index(leading, rows, columns, physical, coordinates);
    if (!within)
      return std::unexpected(within.error());
    pair = mpu_matrix_coordinates(role, precision, rows, columns, *within);
    if (!pair)
      return std::unexpected(pair.error());
  }
  coordinates[rank - 2] = pair->first;
  coordinates[rank - 1] = pair->second;
  return {};
}

}  // namespace

// The inverse of physical_index. The coordinates returned are local to the storage, so the shard's
// starts must be added to get whole-tensor ones. The widths have to be those the index was built
// with.
StorageResult<std::vector<uint32_t>> physical_coordinates(const LowShard& shard,
                                                          std::span<const uint32_t> widths,
                                                          uint64_t physical) {
  const StorageOrder& order = order_of(shard);
  std::vector<uint32_t> coordinates(widths.size(), 0);
  StorageResult<void> decoded;
  if (is_linear(order))
    decoded = decode_row_major(widths, physical, coordinates);
  else if (const BlockedOrder* blocked = order.blocked())
    decoded = blocked_coordinates(*blocked, precision_of(shard), widths, physical, coordinates);
  else
    decoded = native_coordinates(*order.native(), precision_of(shard), widths, physical,
                                 coordinates);
  if (!decoded)
    return std::unexpected(decoded.error());
  return coordinates;
}

// ---------------------------------------------------------------------------------------------
// View byte spans.

bool view_fits_shard(const LowShard& shard, const ShardView& view) {
  const auto& shard_extents = shard.extents.extents;
  const auto& view_extents = view.extents.extents;
  // The ranks are compared first, and the loop runs only while the view is still valid, so the
  // shorter list is never indexed past its end.
  bool valid = shard_extents.size() == view_extents.size();
  for (std::size_t axis = 0; valid && axis < shard_extents.size(); ++axis) {
    const ShardExtent& s = shard_extents[axis];
    const ShardExtent& v = view_extents[axis];
    // One chain checks order and containment together, so a reversed view fails too. In a shard
    // from 0 to physical end 8, a view 2 to 6 padded to 8 fits and one padded to 9 does not. The
    // view's logical end is held only to the shard's physical end, not to its logical end.
    valid = s.axis == v.axis && s.start <= v.start && v.start <= v.logical_end &&
            v.logical_end <= v.physical_end && v.physical_end <= s.physical_end;
  }
  return valid;
}

// The shard identity is tested first, since extents compared with a different shard would mean
// nothing. Only a view that does not fit is logged; a wrong shard is returned without a
// diagnostic.
StorageResult<void> validate_view(const LowShard& shard, const ShardView& view) {
  if (view.shard != shard.id)
    return std::unexpected(StorageError::WrongShard{});
  const auto& shard_extents = shard.extents.extents;
  const auto& view_extents = view.extents.extents;
  if (view_fits_shard(shard, view))
    return {};
  diag::error(
      kTarget, "tensor view falls outside its storage shard", diag::field("shard", shard.id),
      diag::field("tile", shard.tile), diag::field("shape", shard.tensor_type.shape),
      diag::field("layout", shard.tensor_type.format.layout),
      diag::field("shard_extents", shard_extents), diag::field("view_extents", view_extents));
  return invalid_view();
}

namespace {

// The element walk keeps and sorts one offset per element, so it refuses large views before
// allocating. With elements of at most 4 bytes, every view it accepts fits 32-bit offsets.
static_assert(kMaxListedViewElements * 4 <= std::numeric_limits<uint32_t>::max());

// Appends one element's bytes, growing the last span when the element directly follows it.
StorageResult<void> append_bytes(std::vector<ByteSpan>& spans, uint32_t offset, uint32_t bytes) {
  // Only the last span is considered, so the outcome depends on the order of the calls: sorted
  // offsets merge fully, others keep their sequence. After a span of 4 bytes at 0, an element of 4
  // bytes at 4 grows it to 8, and one at 12 starts a new span.
  if (!spans.empty()) {
    ByteSpan& last = spans.back();
    const auto end = checked_add(last.offset, last.bytes);
    // An end past 32 bits cannot equal any offset, so it simply leads to a new span.
    if (end && *end == offset) {
      const auto grown = checked_add(last.bytes, bytes);
      if (!grown)
        return overflow();
      last.bytes = *grown;
      return {};
    }
  }
  spans.push_back(ByteSpan{offset, bytes});
  return {};
}

// Byte offsets of the view's elements in its own row-major order.
StorageResult<std::vector<uint32_t>> view_element_offsets(const LowShard& shard,
                                                          const ShardView& view) {
  // The view must have passed validate_view: the code below indexes both extent lists by the same
  // rank and subtracts the shard's starts from the view's.
  const auto shard_widths = region_widths(shard.extents);
  if (!shard_widths)
    return std::unexpected(shard_widths.error());
  const auto counts = region_widths(view.extents);
  if (!counts)
    return std::unexpected(counts.error());
  const auto elements = physical_shard_elements(view.extents.extents);
  // Tested before the reservation below, so a huge view fails with Overflow instead of asking for
  // the memory.
  if (!elements || *elements > kMaxListedViewElements)
    return overflow();
  const std::size_t rank = counts->size();
  const uint32_t bytes = element_bytes(precision_of(shard));
  std::vector<uint32_t> offsets;
  offsets.reserve(static_cast<std::size_t>(*elements));

  // Storage-local coordinates of the view's elements, stepped through in row-major order (the
  // last axis fastest) instead of decoding every position.
  std::vector<uint32_t> origin(rank, 0);
  // The subtraction moves the view's start into the shard's storage. A view starting at 12 in a
  // shard starting at 10 has origin 2.
  for (std::size_t axis = 0; axis < rank; ++axis)
    origin[axis] = view.extents.extents[axis].start - shard.extents.extents[axis].start;
  std::vector<uint32_t> coordinates = origin;
  for (uint64_t position = 0; position < *elements; ++position) {
    // The first element is the origin itself, so stepping begins with the second. An axis that
    // reaches its count returns to its origin and carries into the next one out: counts 2 and 3
    // give (0,0), (0,1), (0,2), (1,0) relative to the origin. An empty view never enters the loop.
    if (position != 0) {
      for (std::size_t axis = rank; axis-- > 0;) {
        if (++coordinates[axis] - origin[axis] < (*counts)[axis])
          break;
        coordinates[axis] = origin[axis];
      }
    }
    const auto index = physical_index(shard, *shard_widths, coordinates);
    if (!index)
      return std::unexpected(index.error());
    const auto index32 = checked_narrow_u32(*index);
    if (!index32)
      return overflow();
    const auto offset = checked_mul(*index32, bytes);
    if (!offset)
      return overflow();
    offsets.push_back(*offset);
  }
  return offsets;
}

}  // namespace

namespace {

// Where a view of whole block rows lies in a block-major matrix stored on the last two axes,
// in storage-local elements, and the blocks it is cut in.
struct PanelView {
  // The order's row block.
  uint32_t row_block = 0;
  // The tiling's column block, a whole number of the order's.
  uint32_t column_block = 0;
  // Storage widths of the shard's last two axes, padding included; the "inner" one is the second
  // to last and holds the matrix rows.
  uint32_t shard_inner = 0;
  uint32_t shard_columns = 0;
  // Distance from the shard's start to the view's start on the same two axes.
  uint32_t inner_start = 0;
  uint32_t column_start = 0;
  // Storage widths of the view on those axes, padding included.
  uint32_t view_inner = 0;
  uint32_t view_columns = 0;
};

// The matrix widths and view offsets of the last two axes; none when an extent is reversed.
std::optional<PanelView> panel_extents(std::span<const ShardExtent> shard_extents,
                                       std::span<const ShardExtent> view_extents) {
  // Needs at least two axes and the same rank on both sides, which whole_block_row_panel tests
  // beforehand. The block sizes stay 0 here and are filled in by that caller.
  const std::size_t rank = shard_extents.size();
  const ShardExtent& shard_inner = shard_extents[rank - 2];
  const ShardExtent& shard_column = shard_extents[rank - 1];
  const ShardExtent& view_inner = view_extents[rank - 2];
  const ShardExtent& view_column = view_extents[rank - 1];
  const std::optional<uint32_t> shard_inner_length = shard_inner.physical_length();
  const std::optional<uint32_t> shard_column_length = shard_column.physical_length();
  const std::optional<uint32_t> view_inner_length = view_inner.physical_length();
  const std::optional<uint32_t> view_column_length = view_column.physical_length();
  if (!shard_inner_length || !shard_column_length || !view_inner_length || !view_column_length)
    return std::nullopt;
  PanelView panel;
  panel.shard_inner = *shard_inner_length;
  panel.shard_columns = *shard_column_length;
  // These are unsigned differences, so the view must not start ahead of the shard on either axis.
  panel.inner_start = view_inner.start - shard_inner.start;
  panel.column_start = view_column.start - shard_column.start;
  panel.view_inner = *view_inner_length;
  panel.view_columns = *view_column_length;
  return panel;
}

// Whether the blocks are valid (as the general path requires), the tiling's column block holds
// whole blocks, and the view is exactly one block row of whole column blocks: otherwise the
// shortcut's spans would not be the view's bytes.
bool is_whole_block_row(const PanelView& panel, uint32_t order_column_block, uint32_t m) {
  // Zero and multiple tests come before the remainders that divide by the two block sizes.
  const uint32_t row_block = panel.row_block;
  const uint32_t column_block = panel.column_block;
  if (column_block == 0 || column_block % 16 != 0 || row_block == 0 || row_block % m != 0 ||
      order_column_block == 0 || column_block % order_column_block != 0)
    return false;
  // With a row block of 16 and a column block of 32 in a 64 × 128 matrix, a view of rows 16 to 32
  // and columns 32 to 96 qualifies. Rows 8 to 24 would not, as they cut through two block rows and
  // so through separate runs.
  return panel.shard_inner % row_block == 0 && panel.shard_columns % column_block == 0 &&
         panel.view_inner == row_block && panel.view_columns % column_block == 0 &&
         panel.view_columns != 0 && panel.inner_start % row_block == 0 &&
         panel.column_start % column_block == 0;
}

// The panel of a view of one whole block row of a block-major matrix on the last two axes,
// rows first, whole on every other axis; none when the shortcut does not apply.
StorageResult<std::optional<PanelView>> whole_block_row_panel(const LowShard& shard,
                                                              const ShardView& view) {
  // An empty optional means that the shortcut does not apply and the general path should decide;
  // an error is kept for a layout that cannot name its matrix axes.
  const auto& shard_extents = shard.extents.extents;
  const auto& view_extents = view.extents.extents;
  const std::size_t rank = shard_extents.size();
  const BlockedOrder* order = order_of(shard).blocked();
  if (rank < 2 || order == nullptr || view_extents.size() != rank)
    return std::nullopt;
  const auto axes = blocked_axes(*order, rank);
  if (!axes)
    return std::unexpected(axes.error());
  // Only a matrix on the last two axes, rows first, stores one block row as one run per copy
  // of the leading axes; other placements take the general path.
  if (axes->first != rank - 2 || axes->second != rank - 1)
    return std::nullopt;
  // The leading extents must match in full, so that the view takes its block row from every copy
  // of the matrix. The rank test above makes end() - 2 valid.
  if (!std::equal(shard_extents.begin(), shard_extents.end() - 2, view_extents.begin()))
    return std::nullopt;
  auto panel = panel_extents(shard_extents, view_extents);
  if (!panel)
    return std::nullopt;
  const TensorAxis& column_tensor_axis = order->axes[order->permutation[1]];
  // The column block comes from the layout's tiling, not from the order, and may span several of
  // the order's blocks. Without a tiling on that axis there is nothing to cut by.
  const AxisTiling* tiling =
      shard.tensor_type.format.layout.tiling.first_axis_tiling(column_tensor_axis);
  if (tiling == nullptr)
    return std::nullopt;
  panel->row_block = order->block_shape[0];
  panel->column_block = tiling->block_size;
  const uint32_t m = mpu_micro_dimension(precision_of(shard));
  if (!is_whole_block_row(*panel, order->block_shape[1], m))
    return std::nullopt;
  return panel;
}

// One copy of the matrix per point of the leading axes: how many, none for an empty shard.
StorageResult<std::optional<uint32_t>> matrix_copies(std::span<const ShardExtent> shard_extents) {
  // Counts the points of all axes but the last two, so the caller must guarantee rank 2 or more.
  const auto counted = physical_shard_elements(shard_extents.first(shard_extents.size() - 2));
  if (counted == uint64_t{0})
    return std::nullopt;  // an empty shard has no bytes to list
  // A count that failed is unequal to 0 above and ends here as an overflow, together with one too
  // large for 32 bits.
  const auto copies = counted ? checked_narrow_u32(*counted) : std::nullopt;
  if (!copies)
    return overflow();
  return copies;
}

// The block row's span in each copy of the matrix.
StorageResult<std::vector<ByteSpan>> panel_copy_spans(const PanelView& panel, uint32_t copies,
                                                      uint32_t bytes) {
  const uint32_t row_block = panel.row_block;
  const uint32_t column_block = panel.column_block;
  // Blocks of one block row are contiguous, so the view is one run that starts at this block. In a
  // 64 × 128 matrix with blocks of 16 × 32, a view at row 16 and column 32 starts at block 1 × 4 +
  // 1 = 5.
  const auto first_panel = mul_add32(panel.inner_start / row_block,
                                     panel.shard_columns / column_block,
                                     panel.column_start / column_block);
  const auto panel_elements = checked_mul(row_block, column_block);
  const auto span_elements = checked_mul(row_block, panel.view_columns);
  const auto matrix_elements = checked_mul(panel.shard_inner, panel.shard_columns);
  if (!first_panel || !panel_elements || !span_elements || !matrix_elements)
    return overflow();
  const auto panel_bytes = checked_mul(*panel_elements, bytes);
  const auto span_bytes = checked_mul(*span_elements, bytes);
  const auto matrix_bytes = checked_mul(*matrix_elements, bytes);
  if (!panel_bytes || !span_bytes || !matrix_bytes)
    return overflow();
  // Continuing with 4-byte elements, a block takes 2048 bytes, so the base is 10240. A view 64
  // columns wide spans 16 × 64 × 4 = 4096 bytes, and the next copy's span starts 32768 bytes on,
  // at 43008.
  const auto base = checked_mul(*first_panel, *panel_bytes);
  // Checked before reserving a span per copy: the last copy's offset is the largest, and since
  // a matrix holds at least one 512-byte block, copies whose offsets fit number at most 2^23.
  const auto last_offset = base ? mul_add32(copies - 1, *matrix_bytes, *base) : std::nullopt;
  if (!last_offset)
    return overflow();

  std::vector<ByteSpan> spans;
  spans.reserve(copies);
  for (uint32_t copy = 0; copy < copies; ++copy) {
    const auto offset = mul_add32(copy, *matrix_bytes, *base);
    if (!offset)
      return overflow();
    // When the block row fills the whole matrix, the spans of successive copies touch and merge
    // into one.
    const auto appended = append_bytes(spans, *offset, *span_bytes);
    if (!appended)
      return std::unexpected(appended.error());
  }
  return spans;
}

}  // namespace

StorageResult<std::optional<std::vector<ByteSpan>>> block_major_panel_spans(const LowShard& shard,
                                                                            const ShardView& view) {
  using Spans = std::optional<std::vector<ByteSpan>>;
  // Three outcomes must stay apart: an error, no shortcut, and a list of spans. An empty shard
  // also answers with no shortcut, leaving the general path to deal with it.
  const auto panel = whole_block_row_panel(shard, view);
  if (!panel)
    return std::unexpected(panel.error());
  if (!*panel)
    return Spans{};
  const auto copies = matrix_copies(shard.extents.extents);
  if (!copies)
    return std::unexpected(copies.error());
  if (!*copies)
    return Spans{};
  auto spans = panel_copy_spans(**panel, **copies, element_bytes(precision_of(shard)));
  if (!spans)
    return std::unexpected(spans.error());
  return Spans{std::move(*spans)};
}

namespace {

// The view's bytes from one offset per element, sorted and merged.
StorageResult<std::vector<ByteSpan>> walked_view_byte_spans(const LowShard& shard,
                                                            const ShardView& view) {
  auto offsets = view_element_offsets(shard, view);
  if (!offsets)
    return std::unexpected(offsets.error());
  // append_bytes merges with the last span only, so without sorting neighbouring elements visited
  // at different times would stay in separate spans.
  std::ranges::sort(*offsets);
  const uint32_t bytes = element_bytes(precision_of(shard));
  std::vector<ByteSpan> spans;
  for (const uint32_t offset : *offsets) {
    const auto appended = append_bytes(spans, offset, bytes);
    if (!appended)
      return std::unexpected(appended.error());
  }
  return spans;
}

// The view's bytes from one offset per element, in the view's order.
StorageResult<std::vector<ByteSpan>> walked_logical_view_byte_spans(const LowShard& shard,
                                                                    const ShardView& view) {
  // The offsets stay unsorted because their sequence is the result: position in the list follows
  // the view's row-major order. Offsets 0, 4, 16, 8 of 4-byte elements give (0, 8), (16, 4), (8,
  // 4), where the sorted walk gives (0, 12), (16, 4).
  const auto offsets = view_element_offsets(shard, view);
  if (!offsets)
    return std::unexpected(offsets.error());
  const uint32_t bytes = element_bytes(precision_of(shard));
  std::vector<ByteSpan> spans;
  for (const uint32_t offset : *offsets) {
    const auto appended = append_bytes(spans, offset, bytes);
    if (!appended)
      return std::unexpected(appended.error());
  }
  return spans;
}

}  // namespace

// Lists the bytes a view covers without regard to element order, trying the cheapest way first:
// the whole shard, one block row, runs, and finally the element walk.
StorageResult<std::vector<ByteSpan>> view_byte_spans(const LowShard& shard, const ShardView& view) {
  const auto valid = validate_view(shard, view);
  if (!valid)
    return std::unexpected(valid.error());
  // Such a view covers the storage from offset 0 to its end in any storage order, so no element
  // needs placing.
  if (view.extents.extents == shard.extents.extents) {
    const auto bytes = shard_storage_bytes(shard);
    if (!bytes)
      return std::unexpected(bytes.error());
    // An empty shard has no span: a list never holds an empty one, so that nothing pairs with it.
    if (*bytes == 0)
      return std::vector<ByteSpan>{};
    return std::vector<ByteSpan>{ByteSpan{0, *bytes}};
  }
  auto panel = block_major_panel_spans(shard, view);
  if (!panel)
    return std::unexpected(panel.error());
  if (panel->has_value())
    return std::move(**panel);
  // If the run builder has no result, nothing is reported here; the element walk takes over and
  // its answer or error is the one returned.
  if (auto runs = view_byte_spans_by_runs(shard, view))
    return std::move(*runs);
  return walked_view_byte_spans(shard, view);
}

// Lists the bytes in the view's own row-major order, so spans may jump backwards. The whole-shard
// and block-row shortcuts of view_byte_spans have no place here, because they give storage order.
StorageResult<std::vector<ByteSpan>> logical_view_byte_spans(const LowShard& shard,
                                                             const ShardView& view) {
  const auto valid = validate_view(shard, view);
  if (!valid)
    return std::unexpected(valid.error());
  if (auto runs = logical_view_byte_spans_by_runs(shard, view))
    return std::move(*runs);
  return walked_logical_view_byte_spans(shard, view);
}

// Goes straight to the element walk with no shortcut, so its answer does not depend on them. A
// view of more than kMaxListedViewElements elements fails with Overflow.
StorageResult<std::vector<ByteSpan>> element_view_byte_spans(const LowShard& shard,
                                                             const ShardView& view) {
  const auto valid = validate_view(shard, view);
  if (!valid)
    return std::unexpected(valid.error());
  return walked_view_byte_spans(shard, view);
}

// The counterpart for the view's own order: the same walk and the same element limit, but without
// the sort.
StorageResult<std::vector<ByteSpan>> element_logical_view_byte_spans(const LowShard& shard,
                                                                     const ShardView& view) {
  const auto valid = validate_view(shard, view);
  if (!valid)
    return std::unexpected(valid.error());
  return walked_logical_view_byte_spans(shard, view);
}

}  // namespace vyx::codegen
