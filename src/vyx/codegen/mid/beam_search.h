#pragma once

// Beam search over a region of the compute graph: the operations are planned one at a time;
// every branch of the beam is expanded into the priced ways of executing the next operation,
// and Pareto retention cuts the expansions back to the configured beam width; a repeat expands a
// branch once, by planning its body with a nested search (repeat.h). After the last operation
// every branch is measured over the whole region, those over the memory budget are dropped, and
// the rest come back cheapest first.
//
// The search runs on the calling thread; only the pricing inside each expansion uses the shared
// pool, and its results are taken back in input order, so the branches, their order and any
// error do not depend on the number of threads.

#include <map>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/mid/expansion.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid_value_id.h"

namespace vyx::codegen::mid {

// The surviving branches of planning `source` (the region's operations in execution order),
// cheapest first, never empty. `values` and `state` are the value map and value table at region
// entry; they are only read. `costs` is shared with the pool's workers, so it must be usable
// from several threads at once. An empty region gives one branch holding the entry state.
//
// Errors: the first expansion error in beam order; InsufficientMemory when nothing of an
// operation survived, a plan or repeat body was priced and some peak was rejected for memory;
// NoCandidate of the operation when nothing survived otherwise, and of the region's first
// operation when no branch passes the final measurement.
[[nodiscard]] LoweringResult<std::vector<BeamBranch>> plan_region_frontier(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    const PlannedValues& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    const LoweringState& state, const RegionPlanningConstraints& constraints);

// The branches of the last beam that fit the budget after the region's last operation, or hold
// a GEMM that a plan constraint pins, each with that peak as its memory, ordered by their cycles
// plus the cost of meeting the region's equal-format constraints; equal costs keep the beam's
// order. May be empty.
[[nodiscard]] std::vector<BeamBranch> select_finalists(const PlanningRegion& region,
                                                       std::vector<BeamBranch> beam);

// Plans the region and keeps its best branch: on success `values` and `state` become the
// branch's and its operations are returned; on error both stay as they were.
[[nodiscard]] LoweringResult<std::vector<MidOperation>> lower_operations(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    PlannedValues& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    LoweringState& state, const RegionPlanningConstraints& constraints);

}  // namespace vyx::codegen::mid
