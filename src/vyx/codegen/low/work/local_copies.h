#pragma once

// Local copies: byte copies between two shards of one tile, made from a pair of same-tile views,
// a pair of byte-span lists or a planned copy geometry. Runs of equal small copies are merged
// into one contiguous or strided copy, since each copy costs a kernel call; a strided copy is one
// that the strided copy kernel takes (`local_copy_kernel`), of at most 512 bytes in all. The
// functions only collect copies, so that callers can gather them first; they reach a work list
// through WorkRecorder::append_local_copy (work_recorder.h).

#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/storage.h"

namespace vyx::codegen::low {

// A copy collected for the work list of `tile`.
struct PendingLocalCopy {
  uint16_t tile = 0;
  LocalCopy copy;

  friend bool operator==(const PendingLocalCopy&, const PendingLocalCopy&) = default;
};

// Collects the copies that move the bytes of `source` to `destination`, paired in storage
// order: for two views whose elements are stored in the same order. The views' shards are
// looked up in `shards` (a view naming no shard of it is a broken invariant). Storage when a
// view does not fit its shard; otherwise as `append_byte_span_copies`.
[[nodiscard]] LowResult<void> append_span_copies(std::span<const LowShard> shards,
                                                 const ShardView& source,
                                                 const ShardView& destination, uint16_t tile,
                                                 std::vector<PendingLocalCopy>& copies);

// As `append_span_copies`, with the bytes paired in the views' row-major element order, which
// carries a view across storage orders.
[[nodiscard]] LowResult<void> append_logical_span_copies(std::span<const LowShard> shards,
                                                         const ShardView& source,
                                                         const ShardView& destination,
                                                         uint16_t tile,
                                                         std::vector<PendingLocalCopy>& copies);

// Pairs the two span lists byte for byte, in list order: one contiguous copy from the views'
// shards per stretch that lies within one span of each list, coalesced, then added to
// `copies`. InvalidConversionPlan, with nothing added, when the lists cover different numbers
// of bytes; IdOverflow for a span that ends past 32 bits.
[[nodiscard]] LowResult<void> append_byte_span_copies(const ShardView& source,
                                                      const ShardView& destination, uint16_t tile,
                                                      std::span<const ByteSpan> source_spans,
                                                      std::span<const ByteSpan> destination_spans,
                                                      std::vector<PendingLocalCopy>& copies);

// Merges runs of consecutive contiguous copies between the same two shards, in one pass from
// the front: a run is two or more copies of the same nonzero length whose offsets grow by one
// positive stride on each side. A run of at most 512 bytes that the strided kernel takes
// (`local_copy_kernel`: rows, offsets and strides in whole 8-byte words) becomes one copy
// (contiguous when both strides equal the row bytes, else strided); any other run stays as its
// separate copies. Every copy must be contiguous.
[[nodiscard]] std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies);

// The copies of a planned geometry between two shards, one per chunk of the local copy kernels
// (`CopyGeometry::local_copy_chunks`, so every copy has a kernel where the geometry's runs do):
// strided when the chunk keeps the geometry's first dimension (even for a single row), else
// contiguous. They are not coalesced. IdOverflow when
// the geometry's offsets or a chunk's bytes overflow 32 bits.
[[nodiscard]] LowResult<std::vector<LocalCopy>> planned_local_copies(LowShardId source,
                                                                     LowShardId destination,
                                                                     const CopyGeometry& geometry);

}  // namespace vyx::codegen::low
