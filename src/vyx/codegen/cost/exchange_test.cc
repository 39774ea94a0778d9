/*
 * Checks with hand-worked numbers how endpoint loads are stored, merged and reduced to maxima, and
 * how an exchange is priced from them with and without local work. The expected prices rest on the
 * shared test target: 4 bytes per cycle, 160 cycles per fragment, 600 cycles per phase and 4148 x
 * 4 = 16592 bytes per transfer chunk. If those constants change, the numbers here must be worked
 * out again. Each test builds its own traffic, so their order does not matter.
 */
#include "vyx/codegen/cost/exchange.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/one_tile_test_support.h"

namespace vyx::codegen::cost {
namespace {

using target::HardwareTarget;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
using test_support::kTarget;

TEST(ExchangeEndpointTrafficTest, ZeroLoadsNeverLengthenTheLists) {
  ExchangeEndpointTraffic traffic;
  // Non-zero endpoints make a resize ahead of the zero check visible, as lists of 6 and 4 entries.
  traffic.add_outgoing(5, 0, 0);
  traffic.add_incoming(3, 0, 0);
  EXPECT_TRUE(traffic.outgoing_buses.empty());
  EXPECT_TRUE(traffic.incoming_tiles.empty());

  traffic.add_outgoing(5, 1, 0);
  // This has to be an ASSERT, since the indexing below would run past a shorter list.
  ASSERT_EQ(traffic.outgoing_buses.size(), 6u);
  for (std::size_t bus = 0; bus < 5; ++bus)
    EXPECT_EQ(traffic.outgoing_buses[bus], ExchangeEndpointLoad{}) << bus;
  EXPECT_EQ(traffic.outgoing_buses[5], (ExchangeEndpointLoad{1, 0}));
}

TEST(ExchangeEndpointTrafficTest, MergeAddsPerEndpointAndSkipsTrailingZeros) {
  ExchangeEndpointTraffic other;
  // The trailing empty entries are written straight into the lists because the add methods would
  // not create them.
  other.outgoing_buses = {{10, 1}, {}, {}};
  other.incoming_tiles = {{}, {7, 2}, {}};

  ExchangeEndpointTraffic traffic;
  traffic.add_outgoing(0, 5, 1);
  traffic.merge(other);
  traffic.merge(other);

  // Bus 0 holds 5 + 10 + 10 bytes and 1 + 1 + 1 fragments, and tile 1 twice {7, 2}.
  EXPECT_EQ(traffic.outgoing_buses, (std::vector<ExchangeEndpointLoad>{{25, 3}}));
  EXPECT_EQ(traffic.incoming_tiles, (std::vector<ExchangeEndpointLoad>{{}, {14, 4}}));
}

TEST(ExchangeEndpointTrafficTest, MaximaAreTakenPerListAndPerQuantity) {
  ExchangeEndpointTraffic traffic;
  // In both lists the most bytes and the most fragments sit on different endpoints, so picking one
  // worst endpoint for both would fail.
  traffic.add_outgoing(0, 100, 1);
  traffic.add_outgoing(2, 40, 9);
  traffic.add_incoming(1, 70, 3);
  traffic.add_incoming(4, 200, 2);

  EXPECT_EQ(traffic.maximum_outgoing_bytes(), 100u);
  EXPECT_EQ(traffic.maximum_outgoing_fragments(), 9u);
  EXPECT_EQ(traffic.maximum_incoming_bytes(), 200u);
  EXPECT_EQ(traffic.maximum_incoming_fragments(), 3u);
  EXPECT_EQ(traffic.maximum_payload_bytes(), 200u);
  EXPECT_EQ(traffic.maximum_fragments(), 9u);
  EXPECT_FALSE(traffic.is_empty());

  // Four distinct values expose swapped arguments: both byte counts come first, then both fragment
  // counts.
  const auto from_maxima = ExchangeEndpointTraffic::from_maxima(1, 2, 3, 4);
  EXPECT_EQ(from_maxima.outgoing_buses, (std::vector<ExchangeEndpointLoad>{{1, 3}}));
  EXPECT_EQ(from_maxima.incoming_tiles, (std::vector<ExchangeEndpointLoad>{{2, 4}}));
}

TEST(ExchangeCostTest, DirectionsOverlapInsteadOfAdding) {
  ExchangeEndpointTraffic traffic;
  // Sending is bound by bytes (1000 cycles against 160), receiving by fragments (4800 against
  // 500). Adding the directions would give 6400 with the phase.
  traffic.add_outgoing(0, 4000, 1);
  traffic.add_incoming(0, 2000, 30);

  // max(ceil(4000 / 4), 30 x 160) = 4800 plus one phase of 600.
  const CostEstimate estimate = exchange::cost(traffic, 1, kTarget);
  EXPECT_EQ(estimate.cycles, 5400u);
  EXPECT_EQ(estimate.exchange_cycles, 5400u);
  EXPECT_EQ(estimate.exchange_footprint, (ExchangeFootprint{1, 30}));

  // Each further phase adds its synchronisation only.
  EXPECT_EQ(exchange::cost(traffic, 3, kTarget).cycles, 4800u + 3 * 600u);
}

TEST(ExchangeCostTest, NoPhasesOrNoPayloadCostNothing) {
  ExchangeEndpointTraffic traffic;
  traffic.add_outgoing(0, 4000, 1);
  // Comparing the whole estimate also checks that the footprint stays zero.
  EXPECT_EQ(exchange::cost(traffic, 0, kTarget), CostEstimate{});

  ExchangeEndpointTraffic fragments_only;
  fragments_only.add_outgoing(0, 0, 7);
  fragments_only.add_incoming(3, 0, 2);
  EXPECT_TRUE(fragments_only.is_empty());
  EXPECT_EQ(exchange::cost(fragments_only, 2, kTarget), CostEstimate{});
  EXPECT_EQ(exchange::cost(ExchangeEndpointTraffic{}, 1, kTarget), CostEstimate{});
}

TEST(ExchangeCostTest, FootprintCountsChunksFragmentsOrPhases) {
  ExchangeEndpointTraffic traffic;
  traffic.add_incoming(0, 100000, 2);
  // ceil(100000 / (4148 x 4)) = 7 chunks beat 2 fragments and 3 phases.
  EXPECT_EQ(exchange::footprint(traffic, 3, kTarget), (ExchangeFootprint{3, 7}));
  EXPECT_EQ(exchange::footprint(traffic, 9, kTarget), (ExchangeFootprint{9, 9}));
  // The fragment maximum now comes from the sending side while the byte maximum stays on the
  // receiving side.
  traffic.add_outgoing(0, 1, 12);
  EXPECT_EQ(exchange::footprint(traffic, 3, kTarget), (ExchangeFootprint{3, 12}));
}

TEST(ExchangeCostTest, SaturatedLoadsStayAtTheMaximum) {
  ExchangeEndpointTraffic traffic;
  traffic.add_outgoing(0, kMax, 0);
  traffic.add_outgoing(0, 5, kMax);
  // Both counts are already full here, so a wrapping addition would bring each back to 0.
  traffic.add_outgoing(0, 1, 1);
  EXPECT_EQ(traffic.outgoing_buses[0], (ExchangeEndpointLoad{kMax, kMax}));
  EXPECT_EQ(traffic.outgoing_buses[0].cycles(kTarget), kMax);

  const CostEstimate estimate = exchange::cost(traffic, kMax, kTarget);
  EXPECT_EQ(estimate.cycles, kMax);
  EXPECT_EQ(estimate.exchange_cycles, kMax);
  EXPECT_EQ(estimate.exchange_footprint, (ExchangeFootprint{kMax, kMax}));

  const uint64_t locals[] = {kMax};
  EXPECT_EQ(exchange::cost_with_local(traffic, locals, kTarget).cycles, kMax);
}

TEST(ExchangeCostWithLocalTest, EmptyTrafficTakesTheLongestLocalWork) {
  const uint64_t locals[] = {5, 9, 2};
  const CostEstimate estimate =
      exchange::cost_with_local(ExchangeEndpointTraffic{}, locals, kTarget);
  // The 9 is bare local work, without the 600 cycles of a phase.
  EXPECT_EQ(estimate, (CostEstimate{9, 0, ExchangeFootprint{}}));
  EXPECT_EQ(exchange::cost_with_local(ExchangeEndpointTraffic{}, {}, kTarget), CostEstimate{});
}

TEST(ExchangeCostWithLocalTest, BusLoadChargesBothTilesOfThePair) {
  ExchangeEndpointTraffic traffic;
  traffic.add_outgoing(1, 4000, 1);  // bus 1: tiles 2 and 3, 1000 cycles
  traffic.add_incoming(0, 400, 1);   // tile 0: 160 cycles

  // Tiles 0 to 3 are covered although only two local entries are given.
  const uint64_t locals[] = {900, 50};
  const CostEstimate estimate = exchange::cost_with_local(traffic, locals, kTarget);
  // Tile 0: 160 + 600 + 900 = 1660; tiles 2 and 3: 1000 + 600 = 1600.
  EXPECT_EQ(estimate.cycles, 1660u);
  // This is bus 1's 1000 + 600, although tile 0, which exchanges for only 760 cycles, sets the
  // critical time.
  EXPECT_EQ(estimate.exchange_cycles, 1600u);
  EXPECT_EQ(estimate.exchange_footprint, (ExchangeFootprint{1, 1}));

  // Local work on tile 3 makes it the critical tile through its bus's time.
  const uint64_t late_locals[] = {0, 0, 0, 100};
  EXPECT_EQ(exchange::cost_with_local(traffic, late_locals, kTarget).cycles, 1700u);
}

}  // namespace
}  // namespace vyx::codegen::cost
