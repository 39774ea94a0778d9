/*
 * Checks how append_phase turns a map from source views to destination views into one exchange
 * phase, and how PlannedTransferMap gathers transfers keyed by view and geometry. Each test builds
 * a lowering state, appends one or two phases, and then reads back both the phase list and the
 * work list of the tiles. The last argument before the tiles decides the order recorded for a
 * source, so the same call covers semantic, physical, planned and chained exchanges. Inputs are
 * mostly given out of order or with repeats, so that sorting and merging show in the expected
 * lists.
 */
#include "vyx/codegen/low/work/exchange_phases.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/test_support.h"
#include "vyx/diag/diag.h"

namespace vyx::codegen::low {
namespace {

// A one-axis view of shard `shard` over [start, end).
ShardView view(uint32_t shard, uint32_t start, uint32_t end) {
  // The logical and physical ends are both `end`, so these views carry no padding and differ only
  // in shard and range.
  return ShardView{LowShardId{shard}, {ShardExtent{0, start, end, end}}};
}

const ShardView kA = view(1, 0, 8);
const ShardView kB = view(2, 0, 8);
const ShardView kC = view(3, 0, 8);

WorkProvenance input_provenance() {
  return WorkProvenance{OperationId{3}, std::nullopt, WorkReason::OperatorInput{1}};
}

// A lowering state over `tile_count` tiles and its work lists.
struct PhaseLowering : test_support::Lowering {
  using test_support::Lowering::Lowering;

  // The transfers of the only phase appended.
  const std::vector<LogicalExchange>& transfers() const {
    // EXPECT lets the test go on after a wrong count, so the phase is read with at(), which throws
    // on an empty list instead of reading past it.
    EXPECT_EQ(state.work.phases.size(), 1u);
    return state.work.phases.at(0).transfers;
  }
};

TEST(AppendPhase, AnEmptyCollectionAppendsNothing) {
  PhaseLowering lowering(2);
  // The sink is installed before the append, so the empty event list below shows that an empty
  // collection reports nothing either.
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  ASSERT_TRUE(
      lowering.state.work
          .append_phase(TransferMap{}, input_provenance(), semantic_exchange, lowering.tiles)
          .has_value());
  EXPECT_TRUE(lowering.state.work.phases.empty());
  EXPECT_TRUE(lowering.tiles[0].work.empty());
  EXPECT_TRUE(lowering.tiles[1].work.empty());
  EXPECT_TRUE(sink.events().empty());

  // The next phase still takes the first id.
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kA, {}}}, input_provenance(), semantic_exchange,
                                lowering.tiles)
                  .has_value());
  // The empty call used up no id. This map has one source with no destinations and still makes a
  // phase, so it is the lack of sources, not of destinations, that makes a collection empty.
  EXPECT_EQ(lowering.state.work.phases.at(0).id, ExchangePhaseId{0});
}

TEST(AppendPhase, ListsEachDestinationOnceInViewOrder) {
  PhaseLowering lowering(1);
  // Two views of one shard that differ only in their last axis.
  const ShardView narrow{LowShardId{4}, {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, 8, 8}}};
  // Both views agree on the shard and on the first extent, so only a comparison that reaches the
  // second extent can keep them apart and put 8 before 16.
  const ShardView wide{LowShardId{4}, {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, 16, 16}}};
  TransferMap transfers;
  // The list is unsorted, repeats kB and names the source itself; the expected result is kA, kB,
  // kC.
  transfers[kA] = {kB, kA, kB, kC};
  // After sorting and dropping the second kB, shard 2 comes first, then the two views of shard 4
  // with the narrow one ahead.
  transfers[kC] = {wide, kB, narrow, kB};
  transfers[kB] = {};
  ASSERT_TRUE(
      lowering.state.work
          .append_phase(std::move(transfers), input_provenance(), physical_exchange, lowering.tiles)
          .has_value());
  EXPECT_EQ(lowering.transfers(), (std::vector<LogicalExchange>{
                                      {kA, {kA, kB, kC}, ExchangeOrder::Physical{}},
                                      {kB, {}, ExchangeOrder::Physical{}},
                                      {kC, {kB, narrow, wide}, ExchangeOrder::Physical{}},
                                  }))
      << "the source stays among its destinations; an empty list still makes a transfer";
}

TEST(AppendPhase, EveryTileTakesPartInEveryPhaseInOrder) {
  PhaseLowering lowering(3);
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kA, {kB}}}, input_provenance(), semantic_exchange,
                                lowering.tiles)
                  .has_value());
  // The second phase gets a different operation, so the provenance check below would fail if the
  // first phase's record were reused.
  WorkProvenance other = input_provenance();
  other.operation = OperationId{4};
  // Only the first two work lists are passed, which makes tile 2 a stranger to the second phase
  // although it took part in the first.
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kC, {kA}}}, other, semantic_exchange,
                                std::span(lowering.tiles).first(2))
                  .has_value());

  // This has to be an ASSERT because the lines below index both phases.
  ASSERT_EQ(lowering.state.work.phases.size(), 2u);
  EXPECT_EQ(lowering.state.work.phases[0].id, ExchangePhaseId{0});
  EXPECT_EQ(lowering.state.work.phases[1].id, ExchangePhaseId{1});
  EXPECT_EQ(lowering.state.work.phases[1].provenance, other);
  const std::vector<TileWork> both = {TileWork::Exchange(ExchangePhaseId{0}),
                                      TileWork::Exchange(ExchangePhaseId{1})};
  EXPECT_EQ(lowering.tiles[0].work, both);
  EXPECT_EQ(lowering.tiles[1].work, both);
  EXPECT_EQ(lowering.tiles[2].work, (std::vector{TileWork::Exchange(ExchangePhaseId{0})}))
      << "the second region holds only tiles 0 and 1";
}

TEST(AppendPhase, KeepsTheTransfersOfOneSourceUnderDifferentGeometriesApart) {
  PhaseLowering lowering(1);
  const CopyGeometry wide{0, 0, 16, {}};
  const CopyGeometry rows{0, 32, 8, {{2, 8, 16}}};
  // The two keys share the view kA and differ in geometry alone. They are added with `rows` first,
  // the reverse of the expected order, so insertion order cannot pass for sorting.
  PlannedTransferMap transfers;
  transfers[{kA, rows}] = {kC};
  transfers[{kA, wide}] = {kB};
  // take_sorted hands over the entries keyed by view and geometry, and planned_exchange carries
  // the geometry into the order of each transfer.
  ASSERT_TRUE(lowering.state.work
                  .append_phase(transfers.take_sorted(), input_provenance(), planned_exchange,
                                lowering.tiles)
                  .has_value());
  EXPECT_EQ(lowering.transfers(), (std::vector<LogicalExchange>{
                                      {kA, {kB}, ExchangeOrder::Planned{wide}},
                                      {kA, {kC}, ExchangeOrder::Planned{rows}},
                                  }))
      << "ordered by geometry after the view";
}

TEST(AppendPhase, ChainedGathersListTheSemanticTransfersFirst) {
  PhaseLowering lowering(1);
  // kB is a source in both maps and must stay two transfers. Sorting runs within each kind: the
  // semantic kB and kC come first, and the physical kB follows kC instead of joining the other kB.
  ASSERT_TRUE(lowering.state.work
                  .append_phase(semantic_then_physical({{kC, {kA}}, {kB, {kA}}}, {{kB, {kC}}}),
                                input_provenance(), keyed_exchange, lowering.tiles)
                  .has_value());
  EXPECT_EQ(lowering.transfers(), (std::vector<LogicalExchange>{
                                      {kB, {kA}, ExchangeOrder::Semantic{}},
                                      {kC, {kA}, ExchangeOrder::Semantic{}},
                                      {kB, {kC}, ExchangeOrder::Physical{}},
                                  }));
}

TEST(AppendPhase, OneOrderChosenForThePhaseAppliesToEverySource) {
  PhaseLowering lowering(1);
  const ExchangeOrder chosen = ExchangeOrder::Physical{};
  // The callback ignores which source it is given apart from passing it through, so both transfers
  // must carry `chosen`.
  const auto query_order = [&](const ShardView& source) { return OrderedSource{source, chosen}; };
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kA, {kC}}, {kB, {kC}}}, input_provenance(),
                                query_order, lowering.tiles)
                  .has_value());
  EXPECT_EQ(lowering.transfers(),
            (std::vector<LogicalExchange>{{kA, {kC}, chosen}, {kB, {kC}, chosen}}));
}

TEST(AppendPhase, ReportsTheScheduledPhase) {
  PhaseLowering lowering(1);
  // This phase is appended before the sink exists, so its event is not captured. It also takes id
  // 0, which makes the reported id 1 distinct from a default value.
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kA, {kB}}}, input_provenance(), semantic_exchange,
                                lowering.tiles)
                  .has_value());
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  // With no operation but a value set, the one event shows how both an absent and a present id are
  // printed.
  WorkProvenance second{std::nullopt, MidValueId{7}, WorkReason::OperatorInput{1}};
  ASSERT_TRUE(lowering.state.work
                  .append_phase(TransferMap{{kA, {kB}}}, second, semantic_exchange, lowering.tiles)
                  .has_value());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "vyx_codegen::low");
  EXPECT_EQ(events[0].message, "scheduled exchange phase");
  EXPECT_EQ(events[0].fields, (std::vector<diag::Field>{{"phase", "1"},
                                                        {"operation", "None"},
                                                        {"value", "Some(7)"},
                                                        {"reason", "OperatorInput { input: 1 }"}}));
}

// The planned transfers come out in planned-source order whatever order they were added in
// and however the index hashes them: by view, then geometry, each source with every
// destination added for it, in the order they came.
TEST(PlannedTransferMap, ListsItsSourcesInPlannedSourceOrderWithTheirDestinations) {
  constexpr uint32_t kSources = 64;
  const auto geometry = [](uint32_t g) { return CopyGeometry{g * 8, 0, 8, {}}; };
  PlannedTransferMap transfers;
  for (uint32_t round = 0; round < 2; ++round) {
    // Testing before decrementing lets the unsigned counter run from 63 down to 0 without wrapping
    // in the body. Sources and geometries are thus added in descending order, the opposite of what
    // take_sorted must return.
    for (uint32_t s = kSources; s-- > 0;) {
      for (uint32_t g = 2; g-- > 0;)
        transfers[{view(s, 0, 8), geometry(g)}].push_back(view(100 + round, s, s + g + 1));
    }
  }
  // The 256 additions leave 128 entries, since the second round finds the keys of the first and
  // extends their lists.
  EXPECT_EQ(transfers.size(), 2 * kSources);
  const std::vector<PlannedTransferMap::Entry> sorted = transfers.take_sorted();
  EXPECT_EQ(transfers.size(), 0u) << "taking the entries empties the map";
  ASSERT_EQ(sorted.size(), 2 * kSources);
  for (uint32_t s = 0; s < kSources; ++s) {
    for (uint32_t g = 0; g < 2; ++g) {
      // Two geometries per source put source s with geometry g at 2 * s + g, for example source 5
      // with geometry 1 at position 11.
      const PlannedTransferMap::Entry& entry = sorted[2 * s + g];
      EXPECT_EQ(entry.first, (PlannedSource{view(s, 0, 8), geometry(g)}));
      EXPECT_EQ(entry.second, (std::vector{view(100, s, s + g + 1), view(101, s, s + g + 1)}));
    }
  }
}

}  // namespace
}  // namespace vyx::codegen::low
