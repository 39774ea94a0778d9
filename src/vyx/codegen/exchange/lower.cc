/*
 * Turns the logical exchanges of a placed low program into encoded rows per tile, with patches for
 * the rows that repeated runs execute again. lower_exchanges collects the repeat inputs and takes
 * every phase through two halves: preparation cuts exchanges into word-aligned pieces, merges
 * neighbours, attaches iteration addresses and finds incoming bases; scheduling orders the pieces,
 * encodes them and derives the patches from the encoded words. The halves must run in that order,
 * and so must the steps inside them. Phases share one context of constant references, and when
 * several fail, the first in program order decides the error.
 */
#include "vyx/codegen/exchange/lower.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"
#include "vyx/target/instruction.h"

namespace vyx::codegen::exchange {

namespace {

using E = ExchangeLoweringError;
template <class T>
using LoweringResult = Result<T, E>;

constexpr std::string_view kDiagTarget = "vyx_codegen::exchange";

// Every piece moves whole 32-bit words.
constexpr uint32_t kWordBytes = 4;

// The base of a tile without a point-to-point piece. Its receive pointers are written as whole
// byte addresses and the hardware adds them to the base register, so 0 keeps them where they
// are: the base is known, not defaulted.
constexpr uint32_t kAbsoluteIncomingBase = 0;

// Zero counts as aligned, so callers that cannot take an empty length test for zero themselves.
bool word_aligned(uint32_t value) {
  return value % kWordBytes == 0;
}

// One side of an exchange: its tile, the placed address of its shard and the byte spans it
// covers there, in pairing order.
struct SideSpans {
  uint16_t tile = 0;
  // The span offsets are relative to this address; cursor_address adds the two.
  uint32_t address = 0;
  std::vector<ByteSpan> spans;
};

// Semantic exchanges pair bytes in logical element order as soon as one destination stores its
// elements in another order than the source.
bool uses_logical_order(const low::LowProgram& program, const low::LogicalExchange& exchange,
                        const low::LowShard& source) {
  // Exchanges of another order, planned ones included, pair their bytes as stored.
  if (!exchange.order.is<low::ExchangeOrder::Semantic>())
    return false;
  const StorageOrder& order = source.tensor_type.format.layout.order;
  return std::any_of(
      exchange.destinations.begin(), exchange.destinations.end(), [&](const low::ShardView& view) {
        // A shard that is not found does not count as a difference here; destination_side reports
        // it as UnplacedShard.
        const low::LowShard* destination = program.find_shard(view.shard);
        return destination != nullptr && destination->tensor_type.format.layout.order != order;
      });
}

// Both sides of an exchange must be asked with the same flag, or byte i of the source would no
// longer pair with byte i of the destination. prepare_transfer works the flag out once and hands
// it to both.
LoweringResult<std::vector<ByteSpan>> view_spans(const low::LowShard& shard,
                                                 const low::ShardView& view, bool logical) {
  auto spans = logical ? logical_view_byte_spans(shard, view) : view_byte_spans(shard, view);
  if (!spans)
    return std::unexpected(E(spans.error()));
  return std::move(*spans);
}

// Every span must end inside the shard's storage.
LoweringResult<void> check_within_storage(const low::LowShard& shard,
                                          const std::vector<ByteSpan>& spans) {
  const auto storage = shard_storage_bytes(shard);
  if (!storage)
    return std::unexpected(E(storage.error()));
  for (const ByteSpan& span : spans) {
    // The sum is checked so that a wrapped end cannot pass as small: offset 0xFFFFFFFC plus 8
    // bytes would wrap to 4. An end equal to the storage size is accepted.
    const auto end = checked_add(span.offset, span.bytes);
    if (!end || *end > *storage)
      return std::unexpected(E::UnalignedPayload{});
  }
  return {};
}

// The source spans and the destination spans, one per copy, of a planned geometry.
struct PlannedSpans {
  std::vector<ByteSpan> source;
  std::vector<ByteSpan> destination;
};

// Expands the geometry into two lists of equal length, where the same index on both sides is the
// same copy. The copies share one length, so it is checked once.
LoweringResult<PlannedSpans> planned_spans(const CopyGeometry& geometry) {
  // Covers the starting offsets and the common length. The offsets of the single copies are
  // checked when cut_pieces reaches them.
  if (geometry.copy_count() == 0 || geometry.contiguous_bytes == 0 ||
      !word_aligned(geometry.source_offset) || !word_aligned(geometry.destination_offset) ||
      !word_aligned(geometry.contiguous_bytes)) {
    return std::unexpected(E::UnalignedPayload{});
  }
  const auto offsets = geometry.offsets();
  if (!offsets)
    return std::unexpected(E::Overflow{});
  PlannedSpans spans;
  spans.source.reserve(offsets->size());
  spans.destination.reserve(offsets->size());
  for (const auto& [source, destination] : *offsets) {
    spans.source.push_back({source, geometry.contiguous_bytes});
    spans.destination.push_back({destination, geometry.contiguous_bytes});
  }
  return spans;
}

// Adds up the span lengths with overflow checks; an empty list gives 0.
LoweringResult<uint32_t> total_bytes(const std::vector<ByteSpan>& spans) {
  uint32_t total = 0;
  for (const ByteSpan& span : spans) {
    const auto sum = checked_add(total, span.bytes);
    if (!sum)
      return std::unexpected(E::Overflow{});
    total = *sum;
  }
  return total;
}

// The destination side of one view: its shard must be a placed shard of its own storage.
LoweringResult<SideSpans> destination_side(const low::LowProgram& program,
                                           const place::Placement& placement,
                                           const low::ShardView& view,
                                           const std::optional<std::vector<ByteSpan>>& planned,
                                           bool logical) {
  const low::LowShard* shard = program.find_shard(view.shard);
  if (shard == nullptr)
    return std::unexpected(E::UnplacedShard{});
  // An alias is refused as a destination before its address is looked up.
  if (shard->definition.is<low::ShardDefinition::Alias>())
    return std::unexpected(E::InvalidDestination{});
  const auto address = placement.address_of(shard->id);
  if (!address)
    return std::unexpected(E::UnplacedShard{});
  // The planned spans come from the geometry and not from this shard, and the same list serves
  // every destination view, so it is held against the storage of each shard in turn.
  if (planned) {
    if (auto within = check_within_storage(*shard, *planned); !within)
      return std::unexpected(within.error());
    return SideSpans{shard->tile, *address, *planned};
  }
  auto spans = view_spans(*shard, view, logical);
  if (!spans)
    return std::unexpected(spans.error());
  return SideSpans{shard->tile, *address, std::move(*spans)};
}

// A position in a side's span list: the span and the bytes of it already cut off.
struct SpanCursor {
  // While span is in range, consumed stays below that span's length. A cursor at the end has span
  // equal to the list size and consumed at 0, which cut_pieces tests for.
  std::size_t span = 0;
  uint32_t consumed = 0;

  // Moves `length` bytes on; a span used up moves to the next.
  void advance(const std::vector<ByteSpan>& spans, uint32_t length) {
    // The length must not reach past the current span, because only an exact hit moves on. In a
    // span of 16 bytes, advancing by 12 leaves consumed at 12, and a further 4 moves to the next
    // span at 0.
    consumed += length;
    if (consumed == spans[span].bytes) {
      ++span;
      consumed = 0;
    }
  }
};

// side.address + span offset + consumed bytes: where the cursor stands in tile memory.
LoweringResult<uint32_t> cursor_address(const SideSpans& side, const SpanCursor& cursor) {
  // The cursor must still stand on a span; cut_pieces makes sure of that before it asks.
  const auto offset = checked_add(side.spans[cursor.span].offset, cursor.consumed);
  const auto address = offset ? checked_add(side.address, *offset) : std::nullopt;
  if (!address)
    return std::unexpected(E::Overflow{});
  return *address;
}

// Walks the source and every destination in lock step, byte i of the source pairing with byte
// i of each destination, and cuts a piece wherever any side's span ends or the piece is full.
LoweringResult<std::vector<PendingTransfer>> cut_pieces(low::LowShardId source_shard,
                                                        const SideSpans& source,
                                                        const std::vector<SideSpans>& destinations,
                                                        uint32_t maximum_transfer_words) {
  // The limit is given in words while spans are measured in bytes.
  const auto maximum_bytes = checked_mul(maximum_transfer_words, kWordBytes);
  if (!maximum_bytes)
    return std::unexpected(E::Overflow{});
  std::vector<PendingTransfer> pieces;
  SpanCursor source_cursor;
  std::vector<SpanCursor> cursors(destinations.size());
  // One piece per round. With a source span of 24 bytes, destination spans of 8 and 16 and a limit
  // of 4 words, the first round takes min(24, 16, 8) = 8 bytes and the second min(16, 16, 16) =
  // 16, so the pieces hold 2 and 4 words.
  while (source_cursor.span < source.spans.size()) {
    const ByteSpan& span = source.spans[source_cursor.span];
    // An empty span would yield a piece of no length. Aligned offsets together with whole-word
    // lengths keep the later positions in a span aligned too.
    if (span.bytes == 0 || !word_aligned(span.offset))
      return std::unexpected(E::UnalignedPayload{});
    uint32_t length = std::min(span.bytes - source_cursor.consumed, *maximum_bytes);
    for (std::size_t d = 0; d < destinations.size(); ++d) {
      // This destination has run out while the source still has bytes to send.
      if (cursors[d].span >= destinations[d].spans.size())
        return std::unexpected(E::SizeMismatch{});
      const ByteSpan& destination_span = destinations[d].spans[cursors[d].span];
      if (!word_aligned(destination_span.offset))
        return std::unexpected(E::UnalignedPayload{});
      length = std::min(length, destination_span.bytes - cursors[d].consumed);
    }
    // A length of 0, as an empty destination span gives, would move no cursor and the loop would
    // not end.
    if (length == 0 || !word_aligned(length))
      return std::unexpected(E::UnalignedPayload{});

    const auto source_address = cursor_address(source, source_cursor);
    // Kept relative to the shard, without its placed address, so that
    // attach_repeat_source_addresses can add it to the address of another iteration's shard.
    const auto source_offset = checked_add(span.offset, source_cursor.consumed);
    if (!source_address || !source_offset)
      return std::unexpected(E::Overflow{});
    PendingTransfer piece;
    piece.physical.source = source.tile;
    // A single address for now; a repeated source later gets one per iteration.
    piece.physical.source_addresses = {*source_address};
    piece.physical.words = length / kWordBytes;
    piece.physical.width = target::TransferWidth::Word32;
    for (std::size_t d = 0; d < destinations.size(); ++d) {
      const auto address = cursor_address(destinations[d], cursors[d]);
      if (!address)
        return std::unexpected(address.error());
      piece.physical.destinations.push_back({destinations[d].tile, *address});
    }
    piece.source_shard = source_shard;
    piece.source_offset = *source_offset;
    piece.refresh_source_elements();
    pieces.push_back(std::move(piece));

    // The cursors move after the addresses are taken and by the same length, which keeps all sides
    // at the same byte of the payload.
    source_cursor.advance(source.spans, length);
    for (std::size_t d = 0; d < destinations.size(); ++d)
      cursors[d].advance(destinations[d].spans, length);
  }
  // The source is used up here, so a destination with bytes left over did not match it in size.
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    if (cursors[d].span != destinations[d].spans.size() || cursors[d].consumed != 0)
      return std::unexpected(E::SizeMismatch{});
  }
  return pieces;
}

// A multicast reaches each receiver tile once, but one logical exchange may fill several views
// on one tile (the key and the value panel of one gather, say). The destinations are split into
// groups of distinct tiles, each sent by its own pieces: the k-th destination on a tile goes
// into group k. An exchange without shared tiles stays one group, cut as before.
std::vector<std::vector<SideSpans>> tile_distinct_groups(std::vector<SideSpans> destinations) {
  std::vector<std::vector<SideSpans>> groups;
  std::map<uint16_t, std::size_t> groups_of_tile;
  for (SideSpans& destination : destinations) {
    // The counter's old value is the group: destinations on tiles 3, 5 and 3 go to groups 0, 0 and
    // 1.
    const std::size_t group = groups_of_tile[destination.tile]++;
    // One new group is enough, as the k-th destination on a tile follows an earlier one that
    // already went into group k - 1.
    if (group == groups.size())
      groups.emplace_back();
    groups[group].push_back(std::move(destination));
  }
  return groups;
}

// Whether `next` continues `last` contiguously on every side, within the piece limit.
bool continues(const PendingTransfer& last, const PendingTransfer& next,
               uint32_t maximum_transfer_words) {
  const target::PhysicalTransfer& a = last.physical;
  const target::PhysicalTransfer& b = next.physical;
  // True when `later` is the byte right after the end of `a` counted from `earlier`: 8 words from
  // 0x100 must be followed by 0x120. An overflowing end counts as not following.
  const auto follows = [&](uint32_t earlier, uint32_t later) {
    const auto step = checked_mul(a.words, kWordBytes);
    const auto end = step ? checked_add(earlier, *step) : std::nullopt;
    return end && *end == later;
  };
  // The sizes are compared first because the loops below index both pieces with the same position.
  if (a.source != b.source || a.width != b.width || last.source_shard != next.source_shard ||
      !follows(last.source_offset, next.source_offset) ||
      a.destinations.size() != b.destinations.size() ||
      a.source_addresses.size() != b.source_addresses.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.source_addresses.size(); ++k) {
    if (!follows(a.source_addresses[k], b.source_addresses[k]))
      return false;
  }
  // Destinations are compared position by position, so the same tiles in another order do not
  // merge.
  for (std::size_t k = 0; k < a.destinations.size(); ++k) {
    if (a.destinations[k].tile != b.destinations[k].tile ||
        !follows(a.destinations[k].address, b.destinations[k].address)) {
      return false;
    }
  }
  // Widened to 64 bits so that the sum of two word counts cannot wrap below the limit.
  return uint64_t{a.words} + b.words <= maximum_transfer_words;
}

// The addresses of the repeated source for every iteration: each input's placed address plus
// `offset`.
LoweringResult<std::vector<uint32_t>> iteration_addresses(
    const std::vector<low::LowShardId>& inputs, const place::Placement& placement,
    uint32_t offset) {
  // Entry k belongs to iteration k, in the order of the inputs. Shards placed at 0x1000 and 0x1400
  // with offset 0x20 give 0x1020 and 0x1420. No inputs give an empty list, which the callers turn
  // into an error.
  std::vector<uint32_t> addresses;
  addresses.reserve(inputs.size());
  for (const low::LowShardId input : inputs) {
    const auto base = placement.address_of(input);
    if (!base)
      return std::unexpected(E::UnplacedShard{});
    const auto address = checked_add(*base, offset);
    if (!address)
      return std::unexpected(E::Overflow{});
    addresses.push_back(*address);
  }
  return addresses;
}

// Whole milliseconds from `from` to `to`, 0 if the clock did not move forward.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  // Without this a negative difference would turn into a huge number in the unsigned cast.
  if (to <= from)
    return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// What every phase of one program shares.
struct ProgramContext {
  // Everything but the word limit is held by reference, so the objects must outlive the context.
  // lower_exchanges keeps the topology and the repeat inputs as locals until its phases are done.
  const low::LowProgram& program;
  const place::Placement& placement;
  const target::Topology& topology;
  uint32_t maximum_transfer_words = 0;
  const RepeatInputs& repeat_inputs;
};

// Prepares one logical exchange of the phase; a failure is reported from the worker that met it.
LoweringResult<std::vector<PendingTransfer>> prepare_and_report(const ProgramContext& context,
                                                                const low::ExchangePhase& phase,
                                                                std::size_t index) {
  // Reporting here, next to the index, lets the message name the transfer; the error that is
  // passed on carries no such place.
  const low::LogicalExchange& exchange = phase.transfers[index];
  auto pieces = prepare_transfer(context.program, context.placement, exchange,
                                 context.maximum_transfer_words);
  if (!pieces) {
    diag::error(kDiagTarget, "failed to prepare logical exchange transfer",
                diag::field("phase", phase.id.index()), diag::field("transfer", index),
                diag::field("provenance", phase.provenance), diag::field("source", exchange.source),
                diag::field("destinations", exchange.destinations),
                diag::field("error", pieces.error()));
  }
  return pieces;
}

// The phase's pieces in transfer order. Every preparation runs to its end and the lowest
// failing transfer's error is reported, so the error does not depend on the thread count.
LoweringResult<std::vector<PendingTransfer>> prepare_phase(const ProgramContext& context,
                                                           const low::ExchangePhase& phase) {
  auto prepared = parallel_map(phase.transfers.size(), [&](std::size_t index) {
    return prepare_and_report(context, phase, index);
  });
  std::vector<PendingTransfer> pieces;
  // Goes through the results by transfer index, so the first error met is that of the lowest
  // failing transfer.
  for (auto& result : prepared) {
    if (!result)
      return std::unexpected(result.error());
    std::move(result->begin(), result->end(), std::back_inserter(pieces));
  }
  return pieces;
}

// The encoded programs of the schedule's builder, from its trial finish when there was one.
LoweringResult<target::PhasePrograms> finish_schedule(MaterializedSchedule& schedule) {
  // Empties the schedule: either the finished programs are moved out or the builder is used up.
  // Call it once, and read what is needed from the builder beforehand.
  target::PhasePrograms programs;
  if (schedule.finished) {
    programs = std::move(*schedule.finished);
  } else {
    auto finished = std::move(schedule.builder).finish();
    if (!finished)
      return std::unexpected(E(finished.error()));
    programs = std::move(*finished);
  }
  return programs;
}

using Clock = std::chrono::steady_clock;

// A phase's pieces ready to schedule, with each tile's incoming base.
struct PreparedPhase {
  std::vector<PendingTransfer> pieces;
  // One entry per tile. No value means the tile gets no base from a point-to-point piece.
  std::vector<std::optional<uint32_t>> bases;

  // About what scheduling the phase costs: each piece is placed on its source and on every
  // destination.
  [[nodiscard]] uint64_t placements() const {
    // A piece with 3 destinations counts as 4 placements. The sum serves as a weight for ordering
    // the phases and has no effect on the schedules themselves.
    uint64_t count = 0;
    for (const PendingTransfer& piece : pieces)
      count += 1 + piece.physical.destinations.size();
    return count;
  }
};

// The first half of lowering a phase; nothing in it needs the topology. Its result is read but not
// changed by schedule_phase.
LoweringResult<PreparedPhase> prepare_pieces(const ProgramContext& context,
                                             const low::ExchangePhase& phase) {
  const Clock::time_point started = Clock::now();
  auto prepared = prepare_phase(context, phase);
  if (!prepared)
    return std::unexpected(prepared.error());
  const Clock::time_point prepared_at = Clock::now();
  // Merging comes before the iteration addresses are attached, while each piece still has the one
  // source address it was cut with.
  std::vector<PendingTransfer> pieces =
      coalesce_pending_transfers(std::move(*prepared), context.maximum_transfer_words);
  const Clock::time_point coalesced_at = Clock::now();

  // This step is also needed when nothing repeats: it refreshes the source elements of every
  // piece, and those of merged pieces still describe the shorter piece.
  if (auto attached =
          attach_repeat_source_addresses(pieces, context.repeat_inputs, context.placement);
      !attached) {
    return std::unexpected(attached.error());
  }
  // Counts pieces after merging, so a tile whose two pieces were joined into one can still get a
  // base.
  auto bases = incoming_bases(pieces, context.program.tile_count);
  if (!bases)
    return std::unexpected(bases.error());
  diag::info(kDiagTarget, "prepared exchange phase", diag::field("phase", phase.id.index()),
             diag::field("logical_transfers", phase.transfers.size()),
             diag::field("physical_transfers", pieces.size()),
             diag::field("prepare_ms", elapsed_ms(started, prepared_at)),
             diag::field("coalesce_ms", elapsed_ms(prepared_at, coalesced_at)));
  return PreparedPhase{.pieces = std::move(pieces), .bases = std::move(*bases)};
}

// The second half of lowering a phase: schedules and encodes the prepared pieces, then works out
// what repeated iterations have to change in the encoded rows.
LoweringResult<PhysicalExchangePhase> schedule_phase(const ProgramContext& context,
                                                     const low::ExchangePhase& phase,
                                                     const PreparedPhase& prepared) {
  const uint16_t tile_count = context.program.tile_count;
  const std::vector<PendingTransfer>& pieces = prepared.pieces;
  const std::vector<std::optional<uint32_t>>& bases = prepared.bases;
  const Clock::time_point started = Clock::now();
  auto schedule = materialize_greedy_schedule(context.topology, pieces, bases, tile_count);
  if (!schedule)
    return std::unexpected(schedule.error());
  diag::info(kDiagTarget, "scheduled exchange phase", diag::field("phase", phase.id.index()),
             diag::field("physical_transfers", pieces.size()),
             diag::field("schedule_ms", elapsed_ms(started, Clock::now())));

  // Read before finish_schedule, which may use up the builder.
  const uint32_t event_cycles = schedule->builder.phase_horizon_cycles();
  auto programs = finish_schedule(*schedule);
  if (!programs)
    return std::unexpected(programs.error());
  // The cycle count goes into the lowered phase, so the encoded programs have to agree with the
  // number taken before encoding.
  VYX_ASSERT(programs->phase_horizon_cycles == event_cycles,
             "the encoded phase is as long as its schedule");
  VYX_ASSERT(programs->programs.size() == tile_count, "one encoded program entry per tile");

  // The patch lists start out empty, one per tile, and stay so for tiles without a program.
  PhysicalExchangePhase lowered{
      .id = phase.id,
      .programs = std::move(programs->programs),
      .incoming_bases = {},
      .event_cycles = event_cycles,
      .activities = std::move(schedule->activities),
      .repeat_patches = std::vector<std::vector<ExchangeRowPatch>>(tile_count)};
  // Keeps the order of the tiles, so that entry t of incoming_bases belongs to tile t.
  for (const std::optional<uint32_t>& base : bases)
    lowered.incoming_bases.push_back(base.value_or(kAbsoluteIncomingBase));
  for (uint16_t tile = 0; tile < tile_count; ++tile) {
    if (!lowered.programs[tile])
      continue;
    // Works on the final words, as a patch names a word by its position in the encoded row. The
    // sends of the tile must be in the order in which the row carries them out.
    auto patches = repeat_row_patches(*lowered.programs[tile], schedule->scheduled_sends[tile],
                                      context.repeat_inputs, context.placement);
    if (!patches)
      return std::unexpected(patches.error());
    lowered.repeat_patches[tile] = std::move(*patches);
  }
  return lowered;
}

// Runs both halves in a row for one phase. Used while a sink listens, so that the two reports of a
// phase stay together.
LoweringResult<PhysicalExchangePhase> lower_phase(const ProgramContext& context,
                                                  const low::ExchangePhase& phase) {
  const auto prepared = prepare_pieces(context, phase);
  if (!prepared)
    return std::unexpected(prepared.error());
  return schedule_phase(context, phase, *prepared);
}

}  // namespace

void debug_write(DebugOut& out, const ExchangeLoweringError& error) {
  std::visit(
      [&out](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, E::Exchange>) {
          DebugTuple(out, "Exchange").item(variant.error);
        } else if constexpr (std::is_same_v<V, E::Storage>) {
          DebugTuple(out, "Storage").item(variant.error);
        } else if constexpr (std::is_same_v<V, E::UnplacedShard>) {
          out.write("UnplacedShard");
        } else if constexpr (std::is_same_v<V, E::InvalidDestination>) {
          out.write("InvalidDestination");
        } else if constexpr (std::is_same_v<V, E::UnalignedPayload>) {
          out.write("UnalignedPayload");
        } else if constexpr (std::is_same_v<V, E::SizeMismatch>) {
          out.write("SizeMismatch");
        } else if constexpr (std::is_same_v<V, E::Overflow>) {
          out.write("Overflow");
        } else {
          // The last branch asserts its type, so a new kind of error without a branch of its own
          // stops the build here.
          static_assert(std::is_same_v<V, E::IncompatibleRepeatRows>);
          out.write("IncompatibleRepeatRows");
        }
      },
      error);
}

void debug_write(DebugOut& out, const ExchangeRowPatch& patch) {
  DebugRecord(out, "ExchangeRowPatch")
      .field("word_offset", patch.word_offset)
      .field("values", patch.values);
}

void debug_write(DebugOut& out, const PhysicalExchangePhase& phase) {
  DebugRecord(out, "PhysicalExchangePhase")
      .field("id", phase.id)
      .field("programs", phase.programs)
      .field("incoming_bases", phase.incoming_bases)
      .field("event_cycles", phase.event_cycles)
      .field("activities", phase.activities)
      .field("repeat_patches", phase.repeat_patches);
}

// Maps the argument shard of a repeated run to its input shards, one per iteration. A source shard
// missing from the map has a single address for the whole program.
Result<RepeatInputs, ExchangeLoweringError> repeat_inputs(const low::LowProgram& program) {
  RepeatInputs inputs;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& iterated : run.iterated) {
      // An entry that exists is left as it is. The same argument may turn up in several runs, but
      // only with the same inputs: one row and one set of patches could not serve two different
      // lists.
      const auto [entry, inserted] = inputs.emplace(iterated.argument, iterated.inputs);
      if (!inserted && entry->second != iterated.inputs)
        return std::unexpected(E::IncompatibleRepeatRows{});
    }
  }
  return inputs;
}

// Works out the byte spans of the source and of each destination, compares their totals and cuts
// the pieces. The result is in payload order within a group of destinations, one group after the
// other, which is the order coalesce_pending_transfers relies on to find neighbours.
Result<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement,
    const low::LogicalExchange& exchange, uint32_t maximum_transfer_words) {
  const low::LowShard* source = program.find_shard(exchange.source.shard);
  if (source == nullptr)
    return std::unexpected(E::UnplacedShard{});
  const auto source_address = placement.address_of(source->id);
  // A shard on no tile of the program cannot have been placed, whatever the placement says.
  if (!source_address || source->tile >= program.tile_count)
    return std::unexpected(E::UnplacedShard{});
  const bool logical = uses_logical_order(program, exchange, *source);

  std::vector<ByteSpan> source_spans;
  // Stays empty for exchanges that are not planned; destination_side then derives the spans from
  // each view.
  std::optional<std::vector<ByteSpan>> planned_destination;
  if (const auto* planned = exchange.order.get_if<low::ExchangeOrder::Planned>()) {
    auto spans = planned_spans(planned->geometry);
    if (!spans)
      return std::unexpected(spans.error());
    source_spans = std::move(spans->source);
    planned_destination = std::move(spans->destination);
  } else {
    auto spans = view_spans(*source, exchange.source, logical);
    if (!spans)
      return std::unexpected(spans.error());
    source_spans = std::move(*spans);
  }
  // Applies to planned spans and view spans alike, before an address is formed from them.
  if (auto within = check_within_storage(*source, source_spans); !within)
    return std::unexpected(within.error());

  std::vector<SideSpans> destinations;
  for (const low::ShardView& view : exchange.destinations) {
    auto side = destination_side(program, placement, view, planned_destination, logical);
    if (!side)
      return std::unexpected(side.error());
    destinations.push_back(std::move(*side));
  }
  // Without destinations the cutting loop would have no side to compare with and would produce
  // pieces that go nowhere.
  if (destinations.empty())
    return std::unexpected(E::SizeMismatch{});
  const auto source_total = total_bytes(source_spans);
  if (!source_total)
    return std::unexpected(source_total.error());
  // Every destination must take the full payload, so unequal totals are refused before anything is
  // cut.
  for (const SideSpans& destination : destinations) {
    const auto destination_total = total_bytes(destination.spans);
    if (!destination_total)
      return std::unexpected(destination_total.error());
    if (*destination_total != *source_total)
      return std::unexpected(E::SizeMismatch{});
  }
  const SideSpans source_side{source->tile, *source_address, std::move(source_spans)};
  std::vector<PendingTransfer> pieces;
  // Each group gets the whole source again. Two views on tile 3 that take 64 bytes each make two
  // groups, and the 64 bytes are sent twice, to different addresses.
  for (const std::vector<SideSpans>& group : tile_distinct_groups(std::move(destinations))) {
    auto cut = cut_pieces(source->id, source_side, group, maximum_transfer_words);
    if (!cut)
      return std::unexpected(cut.error());
    std::move(cut->begin(), cut->end(), std::back_inserter(pieces));
  }
  return pieces;
}

// Joins neighbours in the list in one pass. Pieces that would fit together but are not next to
// each other stay apart, and the order is kept.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers,
                                                        uint32_t maximum_transfer_words) {
  std::vector<PendingTransfer> merged;
  merged.reserve(transfers.size());
  for (PendingTransfer& transfer : transfers) {
    // Compares with the merged piece, which grows: three pieces of 8 words in a row become 16 and
    // then 24 words, as long as the limit allows.
    if (!merged.empty() && continues(merged.back(), transfer, maximum_transfer_words)) {
      // The addresses and the source offset stay those of the first piece, so the word count is
      // the one thing to change. The source elements are brought up to date later, in
      // attach_repeat_source_addresses.
      merged.back().physical.words += transfer.physical.words;
    } else {
      merged.push_back(std::move(transfer));
    }
  }
  return merged;
}

// Changes the pieces in place. After an error some may already carry their new addresses, so the
// list should be dropped, as prepare_pieces does.
Result<void, ExchangeLoweringError> attach_repeat_source_addresses(
    std::vector<PendingTransfer>& transfers, const RepeatInputs& inputs,
    const place::Placement& placement) {
  for (PendingTransfer& transfer : transfers) {
    // Pieces whose source shard is not repeated keep the one address they were cut with.
    if (const auto found = inputs.find(transfer.source_shard); found != inputs.end()) {
      auto addresses = iteration_addresses(found->second, placement, transfer.source_offset);
      if (!addresses)
        return std::unexpected(addresses.error());
      // The first iteration must read from the very address the piece was cut for; otherwise the
      // inputs do not belong to this source.
      if (addresses->empty() || addresses->front() != transfer.physical.source_address())
        return std::unexpected(E::IncompatibleRepeatRows{});
      transfer.physical.source_addresses = std::move(*addresses);
    }
    // Done for repeated and other pieces alike, after the word count and addresses are final.
    transfer.refresh_source_elements();
  }
  return {};
}

// Finds the tiles that receive just one piece, and that from a transfer sent to them alone, and
// gives them its address as base. The first pass counts, the second assigns.
Result<std::vector<std::optional<uint32_t>>, ExchangeLoweringError> incoming_bases(
    std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<std::size_t> received(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      // Tiles are held against the tile count before they index a list; the second pass relies on
      // this check.
      if (destination.tile >= tile_count)
        return std::unexpected(E::InvalidDestination{});
      ++received[destination.tile];
    }
  }
  std::vector<std::optional<uint32_t>> bases(tile_count);
  for (const PendingTransfer& transfer : transfers) {
    const auto& destinations = transfer.physical.destinations;
    // Both conditions are needed. A tile that receives one piece at 0x400 as its sole destination
    // gets base 0x400; if a second piece arrives, or the piece goes to other tiles as well, its
    // base stays empty.
    if (destinations.size() == 1 && received[destinations.front().tile] == 1)
      bases[destinations.front().tile] = destinations.front().address;
  }
  return bases;
}

// Finds the words of an encoded row that hold send addresses and lists, for each one of a repeated
// source, the value it takes in every iteration.
Result<std::vector<ExchangeRowPatch>, ExchangeLoweringError> repeat_row_patches(
    std::span<const uint32_t> program, std::span<const ScheduledSend> sends,
    const RepeatInputs& inputs, const place::Placement& placement) {
  const auto groups = target::sender_address_instruction_groups(program);
  if (!groups)
    return std::unexpected(E(groups.error()));
  // Groups and sends are matched by position, so a different count would tie addresses to the
  // wrong shard.
  if (groups->size() != sends.size())
    return std::unexpected(E::IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  for (std::size_t s = 0; s < sends.size(); ++s) {
    const auto& [shard, source_offset] = sends[s];
    const auto found = inputs.find(shard);
    // Not a repeated source, so its words are the same in every iteration and need no patch.
    if (found == inputs.end())
      continue;
    for (const auto& [word_index, byte_offset] : (*groups)[s]) {
      // The send's offset in its shard plus the instruction's offset within the send: a send from
      // 0x40 whose instruction lies 0x10 further on gives 0x50, which is then added to the placed
      // address of each input.
      const auto offset = checked_add(source_offset, byte_offset);
      if (!offset)
        return std::unexpected(E::Overflow{});
      const auto addresses = iteration_addresses(found->second, placement, *offset);
      if (!addresses)
        return std::unexpected(addresses.error());
      ExchangeRowPatch patch;
      for (const uint32_t address : *addresses) {
        // Starts from the encoded word for each iteration, so that one iteration's address does
        // not carry over into the next.
        uint32_t value = program[word_index];
        if (auto patched = target::patch_sender_instruction(value, address); !patched)
          return std::unexpected(E(patched.error()));
        patch.values.push_back(value);
      }
      // Patching in the first iteration's address must give back the word already in the row. This
      // confirms that the row as encoded is right for the first iteration, and it also refuses a
      // repeat without iterations.
      if (patch.values.empty() || patch.values.front() != program[word_index])
        return std::unexpected(E::IncompatibleRepeatRows{});
      const auto word_offset = checked_narrow_u32(word_index);
      if (!word_offset)
        return std::unexpected(E::Overflow{});
      patch.word_offset = *word_offset;
      patches.push_back(std::move(patch));
    }
  }
  return patches;
}

Result<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement,
    target::HardwareTarget target) {
  // Cut down to the program's tiles; this fails before any phase is touched.
  const auto topology = target.topology().prefix(program.tile_count);
  if (!topology)
    return std::unexpected(E(topology.error()));
  const auto inputs = repeat_inputs(program);
  if (!inputs)
    return std::unexpected(inputs.error());
  // Binds references to the locals above, which must stay in place until the last phase is
  // lowered.
  const ProgramContext context{program, placement, *topology,
                               target.exchange().maximum_transfer_words, *inputs};
  const auto& exchange_phases = program.exchange_phases;
  // Phases are independent, so they are lowered side by side, except while a sink listens: each
  // phase then reports its preparation and its schedule in phase order, up to the first failure.
  // Either way the phases keep program order and the lowest failing phase's error is returned.
  std::vector<LoweringResult<PhysicalExchangePhase>> lowered;
  if (diag::enabled()) {
    for (const low::ExchangePhase& phase : exchange_phases) {
      lowered.push_back(lower_phase(context, phase));
      // Leaves lowered shorter than the list of phases, with the error as its last entry. The loop
      // at the end returns on that entry, so a partial list does not get out.
      if (!lowered.back())
        break;
    }
  } else {
    // Every phase is prepared first: scheduling a phase takes time about in proportion to the
    // placements of its pieces, which only its preparation tells, and one conversion can take
    // most of the stage. The phases are then scheduled the largest first.
    const auto prepared = parallel_map(exchange_phases, [&](const low::ExchangePhase& phase) {
      return prepare_pieces(context, phase);
    });
    // Each result sits at its phase's index, whatever order the work was done in. A phase that
    // failed to prepare weighs 0, as there is nothing to schedule.
    lowered = parallel_map_heaviest_first(
        std::views::iota(std::size_t{0}, exchange_phases.size()),
        [&](std::size_t i) { return prepared[i] ? prepared[i]->placements() : uint64_t{0}; },
        [&](std::size_t i) -> LoweringResult<PhysicalExchangePhase> {
          // Passes the preparation error on in the phase's own place, so it competes with
          // scheduling errors of other phases by program order.
          if (!prepared[i])
            return std::unexpected(prepared[i].error());
          return schedule_phase(context, exchange_phases[i], *prepared[i]);
        });
  }
  std::vector<PhysicalExchangePhase> phases;
  phases.reserve(lowered.size());
  for (LoweringResult<PhysicalExchangePhase>& phase : lowered) {
    // Taken in program order, so the first failing phase decides the error and the phases already
    // collected are dropped.
    if (!phase)
      return std::unexpected(phase.error());
    phases.push_back(std::move(*phase));
  }
  return phases;
}

// The row for a tile that takes no part in a phase: it returns at once. Such tiles have no value
// in PhysicalExchangePhase::programs, so a user of that list has to put this row in.
std::vector<uint32_t> inactive_exchange_program() {
  return {target::RETURN_INSTRUCTION};
}

}  // namespace vyx::codegen::exchange
