#pragma once

// The tile-level program: for a fixed number of tiles, the per-tile pieces of storage (shards)
// and the views into them that kernels read and write and that copies and exchanges move, what
// each tile does in which order (one work list per tile), and the records those lists name:
// kernel runs, local copies, global exchange phases and counted repeat loops.
//
// Every record is a plain value. Records refer to each other only through 32-bit ids, each the
// position of its record in the program's list of that kind; lists only grow, so an id is
// never reused. The one shared ownership is a kernel run's metadata, held once for all runs
// whose metadata are equal.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/operator.h"
#include "vyx/codegen/shard.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/id.h"
#include "vyx/support/inline_vector.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::low {

using ExchangePhaseId = Id<"ExchangePhaseId">;
using KernelRunId = Id<"KernelRunId">;
using LocalCopyId = Id<"LocalCopyId">;
using RepeatRunId = Id<"RepeatRunId">;

// ---------------------------------------------------------------------------------------------
// Why work exists

namespace work_reason {
// The operator's own computation.
struct OperatorKernel {
  friend bool operator==(const OperatorKernel&, const OperatorKernel&) = default;
};
// Preparation of one operand.
struct OperatorInput {
  uint16_t input = 0;
  friend bool operator==(const OperatorInput&, const OperatorInput&) = default;
};
// Preparation of the operands without naming one.
struct OperatorInputs {
  friend bool operator==(const OperatorInputs&, const OperatorInputs&) = default;
};
struct PrecisionCast {
  friend bool operator==(const PrecisionCast&, const PrecisionCast&) = default;
};
// A change of layout or distribution.
struct LayoutRearrangement {
  friend bool operator==(const LayoutRearrangement&, const LayoutRearrangement&) = default;
};
// A counted loop.
struct Repeat {
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
}  // namespace work_reason

struct WorkReason
    : Variant<work_reason::OperatorKernel, work_reason::OperatorInput, work_reason::OperatorInputs,
              work_reason::PrecisionCast, work_reason::LayoutRearrangement, work_reason::Repeat> {
  using OperatorKernel = work_reason::OperatorKernel;
  using OperatorInput = work_reason::OperatorInput;
  using OperatorInputs = work_reason::OperatorInputs;
  using PrecisionCast = work_reason::PrecisionCast;
  using LayoutRearrangement = work_reason::LayoutRearrangement;
  using Repeat = work_reason::Repeat;
  using Variant::Variant;
  WorkReason() = default;
};

void debug_write(DebugOut& out, const WorkReason& reason);

// Why a piece of work exists: the graph operation it serves and the planned value it produces
// or prepares, where there is one.
struct WorkProvenance {
  std::optional<OperationId> operation;
  std::optional<MidValueId> value;
  WorkReason reason;

  friend bool operator==(const WorkProvenance&, const WorkProvenance&) = default;
};

void debug_write(DebugOut& out, const WorkProvenance& provenance);

// ---------------------------------------------------------------------------------------------
// Exchange phases

namespace exchange_order {
// Source and destinations pair their bytes in storage order when every destination shard has
// the source shard's storage order, else all sides pair in logical element order.
struct Semantic {
  friend bool operator==(const Semantic&, const Semantic&) = default;
};
// The k-th byte of the source view in storage order goes to the k-th byte of each destination
// view in storage order.
struct Physical {
  friend bool operator==(const Physical&, const Physical&) = default;
};
// Each copy of the geometry moves one run from its source offset to its destination offset,
// both counted from the start of the shard's storage.
struct Planned {
  CopyGeometry geometry;
  friend bool operator==(const Planned&, const Planned&) = default;
};
}  // namespace exchange_order

// How the source bytes of an exchange pair with its destination bytes.
struct ExchangeOrder
    : Variant<exchange_order::Semantic, exchange_order::Physical, exchange_order::Planned> {
  using Semantic = exchange_order::Semantic;
  using Physical = exchange_order::Physical;
  using Planned = exchange_order::Planned;
  using Variant::Variant;
  ExchangeOrder() = default;
};

void debug_write(DebugOut& out, const ExchangeOrder& order);

// One source view copied to every destination view.
struct LogicalExchange {
  ShardView source;
  std::vector<ShardView> destinations;
  ExchangeOrder order;

  friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

void debug_write(DebugOut& out, const LogicalExchange& exchange);

// One globally synchronised exchange step. Every tile of the region it was lowered in takes
// part, whether or not it sends or receives.
struct ExchangePhase {
  ExchangePhaseId id;
  WorkProvenance provenance;
  std::vector<LogicalExchange> transfers;

  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

void debug_write(DebugOut& out, const ExchangePhase& phase);

// ---------------------------------------------------------------------------------------------
// Kernel runs and local copies

// What makes kernel runs alike apart from their operands; equal metadata is held once.
struct KernelRunMetadata {
  WorkProvenance provenance;
  kernel::TileKernelSpec kernel;
  MemorySpaceRequirements memory_space;

  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};

void debug_write(DebugOut& out, const KernelRunMetadata& metadata);

// The views that together form one kernel input (usually one).
struct KernelOperand {
  // One view is held in place: a product over many tiles makes hundreds of thousands of runs
  // of one view per operand, and an allocation per operand cost more than building the run.
  static constexpr std::size_t kInlineViews = 1;
  using Views = InlineVector<ShardView, kInlineViews>;

  Views views;

  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

void debug_write(DebugOut& out, const KernelOperand& operand);

// One call of a tile kernel on one tile; every view lies in a shard of that tile. A copy shares
// the metadata record; equality compares the metadata's values, so two lowerings of one graph
// compare equal although their records are distinct.
struct KernelRun {
  std::shared_ptr<const KernelRunMetadata> metadata;
  // In the kernel's argument order.
  std::vector<KernelOperand> inputs;
  ShardView output;

  // A run with a fresh metadata record of its own.
  KernelRun(WorkProvenance provenance, kernel::TileKernelSpec kernel,
            std::vector<KernelOperand> inputs, ShardView output,
            MemorySpaceRequirements memory_space);
  // A run on an existing record, which must not be null.
  KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, std::vector<KernelOperand> inputs,
            ShardView output);

  // Read through to the metadata.
  [[nodiscard]] const WorkProvenance& provenance() const { return metadata->provenance; }
  [[nodiscard]] const kernel::TileKernelSpec& kernel() const { return metadata->kernel; }
  [[nodiscard]] const MemorySpaceRequirements& memory_space() const {
    return metadata->memory_space;
  }

  friend bool operator==(const KernelRun& a, const KernelRun& b) {
    return *a.metadata == *b.metadata && a.inputs == b.inputs && a.output == b.output;
  }
};

void debug_write(DebugOut& out, const KernelRun& run);

namespace local_copy_pattern {
// One run of all the bytes.
struct Contiguous {
  friend bool operator==(const Contiguous&, const Contiguous&) = default;
};
// `rows` runs of `row_bytes` bytes; run r starts r × source_stride after the source offset and
// r × destination_stride after the destination offset; rows × row_bytes is the copy's bytes.
struct Strided {
  uint32_t rows = 0;
  uint32_t row_bytes = 0;
  uint32_t source_stride = 0;
  uint32_t destination_stride = 0;
  friend bool operator==(const Strided&, const Strided&) = default;
};
}  // namespace local_copy_pattern

struct LocalCopyPattern : Variant<local_copy_pattern::Contiguous, local_copy_pattern::Strided> {
  using Contiguous = local_copy_pattern::Contiguous;
  using Strided = local_copy_pattern::Strided;
  using Variant::Variant;
  LocalCopyPattern() = default;
};

void debug_write(DebugOut& out, const LocalCopyPattern& pattern);

// One byte copy between two shards of one tile; offsets count from the start of each shard's
// storage.
struct LocalCopy {
  LowShardId source;
  uint32_t source_offset = 0;
  LowShardId destination;
  uint32_t destination_offset = 0;
  uint32_t bytes = 0;
  LocalCopyPattern pattern;

  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};

void debug_write(DebugOut& out, const LocalCopy& copy);

// ---------------------------------------------------------------------------------------------
// Work lists

// One entry of a work list, in eight bytes: work lists are long and copied with their
// programs, and a std::variant of the five alternatives would take twelve. Build one with the
// factory named after its kind; read it through the accessor of that kind.
class TileWork {
 public:
  enum class Kind : uint8_t { Exchange, LocalCopy, Kernel, Repeat, Checkpoint };

  // Take part in the exchange phase.
  [[nodiscard]] static constexpr TileWork Exchange(ExchangePhaseId phase) {
    return TileWork(Kind::Exchange, 0, phase.index());
  }
  [[nodiscard]] static constexpr TileWork LocalCopy(LocalCopyId copy) {
    return TileWork(Kind::LocalCopy, 0, copy.index());
  }
  [[nodiscard]] static constexpr TileWork Kernel(KernelRunId run) {
    return TileWork(Kind::Kernel, 0, run.index());
  }
  [[nodiscard]] static constexpr TileWork Repeat(RepeatRunId run) {
    return TileWork(Kind::Repeat, 0, run.index());
  }
  // A diagnostic checkpoint after the graph operation; the breakpoint byte alternates between
  // 0 and 1 from one checkpoint to the next.
  [[nodiscard]] static TileWork Checkpoint(OperationId operation, uint8_t breakpoint);

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The id of this entry's kind, none for another kind.
  [[nodiscard]] std::optional<ExchangePhaseId> exchange_phase() const {
    return id_if<ExchangePhaseId>(Kind::Exchange);
  }
  [[nodiscard]] std::optional<LocalCopyId> local_copy() const {
    return id_if<LocalCopyId>(Kind::LocalCopy);
  }
  [[nodiscard]] std::optional<KernelRunId> kernel_run() const {
    return id_if<KernelRunId>(Kind::Kernel);
  }
  [[nodiscard]] std::optional<RepeatRunId> repeat_run() const {
    return id_if<RepeatRunId>(Kind::Repeat);
  }
  // The operation of a checkpoint, none for another kind.
  [[nodiscard]] std::optional<OperationId> checkpoint_operation() const {
    return id_if<OperationId>(Kind::Checkpoint);
  }
  // 0 for every entry but a checkpoint.
  [[nodiscard]] constexpr uint8_t breakpoint() const { return breakpoint_; }

  friend bool operator==(const TileWork&, const TileWork&) = default;

 private:
  constexpr TileWork(Kind kind, uint8_t breakpoint, uint32_t id)
      : kind_(kind), breakpoint_(breakpoint), id_(id) {}

  // The stored id as an IdT when the entry is of `kind`, else none.
  template <class IdT>
  [[nodiscard]] std::optional<IdT> id_if(Kind kind) const {
    return kind_ == kind ? std::optional(IdT::from_index(id_)) : std::nullopt;
  }

  Kind kind_;
  uint8_t breakpoint_;
  uint32_t id_;
};

static_assert(sizeof(TileWork) <= 8, "a work-list entry stays within eight bytes");

// "Exchange(ExchangePhaseId(3))", "Checkpoint(OperationId(2), 1)".
void debug_write(DebugOut& out, const TileWork& work);

// One tile's work in execution order.
struct TileWorkList {
  uint16_t tile = 0;
  std::vector<TileWork> work;

  friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

void debug_write(DebugOut& out, const TileWorkList& list);

// ---------------------------------------------------------------------------------------------
// Repeat runs

// A loop-carried value: the storage that enters the first iteration (the initial value's own
// shard, or the argument itself when the initial value is still needed after the loop and was
// copied into it just before), the body's argument, what the body yields for the next
// iteration, and the value after the last one.
struct RepeatCarried {
  LowShardId initial;
  LowShardId argument;
  LowShardId yielded;
  LowShardId result;

  friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};

void debug_write(DebugOut& out, const RepeatCarried& carried);

// A loop-invariant input and the body's argument for it.
struct RepeatInvariant {
  LowShardId input;
  LowShardId argument;

  friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};

void debug_write(DebugOut& out, const RepeatInvariant& invariant);

// An iterated input: one block per iteration, `stride_bytes` apart (a block's bytes rounded up
// to `alignment`), read by the body through `argument`.
struct RepeatIterated {
  std::vector<LowShardId> inputs;
  LowShardId argument;
  uint32_t stride_bytes = 0;
  uint32_t alignment = 0;

  friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};

void debug_write(DebugOut& out, const RepeatIterated& iterated);

// One tile's counted loop; the lists hold only the values with a shard on this tile, in the
// repeat's order.
struct RepeatRun {
  WorkProvenance provenance;
  uint32_t count = 0;
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  // The work of one iteration, on the same tile.
  TileWorkList body;

  friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

void debug_write(DebugOut& out, const RepeatRun& run);

// ---------------------------------------------------------------------------------------------
// Work resolved against its program

namespace tile_work_ref {
struct Exchange {
  ExchangePhaseId phase;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
// The program's record; never null.
struct LocalCopy {
  const low::LocalCopy* copy = nullptr;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};
struct Kernel {
  const KernelRun* run = nullptr;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
struct Repeat {
  const RepeatRun* run = nullptr;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
struct Checkpoint {
  OperationId operation;
  uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
}  // namespace tile_work_ref

// A work-list entry with its record looked up; it borrows the program.
struct TileWorkRef
    : Variant<tile_work_ref::Exchange, tile_work_ref::LocalCopy, tile_work_ref::Kernel,
              tile_work_ref::Repeat, tile_work_ref::Checkpoint> {
  using Exchange = tile_work_ref::Exchange;
  using LocalCopy = tile_work_ref::LocalCopy;
  using Kernel = tile_work_ref::Kernel;
  using Repeat = tile_work_ref::Repeat;
  using Checkpoint = tile_work_ref::Checkpoint;
  using Variant::Variant;
};

// ---------------------------------------------------------------------------------------------
// The program

// One graph input with its value's canonical shards.
struct LowInput {
  std::string name;
  GraphInputKind kind = GraphInputKind::Host;
  MidValueId value;
  std::vector<LowShardId> shards;

  friend bool operator==(const LowInput&, const LowInput&) = default;
};

void debug_write(DebugOut& out, const LowInput& input);

// A planned value with its canonical shards.
struct LowValue {
  MidValueId value;
  std::vector<LowShardId> shards;

  friend bool operator==(const LowValue&, const LowValue&) = default;
};

void debug_write(DebugOut& out, const LowValue& value);

// The product of tile-level lowering; placement, kernel build planning, exchange lowering and
// tile program assembly read it, none changes it. The record at position i of each list
// carries id i.
struct LowProgram {
  // The schedule's tile count; every shard and work list is on a tile below it.
  uint16_t tile_count = 0;
  std::vector<LowShard> shards;
  std::vector<ExchangePhase> exchange_phases;
  // One per planned graph input, in the planned graph's order.
  std::vector<LowInput> inputs;
  // The work list of tile t at position t.
  std::vector<TileWorkList> tiles;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // Every planned value with canonical shards, in the planned graph's value order.
  std::vector<LowValue> values;
  // One per graph output, in order.
  std::vector<LowValue> outputs;

  // The entries of one of this program's work lists (a tile's or a repeat body's), in order,
  // each resolved to the record it names; repeat bodies are not entered. The view borrows the
  // program and the list. An id outside its list is a broken invariant.
  [[nodiscard]] auto work(const TileWorkList& list) const {
    return list.work |
           std::views::transform([this](const TileWork& entry) { return resolve(entry); });
  }
  // The entry resolved against this program; an id outside its list is a broken invariant.
  [[nodiscard]] TileWorkRef resolve(const TileWork& entry) const;

  // Look-ups for readers that hold ids from elsewhere: nullptr past the end of the list.
  [[nodiscard]] const LowShard* find_shard(LowShardId id) const;
  [[nodiscard]] const ExchangePhase* find_phase(ExchangePhaseId id) const;
  [[nodiscard]] const KernelRun* find_kernel_run(KernelRunId id) const;
  [[nodiscard]] const LocalCopy* find_local_copy(LocalCopyId id) const;
  [[nodiscard]] const RepeatRun* find_repeat_run(RepeatRunId id) const;

  friend bool operator==(const LowProgram&, const LowProgram&) = default;
};

}  // namespace vyx::codegen::low
