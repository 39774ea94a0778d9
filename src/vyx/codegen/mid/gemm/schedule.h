#pragma once

// The output-stationary schedule of a matrix product: every output tile keeps its accumulators
// in place while the reduction dimension K is walked block by block, owner by owner (an owner
// holds one inner partition of the weights). The result is an explicit stage list that says,
// for every output tile, which weight panels are copied where and which GEMM kernels run in
// which order; the first block of owner 0 initializes the accumulators, every other block adds.
//
// Reentrant: the planner calls it from its worker threads, so nothing here keeps state between
// calls. A few rejections write one whole line each to standard error, so that lines of
// concurrent calls never interleave.

#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm {

// The stage schedule of `operation` (left operand, weights; one result) under the
// output-stationary `plan` with its `requirements`, on a pipeline of `tile_count` tiles.
//
// When kernels read staged weights, or direct weights split over several owners, one staging
// buffer (one inner block of weights for all output columns of a tile, on every result tile) is
// appended to `values`; it stays there when a later step fails.
//
// Errors: InvalidSchedule for a product this schedule cannot express, TileAssignmentOverflow
// for row counts beyond 32 bits, and the Layout and ConversionGeometry failures of the layers
// below. The schedule of one owner with direct weights, one full block and a tail is two
// adjacent Compute stages, which Stage::validate refuses; callers validate every schedule.
[[nodiscard]] LoweringResult<std::vector<stage::Stage>> output_stationary_schedule(
    const MidOperation& operation, BlockedGemmPlan plan, const OperatorRequirements& requirements,
    std::vector<MidValue>& values, uint16_t tile_count);

// Whether `output_stationary_schedule` builds a schedule that `Stage::validate` accepts for
// `plan`, when the operands (shapes `inputs`: left, weights) and the result (shape `output`) hold
// exactly the formats the plan requires, as they do once the plan is applied. The planner
// offers only such plans, so no branch it chooses is refused when its finalist is built. The
// lines a refused schedule writes to standard error are dropped: no finalist was refused.
[[nodiscard]] bool output_stationary_schedule_exists(const OperatorPlan& plan,
                                                     std::span<const TensorType> inputs,
                                                     const TensorShape& output,
                                                     uint16_t tile_count);

}  // namespace vyx::codegen::mid::gemm
