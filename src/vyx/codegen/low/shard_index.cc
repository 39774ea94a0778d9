/*
 * Answers per-tile look-ups from two tables filled in one pass over a value's canonical shards: a
 * vector indexed by tile and a hash map keyed by extents and tile. Both keep the first shard they
 * meet, so a look-up agrees with a scan. `ValueShardIndexes::of` builds a value's tables on the
 * first request and lends a pointer to them from then on.
 */
#include "vyx/codegen/low/shard_index.h"

#include <cstddef>
#include <utility>

namespace vyx::codegen::low {

namespace {

// The entry of `key`, if any.
template <class Map, class Key>
std::optional<LowShardId> find(const Map& map, const Key& key) {
  const auto found = map.find(key);
  if (found == map.end())
    return std::nullopt;
  return found->second;
}

}  // namespace

LowResult<ValueShardIndex> ValueShardIndex::build(const LoweringState& state, MidValueId value) {
  const auto shards = state.value_shards(value);
  if (!shards)
    return std::unexpected(shards.error());
  ValueShardIndex index;
  index.first_by_extents_and_tile_.reserve(shards->size());
  // The first shard of each key is kept: canonical order decides ties.
  for (const LowShardId id : *shards) {
    const LowShard& shard = state.shard(id);
    // Grows only as far as the highest tile seen: shards on tiles 0 and 5 give six entries, with 1
    // to 4 left empty.
    if (shard.tile >= index.first_by_tile_.size())
      index.first_by_tile_.resize(std::size_t{shard.tile} + 1);
    if (!index.first_by_tile_[shard.tile])
      index.first_by_tile_[shard.tile] = id;
    index.first_by_extents_and_tile_.try_emplace(std::pair(shard.extents, shard.tile), id);
  }
  return index;
}

std::optional<LowShardId> ValueShardIndex::first_on_tile(uint16_t tile) const {
  if (tile >= first_by_tile_.size())
    return std::nullopt;
  return first_by_tile_[tile];
}

std::optional<LowShardId> ValueShardIndex::on_tile_with_extents(uint16_t tile,
                                                                const TensorRegion& extents) const {
  return find(first_by_extents_and_tile_, std::pair(extents, tile));
}

LowResult<const ValueShardIndex*> ValueShardIndexes::of(MidValueId value) {
  if (const auto found = built_.find(value); found != built_.end())
    return &found->second;
  auto index = ValueShardIndex::build(state_, value);
  if (!index)
    return std::unexpected(std::move(index.error()));
  // Inserting into a `std::map` moves no other node, so pointers lent earlier stay valid.
  return &built_.emplace(value, std::move(*index)).first->second;
}

}  // namespace vyx::codegen::low
