#pragma once

// Encoding of one tile's exchange program for a phase: its outgoing messages at their scheduled
// cycles, its receive controls at theirs, and the Return word at the tile's horizon.
//
// While a message's payload is being sent a receive control cannot be a word of its own: it
// rides on the payload, in a SENDPIC (one control) or a SENDPICP pair (one PIC and one XPIC
// control on the same cycle). Outside messages the receive side is encoded with DELAY words,
// stand-alone controls and control-only SENDPICP pairs.
//
// Like the receive-side routines, the appending routines extend the caller's word list and
// advance the caller's running cycle count (`running_cycles`: the phase cycle at which the next
// appended word starts). A failing call may leave words it appended; callers drop the list then.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/receive.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/exchange/timing.h"

namespace vyx::target {

// The program of one tile: messages in start order with the controls that fall inside them,
// receive words between them, filled up to horizon_cycles, then Return. Reads its inputs only;
// the receive events may come in any order.
[[nodiscard]] std::expected<std::vector<uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    uint32_t horizon_cycles);

// The same program written into `words`, which must be empty. On failure `words` keeps what was
// written before the refusal, so a caller can see how far the encoding got.
[[nodiscard]] std::expected<void, ExchangeError> write_scheduled_program(
    std::vector<uint32_t>& words, std::span<const ScheduledSenderRow> senders,
    std::span<const ReceiveEvent> receive_events, uint32_t horizon_cycles);

// How far an encoding of a tile's program has got at the end of one of its messages. The words
// up to there depend only on the messages up to that one and on the receive controls up to its
// end cycle, so an encoding of a schedule that differs only at later cycles may resume there.
struct EncodingCheckpoint {
  // Messages encoded, receive events encoded (those up to the message's end), words written.
  std::size_t senders = 0;
  std::size_t events = 0;
  std::size_t words = 0;
  // The cycle reached: the message's end, 0 at the start of the program.
  uint32_t cycles = 0;

  friend bool operator==(const EncodingCheckpoint&, const EncodingCheckpoint&) = default;
};

// write_scheduled_program resumed at `from`: `words` holds exactly the `from.words` words of the
// program before it, and `senders` and `receive_events` are the messages and the receive events
// after it, sorted by start and by cycle (ties in the order the full encoding's stable sort
// keeps). Each message encoded appends its checkpoint, counted from `from`, to `checkpoints` when
// given. Writes and refuses exactly what the full encoding would, the words before the
// checkpoint included; a refusal found before the first message (overlapping messages,
// simultaneous controls that cannot share a word) leaves the checkpoint's words.
[[nodiscard]] std::expected<void, ExchangeError> write_scheduled_program_from(
    std::vector<uint32_t>& words, const EncodingCheckpoint& from,
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    uint32_t horizon_cycles, std::vector<EncodingCheckpoint>* checkpoints);

// Appends one message with the receive controls that fall inside it (sorted by cycle and
// validated by the caller).
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(
    std::vector<uint32_t>& words, uint32_t& running_cycles, const ScheduledSenderRow& sender,
    std::span<const ReceiveEvent> controls);

// The state of the message being encoded: payload words not yet covered by an emitted word,
// words already covered, and whether the initial SEND has been emitted.
struct SenderMessageState {
  uint32_t remaining = 0;
  uint32_t sent = 0;
  bool started = false;
};

// Appends SEND/SENDOFF words for the next `count` payload words of the message. With a
// final_word_parity the list length afterwards has that parity (so that a SENDPICP appended next
// lands at an even offset).
[[nodiscard]] std::expected<void, ExchangeError> emit_sender_words(
    std::vector<uint32_t>& words, uint32_t& running_cycles, uint32_t initial_instruction,
    uint32_t direction, SenderMessageState& state, uint32_t count,
    std::optional<std::size_t> final_word_parity);

// The row's one initial SEND word and the message's payload length (advances of the SEND and
// SENDOFF words).
[[nodiscard]] std::expected<std::pair<uint32_t, uint32_t>, ExchangeError> sender_payload(
    const RoutingRow& row);

// The SEND word with its count set to `words` (1 to 64).
[[nodiscard]] std::expected<uint32_t, ExchangeError> resize_send(uint32_t instruction,
                                                                 uint32_t words);

// The SENDPIC word that sends count_minus_one + 1 payload words and carries the event's control.
[[nodiscard]] std::expected<uint32_t, ExchangeError> encode_send_control(uint32_t count_minus_one,
                                                                         const ReceiveEvent& event);

}  // namespace vyx::target
