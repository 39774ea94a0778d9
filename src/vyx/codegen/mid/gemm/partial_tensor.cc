#include "vyx/codegen/mid/gemm/partial_tensor.h"

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/support/checked.h"

namespace vyx::codegen::mid::gemm {

namespace {

// The first axis tiling whose axis names dimension `index` of a tensor of rank `rank`; tilings
// on axes that do not resolve (such as Linear) are passed over.
template <class Tilings>
auto first_tiling_of(Tilings& tilings, uint64_t index, uint64_t rank) -> decltype(&tilings[0]) {
  for (auto& tiling : tilings) {
    const auto resolved = tiling.axis.resolve(rank);
    if (resolved.has_value() && *resolved == index)
      return &tiling;
  }
  return nullptr;
}

// The result-grid layout the partial sums start from: a left-operand result layout when the
// product is stored in the kernel's left order, else the plain output grid.
Layout base_layout(const BlockedGemmPlan& plan, const TensorType& output, const GemmGrid& grid,
                   uint16_t tiles) {
  const GemmGeometry& geometry = plan.geometry;
  const NativeKernelOrder left_order = geometry.orientation == GemmOrientation::Normal
                                           ? NativeKernelOrder::Left
                                           : NativeKernelOrder::TransposedLeft;
  if (output.format.layout.order.is_native(left_order)) {
    return Layout::mpu_left_result_grid(geometry.orientation, geometry.block.output_columns, tiles,
                                        grid.rows, grid.columns, GridOrder::ColumnsFast);
  }
  return Layout::mpu_output_grid(geometry.orientation, geometry.block.output_columns, tiles,
                                 grid.rows, grid.columns, GridOrder::ColumnsFast);
}

// The column tiling keeps the product's column blocks; when it splits the columns exactly as
// the grid does, it keeps the product's padding as well. A product grouped per head keeps its
// groups: the grid's weights are split per group (apply_grouped_output_layout), and each partial
// holds the columns of the weights its tile multiplies.
void adopt_column_tiling(AxisTiling& base, const AxisTiling& column, uint16_t grid_columns) {
  base.block_size = column.block_size;
  base.padding_multiple = column.block_size;
  if (column.padding_groups > 1 && grid_columns % column.padding_groups == 0)
    base.padding_groups = column.padding_groups;
  if (column.partitions == grid_columns) {
    base.padding_multiple = column.padding_multiple;
    base.shard_padding_multiple = column.shard_padding_multiple;
  }
}

}  // namespace

std::optional<TensorType> parallel_partial_tensor(const BlockedGemmPlan& plan,
                                                  const TensorType& left,
                                                  const TensorType& output) {
  const auto* parallel = plan.geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (parallel == nullptr)
    return std::nullopt;
  const GemmGrid& grid = parallel->grid;
  const GemmOrientation orientation = plan.geometry.orientation;
  const uint64_t output_rank = output.shape.rank();

  const auto left_row = row_axis(orientation).resolve(left.shape.rank());
  const auto output_column = column_axis(orientation).resolve(output_rank);
  if (!left_row.has_value() || !output_column.has_value())
    return std::nullopt;
  const AxisTiling* column_tiling =
      first_tiling_of(output.format.layout.tiling.axes, *output_column, output_rank);
  const AxisTiling* row_tiling =
      first_tiling_of(left.format.layout.tiling.axes, *left_row, left.shape.rank());
  if (column_tiling == nullptr || row_tiling == nullptr)
    return std::nullopt;

  const std::optional<uint16_t> tiles = checked_mul_u16(grid.rows, grid.columns);
  if (!tiles.has_value())
    return std::nullopt;
  Layout layout = base_layout(plan, output, grid, *tiles);
  AxisTiling* base_column = first_tiling_of(layout.tiling.axes, *output_column, output_rank);
  if (base_column == nullptr)
    return std::nullopt;
  adopt_column_tiling(*base_column, *column_tiling, grid.columns);

  // The inner partitions of one output block sit between its column partitions and the next
  // row, so a row's tiles are C × I apart.
  const std::optional<uint16_t> row_stride = checked_mul_u16(grid.columns, grid.inner);
  const uint64_t partial_rank = output_rank + 1;
  const auto partial_row = row_axis(orientation).resolve(partial_rank);
  const std::optional<uint16_t> partial_tiles = checked_mul_u16(*tiles, grid.inner);
  if (!row_stride.has_value() || !partial_row.has_value() || !partial_tiles.has_value())
    return std::nullopt;
  layout.tiling.tile_count = *partial_tiles;

  AxisTiling* base_row = first_tiling_of(layout.tiling.axes, *partial_row, partial_rank);
  if (base_row == nullptr)
    return std::nullopt;
  *base_row = row_tiling->with_tile_stride(*row_stride);
  layout.tiling.axes.push_back(AxisTiling(TensorAxis::FromStart(0), grid.inner, 1, Padding::Reject)
                                   .with_tile_stride(grid.columns));

  std::vector<uint32_t> dims;
  dims.reserve(partial_rank);
  dims.push_back(grid.inner);
  dims.insert(dims.end(), output.shape.dims().begin(), output.shape.dims().end());
  TensorType partial(TensorShape(std::move(dims)), output.format.precision, std::move(layout));
  if (!partial.format.layout.resolve(partial.shape).has_value())
    return std::nullopt;
  return partial;
}

}  // namespace vyx::codegen::mid::gemm
