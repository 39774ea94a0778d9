// Randomized checks of the storage and traffic estimates of matrix products.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost::resources::tests {

// A one-tile output-stationary blocked GEMM with 64 x 64 blocks.
OperatorDispatch output_stationary_dispatch() {
  // A serial baseline: the 1 x 1 result grid matches the output-stationary distribution, and
  // parallel_reduction_dispatch replaces both while keeping the kernel, orientation and block
  // sizes set here.
  return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = GemmOptions{},
      .kernel = GemmKernelFamily{.accumulate = AccumulationPrecision::F16,
                                 .weights = GemmWeightLoad::Standard},
      .geometry =
          GemmGeometry{
              .block = GemmBlockShape{.inner = 64, .output_columns = 64},
              .orientation = GemmOrientation::Normal,
              .result = GemmResultGrid{.rows = 1, .columns = 1},
              .order = GridOrder::ColumnsFast,
              .distribution = GemmDistribution::OutputStationary{},
          },
  }};
}

// The output-stationary dispatch on a rows x columns result grid with the reduction split into
// inner partitions.
OperatorDispatch parallel_reduction_dispatch(uint16_t row_partitions, uint16_t column_partitions,
                                             uint16_t inner_partitions) {
  OperatorDispatch dispatch = output_stationary_dispatch();
  // The pointer refers into the local dispatch, so the edits below change the value that is
  // returned.
  auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  VYX_ASSERT(gemm != nullptr, "internal error: entered unreachable code");
  GemmGeometry& geometry = gemm->plan.geometry;
  // The result grid and the parallel grid must carry the same rows and columns; only the parallel
  // grid also knows the inner split.
  geometry.result = GemmResultGrid{.rows = row_partitions, .columns = column_partitions};
  geometry.distribution = GemmDistribution::Parallel{
      GemmGrid{.rows = row_partitions, .columns = column_partitions, .inner = inner_partitions}};
  return dispatch;
}

// Brackets the average from both sides: spread over all tiles it must cover the physical bytes,
// and it may not exceed the largest shard.
VYX_CHECK(randomized_average_shard_storage_covers_spatial_work) {
  Rng random(0x7370617469616C77);  // "spatialw"
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // Powers of two from 1 to 16 on each axis, so the tile count is at most 256 and the narrowing
    // cast below loses nothing.
    const auto row_partitions = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 4));
    const auto column_partitions = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 4));
    const auto tiles = static_cast<uint16_t>(row_partitions * column_partitions);
    // Both extents are multiples of their partition counts. With 2 column partitions and a factor
    // of 3, 384 columns give each partition 192, which is three whole 64-column blocks of the
    // layout below.
    const uint32_t rows = row_partitions * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = column_partitions * 64 * random.inclusive<uint32_t>(1, 4);

    const TensorShape shape{rows, columns};
    const Layout layout =
        Layout::mpu_output_grid(GemmOrientation::Normal, 64, tiles, row_partitions,
                                column_partitions, GridOrder::ColumnsFast);
    const TensorType tensor(shape, Precision::F16, layout);
    const uint64_t bytes = saturating_mul(physical_elements(shape, layout), Precision::F16.bytes());
    const uint64_t average = average_shard_bytes(tensor);

    // Holds because the average is rounded up: 10 bytes on 4 tiles average to 3, and 12 covers 10,
    // while rounding down to 2 would cover only 8.
    ASSERT_GE(saturating_mul(average, tiles), bytes) << fmt::format("case {}", case_index);
    // Rounding up cannot break this bound, since the largest shard is a whole number no smaller
    // than the exact mean.
    ASSERT_LE(average, maximum_shard_bytes(tensor)) << fmt::format("case {}", case_index);
  }
}

VYX_CHECK(randomized_parallel_gemm_traffic_tracks_replica_shortfalls) {
  Rng random(0x7265706C69636173);  // "replicas"
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // Every count is at least 2, so a single copy of the right operand always falls short of the
    // one copy per row partition that the product needs.
    const auto row_partitions = random.inclusive<uint16_t>(2, 5);
    const auto column_partitions = random.inclusive<uint16_t>(2, 5);
    const auto inner_partitions = random.inclusive<uint16_t>(2, 5);
    const auto tiles = static_cast<uint16_t>(row_partitions * column_partitions * inner_partitions);
    const auto inner_block = static_cast<uint16_t>(16 * random.inclusive<uint16_t>(1, 4));
    const uint32_t column_block = 16 * random.inclusive<uint32_t>(1, 4);
    const uint32_t rows = row_partitions * random.inclusive<uint32_t>(1, 8);
    // Each inner partition gets exactly one inner block and each column partition one column
    // block, for example 3 partitions of 32 make an inner extent of 96.
    const uint32_t inner = uint32_t{inner_partitions} * inner_block;
    const uint32_t columns = column_partitions * column_block;

    // The left operand is already laid out for the full grid, so it should add no traffic in
    // either case below.
    const TensorType left(
        {1, rows, inner}, Precision::F16,
        Layout::mpu_left_parallel_grid(GemmOrientation::Normal, inner_block, tiles, row_partitions,
                                       column_partitions, inner_partitions));
    // Only the number of copies differs between the two right operands compared here.
    const auto right = [&](uint16_t copies) {
      return TensorType({1, inner, columns}, Precision::F16,
                        Layout::block_major_matrix_storage(
                            GemmOrientation::Normal, inner_block, column_block, column_partitions,
                            inner_partitions, copies, MemoryClass::Standard));
    };
    const OperatorDispatch dispatch =
        parallel_reduction_dispatch(row_partitions, column_partitions, inner_partitions);

    // One copy of the right operand per row partition needs no exchange.
    const std::vector<TensorType> replicated = {left, right(row_partitions)};
    const auto replicated_traffic = parallel_gemm_endpoint_traffic(dispatch, replicated);
    // A missing result is a failure here, distinct from traffic that was worked out and is empty;
    // the first test also guards the dereference.
    ASSERT_TRUE(replicated_traffic.has_value() && replicated_traffic->is_empty())
        << fmt::format("case {}", case_index);

    const TensorType single_right = right(1);
    const uint64_t shard = maximum_shard_bytes(single_right);
    // The expected ratio of the heaviest outgoing load to one shard: 2, or 1 if the operand lies
    // on a single tile. It does not grow with the row partitions.
    const uint64_t senders = std::min<uint64_t>(single_right.format.layout.tiling.tile_count, 2);
    const std::vector<TensorType> single = {left, single_right};
    const auto traffic = parallel_gemm_endpoint_traffic(dispatch, single);
    ASSERT_TRUE(traffic.has_value()) << fmt::format("case {}", case_index);
    // Equality rather than a bound, so counting a shard twice or adding left traffic would show.
    // With a shard of 3072 bytes and a factor of 2, the heaviest loads are 3072 bytes in and 6144
    // out.
    ASSERT_EQ(traffic->maximum_incoming_bytes(), shard) << fmt::format("case {}", case_index);
    ASSERT_EQ(traffic->maximum_outgoing_bytes(), saturating_mul(shard, senders))
        << fmt::format("case {}", case_index);
  }
}

}  // namespace vyx::codegen::cost::resources::tests
