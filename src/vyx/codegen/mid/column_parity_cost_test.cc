/*
 * Checks the parity cost model entry by entry: what a matrix product pays in and out of its
 * preferred precision, that the other operators tried, casts and conversions cost nothing, and
 * that an output without extents ends the check. Planner checks derive their expected cheapest
 * plan from these prices.
 */
#include "vyx/codegen/mid/column_parity_cost.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/assert_test_support.h"

namespace vyx::codegen::mid::tests {
namespace {

TEST(ColumnParityCost, ChargesOnlyMatrixProductsOutsideTheirPreferredPrecision) {
  struct Case {
    const char* name;
    OperatorDispatch dispatch;
    uint32_t columns;
    Precision precision;
    uint64_t cycles;
  };
  const OperatorDispatch gemm = OperatorDispatch::BlockedGemm{};
  // F8E4M3 is preferred by neither parity, so it costs a cycle for even and odd column counts
  // alike. The non-GEMM rows use the precision their parity does not prefer; a model that ignored
  // the dispatch would charge them 1.
  const Case cases[] = {
      {"even in F16", gemm, 8, Precision::F16, 0},
      {"even in F32", gemm, 8, Precision::F32, 1},
      {"odd in F32", gemm, 7, Precision::F32, 0},
      {"odd in F16", gemm, 7, Precision::F16, 1},
      {"even in F8", gemm, 8, Precision::F8E4M3(0), 1},
      {"odd in F8", gemm, 1, Precision::F8E4M3(0), 1},
      {"GELU in another precision", OperatorDispatch::Gelu{}, 8, Precision::F32, 0},
      {"addition in another precision", OperatorDispatch::Add{}, 7, Precision::F16, 0},
      {"attention in another precision", OperatorDispatch::Attention{}, 7, Precision::F16, 0},
  };
  const ColumnParityCost costs;
  for (const Case& c : cases) {
    // The leading extent 3 is odd, so a model that read it instead of the last one would misprice
    // the even rows: 8 columns in F16 would cost 1 rather than 0.
    const TensorType output({3, c.columns}, c.precision, Layout::row_sharded(1));
    // Requirements and inputs can stay empty because the model reads neither.
    EXPECT_EQ(costs.operator_cycles(c.dispatch, {}, {}, output), c.cycles) << c.name;
  }
}

TEST(ColumnParityCost, EndsPlanningOnAnOutputWithoutExtentsWhateverTheDispatch) {
  const ColumnParityCost costs;
  const TensorType scalar(std::vector<uint32_t>{}, Precision::F16, Layout::row_sharded(1));
  // GELU matters here: it is free at any extent, yet must still fail, which holds only while the
  // extents are checked before the dispatch.
  for (const OperatorDispatch& dispatch : {OperatorDispatch(OperatorDispatch::Gelu{}),
                                           OperatorDispatch(OperatorDispatch::BlockedGemm{})}) {
    EXPECT_TRUE(::vyx::test_support::violation([&] {
                  (void)costs.operator_cycles(dispatch, {}, {}, scalar);
                }).starts_with("a priced operator output has at least one extent"));
  }
}

TEST(ColumnParityCost, MakesCastsAndConversionsFree) {
  const ColumnParityCost costs;
  const TensorType tensor({4, 4}, Precision::F16, Layout::row_sharded(2));
  const TensorType replicated({4, 4}, Precision::F16,
                              Layout::row_major(TensorTiling::replicated(2)));
  EXPECT_EQ(costs.target(), target::HardwareTarget::Vyx21);
  EXPECT_EQ(costs.cast_cycles(tensor, Precision::F32), 0u);
  // A default estimate stands for no cost, even though the two layouts really differ.
  EXPECT_EQ(costs.rearrangement_cost(tensor, replicated, ConversionStrategy::DirectLogical),
            CostEstimate{});
}

}  // namespace
}  // namespace vyx::codegen::mid::tests
