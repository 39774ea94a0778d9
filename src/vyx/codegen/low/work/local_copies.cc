/*
 * Works out which bytes to move between two shards, as a list of local copies, and records such
 * copies as work for a tile. The two view-based functions differ only in how they list a view's
 * byte spans; both end in `append_byte_span_copies`, which cuts the span lists into chunks,
 * coalesces them and adds them to the caller's list. A planned geometry takes a separate path that
 * does no coalescing. Nothing reaches a tile until the `WorkRecorder` methods run: they store the
 * copy in `local_copies` and put its id in the tile's work list, so ids and list positions have to
 * stay in step.
 */
#include "vyx/codegen/low/work/local_copies.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

const LowShard& shard_of(std::span<const LowShard> shards, const ShardView& view) {
  // Shards are found by position, so `shards` must be ordered by shard index; the reference
  // returned points into the caller's span.
  VYX_ASSERT(view.shard.index() < shards.size(), "copied view names no shard of the lowering");
  return shards[view.shard.index()];
}

// The spans of both views by `list_spans`, then their pairing; a span listing error is Storage.
template <class ListSpans>
LowResult<void> append_listed_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                          const ShardView& destination, uint16_t tile,
                                          std::vector<PendingLocalCopy>& copies,
                                          ListSpans list_spans) {
  const auto source_spans = list_spans(shard_of(shards, source), source);
  if (!source_spans)
    return std::unexpected<LowLoweringError>(source_spans.error());
  const auto destination_spans = list_spans(shard_of(shards, destination), destination);
  if (!destination_spans)
    return std::unexpected<LowLoweringError>(destination_spans.error());
  return append_byte_span_copies(source, destination, tile, *source_spans, *destination_spans,
                                 copies);
}

// The step from one offset to the next when it moves forward; none when it stays or goes back,
// which never starts or extends a run.
std::optional<uint32_t> forward_step(uint32_t from, uint32_t to) {
  // Without this test the unsigned subtraction below would wrap: going from 16 back to 8 would
  // give a step of 4294967288.
  if (to <= from)
    return std::nullopt;
  return to - from;
}

// Whether `next` copies between the shards of `first`, as many bytes, and lies the given
// (forward) strides after `previous`.
bool continues_run(const LocalCopy& first, const LocalCopy& previous, const LocalCopy& next,
                   uint32_t source_stride, uint32_t destination_stride) {
  // A backward or repeated offset gives an empty optional, which compares unequal to any stride,
  // so it ends the run without a separate test.
  return next.source == first.source && next.destination == first.destination &&
         next.bytes == first.bytes &&
         forward_step(previous.source_offset, next.source_offset) == source_stride &&
         forward_step(previous.destination_offset, next.destination_offset) == destination_stride;
}

// The strides of the run that `first` and `next` start, if they start one: rows of equal
// nonzero length, with offsets that move forward on both sides.
std::optional<std::pair<uint32_t, uint32_t>> run_strides(const LocalCopy& first,
                                                         const LocalCopy& next) {
  if (first.bytes == 0)
    return std::nullopt;
  const auto source_stride = forward_step(first.source_offset, next.source_offset);
  const auto destination_stride = forward_step(first.destination_offset, next.destination_offset);
  if (!source_stride || !destination_stride ||
      !continues_run(first, first, next, *source_stride, *destination_stride))
    return std::nullopt;
  return std::pair{*source_stride, *destination_stride};
}

}  // namespace

LowResult<void> WorkRecorder::append_local_copy(std::span<TileWorkList> tiles, uint16_t tile,
                                                LocalCopy copy) {
  VYX_ASSERT(tile < tiles.size(), "local copy on a tile outside the region's work lists");
  // The id is taken from the size before the push, so it equals the index the copy is about to
  // get. Taking it first also means that running out of ids leaves both lists as they were.
  const auto id = next_id<LocalCopyId>(local_copies.size());
  if (!id)
    return std::unexpected(id.error());
  local_copies.push_back(std::move(copy));
  tiles[tile].work.push_back(TileWork::LocalCopy(*id));
  return {};
}

LowResult<void> WorkRecorder::append_local_copies(std::span<TileWorkList> tiles,
                                                  std::vector<PendingLocalCopy> copies) {
  // Stops at the first failure; copies appended before it stay recorded.
  for (PendingLocalCopy& pending : copies) {
    if (auto appended = append_local_copy(tiles, pending.tile, std::move(pending.copy)); !appended)
      return appended;
  }
  return {};
}

LowResult<void> append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                   const ShardView& destination, uint16_t tile,
                                   std::vector<PendingLocalCopy>& copies) {
  return append_listed_span_copies(shards, source, destination, tile, copies, view_byte_spans);
}

LowResult<void> append_logical_span_copies(std::span<const LowShard> shards,
                                           const ShardView& source, const ShardView& destination,
                                           uint16_t tile, std::vector<PendingLocalCopy>& copies) {
  return append_listed_span_copies(shards, source, destination, tile, copies,
                                   logical_view_byte_spans);
}

LowResult<void> append_byte_span_copies(const ShardView& source, const ShardView& destination,
                                        uint16_t tile, std::span<const ByteSpan> source_spans,
                                        std::span<const ByteSpan> destination_spans,
                                        std::vector<PendingLocalCopy>& copies) {
  // Chunks gather in a local list first, so an error return leaves `copies` untouched, and
  // coalescing never joins them with entries the caller already had.
  std::vector<LocalCopy> paired;
  std::size_t s = 0;
  std::size_t d = 0;
  uint32_t source_inner = 0;
  uint32_t destination_inner = 0;
  while (s < source_spans.size() && d < destination_spans.size()) {
    const ByteSpan& from = source_spans[s];
    const ByteSpan& to = destination_spans[d];
    // The chunk ends where the nearer span end lies. Source spans {0, 10}, {20, 6} against
    // destination spans {0, 4}, {8, 12} give chunks of 4, 6 and 6 bytes, from 0, 4 and 20 to 0, 8
    // and 14.
    const uint32_t chunk = std::min(from.bytes - source_inner, to.bytes - destination_inner);
    const auto source_offset = checked_add(from.offset, source_inner);
    const auto destination_offset = checked_add(to.offset, destination_inner);
    if (!source_offset || !destination_offset)
      return id_overflow();
    paired.push_back(LocalCopy{source.shard, *source_offset, destination.shard, *destination_offset,
                               chunk, LocalCopyPattern::Contiguous{}});
    source_inner += chunk;
    destination_inner += chunk;
    // At least one span is used up in each round, so the loop ends; when both end together, both
    // lists advance.
    if (source_inner == from.bytes) {
      ++s;
      source_inner = 0;
    }
    if (destination_inner == to.bytes) {
      ++d;
      destination_inner = 0;
    }
  }
  // Bytes left on either side: the views cover different numbers of bytes.
  if (s != source_spans.size() || d != destination_spans.size())
    return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  for (LocalCopy& copy : coalesce_local_copies(std::move(paired)))
    copies.push_back(PendingLocalCopy{tile, std::move(copy)});
  return {};
}

std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies) {
  std::vector<LocalCopy> merged;
  merged.reserve(copies.size());
  std::size_t i = 0;
  while (i < copies.size()) {
    const LocalCopy& first = copies[i];
    VYX_ASSERT(first.pattern.is<LocalCopyPattern::Contiguous>(),
               "only contiguous copies are coalesced");
    const auto strides = i + 1 < copies.size() ? run_strides(first, copies[i + 1]) : std::nullopt;
    // Only this one copy is passed on, so the next one is still free to start a run.
    if (!strides) {
      merged.push_back(first);
      ++i;
      continue;
    }
    const auto [source_stride, destination_stride] = *strides;
    // `run_strides` has already accepted the copy at i + 1. Each later copy is compared with the
    // one just before it for its step, but with `first` for shards and length.
    std::size_t end = i + 2;
    while (end < copies.size() &&
           continues_run(first, copies[end - 1], copies[end], source_stride, destination_stride))
      ++end;
    // Both the narrowing and the product saturate, so an enormous run comes out above the 512-byte
    // limit instead of wrapping to a small total. The row length is nonzero here, so `total` is at
    // least `rows`.
    const uint32_t rows =
        checked_narrow_u32(end - i).value_or(std::numeric_limits<uint32_t>::max());
    const uint32_t total = saturating_mul_u32(first.bytes, rows);
    // The run is merged only as the strided kernel takes it, even where it becomes one
    // contiguous copy: its rows, offsets and strides in whole words, at most 512 bytes.
    const CopyGeometry as_rows{first.source_offset,
                               first.destination_offset,
                               first.bytes,
                               {CopyDimension{rows, source_stride, destination_stride}}};
    // A refused run is passed on whole, without trying a shorter prefix: 65 copies of 8 bytes make
    // 520, so all 65 stay separate.
    if (total > kStridedCopyMaxBytes || local_copy_kernel(as_rows) != LocalCopyKernel::StridedU64) {
      merged.insert(merged.end(), copies.begin() + static_cast<std::ptrdiff_t>(i),
                    copies.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      LocalCopy run = first;
      run.bytes = total;
      // When both strides equal the row length the rows touch on both sides, so the contiguous
      // pattern taken from `first` stays. 64 rows of 8 bytes at strides 8 and 8 become one plain
      // copy of 512 bytes; at strides 16 and 8 they become a strided one.
      if (source_stride != first.bytes || destination_stride != first.bytes) {
        run.pattern =
            LocalCopyPattern::Strided{rows, first.bytes, source_stride, destination_stride};
      }
      merged.push_back(std::move(run));
    }
    i = end;
  }
  return merged;
}

LowResult<std::vector<LocalCopy>> planned_local_copies(LowShardId source, LowShardId destination,
                                                       const CopyGeometry& geometry) {
  const auto chunks = geometry.local_copy_chunks();
  if (!chunks)
    return id_overflow();
  std::vector<LocalCopy> copies;
  copies.reserve(chunks->size());
  for (const CopyGeometry& chunk : *chunks) {
    const auto bytes = checked_narrow_u32(chunk.bytes());
    if (!bytes)
      return id_overflow();
    LocalCopyPattern pattern = LocalCopyPattern::Contiguous{};
    if (!chunk.dimensions.empty()) {
      // Only the front dimension is read, so this relies on a chunk having at most one.
      const CopyDimension& rows = chunk.dimensions.front();
      pattern = LocalCopyPattern::Strided{rows.count, chunk.contiguous_bytes, rows.source_stride,
                                          rows.destination_stride};
    }
    copies.push_back(LocalCopy{source, chunk.source_offset, destination, chunk.destination_offset,
                               *bytes, pattern});
  }
  return copies;
}

}  // namespace vyx::codegen::low
