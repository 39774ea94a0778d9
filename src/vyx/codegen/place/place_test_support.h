#pragma once

// Lowered programs written by hand for the unit tests of placement: shards of a given size and
// memory class, the work that touches them, repeats, program inputs and outputs.

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/operator.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"

namespace vyx::codegen::place {

// GoogleTest prints these by their debug text when an expectation fails.
inline void PrintTo(const PlacementError& error, std::ostream* os) {
  *os << debug_text(error);
}
inline void PrintTo(const Lifetime& lifetime, std::ostream* os) {
  *os << debug_text(lifetime);
}
inline void PrintTo(const Placement& placement, std::ostream* os) {
  *os << debug_text(placement);
}

}  // namespace vyx::codegen::place

namespace vyx::codegen::place::test_support {

// The error of a placement expected to fail; none when it succeeded.
template <class T>
std::optional<PlacementError> placement_failure(const Result<T, PlacementError>& result) {
  if (result.has_value())
    return std::nullopt;
  return result.error();
}

// A program grown shard by shard and item by item; tile t's work list is `tiles[t]`.
struct PlaceProgram {
  low::LowProgram program;

  explicit PlaceProgram(uint16_t tiles = 1) {
    program.tile_count = tiles;
    for (uint16_t tile = 0; tile < tiles; ++tile)
      program.tiles.push_back(low::TileWorkList{tile, {}});
  }

  // A linear shard of `bytes` one-byte elements on `tile`.
  low::LowShardId shard(uint32_t bytes, uint16_t tile = 0,
                        MemoryClass memory_class = MemoryClass::Standard,
                        low::ShardDefinition definition = low::ShardDefinition::Staging{}) {
    const auto id = low::LowShardId::from_index(static_cast<uint32_t>(program.shards.size()));
    const Layout layout{.order = StorageOrder::Linear,
                        .tiling = TensorTiling::replicated(1),
                        .memory_class = memory_class};
    program.shards.push_back(low::LowShard{id,
                                           tile,
                                           TensorType({bytes}, Precision::F8E4M3(0), layout),
                                           TensorRegion{ShardExtent{0, 0, bytes, bytes}},
                                           std::move(definition),
                                           {}});
    return id;
  }

  low::LowShard& at(low::LowShardId id) { return program.shards[id.index()]; }

  // A kernel run reading `inputs` (one single-view operand each) into `output`, appended to
  // `list`.
  low::KernelRunId kernel(low::TileWorkList& list, const std::vector<low::LowShardId>& inputs,
                          low::LowShardId output, MemorySpaceRequirements memory_space = {}) {
    std::vector<low::KernelOperand> operands;
    for (const low::LowShardId input : inputs)
      operands.push_back(low::KernelOperand{{whole(input)}});
    const auto id =
        low::KernelRunId::from_index(static_cast<uint32_t>(program.kernel_runs.size()));
    program.kernel_runs.emplace_back(low::WorkProvenance{}, kernel::TileKernelSpec::Gelu{},
                                     std::move(operands), whole(output), std::move(memory_space));
    list.work.push_back(low::TileWork::Kernel(id));
    return id;
  }

  low::KernelRunId kernel(uint16_t tile, const std::vector<low::LowShardId>& inputs,
                          low::LowShardId output, MemorySpaceRequirements memory_space = {}) {
    return kernel(program.tiles[tile], inputs, output, std::move(memory_space));
  }

  // A contiguous copy of the whole source, appended to `list`.
  void copy(low::TileWorkList& list, low::LowShardId source, low::LowShardId destination) {
    const auto id =
        low::LocalCopyId::from_index(static_cast<uint32_t>(program.local_copies.size()));
    program.local_copies.push_back(
        low::LocalCopy{source, 0, destination, 0, 1, low::LocalCopyPattern::Contiguous{}});
    list.work.push_back(low::TileWork::LocalCopy(id));
  }

  // The run appended to tile `tile`'s list; its body is filled through the returned reference
  // until the next repeat is added.
  low::RepeatRun& repeat(uint16_t tile, low::RepeatRun run) {
    const auto id =
        low::RepeatRunId::from_index(static_cast<uint32_t>(program.repeat_runs.size()));
    run.body.tile = tile;
    program.repeat_runs.push_back(std::move(run));
    program.tiles[tile].work.push_back(low::TileWork::Repeat(id));
    return program.repeat_runs.back();
  }

  void input(std::vector<low::LowShardId> shards, GraphInputKind kind = GraphInputKind::Host) {
    program.inputs.push_back(low::LowInput{"input", kind, {}, std::move(shards)});
  }

  void output(std::vector<low::LowShardId> shards) {
    program.outputs.push_back(low::LowValue{{}, std::move(shards)});
  }

  // The whole shard as a view.
  low::ShardView whole(low::LowShardId id) const {
    return low::ShardView{id, program.shards[id.index()].extents};
  }
};

}  // namespace vyx::codegen::place::test_support
