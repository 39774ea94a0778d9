#pragma once

// Scheduling of one exchange phase across all tiles and its encoding into one exchange program
// per tile. For each routed transfer the caller asks for the earliest offset at which the sender
// row, the sender's pair partner and every receiver row fit, may ask for the transfer's timing
// there, and appends it; `finish` then encodes every busy tile's schedule and re-checks each
// program by decoding it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vyx/target/exchange/encoding.h"
#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/schedule.h"
#include "vyx/target/exchange/timing.h"
#include "vyx/target/exchange/transfer.h"

namespace vyx::target {

// The timing of one transfer at an offset.
struct PhaseTransferTiming {
  // The sender's payload interval and the cycle at which its row ends.
  uint32_t payload_start = 0;
  uint32_t payload_end = 0;
  uint32_t sender_horizon = 0;
  // Per receiver, in receiver order: its window's payload start, payload end and horizon.
  std::vector<uint32_t> receiver_payload_starts;
  std::vector<uint32_t> receiver_payload_ends;
  std::vector<uint32_t> receiver_horizons;
  // The largest of the sender horizon and every receiver horizon.
  uint32_t horizon = 0;

  // The latest payload end of the transfer: its completion cycle.
  [[nodiscard]] uint32_t payload_completion() const;
  // Records the next receiver's window.
  void add_receiver(const ScheduledReceiverWindow& window);

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// The encoded phase.
struct PhasePrograms {
  // One entry per tile: its exchange program words, absent for a tile whose horizon is 0.
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  // Each tile's horizon, in tile order.
  std::vector<uint32_t> tile_horizon_cycles;
  // The phase's length: the largest tile horizon, 0 without tiles.
  uint32_t phase_horizon_cycles = 0;

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

// One schedule per logical tile, indexed by tile number. A copy is a deep copy; a caller that
// wants to try encoding and keep scheduling calls `encode`.
//
// The encoding trials of the offset searches remember, per tile, the words of the tile's
// program up to the end of each of its messages, so that a trial encodes only from the last
// message that ends before the transfer's first item on the tile: the time of a trial then
// follows what the transfer changes, not the length of the program. What is remembered changes
// in const searches, so one builder must not be searched from two threads at once.
class PhaseProgramBuilder {
 public:
  // A builder with `tile_count` empty schedules (0 is allowed).
  explicit PhaseProgramBuilder(uint16_t tile_count);

  // Every tile's schedule, by tile number.
  [[nodiscard]] const std::vector<TileProgramSchedule>& tile_states() const { return tiles_; }

  // Makes room on a tile for `sends` sender rows and the controls of `receives` receives, so
  // that its lists do not grow step by step. The tile must exist.
  void reserve(uint16_t tile, std::size_t sends, std::size_t receives);

  // A tile's schedule, to change it directly; what the builder remembers of its encoding is
  // dropped. The tile must exist.
  [[nodiscard]] TileProgramSchedule& edit_tile_state(uint16_t tile);

  // The phase's length so far: the largest tile horizon, 0 without tiles.
  [[nodiscard]] uint32_t phase_horizon_cycles() const;

  // The earliest offset not below `requested` at which the sender, its pair partner and every
  // receiver accept the transfer and their programs still encode. Offsets at which a program
  // would need a misaligned SENDPICP are skipped; the search moves straight past a run of them
  // that no move of the transfer can change before its end. When a touched tile's program is
  // refused before the transfer's first item on it, no later offset can cure that, and the
  // refusal is returned at once.
  [[nodiscard]] std::expected<uint32_t, ExchangeError> earliest_transfer_offset(
      const ResolvedTransfer& transfer, uint32_t requested) const;

  // The same search without trying to encode.
  [[nodiscard]] std::expected<uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      const ResolvedTransfer& transfer, uint32_t requested) const;

  // Success, or the error that placing the transfer at the offset and encoding the sender's and
  // the receivers' schedules would raise. Each tile is tried on a copy.
  [[nodiscard]] std::expected<void, ExchangeError> transfer_is_encodable_at(
      const ResolvedTransfer& transfer, uint32_t schedule_offset) const;

  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      const ResolvedTransfer& transfer, uint32_t schedule_offset) const;

  // Places the transfer and returns its timing. A failure leaves the steps before it applied;
  // callers abandon the phase then.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      const ResolvedTransfer& transfer, uint32_t schedule_offset);

  // Whether every tile's program, as scheduled so far, encodes. Encodes only what changed since
  // the last look (or trial) at each tile.
  [[nodiscard]] bool every_tile_encodes() const;

  // Encodes every tile with a non-zero horizon and validates each program against its schedule;
  // the first error, in tile order, is returned. The tiles are encoded side by side; the builder
  // is not changed.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> encode() const;

  // `encode`, consuming the builder.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() &&;

  // Builders are equal when their schedules are: what they remember of encodings does not count.
  friend bool operator==(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b) {
    return a.tiles_ == b.tiles_;
  }

 private:
  // The words of one tile's program up to the end of one of its messages, and where each
  // message up to there ends.
  struct EncodingMemo {
    // The program's words up to the last checkpoint.
    std::vector<uint32_t> words;
    // One per message that encoded, in order; the encoding stopped at the message after the last.
    std::vector<EncodingCheckpoint> checkpoints;
    // The earliest cycle at which the tile's schedule has changed since the memo was brought up
    // to date; none while it is up to date.
    std::optional<uint32_t> changed_from;
    // Whether the whole program encoded when the memo was brought up to date.
    bool encodes = true;
  };

  // Brings the tile's memo up to date: drops the checkpoints at or after its first changed cycle
  // and encodes the schedule again from the last one left; with `needed_before`, only the
  // messages that end before that cycle.
  void refresh_memo(uint16_t tile, std::optional<uint32_t> needed_before = std::nullopt) const;
  // Records that the tile's schedule changes from `cycle` on.
  void note_change(uint16_t tile, uint32_t cycle);
  // The first cycle of the tile's schedule that placing the transfer at the offset changes on
  // touched tile `touched` (index 0 the source, then the receivers); none when the transfer
  // cannot be timed there.
  [[nodiscard]] std::optional<uint32_t> first_changed_cycle(const ResolvedTransfer& transfer,
                                                            std::size_t touched,
                                                            uint32_t schedule_offset) const;

  // The transfer's timing at the offset with the sender's part only, once every tile it names
  // is known; the receivers are added in order.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> sender_timing_at(
      const ResolvedTransfer& transfer, uint32_t schedule_offset) const;

  [[nodiscard]] std::expected<uint32_t, ExchangeError> earliest_transfer_offset_impl(
      const ResolvedTransfer& transfer, uint32_t requested, bool validate_encoding) const;

  // transfer_is_encodable_at, trying the touched tiles in order (the source, then the
  // receivers). `encodings` gets at least one entry per touched tile, and entry i the program of
  // touched tile i; its storage is reused from call to call. On failure `failed` is the index of
  // the tile that failed, entries before it hold the programs of the tiles that encoded, and
  // entry `failed` what its encoding wrote before the failure.
  [[nodiscard]] std::expected<void, ExchangeError> try_placement(
      const ResolvedTransfer& transfer, uint32_t schedule_offset,
      std::vector<std::vector<uint32_t>>& encodings, std::size_t& failed) const;

  // Places the transfer on a copy of one touched tile's schedule (index 0 the source, then the
  // receivers in order) and encodes the copy into the empty `words`: from the memo's last
  // checkpoint before the transfer's first changed cycle on, the words before it copied.
  [[nodiscard]] std::expected<void, ExchangeError> try_on_tile(const ResolvedTransfer& transfer,
                                                               std::size_t touched,
                                                               uint32_t schedule_offset,
                                                               std::vector<uint32_t>& words) const;

  // Storage the searches reuse: the trial encodings and the trial schedule of one tile.
  struct TrialScratch {
    std::vector<std::vector<uint32_t>> encodings;
    TileProgramSchedule trial;
  };

  std::vector<TileProgramSchedule> tiles_;
  mutable std::vector<EncodingMemo> memos_;
  mutable TrialScratch scratch_;
};

}  // namespace vyx::target
