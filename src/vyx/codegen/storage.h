#pragma once

// Where every element of a shard lives in the shard's storage: the physical index of each
// storage order with its inverse, byte offsets and storage sizes, and the byte spans of views.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/shard.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/inline_vector.h"

namespace vyx::codegen {

namespace storage_error {
struct WrongShard {
  friend bool operator==(const WrongShard&, const WrongShard&) = default;
};
struct InvalidView {
  friend bool operator==(const InvalidView&, const InvalidView&) = default;
};
struct MatrixRank {
  friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
};
struct MpuBlock {
  NativeKernelOrder role;
  friend bool operator==(const MpuBlock&, const MpuBlock&) = default;
};
struct BlockMajorBlock {
  BlockedOrder order;
  friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
};
struct Layout {
  LayoutError error;
  friend bool operator==(const Layout&, const Layout&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace storage_error

// The error of every storage mapping.
struct StorageError
    : ErrorVariant<storage_error::WrongShard, storage_error::InvalidView, storage_error::MatrixRank,
                   storage_error::MpuBlock, storage_error::BlockMajorBlock, storage_error::Layout,
                   storage_error::Overflow> {
  using WrongShard = storage_error::WrongShard;
  using InvalidView = storage_error::InvalidView;
  using MatrixRank = storage_error::MatrixRank;
  using MpuBlock = storage_error::MpuBlock;
  using BlockMajorBlock = storage_error::BlockMajorBlock;
  using Layout = storage_error::Layout;
  using Overflow = storage_error::Overflow;

  using ErrorVariant::ErrorVariant;
  // A layout failure passes through unchanged.
  StorageError(LayoutError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(storage_error::Layout{std::move(error)}) {}

  // The fixed text of the variant; a wrapped layout error shows its own text.
  [[nodiscard]] std::string message() const;
};

void debug_write(DebugOut& out, const StorageError& error);

// A byte range inside one shard's storage.
struct ByteSpan {
  uint32_t offset = 0;
  uint32_t bytes = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

inline void debug_write(DebugOut& out, const ByteSpan& span) {
  DebugRecord(out, "ByteSpan").field("offset", span.offset).field("bytes", span.bytes);
}

template <class T>
using StorageResult = std::expected<T, StorageError>;

// The micro dimension of the matrix-unit orders: 32 for F8E4M3, 16 for F16, 8 for F32.
[[nodiscard]] uint32_t mpu_micro_dimension(const Precision& precision);

// The stored position of column `column` (below 16) of a 16-column group of the Output order:
// bits c3 c2 c1 c0 are stored as c2 c1 c3 c0. And its inverse.
[[nodiscard]] uint32_t output_column_position(uint32_t column);
[[nodiscard]] uint32_t output_position_column(uint32_t position);

// The axes of a storage that lie outside the matrix its order stores (every axis of a Linear
// order), folded row-major into one index, the last axis fastest. A matrix order keeps one copy
// of its matrix per folded index, and the Left and Output orders fold that index into the
// matrix rows (folded row = index × rows + row). Every index map of a storage, forward and
// back, folds these axes here. It refers to the widths, which must outlive it.
class FoldedAxes {
 public:
  // Every axis of `widths` except `skip_a` and `skip_b`; an axis past the end skips none.
  FoldedAxes(std::span<const uint32_t> widths, std::size_t skip_a, std::size_t skip_b);
  // Every axis.
  [[nodiscard]] static FoldedAxes all(std::span<const uint32_t> widths);
  // The axes before the last two, whose matrix a Native order stores; the rank is at least 2.
  [[nodiscard]] static FoldedAxes leading(std::span<const uint32_t> widths);

  // The folded index of `coordinates`, one per axis of the widths (those not folded are not
  // read). Axis by axis as the index grows, a coordinate past its width is InvalidView and an
  // index past 64 bits Overflow.
  [[nodiscard]] StorageResult<uint64_t> encode(std::span<const uint32_t> coordinates) const;

  // Writes the coordinates of folded index `index` on the folded axes of `coordinates` (one per
  // axis of the widths) and leaves the others; a quotient left after the first folded axis is
  // dropped. A zero folded width holds no coordinate: InvalidView.
  [[nodiscard]] StorageResult<void> decode(uint64_t index, std::span<uint32_t> coordinates) const;

  // The row-major stride of every folded axis, 0 on the others, into `strides` (one per axis).
  // The caller knows that the product of the folded widths fits 64 bits.
  void strides(std::span<uint64_t> strides) const;

  // The rows of the matrix of `rows` rows with the folded axes folded in: `rows` times each
  // folded width in axis order, in 32 bits; none when a step overflows.
  [[nodiscard]] std::optional<uint32_t> folded_rows(uint32_t rows) const;

  // Row `row` of the copy at folded index `index` as a row of the folded matrix; none past 32
  // bits.
  [[nodiscard]] static std::optional<uint32_t> fold_row(uint64_t index, uint32_t rows,
                                                        uint32_t row);

  // The inverse of `fold_row` for a non-zero `rows`: decodes the copy's folded index into
  // `coordinates` as `decode` does and returns the row within the copy.
  [[nodiscard]] StorageResult<uint32_t> unfold_row(uint32_t folded_row, uint32_t rows,
                                                   std::span<uint32_t> coordinates) const;

 private:
  [[nodiscard]] bool folds(std::size_t axis) const { return axis != skip_a_ && axis != skip_b_; }

  std::span<const uint32_t> widths_;
  std::size_t skip_a_;
  std::size_t skip_b_;
};

// The physical element index of storage-local coordinates over the given widths, in the
// shard's storage order and precision.
[[nodiscard]] StorageResult<uint64_t> physical_index(const low::LowShard& shard,
                                                     std::span<const uint32_t> widths,
                                                     std::span<const uint32_t> coordinates);

[[nodiscard]] StorageResult<uint64_t> physical_index_for(const StorageOrder& order,
                                                         const Precision& precision,
                                                         std::span<const uint32_t> widths,
                                                         std::span<const uint32_t> coordinates);

// Row-major index, last axis fastest; an empty list is 0.
[[nodiscard]] StorageResult<uint64_t> encode_row_major(std::span<const uint32_t> widths,
                                                       std::span<const uint32_t> coordinates);

// Fills `output` with the row-major coordinates of `linear`; a quotient left after the first
// axis is dropped. A zero width (nothing to decode into) or an output of another length is
// InvalidView.
[[nodiscard]] StorageResult<void> decode_row_major(std::span<const uint32_t> widths,
                                                   uint64_t linear, std::span<uint32_t> output);

[[nodiscard]] StorageResult<uint32_t> mpu_matrix_index(NativeKernelOrder role,
                                                       const Precision& precision, uint32_t rows,
                                                       uint32_t columns, uint32_t row,
                                                       uint32_t column);

[[nodiscard]] StorageResult<uint32_t> right_matrix_index(const Precision& precision, uint32_t rows,
                                                         uint32_t columns, uint32_t row,
                                                         uint32_t column);

[[nodiscard]] StorageResult<uint32_t> block_major_matrix_index(const BlockedOrder& order,
                                                               const Precision& precision,
                                                               uint32_t rows, uint32_t columns,
                                                               uint32_t row, uint32_t column);

// The byte offset of tensor-space coordinates inside the storage of `owner`; coordinates in
// the owner's padding are accepted.
[[nodiscard]] StorageResult<uint32_t> physical_byte_offset(const StorageOrder& order,
                                                           const Precision& precision,
                                                           const TensorRegion& owner,
                                                           std::span<const uint32_t> coordinates);

// `physical_byte_offset` for many points of one storage. Copy planning asks for the corners of
// every piece of a region, and some regions are cut into thousands of pieces: the storage's
// widths, and the strides of the axes its order keeps in row-major order around the matrix it
// stores, are worked out once. The offsets are those of `physical_byte_offset`, errors included.
// It refers to the owner region, which must outlive it.
class StorageOffsets {
 public:
  StorageOffsets(const StorageOrder& order, const Precision& precision, const TensorRegion& owner);

  [[nodiscard]] StorageResult<uint32_t> byte_offset(std::span<const uint32_t> coordinates) const;

 private:
  using Numbers = InlineVector<uint32_t, 8>;

  // The offset when the strides apply; coordinates are checked to lie inside the storage.
  [[nodiscard]] StorageResult<uint32_t> strided_byte_offset(
      std::span<const uint32_t> coordinates) const;

  StorageOrder order_;
  Precision precision_;
  const TensorRegion& owner_;
  Numbers widths_;
  // Row-major strides of the axes outside the stored matrix (0 on its two axes; every axis of
  // a Linear order is outside).
  InlineVector<uint64_t, 8> strides_;
  // The stored matrix's row and column axes; unused for a Linear order.
  std::size_t row_axis_ = 0;
  std::size_t column_axis_ = 0;
  // Whether the strides give every offset: the order accepts the widths and the whole storage
  // lies within 32-bit byte offsets, so that no point inside it fails or overflows. Otherwise
  // every point is answered by `physical_byte_offset`.
  bool strided_ = false;
};

// The bytes of the shard's storage, padding included; a shard without extents holds one
// element.
[[nodiscard]] StorageResult<uint32_t> shard_storage_bytes(const low::LowShard& shard);

// The inverse of `physical_index`. Divisibility is checked but not ranges: an index beyond the
// storage yields coordinates beyond the widths.
[[nodiscard]] StorageResult<std::vector<uint32_t>> physical_coordinates(
    const low::LowShard& shard, std::span<const uint32_t> widths, uint64_t physical);

[[nodiscard]] StorageResult<std::pair<uint32_t, uint32_t>> mpu_matrix_coordinates(
    NativeKernelOrder role, const Precision& precision, uint32_t rows, uint32_t columns,
    uint32_t linear);

[[nodiscard]] StorageResult<std::pair<uint32_t, uint32_t>> right_matrix_coordinates(
    const Precision& precision, uint32_t rows, uint32_t columns, uint32_t linear);

[[nodiscard]] StorageResult<std::pair<uint32_t, uint32_t>> block_major_matrix_coordinates(
    const BlockedOrder& order, const Precision& precision, uint32_t rows, uint32_t columns,
    uint32_t linear);

// Whether the view lies inside the shard (its logical end may reach into the shard's padding),
// extent by extent on the same axes; the shard ids are not compared.
[[nodiscard]] bool view_fits_shard(const low::LowShard& shard, const low::ShardView& view);

// Checks that the view names the shard and fits it. An invalid view is reported as an ERROR
// diagnostic event.
[[nodiscard]] StorageResult<void> validate_view(const low::LowShard& shard,
                                                const low::ShardView& view);

// The most elements of a view whose bytes are listed: a shard lives in one tile's memory, under
// 1 MiB on every chip we target, so no real view is larger, while hostile ones would cost
// gigabytes. Larger views are refused as Overflow.
inline constexpr uint64_t kMaxListedViewElements = uint64_t{1} << 20;

// The bytes the view covers, sorted by offset, touching spans merged.
[[nodiscard]] StorageResult<std::vector<ByteSpan>> view_byte_spans(const low::LowShard& shard,
                                                                   const low::ShardView& view);

// The shortcut of `view_byte_spans` for a view of one whole block row of a block-major matrix
// and whole column blocks: none when it does not apply. The view must have been validated.
[[nodiscard]] StorageResult<std::optional<std::vector<ByteSpan>>> block_major_panel_spans(
    const low::LowShard& shard, const low::ShardView& view);

// The bytes of the view in its own row-major element order; a span grows only by the element
// that directly follows it.
[[nodiscard]] StorageResult<std::vector<ByteSpan>> logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);

// The two listings above from the runs of consecutive elements the storage order lays out (the
// rows of a row-major block, a micro-panel or one column of it, a column group of the
// matrix-unit orders), with one index per run instead of one per element, for a view that fits
// its shard. None wherever the element walk answers with an error or may (an order that refuses
// the storage's rank or widths, a storage past 32-bit byte offsets, a view of more than
// kMaxListedViewElements elements) and for a storage of rank 0: the element walk answers those.
[[nodiscard]] std::optional<std::vector<ByteSpan>> view_byte_spans_by_runs(
    const low::LowShard& shard, const low::ShardView& view);
[[nodiscard]] std::optional<std::vector<ByteSpan>> logical_view_byte_spans_by_runs(
    const low::LowShard& shard, const low::ShardView& view);

// The two listings element by element, from the index map of every element of the view: the
// reference that the runs and the shortcuts are held to.
[[nodiscard]] StorageResult<std::vector<ByteSpan>> element_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);
[[nodiscard]] StorageResult<std::vector<ByteSpan>> element_logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);

}  // namespace vyx::codegen
