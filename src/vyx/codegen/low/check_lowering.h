#pragma once

// What the randomized checks of tile-level lowering share beyond the fixed formats of
// check_helpers.h: planning and lowering a graph in one step, the runs a work list refers to and
// the shards they name. Only check sources include it (it fails the running check on errors).

#include <cstdint>
#include <utility>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/support/assert.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low::tests {

using vyx::checks::require;

// 2 to the power of a draw from [lo, hi].
template <class T>
inline T power_of_two(Rng& random, uint32_t lo, uint32_t hi) {
  return static_cast<T>(T{1} << random.inclusive<uint32_t>(lo, hi));
}

// The configuration of `tiles` tiles whose planner tries that tile count alone.
inline PipelineConfig single_count_config(uint16_t tiles) {
  return PipelineConfig(tiles).with_search_domain(
      PlannerSearchDomain().with_active_tile_counts({tiles}));
}

// `graph` planned with the chip's cost model and lowered on the same configuration; either
// stage failing fails the check.
inline LowProgram lowered_program(const ComputeGraph& graph, const PipelineConfig& config) {
  const mid::MidGraph planned =
      require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");
  return require(lower_to_tiles(planned, config), "tile-level lowering");
}

// The one-product program the back-end checks drive: host input "left" of `left_shape` (inner
// extent 64 last) fixed to F16 in the matrix-unit left layout, parameter "right" [64, columns]
// fixed to F16 block-major, the product the only output; planned on `config` (of `tiles` tiles)
// and lowered.
inline LowProgram lowered_fixed_format_gemm(uint16_t tiles, const std::vector<uint32_t>& left_shape,
                                            uint32_t columns, PipelineConfig config) {
  ComputeGraph graph;
  const ValueId left = require(graph.host_input("left", left_shape), "left");
  const ValueId right = require(graph.parameter("right", {64, columns}), "right");
  const ValueId product = require(graph.gemm(left, right), "gemm");
  require(graph.set_outputs({product}), "outputs");
  return lowered_program(
      graph,
      std::move(config)
          .with_input(left, TensorFormat{Precision::F16, Layout::mpu_left(64, tiles)})
          .with_input(right, TensorFormat{Precision::F16, Layout::block_major_matrix(64, tiles)}));
}

// The runs one kind of work item refers to (`TileWorkRef::Kernel` or `TileWorkRef::Repeat`) in
// one work list, in order; repeat bodies are not entered.
template <class Item>
inline auto runs_of(const LowProgram& program, const TileWorkList& list) {
  std::vector<decltype(Item::run)> runs;
  for (const TileWorkRef& work : program.work(list)) {
    if (const auto* item = work.get_if<Item>())
      runs.push_back(item->run);
  }
  return runs;
}

inline std::vector<const KernelRun*> kernel_runs_of(const LowProgram& program, const TileWorkList& list) {
  return runs_of<TileWorkRef::Kernel>(program, list);
}

inline std::vector<const RepeatRun*> repeat_runs_of(const LowProgram& program, const TileWorkList& list) {
  return runs_of<TileWorkRef::Repeat>(program, list);
}

// The definition of a shard of the program; an id past its shard list ends the check.
inline const ShardDefinition& definition_of(const LowProgram& program, LowShardId id) {
  const LowShard* shard = program.find_shard(id);
  VYX_ASSERT(shard != nullptr, "a shard id outside the program's shard list");
  return shard->definition;
}

// The tile of a shard of the program; an id past its shard list ends the check.
inline uint16_t tile_of(const LowProgram& program, LowShardId id) {
  const LowShard* shard = program.find_shard(id);
  VYX_ASSERT(shard != nullptr, "a shard id outside the program's shard list");
  return shard->tile;
}

}  // namespace vyx::codegen::low::tests
