#pragma once

// Parallel-reduction matrix products at tile level. The inner dimension of such a product is
// split over tiles as well as its rows and columns: every tile that holds a shard of the left
// operand multiplies it, inner block by inner block, with the matching panels of the right
// operand and accumulates into its own shard of a partial-sum tensor (the product with one
// leading axis of one slice per inner partition). A reduction that follows sums the slices.
//
// Right-operand panels that do not lie on the computing tile, or that the plan wants staged, are
// gathered into one staging shard per (tile, first panel source), filled by one exchange phase
// and local copies before any kernel of the operation runs; the work appears as zero fills of
// padded left staging, one exchange phase, local copies, then the kernel runs. The steps
// (`lower_blocked_gemm`, `lower_parallel_reduction_gemm`, defined in parallel.cc) read the
// deferred values of a left operand read slice by slice, add staging to the shard table and
// append to the work recorder; this header also holds the operation bound to its plan.

#include <cstddef>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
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
  [[nodiscard]] static LowResult<GemmLowering> bind(const ShardTable& shards,
                                                    const mid::MidOperation& operation,
                                                    const BlockedGemmPlan& plan);
};

// Binds the operation to its plan (GemmLowering::bind, whose errors it passes on) and lowers
// a parallel distribution; an output-stationary one reaches tile level only as a stage
// schedule, so here it is InvalidOperatorPlan.
[[nodiscard]] LowResult<void> lower_blocked_gemm(ShardTable& shards, WorkRecorder& work,
                                                 const DeferredValues& deferred,
                                                 const mid::MidOperation& operation,
                                                 const BlockedGemmPlan& plan,
                                                 const OperatorRequirements& requirements,
                                                 std::span<TileWorkList> tiles);
// Lowers the bound product. Left shard by left shard (replica k of each left region, counted
// from the value's first logical tile, serves output column partition k) the tile runs one
// kernel per inner block, or one per right panel when a block mixes panels read in place
// with staged ones, initialising its partial with the first and accumulating the rest.
// Nothing enters the work lists but the zero fills of padded left staging until every run is
// built. InvalidOperatorPlan for a plan that does not fit the shards (among others a grid
// that is not parallel or has fewer than two inner partitions, a right panel size that does
// not divide the block's inner size, a left operand and partial sums with different tile
// offsets, a left replica group of the wrong size, a left inner extent that is empty or not
// whole blocks, a missing partial or right panel); Layout for an axis or partial layout that
// does not resolve; IdOverflow when ids run out; and the errors of the services it uses.
// Shards and zero fills made before an error stay.
[[nodiscard]] LowResult<void> lower_parallel_reduction_gemm(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
    const mid::MidOperation& operation, const BlockedGemmPlan& plan,
    const OperatorRequirements& requirements, GemmLowering gemm, std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
