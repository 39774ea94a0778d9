#pragma once

// Every candidate plan of one graph matrix product, as the planner's beam search receives it:
// per active tile count the output-stationary seeds, their variants with locally staged weights,
// their parallel-reduction plans, and variants that store a parameter operand once over a
// balanced grid of its own. Candidates that cannot run, or whose weight copies and output shards
// do not line up with their grid, are dropped, and duplicates removed. Also here: the grouping a
// head split asks of the product that feeds it.
//
// Pure and reentrant: nothing is kept between calls and the cost model handed in is the only
// shared state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/gemm/parallel.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm {

// How many operations of a region read each value.
using ValueUses = std::map<ValueId, uint32_t>;

// The candidates of a product of `inputs` (the operands as the branch holds them) with result
// shape `output`, in generation order: tile counts as the configuration resolved them, seeds
// in their order, and each seed's variants. `parameter_inputs` flags the operands that are graph
// parameters; `constraint` pins this product's parallel plan; `grouped_output` is the grouping a
// following head split asks for. A product with a transposed operand has no candidates.
[[nodiscard]] std::vector<OperatorCandidate> gemm_plans(
    const GemmOptions& options, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output);

// `candidate` with the block-major operand `input_index` stored once, spread over its own grid of
// column and inner partitions on at most the configuration's tiles: among the grids whose column
// partitions hold equally many column blocks (so every weight column shard has one width), the
// one with the fewest weight blocks per tile, then the most tiles, then the fewest column and
// inner partitions.
// At most one plan; none unless the plan is a blocked GEMM and the operand is stored as a
// block-major matrix of rank 2 or more with a nonzero inner block and output blocks of at least
// 64 columns.
[[nodiscard]] std::vector<OperatorPlan> independent_parameter_storage(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, std::size_t input_index,
    const PipelineConfig& config);

// The grouping of the product `operation` (at `operation_index` of `source`, the region's
// operations) with result shape `output`: one group per head when its result is read once, by a
// head split whose head count divides the last output axis; none otherwise.
[[nodiscard]] std::optional<GroupedOutputLayout> grouped_output_layout(
    std::span<const Operation> source, std::size_t operation_index, const Operation& operation,
    const TensorShape& output, const ValueUses& value_uses);

}  // namespace vyx::codegen::mid::gemm
