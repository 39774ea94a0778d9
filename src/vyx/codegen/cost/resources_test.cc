#include "vyx/codegen/cost/resources.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/chip_prices_test_support.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::cost::resources {
namespace {

using mid::MidValueId;
using target::HardwareTarget;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr HardwareTarget kTarget = HardwareTarget::Vyx21;

// A tensor of `elements` F16 elements held whole by one tile.
TensorType whole(uint32_t elements, MemoryClass memory_class = MemoryClass::Standard) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.memory_class = memory_class;
  return TensorType({elements}, Precision::F16, layout);
}

// Rows split over tiles; a rank-1 shape has no rows, so its layout does not resolve.
TensorType rows_on(uint16_t tiles, std::vector<uint32_t> dims) {
  return TensorType(std::move(dims), Precision::F16, Layout::row_sharded(tiles));
}

OperandRequirement requirement(OperandMaterialization materialization) {
  return OperandRequirement{}.with_materialization(materialization);
}

MidValueId id(uint32_t index) {
  return MidValueId::from_index(index);
}

// ---------------------------------------------------------------------------------------------
// Sizes

TEST(TensorSizesTest, ResolvedSizesCoverEveryTile) {
  // Ten rows over three tiles: 4, 3 and 3 rows of 8 elements.
  const TensorType tensor = rows_on(3, {10, 8});
  EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 80u);
  EXPECT_EQ(maximum_shard_bytes(tensor), 64u);
  EXPECT_EQ(average_shard_bytes(tensor), 54u);  // ceil(160 / 3)
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), 4u);
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 1), 8u);
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 2), kUnresolvedBytes);
  EXPECT_EQ(tensor_memory(tensor), (MemoryUsage{64, 0}));
  EXPECT_EQ(tensor_memory(whole(8, MemoryClass::Interleaved)), (MemoryUsage{0, 16}));

  const auto extents = layout_extents(TensorShape{4, 3}, Layout::row_sharded(2));
  ASSERT_TRUE(extents.has_value());
  EXPECT_EQ(*extents, (std::vector<std::pair<uint16_t, TensorRegion>>{
                          {0, TensorRegion{{0, 0, 2, 2}, {1, 0, 3, 3}}},
                          {1, TensorRegion{{0, 2, 4, 4}, {1, 0, 3, 3}}},
                      }));
}

TEST(TensorSizesTest, UnresolvableLayoutsGiveTheDoesNotFitSize) {
  TensorType tensor = rows_on(2, {10});
  tensor.format.layout.tiling.replicas = 3;
  EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 30u);
  EXPECT_EQ(maximum_shard_bytes(tensor), kUnresolvedBytes);
  EXPECT_EQ(average_shard_bytes(tensor), kUnresolvedBytes);
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), kUnresolvedBytes);
  EXPECT_EQ(layout_extents(tensor.shape, tensor.format.layout), std::nullopt);
  EXPECT_EQ(tensor_memory(tensor), (MemoryUsage{kMax, 0}));
}

TEST(AllocationMemoryTest, DistinctElementsRoundUpPerMemoryClass) {
  struct Case {
    std::string name;
    TensorType tensor;
    MemoryElementRequirement element;
    MemoryUsage expected;
  };
  // 50 F16 elements: a 100-byte shard, with an 8-byte access tail.
  const Case cases[] = {
      {"any element", whole(50), MemoryElementRequirement::Any, {108, 0}},
      {"standard element", whole(50), MemoryElementRequirement::Distinct, {16384, 0}},
      {"interleaved element",
       whole(50, MemoryClass::Interleaved),
       MemoryElementRequirement::Distinct,
       {0, 32768}},
      {"exactly one element", whole(8188), MemoryElementRequirement::Distinct, {16384, 0}},
      {"just over one element", whole(8189), MemoryElementRequirement::Distinct, {32768, 0}},
      // Rounding the unresolvable size up would wrap; it stays saturated.
      {"unresolvable", rows_on(2, {10}), MemoryElementRequirement::Distinct, {kMax, 0}},
  };
  for (const Case& c : cases) {
    const AllocationRequirements allocation{
        .alignment = 64, .access_tail_bytes = 8, .memory_element = c.element};
    EXPECT_EQ(allocation_memory(c.tensor, allocation), c.expected) << c.name;
  }
}

// Placement sizes every stored piece by itself: a tile holding several pieces (row segments of
// a linear layout) pays each piece's tail and rounding, not one for the tile.
TEST(AllocationMemoryTest, EveryPieceOfATileRoundsOnItsOwn) {
  struct Case {
    std::string name;
    AllocationRequirements allocation;
    MemoryUsage expected;
  };
  // [64, 32] F16 rows in grains of one 32-element row over 2 tiles: 32 pieces of 64 bytes a tile.
  const TensorType rows({64, 32}, Precision::F16, Layout::logical_linear(2, 32));
  const Case cases[] = {
      {"any element, no tail", {}, {32 * 64, 0}},
      {"a tail per piece", {.access_tail_bytes = 8}, {32 * (64 + 8), 0}},
      {"an element per piece",
       {.memory_element = MemoryElementRequirement::Distinct},
       {32 * 16384, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allocation_memory(rows, c.allocation), c.expected) << c.name;
}

// In an iterated block every piece of a tile takes a whole stride, rounded by itself as tile
// lowering strides it, not the tile's pieces added up and rounded once.
TEST(AllocationMemoryTest, EveryPieceOfAnIteratedBlockTakesItsOwnStride) {
  struct Case {
    std::string name;
    AllocationRequirements allocation;
    MemoryUsage expected;
  };
  // [12, 12] F16 in grains of 6 over 5 tiles: the fullest tiles hold segments of 24, 24 and 12
  // bytes (60 bytes laid end to end).
  const TensorType segments({12, 12}, Precision::F16, Layout::logical_linear(5, 6));
  const Case cases[] = {
      {"no tail: strides of 24, 24 and 16", {.iterated = true}, {64, 0}},
      {"a tail of 4: strides of 32, 32 and 16", {.access_tail_bytes = 4, .iterated = true}, {80, 0}},
      {"aligned to 32", {.alignment = 32, .iterated = true}, {96, 0}},
      {"an element per piece",
       {.memory_element = MemoryElementRequirement::Distinct, .iterated = true},
       {3 * 16384, 0}},
      {"not iterated: the segments end to end", {}, {60, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allocation_memory(segments, c.allocation), c.expected) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Operator and conversion estimates

TEST(OperatorMemoryEstimateTest, PointwisePlansCountInputsAndOutputOnly) {
  OperatorRequirements requirements;
  requirements.inputs = {requirement(OperandMaterialization::Complete),
                         requirement(OperandMaterialization::Complete)};
  const std::vector<TensorType> inputs = {whole(100), whole(50, MemoryClass::Interleaved)};
  const MemoryEstimate estimate =
      operator_memory_estimate(OperatorDispatch::Add{}, requirements, inputs, whole(200));
  EXPECT_EQ(estimate.live, (MemoryUsage{600, 100}));
  EXPECT_EQ(estimate.temporary, MemoryUsage{});
  EXPECT_EQ(estimate.peak, estimate.live);
  EXPECT_EQ(estimate.maximum_standard_temporary_allocation, 0u);
}

// Attention on queries [2, 32, 64], keys and values [2, 128, 64] and output [2, 32, 64], with
// every input arriving slice by slice.
class AttentionMemoryTest : public ::testing::Test {
 protected:
  MemoryEstimate estimate(AttentionBlocking blocking) const {
    OperatorRequirements requirements;
    requirements.inputs.assign(3, requirement(OperandMaterialization::DispatchSlices));
    const AttentionPlan plan{.options = {},
                             .kernel = {},
                             .blocking = blocking,
                             .padding = {.query_dimension = 64, .value_dimension = 64}};
    return operator_memory_estimate(OperatorDispatch::Attention{plan}, requirements, inputs_,
                                    output_);
  }

  TensorType output_ =
      TensorType({2, 32, 64}, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
  std::vector<TensorType> inputs_ = {
      output_, TensorType({2, 128, 64}, Precision::F16, output_.format.layout),
      TensorType({2, 128, 64}, Precision::F16, output_.format.layout)};
};

TEST_F(AttentionMemoryTest, FlashBlocksStageKeyBlocksAndPanels) {
  // P = 4 + 4 panels, Q = 2 query blocks, 4 key blocks: 16 panels per query block.
  const MemoryEstimate flash = estimate(AttentionBlocking::Flash{.query_rows = 16, .key_rows = 32});
  EXPECT_EQ(flash.live, (MemoryUsage{8192, 0}));  // the output only
  // 32 x 128 x 2 + 2 x 16 x (32 x 16 x 2) + 16 x 48 x 2 standard; 16 x 64 x 4 interleaved.
  EXPECT_EQ(flash.temporary, (MemoryUsage{8192 + 32768 + 1536, 4096}));
  EXPECT_EQ(flash.peak, (MemoryUsage{8192 + 8192 + 32768 + 1536, 4096}));
  EXPECT_EQ(flash.maximum_standard_temporary_allocation, 0u);
}

TEST_F(AttentionMemoryTest, MaterializedBlocksStageAllKeys) {
  // 2 key panels x P 8 over 2 query blocks: 8 panels; keys and values staged apart, 128 x 64 x 2
  // each; scores 16 x 144 x 2 stay below the key staging, which holds them.
  const MemoryEstimate materialized =
      estimate(AttentionBlocking::Materialized{.query_rows = 16, .padded_key_rows = 128});
  EXPECT_EQ(materialized.temporary, (MemoryUsage{2 * 16384 + 32768, 16 * 128 * 2}));
  EXPECT_EQ(materialized.maximum_standard_temporary_allocation, 16384u);

  // With few padded keys the scores outgrow the key staging and are added.
  const MemoryEstimate wide =
      estimate(AttentionBlocking::Materialized{.query_rows = 64, .padded_key_rows = 16});
  // staging 2 x 16 x 64 x 2 = 2 x 2048; scores 64 x 32 x 2 = 4096; Q = 1: 2 x 8 panels.
  EXPECT_EQ(wide.temporary.standard, 2 * 2048u + 2 * 16 * 2048 + 4096);
}

// A parallel GEMM of left [1, 64, 256] and right [1, 256, 128] on a 2 x 2 x 2 grid with
// 64 x 32 blocks; the left operand arrives slice by slice, and each operand is whole on its tile.
// Either may be the physical right operand, whose panels are staged in interleaved memory, as
// the planner's parallel plans ask.
class ParallelGemmMemoryTest : public ::testing::Test {
 protected:
  static OperatorDispatch dispatch(GemmGrid grid, uint32_t output_columns = 32,
                                   GemmOrientation orientation = GemmOrientation::Normal) {
    BlockedGemmPlan plan;
    plan.geometry.block = GemmBlockShape{.inner = 64, .output_columns = output_columns};
    plan.geometry.orientation = orientation;
    plan.geometry.distribution = GemmDistribution::Parallel{grid};
    return OperatorDispatch::BlockedGemm{plan};
  }

  MemoryEstimate estimate(const OperatorDispatch& dispatch) const {
    return operator_memory_estimate(dispatch, requirements_, inputs_, output_);
  }

  OperatorRequirements requirements_ = [] {
    OperatorRequirements requirements;
    const LocalOperandStaging interleaved = LocalOperandStaging::Direct{MemoryClass::Interleaved};
    requirements.inputs = {requirement(OperandMaterialization::DispatchSlices)
                               .with_access_tail(8)
                               .with_local_staging(interleaved),
                           requirement(OperandMaterialization::Complete).with_local_staging(
                               interleaved)};
    requirements.memory_space = MemorySpaceRequirements{}.with_distinct_elements(
        MemoryOperand::Input{0}, MemoryOperand::Output{});
    return requirements;
  }();
  Layout one_tile_ = Layout::row_major(TensorTiling::replicated(1));
  std::vector<TensorType> inputs_ = {TensorType({1, 64, 256}, Precision::F16, one_tile_),
                                     TensorType({1, 256, 128}, Precision::F16, one_tile_)};
  TensorType output_ = TensorType({2, 1, 64, 128}, Precision::F16, one_tile_);
};

TEST_F(ParallelGemmMemoryTest, PanelBufferAndStagedLeftOperand) {
  const MemoryEstimate estimate = this->estimate(dispatch({.rows = 2, .columns = 2, .inner = 2}));
  // Live: the output and the complete right operand.
  EXPECT_EQ(estimate.live, (MemoryUsage{32768 + 65536, 0}));
  // Panels: the right shard, whole on its tile (256 x 128), cut to the left shard's inner extent
  // (all 256), of F16, in the staging class; no smaller than the grid's share, ceil(4 / 2) x 64
  // rows by ceil(4 / 2) x 32 columns. The staged left operand: 32768 + 8 bytes in whole
  // 16384-byte elements.
  EXPECT_EQ(estimate.temporary, (MemoryUsage{49152, 256 * 128 * 2}));
  EXPECT_EQ(estimate.maximum_standard_temporary_allocation, 49152u);
  EXPECT_EQ(estimate.peak, (MemoryUsage{32768 + 65536 + 49152, 256 * 128 * 2}));
}

TEST_F(ParallelGemmMemoryTest, SwappedOrientationStagesTheOtherOperand) {
  // Swapped: the physical left operand is input 1, whose requirement is Complete.
  std::swap(inputs_[0], inputs_[1]);
  const MemoryEstimate estimate =
      this->estimate(dispatch({.rows = 2, .columns = 2, .inner = 2}, 32, GemmOrientation::Swapped));
  // Panels of input 0 [1, 256, 128], inner along FromEnd 1 and columns along FromEnd 2: all its
  // 256 columns by the inner extent of input 1's shard along FromEnd 2 (64), the grid's share
  // of its 128 rows too.
  EXPECT_EQ(estimate.temporary, (MemoryUsage{0, 64 * 256 * 2}));
}

// The panels staged on a tile hold every batch of the right shard they come from: a batch of
// three takes three times the room.
TEST_F(ParallelGemmMemoryTest, StagedPanelsHoldEveryBatchOfTheirSource) {
  std::swap(inputs_[0], inputs_[1]);
  const OperatorDispatch swapped =
      dispatch({.rows = 2, .columns = 2, .inner = 2}, 32, GemmOrientation::Swapped);
  const uint64_t one_batch = this->estimate(swapped).temporary.interleaved;
  inputs_[0] = TensorType({3, 256, 128}, Precision::F16, one_tile_);
  EXPECT_EQ(this->estimate(swapped).temporary.interleaved, 3 * one_batch);
}

TEST_F(ParallelGemmMemoryTest, ZeroPartitionsOrBlockWidthSaturateInsteadOfDividing) {
  for (const OperatorDispatch& broken : {dispatch({.rows = 2, .columns = 2, .inner = 0}),
                                         dispatch({.rows = 2, .columns = 0, .inner = 2}),
                                         dispatch({.rows = 2, .columns = 2, .inner = 2}, 0)}) {
    const MemoryEstimate estimate = this->estimate(broken);
    EXPECT_EQ(estimate.temporary.interleaved, kMax);
    EXPECT_EQ(estimate.peak.interleaved, kMax);
  }
}

TEST_F(ParallelGemmMemoryTest, OutputStationaryPlansStageOneWeightBlockUnlessWeightsAreDirect) {
  OperatorDispatch output_stationary = dispatch({});
  GemmGeometry& geometry = std::get<OperatorDispatch::BlockedGemm>(output_stationary).plan.geometry;
  geometry.distribution = GemmDistribution::OutputStationary{};
  geometry.result = GemmResultGrid{.rows = 1, .columns = 1};

  // Direct weights with unsplit rows are read where they lie, and a GELU has no scratch.
  for (const OperatorDispatch& plan :
       {output_stationary, OperatorDispatch{OperatorDispatch::Gelu{}}}) {
    const MemoryEstimate estimate = this->estimate(plan);
    EXPECT_EQ(estimate.temporary, MemoryUsage{});
    EXPECT_EQ(estimate.peak, estimate.live);
  }

  // Staged weights take one 64-row inner block by the output's 128 columns of F16, in the
  // staging class, as the schedule builds it.
  requirements_.inputs[1].local_staging = LocalOperandStaging::Staged{MemoryClass::Interleaved};
  EXPECT_EQ(this->estimate(output_stationary).temporary, (MemoryUsage{0, 64 * 128 * 2}));
  requirements_.inputs[1].local_staging = LocalOperandStaging::Staged{MemoryClass::Standard};
  const MemoryEstimate standard = this->estimate(output_stationary);
  EXPECT_EQ(standard.temporary, (MemoryUsage{64 * 128 * 2, 0}));
  EXPECT_EQ(standard.maximum_standard_temporary_allocation, 64u * 128 * 2);
}

TEST(ConversionMemoryEstimateTest, StagingDependsOnStrategyTilingAndOrder) {
  // Input [8, 4] on two tiles (32-byte shards); output on four tiles (16-byte shards).
  const TensorType input = rows_on(2, {8, 4});
  TensorType linear_output = rows_on(4, {8, 4});
  TensorType blocked_output = linear_output;
  blocked_output.format.layout.order = StorageOrder::Blocked(BlockedOrder::matrix(2, 2));
  const MemoryUsage live{32 + 16, 0};

  struct Case {
    std::string name;
    TensorType output;
    conversion::ConversionStrategy strategy;
    uint64_t temporary;
    uint64_t largest;
  };
  const Case cases[] = {
      {"an on-tile kernel stages nothing", blocked_output,
       conversion::ConversionStrategy::LocalKernel, 0, 0},
      {"a direct copy between orders stages one shard of each side", blocked_output,
       conversion::ConversionStrategy::DirectLogical, 32 + 16, 32},
      // Each staged piece is rearranged from memory elements of its own.
      {"staging fills the fullest tile in whole elements, plus both shards", blocked_output,
       conversion::ConversionStrategy::StageLogicalThenTransform, 16384 + 32 + 16, 16384},
      {"same order: no exchange staging", linear_output,
       conversion::ConversionStrategy::StageLogicalThenTransform, 16384, 16384},
  };
  for (const Case& c : cases) {
    const MemoryEstimate estimate = conversion_memory_estimate(input, c.output, c.strategy);
    EXPECT_EQ(estimate.live, live) << c.name;
    EXPECT_EQ(estimate.temporary, (MemoryUsage{c.temporary, 0})) << c.name;
    EXPECT_EQ(estimate.peak, live.saturating_add(estimate.temporary)) << c.name;
    EXPECT_EQ(estimate.maximum_standard_temporary_allocation, c.largest) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Liveness sweep

// Values of `bytes` standard bytes each, every one its own allocation root.
std::vector<mid::MidValue> values_of(std::initializer_list<uint32_t> bytes) {
  std::vector<mid::MidValue> values;
  for (const uint32_t size : bytes) {
    const MidValueId value_id = id(static_cast<uint32_t>(values.size()));
    values.push_back(mid::MidValue{.id = value_id,
                                   .tensor_type = whole(size / 2),
                                   .origin = std::nullopt,
                                   .allocation = {},
                                   .allocation_root = value_id,
                                   .storage_group = value_id,
                                   .tile_offset = 0});
  }
  return values;
}

mid::MidOperation operation(std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                            MemoryUsage temporary = {}) {
  mid::MidOperation op;
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind = mid::MidOperationKind::Operator{};
  op.metrics.memory.temporary = temporary;
  return op;
}

TEST(RegionPeakMemoryTest, AnEmptyRegionHasZeroPeaks) {
  EXPECT_EQ(region_peak_memory({}, {}, {}, {}, kTarget), MemoryPeaks{});
}

TEST(RegionPeakMemoryTest, AnOperationWithoutValuesStillCountsItsTemporaryAndExchangeRows) {
  mid::MidOperation op = operation({}, {}, MemoryUsage{100, 50});
  op.metrics.memory.maximum_standard_temporary_allocation = 70;
  op.metrics.cost.exchange_footprint =
      ExchangeFootprint{.phases = 1, .maximum_transfer_chunks_per_tile = 3};
  const uint64_t rows = op.metrics.cost.exchange_row_bytes(kTarget);
  ASSERT_GT(rows, 0u);

  const std::vector<mid::MidOperation> operations = {op, op};
  const MemoryPeaks peaks = region_peak_memory({}, operations, {}, {}, kTarget);
  EXPECT_EQ(peaks.standard, 100 + 2 * rows);
  EXPECT_EQ(peaks.interleaved, 50u);
  EXPECT_EQ(peaks.total, 150 + 2 * rows);
  EXPECT_EQ(peaks.exchange_rows, 2 * rows);
  EXPECT_EQ(peaks.maximum_standard_allocation, 70u);
}

TEST(RegionPeakMemoryTest, ValuesLiveFromProductionToLastUse) {
  // v0 (1000 bytes) -> op 0 -> v1 (500) and the unread v3 (400); v1 -> op 1 -> v2 (800), with
  // 5000 temporary bytes in op 1. Only v1 and v2 are held during op 1: v0 died after its last
  // read and v3 was never read.
  const auto values = values_of({1000, 500, 800, 400});
  const std::vector<mid::MidOperation> operations = {
      operation({id(0)}, {id(1), id(3)}), operation({id(1)}, {id(2)}, MemoryUsage{5000, 0})};
  const std::vector<MidValueId> initial = {id(0)};
  const std::vector<MidValueId> outputs = {id(2)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
  EXPECT_EQ(peaks.standard, 500u + 800 + 5000);
  EXPECT_EQ(peaks.maximum_standard_allocation, 1000u);
}

// A view streamed slice by slice to its reader is gathered from its source's shards there: the
// source (1000 bytes) stays live until the view's last read, through the unrelated op 1 and its
// 5000 temporary bytes. The same view converted whole lets its source go at once.
TEST(RegionPeakMemoryTest, AStreamedViewKeepsItsSourceLiveUntilItsLastRead) {
  const auto values = values_of({1000, 100, 200, 300});
  for (const auto materialization :
       {OperandMaterialization::DispatchSlices, OperandMaterialization::Complete}) {
    mid::MidOperation view = operation({id(0)}, {id(1)});
    view.kind = mid::MidOperationKind::Convert{
        conversion::DeferredTransform{conversion::DeferredTransform::SplitLastAxisIntoLeading{2}},
        conversion::ConversionStrategy::DirectLogical, materialization, std::nullopt};
    const std::vector<mid::MidOperation> operations = {
        view, operation({}, {id(2)}, MemoryUsage{5000, 0}), operation({id(1), id(2)}, {id(3)})};
    const std::vector<MidValueId> initial = {id(0)};
    const std::vector<MidValueId> outputs = {id(3)};
    const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
    const uint64_t source = materialization == OperandMaterialization::DispatchSlices ? 1000 : 0;
    // Op 1 holds the view, its own result and its temporary, and the source of a streamed view.
    EXPECT_EQ(peaks.standard, std::max<uint64_t>(source + 100 + 200 + 5000, 1100))
        << debug_text(materialization);
  }
}

// A loop works on its carried value in place unless the initial value is read afterwards, when
// it is copied first: the result counts beside the initial value only then.
TEST(RegionPeakMemoryTest, ALoopsCarriedResultSharesItsInitialValuesStorageUnlessItIsReadAfter) {
  const auto values = values_of({1000, 1000, 10});
  mid::MidOperation repeat = operation({id(0)}, {id(1)}, MemoryUsage{300, 0});
  mid::MidRepeat loop;
  loop.carried_inputs = 1;
  repeat.kind = mid::MidOperationKind::Repeat{loop};
  const std::vector<MidValueId> initial = {id(0)};
  for (const bool read_after : {false, true}) {
    std::vector<mid::MidOperation> operations = {repeat};
    if (read_after)
      operations.push_back(operation({id(0), id(1)}, {id(2)}));
    const std::vector<MidValueId> outputs = {read_after ? id(2) : id(1)};
    const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
    EXPECT_EQ(peaks.standard, (read_after ? 2000u : 1000u) + 300) << read_after;
  }
}

// Placement holds the inputs of an iterated sequence as one block while any of them lives: w1
// (v1) stays beside w2 (v2, an output) after the loop, through op 1 and its 5000 temporary bytes.
TEST(RegionPeakMemoryTest, AnIteratedSequenceLivesAsOneBlock) {
  const auto values = values_of({1000, 100, 100, 1000, 10});
  mid::MidOperation repeat = operation({id(0)}, {id(3)});
  mid::MidRepeat loop;
  loop.carried_inputs = 1;
  loop.iterated_inputs = {{id(1), id(2)}};
  repeat.kind = mid::MidOperationKind::Repeat{loop};
  const std::vector<mid::MidOperation> operations = {repeat,
                                                     operation({}, {id(4)}, MemoryUsage{5000, 0})};
  const std::vector<MidValueId> initial = {id(0), id(1), id(2)};
  const std::vector<MidValueId> outputs = {id(3), id(2), id(4)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
  EXPECT_EQ(peaks.standard, 1000u + 100 + 100 + 10 + 5000);
}

TEST(RegionPeakMemoryTest, AnInputCountsInEverySampleBeforeItsFirstUse) {
  // v0 (1000 bytes) waits while op 0 turns v1 into v2 with 5000 temporary bytes; op 1 then
  // reads v0. The peak is op 0's: v0 is held although no operation has touched it yet.
  const auto values = values_of({1000, 10, 20, 30});
  const std::vector<mid::MidOperation> operations = {
      operation({id(1)}, {id(2)}, MemoryUsage{5000, 0}), operation({id(0), id(2)}, {id(3)})};
  const std::vector<MidValueId> initial = {id(0), id(1)};
  const std::vector<MidValueId> outputs = {id(3)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
  EXPECT_EQ(peaks.standard, 1000u + 10 + 20 + 5000);
  EXPECT_EQ(peaks.maximum_standard_allocation, 1000u);
}

TEST(RegionPeakMemoryTest, AnAllocationRootCountsOnceTimesItsMultiplicity) {
  auto values = values_of({1000, 1000, 300});
  values[1].allocation_root = id(0);
  const std::vector<MidValueId> initial = {id(0), id(1), id(2)};
  EXPECT_EQ(region_peak_memory(initial, {}, {}, values, kTarget).standard, 1300u);

  const std::map<MidValueId, uint32_t> multiplicity = {{id(0), 3}};
  const MemoryPeaks tripled =
      region_peak_memory_with_multiplicity(initial, {}, {}, values, multiplicity, kTarget);
  EXPECT_EQ(tripled.standard, 3300u);
  // The copies are the inputs of an iterated sequence, which placement holds as one block.
  EXPECT_EQ(tripled.maximum_standard_allocation, 3000u);
}

// An iterated sequence's inputs lie one stride apart in one allocation: its argument's bytes
// rounded up to the argument's alignment, once per copy. The contiguity test sees that block.
TEST(RegionPeakMemoryTest, IteratedCopiesAreOneBlockOfAlignedStrides) {
  struct Case {
    const char* name;
    uint32_t alignment;
    uint32_t copies;
    uint64_t largest;
  };
  const Case cases[] = {
      {"one copy is the allocation itself", 64, 1, 1000},
      {"unaligned copies sit back to back", 0, 3, 3000},
      {"each copy rounds up to the alignment", 64, 3, 3 * 1024},
      {"an aligned size needs no rounding", 8, 4, 4000},
  };
  for (const Case& c : cases) {
    auto values = values_of({1000, 300});
    values[0].allocation.alignment = c.alignment;
    const std::vector<MidValueId> initial = {id(0), id(1)};
    const std::map<MidValueId, uint32_t> multiplicity = {{id(0), c.copies}};
    const MemoryPeaks peaks =
        region_peak_memory_with_multiplicity(initial, {}, {}, values, multiplicity, kTarget);
    EXPECT_EQ(peaks.maximum_standard_allocation, c.largest) << c.name;
    EXPECT_EQ(peaks.standard, 1000u * c.copies + 300) << c.name;
  }
  // A block counts against the largest room as one allocation: 27 copies of 16000 bytes exceed
  // every room of a tile, one copy does not.
  auto values = values_of({16000});
  const std::map<MidValueId, uint32_t> copies = {{id(0), 27}};
  const std::vector<MidValueId> initial = {id(0)};
  EXPECT_EQ(region_peak_memory(initial, {}, {}, values, kTarget).standard_contiguous_overflow, 0u);
  EXPECT_GT(
      region_peak_memory_with_multiplicity(initial, {}, {}, values, copies, kTarget)
          .standard_contiguous_overflow,
      0u);
}

TEST(RegionPeakMemoryTest, ASharedRootStaysCountedWhileAnyOfItsValuesLives) {
  // v1 shares v0's storage and outlives it; v2 and v3 have their own. Op 0 turns v0 into v1 and
  // op 1 (100 temporary bytes) v2 into v3, while v1 is live but not touched.
  auto values = values_of({1000, 1000, 300, 600});
  values[1].allocation_root = id(0);
  const std::vector<mid::MidOperation> operations = {
      operation({id(0)}, {id(1)}), operation({id(2)}, {id(3)}, MemoryUsage{100, 0})};
  const std::vector<MidValueId> initial = {id(0), id(2)};
  const std::vector<MidValueId> outputs = {id(1), id(3)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
  EXPECT_EQ(peaks.standard, 1000u + 300 + 600 + 100);
  EXPECT_EQ(peaks.maximum_standard_allocation, 1000u);

  const std::map<MidValueId, uint32_t> doubled = {{id(0), 2}};
  const MemoryPeaks scaled =
      region_peak_memory_with_multiplicity(initial, operations, outputs, values, doubled, kTarget);
  EXPECT_EQ(scaled.standard, 2000u + 300 + 600 + 100);
  EXPECT_EQ(scaled.maximum_standard_allocation, 2000u);
}

TEST(RegionPeakMemoryTest, SizesThatDoNotResolveSaturateTheSumsTheyAreIn) {
  // v0 and v1 have no resolvable size; v2 (300 bytes) is read by op 0 with v1, which ends v1.
  // Every sample holding v0 is saturated, however the unresolved sizes add up.
  auto values = values_of({0, 0, 300, 200});
  values[0].tensor_type = rows_on(2, {10});
  values[1].tensor_type = rows_on(2, {10});
  const std::vector<mid::MidOperation> operations = {operation({id(1), id(2)}, {id(3)})};
  const std::vector<MidValueId> initial = {id(0), id(1), id(2)};
  const std::vector<MidValueId> outputs = {id(0), id(3)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values, kTarget);
  EXPECT_EQ(peaks.standard, kMax);
  EXPECT_EQ(peaks.total, kMax);
  EXPECT_EQ(peaks.maximum_standard_allocation, kMax);
}

// A thread remembers the sizes it worked out across sweeps; a value whose type or requirement
// changed between two sweeps must be sized anew. Each sweep on the warm thread must equal the
// same sweep on a fresh thread.
TEST(RegionPeakMemoryTest, RepeatedSweepsSizeChangedValuesAnew) {
  const std::vector<MidValueId> initial = {id(0)};
  auto values = values_of({1000});
  std::vector<std::vector<mid::MidValue>> tables = {values};
  values[0].allocation.access_tail_bytes = 8;
  tables.push_back(values);
  values[0].tensor_type.format.precision = Precision::F32;
  tables.push_back(values);
  values[0].allocation.memory_element = MemoryElementRequirement::Distinct;
  tables.push_back(values);
  values[0].tensor_type.format.layout.memory_class = MemoryClass::Interleaved;
  tables.push_back(values);
  tables.push_back(tables.front());
  std::vector<MemoryPeaks> peaks;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    MemoryPeaks cold;
    std::thread([&] { cold = region_peak_memory(initial, {}, {}, tables[i], kTarget); }).join();
    const MemoryPeaks warm = region_peak_memory(initial, {}, {}, tables[i], kTarget);
    EXPECT_EQ(warm, cold) << "table " << i;
    peaks.push_back(warm);
  }
  // Every change moved the peak, so a stale size would show.
  for (std::size_t i = 1; i + 1 < peaks.size(); ++i)
    EXPECT_NE(peaks[i], peaks[i - 1]) << "table " << i;
}

// A region measured step by step as the planner extends a branch: each step appends operations
// and names the outputs live after it. Sweeping on from the previous step's state must give
// exactly the whole sweep's peaks and state, or decline.
TEST(ResumedRegionPeaksTest, GoesOnFromTheLastStepOrDeclines) {
  struct Step {
    std::vector<mid::MidOperation> appended;
    std::vector<MidValueId> outputs;
    // The values the table holds after the step: as in planning, a step appends the values it
    // produces.
    std::size_t values;
    // Whether the sweep can go on from the previous step.
    bool resumes = true;
    // Values the step resizes (index, standard bytes), as when the planner fixes the layout of
    // an input at its first use.
    std::vector<std::pair<std::size_t, uint32_t>> resized = {};
    // Values whose allocation needs the step changes, as when a later reader asks more of them.
    std::vector<std::pair<std::size_t, AllocationRequirements>> required = {};
  };
  struct Case {
    std::string name;
    std::vector<mid::MidValue> values;
    std::vector<MidValueId> initial;
    std::map<MidValueId, uint32_t> multiplicity;
    std::vector<Step> steps;
  };
  auto aliased = values_of({1000, 1000, 300, 600, 200});
  aliased[1].allocation_root = id(0);
  aliased[3].allocation_root = id(0);
  mid::MidOperation rows_op = operation({id(1)}, {id(3)}, MemoryUsage{100, 50});
  rows_op.metrics.cost.exchange_footprint =
      ExchangeFootprint{.phases = 2, .maximum_transfer_chunks_per_tile = 3};
  mid::MidOperation streamed_view = operation({id(0)}, {id(1)});
  streamed_view.kind = mid::MidOperationKind::Convert{
      conversion::DeferredTransform{conversion::DeferredTransform::SplitLastAxisIntoLeading{2}},
      conversion::ConversionStrategy::DirectLogical, OperandMaterialization::DispatchSlices,
      std::nullopt};
  mid::MidOperation repeat = operation({id(3)}, {id(4)});
  mid::MidRepeat body;
  body.iterated_inputs = {{id(1), id(2)}};
  repeat.kind = mid::MidOperationKind::Repeat{body};
  const std::vector<Case> cases = {
      {"a chain whose outputs move on",
       values_of({1000, 500, 400, 800, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1), id(2)})}, {id(1)}, 3, true},
        {{rows_op}, {id(3)}, 4, true},
        {{operation({id(3)}, {id(4)}, MemoryUsage{0, 70})}, {id(4)}, 5, true}}},
      {"aliases share a root across steps",
       aliased,
       {id(0), id(2)},
       {{id(0), 2}},
       {{{operation({id(0)}, {id(1)})}, {id(1), id(2)}, 3, true},
        {{operation({id(2)}, {id(3)}, MemoryUsage{10, 0})}, {id(1), id(3)}, 4, true},
        {{operation({id(1), id(3)}, {id(4)})}, {id(4)}, 5, true}}},
      {"a repeat reads its iterated values",
       values_of({100, 200, 300, 400, 500}),
       {id(0), id(1), id(2)},
       {},
       {{{operation({id(0)}, {id(3)})}, {id(3), id(1), id(2)}, 4, true},
        {{repeat}, {id(4)}, 5, true},
        {{operation({id(4)}, {})}, {}, 5, true}}},
      {"a streamed view made in one step holds its source through the steps that read it",
       values_of({1000, 100, 200, 300}),
       {id(0)},
       {},
       {{{streamed_view}, {id(1)}, 2, true},
        {{operation({}, {id(2)}, MemoryUsage{5000, 0})}, {id(1), id(2)}, 3, true},
        {{operation({id(1), id(2)}, {id(3)})}, {id(3)}, 4, true}}},
      {"an initial value nothing read yet is read later",
       values_of({100, 200, 300}),
       {id(0), id(1)},
       {},
       {{{operation({id(0)}, {id(2)})}, {id(2)}, 3, true},
        {{operation({id(1), id(2)}, {})}, {}, 3, true}}},
      {"inputs fixed at their first use, one of them after the other was read",
       values_of({100, 200, 300, 400, 50}),
       {id(0), id(1), id(2)},
       {},
       {{{operation({id(0)}, {id(3)}, MemoryUsage{70, 0})}, {id(3), id(1), id(2)}, 4, true},
        {{operation({id(3), id(1)}, {id(4)})}, {id(4), id(2)}, 5, true, {{1, 5000}}},
        {{operation({id(2), id(4)}, {})}, {}, 5, true, {{2, 10}}}}},
      {"an input resized after its first use",
       values_of({100, 200, 300}),
       {id(0), id(1)},
       {},
       {{{operation({id(0)}, {id(2)})}, {id(2), id(1)}, 3, true},
        {{operation({id(2), id(1)}, {})}, {}, 3, false, {{0, 5000}}}}},
      // 16384 bytes fill one standard memory element exactly: reading the value in whole
      // elements or aligned does not change its size, an access tail does.
      {"a live value asked for more, its size kept or not",
       values_of({1000, 16384, 400, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1)})}, {id(1)}, 2, true},
        {{operation({id(1)}, {id(2)})},
         {id(1), id(2)},
         3,
         true,
         {},
         {{1, AllocationRequirements{.alignment = 64,
                                     .access_tail_bytes = 0,
                                     .memory_element = MemoryElementRequirement::Distinct}}}},
        {{operation({id(1), id(2)}, {id(3)})},
         {id(3)},
         4,
         false,
         {},
         {{1, AllocationRequirements{.alignment = 64,
                                     .access_tail_bytes = 16,
                                     .memory_element = MemoryElementRequirement::Distinct}}}}}},
      // v0 is touched in the first step and v1 in the second; both stay live while they change
      // size, v1 at three copies. v1 shrinks below v0, the largest allocation held with it.
      {"inputs touched and still live, resized early and late",
       values_of({1000, 200, 300, 400, 500, 600}),
       {id(0), id(1)},
       {{id(1), 3}},
       {{{operation({id(0)}, {id(2)}, MemoryUsage{100, 0})}, {id(0), id(1), id(2)}, 3, true},
        {{operation({id(1), id(2)}, {id(3)}, MemoryUsage{0, 40})},
         {id(0), id(1), id(3)},
         4,
         true,
         {{0, 3000}}},
        {{operation({id(3)}, {id(4)})}, {id(0), id(1), id(4)}, 5, true, {{1, 50}}},
        {{operation({id(0), id(1), id(4)}, {id(5)})}, {id(5)}, 6, true, {{1, 5000}, {0, 4000}}}}},
      // As when a later product reads a live input in whole memory elements.
      {"a live input asked for whole memory elements",
       values_of({1000, 200, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1)})}, {id(0), id(1)}, 2, true},
        {{operation({id(0), id(1)}, {id(2)}, MemoryUsage{0, 10})},
         {id(2)},
         3,
         true,
         {},
         {{0, AllocationRequirements{.alignment = 64,
                                     .access_tail_bytes = 0,
                                     .memory_element = MemoryElementRequirement::Distinct}}}}}},
      // The samples holding v0 cannot tell what else was the largest once v0 shrinks; it may
      // grow again from there.
      {"a live input shrinking where it was the largest allocation",
       values_of({1000, 200, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1)})}, {id(0), id(1)}, 2, true},
        {{operation({id(1)}, {id(2)})}, {id(0), id(2)}, 3, false, {{0, 100}}},
        {{operation({id(0), id(2)}, {})}, {}, 3, true, {{0, 2000}}}}},
      {"a value kept only for the outputs and no longer read",
       values_of({100, 200, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1)})}, {id(0), id(1)}, 2, true},
        {{operation({id(1)}, {id(2)})}, {id(2)}, 3, false}}},
      {"a value let go of and read again",
       values_of({100, 200, 300}),
       {id(0)},
       {},
       {{{operation({id(0)}, {id(1)})}, {id(1)}, 2, true},
        {{operation({id(0), id(1)}, {id(2)})}, {id(2)}, 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CowVector<mid::MidOperation> before_operations;
    CowVector<mid::MidValue> before_values;
    std::optional<SweptPeaks> before;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE(step);
      CowVector<mid::MidOperation> operations = before_operations;
      for (const mid::MidOperation& appended : c.steps[step].appended)
        operations.push_back(appended);
      CowVector<mid::MidValue> values = before_values;
      for (std::size_t i = values.size(); i < c.steps[step].values; ++i)
        values.push_back(c.values[i]);
      for (const auto& [index, bytes] : c.steps[step].resized)
        values[index].tensor_type = whole(bytes / 2);
      for (const auto& [index, requirements] : c.steps[step].required)
        values[index].allocation = requirements;
      const std::vector<MidValueId>& outputs = c.steps[step].outputs;
      const SweptPeaks whole =
          swept_region_peaks(c.initial, operations, outputs, values, c.multiplicity, kTarget);
      EXPECT_EQ(whole.peaks,
                region_peak_memory_with_multiplicity(c.initial, operations.to_vector(), outputs,
                                                     values.to_vector(), c.multiplicity, kTarget));
      if (before.has_value()) {
        const std::optional<SweptPeaks> resumed =
            resumed_region_peaks(before->sweep, before_operations, before_values, operations,
                                 outputs, values, c.multiplicity, kTarget);
        ASSERT_EQ(resumed.has_value(), c.steps[step].resumes);
        if (resumed.has_value()) {
          EXPECT_EQ(resumed->peaks, whole.peaks);
          EXPECT_EQ(resumed->sweep, whole.sweep);
        }
      }
      before = whole;
      before_operations = operations;
      before_values = values;
    }
  }
}

TEST(ResumedRegionPeaksTest, DeclinesWhenTheEarlierListsChanged) {
  const std::vector<MidValueId> initial = {id(0)};
  const std::vector<mid::MidValue> all = values_of({100, 200, 300});
  const CowVector<mid::MidValue> earlier({all[0], all[1]});
  CowVector<mid::MidValue> values = earlier;
  values.push_back(all[2]);
  const CowVector<mid::MidOperation> first = {operation({id(0)}, {id(1)})};
  const SweptPeaks swept = swept_region_peaks(initial, first, {{id(1)}}, earlier, {}, kTarget);

  CowVector<mid::MidOperation> appended = first;
  appended.push_back(operation({id(1)}, {id(2)}));
  ASSERT_TRUE(
      resumed_region_peaks(swept.sweep, first, earlier, appended, {{id(2)}}, values, {}, kTarget)
          .has_value());

  CowVector<mid::MidOperation> earlier_changed = appended;
  earlier_changed[0].metrics.memory.temporary = MemoryUsage{5000, 0};
  EXPECT_FALSE(resumed_region_peaks(swept.sweep, first, earlier, earlier_changed, {{id(2)}}, values,
                                    {}, kTarget)
                   .has_value());
  CowVector<mid::MidValue> resized = values;
  resized[0].tensor_type = whole(5000);
  EXPECT_FALSE(
      resumed_region_peaks(swept.sweep, first, earlier, appended, {{id(2)}}, resized, {}, kTarget)
          .has_value());
}

// The chip's prices, with every allocation sized 1000 bytes larger and each sizing counted.
class PaddedSizes final : public test_support::ChipPrices {
 public:
  [[nodiscard]] MemoryUsage allocation_memory_estimate(
      const TensorType& type, const AllocationRequirements& requirements) const override {
    sized_.fetch_add(1);
    MemoryUsage usage = allocation_memory(type, requirements);
    usage.standard += 1000;
    return usage;
  }
  [[nodiscard]] int sized() const { return sized_.load(); }

 private:
  mutable std::atomic<int> sized_ = 0;
};

TEST(SweptRegionPeaksTest, AllocationsAreSizedThroughTheGivenModel) {
  const std::vector<MidValueId> initial = {id(0)};
  const CowVector<mid::MidValue> values(values_of({100, 200}));
  const CowVector<mid::MidOperation> operations = {operation({id(0)}, {id(1)})};
  const std::vector<MidValueId> outputs = {id(1)};

  const MemoryPeaks plain =
      region_peak_memory_with_multiplicity(initial, operations, outputs, values, {}, kTarget);
  const Vyx21CostModel chip;
  EXPECT_EQ(swept_region_peaks(initial, operations, outputs, values, {}, kTarget, &chip).peaks,
            plain);

  const PaddedSizes padded;
  const MemoryPeaks sized = region_peak_memory_with_multiplicity(initial, operations, outputs,
                                                                 values, {}, kTarget, &padded);
  EXPECT_GT(padded.sized(), 0);
  // Both values are live at the operation, each 1000 bytes larger.
  EXPECT_EQ(sized.standard, plain.standard + 2000);
}

// A sweep that goes on from another sizes again only the records it does not share with the
// earlier values, and comes to the whole sweep's peaks.
TEST(ResumedRegionPeaksTest, SizesAgainOnlyTheRecordsItDoesNotShare) {
  const std::vector<MidValueId> initial = {id(0)};
  const std::vector<MidValueId> outputs = {id(2)};
  const CowVector<mid::MidOperation> earlier_operations = {operation({id(0)}, {id(1)})};
  const CowVector<mid::MidValue> earlier_values(values_of({100, 200}));
  CowVector<mid::MidOperation> operations = earlier_operations;
  operations.push_back(operation({id(0), id(1)}, {id(2)}));
  CowVector<mid::MidValue> values = earlier_values;
  values.push_back(values_of({100, 200, 300})[2]);

  const PaddedSizes padded;
  const SweptPeaks before = swept_region_peaks(initial, earlier_operations, {{id(0), id(1)}},
                                               earlier_values, {}, kTarget, &padded);
  const int sized_before = padded.sized();
  const std::optional<SweptPeaks> resumed =
      resumed_region_peaks(before.sweep, earlier_operations, earlier_values, operations, outputs,
                           values, {}, kTarget, &padded);
  ASSERT_TRUE(resumed.has_value());
  // v0 and v1 are shared records: only the new v2 is sized.
  EXPECT_EQ(padded.sized(), sized_before + 1);
  EXPECT_EQ(resumed->peaks,
            swept_region_peaks(initial, operations, outputs, values, {}, kTarget, &padded).peaks);

  // A record the later list holds apart is sized again, even one equal to the earlier.
  CowVector<mid::MidValue> renamed = values;
  renamed[1].tile_offset = values[1].tile_offset;
  ASSERT_FALSE(renamed.shares_element_of(1, earlier_values));
  const int sized_renamed = padded.sized();
  const std::optional<SweptPeaks> resized =
      resumed_region_peaks(before.sweep, earlier_operations, earlier_values, operations, outputs,
                           renamed, {}, kTarget, &padded);
  ASSERT_TRUE(resized.has_value());
  EXPECT_EQ(padded.sized(), sized_renamed + 2);
}

TEST(OperationValueInputsTest, SchedulesAndRepeatsAddTheValuesTheyTouch) {
  mid::stage::StageKernel kernel;
  kernel.inputs = {mid::stage::StageView{.value = id(4), .shard = {}, .slices = {}},
                   mid::stage::StageView{.value = id(5), .shard = {}, .slices = {}}};
  kernel.output.value = id(6);
  mid::stage::StageMove move;
  move.source.value = id(2);
  move.destination.value = id(3);
  mid::MidOperation schedule = operation({id(0), id(0)}, {id(6)});
  schedule.kind = mid::MidOperationKind::Schedule{
      {mid::stage::Stage::Move{{move}}, mid::stage::Stage::Compute{{kernel}}}};
  EXPECT_EQ(operation_value_inputs(schedule),
            (std::vector<MidValueId>{id(0), id(0), id(2), id(3), id(4), id(5), id(6)}));

  mid::MidOperation repeat = operation({id(1)}, {id(9)});
  mid::MidRepeat body;
  body.iterated_inputs = {{id(7), id(8)}, {id(2)}};
  repeat.kind = mid::MidOperationKind::Repeat{body};
  EXPECT_EQ(operation_value_inputs(repeat), (std::vector<MidValueId>{id(1), id(7), id(8), id(2)}));

  // Two adjacent compute stages are a structural fault of a schedule said to be validated.
  schedule.kind = mid::MidOperationKind::Schedule{
      {mid::stage::Stage::Compute{{kernel}}, mid::stage::Stage::Compute{{kernel}}}};
  EXPECT_THROW((void)operation_value_inputs(schedule), vyx::InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// GEMM bookkeeping

OperatorDispatch blocked_gemm(GemmOrientation orientation = GemmOrientation::Normal,
                              uint32_t inner = 64) {
  BlockedGemmPlan plan;
  plan.geometry.block = GemmBlockShape{.inner = inner, .output_columns = 64};
  plan.geometry.orientation = orientation;
  return OperatorDispatch::BlockedGemm{plan};
}

TEST(GemmPanelBufferTest, DecidedByRankTilingMemoryClassAndExtents) {
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  const TensorType right({256, 128}, Precision::F16, one_tile);
  const TensorType output({32, 128}, Precision::F16, one_tile);
  TensorType split_rows = rows_on(2, {256, 128});
  TensorType interleaved = right;
  interleaved.format.layout.memory_class = MemoryClass::Interleaved;
  TensorType blocked = right;
  blocked.format.layout.order = StorageOrder::Blocked(BlockedOrder::matrix(64, 64));

  struct Case {
    std::string name;
    OperatorDispatch dispatch;
    TensorType right;
    TensorType output;
    bool buffer;
    bool repacking;
  };
  const Case cases[] = {
      {"not a GEMM", OperatorDispatch::Gelu{}, right, output, false, false},
      {"rank below 2", blocked_gemm(), whole(64), output, true, true},
      {"rows split over tiles", blocked_gemm(), split_rows, output, true, true},
      {"interleaved weights", blocked_gemm(), interleaved, output, false, false},
      {"reduction over several blocks, wide output", blocked_gemm(), right, output, true, true},
      {"already block-major", blocked_gemm(), blocked, output, true, false},
      {"narrow output columns", blocked_gemm(), right,
       TensorType({32, 16}, Precision::F16, one_tile), false, false},
      {"reduction within one block", blocked_gemm(GemmOrientation::Normal, 256), right, output,
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemm_uses_panel_buffer(c.dispatch, c.right, c.output), c.buffer) << c.name;
    EXPECT_EQ(gemm_requires_panel_repacking(c.dispatch, c.right, c.output), c.repacking) << c.name;
  }
}

TEST(GemmExchangePhaseCountTest, CountsInnerBlocksOfThePhysicalLeftOperand) {
  const std::vector<TensorType> inputs = {
      whole(1), TensorType({200, 64}, Precision::F16, Layout::row_sharded(1))};
  // Normal: input 0's columns (200 / 64 rounded up); Swapped: input 1's rows.
  const TensorType left({1, 64, 200}, Precision::F16, Layout::row_sharded(1));
  const std::vector<TensorType> normal_inputs = {left, whole(1)};
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(), normal_inputs, whole(1)), 4u);
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(GemmOrientation::Swapped), inputs, whole(1)),
            4u);
  EXPECT_EQ(gemm_exchange_phase_count(OperatorDispatch::Add{}, normal_inputs, whole(1)), 0u);
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(), {}, whole(1)), 0u);
  // A block without reduction elements never covers the extent; nothing to cover needs none.
  EXPECT_EQ(
      gemm_exchange_phase_count(blocked_gemm(GemmOrientation::Normal, 0), normal_inputs, whole(1)),
      kMax);
  const std::vector<TensorType> empty_left = {
      TensorType({1, 64, 0}, Precision::F16, Layout::row_sharded(1))};
  EXPECT_EQ(
      gemm_exchange_phase_count(blocked_gemm(GemmOrientation::Normal, 0), empty_left, whole(1)),
      0u);
}

// ---------------------------------------------------------------------------------------------
// Parallel GEMM traffic

TEST(ReplicaShortfallTrafficTest, SendsEachRegionToTheTilesThatLackIt) {
  // Two row halves of 2 x 2 F16 elements on tiles 0 and 1; the consumer wants each half twice,
  // on tiles {0, 1} and {2, 3}.
  const TensorType operand = rows_on(2, {4, 2});
  Layout consumer = operand.format.layout;
  consumer.tiling.tile_count = 4;
  consumer.tiling.replicas = 2;

  const auto traffic = replica_shortfall_traffic(operand, consumer);
  ASSERT_TRUE(traffic.has_value());
  // Both holders (tiles 0 and 1) send on bus 0: once to tile 1, once to tiles 2 and 3.
  EXPECT_EQ(traffic->outgoing_buses, (std::vector<ExchangeEndpointLoad>{{16, 2}}));
  EXPECT_EQ(traffic->incoming_tiles,
            (std::vector<ExchangeEndpointLoad>{{0, 0}, {8, 1}, {8, 1}, {8, 1}}));

  // No shortfall: empty, but present.
  const auto none = replica_shortfall_traffic(operand, operand.format.layout);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_empty());

  // A consumer region that no tile holds, or an unresolvable layout: absent.
  EXPECT_EQ(replica_shortfall_traffic(operand, Layout::row_sharded(4)), std::nullopt);
  EXPECT_EQ(replica_shortfall_traffic(rows_on(2, {4}), Layout::row_sharded(2)), std::nullopt);
}

// Regions are matched by value whatever tiling produced them: a replicated whole tensor, uneven
// and padded parts, parts that are equal because they hold nothing, two split dimensions, and the
// several row segments a tile holds under linear ownership.
TEST(ReplicaShortfallTrafficTest, TrafficOfVariedLayouts) {
  using Load = ExchangeEndpointLoad;
  // Four row parts of blocks of 2 rows, zero-padded: the part coordinate's tile stride is the
  // replica count.
  const auto row_blocks = [](uint16_t replicas) {
    return Layout::row_major(
        TensorTiling{static_cast<uint16_t>(4 * replicas),
                     replicas,
                     {AxisTiling(TensorAxis::FromEnd(2), 4, 2, Padding::Zero)}});
  };
  // Dimension 0 and the rows cut in two each, dimension 0 varying fastest.
  const auto grid = [](uint16_t replicas) {
    return Layout::row_major(
        TensorTiling{static_cast<uint16_t>(4 * replicas),
                     replicas,
                     {AxisTiling(TensorAxis::FromStart(0), 2, 1, Padding::Reject),
                      AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Reject)}});
  };
  Layout uneven_consumer = Layout::row_sharded(2);
  uneven_consumer.tiling.tile_count = 4;
  uneven_consumer.tiling.replicas = 2;
  struct Case {
    std::string name;
    TensorType operand;
    Layout consumer;
    std::vector<Load> outgoing;
    std::vector<Load> incoming;
  };
  const Case cases[] = {
      // Tiles 0..3 hold 6 elements; only tiles 4 and 5 lack them, sent once from the first
      // holder's bus.
      {"replicated whole tensor",
       TensorType({3, 2}, Precision::F16, Layout::row_major(TensorTiling::replicated(4))),
       Layout::row_major(TensorTiling::replicated(6)),
       {{12, 1}},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {12, 1}, {12, 1}}},
      // Rows [0, 3) on tile 0, [3, 5) on tile 1; the consumer wants them on {0, 1} and {2, 3}.
      {"uneven rows",
       TensorType({5, 3}, Precision::F16, Layout::row_sharded(2)),
       uneven_consumer,
       {{30, 2}},
       {{0, 0}, {18, 1}, {12, 1}, {12, 1}}},
      // Five rows padded to six: parts [0, 2), [2, 4), [4, 5) with a padding row, and an empty
      // part at 6 that still sends one fragment of no bytes from tile 3's bus.
      {"padded rows",
       TensorType({5, 3}, Precision::F16, row_blocks(1)),
       row_blocks(2),
       {{24, 2}, {6, 2}},
       {{0, 0}, {12, 1}, {12, 1}, {12, 1}, {6, 1}, {6, 1}, {0, 1}, {0, 1}}},
      // Two blocks over four parts: parts 2 and 3 are both empty at row 4, one region held by
      // tiles 2 and 3 and sent once to tiles 4 to 7.
      {"equal empty parts",
       TensorType({4, 3}, Precision::F16, row_blocks(1)),
       row_blocks(2),
       {{24, 2}, {0, 1}},
       {{0, 0}, {12, 1}, {12, 1}, {12, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}},
      // Pieces of 1 x 2 x 3 elements on tiles 0..3; the consumer places each on two tiles and
      // pieces 2 and 3 leave from bus 1.
      {"rank 3, two split dimensions",
       TensorType({2, 4, 3}, Precision::F16, grid(1)),
       grid(2),
       {{24, 2}, {24, 2}},
       {{0, 0}, {12, 1}, {12, 1}, {12, 1}, {12, 1}, {12, 1}, {12, 1}, {12, 1}}},
      // Tile 0 holds rows 0 and 1 as two segments, tile 1 rows 2 and 3; the consumer wants each
      // row on two tiles.
      {"row segments of linear ownership",
       TensorType({4, 4}, Precision::F16, Layout::logical_linear(2, 4)),
       Layout::row_major(
           TensorTiling{8, 2, {AxisTiling(TensorAxis::FromEnd(2), 4, 1, Padding::Reject)}}),
       {{32, 4}},
       {{0, 0}, {8, 1}, {8, 1}, {8, 1}, {8, 1}, {8, 1}, {8, 1}, {8, 1}}},
      // Each tile already holds every row it wants, its second segment included.
      {"own linear layout",
       TensorType({4, 4}, Precision::F16, Layout::logical_linear(2, 4)),
       Layout::logical_linear(2, 4),
       {},
       {}},
  };
  for (const Case& c : cases) {
    const auto traffic = replica_shortfall_traffic(c.operand, c.consumer);
    ASSERT_TRUE(traffic.has_value()) << c.name;
    EXPECT_EQ(traffic->outgoing_buses, c.outgoing) << c.name;
    EXPECT_EQ(traffic->incoming_tiles, c.incoming) << c.name;
  }
}

TEST(ParallelGemmOperandTrafficTest, RaisesOnlyShortReplicas) {
  const TensorType operand = rows_on(2, {4, 2});
  const auto shortfall = replica_shortfall_traffic(operand, [&] {
    Layout consumer = operand.format.layout;
    consumer.tiling.tile_count = 4;
    consumer.tiling.replicas = 2;
    return consumer;
  }());
  ASSERT_TRUE(shortfall.has_value());

  EXPECT_TRUE(parallel_gemm_operand_traffic(operand, 1, operand, 0).is_empty());
  EXPECT_EQ(parallel_gemm_operand_traffic(operand, 1, operand, 2), *shortfall);
  ExchangeEndpointTraffic both = *shortfall;
  both.merge(*shortfall);
  EXPECT_EQ(parallel_gemm_operand_traffic(operand, 2, operand, 2), both);

  // Too many consumer tiles for 16 bits, or a consumer layout that does not resolve.
  EXPECT_EQ(parallel_gemm_operand_traffic(operand, 40000, operand, 1), saturated_traffic());
  EXPECT_EQ(parallel_gemm_operand_traffic(operand, 1, rows_on(2, {4}), 2), saturated_traffic());
  EXPECT_EQ(saturated_traffic().maximum_payload_bytes(), 1152921504606846975u);
}

// A thread answers a repeated query from its last answer; every argument must still count. Each
// argument is, somewhere, the only one that changes from one query to the next while it matters,
// and each answer on the warm thread must equal the one a fresh thread computes.
TEST(ParallelGemmOperandTrafficTest, RepeatedQueriesTrackEveryArgument) {
  const TensorType operand = rows_on(2, {4, 2});
  TensorType wide = operand;
  wide.format.precision = Precision::F32;
  const TensorType longer = rows_on(2, {6, 2});
  struct Query {
    TensorType left;
    uint16_t left_required = 0;
    TensorType right;
    uint16_t right_required = 0;
  };
  const Query queries[] = {
      {operand, 1, operand, 2}, {operand, 1, operand, 2}, {wide, 1, operand, 2},
      {wide, 2, operand, 2},    {wide, 2, longer, 2},     {wide, 2, longer, 1},
      {operand, 2, longer, 1},  {operand, 1, operand, 2}, {operand, 1, wide, 2},
      {operand, 1, operand, 2},
  };
  const auto answer = [](const Query& q) {
    return parallel_gemm_operand_traffic(q.left, q.left_required, q.right, q.right_required);
  };
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    ExchangeEndpointTraffic cold;
    std::thread([&] { cold = answer(queries[i]); }).join();
    EXPECT_EQ(answer(queries[i]), cold) << "query " << i;
  }
  // The queries are not all alike: raising an operand costs something, wider elements cost more.
  EXPECT_TRUE(answer(queries[5]).maximum_payload_bytes() >
              answer(queries[0]).maximum_payload_bytes());
  EXPECT_TRUE(answer({operand, 1, operand, 1}).is_empty());
}

TEST(ParallelGemmEndpointTrafficTest, OnlyParallelBlockedGemmsOfTwoInputsHaveTraffic) {
  const std::vector<TensorType> two = {rows_on(2, {4, 2}), rows_on(2, {6, 2})};
  const std::vector<TensorType> three = {two[0], two[1], two[1]};
  OperatorDispatch parallel = blocked_gemm();
  std::get<OperatorDispatch::BlockedGemm>(parallel).plan.geometry.distribution =
      GemmDistribution::Parallel{GemmGrid{.rows = 1, .columns = 2, .inner = 1}};

  const auto pointwise = parallel_gemm_endpoint_traffic(OperatorDispatch::Gelu{}, two);
  ASSERT_TRUE(pointwise.has_value());
  EXPECT_TRUE(pointwise->is_empty());
  EXPECT_EQ(parallel_gemm_endpoint_traffic(blocked_gemm(), two), std::nullopt);
  EXPECT_EQ(parallel_gemm_endpoint_traffic(parallel, three), std::nullopt);

  // The left operand is needed once per output column partition, the right once per row.
  const auto traffic = parallel_gemm_endpoint_traffic(parallel, two);
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(*traffic, parallel_gemm_operand_traffic(two[0], 2, two[1], 1));
  EXPECT_FALSE(traffic->is_empty());
}

}  // namespace
}  // namespace vyx::codegen::cost::resources
