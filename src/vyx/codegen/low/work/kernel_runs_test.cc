/*
 * Checks how kernel runs enter a tile's work list and how matrix-product and rearrangement kernel
 * parameters are worked out from views. The append tests push shards into a small lowering state,
 * append a run, and then compare three things that must stay in step: the run list, the table of
 * shared metadata records and the work items of the tiles. They cover the cutting of batched
 * products, the refusal of batches that do not line up, the sharing of equal records and the
 * dropping of empty outputs. The remaining tests call the parameter functions directly on
 * hand-built views.
 */
#include "vyx/codegen/low/work/kernel_runs.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::low {
namespace {

using kernel::TileKernelSpec;

// An extent without padding, and one with.
ShardExtent extent(uint16_t axis, uint32_t start, uint32_t end) {
  return ShardExtent{axis, start, end, end};
}
// The elements stop at `logical_end` and the storage at `physical_end`. For example, padded(0, 4,
// 6, 8) stores four positions, of which the last two are padding.
ShardExtent padded(uint16_t axis, uint32_t start, uint32_t logical_end, uint32_t physical_end) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

// Left and Output are the two orders in which append_kernel keeps a batch whole. TransposedOutput
// is native too but is not one of them, so a batch stored that way is still cut.
const StorageOrder kNativeLeft = StorageOrder::Native(NativeKernelOrder::Left);
const StorageOrder kNativeOutput = StorageOrder::Native(NativeKernelOrder::Output);
const StorageOrder kTransposedOutput = StorageOrder::Native(NativeKernelOrder::TransposedOutput);

// The decision to split depends on this being a Gemm, not on its numbers, and the pieces keep the
// spec as it is because they share the run's metadata.
const TileKernelSpec kGemm = TileKernelSpec::Gemm{Precision::F16,
                                                  AccumulationPrecision::F32,
                                                  GemmKernelMode::Initialize,
                                                  GemmWeightLoad::Standard,
                                                  64,
                                                  64,
                                                  16};

// The operation and value are fixed, so two calls with the same reason give provenances that
// compare equal; tests that need distinct ones vary the reason.
WorkProvenance provenance(WorkReason reason = WorkReason::OperatorKernel{}) {
  return WorkProvenance{OperationId{2}, MidValueId{5}, reason};
}

// A lowering state over `tile_count` tiles with no planned value, its work lists, and the
// shards a test gives it.
struct Lowering : test_support::Lowering {
  using test_support::Lowering::Lowering;

  // A shard on `tile` over `extents`, stored in `order`.
  LowShardId shard(uint16_t tile, std::vector<ShardExtent> extents,
                   StorageOrder order = StorageOrder::Linear) {
    // Each dimension is the extent's physical end, not its length, so the tensor reaches as far as
    // the shard does: extent(0, 2, 3) gives a dimension of 3.
    std::vector<uint32_t> dims;
    for (const ShardExtent& e : extents)
      dims.push_back(e.physical_end);
    // Only the order is replaced in an otherwise plain row-major layout, since the order is what
    // append_kernel reads from the shard when it decides whether to split.
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    LowShard shard;
    shard.tile = tile;
    shard.tensor_type = TensorType(dims, Precision::F16, std::move(layout));
    // The extents are moved from last, after `dims` has been read from them.
    shard.extents = TensorRegion(std::move(extents));
    return *state.shards.push_shard(std::move(shard));
  }

  // Every kernel work item of `tile`, as run ids.
  std::vector<uint32_t> kernel_items(uint16_t tile) const {
    std::vector<uint32_t> ids;
    // Tests using this helper append kernel runs alone, so each item on the list is expected to
    // carry a run id.
    for (const TileWork& work : tiles[tile].work)
      ids.push_back(work.kernel_run().value().index());
    return ids;
  }
};

// The (start, end) of the leading extents of a view, for comparing batch coordinates.
std::vector<std::pair<uint32_t, uint32_t>> leading(const ShardView& view) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Adding 2 to the axis, instead of subtracting it from the unsigned size, keeps the loop from
  // wrapping for views of fewer than two axes; those give an empty list.
  for (std::size_t axis = 0; axis + 2 < view.extents.size(); ++axis) {
    const ShardExtent& e = view.extents[axis];
    // The returned pair holds only the physical end, so this check catches a narrowing that moved
    // one end and left the other behind.
    EXPECT_EQ(e.logical_end, e.physical_end);
    ranges.emplace_back(e.start, e.physical_end);
  }
  return ranges;
}

// ---------------------------------------------------------------------------------------------
// Splitting batched products

TEST(AppendKernel, SplitsABatchedProductIntoOneRunPerMatrixSharingOneRecord) {
  Lowering lowering(2);
  // The shard sits on tile 1 of two, so the check that tile 0 has no work can tell a wrong tile
  // from the right one.
  const LowShardId output =
      lowering.shard(1, {extent(0, 0, 4), extent(1, 0, 16), extent(2, 0, 64)});
  // The run stays a named value because append_kernel takes its argument by value: the copy shares
  // the metadata pointer, which can still be compared afterwards.
  const KernelRun run(provenance(), kGemm, {}, lowering.state.shards.full_view(output), {});
  ASSERT_TRUE(
      lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 1, run).has_value());

  const auto& runs = lowering.state.work.kernel_runs;
  ASSERT_EQ(runs.size(), 4u);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(leading(runs[c].output), (std::vector<std::pair<uint32_t, uint32_t>>{{c, c + 1}}));
    // Narrowing touches only the axes before the last two, so rows and columns keep their full
    // ranges in each piece.
    EXPECT_EQ(runs[c].output.extents[1], extent(1, 0, 16)) << "the matrix stays whole";
    EXPECT_EQ(runs[c].metadata.get(), run.metadata.get()) << "pieces share the run's record";
  }
  // Run ids follow the position in the run list, so the tile works through the batch in coordinate
  // order.
  EXPECT_EQ(lowering.kernel_items(1), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(lowering.tiles[0].work.empty());
  // The first piece enters the record in the table. The other three carry the same pointer, find
  // it there and add nothing.
  ASSERT_EQ(lowering.state.work.kernel_metadata.size(), 1u);
  EXPECT_EQ(lowering.state.work.kernel_metadata[0].get(), run.metadata.get());
}

TEST(AppendKernel, CutsSeveralBatchAxesInRowMajorOrder) {
  Lowering lowering(1);
  // The leading axes of sizes 2 and 3 give six matrices of 16 by 64.
  const LowShardId output =
      lowering.shard(0, {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 16), extent(3, 0, 64)});
  ASSERT_TRUE(lowering.state.work
                  .append_kernel(lowering.state.shards, lowering.tiles, 0,
                                 KernelRun(provenance(), kGemm, {},
                                           lowering.state.shards.full_view(output), {}))
                  .has_value());
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> batches;
  for (const KernelRun& piece : lowering.state.work.kernel_runs)
    batches.push_back(leading(piece.output));
  using Batch = std::vector<std::pair<uint32_t, uint32_t>>;
  // The walk recurses from the outermost axis inwards, so the last batch axis moves fastest: (0,
  // 0), (0, 1), (0, 2), then (1, 0) and so on.
  EXPECT_EQ(batches, (std::vector<Batch>{{{0, 1}, {0, 1}},
                                         {{0, 1}, {1, 2}},
                                         {{0, 1}, {2, 3}},
                                         {{1, 2}, {0, 1}},
                                         {{1, 2}, {1, 2}},
                                         {{1, 2}, {2, 3}}}));
}

TEST(AppendKernel, SplitsOnlyBatchedProductsOutsideTheNativeBatchOrders) {
  struct Case {
    std::string name;
    TileKernelSpec kernel;
    std::vector<ShardExtent> output;
    // None: the output view names no shard of the lowering.
    std::optional<StorageOrder> order;
    // How many runs the append must leave: 3 when the batch is cut, 1 when the run goes in whole,
    // 0 when it is dropped.
    std::size_t runs;
  };
  const std::vector<ShardExtent> batch = {extent(0, 0, 3), extent(1, 0, 8), extent(2, 0, 8)};
  // A split needs a Gemm, more than two axes and an output not stored in Left or Output order. The
  // single-matrix case meets all three but yields one piece, and append_kernel then appends the
  // original run in its place.
  const std::vector<Case> cases = {
      {"row-major batch", kGemm, batch, StorageOrder::Linear, 3},
      {"output shard unknown", kGemm, batch, std::nullopt, 3},
      {"transposed output", kGemm, batch, kTransposedOutput, 3},
      {"native left", kGemm, batch, kNativeLeft, 1},
      {"native output", kGemm, batch, kNativeOutput, 1},
      {"rank 2", kGemm, {extent(0, 0, 8), extent(1, 0, 8)}, StorageOrder::Linear, 1},
      {"single matrix",
       kGemm,
       {extent(0, 2, 3), extent(1, 0, 8), extent(2, 0, 8)},
       StorageOrder::Linear,
       1},
      // It spans no byte (DropsRunsWhoseOutputHoldsNoElement).
      {"empty batch",
       kGemm,
       {extent(0, 2, 2), extent(1, 0, 8), extent(2, 0, 8)},
       StorageOrder::Linear,
       0},
      {"not a product", TileKernelSpec::Gelu{}, batch, StorageOrder::Linear, 1},
  };
  for (const Case& c : cases) {
    Lowering lowering(1);
    // A piece would narrow this input to its own batch coordinate.
    const LowShardId input = lowering.shard(0, batch);
    // Shard id 7 lies past the end of this lowering's one-shard list, so the order lookup answers
    // "not native" and the batch is cut, without the list being indexed.
    const ShardView output =
        c.order ? lowering.state.shards.full_view(lowering.shard(0, c.output, *c.order))
                : ShardView{LowShardId{7}, TensorRegion(c.output)};
    const KernelRun run(provenance(), c.kernel,
                        {KernelOperand{{lowering.state.shards.full_view(input)}}}, output, {});
    ASSERT_TRUE(lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 0, run)
                    .has_value())
        << c.name;
    ASSERT_EQ(lowering.state.work.kernel_runs.size(), c.runs) << c.name;
    // Equality with `run` also covers the input view. In the single-matrix case a narrowed piece
    // would have its input cut from [0, 3) to [2, 3), so appending the piece would fail here.
    if (c.runs == 1) {
      EXPECT_EQ(lowering.state.work.kernel_runs[0], run) << c.name << ": appended unchanged";
    }
  }
}

TEST(AppendKernel, NarrowsInputsToTheirMatrixAndKeepsBroadcastAxes) {
  Lowering lowering(1);
  const LowShardId output =
      lowering.shard(0, {extent(0, 0, 4), extent(1, 0, 16), extent(2, 0, 64)});
  // The size-1 axis sits at [3, 4), which does not contain coordinates 0 to 2. Those pieces
  // succeed only because narrowing skips an axis of length 1 before it checks the range.
  const LowShardId broadcast =
      lowering.shard(0, {extent(0, 3, 4), extent(1, 0, 16), extent(2, 0, 32)});
  const LowShardId batched =
      lowering.shard(0, {extent(0, 0, 4), extent(1, 0, 32), extent(2, 0, 64)});
  // A view of rank 2 has no leading axes, so narrowing has nothing to change in it.
  const LowShardId matrix = lowering.shard(0, {extent(0, 0, 32), extent(1, 0, 64)});
  const ShardView broadcast_view = lowering.state.shards.full_view(broadcast);
  const ShardView matrix_view = lowering.state.shards.full_view(matrix);
  // The second operand holds two views with different ranks, which shows that each view of an
  // operand is lined up and narrowed on its own.
  const KernelRun run(provenance(), kGemm,
                      {KernelOperand{{broadcast_view}},
                       KernelOperand{{lowering.state.shards.full_view(batched), matrix_view}}},
                      lowering.state.shards.full_view(output), {});
  ASSERT_TRUE(
      lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 0, run).has_value());

  ASSERT_EQ(lowering.state.work.kernel_runs.size(), 4u);
  for (uint32_t c = 0; c < 4; ++c) {
    const KernelRun& piece = lowering.state.work.kernel_runs[c];
    EXPECT_EQ(piece.inputs[0].views[0], broadcast_view) << "size-1 batch axis is broadcast";
    EXPECT_EQ(leading(piece.inputs[1].views[0]),
              (std::vector<std::pair<uint32_t, uint32_t>>{{c, c + 1}}));
    EXPECT_EQ(piece.inputs[1].views[1], matrix_view) << "a plain matrix serves every piece";
  }
}

TEST(AppendKernel, LinesAnInputsBatchAxesUpWithTheOutputsLastOnes) {
  Lowering lowering(1);
  const LowShardId output =
      lowering.shard(0, {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 16), extent(3, 0, 64)});
  // The input has one leading axis against the output's two, so narrowing skips the first 2 - 1 =
  // 1 coordinates and gives the input's axis the second. Its size of 3 matches the output's last
  // batch axis.
  const LowShardId input = lowering.shard(0, {extent(0, 0, 3), extent(1, 0, 16), extent(2, 0, 32)});
  ASSERT_TRUE(
      lowering.state.work
          .append_kernel(lowering.state.shards, lowering.tiles, 0,
                         KernelRun(provenance(), kGemm,
                                   {KernelOperand{{lowering.state.shards.full_view(input)}}},
                                   lowering.state.shards.full_view(output), {}))
          .has_value());
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> batches;
  for (const KernelRun& piece : lowering.state.work.kernel_runs)
    batches.push_back(leading(piece.inputs[0].views[0]));
  using Batch = std::vector<std::pair<uint32_t, uint32_t>>;
  // The output coordinates run (0, 0) to (0, 2) and then (1, 0) to (1, 2), so the input sees 0, 1,
  // 2 twice.
  EXPECT_EQ(batches,
            (std::vector<Batch>{{{0, 1}}, {{1, 2}}, {{2, 3}}, {{0, 1}}, {{1, 2}}, {{2, 3}}}))
      << "the input's one batch axis follows the output's last";

  // Lined up with the last batch axis, a batch of 2 lacks the coordinate 2.
  Lowering short_batch(1);
  // A batch of 2 would fit the output's first batch axis, also of size 2. Being refused therefore
  // shows that the last axis, of size 3, is the one matched: the piece at (0, 2) asks for
  // coordinate 2 of [0, 2).
  const LowShardId two =
      short_batch.shard(0, {extent(0, 0, 2), extent(1, 0, 16), extent(2, 0, 32)});
  const LowShardId batched =
      short_batch.shard(0, {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 16), extent(3, 0, 64)});
  const auto appended = short_batch.state.work.append_kernel(
      short_batch.state.shards, short_batch.tiles, 0,
      KernelRun(provenance(), kGemm, {KernelOperand{{short_batch.state.shards.full_view(two)}}},
                short_batch.state.shards.full_view(batched), {}));
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().is<LowLoweringError::InvalidOperatorPlan>());
}

TEST(AppendKernel, RefusesBatchesThatDoNotLineUpAndAppendsNothing) {
  struct Case {
    std::string name;
    std::vector<ShardExtent> output;
    std::vector<ShardExtent> input;
  };
  // The first case has two leading axes for one coordinate. The second is stopped at the output's
  // batch axis, whose logical end 3 is below its physical end 4, before a piece is built. The
  // third builds pieces for coordinates 0 and 1 and fails at 2.
  const std::vector<Case> cases = {
      {"input with more batch axes",
       {extent(0, 0, 4), extent(1, 0, 16), extent(2, 0, 64)},
       {extent(0, 0, 2), extent(1, 0, 4), extent(2, 0, 16), extent(3, 0, 64)}},
      {"padded batch axis",
       {padded(0, 0, 3, 4), extent(1, 0, 16), extent(2, 0, 64)},
       {extent(0, 0, 16), extent(1, 0, 64)}},
      {"coordinate outside the input's batch",
       {extent(0, 0, 4), extent(1, 0, 16), extent(2, 0, 64)},
       {extent(0, 0, 2), extent(1, 0, 16), extent(2, 0, 64)}},
  };
  for (const Case& c : cases) {
    Lowering lowering(1);
    const LowShardId output = lowering.shard(0, c.output);
    const LowShardId input = lowering.shard(0, c.input);
    const auto appended = lowering.state.work.append_kernel(
        lowering.state.shards, lowering.tiles, 0,
        KernelRun(provenance(), kGemm, {KernelOperand{{lowering.state.shards.full_view(input)}}},
                  lowering.state.shards.full_view(output), {}));
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_TRUE(appended.error().is<LowLoweringError::InvalidOperatorPlan>()) << c.name;
    // The pieces are all built before the first one is appended, so even a failure at the third
    // matrix leaves the run list, the record table and the tile's work untouched.
    EXPECT_TRUE(lowering.state.work.kernel_runs.empty()) << c.name;
    EXPECT_TRUE(lowering.state.work.kernel_metadata.empty()) << c.name;
    EXPECT_TRUE(lowering.tiles[0].work.empty()) << c.name;
  }
}

TEST(AppendKernel, RequiresATileOfTheRegion) {
  // Two tiles make 0 and 1 valid, so tile 2 below is the first index out of range. That is a
  // broken precondition and throws, unlike batches that do not line up, which come back as an
  // error value.
  Lowering lowering(2);
  const LowShardId output = lowering.shard(0, {extent(0, 0, 8)});
  EXPECT_THROW((void)lowering.state.work.append_kernel(
                   lowering.state.shards, lowering.tiles, 2,
                   KernelRun(provenance(), TileKernelSpec::Gelu{}, {},
                             lowering.state.shards.full_view(output), {})),
               InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// Interning

TEST(AppendKernel, RunsWithEqualMetadataShareTheFirstRecord) {
  Lowering lowering(2);
  const ShardView first_view =
      lowering.state.shards.full_view(lowering.shard(0, {extent(0, 0, 8)}));
  const ShardView second_view =
      lowering.state.shards.full_view(lowering.shard(1, {extent(0, 0, 8)}));
  // The operand index is the only part of the provenance that varies, so it alone decides whether
  // two of these records are equal.
  const auto input = [](uint16_t index) { return provenance(WorkReason::OperatorInput{index}); };

  const KernelRun first(input(0), TileKernelSpec::Gelu{}, {}, first_view, {});
  const KernelRun equal(input(0), TileKernelSpec::Gelu{}, {}, second_view, {});
  const KernelRun other_input(input(1), TileKernelSpec::Gelu{}, {}, second_view, {});
  // Each run must start with a record of its own; otherwise the shared pointer checked below would
  // prove nothing about interning.
  ASSERT_NE(first.metadata.get(), equal.metadata.get());
  ASSERT_TRUE(lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 0, first)
                  .has_value());
  ASSERT_TRUE(lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 1, equal)
                  .has_value());
  ASSERT_TRUE(
      lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 1, other_input)
          .has_value());

  const auto& runs = lowering.state.work.kernel_runs;
  EXPECT_EQ(runs[0].metadata.get(), first.metadata.get()) << "the first record is kept";
  EXPECT_EQ(runs[1].metadata.get(), first.metadata.get()) << "an equal record is replaced";
  EXPECT_NE(runs[2].metadata.get(), first.metadata.get()) << "inputs 0 and 1 differ";
  // Interning swaps the metadata pointer only: the second run keeps its own output view while
  // using the first run's record.
  EXPECT_EQ(runs[1].output, second_view);
  // Three appended runs leave two records, one for input 0 and one for input 1, in the order they
  // were first seen.
  ASSERT_EQ(lowering.state.work.kernel_metadata.size(), 2u);
  EXPECT_EQ(lowering.state.work.kernel_metadata[0].get(), first.metadata.get());
  EXPECT_EQ(lowering.state.work.kernel_metadata[1].get(), other_input.metadata.get());
  EXPECT_EQ(lowering.kernel_items(0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(lowering.kernel_items(1), (std::vector<uint32_t>{1, 2}));
}

TEST(AppendKernel, InternsByEveryFieldKeepingFirstSeenOrder) {
  Lowering lowering(1);
  const ShardView view = lowering.state.shards.full_view(lowering.shard(0, {extent(0, 0, 8)}));
  // Copies the shared product spec and changes only the row count, which gives kernels that are
  // distinct but ordered by a single number.
  const auto gemm = [](uint32_t rows) {
    TileKernelSpec::Gemm spec = *kGemm.get_if<TileKernelSpec::Gemm>();
    spec.rows = rows;
    return TileKernelSpec(spec);
  };
  // The lookup order compares provenance and kernel but not these requirements. Records that
  // differ only here fall into the same bucket, and the full comparison within it has to tell them
  // apart, as with positions 1 and 2 for gemm(1).
  const MemorySpaceRequirements apart = MemorySpaceRequirements{}.with_distinct_elements(
      MemoryOperand::Output{}, MemoryOperand::Input{0});
  struct Case {
    TileKernelSpec kernel;
    MemorySpaceRequirements memory_space;
    // The position in the table of the record the run ends up with.
    std::size_t record;
  };
  // Kernels that sort differently from the order they come in, and records that differ only in
  // their memory-space requirements.
  const std::vector<Case> cases = {
      {gemm(3), {}, 0},    {gemm(1), {}, 1}, {gemm(1), apart, 2}, {gemm(2), {}, 3},
      {gemm(1), apart, 2}, {gemm(3), {}, 0}, {gemm(1), {}, 1},    {gemm(2), apart, 4},
  };
  // Keeps the runs as first built, with their own metadata pointers, so the table can later be
  // compared with the records that were handed in.
  std::vector<KernelRun> built;
  for (const Case& c : cases) {
    built.emplace_back(provenance(), c.kernel, std::vector<KernelOperand>{}, view, c.memory_space);
    ASSERT_TRUE(
        lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 0, built.back())
            .has_value());
  }
  const auto& table = lowering.state.work.kernel_metadata;
  // The eight runs hold five distinct records: 3 rows, 1 row, 1 row apart, 2 rows and 2 rows
  // apart.
  ASSERT_EQ(table.size(), 5u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lowering.state.work.kernel_runs[i].metadata.get(), table[cases[i].record].get())
        << "run " << i;
  }
  // Each record is the own record of the run that brought it in.
  const std::vector<std::size_t> introduced_by = {0, 1, 2, 3, 7};
  // Record 4 comes from run 7, because runs 4 to 6 repeat records 2, 0 and 1.
  for (std::size_t record = 0; record < table.size(); ++record)
    EXPECT_EQ(table[record].get(), built[introduced_by[record]].metadata.get()) << record;
}

TEST(AppendFillZero, ZeroesTheWholeShardOnItsOwnTile) {
  Lowering lowering(3);
  // The shard starts at 4 and is padded from 6 to 8, so a fill that began at 0 or covered only the
  // elements would differ from the full view expected below.
  const LowShardId shard = lowering.shard(2, {padded(0, 4, 6, 8), extent(1, 0, 16)});
  // No tile is passed: append_fill_zero takes it from the shard, which is why the work must turn
  // up on tile 2.
  ASSERT_TRUE(lowering.state.work
                  .append_fill_zero(lowering.state.shards, lowering.tiles, shard, provenance())
                  .has_value());
  ASSERT_EQ(lowering.state.work.kernel_runs.size(), 1u);
  const KernelRun& run = lowering.state.work.kernel_runs[0];
  EXPECT_EQ(run.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
  EXPECT_TRUE(run.inputs.empty());
  EXPECT_EQ(run.output, lowering.state.shards.full_view(shard));
  EXPECT_EQ(run.provenance(), provenance());
  EXPECT_EQ(run.memory_space(), MemorySpaceRequirements{});
  EXPECT_EQ(lowering.kernel_items(2), (std::vector<uint32_t>{0}));
}

// A value with fewer rows than the tiles of its layout leaves some tiles a shard of no row,
// which a matrix-unit layout still pads along its columns (and a block-major one the other way
// round): such a shard spans no byte, so no run on it reaches a tile's list. A shard of padding
// alone spans bytes a kernel may read, so its run stays.
TEST(AppendKernel, DropsRunsWhoseOutputHoldsNoElement) {
  struct Output {
    std::string name;
    std::vector<ShardExtent> extents;
    TileKernelSpec kernel;
    // Whether the run must reach the tile's list.
    bool kept;
  };
  const TileKernelSpec fill = TileKernelSpec::FillZero{};
  // What counts is the physical range. The row extent [1, 1) stores nothing and drops the run
  // whatever its columns are padded to, while the padding row has no elements, with logical end 1,
  // but stores the one row [1, 2) and stays.
  const std::vector<Output> outputs = {
      {"no row, its columns padded", {extent(0, 1, 1), padded(1, 0, 32, 64)}, fill, false},
      {"no column, its rows padded", {padded(0, 0, 1, 16), extent(1, 64, 64)}, fill, false},
      {"a padding row alone", {padded(0, 1, 1, 2), extent(1, 0, 16)}, fill, true},
      {"one row", {extent(0, 0, 1), padded(1, 0, 32, 64)}, fill, true},
  };
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    Lowering lowering(2);
    const LowShardId shard = lowering.shard(1, output.extents);
    const KernelRun run(provenance(), output.kernel, {}, lowering.state.shards.full_view(shard),
                        {});
    // Dropping a run is a success, not an error, so a caller can append for each shard without
    // testing for empty ones first.
    ASSERT_TRUE(lowering.state.work.append_kernel(lowering.state.shards, lowering.tiles, 1, run)
                    .has_value());
    EXPECT_EQ(lowering.state.work.kernel_runs.size(), output.kept ? 1u : 0u);
    EXPECT_EQ(lowering.tiles[1].work.size(), output.kept ? 1u : 0u);
    // The empty check comes before interning, so a dropped run leaves no record in the table
    // either.
    EXPECT_EQ(lowering.state.work.kernel_metadata.size(), output.kept ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Kernel parameters

TEST(GemmKernelRows, MultipliesEveryAxisButTheColumnAxis) {
  // With the columns last, the rows are 2 * 8 = 16; with the columns second to last, they are 2 *
  // 16 = 32. The sizes all differ, so leaving out the wrong axis changes the result.
  const ShardView output{LowShardId{0}, {extent(0, 0, 2), extent(1, 0, 8), extent(2, 0, 16)}};
  EXPECT_EQ(gemm_kernel_rows(output, StorageOrder::Linear), 16u) << "columns last";
  EXPECT_EQ(gemm_kernel_rows(output, kNativeOutput), 16u);
  EXPECT_EQ(gemm_kernel_rows(output, kTransposedOutput), 32u) << "columns second to last";
  EXPECT_EQ(gemm_kernel_rows(output, StorageOrder::Native(NativeKernelOrder::TransposedLeft)), 32u);
  // The row axis stores 12 - 4 = 8 positions although only 6 - 4 = 2 hold elements, and the
  // kernel's row count follows the stored size.
  const ShardView padded_rows{LowShardId{0}, {padded(0, 4, 6, 12), extent(1, 0, 16)}};
  EXPECT_EQ(gemm_kernel_rows(padded_rows, StorageOrder::Linear), 8u) << "padding counts";
}

TEST(GemmKernelRows, RefusesMissingColumnAxesEmptyAndOverflowingRowCounts) {
  struct Case {
    std::string name;
    TensorRegion extents;
    StorageOrder order;
    LowLoweringError error;
  };
  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  const LowLoweringError overflow = LowLoweringError::IdOverflow{};
  // A missing column axis is an invalid plan, and a transposed order needs two axes to have one. A
  // row count of zero is reported as IdOverflow, the same error as the last case, where 0x10000 *
  // 0x10000 is 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"no axis", {}, StorageOrder::Linear, invalid},
      {"one axis, transposed", {extent(0, 0, 8)}, kTransposedOutput, invalid},
      {"empty row axis", {extent(0, 3, 3), extent(1, 0, 16)}, StorageOrder::Linear, overflow},
      {"rows past 32 bits",
       {extent(0, 0, 0x10000), extent(1, 0, 0x10000), extent(2, 0, 16)},
       StorageOrder::Linear,
       overflow},
  };
  for (const Case& c : cases) {
    const auto rows = gemm_kernel_rows(ShardView{LowShardId{0}, c.extents}, c.order);
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error(), c.error) << c.name;
  }
  // An empty column axis is not a row.
  EXPECT_EQ(gemm_kernel_rows(ShardView{LowShardId{0}, {extent(0, 0, 4), extent(1, 2, 2)}},
                             StorageOrder::Linear),
            4u);
}

TEST(GemmKernelSpec, CopiesEachParameterToItsField) {
  // The sizes 32, 128 and 48 all differ, so two numbers swapped on the way into the spec would be
  // noticed.
  const TileKernelSpec spec =
      gemm_kernel_spec(GemmKernelFamily{AccumulationPrecision::F32, GemmWeightLoad::Interleaved},
                       Precision::F16, GemmKernelMode::Accumulate, GemmBlockShape{32, 128}, 48);
  EXPECT_EQ(spec, TileKernelSpec(TileKernelSpec::Gemm{Precision::F16, AccumulationPrecision::F32,
                                                      GemmKernelMode::Accumulate,
                                                      GemmWeightLoad::Interleaved, 32, 128, 48}));
}

TEST(RearrangeKernelSpec, ReadsThePackedSideOfARowMajorSourceAndTheSourceOtherwise) {
  const Layout row_major = Layout::row_major(TensorTiling::replicated(1));
  Layout native = row_major;
  native.order = kNativeLeft;
  // Three matrices with 10 of 16 rows and 20 of 32 columns in use. All five numbers differ, so
  // each can be traced to its place in the expected spec.
  const ShardView matrices{LowShardId{0},
                           {extent(0, 0, 3), padded(1, 0, 10, 16), padded(2, 0, 20, 32)}};
  // The same 3 * 10 rows of 20 columns laid out flat. Reading the geometry from this side by
  // mistake would give 30 rows without padding.
  const ShardView plain{LowShardId{1}, {extent(0, 0, 30), extent(1, 0, 20)}};
  const TileKernelSpec expected = TileKernelSpec::Rearrange{row_major, native, 3, 10, 16, 20, 32};

  // The source is row-major, so the sizes come from the output, the last argument. In the
  // unpacking call below the source is native and the sizes come from the input.
  EXPECT_EQ(rearrange_kernel_spec(row_major, native, plain, matrices), expected) << "packing";
  const TileKernelSpec unpacking = TileKernelSpec::Rearrange{native, row_major, 3, 10, 16, 20, 32};
  EXPECT_EQ(rearrange_kernel_spec(native, row_major, matrices, plain), unpacking);

  // The input has the two axes a matrix needs and the output only one, so the refusal also
  // confirms that packing looks at the output.
  const auto flat =
      rearrange_kernel_spec(row_major, native, plain, ShardView{LowShardId{0}, {extent(0, 0, 64)}});
  ASSERT_FALSE(flat.has_value());
  EXPECT_TRUE(flat.error().is<LowLoweringError::InvalidConversionPlan>());
  // The source is native, so the input is read. Its leading axes multiply to 2^32 matrices, which
  // does not fit 32 bits, while the single row and column are in range.
  const auto many = rearrange_kernel_spec(
      native, row_major,
      ShardView{LowShardId{0},
                {extent(0, 0, 0x10000), extent(1, 0, 0x10000), extent(2, 0, 1), extent(3, 0, 1)}},
      plain);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().is<LowLoweringError::IdOverflow>());
}

}  // namespace
}  // namespace vyx::codegen::low
