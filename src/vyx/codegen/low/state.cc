#include "vyx/codegen/low/state.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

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

// The input positions whose storage the operation's output may share: none for an operation
// without an operator plan or with a fresh output. Positions may lie past the inputs.
std::span<const uint16_t> aliased_input_positions(const mid::MidOperation& operation) {
  const OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr)
    return {};
  const OutputAliasing& aliasing = plan->requirements.output_aliasing;
  if (const auto* may = aliasing.get_if<OutputAliasing::MayAliasInputs>())
    return may->inputs;
  if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>())
    return std::span<const uint16_t>(&must->input, 1);
  return {};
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

void debug_write(DebugOut& out, const DeferredValue& value) {
  if (const auto* conversion = value.get_if<DeferredValue::Conversion>()) {
    DebugTuple(out, "Conversion").item(conversion->source);
  } else {
    const auto& view = *value.get_if<DeferredValue::View>();
    DebugTuple(out, "View").item(view.transform).item(view.sources);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and growth

LowResult<LoweringState> LoweringState::create(const mid::MidGraph& graph, uint16_t tile_count,
                                               vyx::target::HardwareTarget target) {
  LoweringState state;
  state.target = target;
  state.tile_count = tile_count;
  state.mid_values = graph.values;
  state.canonical.resize(graph.values.size());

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
  state.shards.reserve(kShardsPerCanonicalShard * piece_count);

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
        const std::vector<LowShardId>& root_shards = state.canonical[root];
        if (position >= root_shards.size())
          return invalid_operator_plan();
        definition = ShardDefinition::Alias{root_shards[position]};
      }
      auto shard_id = state.push_shard(
          LowShard{LowShardId{}, value.placed_tile(piece.tile, tile_count), value.tensor_type,
                   std::move(piece.extents), std::move(definition), value.allocation});
      if (!shard_id)
        return std::unexpected(shard_id.error());
      ids.push_back(*shard_id);
    }
    state.canonical[i] = std::move(ids);
  }
  return state;
}

LowResult<LowShardId> LoweringState::push_shard(LowShard shard) {
  const auto id = next_id<LowShardId>(shards.size());
  if (!id)
    return std::unexpected(id.error());
  shard.id = *id;
  shards.push_back(std::move(shard));
  return *id;
}

void LoweringState::alias_shard(LowShardId shard, LowShardId target) {
  VYX_ASSERT(target.index() < shards.size(), "alias target is not a shard");
  VYX_ASSERT(shard.index() < shards.size(), "aliased shard is not a shard");
  shards[shard.index()].definition = ShardDefinition::Alias{target};
}

const LowShard& LoweringState::shard(LowShardId id) const {
  VYX_ASSERT(id.index() < shards.size(), "shard id outside the shard list");
  return shards[id.index()];
}

// ---------------------------------------------------------------------------------------------
// Queries

LowResult<std::span<const LowShardId>> LoweringState::value_shards(MidValueId value) const {
  if (value.index() >= canonical.size() || canonical[value.index()].empty())
    return unknown_value(value);
  return std::span<const LowShardId>(canonical[value.index()]);
}

LowResult<LowShardId> LoweringState::local_shard(MidValueId value, uint16_t tile) const {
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

LowResult<std::optional<LowShardId>> LoweringState::find_local_shard(MidValueId value,
                                                                     uint16_t tile) const {
  const auto ids = value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  return first_on_tile(*ids, tile);
}

LowResult<LowShardId> LoweringState::corresponding_shard(MidValueId value,
                                                         LowShardId target) const {
  const LowShard& wanted = shard(target);
  const auto ids = value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  std::optional<LowShardId> first;
  for (const LowShardId id : *ids) {
    const LowShard& candidate = shard(id);
    if (candidate.extents != wanted.extents)
      continue;
    if (candidate.tile == wanted.tile)
      return id;
    if (!first)
      first = id;
  }
  if (!first)
    return unknown_value(value);
  return *first;
}

ShardView LoweringState::full_view(LowShardId id) const {
  return ShardView{id, shard(id).extents};
}

LowResult<ShardView> LoweringState::narrow_view(LowShardId id,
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

LowResult<uint32_t> LoweringState::shard_stride(LowShardId id,
                                                const AllocationRequirements& block) const {
  const LowShard& stored = shard(id);
  // A reversed extent is as unrepresentable as an overflowing one: both are IdOverflow here.
  const auto physical = physical_shard_bytes(stored.extents, stored.tensor_type.format.precision);
  if (!physical)
    return id_overflow();
  const auto bytes = checked_add_u64(*physical, block.access_tail_bytes);
  const auto stride = bytes ? iterated_stride_bytes(*bytes, block,
                                                    stored.tensor_type.format.layout.memory_class)
                            : std::nullopt;
  const auto narrow = stride ? checked_narrow_u32(*stride) : std::nullopt;
  if (!narrow)
    return id_overflow();
  return *narrow;
}

std::optional<LowShardId> LoweringState::first_on_tile(std::span<const LowShardId> ids,
                                                       uint16_t tile) const {
  const auto it = std::ranges::find_if(ids, [&](LowShardId id) { return shard(id).tile == tile; });
  if (it == ids.end())
    return std::nullopt;
  return *it;
}

std::pair<const ShardExtent&, const ShardExtent&> LoweringState::block_extents(
    LowShardId id, std::size_t column_axis, std::size_t inner_axis) const {
  const TensorRegion& extents = shard(id).extents;
  VYX_ASSERT(column_axis < extents.size() && inner_axis < extents.size(),
             "block axis past the shard's extents");
  return {extents[column_axis], extents[inner_axis]};
}

LowResult<void> LoweringState::collect_span_copies(SpanOrder order, const ShardView& source,
                                                   const ShardView& destination, uint16_t tile,
                                                   std::vector<PendingLocalCopy>& copies) const {
  return span_memo.append_copies(shards, order, source, destination, tile, copies);
}

StorageResult<std::span<const ByteSpan>> LoweringState::view_spans(SpanOrder order,
                                                                   const ShardView& view) const {
  return span_memo.spans(shards, order, view);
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

bool value_can_alias(MidValueId value, MidValueId target,
                     std::span<const mid::MidOperation> operations) {
  if (value == target)
    return true;
  // Each value's first producer; a later operation naming the same result is not consulted.
  absl::flat_hash_map<MidValueId, const mid::MidOperation*> producers;
  for (const mid::MidOperation& operation : operations) {
    for (const MidValueId result : operation.results)
      producers.try_emplace(result, &operation);
  }
  // A search from `value` towards `target`. A value's producer is taken out of the map when the
  // value is explored, so reaching the value again adds nothing: each value is explored once
  // however many paths lead to it, and an operation that reads its own result (a malformed
  // graph) does not loop.
  std::vector<MidValueId> pending = {value};
  while (!pending.empty()) {
    const MidValueId current = pending.back();
    pending.pop_back();
    if (current == target)
      return true;
    const auto producer = producers.find(current);
    if (producer == producers.end())
      continue;
    const mid::MidOperation& operation = *producer->second;
    producers.erase(producer);
    for (const uint16_t input : aliased_input_positions(operation)) {
      if (input < operation.inputs.size())
        pending.push_back(operation.inputs[input]);
    }
  }
  return false;
}

WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  WorkReason reason = WorkReason::OperatorKernel{};
  if (operation.kind.is<mid::MidOperationKind::Convert>())
    reason = WorkReason::LayoutRearrangement{};
  else if (operation.kind.is<mid::MidOperationKind::Repeat>())
    reason = WorkReason::Repeat{};
  std::optional<MidValueId> value;
  if (!operation.results.empty())
    value = operation.results.front();
  return WorkProvenance{operation.source, value, reason};
}

WorkProvenance operation_provenance(const mid::MidOperation& operation, WorkReason reason) {
  WorkProvenance provenance = operation_provenance(operation);
  provenance.reason = std::move(reason);
  return provenance;
}

}  // namespace vyx::codegen::low
