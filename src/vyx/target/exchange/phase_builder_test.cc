#include "vyx/target/exchange/phase_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/random.h"
#include "vyx/target/exchange/parse.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"
#include "vyx/target/topology.h"

namespace vyx::target {
namespace {

using testing::outcome;
using testing::schedule;

// Each tile's incoming base in these phases; a single destination there routes point-to-point.
uint32_t incoming_base(uint16_t tile) {
  return 0x60000u + 0x10u * tile;
}

ResolvedTransfer resolved(const Topology& topology, PhysicalTransfer transfer) {
  std::optional<uint32_t> base;
  if (!transfer.destinations.empty())
    base = incoming_base(transfer.destinations[0].tile);
  auto result = transfer.resolve(topology, base);
  EXPECT_TRUE(result) << outcome(result);
  return *result;
}

PhysicalTransfer word_transfer(uint16_t source, std::vector<TransferEndpoint> destinations,
                               uint32_t words, uint32_t source_address = 0x40000) {
  return {source, {source_address}, std::move(destinations), words, TransferWidth::Word32};
}

PhysicalTransfer point_transfer(uint16_t source, uint16_t receiver, uint32_t words) {
  return word_transfer(source, {{receiver, incoming_base(receiver)}}, words);
}

class PhaseBuilderTest : public ::testing::Test {
 protected:
  Topology topology_ = *Topology::r810().prefix(16);
};

TEST_F(PhaseBuilderTest, EmptyBuilderFinishesWithoutPrograms) {
  PhaseProgramBuilder none(0);
  EXPECT_EQ(none.phase_horizon_cycles(), 0u);
  const ResolvedTransfer transfer = resolved(topology_, point_transfer(0, 1, 8));
  EXPECT_EQ(outcome(none.earliest_transfer_offset(transfer, 0)), "Tile(0)");
  EXPECT_EQ(outcome(std::move(none).finish()), "ok");
  const auto phase = std::move(PhaseProgramBuilder(0)).finish();
  ASSERT_TRUE(phase);
  EXPECT_EQ(*phase, PhasePrograms{});
}

TEST_F(PhaseBuilderTest, TilesWithoutScheduleAreReportedByEveryLookup) {
  // A builder for tiles 0 to 4.
  const ResolvedTransfer from_7 = resolved(topology_, point_transfer(7, 2, 8));
  const ResolvedTransfer to_6 = resolved(topology_, word_transfer(1, {{3, 0x100}, {6, 0x200}}, 8));
  // Sent by tile 4 with its partner 5: only the searches and the append look the partner up.
  const ResolvedTransfer paired =
      resolved(topology_,
               PhysicalTransfer{4, {0x1000}, {{0, 0x100}, {1, 0x200}}, 8, TransferWidth::Paired64});
  ASSERT_EQ(paired.reserved_source, uint16_t{5});
  using Operation = std::function<std::string(PhaseProgramBuilder&, const ResolvedTransfer&)>;
  struct Case {
    const char* name;
    Operation operation;
    const char* paired_outcome;
  };
  const std::vector<Case> cases = {
      {"earliest", [](auto& b, const auto& t) { return outcome(b.earliest_transfer_offset(t, 0)); },
       "Tile(5)"},
      {"deferred",
       [](auto& b, const auto& t) { return outcome(b.earliest_transfer_offset_deferred(t, 0)); },
       "Tile(5)"},
      {"encodable",
       [](auto& b, const auto& t) { return outcome(b.transfer_is_encodable_at(t, 0)); }, "ok"},
      {"timing", [](auto& b, const auto& t) { return outcome(b.transfer_timing_at(t, 0)); }, "ok"},
      {"append", [](auto& b, const auto& t) { return outcome(b.append_transfer_at(t, 200)); },
       "Tile(5)"},
  };
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(5);
    const PhaseProgramBuilder before = builder;
    EXPECT_EQ(c.operation(builder, from_7), "Tile(7)") << c.name;
    EXPECT_EQ(c.operation(builder, to_6), "Tile(6)") << c.name;
    EXPECT_EQ(c.operation(builder, paired), c.paired_outcome) << c.name;
    EXPECT_EQ(builder, before) << c.name;
  }
}

TEST_F(PhaseBuilderTest, SearchesAndTimingLeaveTheBuilderAsItWas) {
  PhaseProgramBuilder builder(16);
  const ResolvedTransfer first = resolved(topology_, point_transfer(0, 1, 100));
  ASSERT_TRUE(builder.append_transfer_at(first, *builder.earliest_transfer_offset(first, 0)));
  const ResolvedTransfer second =
      resolved(topology_, word_transfer(2, {{1, 0x8000}, {3, 0x9000}}, 70));
  const PhaseProgramBuilder before = builder;
  const auto offset = builder.earliest_transfer_offset(second, 5);
  ASSERT_TRUE(offset) << outcome(offset);
  EXPECT_GE(*offset, 5u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(second, 5).value_or(0), *offset);
  const auto timing = builder.transfer_timing_at(second, *offset);
  ASSERT_TRUE(timing);
  EXPECT_TRUE(builder.transfer_is_encodable_at(second, *offset));
  EXPECT_EQ(builder, before);

  const auto appended = builder.append_transfer_at(second, *offset);
  ASSERT_TRUE(appended) << outcome(appended);
  EXPECT_EQ(*appended, *timing);
  EXPECT_EQ(timing->receiver_payload_ends.size(), 2u);
  EXPECT_EQ(timing->payload_completion(),
            std::max({timing->payload_end, timing->receiver_payload_ends[0],
                      timing->receiver_payload_ends[1]}));
  EXPECT_EQ(timing->horizon, std::max({timing->sender_horizon, timing->receiver_horizons[0],
                                       timing->receiver_horizons[1]}));
  // The touched tiles encode as the trial showed.
  for (const uint16_t tile : {0, 1, 2, 3})
    EXPECT_TRUE(builder.tile_states()[tile].finish()) << tile;
}

TEST_F(PhaseBuilderTest, TransferWithoutReceiversIsTimedBySenderAlone) {
  ResolvedTransfer transfer = resolved(topology_, word_transfer(4, {{6, 0x8000}}, 20));
  transfer.receivers.clear();
  transfer.plan.receivers.clear();
  PhaseProgramBuilder builder(16);
  const auto timing = builder.transfer_timing_at(transfer, 30);
  ASSERT_TRUE(timing) << outcome(timing);
  EXPECT_TRUE(timing->receiver_payload_starts.empty());
  EXPECT_TRUE(timing->receiver_horizons.empty());
  EXPECT_EQ(timing->horizon, timing->sender_horizon);
  EXPECT_EQ(timing->payload_completion(), timing->payload_end);
  EXPECT_EQ(timing->payload_end - timing->payload_start, 20u);

  // Receiver tiles and rows are taken pairwise: lists of different lengths are refused.
  transfer.receivers.push_back(6);
  EXPECT_EQ(outcome(builder.transfer_timing_at(transfer, 30)), "ReceiverSet");
}

TEST_F(PhaseBuilderTest, PairedSendWaitsForAndRaisesThePartner) {
  PhaseProgramBuilder builder(16);
  // Tile 3, the partner of tile 2, receives first.
  const ResolvedTransfer to_3 = resolved(topology_, point_transfer(10, 3, 300));
  ASSERT_TRUE(builder.append_transfer_at(to_3, *builder.earliest_transfer_offset(to_3, 0)));
  const uint32_t partner_horizon = builder.tile_states()[3].horizon_cycles;
  const ResolvedTransfer paired = resolved(
      topology_,
      PhysicalTransfer{2, {0x1000}, {{8, 0x100}, {9, 0x200}}, 10, TransferWidth::Paired64});
  const auto offset = builder.earliest_transfer_offset(paired, 0);
  ASSERT_TRUE(offset) << outcome(offset);
  EXPECT_GE(*offset, partner_horizon);
  const auto timing = builder.append_transfer_at(paired, *offset);
  ASSERT_TRUE(timing) << outcome(timing);
  EXPECT_EQ(builder.tile_states()[3].horizon_cycles,
            std::max(partner_horizon, timing->sender_horizon));

  // A partner touched only through its raised horizon still gets a program.
  PhaseProgramBuilder fresh(16);
  const auto raised = fresh.append_transfer_at(paired, 0);
  ASSERT_TRUE(raised) << outcome(raised);
  const auto phase = std::move(fresh).finish();
  ASSERT_TRUE(phase) << outcome(phase);
  EXPECT_EQ(phase->tile_horizon_cycles[3], raised->sender_horizon);
  ASSERT_TRUE(phase->programs[3].has_value());
  EXPECT_EQ(phase->programs[3]->back(), RETURN_INSTRUCTION);
  EXPECT_FALSE(phase->programs[0].has_value());
  EXPECT_EQ(phase->tile_horizon_cycles[0], 0u);
  EXPECT_EQ(phase->phase_horizon_cycles, *std::max_element(phase->tile_horizon_cycles.begin(),
                                                           phase->tile_horizon_cycles.end()));
}

// Multicasts on disjoint tiles run at the same time; one that shares a receiver waits for that
// tile's previous receive, whose stream it must follow.
TEST_F(PhaseBuilderTest, OnlyMulticastsSharingATileAreSerialised) {
  PhaseProgramBuilder builder(16);
  const auto place = [&](const ResolvedTransfer& transfer) {
    const auto offset = builder.earliest_transfer_offset(transfer, 0);
    EXPECT_TRUE(offset) << outcome(offset);
    const auto timing = builder.append_transfer_at(transfer, offset.value_or(0));
    EXPECT_TRUE(timing) << outcome(timing);
    return std::pair{offset.value_or(0), timing.value_or(PhaseTransferTiming{})};
  };
  const auto [first_offset, first] = place(resolved(
      topology_, word_transfer(0, {{1, 0x8000}, {2, 0x8000}, {3, 0x8000}, {4, 0x8000}}, 500)));
  const auto [disjoint_offset, disjoint] = place(resolved(
      topology_, word_transfer(5, {{6, 0x8000}, {7, 0x8000}, {8, 0x8000}, {9, 0x8000}}, 500)));
  EXPECT_EQ(first_offset, 0u);
  EXPECT_EQ(disjoint_offset, 0u);
  EXPECT_LT(disjoint.payload_start, first.payload_end);

  const auto [sharing_offset, sharing] =
      place(resolved(topology_, word_transfer(10, {{4, 0x9000}, {11, 0x9000}}, 500)));
  EXPECT_GE(sharing.receiver_payload_starts[0], first.receiver_payload_ends[3]);
  EXPECT_GT(sharing_offset, 400u);
  EXPECT_TRUE(std::move(builder).finish());
}

TEST_F(PhaseBuilderTest, FinishReportsTheLowestFailingTile) {
  PhaseProgramBuilder builder(5);
  // Tile 3: two XPIC controls on one cycle; tile 1: a control on a payload's first cycle.
  builder.edit_tile_state(3).receive_events = {
      {4, delay_xpic(0, 0, 9), ReceiveEventKind::OrdinarySource},
      {4, delay_xpic(0, 0, 1600), ReceiveEventKind::OrdinaryNeutral}};
  builder.edit_tile_state(3).horizon_cycles = 10;
  ASSERT_TRUE(builder.edit_tile_state(1).append_sender_at(
      RoutingRow{SYNC_SUPERVISOR_INSTRUCTION, *encode_send(7, 1, 0), RETURN_INSTRUCTION}, 10));
  builder.edit_tile_state(1).receive_events = {
      {10, delay_xpic(0, 0, 9), ReceiveEventKind::OrdinarySource}};
  PhaseProgramBuilder tile_3_only = builder;
  tile_3_only.edit_tile_state(1) = TileProgramSchedule{};
  // Tiles are encoded side by side; the error is the lowest tile's at any thread count.
  for (const int threads : {1, 8}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(outcome(builder.encode()), schedule("send control order")) << threads;
    EXPECT_EQ(outcome(tile_3_only.encode()), schedule("incompatible simultaneous receive controls"))
        << threads;
  }
  EXPECT_EQ(outcome(std::move(builder).finish()), schedule("send control order"));
  EXPECT_EQ(outcome(std::move(tile_3_only).finish()),
            schedule("incompatible simultaneous receive controls"));
}

// Encoding leaves the builder as it was, so scheduling can go on after a trial, and gives what
// finishing gives, on one thread and on eight.
TEST_F(PhaseBuilderTest, EncodingKeepsTheBuilderAndMatchesFinishAtAnyThreadCount) {
  PhaseProgramBuilder builder(16);
  for (uint32_t source = 0; source < 12; ++source) {
    const auto tile = [](uint32_t t) { return static_cast<uint16_t>(t % 16); };
    const ResolvedTransfer transfer =
        resolved(topology_, word_transfer(tile(source),
                                          {{tile(source + 1), 0x8000 + 0x100 * source},
                                           {tile(source + 5), 0x9000 + 0x100 * source}},
                                          40 + source));
    const auto offset = builder.earliest_transfer_offset(transfer, 3 * source);
    ASSERT_TRUE(offset) << outcome(offset);
    ASSERT_TRUE(builder.append_transfer_at(transfer, *offset));
  }
  const PhaseProgramBuilder before = builder;
  std::vector<PhasePrograms> encoded;
  for (const int threads : {1, 8}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto programs = builder.encode();
    ASSERT_TRUE(programs) << outcome(programs);
    encoded.push_back(std::move(*programs));
    EXPECT_EQ(builder, before) << threads;
  }
  EXPECT_EQ(encoded[0], encoded[1]);
  const auto finished = std::move(builder).finish();
  ASSERT_TRUE(finished) << outcome(finished);
  EXPECT_EQ(*finished, encoded[0]);
  EXPECT_EQ(std::ranges::count_if(finished->programs, [](const auto& p) { return p.has_value(); }),
            16);
}

// Far out on the phase, whether a tile encodes turns on the parity of the DELAY words that fill
// the long gaps around the transfer, and that stays the same over long runs of offsets. Tile 5
// receives a source select and, two cycles later, a control pair; a message it sends far earlier
// splits the fill before them in two, and the pair is misaligned until one of the two fills
// gains or loses a DELAY word. The expected offsets are those of the one-cycle search, which
// stepped through every refused offset (about 580,000 in all, seconds of re-encoding).
TEST_F(PhaseBuilderTest, FarOutAlignmentRefusalsAreSkippedToTheOneCycleAnswer) {
  PhaseProgramBuilder builder(16);
  const auto place = [&](const ResolvedTransfer& transfer, uint32_t requested) {
    const auto offset = builder.earliest_transfer_offset(transfer, requested);
    EXPECT_TRUE(offset) << outcome(offset);
    EXPECT_TRUE(builder.append_transfer_at(transfer, offset.value_or(0)));
    return offset.value_or(0);
  };
  ASSERT_EQ(place(resolved(topology_, point_transfer(3, 5, 54)), 3'170'972'212), 3'170'972'212u);
  ASSERT_EQ(place(resolved(topology_, point_transfer(4, 5, 2)), 0), 3'170'972'266u);

  const auto alignment = schedule("SENDPICP instruction alignment");
  struct Case {
    uint32_t words;
    uint32_t requested;
    uint32_t expected;
  };
  // Refused up to where the fill before the message gains a DELAY word; for 70 words the message
  // takes one word more, so the refused runs end where the fill after it loses one instead.
  const std::vector<Case> cases = {
      {5, 1'011'273'711, 1'011'351'527},   // 77,816 refused offsets
      {5, 1'139'364'594, 1'139'802'087},   // 437,493
      {70, 1'918'377'267, 1'918'444'101},  // 66,834
  };
  std::chrono::steady_clock::duration searching{};
  for (const Case& c : cases) {
    const ResolvedTransfer transfer = resolved(topology_, word_transfer(5, {{3, 0x8000}}, c.words));
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, c.requested).value_or(0),
              c.requested);
    EXPECT_EQ(outcome(builder.transfer_is_encodable_at(transfer, c.requested)), alignment);
    EXPECT_EQ(outcome(builder.transfer_is_encodable_at(transfer, c.expected - 1)), alignment);
    EXPECT_TRUE(builder.transfer_is_encodable_at(transfer, c.expected));
    const auto started = std::chrono::steady_clock::now();
    const auto offset = builder.earliest_transfer_offset(transfer, c.requested);
    searching += std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(offset) << outcome(offset);
    EXPECT_EQ(*offset, c.expected) << c.requested;
  }
  // A handful of trial encodings; stepping through the refused offsets took seconds.
  EXPECT_LT(searching, std::chrono::seconds(1));
}

// Placed at an offset of the deferred search, tile 2's program no longer encodes: its own control
// pair is misaligned. A transfer whose items on tile 2 all come after that pair cannot cure it at
// any offset, so the search reports the refusal at once instead of stepping towards the end of
// the offset range.
TEST(PhaseBuilderRefusalTest, TileRefusedBeforeTheTransferIsReportedAtOnce) {
  const Topology topology = *Topology::r810().prefix(11);
  PhaseProgramBuilder builder(11);
  const ResolvedTransfer first = resolved(topology, point_transfer(7, 2, 1));
  ASSERT_TRUE(builder.append_transfer_at(first, *builder.earliest_transfer_offset(first, 0)));
  const ResolvedTransfer second = resolved(topology, point_transfer(5, 1, 58));
  ASSERT_EQ(builder.earliest_transfer_offset(second, 128).value_or(0), 128u);
  ASSERT_TRUE(builder.append_transfer_at(second, 128));
  const ResolvedTransfer unchecked = resolved(topology, point_transfer(0, 2, 54));
  ASSERT_EQ(builder.earliest_transfer_offset_deferred(unchecked, 1).value_or(0), 1u);
  ASSERT_TRUE(builder.append_transfer_at(unchecked, 1));
  const auto alignment = schedule("SENDPICP instruction alignment");
  ASSERT_EQ(outcome(builder.tile_states()[2].finish()), alignment);

  const ResolvedTransfer from_2 = resolved(topology, point_transfer(2, 1, 1));
  // Near the end of the offset range the one-cycle search ran out of offsets after a few
  // thousand steps and reported an overflow; from 188 it did not return.
  for (const uint32_t requested : {std::numeric_limits<uint32_t>::max() - 3000, 188u}) {
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(from_2, requested).value_or(0), requested);
    ASSERT_EQ(outcome(builder.earliest_transfer_offset(from_2, requested)), alignment) << requested;
  }
}

// The same tiles without anything remembered of their encodings: every trial encodes the whole
// program.
PhaseProgramBuilder forgetful_copy(const PhaseProgramBuilder& builder) {
  PhaseProgramBuilder copy(static_cast<uint16_t>(builder.tile_states().size()));
  for (uint16_t tile = 0; tile < builder.tile_states().size(); ++tile)
    copy.edit_tile_state(tile) = builder.tile_states()[tile];
  return copy;
}

// Trials that resume from remembered encodings answer what whole encodings answer. Transfers
// cluster on few tiles so that programs grow long, and half of them are placed where the deferred
// search puts them, so that some programs stop encoding part way and later trials meet the
// refusal again (or a transfer placed before it); the builder's own look at whether every tile
// encodes agrees with encoding each tile.
TEST(PhaseBuilderRandomizedTest, RememberedEncodingsAnswerLikeWholeEncodings) {
  Rng rng(seed_from_word("memo"));
  const Topology board = Topology::r810();
  std::size_t alignment_refusals = 0;
  std::size_t skips = 0;
  std::size_t unencodable_steps = 0;
  for (int phase_index = 0; phase_index < 150; ++phase_index) {
    const auto tile_count = rng.inclusive<uint16_t>(4, 8);
    const Topology topology = *board.prefix(tile_count);
    PhaseProgramBuilder builder(tile_count);
    for (int t = 0; t < 80; ++t) {
      const auto source = rng.half_open<uint16_t>(0, tile_count);
      const uint32_t words =
          rng.boolean() ? rng.inclusive<uint32_t>(1, 80) : rng.inclusive<uint32_t>(1, 600);
      // Point-to-point to one receiver, or multicast to one to three.
      std::vector<TransferEndpoint> destinations;
      const auto receivers = rng.inclusive<std::size_t>(1, 3);
      for (uint16_t step = 1; step <= receivers; ++step) {
        const auto receiver = static_cast<uint16_t>((source + step) % tile_count);
        destinations.push_back({receiver, 4 * rng.inclusive<uint32_t>(0x4000, 0x3C000)});
      }
      const bool point = receivers == 1 && rng.boolean();
      if (point)
        destinations[0].address = incoming_base(destinations[0].tile);
      const PhysicalTransfer transfer = word_transfer(source, destinations, words);
      const auto routed = transfer.resolve(
          topology, point ? std::optional(incoming_base(destinations[0].tile)) : std::nullopt);
      ASSERT_TRUE(routed) << outcome(routed);
      const uint32_t requested = rng.inclusive<uint32_t>(0, 200) * (rng.boolean() ? 1 : 40);

      const PhaseProgramBuilder whole = forgetful_copy(builder);
      const auto deferred = builder.earliest_transfer_offset_deferred(*routed, requested);
      ASSERT_TRUE(deferred) << outcome(deferred);
      for (const uint32_t offset : {*deferred, *deferred + 1, *deferred + 7}) {
        const auto encodable = builder.transfer_is_encodable_at(*routed, offset);
        EXPECT_EQ(outcome(encodable), outcome(whole.transfer_is_encodable_at(*routed, offset)))
            << "phase " << phase_index << " transfer " << t << " offset " << offset;
        alignment_refusals +=
            outcome(encodable) == schedule("SENDPICP instruction alignment") ? 1 : 0;
      }
      const auto offset = builder.earliest_transfer_offset(*routed, requested);
      EXPECT_EQ(outcome(offset), outcome(whole.earliest_transfer_offset(*routed, requested)));
      if (offset) {
        EXPECT_EQ(*offset, whole.earliest_transfer_offset(*routed, requested).value_or(0))
            << "phase " << phase_index << " transfer " << t;
        skips += *offset != *deferred ? 1 : 0;
      }
      const uint32_t placed_at = offset && rng.boolean() ? *offset : *deferred;
      ASSERT_TRUE(builder.append_transfer_at(*routed, placed_at));
      const bool every_tile_encodes =
          std::all_of(builder.tile_states().begin(), builder.tile_states().end(),
                      [](const TileProgramSchedule& tile) { return tile.finish().has_value(); });
      EXPECT_EQ(builder.every_tile_encodes(), every_tile_encodes)
          << "phase " << phase_index << " transfer " << t;
      unencodable_steps += every_tile_encodes ? 0 : 1;
    }
    const PhaseProgramBuilder whole = forgetful_copy(builder);
    EXPECT_EQ(outcome(std::move(builder).finish()), outcome(PhaseProgramBuilder(whole).finish()));
  }
  EXPECT_GT(alignment_refusals, 100u);
  EXPECT_GT(skips, 5u);
  EXPECT_GT(unencodable_steps, 100u);
}

// Random point-to-point, multicast and paired transfers on prefixes of the board, each placed
// at its earliest offset; the finished programs must decode, validate and end on their tiles'
// horizons.
TEST(PhaseBuilderRandomizedTest, PlacedPhasesEncodeAndValidate) {
  Rng rng(seed_from_word("xphs"));
  const Topology board = Topology::r810();
  std::size_t placed = 0;
  std::size_t paired_placed = 0;
  std::size_t alignment_skips = 0;
  for (int phase_index = 0; phase_index < 100; ++phase_index) {
    const auto tile_count = rng.inclusive<uint16_t>(4, phase_index % 10 == 9 ? 400 : 48);
    const Topology topology = *board.prefix(tile_count);
    PhaseProgramBuilder builder(tile_count);
    const std::size_t transfers = rng.inclusive<std::size_t>(1, 2u * tile_count);
    for (std::size_t t = 0; t < transfers; ++t) {
      const auto source = rng.half_open<uint16_t>(0, tile_count);
      const auto other_tile = [&](std::vector<uint16_t> taken) {
        for (;;) {
          const auto tile = rng.half_open<uint16_t>(0, tile_count);
          if (std::find(taken.begin(), taken.end(), tile) == taken.end())
            return tile;
        }
      };
      // Sizes near the routing's thresholds come up often: the receiver rows differ there.
      const auto words = [&] {
        static constexpr uint32_t kEdges[] = {1, 2, 51, 52, 53, 64, 65, 4148};
        switch (rng.index(3)) {
          case 0:
            return kEdges[rng.index(std::size(kEdges))];
          case 1:
            return rng.inclusive<uint32_t>(1, 80);
          default:
            return rng.inclusive<uint32_t>(1, 4148);
        }
      };
      const auto address = [&] { return 4 * rng.inclusive<uint32_t>(0x4000, 0x3C000); };
      PhysicalTransfer transfer;
      std::optional<uint32_t> base;
      const auto kind = rng.index(3);
      if (kind == 0) {
        const uint16_t receiver = other_tile({source});
        transfer = word_transfer(source, {{receiver, incoming_base(receiver)}}, words(), address());
        base = incoming_base(receiver);
      } else if (kind == 1) {
        std::vector<uint16_t> taken = {source};
        std::vector<TransferEndpoint> destinations;
        const std::size_t count =
            rng.inclusive<std::size_t>(1, std::min<std::size_t>(4, tile_count - 1));
        for (std::size_t i = 0; i < count; ++i) {
          taken.push_back(other_tile(taken));
          // Now and then the data land right after the receiver's previous receive, so the
          // new receive continues that stream.
          const auto& stream = builder.tile_states()[taken.back()].receive_stream;
          const bool continues =
              stream && stream->next_address && *stream->next_address <= 0xF0000 && rng.boolean();
          destinations.push_back({taken.back(), continues ? *stream->next_address : address()});
        }
        transfer = word_transfer(source, destinations, words(), address());
      } else {
        // A pair of tiles sends 64-bit items to one or two complete pairs.
        const uint16_t pairs = tile_count / 2;
        const auto sender_pair = rng.half_open<uint16_t>(0, pairs);
        std::vector<uint16_t> taken_pairs = {sender_pair};
        std::vector<TransferEndpoint> destinations;
        const std::size_t receiver_pairs = rng.inclusive<std::size_t>(1, pairs >= 3 ? 2 : 1);
        for (std::size_t i = 0; i < receiver_pairs; ++i) {
          uint16_t pair = 0;
          do {
            pair = rng.half_open<uint16_t>(0, pairs);
          } while (std::find(taken_pairs.begin(), taken_pairs.end(), pair) != taken_pairs.end());
          taken_pairs.push_back(pair);
          destinations.push_back({static_cast<uint16_t>(2 * pair), address()});
          destinations.push_back({static_cast<uint16_t>(2 * pair + 1), address()});
        }
        const uint16_t sender = static_cast<uint16_t>(2 * sender_pair + rng.index(2));
        transfer = PhysicalTransfer{sender,
                                    {8 * rng.inclusive<uint32_t>(0x2000, 0x1E000)},
                                    destinations,
                                    2 * rng.inclusive<uint32_t>(3, 63),
                                    TransferWidth::Paired64};
      }
      const auto routed = transfer.resolve(topology, base);
      // Some pair placements cannot be routed (their mux and format controls coincide).
      if (!routed && transfer.width == TransferWidth::Paired64)
        continue;
      ASSERT_TRUE(routed) << "phase " << phase_index << " transfer " << t << ": "
                          << outcome(routed);

      const auto requested = rng.boolean() ? 0u : rng.inclusive<uint32_t>(0, 3000);
      const PhaseProgramBuilder before = builder;
      const auto deferred = builder.earliest_transfer_offset_deferred(*routed, requested);
      const auto offset = builder.earliest_transfer_offset(*routed, requested);
      ASSERT_TRUE(offset) << "phase " << phase_index << " transfer " << t << ": "
                          << outcome(offset);
      ASSERT_TRUE(deferred) << outcome(deferred);
      ASSERT_EQ(builder, before);
      EXPECT_GE(*offset, requested);
      EXPECT_GE(*offset, *deferred);
      // The placement the deferred search approved is accepted as well.
      PhaseProgramBuilder deferred_copy = builder;
      EXPECT_TRUE(deferred_copy.append_transfer_at(*routed, *deferred));
      if (*offset != *deferred) {
        // The only reason to move past the deferred offset is a misaligned control pair there.
        EXPECT_EQ(outcome(builder.transfer_is_encodable_at(*routed, *deferred)),
                  schedule("SENDPICP instruction alignment"));
        ++alignment_skips;
      }
      if (routed->reserved_source) {
        EXPECT_GE(*offset, builder.tile_states()[*routed->reserved_source].horizon_cycles);
        ++paired_placed;
      }
      const auto timing = builder.transfer_timing_at(*routed, *offset);
      ASSERT_TRUE(timing) << outcome(timing);
      const auto appended = builder.append_transfer_at(*routed, *offset);
      ASSERT_TRUE(appended) << "phase " << phase_index << " transfer " << t << ": "
                            << outcome(appended);
      EXPECT_EQ(*appended, *timing);
      ++placed;
    }

    const PhaseProgramBuilder schedules = builder;
    const uint32_t phase_horizon = builder.phase_horizon_cycles();
    const auto programs = std::move(builder).finish();
    ASSERT_TRUE(programs) << "phase " << phase_index << ": " << outcome(programs);
    ASSERT_EQ(programs->programs.size(), tile_count);
    EXPECT_EQ(programs->phase_horizon_cycles, phase_horizon);
    for (uint16_t tile = 0; tile < tile_count; ++tile) {
      const TileProgramSchedule& schedule = schedules.tile_states()[tile];
      EXPECT_EQ(programs->tile_horizon_cycles[tile], schedule.horizon_cycles);
      const auto& words = programs->programs[tile];
      ASSERT_EQ(words.has_value(), schedule.horizon_cycles != 0) << tile;
      if (!words)
        continue;
      const auto valid = parse::validate_tile_program(tile, schedule, *words);
      ASSERT_TRUE(valid) << "phase " << phase_index << " tile " << tile << ": " << outcome(valid);
      EXPECT_EQ(valid->end_cycle, schedule.horizon_cycles);
      EXPECT_TRUE(std::holds_alternative<parse::PlanOperation::Return>(
          valid->instructions.back().operation.kind));
      for (std::size_t i = 1; i < schedule.senders.size(); ++i)
        EXPECT_LE(schedule.senders[i - 1].end_cycles, schedule.senders[i].start_cycles)
            << "phase " << phase_index << " tile " << tile;
    }
  }
  EXPECT_GT(placed, 2000u);
  EXPECT_GT(paired_placed, 300u);
  EXPECT_GT(alignment_skips, 0u);
}

}  // namespace
}  // namespace vyx::target
