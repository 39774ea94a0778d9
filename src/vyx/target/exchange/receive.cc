/*
 * Turns a tile's list of receive controls, each stamped with a cycle, into instruction words. The
 * list is walked in groups of events that share a cycle: a lone event becomes one control word, a
 * PIC and XPIC pair becomes a two-word SENDPICP, and DELAY words fill the gaps up to the horizon.
 * The appending functions share `words` and `event_cycles`, the cycle reached once the words so
 * far have run, and must advance both together. Events must come in rising cycle order; encoding
 * refuses a list that breaks this. An error can leave words already appended, so the output is
 * usable only after success.
 */
#include "vyx/target/exchange/receive.h"

#include <algorithm>

#include "vyx/support/assert.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/failure.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

// Scans from the first event: a group holds one or two events wherever the list encodes, and
// every caller walks the list group by group, so the walk stays linear, where a search of the
// whole rest would cost a tile's long list its logarithm on every group.
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t first) {
  VYX_ASSERT(first < events.size(), "a group starts at an event of the list");
  const uint32_t cycles = events[first].cycles;
  std::size_t end = first + 1;
  // Only neighbours are compared, so the list must already be ordered by cycle. For cycles 4, 4, 9
  // a group starting at 0 ends at 2, and the next ends at 3.
  while (end < events.size() && events[end].cycles == cycles)
    ++end;
  return end;
}

namespace {

bool group_is_encodable(std::span<const ReceiveEvent> group) {
  return group.size() == 1 ||
         (group.size() == 2 && receive_events_can_share_instruction(group[0], group[1]));
}

// `cycles` must be at least 1: the operand is one less than the time the word takes, and 0 would
// wrap.
void append_delay_word(std::vector<uint32_t>& words, uint32_t& event_cycles, uint32_t cycles) {
  words.push_back(delay(cycles - 1));
  event_cycles += cycles;
}

// A PIC and an XPIC control on one cycle: a control-only SENDPICP that starts one cycle earlier.
std::expected<void, ExchangeError> append_control_pair(std::vector<uint32_t>& words,
                                                       uint32_t& event_cycles,
                                                       std::span<const ReceiveEvent> group,
                                                       uint32_t next_cycles,
                                                       bool align_control_pairs) {
  const uint32_t cycles = group[0].cycles;
  // Without this check the issue cycle below would wrap round to the largest 32-bit value.
  if (cycles == 0)
    return failure::schedule("receive control at phase entry");
  const uint32_t issue = cycles - 1;
  // Both fills cover the same cycles, but the aligned one makes the pair start at an even index in
  // `words` or fails. Without alignment, lists are accepted that the aligned encoding refuses.
  const auto filled = align_control_pairs
                          ? append_plain_delay_aligned(words, event_cycles, issue, 0)
                          : append_plain_delay(words, event_cycles, issue);
  if (!filled)
    return filled;
  if (next_cycles < event_cycles)
    return failure::schedule("receive control order");
  // The count field has six bits and stores one less, so a pair covers at most 64 cycles; whatever
  // is left of a longer gap is filled by the next append.
  const uint32_t count = std::min<uint32_t>(next_cycles - event_cycles, 64);
  if (count == 0)
    return failure::schedule("empty SENDPICP interval");
  const auto pair = encode_send_control_pair(count - 1, 0, 0, group);
  if (!pair)
    return std::unexpected(pair.error());
  words.push_back(pair->first);
  words.push_back(pair->second);
  event_cycles += count;
  return {};
}

// One control word whose advance ends exactly on the event's cycle.
std::expected<void, ExchangeError> append_single_control(std::vector<uint32_t>& words,
                                                         uint32_t& event_cycles,
                                                         const ReceiveEvent& event) {
  if (event.cycles < event_cycles)
    return failure::schedule("receive event order");
  if (event.cycles == event_cycles)
    return failure::schedule("receive control issue interval");
  const auto longest = maximum_timed_instruction_advance(event.instruction);
  if (!longest)
    return failure::schedule("receive timed event");
  // A gap longer than the control can cover is split, with the delay first so that the control
  // still ends on its event. If the longest advance were 10, going from cycle 5 to an event at 25
  // would delay to 15 and then advance 10.
  if (event.cycles - event_cycles > *longest) {
    const auto filled = append_plain_delay(words, event_cycles, event.cycles - *longest);
    if (!filled)
      return filled;
  }
  uint32_t word = event.instruction;
  const auto set = set_instruction_advance(word, event.cycles - event_cycles);
  if (!set)
    return set;
  words.push_back(word);
  event_cycles = event.cycles;
  return {};
}

}  // namespace

void debug_write(DebugOut& out, ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::OrdinarySource:
      out.write("OrdinarySource");
      return;
    case ReceiveEventKind::OrdinaryNeutral:
      out.write("OrdinaryNeutral");
      return;
    case ReceiveEventKind::PairedSource:
      out.write("PairedSource");
      return;
    case ReceiveEventKind::PairedNeutral:
      out.write("PairedNeutral");
      return;
    case ReceiveEventKind::Pointer:
      out.write("Pointer");
      return;
    case ReceiveEventKind::Format:
      out.write("Format");
      return;
  }
  // Reached only by a value that matches none of the enumerators.
  out.write("Unknown");
}

void debug_write(DebugOut& out, const ReceiveEvent& event) {
  DebugRecord(out, "ReceiveEvent")
      .field("cycles", event.cycles)
      .field("instruction", event.instruction)
      .field("kind", event.kind);
}

bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  // Exactly one of the two must be a PIC control, because SENDPICP has one field for each sort;
  // the order of the arguments does not matter.
  return left.cycles == right.cycles && is_pic(left.kind) != is_pic(right.kind);
}

// Checks only which controls coincide. Cycle order, spacing and alignment are found out when the
// events are appended.
std::expected<void, ExchangeError> validate_receive_events(std::span<const ReceiveEvent> events) {
  for (std::size_t first = 0; first < events.size();) {
    const std::size_t end = group_end(events, first);
    if (!group_is_encodable(events.subspan(first, end - first)))
      return failure::schedule("incompatible simultaneous receive controls");
    first = end;
  }
  return {};
}

std::expected<void, ExchangeError> append_plain_delay(std::vector<uint32_t>& words,
                                                      uint32_t& event_cycles,
                                                      uint32_t target_cycles) {
  if (target_cycles < event_cycles)
    return failure::schedule("plan delay order");
  uint32_t remaining = target_cycles - event_cycles;
  while (remaining > 0) {
    const uint32_t chunk = std::min(remaining, kMaximumDelayCycles);
    append_delay_word(words, event_cycles, chunk);
    remaining -= chunk;
  }
  return {};
}

// `word_parity` is the parity `words.size()` must have after the fill, counted from the front of
// the vector: 0 lets the next word land on an even index.
std::expected<void, ExchangeError> append_plain_delay_aligned(std::vector<uint32_t>& words,
                                                              uint32_t& event_cycles,
                                                              uint32_t target_cycles,
                                                              std::size_t word_parity) {
  VYX_ASSERT(word_parity <= 1, "word parity is 0 or 1");
  if (target_cycles < event_cycles)
    return failure::schedule("plan delay order");
  uint32_t remaining = target_cycles - event_cycles;
  if (remaining == 0) {
    if (words.size() % 2 != word_parity)
      return failure::schedule("SENDPICP instruction alignment");
    return {};
  }
  // The fewest words that cover the gap, rounded up without a sum that could overflow. A wrong
  // parity costs one extra word, which is possible only if every word still gets a cycle. With 2
  // words present and parity 0, a gap of 1 needs two more words and fails, while a gap of 2
  // becomes two one-cycle delays.
  uint32_t count = remaining / kMaximumDelayCycles + (remaining % kMaximumDelayCycles != 0);
  if ((words.size() + count) % 2 != word_parity)
    ++count;
  if (remaining < count)
    return failure::schedule("SENDPICP instruction alignment");
  // Each word takes as much as it can while leaving one cycle for every word still to come.
  for (uint32_t still = count; still >= 1; --still) {
    const uint32_t chunk = std::min(remaining - (still - 1), kMaximumDelayCycles);
    append_delay_word(words, event_cycles, chunk);
    remaining -= chunk;
  }
  return {};
}

std::expected<void, ExchangeError> append_receive_events(std::vector<uint32_t>& words,
                                                         uint32_t& event_cycles,
                                                         std::span<const ReceiveEvent> events,
                                                         uint32_t horizon_cycles,
                                                         bool align_control_pairs) {
  for (std::size_t first = 0; first < events.size();) {
    const std::size_t end = group_end(events, first);
    const auto group = events.subspan(first, end - first);
    std::expected<void, ExchangeError> appended;
    if (group.size() == 1) {
      appended = append_single_control(words, event_cycles, group[0]);
    } else if (group.size() == 2) {
      // The pair must stop one cycle before the next group, since a single control needs an
      // advance of at least 1 and another pair is issued a cycle early. For a pair at 10 and an
      // event at 12, the pair runs from 9 to 11. The test for 0 keeps a misplaced event at cycle 0
      // from wrapping into a huge limit; the pair is then refused.
      const uint32_t next_cycles = end < events.size()
                                       ? (events[end].cycles == 0 ? 0 : events[end].cycles - 1)
                                       : horizon_cycles;
      appended = append_control_pair(words, event_cycles, group, next_cycles, align_control_pairs);
    } else {
      // One instruction carries at most two controls; dropping the others would lose them.
      appended = failure::schedule("incompatible simultaneous receive controls");
    }
    if (!appended)
      return appended;
    first = end;
  }
  // Also refuses a horizon that lies before the cycle already reached.
  return append_plain_delay(words, event_cycles, horizon_cycles);
}

// Finds the two controls by kind, so they may come in either order. The operand limits match the
// field widths below; a larger value would spill into neighbouring bits.
std::expected<std::pair<uint32_t, uint32_t>, ExchangeError> encode_send_control_pair(
    uint32_t count_minus_one, uint32_t source_word_address, uint32_t send_control,
    std::span<const ReceiveEvent> events) {
  if (count_minus_one > 63 || source_word_address > 0x3FFFF || send_control > 7 ||
      events.size() != 2)
    return failure::schedule("SENDPICP operand");
  const auto pic =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return is_pic(e.kind); });
  if (pic == events.end())
    return failure::schedule("SENDPICP PIC control");
  const auto xpic =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return is_xpic(e.kind); });
  if (xpic == events.end())
    return failure::schedule("SENDPICP XPIC control");
  if (pic->cycles != xpic->cycles)
    return failure::schedule("SENDPICP event time");
  // The PIC control's low 19 bits are split: bit 18 goes to bit 27 of the first word, the other 18
  // to the bottom of the second, under the XPIC control's low 14 bits. With a count of 64, zero
  // address and send control, and PIC bit 18 clear, the first word is 0xF7E00000.
  const uint32_t first = 0xF0000000u | (((pic->instruction >> 18) & 1u) << 27) |
                         (count_minus_one << 21) | (source_word_address << 3) | send_control;
  const uint32_t second = ((xpic->instruction & 0x3FFFu) << 18) | (pic->instruction & 0x3FFFFu);
  return std::pair{first, second};
}

}  // namespace vyx::target
