#pragma once

// The working state of one tile-level lowering: every planned value's canonical shards (one per
// piece its resolved layout places on a tile), the shard list that lowering steps extend, the
// lists of work records they append, and the queries by which they find shards and cut views.
// When lowering ends the driver moves the lists into the program.
//
// This is not the planner's value table of the same name (mid::LoweringState): that one belongs
// to a beam-search branch, this one to the single tile-level lowering call.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/attention/blockings.h"
#include "vyx/codegen/low/attention/prepare.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/attention/tasks.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/deferred/micro_panels.h"
#include "vyx/codegen/low/deferred/unpack.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/gemm/parallel.h"
#include "vyx/codegen/low/gemm/reduction.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_overlap.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/shards/span_memo.h"
#include "vyx/codegen/low/steps/conversion.h"
#include "vyx/codegen/low/steps/pointwise.h"
#include "vyx/codegen/low/steps/repeat.h"
#include "vyx/codegen/low/steps/schedule.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/codegen/mid/ir.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low {

struct GemmLowering;

// Fields are public so that lowering steps and checks read and extend them directly.
struct LoweringState {
  vyx::target::HardwareTarget target = vyx::target::HardwareTarget::Vyx21;
  // Every planned value's canonical shards and the shards the steps add (shards/shard_table.h).
  ShardTable shards;
  // The work records the steps append, and the appends (work/work_recorder.h).
  WorkRecorder work;
  // The values whose conversion was deferred (deferred/deferred_values.h).
  DeferredValues deferred;

  // The services come first, then the entry points of the lowering steps, grouped by the folder
  // that defines them. Each section says where its members are defined and which steps use them.

  // ==== Creating the state (state.cc), called by the driver (lower.cc).

  // The shard table of `graph` (`ShardTable::create`, whose errors it returns) with empty work
  // lists, lowering for `target`.
  [[nodiscard]] static LowResult<LoweringState> create(const mid::MidGraph& graph,
                                                       uint16_t tile_count,
                                                       vyx::target::HardwareTarget target);

  // ==== The driver (lower.cc): lowering a region operation by operation, each handed to the step
  // of its kind below. `lower_region` is also how steps/repeat lowers a body. Every step appends
  // the work of one planned operation to `tiles`, the work lists of the region being lowered, and
  // returns the first error.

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

  // ==== The one-file steps (steps/), each called by the driver only: point-wise operators
  // (steps/pointwise.cc), counted repeats (steps/repeat.cc), materialised conversions
  // (steps/conversion.cc) and explicit stage schedules (steps/schedule.cc).

  // ---- Conversions (steps/conversion.cc). Their work carries the operation's provenance.
  // `intersecting_shard_set` and `region_sources_index` also serve deferred/ when it reads a region
  // from where it lives.

  // ---- Explicit stage schedules (steps/schedule.cc). A schedule names its views symbolically;
  // each is bound at the walk's coordinates to a view of one of the value's canonical shards.

  // ==== Matrix products (gemm/), called by the driver (`lower_operator` for products,
  // `lower_operation` for reductions).
  //
  // ---- Parallel-reduction matrix products (gemm/parallel.cc). Every tile holding a shard of the
  // kernel's left operand multiplies it block by block with the right operand's panels into its
  // shard of the partial-sum result; the work appears as zero fills of padded left staging, one
  // exchange phase, local copies, then the kernel runs.

  // ---- Reductions of partial products (gemm/reduction.cc). A matrix product whose inner dimension
  // is split over tiles leaves a partial-sum tensor whose leading axis counts the inner partitions;
  // a Reduce sums its partials into the product.

  // ==== Deferred conversions (deferred/). A conversion whose result one operator reads slice by
  // slice is not lowered where it stands: its result is recorded in `deferred_values` and the
  // consumer fetches each region it needs straight from the conversion's source. The driver offers
  // every operation to `defer_conversion`; the consumers are attention/ (the region queries and
  // `mappings_benefit_from_word_exchange`) and gemm/parallel (`dispatch_input_view`).
  //
  // ---- Recording and reading deferred values (deferred/conversions.cc).

  // ---- Reading deferred conversions from awkward storage: unpacking matrix-unit storage
  // (deferred/unpack.cc), pricing word exchange (deferred/word_exchange.cc) and cutting mappings
  // into micro-panel pieces (deferred/micro_panels.cc). Used by deferred/conversions.cc, and the
  // word-exchange price by attention/ too.

  // ==== Attention (attention/), called by the driver by the plan's blocking
  // (`lower_blocked_attention`, `lower_materialized_attention`); the other entries serve the
  // attention steps only.
  //
  // ---- Tasks and buffers (attention/tasks.cc). An attention operator is lowered as one task per
  // result shard; each task gets its buffers on its own tile, as new single-tile F16 shards, and a
  // deferred query is gathered into the tasks' query buffers before any attention kernel runs.

  // ---- Preparation and the two blockings (attention/prepare.cc, attention/blockings.cc). Both
  // blockings start from one preparation: the operator is checked, its tasks get their buffers and
  // their query, and a deferred key and value are gathered, once, into 16-column panels of each key
  // block on tiles of the head's tasks. The flash lowering then walks the keys in blocks of 64
  // rows, each block brought to every task by one phase; the materialized lowering brings every key
  // row, computes one softmax, then brings every value row.

 private:
  // Hands the operation to the step of its kind (lower.cc).
  // A repeat also needs where the region reads storage after it (`reads` after `position`).
  [[nodiscard]] LowResult<void> lower_operation(const mid::MidOperation& operation,
                                                const StorageReads& reads, std::size_t position,
                                                std::span<TileWorkList> tiles);
};

// Whether `value` may share the storage of `target`: it is the target, or the first of
// `operations` that produces it is an operator whose output may alias an input that in turn
// may alias the target. Listed input positions past the operation's inputs are skipped. Each
// value is explored once, so the time is linear in the operations and the aliasing edges
// followed, and a malformed graph with a cycle still gets an answer.
[[nodiscard]] bool value_can_alias(MidValueId value, MidValueId target,
                                   std::span<const mid::MidOperation> operations);

// Why the work lowered for a planned operation exists: the graph operation it was planned from,
// its first result (none without results), and the reason its kind gives: a layout
// rearrangement for a conversion, a repeat for a repeat, the operator's own kernel for the
// rest (operators, schedules and reductions).
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation);
// The same, for work the operation does for another reason.
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation,
                                                  WorkReason reason);

}  // namespace vyx::codegen::low
