#include "vyx/codegen/exchange/parts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/target/topology.h"

namespace vyx::codegen::exchange {
namespace {

constexpr uint16_t kTiles = 12;

PendingTransfer piece(uint16_t source, uint32_t address,
                      std::vector<target::TransferEndpoint> destinations, uint32_t words,
                      target::TransferWidth width = target::TransferWidth::Word32) {
  PendingTransfer made;
  made.physical = {source, {address}, std::move(destinations), words, width};
  made.source_shard = low::LowShardId{source};
  made.refresh_source_elements();
  return made;
}

const target::Topology& topology() {
  static const target::Topology made = *target::Topology::r810().prefix(kTiles);
  return made;
}

TEST(PhasePartsTest, PiecesThatTouchATileTogetherShareAPart) {
  const uint16_t partner = *topology().paired_logical(4);
  ASSERT_NE(partner, 4);
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pieces;
    std::vector<std::vector<std::size_t>> parts;
  };
  const std::vector<Case> cases = {
      {"two pairs",
       {piece(0, 0x40000, {{1, 0x60000}}, 4), piece(2, 0x40000, {{3, 0x60000}}, 4)},
       {{0}, {1}}},
      {"a multicast joins them",
       {piece(0, 0x40000, {{1, 0x60000}}, 4), piece(2, 0x40000, {{3, 0x60000}}, 4),
        piece(5, 0x40000, {{1, 0x61000}, {3, 0x61000}}, 4)},
       {{0, 1, 2}}},
      {"a chain through a tile",
       {piece(0, 0x40000, {{1, 0x60000}}, 4), piece(2, 0x40000, {{3, 0x60000}}, 4),
        piece(1, 0x41000, {{2, 0x61000}}, 4)},
       {{0, 1, 2}}},
      {"a paired send holds its partner",
       {piece(4, 0x40000, {{6, 0x60000}}, 4, target::TransferWidth::Paired64),
        piece(partner, 0x40000, {{7, 0x60000}}, 4), piece(8, 0x40000, {{9, 0x60000}}, 4)},
       {{0, 1}, {2}}},
      {"parts keep the order of their first pieces",
       {piece(2, 0x40000, {{3, 0x60000}}, 4), piece(0, 0x40000, {{1, 0x60000}}, 4),
        piece(3, 0x41000, {{2, 0x61000}}, 4)},
       {{0, 2}, {1}}},
  };
  for (const Case& c : cases) {
    const PhaseParts parts = tile_disjoint_parts(topology(), c.pieces, kTiles);
    EXPECT_EQ(parts.pieces, c.parts) << c.name;
    // Every touched tile names the part of its pieces; the others none.
    std::vector<std::optional<uint32_t>> expected(kTiles);
    for (uint32_t part = 0; part < c.parts.size(); ++part) {
      for (const std::size_t index : c.parts[part]) {
        const target::PhysicalTransfer& physical = c.pieces[index].physical;
        expected[physical.source] = part;
        for (const target::TransferEndpoint& destination : physical.destinations)
          expected[destination.tile] = part;
        if (physical.width == target::TransferWidth::Paired64)
          expected[*topology().paired_logical(physical.source)] = part;
      }
    }
    EXPECT_EQ(parts.part_of_tile, expected) << c.name;
  }
}

// A random phase within groups of three tiles, a few of them joined by a multicast: pieces
// contend for their tiles and their addresses, so they wait for tiles and for hazards.
std::vector<PendingTransfer> random_phase(Rng& rng) {
  std::vector<PendingTransfer> pieces;
  const std::size_t count = rng.inclusive<std::size_t>(2, 150);
  for (std::size_t i = 0; i < count; ++i) {
    const auto group = static_cast<uint16_t>(3 * rng.inclusive<uint32_t>(0, kTiles / 3 - 1));
    const auto source = static_cast<uint16_t>(group + rng.inclusive<uint32_t>(0, 2));
    // Pieces go to tiles other than their source, a multicast to distinct ones.
    const auto receiver =
        static_cast<uint16_t>(group + (source - group + rng.inclusive<uint32_t>(1, 2)) % 3);
    std::vector<target::TransferEndpoint> destinations = {
        {receiver, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 7)}};
    const auto other = rng.inclusive<uint16_t>(0, kTiles - 1);
    if (rng.index(40) == 0 && other != source && other != receiver)
      destinations.push_back({other, 0x48000});
    pieces.push_back(piece(source, 0x40000 + 0x100 * rng.inclusive<uint32_t>(0, 7),
                           std::move(destinations), rng.inclusive<uint32_t>(1, 24)));
  }
  return pieces;
}

void expect_same_schedule(const MaterializedSchedule& got, const MaterializedSchedule& want,
                          const std::string& what) {
  EXPECT_EQ(got.validate_encoding, want.validate_encoding) << what;
  EXPECT_TRUE(got.builder == want.builder) << what;
  EXPECT_EQ(got.activities, want.activities) << what;
  EXPECT_EQ(got.tile_availability, want.tile_availability) << what;
  EXPECT_EQ(got.scheduled_sends, want.scheduled_sends) << what;
  EXPECT_EQ(got.memory_accesses, want.memory_accesses) << what;
}

// The parts scheduled side by side give the phase's own schedule, with and without encoding
// trials, on one thread and on eight.
TEST(PhasePartsTest, PartsScheduledSideBySideGiveThePhasesOwnSchedule) {
  Rng rng(seed_from_word("parts"));
  const std::vector<std::optional<uint32_t>> bases(kTiles);
  std::size_t split = 0;
  for (int c = 0; c < 60; ++c) {
    const std::vector<PendingTransfer> pieces = random_phase(rng);
    const PhaseParts parts = tile_disjoint_parts(topology(), pieces, kTiles);
    split += parts.pieces.size() > 1 ? 1 : 0;
    for (const bool validate : {false, true}) {
      const auto whole =
          materialize_greedy_schedule_impl(topology(), pieces, bases, kTiles, validate);
      ASSERT_TRUE(whole) << debug_text(whole.error());
      for (const int threads : {1, 8}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        const auto side_by_side =
            materialize_parts_side_by_side(topology(), pieces, bases, kTiles, parts, validate);
        ASSERT_TRUE(side_by_side) << debug_text(side_by_side.error());
        expect_same_schedule(*side_by_side, *whole,
                             "case " + std::to_string(c) + (validate ? ", trials" : "") +
                                 ", threads " + std::to_string(threads));
      }
    }
  }
  // Most phases must fall into several parts, or the comparison shows little.
  EXPECT_GE(split, 40u);
}

// When parts fail, the error is the one the phase's own pass meets first, not that of the first
// failing bin: here the larger part (packed first) fails on a piece that goes second.
TEST(PhasePartsTest, AFailingPartGivesTheErrorThePhaseMeetsFirst) {
  const std::vector<PendingTransfer> pieces = {
      // Goes first (the most pressure) and cannot be routed: an odd count of paired words.
      piece(4, 0x40000, {{6, 0x60000}}, 1001, target::TransferWidth::Paired64),
      piece(0, 0x40000, {{1, 0x60000}}, 4), piece(0, 0x40100, {{1, 0x60100}}, 4),
      piece(0, 0x40200, {{1, 0x60200}}, 4),
      // Goes later and names one receiver twice.
      piece(0, 0x40300, {{1, 0x60300}, {1, 0x60400}}, 4)};
  const std::vector<std::optional<uint32_t>> bases(kTiles);
  const PhaseParts parts = tile_disjoint_parts(topology(), pieces, kTiles);
  ASSERT_EQ(parts.pieces.size(), 2u);
  const auto whole = materialize_greedy_schedule_impl(topology(), pieces, bases, kTiles, false);
  ASSERT_FALSE(whole);
  const std::vector<PendingTransfer> larger(pieces.begin() + 1, pieces.end());
  const auto larger_alone =
      materialize_greedy_schedule_impl(topology(), larger, bases, kTiles, false);
  ASSERT_FALSE(larger_alone);
  ASSERT_NE(debug_text(larger_alone.error()), debug_text(whole.error()));
  const auto side_by_side =
      materialize_parts_side_by_side(topology(), pieces, bases, kTiles, parts, false);
  ASSERT_FALSE(side_by_side);
  EXPECT_EQ(debug_text(side_by_side.error()), debug_text(whole.error()));
}

}  // namespace
}  // namespace vyx::codegen::exchange
