#pragma once

// Look-ups into a value's canonical shards that lowering makes once per tile or per output
// shard. The state's own queries scan the value's shards each time, which over a board of
// thousands of tiles makes a repeat or a point-wise operation quadratic in the tile count. An
// index answers each look-up exactly as that scan would (the first match in canonical order)
// in constant time; it is built once per value and lowering step. Its hash maps serve look-ups
// only: what they answer was fixed in canonical order when they were filled.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/state.h"

namespace vyx::codegen::low {

// One value's canonical shards by tile, and by tile and extents. It copies what it needs, so it
// stays valid while the state grows, but it does not see definitions or shards changed afterwards
// (lowering never changes a canonical shard's tile or extents).
class ValueShardIndex {
 public:
  // UnknownValue when the value has no canonical shards.
  [[nodiscard]] static LowResult<ValueShardIndex> build(const LoweringState& state,
                                                        MidValueId value);

  // The first shard on the tile (as `find_local_shard`).
  [[nodiscard]] std::optional<LowShardId> first_on_tile(uint16_t tile) const;
  // The first shard on the tile with exactly these extents.
  [[nodiscard]] std::optional<LowShardId> on_tile_with_extents(uint16_t tile,
                                                               const TensorRegion& extents) const;

 private:
  // Indexed by tile, up to the last tile that holds a shard.
  std::vector<std::optional<LowShardId>> first_by_tile_;
  absl::flat_hash_map<std::pair<TensorRegion, uint16_t>, LowShardId> first_by_extents_and_tile_;
};

// Indexes built on first use, one per value, for the length of one lowering step.
class ValueShardIndexes {
 public:
  explicit ValueShardIndexes(const LoweringState& state) : state_(state) {}

  // The value's index; UnknownValue when the value has no canonical shards. The reference
  // stays valid while this object lives.
  [[nodiscard]] LowResult<const ValueShardIndex*> of(MidValueId value);

 private:
  const LoweringState& state_;
  std::map<MidValueId, ValueShardIndex> built_;
};

}  // namespace vyx::codegen::low
