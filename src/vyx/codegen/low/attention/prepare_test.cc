/*
 * Exercises attention preparation by recording work for small synthetic operators and inspecting
 * the shards, phases, copies and kernel runs left behind; nothing is executed. A setup describes
 * the operator's shapes and whether its key and value are deferred, `AttentionOperator` turns it
 * into lowering state with one work list per tile, and a flash or materialized plan picks the
 * blocking. Most tests enter through `prepare_attention`, while two call the panel gather directly
 * with hand-made destinations. The broadcast test must prepare first, since it sends panels that
 * preparation has already gathered.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/attention/test_support.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using attention_test_support::attention_work_order;
using attention_test_support::AttentionOperator;
using attention_test_support::AttentionSetup;
using attention_test_support::AttentionWorkOrder;
using attention_test_support::flash_plan;
using attention_test_support::materialized_plan;

// The order `prepare_attention_blocks` gives key panels. Passed as a destination order it mimics
// that call; used as the deferred source's order it lets key panels be gathered in storage order.
const StorageOrder kTransposedRight = StorageOrder::Native(NativeKernelOrder::TransposedRight);

// An operator whose key and value are both deferred, with equal query and value dimensions so both
// sides cut into the same number of panels. Tests that need a source on another tile, or more
// heads, change the returned setup before building the operator from it.
AttentionSetup deferred_setup(uint16_t tasks, uint32_t key_rows, uint32_t dimension,
                              StorageOrder source = StorageOrder::Linear) {
  AttentionSetup setup;
  setup.query_partitions = tasks;
  // Keeps 32 query rows per task however many tasks there are: 3 tasks give 96 rows.
  setup.query_rows = 32 * tasks;
  setup.key_rows = key_rows;
  setup.key_partitions = 1;
  setup.query_dimension = dimension;
  setup.value_dimension = dimension;
  setup.tile_count = tasks;
  setup.deferred_source = std::move(source);
  return setup;
}

// Every refusal must come from the checks ahead of `build_attention_tasks`, the first step that
// may push shards. A check moved after it would still return the right error but leave shards or
// work behind, which the counts at the end of the loop catch.
TEST(PrepareAttention, RefusesAnOperatorItCannotLowerBeforePushingAnything) {
  struct Case {
    std::string name;
    AttentionSetup setup;
    // Kept apart from the setup so that a case can pair shards with a plan whose padding or
    // blocking does not match them.
    AttentionPlan plan;
    // Runs on the built operator, for states a setup does not describe, such as a missing input.
    // It is a plain function pointer, so the lambdas given to it cannot capture.
    void (*adjust)(AttentionOperator&);
    LowLoweringError error;
  };
  const LowLoweringError invalid(LowLoweringError::InvalidOperatorPlan{});
  AttentionSetup plain;
  AttentionSetup whole_key = plain;
  // One partition leaves all 128 key rows in a single shard, where flash blocking accepts only
  // shards of exactly 64 stored rows.
  whole_key.key_partitions = 1;
  AttentionSetup short_key = plain;
  // With 100 key rows against a plan padded to 64, the comparison of padded rows with key rows
  // refuses the operator before any shard's extents are looked at.
  short_key.key_rows = 100;
  // Plain deferrals lead to no view to gather panels from, and nothing writes their shards.
  AttentionSetup plain_deferral = plain;
  plain_deferral.plain_deferral = true;
  const auto unchanged = [](AttentionOperator&) {};
  AttentionPlan wide_query = flash_plan(plain);
  wide_query.padding.query_dimension = 64;
  // Materialized blocking skips the 64-row shard check, and 128 padded rows cover the 128 key
  // rows, so the keys pass and only the value's column count, 32 stored against 64 planned, can
  // cause the refusal.
  AttentionPlan wide_value = materialized_plan(plain, 128);
  wide_value.padding.value_dimension = 64;
  // The case that erases the key's deferral borrows the plain plan. That is harmless to the test
  // because the key, now neither deferred nor written, is refused before buffer shapes are derived
  // from the plan.
  const Case cases[] = {
      {"two inputs", plain, flash_plan(plain),
       [](AttentionOperator& a) { a.operation.inputs.pop_back(); }, invalid},
      {"two results", plain, flash_plan(plain),
       [](AttentionOperator& a) { a.operation.results.push_back(a.result); },
       LowLoweringError(LowLoweringError::ResultArity{})},
      {"a deferred value with a key that is not", deferred_setup(2, 128, 32), flash_plan(plain),
       [](AttentionOperator& a) { a.state.deferred.values.erase(a.key); }, invalid},
      // A flash block reads 64 key rows from a shard storing 128.
      {"flash keys stored in blocks of 128 rows", whole_key, flash_plan(whole_key), unchanged,
       invalid},
      // The score product reads 64 columns from shards storing 32.
      {"keys storing fewer columns than the staging", plain, wide_query, unchanged, invalid},
      {"values storing fewer columns than the staging", plain, wide_value, unchanged, invalid},
      {"plain deferred keys and values", plain_deferral, flash_plan(plain), unchanged, invalid},
      {"a plain deferred value", plain, flash_plan(plain),
       [](AttentionOperator& a) { a.defer(a.value, DeferredValue::Conversion{a.key}); }, invalid},
      {"fewer padded key rows than key rows", short_key, materialized_plan(short_key, 64),
       unchanged, invalid},
  };
  for (const Case& c : cases) {
    AttentionOperator attention(c.setup);
    c.adjust(attention);
    // Taken after `adjust`, so that only shards pushed by the call itself count as a difference.
    const std::size_t shards = attention.state.shards.list.size();
    const auto prepared =
        prepare_attention(attention.state.shards, attention.state.work, attention.state.deferred,
                          attention.state.target, attention.operation, c.plan, attention.tiles);
    ASSERT_FALSE(prepared.has_value()) << c.name;
    EXPECT_EQ(prepared.error(), c.error) << c.name;
    EXPECT_EQ(attention.state.shards.list.size(), shards) << c.name;
    for (const TileWorkList& list : attention.tiles)
      EXPECT_TRUE(list.work.empty()) << c.name;
  }
}

// With nothing deferred there is no panel and no gather phase: the result hands the kernels the
// operands' own shards, in table order. The two provenances differ in value and reason, exchanges
// being charged to the key and kernels to the result.
TEST(PrepareAttention, ReadsKeysAndValuesThatAreNotDeferredInPlace) {
  AttentionSetup setup;
  AttentionOperator attention(setup);
  const auto prepared = prepare_attention(attention.state.shards, attention.state.work,
                                          attention.state.deferred, attention.state.target,
                                          attention.operation, flash_plan(setup), attention.tiles);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->prepared.empty());
  EXPECT_TRUE(attention.state.work.phases.empty());
  const auto key_shards = attention.shards_of(attention.key);
  const auto value_shards = attention.shards_of(attention.value);
  EXPECT_EQ(prepared->key_shards, std::vector(key_shards.begin(), key_shards.end()));
  EXPECT_EQ(prepared->value_shards, std::vector(value_shards.begin(), value_shards.end()));
  EXPECT_EQ(prepared->key_rows, 128u);
  EXPECT_EQ(prepared->tasks.size(), 2u);
  EXPECT_EQ(prepared->exchange_provenance,
            (WorkProvenance{OperationId{7}, attention.key, WorkReason::OperatorInputs{}}));
  EXPECT_EQ(prepared->kernel_provenance,
            (WorkProvenance{OperationId{7}, attention.result, WorkReason::OperatorKernel{}}));
}

// 130 key rows in flash blocks of 64 make ceil(130 / 64) = 3 blocks, the last holding 130 - 128 =
// 2 valid rows. Its panels still store 64 rows, because the products read whole blocks whatever
// the number of valid rows. The 32 columns give two 16-column panels on each side.
TEST(PrepareAttention, GathersADeferredKeyInBlocksOfPackedPanelsOfSixtyFourStoredRows) {
  AttentionSetup setup = deferred_setup(1, 130, 32);
  setup.tile_count = 2;
  // Placing the source on a second tile makes pieces cross tiles, so the gather needs an exchange
  // phase and not just local copies.
  setup.source_tile = 1;
  AttentionOperator attention(setup);
  const auto prepared = prepare_attention(attention.state.shards, attention.state.work,
                                          attention.state.deferred, attention.state.target,
                                          attention.operation, flash_plan(setup), attention.tiles);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->prepared.size(), 3u);
  const uint32_t starts[] = {0, 64, 128};
  const uint32_t valid[] = {64, 64, 2};
  for (std::size_t k = 0; k < 3; ++k) {
    const PreparedAttentionBlock& block = prepared->prepared[k];
    EXPECT_EQ(block.row_start, starts[k]);
    EXPECT_EQ(block.valid_rows, valid[k]);
    EXPECT_EQ(block.key_panels.size(), 2u);
    EXPECT_EQ(block.value_panels.size(), 2u);
    for (const auto* panels : {&block.key_panels, &block.value_panels}) {
      for (const PreparedDistributedPanel& panel : *panels) {
        const ShardExtent& rows = attention.state.shards.shard(panel.packed).extents[0];
        EXPECT_EQ(rows.logical_end, valid[k]);
        EXPECT_EQ(rows.physical_end, 64u);
      }
    }
  }
  // One gather phase for every block.
  EXPECT_EQ(attention.state.work.phases.size(), 1u);
}

// A value deferred to a view beside a key read as it is stored (a host input, say): both are
// gathered into panels, the key from its own shards.
TEST(PrepareAttention, GathersAKeyReadInPlaceIntoPanelsBesideADeferredValue) {
  // The same shapes as the fully deferred case, so the key must yield the same three blocks of two
  // panels although it comes from its own shards.
  AttentionSetup setup = deferred_setup(1, 130, 32);
  setup.tile_count = 2;
  setup.source_tile = 1;
  AttentionOperator attention(setup);
  attention.state.deferred.values.erase(attention.key);
  const auto key_shards = attention.shards_of(attention.key);
  // Erasing the deferral is not enough: an unmaterialized shard has nothing to gather, and
  // `gathers_into_panels` would refuse the key. Marking each shard as holding the key's value
  // makes it count as written.
  for (const LowShardId id : key_shards)
    attention.state.shards.list[id.index()].definition = ShardDefinition::Value{attention.key};
  const auto prepared = prepare_attention(attention.state.shards, attention.state.work,
                                          attention.state.deferred, attention.state.target,
                                          attention.operation, flash_plan(setup), attention.tiles);
  ASSERT_TRUE(prepared.has_value()) << debug_text(prepared.error());
  ASSERT_EQ(prepared->prepared.size(), 3u);
  for (const PreparedAttentionBlock& block : prepared->prepared) {
    EXPECT_EQ(block.key_panels.size(), 2u);
    EXPECT_EQ(block.value_panels.size(), 2u);
  }
  // A piece of the key travels as a local copy or as a phase transfer, depending on the tiles
  // involved. Either one proves that the panels read the key's own shards, so the test accepts
  // both.
  const auto reads_key = [&](LowShardId source) {
    return std::ranges::find(key_shards, source) != key_shards.end();
  };
  const bool copied = std::ranges::any_of(attention.state.work.local_copies,
                                          [&](const LocalCopy& c) { return reads_key(c.source); });
  const bool sent = std::ranges::any_of(attention.state.work.phases, [&](const ExchangePhase& p) {
    return std::ranges::any_of(p.transfers,
                               [&](const LogicalExchange& t) { return reads_key(t.source.shard); });
  });
  EXPECT_TRUE(copied || sent);
}

// The task whose staging buffer (on the same tile) owns each panel.
std::vector<uint16_t> panel_owners(const std::vector<PreparedDistributedPanel>& panels) {
  // Tiles serve as task indices here, which holds only while task n sits on tile n; the rotation
  // test asserts that before comparing owners.
  std::vector<uint16_t> owners;
  for (const PreparedDistributedPanel& panel : panels)
    owners.push_back(panel.tile);
  return owners;
}

// An owner is (position + offset) modulo the head's task count. With 64 columns each side has 4
// positions, so a block advances the offset by 8 and its value panels start 4 after its key
// panels. For 3 tasks, block 1 starts its keys at 8 % 3 = 2, giving 2, 0, 1, 2, and its values at
// 12 % 3 = 0, giving 0, 1, 2, 0. For 2 tasks both offsets are even, so every block repeats the
// same owners.
TEST(PrepareAttention, RotatesPanelOwnersOverTheTasksOfTheHeadFromBlockToBlock) {
  struct Case {
    uint16_t tasks;
    // Per block: the owners of the key panels, then of the value panels.
    std::vector<std::pair<std::vector<uint16_t>, std::vector<uint16_t>>> owners;
  };
  const Case cases[] = {
      {2, {{{0, 1, 0, 1}, {0, 1, 0, 1}}, {{0, 1, 0, 1}, {0, 1, 0, 1}}}},
      {3, {{{0, 1, 2, 0}, {1, 2, 0, 1}}, {{2, 0, 1, 2}, {0, 1, 2, 0}}}},
  };
  for (const Case& c : cases) {
    const AttentionSetup setup = deferred_setup(c.tasks, 128, 64);
    AttentionOperator attention(setup);
    const auto prepared = prepare_attention(
        attention.state.shards, attention.state.work, attention.state.deferred,
        attention.state.target, attention.operation, flash_plan(setup), attention.tiles);
    ASSERT_TRUE(prepared.has_value()) << c.tasks;
    ASSERT_EQ(prepared->prepared.size(), c.owners.size()) << c.tasks;
    std::vector<LowShardId> key_staging;
    for (const AttentionTask& task : prepared->tasks) {
      // The list grows by one per task, so its size is the index of the current task.
      ASSERT_EQ(task.tile, key_staging.size()) << c.tasks;
      key_staging.push_back(task.key_staging);
    }
    for (std::size_t k = 0; k < c.owners.size(); ++k) {
      const PreparedAttentionBlock& block = prepared->prepared[k];
      EXPECT_EQ(panel_owners(block.key_panels), c.owners[k].first) << c.tasks << " block " << k;
      EXPECT_EQ(panel_owners(block.value_panels), c.owners[k].second) << c.tasks << " block " << k;
      // Ownership only decides where a panel is gathered. Whoever owns it, the panel goes to every
      // task of the head, in task order.
      for (const PreparedDistributedPanel& panel : block.key_panels)
        EXPECT_EQ(panel.destinations, key_staging) << c.tasks;
    }
  }
}

// With 40 logical columns, positions 0 and 1 are full and position 2 holds 40 - 32 = 8. Storing 48
// columns gives exactly those three positions; storing 64 adds a fourth starting at column 48,
// past the last logical column, which must be skipped and not returned as an empty panel.
TEST(PrepareDistributedAttentionPanels, MakesNoPanelForPositionsWhollyInThePadding) {
  for (const uint32_t stored : {48u, 64u}) {
    const AttentionSetup setup = deferred_setup(1, 64, 40);
    AttentionOperator attention(setup);
    LoweringState& state = attention.state;
    // The panel gather uses a destination only for its tile and passes the list on in each panel,
    // without writing to it, so a result shard can take the place of a staging buffer.
    const AttentionStagingByHead destinations{{0, {attention.shards_of(attention.result)[0]}}};
    TransferMap semantic;
    TransferMap physical;
    PackedPieces packed;
    std::vector<PendingLocalCopy> landed;
    const auto panels = prepare_distributed_attention_panels(
        state.shards, state.work, state.deferred, state.target, attention.key, destinations, 0, 64,
        40, stored, kTransposedRight, 0, semantic, physical, {attention.tiles, packed, landed},
        WorkProvenance{}, attention.tiles);
    ASSERT_TRUE(panels.has_value()) << stored;
    std::vector<std::pair<uint32_t, uint32_t>> columns;
    for (const PreparedDistributedPanel& panel : *panels) {
      const ShardExtent& extent = state.shards.shard(panel.packed).extents[1];
      columns.emplace_back(panel.panel, extent.logical_end);
      EXPECT_EQ(extent.physical_end, 16u) << stored;
    }
    EXPECT_EQ(columns, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 16}, {1, 16}, {2, 8}}))
        << stored;
  }
}

// Zero stored columns round up to zero panel positions, and zero valid rows leave nothing to
// gather. Both are refused at the start of the call, before the loop over heads.
TEST(PrepareDistributedAttentionPanels, RefusesABlockWithoutPositionsOrRows) {
  const AttentionSetup setup = deferred_setup(1, 64, 32);
  AttentionOperator attention(setup);
  const AttentionStagingByHead destinations{{0, {attention.shards_of(attention.result)[0]}}};
  for (const auto& [valid, stored] : {std::pair{0u, 32u}, std::pair{64u, 0u}}) {
    TransferMap semantic;
    TransferMap physical;
    PackedPieces packed;
    std::vector<PendingLocalCopy> landed;
    const auto panels = prepare_distributed_attention_panels(
        attention.state.shards, attention.state.work, attention.state.deferred,
        attention.state.target, attention.key, destinations, 0, valid, 32, stored, kTransposedRight,
        0, semantic, physical, {attention.tiles, packed, landed}, WorkProvenance{},
        attention.tiles);
    ASSERT_FALSE(panels.has_value());
    EXPECT_EQ(panels.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
  }
}

// Whether the tile's work has a fill of the whole shard before its first phase.
bool filled_before_first_phase(const LoweringState& state, const TileWorkList& list,
                               LowShardId shard) {
  // Work is scanned in recorded order and the scan stops at the first phase, since a later fill
  // would wipe out what the phase delivered. The output must equal the shard's full view, so a
  // fill of just part of it does not count.
  for (const TileWork& work : list.work) {
    if (work.exchange_phase())
      return false;
    if (const auto run = work.kernel_run()) {
      const KernelRun& kernel_run = state.work.kernel_runs[run->index()];
      if (kernel_run.kernel().is<kernel::TileKernelSpec::FillZero>() &&
          kernel_run.output == state.shards.full_view(shard))
        return true;
    }
  }
  return false;
}

// A direct gather writes only a panel's logical elements, so the padding must already be zero when
// the phase runs; otherwise the products would read whatever the buffer held before.
TEST(PrepareDistributedAttentionPanels, ZeroFillsEveryPaddedPanelTheGatherWritesDirectly) {
  // Key panels take the source's micro-panels in storage order; heads of 8 columns leave each
  // panel 8 of 16 columns wide.
  AttentionSetup setup = deferred_setup(1, 64, 8, kTransposedRight);
  setup.heads = 2;
  setup.tile_count = 2;
  AttentionOperator attention(setup);
  LoweringState& state = attention.state;
  const auto prepared = prepare_attention(state.shards, state.work, state.deferred, state.target,
                                          attention.operation, flash_plan(setup), attention.tiles);
  ASSERT_TRUE(prepared.has_value()) << debug_text(prepared.error());
  ASSERT_EQ(state.work.phases.size(), 1u);
  // Makes sure the setup really reaches the storage-order route, so that the fills checked below
  // include the case where whole micro-panels are exchanged.
  const bool some_physical = std::ranges::any_of(
      state.work.phases[0].transfers,
      [](const LogicalExchange& transfer) { return transfer.order.is<ExchangeOrder::Physical>(); });
  ASSERT_TRUE(some_physical);

  std::size_t padded_direct = 0;
  for (const auto* panels :
       {&prepared->prepared[0].key_panels, &prepared->prepared[0].value_panels}) {
    for (const PreparedDistributedPanel& panel : *panels) {
      // Panels gathered through a row-major buffer are passed over: their rearrangement writes the
      // packed panel whole, padding zeros included, so they get no fill.
      if (panel.row_major || !state.shards.shard_has_padding(panel.packed))
        continue;
      ++padded_direct;
      EXPECT_TRUE(filled_before_first_phase(state, attention.tiles[panel.tile], panel.packed))
          << panel.panel;
    }
  }
  EXPECT_GT(padded_direct, 0u);
}

// The order within each tile matters: fills must come before the phase that writes over them, and
// rearrangements after it, because they read the row-major buffers it completes. Fills and
// same-tile copies are appended while each panel is made, whereas the phase is appended once,
// after the loop over blocks.
TEST(PrepareAttentionBlocks, FillsAndCopiesAsPanelsAreMadeThenGathersThenRearranges) {
  // Row-major sources gather word by word into 16 columns, and through row-major buffers into
  // the 8 columns of the third key panel.
  const AttentionSetup setup = deferred_setup(2, 64, 40);
  AttentionOperator attention(setup);
  LoweringState& state = attention.state;
  const auto prepared = prepare_attention(state.shards, state.work, state.deferred, state.target,
                                          attention.operation, flash_plan(setup), attention.tiles);
  ASSERT_TRUE(prepared.has_value());
  for (const TileWorkList& list : attention.tiles) {
    const AttentionWorkOrder order = attention_work_order(state, list);
    const auto phase = std::ranges::find(order, "phase");
    ASSERT_NE(phase, order.end()) << list.tile;
    // Staging fills and panel fills and copies, the one gather phase, then rearrangements.
    EXPECT_EQ(std::ranges::count(order, "phase"), 1) << list.tile;
    for (auto before = order.begin(); before != phase; ++before)
      EXPECT_TRUE(*before == "fill" || *before == "copy") << list.tile << " " << *before;
    // Only rearrangements are expected here because no piece of this setup goes through a landing
    // buffer; such pieces would add copies between the phase and the rearrangements.
    for (auto after = phase + 1; after != order.end(); ++after)
      EXPECT_EQ(*after, "rearrange") << list.tile;
  }
  std::size_t row_major = 0;
  for (const auto* panels :
       {&prepared->prepared[0].key_panels, &prepared->prepared[0].value_panels}) {
    for (const PreparedDistributedPanel& panel : *panels) {
      if (!panel.row_major)
        continue;
      ++row_major;
      EXPECT_EQ(state.shards.shard(*panel.row_major).tensor_type.format.layout.order,
                StorageOrder::Linear);
      EXPECT_EQ(state.shards.shard(*panel.row_major).tile, panel.tile);
    }
  }
  EXPECT_GT(row_major, 0u);
  // The gather phase lists every logical-order transfer before any storage-order one.
  const std::vector<LogicalExchange>& transfers = state.work.phases.at(0).transfers;
  // When there is no storage-order transfer this is the end iterator, and the check below covers
  // an empty range.
  const auto first_physical = std::ranges::find_if(
      transfers, [](const LogicalExchange& t) { return t.order.is<ExchangeOrder::Physical>(); });
  EXPECT_TRUE(std::all_of(first_physical, transfers.end(), [](const LogicalExchange& t) {
    return t.order.is<ExchangeOrder::Physical>();
  }));
}

// Each panel has two destinations, one per task. The one on the panel's own tile is served by
// local copies appended at once, the other by a single entry in `broadcasts`, which the caller
// would later turn into a phase.
TEST(AppendPreparedPanelBroadcasts, CopiesOnThePanelsTileAndBroadcastsToTheOthers) {
  const AttentionSetup setup = deferred_setup(2, 128, 32);
  AttentionOperator attention(setup);
  LoweringState& state = attention.state;
  // Staging buffers of every key row, so that the second block lands at rows 64 to 128.
  const auto prepared =
      prepare_attention(state.shards, state.work, state.deferred, state.target, attention.operation,
                        materialized_plan(setup, 128), attention.tiles);
  ASSERT_TRUE(prepared.has_value());
  // Counted after preparation, which may append copies of its own while gathering, so that the
  // loop at the end sees only those made by the broadcast step.
  const std::size_t copies = state.work.local_copies.size();
  const PreparedAttentionBlock& block = prepared->prepared[1];
  TransferMap broadcasts;
  ASSERT_TRUE(append_prepared_panel_broadcasts(state.shards, state.work, block.key_panels,
                                               block.row_start, broadcasts, attention.tiles)
                  .has_value());

  // Entries are keyed by the packed panel's full view, so there is one per panel, and its list
  // holds only destinations on other tiles.
  ASSERT_EQ(broadcasts.size(), block.key_panels.size());
  for (const PreparedDistributedPanel& panel : block.key_panels) {
    const auto entry = broadcasts.find(state.shards.full_view(panel.packed));
    ASSERT_NE(entry, broadcasts.end()) << panel.panel;
    ASSERT_EQ(entry->second.size(), 1u) << panel.panel;
    const ShardView& view = entry->second[0];
    EXPECT_NE(state.shards.shard(view.shard).tile, panel.tile) << panel.panel;
    ASSERT_EQ(view.extents.size(), 2u);
    // The panel lands at the block's first row, 64, and covers its 64 stored rows, not just the
    // valid ones, ending at 128. Columns follow from the position: panel 1 fills columns 16 to 32.
    EXPECT_EQ(view.extents[0].start, 64u);
    EXPECT_EQ(view.extents[0].physical_end, 128u);
    EXPECT_EQ(view.extents[1].start, 16 * panel.panel);
    EXPECT_EQ(view.extents[1].physical_end, 16 * panel.panel + 16);
  }
  // The staging buffer on the panel's own tile gets its copy there.
  ASSERT_GT(state.work.local_copies.size(), copies);
  for (std::size_t c = copies; c < state.work.local_copies.size(); ++c) {
    const LocalCopy& copy = state.work.local_copies[c];
    EXPECT_EQ(state.shards.shard(copy.source).tile, state.shards.shard(copy.destination).tile);
    // Only the key panels were sent, so a copy into a value staging buffer would mean that
    // destinations were mixed up.
    EXPECT_TRUE(std::ranges::any_of(prepared->tasks, [&](const AttentionTask& task) {
      return task.key_staging == copy.destination;
    }));
  }
}

}  // namespace
}  // namespace vyx::codegen::low
