#pragma once

// Copy geometry: a regular family of byte copies, equal contiguous runs whose source and
// destination offsets are affine in a few loop counters. It is vocabulary shared by copy
// planning (conversion_geometry.h) and by the tile-level
// program, whose exchanges may pair their bytes by an explicit geometry; it stands apart so
// that the program model does not depend on copy planning.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/inline_vector.h"

namespace vyx::codegen {

// base + index × stride in 32 bits, none on overflow: where the run at `index` along a
// dimension of that stride starts. Copy planning derives its strides with the same step.
[[nodiscard]] constexpr std::optional<uint32_t> strided_offset(uint32_t base, uint32_t index,
                                                               uint32_t stride) {
  const auto step = checked_mul(index, stride);
  if (!step)
    return std::nullopt;
  return checked_add(base, *step);
}

// The 8-byte copy kernels move whole words: rows (strided) or runs (contiguous) of a multiple of
// 8 bytes, between offsets and strides of a multiple of 8 bytes.
inline constexpr uint32_t kStridedCopyRowBytesMultiple = 8;
// Lowering gives one strided copy at most this many bytes (inclusive), so that a merged or
// chunked copy stays one short call; longer runs are split.
inline constexpr uint32_t kStridedCopyMaxBytes = 512;
// The contiguous 8-byte kernel splits its words over this many workers of the tile, and is
// taken only when each of them gets at least one word.
inline constexpr uint32_t kCopyU64Workers = 6;

// One repetition level of a copy geometry.
struct CopyDimension {
  uint32_t count = 0;
  uint32_t source_stride = 0;
  uint32_t destination_stride = 0;

  friend auto operator<=>(const CopyDimension&, const CopyDimension&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CopyDimension& d) {
    return H::combine(std::move(h), d.count, d.source_stride, d.destination_stride);
  }
};

inline void debug_write(DebugOut& out, const CopyDimension& dimension) {
  DebugRecord(out, "CopyDimension")
      .field("count", dimension.count)
      .field("source_stride", dimension.source_stride)
      .field("destination_stride", dimension.destination_stride);
}

// Runs of `contiguous_bytes` bytes, one for every index vector of `dimensions` (the first
// dimension fastest), from source_offset + Σ i·source_stride to
// destination_offset + Σ i·destination_stride. Without dimensions it is a single run.
struct CopyGeometry {
  // A geometry of up to this many dimensions holds them in place: the geometries of the usual
  // plans repeat along at most two (the rows and columns of a block), and copy planning makes
  // one geometry for each of up to thousands of pieces of a region.
  static constexpr std::size_t kInlineDimensions = 2;
  using Dimensions = InlineVector<CopyDimension, kInlineDimensions>;

  uint32_t source_offset = 0;
  uint32_t destination_offset = 0;
  uint32_t contiguous_bytes = 0;
  Dimensions dimensions;

  // The number of runs, saturating.
  [[nodiscard]] uint64_t copy_count() const;
  // The bytes copied, saturating.
  [[nodiscard]] uint64_t bytes() const;
  // The (source, destination) start of every run, first dimension fastest; empty when a count
  // is 0, none on overflow or when there are more runs than any tile's memory could hold.
  [[nodiscard]] std::optional<std::vector<std::pair<uint32_t, uint32_t>>> offsets() const;
  // The calls of the local copy kernels: for each start of the dimensions past the first, the
  // first dimension's rows as one chunk when `local_copy_kernel` takes them and they are at most
  // 512 bytes (kept even when there is a single row), else one chunk per row; without
  // dimensions, the single run. Empty when a count is 0; none when the offsets of the calls
  // are, or when there are more runs than any tile's memory could hold.
  [[nodiscard]] std::optional<std::vector<CopyGeometry>> local_copy_chunks() const;

  // The same bytes with every leading dimension whose runs lie back to back on both sides (both
  // strides equal to the run's length) taken into the run: a copy planned element by element
  // along a row that both storages hold in order becomes one local copy per run, not one per
  // element. Joining stops at the first dimension whose run would pass 32 bits.
  [[nodiscard]] CopyGeometry with_adjacent_runs_joined() const;

  // The same runs with every source start `source_delta` and every destination start
  // `destination_delta` bytes later: a geometry counted from the start of two views, moved to
  // count from the start of their shards' storage. None when an offset overflows 32 bits.
  [[nodiscard]] std::optional<CopyGeometry> shifted(uint32_t source_delta,
                                                    uint32_t destination_delta) const;

  friend auto operator<=>(const CopyGeometry&, const CopyGeometry&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CopyGeometry& g) {
    return H::combine(std::move(h), g.source_offset, g.destination_offset, g.contiguous_bytes,
                      g.dimensions);
  }
};

inline void debug_write(DebugOut& out, const CopyGeometry& geometry) {
  DebugRecord(out, "CopyGeometry")
      .field("source_offset", geometry.source_offset)
      .field("destination_offset", geometry.destination_offset)
      .field("contiguous_bytes", geometry.contiguous_bytes)
      .field("dimensions", geometry.dimensions);
}

// Symbols of the local copy kernels.
inline constexpr std::string_view kStridedCopyU64Symbol = "vyx_stack_copy_strided_u64";
inline constexpr std::string_view kCopyU64Symbol = "vyx_stack_copy_u64";
inline constexpr std::string_view kStaticCopyU32Symbol = "vyx_stack_static_copy_u32";
inline constexpr std::string_view kStaticCopyU16Symbol = "vyx_stack_static_copy_u16";
// The word of the narrowest copy kernel (StaticCopyU16): no kernel copies an odd number of
// bytes, or starts a copy at an odd offset.
inline constexpr uint32_t kNarrowestCopyWordBytes = 2;

// The kernels that copy bytes within one tile.
enum class LocalCopyKernel : uint8_t {
  // Rows of whole 8-byte words.
  StridedU64,
  // One run of whole 8-byte words, split over the tile's workers.
  CopyU64,
  // One run of 4-byte words.
  StaticCopyU32,
  // One run of 2-byte words.
  StaticCopyU16,
};

// The kernel that runs `call` as one call, none when no kernel does. This is the one rule of
// which copy a kernel takes: lowering asks it before it emits a copy, tile program assembly
// when it picks the kernel of one. It reads only what lowering knows: offsets and strides, which
// count from the start of each shard's storage; placement aligns that start to 8 bytes for every
// local copy operand, so that whole words there are whole words in memory.
//
// A call is a single run (no dimension, or one of count 1), taken by the widest contiguous
// kernel whose width divides its length and both offsets: the 8-byte one only from 48 bytes on,
// so that every worker gets a word, then the 4-byte and the 2-byte one. Rows along one dimension
// of count 2 or more take the strided kernel, when the row length, both offsets and both
// strides are multiples of 8 bytes; they have no other kernel, since the rows do not lie back to
// back. More dimensions, no bytes or no rows: none.
[[nodiscard]] std::optional<LocalCopyKernel> local_copy_kernel(const CopyGeometry& call);

}  // namespace vyx::codegen
