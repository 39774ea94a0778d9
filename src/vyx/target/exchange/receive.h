#pragma once

// Receive events and the encoding of the receive side of a tile's exchange code.
//
// The routines append to the caller's word list and advance the caller's running cycle count
// `event_cycles` (the phase cycle at which the next appended word starts) by the advances of the
// appended words. A failing call may leave words it appended before the failure; callers discard
// the list and its cycle count then.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/error.h"

namespace vyx::target {

// Longest time one DELAY word covers: a fill of n cycles takes ceil(n / kMaximumDelayCycles)
// DELAY words (one more when a control pair after it needs an even word offset).
inline constexpr uint32_t kMaximumDelayCycles = 0x80000;

// What a receive control does; the codes are fixed.
enum class ReceiveEventKind : uint8_t {
  OrdinarySource = 0,
  OrdinaryNeutral = 1,
  PairedSource = 2,
  PairedNeutral = 3,
  Pointer = 4,
  Format = 5,
};

// Pointer and Format are carried by PIC words.
[[nodiscard]] constexpr bool is_pic(ReceiveEventKind kind) {
  return kind == ReceiveEventKind::Pointer || kind == ReceiveEventKind::Format;
}
// The mux controls are carried by XPIC words.
[[nodiscard]] constexpr bool is_xpic(ReceiveEventKind kind) {
  return !is_pic(kind);
}

// A receive control that must take effect on a given phase cycle.
struct ReceiveEvent {
  uint32_t cycles = 0;
  // The PIC or XPIC word carrying the control's value; its advance is rewritten when placed.
  uint32_t instruction = 0;
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

void debug_write(DebugOut& out, ReceiveEventKind kind);
void debug_write(DebugOut& out, const ReceiveEvent& event);

// One past the last event of the group that starts at `first` in a list sorted by cycle: the
// events of one cycle.
[[nodiscard]] std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t first);

// Two events may share one SENDPICP when they fall on one cycle and are one PIC and one XPIC.
[[nodiscard]] bool receive_events_can_share_instruction(const ReceiveEvent& left,
                                                        const ReceiveEvent& right);

// Checks the grouping rule on a list sorted by cycle: every group of equal cycles holds one
// event, or two that can share an instruction.
[[nodiscard]] std::expected<void, ExchangeError> validate_receive_events(
    std::span<const ReceiveEvent> events);

// Fills time up to target_cycles with DELAY words (none when already there).
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay(std::vector<uint32_t>& words,
                                                                    uint32_t& event_cycles,
                                                                    uint32_t target_cycles);

// The same, leaving the list length with parity word_parity (0 or 1).
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay_aligned(
    std::vector<uint32_t>& words, uint32_t& event_cycles, uint32_t target_cycles,
    std::size_t word_parity);

// Appends the words of all events (sorted by cycle), then fills time up to horizon_cycles. With
// align_control_pairs a control-only SENDPICP always starts at an even offset of the list.
[[nodiscard]] std::expected<void, ExchangeError> append_receive_events(
    std::vector<uint32_t>& words, uint32_t& event_cycles, std::span<const ReceiveEvent> events,
    uint32_t horizon_cycles, bool align_control_pairs);

// The two words of a SENDPICP carrying the PIC and the XPIC control of exactly two events.
[[nodiscard]] std::expected<std::pair<uint32_t, uint32_t>, ExchangeError> encode_send_control_pair(
    uint32_t count_minus_one, uint32_t source_word_address, uint32_t send_control,
    std::span<const ReceiveEvent> events);

}  // namespace vyx::target
