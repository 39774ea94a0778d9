#pragma once

// What one tile's exchange program must do in a phase, collected before it is encoded: the
// sender rows it sends with their payload intervals, the receive controls that must take effect
// on it, its horizon and the receive stream it is in the middle of.
//
// Kept invariants: sender payload intervals never overlap; no receive event lies on the first
// cycle of a payload or on the cycle after it; a new receive starts its source no earlier than
// the previous stream's source end and its payload no earlier than the previous payload end.
// Simultaneous receive controls (at most one PIC and one XPIC per cycle) are guaranteed by
// placing receiver rows only at offsets found by earliest_receiver_offset, and rechecked by the
// encoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/receive.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/exchange/timing.h"

namespace vyx::target {

struct TileProgramSchedule {
  // Sorted by start_cycles; payload intervals pairwise disjoint.
  std::vector<ScheduledSenderRow> senders;
  // Sorted by cycles; events of one cycle stay in the order they were added.
  std::vector<ReceiveEvent> receive_events;
  // The tile's horizon: the cycle at which its program may end. The largest horizon of any row
  // placed on it, or a value the phase builder raised it to; it never decreases.
  uint32_t horizon_cycles = 0;
  // The last receive placed on the tile; absent before the first.
  std::optional<ReceiveStream> receive_stream;

  // Places a sender row timed at the offset; refuses a payload that overlaps a placed one or
  // starts on (or one cycle before) a receive event. A refusal changes nothing.
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const RoutingRow& row,
                                                                    uint32_t schedule_offset);

  // Places a receiver row of `received_words` items at the offset and returns its window;
  // refuses a receive that starts before the current stream has ended. A refusal changes
  // nothing.
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(
      const RoutingRow& row, uint32_t schedule_offset, uint32_t received_words);

  // The smallest offset not below `requested` at which append_sender_at accepts the row.
  [[nodiscard]] std::expected<uint32_t, ExchangeError> earliest_sender_offset(
      const RoutingRow& row, uint32_t requested) const;

  // An offset not below `requested` at which append_receiver_at accepts the row and its controls
  // fit beside the placed ones.
  [[nodiscard]] std::expected<uint32_t, ExchangeError> earliest_receiver_offset(
      const RoutingRow& row, uint32_t received_words, uint32_t requested) const;

  // The tile's exchange program words; the schedule is not changed.
  [[nodiscard]] std::expected<std::vector<uint32_t>, ExchangeError> finish() const;

  // The same words written into the empty `words`; on failure it keeps the words written before
  // the refusal.
  [[nodiscard]] std::expected<void, ExchangeError> finish_into(std::vector<uint32_t>& words) const;

  friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;
};

}  // namespace vyx::target
