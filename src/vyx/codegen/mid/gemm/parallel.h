#pragma once

// Parallel-reduction plans of a matrix product. Besides the output rows and columns, such a plan
// splits the inner (reduction) axis over several tiles: every tile of a rows × columns × inner
// grid multiplies its share of the left operand by its share of the weights into a partial
// product, and a reduction step of the planned graph sums the partials into the product.
//
// The plans derive from the one-row output-stationary seed over all tiles, in both operand
// orientations: every admissible grid is priced with a cheap proxy, the Pareto-optimal grids get
// full plans (per weight memory class, result grid, staging of the physical right operand and
// reduction staging), and precise retention keeps a ranked few; a pinned plan constraint keeps
// exactly the plans it names instead.
//
// Pure and reentrant: nothing is kept between calls and the cost model handed in is the only
// shared state.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::mid::gemm {

// The output of a product that a head split divides into `groups` groups of its last axis: each
// group's share of that axis is padded to a multiple of `physical_lane_multiple` lanes, so that
// the split reads every head from whole lane groups.
struct GroupedOutputLayout {
  uint16_t groups = 0;
  uint32_t physical_lane_multiple = 0;
  friend bool operator==(const GroupedOutputLayout&, const GroupedOutputLayout&) = default;
};

void debug_write(DebugOut& out, const GroupedOutputLayout& layout);

// One admissible grid with its proxy price. `physical_column_groups` are the 16-wide column
// groups its columns are spread over: more than the product's own when a head grouping pads
// every group (`grouped`).
struct ParallelGridCandidate {
  PlanMetrics<MemoryPeaks> metrics;
  GemmGrid grid;
  uint16_t physical_column_groups = 0;
  bool grouped = false;
  friend bool operator==(const ParallelGridCandidate&, const ParallelGridCandidate&) = default;
};

// The parallel-reduction candidates of `candidate`, the seed, for the Normal orientation and then
// for the Swapped one. `inputs` are the two operands as the branch holds them and `output` the
// product's shape. With `distributed_result_is_useful` a plan may also spread its result over
// more tiles than its compute grid; `grouped_output` is the grouping a following head split asks
// for.
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_plans(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const PipelineConfig& config, const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output);

// The ParallelGemm candidates of one orientation. A seed that does not qualify (an F16 one-row
// grid over all tiles with 64 output columns per block and directly read standard-memory
// weights) has none and reports nothing; a qualifying one writes one DEBUG event of its counts.
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_plans_for_orientation(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const PipelineConfig& config, const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output, GemmOrientation orientation);

// Every admissible grid of the seed in one orientation, in enumeration order (inner partitions,
// then column partitions, the plain column option before the grouped one): at least two inner
// partitions that each receive part of the inner axis, at least half of the seed's tiles used,
// and proxy memory peaks that fit a tile. Empty for a seed that does not qualify.
[[nodiscard]] std::vector<ParallelGridCandidate> parallel_reduction_grids(
    const OperatorPlan& candidate, std::span<const TensorType> inputs,
    target::HardwareTarget target, GemmOrientation orientation,
    const std::optional<GroupedOutputLayout>& grouped_output);

// Pads the first tiling of `axis` to whole 16-wide matrix-unit groups (block and padding
// multiple 16, zero padding); no tiling of the axis, no change.
void balance_parallel_gemm_columns(Layout& layout, TensorAxis axis);

// Pads the last axis of the weights (input 1) and then of the output to `grouped`'s lane
// multiple per group. False, with the plan to be discarded, for an output other than F16, no
// groups, a lane multiple of 0, or a layout whose last-axis partitions are missing or not a
// multiple of the groups; the weights may then already be rewritten.
[[nodiscard]] bool apply_grouped_output_layout(OperatorPlan& plan,
                                               const GroupedOutputLayout& grouped);

// Rounds the block and padding multiple of the first tiling of `axis` up to an even count with
// zero padding, so that every F16 shard along it fills whole 32-bit exchange words; no tiling of
// the axis, no change.
void pad_axis_to_f16_exchange_word(Layout& layout, TensorAxis axis);

// Whether `candidate` is the parallel plan `constraint` pins: its geometry and reduction staging,
// and the memory class and local staging of its physical right operand, whose requirement is
// looked up in `inputs`. A Direct candidate never matches.
[[nodiscard]] bool gemm_plan_matches(const GemmPlanConstraint& constraint,
                                     const OperatorCandidate& candidate,
                                     std::span<const OperandRequirement> inputs);

}  // namespace vyx::codegen::mid::gemm
