/*
 * Works out when the controls and payloads of a routing row take effect, by walking its words from
 * a start cycle and adding up each word's advance. A sender row is measured directly at its
 * schedule offset. A receiver row is first decoded into a list of timed events with summary
 * fields; that result, measured at offset 0, is the base which the window step shifts to the real
 * offset and adapts to the received word count and the previous stream. Results are returned by
 * value and nothing is kept between calls. Malformed rows and cycle overflows come back as
 * schedule errors.
 */
#include "vyx/target/exchange/timing.h"

#include <algorithm>
#include <cstddef>

#include "vyx/support/checked.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

namespace {

// Source value of an XPIC control that selects no sending tile.
constexpr uint32_t kNeutralSource = hardware_detail::kVyx21Exchange.tile_mux_exchange;

// Position of the first Return word, if any.
std::optional<std::size_t> return_position(const RoutingRow& row) {
  // Words from the first Return on are not part of the program, so the zeros that fill up a short
  // row are not timed.
  const auto it = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (it == row.end())
    return std::nullopt;
  return static_cast<std::size_t>(it - row.begin());
}

// The paired bit picks the family and the source value decides between select and teardown, so a
// teardown is simply an XPIC that names the neutral source.
ReceiveEventKind xpic_kind(bool paired, uint32_t source) {
  const bool neutral = source == kNeutralSource;
  if (paired)
    return neutral ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::PairedSource;
  return neutral ? ReceiveEventKind::OrdinaryNeutral : ReceiveEventKind::OrdinarySource;
}

ReceiveEventKind pic_kind(bool format) {
  return format ? ReceiveEventKind::Format : ReceiveEventKind::Pointer;
}

// Records the control of one event in the timing's optional fields; a control that may occur
// only once per row and occurs twice is refused.
std::expected<void, ExchangeError> fold_event(ReceiveRowTiming& timing, const ReceiveEvent& event) {
  // Refusing a second write keeps the first cycle from being silently replaced, which would leave
  // the summary fields disagreeing with the event list.
  const auto set_once = [&](std::optional<uint32_t>& slot,
                            const char* message) -> std::expected<void, ExchangeError> {
    if (slot)
      return schedule_error(message);
    slot = event.cycles;
    return {};
  };
  switch (event.kind) {
    case ReceiveEventKind::OrdinarySource:
    case ReceiveEventKind::PairedSource:
      // Ordinary and paired sources share this slot, as the two teardown kinds share the next, so
      // a row that mixes one of each is refused as having multiple sources.
      return set_once(timing.source_cycles, "multiple receive sources");
    case ReceiveEventKind::OrdinaryNeutral:
    case ReceiveEventKind::PairedNeutral:
      return set_once(timing.neutral_cycles, "multiple receive teardowns");
    case ReceiveEventKind::Pointer: {
      auto set = set_once(timing.pointer_cycles, "multiple receive pointers");
      // The address is stored only once the cycle was accepted. The low 18 bits count four-byte
      // words: a value of 0x40 becomes byte address 0x100.
      if (set)
        timing.pointer_address = (event.instruction & 0x3FFFFu) * 4;
      return set;
    }
    case ReceiveEventKind::Format: {
      const uint32_t value = event.instruction & 0x3FFFFu;
      // Values 1 and 2 both open the paired format and 0 closes it; another value is an error, not
      // an ignored control.
      if (value == 1 || value == 2)
        return set_once(timing.format_start_cycles, "multiple paired format starts");
      if (value == 0)
        return set_once(timing.format_end_cycles, "multiple paired format ends");
      return schedule_error("paired receive format value");
    }
  }
  return schedule_error("paired receive format value");
}

// An absent cycle is a success that stays absent, while overflow is an error, so the caller has to
// test the outer result before it copies the inner optional.
std::expected<std::optional<uint32_t>, ExchangeError> moved(std::optional<uint32_t> cycles,
                                                            uint32_t offset) {
  if (!cycles)
    return std::nullopt;
  const auto sum = checked_add(*cycles, offset);
  if (!sum)
    return schedule_error("receive offset overflow");
  return sum;
}

}  // namespace

void debug_write(DebugOut& out, ReceiveMode mode) {
  out.write(mode == ReceiveMode::Ordinary ? "Ordinary" : "Paired64");
}

// The payload interval runs from the start of the first payload send to the end of the last one,
// including any gap between them. Neither the sync word nor Return adds cycles. A row with a
// single ten-cycle send at offset 10 gives start 10, end 20 and horizon 20; control words after
// the send would raise only the horizon.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const RoutingRow& row,
                                                                uint32_t schedule_offset) {
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION)
    return schedule_error("sender row entry");
  const auto end = return_position(row);
  if (!end)
    return schedule_error("sender row return");
  uint32_t cycles = schedule_offset;
  std::optional<uint32_t> start;
  std::optional<uint32_t> payload_end;
  for (std::size_t i = 1; i < *end; ++i) {
    const uint32_t w = row[i];
    const bool payload = is_payload_send(w);
    if (payload && !start)
      start = cycles;
    const auto next = checked_add(cycles, instruction_advance(w));
    if (!next)
      return schedule_error("sender event horizon overflow");
    cycles = *next;
    if (payload)
      payload_end = cycles;
    // The second word of a SENDPICP takes no cycles and is never classified on its own.
    if (is_send_control_pair(w))
      ++i;
  }
  if (!start || !payload_end)
    return schedule_error("sender payload");
  return SenderRowTiming{*start, *payload_end, cycles};
}

std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const RoutingRow& row, uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return std::unexpected(timing.error());
  return ScheduledSenderTiming{timing->start_cycles, timing->end_cycles, timing->horizon_cycles};
}

// Collects the events in row order, folds them into the summary fields, then derives the mode from
// what was found. For a source select ending on cycle 3, a pointer 10 cycles later, a teardown 2
// after that and a 5-cycle delay, offset 0 yields source 3, pointer 13, teardown 15 and horizon
// 20. A missing pointer is not refused here but when the window is built.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const RoutingRow& row,
                                                                  uint32_t schedule_offset) {
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION)
    return schedule_error("receive row entry");
  const auto end = return_position(row);
  if (!end)
    return schedule_error("receive row return");

  ReceiveRowTiming timing;
  uint32_t cycles = schedule_offset;
  std::size_t i = 1;
  while (i < *end) {
    const uint32_t w = row[i];
    if (is_send_control_pair(w)) {
      // Both controls of the pair take effect one cycle after the pair starts. The pair's second
      // word is the next word of the row (zero past the end of the array).
      const uint32_t second = i + 1 < row.size() ? row[i + 1] : 0;
      const auto effect = checked_add(cycles, 1);
      if (!effect)
        return schedule_error("receive event horizon overflow");
      const uint32_t xpic_paired = (second >> 31) & 1u;
      const uint32_t xpic_source = (second >> 18) & 0x1FFFu;
      const uint32_t pic_format = (w >> 27) & 1u;
      const uint32_t pic_value = second & 0x3FFFFu;
      // The pair's fields are rebuilt as two stand-alone controls with zero delay, so later steps
      // need not know about pairs. The XPIC goes first, and that order survives the later sort
      // because both have the same cycle.
      timing.events.push_back(ReceiveEvent{*effect, delay_xpic(0, xpic_paired, xpic_source),
                                           xpic_kind(xpic_paired != 0, xpic_source)});
      timing.events.push_back(
          ReceiveEvent{*effect, delay_pic(0, pic_format, pic_value), pic_kind(pic_format != 0)});
      const auto next = checked_add(cycles, instruction_advance(w));
      if (!next)
        return schedule_error("receive event horizon overflow");
      cycles = *next;
      // Skips the second word as well; it holds packed fields and must not be classified as an
      // instruction.
      i += 2;
      continue;
    }
    const auto next = checked_add(cycles, instruction_advance(w));
    if (!next)
      return schedule_error("receive event horizon overflow");
    cycles = *next;
    // A stand-alone control takes effect on the cycle its word ends.
    if (is_pic_word(w)) {
      timing.events.push_back(ReceiveEvent{cycles, w, pic_kind(((w >> 18) & 1u) != 0)});
    } else if (is_xpic_word(w)) {
      timing.events.push_back(
          ReceiveEvent{cycles, w, xpic_kind(((w >> 13) & 1u) != 0, w & 0x1FFFu)});
    }
    ++i;
  }

  for (const ReceiveEvent& event : timing.events) {
    auto folded = fold_event(timing, event);
    if (!folded)
      return std::unexpected(folded.error());
  }

  // One paired control is enough to make the whole row paired. Such a row must both open and close
  // the format, but may lack a source or teardown, for which the window falls back on the format
  // cycles. An ordinary row needs both mux controls.
  const bool paired =
      timing.format_start_cycles ||
      std::any_of(timing.events.begin(), timing.events.end(), [](const ReceiveEvent& e) {
        return e.kind == ReceiveEventKind::PairedSource ||
               e.kind == ReceiveEventKind::PairedNeutral;
      });
  if (paired) {
    if (!timing.format_start_cycles || !timing.format_end_cycles)
      return schedule_error("incomplete paired receive format");
    timing.mode = ReceiveMode::Paired64;
  } else {
    if (!timing.source_cycles || !timing.neutral_cycles)
      return schedule_error("incomplete ordinary receive mux");
    timing.mode = ReceiveMode::Ordinary;
  }
  timing.horizon_cycles = cycles;
  return timing;
}

// Shifts a copy of the base, which saves decoding the row again for each offset tried. Mode and
// pointer address do not depend on the offset and stay as they are.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, uint32_t offset) {
  ReceiveRowTiming timing = base;
  for (ReceiveEvent& event : timing.events) {
    const auto sum = checked_add(event.cycles, offset);
    if (!sum)
      return schedule_error("receive offset overflow");
    event.cycles = *sum;
  }
  // These fields repeat cycles held in the event list, so both must move by the same offset. A new
  // optional cycle field has to be added to this list, or it would keep its base value.
  for (std::optional<uint32_t>* field :
       {&timing.neutral_cycles, &timing.source_cycles, &timing.format_start_cycles,
        &timing.format_end_cycles, &timing.pointer_cycles}) {
    const auto shifted = moved(*field, offset);
    if (!shifted)
      return std::unexpected(shifted.error());
    *field = *shifted;
  }
  const auto horizon = checked_add(timing.horizon_cycles, offset);
  if (!horizon)
    return schedule_error("receive offset overflow");
  timing.horizon_cycles = *horizon;
  return timing;
}

// Places the base at the offset and sizes it for the received words. The previous stream serves
// only to detect continued addresses; its end cycles are not compared here, so overlap is for the
// caller to refuse. Ten words with source on 3 and pointer on 13 give a source interval of 3 to 13
// and a payload of 13 to 23.
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, uint32_t schedule_offset, uint32_t received_words,
    const std::optional<ReceiveStream>& previous) {
  const auto timing = receive_row_timing_from_base(base, schedule_offset);
  if (!timing)
    return std::unexpected(timing.error());

  ScheduledReceiverWindow window;
  window.pointer_address = base.pointer_address;

  // The interval in which the receive mux serves this transfer.
  if (timing->mode == ReceiveMode::Paired64) {
    if (!timing->format_start_cycles)
      return schedule_error("paired receive format start");
    if (!timing->format_end_cycles)
      return schedule_error("paired receive format end");
    // The interval spans both the mux and the format controls. With source 2, format 4 to 10 and
    // teardown 12, it runs from 2 to 12.
    window.source_start = timing->source_cycles
                              ? std::min(*timing->source_cycles, *timing->format_start_cycles)
                              : *timing->format_start_cycles;
    window.source_end = timing->neutral_cycles
                            ? std::max(*timing->neutral_cycles, *timing->format_end_cycles)
                            : *timing->format_end_cycles;
  } else {
    if (!timing->source_cycles)
      return schedule_error("receive source timing");
    window.source_start = *timing->source_cycles;
    // The end follows from the word count, not from the row's own teardown, so one row can serve
    // transfers of different lengths.
    const auto end = checked_add(window.source_start, received_words);
    if (!end)
      return schedule_error("receive source timing overflow");
    window.source_end = *end;
  }

  // Ten words received at 0x100 end at 0x128, so an ordinary row whose pointer is 0x128 continues
  // them. A paired stream on either side rules this out.
  const bool continues = timing->mode == ReceiveMode::Ordinary && previous &&
                         previous->mode == ReceiveMode::Ordinary &&
                         previous->next_address == base.pointer_address;

  if (!timing->pointer_cycles)
    return schedule_error("receive pointer event");
  // A continuing row needs its pointer control too: the event is dropped below, but its cycle
  // still marks where the payload starts.
  window.payload_start = *timing->pointer_cycles;
  const auto payload_end = checked_add(window.payload_start, received_words);
  if (!payload_end)
    return schedule_error("receive payload timing overflow");
  window.payload_end = *payload_end;

  // The row's own work after its reception ends, measured at offset 0.
  uint32_t reception_end = 0;
  if (base.mode == ReceiveMode::Paired64) {
    if (!base.format_end_cycles)
      return schedule_error("paired receive format end");
    reception_end = base.neutral_cycles ? std::max(*base.neutral_cycles, *base.format_end_cycles)
                                        : *base.format_end_cycles;
  } else {
    if (!base.source_cycles)
      return schedule_error("receive source timing");
    const auto end = checked_add(*base.source_cycles, received_words);
    if (!end)
      return schedule_error("receive source timing overflow");
    reception_end = *end;
  }
  if (!base.pointer_cycles)
    return schedule_error("receive pointer event");
  const auto base_payload_end = checked_add(*base.pointer_cycles, received_words);
  if (!base_payload_end)
    return schedule_error("receive payload timing overflow");
  const uint32_t busy_end = std::max(reception_end, *base_payload_end);
  // Zero when the reception outlasts the row. With horizon 20, source 3 and pointer 13, four words
  // are busy until 17 and leave a tail of 3; ten words are busy until 23 and leave none.
  const uint32_t tail = base.horizon_cycles > busy_end ? base.horizon_cycles - busy_end : 0;

  const auto horizon = checked_add(std::max(window.source_end, window.payload_end), tail);
  if (!horizon)
    return schedule_error("receive horizon overflow");
  window.horizon = *horizon;

  window.events.reserve(timing->events.size());
  for (ReceiveEvent event : timing->events) {
    // The address already stands where the previous stream left it, so setting the pointer again
    // is unnecessary.
    if (event.kind == ReceiveEventKind::Pointer && continues)
      continue;
    // An ordinary teardown takes effect when the last item has passed the mux, whatever cycle
    // the row's own teardown control had.
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      event.cycles = window.source_end;
    window.events.push_back(event);
  }
  // By cycle, the row's order kept within a cycle: an insertion sort, as a row has a few
  // controls and a library stable sort would allocate its buffer on every call.
  for (auto placed = window.events.begin(); placed != window.events.end(); ++placed) {
    // Sorting is needed because the teardown may have moved ahead of other controls: with four
    // words it goes from 15 to 7, before the pointer on 13. The strict comparison keeps events of
    // equal cycle in row order.
    for (auto at = placed; at != window.events.begin() && std::prev(at)->cycles > at->cycles; --at)
      std::iter_swap(std::prev(at), at);
  }
  // Checked on the final cycles, since a moved teardown can meet a control it did not meet in the
  // row.
  auto valid = validate_receive_events(window.events);
  if (!valid)
    return std::unexpected(valid.error());
  return window;
}

// The subtraction stops at zero instead of wrapping for small plans, and the saturating steps make
// huge inputs yield the largest value, not a small wrapped one. With 9 plan words, one phase and
// one chunk: 7 * 6 + 1 = 43 words, or 172 bytes.
uint64_t estimated_row_bytes(const ExchangeConstants& constants, uint64_t phases,
                             uint64_t maximum_transfer_chunks_per_tile) {
  const uint64_t words_per_chunk = constants.plan_words > 2 ? constants.plan_words - 2 : 0;
  const uint64_t chunk_words =
      saturating_mul(saturating_mul(maximum_transfer_chunks_per_tile, words_per_chunk), 6);
  return saturating_mul(4, saturating_add(phases, chunk_words));
}

}  // namespace vyx::target
