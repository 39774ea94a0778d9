#include "vyx/target/exchange/phase_builder.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/parse.h"

namespace vyx::target {

namespace {

template <class Schedules>
auto lookup(Schedules& schedules, uint16_t tile)
    -> std::expected<decltype(&schedules[0]), ExchangeError> {
  if (tile >= schedules.size())
    return std::unexpected(ExchangeError{ExchangeError::Tile{tile}});
  return &schedules[tile];
}

// Receiver tiles and receiver rows are taken pairwise; a transfer whose lists disagree cannot be
// placed.
std::expected<void, ExchangeError> check_receiver_rows(const ResolvedTransfer& transfer) {
  if (transfer.receivers.size() != transfer.plan.receivers.size())
    return std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
  return {};
}

bool is_alignment_refusal(const ExchangeError& error) {
  return error.schedule_message() ==
         std::optional<std::string_view>("SENDPICP instruction alignment");
}

// The tiles a transfer is tried on, in trial order: the source (index 0), then the receivers.
std::size_t touched_count(const ResolvedTransfer& transfer) {
  return transfer.receivers.size() + 1;
}

uint16_t touched_tile(const ResolvedTransfer& transfer, std::size_t touched) {
  return touched == 0 ? transfer.source : transfer.receivers[touched - 1];
}

// The window in which receiver `i` takes the transfer placed at the offset, after the receive
// stream its tile already has.
std::expected<ScheduledReceiverWindow, ExchangeError> receiver_window(
    const TileProgramSchedule& tile, const ResolvedTransfer& transfer, std::size_t i,
    uint32_t schedule_offset) {
  const auto base = receive_row_timing(transfer.plan.receivers[i], 0);
  if (!base)
    return std::unexpected(base.error());
  return scheduled_receive_window(*base, schedule_offset, transfer.words, tile.receive_stream);
}

// The first cycle of a receiver's schedule that a receive window changes, given the stream the
// tile had before it: the window's first control, or the end of that stream, where a receive
// that takes the stream over drops the teardown.
uint32_t first_cycle_changed_by_window(const std::optional<ReceiveStream>& stream,
                                       std::span<const ReceiveEvent> window_events) {
  uint32_t first = std::numeric_limits<uint32_t>::max();
  if (stream)
    first = stream->source_end_cycles;
  for (const ReceiveEvent& event : window_events)
    first = std::min(first, event.cycles);
  return first;
}

// ---- Skipping offsets the encoder refuses for a misaligned control pair ----
//
// A control pair needs an even word offset, so whether a tile encodes turns on the parity of the
// number of words before each pair. Moving a transfer by one cycle changes that number only
// where a DELAY fill between the transfer and the tile's other items gains or loses a word,
// which happens once every kMaximumDelayCycles cycles of the fill's length; far out, between two
// such points, the encoder refuses every offset alike. The search reads the fills off the words
// of the refused trial and moves straight to the nearest offset at which one of them changes.

// Longest advance of a stand-alone receive control word (an XPIC's), and most payload words a
// control pair carries.
constexpr uint32_t kLongestControlAdvance = 4096;
constexpr uint32_t kLongestControlPairCount = 64;

// Farther than this from everything else on a tile, the transfer's items meet the tile's other
// items only through the DELAY fill between them: the words after an item reach at most 63
// cycles past it (a control pair's count), the word of the item after the fill starts at most
// 4096 cycles before it (a stand-alone control's advance), and an aligned pair needs two spare
// cycles; so across a wider gap every encoding choice but the fill's DELAY count is the same
// whatever the gap's length, and the fill covers the cycle 4097 before the transfer's first
// item and the cycle 64 after its last.
constexpr uint32_t kClearance = kLongestControlAdvance + kLongestControlPairCount + 2;

// Where a transfer placed at an offset puts its items on one touched tile: the payload of its
// sender row on the source, the controls of its receive window on a receiver.
struct Footprint {
  uint32_t first_cycle = 0;
  uint32_t last_cycle = 0;
};

// The footprint on each touched tile, in trial order, and the transfer's horizon.
std::optional<std::pair<std::vector<Footprint>, uint32_t>> transfer_footprints(
    const std::vector<TileProgramSchedule>& tiles, const ResolvedTransfer& transfer,
    uint32_t schedule_offset) {
  const auto sender = sender_row_timing(transfer.plan.sender, schedule_offset);
  if (!sender)
    return std::nullopt;
  std::vector<Footprint> footprints = {{sender->start_cycles, sender->end_cycles}};
  uint32_t horizon = sender->horizon_cycles;
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto window = receiver_window(tiles[transfer.receivers[i]], transfer, i, schedule_offset);
    if (!window || window->events.empty())
      return std::nullopt;
    footprints.push_back({window->events.front().cycles, window->events.back().cycles});
    horizon = std::max(horizon, window->horizon);
  }
  return std::pair{std::move(footprints), horizon};
}

// How far a footprint can move to later cycles while everything already on the tile (its
// receive controls, its payloads, the end of its receive stream, and the phase start) stays more
// than kClearance cycles away: nullopt when that does not hold now. `limit` is the first move at
// which it may stop holding; `items_after` tells whether anything lies after the footprint.
struct Clearance {
  uint32_t limit = 0;
  bool items_after = false;
};

std::optional<Clearance> clearance(const TileProgramSchedule& tile, Footprint footprint) {
  if (footprint.first_cycle < kClearance)
    return std::nullopt;
  const uint32_t low = footprint.first_cycle - kClearance;
  const uint64_t high = uint64_t{footprint.last_cycle} + kClearance;
  uint64_t next = std::numeric_limits<uint64_t>::max();
  const auto event = std::partition_point(tile.receive_events.begin(), tile.receive_events.end(),
                                          [low](const ReceiveEvent& e) { return e.cycles < low; });
  if (event != tile.receive_events.end()) {
    if (event->cycles <= high)
      return std::nullopt;
    next = event->cycles;
  }
  // Payloads are sorted and disjoint, so their ends are sorted too.
  const auto sender =
      std::partition_point(tile.senders.begin(), tile.senders.end(),
                           [low](const ScheduledSenderRow& s) { return s.end_cycles < low; });
  if (sender != tile.senders.end()) {
    if (sender->start_cycles <= high)
      return std::nullopt;
    next = std::min<uint64_t>(next, sender->start_cycles);
  }
  if (tile.receive_stream) {
    const uint32_t stream_end = tile.receive_stream->source_end_cycles;
    if (stream_end >= low && stream_end <= high)
      return std::nullopt;
    if (stream_end > high)
      next = std::min<uint64_t>(next, stream_end);
  }
  if (next == std::numeric_limits<uint64_t>::max())
    return Clearance{std::numeric_limits<uint32_t>::max(), false};
  return Clearance{static_cast<uint32_t>(next - high), true};
}

// The cycles [start, end) of the run of DELAY words that covers `cycle`, in a program or in the
// words written before a refusal; nullopt when the words do not cover the cycle with a DELAY.
std::optional<std::pair<uint32_t, uint32_t>> delay_run_covering(std::span<const uint32_t> words,
                                                                uint32_t cycle) {
  uint32_t cycles = 0;
  // Where the run of DELAY words being read began, while one is.
  bool in_run = false;
  uint32_t run_start = 0;
  const auto run_covering = [&]() -> std::optional<std::pair<uint32_t, uint32_t>> {
    if (in_run && run_start <= cycle && cycle < cycles)
      return std::pair{run_start, cycles};
    return std::nullopt;
  };
  for (std::size_t offset = 0; offset < words.size();) {
    const auto decoded = parse::decode_operation(words, offset);
    if (!decoded)
      return std::nullopt;
    if (std::holds_alternative<parse::PlanOperation::Delay>(decoded->operation.kind)) {
      if (!in_run)
        run_start = cycles;
      in_run = true;
    } else {
      if (const auto run = run_covering())
        return run;
      in_run = false;
    }
    cycles += decoded->cycles;
    offset += decoded->words_used;
  }
  return run_covering();
}

// Moves after which a fill of `span` cycles needs a different number of DELAY words: when the
// transfer moves later, the fill before it grows and the fill after it shrinks.
uint32_t moves_until_growing_fill_changes(uint32_t span) {
  const uint64_t words = div_ceil<uint64_t>(span, kMaximumDelayCycles);
  return static_cast<uint32_t>(words * kMaximumDelayCycles + 1 - span);
}

uint32_t moves_until_shrinking_fill_changes(uint32_t span) {
  const uint64_t words = div_ceil<uint64_t>(span, kMaximumDelayCycles);
  return static_cast<uint32_t>(span - (words - 1) * kMaximumDelayCycles);
}

// The encoder refused the transfer at `schedule_offset` for a misaligned control pair; `tried`
// holds the words of each tile tried, in trial order, the last one being the refused tile's
// words written before the refusal. Returns nullopt when no later offset can cure that tile, else
// how many offsets from this one on are sure to be refused the same way (at least 1).
std::optional<uint32_t> refusal_reach(const std::vector<TileProgramSchedule>& tiles,
                                      const ResolvedTransfer& transfer, uint32_t schedule_offset,
                                      std::span<const std::vector<uint32_t>> tried) {
  const auto placed = transfer_footprints(tiles, transfer, schedule_offset);
  if (!placed)
    return 1;
  const auto& [footprints, horizon] = *placed;
  VYX_ASSERT(!tried.empty() && tried.size() <= footprints.size(),
             "the refused tile is one the transfer touches");

  // A refusal is decided by the words before the refused pair, which takes effect at most two
  // cycles after the last word written. When the transfer's first item on that tile lies later
  // still, it does not reach back there, at this offset or any later one.
  const std::size_t refused = tried.size() - 1;
  const auto written = plan_event_cycles(tried[refused]);
  if (!written)
    return 1;
  if (uint64_t{*written} + 2 < footprints[refused].first_cycle)
    return std::nullopt;

  // Every touched tile must keep its clearance, so that the searches accept each skipped offset
  // and the tiles tried before the refused one keep encoding; and the transfer must stay in range
  // (its horizon lies past the offset, so at least this offset is covered).
  uint32_t reach = std::numeric_limits<uint32_t>::max() - horizon + 1;
  for (std::size_t i = 0; i < touched_count(transfer); ++i) {
    const auto clear = clearance(tiles[touched_tile(transfer, i)], footprints[i]);
    if (!clear)
      return 1;
    reach = std::min(reach, clear->limit);
    if (i >= tried.size())
      continue;
    // The fill that ends at the transfer's first item; the refused tile's words reach it, or the
    // refusal would lie before the transfer.
    const auto before =
        delay_run_covering(tried[i], footprints[i].first_cycle - kLongestControlAdvance - 1);
    if (!before)
      return 1;
    reach = std::min(reach, moves_until_growing_fill_changes(before->second - before->first));
    // The fill from the transfer's last item to the next item after it, when the words get there.
    if (!clear->items_after)
      continue;
    const uint32_t after_cycle = footprints[i].last_cycle + kLongestControlPairCount;
    if (i < refused || *written > after_cycle) {
      const auto after = delay_run_covering(tried[i], after_cycle);
      if (!after)
        return 1;
      reach = std::min(reach, moves_until_shrinking_fill_changes(after->second - after->first));
    }
  }
  return reach;
}

}  // namespace

uint32_t PhaseTransferTiming::payload_completion() const {
  uint32_t completion = payload_end;
  for (const uint32_t end : receiver_payload_ends)
    completion = std::max(completion, end);
  return completion;
}

PhaseProgramBuilder::PhaseProgramBuilder(uint16_t tile_count)
    : tiles_(tile_count), memos_(tile_count) {}

void PhaseProgramBuilder::reserve(uint16_t tile, std::size_t sends, std::size_t receives) {
  VYX_ASSERT(tile < tiles_.size(), "a reserved tile exists");
  // A receive mostly places three controls: its source (or format), its pointer and its
  // teardown. A list that needs more still grows as it would.
  constexpr std::size_t kControlsPerReceive = 3;
  tiles_[tile].senders.reserve(sends);
  tiles_[tile].receive_events.reserve(saturating_mul(receives, kControlsPerReceive));
}

TileProgramSchedule& PhaseProgramBuilder::edit_tile_state(uint16_t tile) {
  VYX_ASSERT(tile < tiles_.size(), "an edited tile exists");
  memos_[tile] = EncodingMemo{.words = {}, .checkpoints = {}, .changed_from = 0};
  return tiles_[tile];
}

void PhaseProgramBuilder::note_change(uint16_t tile, uint32_t cycle) {
  std::optional<uint32_t>& changed_from = memos_[tile].changed_from;
  changed_from = std::min(changed_from.value_or(cycle), cycle);
}

void PhaseProgramBuilder::refresh_memo(uint16_t tile, std::optional<uint32_t> needed_before) const {
  EncodingMemo& memo = memos_[tile];
  if (!memo.changed_from)
    return;
  const uint32_t changed_from = *memo.changed_from;
  memo.checkpoints.erase(std::partition_point(memo.checkpoints.begin(), memo.checkpoints.end(),
                                              [changed_from](const EncodingCheckpoint& c) {
                                                return c.cycles < changed_from;
                                              }),
                         memo.checkpoints.end());
  const EncodingCheckpoint from =
      memo.checkpoints.empty() ? EncodingCheckpoint{} : memo.checkpoints.back();
  memo.words.resize(from.words);
  const TileProgramSchedule& schedule = tiles_[tile];
  auto senders = std::span(schedule.senders).subspan(from.senders);
  auto events = std::span(schedule.receive_events).subspan(from.events);
  if (needed_before) {
    // Only the messages that end before the cycle, and the controls up to the last of them: the
    // rest would be encoded again by the trial that asked.
    senders = senders.first(
        static_cast<std::size_t>(std::partition_point(senders.begin(), senders.end(),
                                                      [&](const ScheduledSenderRow& s) {
                                                        return s.end_cycles < *needed_before;
                                                      }) -
                                 senders.begin()));
    if (senders.empty())
      return;
    const uint32_t last_end = senders.back().end_cycles;
    events = events.first(static_cast<std::size_t>(
        std::partition_point(events.begin(), events.end(),
                             [last_end](const ReceiveEvent& e) { return e.cycles <= last_end; }) -
        events.begin()));
  }
  // A refusal only ends the checkpoints: the trials resume before it and meet it again.
  const bool encodes = write_scheduled_program_from(memo.words, from, senders, events,
                                                    schedule.horizon_cycles, &memo.checkpoints)
                           .has_value();
  memo.words.resize(memo.checkpoints.empty() ? 0 : memo.checkpoints.back().words);
  if (needed_before) {
    // Up to date up to the last checkpoint only.
    memo.changed_from = memo.checkpoints.empty() ? 0 : memo.checkpoints.back().cycles + 1;
    return;
  }
  memo.encodes = encodes;
  memo.changed_from.reset();
}

bool PhaseProgramBuilder::every_tile_encodes() const {
  for (uint16_t tile = 0; tile < tiles_.size(); ++tile) {
    refresh_memo(tile);
    if (!memos_[tile].encodes)
      return false;
  }
  return true;
}

std::optional<uint32_t> PhaseProgramBuilder::first_changed_cycle(const ResolvedTransfer& transfer,
                                                                 std::size_t touched,
                                                                 uint32_t schedule_offset) const {
  if (touched == 0) {
    const auto sender = sender_row_timing(transfer.plan.sender, schedule_offset);
    if (!sender)
      return std::nullopt;
    return sender->start_cycles;
  }
  const TileProgramSchedule& tile = tiles_[touched_tile(transfer, touched)];
  const auto window = receiver_window(tile, transfer, touched - 1, schedule_offset);
  if (!window)
    return std::nullopt;
  return first_cycle_changed_by_window(tile.receive_stream, window->events);
}

uint32_t PhaseProgramBuilder::phase_horizon_cycles() const {
  uint32_t horizon = 0;
  for (const TileProgramSchedule& schedule : tiles_)
    horizon = std::max(horizon, schedule.horizon_cycles);
  return horizon;
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    const ResolvedTransfer& transfer, uint32_t requested) const {
  return earliest_transfer_offset_impl(transfer, requested, true);
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const ResolvedTransfer& transfer, uint32_t requested) const {
  return earliest_transfer_offset_impl(transfer, requested, false);
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    const ResolvedTransfer& transfer, uint32_t requested, bool validate_encoding) const {
  if (auto rows = check_receiver_rows(transfer); !rows)
    return std::unexpected(rows.error());
  const auto source = lookup(tiles_, transfer.source);
  if (!source)
    return std::unexpected(source.error());

  uint32_t candidate = requested;
  // One program per touched tile for every trial encoding; their storage is reused from search
  // to search.
  std::vector<std::vector<uint32_t>>& encodings = scratch_.encodings;
  // The source's search, then each receiver's, in turn.
  const auto search = [&](std::size_t turn) -> std::expected<uint32_t, ExchangeError> {
    if (turn > 0) {
      const auto receiver = lookup(tiles_, transfer.receivers[turn - 1]);
      if (!receiver)
        return std::unexpected(receiver.error());
      return (*receiver)->earliest_receiver_offset(transfer.plan.receivers[turn - 1],
                                                   transfer.words, candidate);
    }
    const auto sender = (*source)->earliest_sender_offset(transfer.plan.sender, candidate);
    if (!sender || !transfer.reserved_source)
      return sender;
    // A paired send occupies the partner tile too: never before the partner's horizon.
    const auto partner = lookup(tiles_, *transfer.reserved_source);
    if (!partner)
      return std::unexpected(partner.error());
    return std::max(*sender, (*partner)->horizon_cycles);
  };
  const std::size_t turns = transfer.receivers.size() + 1;
  for (;;) {
    // Searches in turn until every one in a row has returned the candidate unchanged. Each
    // returns at least its input, so the candidate only grows; stopping there rather than at
    // the end of a whole pass without change finds the same offset with fewer searches.
    for (std::size_t turn = 0, unchanged = 0; unchanged < turns; turn = (turn + 1) % turns) {
      const auto offset = search(turn);
      if (!offset)
        return offset;
      unchanged = *offset == candidate ? unchanged + 1 : 0;
      candidate = *offset;
    }
    if (!validate_encoding)
      return candidate;
    std::size_t failed = 0;
    const auto encodable = try_placement(transfer, candidate, encodings, failed);
    if (encodable)
      return candidate;
    if (!is_alignment_refusal(encodable.error()))
      return std::unexpected(encodable.error());
    // The offsets up to the next one at which the refused words can change are refused alike;
    // stepping through them one at a time would re-encode the same programs again and again.
    const auto refused =
        refusal_reach(tiles_, transfer, candidate, std::span(encodings).first(failed + 1));
    if (!refused)
      return std::unexpected(encodable.error());
    const auto next = checked_add(candidate, *refused);
    if (!next)
      return schedule_error("receive offset overflow");
    candidate = *next;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) const {
  std::vector<std::vector<uint32_t>> encodings;
  std::size_t failed = 0;
  return try_placement(transfer, schedule_offset, encodings, failed);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::try_placement(
    const ResolvedTransfer& transfer, uint32_t schedule_offset,
    std::vector<std::vector<uint32_t>>& encodings, std::size_t& failed) const {
  if (auto rows = check_receiver_rows(transfer); !rows)
    return rows;
  if (encodings.size() < touched_count(transfer))
    encodings.resize(touched_count(transfer));
  for (failed = 0; failed < touched_count(transfer); ++failed) {
    encodings[failed].clear();
    if (auto tried = try_on_tile(transfer, failed, schedule_offset, encodings[failed]); !tried)
      return tried;
  }
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::try_on_tile(
    const ResolvedTransfer& transfer, std::size_t touched, uint32_t schedule_offset,
    std::vector<uint32_t>& words) const {
  const uint16_t tile = touched_tile(transfer, touched);
  const auto schedule = lookup(tiles_, tile);
  if (!schedule)
    return std::unexpected(schedule.error());
  // The program is the same as the memo's up to the last message that ends before the first
  // cycle the transfer changes; without such a cycle it is encoded from the start.
  const auto changed = first_changed_cycle(transfer, touched, schedule_offset);
  if (changed)
    refresh_memo(tile, *changed);
  const EncodingMemo& memo = memos_[tile];
  EncodingCheckpoint from;
  if (changed) {
    const auto after = std::partition_point(
        memo.checkpoints.begin(), memo.checkpoints.end(),
        [changed](const EncodingCheckpoint& c) { return c.cycles < *changed; });
    if (after != memo.checkpoints.begin())
      from = *std::prev(after);
  }
  // The transfer goes on a copy of what follows the checkpoint: nothing it checks or changes
  // lies before it.
  const TileProgramSchedule& placed = **schedule;
  TileProgramSchedule& trial = scratch_.trial;
  trial.senders.assign(placed.senders.begin() + static_cast<std::ptrdiff_t>(from.senders),
                       placed.senders.end());
  trial.receive_events.assign(
      placed.receive_events.begin() + static_cast<std::ptrdiff_t>(from.events),
      placed.receive_events.end());
  trial.horizon_cycles = placed.horizon_cycles;
  trial.receive_stream = placed.receive_stream;
  if (touched == 0) {
    if (auto appended = trial.append_sender_at(transfer.plan.sender, schedule_offset); !appended)
      return appended;
  } else if (auto appended = trial.append_receiver_at(transfer.plan.receivers[touched - 1],
                                                      schedule_offset, transfer.words);
             !appended) {
    return std::unexpected(appended.error());
  }
  words.assign(memo.words.begin(), memo.words.begin() + static_cast<std::ptrdiff_t>(from.words));
  return write_scheduled_program_from(words, from, trial.senders, trial.receive_events,
                                      trial.horizon_cycles, nullptr);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::sender_timing_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) const {
  if (auto rows = check_receiver_rows(transfer); !rows)
    return std::unexpected(rows.error());
  if (const auto source = lookup(tiles_, transfer.source); !source)
    return std::unexpected(source.error());
  for (const uint16_t receiver : transfer.receivers) {
    if (const auto found = lookup(tiles_, receiver); !found)
      return std::unexpected(found.error());
  }
  const auto sender = scheduled_sender_timing(transfer.plan.sender, schedule_offset);
  if (!sender)
    return std::unexpected(sender.error());
  PhaseTransferTiming timing;
  timing.payload_start = sender->payload_start;
  timing.payload_end = sender->payload_end;
  timing.sender_horizon = sender->horizon;
  timing.horizon = sender->horizon;
  timing.receiver_payload_starts.reserve(transfer.receivers.size());
  timing.receiver_payload_ends.reserve(transfer.receivers.size());
  timing.receiver_horizons.reserve(transfer.receivers.size());
  return timing;
}

void PhaseTransferTiming::add_receiver(const ScheduledReceiverWindow& window) {
  receiver_payload_starts.push_back(window.payload_start);
  receiver_payload_ends.push_back(window.payload_end);
  receiver_horizons.push_back(window.horizon);
  horizon = std::max(horizon, window.horizon);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) const {
  auto timing = sender_timing_at(transfer, schedule_offset);
  if (!timing)
    return timing;
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto window =
        receiver_window(tiles_[transfer.receivers[i]], transfer, i, schedule_offset);
    if (!window)
      return std::unexpected(window.error());
    timing->add_receiver(*window);
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) {
  // Every tile is looked up before anything changes. The receivers' windows are those their
  // appends place: each is the window transfer_timing_at would give, as a receiver's window
  // depends only on its own tile's stream and routing gives a transfer distinct receivers, so
  // the transfer is not timed twice.
  auto timing = sender_timing_at(transfer, schedule_offset);
  if (!timing)
    return timing;
  TileProgramSchedule* partner = nullptr;
  if (transfer.reserved_source) {
    const auto found = lookup(tiles_, *transfer.reserved_source);
    if (!found)
      return std::unexpected(found.error());
    partner = *found;
  }
  // Each tile's memo learns where its schedule changes: from the new row's first payload cycle
  // on the source, from the first control of the new window (or the teardown a takeover drops)
  // on a receiver.
  note_change(transfer.source, first_changed_cycle(transfer, 0, schedule_offset).value_or(0));
  if (auto placed = tiles_[transfer.source].append_sender_at(transfer.plan.sender, schedule_offset);
      !placed)
    return std::unexpected(placed.error());
  // The partner stays busy until the sender row ends. A horizon is encoded after the last
  // message, past every checkpoint: only the end of the partner's program is encoded again.
  if (partner != nullptr) {
    partner->horizon_cycles = std::max(partner->horizon_cycles, timing->sender_horizon);
    note_change(*transfer.reserved_source, std::numeric_limits<uint32_t>::max());
  }
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    TileProgramSchedule& receiver = tiles_[transfer.receivers[i]];
    const std::optional<ReceiveStream> stream = receiver.receive_stream;
    const auto placed =
        receiver.append_receiver_at(transfer.plan.receivers[i], schedule_offset, transfer.words);
    if (!placed) {
      note_change(transfer.receivers[i], 0);
      return std::unexpected(placed.error());
    }
    note_change(transfer.receivers[i], first_cycle_changed_by_window(stream, placed->events));
    timing->add_receiver(*placed);
  }
  return timing;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::encode() const {
  using TileProgram = std::optional<std::vector<uint32_t>>;
  auto encoded = parallel_map(
      tiles_.size(), [&](std::size_t tile) -> std::expected<TileProgram, ExchangeError> {
        const TileProgramSchedule& schedule = tiles_[tile];
        if (schedule.horizon_cycles == 0)
          return std::nullopt;
        auto words = schedule.finish();
        if (!words)
          return std::unexpected(words.error());
        if (auto valid = parse::validate_tile_program(tile, schedule, *words); !valid)
          return std::unexpected(valid.error());
        return std::move(*words);
      });
  PhasePrograms phase;
  phase.phase_horizon_cycles = phase_horizon_cycles();
  phase.tile_horizon_cycles.reserve(tiles_.size());
  for (const TileProgramSchedule& schedule : tiles_)
    phase.tile_horizon_cycles.push_back(schedule.horizon_cycles);
  phase.programs.reserve(tiles_.size());
  for (auto& program : encoded) {
    if (!program)
      return std::unexpected(std::move(program.error()));
    phase.programs.push_back(std::move(*program));
  }
  return phase;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  auto phase = encode();
  tiles_.clear();
  memos_.clear();
  return phase;
}

}  // namespace vyx::target
