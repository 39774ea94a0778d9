/*
 * Turns the scheduled work of a placed program into a list of steps, one tile at a time. `create`
 * checks once that the exchange code region ends by the interleaved memory base and meets no
 * placed shard, then keeps the addresses, phases and code base for `lower_tile`. `lower_tile` lays
 * out the tile's exchange rows first, because the exchange steps are built from them, and then has
 * `lower_work` dispatch each work item, going one level deeper for a repeat body. Tiles past the
 * program's own count go through `lower_inactive_work`, which mirrors the first tile's list
 * without its copies and kernel runs. Failures are returned as values, and the first one ends the
 * lowering.
 */
#include "vyx/codegen/tile/assembly.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "vyx/codegen/kernel/materialize.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::tile {

namespace {

using Error = TileLoweringError;
using target::TileStep;

// The runs a local copy names, as one call of a copy kernel; none when a strided copy's rows do
// not make up its bytes.
std::optional<CopyGeometry> call_geometry(const low::LocalCopy& copy) {
  const auto* strided = copy.pattern.get_if<low::LocalCopyPattern::Strided>();
  // A copy without a strided pattern is one contiguous run, so its dimension list stays empty.
  if (strided == nullptr)
    return CopyGeometry{copy.source_offset, copy.destination_offset, copy.bytes, {}};
  // An overflowing product comes back empty and so also differs from the byte count. For example,
  // 4 rows of 16 bytes pass only when the copy says 64 bytes.
  if (checked_mul(strided->rows, strided->row_bytes) != copy.bytes)
    return std::nullopt;
  // The contiguous size here is that of one row, not of the whole copy; the row count and both
  // strides go into the single dimension.
  return CopyGeometry{
      copy.source_offset,
      copy.destination_offset,
      strided->row_bytes,
      {CopyDimension{strided->rows, strided->source_stride, strided->destination_stride}}};
}

// The symbol and argument words of `kernel` running `call`, which the kernel takes.
LocalCopyCall kernel_call(LocalCopyKernel kernel, const CopyGeometry& call) {
  constexpr uint32_t kWordBytes = kStridedCopyRowBytesMultiple;
  switch (kernel) {
    case LocalCopyKernel::StridedU64: {
      // The geometry must have a dimension here, since the first one is read unchecked. Only the
      // row size is turned into words; the strides are passed on in the unit the copy gave them.
      const CopyDimension& rows = call.dimensions.front();
      return LocalCopyCall{kStridedCopyU64Symbol,
                           {call.contiguous_bytes / kWordBytes, rows.count, rows.source_stride,
                            rows.destination_stride}};
    }
    case LocalCopyKernel::CopyU64: {
      // The words are split into an equal share per worker and a remainder. With 6 workers, say,
      // 20 words would give 3 each and 2 left over. The division drops any partial word, so the
      // byte count must already be a multiple of the word size.
      const uint32_t words = call.contiguous_bytes / kWordBytes;
      return LocalCopyCall{kCopyU64Symbol, {words / kCopyU64Workers, words % kCopyU64Workers}};
    }
    case LocalCopyKernel::StaticCopyU32:
      return LocalCopyCall{kStaticCopyU32Symbol, {call.contiguous_bytes / 4}};
    case LocalCopyKernel::StaticCopyU16:
      return LocalCopyCall{kStaticCopyU16Symbol, {call.contiguous_bytes / 2}};
  }
  // Each case above returns, so only a value outside those cases gets here.
  VYX_ASSERT(false, "an unknown local copy kernel");
}

// One end of a local copy: the shard's override or placed address, moved by `offset`. Inside a
// repeat body an iterated argument has no address of its own to copy from: each iteration must
// reach its own block, through the pointer that stands for the argument.
std::optional<target::TileAddress> copy_end_address(const kernel::PlacedShardAddresses& addresses,
                                                    const ShardOverrides& overrides,
                                                    low::LowShardId shard, uint32_t offset) {
  const std::optional<target::TileAddress> base =
      kernel::shard_base_address(shard, addresses, overrides);
  // No address means the shard has neither an override nor a placement that can be used;
  // `placed_local_copy` turns that into an invalid copy error.
  if (!base)
    return std::nullopt;
  // The reason an offset could not be added is dropped, because the caller reports the whole copy,
  // with both shards and offsets.
  auto moved = kernel::add_address_offset(*base, offset);
  return moved ? std::optional(*moved) : std::nullopt;
}

Error invalid_local_copy(uint16_t tile, const low::LocalCopy& copy) {
  return Error::InvalidLocalCopy{
      .tile = tile,
      .source_shard = copy.source,
      .source_offset = copy.source_offset,
      .destination_shard = copy.destination,
      .destination_offset = copy.destination_offset,
      .bytes = copy.bytes,
  };
}

// The exchange step that runs a placed row; repeat patches only where a loop applies them.
target::ExchangeStep exchange_step(const PlacedExchange& placed, bool with_repeat_patches) {
  target::ExchangeStep step;
  step.active = placed.active;
  step.incoming_base = placed.incoming_base;
  step.program = placed.program;
  step.setup_patch = placed.setup_patch;
  // Without the flag the patch list stays empty, so a step outside a loop carries no per-iteration
  // values.
  if (with_repeat_patches)
    step.repeat_patches = placed.repeat_patches;
  return step;
}

target::CheckpointStep checkpoint_step(const low::TileWorkRef::Checkpoint& checkpoint) {
  return target::CheckpointStep{.operation = checkpoint.operation.index(),
                                .breakpoint = checkpoint.breakpoint,
                                .profile = {}};
}

Result<TileStep, Error> lower_exchange(const TileWorkContext& context, low::ExchangePhaseId phase,
                                       bool inside_repeat) {
  const auto placed = context.exchange_rows.find(phase);
  // The phase must be known to the context and also have a row laid out for this tile; either one
  // missing gives the same error.
  if (!context.phases.contains(phase) || placed == context.exchange_rows.end())
    return std::unexpected(Error::UnknownExchange{});
  return exchange_step(placed->second, inside_repeat);
}

Result<TileStep, Error> lower_local_copy(const TileWorkContext& context, uint16_t tile,
                                         const low::LocalCopy& copy,
                                         const ShardOverrides& overrides) {
  // Addresses are resolved before a kernel is chosen, so a copy that fails on both counts reports
  // the addressing error.
  const auto addresses = placed_local_copy(context.program, context.addresses, copy, overrides);
  if (!addresses)
    return std::unexpected(addresses.error());
  std::optional<LocalCopyCall> call = local_copy_call(copy);
  if (!call)
    return std::unexpected(invalid_local_copy(tile, copy));
  // A local copy becomes an ordinary compute step, with the destination as its output and the
  // source as its single input.
  return target::ComputeStep{.symbol = std::string(call->symbol),
                             .output_address = addresses->destination,
                             .input_addresses = {addresses->source},
                             .arguments = std::move(call->arguments),
                             .profile = {}};
}

Result<TileStep, Error> lower_kernel_run(const TileWorkContext& context, const low::KernelRun& run,
                                         const ShardOverrides& overrides) {
  auto step = kernel::materialize_kernel_run(run, context.program.shards, context.spans,
                                             context.addresses, context.kernels, overrides);
  if (!step)
    return std::unexpected(Error(std::move(step.error())));
  return std::move(*step);
}

Result<TileStep, Error> lower_item(const TileWorkContext& context, uint16_t tile,
                                   const low::TileWorkRef& work, const ShardOverrides& overrides,
                                   bool inside_repeat) {
  using Ref = low::TileWorkRef;
  if (const auto* exchange = work.get_if<Ref::Exchange>())
    return lower_exchange(context, exchange->phase, inside_repeat);
  if (const auto* copy = work.get_if<Ref::LocalCopy>())
    return lower_local_copy(context, tile, *copy->copy, overrides);
  if (const auto* kernel = work.get_if<Ref::Kernel>())
    return lower_kernel_run(context, *kernel->run, overrides);
  if (const auto* repeat = work.get_if<Ref::Repeat>()) {
    // Refused before `lower_repeat` is entered, because that function starts a fresh override
    // table: an inner body would lose the pointers of the outer loop. This also limits the
    // recursion to one level.
    if (inside_repeat)
      return std::unexpected(Error::NestedRepeat{});
    auto step = lower_repeat(context, *repeat->run);
    if (!step)
      return std::unexpected(step.error());
    return std::move(*step);
  }
  // Whatever did not match above must be a checkpoint, as the result is dereferenced unchecked. A
  // new kind of work needs its own branch before this line.
  return checkpoint_step(*work.get_if<Ref::Checkpoint>());
}

// The loop pointer of one iterated list: its inputs must lie at the first one's address plus k
// strides.
Result<target::RepeatPointer, Error> iterated_pointer(const kernel::PlacedShardAddresses& addresses,
                                                      const low::RepeatIterated& iterated) {
  // Without a first input there is no address to start the pointer from.
  if (iterated.inputs.empty())
    return std::unexpected(Error::InvalidRepeat{});
  const std::optional<uint32_t> base = addresses.find(iterated.inputs.front());
  if (!base)
    return std::unexpected(Error::InvalidRepeat{});
  // With a first address of 0x1000 and a stride of 64, three inputs must lie at 0x1000, 0x1040 and
  // 0x1080. An expected address that does not fit in 32 bits is an overflow, not a mismatch.
  for (std::size_t k = 0; k < iterated.inputs.size(); ++k) {
    const std::optional<uint32_t> index = checked_narrow_u32(k);
    const std::optional<uint32_t> step =
        index ? checked_mul(iterated.stride_bytes, *index) : std::nullopt;
    const std::optional<uint32_t> expected = step ? checked_add(*base, *step) : std::nullopt;
    if (!expected)
      return std::unexpected(Error::Overflow{});
    // The expected address is present here, so an input without a placed address compares unequal
    // and is refused too.
    if (addresses.find(iterated.inputs[k]) != expected)
      return std::unexpected(Error::InvalidRepeat{});
  }
  return target::RepeatPointer{.initial_address = *base, .stride_bytes = iterated.stride_bytes};
}

// Every repeat patch of the body's own exchange steps must give one value per iteration.
bool patches_cover_iterations(std::span<const TileStep> body, uint32_t count) {
  // Steps other than exchanges pass, as does an exchange without patches. With a count of 8, a
  // patch holding 7 words fails the whole body.
  return std::ranges::all_of(body, [count](const TileStep& step) {
    const auto* exchange = std::get_if<target::ExchangeStep>(&step.value);
    return exchange == nullptr ||
           std::ranges::all_of(exchange->repeat_patches, [count](const target::ExchangePatch& p) {
             return p.values.words.size() == count;
           });
  });
}

// The bytes of a placed shard. Every shard placed below the exchange code's end needs a size to
// be kept clear of the code: a size past 32 bits is an Overflow, a shard the program does not
// hold or one whose extents end before they start a malformed program.
Result<uint32_t, TileLoweringError> placed_shard_bytes(const low::LowProgram& program,
                                                       low::LowShardId id) {
  const low::LowShard* shard = program.find_shard(id);
  if (shard == nullptr)
    return std::unexpected(Error::MalformedProgram{});
  const StorageResult<uint32_t> bytes = shard_storage_bytes(*shard);
  if (bytes)
    return *bytes;
  if (bytes.error().is<StorageError::Overflow>())
    return std::unexpected(Error::Overflow{});
  return std::unexpected(Error::MalformedProgram{});
}

// The lowest address of a placed shard whose storage meets [start, end). Every tile keeps its
// exchange code in the same region, so a shard of any tile there would be overwritten.
Result<std::optional<uint32_t>, TileLoweringError> lowest_shard_in(
    const low::LowProgram& program, const place::Placement& placement, uint32_t start,
    uint32_t end) {
  std::optional<uint32_t> lowest;
  for (const auto& [id, address] : placement.shard_addresses) {
    // The end is exclusive, so a shard starting exactly there is clear of the region and is not
    // sized.
    if (address >= end)
      continue;
    // Sized even when it cannot be the lowest, so that the answer does not depend on the order
    // the shards are met in.
    const auto bytes = placed_shard_bytes(program, id);
    if (!bytes)
      return std::unexpected(bytes.error());
    // The sum is taken in 64 bits so that it cannot wrap. For a region starting at 0x2000, a shard
    // at 0x1F00 with 0x100 bytes ends at 0x2000 and is clear, while one more byte would meet it.
    // An empty shard occupies nothing, even at an address inside the region.
    if (uint64_t{address} + *bytes > start && *bytes != 0 && (!lowest || address < *lowest))
      lowest = address;
  }
  return lowest;
}

}  // namespace

// Gives nothing in two cases: the rows do not add up to the copy's bytes, or no kernel takes the
// geometry. The kernel is chosen from the same geometry its arguments are computed from, which is
// what `kernel_call` depends on.
std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy) {
  const std::optional<CopyGeometry> call = call_geometry(copy);
  if (!call)
    return std::nullopt;
  const std::optional<LocalCopyKernel> kernel = local_copy_kernel(*call);
  if (!kernel)
    return std::nullopt;
  return kernel_call(*kernel, *call);
}

Result<LocalCopyAddresses, TileLoweringError> placed_local_copy(
    const low::LowProgram& program, const kernel::PlacedShardAddresses& addresses,
    const low::LocalCopy& copy, const ShardOverrides& overrides) {
  // The source shard is looked up only for its tile, which the error below names; the addresses
  // come from the placement and the overrides.
  const low::LowShard* source = program.find_shard(copy.source);
  if (source == nullptr)
    return std::unexpected(Error::MalformedProgram{});
  const auto source_address =
      copy_end_address(addresses, overrides, copy.source, copy.source_offset);
  const auto destination_address =
      copy_end_address(addresses, overrides, copy.destination, copy.destination_offset);
  if (!source_address || !destination_address)
    return std::unexpected(invalid_local_copy(source->tile, copy));
  return LocalCopyAddresses{*source_address, *destination_address};
}

// Gives exactly one step per work item, in list order, so the steps keep the order of the
// schedule. An error discards the steps made so far.
Result<std::vector<TileStep>, TileLoweringError> lower_work(const TileWorkContext& context,
                                                            const low::TileWorkList& list,
                                                            const ShardOverrides& overrides,
                                                            bool inside_repeat) {
  std::vector<TileStep> steps;
  steps.reserve(list.work.size());
  for (const low::TileWorkRef& work : context.program.work(list)) {
    auto step = lower_item(context, list.tile, work, overrides, inside_repeat);
    if (!step)
      return std::unexpected(step.error());
    steps.push_back(std::move(*step));
  }
  return steps;
}

Result<target::RepeatStep, TileLoweringError> lower_repeat(const TileWorkContext& context,
                                                           const low::RepeatRun& run) {
  // The table has to be filled before the body is lowered, because the body's copies and kernel
  // runs reach the iterated arguments through it.
  ShardOverrides overrides;
  std::vector<target::RepeatPointer> pointers;
  pointers.reserve(run.iterated.size());
  for (std::size_t p = 0; p < run.iterated.size(); ++p) {
    const low::RepeatIterated& iterated = run.iterated[p];
    const auto pointer = iterated_pointer(context.addresses, iterated);
    if (!pointer)
      return std::unexpected(pointer.error());
    // The index is this list's position in `pointers`, so each pass must add exactly one pointer.
    // It has 16 bits: position 65535 still fits and 65536 is an overflow.
    const std::optional<uint16_t> index = checked_narrow_u16(p);
    if (!index)
      return std::unexpected(Error::Overflow{});
    if (iterated.stride_bytes % kIteratedStrideMultiple != 0)
      return std::unexpected(Error::InvalidRepeat{});
    // The offset starts at 0 because a copy inside the body adds its own offset to the pointer. If
    // an argument is listed twice, the later pointer replaces the earlier one.
    overrides.insert_or_assign(iterated.argument,
                               target::TileAddress::RepeatPointer{.index = *index, .offset = 0});
    pointers.push_back(*pointer);
  }
  // The last argument makes exchanges in the body carry their repeat patches and makes a nested
  // repeat an error.
  auto body = lower_work(context, run.body, overrides, true);
  if (!body)
    return std::unexpected(body.error());
  // This can only be checked after lowering, since the patches reach the body from the placed
  // exchange rows.
  if (!patches_cover_iterations(*body, run.count))
    return std::unexpected(Error::InvalidRepeat{});
  return target::RepeatStep{.count = run.count,
                            .iterated_pointers = std::move(pointers),
                            .body = std::move(*body),
                            .profile = {}};
}

// Copies and kernel runs match no branch and leave no step, so the result can be shorter than the
// list. Repeats keep their count even when their body comes out empty.
Result<std::vector<TileStep>, TileLoweringError> lower_inactive_work(
    const low::LowProgram& program, const low::TileWorkList& list,
    const PlacedExchangeRows& exchange_rows) {
  using Ref = low::TileWorkRef;
  std::vector<TileStep> steps;
  for (const Ref& work : program.work(list)) {
    if (const auto* exchange = work.get_if<Ref::Exchange>()) {
      const auto placed = exchange_rows.find(exchange->phase);
      if (placed == exchange_rows.end())
        return std::unexpected(Error::UnknownExchange{});
      // Repeat patches are left out even when this call is lowering a repeat body.
      steps.emplace_back(exchange_step(placed->second, false));
    } else if (const auto* repeat = work.get_if<Ref::Repeat>()) {
      auto body = lower_inactive_work(program, repeat->run->body, exchange_rows);
      if (!body)
        return std::unexpected(body.error());
      // No pointers are needed, because the copies and kernel runs that would use them are dropped
      // from the body.
      steps.emplace_back(target::RepeatStep{.count = repeat->run->count,
                                            .iterated_pointers = {},
                                            .body = std::move(*body),
                                            .profile = {}});
    } else if (const auto* checkpoint = work.get_if<Ref::Checkpoint>()) {
      steps.emplace_back(checkpoint_step(*checkpoint));
    }
  }
  return steps;
}

Result<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> exchanges,
    const kernel::KernelBuildPlan& kernels, uint32_t exchange_code_base,
    uint16_t execution_tile_count, bool validate_exchange_placement) {
  // More execution tiles than the program schedules are allowed; `lower_tile` gives the extra ones
  // inactive work.
  if (execution_tile_count < program.tile_count)
    return std::unexpected(Error::MissingExecutionTiles{.scheduled = program.tile_count,
                                                        .execution = execution_tile_count});
  const auto size =
      compact_exchange_table_bytes(exchanges, execution_tile_count, program.tile_count);
  if (!size)
    return std::unexpected(size.error());
  // The rows are laid out from the rounded base, so the region ends a full size past it.
  const auto start = align_up(exchange_code_base, kExchangeRowAlignment);
  if (!start)
    return std::unexpected(start.error());
  // If the alignment were 16, a base of 0x104 would round to 0x110, and a size of 0x40 would then
  // end the region at 0x150, not 0x144.
  const std::optional<uint32_t> end = checked_add(*start, *size);
  if (!end)
    return std::unexpected(Error::Overflow{});
  // The end is exclusive, so code that ends exactly at the interleaved base still fits.
  if (*end > target::VYX21_INTERLEAVED_MEMORY_BASE)
    return std::unexpected(Error::ExchangeCodeMemory{
        .start = exchange_code_base, .end = *end, .limit = target::VYX21_INTERLEAVED_MEMORY_BASE});
  // Placement lays data out from its own floor without knowing where exchange code goes.
  const auto shard = lowest_shard_in(program, placement, exchange_code_base, *end);
  if (!shard)
    return std::unexpected(shard.error());
  // The search began at the unrounded base, so a shard lying only in the alignment gap counts as
  // well. The reported limit is the lowest such shard's address, which is below the start when the
  // shard reaches in from below.
  if (*shard)
    return std::unexpected(
        Error::ExchangeCodeMemory{.start = exchange_code_base, .end = *end, .limit = **shard});

  TileProgramLowering lowering(program, exchanges, kernels);
  lowering.addresses_ = kernel::PlacedShardAddresses(placement.shard_addresses);
  // The map holds pointers into `exchanges`, so those phases must outlive the lowering and stay
  // where they are. For a repeated id the last phase wins.
  for (const exchange::PhysicalExchangePhase& phase : exchanges)
    lowering.phases_.insert_or_assign(phase.id, &phase);
  lowering.exchange_code_base_ = exchange_code_base;
  lowering.exchange_code_end_ = *end;
  lowering.execution_tile_count_ = execution_tile_count;
  lowering.validate_exchange_placement_ = validate_exchange_placement;
  return lowering;
}

Result<target::TileProgram, TileLoweringError> TileProgramLowering::lower_tile(
    uint16_t tile) const {
  if (tile >= execution_tile_count_) {
    // Reports how many tiles would be needed to include this one, which is its index plus one. For
    // tile 65535 that is 65536, which saturates to 65535.
    return std::unexpected(
        Error::MissingExecutionTiles{.scheduled = saturating_narrow_u16(uint64_t{tile} + 1),
                                     .execution = execution_tile_count_});
  }
  // The rows are laid out for this very tile, active or not. They must stay alive until the steps
  // are built, because the context below uses them.
  const auto layout = layout_exchange_rows(exchanges_, tile, program_->tile_count,
                                           exchange_code_base_, validate_exchange_placement_);
  if (!layout)
    return std::unexpected(layout.error());

  target::TileProgram result{.tile = tile, .steps = {}};
  // Starts as a success with an empty list, which is what remains when neither branch below
  // assigns it.
  Result<std::vector<TileStep>, Error> steps;
  if (tile < program_->tile_count) {
    // The declared tile count and the stored lists may disagree, so the index is checked before it
    // is used.
    if (tile >= program_->tiles.size())
      return std::unexpected(Error::MalformedProgram{});
    // Kept for this tile only, so that tiles lowered on other threads share nothing mutable.
    low::SpanMemo spans;
    const TileWorkContext context{*program_, addresses_, *kernels_, phases_, layout->rows, spans};
    // Top-level work has no iterated arguments, hence the empty overrides.
    steps = lower_work(context, program_->tiles[tile], {}, false);
  } else if (!program_->tiles.empty()) {
    // The structure comes from the first tile's list, but the rows are this tile's own, so each
    // exchange step carries this tile's program.
    steps = lower_inactive_work(*program_, program_->tiles.front(), layout->rows);
  }
  // A program without tiles has no structure to mirror: its extra tiles run nothing.
  if (!steps)
    return std::unexpected(steps.error());
  result.steps = std::move(*steps);
  return result;
}

}  // namespace vyx::codegen::tile
