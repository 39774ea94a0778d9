/*
 * Builds small lowerings of one attention operator and checks the tasks made for its result
 * shards, the buffers those tasks get, and the work that brings a deferred query into them. A
 * setup struct gives the sizes, a fixture turns it into a graph, a lowering state and work lists,
 * and a plan gives the buffer shape. The tests call build_attention_tasks on that state, and the
 * gathering tests then pass its tasks to materialize_attention_queries. Order matters: a deferral
 * refers to shards of the state, so it is entered once the state exists and before tasks are
 * built. Expected buffer ids count on from the size of the shard table just before the call.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/attention/test_support.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"

namespace vyx::codegen::low {
namespace {

using conversion::DeferredTransform;

// The key row total is not part of the plan; the tests hand it to AttentionBufferShape::from_plan
// separately. Here key_rows is the size of one staged block, so 1000 keys with blocks of 64 still
// stage 64 rows.
AttentionPlan flash_attention_plan(uint32_t query_rows, uint32_t key_rows, uint32_t query_padding,
                                   uint32_t value_padding) {
  AttentionPlan plan;
  plan.blocking = AttentionBlocking::Flash{.query_rows = query_rows, .key_rows = key_rows};
  plan.padding = AttentionPadding{query_padding, value_padding};
  return plan;
}

// padded_key_rows is what the staging stores for all keys together, so it has to be at least the
// key row total given to from_plan: 100 keys are held in 128 stored rows.
AttentionPlan materialized_attention_plan(uint32_t query_rows, uint32_t padded_key_rows,
                                          uint32_t query_padding, uint32_t value_padding) {
  AttentionPlan plan;
  plan.blocking =
      AttentionBlocking::Materialized{.query_rows = query_rows, .padded_key_rows = padded_key_rows};
  plan.padding = AttentionPadding{query_padding, value_padding};
  return plan;
}

// Pins the numbers the other tests build on. Across the cases the fifth number is the larger of
// the stored key rows and the value padding (64 and 64 give 64, 128 and 48 give 128, 64 and 96
// give 96), and the sixth is the stored key rows plus 16 (80, 144, 80). The third and fourth are
// the logical and stored staging rows, which differ just in the materialized case, 100 in 128.
TEST(AttentionBufferShape, FollowsTheBlockingOfThePlan) {
  struct Case {
    std::string name;
    AttentionPlan plan;
    uint32_t key_rows;
    AttentionBufferShape shape;
  };
  const Case cases[] = {
      {"flash: one key block staged at a time",
       flash_attention_plan(32, 64, 64, 64),
       1000,
       {32, 64, 64, 64, 64, 80, 64, 64, false}},
      {"materialized: every key row staged at once",
       materialized_attention_plan(32, 128, 48, 48),
       100,
       {32, 64, 100, 128, 128, 144, 48, 48, true}},
      {"wide values widen the scratch",
       flash_attention_plan(16, 64, 32, 96),
       64,
       {16, 64, 64, 64, 96, 80, 32, 96, false}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(AttentionBufferShape::from_plan(c.plan, c.key_rows) == c.shape) << c.name;
}

// ---------------------------------------------------------------------------------------------
// A lowering of one attention operator's query [heads, rows, query dimension] (F16) and result
// [heads, rows, value dimension] (F32), one head and block of rows per tile. A deferred query
// is a head split of a [1, rows, heads × query dimension] source that lies whole on tile 0.

struct AttentionQuerySetup {
  uint16_t heads = 2;
  uint16_t query_partitions = 1;
  // Rows of one head over all its row blocks, not of one task: 64 rows in 2 partitions make tasks
  // of 32 rows.
  uint32_t rows = 32;
  uint32_t query_dimension = 32;
  // Equal to the value padding of 48 that most tests use, so value staging has no padding columns
  // unless a test changes the shape.
  uint32_t value_dimension = 48;
  // The order of the deferred query's source; none for a query that is not deferred.
  std::optional<StorageOrder> deferred_source;
  // Moves the query's shards to other tiles than the result's.
  uint16_t query_tile_offset = 0;
  // Tiles of the program; 0 for exactly the heads times the row blocks.
  uint16_t program_tiles = 0;
};

// Shorthand that fixes the value dimension at 48 and leaves program_tiles at 0, so the program has
// exactly heads × query_partitions tiles. A setup that needs spare tiles has to be written out in
// full.
AttentionQuerySetup query_setup(uint16_t heads, uint16_t query_partitions, uint32_t rows,
                                uint32_t query_dimension,
                                std::optional<StorageOrder> deferred_source = std::nullopt,
                                uint16_t query_tile_offset = 0) {
  return AttentionQuerySetup{heads,           query_partitions, rows, query_dimension, 48,
                             deferred_source, query_tile_offset};
}

Layout single_tile_attention_layout(StorageOrder order) {
  return Layout{std::move(order), TensorTiling::replicated(1), MemoryClass::Standard};
}

// Owns the graph, the lowering state and the work lists of one case. Tests change the state
// directly to reach unusual situations, so each case builds its own instance and nothing carries
// over to the next.
struct AttentionTaskLowering {
  explicit AttentionTaskLowering(const AttentionQuerySetup& setup) {
    const uint16_t tiles_used = setup.program_tiles != 0
                                    ? setup.program_tiles
                                    : static_cast<uint16_t>(setup.heads * setup.query_partitions);
    // The source has to join the graph before the state is created, because the deferral below
    // names the canonical shards the state made for it. With 2 heads of 32 columns it is a [1, 32,
    // 64] value.
    std::optional<MidValueId> source;
    if (setup.deferred_source)
      source = planned.input(
          "x", TensorType({1, setup.rows, setup.heads * setup.query_dimension}, Precision::F16,
                          single_tile_attention_layout(*setup.deferred_source)));
    query =
        planned.value(TensorType({setup.heads, setup.rows, setup.query_dimension}, Precision::F16,
                                 Layout::attention_query(setup.heads, setup.query_partitions)));
    // Set before the state is created, since that is when shards get their tiles. On two tiles an
    // offset of 1 swaps the query's shards, so each result tile finds the wrong one; on three
    // tiles it leaves tile 0 without a query shard.
    planned.graph.values[query.index()].tile_offset = setup.query_tile_offset;
    result =
        planned.value(TensorType({setup.heads, setup.rows, setup.value_dimension}, Precision::F32,
                                 Layout::attention_output(setup.heads, setup.query_partitions)));
    auto created =
        LoweringState::create(planned.graph, tiles_used, vyx::target::HardwareTarget::Vyx21);
    EXPECT_TRUE(created.has_value());
    state = std::move(*created);
    // One empty list per tile in tile order, so that tiles[t] is the list of tile t.
    for (uint16_t tile = 0; tile < tiles_used; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
    // A deferral takes two steps here: an entry that says which source shards hold the data and
    // how to view them, and the query's own shards marked as never written. With the entry alone,
    // those shards would still look as if they held the query.
    if (source) {
      state.deferred.values.emplace(
          query, DeferredValue::View{DeferredTransform::SplitLastAxisIntoLeading{setup.heads},
                                     state.shards.canonical[source->index()]});
      mark_unwritten(query);
    }
  }

  // What a deferral leaves of the value: declared shards that nothing writes.
  void mark_unwritten(MidValueId value) {
    for (const LowShardId id : state.shards.canonical[value.index()])
      state.shards.list[id.index()].definition = ShardDefinition::Unmaterialized{};
  }

  // The position counts in canonical order, the order in which tasks are returned, so task t
  // belongs to result_shard(t).
  LowShardId result_shard(std::size_t position) const {
    return state.shards.canonical[result.index()][position];
  }

  // A fixed value to compare recorded work against. Its reason is OperatorInputs so that the
  // rearrangements, which must carry OperatorKernel instead, can be told apart from work that
  // keeps the provenance unchanged.
  WorkProvenance provenance() const {
    return WorkProvenance{OperationId{5}, MidValueId{1}, WorkReason::OperatorInputs{}};
  }

  test_support::PlannedGraph planned;
  MidValueId query;
  MidValueId result;
  LoweringState state;
  // Filled by materialize_attention_queries; building tasks does not touch them.
  std::vector<TileWorkList> tiles;
};

// A flash shape whose query block is exactly one task's rows, 64 / 2 = 32 for two partitions. The
// 64 key rows are both the block and the total, so the staging has no padding rows. The paddings
// are left to the caller because they decide whether buffers are padded, and whether the shape is
// accepted at all.
AttentionBufferShape flash_shape(const AttentionQuerySetup& setup, uint32_t query_padding,
                                 uint32_t value_padding) {
  return AttentionBufferShape::from_plan(
      flash_attention_plan(setup.rows / setup.query_partitions, 64, query_padding, value_padding),
      64);
}

// A buffer as its table describes it.
struct AttentionBufferForm {
  uint32_t logical_rows = 0;
  uint32_t stored_rows = 0;
  uint32_t logical_columns = 0;
  uint32_t stored_columns = 0;
  StorageOrder order;
  MemoryClass memory_class = MemoryClass::Standard;
  ShardDefinition definition;

  // Compares all fields, so one expectation covers a buffer's sizes, order, memory class and
  // definition together.
  friend bool operator==(const AttentionBufferForm&, const AttentionBufferForm&) = default;
};

// Checks here what all attention buffers share (two extents, F16, a single tile) and returns what
// differs between them. The ends of the extents serve as sizes, which fits buffers whose extents
// begin at 0.
AttentionBufferForm attention_buffer_form(const LowShard& buffer) {
  EXPECT_EQ(buffer.extents.size(), 2u);
  EXPECT_EQ(buffer.tensor_type.format.precision, Precision::F16);
  EXPECT_EQ(buffer.tensor_type.format.layout.tiling, TensorTiling::replicated(1));
  return AttentionBufferForm{buffer.extents[0].logical_end,
                             buffer.extents[0].physical_end,
                             buffer.extents[1].logical_end,
                             buffer.extents[1].physical_end,
                             buffer.tensor_type.format.layout.order,
                             buffer.tensor_type.format.layout.memory_class,
                             buffer.definition};
}

// The cases differ in where a task reads its query: from the query's own shard, from a buffer the
// gather writes directly, or from a buffer packed out of a receive buffer. The other four buffers
// are pushed in all cases.
TEST(BuildAttentionTasks, GivesEachResultShardATaskWithItsBuffersOnItsTile) {
  struct Case {
    std::string name;
    AttentionQuerySetup setup;
    // Whether the query buffer and the receive buffer are pushed.
    bool query_buffer;
    bool receive_buffer;
  };
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const Case cases[] = {
      {"the query's own shards, two row blocks of one head", query_setup(1, 2, 64, 40), false,
       false},
      {"a deferred query exchanged into its buffers", query_setup(2, 1, 32, 32, left), true, false},
      {"a deferred query received row-major", query_setup(2, 1, 32, 9, StorageOrder::Linear), true,
       true},
      // On three tiles with offset 1 the query lies on tiles 1 and 2, so result tile 0 holds no
      // query shard; the gather brings the task its own head wherever the query lies.
      {"a deferred query on other tiles than the results",
       AttentionQuerySetup{
           .heads = 2, .deferred_source = left, .query_tile_offset = 1, .program_tiles = 3},
       true, false},
  };
  for (const Case& c : cases) {
    AttentionTaskLowering lowering(c.setup);
    LoweringState& state = lowering.state;
    // Padding of 48 is at or above the query dimensions used here (40, 32 and 9). In the first
    // case the query's own shard has to store those 48 columns for its 40 logical ones, because
    // the task reads it in place.
    const AttentionBufferShape shape = flash_shape(c.setup, 48, 48);
    const std::size_t base = state.shards.list.size();
    const auto tasks = build_attention_tasks(state.shards, state.work, state.deferred, state.target,
                                             lowering.query, lowering.result, shape);
    ASSERT_TRUE(tasks.has_value()) << c.name;
    ASSERT_EQ(tasks->size(), 2u) << c.name;

    const uint32_t rows = c.setup.rows / c.setup.query_partitions;
    const uint32_t qd = c.setup.query_dimension;
    const uint32_t vd = c.setup.value_dimension;
    // Scratch, key staging, weights and value staging make 4; each flag adds 1. The row-major case
    // therefore pushes 6 shards per task and 12 in all.
    const std::size_t per_task = 4 + c.query_buffer + c.receive_buffer;
    EXPECT_EQ(state.shards.list.size(), base + 2 * per_task) << c.name;
    for (std::size_t t = 0; t < tasks->size(); ++t) {
      const AttentionTask& task = (*tasks)[t];
      const LowShard& output = state.shards.shard(lowering.result_shard(t));
      EXPECT_EQ(task.output, output.id) << c.name;
      EXPECT_EQ(task.tile, output.tile) << c.name;
      EXPECT_EQ(task.head, output.extents[0].start) << c.name;
      EXPECT_EQ(task.query_row_start, output.extents[1].start) << c.name;
      EXPECT_EQ(task.query_rows, rows) << c.name;
      EXPECT_EQ(task.query_dimension, qd) << c.name;
      EXPECT_EQ(task.value_dimension, vd) << c.name;

      // Pushed task by task, in this order.
      uint32_t next = static_cast<uint32_t>(base + t * per_task);
      // A query that is not deferred gets no new shard: the task points at the existing query
      // shard on its tile and the count does not advance.
      const LowShardId query_buffer = c.query_buffer
                                          ? LowShardId{next++}
                                          : *state.shards.local_shard(lowering.query, task.tile);
      EXPECT_EQ(task.query, query_buffer) << c.name;
      EXPECT_EQ(task.query_receive,
                c.receive_buffer ? std::optional(LowShardId{next++}) : std::nullopt)
          << c.name;
      EXPECT_EQ(task.scratch, LowShardId{next++}) << c.name;
      EXPECT_EQ(task.key_staging, LowShardId{next++}) << c.name;
      EXPECT_EQ(task.weights, LowShardId{next++}) << c.name;
      EXPECT_EQ(task.value_staging, LowShardId{next++}) << c.name;

      // Also checks that the buffer lies on the task's tile, which the form itself does not
      // record.
      const auto form_of = [&](LowShardId id) {
        EXPECT_EQ(state.shards.shard(id).tile, task.tile) << c.name;
        return attention_buffer_form(state.shards.shard(id));
      };
      const ShardDefinition staging = ShardDefinition::Staging{};
      const ShardDefinition exchange = ShardDefinition::ExchangeStaging{};
      // Stored 48 columns wide whatever the logical width, since the kernels read padded columns:
      // a query of 32 leaves 16 padding columns, one of 9 leaves 39.
      if (c.query_buffer) {
        EXPECT_EQ(form_of(task.query),
                  (AttentionBufferForm{rows, rows, qd, 48, left, MemoryClass::Standard, staging}))
            << c.name;
      }
      // Row-major and without padding, 9 columns stored for 9 logical ones. The padding appears
      // only in the query buffer that the rearrangement fills from it.
      if (c.receive_buffer) {
        EXPECT_EQ(form_of(*task.query_receive),
                  (AttentionBufferForm{rows, rows, qd, qd, StorageOrder::Linear,
                                       MemoryClass::Standard, staging}))
            << c.name;
      }
      // The 64 columns are the larger of 64 stored key rows and 48 value padding. Of the buffers
      // checked here, this is the one in interleaved memory.
      EXPECT_EQ(form_of(task.scratch),
                (AttentionBufferForm{rows, rows, 64, 64, left, MemoryClass::Interleaved, staging}))
          << c.name;
      // 80 columns are the 64 stored key rows plus 16. The definition is Staging, not Alias,
      // because a flash plan keeps the weights apart from the keys.
      EXPECT_EQ(form_of(task.weights),
                (AttentionBufferForm{rows, rows, 80, 80, left, MemoryClass::Standard, staging}))
          << c.name;
      // Keys have the query's dimension and padding because the score product pairs their columns.
      // Keys and values are defined as ExchangeStaging, unlike the buffers above.
      EXPECT_EQ(form_of(task.key_staging),
                (AttentionBufferForm{64, 64, qd, 48,
                                     StorageOrder::Native(NativeKernelOrder::TransposedRight),
                                     MemoryClass::Standard, exchange}))
          << c.name;
      EXPECT_EQ(
          form_of(task.value_staging),
          (AttentionBufferForm{64, 64, vd, 48, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)),
                               MemoryClass::Standard, exchange}))
          << c.name;
    }
  }
}

// Each case starts from a setup and shape that fit together and breaks one condition, so the error
// can be traced to that condition. All of them must give InvalidOperatorPlan and leave the shard
// table as it was.
TEST(BuildAttentionTasks, RefusesTasksItCannotComputeBeforePushingAnything) {
  struct Case {
    std::string name;
    AttentionQuerySetup setup;
    void (*adjust)(AttentionBufferShape&);
    // Changes the lowering before the tasks are built.
    void (*prepare)(AttentionTaskLowering&) = [](AttentionTaskLowering&) {};
  };
  const auto unchanged = [](AttentionBufferShape&) {};
  const Case cases[] = {
      {"more rows than a task may hold", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) { s.query_block_rows = 16; }},
      {"staging rows past 16 bits", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) {
         // Logical rows stay at 64, below the stored rows, so the refusal comes from the 16-bit
         // limit alone: 65536 is one more than the largest 16-bit value, 65535.
         s.logical_staging_rows = 64;
         s.physical_staging_rows = 65536;
       }},
      {"staging storing fewer rows than it holds", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) { s.logical_staging_rows = 65; }},
      {"query padding below the query dimension", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) { s.padded_query_dimension = 16; }},
      {"value padding below the value dimension", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) { s.padded_value_dimension = 32; }},
      {"the query shard on the tile is another head's", query_setup(2, 1, 32, 32, std::nullopt, 1),
       unchanged},
      {"the query shard on the tile is another row block's",
       query_setup(1, 2, 64, 32, std::nullopt, 1), unchanged},
      // The score product reads 64 columns from a query shard storing 32.
      {"the query shard storing fewer columns than the products read", query_setup(2, 1, 32, 32),
       [](AttentionBufferShape& s) { s.padded_query_dimension = 64; }},
      // Both heads in every shard: a task computes only the first.
      {"a result shard holding two heads", query_setup(2, 1, 32, 32), unchanged,
       [](AttentionTaskLowering& lowering) {
         // Query and result are changed alike, so their heads still line up and the two-head shard
         // is what gets refused.
         for (const MidValueId value : {lowering.query, lowering.result}) {
           for (const LowShardId id : lowering.state.shards.canonical[value.index()])
             lowering.state.shards.list[id.index()].extents[0] = ShardExtent{0, 0, 2, 2};
         }
       }},
      // A plain deferral leads to no view, and nothing writes the query's own shards.
      {"a deferred query whose shards hold nothing", query_setup(2, 1, 32, 32), unchanged,
       [](AttentionTaskLowering& lowering) {
         // The setup names no deferred source, so the fixture has made no entry for the query and
         // this one is the first. It counts as deferred but has no source view to gather from,
         // which leaves the task with its own unwritten shards.
         lowering.state.deferred.values.emplace(lowering.query,
                                                DeferredValue::Conversion{lowering.result});
         lowering.mark_unwritten(lowering.query);
       }},
  };
  for (const Case& c : cases) {
    AttentionTaskLowering lowering(c.setup);
    LoweringState& state = lowering.state;
    c.prepare(lowering);
    // Padding equals the dimensions, 32 for the query and 48 for the value, so the shape is valid
    // until adjust changes it.
    AttentionBufferShape shape = flash_shape(c.setup, 32, 48);
    c.adjust(shape);
    const std::size_t base = state.shards.list.size();
    const auto tasks = build_attention_tasks(state.shards, state.work, state.deferred, state.target,
                                             lowering.query, lowering.result, shape);
    EXPECT_FALSE(tasks.has_value()) << c.name;
    // Reading the error of a result that holds a value is not allowed, so the comparison is
    // guarded. The loop then goes on to the remaining cases.
    if (!tasks.has_value()) {
      EXPECT_EQ(tasks.error(), LowLoweringError(LowLoweringError::InvalidOperatorPlan{})) << c.name;
    }
    // All result shards are checked before the first push, so a refusal must not leave buffers
    // behind, not even for an earlier task that was fine.
    EXPECT_EQ(state.shards.list.size(), base) << c.name;
  }
}

// Both conditions are needed. Weights of 32 × 144 = 4608 elements fit in 128 × 48 = 6144 and share
// them; 32 × 80 = 2560 do not fit in 64 × 16 = 1024. The flash case has 2560 against 64 × 48 =
// 3072, so they would fit, yet they stay separate because later key blocks arrive in the same
// staging.
TEST(BuildAttentionTasks, WeightsShareTheKeyStagingOnlyWhenTheyFitAndAllKeysArriveAtOnce) {
  struct Case {
    std::string name;
    AttentionPlan plan;
    uint32_t key_rows;
    bool alias;
  };
  const Case cases[] = {
      // 32 × 144 weights in 128 × 48 keys.
      {"materialized, weights no larger", materialized_attention_plan(32, 128, 48, 48), 100, true},
      // 32 × 80 weights in 64 × 16 keys.
      {"materialized, weights larger", materialized_attention_plan(32, 64, 16, 48), 64, false},
      {"flash, whose keys change every block", flash_attention_plan(32, 64, 48, 48), 64, false},
  };
  for (const Case& c : cases) {
    // The query dimension is taken from the plan's padding, so the query's own shards store
    // exactly the columns the tasks require and the build is not refused.
    const AttentionQuerySetup setup = query_setup(2, 1, 32, c.plan.padding.query_dimension);
    AttentionTaskLowering lowering(setup);
    const auto tasks = build_attention_tasks(
        lowering.state.shards, lowering.state.work, lowering.state.deferred, lowering.state.target,
        lowering.query, lowering.result, AttentionBufferShape::from_plan(c.plan, c.key_rows));
    ASSERT_TRUE(tasks.has_value()) << c.name;
    // An alias must name the key staging of the same task; another task's staging lies on another
    // tile.
    for (const AttentionTask& task : *tasks) {
      const ShardDefinition expected =
          c.alias ? ShardDefinition(ShardDefinition::Alias{task.key_staging})
                  : ShardDefinition(ShardDefinition::Staging{});
      EXPECT_EQ(lowering.state.shards.shard(task.weights).definition, expected) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Gathering deferred queries

using AttentionWorkKinds = std::vector<std::string>;

// The source lies whole on tile 0, so head 0 arrives by a local copy and head 1 by the exchange.
// The phase is listed on both tiles, as one sends and the other receives.
TEST(MaterializeAttentionQueries, GathersADeferredQueryByTheRouteItsBuffersAllow) {
  struct Case {
    std::string name;
    AttentionQuerySetup setup;
    uint32_t query_padding;
    ExchangeOrder order;
    // The work of tile 0, which holds the query's source, and of tile 1.
    AttentionWorkKinds tile0;
    AttentionWorkKinds tile1;
  };
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  // A fill is expected when the gather writes a padded query buffer directly: 32 columns in 48
  // leave 16 that nothing else writes. It has to come before the copy and the phase, or it would
  // wipe out what they brought. With 9 columns padded to 16 no fill is needed, since the gather
  // writes the unpadded receive buffer and the rearrangement then writes the whole query buffer.
  const Case cases[] = {
      {"micro-panels straight into the buffers",
       query_setup(2, 1, 32, 32, left),
       32,
       ExchangeOrder::Physical{},
       {"copy", "phase"},
       {"phase"}},
      // The gather writes only the logical columns of the buffers, whatever its order.
      {"micro-panels straight into padded buffers",
       query_setup(2, 1, 32, 32, left),
       48,
       ExchangeOrder::Physical{},
       {"fill", "copy", "phase"},
       {"fill", "phase"}},
      {"words straight into padded buffers",
       query_setup(2, 1, 32, 16, StorageOrder::Linear),
       48,
       ExchangeOrder::Semantic{},
       {"fill", "copy", "phase"},
       {"fill", "phase"}},
      {"rows into receive buffers, then packed",
       query_setup(2, 1, 32, 9, StorageOrder::Linear),
       16,
       ExchangeOrder::Semantic{},
       {"copy", "phase", "rearrange"},
       {"phase", "rearrange"}},
  };
  for (const Case& c : cases) {
    AttentionTaskLowering lowering(c.setup);
    LoweringState& state = lowering.state;
    const auto tasks = build_attention_tasks(state.shards, state.work, state.deferred, state.target,
                                             lowering.query, lowering.result,
                                             flash_shape(c.setup, c.query_padding, 48));
    ASSERT_TRUE(tasks.has_value()) << c.name;
    ASSERT_TRUE(materialize_attention_queries(state.shards, state.work, state.deferred,
                                              lowering.query, *tasks, lowering.provenance(),
                                              lowering.tiles)
                    .has_value())
        << c.name;

    EXPECT_EQ(attention_test_support::attention_work_order(state, lowering.tiles[0]), c.tile0)
        << c.name;
    EXPECT_EQ(attention_test_support::attention_work_order(state, lowering.tiles[1]), c.tile1)
        << c.name;
    // Both tasks share a single exchange phase, and it keeps the caller's provenance unchanged.
    ASSERT_EQ(state.work.phases.size(), 1u) << c.name;
    EXPECT_EQ(state.work.phases[0].provenance, lowering.provenance()) << c.name;
    // Tile 1's query comes from tile 0 into the buffer the gather fills.
    const AttentionTask& remote = (*tasks)[1];
    // The gather writes the receive buffer if the task has one, otherwise the query buffer itself.
    const LowShardId gathered = remote.query_receive.value_or(remote.query);
    // Tile 0's own head is copied locally, so all transfers must end in tile 1's buffer.
    for (const LogicalExchange& transfer : state.work.phases[0].transfers) {
      EXPECT_EQ(transfer.order, c.order) << c.name;
      for (const ShardView& destination : transfer.destinations)
        EXPECT_EQ(destination.shard, gathered) << c.name;
    }
    // Looks at the kernel runs that write a task's query buffer and skips the rest. Such a run is
    // either a zero fill or the rearrangement out of the receive buffer.
    for (const AttentionTask& task : *tasks) {
      for (const KernelRun& run : state.work.kernel_runs) {
        if (run.output.shard != task.query)
          continue;
        // The fill covers the full buffer, data columns included, which is harmless because the
        // gathered data lands after it.
        if (run.kernel().is<kernel::TileKernelSpec::FillZero>()) {
          EXPECT_EQ(run.provenance(), lowering.provenance()) << c.name;
          EXPECT_EQ(run.output, state.shards.full_view(task.query)) << c.name;
          continue;
        }
        // A run that is not a fill must be the rearrangement, which exists only with a receive
        // buffer. The assertion also protects the dereference below.
        ASSERT_TRUE(task.query_receive.has_value()) << c.name;
        ASSERT_EQ(run.inputs.size(), 1u) << c.name;
        EXPECT_EQ(run.inputs[0].views,
                  KernelOperand::Views{state.shards.full_view(*task.query_receive)})
            << c.name;
        EXPECT_EQ(run.output, state.shards.full_view(task.query)) << c.name;
        // The rearrangement changes the reason to OperatorKernel but must stay attributed to the
        // caller's operation.
        EXPECT_EQ(run.provenance().reason, WorkReason(WorkReason::OperatorKernel{})) << c.name;
        EXPECT_EQ(run.provenance().operation, lowering.provenance().operation) << c.name;
      }
    }
  }
}

// The tasks already read the query's own shards, so the call has to succeed without recording
// anything.
TEST(MaterializeAttentionQueries, LeavesAQueryThatIsNotDeferredAlone) {
  const AttentionQuerySetup setup = query_setup(2, 1, 32, 32);
  AttentionTaskLowering lowering(setup);
  LoweringState& state = lowering.state;
  const auto tasks =
      build_attention_tasks(state.shards, state.work, state.deferred, state.target, lowering.query,
                            lowering.result, flash_shape(setup, 32, 48));
  ASSERT_TRUE(tasks.has_value());
  ASSERT_TRUE(materialize_attention_queries(state.shards, state.work, state.deferred,
                                            lowering.query, *tasks, lowering.provenance(),
                                            lowering.tiles)
                  .has_value());
  // Recorded work and the tiles' lists are checked separately, because work could be recorded
  // without being listed on a tile. Building the tasks cannot have added any, as it takes the
  // recorder as const.
  EXPECT_TRUE(state.work.phases.empty());
  EXPECT_TRUE(state.work.kernel_runs.empty());
  EXPECT_TRUE(state.work.local_copies.empty());
  for (const TileWorkList& list : lowering.tiles)
    EXPECT_TRUE(list.work.empty());
}

}  // namespace
}  // namespace vyx::codegen::low
