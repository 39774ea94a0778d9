/*
 * Answers two requests, the byte spans of one view and the local copies between two views, and
 * walks elements only for shapes not met before. Each view is first rebased to its shard's start,
 * and the result, together with the span order, is the lookup key. A pair missing from the copy
 * map still goes through the per-view lookup on each side, so it can reuse either list. A listing
 * or pairing that fails adds no entry of its own.
 */
#include "vyx/codegen/low/shards/span_memo.h"

#include <iterator>

#include "vyx/support/assert.h"

namespace vyx::codegen::low {

namespace {

const LowShard& viewed_shard(std::span<const LowShard> shards, const ShardView& view) {
  VYX_ASSERT(view.shard.index() < shards.size(), "a listed view names no shard of the lowering");
  return shards[view.shard.index()];
}

}  // namespace

std::optional<ViewShape> ViewShape::of(const LowShard& shard, const ShardView& view) {
  const std::span<const ShardExtent> stored = shard.extents.extents;
  const std::span<const ShardExtent> viewed = view.extents.extents;
  if (viewed.size() != stored.size())
    return std::nullopt;
  ViewShape shape{shard.tensor_type, {}, {}};
  shape.shard.extents.reserve(stored.size());
  shape.view.extents.reserve(stored.size());
  // With a stored extent of start 128, logical end 190, physical end 192 and a view of 136, 144,
  // 144, the shape holds 0, 62, 64 and 8, 16, 16. A shard starting at 256 with the same
  // proportions gives the same key.
  for (std::size_t axis = 0; axis < stored.size(); ++axis) {
    const uint32_t base = stored[axis].start;
    const auto relative = [base](const ShardExtent& extent) -> std::optional<ShardExtent> {
      // The bounds are unsigned, so subtracting a larger base would wrap into a huge offset
      // instead of going negative.
      if (extent.start < base || extent.logical_end < base || extent.physical_end < base)
        return std::nullopt;
      return ShardExtent{extent.axis, extent.start - base, extent.logical_end - base,
                         extent.physical_end - base};
    };
    const auto shard_extent = relative(stored[axis]);
    const auto view_extent = relative(viewed[axis]);
    if (!shard_extent || !view_extent)
      return std::nullopt;
    shape.shard.extents.push_back(*shard_extent);
    shape.view.extents.push_back(*view_extent);
  }
  return shape;
}

StorageResult<std::vector<ByteSpan>> SpanMemo::list(const LowShard& shard, SpanOrder order,
                                                    const ShardView& view) {
  return order == SpanOrder::Storage ? view_byte_spans(shard, view)
                                     : logical_view_byte_spans(shard, view);
}

StorageResult<std::span<const ByteSpan>> SpanMemo::spans(std::span<const LowShard> shards,
                                                         SpanOrder order, const ShardView& view) {
  const LowShard& shard = viewed_shard(shards, view);
  auto shape = ViewShape::of(shard, view);
  // Without a shape there is no key to look up, so the view is listed on every call, and a failure
  // reports the listing's own error.
  if (!shape) {
    auto listed = list(shard, order, view);
    if (!listed)
      return std::unexpected(listed.error());
    return std::span<const ByteSpan>(unshaped_.emplace_back(std::move(*listed)));
  }
  ViewKey key{order, std::move(*shape)};
  if (const auto kept = spans_.find(key); kept != spans_.end())
    return std::span<const ByteSpan>(kept->second);
  auto listed = list(shard, order, view);
  if (!listed)
    return std::unexpected(listed.error());
  return std::span<const ByteSpan>(
      spans_.emplace(std::move(key), std::move(*listed)).first->second);
}

LowResult<void> SpanMemo::append_copies(std::span<const LowShard> shards, SpanOrder order,
                                        const ShardView& source, const ShardView& destination,
                                        uint16_t tile, std::vector<PendingLocalCopy>& copies) {
  auto source_shape = ViewShape::of(viewed_shard(shards, source), source);
  auto destination_shape = ViewShape::of(viewed_shard(shards, destination), destination);
  std::optional<PairKey> key;
  if (source_shape && destination_shape)
    key = PairKey{order, std::move(*source_shape), std::move(*destination_shape)};
  if (key) {
    if (const auto kept = copies_.find(*key); kept != copies_.end()) {
      // Iterates by value because the kept entry names the shards of the first pair; the two ids
      // and the tile must come from this call.
      for (LocalCopy copy : kept->second) {
        copy.source = source.shard;
        copy.destination = destination.shard;
        copies.push_back(PendingLocalCopy{tile, std::move(copy)});
      }
      return {};
    }
  }
  // As `append_span_copies` does it, with the spans of each side kept.
  const auto source_spans = spans(shards, order, source);
  if (!source_spans)
    return std::unexpected<LowLoweringError>(source_spans.error());
  // This call may insert into the map that `source_spans` points into, which is harmless only
  // because its nodes stay put.
  const auto destination_spans = spans(shards, order, destination);
  if (!destination_spans)
    return std::unexpected<LowLoweringError>(destination_spans.error());
  // Collected apart from `copies`, so a failed pairing leaves the caller's list untouched and the
  // memo takes this pair's copies alone.
  std::vector<PendingLocalCopy> collected;
  if (auto paired = append_byte_span_copies(source, destination, tile, *source_spans,
                                            *destination_spans, collected);
      !paired)
    return paired;
  if (key) {
    std::vector<LocalCopy>& shape = copies_[std::move(*key)];
    shape.reserve(collected.size());
    for (const PendingLocalCopy& pending : collected)
      shape.push_back(pending.copy);
  }
  // Moving comes last, since the memo has to copy from `collected` while it is still intact.
  copies.insert(copies.end(), std::make_move_iterator(collected.begin()),
                std::make_move_iterator(collected.end()));
  return {};
}

}  // namespace vyx::codegen::low
