#pragma once

// Planning a counted repeat on one beam branch: the body is planned once, as a region of its own
// with its own beam search, and the branch gains one Repeat operation holding the planned body.
// Carried inputs, their body arguments and the repeat's results share a storage group, as do the
// elements of an iterated sequence and their argument, so every iteration finds its data where
// the previous one left it.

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
#include "vyx/codegen/mid/repeat_bodies.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/support/cow_vector.h"

namespace vyx::codegen::mid {

// What the body of `repeat` (the record of `operation`) is planned under: every body argument
// of an iterated sequence is live in `count` copies at once, and every carried argument must end
// in the format of the yield that feeds it. The graph builder's invariants (no more carried
// values or yields than inputs and arguments) are asserted.
[[nodiscard]] RegionPlanningConstraints repeat_body_constraints(const Operation& operation,
                                                                const Repeat& repeat);

// Plans `repeat` (the record of `operation`) on a branch given by its value map, value table and
// operation list: appends the conversions of inputs and iterated elements and then the Repeat
// operation, and maps every result of `operation` to its new value. Every input the repeat reads,
// and every element it iterates, is in the format of its body argument: an input whose layout is
// still free adopts the argument's, any other is converted before the repeat into the argument's
// storage group. On error the branch may be partly changed; the caller works on a copy and drops
// it. The body is taken from `bodies` when a branch that reached the repeat alike planned it,
// and planned and added there otherwise. Errors: UnknownValue of an input, sequence element or
// yield without a planned value; any error of planning the body, unchanged.
[[nodiscard]] LoweringResult<void> lower_repeat(const Operation& operation, const Repeat& repeat,
                                                PlannedValues& values, const ComputeGraph& graph,
                                                const PipelineConfig& config,
                                                const cost::CostModel& costs, LoweringState& state,
                                                CowVector<MidOperation>& operations,
                                                PlannedRepeatBodies& bodies);

// Lays out the storage of every loop of a finished plan: each iterated block, whose stride holds
// the needs of every argument striding through it and of every input in it (loops that iterate
// one block take one stride through it; an operation planned after a loop may ask more of a value
// in its block), and each storage a loop carries a value in, which takes the needs of every value
// it holds (the argument's, the yield's and the result's, and the initial value's when the loop
// updates the value in place). Which carried values a loop updates in place follows from what the
// plan reads after it; `held` are the values it holds to its end (its outputs and parameters).
// The search settles each branch alike each time it plans a loop, holding every start it does not
// know to be copied in its loop's storage: what one loop asks of another's storage is counted
// where it is asked.
void settle_loop_storage(std::span<const MidOperation> operations, std::vector<MidValue>& values,
                         std::span<const MidValueId> held);

// Measures every repeat of a finished plan again, its body's peak and what the repeat holds as
// one step, on the plan's final values: building the finalist's schedules, and laying out its
// iterated blocks, may ask more of a value than the search saw when it measured the loop.
// `parameters` are the plan's parameter values.
void remeasure_repeats(std::span<MidOperation> operations, std::span<const MidValue> values,
                       const PlannedValueSet& parameters, target::HardwareTarget target);

// Expands `branch` by the repeat of `expansion`: plans it on a clone, measures the clone's peak
// and keeps it under the keep rule of a repeat body (no pinned-GEMM exemption). An error of
// repeat lowering ends the search.
[[nodiscard]] LoweringResult<void> expand_by_repeat(const PlanningRegion& region,
                                                    OperationExpansion& expansion,
                                                    const BeamBranch& branch);

}  // namespace vyx::codegen::mid
