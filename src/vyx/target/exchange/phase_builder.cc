#include "vyx/target/exchange/phase_builder.h"

#include <algorithm>
#include <cstddef>

#include "vyx/support/checked.h"
#include "vyx/target/exchange/parse.h"

namespace vyx::target {

namespace {

std::unexpected<ExchangeError> schedule_error(const char* message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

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

}  // namespace

uint32_t PhaseTransferTiming::payload_completion() const {
  uint32_t completion = payload_end;
  for (const uint32_t end : receiver_payload_ends)
    completion = std::max(completion, end);
  return completion;
}

PhaseProgramBuilder::PhaseProgramBuilder(uint16_t tile_count) : tile_states(tile_count) {}

uint32_t PhaseProgramBuilder::phase_horizon_cycles() const {
  uint32_t horizon = 0;
  for (const TileProgramSchedule& schedule : tile_states)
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
  const auto source = lookup(tile_states, transfer.source);
  if (!source)
    return std::unexpected(source.error());

  uint32_t candidate = requested;
  for (;;) {
    // Passes until every tile accepts the candidate unchanged; every search returns at least its
    // input, so the candidate only grows.
    for (;;) {
      const uint32_t pass_start = candidate;
      const auto sender = (*source)->earliest_sender_offset(transfer.plan.sender, candidate);
      if (!sender)
        return sender;
      candidate = *sender;
      if (transfer.reserved_source) {
        // A paired send occupies the partner tile too: never before the partner's horizon.
        const auto partner = lookup(tile_states, *transfer.reserved_source);
        if (!partner)
          return std::unexpected(partner.error());
        candidate = std::max(candidate, (*partner)->horizon_cycles);
      }
      for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
        const auto receiver = lookup(tile_states, transfer.receivers[i]);
        if (!receiver)
          return std::unexpected(receiver.error());
        const auto offset = (*receiver)->earliest_receiver_offset(transfer.plan.receivers[i],
                                                                  transfer.words, candidate);
        if (!offset)
          return offset;
        candidate = *offset;
      }
      if (candidate == pass_start)
        break;
    }
    if (!validate_encoding)
      return candidate;
    const auto encodable = transfer_is_encodable_at(transfer, candidate);
    if (encodable)
      return candidate;
    if (!is_alignment_refusal(encodable.error()))
      return std::unexpected(encodable.error());
    const auto next = checked_add(candidate, 1);
    if (!next)
      return schedule_error("receive offset overflow");
    candidate = *next;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) const {
  if (auto rows = check_receiver_rows(transfer); !rows)
    return rows;
  const auto source = lookup(tile_states, transfer.source);
  if (!source)
    return std::unexpected(source.error());
  {
    TileProgramSchedule trial = **source;
    if (auto placed = trial.append_sender_at(transfer.plan.sender, schedule_offset); !placed)
      return placed;
    if (auto words = trial.finish(); !words)
      return std::unexpected(words.error());
  }
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto receiver = lookup(tile_states, transfer.receivers[i]);
    if (!receiver)
      return std::unexpected(receiver.error());
    TileProgramSchedule trial = **receiver;
    if (auto placed =
            trial.append_receiver_at(transfer.plan.receivers[i], schedule_offset, transfer.words);
        !placed)
      return std::unexpected(placed.error());
    if (auto words = trial.finish(); !words)
      return std::unexpected(words.error());
  }
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) const {
  if (auto rows = check_receiver_rows(transfer); !rows)
    return std::unexpected(rows.error());
  if (const auto source = lookup(tile_states, transfer.source); !source)
    return std::unexpected(source.error());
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
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto receiver = lookup(tile_states, transfer.receivers[i]);
    if (!receiver)
      return std::unexpected(receiver.error());
    const auto base = receive_row_timing(transfer.plan.receivers[i], 0);
    if (!base)
      return std::unexpected(base.error());
    const auto window = scheduled_receive_window(*base, schedule_offset, transfer.words,
                                                 (*receiver)->receive_stream);
    if (!window)
      return std::unexpected(window.error());
    timing.receiver_payload_starts.push_back(window->payload_start);
    timing.receiver_payload_ends.push_back(window->payload_end);
    timing.receiver_horizons.push_back(window->horizon);
    timing.horizon = std::max(timing.horizon, window->horizon);
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const ResolvedTransfer& transfer, uint32_t schedule_offset) {
  const auto timing = transfer_timing_at(transfer, schedule_offset);
  if (!timing)
    return timing;
  // The partner is looked up before anything changes, like the sender and the receivers above.
  TileProgramSchedule* partner = nullptr;
  if (transfer.reserved_source) {
    const auto found = lookup(tile_states, *transfer.reserved_source);
    if (!found)
      return std::unexpected(found.error());
    partner = *found;
  }
  if (auto placed =
          tile_states[transfer.source].append_sender_at(transfer.plan.sender, schedule_offset);
      !placed)
    return std::unexpected(placed.error());
  // The partner stays busy until the sender row ends.
  if (partner != nullptr)
    partner->horizon_cycles = std::max(partner->horizon_cycles, timing->sender_horizon);
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    if (auto placed = tile_states[transfer.receivers[i]].append_receiver_at(
            transfer.plan.receivers[i], schedule_offset, transfer.words);
        !placed)
      return std::unexpected(placed.error());
  }
  return timing;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  PhasePrograms phase;
  phase.phase_horizon_cycles = phase_horizon_cycles();
  phase.tile_horizon_cycles.reserve(tile_states.size());
  for (const TileProgramSchedule& schedule : tile_states)
    phase.tile_horizon_cycles.push_back(schedule.horizon_cycles);
  phase.programs.reserve(tile_states.size());
  for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
    const TileProgramSchedule& schedule = tile_states[tile];
    if (schedule.horizon_cycles == 0) {
      phase.programs.emplace_back(std::nullopt);
      continue;
    }
    auto words = schedule.finish();
    if (!words)
      return std::unexpected(words.error());
    if (auto valid = parse::validate_tile_program(tile, schedule, *words); !valid)
      return std::unexpected(valid.error());
    phase.programs.emplace_back(std::move(*words));
  }
  tile_states.clear();
  return phase;
}

}  // namespace vyx::target
