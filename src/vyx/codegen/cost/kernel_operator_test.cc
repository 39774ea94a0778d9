// Operator compute cycles and the exchange an operator needs while it runs.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/one_tile_test_support.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::cost {
namespace {

using target::HardwareTarget;

using test_support::kTarget;
using test_support::on_one_tile;
using test_support::single_tile;

OperatorRequirements requirements_for(const std::vector<TensorType>& inputs,
                                      LocalOperandStaging right_staging = {}) {
  OperatorRequirements requirements;
  for (const TensorType& input : inputs)
    requirements.inputs.emplace_back(input.format, 8);
  if (requirements.inputs.size() > 1)
    requirements.inputs[1].local_staging = right_staging;
  return requirements;
}

OperatorDispatch gemm(uint32_t inner, uint32_t output_columns,
                      GemmDistribution distribution = GemmDistribution::OutputStationary{}) {
  BlockedGemmPlan plan;
  plan.geometry.block = GemmBlockShape{inner, output_columns};
  plan.geometry.distribution = distribution;
  return OperatorDispatch::BlockedGemm{plan};
}

OperatorDispatch parallel_gemm(uint32_t inner, uint32_t output_columns, uint16_t grid_inner) {
  return gemm(inner, output_columns, GemmDistribution::Parallel{GemmGrid{1, 1, grid_inner}});
}

uint64_t price(const OperatorDispatch& dispatch, const std::vector<TensorType>& inputs,
               const TensorType& output, LocalOperandStaging right_staging = {}) {
  return operator_cycles(dispatch, requirements_for(inputs, right_staging), inputs, output,
                         kTarget);
}

TEST(OperatorCyclesTest, PointwiseOperatorsPriceTheFullestTile) {
  // Four rows of 1000 elements, one row per tile.
  const TensorType output({4, 1000}, Precision::F16, Layout::row_sharded(4));
  EXPECT_EQ(price(OperatorDispatch::Gelu{}, {output}, output), 10011u);
  EXPECT_EQ(price(OperatorDispatch::Add{}, {output, output}, output), 74u);
}

TEST(SpatialOccupancyTest, AverageAndCriticalWork) {
  const TensorType uneven({5, 16}, Precision::F32, Layout::row_sharded(2));
  const SpatialOccupancy occupancy = SpatialOccupancy::for_output(uneven);
  EXPECT_EQ(occupancy, (SpatialOccupancy{40, 48}));
  EXPECT_EQ(occupancy.latency_work(), 48u);
  const SpatialOccupancy broken{3, 2};
  EXPECT_THROW((void)broken.latency_work(), vyx::InvariantViolation);
  EXPECT_EQ(maximum_shard_elements(uneven), 48u);
}

// A 32 × 128 by 128 × 64 product on one tile; the right operand is block-major so it needs no
// panel repacking.
struct GemmFixture {
  TensorType left = on_one_tile({32, 128});
  TensorType right =
      on_one_tile({128, 64}, Precision::F16, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));
  TensorType output = on_one_tile({32, 64});
};

struct GemmCase {
  std::string name;
  OperatorDispatch dispatch;
  uint64_t cycles;
};

TEST(OperatorCyclesTest, BlockedGemmUsesTheMatrixUnitOrFallsBack) {
  const GemmFixture f;
  const std::vector<GemmCase> cases = {
      // Two inner steps of one 6594-cycle call.
      {"matrix-unit calls", gemm(64, 64), 2 * 6594},
      // max(arithmetic ceil(2048 × 2 × 128 / 128), right load 16384 / 8) + 6 launches.
      {"inner block 24 falls back", gemm(24, 64), 4096 + 6 * 11},
      // ceil(2 × 64 / 8) = 16 launches.
      {"column block 8 falls back", gemm(64, 8), 4096 + 16 * 11},
  };
  for (const GemmCase& c : cases)
    EXPECT_EQ(price(c.dispatch, {f.left, f.right}, f.output), c.cycles) << c.name;
}

TEST(OperatorCyclesTest, F8ProductsUseTheArithmeticFallback) {
  const TensorType left = on_one_tile({32, 128}, Precision::F8E4M3(0));
  const TensorType right = on_one_tile({128, 64}, Precision::F8E4M3(0));
  const TensorType output = on_one_tile({32, 64});
  // Rate 256: ceil(2048 × 2 × 128 / 256) = 2048, right load 8192 / 8, two launches, even with a
  // block the matrix unit would take.
  EXPECT_EQ(price(gemm(64, 64), {left, right}, output), 2048u + 2 * 11);
}

TEST(OperatorCyclesTest, OutputWithoutTheColumnAxisIsMeasuredAlongItsFirstDimension) {
  // Swapped: input 1 is the physical left operand (k 128 on its second-to-last axis) and the
  // output's columns would be its second-to-last axis, which a rank-1 output lacks.
  BlockedGemmPlan plan;
  plan.geometry.block = GemmBlockShape{64, 64};
  plan.geometry.orientation = GemmOrientation::Swapped;
  const OperatorDispatch dispatch = OperatorDispatch::BlockedGemm{plan};
  const TensorType right = on_one_tile({64, 128}, Precision::F8E4M3(0));
  const TensorType left = on_one_tile({128, 32}, Precision::F8E4M3(0));
  const TensorType output = on_one_tile({64});
  // 64 columns: arithmetic ceil(64 × 2 × 128 / 256) = 64, right load 64 × 128 / 8 = 1024, and
  // ceil(2 × 64 / 64) = 2 launches.
  EXPECT_EQ(price(dispatch, {right, left}, output), 1024u + 2 * 11);
}

TEST(OperatorCyclesTest, ParallelGemmSplitsTheReduction) {
  const TensorType left = on_one_tile({32, 1000}, Precision::F8E4M3(0));
  const TensorType right = on_one_tile({1000, 64}, Precision::F8E4M3(0));
  const TensorType output = on_one_tile({32, 64});
  // k_tile 250: arithmetic ceil(2048 × 2 × 250 / 256) = 4000 and ceil(250 / 64) = 4 launches.
  EXPECT_EQ(price(parallel_gemm(64, 64, 4), {left, right}, output), 4000u + 4 * 11);
  // k_tile 1000 on one inner partition.
  EXPECT_EQ(price(parallel_gemm(64, 64, 1), {left, right}, output), 16000u + 16 * 11);
}

TEST(OperatorCyclesTest, ZeroDivisorsCannotBePriced) {
  const GemmFixture f;
  const std::vector<GemmCase> cases = {
      {"zero block inner", gemm(0, 64), kCannotBePriced},
      {"zero block columns", gemm(64, 0), kCannotBePriced},
      {"zero grid inner", parallel_gemm(64, 64, 0), kCannotBePriced},
  };
  for (const GemmCase& c : cases)
    EXPECT_EQ(price(c.dispatch, {f.left, f.right}, f.output), c.cycles) << c.name;
}

TEST(OperatorCyclesTest, MissingRightOperand) {
  const GemmFixture f;
  // Output-stationary: right load ceil((2^64 - 1) / 8) = 2^61 plus the impossible exchange
  // 2^61 - 1 and six launches: huge, but short of saturation.
  EXPECT_EQ(price(gemm(24, 64), {f.left}, f.output),
            (uint64_t{1} << 61) + 6 * 11 + ((uint64_t{1} << 61) - 1));
  // Parallel: the missing operand makes the replica traffic unknown, which saturates.
  EXPECT_EQ(price(parallel_gemm(24, 64, 1), {f.left}, f.output), kCannotBePriced);
}

TEST(OperatorCyclesTest, MissingLeftOperandIsABrokenInvariant) {
  const GemmFixture f;
  EXPECT_THROW((void)price(gemm(64, 64), {}, f.output), vyx::InvariantViolation);
}

// K is read from the left operand as its layout stores it; a layout that does not resolve leaves
// K unknown, and the plan is not priced as if K were the logical extent.
TEST(OperatorCyclesTest, UnresolvedLeftLayoutCannotBePriced) {
  const GemmFixture f;
  TensorType left = f.left;
  left.format.layout.tiling.replicas = 0;
  ASSERT_FALSE(left.format.layout.resolve(left.shape).has_value());
  EXPECT_EQ(price(gemm(64, 64), {left, f.right}, f.output), kCannotBePriced);
  EXPECT_EQ(price(gemm(24, 64), {left, f.right}, f.output), kCannotBePriced);
}

TEST(OperatorCyclesTest, LeftOperandWithoutAnInnerAxisIsABrokenInvariant) {
  // Swapped: the physical left operand is input 1 and K is its second-to-last axis, which a
  // rank-1 operand lacks; the graph builder refuses such a GEMM.
  BlockedGemmPlan plan;
  plan.geometry.block = GemmBlockShape{64, 64};
  plan.geometry.orientation = GemmOrientation::Swapped;
  const OperatorDispatch dispatch = OperatorDispatch::BlockedGemm{plan};
  const TensorType right = on_one_tile({64, 128});
  const TensorType left = on_one_tile({128});
  EXPECT_THROW((void)price(dispatch, {right, left}, on_one_tile({64, 32})),
               vyx::InvariantViolation);
}

// Attention of 64 queries over 1000 keys, query and value width 32, padded to 32.
struct AttentionFixture {
  std::vector<TensorType> inputs = {on_one_tile({64, 32}), on_one_tile({1000, 32}),
                                    on_one_tile({1000, 32})};
  TensorType output = on_one_tile({64, 32});

  static OperatorDispatch dispatch(AttentionBlocking blocking) {
    AttentionPlan plan;
    plan.blocking = blocking;
    plan.padding = AttentionPadding{32, 32};
    return OperatorDispatch::Attention{plan};
  }
};

TEST(OperatorCyclesTest, AttentionLaunchesPerKeyBlock) {
  const AttentionFixture f;
  // ceil(64 rows × 1000 keys × 64 × 2 / 128).
  const uint64_t arithmetic = 64000;
  struct Case {
    std::string name;
    AttentionBlocking blocking;
    uint64_t launches;
  };
  const std::vector<Case> cases = {
      {"materialized", AttentionBlocking::Materialized{64, 1024}, 44},
      {"flash, 8 key blocks of 128", AttentionBlocking::Flash{64, 128}, 352},
  };
  for (const Case& c : cases) {
    const OperatorDispatch dispatch = AttentionFixture::dispatch(c.blocking);
    const OperatorRequirements requirements = requirements_for(f.inputs);
    const uint64_t exchange =
        estimated_operator_exchange(dispatch, requirements, f.inputs, f.output, kTarget).cycles;
    EXPECT_EQ(operator_cycles(dispatch, requirements, f.inputs, f.output, kTarget),
              arithmetic + c.launches + exchange)
        << c.name;
  }
  EXPECT_EQ(price(AttentionFixture::dispatch(AttentionBlocking::Flash{64, 0}), f.inputs, f.output),
            kCannotBePriced);
}

TEST(OperatorCyclesTest, AttentionWithoutItsThreeOperandsIsABrokenInvariant) {
  const AttentionFixture f;
  const OperatorDispatch dispatch =
      AttentionFixture::dispatch(AttentionBlocking::Materialized{64, 1024});
  const std::vector<std::vector<TensorType>> broken = {
      {f.inputs[0], f.inputs[1]},
      {f.inputs[0], f.inputs[1], on_one_tile({})},
      {on_one_tile({32}), f.inputs[1], f.inputs[2]},
  };
  for (const std::vector<TensorType>& inputs : broken) {
    EXPECT_THROW((void)operator_cycles(dispatch, requirements_for(inputs), inputs, f.output,
                                       CostEstimate{}, kTarget),
                 vyx::InvariantViolation)
        << inputs.size() << " operands";
  }
}

// Twelve heads of the fixture's attention, all on one tile or one head per tile.
struct HeadsFixture {
  static constexpr uint16_t kHeads = 12;
  std::vector<TensorType> inputs;
  TensorType output;

  explicit HeadsFixture(uint16_t head_partitions)
      : inputs{TensorType({kHeads, 64, 32}, Precision::F16,
                          Layout::attention_query(head_partitions, 1)),
               TensorType({kHeads, 1000, 32}, Precision::F16,
                          Layout::attention_key(head_partitions, 1)),
               TensorType({kHeads, 1000, 32}, Precision::F16,
                          Layout::attention_key(head_partitions, 1))},
        output({kHeads, 64, 32}, Precision::F16, Layout::attention_output(head_partitions, 1)) {}

  // The price less its launches and exchange.
  [[nodiscard]] uint64_t arithmetic(const OperatorDispatch& dispatch) const {
    const OperatorRequirements requirements = requirements_for(inputs);
    const uint64_t exchange =
        estimated_operator_exchange(dispatch, requirements, inputs, output, kTarget).cycles;
    return operator_cycles(dispatch, requirements, inputs, output, kTarget) - 44 - exchange;
  }
};

TEST(OperatorCyclesTest, AttentionPricesTheRowsOfItsFullestTile) {
  const OperatorDispatch dispatch =
      AttentionFixture::dispatch(AttentionBlocking::Materialized{64, 1024});
  // 12 heads × 64 rows on one tile: ceil(768 × 1000 × 64 × 2 / 128).
  EXPECT_EQ(HeadsFixture(1).arithmetic(dispatch), 768000U);
  // One head per tile: each tile computes 64 rows, a twelfth of the arithmetic.
  EXPECT_EQ(HeadsFixture(HeadsFixture::kHeads).arithmetic(dispatch), 64000U);
}

// ---------------------------------------------------------------------------------------------
// Operator exchange

CostEstimate exchange_of(const OperatorDispatch& dispatch, const std::vector<TensorType>& inputs,
                         const TensorType& output, LocalOperandStaging right_staging = {}) {
  return estimated_operator_exchange(dispatch, requirements_for(inputs, right_staging), inputs,
                                     output, kTarget);
}

TEST(OperatorExchangeTest, PointwiseOperatorsExchangeNothing) {
  const TensorType t({4, 64}, Precision::F16, Layout::row_sharded(4));
  const Vyx21CostModel model;
  for (const OperatorDispatch& dispatch :
       {OperatorDispatch(OperatorDispatch::Gelu{}), OperatorDispatch(OperatorDispatch::Add{})}) {
    const std::vector<TensorType> inputs = {t, t};
    EXPECT_EQ(exchange_of(dispatch, inputs, t), CostEstimate{});
    EXPECT_EQ(model.operator_exchange_cycles(dispatch, requirements_for(inputs), inputs, t), 0u);
    EXPECT_EQ(model.operator_exchange_footprint(dispatch, requirements_for(inputs), inputs, t),
              ExchangeFootprint{});
  }
}

TEST(OperatorExchangeTest, OutputStationaryGemmStreamsItsRightShard) {
  // A 40,000-byte right shard and three inner blocks of 64.
  const TensorType left = on_one_tile({32, 192});
  const TensorType right = on_one_tile({200, 100});
  const TensorType output = on_one_tile({32, 100});
  const CostEstimate staged = exchange_of(gemm(64, 64), {left, right}, output,
                                          LocalOperandStaging::Staged{MemoryClass::Standard});
  EXPECT_EQ(staged, (CostEstimate{11800, 11800, ExchangeFootprint{3, 3}}));
  EXPECT_EQ(exchange_of(gemm(64, 64), {left, right}, output), CostEstimate{});
  const Vyx21CostModel model;
  const std::vector<TensorType> inputs = {left, right};
  const OperatorRequirements staged_requirements =
      requirements_for(inputs, LocalOperandStaging::Staged{MemoryClass::Standard});
  EXPECT_EQ(model.operator_exchange_cycles(gemm(64, 64), staged_requirements, inputs, output),
            11800u);
  EXPECT_EQ(model.operator_exchange_footprint(gemm(64, 64), staged_requirements, inputs, output),
            (ExchangeFootprint{3, 3}));
}

TEST(OperatorExchangeTest, PartitionedRightOperandIsExchangedEvenWhenDirect) {
  const TensorType left = on_one_tile({32, 192});
  const TensorType right({200, 100}, Precision::F16, Layout::row_sharded(2));
  const TensorType output = on_one_tile({32, 100});
  // 100 rows of 100 F16 elements per shard: 20,000 bytes in two chunks.
  EXPECT_EQ(exchange_of(gemm(64, 64), {left, right}, output),
            (CostEstimate{5000 + 1800, 5000 + 1800, ExchangeFootprint{3, 3}}));
}

TEST(OperatorExchangeTest, UnknownTrafficIsImpossibleOrSaturated) {
  const GemmFixture f;
  EXPECT_EQ(exchange_of(gemm(64, 64), {f.left}, f.output), impossible_conversion_cost());
  // Three inputs: the parallel replica traffic is unknown, so every maximum is 2^60 - 1.
  const CostEstimate saturated =
      exchange_of(parallel_gemm(64, 64, 1), {f.left, f.right, f.right}, f.output);
  EXPECT_EQ(saturated.cycles, kCannotBePriced);
  EXPECT_EQ(saturated.exchange_cycles, kCannotBePriced);
  EXPECT_EQ(saturated.exchange_footprint.phases, 2u);
}

TEST(OperatorExchangeTest, AttentionPhasesAndPanels) {
  const AttentionFixture f;
  const auto materialized = attention_endpoint_traffic(
      f.inputs, f.output, AttentionFixture::dispatch(AttentionBlocking::Materialized{64, 1024}));
  const auto flash = attention_endpoint_traffic(
      f.inputs, f.output, AttentionFixture::dispatch(AttentionBlocking::Flash{64, 128}));
  ASSERT_TRUE(materialized && flash);
  EXPECT_EQ(materialized->phases, 3u);
  EXPECT_EQ(flash->phases, 10u);
  // Flash: 8 key blocks × 4 panels of 128 × 16 × 2 bytes, all on the one query block.
  EXPECT_EQ(flash->traffic, ExchangeEndpointTraffic::from_maxima(32 * 4096 * 2, 32 * 4096, 64, 32));
  EXPECT_EQ(exchange_of(AttentionFixture::dispatch(AttentionBlocking::Flash{64, 128}), f.inputs,
                        f.output),
            (CostEstimate{65536 + 6000, 65536 + 6000, ExchangeFootprint{10, 64}}));

  const auto gelu = attention_endpoint_traffic(f.inputs, f.output, OperatorDispatch::Gelu{});
  ASSERT_TRUE(gelu.has_value());
  EXPECT_EQ(gelu->phases, 0u);
  EXPECT_TRUE(gelu->traffic.is_empty());
}

TEST(OperatorExchangeTest, AttentionWithoutMatricesIsImpossible) {
  const AttentionFixture f;
  const OperatorDispatch dispatch = AttentionFixture::dispatch(AttentionBlocking::Flash{64, 128});
  std::vector<TensorType> rank_one_key = f.inputs;
  rank_one_key[1] = on_one_tile({1000});
  EXPECT_EQ(exchange_of(dispatch, rank_one_key, f.output), impossible_conversion_cost());
  EXPECT_EQ(exchange_of(dispatch, f.inputs, on_one_tile({2048})), impossible_conversion_cost());
  EXPECT_EQ(exchange_of(dispatch, {f.inputs[0]}, f.output), impossible_conversion_cost());
}

}  // namespace
}  // namespace vyx::codegen::cost
