/*
 * Checks the flash and materialized attention lowerings by the work they leave behind. Most tests
 * set up an AttentionOperator, run one lowering on its state and tile lists, then read kernel
 * runs, exchange phases, local copies and the work order per tile. Refusal tests call the lowering
 * directly and compare the state before and after. Two tests use a twin operator that runs the
 * preparation alone, to learn which shards the real lowering will create. The last tests start
 * from a compute graph, plan it with mid::lower, lower it with lower_to_tiles and inspect the
 * finished program.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/attention/test_support.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using attention_test_support::attention_work_order;
using attention_test_support::AttentionOperator;
using attention_test_support::AttentionSetup;
using attention_test_support::AttentionWorkOrder;
using attention_test_support::flash_plan;
using attention_test_support::materialized_plan;
using kernel::TileKernelSpec;

// The kernels of the runs on one tile, in work order.
std::vector<TileKernelSpec> kernels_on(const LoweringState& state, const TileWorkList& list) {
  // Tile work refers to a kernel run by index into the state's shared run list. Entries that hold
  // no run, such as phases and copies, are skipped, so positions in the result count kernels and
  // not work entries.
  std::vector<TileKernelSpec> kernels;
  for (const TileWork& work : list.work) {
    if (const auto run = work.kernel_run())
      kernels.push_back(state.work.kernel_runs[run->index()].kernel());
  }
  return kernels;
}

// Filters kernels_on by family and copies the specs out, which lets a test compare whole lists by
// value in the tile's order.
template <class Spec>
std::vector<Spec> kernels_of(const LoweringState& state, const TileWorkList& list) {
  std::vector<Spec> found;
  for (const TileKernelSpec& kernel : kernels_on(state, list)) {
    if (const auto* spec = kernel.get_if<Spec>())
      found.push_back(*spec);
  }
  return found;
}

// The runs of the kernel family, in the order appended.
template <class Spec>
std::vector<const KernelRun*> runs_of(const LoweringState& state) {
  // Unlike kernels_of, this covers the runs of all tiles and keeps the run itself, so operands and
  // output can be inspected. The pointers lead into the state's run list, so collect them after
  // the lowering has finished appending.
  std::vector<const KernelRun*> runs;
  for (const KernelRun& run : state.work.kernel_runs) {
    if (run.kernel().is<Spec>())
      runs.push_back(&run);
  }
  return runs;
}

using MergeFlags = std::pair<bool, bool>;

// One pair per merge on the tile, in work order: whether it starts the output, then whether it
// completes it. A single merge over all keys gives {true, true}.
std::vector<MergeFlags> merge_flags(const LoweringState& state, const TileWorkList& list) {
  std::vector<MergeFlags> flags;
  for (const auto& merge : kernels_of<TileKernelSpec::AttentionMerge>(state, list))
    flags.emplace_back(merge.initial, merge.final_block);
  return flags;
}

// Lowers the operator with the plan's blocking; a failure fails the test.
void lower_attention_operator(AttentionOperator& attention, const AttentionPlan& plan) {
  // The lowering appends to the operator's state and tile lists, so a test calls this once per
  // AttentionOperator. The choice follows the plan's blocking, which means neither call here meets
  // a plan of the wrong kind.
  LoweringState& state = attention.state;
  const auto lowered = plan.blocking.is<AttentionBlocking::Flash>()
                           ? lower_blocked_attention(state.shards, state.work, state.deferred,
                                                     state.target, attention.operation, plan,
                                                     attention.requirements, attention.tiles)
                           : lower_materialized_attention(state.shards, state.work, state.deferred,
                                                          state.target, attention.operation, plan,
                                                          attention.requirements, attention.tiles);
  // A failed ASSERT leaves this helper but not the test that called it, so the caller's checks
  // still run on whatever was lowered.
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());
}

// ---------------------------------------------------------------------------------------------
// Flash attention

TEST(LowerBlockedAttention, RefusesPlansItCannotLowerBeforePushingAnything) {
  struct Case {
    std::string name;
    AttentionPlan plan;
    // Defaults to true so that a case leaving it out keeps its requirements and is refused for its
    // plan alone.
    bool query_requirement = true;
  };
  const AttentionSetup setup;
  AttentionPlan no_query_rows = flash_plan(setup);
  // The key blocks keep the accepted 64 rows, which leaves the zero query rows as the reason for
  // the refusal.
  no_query_rows.blocking = AttentionBlocking::Flash{.query_rows = 0, .key_rows = 64};
  const Case cases[] = {
      {"materialized blocking", materialized_plan(setup, 128)},
      {"key blocks of 32 rows", flash_plan(setup, 32)},
      {"key blocks of 128 rows", flash_plan(setup, 128)},
      {"no query rows", no_query_rows},
      {"no requirement of the query", flash_plan(setup), false},
  };
  for (const Case& c : cases) {
    // A new operator per case keeps the shard count and the empty tile lists independent of the
    // cases before it.
    AttentionOperator attention(setup);
    // Clearing the list drops the requirements of all operands, the query's among them, while the
    // plan itself stays acceptable.
    if (!c.query_requirement)
      attention.requirements.inputs.clear();
    // The setup already holds shards for the operands, so the check compares with this count
    // rather than with zero.
    const std::size_t shards = attention.state.shards.list.size();
    const auto lowered = lower_blocked_attention(attention.state.shards, attention.state.work,
                                                 attention.state.deferred, attention.state.target,
                                                 attention.operation, c.plan,
                                                 attention.requirements, attention.tiles);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{})) << c.name;
    EXPECT_EQ(attention.state.shards.list.size(), shards) << c.name;
    for (const TileWorkList& list : attention.tiles)
      EXPECT_TRUE(list.work.empty()) << c.name;
  }
}

TEST(LowerBlockedAttention, MergesEveryKeyBlockAndMasksTheKeysPastTheLastRow) {
  // One task on tile 0; three key blocks on tiles 0, 1 and 2, the last holding 2 rows.
  AttentionSetup setup;
  // With 130 key rows in three partitions the blocks hold 64, 64 and 130 - 128 = 2 rows. One
  // partition of 64 query rows gives the single task whose tile is examined.
  setup.query_partitions = 1;
  setup.query_rows = 64;
  setup.key_rows = 130;
  setup.key_partitions = 3;
  setup.tile_count = 3;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, flash_plan(setup));
  const LoweringState& state = attention.state;
  const TileWorkList& tile = attention.tiles[0];
  // Three blocks are the smallest case with a middle merge, which must neither start nor complete
  // the output: a wrong first flag would discard earlier blocks, a wrong last flag would finish
  // too early.
  EXPECT_EQ(merge_flags(state, tile),
            (std::vector<MergeFlags>{{true, false}, {false, false}, {false, true}}));
  std::vector<uint32_t> key_columns;
  for (const auto& softmax : kernels_of<TileKernelSpec::AttentionSoftmax>(state, tile)) {
    key_columns.push_back(softmax.key_columns);
    // The padded width stays at 64 for the last block too. There key_columns is 2, so the softmax
    // must leave the other 62 columns out.
    EXPECT_EQ(softmax.padded_key_columns, 64u);
    EXPECT_EQ(softmax.query_rows, 64u);
    EXPECT_EQ(softmax.head_dimension, 32u);
  }
  EXPECT_EQ(key_columns, (std::vector<uint32_t>{64, 64, 2}));
  for (const auto& gemm : kernels_of<TileKernelSpec::Gemm>(state, tile)) {
    // Both products of a block, scores and weighted values, begin a new output each time. Carrying
    // results from one key block to the next is the merge's part, which is why no product here
    // accumulates.
    EXPECT_EQ(gemm.mode, GemmKernelMode::Initialize);
    EXPECT_EQ(gemm.multiply, Precision::F16);
    EXPECT_EQ(gemm.rows, 64u);
  }
  // The first block lies on the task's tile, the others arrive in one phase each.
  EXPECT_EQ(state.work.phases.size(), 2u);
}

TEST(LowerBlockedAttention, ReadsBlocksOnTheTasksTileInPlace) {
  AttentionSetup setup;
  setup.query_partitions = 1;
  setup.query_rows = 64;
  setup.key_rows = 64;
  setup.key_partitions = 1;
  setup.tile_count = 1;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, flash_plan(setup));
  const LoweringState& state = attention.state;
  EXPECT_TRUE(state.work.phases.empty());
  // With one task and one key block the order is fixed: the first product computes the scores from
  // the key, the second weights the value. Operand 1 is the key or value side of each.
  const auto gemms = runs_of<TileKernelSpec::Gemm>(state);
  ASSERT_EQ(gemms.size(), 2u);
  // Equality with the full view of the source shard shows that the product reads the operand
  // itself and not a staging copy of it.
  EXPECT_EQ(gemms[0]->inputs.at(1).views.at(0),
            state.shards.full_view(attention.shards_of(attention.key)[0]));
  EXPECT_EQ(gemms[1]->inputs.at(1).views.at(0),
            state.shards.full_view(attention.shards_of(attention.value)[0]));
  // The only block is both the first and the last, so its merge carries both flags.
  EXPECT_EQ(merge_flags(state, attention.tiles[0]), (std::vector<MergeFlags>{{true, true}}));
}

TEST(LowerBlockedAttention, BringsABlockOnAThirdTileToEveryTaskInOnePhase) {
  // Two tasks of one head on tiles 0 and 1; the key and value block on tile 2.
  AttentionSetup setup;
  setup.key_rows = 64;
  setup.key_partitions = 1;
  // The offset puts the block on tile 2, away from both tasks on tiles 0 and 1, so neither can
  // read it in place and both need a staging buffer.
  setup.key_tile_offset = 2;
  setup.tile_count = 3;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, flash_plan(setup));
  const LoweringState& state = attention.state;
  ASSERT_EQ(state.work.phases.size(), 1u);
  const ExchangePhase& phase = state.work.phases[0];
  // The phase carries the key and the value together, yet its provenance names the key as the
  // value it was made for.
  EXPECT_EQ(phase.provenance,
            (WorkProvenance{OperationId{7}, attention.key, WorkReason::OperatorInputs{}}));
  // One transfer for the key shard and one for the value shard, each with the staging buffers of
  // both tasks as destinations.
  ASSERT_EQ(phase.transfers.size(), 2u);
  std::map<LowShardId, std::set<LowShardId>> destinations;
  for (const LogicalExchange& transfer : phase.transfers) {
    EXPECT_TRUE(transfer.order.is<ExchangeOrder::Semantic>());
    for (const ShardView& view : transfer.destinations) {
      // A transfer must fill the whole staging buffer, because the block is brought in one piece.
      EXPECT_EQ(view, state.shards.full_view(view.shard));
      destinations[transfer.source.shard].insert(view.shard);
    }
  }
  std::set<LowShardId> key_staging;
  std::set<LowShardId> value_staging;
  for (const KernelRun* gemm : runs_of<TileKernelSpec::Gemm>(state)) {
    // Operand 1 of a product is the staging buffer it reads. The output width tells the two
    // products apart: scores have one column per key row, 64 here, while weighted values have the
    // value's columns.
    const LowShardId read = gemm->inputs.at(1).views.at(0).shard;
    (gemm->kernel().get_if<TileKernelSpec::Gemm>()->output_columns == 64 ? key_staging
                                                                         : value_staging)
        .insert(read);
  }
  // Comparing sets works both ways: a buffer that is filled but not read fails the test, and so
  // does one that is read but not filled from the right source.
  EXPECT_EQ(destinations[attention.shards_of(attention.key)[0]], key_staging);
  EXPECT_EQ(destinations[attention.shards_of(attention.value)[0]], value_staging);
  EXPECT_EQ(key_staging.size(), 2u);
}

TEST(LowerBlockedAttention, SendsEachBlockOnlyItsOwnPreparedPanels) {
  AttentionSetup setup;
  setup.key_partitions = 1;
  // One partition holds all 130 rows, so the cut into blocks of 64, 64 and 2 comes from the
  // preparation and not from the way the key is sharded.
  setup.key_rows = 130;
  setup.query_dimension = 40;
  setup.deferred_source = StorageOrder::Linear;
  setup.source_tile = 1;
  // The same preparation on a twin state names the panels the lowering makes.
  AttentionOperator twin(setup);
  // Both operators come from the same setup and the preparation is the first step run on each, so
  // new shards get the same ids. Work placed ahead of this call on either state would break the
  // match.
  const auto prepared =
      prepare_attention(twin.state.shards, twin.state.work, twin.state.deferred, twin.state.target,
                        twin.operation, flash_plan(setup), twin.tiles);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->prepared.size(), 3u);

  AttentionOperator attention(setup);
  lower_attention_operator(attention, flash_plan(setup));
  const LoweringState& state = attention.state;
  // Query gather (none: the query is not deferred), panel gather, then one phase per block.
  ASSERT_EQ(state.work.phases.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    std::set<LowShardId> panels;
    for (const auto* list :
         {&prepared->prepared[k].key_panels, &prepared->prepared[k].value_panels}) {
      // A block's phase carries key and value panels together, so both lists go into one set of
      // permitted sources.
      for (const PreparedDistributedPanel& panel : *list)
        panels.insert(panel.packed);
    }
    // Phase 0 is the panel gather, so block k travels in phase k + 1: block 0 in phase 1, block 2
    // in phase 3.
    const ExchangePhase& phase = state.work.phases[k + 1];
    EXPECT_FALSE(phase.transfers.empty()) << k;
    for (const LogicalExchange& transfer : phase.transfers) {
      EXPECT_TRUE(panels.contains(transfer.source.shard)) << k;
      EXPECT_TRUE(transfer.order.is<ExchangeOrder::Semantic>()) << k;
    }
  }
  std::vector<uint32_t> key_columns;
  for (const auto& softmax :
       kernels_of<TileKernelSpec::AttentionSoftmax>(state, attention.tiles[0]))
    key_columns.push_back(softmax.key_columns);
  EXPECT_EQ(key_columns, (std::vector<uint32_t>{64, 64, 2}));
}

TEST(LowerBlockedAttention, WorksBlockAfterBlockOnEveryTile) {
  // Tasks on tiles 0 and 1, key blocks on tiles 1 and 0; 40 query columns pad the staging.
  AttentionSetup setup;
  // Tile 0 receives block 0 from tile 1 and sends it block 1. Each tile therefore takes part in
  // both phases, and one expected order serves both lists.
  setup.key_tile_offset = 1;
  setup.query_dimension = 40;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, flash_plan(setup));
  // The first gemm computes the scores and the second the weighted values. One phase per block is
  // enough since it brings key and value at once.
  const AttentionWorkOrder block = {"phase", "gemm", "softmax", "gemm", "merge"};
  // The fill stands ahead of both blocks and is not repeated between them, so the padding written
  // there has to last through the second block.
  AttentionWorkOrder expected = {"fill"};
  for (int k = 0; k < 2; ++k)
    expected.insert(expected.end(), block.begin(), block.end());
  for (const TileWorkList& list : attention.tiles)
    EXPECT_EQ(attention_work_order(attention.state, list), expected) << list.tile;
}

TEST(PrepareAttention, ZeroFillsPaddedStagingBeforeAnyPhaseFillsIt) {
  // A phase in logical order writes the 40 logical columns of the key staging buffers, while
  // the score product reads 48.
  AttentionSetup setup;
  // Moving the key blocks off their tasks' tiles forces phases into staging buffers, without which
  // there would be nothing to check.
  setup.key_tile_offset = 1;
  setup.query_dimension = 40;
  AttentionOperator attention(setup);
  const LoweringState& state = attention.state;
  lower_attention_operator(attention, flash_plan(setup));
  std::set<LowShardId> filled;
  for (const KernelRun* fill : runs_of<TileKernelSpec::FillZero>(state))
    filled.insert(fill->output.shard);
  std::size_t padded = 0;
  for (const ExchangePhase& phase : state.work.phases) {
    for (const LogicalExchange& transfer : phase.transfers) {
      for (const ShardView& view : transfer.destinations) {
        // A buffer with no padding is written completely by its phase and needs no fill. For 40
        // columns padded to 48, the last 8 would otherwise be read without having been written.
        if (!state.shards.shard_has_padding(view.shard))
          continue;
        ++padded;
        EXPECT_TRUE(filled.contains(view.shard));
      }
    }
  }
  // Guards against a setup in which no destination is padded, where the loop above would pass
  // without checking a buffer.
  EXPECT_GT(padded, 0u);
}

// ---------------------------------------------------------------------------------------------
// Materialized attention

TEST(LowerMaterializedAttention, RefusesPlansItCannotLowerBeforePushingAnything) {
  struct Case {
    std::string name;
    AttentionPlan plan;
  };
  const AttentionSetup setup;
  AttentionPlan no_query_rows = materialized_plan(setup, 128);
  // Padded key rows stay at the valid 128, so the zero query rows are what gets refused.
  no_query_rows.blocking = AttentionBlocking::Materialized{.query_rows = 0, .padded_key_rows = 128};
  // Zero is itself a multiple of 64, so it needs a case apart from 96, which is one and a half
  // blocks.
  const Case cases[] = {
      {"flash blocking", flash_plan(setup)},
      {"padded key rows not a multiple of 64", materialized_plan(setup, 96)},
      {"no padded key rows", materialized_plan(setup, 0)},
      {"no query rows", no_query_rows},
  };
  for (const Case& c : cases) {
    AttentionOperator attention(setup);
    const std::size_t shards = attention.state.shards.list.size();
    const auto lowered = lower_materialized_attention(
        attention.state.shards, attention.state.work, attention.state.deferred,
        attention.state.target, attention.operation, c.plan, attention.requirements,
        attention.tiles);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{})) << c.name;
    EXPECT_EQ(attention.state.shards.list.size(), shards) << c.name;
  }
}

TEST(LowerMaterializedAttention, ComputesOneSoftmaxOverEveryKeyAndMergesOnce) {
  AttentionSetup setup;
  // 100 key rows are padded to 128, so the softmax works on 128 columns of which the last 28 hold
  // no key.
  setup.key_rows = 100;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, materialized_plan(setup, 128));
  const LoweringState& state = attention.state;
  for (const TileWorkList& list : attention.tiles) {
    EXPECT_EQ(kernels_of<TileKernelSpec::AttentionSoftmax>(state, list),
              (std::vector{TileKernelSpec::AttentionSoftmax{64, 32, 100, 128}}))
        << list.tile;
    // One merge covers all keys, so it both starts and completes the output, in contrast to the
    // flash chain of one merge per block.
    EXPECT_EQ(kernels_of<TileKernelSpec::AttentionMerge>(state, list),
              (std::vector{TileKernelSpec::AttentionMerge{64, 32, 32, 128, true, true}}))
        << list.tile;
    const auto gemms = kernels_of<TileKernelSpec::Gemm>(state, list);
    ASSERT_EQ(gemms.size(), 2u);
    // The score product multiplies over the 32 head columns and gives one column per padded key
    // row. The second product turns this round: it sums over those 128 rows and gives the 32 value
    // columns, so the two 128s must agree.
    EXPECT_EQ(std::pair(gemms[0].inner_block, gemms[0].output_columns), std::pair(32u, 128u));
    EXPECT_EQ(std::pair(gemms[1].inner_block, gemms[1].output_columns), std::pair(128u, 32u));
  }
}

TEST(LowerMaterializedAttention, StagesEachKeyShardOfTheHeadAtItsOwnRows) {
  // Two heads, one task each (tiles 0 and 1); key blocks of head h on tiles h and h + 2.
  AttentionSetup setup;
  setup.heads = 2;
  setup.query_partitions = 1;
  setup.query_rows = 64;
  setup.tile_count = 4;
  AttentionOperator attention(setup);
  LoweringState& state = attention.state;
  // Remembers the copies already recorded, so the last loop looks at those the lowering adds.
  const std::size_t copies_before = state.work.local_copies.size();
  lower_attention_operator(attention, materialized_plan(setup, 128));
  std::map<LowShardId, uint32_t> head_of_staging;
  for (const KernelRun* gemm : runs_of<TileKernelSpec::Gemm>(state)) {
    // Both products of a task are visited, so its key and its value staging buffer are each mapped
    // to its head.
    const LowShardId staging = gemm->inputs.at(1).views.at(0).shard;
    head_of_staging[staging] = state.shards.shard(gemm->output.shard).tile;  // task tile = its head
  }
  // Every phase sends a shard's rows to the staging buffers of its own head only.
  ASSERT_EQ(state.work.phases.size(), 2u);
  for (const ExchangePhase& phase : state.work.phases) {
    for (const LogicalExchange& transfer : phase.transfers) {
      EXPECT_TRUE(transfer.order.is<ExchangeOrder::Physical>());
      const LowShard& source = state.shards.shard(transfer.source.shard);
      // A head has a single task here, so a shard has just one buffer to go to.
      ASSERT_EQ(transfer.destinations.size(), 1u);
      const ShardView& view = transfer.destinations[0];
      // The axes differ between the two sides: a source shard has the head on axis 0 and rows on
      // axis 1, while a staging buffer belongs to one head and has rows on axis 0. Rows 64 to 128
      // of a head must land at rows 64 to 128 of its buffer.
      EXPECT_EQ(head_of_staging.at(view.shard), source.extents[0].start);
      EXPECT_EQ(view.extents[0].start, source.extents[1].start);
      EXPECT_EQ(view.extents[0].physical_end, source.extents[1].physical_end);
      EXPECT_EQ(source.extents[1].start, 64u);  // the block on the task's tile is copied
    }
  }
  // Rows 0 to 64 of each head lie on the task's tile and arrive by local copies.
  ASSERT_GT(state.work.local_copies.size(), copies_before);
  // Copies obey the same two rules as transfers: the head must match, and the rows must be those
  // held on the task's own tile.
  for (std::size_t c = copies_before; c < state.work.local_copies.size(); ++c) {
    const LocalCopy& copy = state.work.local_copies[c];
    EXPECT_EQ(state.shards.shard(copy.source).extents[1].start, 0u);
    EXPECT_EQ(head_of_staging.at(copy.destination),
              state.shards.shard(copy.source).extents[0].start);
  }
}

TEST(LowerMaterializedAttention, DistributesEveryPreparedBlockAtItsRowsInStorageOrder) {
  AttentionSetup setup;
  setup.key_partitions = 1;
  setup.deferred_source = StorageOrder::Linear;
  AttentionOperator twin(setup);
  // As the first step on a state built from the same setup, the preparation hands out the ids that
  // the real lowering will use, so its panels can be looked up in the other state's phases.
  const auto prepared =
      prepare_attention(twin.state.shards, twin.state.work, twin.state.deferred, twin.state.target,
                        twin.operation, materialized_plan(setup, 128), twin.tiles);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->prepared.size(), 2u);

  AttentionOperator attention(setup);
  const LoweringState& state = attention.state;
  lower_attention_operator(attention, materialized_plan(setup, 128));
  // The panel gather, then the key phase and the value phase.
  ASSERT_EQ(state.work.phases.size(), 3u);
  for (const AttentionOperand operand : {AttentionOperand::Key, AttentionOperand::Value}) {
    // Maps each packed panel of the operand to the first row of its block, 0 or 64, which is where
    // it has to land in staging.
    std::map<LowShardId, uint32_t> row_start;
    for (const PreparedAttentionBlock& block : prepared->prepared) {
      for (const PreparedDistributedPanel& panel :
           operand == AttentionOperand::Key ? block.key_panels : block.value_panels)
        row_start[panel.packed] = block.row_start;
    }
    // Phase 0 gathers the panels, phase 1 brings the keys and phase 2 the values.
    const ExchangePhase& phase = state.work.phases[operand == AttentionOperand::Key ? 1 : 2];
    EXPECT_EQ(phase.transfers.size(), row_start.size());
    for (const LogicalExchange& transfer : phase.transfers) {
      EXPECT_TRUE(transfer.order.is<ExchangeOrder::Physical>());
      // The lookups below use operator[], which would insert an unknown shard with row 0, so
      // membership is settled first.
      ASSERT_TRUE(row_start.contains(transfer.source.shard));
      for (const ShardView& view : transfer.destinations) {
        EXPECT_EQ(view.extents[0].start, row_start[transfer.source.shard]);
        EXPECT_EQ(view.extents[0].physical_end, row_start[transfer.source.shard] + 64);
      }
    }
  }
}

TEST(LowerMaterializedAttention, BringsTheValuesOnlyAfterEveryScoreOfTheTile) {
  // Tasks on tiles 0 and 1; key blocks on tiles 1 and 0; 40 query columns pad the staging.
  AttentionSetup setup;
  // Tile 0 holds block 1 and tile 1 holds block 0. Each task copies the block on its own tile and
  // receives the other, which is why both a copy and a phase come before each product.
  setup.key_tile_offset = 1;
  setup.query_dimension = 40;
  AttentionOperator attention(setup);
  lower_attention_operator(attention, materialized_plan(setup, 128));
  // Keys and values come in separate rounds, the second after the softmax. The flash order instead
  // brings both in one phase per block.
  const AttentionWorkOrder expected = {"fill", "copy",  "phase", "gemm", "softmax",
                                       "copy", "phase", "gemm",  "merge"};
  for (const TileWorkList& list : attention.tiles)
    EXPECT_EQ(attention_work_order(attention.state, list), expected) << list.tile;
}

// ---------------------------------------------------------------------------------------------
// From a compute graph

// Query, key and value [1, 128, 80] host inputs at automatic F16, each split into 2 heads of
// 40 columns, into one attention; 4 tiles, conversions streamed to their consumers.
struct HeadSplitAttention {
  // Planned and program keep their default values if an earlier step fails, so a test can still
  // receive the struct after the failure is recorded.
  PipelineConfig config{4};
  mid::MidGraph planned;
  LowProgram program;
};

HeadSplitAttention lower_head_split_attention(AttentionStrategy strategy) {
  ComputeGraph graph;
  HeadSplitAttention lowered;
  std::vector<ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const ValueId input = graph.host_input(name, {1, 128, 80}).value();
    // The configuration is moved through the call and stored back, so each round adds its input to
    // those already set.
    lowered.config = std::move(lowered.config).with_automatic_input(input, Precision::F16);
    heads.push_back(graph.split_heads(input, 2).value());
  }
  const ValueId attention = graph.flash_attention(heads[0], heads[1], heads[2]).value();
  EXPECT_TRUE(graph.set_outputs({attention}).has_value());
  lowered.config.conversion_streaming = ConversionStreamingPolicy::Always;
  lowered.config.search_domain.attention_strategy = strategy;
  auto planned = mid::lower(graph, lowered.config, cost::Vyx21CostModel{});
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded with
  // EXPECT and the function returns early by hand.
  EXPECT_TRUE(planned.has_value());
  if (!planned)
    return lowered;
  lowered.planned = std::move(*planned);
  auto program = lower_to_tiles(lowered.planned, lowered.config);
  EXPECT_TRUE(program.has_value()) << debug_text(program.error());
  if (program)
    lowered.program = std::move(*program);
  return lowered;
}

// The planned attention operation.
const mid::MidOperation& planned_attention(const mid::MidGraph& planned) {
  // Operations without an operator plan give a null pointer, which must be ruled out before the
  // dispatch is read. The result refers into the graph passed in, so the graph has to outlive it.
  const auto attention = std::ranges::find_if(planned.operations, [](const mid::MidOperation& op) {
    const OperatorPlan* plan = op.operator_plan();
    return plan != nullptr && plan->dispatch.is<OperatorDispatch::Attention>();
  });
  EXPECT_NE(attention, planned.operations.end());
  return *attention;
}

// Each tile's kernel runs of the attention (by provenance), in work order.
std::vector<std::vector<TileKernelSpec>> attention_kernels_by_tile(const LowProgram& program,
                                                                   OperationId attention) {
  std::vector<std::vector<TileKernelSpec>> kernels;
  for (const TileWorkList& list : program.tiles) {
    // A tile gets its entry even if it runs no attention kernel, so the result lines up with the
    // program's tile list and an idle tile shows up as an empty one.
    kernels.emplace_back();
    for (const TileWorkRef& work : program.work(list)) {
      const auto* run = work.get_if<TileWorkRef::Kernel>();
      if (run == nullptr || run->run->provenance().operation != attention)
        continue;
      const TileKernelSpec& kernel = run->run->kernel();
      // Fills and rearrangements made for the attention carry its provenance as well. Leaving them
      // out keeps the computing kernels, which the tests compare exactly.
      if (kernel.is<TileKernelSpec::FillZero>() || kernel.is<TileKernelSpec::Rearrange>())
        continue;
      kernels.back().push_back(kernel);
    }
  }
  return kernels;
}

// Whether every padded shard that a phase fills has a fill of its whole on its tile before the
// first phase that fills it, and no attention run reads an unwritten shard.
void expect_padding_zeroed_and_inputs_written(const LowProgram& program) {
  std::map<LowShardId, std::size_t> first_fill;
  for (const TileWorkList& list : program.tiles) {
    // Starts empty for each tile and grows in work order, so a fill placed after a phase does not
    // count for it.
    std::set<LowShardId> filled;
    for (const TileWorkRef& work : program.work(list)) {
      if (const auto* run = work.get_if<TileWorkRef::Kernel>()) {
        if (run->run->kernel().is<TileKernelSpec::FillZero>())
          filled.insert(run->run->output.shard);
        // Inputs of each kernel run in the list are checked, whichever operation the run belongs
        // to.
        for (const KernelOperand& operand : run->run->inputs) {
          for (const ShardView& view : operand.views) {
            EXPECT_FALSE(
                program.find_shard(view.shard)->definition.is<ShardDefinition::Unmaterialized>());
          }
        }
      } else if (const auto* exchange = work.get_if<TileWorkRef::Exchange>()) {
        for (const LogicalExchange& transfer :
             program.exchange_phases[exchange->phase.index()].transfers) {
          for (const ShardView& view : transfer.destinations) {
            const LowShard* shard = program.find_shard(view.shard);
            // A phase may also fill buffers on other tiles. Those are judged against their own
            // tile's fills, since the set here knows this tile's alone.
            if (shard->tile != list.tile)
              continue;
            // One axis whose physical end lies past its logical end is enough to make a shard
            // padded, as with 40 columns stored as 48.
            const bool padded = std::ranges::any_of(shard->extents, [](const ShardExtent& e) {
              return e.logical_end < e.physical_end;
            });
            EXPECT_TRUE(!padded || filled.contains(view.shard)) << view.shard.index();
          }
        }
      }
    }
  }
}

TEST(AttentionFromAGraph, FlashRunsFourKernelsPerKeyBlockOnEveryTasksTile) {
  const HeadSplitAttention lowered = lower_head_split_attention(AttentionStrategy::Flash);
  const mid::MidGraph& planned = lowered.planned;
  std::size_t deferred_splits = 0;
  for (const mid::MidOperation& operation : planned.operations) {
    if (const auto* convert = operation.kind.get_if<mid::MidOperationKind::Convert>()) {
      // The head split stays attached to the conversion as a transform and is materialized in
      // dispatch slices, so the attention gathers the pieces it needs. Query, key and value each
      // have one such conversion.
      EXPECT_EQ(convert->materialization, OperandMaterialization::DispatchSlices);
      EXPECT_TRUE(convert->transform.has_value());
      ++deferred_splits;
    }
  }
  EXPECT_EQ(deferred_splits, 3u);
  const mid::MidOperation& attention = planned_attention(planned);
  const auto* plan = attention.operator_plan()->dispatch.get_if<OperatorDispatch::Attention>();
  ASSERT_TRUE(plan->plan.blocking.is<AttentionBlocking::Flash>());
  ASSERT_TRUE(attention.source.has_value());

  const LowProgram& program = lowered.program;
  // Work in the program is labelled with the compute graph's operation id, which the planned
  // operation keeps as its source.
  const auto named = std::ranges::count_if(program.exchange_phases, [&](const ExchangePhase& p) {
    return p.provenance.operation == attention.source;
  });
  // The bound allows for a query gather, a panel gather and one phase for each of the 128 / 64 = 2
  // key blocks.
  EXPECT_LE(named, 4);
  // The head's 40 columns are padded to 48 in both products, as inner size for the scores and as
  // output width for the values. The softmax is given the logical 40.
  const TileKernelSpec block[] = {
      TileKernelSpec::Gemm{Precision::F16, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                           GemmWeightLoad::Standard, 48, 64, 64},
      TileKernelSpec::AttentionSoftmax{64, 40, 64, 64},
      TileKernelSpec::Gemm{Precision::F16, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                           GemmWeightLoad::Standard, 64, 48, 64},
  };
  std::vector<TileKernelSpec> expected;
  // Two key blocks give eight kernels per tile: the first merge has flags true and false, the
  // second false and true.
  for (const bool first : {true, false}) {
    expected.insert(expected.end(), std::begin(block), std::end(block));
    expected.push_back(TileKernelSpec::AttentionMerge{64, 40, 48, 64, first, !first});
  }
  // Two heads with 128 query rows each, in tasks of 64 rows, make four tasks for the four tiles,
  // so the same list is expected on each.
  for (const auto& kernels : attention_kernels_by_tile(program, *attention.source))
    EXPECT_EQ(kernels, expected);
  expect_padding_zeroed_and_inputs_written(program);
}

TEST(AttentionFromAGraph, MaterializedBringsKeysThenValuesAndMergesOnce) {
  const HeadSplitAttention lowered = lower_head_split_attention(AttentionStrategy::Materialized);
  const mid::MidOperation& attention = planned_attention(lowered.planned);
  const auto* plan = attention.operator_plan()->dispatch.get_if<OperatorDispatch::Attention>();
  ASSERT_TRUE(plan->plan.blocking.is<AttentionBlocking::Materialized>());
  ASSERT_TRUE(attention.source.has_value());

  const LowProgram& program = lowered.program;
  for (const TileWorkList& list : program.tiles) {
    // The key phase before the scores and softmax, the value phase after them, then the rest.
    std::vector<std::string> order;
    for (const TileWorkRef& work : program.work(list)) {
      if (const auto* exchange = work.get_if<TileWorkRef::Exchange>()) {
        // Phases of other operations are passed over, and so are kernels outside the three
        // families below, which leaves the attention's own sequence.
        if (program.exchange_phases[exchange->phase.index()].provenance.operation ==
            attention.source)
          order.push_back("phase");
      } else if (const auto* run = work.get_if<TileWorkRef::Kernel>()) {
        if (run->run->kernel().is<TileKernelSpec::Gemm>())
          order.push_back("gemm");
        else if (run->run->kernel().is<TileKernelSpec::AttentionSoftmax>())
          order.push_back("softmax");
        else if (run->run->kernel().is<TileKernelSpec::AttentionMerge>())
          order.push_back("merge");
      }
    }
    // Query gather, panel gather, key phase, ..., value phase, ...
    const std::vector<std::string> tail = {"phase", "gemm", "softmax", "phase", "gemm", "merge"};
    // Ensures that stepping back six entries from the end stays inside the list.
    ASSERT_GE(order.size(), tail.size()) << list.tile;
    // Only the end of the order is compared, so the gathers that come ahead of the key phase do
    // not affect the result.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), order.end() - 6)) << list.tile;
  }
  for (const auto& kernels : attention_kernels_by_tile(program, *attention.source)) {
    // Four kernels in all, in place of the eight that flash blocking needs for the same input:
    // scores, softmax, weighted values, merge.
    ASSERT_EQ(kernels.size(), 4u);
    // All 128 key rows are real, so logical and padded key columns agree. The merge still tells
    // the 40 logical value columns from the 48 stored ones.
    EXPECT_EQ(kernels[1], TileKernelSpec(TileKernelSpec::AttentionSoftmax{64, 40, 128, 128}));
    EXPECT_EQ(kernels[3],
              TileKernelSpec(TileKernelSpec::AttentionMerge{64, 40, 48, 128, true, true}));
  }
  expect_padding_zeroed_and_inputs_written(program);
}

}  // namespace
}  // namespace vyx::codegen::low
