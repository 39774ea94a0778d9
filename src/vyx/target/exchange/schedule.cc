#include "vyx/target/exchange/schedule.h"

#include <algorithm>
#include <limits>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/tail_search.h"
#include "vyx/target/exchange/encoding.h"

namespace vyx::target {

namespace {

uint32_t saturating_increment(uint32_t cycles) {
  return cycles == std::numeric_limits<uint32_t>::max() ? cycles : cycles + 1;
}

uint32_t floored_difference(uint32_t a, uint32_t b) {
  return a > b ? a - b : 0;
}

// A tile's events and payloads are placed about in time order and looked up near the latest,
// so its sorted lists are searched from their end.

// The first of the events at or after `cycles`.
std::vector<ReceiveEvent>::const_iterator first_event_from(const std::vector<ReceiveEvent>& events,
                                                           uint32_t cycles) {
  return partition_point_from_end(events.begin(), events.end(),
                                  [cycles](const ReceiveEvent& e) { return e.cycles < cycles; });
}

// True when a receive event lies on the first cycle of a payload starting at `start` or on the
// cycle after it: the control would have to ride on the message's very first word.
bool event_at_payload_start(const std::vector<ReceiveEvent>& events, uint32_t start) {
  const auto it = first_event_from(events, start);
  return it != events.end() && it->cycles <= saturating_increment(start);
}

// Byte address just past the data of a receive of `received_words` items at the pointer address.
std::expected<std::optional<uint32_t>, ExchangeError> stream_next_address(
    std::optional<uint32_t> pointer_address, ReceiveMode mode, uint32_t received_words) {
  if (!pointer_address)
    return std::nullopt;
  const uint32_t item_bytes = mode == ReceiveMode::Paired64 ? 8 : 4;
  const auto bytes = checked_mul(received_words, item_bytes);
  const auto next = bytes ? checked_add(*pointer_address, *bytes) : std::nullopt;
  if (!next)
    return schedule_error("receive address overflow");
  return next;
}

}  // namespace

std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(const RoutingRow& row,
                                                                         uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return std::unexpected(timing.error());
  const auto position = partition_point_from_end(
      senders.begin(), senders.end(),
      [&](const ScheduledSenderRow& s) { return s.start_cycles < timing->start_cycles; });
  if ((position != senders.begin() && std::prev(position)->end_cycles > timing->start_cycles) ||
      (position != senders.end() && position->start_cycles < timing->end_cycles))
    return schedule_error("overlapping outgoing messages");
  if (event_at_payload_start(receive_events, timing->start_cycles))
    return schedule_error("unencodable initial send control");
  horizon_cycles = std::max(horizon_cycles, timing->horizon_cycles);
  senders.insert(position, ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles});
  return {};
}

std::expected<uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const RoutingRow& row, uint32_t requested) const {
  const auto base = sender_row_timing(row, 0);
  if (!base)
    return std::unexpected(base.error());
  uint32_t candidate = requested;
  for (;;) {
    const auto start = checked_add(base->start_cycles, candidate);
    const auto end = checked_add(base->end_cycles, candidate);
    // The append times the whole row, so its horizon must fit as well.
    const auto horizon = checked_add(base->horizon_cycles, candidate);
    if (!start || !end || !horizon)
      return schedule_error("send offset overflow");
    // Payloads are disjoint and sorted, so their ends are sorted too: the first placed payload
    // ending after the new start is the only one that can overlap it first.
    const auto conflict = partition_point_from_end(
        senders.begin(), senders.end(),
        [&](const ScheduledSenderRow& s) { return s.end_cycles <= *start; });
    if (conflict != senders.end() && conflict->start_cycles < *end) {
      candidate = conflict->end_cycles - base->start_cycles;
      continue;
    }
    if (event_at_payload_start(receive_events, *start)) {
      const auto next = checked_add(candidate, 1);
      if (!next)
        return schedule_error("send offset overflow");
      candidate = *next;
      continue;
    }
    return candidate;
  }
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(
    const RoutingRow& row, uint32_t schedule_offset, uint32_t received_words) {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return std::unexpected(base.error());
  auto window = scheduled_receive_window(*base, schedule_offset, received_words, receive_stream);
  if (!window)
    return std::unexpected(window.error());
  const auto next_address =
      stream_next_address(window->pointer_address, base->mode, received_words);
  if (!next_address)
    return std::unexpected(next_address.error());

  // Every check comes before the first change, so a refused receive leaves the schedule (its
  // current stream included) exactly as it was.
  if (receive_stream) {
    if (window->source_start < receive_stream->source_end_cycles ||
        window->payload_start < receive_stream->pointer_end_cycles)
      return schedule_error("overlapping receive streams");
    // An ordinary receive that starts where the previous ordinary one stopped takes the mux over
    // directly: the previous teardown is dropped.
    if (window->source_start == receive_stream->source_end_cycles &&
        receive_stream->mode == ReceiveMode::Ordinary && base->mode == ReceiveMode::Ordinary) {
      const uint32_t end = receive_stream->source_end_cycles;
      const auto first = first_event_from(receive_events, end);
      const auto last = std::find_if(first, receive_events.cend(),
                                     [end](const ReceiveEvent& e) { return e.cycles != end; });
      const auto teardown = std::find_if(first, last, [](const ReceiveEvent& e) {
        return e.kind == ReceiveEventKind::OrdinaryNeutral;
      });
      if (teardown != last)
        receive_events.erase(teardown);
    }
  }

  for (const ReceiveEvent& event : window->events) {
    const auto position =
        partition_point_from_end(receive_events.begin(), receive_events.end(),
                                 [&](const ReceiveEvent& e) { return e.cycles <= event.cycles; });
    receive_events.insert(position, event);
  }
  horizon_cycles = std::max(horizon_cycles, window->horizon);
  receive_stream = ReceiveStream{.mode = base->mode,
                                 .source_end_cycles = window->source_end,
                                 .pointer_end_cycles = window->payload_end,
                                 .next_address = *next_address};
  return window;
}

std::expected<uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const RoutingRow& row, uint32_t received_words, uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return std::unexpected(base.error());
  // The append refuses an overflowing stream address at every offset; so does the search.
  const auto next_address = stream_next_address(base->pointer_address, base->mode, received_words);
  if (!next_address)
    return std::unexpected(next_address.error());

  uint32_t candidate = requested;
  if (receive_stream) {
    const std::optional<uint32_t> first =
        base->source_cycles ? base->source_cycles : base->format_start_cycles;
    VYX_ASSERT(first.has_value(), "a timed receiver row has a source or a format start");
    candidate = std::max(candidate, floored_difference(receive_stream->source_end_cycles, *first));
    // The payload must not start before the previous one ended, also when it continues the
    // previous stream's addresses: the append refuses that as well.
    if (!base->pointer_cycles)
      return schedule_error("receive pointer event");
    candidate = std::max(
        candidate, floored_difference(receive_stream->pointer_end_cycles, *base->pointer_cycles));
  }

  for (;;) {
    const auto window = scheduled_receive_window(*base, candidate, received_words, receive_stream);
    if (!window)
      return std::unexpected(window.error());

    if (receive_stream) {
      // Both intervals move with the offset, so the shortfall is exactly what is missing.
      const uint32_t shortfall =
          std::max(floored_difference(receive_stream->source_end_cycles, window->source_start),
                   floored_difference(receive_stream->pointer_end_cycles, window->payload_start));
      if (shortfall > 0) {
        const auto next = checked_add(candidate, shortfall);
        if (!next)
          return schedule_error("receive offset overflow");
        candidate = *next;
        continue;
      }
    }

    const bool handover =
        receive_stream && window->source_start == receive_stream->source_end_cycles &&
        receive_stream->mode == ReceiveMode::Ordinary && base->mode == ReceiveMode::Ordinary;
    const auto conflicts = [&](const ReceiveEvent& event) {
      for (auto placed = first_event_from(receive_events, event.cycles);
           placed != receive_events.end() && placed->cycles == event.cycles; ++placed) {
        const bool taken_over = handover && event.kind == ReceiveEventKind::OrdinarySource &&
                                placed->kind == ReceiveEventKind::OrdinaryNeutral;
        if (!taken_over && !receive_events_can_share_instruction(event, *placed))
          return true;
      }
      const uint32_t earliest_start = event.cycles > 0 ? event.cycles - 1 : 0;
      auto sender = partition_point_from_end(
          senders.begin(), senders.end(),
          [&](const ScheduledSenderRow& s) { return s.start_cycles < earliest_start; });
      for (int checked = 0; checked < 2 && sender != senders.end(); ++checked, ++sender) {
        if (event.cycles == sender->start_cycles ||
            event.cycles == saturating_increment(sender->start_cycles))
          return true;
      }
      return false;
    };
    if (std::any_of(window->events.begin(), window->events.end(), conflicts)) {
      const auto next = checked_add(candidate, 1);
      if (!next)
        return schedule_error("receive offset overflow");
      candidate = *next;
      continue;
    }
    return candidate;
  }
}

std::expected<std::vector<uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders, receive_events, horizon_cycles);
}

std::expected<void, ExchangeError> TileProgramSchedule::finish_into(
    std::vector<uint32_t>& words) const {
  return write_scheduled_program(words, senders, receive_events, horizon_cycles);
}

}  // namespace vyx::target
