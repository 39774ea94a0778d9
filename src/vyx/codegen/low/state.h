#pragma once

// The working state of one tile-level lowering, and the table of contents of low/. The state
// holds three parts, each owned by one folder, and the target the lowering is for:
//
//   shards/shard_table.h        ShardTable: every planned value's canonical shards (one per piece
//                               its resolved layout places on a tile), the shards steps add
//                               (staging, buffers), and the queries and views by which steps
//                               find shards; staging pushes in shards/staging.cc.
//   work/work_recorder.h        WorkRecorder: the work records steps append (exchange phases,
//                               kernel runs and their shared metadata, local copies, repeat
//                               runs) and the appends; kernel_runs.h, local_copies.h and
//                               exchange_phases.h hold the rules the appends use.
//   deferred/deferred_values.h  DeferredValues: the conversions deferred to their consumer and
//                               the overlap indexes of the regions read from their sources.
//
// The driver (lower.cc) creates the state, offers every operation to `defer_conversion`, and
// hands the others to the step of their kind. Each step is a set of free functions declared in
// its folder's header, taking only the parts it reads (const) and extends:
//
//   steps/pointwise.h       lower_pointwise: GELU and addition, output shard by output shard.
//   steps/conversion.h      lower_conversion: materialised conversions.
//   steps/schedule.h        lower_schedule: explicit stage schedules (shards read only).
//   steps/repeat.h          lower_repeat: counted repeats, handed the driver's region lowering
//                           for the body.
//   gemm/parallel.h         lower_blocked_gemm: parallel-reduction matrix products, reading
//                           deferred left operands.
//   gemm/reduction.h        lower_reduction: reductions of partial products.
//   attention/blockings.h   lower_blocked_attention, lower_materialized_attention, built on
//                           attention/prepare.h and attention/tasks.h (records in records.h).
//   deferred/conversions.h  defer_conversion and the region queries by which attention/ and
//                           gemm/parallel read deferred values; deferred/unpack.h,
//                           word_exchange.h and micro_panels.h read awkward storage.
//
// When lowering ends the driver moves the shard list and the work lists into the program.
//
// This is not the planner's value table of the same name (mid::LoweringState): that one belongs
// to a beam-search branch, this one to the single tile-level lowering call.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/attention/blockings.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/gemm/parallel.h"
#include "vyx/codegen/low/gemm/reduction.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/steps/conversion.h"
#include "vyx/codegen/low/steps/pointwise.h"
#include "vyx/codegen/low/steps/repeat.h"
#include "vyx/codegen/low/steps/schedule.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low {

// Fields are public so that the driver hands its parts to the steps and checks and tests read
// them.
struct LoweringState {
  vyx::target::HardwareTarget target = vyx::target::HardwareTarget::Vyx21;
  // Every planned value's canonical shards and the shards the steps add.
  ShardTable shards;
  // The work records the steps append.
  WorkRecorder work;
  // The values whose conversion was deferred.
  DeferredValues deferred;
  // The planned values of the graph's parameters: weights that stay on the device between runs,
  // so their storage is needed after every region, whatever the region itself reads.
  std::vector<MidValueId> parameters;

  // The shard table of `graph` (`ShardTable::create`, whose errors it returns) with empty work
  // lists, lowering for `target` (state.cc).
  [[nodiscard]] static LowResult<LoweringState> create(const mid::MidGraph& graph,
                                                       uint16_t tile_count,
                                                       vyx::target::HardwareTarget target);

  // The driver (lower.cc): lowering a region operation by operation, each handed to the step of
  // its kind. `lower_region` is also how steps/repeat lowers a body. Every step appends the work
  // of one planned operation to `tiles`, the work lists of the region being lowered, and returns
  // the first error.

  // Lowers `operations` in order into one fresh work list per tile of the state, tile t's at
  // position t (lower.cc). Each operation is first offered to `defer_conversion`, else handed to
  // the step of its kind. With `checkpoints`, a checkpoint follows in every list the operation
  // that ends a run of operations planned from one graph operation, unless that operation is
  // a conversion without a view transform; breakpoints alternate 0, 1, 0, ... from the first
  // checkpoint of the call. `retained_values` are those the region must keep available after
  // its last operation (the graph's outputs, or a repeat body's yields).
  [[nodiscard]] LowResult<std::vector<TileWorkList>> lower_region(
      std::span<const mid::MidOperation> operations, std::span<const MidValueId> retained_values,
      bool checkpoints);
  // Hands an operator to the step of its plan's dispatch (lower.cc): GELU and addition to
  // point-wise lowering with their kernel, matrix products to `lower_blocked_gemm`, attention
  // by its blocking. MissingOperatorPlan for an operation without an operator plan.
  [[nodiscard]] LowResult<void> lower_operator(const mid::MidOperation& operation,
                                               std::span<TileWorkList> tiles);

 private:
  // Hands the operation to the step of its kind (lower.cc).
  // A repeat also needs where the region reads storage after it (`reads` after `position`).
  [[nodiscard]] LowResult<void> lower_operation(const mid::MidOperation& operation,
                                                const StorageReads& reads, std::size_t position,
                                                std::span<TileWorkList> tiles);
};

}  // namespace vyx::codegen::low
