#pragma once

// Stage schedule lowering: a planned operation given as an explicit list of stages becomes tile
// work. Loops are expanded; every kernel family becomes one kernel run per coordinate of its
// domain, on the tile that holds the run's output; every copy family becomes local copies where
// both ends lie on one tile, and transfers of one exchange phase per Move stage otherwise. A
// schedule names its views symbolically; each is bound at the walk's coordinates to a view of
// one of the value's canonical shards. The steps read the shard table and append to the work
// recorder; they are declared here with the rule by which a bound view is accepted as part of a
// canonical shard, and defined in schedule.cc.

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// Whether the view bound by the planner's binding lies in the shard lowering made for it: on
// the shard's tile (the physical one, after the value's tile offset), of the shard's rank, and
// inside the shard's stored area on every axis (start at or after the shard's, physical end at
// or before it). The binding resolves the layout afresh, so this is what ties its answer to the
// shards that kernels and copies actually read and write.
[[nodiscard]] bool shard_holds_bound_view(const LowShard& shard,
                                          const mid::stage::BoundStageView& bound);

// Walks the stages with every loop expanded and lowers each Move and Compute stage at its
// coordinates. InvalidOperatorPlan, before any work is appended, when a layout does not resolve
// or the stage list is malformed (among others two adjacent Compute stages); else the first
// error of a stage.
[[nodiscard]] LowResult<void> lower_schedule(const ShardTable& shards, WorkRecorder& work,
                                             const mid::MidOperation& operation,
                                             std::span<const mid::stage::Stage> stages,
                                             std::span<TileWorkList> tiles);
// One Move or Compute stage at the coordinates; `stage_shards` are the resolved shard lists of
// the values the schedule names. A Compute stage appends one kernel run per kernel family and
// coordinate of its domain, on the tile of the run's output view. InvalidOperatorPlan for a
// Loop (the walk expands loops) or an unusable domain.
[[nodiscard]] LowResult<void> lower_stage(const ShardTable& shards, WorkRecorder& work,
                                          const mid::MidOperation& operation,
                                          const mid::stage::Stage& stage,
                                          mid::stage::Coordinates& coordinates,
                                          const mid::stage::StageShards& stage_shards,
                                          std::span<TileWorkList> tiles);
// The view at the coordinates as a view of the value's canonical shard, with the byte offset
// of its first element in the shard's storage. InvalidOperatorPlan when it does not bind, its
// owner has no canonical shard, or it does not lie inside that shard on the shard's tile;
// value_shards' error for a value without shards.
[[nodiscard]] LowResult<std::pair<ShardView, uint32_t>> bind_stage_view(
    const ShardTable& shards, const mid::stage::StageView& view,
    const mid::stage::Coordinates& coordinates, const mid::stage::StageShards& stage_shards);
// The copy families of one Move stage at the coordinates: every transfer between tiles goes
// into one exchange phase, in which a source view sent under the same geometry to several
// destinations is one exchange; then every same-tile copy follows on its tile. IdOverflow when
// a geometry's offsets overflow once moved to the bound views.
[[nodiscard]] LowResult<void> lower_stage_moves(const ShardTable& shards, WorkRecorder& work,
                                                const mid::MidOperation& operation,
                                                std::span<const mid::stage::StageMove> moves,
                                                mid::stage::Coordinates& coordinates,
                                                const mid::stage::StageShards& stage_shards,
                                                std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
