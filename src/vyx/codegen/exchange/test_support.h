#pragma once

// Fixtures for the unit tests of exchange lowering: programs written by hand, shard by shard,
// with the placement each shard gets.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/place/placement.h"

namespace vyx::codegen::exchange::test_support {

// A program of F32 matrix shards and exchange phases, and where each shard is placed.
struct HandPlacedProgram {
  low::LowProgram program;
  place::Placement placement;

  explicit HandPlacedProgram(uint16_t tile_count) {
    program.tile_count = tile_count;
    for (uint16_t tile = 0; tile < tile_count; ++tile)
      program.tiles.push_back(low::TileWorkList{tile, {}});
    placement.tile_auxiliary_ranges.resize(tile_count);
  }

  // A rows × columns F32 shard of the tile in `order`, placed at `address` when one is given.
  low::LowShardId matrix(uint16_t tile, uint32_t rows, uint32_t columns,
                         std::optional<uint32_t> address,
                         StorageOrder order = StorageOrder::Linear,
                         low::ShardDefinition definition = low::ShardDefinition::Staging{}) {
    const auto id = low::LowShardId::from_index(static_cast<uint32_t>(program.shards.size()));
    low::LowShard shard;
    shard.id = id;
    shard.tile = tile;
    shard.tensor_type = TensorType({rows, columns}, Precision::F32,
                                   Layout{.order = std::move(order),
                                          .tiling = TensorTiling::replicated(1),
                                          .memory_class = MemoryClass::Standard});
    shard.extents = TensorRegion{{0, 0, rows, rows}, {1, 0, columns, columns}};
    shard.definition = std::move(definition);
    program.shards.push_back(std::move(shard));
    if (address)
      placement.shard_addresses[id] = *address;
    return id;
  }

  // Rows [first, last) and columns [0, columns) of the shard.
  [[nodiscard]] low::ShardView rows(low::LowShardId id, uint32_t first, uint32_t last) const {
    const TensorRegion& extents = program.shards.at(id.index()).extents;
    const ShardExtent& columns = extents.extents[1];
    return low::ShardView{id, TensorRegion{{0, first, last, last}, columns}};
  }

  [[nodiscard]] low::ShardView whole(low::LowShardId id) const {
    return low::ShardView{id, program.shards.at(id.index()).extents};
  }

  // A new exchange phase of these transfers.
  low::ExchangePhaseId phase(std::vector<low::LogicalExchange> transfers) {
    const auto id =
        low::ExchangePhaseId::from_index(static_cast<uint32_t>(program.exchange_phases.size()));
    program.exchange_phases.push_back(low::ExchangePhase{id, {}, std::move(transfers)});
    return id;
  }
};

// Source to destinations, pairing bytes in storage order.
inline low::LogicalExchange physical_exchange(low::ShardView source,
                                              std::vector<low::ShardView> destinations) {
  return low::LogicalExchange{std::move(source), std::move(destinations),
                              low::ExchangeOrder::Physical{}};
}

}  // namespace vyx::codegen::exchange::test_support
