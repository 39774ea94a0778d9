/*
 * Turns the records of a tile-level program into debug text, enforces the rules for building
 * kernel runs and checkpoints, and looks up records by id. An id is a position in the program's
 * list of that kind, so each lookup is one bounds check and one index. Work entries hold ids
 * rather than records: the debug writers print those ids as they are, while resolve follows them
 * for local copies, kernel runs and repeats. Two answers exist for an id past the end: resolve
 * treats it as a broken invariant, and the find methods return nullptr. The pointers handed out
 * point into the program's vectors, so they last no longer than those vectors' storage.
 */
#include "vyx/codegen/low/program.h"

#include <type_traits>
#include <variant>

#include "vyx/support/assert.h"

namespace vyx::codegen::low {

namespace {

// The record at an id's position, or nullptr past the end of the list.
template <class T, class IdT>
const T* find_in(const std::vector<T>& list, IdT id) {
  // With three records, ids 0 to 2 give a pointer and id 3 gives nullptr; an empty list gives
  // nullptr for every id. The pointer refers to the vector's own element, so growing the list can
  // invalidate it.
  return id.index() < list.size() ? &list[id.index()] : nullptr;
}

// The record at an id's position; an id outside the list is a broken invariant.
template <class T, class IdT>
const T& get_in(const std::vector<T>& list, IdT id, const char* what) {
  // Shares the bounds check with find_in; the assert has to come before the dereference because a
  // miss arrives here as nullptr.
  const T* record = find_in(list, id);
  VYX_ASSERT(record != nullptr, what);
  return *record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const WorkReason& reason) {
  std::visit(
      [&out](const auto& r) {
        using R = std::remove_cvref_t<decltype(r)>;
        // The branches are chosen at compile time, so r.input is compiled just for the alternative
        // that has that member.
        if constexpr (std::is_same_v<R, WorkReason::OperatorKernel>) {
          out.write("OperatorKernel");
        } else if constexpr (std::is_same_v<R, WorkReason::OperatorInput>) {
          DebugRecord(out, "OperatorInput").field("input", r.input);
        } else if constexpr (std::is_same_v<R, WorkReason::OperatorInputs>) {
          out.write("OperatorInputs");
        } else if constexpr (std::is_same_v<R, WorkReason::PrecisionCast>) {
          out.write("PrecisionCast");
        } else if constexpr (std::is_same_v<R, WorkReason::LayoutRearrangement>) {
          out.write("LayoutRearrangement");
        } else {
          // Keeps the final branch honest: a new reason without a branch of its own stops the
          // build here instead of printing as Repeat.
          static_assert(std::is_same_v<R, WorkReason::Repeat>);
          out.write("Repeat");
        }
      },
      reason);
}

void debug_write(DebugOut& out, const WorkProvenance& provenance) {
  DebugRecord(out, "WorkProvenance")
      .field("operation", provenance.operation)
      .field("value", provenance.value)
      .field("reason", provenance.reason);
}

void debug_write(DebugOut& out, const ExchangeOrder& order) {
  if (order.is<ExchangeOrder::Semantic>()) {
    out.write("Semantic");
  } else if (order.is<ExchangeOrder::Physical>()) {
    out.write("Physical");
  } else {
    // Semantic and Physical are ruled out above, which leaves Planned as the alternative held, so
    // get_if gives a pointer that can be dereferenced.
    DebugTuple(out, "Planned").item(order.get_if<ExchangeOrder::Planned>()->geometry);
  }
}

void debug_write(DebugOut& out, const LogicalExchange& exchange) {
  DebugRecord(out, "LogicalExchange")
      .field("source", exchange.source)
      .field("destinations", exchange.destinations)
      .field("order", exchange.order);
}

void debug_write(DebugOut& out, const ExchangePhase& phase) {
  DebugRecord(out, "ExchangePhase")
      .field("id", phase.id)
      .field("provenance", phase.provenance)
      .field("transfers", phase.transfers);
}

void debug_write(DebugOut& out, const KernelRunMetadata& metadata) {
  DebugRecord(out, "KernelRunMetadata")
      .field("provenance", metadata.provenance)
      .field("kernel", metadata.kernel)
      .field("memory_space", metadata.memory_space);
}

void debug_write(DebugOut& out, const KernelOperand& operand) {
  DebugRecord(out, "KernelOperand").field("views", operand.views);
}

void debug_write(DebugOut& out, const KernelRun& run) {
  // The metadata is printed by value, not as a pointer, so runs that compare equal through
  // separate records also print alike. The dereference relies on the constructor's rule that
  // metadata is not null.
  DebugRecord(out, "KernelRun")
      .field("metadata", *run.metadata)
      .field("inputs", run.inputs)
      .field("output", run.output);
}

void debug_write(DebugOut& out, const LocalCopyPattern& pattern) {
  // Asking for Strided first yields the pointer its four fields are read through; Contiguous has
  // no data, so its name is enough.
  if (const auto* strided = pattern.get_if<LocalCopyPattern::Strided>()) {
    DebugRecord(out, "Strided")
        .field("rows", strided->rows)
        .field("row_bytes", strided->row_bytes)
        .field("source_stride", strided->source_stride)
        .field("destination_stride", strided->destination_stride);
  } else {
    out.write("Contiguous");
  }
}

void debug_write(DebugOut& out, const LocalCopy& copy) {
  // The byte total is printed beside the pattern even though a strided pattern implies it: 3 rows
  // of 8 bytes go with a total of 24.
  DebugRecord(out, "LocalCopy")
      .field("source", copy.source)
      .field("source_offset", copy.source_offset)
      .field("destination", copy.destination)
      .field("destination_offset", copy.destination_offset)
      .field("bytes", copy.bytes)
      .field("pattern", copy.pattern);
}

void debug_write(DebugOut& out, const TileWork& work) {
  // Each accessor returns an engaged optional just for its own kind, so a case may dereference the
  // one that matches its label and no other. There is no default, which lets a compiler warn about
  // an enumerator that has no case.
  switch (work.kind()) {
    case TileWork::Kind::Exchange:
      // This writer has no program to look the record up in, so the entry shows its id, as the
      // local copy, kernel and repeat entries do.
      DebugTuple(out, "Exchange").item(*work.exchange_phase());
      return;
    case TileWork::Kind::LocalCopy:
      DebugTuple(out, "LocalCopy").item(*work.local_copy());
      return;
    case TileWork::Kind::Kernel:
      DebugTuple(out, "Kernel").item(*work.kernel_run());
      return;
    case TileWork::Kind::Repeat:
      DebugTuple(out, "Repeat").item(*work.repeat_run());
      return;
    case TileWork::Kind::Checkpoint:
      DebugTuple(out, "Checkpoint").item(*work.checkpoint_operation()).item(work.breakpoint());
      return;
  }
}

void debug_write(DebugOut& out, const TileWorkList& list) {
  DebugRecord(out, "TileWorkList").field("tile", list.tile).field("work", list.work);
}

void debug_write(DebugOut& out, const RepeatCarried& carried) {
  DebugRecord(out, "RepeatCarried")
      .field("initial", carried.initial)
      .field("argument", carried.argument)
      .field("yielded", carried.yielded)
      .field("result", carried.result);
}

void debug_write(DebugOut& out, const RepeatInvariant& invariant) {
  DebugRecord(out, "RepeatInvariant")
      .field("input", invariant.input)
      .field("argument", invariant.argument);
}

void debug_write(DebugOut& out, const RepeatIterated& iterated) {
  DebugRecord(out, "RepeatIterated")
      .field("inputs", iterated.inputs)
      .field("argument", iterated.argument)
      .field("stride_bytes", iterated.stride_bytes)
      .field("alignment", iterated.alignment);
}

void debug_write(DebugOut& out, const RepeatRun& run) {
  // The body is a work list, so its entries appear as ids. A loop nested inside it shows up as a
  // RepeatRunId and is not expanded.
  DebugRecord(out, "RepeatRun")
      .field("provenance", run.provenance)
      .field("count", run.count)
      .field("carried", run.carried)
      .field("invariants", run.invariants)
      .field("iterated", run.iterated)
      .field("body", run.body);
}

void debug_write(DebugOut& out, const LowInput& input) {
  DebugRecord(out, "LowInput")
      .field("name", input.name)
      .field("kind", input.kind)
      .field("value", input.value)
      .field("shards", input.shards);
}

void debug_write(DebugOut& out, const LowValue& value) {
  DebugRecord(out, "LowValue").field("value", value.value).field("shards", value.shards);
}

// ---------------------------------------------------------------------------------------------
// Kernel runs

KernelRun::KernelRun(WorkProvenance provenance, kernel::TileKernelSpec kernel,
                     std::vector<KernelOperand> inputs, ShardView output,
                     MemorySpaceRequirements memory_space)
    : KernelRun(std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
                    std::move(provenance), std::move(kernel), std::move(memory_space)}),
                std::move(inputs), std::move(output)) {}

KernelRun::KernelRun(std::shared_ptr<const KernelRunMetadata> metadata,
                     std::vector<KernelOperand> inputs, ShardView output)
    : metadata(std::move(metadata)), inputs(std::move(inputs)), output(std::move(output)) {
  // The other constructor delegates here, so both pass this check. It needs this->, because the
  // plain name means the parameter, which the initializer list has already moved from and left
  // null.
  VYX_ASSERT(this->metadata != nullptr, "a kernel run needs its metadata record");
}

// ---------------------------------------------------------------------------------------------
// Work entries

TileWork TileWork::Checkpoint(OperationId operation, uint8_t breakpoint) {
  // The byte is stored as given, so a value such as 2 has to be stopped here; nothing later in the
  // entry narrows it.
  VYX_ASSERT(breakpoint <= 1, "a checkpoint's breakpoint byte is 0 or 1");
  // The operation's index goes into the same 32-bit slot that holds a record id for the other
  // kinds; the kind tells checkpoint_operation how to read it back.
  return TileWork(Kind::Checkpoint, breakpoint, operation.index());
}

// ---------------------------------------------------------------------------------------------
// The program

TileWorkRef LowProgram::resolve(const TileWork& entry) const {
  // Local copies, kernel runs and repeats become pointers into this program's lists: a local copy
  // with id 2 becomes the address of local_copies[2]. Exchanges and checkpoints carry their ids
  // across unchanged. The entry must come from this same program, since an id from another one
  // could be in range here and name an unrelated record.
  switch (entry.kind()) {
    case TileWork::Kind::Exchange:
      return TileWorkRef::Exchange{*entry.exchange_phase()};
    case TileWork::Kind::LocalCopy:
      return TileWorkRef::LocalCopy{
          &get_in(local_copies, *entry.local_copy(), "work names a missing local copy")};
    case TileWork::Kind::Kernel:
      return TileWorkRef::Kernel{
          &get_in(kernel_runs, *entry.kernel_run(), "work names a missing kernel run")};
    case TileWork::Kind::Repeat:
      return TileWorkRef::Repeat{
          &get_in(repeat_runs, *entry.repeat_run(), "work names a missing repeat run")};
    case TileWork::Kind::Checkpoint:
      return TileWorkRef::Checkpoint{*entry.checkpoint_operation(), entry.breakpoint()};
  }
  // Reached when the kind byte matches none of the enumerators. The return after it gives the
  // function a value on every path.
  VYX_ASSERT(false, "work entry of an unknown kind");
  return TileWorkRef::Exchange{};
}

const LowShard* LowProgram::find_shard(LowShardId id) const {
  // Goes to find_in rather than get_in, as do the four lookups below, so a caller can probe with
  // an id it is unsure of and must test the result for nullptr.
  return find_in(shards, id);
}

const ExchangePhase* LowProgram::find_phase(ExchangePhaseId id) const {
  // The phase is found by position and its own id field is not consulted, so a phase stored at
  // position 4 must carry id 4.
  return find_in(exchange_phases, id);
}

const KernelRun* LowProgram::find_kernel_run(KernelRunId id) const {
  return find_in(kernel_runs, id);
}

const LocalCopy* LowProgram::find_local_copy(LocalCopyId id) const {
  return find_in(local_copies, id);
}

const RepeatRun* LowProgram::find_repeat_run(RepeatRunId id) const {
  return find_in(repeat_runs, id);
}

}  // namespace vyx::codegen::low
