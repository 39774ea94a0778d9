#pragma once

// Scheduling of one exchange phase: hazard edges between the phase's transfer pieces, a greedy
// list scheduler over them, and the placement of every piece in the target's phase program
// builder at the earliest cycle that the builder and the memory timing allow.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "vyx/codegen/exchange/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"
#include "vyx/target/exchange/phase_builder.h"
#include "vyx/target/exchange/transfer.h"
#include "vyx/target/memory.h"
#include "vyx/target/topology.h"

namespace vyx::codegen::exchange {

// One physical transfer piece of a phase.
struct PendingTransfer {
  target::PhysicalTransfer physical;
  // The logical source shard and the byte offset of the piece's first byte in its storage.
  low::LowShardId source_shard;
  uint32_t source_offset = 0;
  // The memory elements the piece reads at any of its source addresses, ascending, unique.
  std::vector<target::MemoryElement> source_elements;

  // Recomputes source_elements from every source address and the word count.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void debug_write(DebugOut& out, const PendingTransfer& transfer);

// Memory elements, ascending, each once: one or two for the short pieces that make up most of
// a large phase, kept without an allocation, since a phase records them for every receive.
using MemoryElementList = absl::InlinedVector<target::MemoryElement, 2>;

// The memory elements `words` words from `address` touch.
[[nodiscard]] MemoryElementList memory_elements_of(uint32_t address, uint32_t words);

// One timed send or receive of a tile.
struct ExchangeActivity {
  // The piece's index in the phase's transfer list after coalescing.
  uint32_t transfer = 0;
  package::ExchangeActivityKind kind = package::ExchangeActivityKind::Send;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
  // The first source address of a send, the destination address of a receive.
  uint32_t address = 0;
  uint32_t words = 0;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

void debug_write(DebugOut& out, const ExchangeActivity& activity);

// ---------------------------------------------------------------------------------------------
// Hazards

// (earlier piece, later piece): the later piece must not start before the earlier one ends.
using HazardEdge = std::pair<std::size_t, std::size_t>;

// The edges between pieces that read or write overlapping bytes of one tile where at least one
// of them writes, in piece-list order: write after write, read after write and write after
// read. Every edge goes from a lower to a higher index; every tile a piece names must be below
// `tile_count`. Sorted, each edge once.
[[nodiscard]] std::vector<HazardEdge> memory_dependencies(
    std::span<const PendingTransfer> transfers, uint16_t tile_count);

// ---------------------------------------------------------------------------------------------
// The greedy list scheduler

// The first cycle at which a tile may start its next send and its next receive.
struct TileAvailability {
  uint32_t send = 0;
  uint32_t receive = 0;

  friend bool operator==(const TileAvailability&, const TileAvailability&) = default;
};

// A ready piece in the scheduler's heap. Greater is scheduled first: the earliest start, then
// the busiest endpoints, more destinations, more items, the lower source tile, the lower index.
struct ReadyTransfer {
  uint32_t earliest_start = 0;
  uint64_t endpoint_pressure = 0;
  std::size_t fanout = 0;
  uint32_t words = 0;
  uint16_t source = 0;
  std::size_t index = 0;

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
  friend std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b);
};

// Hands out the pieces of one phase in a hazard-respecting order, each at the earliest cycle
// its predecessors and its tiles allow: the greatest ready piece as of now, by its
// ReadyTransfer. Borrows the pieces for its lifetime.
//
// A pick moves the cycles (and, when some piece multicasts, the pressure) of the tiles it
// touches, which changes the key of every ready piece on those tiles; a phase cut out of narrow
// columns has a hundred thousand pieces over a few hundred tiles, so no pick may look at them
// one by one. The ready pieces therefore wait in groups, one per list of tiles they touch
// (source, then destinations), whose pieces share their tiles' cycles and pressure and differ
// only in their hazards and their rank. A group starts when the later of its two sides is free
// (its source's send, or the receive of its list of destinations, the latest of theirs), so it
// waits on that side among the other groups bound by it: they all start when the side is free,
// so their order (pressure, then rank) does not change when the side moves on, and a pick moves
// only the two sides it uses. A group held back by its hazards beyond its tiles waits by its
// start instead. Every queue keeps lower bounds, checked when they come to the top: starts
// only grow and pressure only shrinks, so a key only grows, except when a piece becomes ready,
// which queues a lower bound.
class TransferScheduler {
 public:
  // Every piece without predecessors is ready at cycle 0.
  TransferScheduler(std::span<const PendingTransfer> transfers, uint16_t tile_count);
  // The same for some of a phase's pieces: pressure shrinks as pieces complete when
  // `phase_multicasts` (some piece of the whole phase multicasts), as it would for the phase.
  TransferScheduler(std::span<const PendingTransfer> transfers, uint16_t tile_count,
                    bool phase_multicasts);

  // The next piece and its start given the tiles' availability, which must be no earlier than
  // at any earlier call; nothing once every ready piece is handed out.
  [[nodiscard]] std::optional<std::pair<std::size_t, uint32_t>> next(
      std::span<const TileAvailability> availability);

  // Marks the piece done at `completion` and readies the pieces that waited only for it.
  void complete(std::size_t index, uint32_t completion);

  [[nodiscard]] bool is_complete() const { return completed_ == transfers_.size(); }

  // The items still to move through the tile (all of them unless some piece multicasts).
  [[nodiscard]] uint64_t word_pressure(uint16_t tile) const { return word_pressure_.at(tile); }

 private:
  // A piece's key packed into two words that order as its ReadyTransfer would, the smaller
  // first: the earliest start, the pressure inverted, then the piece's rank among the phase's
  // pieces by the fields that never change.
  struct QueuedKey {
    uint64_t start_and_high_pressure = 0;
    uint64_t low_pressure_and_rank = 0;

    friend auto operator<=>(const QueuedKey&, const QueuedKey&) = default;
  };

  // A ready piece waiting in its group: its rank, and what its start waits for besides its
  // tiles.
  struct GroupedPiece {
    uint32_t rank = 0;
    uint32_t dependency_ready = 0;
  };

  // The ready pieces of one group. They wait for the same tiles, so when the tiles are free
  // from some cycle on, every piece whose hazards have cleared by then starts then, and the one
  // of least rank of those is the front; only when there is none does a piece whose hazards
  // clear later lead, the earliest first. `cleared` and `waiting` hold the two kinds as of
  // `tiles_free`, the tiles' cycle at the last look: as that cycle only grows, a piece moves
  // from waiting to cleared at most once.
  struct PieceQueue {
    uint32_t tiles_free = 0;
    // Heaps with the least piece on top: by rank, and by the hazards' cycle, then rank. A phase
    // cut out of narrow columns has groups of one piece, kept without an allocation.
    absl::InlinedVector<GroupedPiece, 1> cleared;
    std::vector<GroupedPiece> waiting;

    [[nodiscard]] bool empty() const { return cleared.empty() && waiting.empty(); }
    void add(const GroupedPiece& piece);
    // Sorts the pieces anew for tiles free from `cycle` on, no earlier than at the last look.
    void free_tiles_at(uint32_t cycle);
    // The front's start and rank as of the last free_tiles_at; the queue must hold a piece.
    [[nodiscard]] std::pair<uint32_t, uint32_t> front() const;
    // Removes the piece front() names.
    void pop_front();
  };

  // The ready pieces that touch the same tiles, in the same order.
  struct TileListGroup {
    uint16_t source = 0;
    // The index of its destinations among the phase's lists of destinations.
    uint32_t destinations = 0;
    PieceQueue queue;
  };

  // What a group waits on: its source's send, or the receive of its list of destinations (the
  // latest of their receives), which every group sending to the same tiles shares.
  using Side = uint32_t;
  [[nodiscard]] Side send_side(uint16_t tile) const { return tile; }
  [[nodiscard]] Side receive_side(uint32_t destinations) const {
    return static_cast<Side>(word_pressure_.size()) + destinations;
  }
  [[nodiscard]] bool is_send_side(Side side) const { return side < word_pressure_.size(); }
  // The side's tile on a send side, its list of destinations on a receive side.
  [[nodiscard]] uint32_t own_of(Side side) const {
    return is_send_side(side) ? side : side - static_cast<Side>(word_pressure_.size());
  }
  // The other side of a group waiting on `side` that names `beside`.
  [[nodiscard]] Side other_side(Side side, uint32_t beside) const {
    return is_send_side(side) ? receive_side(beside) : send_side(static_cast<uint16_t>(beside));
  }
  // The cycle from which the side is free.
  [[nodiscard]] uint32_t cycle_of(Side side, std::span<const TileAvailability> availability) const;
  // The pressure of the side's tiles.
  [[nodiscard]] uint64_t pressure_of(Side side) const;
  // Whether a group waits on `side` rather than on its other side: the source's send binds on a
  // tie.
  [[nodiscard]] bool binds(Side side, uint32_t cycle, uint32_t other_cycle) const {
    return is_send_side(side) ? cycle >= other_cycle : cycle > other_cycle;
  }

  // A group's front as of now.
  struct GroupFront {
    uint32_t start = 0;
    // The pressure of its source, and that of its destinations.
    uint64_t source_pressure = 0;
    uint64_t destination_pressure = 0;
    uint32_t rank = 0;
    // The side whose cycle the start is, when the tiles (not the hazards) hold the front back.
    std::optional<Side> binding;
    // The earliest cycle a piece still held back by its hazards clears them, if any is.
    std::optional<uint32_t> next_clearing;

    [[nodiscard]] uint64_t pressure() const;
    // The pressure of the tiles beside a side's own: what orders the groups waiting on it.
    [[nodiscard]] uint64_t pressure_beside(bool send_side) const {
      return send_side ? destination_pressure : source_pressure;
    }
  };

  // A group waiting on a side, keyed by its front as of when it was queued, but for the start,
  // which is the side's, and the pressure of the side's own tiles, which every group there
  // shares. It names the group's other side, so that whether the group still waits here, and
  // with what pressure, is seen without a look at the group.
  struct SideEntry {
    // The pressure of the other side's tiles.
    uint64_t pressure = 0;
    uint32_t rank = 0;
    uint32_t group = 0;
    uint32_t version = 0;
    // The group's source tile on a receive side, its list of destinations on a send side.
    uint32_t beside = 0;
  };

  // The groups waiting on one side: a heap, the greatest on top, and those that came since the
  // side was last looked at, in no order. A group often moves on before its side is looked at
  // (a busy source's groups go back and forth between its send and their receives), so it is
  // sorted in only once its side is looked at.
  struct SideQueue {
    std::vector<SideEntry> heap;
    std::vector<SideEntry> arrivals;
  };

  // A lower bound of a group's key: its front held back by hazards, or a group to look at
  // again once nothing ready can start before.
  struct HeldEntry {
    QueuedKey key;
    uint32_t group = 0;
    uint32_t version = 0;

    friend auto operator<=>(const HeldEntry&, const HeldEntry&) = default;
  };

  // A side's front as of when it was queued.
  struct SideKey {
    QueuedKey key;
    Side side = 0;

    friend auto operator<=>(const SideKey&, const SideKey&) = default;
  };

  // Ranks the pieces by the fields of their ReadyTransfer that never change.
  void rank_by_fixed_fields();
  // Groups the pieces by the tiles they touch.
  void group_by_tile_lists();
  // Queues the piece in its group, and the group to be looked at again.
  void push_ready(std::size_t index);
  [[nodiscard]] static QueuedKey packed_key(uint32_t earliest_start, uint64_t pressure,
                                            uint32_t rank);
  [[nodiscard]] static uint32_t start_of(const QueuedKey& key) {
    return static_cast<uint32_t>(key.start_and_high_pressure >> 32);
  }
  // The sum of the pressure of a list of destinations' tiles.
  [[nodiscard]] uint64_t destination_pressure(uint32_t destinations) const;
  // The group's front as of now; its queue must hold a piece. Every change of its front other
  // than by its tiles' cycles (a piece taken or made ready) queues the group afresh, and a
  // piece held back by hazards queues a look for when they clear, so that a group waiting on a
  // side keeps the front it was queued with.
  [[nodiscard]] GroupFront group_front(uint32_t group,
                                       std::span<const TileAvailability> availability);
  // Looks at the group as of now and queues it afresh, its older entries passed over.
  void requeue_group(uint32_t group, std::span<const TileAvailability> availability);
  // The key of the greatest piece of the groups waiting on a side as of now and its group, if
  // any waits there.
  [[nodiscard]] std::optional<std::pair<QueuedKey, uint32_t>> side_front(
      Side side, std::span<const TileAvailability> availability);
  // Queues a side's front key unless a lower one is queued.
  void queue_side(Side side, const QueuedKey& key);
  // Puts a group on a side, its key as of now being `key`.
  void arrive(Side side, const SideEntry& entry, const QueuedKey& key);
  // Takes the front piece of the group, of rank `rank`, starting at `start`, and queues the
  // group to be looked at again.
  std::pair<std::size_t, uint32_t> take_front(uint32_t group, uint32_t rank, uint32_t start);

  std::span<const PendingTransfer> transfers_;
  std::vector<uint64_t> word_pressure_;
  bool dynamic_word_pressure_ = false;
  std::vector<std::vector<std::size_t>> dependents_;
  std::vector<std::size_t> indegrees_;
  std::vector<uint32_t> dependency_ready_;
  // Each piece's rank, and the piece of each rank.
  std::vector<uint32_t> rank_;
  std::vector<uint32_t> ranked_;
  std::vector<TileListGroup> groups_;
  // Every entry of a group carries the version it was made at; once the group is queued afresh,
  // the older ones are passed over. Apart from the groups, so that passing over costs little.
  std::vector<uint32_t> versions_;
  // The phase's distinct lists of destination tiles.
  std::vector<std::vector<uint16_t>> destination_lists_;
  // The group of each piece.
  std::vector<uint32_t> group_of_;
  // Per side (every tile's send, then every list's receive), the groups waiting on it.
  std::vector<SideQueue> sides_;
  // Each side's front as of when it was queued (no greater than its front as of now), an entry
  // whose side has since queued another being passed over.
  std::priority_queue<SideKey, std::vector<SideKey>, std::greater<>> ready_sides_;
  std::vector<std::optional<QueuedKey>> side_queued_;
  std::priority_queue<HeldEntry, std::vector<HeldEntry>, std::greater<>> held_;
  std::size_t completed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Placement of the pieces in the phase program builder

// A window of cycles during which a tile reads or writes the memory elements listed.
struct MemoryAccess {
  uint32_t start = 0;
  uint32_t end = 0;
  MemoryElementList elements;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

// The accesses of one kind placed on a tile, in placement order, and the windows they overlap.
// A tile's sends (and its receives) are placed one after another in time, so their starts
// mostly ascend and the accesses a new window overlaps are the last few: the search bisects the
// starts and walks back only while some access so far still ends inside the window. Accesses
// placed out of order are searched one by one; the answer is the same.
class AccessLog {
 public:
  void reserve(std::size_t count);
  void add(MemoryAccess access);

  // Calls `visit` with every access whose window overlaps [start, end), in no fixed order.
  template <class Visit>
  void for_each_overlapping(uint32_t start, uint32_t end, Visit&& visit) const {
    if (!ascending_) {
      for (const MemoryAccess& access : accesses_) {
        if (access.start < end && start < access.end)
          visit(access);
      }
      return;
    }
    // Every access past `last` starts at or after `end`; walking back, once no access up to
    // here ends after `start`, none before can overlap either.
    std::size_t last = first_starting_at_or_after(end);
    while (last-- > 0 && latest_end_[last] > start) {
      const MemoryAccess& access = accesses_[last];
      if (start < access.end)
        visit(access);
    }
  }

  [[nodiscard]] const std::vector<MemoryAccess>& accesses() const { return accesses_; }

  friend bool operator==(const AccessLog& a, const AccessLog& b) {
    return a.accesses_ == b.accesses_;
  }

 private:
  [[nodiscard]] std::size_t first_starting_at_or_after(uint32_t cycle) const;

  std::vector<MemoryAccess> accesses_;
  // The latest end among the accesses up to each one.
  std::vector<uint32_t> latest_end_;
  bool ascending_ = true;
};

// The sends and receives already placed on one tile.
struct TileMemorySchedule {
  AccessLog sends;
  AccessLog receives;

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

// (source shard, byte offset of the send's first byte in it).
using ScheduledSend = std::pair<low::LowShardId, uint32_t>;

// One scheduling pass over a phase's pieces.
struct MaterializedSchedule {
  target::PhaseProgramBuilder builder;
  // Whether every placement proves that the touched tiles still encode.
  bool validate_encoding = false;
  std::vector<TileAvailability> tile_availability;
  std::vector<TileMemorySchedule> memory_accesses;
  std::vector<std::vector<ExchangeActivity>> activities;
  // Per tile, the sends placed on it in placement order (which is their order in its row).
  std::vector<std::vector<ScheduledSend>> scheduled_sends;
  // The encoded builder when a trial finish already encoded it; encoding it again would give
  // the same programs.
  std::optional<target::PhasePrograms> finished;

  MaterializedSchedule(uint16_t tile_count, bool validate_encoding);

  // Makes room in every tile's lists for the sends and receives the pieces will place there, so
  // that they do not grow step by step.
  void reserve_for(std::span<const PendingTransfer> transfers);

  // Places piece `index` no earlier than `dependency_ready` and returns its completion cycle.
  [[nodiscard]] Result<uint32_t, ExchangeLoweringError> append(
      const target::Topology& topology, std::span<const PendingTransfer> transfers,
      std::span<const std::optional<uint32_t>> incoming_bases, std::size_t index,
      uint32_t dependency_ready);
};

// The offset at or after `offset` by which the transfer, with `timing` at `offset`, no longer
// sends from memory elements a placed receive is writing meanwhile, nor receives into elements
// a placed send is reading meanwhile. `receiver_windows` are the receivers' (payload start,
// horizon), in destination order.
[[nodiscard]] Result<uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const target::PhysicalTransfer& transfer,
    std::span<const target::MemoryElement> source_elements,
    const target::PhaseTransferTiming& timing,
    std::span<const std::pair<uint32_t, uint32_t>> receiver_windows, uint32_t offset);

// What a scheduling pass hears from the rule that runs it.
struct PassSignals {
  // Called (at most once) by a pass without encoding trials that finds a tile whose program no
  // longer encodes part way: a hint that the pass with trials will be needed.
  std::function<void()> unencodable;
  // Once set, the pass's result is no longer wanted: it may stop early and return what it has.
  const std::atomic<bool>* abandoned = nullptr;
};

// Whether some piece goes to more than one tile.
[[nodiscard]] bool any_multicast(std::span<const PendingTransfer> transfers);

// One scheduling pass; with `validate_encoding` every placement also proves the rows encode.
[[nodiscard]] Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    bool validate_encoding, const PassSignals& signals = {});

// The same pass over some of a phase's pieces, as the phase's pass would place them: pressure
// shrinks as pieces complete when `phase_multicasts`.
[[nodiscard]] Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_part(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    bool validate_encoding, const PassSignals& signals, bool phase_multicasts);

// The phase's schedule: a fast pass without encoding trials, redone with them only when the
// finished rows need a SENDPICP at a misaligned position.
[[nodiscard]] Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count);

using SchedulingPass = std::function<Result<MaterializedSchedule, ExchangeLoweringError>(
    bool validate_encoding, const PassSignals& signals)>;

// The retry rule of materialize_greedy_schedule over any pass: the unvalidated pass, finished on
// a trial copy; the validated pass when that finish refuses a misaligned SENDPICP, any other
// finish error as Exchange. When the unvalidated pass signals a tile that no longer encodes, the
// validated pass starts at once beside it (on another thread when there is one) and is
// abandoned if the finish does not need it: the result is the same either way, only sooner.
[[nodiscard]] Result<MaterializedSchedule, ExchangeLoweringError> schedule_with_encoding_retry(
    const SchedulingPass& pass);

}  // namespace vyx::codegen::exchange
