/*
 * Turns a tile's outgoing messages and receive events, placed in time, into one list of exchange
 * words that ends with a return on the horizon cycle. Unsorted input is copied and sorted first;
 * the resumable encoder then walks the messages in order, puts the events between them into the
 * gaps, and has the events within a message woven into its payload. The word list and
 * running_cycles advance together through the helpers, running_cycles being the cycle on which the
 * next word starts. Words appended before a failure are not removed, so a caller must not use the
 * list after an error.
 */
#include "vyx/target/exchange/encoding.h"

#include <algorithm>
#include <optional>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

namespace {

// Most payload words one SEND can carry, and one SENDOFF.
constexpr uint32_t kMaximumSendWords = 64;
constexpr uint32_t kMaximumSendOffWords = 4096;

// Covers `chunk` payload words with one word: the initial SEND first, SENDOFF words after it.
std::expected<void, ExchangeError> emit_chunk(std::vector<uint32_t>& words,
                                              uint32_t& running_cycles, uint32_t initial,
                                              uint32_t direction, SenderMessageState& state,
                                              uint32_t chunk) {
  if (state.started) {
    words.push_back(send_off(chunk - 1, direction, 0));
  } else {
    const auto send = resize_send(initial, chunk);
    if (!send)
      return std::unexpected(send.error());
    words.push_back(*send);
    state.started = true;
  }
  running_cycles += chunk;
  state.sent += chunk;
  state.remaining -= chunk;
  return {};
}

}  // namespace

std::expected<std::vector<uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    uint32_t horizon_cycles) {
  std::vector<uint32_t> words;
  if (auto built = write_scheduled_program(words, senders, receive_events, horizon_cycles); !built)
    return std::unexpected(built.error());
  return words;
}

std::expected<void, ExchangeError> write_scheduled_program(
    std::vector<uint32_t>& words, std::span<const ScheduledSenderRow> senders,
    std::span<const ReceiveEvent> receive_events, uint32_t horizon_cycles) {
  VYX_ASSERT(words.empty(), "a tile's program is written into an empty list");
  // The encoder needs both lists in time order, since it finds events by binary search and checks
  // each message only against the one before it. The sorts are stable, so items on the same cycle
  // keep the caller's order.
  std::vector<ScheduledSenderRow> order(senders.begin(), senders.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const ScheduledSenderRow& a, const ScheduledSenderRow& b) {
                     return a.start_cycles < b.start_cycles;
                   });
  std::vector<ReceiveEvent> events(receive_events.begin(), receive_events.end());
  std::stable_sort(events.begin(), events.end(), [](const ReceiveEvent& a, const ReceiveEvent& b) {
    return a.cycles < b.cycles;
  });
  return write_scheduled_program_from(words, EncodingCheckpoint{}, order, events, horizon_cycles,
                                      nullptr);
}

std::expected<void, ExchangeError> write_scheduled_program_from(
    std::vector<uint32_t>& words, const EncodingCheckpoint& from,
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> events,
    uint32_t horizon_cycles, std::vector<EncodingCheckpoint>* checkpoints) {
  VYX_ASSERT(words.size() == from.words, "an encoding resumes with the words of its checkpoint");
  // The items before the checkpoint were checked when it was made. Every message starts no earlier
  // than the one before it ends (the checkpoint's when it follows one).
  std::optional<uint32_t> previous_end;
  if (from.senders > 0)
    previous_end = from.cycles;
  for (const ScheduledSenderRow& sender : senders) {
    if (previous_end && sender.start_cycles < *previous_end)
      return schedule_error("overlapping outgoing messages");
    previous_end = sender.end_cycles;
  }
  if (auto valid = validate_receive_events(events); !valid)
    return valid;

  uint32_t running_cycles = from.cycles;
  auto cursor = events.begin();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const ScheduledSenderRow& sender = senders[i];
    // A control inside a message is issued one cycle before its event's cycle, so an event on
    // end_cycles still falls in the last payload cycle. For a message from 10 to 20, an event on 9
    // goes before it, one on 20 inside, and one on 21 after it.
    const auto before_end = std::partition_point(
        cursor, events.end(),
        [&sender](const ReceiveEvent& e) { return e.cycles < sender.start_cycles; });
    const auto inside_end = std::partition_point(
        before_end, events.end(),
        [&sender](const ReceiveEvent& e) { return e.cycles <= sender.end_cycles; });
    auto before = append_receive_events(words, running_cycles, std::span(cursor, before_end),
                                        sender.start_cycles, true);
    if (!before)
      return before;
    auto message =
        append_sender_message(words, running_cycles, sender, std::span(before_end, inside_end));
    if (!message)
      return message;
    cursor = inside_end;
    if (checkpoints != nullptr) {
      // The spans hold only the items after the starting checkpoint, so its counts are added to
      // make the new ones absolute; words already holds the earlier words and needs no such
      // offset.
      checkpoints->push_back(EncodingCheckpoint{
          .senders = from.senders + i + 1,
          .events = from.events + static_cast<std::size_t>(cursor - events.begin()),
          .words = words.size(),
          .cycles = running_cycles});
    }
  }
  auto after = append_receive_events(words, running_cycles, std::span(cursor, events.end()),
                                     horizon_cycles, true);
  if (!after)
    return after;
  words.push_back(RETURN_INSTRUCTION);

  // Counts the cycles again from the finished words. The return word adds none, and from.cycles
  // stands for the words before the checkpoint. The sum is taken in 64 bits so that it cannot
  // wrap.
  const auto total = plan_event_cycles(std::span(words).subspan(from.words));
  VYX_ASSERT(
      total && uint64_t{*total} + from.cycles == horizon_cycles && running_cycles == horizon_cycles,
      "encoded exchange program ends on the tile's horizon");
  return {};
}

// Controls do not interrupt the payload: for each group, plain payload words fill the time up to
// its issue cycle, and then the control word carries payload itself. Whatever the controls leave
// over goes out in plain sends at the end.
std::expected<void, ExchangeError> append_sender_message(std::vector<uint32_t>& words,
                                                         uint32_t& running_cycles,
                                                         const ScheduledSenderRow& sender,
                                                         std::span<const ReceiveEvent> controls) {
  auto filled = append_plain_delay(words, running_cycles, sender.start_cycles);
  if (!filled)
    return filled;
  const auto payload = sender_payload(sender.row);
  if (!payload)
    return std::unexpected(payload.error());
  const auto [initial, total] = *payload;
  const uint32_t source = (initial >> 3) & 0x3FFFFu;
  const uint32_t direction = initial & 7u;
  SenderMessageState state{.remaining = total, .sent = 0, .started = false};

  for (std::size_t first = 0; first < controls.size();) {
    const std::size_t end = group_end(controls, first);
    const auto group = controls.subspan(first, end - first);
    const bool pair = group.size() == 2;
    const uint32_t cycles = group[0].cycles;
    if (cycles == 0)
      return schedule_error("send control at phase entry");
    // With running_cycles at 10 and an event on 15, the issue cycle is 14: four payload words go
    // out first, and the control word starts on 14.
    const uint32_t issue = cycles - 1;
    if (issue < running_cycles)
      return schedule_error("send control order");
    const uint32_t lead = issue - running_cycles;
    // The control word needs at least one payload word of its own, so the lead must leave some
    // over.
    if (lead >= state.remaining)
      return schedule_error("send control beyond payload");
    // A pair must start on an even index in words; a single control may start on either parity.
    auto emitted = emit_sender_words(words, running_cycles, initial, direction, state, lead,
                                     pair ? std::optional<std::size_t>(0) : std::nullopt);
    if (!emitted)
      return emitted;

    // The control word may run up to the issue cycle of the next group, or to the message's end
    // after the last one. A next event on cycle 0 is kept at 0 instead of wrapping, and then fails
    // the order check.
    uint32_t next = sender.end_cycles;
    bool next_is_pair = false;
    if (end < controls.size()) {
      next = controls[end].cycles == 0 ? 0 : controls[end].cycles - 1;
      next_is_pair = group_end(controls, end) - end == 2;
    }
    if (next < running_cycles)
      return schedule_error("send control order");
    uint32_t interval = next - running_cycles;
    // Leave one payload cycle before a following pair, in which a one-word SENDOFF restores the
    // even offset the pair needs.
    if (next_is_pair && (words.size() + group.size()) % 2 == 1 && interval > 1)
      --interval;
    // With 100 cycles to the next control and enough payload, this word takes 64 and the next
    // round's lead covers the other 36.
    const uint32_t count = std::min({interval, kMaximumSendWords, state.remaining});
    if (count == 0)
      return schedule_error("empty receive-control continuation");

    if (pair) {
      // The pair names its own source, so it must point at the first word not yet sent: source 100
      // with 5 sent gives 105.
      const auto address = checked_add(source, state.sent);
      if (!address)
        return schedule_error("SENDPICP source overflow");
      const auto encoded = encode_send_control_pair(count - 1, *address, direction, group);
      if (!encoded)
        return std::unexpected(encoded.error());
      words.push_back(encoded->first);
      words.push_back(encoded->second);
    } else {
      const auto encoded = encode_send_control(count - 1, group[0]);
      if (!encoded)
        return std::unexpected(encoded.error());
      words.push_back(*encoded);
    }
    running_cycles += count;
    state.sent += count;
    state.remaining -= count;
    first = end;
  }

  // Without controls nothing has opened the message yet. A payload of 5000 words becomes a SEND of
  // 64, then SENDOFF words of 4096 and 840.
  if (!state.started) {
    auto emitted = emit_chunk(words, running_cycles, initial, direction, state,
                              std::min(state.remaining, kMaximumSendWords));
    if (!emitted)
      return emitted;
  }
  while (state.remaining > 0) {
    const uint32_t n = std::min(state.remaining, kMaximumSendOffWords);
    auto emitted = emit_chunk(words, running_cycles, initial, direction, state, n);
    if (!emitted)
      return emitted;
  }
  // Each payload word took one cycle, so a mismatch here means that the row's payload length
  // differs from end_cycles - start_cycles.
  if (running_cycles != sender.end_cycles)
    return schedule_error("sender payload horizon");
  return {};
}

std::expected<void, ExchangeError> emit_sender_words(std::vector<uint32_t>& words,
                                                     uint32_t& running_cycles,
                                                     uint32_t initial_instruction,
                                                     uint32_t direction, SenderMessageState& state,
                                                     uint32_t count,
                                                     std::optional<std::size_t> final_word_parity) {
  if (count > state.remaining)
    return schedule_error("sender payload overflow");
  // With no lead the control comes at once. That is allowed only after the SEND that opens the
  // message, and a pair must already be on its parity, as no word is written here that could shift
  // it.
  if (count == 0) {
    if (!state.started)
      return schedule_error("unencodable initial send control");
    if (final_word_parity && words.size() % 2 != *final_word_parity)
      return schedule_error("SENDPICP instruction alignment");
    return {};
  }

  // The chunks are planned before a word is written, since their number decides the parity. For
  // 100 payload words, an unstarted message takes a SEND of 64 and a SENDOFF of 36, a started one
  // a single SENDOFF.
  std::vector<uint32_t> chunks;
  uint32_t left = count;
  while (left > 0) {
    const uint32_t limit =
        chunks.empty() && !state.started ? kMaximumSendWords : kMaximumSendOffWords;
    const uint32_t chunk = std::min(left, limit);
    chunks.push_back(chunk);
    left -= chunk;
  }
  if (final_word_parity && (words.size() + chunks.size()) % 2 != *final_word_parity) {
    // One word more: split the last chunk that can be split into a one-word chunk and the rest.
    const auto split =
        std::find_if(chunks.rbegin(), chunks.rend(), [](uint32_t chunk) { return chunk > 1; });
    if (split == chunks.rend())
      return schedule_error("SENDPICP instruction alignment");
    // split.base() is the position after the split chunk, so {10} becomes {1, 9}. The chunk is set
    // to 1 before the insertion, which may invalidate split.
    const uint32_t rest = *split - 1;
    *split = 1;
    chunks.insert(split.base(), rest);
  }
  for (const uint32_t chunk : chunks) {
    auto emitted = emit_chunk(words, running_cycles, initial_instruction, direction, state, chunk);
    if (!emitted)
      return emitted;
  }
  if (final_word_parity && words.size() % 2 != *final_word_parity)
    return schedule_error("SENDPICP instruction alignment");
  return {};
}

// A row with two SENDs or with none fails, because the message is rebuilt from one source and one
// direction, both read from that SEND.
std::expected<std::pair<uint32_t, uint32_t>, ExchangeError> sender_payload(const RoutingRow& row) {
  std::optional<uint32_t> initial;
  uint32_t length = 0;
  for (const uint32_t w : row) {
    if (is_send_word(w)) {
      if (initial)
        return schedule_error("multiple initial sends");
      initial = w;
    }
    if (is_payload_send(w)) {
      const auto sum = checked_add(length, instruction_advance(w));
      if (!sum)
        return schedule_error("sender payload overflow");
      length = *sum;
    }
  }
  if (!initial)
    return schedule_error("sender payload");
  return std::pair{*initial, length};
}

std::expected<uint32_t, ExchangeError> resize_send(uint32_t instruction, uint32_t words) {
  if (!is_send_word(instruction) || words < 1 || words > kMaximumSendWords)
    return schedule_error("initial send size");
  return (instruction & ~(0x3Fu << 21)) | ((words - 1) << 21);
}

std::expected<uint32_t, ExchangeError> encode_send_control(uint32_t count_minus_one,
                                                           const ReceiveEvent& event) {
  if (count_minus_one > 63)
    return schedule_error("SENDPIC count");
  uint32_t selector = 0;
  uint32_t value = 0;
  if (is_xpic(event.kind)) {
    selector = (event.instruction >> 13) & 1u;
    value = event.instruction & 0x1FFFu;
  } else {
    selector = 2 + ((event.instruction >> 18) & 1u);
    value = event.instruction & 0x3FFFFu;
  }
  // No field reaches into its neighbour: the value ends below bit 18, the selector fills bits 18
  // and 19, and the count bits 21 to 26. An XPIC event with selector 1 and value 5, and a
  // count_minus_one of 1, gives 0x70340005.
  return 0x70100000u + (count_minus_one << 21) + (selector << 18) + value;
}

}  // namespace vyx::target
