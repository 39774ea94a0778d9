/*
 * Groups a value's canonical shards by tile in flat arrays, then sorts positions within each tile
 * by extents, so that one look-up slices a tile's range and the other binary-searches it. `build`
 * must place the shards before it sorts, because the sort reads extents through the placed ids.
 * `ValueShardIndexes` keeps the finished indexes by value and stores nothing for a failed build.
 */
#include "vyx/codegen/low/shards/shard_index.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

namespace vyx::codegen::low {

LowResult<ValueShardIndex> ValueShardIndex::build(const ShardTable& shards, MidValueId value) {
  const auto ids = shards.value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  ValueShardIndex index(shards);
  // A counting sort by tile; it is stable, so each tile keeps its shards in canonical order.
  uint16_t last_tile = 0;
  for (const LowShardId id : *ids)
    last_tile = std::max(last_tile, shards.shard(id).tile);
  std::vector<uint32_t>& starts = index.starts_;
  // Each count goes one slot past its tile, so that the running sum turns counts into range
  // starts: shards on tiles 0, 2 and 2 give {0, 1, 0, 2}, then {0, 1, 1, 3}, and tile 1 gets the
  // empty range [1, 1).
  starts.assign(std::size_t{last_tile} + 2, 0);
  for (const LowShardId id : *ids)
    ++starts[std::size_t{shards.shard(id).tile} + 1];
  for (std::size_t tile = 1; tile < starts.size(); ++tile)
    starts[tile] += starts[tile - 1];
  // Write cursors that advance as shards are placed; `starts_` must keep the range bounds for the
  // look-ups.
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  index.by_tile_.resize(ids->size());
  for (const LowShardId id : *ids)
    index.by_tile_[next[shards.shard(id).tile]++] = id;
  index.sort_tiles_by_extents();
  return index;
}

void ValueShardIndex::sort_tiles_by_extents() {
  by_extents_.resize(by_tile_.size());
  std::iota(by_extents_.begin(), by_extents_.end(), uint32_t{0});
  for (std::size_t tile = 0; tile + 1 < starts_.size(); ++tile) {
    // Stable, so that equal extents keep canonical order and the first match comes first.
    std::stable_sort(by_extents_.begin() + starts_[tile], by_extents_.begin() + starts_[tile + 1],
                     [this](uint32_t left, uint32_t right) {
                       return extents_at(left) < extents_at(right);
                     });
  }
}

const TensorRegion& ValueShardIndex::extents_at(uint32_t position) const {
  return shards_->shard(by_tile_[position]).extents;
}

std::span<const LowShardId> ValueShardIndex::on_tile(uint16_t tile) const {
  if (std::size_t{tile} + 1 >= starts_.size())
    return {};
  return std::span(by_tile_).subspan(starts_[tile], starts_[tile + 1] - starts_[tile]);
}

std::optional<LowShardId> ValueShardIndex::on_tile_with_extents(uint16_t tile,
                                                                const TensorRegion& extents) const {
  // `starts_` has one entry more than there are tiles, so this also keeps the read of
  // `starts_[tile + 1]` in bounds.
  if (std::size_t{tile} + 1 >= starts_.size())
    return std::nullopt;
  const auto first = by_extents_.begin() + starts_[tile];
  const auto last = by_extents_.begin() + starts_[tile + 1];
  const auto found = std::lower_bound(first, last, extents,
                                      [this](uint32_t position, const TensorRegion& wanted) {
                                        return extents_at(position) < wanted;
                                      });
  // The search stops at the first extents not less than the wanted ones, which may be larger ones,
  // so equality is still to be tested.
  if (found == last || extents_at(*found) != extents)
    return std::nullopt;
  return by_tile_[*found];
}

LowResult<const ValueShardIndex*> ValueShardIndexes::of(MidValueId value) {
  if (const auto found = built_.find(value); found != built_.end())
    return &found->second;
  auto index = ValueShardIndex::build(shards_, value);
  if (!index)
    return std::unexpected(std::move(index.error()));
  return &built_.emplace(value, std::move(*index)).first->second;
}

}  // namespace vyx::codegen::low
