#pragma once

// The work recorder of one tile-level lowering: the lists of work records that lowering steps
// append (exchange phases, kernel runs with their shared metadata, local copies and repeat
// runs), and the services by which a record and its work item enter the work lists of the
// region being lowered. When lowering ends the driver moves the lists into the program.
//
// Kernel runs and zero fills are defined in kernel_runs.cc, local copies in local_copies.cc,
// exchange phases in exchange_phases.h and .cc, the span listings and repeat runs in
// work_recorder.cc. `tiles` are the work lists of the region being lowered (the top-level
// lists, or a repeat body's while it is lowered), list t belonging to tile t; a `tile` argument
// must index them. Each append pushes its record, then the record's work item.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/shards/span_memo.h"
#include "vyx/codegen/low/work/local_copies.h"

namespace vyx::codegen::low {

// Fields are public so that the driver moves them into the program and checks and tests read
// them; steps extend them only through the appends.
struct WorkRecorder {
  std::vector<ExchangePhase> phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // The distinct metadata records in use, so that equal metadata is held once, in the order
  // they were first seen. Only append_kernel extends it, keeping its look-up index in step.
  std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;

  // Appends a kernel run to the list of `tile`; a run whose output view holds no element
  // (`TensorRegion::holds_no_element`) writes nothing and is dropped. A batched matrix product (a
  // Gemm run whose output view has more than two axes, on an output shard of `shards` not stored in
  // the matrix unit's own Left or Output order) becomes one run per output matrix, in row-major
  // order of the batch coordinates, each view narrowed to its matrix (an input axis of size 1 is
  // broadcast and kept); with fewer than two matrices the run goes in unchanged. Runs with equal
  // metadata end up sharing one record, the first one appended. InvalidOperatorPlan for a
  // padded batch axis or an input that does not line up with the output's batch (nothing
  // appended); IdOverflow past 2^32 runs, the pieces appended before it staying. Defined with
  // the other kernel-run services (kernel_runs.h).
  [[nodiscard]] LowResult<void> append_kernel(const ShardTable& shards,
                                              std::span<TileWorkList> tiles, uint16_t tile,
                                              KernelRun run);
  // Appends each collected (tile, run) pair with `append_kernel`, in order; its errors, the runs
  // before the failing one staying.
  [[nodiscard]] LowResult<void> append_kernels(const ShardTable& shards,
                                               std::span<TileWorkList> tiles,
                                               std::vector<std::pair<uint16_t, KernelRun>> runs);
  // Appends a run that zeroes the whole shard, on the shard's own tile.
  [[nodiscard]] LowResult<void> append_fill_zero(const ShardTable& shards,
                                                 std::span<TileWorkList> tiles, LowShardId shard,
                                                 WorkProvenance provenance);

  // Appends the copy to the list of `tile`; IdOverflow past 2^32 copies. Nothing is checked or
  // merged here (local_copies.h).
  [[nodiscard]] LowResult<void> append_local_copy(std::span<TileWorkList> tiles, uint16_t tile,
                                                  LocalCopy copy);
  // Appends each collected copy to the list of its tile, in order; IdOverflow past 2^32 copies,
  // the copies before it staying.
  [[nodiscard]] LowResult<void> append_local_copies(std::span<TileWorkList> tiles,
                                                    std::vector<PendingLocalCopy> copies);
  // Collects the copies that move `source` to `destination` on `tile`, their bytes paired in
  // `order`: `append_span_copies` or `append_logical_span_copies` over `shards`, through
  // `span_memo`.
  [[nodiscard]] LowResult<void> collect_span_copies(const ShardTable& shards, SpanOrder order,
                                                    const ShardView& source,
                                                    const ShardView& destination, uint16_t tile,
                                                    std::vector<PendingLocalCopy>& copies) const;
  // The byte spans of `view` in its shard of `shards`, listed in `order`, through `span_memo`;
  // lent for as long as the recorder lives.
  [[nodiscard]] StorageResult<std::span<const ByteSpan>> view_spans(const ShardTable& shards,
                                                                    SpanOrder order,
                                                                    const ShardView& view) const;

  // Appends one exchange phase: a transfer for every (key, destination views) pair of
  // `transfers`, in its order, whose source view and exchange order are `order(key)` and whose
  // destinations are sorted and listed once; every list of `tiles` takes part. An empty
  // collection appends nothing. IdOverflow past 2^32 phases. A template over the collection and
  // the order function, defined in exchange_phases.h, which its callers include.
  template <class Transfers, class Order>
  [[nodiscard]] LowResult<void> append_phase(Transfers transfers, WorkProvenance provenance,
                                             Order order, std::span<TileWorkList> tiles);

  // Appends the repeat run to the list of `tile`; IdOverflow past 2^32 runs.
  [[nodiscard]] LowResult<void> append_repeat(std::span<TileWorkList> tiles, uint16_t tile,
                                              RepeatRun repeat);

 private:
  // Interns the run's metadata (the first equal record of `kernel_metadata` replaces the run's
  // own, else the run's own is added), then appends the run to the list of `tile`.
  [[nodiscard]] LowResult<void> append_single_kernel(std::span<TileWorkList> tiles, uint16_t tile,
                                                     KernelRun run);
  // The first record of `kernel_metadata` equal to `metadata`; `metadata` itself, added to the
  // table, when there is none. A stored record is never replaced.
  [[nodiscard]] std::shared_ptr<const KernelRunMetadata> interned_metadata(
      std::shared_ptr<const KernelRunMetadata> metadata);
  // Appends the phase of these transfers, unless there are none, with its event and its work
  // item in every list of `tiles`.
  [[nodiscard]] LowResult<void> push_phase(std::vector<LogicalExchange> transfers,
                                           WorkProvenance provenance,
                                           std::span<TileWorkList> tiles);

  // Orders metadata records by provenance, then kernel. Records that tie differ at most in
  // their memory-space requirements, which have no order of their own.
  struct MetadataLookupOrder {
    bool operator()(const KernelRunMetadata* left, const KernelRunMetadata* right) const;
  };
  // Finds records of `kernel_metadata` without scanning the table, which a lowering over
  // thousands of tiles would do for every run: for each provenance and kernel in use, the
  // positions of the records that carry them, in table order, keyed by the first of them. Used
  // for look-ups only; the table alone keeps the first-seen order.
  std::map<const KernelRunMetadata*, std::vector<std::size_t>, MetadataLookupOrder>
      kernel_metadata_index;
  // The spans and copies `view_spans` and `collect_span_copies` have listed, by the shape of
  // their views. A cache that answers as the listing would, so it is filled from const queries.
  mutable SpanMemo span_memo;
};

// Why the work lowered for a planned operation exists: the graph operation it was planned from,
// its first result (none without results), and the reason its kind gives: a layout
// rearrangement for a conversion, a repeat for a repeat, the operator's own kernel for the
// rest (operators, schedules and reductions).
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation);
// The same, for work the operation does for another reason.
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation,
                                                  WorkReason reason);

}  // namespace vyx::codegen::low
