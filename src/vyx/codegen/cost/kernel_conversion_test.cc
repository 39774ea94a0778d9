// Conversion, cast, reduction and deferred-view prices.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/one_tile_test_support.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"

namespace vyx::codegen::cost {
namespace {

using conversion::ConversionStrategy;
using conversion::DeferredTransform;
using target::HardwareTarget;

using test_support::kTarget;
using test_support::on_one_tile;
using test_support::single_tile;

TEST(CastCyclesTest, ReadsAndWritesTheFullestShard) {
  // 4096 bytes of F16 become 8192 bytes of F32.
  const TensorType shard = on_one_tile({2048});
  EXPECT_EQ(cast_cycles(shard, Precision::F32, kTarget), 1547u);
  EXPECT_EQ(cast_cycles(shard, Precision::F16, kTarget), 1024u + 11);
  EXPECT_EQ(Vyx21CostModel().cast_cycles(shard, Precision::F32), 1547u);
}

TEST(MpuUnpackCyclesTest, OnlyMatrixUnitResultOrdersUnpack) {
  EXPECT_EQ(mpu_unpack_cycles(on_one_tile({64, 32}, Precision::F16,
                                          StorageOrder::Native(NativeKernelOrder::Output)),
                              kTarget),
            2048u * 10 + 11);
  EXPECT_EQ(mpu_unpack_cycles(on_one_tile({64, 32}, Precision::F16,
                                          StorageOrder::Native(NativeKernelOrder::TransposedLeft)),
                              kTarget),
            2048u * 10 + 11);
  EXPECT_EQ(mpu_unpack_cycles(on_one_tile({64, 32}, Precision::F16,
                                          StorageOrder::Native(NativeKernelOrder::Left)),
                              kTarget),
            0u);
  EXPECT_EQ(mpu_unpack_cycles(on_one_tile({64, 32}), kTarget), 0u);
}

// ---------------------------------------------------------------------------------------------
// Rearrangements

// Four rows of 64 F16 elements; every layout below puts 128 bytes on each of four tiles.
const TensorType kRows({4, 64}, Precision::F16, Layout::row_sharded(4));
const TensorType kColumns({4, 64}, Precision::F16,
                          Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 4)));

// One phase of a 128-byte, one-fragment exchange.
constexpr CostEstimate kOneFragmentPhase{760, 760, ExchangeFootprint{1, 1}};

struct RearrangementCase {
  std::string name;
  TensorType source;
  TensorType destination;
  ConversionStrategy strategy;
  CostEstimate cost;
};

TEST(RearrangementCostTest, ExchangeAndLocalCopiesByStrategy) {
  const TensorType single = on_one_tile({4, 64});
  const TensorType single_sharded(
      {4, 64}, Precision::F16, Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(2), 1)));
  const TensorType left =
      on_one_tile({64, 64}, Precision::F16, StorageOrder::Native(NativeKernelOrder::Left));
  const TensorType block_major =
      on_one_tile({64, 64}, Precision::F16, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));
  const std::vector<RearrangementCase> cases = {
      {"equal types copy both shards once", kRows, kRows, ConversionStrategy::DirectRetile,
       CostEstimate{288 + 32}},
      {"one tile never crosses", single, single_sharded, ConversionStrategy::DirectRetile,
       CostEstimate{288 + 128}},
      {"crossing with equal orders is exchange only", kRows, kColumns,
       ConversionStrategy::DirectLogical, kOneFragmentPhase},
      {"staging charges two calls and the destination twice", kRows, kColumns,
       ConversionStrategy::StageLogicalThenTransform,
       CostEstimate{760 + 48 + 2 * 288, 760, ExchangeFootprint{1, 1}}},
      {"a local kernel copies both shards in one call", kRows, kColumns,
       ConversionStrategy::LocalKernel, CostEstimate{760 + 32 + 288, 760, ExchangeFootprint{1, 1}}},
      // 8192 bytes each way; one linear run plus 4096 / 16 native left runs.
      {"reordering calls per contiguous run", on_one_tile({64, 64}), left,
       ConversionStrategy::DirectLogical, CostEstimate{2048 + 257 * 288}},
      // Block-major runs are 16 rows by 16 columns.
      {"block-major runs", on_one_tile({64, 64}), block_major, ConversionStrategy::DirectRetile,
       CostEstimate{2048 + 17 * 288}},
  };
  const Vyx21CostModel model;
  for (const RearrangementCase& c : cases) {
    EXPECT_EQ(rearrangement_cost(c.source, c.destination, c.strategy, kTarget), c.cost) << c.name;
    EXPECT_EQ(model.rearrangement_cost(c.source, c.destination, c.strategy), c.cost) << c.name;
  }
}

TEST(RearrangementCostTest, ReplicatedDestinationsReceiveOneCopyPerReplica) {
  // The whole 512-byte tensor on one tile goes to both tiles of a two-way replicated layout:
  // 1024 bytes leave the source bus, 512 reach each tile.
  const TensorType source = on_one_tile({4, 64});
  const TensorType destination({4, 64}, Precision::F16,
                               Layout::row_major(TensorTiling::replicated(2)));
  ASSERT_EQ(destination.format.layout.tiling.replicas, 2u);
  const CostEstimate cost =
      rearrangement_cost(source, destination, ConversionStrategy::DirectRetile, kTarget);
  EXPECT_EQ(cost.exchange_cycles, 1024u / 4 + 600);
  EXPECT_EQ(cost.cycles, 1024u / 4 + 600);
}

TEST(RearrangementCostTest, UnusableTensorsCannotBeConverted) {
  TensorType unresolvable = kRows;
  unresolvable.format.layout.tiling.tile_count = 3;
  TensorType no_replicas = kRows;
  no_replicas.format.layout.tiling.replicas = 0;
  const TensorType no_columns =
      on_one_tile({64, 64}, Precision::F16, StorageOrder::Blocked(BlockedOrder::matrix(64, 0)));
  const std::vector<RearrangementCase> cases = {
      {"source does not resolve", unresolvable, kRows, ConversionStrategy::LocalKernel, {}},
      {"destination does not resolve", kRows, unresolvable, ConversionStrategy::DirectRetile, {}},
      {"source without replicas", no_replicas, kColumns, ConversionStrategy::DirectRetile, {}},
      {"blocked order without columns",
       on_one_tile({64, 64}),
       no_columns,
       ConversionStrategy::DirectLogical,
       {}},
  };
  for (const RearrangementCase& c : cases) {
    EXPECT_EQ(rearrangement_cost(c.source, c.destination, c.strategy, kTarget),
              impossible_conversion_cost())
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Reductions

BlockedGemmPlan reduction_plan(uint16_t grid_inner, GemmResultGrid result = {1, 1}) {
  BlockedGemmPlan plan;
  plan.geometry.result = result;
  plan.geometry.distribution = GemmDistribution::Parallel{GemmGrid{1, 1, grid_inner}};
  return plan;
}

TEST(ReductionMetricsTest, PartnersLanesAndPhases) {
  // A 4096-byte partial shard.
  const TensorType partial = on_one_tile({32, 64});
  const TensorType output = on_one_tile({32, 64}, Precision::F32);
  const Vyx21CostModel model;

  const auto complete =
      model.reduction_metrics(reduction_plan(4), ReductionStaging::Complete, partial, output);
  // Three partners in one phase: exchange max(12288 / 4, 3 × 160) + 600; compute 11 + 4 × 4096.
  EXPECT_EQ(complete.cost, (CostEstimate{3672 + 16395, 3672, ExchangeFootprint{1, 3}}));
  // The accumulator and the sum in a whole element each, the three remote partials as they are;
  // the largest buffer is an element.
  EXPECT_EQ(complete.memory, (MemoryEstimate{.live = {},
                                             .temporary = {2 * 16384 + 3 * 4096, 0},
                                             .peak = {2 * 16384 + 3 * 4096, 0},
                                             .maximum_standard_temporary_allocation = 16384}));

  const auto streamed =
      model.reduction_metrics(reduction_plan(4), ReductionStaging::Streamed, partial, output);
  // Three phases of one partner each.
  EXPECT_EQ(streamed.cost, (CostEstimate{4872 + 33 + 6 * 4096, 4872, ExchangeFootprint{3, 3}}));
  EXPECT_EQ(streamed.memory.temporary, (MemoryUsage{2 * 16384 + 4096, 0}));

  // Swapped, the remote partials are the kernel's other distinct operand.
  BlockedGemmPlan swapped = reduction_plan(4);
  swapped.geometry.orientation = GemmOrientation::Swapped;
  EXPECT_EQ(model.reduction_metrics(swapped, ReductionStaging::Complete, partial, output)
                .memory.temporary,
            (MemoryUsage{3 * 16384, 0}));

  // A result grid other than the distribution grid reduces output-sized shards.
  const auto regridded = model.reduction_metrics(reduction_plan(2, GemmResultGrid{2, 1}),
                                                 ReductionStaging::Complete, partial, output);
  EXPECT_EQ(regridded.memory.maximum_standard_temporary_allocation, 16384u);
}

// The largest buffer is what placement places: the accumulator and the sum in whole memory
// elements, the remote partials of one stage in one buffer (whole elements when swapped).
TEST(ReductionMetricsTest, TheLargestBufferIsCountedAsPlaced) {
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    uint16_t inner;
    ReductionStaging staging;
    GemmOrientation orientation;
    uint64_t largest;
  };
  const Case cases[] = {
      // 147456 bytes: nine elements and no more.
      {"an accumulator of whole elements", {96, 768}, 2, ReductionStaging::Complete,
       GemmOrientation::Normal, 147456},
      // 150528 bytes round up to ten elements.
      {"an accumulator rounded up", {98, 768}, 2, ReductionStaging::Streamed,
       GemmOrientation::Normal, 163840},
      {"three remote partials in one buffer", {8, 768}, 4, ReductionStaging::Complete,
       GemmOrientation::Normal, 3 * 12288},
      {"swapped remote partials in whole elements", {8, 768}, 4, ReductionStaging::Complete,
       GemmOrientation::Swapped, 49152},
      {"one streamed remote partial", {8, 768}, 4, ReductionStaging::Streamed,
       GemmOrientation::Normal, 16384},
  };
  for (const Case& c : cases) {
    const TensorType partial = on_one_tile(c.shape);
    BlockedGemmPlan plan = reduction_plan(c.inner);
    plan.geometry.orientation = c.orientation;
    const auto metrics = reduction_metrics(plan, c.staging, partial, partial, kTarget);
    EXPECT_EQ(metrics.memory.maximum_standard_temporary_allocation, c.largest) << c.name;
  }
}

// An output shard that overlaps several regions of the partial sums is summed piece by piece,
// each piece in buffers of its own.
TEST(ReductionMetricsTest, EveryPieceOfAnOutputShardSumsInItsOwnBuffers) {
  // Partial sums [2, 32, 64] with rows in two regions; the output [32, 64] whole on one tile.
  const TensorType partial({2, 32, 64}, Precision::F16,
                           Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(2), 2)));
  const TensorType output = on_one_tile({32, 64});
  const auto metrics = reduction_metrics(reduction_plan(2, GemmResultGrid{2, 1}),
                                         ReductionStaging::Complete, partial, output, kTarget);
  // The output shard (4096 bytes) in two pieces: each buffer kind takes one element more.
  EXPECT_EQ(metrics.memory.temporary, (MemoryUsage{2 * (16384 + 16384) + 4096, 0}));
}

TEST(ReductionMetricsTest, NothingToReduce) {
  const TensorType t = on_one_tile({32, 64});
  BlockedGemmPlan output_stationary;
  EXPECT_EQ(reduction_metrics(output_stationary, ReductionStaging::Complete, t, t, kTarget),
            PlanMetrics<MemoryEstimate>{});
  // One inner partition, or none at all, has no partners: no phase, no compute.
  for (const uint16_t inner : {uint16_t{1}, uint16_t{0}}) {
    const auto metrics =
        reduction_metrics(reduction_plan(inner), ReductionStaging::Complete, t, t, kTarget);
    EXPECT_EQ(metrics.cost, CostEstimate{}) << inner;
    EXPECT_EQ(metrics.memory.temporary, (MemoryUsage{2 * 16384, 0})) << inner;
  }
}

// ---------------------------------------------------------------------------------------------
// Head splitting

TEST(SplitHeadsWordFragmentCyclesTest, OnlyEvenF16MatrixUnitOperands) {
  const TensorType left =
      on_one_tile({64, 32}, Precision::F16, StorageOrder::Native(NativeKernelOrder::Left));
  EXPECT_EQ(split_heads_word_fragment_cycles(left), 128u * 160);
  const TensorType right = on_one_tile({64, 32}, Precision::F16,
                                       StorageOrder::Native(NativeKernelOrder::TransposedRight));
  EXPECT_EQ(split_heads_word_fragment_cycles(right), 128u * 160);
  EXPECT_EQ(split_heads_word_fragment_cycles(on_one_tile(
                {64, 32}, Precision::F32, StorageOrder::Native(NativeKernelOrder::Left))),
            std::nullopt);
  EXPECT_EQ(split_heads_word_fragment_cycles(on_one_tile(
                {64, 31}, Precision::F16, StorageOrder::Native(NativeKernelOrder::Left))),
            std::nullopt);
  EXPECT_EQ(split_heads_word_fragment_cycles(on_one_tile(
                {64, 32}, Precision::F16, StorageOrder::Native(NativeKernelOrder::Output))),
            std::nullopt);
}

TEST(SplitHeadsWordFragmentCyclesTest, PaddedOutputsPayAFixUp) {
  // 24 columns padded to 32 by the attention layout.
  const TensorType heads({4, 32, 24}, Precision::F16, Layout::attention_query(4, 1));
  const auto resolved = heads.format.layout.resolve(heads.shape);
  ASSERT_TRUE(resolved.has_value());
  ASSERT_NE(resolved->padded_shape(), heads.shape);
  const uint64_t elements = maximum_shard_elements(heads);
  EXPECT_EQ(split_heads_word_fragment_cycles(heads),
            (elements + 15) / 16 * 160 + (elements * 2 + 47) / 48 + 11);
}

TEST(SplitHeadPanelExchangeCyclesTest, UnalignedHeadsPayForTheirExtraWords) {
  // Four heads of 24 columns: packed heads start at 0, 24, 48 and 72 and touch 2, 3, 2 and 3
  // words, 10 instead of the ideal 8.
  const TensorType destination({4, 32, 24}, Precision::F16, Layout::attention_query(4, 1));
  const auto fragment = split_heads_word_fragment_cycles(destination);
  ASSERT_TRUE(fragment.has_value());
  const TensorType packed = on_one_tile({1, 32, 96});
  EXPECT_EQ(split_head_panel_exchange_cycles(packed, destination, destination),
            (*fragment * 10 + 7) / 8);

  // Padding groups of one head each make every head start on a word.
  Layout grouped_layout = single_tile();
  grouped_layout.tiling.axes = {
      AxisTiling(TensorAxis::FromEnd(1), 1, 1, Padding::Reject).with_padding_groups(4)};
  const TensorType grouped({1, 32, 96}, Precision::F16, grouped_layout);
  EXPECT_EQ(split_head_panel_exchange_cycles(grouped, destination, destination), fragment);
}

TEST(SplitHeadPanelExchangeCyclesTest, AbsentWithoutWholeHeads) {
  const TensorType destination({4, 32, 24}, Precision::F16, Layout::attention_query(4, 1));
  EXPECT_EQ(split_head_panel_exchange_cycles(on_one_tile({1, 32, 100}), destination, destination),
            std::nullopt);
  EXPECT_EQ(split_head_panel_exchange_cycles(on_one_tile({1, 32, 96}), on_one_tile({4, 32, 0}),
                                             destination),
            std::nullopt);
  EXPECT_EQ(split_head_panel_exchange_cycles(on_one_tile({}), destination, destination),
            std::nullopt);
  EXPECT_EQ(split_head_panel_exchange_cycles(on_one_tile({1, 32, 96}), destination,
                                             on_one_tile({4, 32, 24}, Precision::F32)),
            std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Deferred views

struct DeferredFixture {
  TensorType source = on_one_tile({1, 32, 128});
  TensorType logical_output = on_one_tile({4, 32, 32});
  // One head per tile in the matrix unit's left order: 1024 elements each.
  TensorType left_input{TensorShape{4, 32, 32}, Precision::F16, Layout::attention_query(4, 1)};
  TensorType linear_input = on_one_tile({4, 32, 32});
};

TEST(DeferredInputCyclesTest, SplitViewsReplaceTheProducerCycles) {
  const DeferredFixture f;
  const Vyx21CostModel model;
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{4};
  const OperatorDispatch gelu = OperatorDispatch::Gelu{};
  // A left-order consumer packs its head: 1024 × 4 + 11, plus a 2048-byte copy.
  EXPECT_EQ(model.deferred_input_cycles(split, f.source, f.logical_output, f.left_input, gelu, 99),
            4107u + 256);
  EXPECT_EQ(model.deferred_input_exchange_cycles(split, f.source, f.logical_output, f.left_input,
                                                 gelu, 99),
            0u);
  // Another consumer takes 64-row blocks of 16-column panels: 2 panels of 1024 elements,
  // copied at 256 cycles each, and one panel group of 2048 bytes exchanged.
  EXPECT_EQ(
      model.deferred_input_cycles(split, f.source, f.logical_output, f.linear_input, gelu, 99),
      2 * 256u + 512);
  EXPECT_EQ(model.deferred_input_exchange_cycles(split, f.source, f.logical_output, f.linear_input,
                                                 gelu, 99),
            512u);
}

TEST(DeferredInputCyclesTest, UnpricedViewsKeepTheProducerCycles) {
  const DeferredFixture f;
  const Vyx21CostModel model;
  const OperatorDispatch gelu = OperatorDispatch::Gelu{};
  const DeferredTransform no_parts = DeferredTransform::SplitLastAxisIntoLeading{0};
  EXPECT_EQ(
      model.deferred_input_cycles(no_parts, f.source, f.logical_output, f.left_input, gelu, 99),
      99u);
  EXPECT_EQ(model.deferred_input_exchange_cycles(no_parts, f.source, f.logical_output, f.left_input,
                                                 gelu, 99),
            0u);
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{4};
  const TensorType rank_two = on_one_tile({32, 128});
  EXPECT_EQ(model.deferred_input_cycles(split, rank_two, f.logical_output, f.left_input, gelu, 99),
            99u);
  EXPECT_EQ(model.deferred_input_exchange_cycles(split, rank_two, f.logical_output, f.left_input,
                                                 gelu, 99),
            0u);
}

// A consumer that takes micro-panels word by word must know the price of the heads' extra
// words; when the heads do not divide the producer's width that price is unknown, and the view
// is refused (the producer's cycles stand) instead of exchanging those panels for free.
TEST(DeferredInputCyclesTest, UnknownPanelExchangeRefusesTheView) {
  const Vyx21CostModel model;
  const OperatorDispatch gelu = OperatorDispatch::Gelu{};
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{4};
  const TensorType source =
      on_one_tile({1, 32, 96}, Precision::F16, StorageOrder::Native(NativeKernelOrder::Left));
  const TensorType logical_output = on_one_tile({4, 32, 20});
  const TensorType consumer = on_one_tile({4, 32, 20}, Precision::F16,
                                          StorageOrder::Native(NativeKernelOrder::TransposedRight));
  ASSERT_TRUE(TensorFormat::supports_f16_micro_panel_exchange(source.format, consumer.format));
  ASSERT_EQ(split_head_panel_exchange_cycles(source, logical_output, consumer), std::nullopt);
  EXPECT_EQ(deferred_split_input_cycles(source, logical_output, consumer, gelu), std::nullopt);
  EXPECT_EQ(model.deferred_input_cycles(split, source, logical_output, consumer, gelu, 99), 99u);
  EXPECT_EQ(model.deferred_input_exchange_cycles(split, source, logical_output, consumer, gelu, 99),
            0u);

  // Column-first orders take whole panels: only the spread of the panels is exchanged, which
  // needs no word price, so the same heads are priced.
  const TensorType column_first_source = on_one_tile(
      {1, 32, 96}, Precision::F16, StorageOrder::Native(NativeKernelOrder::TransposedLeft));
  const TensorType blocked_consumer =
      on_one_tile({4, 32, 20}, Precision::F16, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));
  ASSERT_TRUE(TensorFormat::supports_f16_micro_panel_exchange(column_first_source.format,
                                                              blocked_consumer.format));
  EXPECT_TRUE(
      deferred_split_input_cycles(column_first_source, logical_output, blocked_consumer, gelu));
}

}  // namespace
}  // namespace vyx::codegen::cost
