// TEMPORARY stand-ins until the modules that define these are merged.
#include "vyx/codegen/low/state.h"

namespace vyx::codegen::low {

// Sources that share exactly the same piece with the target count as copies, and one id stands for
// them. Pieces that merely overlap stay separate entries, in the map's region order.
std::vector<std::pair<TensorRegion, LowShardId>> LoweringState::intersecting_shard_set(
    std::span<const LowShardId> sources, std::span<const ShardExtent> target,
    uint16_t local_tile) const {
  std::map<TensorRegion, std::vector<LowShardId>> candidates;
  for (const LowShardId id : sources) {
    if (auto piece = intersect_extents(shard(id).extents.extents, target))
      candidates[std::move(*piece)].push_back(id);
  }
  std::vector<std::pair<TensorRegion, LowShardId>> set;
  for (auto& [piece, ids] : candidates) {
    // A copy on `local_tile` wins; otherwise the first in source order.
    auto local = first_on_tile(ids, local_tile);
    set.emplace_back(piece, local ? *local : ids.front());
  }
  return set;
}

}  // namespace vyx::codegen::low
