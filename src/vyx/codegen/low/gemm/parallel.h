#pragma once

// Parallel-reduction matrix products at tile level. The inner dimension of such a product is
// split over tiles as well as its rows and columns: every tile that holds a shard of the left
// operand multiplies it, inner block by inner block, with the matching panels of the right
// operand and accumulates into its own shard of a partial-sum tensor (the product with one
// leading axis of one slice per inner partition). A reduction that follows sums the slices.
//
// Right-operand panels that do not lie on the computing tile, or that the plan wants staged, are
// gathered into one staging shard per (tile, first panel source), filled by one exchange phase
// and local copies before any kernel of the operation runs. The steps are methods of
// LoweringState (`lower_blocked_gemm`, `lower_parallel_reduction_gemm`, declared in state.h
// and defined in parallel.cc); this header holds the operation bound to its plan.

#include <cstddef>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::low {

// The plan's memory space with its two inputs numbered as the kernels take them, the physical
// left operand (operator input `left_input`) first. The plan numbers them as the operator does,
// which a swapped product reverses; the output and inputs past the two keep their names.
[[nodiscard]] MemorySpaceRequirements in_kernel_order(MemorySpaceRequirements memory_space,
                                                      uint16_t left_input);

// A matrix-product operation bound to its plan, with the canonical shards of its operands and
// of its result. Operands are held as written (input 0 left, input 1 right); the plan's
// orientation says which one the kernel takes as its left input.
struct GemmLowering {
  // Input 0, input 1 and the only result (the partial-sum tensor).
  MidValueId left_value;
  MidValueId right_value;
  MidValueId output_value;
  // Their canonical shards, in canonical order.
  std::vector<LowShardId> left_shards;
  std::vector<LowShardId> right_shards;
  std::vector<LowShardId> output_shards;
  // The number of extents of the first shard of each list.
  std::size_t left_rank = 0;
  std::size_t right_rank = 0;
  std::size_t output_rank = 0;
  GemmBlockShape block;
  GemmKernelFamily kernel;
  // The precision the kernel multiplies in: that of the operand the kernel takes as its left
  // input, which the other operand must share.
  Precision multiply = Precision::F16;

  // Binds the operation, checking in this order: two inputs (else InvalidOperatorPlan), one
  // result (ResultArity), a block with nonzero inner size and columns (InvalidOperatorPlan),
  // canonical shards of input 0, input 1 and the result (value_shards' error), ranks of at
  // least 2 (InvalidOperatorPlan) and operands of one precision (InvalidOperatorPlan).
  [[nodiscard]] static LowResult<GemmLowering> bind(const LoweringState& state,
                                                    const mid::MidOperation& operation,
                                                    const BlockedGemmPlan& plan);
};

}  // namespace vyx::codegen::low
