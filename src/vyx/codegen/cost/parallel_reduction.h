#pragma once

// A quick cost and memory proxy of one parallel-reduction grid of a matrix product, used to rank
// and filter grids before any operator plan of them is built.

#include <optional>
#include <span>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::parallel_reduction {

// The metrics of running the product of `inputs` (exactly two, each of rank 2 or more) on
// `grid` with per-tile block extents `block`; none for another operand count, an operand of
// rank below two or a row axis that does not resolve.
[[nodiscard]] std::optional<PlanMetrics<MemoryPeaks>> parallel_reduction_preselection_metrics(
    target::HardwareTarget target, GemmBlockShape block, GemmGrid grid, GemmOrientation orientation,
    std::span<const TensorType> inputs, Precision output);

}  // namespace vyx::codegen::cost::parallel_reduction
