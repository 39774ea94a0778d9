/*
 * Exercises broadcast views, the broadcast source index and point-wise lowering on small shard
 * tables built by hand. A test sets up a fixture for a number of tiles, adds values whose shard
 * ids follow the order of their pieces, then either asks for views directly or lowers one
 * operation over them. Lowering writes into the fixture's shard table, work recorder and per-tile
 * work lists, and the assertions read the outcome from there. The index is checked against a plain
 * linear search over random shards, while the lowering tests use fixed layouts with literal ids,
 * so the order in which values are created matters.
 */
#include "vyx/codegen/low/steps/pointwise.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/test_support.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low {
namespace {

using kernel::TileKernelSpec;

// One (tile, extents) piece of a value.
struct Piece {
  uint16_t tile = 0;
  // One extent per axis, each written as axis, start, logical end, physical end; a physical end
  // beyond the logical end is padding.
  TensorRegion extents;
};

// A two-axis region [r0, r1) × [c0, c1), without padding.
TensorRegion rows_columns(uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
  // Repeating the end as both logical and physical end is what leaves out padding: rows_columns(0,
  // 2, 4, 8) gives {0, 0, 2, 2} and {1, 4, 8, 8}.
  return TensorRegion{{0, r0, r1, r1}, {1, c0, c1, c1}};
}

// A lowering state whose values are given piece by piece, with the work lists of its tiles.
struct PointwiseLowering : test_support::Lowering {
  using test_support::Lowering::Lowering;

  // A value of shape `dims` whose canonical shards are `pieces`, in order.
  MidValueId value(std::vector<uint32_t> dims, const std::vector<Piece>& pieces) {
    // The id is the position the new list will take in `canonical`, so it stays right only if
    // nothing else is added there before the push_back below.
    const MidValueId id =
        MidValueId::from_index(static_cast<uint32_t>(state.shards.canonical.size()));
    std::vector<LowShardId> shards;
    for (const Piece& piece : pieces) {
      shards.push_back(*state.shards.push_shard(
          LowShard{LowShardId{},
                   piece.tile,
                   TensorType(dims, Precision::F16, Layout::row_major(TensorTiling::replicated(1))),
                   piece.extents,
                   ShardDefinition::Value{id},
                   {}}));
    }
    // A value without pieces still gets its own empty list, which keeps ids and positions in step
    // and lets a test lower a value that has no shards.
    state.shards.canonical.push_back(std::move(shards));
    return id;
  }

  // Lowers `kernel` from `inputs` into `results`, planned from graph operation 3.
  LowResult<void> lower(TileKernelSpec kernel, PointwiseInputMapping mapping,
                        std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                        const OperatorRequirements& requirements = {}) {
    mid::MidOperation operation;
    // The number itself is arbitrary, but the provenance expected of phases and kernel runs
    // repeats it, so the two must change together.
    operation.source = OperationId{3};
    operation.inputs = std::move(inputs);
    operation.results = std::move(results);
    return lower_pointwise(state.shards, state.work, operation, std::move(kernel), mapping,
                           requirements, tiles);
  }

  // The reference points into the shard list, which may move when shards are appended, so use it
  // before adding more values or lowering again.
  const LowShard& shard_of(const ShardView& view) const { return state.shards.shard(view.shard); }
};

// Takes the first shard that covers the output wherever it lies, so this mapping can lead to
// staging shards and an exchange.
constexpr auto kBroadcast = PointwiseInputMapping::BroadcastToOutput;
// Looks only at shards on the output's own tile, so operands read this way never need an exchange.
constexpr auto kTileLocal = PointwiseInputMapping::TileLocal;

// ---------------------------------------------------------------------------------------------
// Broadcast views

TEST(BroadcastView, LinesTrailingAxesUpAndKeepsTheSourcesAxisFields) {
  PointwiseLowering lowering(1);
  // The bias's extents name axes 7 and 9: the view keeps them, whatever the output's are.
  const MidValueId bias = lowering.value({1, 8}, {{0, TensorRegion{{7, 0, 1, 1}, {9, 0, 8, 8}}}});
  // With three axes against the bias's two the offset is 1: bias axis 0 pairs with output axis 1,
  // and bias axis 1 with output axis 2, whose logical range is [2, 6) inside a physical end of 8.
  const MidValueId batched =
      lowering.value({2, 4, 8}, {{0, TensorRegion{{0, 0, 2, 2}, {1, 0, 4, 4}, {2, 2, 6, 8}}}});
  const LowShardId source = lowering.state.shards.canonical[bias.index()][0];
  const LowShardId output = lowering.state.shards.canonical[batched.index()][0];
  const LoweringState& state = lowering.state;

  // The bias's first dimension has size 1 and gives [0, 1) although the output spans four rows;
  // its second takes [2, 6), which lies inside [0, 8), with the physical end pulled in from 8 to
  // 6.
  EXPECT_EQ(broadcast_view(state.shards, source, output),
            (ShardView{source, TensorRegion{{7, 0, 1, 1}, {9, 2, 6, 6}}}))
      << "the output's logical columns, without its padding";
  // A region of the output narrower than the shard.
  const std::vector<ShardExtent> region = {{0, 1, 2, 2}, {1, 0, 4, 4}, {2, 3, 5, 5}};
  // The region replaces the output shard's own extents, and the shard then serves only to give the
  // output's rank; columns [3, 5) are taken from the region, not [2, 6) from the shard.
  EXPECT_EQ(broadcast_view_for_extents(state.shards, source, output, region),
            (ShardView{source, TensorRegion{{7, 0, 1, 1}, {9, 3, 5, 5}}}));
  // Columns past the source's logical range.
  const std::vector<ShardExtent> outside = {{0, 0, 2, 2}, {1, 0, 4, 4}, {2, 4, 9, 9}};
  // Start 4 lies inside the source's [0, 8) but end 9 does not; both ends must fit, and a partial
  // overlap gives no view rather than a clipped one.
  EXPECT_EQ(broadcast_view_for_extents(state.shards, source, output, outside), std::nullopt);
  // An operand of higher rank than the output never broadcasts.
  EXPECT_EQ(broadcast_view(state.shards, output, source), std::nullopt);
}

TEST(BroadcastView, ASizeOneAxisMustStartAtZeroAndHoldAnElement) {
  struct Case {
    std::string name;
    // The bias's extent on its size-1 axis. The columns match the output's in each case, so this
    // extent alone decides the outcome.
    ShardExtent row;
    bool feeds;
  };
  // The last case starts at 0 and has room for one physical row, yet its logical end is 0: padding
  // does not count as an element to broadcast.
  const Case cases[] = {
      {"rows [0, 1)", {0, 0, 1, 1}, true},
      {"rows [0, 1) padded to 4", {0, 0, 1, 4}, true},
      {"rows [1, 2)", {0, 1, 2, 2}, false},
      {"no logical row", {0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    PointwiseLowering lowering(1);
    const MidValueId bias = lowering.value({1, 4}, {{0, TensorRegion{c.row, {1, 0, 4, 4}}}});
    const MidValueId x = lowering.value({2, 4}, {{0, rows_columns(0, 2, 0, 4)}});
    const auto view =
        broadcast_view(lowering.state.shards, lowering.state.shards.canonical[bias.index()][0],
                       lowering.state.shards.canonical[x.index()][0]);
    ASSERT_EQ(view.has_value(), c.feeds) << c.name;
    if (view) {
      // The view is cut to one row without padding, so the source padded to 4 gives the same
      // extent as the unpadded one.
      EXPECT_EQ(view->extents[0], (ShardExtent{0, 0, 1, 1})) << c.name;
    }
  }
}

// The index must agree with the linear search on which shard wins, not merely on whether one
// exists, since shard order decides ties.
TEST(BroadcastSourceIndex, FindsTheFirstShardTheScanFinds) {
  Rng random(seed_from_word("bcastidx"));
  for (uint32_t round = 0; round < 300; ++round) {
    PointwiseLowering lowering(4);
    // Operand shapes of every kind: a broadcast row, a broadcast column, a full matrix, or
    // nothing but size-1 axes.
    const std::vector<uint32_t> shapes[] = {{1, 16}, {16, 1}, {16, 16}, {1, 1}};
    // The shapes reach both paths of the index: {1, 16} is grouped by axis 1, {16, 1} and {16, 16}
    // by axis 0, and {1, 1} has no axis to group by and is scanned.
    const std::vector<uint32_t>& dims = shapes[random.index(4)];
    // Random, overlapping and repeated ranges, some padded, some reversed into the padding.
    const auto range = [&](uint32_t dim) {
      const uint32_t start = random.inclusive<uint32_t>(0, dim == 1 ? 1 : 15);
      // The end is drawn from the start upwards, so empty logical ranges occur. On a size-1 axis
      // the draw gives [0, 0), [0, 1) or [1, 1), and only [0, 1) can feed an output.
      const uint32_t end = random.inclusive<uint32_t>(start, dim == 1 ? 1 : 16);
      return ShardExtent{0, start, end, end + random.inclusive<uint32_t>(0, 2)};
    };
    std::vector<Piece> pieces;
    // Several shards per operand make it likely that more than one covers an output, which is
    // where the order of shards matters.
    const std::size_t count = random.inclusive<std::size_t>(1, 12);
    for (std::size_t i = 0; i < count; ++i) {
      ShardExtent rows = range(dims[0]);
      ShardExtent columns = range(dims[1]);
      columns.axis = 1;
      // The tile is random because it must not influence the result: neither the index nor the
      // views look at it.
      pieces.push_back({random.inclusive<uint16_t>(0, 3), TensorRegion{rows, columns}});
    }
    const MidValueId operand = lowering.value(dims, pieces);
    std::vector<Piece> outputs;
    for (uint32_t i = 0; i < 8; ++i) {
      ShardExtent rows = range(16);
      ShardExtent columns = range(16);
      columns.axis = 1;
      outputs.push_back({0, TensorRegion{rows, columns}});
    }
    const MidValueId result = lowering.value({16, 16}, outputs);

    // Taken after the last call to value(), because that call appends to `canonical` and could
    // move the list that this reference and the index's span rely on.
    const std::vector<LowShardId>& sources = lowering.state.shards.canonical[operand.index()];
    const BroadcastSourceIndex index(lowering.state.shards, sources);
    for (const LowShardId output : lowering.state.shards.canonical[result.index()]) {
      std::optional<ShardView> scanned;
      for (const LowShardId source : sources) {
        // The assignment inside the condition is intended: each miss resets `scanned` to nullopt,
        // so it holds the first hit, or nothing when no shard covers the output.
        if ((scanned = broadcast_view(lowering.state.shards, source, output)))
          break;
      }
      ASSERT_EQ(index.find(output), scanned) << "round " << round;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lowering

TEST(LowerPointwise, EachOutputShardReadsTheBiasColumnsItCovers) {
  PointwiseLowering lowering(4);
  // Output rows [0, 2) and [2, 4), the first padded to 3, by columns [0, 4) and [4, 8).
  const std::vector<Piece> quarters = {{0, TensorRegion{{0, 0, 2, 3}, {1, 0, 4, 4}}},
                                       {1, TensorRegion{{0, 0, 2, 3}, {1, 4, 8, 8}}},
                                       {2, rows_columns(2, 4, 0, 4)},
                                       {3, rows_columns(2, 4, 4, 8)}};
  // Each half of the bias lies on one tile only, so the outputs on tiles 2 and 3 have to fetch
  // theirs while tiles 0 and 1 read in place.
  const MidValueId bias =
      lowering.value({1, 8}, {{0, rows_columns(0, 1, 0, 4)}, {1, rows_columns(0, 1, 4, 8)}});
  const MidValueId x = lowering.value({4, 8}, quarters);
  const MidValueId sum = lowering.value({4, 8}, quarters);
  ASSERT_TRUE(lowering.lower(TileKernelSpec::Add{}, kBroadcast, {bias, x}, {sum}).has_value());

  const std::vector<LowShardId>& bias_shards = lowering.state.shards.canonical[bias.index()];
  const ShardView left{bias_shards[0], rows_columns(0, 1, 0, 4)};
  const ShardView right{bias_shards[1], rows_columns(0, 1, 4, 8)};
  // Tiles 2 and 3 receive the bias columns that tiles 0 and 1 hold.
  ASSERT_EQ(lowering.state.work.phases.size(), 1u);
  const ExchangePhase& phase = lowering.state.work.phases[0];
  EXPECT_EQ(phase.provenance,
            (WorkProvenance{OperationId{3}, std::nullopt, WorkReason::OperatorInputs{}}));
  // Four outputs read the bias but only two need a transfer, and `x` needs none because it is cut
  // and placed exactly like the result.
  ASSERT_EQ(phase.transfers.size(), 2u);
  EXPECT_EQ(phase.transfers[0].source, left);
  EXPECT_EQ(phase.transfers[1].source, right);
  EXPECT_EQ(phase.transfers[0].order, ExchangeOrder(ExchangeOrder::Semantic{}));

  ASSERT_EQ(lowering.state.work.kernel_runs.size(), 4u);
  for (uint16_t tile = 0; tile < 4; ++tile) {
    // The exchange comes first in every list, including those of tiles 0 and 1, which only send.
    // Runs are numbered in output order, one per tile here, so the run id equals the tile.
    const std::vector<TileWork> expected = {TileWork::Exchange(ExchangePhaseId{0}),
                                            TileWork::Kernel(KernelRunId{tile})};
    EXPECT_EQ(lowering.tiles[tile].work, expected) << "tile " << tile;
    const KernelRun& run = lowering.state.work.kernel_runs[tile];
    const LowShardId output = lowering.state.shards.canonical[sum.index()][tile];
    EXPECT_EQ(run.output, lowering.state.shards.full_view(output))
        << "the whole shard, padding included";
    // A run names the value it writes, whereas the phase above carries no value because it serves
    // the inputs of the whole operation.
    EXPECT_EQ(run.provenance(),
              (WorkProvenance{OperationId{3}, sum, WorkReason::OperatorKernel{}}));
    ASSERT_EQ(run.inputs.size(), 2u);
    const ShardView& read = run.inputs[0].views.at(0);
    EXPECT_EQ(lowering.shard_of(read).tile, tile);
    // Even tiles hold output columns [0, 4) and odd ones [4, 8), so the remainder picks the
    // matching half of the bias.
    const ShardView& wanted = tile % 2 == 0 ? left : right;
    if (tile < 2) {
      EXPECT_EQ(read, wanted) << "tile " << tile << " holds its bias columns";
    } else {
      // The staging shard has an id of its own, so the views cannot be equal as a whole; only the
      // extents carry over from the source.
      EXPECT_EQ(read.extents, wanted.extents);
      EXPECT_EQ(lowering.shard_of(read).definition,
                ShardDefinition(ShardDefinition::ExchangeStaging{}));
      // Tile 2 receives transfer 0 and tile 3 transfer 1, hence the subtraction.
      EXPECT_EQ(phase.transfers[tile - 2].destinations, std::vector<ShardView>{read});
    }
    // The tensor operand is read for the output's logical rows, without its padding.
    const ShardView x_view{lowering.state.shards.canonical[x.index()][tile],
                           lowering.state.shards.shard(output).extents.logical()};
    // On tiles 0 and 1 the shards of `x` are padded to row 3, yet the view ends at row 2; the
    // run's output keeps the padding.
    EXPECT_EQ(run.inputs[1].views, KernelOperand::Views{x_view});
  }
}

TEST(LowerPointwise, OperandsOnTheOutputsTilesNeedNoExchange) {
  PointwiseLowering lowering(2);
  const std::vector<Piece> halves = {{0, rows_columns(0, 2, 0, 4)}, {1, rows_columns(2, 4, 0, 4)}};
  const MidValueId x = lowering.value({4, 4}, halves);
  const MidValueId y = lowering.value({4, 4}, halves);
  const MidValueId gelu = lowering.value({4, 4}, halves);
  // Lowering does not interpret the memory requirement; it copies it into the metadata shared by
  // the runs, and the check below looks for it on each one.
  OperatorRequirements requirements;
  requirements.memory_space = MemorySpaceRequirements{}.with_distinct_elements(
      MemoryOperand::Input{0}, MemoryOperand::Output{});
  ASSERT_TRUE(
      lowering.lower(TileKernelSpec::Gelu{}, kTileLocal, {x, y}, {gelu}, requirements).has_value());
  // Lowering still hands the recorder an empty set of transfers, which must leave no phase behind.
  EXPECT_TRUE(lowering.state.work.phases.empty());
  EXPECT_EQ(lowering.state.shards.list.size(), 6u) << "no staging shard";
  for (uint16_t tile = 0; tile < 2; ++tile) {
    EXPECT_EQ(lowering.tiles[tile].work, std::vector{TileWork::Kernel(KernelRunId{tile})});
    const KernelRun& run = lowering.state.work.kernel_runs[tile];
    EXPECT_TRUE(run.kernel().is<TileKernelSpec::Gelu>());
    EXPECT_EQ(run.memory_space(), requirements.memory_space);
    EXPECT_EQ(
        run.inputs,
        (std::vector<KernelOperand>{
            {{lowering.state.shards.full_view(lowering.state.shards.canonical[x.index()][tile])}},
            {{lowering.state.shards.full_view(lowering.state.shards.canonical[y.index()][tile])}},
        }));
  }
}

// Transfers are keyed by their source view, so two reads of the same remote view become one
// transfer with two destinations, not two transfers.
TEST(LowerPointwise, ARemoteViewReadTwiceIsReceivedTwice) {
  PointwiseLowering lowering(2);
  const MidValueId bias = lowering.value({1, 4}, {{0, rows_columns(0, 1, 0, 4)}});
  const MidValueId sum = lowering.value({2, 4}, {{1, rows_columns(0, 2, 0, 4)}});
  ASSERT_TRUE(lowering.lower(TileKernelSpec::Add{}, kBroadcast, {bias, bias}, {sum}).has_value());

  // One staging shard per operand, both on the output's tile.
  ASSERT_EQ(lowering.state.shards.list.size(), 4u);
  // The bias is shard 0 and the sum shard 1, so the staging shards get ids 2 and 3 in operand
  // order.
  const ShardView first = lowering.state.shards.full_view(LowShardId{2});
  const ShardView second = lowering.state.shards.full_view(LowShardId{3});
  for (const ShardView& staging : {first, second}) {
    EXPECT_EQ(lowering.shard_of(staging).tile, 1);
    EXPECT_EQ(lowering.shard_of(staging).allocation, AllocationRequirements{});
    EXPECT_EQ(staging.extents, rows_columns(0, 1, 0, 4));
  }
  ASSERT_EQ(lowering.state.work.phases.size(), 1u);
  EXPECT_EQ(lowering.state.work.phases[0].transfers,
            (std::vector<LogicalExchange>{{lowering.state.shards.full_view(LowShardId{0}),
                                           {first, second},
                                           ExchangeOrder::Semantic{}}}));
  ASSERT_EQ(lowering.state.work.kernel_runs.size(), 1u);
  EXPECT_EQ(lowering.state.work.kernel_runs[0].inputs,
            (std::vector<KernelOperand>{{{first}}, {{second}}}));
  EXPECT_EQ(lowering.tiles[0].work, std::vector{TileWork::Exchange(ExchangePhaseId{0})})
      << "a tile without output takes part in the phase";
}

// Whether a shard is skipped depends on its physical range: rows {2, 2, 2} hold nothing, while {2,
// 2, 3} has one padding row and still gets a run.
TEST(LowerPointwise, OutputShardsWithoutAnElementOnSomeAxisAreSkipped) {
  PointwiseLowering lowering(3);
  // Tile 1's shard is empty; tile 2's holds padding only, which the kernel still writes.
  const std::vector<Piece> outputs = {{0, rows_columns(0, 2, 0, 4)},
                                      {1, TensorRegion{{0, 2, 2, 2}, {1, 0, 4, 4}}},
                                      {2, TensorRegion{{0, 2, 2, 3}, {1, 0, 4, 4}}}};
  // Only tile 0 holds operand rows: the empty shard would find no local operand.
  const MidValueId x = lowering.value(
      {2, 4}, {{0, rows_columns(0, 2, 0, 4)}, {2, TensorRegion{{0, 2, 2, 3}, {1, 0, 4, 4}}}});
  const MidValueId gelu = lowering.value({2, 4}, outputs);
  ASSERT_TRUE(lowering.lower(TileKernelSpec::Gelu{}, kTileLocal, {x}, {gelu}).has_value());
  EXPECT_EQ(lowering.state.work.kernel_runs.size(), 2u);
  EXPECT_TRUE(lowering.tiles[1].work.empty());
  // Tile 1 gets no run, so the second run belongs to tile 2 and the run id no longer equals the
  // tile.
  EXPECT_EQ(lowering.tiles[2].work, std::vector{TileWork::Kernel(KernelRunId{1})});
  EXPECT_TRUE(lowering.state.work.phases.empty());
}

TEST(LowerPointwise, RefusesOperationsItCannotFeed) {
  struct Case {
    std::string name;
    PointwiseInputMapping mapping;
    // Operand pieces, of shape [1, 4] when `bias`, else [2, 4]; the output is rows [0, 2) on
    // tile 0.
    bool bias;
    std::vector<Piece> operand;
    // How often the one output is listed as a result; the arity check comes before any shard is
    // looked up, so repeating the same value is enough.
    std::size_t results;
    LowLoweringError error;
  };
  const LowLoweringError invalid(LowLoweringError::InvalidOperatorPlan{});
  // In the local case one shard has the right extents on the wrong tile and the other the right
  // tile with too few rows: a single shard must match both. In the last case the output needs
  // columns up to 4 and the bias ends at 3.
  const Case cases[] = {
      {"two results",
       kTileLocal,
       false,
       {{0, rows_columns(0, 2, 0, 4)}},
       2,
       LowLoweringError::ResultArity{}},
      {"no result",
       kTileLocal,
       false,
       {{0, rows_columns(0, 2, 0, 4)}},
       0,
       LowLoweringError::ResultArity{}},
      {"an operand without shards",
       kTileLocal,
       false,
       {},
       1,
       LowLoweringError::UnknownValue{MidValueId{0}}},
      {"no local shard with the output's extents",
       kTileLocal,
       false,
       {{1, rows_columns(0, 2, 0, 4)}, {0, rows_columns(0, 1, 0, 4)}},
       1,
       invalid},
      {"a size-1 axis that does not start at 0",
       kBroadcast,
       true,
       {{0, TensorRegion{{0, 1, 2, 2}, {1, 0, 4, 4}}}},
       1,
       invalid},
      {"columns the operand does not cover",
       kBroadcast,
       true,
       {{0, rows_columns(0, 1, 0, 3)}},
       1,
       invalid},
  };
  for (const Case& c : cases) {
    PointwiseLowering lowering(2);
    // Must be the first value added, because the case without shards expects the error to name
    // value 0.
    const MidValueId operand = lowering.value({c.bias ? 1u : 2u, 4}, c.operand);
    const MidValueId output = lowering.value({2, 4}, {{0, rows_columns(0, 2, 0, 4)}});
    const std::vector<MidValueId> results(c.results, output);
    const auto lowered =
        lowering.lower(TileKernelSpec::Add{}, c.mapping, {operand, operand}, results);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name;
    // Runs are collected and recorded only after every output shard has found its operands, so a
    // failure on the way records none.
    EXPECT_TRUE(lowering.state.work.kernel_runs.empty()) << c.name;
  }

  // A result without shards.
  PointwiseLowering lowering(1);
  // One value serves as operand and result. The result's shards are looked up before any operand
  // is read, so the error comes from the result.
  const MidValueId empty = lowering.value({2, 4}, {});
  EXPECT_EQ(lowering.lower(TileKernelSpec::Gelu{}, kTileLocal, {empty}, {empty}).error(),
            LowLoweringError(LowLoweringError::UnknownValue{empty}));
}

// Both bias shards cover columns [0, 4) and so share one group in the index. Position 0 is tried
// first and gives no view because its row starts at 1; position 1 then supplies the answer.
TEST(LowerPointwise, ALaterShardServesWhereTheFirstCannot) {
  PointwiseLowering lowering(2);
  // The first bias shard's row starts past 0; the replica after it on tile 1 serves.
  const MidValueId bias = lowering.value(
      {1, 4}, {{0, TensorRegion{{0, 1, 2, 2}, {1, 0, 4, 4}}}, {1, rows_columns(0, 1, 0, 4)}});
  const MidValueId sum = lowering.value({2, 4}, {{1, rows_columns(0, 2, 0, 4)}});
  ASSERT_TRUE(lowering.lower(TileKernelSpec::Add{}, kBroadcast, {bias}, {sum}).has_value());
  const ShardView replica{LowShardId{1}, rows_columns(0, 1, 0, 4)};
  EXPECT_EQ(lowering.state.work.kernel_runs.at(0).inputs[0].views, KernelOperand::Views{replica});
  // No exchange arises because the serving shard happens to be on the output's tile. The search
  // goes by shard order and not by tile, so a usable first shard on tile 0 would have been fetched
  // instead.
  EXPECT_TRUE(lowering.state.work.phases.empty());
}

}  // namespace
}  // namespace vyx::codegen::low
