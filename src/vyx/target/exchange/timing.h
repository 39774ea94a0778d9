#pragma once

// Timing of routing rows placed at a cycle offset of an exchange phase: when a sender row's
// payload starts and ends, when each receive control of a receiver row takes effect, and how a
// receive is laid out on a tile given the receive stream the tile is already in.
//
// All cycles are unsigned 32-bit phase cycles; every sum is overflow-checked and an overflow is
// an ExchangeError::Schedule naming what overflowed.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/receive.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/hardware.h"

namespace vyx::target {

// A sender row's timing at an offset.
struct SenderRowTiming {
  // Cycle at which the first payload send starts.
  uint32_t start_cycles = 0;
  // Cycle at which the last payload send ends.
  uint32_t end_cycles = 0;
  // Cycle at which the row's last timed word ends.
  uint32_t horizon_cycles = 0;

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The same three values under the names the phase builder reports.
struct ScheduledSenderTiming {
  uint32_t payload_start = 0;
  uint32_t payload_end = 0;
  uint32_t horizon = 0;

  friend bool operator==(const ScheduledSenderTiming&, const ScheduledSenderTiming&) = default;
};

// A sender row placed on a tile with its payload interval [start_cycles, end_cycles).
struct ScheduledSenderRow {
  RoutingRow row{};
  uint32_t start_cycles = 0;
  uint32_t end_cycles = 0;

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// Ordinary receives take 32-bit items steered by XPIC source and teardown controls; Paired64
// receives take 64-bit items between a format start and a format end.
enum class ReceiveMode : uint8_t {
  Ordinary = 0,
  Paired64 = 1,
};

void debug_write(DebugOut& out, ReceiveMode mode);

// A receiver row's few controls, held inline: a phase works out a receiver's timing several
// times for each of its hundreds of thousands of receives.
using RowReceiveEvents = absl::InlinedVector<ReceiveEvent, 6>;

// A receiver row's timing at an offset.
struct ReceiveRowTiming {
  ReceiveMode mode = ReceiveMode::Ordinary;
  // Every receive control of the row, in row order, at the cycle it takes effect.
  RowReceiveEvents events;
  // Cycle of the teardown control (either neutral kind).
  std::optional<uint32_t> neutral_cycles;
  // Cycle of the source-select control (either source kind).
  std::optional<uint32_t> source_cycles;
  // Cycle of the format control with value 1 or 2.
  std::optional<uint32_t> format_start_cycles;
  // Cycle of the format control with value 0.
  std::optional<uint32_t> format_end_cycles;
  std::optional<uint32_t> pointer_cycles;
  // Cycle at which the row's last timed word ends.
  uint32_t horizon_cycles = 0;
  // Byte address set by the pointer control.
  std::optional<uint32_t> pointer_address;

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// What a tile remembers of the last receive placed on it.
struct ReceiveStream {
  ReceiveMode mode = ReceiveMode::Ordinary;
  // Cycle at which that receive stopped selecting its source.
  uint32_t source_end_cycles = 0;
  // Cycle at which its payload ended.
  uint32_t pointer_end_cycles = 0;
  // Byte address just past its received data; absent when that row set no pointer.
  std::optional<uint32_t> next_address;

  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

// A receiver row as it will be placed on a tile at an offset, after the tile's previous receive.
struct ScheduledReceiverWindow {
  // The controls to place, sorted by cycle.
  RowReceiveEvents events;
  // First cycle at which the receive mux serves this transfer, and the cycle it stops.
  uint32_t source_start = 0;
  uint32_t source_end = 0;
  // Cycle at which the payload starts arriving (the pointer control's cycle), and its end.
  uint32_t payload_start = 0;
  uint32_t payload_end = 0;
  // Cycle at which the row's work on the tile ends.
  uint32_t horizon = 0;
  std::optional<uint32_t> pointer_address;

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// Times a sender row (Sync 3 first, a Return somewhere after it) placed at schedule_offset.
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(
    const RoutingRow& row, uint32_t schedule_offset);

[[nodiscard]] std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const RoutingRow& row, uint32_t schedule_offset);

// Times a receiver row placed at schedule_offset: its controls, their cycles and its mode.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(
    const RoutingRow& row, uint32_t schedule_offset);

// A timing computed at offset 0, moved by offset.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, uint32_t offset);

// The window of a receive of `received_words` items (32-bit items for Ordinary, 64-bit for
// Paired64) whose row has the timing `base` at offset 0, placed at schedule_offset on a tile whose
// current receive stream is `previous`.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, uint32_t schedule_offset, uint32_t received_words,
    const std::optional<ReceiveStream>& previous);

// Memory estimate of a tile's exchange rows: 4 bytes per phase plus, per transfer chunk, six
// rows of `plan_words` - 2 words. Saturates instead of wrapping.
[[nodiscard]] uint64_t estimated_row_bytes(const ExchangeConstants& constants, uint64_t phases,
                                           uint64_t maximum_transfer_chunks_per_tile);

}  // namespace vyx::target
