#pragma once

// Look-ups into a value's canonical shards that lowering makes once per tile or per output
// shard. The shard table's own queries scan the value's shards each time, which over a board of
// thousands of tiles makes a repeat or a point-wise operation quadratic in the tile count. An
// index groups a value's shards by tile, keeping canonical order within each tile, so that a
// look-up answers exactly as the scan would (the first match in canonical order) after looking
// at the shards of one tile only: a layout places one piece on each of its tiles, so that is
// usually one shard, and a look-up by extents searches the tile's shards sorted by extents. It
// is built once per value and lowering step, in time linear in the tiles and n log n in the
// value's shards.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"

namespace vyx::codegen::low {

// One value's canonical shards, tile by tile. It reads the extents of its shards from the
// shard table, which must outlive it; lowering never changes a canonical shard's tile or extents.
class ValueShardIndex {
 public:
  // UnknownValue when the value has no canonical shards.
  [[nodiscard]] static LowResult<ValueShardIndex> build(const ShardTable& shards, MidValueId value);

  // The first shard on the tile with exactly these extents.
  [[nodiscard]] std::optional<LowShardId> on_tile_with_extents(uint16_t tile,
                                                               const TensorRegion& extents) const;
  // The shards on the tile, in canonical order.
  [[nodiscard]] std::span<const LowShardId> on_tile(uint16_t tile) const;

 private:
  explicit ValueShardIndex(const ShardTable& shards) : shards_(&shards) {}
  // Fills `by_extents_` from `by_tile_`.
  void sort_tiles_by_extents();
  // The extents of the shard at this position of `by_tile_`.
  [[nodiscard]] const TensorRegion& extents_at(uint32_t position) const;

  const ShardTable* shards_;
  // The shards of tile t are by_tile_[starts_[t] .. starts_[t + 1]); tiles past the last one
  // that holds a shard have no entry.
  std::vector<uint32_t> starts_;
  std::vector<LowShardId> by_tile_;
  // Positions in `by_tile_`, each tile's range sorted by its shards' extents, ties in canonical
  // order: a tile can hold thousands of shards of one value (a whole tensor on one tile, cut in
  // row blocks), and a look-up by extents must not scan them for every output shard.
  std::vector<uint32_t> by_extents_;
};

// Indexes built on first use, one per value, for the length of one lowering step.
class ValueShardIndexes {
 public:
  explicit ValueShardIndexes(const ShardTable& shards) : shards_(shards) {}

  // The value's index; UnknownValue when the value has no canonical shards. The reference
  // stays valid while this object lives.
  [[nodiscard]] LowResult<const ValueShardIndex*> of(MidValueId value);

 private:
  const ShardTable& shards_;
  std::map<MidValueId, ValueShardIndex> built_;
};

}  // namespace vyx::codegen::low
