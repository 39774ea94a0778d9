/*
 * Checks the grid proxy against sums written out by hand, so a changed term in the formula shows
 * up as a wrong number. The tests build operands with `matrix`, price them through `preselect`,
 * and compare cycles, exchange cycles and memory peaks. Later cases vary one thing at a time: the
 * orientation, the batch, a tiny block, unreadable operands and a grid without rows.
 */
#include "vyx/codegen/cost/parallel_reduction.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen::cost::parallel_reduction {
namespace {

using target::HardwareTarget;

// The one-tile layout is only a filler: the metrics read an operand's shape and precision, not its
// tiling. F16 makes each element 2 bytes.
TensorType matrix(std::vector<uint32_t> dims, Precision precision = Precision::F16) {
  return TensorType(std::move(dims), precision, Layout::row_major(TensorTiling::replicated(1)));
}

// The output is F32, 4 bytes an element, whatever the operands are. The default block is 64 inner
// by 32 output columns, which makes 4 inner groups and 2 column groups.
std::optional<PlanMetrics<MemoryPeaks>> preselect(std::vector<TensorType> inputs,
                                                  GemmOrientation orientation, GemmGrid grid,
                                                  GemmBlockShape block = {64, 32}) {
  return parallel_reduction_preselection_metrics(HardwareTarget::Vyx21, block, grid, orientation,
                                                 inputs, Precision::F32);
}

TEST(ParallelReductionPreselectionTest, PricesOneGrid) {
  // M 64 over 2 grid rows: 32 rows per tile; 2 column groups and 4 inner groups per tile.
  const auto metrics = preselect({matrix({64, 128}), matrix({128, 256})}, GemmOrientation::Normal,
                                 GemmGrid{2, 4, 3});
  ASSERT_TRUE(metrics.has_value());
  // 2 × 4 = 8 group pairs, each with 4 cycles for every row and a setup of 160.
  const uint64_t compute = 8 * (32 * 4 + 160);
  // The last factor is the 3 inner partitions less one. The 4 grid columns appear nowhere, since
  // the formula does not read them.
  const uint64_t exchange = 8 + 32 * 4 + 32 * 2 * 2;
  EXPECT_EQ(metrics->cost, (CostEstimate{compute + exchange, exchange, {}}));
  const uint64_t left = 32 * 64 * 2;
  const uint64_t right = 32 * 64 * 2;
  const uint64_t output = 32 * 32 * 4;
  // Each tensor takes 4096 bytes, so the 12288 resident bytes stay below the 16384 of the staged
  // output and the output, which set the total.
  EXPECT_EQ(metrics->memory, (MemoryPeaks{.standard = 3 * output,
                                          .interleaved = left + right + output,
                                          .total = 4 * output}));
}

TEST(ParallelReductionPreselectionTest, BatchAndRowsFollowTheOrientation) {
  const std::vector<TensorType> inputs = {matrix({4, 64, 128}), matrix({128, 256})};
  // With one grid row, one column group and one inner group, compute = batch × M × 4 + 160.
  const GemmBlockShape block{16, 16};
  // Comes to 1024 + 160 + 65 = 1249 cycles, against 4096 + 160 + 257 = 4513 for the swapped run
  // below.
  const auto normal = preselect(inputs, GemmOrientation::Normal, GemmGrid{1, 1, 1}, block);
  const auto swapped = preselect(inputs, GemmOrientation::Swapped, GemmGrid{1, 1, 1}, block);
  ASSERT_TRUE(normal && swapped);
  // Normal: batch 4 and M 64; exchange 1 + 64 + 0.
  EXPECT_EQ(normal->cost.cycles, (4 * 64 * 4 + 160) + (1 + 64));
  // Swapped: M is the second input's last dimension (256), the batch still the first input's.
  EXPECT_EQ(swapped->cost.cycles, (4 * 256 * 4 + 160) + (1 + 256));
}

TEST(ParallelReductionPreselectionTest, BatchScalesComputeLeftAndOutputButNotRightOrExchange) {
  const GemmGrid grid{2, 1, 2};
  const auto single =
      preselect({matrix({64, 128}), matrix({128, 64})}, GemmOrientation::Normal, grid);
  const auto batched =
      preselect({matrix({3, 64, 128}), matrix({128, 64})}, GemmOrientation::Normal, grid);
  ASSERT_TRUE(single && batched);
  EXPECT_EQ(batched->cost.exchange_cycles, single->cost.exchange_cycles);
  // The right operand's bytes have no batch factor, so they are taken off both sides before the
  // rest is compared at three times the size.
  const uint64_t right = 32 * 64 * 2;
  EXPECT_EQ(batched->memory.interleaved - right, 3 * (single->memory.interleaved - right));
  EXPECT_EQ(batched->memory.standard, 3 * single->memory.standard);
  // Setup is paid per group pair and not per batch entry. Without it, compute is 8 × 32 × 4 = 1024
  // cycles for one matrix and 3072 for three.
  const uint64_t setup = 2 * 4 * 160;
  EXPECT_EQ(batched->cost.cycles - batched->cost.exchange_cycles - setup,
            3 * (single->cost.cycles - single->cost.exchange_cycles - setup));
}

TEST(ParallelReductionPreselectionTest, SmallBlocksAndOneInnerPartition) {
  // A block inner of 1 is one inner group; grid inner 1 adds no reduction exchange.
  const auto metrics = preselect({matrix({16, 16}), matrix({16, 16})}, GemmOrientation::Normal,
                                 GemmGrid{1, 1, 1}, GemmBlockShape{1, 16});
  ASSERT_TRUE(metrics.has_value());
  // One group pair plus 16 rows times one inner group; the partner term is zero.
  EXPECT_EQ(metrics->cost.exchange_cycles, 1 + 16);
}

// Covers too few and too many operands, then a rank of one on either side, since both ranks are
// checked before the operands are put in physical order.
TEST(ParallelReductionPreselectionTest, RejectsOperandsItCannotRead) {
  EXPECT_FALSE(preselect({matrix({64, 128})}, GemmOrientation::Normal, GemmGrid{1, 1, 1}));
  EXPECT_FALSE(preselect({matrix({64, 128}), matrix({128, 64}), matrix({128, 64})},
                         GemmOrientation::Normal, GemmGrid{1, 1, 1}));
  EXPECT_FALSE(
      preselect({matrix({128}), matrix({128, 64})}, GemmOrientation::Normal, GemmGrid{1, 1, 1}));
  EXPECT_FALSE(
      preselect({matrix({64, 128}), matrix({128})}, GemmOrientation::Normal, GemmGrid{1, 1, 1}));
}

TEST(ParallelReductionPreselectionTest, ZeroGridRowsCountAsOne) {
  const std::vector<TensorType> inputs = {matrix({64, 128}), matrix({128, 64})};
  // Compares the whole metrics, cycles and memory alike; both grids price all 64 rows on one tile.
  EXPECT_EQ(preselect(inputs, GemmOrientation::Normal, GemmGrid{0, 1, 2}),
            preselect(inputs, GemmOrientation::Normal, GemmGrid{1, 1, 2}));
}

}  // namespace
}  // namespace vyx::codegen::cost::parallel_reduction
