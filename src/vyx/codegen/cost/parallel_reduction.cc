/*
 * Prices one grid by arithmetic on the operand shapes, precisions and per-tile block, without
 * resolving a layout. Extents become rows per tile and 16-wide groups; those counts give the
 * cycles first, then the bytes of the three tensors on a tile. Sums and products saturate, so a
 * huge shape prices at the maximum instead of wrapping round to a cheap one.
 */
#include "vyx/codegen/cost/parallel_reduction.h"

#include "vyx/support/checked.h"

namespace vyx::codegen::cost::parallel_reduction {

namespace {

// Matrix-unit groups are 16 elements wide along the inner and the output column dimension.
constexpr uint64_t kGroupWidth = 16;
// Cycles per row and group pair of the matrix unit.
constexpr uint64_t kRowCycles = 4;

}  // namespace

std::optional<PlanMetrics<MemoryPeaks>> parallel_reduction_preselection_metrics(
    target::HardwareTarget target, GemmBlockShape block, GemmGrid grid, GemmOrientation orientation,
    std::span<const TensorType> inputs, Precision output) {
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2)
    return std::nullopt;
  const TensorShape& first = inputs[0].shape;
  // The batch comes from the first input as given, before any swap: {4, 64, 128} gives 4, and rank
  // 2 leaves it at 1.
  uint64_t batch = 1;
  for (std::size_t d = 0; d + 2 < first.rank(); ++d)
    batch = saturating_mul(batch, first[d]);

  const auto [left, right] = physical_order(orientation, std::pair{&inputs[0], &inputs[1]});
  const auto row_index = row_axis(orientation).resolve(left->shape.rank());
  if (!row_index)
    return std::nullopt;
  // A grid without rows is outside the contract; it is priced as one row partition rather than
  // dividing by zero.
  const uint64_t rows =
      div_ceil<uint64_t>(left->shape[*row_index], std::max<uint16_t>(grid.rows, 1));
  const uint64_t column_groups = div_ceil<uint64_t>(block.output_columns, kGroupWidth);
  const uint64_t inner_groups = div_ceil<uint64_t>(block.inner, kGroupWidth);
  const uint64_t block_groups = saturating_mul(column_groups, inner_groups);

  // Setup sits inside the group product, so each pair of groups pays it once whatever the batch: 8
  // pairs, 32 rows and a setup of 160 take 8 × (32 × 4 + 160) = 2304 cycles.
  const uint64_t compute = saturating_mul(
      block_groups, saturating_add(saturating_mul(saturating_mul(batch, rows), kRowCycles),
                                   target.costs().mpu_grid_search_setup_cycles));
  // The zero test keeps the unsigned subtraction from wrapping.
  const uint64_t partners = grid.inner > 0 ? uint64_t{grid.inner} - 1 : 0;
  const uint64_t exchange =
      saturating_add(saturating_add(block_groups, saturating_mul(rows, inner_groups)),
                     saturating_mul(saturating_mul(rows, column_groups), partners));

  // Widths count whole groups, so an inner extent of 1 is sized as 16 elements.
  const uint64_t left_bytes = saturating_mul(
      saturating_mul(saturating_mul(batch, rows), saturating_mul(inner_groups, kGroupWidth)),
      left->format.precision.bytes());
  const uint64_t right_bytes =
      saturating_mul(saturating_mul(saturating_mul(column_groups, kGroupWidth),
                                    saturating_mul(inner_groups, kGroupWidth)),
                     right->format.precision.bytes());
  const uint64_t output_bytes = saturating_mul(
      saturating_mul(saturating_mul(batch, rows), saturating_mul(column_groups, kGroupWidth)),
      output.bytes());
  const uint64_t resident = saturating_add(saturating_add(left_bytes, right_bytes), output_bytes);
  const uint64_t staged_output = saturating_mul(output_bytes, 3);

  PlanMetrics<MemoryPeaks> metrics;
  metrics.cost.cycles = saturating_add(compute, exchange);
  metrics.cost.exchange_cycles = exchange;
  metrics.memory.standard = staged_output;
  metrics.memory.interleaved = resident;
  // The larger of two peaks, not their sum: with 4096 bytes per tensor, 12288 resident against
  // 16384 while staging gives 16384.
  metrics.memory.total = std::max(resident, saturating_add(staged_output, output_bytes));
  return metrics;
}

}  // namespace vyx::codegen::cost::parallel_reduction
