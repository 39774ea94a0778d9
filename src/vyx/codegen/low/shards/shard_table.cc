#include "vyx/codegen/low/shards/shard_table.h"

#include <algorithm>
#include <utility>

#include "vyx/codegen/low/shards/shard_overlap.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::low {

namespace {

// The shards a lowering makes for each canonical shard, staging included, as far as the list
// is first allocated: the transformer block on the full board makes about 2.7. A lowering that
// makes more grows the list as usual.
constexpr std::size_t kShardsPerCanonicalShard = 3;

std::unexpected<LowLoweringError> unknown_value(MidValueId value) {
  return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{value});
}

// Marks the results of every conversion in `operations` (repeat bodies included) that is
// streamed slice by slice to its consumer. Such a conversion may carry its source's allocation
// root, yet its layout can differ from the source's in shard count and placement, so its
// shards must not alias the source's.
void mark_dispatch_sliced_results(std::span<const mid::MidOperation> operations,
                                  std::vector<bool>& marked) {
  for (const mid::MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
      mark_dispatch_sliced_results(repeat->repeat.body.operations, marked);
      continue;
    }
    const auto conversion = operation.conversion();
    if (!conversion || conversion->second != OperandMaterialization::DispatchSlices)
      continue;
    for (const MidValueId result : operation.results) {
      if (result.index() < marked.size())
        marked[result.index()] = true;
    }
  }
}

// The tiles a value's layout spans must be between 1 and the schedule's tile count.
LowResult<void> check_declared_tiles(const mid::MidValue& value, MidValueId id,
                                     uint16_t tile_count) {
  const TensorTiling& tiling = value.tensor_type.format.layout.tiling;
  const uint16_t declared = tiling.tile_count;
  if (!tiling.spans_at_most(tile_count)) {
    return std::unexpected<LowLoweringError>(
        LowLoweringError::TileCountMismatch{id, declared, tile_count});
  }
  return {};
}

// The value's pieces, once its layout is checked to span between 1 and `tile_count` tiles.
LowResult<std::vector<ResolvedShard>> value_pieces_of(const mid::MidValue& value,
                                                      uint16_t tile_count) {
  if (auto declared = check_declared_tiles(value, value.id, tile_count); !declared)
    return std::unexpected(std::move(declared.error()));
  return shard_extents(value.tensor_type);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and growth

LowResult<ShardTable> ShardTable::create(const mid::MidGraph& graph, uint16_t tile_count) {
  ShardTable table;
  table.tile_count = tile_count;
  table.mid_values = graph.values;
  table.canonical.resize(graph.values.size());

  std::vector<bool> owns_storage(graph.values.size(), false);
  mark_dispatch_sliced_results(graph.operations, owns_storage);

  // Every value's pieces first, each on its own, so that the shard list is allocated once for
  // them and the staging shards the steps add. A value's error is returned when the walk below
  // reaches it, after the errors of the values before it.
  std::vector<LowResult<std::vector<ResolvedShard>>> value_pieces = parallel_map(
      graph.values,
      [tile_count](const mid::MidValue& value) { return value_pieces_of(value, tile_count); });
  std::size_t piece_count = 0;
  for (const auto& pieces : value_pieces)
    piece_count += pieces ? pieces->size() : 0;
  table.list.reserve(kShardsPerCanonicalShard * piece_count);

  for (std::size_t i = 0; i < graph.values.size(); ++i) {
    const mid::MidValue& value = graph.values[i];
    const MidValueId id = value.id;
    VYX_ASSERT(id.index() == i, "a planned value's id is its index in the graph");
    auto& pieces = value_pieces[i];
    if (!pieces)
      return std::unexpected(std::move(pieces.error()));

    const bool own = owns_storage[i] || value.allocation_root == id;
    const std::size_t root = value.allocation_root.index();
    // A root at or past this value has no shards yet (or none at all): its canonical entry is
    // still empty, so it fails below like a root with too few shards.
    if (!own && root >= graph.values.size())
      return invalid_operator_plan();

    std::vector<LowShardId> ids;
    ids.reserve(pieces->size());
    for (std::size_t position = 0; position < pieces->size(); ++position) {
      ResolvedShard& piece = (*pieces)[position];
      ShardDefinition definition = ShardDefinition::Value{id};
      if (!own) {
        const std::vector<LowShardId>& root_shards = table.canonical[root];
        if (position >= root_shards.size())
          return invalid_operator_plan();
        definition = ShardDefinition::Alias{root_shards[position]};
      }
      auto shard_id = table.push_shard(
          LowShard{LowShardId{}, value.placed_tile(piece.tile, tile_count), value.tensor_type,
                   std::move(piece.extents), std::move(definition), value.allocation});
      if (!shard_id)
        return std::unexpected(shard_id.error());
      ids.push_back(*shard_id);
    }
    table.canonical[i] = std::move(ids);
  }
  return table;
}

LowResult<LowShardId> ShardTable::push_shard(LowShard shard) {
  const auto id = next_id<LowShardId>(list.size());
  if (!id)
    return std::unexpected(id.error());
  shard.id = *id;
  list.push_back(std::move(shard));
  return *id;
}

void ShardTable::alias_shard(LowShardId shard, LowShardId target) {
  VYX_ASSERT(target.index() < list.size(), "alias target is not a shard");
  VYX_ASSERT(shard.index() < list.size(), "aliased shard is not a shard");
  list[shard.index()].definition = ShardDefinition::Alias{target};
}

const LowShard& ShardTable::shard(LowShardId id) const {
  VYX_ASSERT(id.index() < list.size(), "shard id outside the shard list");
  return list[id.index()];
}

// ---------------------------------------------------------------------------------------------
// Queries

LowResult<std::span<const LowShardId>> ShardTable::value_shards(MidValueId value) const {
  if (value.index() >= canonical.size() || canonical[value.index()].empty())
    return unknown_value(value);
  return std::span<const LowShardId>(canonical[value.index()]);
}

LowResult<LowShardId> ShardTable::local_shard(MidValueId value, uint16_t tile) const {
  const auto ids = value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  // A layout over all tiles lists its shards in tile order, so position `tile` is usually the
  // one; the scan covers offsets, replicas and layouts over fewer tiles.
  if (tile < ids->size() && shard((*ids)[tile]).tile == tile)
    return (*ids)[tile];
  const auto found = first_on_tile(*ids, tile);
  if (!found)
    return unknown_value(value);
  return *found;
}

ShardView ShardTable::full_view(LowShardId id) const {
  return ShardView{id, shard(id).extents};
}

LowResult<ShardView> ShardTable::narrow_view(LowShardId id,
                                             std::span<const ExtentRange> ranges) const {
  ShardView view = full_view(id);
  for (const ExtentRange& range : ranges) {
    if (range.position >= view.extents.size())
      return invalid_operator_plan();
    ShardExtent& extent = view.extents[range.position];
    if (range.start < extent.start || range.end > extent.physical_end || range.start >= range.end)
      return invalid_operator_plan();
    extent.logical_end = std::max(range.start, std::min(range.end, extent.logical_end));
    extent.start = range.start;
    extent.physical_end = range.end;
  }
  return view;
}

LowResult<uint32_t> ShardTable::shard_stride(LowShardId id,
                                             const AllocationRequirements& block) const {
  const LowShard& stored = shard(id);
  // A reversed extent is as unrepresentable as an overflowing one: both are IdOverflow here.
  const auto physical = physical_shard_bytes(stored.extents, stored.tensor_type.format.precision);
  if (!physical)
    return id_overflow();
  const auto stride = iterated_shard_stride_bytes(*physical, block,
                                                  stored.tensor_type.format.layout.memory_class);
  const auto narrow = stride ? checked_narrow_u32(*stride) : std::nullopt;
  if (!narrow)
    return id_overflow();
  return *narrow;
}

std::optional<LowShardId> ShardTable::first_on_tile(std::span<const LowShardId> ids,
                                                    uint16_t tile) const {
  const auto it = std::ranges::find_if(ids, [&](LowShardId id) { return shard(id).tile == tile; });
  if (it == ids.end())
    return std::nullopt;
  return *it;
}

std::pair<const ShardExtent&, const ShardExtent&> ShardTable::block_extents(
    LowShardId id, std::size_t column_axis, std::size_t inner_axis) const {
  const TensorRegion& extents = shard(id).extents;
  VYX_ASSERT(column_axis < extents.size() && inner_axis < extents.size(),
             "block axis past the shard's extents");
  return {extents[column_axis], extents[inner_axis]};
}

// ---------------------------------------------------------------------------------------------
// Free functions

LowResult<std::vector<ResolvedShard>> shard_extents(const TensorType& tensor_type) {
  auto resolved = tensor_type.format.layout.resolve(tensor_type.shape);
  if (!resolved)
    return std::unexpected<LowLoweringError>(std::move(resolved.error()));
  return resolved->shard_extents();
}

std::optional<TensorRegion> intersect_extents(std::span<const ShardExtent> left,
                                              std::span<const ShardExtent> right) {
  // Most pairs a lowering tries do not overlap; those cost no region.
  if (!extents_overlap(left, right))
    return std::nullopt;
  TensorRegion common;
  common.extents.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i)
    common.extents.push_back(*logical_overlap(left[i], right[i]));
  return common;
}

}  // namespace vyx::codegen::low
