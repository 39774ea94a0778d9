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
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/deferred/micro_panels.h"
#include "vyx/codegen/low/deferred/unpack.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/error.h"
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

  // A counted repeat as one loop per tile (steps/repeat.cc): the body is lowered once for all
  // tiles, then every tile, in ascending order, gets a repeat run over a copy of its body list with
  // the carried, invariant and iterated values it holds, one entry per shard of their arguments on
  // the tile. A carried value lives in its initial input's storage for the whole loop (the body
  // argument and the result alias the initial shard, and the yield, unless it is the argument
  // itself, is written through a writable alias of the argument), unless the region reads that
  // storage after the loop (`reads` after `position`, the repeat's place in the region) or the
  // repeat reads the initial value at another input: the loop then works in the argument's own
  // storage, filled from the initial shard by local copies just before the run. InvalidRepeat for
  // an inconsistent structure (an iterated sequence shorter than the count among them; a longer one
  // is read for its first `count` values), RepeatRequiresInPlace for a yield that cannot be written
  // in place (a value yielded for two carried values among them: it can take the place of one
  // only), InvalidIteratedBlocks for a sequence without equal blocks on a tile, UnknownValue for a
  // value without shards or whose shards on a tile do not pair off with the argument's (the loop of
  // a tile binds shards of that tile only), IdOverflow when ids or strides overflow, and any error
  // of the body's lowering.
  [[nodiscard]] LowResult<void> lower_repeat(const mid::MidOperation& operation,
                                             const mid::MidRepeat& repeat,
                                             const StorageReads& reads, std::size_t position,
                                             std::span<TileWorkList> tiles);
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

  // Binds the operation to its plan (GemmLowering::bind, whose errors it passes on) and lowers
  // a parallel distribution; an output-stationary one reaches tile level only as a stage
  // schedule, so here it is InvalidOperatorPlan.
  [[nodiscard]] LowResult<void> lower_blocked_gemm(const mid::MidOperation& operation,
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
      const mid::MidOperation& operation, const BlockedGemmPlan& plan,
      const OperatorRequirements& requirements, GemmLowering gemm, std::span<TileWorkList> tiles);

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

  // A [logical rows, logical columns] F16 staging buffer on the tile in `order`, storing
  // physical rows × physical columns (the rest being padding).
  [[nodiscard]] LowResult<LowShardId> push_matrix_buffer(uint16_t tile, uint32_t logical_rows,
                                                         uint32_t physical_rows,
                                                         uint32_t logical_columns,
                                                         uint32_t physical_columns,
                                                         StorageOrder order);
  // A [rows, columns] staging buffer without padding on the tile, in the given precision, order
  // and memory class.
  [[nodiscard]] LowResult<LowShardId> push_attention_scratch(uint16_t tile, uint32_t rows,
                                                             uint32_t columns, Precision precision,
                                                             StorageOrder order,
                                                             MemoryClass memory_class);
  // One task per canonical shard of `result`, in canonical order, each with its buffers pushed
  // task by task (query buffer of a deferred query, its receive buffer, scratch, key staging,
  // weights, value staging). A task reads the query's shard on its tile, which must hold the
  // task's head and rows exactly, unless the query is deferred. Every result shard is checked
  // before anything is pushed: InvalidOperatorPlan for staging rows past 16 bits or stored
  // below their logical rows, a result shard without three extents or holding other than one
  // head, a shard type without dimensions, a task of no rows or more than the shape's query
  // block rows, a query or value dimension wider than its padding, or a query shard that is
  // not written, does not line up with the result shard or does not store the padded query
  // columns. The errors of `value_shards` and
  // `local_shard`; IdOverflow when ids run out; Storage when a buffer's size cannot be
  // computed; the errors of the deferred-query queries. Shards pushed before an error stay.
  [[nodiscard]] LowResult<std::vector<AttentionTask>> build_attention_tasks(
      MidValueId query, MidValueId result, const AttentionBufferShape& shape);
  // Gathers a deferred query into the tasks' query buffers (nothing for a query that is not
  // deferred): zero fills of padded query buffers the gather writes directly, the same-tile
  // copies, one exchange phase (in storage order when every task's buffer takes the query's
  // micro-panels directly, else in logical order), then one rearrangement per task from its
  // receive buffer into its query buffer. Every piece of work carries `provenance`, the
  // rearrangements with reason OperatorKernel. The errors of the gathers and appends.
  [[nodiscard]] LowResult<void> materialize_attention_queries(MidValueId query,
                                                              std::span<const AttentionTask> tasks,
                                                              const WorkProvenance& provenance,
                                                              std::span<TileWorkList> tiles);
  // Appends a Rearrange run on the tile that reads the whole of `source` and writes the whole
  // of `destination`, each in its own layout. The errors of the kernel and its append.
  [[nodiscard]] LowResult<void> append_attention_rearrange(std::span<TileWorkList> tiles,
                                                           uint16_t tile, LowShardId source,
                                                           LowShardId destination,
                                                           WorkProvenance provenance);

  // ---- Preparation and the two blockings (attention/prepare.cc, attention/blockings.cc). Both
  // blockings start from one preparation: the operator is checked, its tasks get their buffers and
  // their query, and a deferred key and value are gathered, once, into 16-column panels of each key
  // block on tiles of the head's tasks. The flash lowering then walks the keys in blocks of 64
  // rows, each block brought to every task by one phase; the materialized lowering brings every key
  // row, computes one softmax, then brings every value row.

  // Checks the operator (three inputs, one result; key and value alike in shard count and in
  // being deferred to a view; the key's rows and, for a key and value read in place, written
  // shards that each hold one head and the columns, and with flash blocking the 64 rows, of the
  // staging buffers they stand in for), then builds the tasks, zero fills their padded staging
  // buffers, gathers a deferred query and, when the key and value are deferred, their panels.
  // A plain deferral (no view) is refused: nothing writes its shards and no panel gather reads
  // it. InvalidOperatorPlan for a failed check or no task, before anything is pushed;
  // ResultArity; the errors of the steps it calls.
  [[nodiscard]] LowResult<AttentionLowering> prepare_attention(const mid::MidOperation& operation,
                                                               const AttentionPlan& plan,
                                                               std::span<TileWorkList> tiles);
  // Zero fills every task's key and value staging buffer that stores padding, once, before
  // anything fills them: a phase in logical order writes only their logical elements, and no
  // input reaches the stored rows past the key's, yet the products read the whole inner block,
  // where a stale non-finite element would spoil the result even against zero weights.
  [[nodiscard]] LowResult<void> zero_fill_padded_staging(std::span<const AttentionTask> tasks,
                                                         const WorkProvenance& provenance,
                                                         std::span<TileWorkList> tiles);
  // Gathers a deferred key and value in blocks of the shape's panel rows: each block's panels,
  // key side then value side, with the owner rotating over the head's tasks from block to block;
  // then one phase for every block (logical-order gathers, then storage-order gathers), then
  // the rearrangements of the panels gathered row-major. InvalidOperatorPlan for panel rows
  // past 16 bits; the errors of the panel gathers and the appends.
  [[nodiscard]] LowResult<std::vector<PreparedAttentionBlock>> prepare_attention_blocks(
      MidValueId key, MidValueId value, std::span<const AttentionTask> tasks, uint32_t key_rows,
      const AttentionBufferShape& shape, const WorkProvenance& provenance,
      std::span<TileWorkList> tiles);
  // The 16-column panels of one key block of `value`, head by head in ascending order, for every
  // panel position of `physical_columns` that holds a logical column: each a packed buffer of 64
  // stored rows in `order` on the tile of one of the head's staging buffers (position plus
  // `owner_offset`, modulo their count), gathered directly (in storage order when it takes the
  // source's micro-panels, else word by word, zero filled first when padded) or through a
  // row-major buffer. Cross-tile pieces go to the gather map of their order, same-tile pieces
  // become local copies at once. InvalidOperatorPlan for no panel position or no valid row;
  // IdOverflow for a region that cannot be formed; the errors of the gathers and appends.
  [[nodiscard]] LowResult<std::vector<PreparedDistributedPanel>>
  prepare_distributed_attention_panels(
      MidValueId value, const AttentionStagingByHead& destinations, uint32_t block_start,
      uint32_t valid_rows, uint32_t logical_columns, uint32_t physical_columns,
      const StorageOrder& order, uint32_t owner_offset,
      std::map<ShardView, std::vector<ShardView>>& semantic_gathers,
      std::map<ShardView, std::vector<ShardView>>& physical_gathers,
      const WorkProvenance& provenance, std::span<TileWorkList> tiles);
  // Sends every panel to its staging buffers, at rows `destination_row_start` on and the
  // panel's columns: by local copies to a buffer on the panel's tile, else by an entry of
  // `broadcasts`, whose phase the caller appends. InvalidOperatorPlan when the panel does not
  // fit a buffer; the errors of the copies.
  [[nodiscard]] LowResult<void> append_prepared_panel_broadcasts(
      std::span<const PreparedDistributedPanel> panels, uint32_t destination_row_start,
      std::map<ShardView, std::vector<ShardView>>& broadcasts, std::span<TileWorkList> tiles);
  // Lowers an attention operator of Flash blocking: per key block of 64 rows, one phase (in
  // logical order) that brings the block to the tasks that do not hold it, then per task its
  // scores, softmax, weighted values and merge, the merge marking the first and the last
  // block. InvalidOperatorPlan, before anything is pushed, for Materialized blocking, key
  // blocks other than 64 rows, no query rows or no requirement of the query; then for a block
  // whose key or value shard is missing or a view that does not fit; the errors of the steps.
  [[nodiscard]] LowResult<void> lower_blocked_attention(const mid::MidOperation& operation,
                                                        const AttentionPlan& plan,
                                                        const OperatorRequirements& requirements,
                                                        std::span<TileWorkList> tiles);
  // Lowers an attention operator of Materialized blocking: the key phase, per task its scores
  // and one softmax over every key, the value phase, then per task its weighted values and one
  // merge that starts and completes the output. InvalidOperatorPlan, before anything is pushed,
  // for Flash blocking, no query rows, padded key rows 0 or not a multiple of 64, or no
  // requirement of the query; then for a view that does not fit; the errors of the steps.
  [[nodiscard]] LowResult<void> lower_materialized_attention(
      const mid::MidOperation& operation, const AttentionPlan& plan,
      const OperatorRequirements& requirements, std::span<TileWorkList> tiles);
  // Fills every task's key (or value) staging buffer with all its head's rows: from the
  // prepared panels when the input was gathered, else from each source shard of the head at its
  // own rows; same-tile pieces by local copies, the rest in one phase in storage order with
  // `provenance`. InvalidOperatorPlan for a piece that does not fit; the errors of the copies.
  [[nodiscard]] LowResult<void> append_materialized_attention_input(
      AttentionOperand operand, std::span<const LowShardId> sources,
      std::span<const PreparedAttentionBlock> prepared, std::span<const AttentionTask> tasks,
      const WorkProvenance& provenance, std::span<TileWorkList> tiles);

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
