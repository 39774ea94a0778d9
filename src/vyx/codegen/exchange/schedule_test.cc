#include "vyx/codegen/exchange/schedule.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/target/exchange/receive.h"
#include "vyx/target/instruction.h"
#include "vyx/target/topology.h"

namespace vyx::codegen::exchange {
namespace {

using package::ExchangeActivityKind;

// A piece of `words` words from `address` on the source tile to the destinations.
PendingTransfer scheduled_piece(uint16_t source, uint32_t address,
                                std::vector<target::TransferEndpoint> destinations,
                                uint32_t words) {
  PendingTransfer piece;
  piece.physical = {
      source, {address}, std::move(destinations), words, target::TransferWidth::Word32};
  piece.source_shard = low::LowShardId{source};
  piece.refresh_source_elements();
  return piece;
}

TEST(ExchangeHazardTest, OverlappingWritesAreOrderedAfterEveryEarlierAccess) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pieces;
    std::vector<HazardEdge> edges;
  };
  const std::vector<Case> cases = {
      {"write after write",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(2, 0x60000, {{1, 0x1010}}, 8)},
       {{0, 1}}},
      {"read after write",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(1, 0x101C, {{2, 0x60000}}, 8)},
       {{0, 1}}},
      {"write after read",
       {scheduled_piece(1, 0x1000, {{2, 0x60000}}, 8),
        scheduled_piece(0, 0x60000, {{1, 0x101C}}, 8)},
       {{0, 1}}},
      {"reads only",
       {scheduled_piece(1, 0x1000, {{0, 0x60000}}, 8),
        scheduled_piece(1, 0x1000, {{2, 0x60000}}, 8)},
       {}},
      {"adjacent bytes",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(2, 0x60000, {{1, 0x1020}}, 8)},
       {}},
      {"own source tile as destination", {scheduled_piece(1, 0x1000, {{1, 0x1000}}, 8)}, {}},
      {"own tile, then a reader",
       {scheduled_piece(1, 0x1000, {{1, 0x1000}}, 8),
        scheduled_piece(1, 0x1000, {{2, 0x60000}}, 8)},
       {{0, 1}}},
      {"write, read, write",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(1, 0x1000, {{2, 0x60000}}, 8),
        scheduled_piece(2, 0x61000, {{1, 0x1000}}, 8)},
       {{0, 1}, {0, 2}, {1, 2}}},
      {"a read after two readers",
       {scheduled_piece(1, 0x1000, {{0, 0x60000}}, 8),
        scheduled_piece(1, 0x1000, {{2, 0x60000}}, 8),
        scheduled_piece(0, 0x61000, {{1, 0x1000}}, 8)},
       {{0, 2}, {1, 2}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(memory_dependencies(c.pieces, 3), c.edges) << c.name;
}

// Tiles are swept side by side: a random multicast phase over many tiles and a few addresses
// (so that most pieces have hazards) gives the same edges on one thread and on eight, each edge
// once and in order.
TEST(ExchangeHazardTest, EdgesAreTheSameOnOneThreadAndOnEight) {
  Rng rng(seed_from_word("hazards"));
  constexpr uint16_t kTiles = 40;
  std::vector<PendingTransfer> pieces;
  for (int i = 0; i < 600; ++i) {
    std::vector<target::TransferEndpoint> destinations;
    for (std::size_t d = rng.inclusive<std::size_t>(1, 4); d > 0; --d) {
      destinations.push_back({rng.inclusive<uint16_t>(0, kTiles - 1),
                              0x40000 + 0x40 * rng.inclusive<uint32_t>(0, 15)});
    }
    pieces.push_back(scheduled_piece(rng.inclusive<uint16_t>(0, kTiles - 1),
                                     0x40000 + 0x40 * rng.inclusive<uint32_t>(0, 15),
                                     std::move(destinations), rng.inclusive<uint32_t>(1, 40)));
  }
  std::vector<std::vector<HazardEdge>> edges;
  for (const int threads : {1, 8}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    edges.push_back(memory_dependencies(pieces, kTiles));
  }
  EXPECT_GT(edges[0].size(), 600u);
  EXPECT_TRUE(std::ranges::is_sorted(edges[0]));
  EXPECT_EQ(std::ranges::adjacent_find(edges[0]), edges[0].end());
  EXPECT_EQ(edges[0], edges[1]);
}

// Greater goes first: earliest start, then pressure, destinations, words, lower source tile,
// lower index.
TEST(ExchangeSchedulerTest, ReadyPiecesGoByStartPressureFanoutWordsSourceAndIndex) {
  const ReadyTransfer base{.earliest_start = 10,
                           .endpoint_pressure = 100,
                           .fanout = 2,
                           .words = 50,
                           .source = 3,
                           .index = 7};
  struct Case {
    const char* name;
    ReadyTransfer first;
  };
  const auto with = [&](auto change) {
    ReadyTransfer entry = base;
    change(entry);
    return entry;
  };
  const std::vector<Case> cases = {
      {"earlier start despite everything else",
       {.earliest_start = 9,
        .endpoint_pressure = 0,
        .fanout = 0,
        .words = 0,
        .source = 9,
        .index = 9}},
      {"more pressure", with([](ReadyTransfer& e) { e.endpoint_pressure = 101, e.fanout = 1; })},
      {"more destinations", with([](ReadyTransfer& e) { e.fanout = 3, e.words = 1; })},
      {"more words", with([](ReadyTransfer& e) { e.words = 51, e.source = 9; })},
      {"lower source tile", with([](ReadyTransfer& e) { e.source = 2, e.index = 9; })},
      {"lower index", with([](ReadyTransfer& e) { e.index = 6; })},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.first, base) << c.name;
    EXPECT_LT(base, c.first) << c.name;
  }
  EXPECT_EQ(base <=> base, std::strong_ordering::equal);
}

// The scheduler's order the plain way: at every call, every ready piece's ReadyTransfer as of
// now, the greatest first.
class ReferenceScheduler {
 public:
  ReferenceScheduler(const std::vector<PendingTransfer>& pieces, uint16_t tiles)
      : pieces_(pieces),
        pressure_(tiles, 0),
        dependents_(pieces.size()),
        indegrees_(pieces.size(), 0),
        ready_at_(pieces.size(), 0) {
    for (const PendingTransfer& piece : pieces) {
      pressure_[piece.physical.source] += piece.physical.words;
      for (const target::TransferEndpoint& destination : piece.physical.destinations)
        pressure_[destination.tile] += piece.physical.words;
      multicast_ = multicast_ || piece.physical.destinations.size() > 1;
    }
    for (const auto& [earlier, later] : memory_dependencies(pieces, tiles)) {
      dependents_[earlier].push_back(later);
      ++indegrees_[later];
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (indegrees_[i] == 0)
        ready_.push_back(i);
    }
  }

  std::optional<std::pair<std::size_t, uint32_t>> next(
      std::span<const TileAvailability> availability) {
    std::optional<ReadyTransfer> best;
    for (const std::size_t index : ready_) {
      const ReadyTransfer now = as_of_now(index, availability);
      if (!best || now > *best)
        best = now;
    }
    if (!best)
      return std::nullopt;
    std::erase(ready_, best->index);
    return std::pair{best->index, best->earliest_start};
  }

  void complete(std::size_t index, uint32_t completion) {
    const target::PhysicalTransfer& physical = pieces_[index].physical;
    if (multicast_) {
      pressure_[physical.source] -= physical.words;
      for (const target::TransferEndpoint& destination : physical.destinations)
        pressure_[destination.tile] -= physical.words;
    }
    for (const std::size_t dependent : dependents_[index]) {
      ready_at_[dependent] = std::max(ready_at_[dependent], completion);
      if (--indegrees_[dependent] == 0)
        ready_.push_back(dependent);
    }
  }

  [[nodiscard]] bool is_complete() const { return ready_.empty(); }

 private:
  ReadyTransfer as_of_now(std::size_t index, std::span<const TileAvailability> availability) const {
    const target::PhysicalTransfer& physical = pieces_[index].physical;
    uint32_t start = std::max(ready_at_[index], availability[physical.source].send);
    uint64_t pressure = pressure_[physical.source];
    for (const target::TransferEndpoint& destination : physical.destinations) {
      start = std::max(start, availability[destination.tile].receive);
      pressure += pressure_[destination.tile];
    }
    return ReadyTransfer{.earliest_start = start,
                         .endpoint_pressure = pressure,
                         .fanout = physical.destinations.size(),
                         .words = physical.words,
                         .source = physical.source,
                         .index = index};
  }

  const std::vector<PendingTransfer>& pieces_;
  std::vector<uint64_t> pressure_;
  bool multicast_ = false;
  std::vector<std::vector<std::size_t>> dependents_;
  std::vector<std::size_t> indegrees_;
  std::vector<uint32_t> ready_at_;
  std::vector<std::size_t> ready_;
};

// Drives a scheduler with every piece ending `words` cycles after its start.
template <class Scheduler>
std::vector<std::pair<std::size_t, uint32_t>> drive(const std::vector<PendingTransfer>& pieces,
                                                    uint16_t tiles) {
  Scheduler scheduler(pieces, tiles);
  std::vector<TileAvailability> availability(tiles);
  std::vector<std::pair<std::size_t, uint32_t>> order;
  while (const auto chosen = scheduler.next(availability)) {
    const auto [index, start] = *chosen;
    order.push_back(*chosen);
    const uint32_t end = start + pieces[index].physical.words;
    availability[pieces[index].physical.source].send = end;
    for (const target::TransferEndpoint& destination : pieces[index].physical.destinations)
      availability[destination.tile].receive = end;
    scheduler.complete(index, end);
  }
  EXPECT_TRUE(scheduler.is_complete());
  return order;
}

// The starts of the accesses overlapping [start, end), sorted: what a search one by one finds.
std::vector<uint32_t> overlapping_starts(const AccessLog& log, uint32_t start, uint32_t end) {
  std::vector<uint32_t> starts;
  log.for_each_overlapping(start, end,
                           [&](const MemoryAccess& access) { starts.push_back(access.start); });
  std::ranges::sort(starts);
  return starts;
}

TEST(AccessLogTest, FindsTheAccessesAWindowOverlaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> accesses;
    uint32_t start;
    uint32_t end;
    std::vector<uint32_t> starts;
  };
  const std::vector<Case> cases = {
      {"none placed", {}, 0, 100, {}},
      {"windows that only touch do not overlap", {{0, 10}, {10, 20}, {20, 30}}, 10, 20, {10}},
      // An early access that ends late is found past later ones that do not reach the window.
      {"a long early window", {{0, 100}, {10, 12}, {20, 22}, {30, 32}}, 50, 60, {0}},
      {"equal starts", {{5, 8}, {5, 40}, {5, 6}}, 7, 9, {5, 5}},
      {"out of placement order", {{30, 40}, {0, 50}, {10, 12}}, 11, 35, {0, 10, 30}},
      {"a window before every access", {{10, 20}, {30, 40}}, 0, 10, {}},
  };
  for (const Case& c : cases) {
    AccessLog log;
    for (const auto& [start, end] : c.accesses)
      log.add(MemoryAccess{start, end, {}});
    EXPECT_EQ(overlapping_starts(log, c.start, c.end), c.starts) << c.name;
  }
}

// On random logs, mostly in placement order and sometimes not, the search finds what a look at
// every access finds.
TEST(AccessLogTest, FindsWhatALookAtEveryAccessFinds) {
  Rng rng(seed_from_word("accesses"));
  for (int c = 0; c < 200; ++c) {
    AccessLog log;
    uint32_t start = 0;
    const bool shuffled = c % 4 == 0;
    for (int k = rng.inclusive<int>(0, 40); k > 0; --k) {
      start = shuffled ? rng.inclusive<uint32_t>(0, 400) : start + rng.inclusive<uint32_t>(0, 10);
      log.add(MemoryAccess{start, start + rng.inclusive<uint32_t>(1, 60), {}});
    }
    const uint32_t window = rng.inclusive<uint32_t>(0, 420);
    const uint32_t end = window + rng.inclusive<uint32_t>(1, 30);
    std::vector<uint32_t> expected;
    for (const MemoryAccess& access : log.accesses()) {
      if (access.start < end && window < access.end)
        expected.push_back(access.start);
    }
    std::ranges::sort(expected);
    EXPECT_EQ(overlapping_starts(log, window, end), expected) << "case " << c;
  }
}

// Random phases of pieces that contend for a few tiles and a few addresses (so that pieces go
// stale in the queue and wait for hazards), point to point or multicast (so that pressure
// shrinks as pieces complete): the scheduler hands them out exactly as a look at every ready
// piece does.
TEST(ExchangeSchedulerTest, HandsOutPiecesAsALookAtEveryReadyPieceDoes) {
  Rng rng(seed_from_word("queue"));
  constexpr uint16_t kTiles = 6;
  for (const bool multicast : {false, true}) {
    for (int c = 0; c < 40; ++c) {
      std::vector<PendingTransfer> pieces;
      const std::size_t count = rng.inclusive<std::size_t>(1, 120);
      for (std::size_t i = 0; i < count; ++i) {
        const auto source = rng.inclusive<uint16_t>(0, kTiles - 1);
        std::vector<target::TransferEndpoint> destinations;
        const std::size_t fanout = multicast ? rng.inclusive<std::size_t>(1, 3) : 1;
        for (std::size_t d = 0; d < fanout; ++d) {
          destinations.push_back({rng.inclusive<uint16_t>(0, kTiles - 1),
                                  0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 7)});
        }
        pieces.push_back(scheduled_piece(source, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 7),
                                         std::move(destinations), rng.inclusive<uint32_t>(1, 20)));
      }
      EXPECT_EQ(drive<TransferScheduler>(pieces, kTiles), drive<ReferenceScheduler>(pieces, kTiles))
          << (multicast ? "multicast" : "point to point") << " case " << c;
    }
  }
}

// Random phases where a few tiles send hundreds of point-to-point pieces each, to many
// destinations or to none, over a few addresses (so that hazards hold pieces back for different
// cycles while their tiles are free): a sending tile's pieces wait in large groups, split by
// destination, and the scheduler still hands them out exactly as a look at every ready piece
// does.
TEST(ExchangeSchedulerTest, HandsOutLargeGroupsAsALookAtEveryReadyPieceDoes) {
  Rng rng(seed_from_word("groups"));
  constexpr uint16_t kTiles = 16;
  for (int c = 0; c < 30; ++c) {
    std::vector<PendingTransfer> pieces;
    const auto senders = rng.inclusive<uint16_t>(1, 3);
    const std::size_t count = rng.inclusive<std::size_t>(50, 400);
    for (std::size_t i = 0; i < count; ++i) {
      const auto source = rng.inclusive<uint16_t>(0, senders - 1);
      std::vector<target::TransferEndpoint> destinations;
      if (rng.inclusive<int>(0, 7) != 0) {
        destinations.push_back({rng.inclusive<uint16_t>(0, kTiles - 1),
                                0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 11)});
      }
      pieces.push_back(scheduled_piece(source, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 11),
                                       std::move(destinations), rng.inclusive<uint32_t>(1, 20)));
    }
    EXPECT_EQ(drive<TransferScheduler>(pieces, kTiles), drive<ReferenceScheduler>(pieces, kTiles))
        << "case " << c;
  }
}

// Random phases where a few tiles send hundreds of pieces each to one of a few lists of
// destination tiles, as a conversion cut into a transfer per element multicasts each element to
// the tiles that read it, over a few addresses: the pieces wait in large groups by the tiles
// they touch, their pressure shrinking as pieces complete, and the scheduler hands them out
// exactly as a look at every ready piece does.
TEST(ExchangeSchedulerTest, HandsOutLargeMulticastGroupsAsALookAtEveryReadyPieceDoes) {
  Rng rng(seed_from_word("mgroups"));
  constexpr uint16_t kTiles = 8;
  for (int c = 0; c < 20; ++c) {
    const auto senders = rng.inclusive<uint16_t>(1, 3);
    std::vector<std::vector<uint16_t>> tile_lists(rng.inclusive<std::size_t>(1, 3));
    for (std::vector<uint16_t>& tiles : tile_lists) {
      for (std::size_t d = rng.inclusive<std::size_t>(1, 4); d > 0; --d)
        tiles.push_back(rng.inclusive<uint16_t>(0, kTiles - 1));
    }
    std::vector<PendingTransfer> pieces;
    const std::size_t count = rng.inclusive<std::size_t>(50, 400);
    for (std::size_t i = 0; i < count; ++i) {
      const auto source = rng.inclusive<uint16_t>(0, senders - 1);
      std::vector<target::TransferEndpoint> destinations;
      for (const uint16_t tile : tile_lists[rng.inclusive<std::size_t>(0, tile_lists.size() - 1)]) {
        destinations.push_back({tile, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 11)});
      }
      pieces.push_back(scheduled_piece(source, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 11),
                                       std::move(destinations), rng.inclusive<uint32_t>(1, 20)));
    }
    EXPECT_EQ(drive<TransferScheduler>(pieces, kTiles), drive<ReferenceScheduler>(pieces, kTiles))
        << "case " << c;
  }
}

// Random phases shaped as a conversion out of narrow columns: many tiles each send a few short
// pieces to each of many lists of tiles (one tile, or several when multicast), so that many
// sources wait for the same busy destinations, the pressure under their queued pieces shrinks
// as other sources' pieces complete, and hazards over a few addresses hold some pieces back:
// the scheduler hands them out exactly as a look at every ready piece does.
TEST(ExchangeSchedulerTest, HandsOutManySourcesToManyTileListsAsALookAtEveryReadyPieceDoes) {
  Rng rng(seed_from_word("columns"));
  constexpr uint16_t kTiles = 40;
  for (const bool multicast : {false, true}) {
    for (int c = 0; c < 12; ++c) {
      const auto senders = rng.inclusive<uint16_t>(8, 30);
      std::vector<std::vector<uint16_t>> tile_lists(rng.inclusive<std::size_t>(20, 60));
      for (std::vector<uint16_t>& tiles : tile_lists) {
        for (std::size_t d = multicast ? rng.inclusive<std::size_t>(2, 4) : 1; d > 0; --d)
          tiles.push_back(rng.inclusive<uint16_t>(0, kTiles - 1));
      }
      std::vector<PendingTransfer> pieces;
      const std::size_t count = rng.inclusive<std::size_t>(200, 600);
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<target::TransferEndpoint> destinations;
        for (const uint16_t tile :
             tile_lists[rng.inclusive<std::size_t>(0, tile_lists.size() - 1)]) {
          destinations.push_back({tile, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 23)});
        }
        pieces.push_back(scheduled_piece(rng.inclusive<uint16_t>(0, senders - 1),
                                         0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 23),
                                         std::move(destinations), rng.inclusive<uint32_t>(1, 6)));
      }
      EXPECT_EQ(drive<TransferScheduler>(pieces, kTiles), drive<ReferenceScheduler>(pieces, kTiles))
          << (multicast ? "multicast" : "point to point") << " case " << c;
    }
  }
}

TEST(ExchangeSchedulerTest, PiecesWaitForTheirTilesAndTheirHazards) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pieces;
    std::vector<std::pair<std::size_t, uint32_t>> order;
  };
  const std::vector<Case> cases = {
      // Tile 0 carries 12 words, tile 1 8, tile 2 4: piece 0 goes first, piece 1 after it.
      {"one sender",
       {scheduled_piece(0, 0x60000, {{2, 0x1000}}, 4),
        scheduled_piece(0, 0x61000, {{1, 0x1000}}, 8)},
       {{1, 0}, {0, 8}}},
      // Equal pressure, destinations and words: the lower source tile, then the lower index.
      {"ties",
       {scheduled_piece(3, 0x60000, {{2, 0x1000}}, 4),
        scheduled_piece(1, 0x60000, {{0, 0x1000}}, 4)},
       {{1, 0}, {0, 0}}},
      {"hazard",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(2, 0x60000, {{1, 0x1000}}, 4),
        scheduled_piece(3, 0x60000, {{2, 0x1000}}, 4)},
       {{0, 0}, {2, 0}, {1, 8}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drive<TransferScheduler>(c.pieces, 4), c.order) << c.name;
}

TEST(ExchangeSchedulerTest, PressureShrinksOnlyWhenSomePieceMulticasts) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pieces;
    uint64_t before;
    uint64_t after;
  };
  const std::vector<Case> cases = {
      {"point to point",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}}, 8),
        scheduled_piece(2, 0x60000, {{1, 0x2000}}, 4)},
       12,
       12},
      {"one multicast",
       {scheduled_piece(0, 0x60000, {{1, 0x1000}, {3, 0x1000}}, 8),
        scheduled_piece(2, 0x60000, {{1, 0x2000}}, 4)},
       12,
       4},
  };
  for (const Case& c : cases) {
    TransferScheduler scheduler(c.pieces, 4);
    EXPECT_EQ(scheduler.word_pressure(1), c.before) << c.name;
    std::vector<TileAvailability> availability(4);
    const auto first = scheduler.next(availability);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 0u) << c.name;
    scheduler.complete(0, 8);
    EXPECT_EQ(scheduler.word_pressure(1), c.after) << c.name;
  }
}

const ExchangeActivity& activity_of(const MaterializedSchedule& schedule, uint16_t tile,
                                    ExchangeActivityKind kind, uint32_t transfer) {
  for (const ExchangeActivity& activity : schedule.activities.at(tile)) {
    if (activity.kind == kind && activity.transfer == transfer)
      return activity;
  }
  ADD_FAILURE() << "no activity of transfer " << transfer << " on tile " << tile;
  static const ExchangeActivity none{};
  return none;
}

// On tile 1 one piece receives into 0x10000 and another sends from `address`: in the same
// 16 KiB memory element the later one waits until the earlier one has finished there.
TEST(ExchangeMemorySafetyTest, SendsAndReceivesOfOneElementDoNotOverlap) {
  const target::Topology topology = *target::Topology::r810().prefix(3);
  const std::vector<std::optional<uint32_t>> no_bases(3);
  struct Case {
    const char* name;
    uint32_t address;
    bool delayed;
  };
  for (const Case& c :
       {Case{"same element", 0x10800, true}, Case{"next element", 0x14800, false}}) {
    // Both carry 300 words through tile 1; tile 0 is the lower source, so its piece goes first.
    const std::vector<PendingTransfer> receive_first = {
        scheduled_piece(0, 0x60000, {{1, 0x10000}}, 100),
        scheduled_piece(1, c.address, {{2, 0x60000}}, 100)};
    const auto a = materialize_greedy_schedule(topology, receive_first, no_bases, 3);
    ASSERT_TRUE(a) << debug_text(a.error());
    const ExchangeActivity& receive = activity_of(*a, 1, ExchangeActivityKind::Receive, 0);
    const ExchangeActivity& send = activity_of(*a, 1, ExchangeActivityKind::Send, 1);
    EXPECT_EQ(send.start_cycle >= receive.end_cycle, c.delayed)
        << c.name << ": " << debug_text(a->activities);

    // The sending piece carries more words, so it goes first and the receive waits.
    const std::vector<PendingTransfer> send_first = {
        scheduled_piece(1, c.address, {{2, 0x60000}}, 120),
        scheduled_piece(0, 0x60000, {{1, 0x10000}}, 100)};
    const auto b = materialize_greedy_schedule(topology, send_first, no_bases, 3);
    ASSERT_TRUE(b) << debug_text(b.error());
    const ExchangeActivity& first_send = activity_of(*b, 1, ExchangeActivityKind::Send, 0);
    const ExchangeActivity& later_receive = activity_of(*b, 1, ExchangeActivityKind::Receive, 1);
    EXPECT_EQ(later_receive.start_cycle >= first_send.end_cycle, c.delayed)
        << c.name << ": " << debug_text(b->activities);
  }
}

// A builder of 11 tiles whose tile 2 no longer encodes: its control pair is misaligned.
target::PhaseProgramBuilder misaligned_builder() {
  const target::Topology topology = *target::Topology::r810().prefix(11);
  target::PhaseProgramBuilder builder(11);
  const auto point = [&](uint16_t source, uint16_t receiver, uint32_t words) {
    const uint32_t base = 0x60000 + 0x10 * receiver;
    const target::PhysicalTransfer transfer{
        source, {0x40000}, {{receiver, base}}, words, target::TransferWidth::Word32};
    return *transfer.resolve(topology, base);
  };
  const auto first = point(7, 2, 1);
  EXPECT_TRUE(builder.append_transfer_at(first, *builder.earliest_transfer_offset(first, 0)));
  EXPECT_TRUE(builder.append_transfer_at(point(5, 1, 58), 128));
  EXPECT_TRUE(builder.append_transfer_at(point(0, 2, 54), 1));
  return builder;
}

// Only a misaligned SENDPICP in the trial finish sends the phase through the validated pass. A
// fast pass that hints at a tile that no longer encodes starts the validated pass beside it, once;
// the result is the one the rule gives without the hint, at one thread or at eight.
TEST(ExchangeScheduleRetryTest, OnlyTheAlignmentRefusalIsRescheduledWithValidation) {
  const auto builder_of = [](target::PhaseProgramBuilder builder) {
    MaterializedSchedule schedule(builder.tile_states().size(), false);
    schedule.builder = std::move(builder);
    return schedule;
  };
  target::PhaseProgramBuilder conflicting(5);
  conflicting.edit_tile_state(3).receive_events = {
      {4, target::delay_xpic(0, 0, 9), target::ReceiveEventKind::OrdinarySource},
      {4, target::delay_xpic(0, 0, 1600), target::ReceiveEventKind::OrdinaryNeutral}};
  conflicting.edit_tile_state(3).horizon_cycles = 10;
  target::PhaseProgramBuilder fine(2);

  struct Case {
    const char* name;
    target::PhaseProgramBuilder first_pass;
    bool hint;
    // Fast and validated passes run.
    std::pair<int, int> passes;
    std::string outcome;
  };
  const std::string other_refusal =
      "Exchange(Schedule(\"incompatible simultaneous receive controls\"))";
  const std::vector<Case> cases = {
      {"encodes", fine, false, {1, 0}, "finished"},
      {"encodes after a hint", fine, true, {1, 1}, "finished"},
      {"misaligned", misaligned_builder(), false, {1, 1}, "validated"},
      {"misaligned after a hint", misaligned_builder(), true, {1, 1}, "validated"},
      {"other refusal", conflicting, false, {1, 0}, other_refusal},
      {"other refusal after a hint", conflicting, true, {1, 1}, other_refusal},
  };
  for (const int threads : {1, 8}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (const Case& c : cases) {
      std::atomic<int> fast = 0;
      std::atomic<int> validated = 0;
      const auto result =
          schedule_with_encoding_retry([&](bool validate, const PassSignals& signals) {
            ++(validate ? validated : fast);
            if (!validate && c.hint)
              signals.unencodable();
            MaterializedSchedule schedule = builder_of(validate ? fine : c.first_pass);
            schedule.validate_encoding = validate;
            return Result<MaterializedSchedule, ExchangeLoweringError>(std::move(schedule));
          });
      EXPECT_EQ(std::pair(fast.load(), validated.load()), c.passes) << c.name;
      std::string outcome;
      if (!result)
        outcome = debug_text(result.error());
      else if (result->validate_encoding)
        outcome = result->finished ? "validated and finished" : "validated";
      else
        outcome = result->finished ? "finished" : "unfinished";
      EXPECT_EQ(outcome, c.outcome) << c.name << " at " << threads << " threads";
    }
  }
}

// Pieces that the fast pass places where tiles 0 to 3 need a misaligned SENDPICP (those of the
// test below), among enough pieces between tiles 4 to 7 for the fast pass to look at its tiles
// part way and start the validated pass beside it: the schedule is the same at one thread as at
// eight, and it is the validated one.
TEST(ExchangeScheduleRetryTest, SchedulesAreTheSameAtOneThreadAndAtEight) {
  const target::Topology topology = *target::Topology::r810().prefix(8);
  std::vector<std::optional<uint32_t>> bases(8);
  bases[3] = 0x60000;
  for (const uint32_t fillers : {2500u, 4000u}) {
    std::vector<PendingTransfer> pieces = {
        scheduled_piece(0, 0x40000, {{3, 0x60000}}, 54),
        scheduled_piece(3, 0x41000, {{1, 0x61000}}, 25),
        scheduled_piece(3, 0x42000, {{0, 0x62000}, {1, 0x62000}}, 56),
        scheduled_piece(3, 0x43000, {{2, 0x63000}, {0, 0x63000}}, 21),
        scheduled_piece(3, 0x44000, {{2, 0x64000}}, 52)};
    for (uint32_t k = 0; k < fillers; ++k) {
      const auto source = static_cast<uint16_t>(4 + k % 4);
      const auto receiver = static_cast<uint16_t>(4 + (k + 1) % 4);
      pieces.push_back(
          scheduled_piece(source, 0x40000 + 0x20 * k, {{receiver, 0x60000 + 0x20 * k}}, 8));
    }
    const auto schedule_at = [&](int threads) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      return materialize_greedy_schedule(topology, pieces, bases, 8);
    };
    const auto one = schedule_at(1);
    const auto eight = schedule_at(8);
    ASSERT_TRUE(one) << debug_text(one.error());
    ASSERT_TRUE(eight) << debug_text(eight.error());
    EXPECT_TRUE(one->validate_encoding) << fillers;
    EXPECT_EQ(one->validate_encoding, eight->validate_encoding) << fillers;
    EXPECT_EQ(one->builder, eight->builder) << fillers;
    EXPECT_EQ(one->activities, eight->activities) << fillers;
    EXPECT_EQ(one->scheduled_sends, eight->scheduled_sends) << fillers;
    EXPECT_TRUE(target::PhaseProgramBuilder(one->builder).finish()) << fillers;
  }
}

// A validated pass started beside a fast pass whose finish does not need it is told to stop, and
// a pass that stops early returns what it has placed.
TEST(ExchangeScheduleRetryTest, AnUnneededValidatedPassIsAbandoned) {
  std::atomic<bool> saw_abandoned = false;
  const auto result = schedule_with_encoding_retry([&](bool validate, const PassSignals& signals) {
    if (validate) {
      EXPECT_NE(signals.abandoned, nullptr);
      while (signals.abandoned != nullptr && !signals.abandoned->load())
        std::this_thread::yield();
      saw_abandoned = true;
    } else {
      signals.unencodable();
    }
    return Result<MaterializedSchedule, ExchangeLoweringError>(MaterializedSchedule(2, validate));
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->validate_encoding);
  EXPECT_TRUE(saw_abandoned);

  const target::Topology topology = *target::Topology::r810().prefix(4);
  std::vector<PendingTransfer> pieces;
  for (uint16_t k = 0; k < 3000; ++k) {
    const auto source = static_cast<uint16_t>(k % 4);
    const auto receiver = static_cast<uint16_t>((k + 1) % 4);
    pieces.push_back(
        scheduled_piece(source, 0x40000 + 0x10u * k, {{receiver, 0x60000 + 0x10u * k}}, 2));
  }
  const std::vector<std::optional<uint32_t>> bases(4);
  const std::atomic<bool> abandoned = true;
  const auto stopped = materialize_greedy_schedule_impl(
      topology, pieces, bases, 4, true, PassSignals{.unencodable = {}, .abandoned = &abandoned});
  ASSERT_TRUE(stopped) << debug_text(stopped.error());
  std::size_t placed = 0;
  for (const auto& activities : stopped->activities)
    placed += activities.size();
  EXPECT_GT(placed, 0u);
  EXPECT_LT(placed, 2 * pieces.size());
}

// Without encoding trials, the fast pass places these pieces where tile rows need a misaligned
// SENDPICP; the phase is then scheduled again with trials and encodes.
TEST(ExchangeScheduleRetryTest, AMisalignedFastPassIsRescheduledIntoAnEncodablePhase) {
  const target::Topology topology = *target::Topology::r810().prefix(4);
  const std::vector<PendingTransfer> pieces = {
      scheduled_piece(0, 0x40000, {{3, 0x60000}}, 54),
      scheduled_piece(3, 0x41000, {{1, 0x61000}}, 25),
      scheduled_piece(3, 0x42000, {{0, 0x62000}, {1, 0x62000}}, 56),
      scheduled_piece(3, 0x43000, {{2, 0x63000}, {0, 0x63000}}, 21),
      scheduled_piece(3, 0x44000, {{2, 0x64000}}, 52)};
  const std::vector<std::optional<uint32_t>> bases = {std::nullopt, std::nullopt, std::nullopt,
                                                      0x60000};
  const auto fast = materialize_greedy_schedule_impl(topology, pieces, bases, 4, false);
  ASSERT_TRUE(fast) << debug_text(fast.error());
  const auto refused = target::PhaseProgramBuilder(fast->builder).finish();
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().schedule_message(), "SENDPICP instruction alignment");

  const auto schedule = materialize_greedy_schedule(topology, pieces, bases, 4);
  ASSERT_TRUE(schedule) << debug_text(schedule.error());
  EXPECT_TRUE(schedule->validate_encoding);
  EXPECT_TRUE(target::PhaseProgramBuilder(schedule->builder).finish());
  std::size_t sends = 0;
  for (const auto& activities : schedule->activities) {
    for (const ExchangeActivity& activity : activities)
      sends += activity.kind == ExchangeActivityKind::Send ? 1 : 0;
  }
  EXPECT_EQ(sends, pieces.size());
}

}  // namespace
}  // namespace vyx::codegen::exchange
