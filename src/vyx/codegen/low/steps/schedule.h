#pragma once

// Stage schedule lowering: a planned operation given as an explicit list of stages becomes tile
// work. Loops are expanded; every kernel family becomes one kernel run per coordinate of its
// domain, on the tile that holds the run's output; every copy family becomes local copies where
// both ends lie on one tile, and transfers of one exchange phase per Move stage otherwise. The
// steps are methods of LoweringState (`lower_schedule`, `lower_stage`, `bind_stage_view`,
// `lower_stage_moves`, declared in state.h and defined in schedule.cc); this header holds the
// rule by which a bound view is accepted as part of a canonical shard.

#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/low/program.h"

namespace vyx::codegen::low {

// Whether the view bound by the planner's binding lies in the shard lowering made for it: on
// the shard's tile (the physical one, after the value's tile offset), of the shard's rank, and
// inside the shard's stored area on every axis (start at or after the shard's, physical end at
// or before it). The binding resolves the layout afresh, so this is what ties its answer to the
// shards that kernels and copies actually read and write.
[[nodiscard]] bool shard_holds_bound_view(const LowShard& shard,
                                          const mid::stage::BoundStageView& bound);

}  // namespace vyx::codegen::low
