#pragma once

// The planner's entry: turns a compute graph and a pipeline configuration into planned graphs.
// The graph inputs become planned values, all operations are planned as one region by the beam
// search, and every branch that survives is completed into a finalist: output-stationary matrix
// products become explicit stage schedules, allocation roots are validated, storage groups get
// tile offsets, schedules and repeats are priced again from their final content, and the whole
// graph's peak must fit the tile memory budget. When the search's best branch ends over the
// budget on the standard side, the search runs once more with the bytes it lacked reserved, and
// the finalists of both runs compete; unless the finalists kept already cost no more than that
// best branch would have. Finalists come back cheapest first with their conversion plans filled
// in.
//
// The caller's cost model is wrapped here, once per call, in the memoizing cost model, and the
// finalists share their schedule prices (`SchedulePrices`); nothing outlives a call. The search
// and the completion of finalists use the shared pool; the result and the standard-error lines
// never depend on the number of threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/mid/schedule_prices.h"

namespace vyx::codegen::mid {

// The cheapest planned graph: the first finalist of `lower_finalists` with a count of 1, inside
// the INFO span "vyx_codegen.mid.lower".
[[nodiscard]] LoweringResult<MidGraph> lower(const ComputeGraph& graph,
                                             const PipelineConfig& config,
                                             const cost::CostModel& costs);

// Up to max(`finalist_count`, 1) planned graphs, cheapest first; equal costs keep the beam's
// order (the first search's finalists before the second's).
[[nodiscard]] LoweringResult<std::vector<MidGraph>> lower_finalists(const ComputeGraph& graph,
                                                                    const PipelineConfig& config,
                                                                    const cost::CostModel& costs,
                                                                    std::size_t finalist_count);

// The fewest cycles the finalist built from a branch with these operations can cost: the
// saturating sum of their cycles, where a repeat counts its body's floor times its count and an
// output-stationary matrix product or an explicit schedule counts nothing. Building a finalist
// replaces only those: it turns each such product into a schedule, and after the tile offsets it
// prices every schedule again and every repeat from its body. The planner raises this floor by
// the cost model's floor of each product's schedule (`CostModel::selected_schedule_floor`, which
// holds on any tile offsets) and builds no finalist whose floor already costs more than the
// finalists it keeps.
[[nodiscard]] uint64_t finalist_cycles_floor(std::span<const MidOperation> operations);

// Turns a selected output-stationary matrix product into an explicit, validated and priced
// stage schedule (which may add values to `values`), recursing into repeat bodies. Every other
// operation comes back unchanged.
[[nodiscard]] LoweringResult<MidOperation> consume_selected_operation(MidOperation operation,
                                                                      std::vector<MidValue>& values,
                                                                      uint16_t tile_count,
                                                                      const cost::CostModel& costs);
// The same, with schedule prices shared through `prices`.
[[nodiscard]] LoweringResult<MidOperation> consume_selected_operation(MidOperation operation,
                                                                      std::vector<MidValue>& values,
                                                                      uint16_t tile_count,
                                                                      const SchedulePrices& prices);

// Prices a schedule again from its stages, and a repeat from its recosted body.
[[nodiscard]] LoweringResult<void> recost_selected_operation(MidOperation& operation,
                                                             std::span<const MidValue> values,
                                                             uint16_t tile_count,
                                                             const cost::CostModel& costs);
// The same, with schedule prices shared through `prices`.
[[nodiscard]] LoweringResult<void> recost_selected_operation(MidOperation& operation,
                                                             std::span<const MidValue> values,
                                                             uint16_t tile_count,
                                                             const SchedulePrices& prices);

}  // namespace vyx::codegen::mid
