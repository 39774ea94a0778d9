#pragma once

// Fixtures for unit tests of tile-level lowering: a lowering state for tests of the work
// appends, planned graphs written by hand for tests of the lowering steps, and the shard
// queries that only tests ask.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::low::test_support {

// A lowering state over `tile_count` tiles with no planned value, and one empty work list per
// tile, list t for tile t.
struct Lowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;

  explicit Lowering(uint16_t tile_count) {
    state.shards.tile_count = tile_count;
    for (uint16_t tile = 0; tile < tile_count; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
  }
};

// The value's first canonical shard on the tile, if any; UnknownValue when it has no shards.
// The shard index answers look-ups on a tile as this scan would.
inline LowResult<std::optional<LowShardId>> find_local_shard(const ShardTable& shards,
                                                             MidValueId value, uint16_t tile) {
  const auto ids = shards.value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  return shards.first_on_tile(*ids, tile);
}

// The value's shard with exactly the extents of `target`, preferring one on target's tile,
// else the first in canonical order; UnknownValue when none has them.
inline LowResult<LowShardId> corresponding_shard(const ShardTable& shards, MidValueId value,
                                                 LowShardId target) {
  const LowShard& wanted = shards.shard(target);
  const auto ids = shards.value_shards(value);
  if (!ids)
    return std::unexpected(ids.error());
  std::optional<LowShardId> first;
  for (const LowShardId id : *ids) {
    const LowShard& candidate = shards.shard(id);
    if (candidate.extents != wanted.extents)
      continue;
    if (candidate.tile == wanted.tile)
      return id;
    if (!first)
      first = id;
  }
  if (!first)
    return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{value});
  return *first;
}

// An F16 tensor of `rows` × `columns` with its rows split over `tiles` tiles.
inline TensorType row_sharded_f16(uint32_t rows, uint32_t columns, uint16_t tiles) {
  return TensorType({rows, columns}, Precision::F16, Layout::row_sharded(tiles));
}

// A planned graph written by hand. Every value owns its storage; operations and outputs are
// set by the test.
struct PlannedGraph {
  mid::MidGraph graph;

  // A new value of this type.
  MidValueId value(TensorType type) {
    mid::MidValue value;
    value.id = MidValueId::from_index(static_cast<uint32_t>(graph.values.size()));
    value.tensor_type = std::move(type);
    value.allocation_root = value.id;
    value.storage_group = value.id;
    graph.values.push_back(std::move(value));
    return graph.values.back().id;
  }

  // A new value of this type that is the host input `name`.
  MidValueId input(std::string name, TensorType type) {
    const MidValueId id = value(std::move(type));
    graph.inputs.push_back(mid::MidInput{std::move(name), GraphInputKind::Host, id});
    return id;
  }
};

// An operator step of this plan reading `inputs` into `result`, planned from graph operation
// `source` when one is given.
inline mid::MidOperation planned_operator(OperatorDispatch dispatch, std::vector<MidValueId> inputs,
                                          MidValueId result, std::optional<uint32_t> source,
                                          OutputAliasing aliasing = OutputAliasing::Fresh{}) {
  mid::MidOperation operation;
  if (source)
    operation.source = OperationId{*source};
  operation.inputs = std::move(inputs);
  operation.results = {result};
  OperatorPlan plan;
  plan.dispatch = std::move(dispatch);
  plan.requirements.output_aliasing = std::move(aliasing);
  operation.kind = mid::MidOperationKind::Operator{std::move(plan)};
  return operation;
}

// An element-wise addition that reads every operand from the output's own tiles.
inline mid::MidOperation tile_local_add(std::vector<MidValueId> inputs, MidValueId result,
                                        std::optional<uint32_t> source,
                                        OutputAliasing aliasing = OutputAliasing::Fresh{}) {
  return planned_operator(OperatorDispatch::Add{{}, PointwiseInputMapping::TileLocal},
                          std::move(inputs), result, source, std::move(aliasing));
}

}  // namespace vyx::codegen::low::test_support
