/*
 * Checks kernel cycle prices against exact numbers, from a single matrix-unit call up to whole
 * blocked products, tile kernels, conversion costs and storage-order packing. The table-driven
 * tests walk a vector of named cases and print the name of one that fails. The f16 call prices
 * 6594 and 6102 recur across the first four tests, so a change to that price has to be carried
 * through them.
 */
#include "vyx/codegen/cost/kernel.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen::cost {
namespace {

using target::HardwareTarget;

// An empty `cycles` means the call must get no price at all, which is a different answer from the
// saturated kCannotBePriced.
struct GemmCallCase {
  std::string name;
  Precision multiply;
  GemmWeightLoad weights;
  uint64_t inner_block;
  uint64_t output_columns;
  uint64_t rows;
  std::optional<uint64_t> cycles;
};

// Standard f16 figures fit 294 for the call plus, for each full 16 of the inner block, rows ×
// columns / 4 and 1063 for the weights: 294 + 4 × (512 + 1063) = 6594. Interleaved weights fit the
// same sum with 940 for 1063. An inner block of 79 still holds four full sixteens; 15 holds none.
TEST(GemmCallCyclesTest, PricesOneMatrixUnitCall) {
  const std::vector<GemmCallCase> cases = {
      {"f16 standard weights", Precision::F16, GemmWeightLoad::Standard, 64, 64, 32, 6594},
      {"f16 interleaved weights", Precision::F16, GemmWeightLoad::Interleaved, 64, 64, 32, 6102},
      {"f32 ignores the weight load", Precision::F32, GemmWeightLoad::Interleaved, 64, 64, 32,
       16990},
      {"f8 has no matrix-unit price", Precision::F8E4M3(0), GemmWeightLoad::Standard, 64, 64, 32,
       std::nullopt},
      {"inner block below 16 pays the call only", Precision::F16, GemmWeightLoad::Standard, 15, 64,
       32, 294},
      {"inner remainder is dropped", Precision::F16, GemmWeightLoad::Standard, 79, 64, 32, 6594},
      {"huge rows saturate", Precision::F32, GemmWeightLoad::Standard, 64, 64,
       std::numeric_limits<uint64_t>::max(), kCannotBePriced},
  };
  for (const GemmCallCase& c : cases) {
    EXPECT_EQ(gemm_call_cycles(c.multiply, c.weights, c.inner_block, c.output_columns, c.rows),
              c.cycles)
        << c.name;
  }
}

// Sets only the block shape, so the plan's other fields keep their defaults.
OperatorDispatch blocked_gemm(uint32_t inner, uint32_t output_columns) {
  BlockedGemmPlan plan;
  plan.geometry.block = GemmBlockShape{inner, output_columns};
  return OperatorDispatch::BlockedGemm{plan};
}

struct MpuKernelCase {
  std::string name;
  OperatorDispatch dispatch;
  uint64_t columns_per_tile;
  std::optional<uint64_t> cycles;
};

// Calls are inner steps times column blocks: a 64 by 32 block on k 128 and 64 columns makes 2 × 2.
// Shapes that do not fit, zero sizes and other operators must give no price rather than a price of
// zero.
TEST(MpuKernelCyclesTest, CountsCallsOfBlocksThatFitTheMatrixUnit) {
  // 2048 elements over 64 columns are 32 rows; k 128 over inner 64 is 2 inner steps.
  const std::vector<MpuKernelCase> cases = {
      {"two inner steps of one column block", blocked_gemm(64, 64), 64, 2 * 6594},
      // 294 + 4 × (ceil(32 × 32 / 4) + ceil(2 × 1063 / 4)) = 3446 per call, four calls.
      {"two column blocks", blocked_gemm(64, 32), 64, 4 * 3446},
      {"inner 24 is not a multiple of 16", blocked_gemm(24, 64), 64, std::nullopt},
      {"column block 8 is not a column group", blocked_gemm(64, 8), 64, std::nullopt},
      {"zero inner block", blocked_gemm(0, 64), 64, std::nullopt},
      {"zero column block", blocked_gemm(64, 0), 64, std::nullopt},
      {"no output columns on the tile", blocked_gemm(64, 64), 0, std::nullopt},
      {"not a matrix product", OperatorDispatch::Gelu{}, 64, std::nullopt},
  };
  for (const MpuKernelCase& c : cases) {
    EXPECT_EQ(mpu_kernel_cycles(Precision::F16, c.dispatch, nullptr, false, 2048,
                                c.columns_per_tile, 128),
              c.cycles)
        << c.name;
  }
}

// With k equal to the inner block, one call covers the product and the result is the bare call
// price. Either the flag or an interleaved weight type is enough to turn 6594 into 6102.
TEST(MpuKernelCyclesTest, StagedOrInterleavedWeightsLoadInterleaved) {
  const TensorType interleaved(
      {128, 64}, Precision::F16,
      Layout{StorageOrder::Linear, TensorTiling::replicated(1), MemoryClass::Interleaved});
  const TensorType standard({128, 64}, Precision::F16,
                            Layout::row_major(TensorTiling::replicated(1)));
  const auto dispatch = blocked_gemm(64, 64);
  EXPECT_EQ(mpu_kernel_cycles(Precision::F16, dispatch, &standard, false, 2048, 64, 64), 6594u);
  EXPECT_EQ(mpu_kernel_cycles(Precision::F16, dispatch, &standard, true, 2048, 64, 64), 6102u);
  EXPECT_EQ(mpu_kernel_cycles(Precision::F16, dispatch, &interleaved, false, 2048, 64, 64), 6102u);
}

TEST(TileKernelCyclesTest, GemmKernelsPayTheirCallOthersOneLaunch) {
  using Spec = ::vyx::codegen::kernel::TileKernelSpec;
  Spec::Gemm gemm;
  gemm.multiply = Precision::F16;
  gemm.weights = GemmWeightLoad::Interleaved;
  gemm.inner_block = 64;
  gemm.output_columns = 64;
  gemm.rows = 32;
  // The f8 product has no matrix-unit price, so it must fall back to the 11 cycles the other
  // kernels pay.
  Spec::Gemm f8 = gemm;
  f8.multiply = Precision::F8E4M3(0);
  EXPECT_EQ(tile_kernel_cycles(Spec(gemm)), 6102u);
  EXPECT_EQ(tile_kernel_cycles(Spec(f8)), 11u);
  // Built in place: g++ 12 misreports copies of payload-free alternatives as uninitialized.
  std::vector<Spec> others;
  // Room for all five up front keeps the vector from reallocating, which would move elements that
  // are built in place.
  others.reserve(5);
  others.emplace_back(std::in_place_type<Spec::FillZero>);
  others.emplace_back(std::in_place_type<Spec::Gelu>);
  others.emplace_back(std::in_place_type<Spec::ReductionSum>, uint16_t{3});
  others.emplace_back(std::in_place_type<Spec::Add>);
  others.emplace_back(std::in_place_type<Spec::Cast>, Precision::F16, Precision::F32);
  for (const Spec& spec : others)
    EXPECT_EQ(tile_kernel_cycles(spec), 11u) << debug_text(spec);
}

// The constant is 2^61 - 1, so four in sequence come to 2^63 - 4. That still fits in 64 bits, and
// the sum stays exact instead of sticking at the limit.
TEST(ImpossibleConversionCostTest, IsLargeInEveryFieldYetSumsWithoutSaturating) {
  const CostEstimate impossible = impossible_conversion_cost();
  constexpr uint64_t kExpected = 2305843009213693951u;
  EXPECT_EQ(impossible,
            (CostEstimate{kExpected, kExpected, ExchangeFootprint{kExpected, kExpected}}));
  const CostEstimate four =
      impossible.sequence(impossible).sequence(impossible).sequence(impossible);
  EXPECT_EQ(four.cycles, 4 * kExpected);
  EXPECT_LT(four.cycles, kCannotBePriced);
  EXPECT_EQ(four.exchange_footprint.phases, 4 * kExpected);
}

// The local figures fit one cycle per started 8 of the first argument plus 288 per unit of the
// second. Between 600 and 601 the interleaving copy crosses a rounding edge and costs one cycle
// more.
TEST(CopyCyclesTest, LocalAndInterleavingCopies) {
  EXPECT_EQ(local_copy_cycles(0, 0, HardwareTarget::Vyx21), 0u);
  EXPECT_EQ(local_copy_cycles(8, 1, HardwareTarget::Vyx21), 289u);
  EXPECT_EQ(local_copy_cycles(9, 2, HardwareTarget::Vyx21), 2u + 576u);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(600), 111u);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(601), 112u);
}

Layout ordered(StorageOrder order) {
  return Layout{std::move(order), TensorTiling::replicated(1), MemoryClass::Standard};
}

struct PackCase {
  std::string name;
  StorageOrder order;
  uint64_t elements;
  uint64_t cycles;
};

// Native left fits 4 cycles per element plus 11, transposed right 3 plus 11, and the indexed
// orders 10 plus 11. The ten-element case, 10 × 10 + 11 = 111, shows that the 11 does not scale.
TEST(RowMajorPackCyclesTest, PricesEachStorageOrder) {
  const std::vector<PackCase> cases = {
      {"linear is free", StorageOrder::Linear, 1000, 0},
      {"64 by 16 block-major", StorageOrder::Blocked(BlockedOrder::matrix(64, 16)), 1000, 8096},
      {"native left", StorageOrder::Native(NativeKernelOrder::Left), 1000, 4011},
      {"native transposed right", StorageOrder::Native(NativeKernelOrder::TransposedRight), 1000,
       3011},
      {"other block shape is indexed", StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), 1000,
       10011},
      {"transposed block-major is indexed",
       StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)), 1000, 10011},
      {"native output is indexed", StorageOrder::Native(NativeKernelOrder::Output), 10, 111},
  };
  for (const PackCase& c : cases) {
    // The price must follow the count passed in, not the 4096 elements of this shape.
    const TensorType tensor({64, 64}, Precision::F16, ordered(c.order));
    EXPECT_EQ(row_major_pack_cycles(tensor, c.elements), c.cycles) << c.name;
  }
}

}  // namespace
}  // namespace vyx::codegen::cost
