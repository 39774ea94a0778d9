#include "vyx/codegen/mid/gemm/parallel.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

#include "vyx/codegen/cost/parallel_reduction.h"
#include "vyx/codegen/mid/gemm/retention.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::gemm {

namespace {

constexpr std::string_view kDiagTarget = "vyx_codegen::mid::gemm";
// The matrix unit works on groups of 16 elements along the inner and the output column axes.
constexpr uint32_t kGroupWidth = 16;
// Parallel plans are derived only from seeds of this many output columns per block: every
// precision has it, and the grid's own column split replaces it anyway.
constexpr uint32_t kSeedColumnBlock = 64;

// The product as the grid enumeration sees it, in the orientation's physical order.
struct ProductGroups {
  uint32_t rows = 0;
  // The seed's tiles.
  uint16_t tiles = 0;
  uint16_t column_groups = 0;
  uint16_t inner_groups = 0;
  // The column groups when every head group's share is padded to whole lane groups.
  std::optional<uint16_t> grouped_column_groups;
};

// The seed computes every output column block on its own tile: one grid row over all tiles.
bool is_one_row_grid(const TensorTiling& output) {
  return std::ranges::any_of(output.axes, [&output](const AxisTiling& tiling) {
    return tiling.axis == TensorAxis::FromEnd(1) && tiling.partitions == output.tile_count;
  });
}

// F16 partial products of 64-column blocks on a one-row grid, with weights read directly from
// standard memory: the only seeds whose plans the grid rewrite below reproduces faithfully.
bool seed_qualifies(const OperatorPlan& seed, std::span<const TensorType> inputs) {
  const BlockedGemmPlan* gemm = output_stationary_gemm(seed);
  const OperatorRequirements& requirements = seed.requirements;
  if (gemm == nullptr || requirements.output.format.precision != Precision::F16 ||
      gemm->geometry.block.output_columns != kSeedColumnBlock)
    return false;
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2 ||
      requirements.inputs.size() < 2)
    return false;
  const OperandRequirement& weights = requirements.inputs[1];
  return is_one_row_grid(requirements.output.format.layout.tiling) &&
         weights.format.layout.memory_class == MemoryClass::Standard &&
         !weights.local_staging.stages_local();
}

// The column groups of a grouped output: every one of the g groups of the columns padded to
// whole lane groups. None without a usable grouping, in particular for a lane multiple of 0,
// which has no whole multiples, or when the padded count does not fit 16 bits or falls short of
// the plain count.
std::optional<uint16_t> grouped_column_groups(uint32_t columns, uint16_t column_groups,
                                              const std::optional<GroupedOutputLayout>& grouped) {
  if (!grouped.has_value() || grouped->groups == 0 || grouped->physical_lane_multiple == 0 ||
      columns % grouped->groups != 0)
    return std::nullopt;
  const uint64_t per_group =
      div_ceil<uint64_t>(columns / grouped->groups, grouped->physical_lane_multiple);
  const std::optional<uint16_t> padded =
      checked_narrow_u16(saturating_mul(grouped->groups, per_group));
  if (!padded.has_value() || *padded < column_groups)
    return std::nullopt;
  return padded;
}

std::optional<ProductGroups> qualifying_product(const OperatorPlan& seed,
                                                std::span<const TensorType> inputs,
                                                GemmOrientation orientation,
                                                const std::optional<GroupedOutputLayout>& grouped) {
  if (!seed_qualifies(seed, inputs))
    return std::nullopt;
  const TensorShape& left = inputs[0].shape;
  const TensorShape& right = inputs[1].shape;
  const uint32_t inner = left[left.rank() - 1];
  const auto [rows, columns] =
      physical_order(orientation, std::pair{left[left.rank() - 2], right[right.rank() - 1]});
  const std::optional<uint16_t> column_groups = checked_narrow_u16(div_ceil(columns, kGroupWidth));
  const std::optional<uint16_t> inner_groups = checked_narrow_u16(div_ceil(inner, kGroupWidth));
  if (!column_groups.has_value() || !inner_groups.has_value())
    return std::nullopt;
  return ProductGroups{
      .rows = rows,
      .tiles = seed.requirements.output.format.layout.tiling.tile_count,
      .column_groups = *column_groups,
      .inner_groups = *inner_groups,
      .grouped_column_groups = grouped_column_groups(columns, *column_groups, grouped),
  };
}

// How the columns of a grid are counted: plain, or padded per head group.
struct ColumnOption {
  uint16_t physical_column_groups = 0;
  bool grouped = false;
};

// The column options of c column partitions, the plain one first.
std::vector<ColumnOption> column_options(const ProductGroups& product, uint32_t columns,
                                         const std::optional<GroupedOutputLayout>& grouped) {
  std::vector<ColumnOption> options;
  if (columns <= product.column_groups)
    options.push_back({product.column_groups, false});
  if (grouped.has_value() && product.grouped_column_groups.has_value() &&
      columns % grouped->groups == 0)
    options.push_back({*product.grouped_column_groups, true});
  return options;
}

// Whether `partitions` shares of `groups`, each of the rounded-up share, leave the last
// partition nothing: an inner partition of nothing has no partial sum for lowering to reduce.
bool last_partition_empty(uint32_t partitions, uint32_t groups) {
  const uint32_t share = div_ceil<uint32_t>(groups, partitions);
  return (partitions - 1) * share >= groups;
}

// The proxy-priced grid of i inner and c column partitions under one column option; none when
// it leaves more than half of the tiles idle, gives its last inner partition nothing, cannot be
// priced or does not fit a tile.
std::optional<ParallelGridCandidate> admissible_grid(const ProductGroups& product, uint32_t inner,
                                                     uint32_t columns, const ColumnOption& option,
                                                     std::span<const TensorType> inputs,
                                                     target::HardwareTarget target,
                                                     GemmOrientation orientation) {
  const uint16_t rows = std::min(saturating_narrow_u16(product.tiles / inner / columns),
                                 saturating_narrow_u16(product.rows));
  const GemmGrid grid{rows, static_cast<uint16_t>(columns), static_cast<uint16_t>(inner)};
  if (grid.tile_count() < div_ceil<uint32_t>(product.tiles, 2))
    return std::nullopt;
  // A column partition left nothing only idles its tiles; whether every partition reads its
  // weights from one shard is for plan validation, which sees the weights' storage.
  if (last_partition_empty(inner, product.inner_groups))
    return std::nullopt;
  const uint32_t local_columns = div_ceil<uint32_t>(option.physical_column_groups, columns);
  const uint32_t local_inner = div_ceil<uint32_t>(product.inner_groups, inner);
  const GemmBlockShape proxy{saturating_mul_u32(local_inner, kGroupWidth),
                             saturating_mul_u32(local_columns, kGroupWidth)};
  // Qualifying seeds write F16 products.
  const std::optional<PlanMetrics<MemoryPeaks>> metrics =
      cost::parallel_reduction::parallel_reduction_preselection_metrics(
          target, proxy, grid, orientation, inputs, Precision::F16);
  if (!metrics.has_value() || !metrics->memory.fits(target.memory_constraints()))
    return std::nullopt;
  return ParallelGridCandidate{*metrics, grid, option.physical_column_groups, option.grouped};
}

std::vector<ParallelGridCandidate> enumerate_grids(
    const ProductGroups& product, std::span<const TensorType> inputs, target::HardwareTarget target,
    GemmOrientation orientation, const std::optional<GroupedOutputLayout>& grouped) {
  std::vector<ParallelGridCandidate> grids;
  const uint32_t max_inner = std::min<uint32_t>(product.inner_groups, product.tiles);
  for (uint32_t inner = 2; inner <= max_inner; ++inner) {
    const uint32_t max_columns = std::min<uint32_t>(
        product.grouped_column_groups.value_or(product.column_groups), product.tiles / inner);
    for (uint32_t columns = 1; columns <= max_columns; ++columns) {
      for (const ColumnOption& option : column_options(product, columns, grouped)) {
        std::optional<ParallelGridCandidate> grid =
            admissible_grid(product, inner, columns, option, inputs, target, orientation);
        if (grid.has_value())
          grids.push_back(std::move(*grid));
      }
    }
  }
  return grids;
}

// With a constraint, the grids it pins in this orientation; otherwise the Pareto-optimal grids
// of every (inner partitions, grouping) class, cheapest first.
std::vector<ParallelGridCandidate> prune_grids(std::vector<ParallelGridCandidate> grids,
                                               const std::optional<GemmPlanConstraint>& constraint,
                                               GemmOrientation orientation) {
  if (constraint.has_value()) {
    const auto* pinned = constraint->geometry.distribution.get_if<GemmDistribution::Parallel>();
    if (pinned == nullptr || constraint->geometry.orientation != orientation)
      return {};
    std::erase_if(grids,
                  [pinned](const ParallelGridCandidate& g) { return g.grid != pinned->grid; });
    return grids;
  }
  std::vector<ParallelGridCandidate> frontier =
      pareto_frontier(
          std::move(grids),
          [](const ParallelGridCandidate& g) { return std::pair(g.grid.inner, g.grouped); },
          [](const ParallelGridCandidate& g) -> const PlanMetrics<MemoryPeaks>& {
            return g.metrics;
          })
          .first;
  std::ranges::stable_sort(frontier, {}, [](const ParallelGridCandidate& g) {
    return std::tuple(g.metrics.cost.cycles, g.metrics.cost.exchange_cycles, g.metrics.memory.total,
                      g.grid, g.grouped);
  });
  return frontier;
}

bool has_padding_groups(const Layout& layout) {
  return std::ranges::any_of(layout.tiling.axes,
                             [](const AxisTiling& tiling) { return tiling.padding_groups > 1; });
}

GemmGeometry& geometry_of(OperatorPlan& plan) {
  return std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan.geometry;
}

// The block of one tile of a grid: its share of the inner groups and of the physical column
// groups, 16 wide each.
struct KernelBlock {
  uint16_t inner = 0;
  uint32_t output_columns = 0;
};

std::optional<KernelBlock> kernel_block(const ProductGroups& product,
                                        const ParallelGridCandidate& candidate) {
  const std::optional<uint16_t> inner = checked_narrow_u16(
      uint64_t{div_ceil<uint32_t>(product.inner_groups, candidate.grid.inner)} * kGroupWidth);
  if (!inner.has_value())
    return std::nullopt;
  const uint32_t local_columns =
      div_ceil<uint32_t>(candidate.physical_column_groups, candidate.grid.columns);
  return KernelBlock{*inner, saturating_mul_u32(local_columns, kGroupWidth)};
}

// The physical left operand: its share of rows and inner blocks, fetched per dispatch.
OperandRequirement parallel_left_operand(OperandRequirement left, GemmOrientation orientation,
                                         const GemmGrid& grid, const KernelBlock& block) {
  left.format.layout = Layout::mpu_left_parallel_grid(orientation, block.inner, grid.tile_count(),
                                                      grid.rows, grid.columns, grid.inner);
  left.materialization = OperandMaterialization::DispatchSlices;
  return left;
}

// The physical right operand, block-major over the column and inner partitions and read in
// place from `memory`. Swapped, it is the product's left input: replicated over the grid rows
// and fetched whole; the Normal weights keep the seed's materialization.
OperandRequirement parallel_right_operand(OperandRequirement right, GemmOrientation orientation,
                                          const GemmGrid& grid, const KernelBlock& block,
                                          MemoryClass memory) {
  const bool swapped = orientation == GemmOrientation::Swapped;
  right.format.layout = Layout::block_major_matrix_storage(
      orientation, block.inner, block.output_columns, grid.columns, grid.inner,
      swapped ? grid.rows : uint16_t{1}, memory);
  balance_parallel_gemm_columns(right.format.layout, column_axis(orientation));
  if (swapped)
    right.materialization = OperandMaterialization::Complete;
  right.local_staging = LocalOperandStaging::Direct{memory};
  return right;
}

// The kernel of the grid: weights loaded as `memory` stores them, blocks of the grid's share.
void set_parallel_kernel(OperatorPlan& plan, GemmOrientation orientation, const GemmGrid& grid,
                         const KernelBlock& block, MemoryClass memory) {
  BlockedGemmPlan& gemm = std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan;
  gemm.kernel.weights =
      memory == MemoryClass::Interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
  gemm.geometry = GemmGeometry{.block = {block.inner, block.output_columns},
                               .orientation = orientation,
                               .result = {grid.rows, grid.columns},
                               .order = GridOrder::ColumnsFast,
                               .distribution = GemmDistribution::Parallel{grid}};
}

// The seed rewritten onto the grid with weights in `memory`: both operands in their parallel
// layouts, in the orientation's input order. The output keeps the seed's layout; every variant
// sets its own result grid (with_result_grid).
OperatorPlan distributed_plan(const OperatorPlan& seed, GemmOrientation orientation,
                              const GemmGrid& grid, const KernelBlock& block, MemoryClass memory) {
  OperatorPlan plan = seed;
  OperatorRequirements& requirements = plan.requirements;
  auto [first, second] = physical_order(
      orientation,
      std::pair{parallel_left_operand(requirements.inputs[physical_left_input(orientation)],
                                      orientation, grid, block),
                parallel_right_operand(requirements.inputs[physical_right_input(orientation)],
                                       orientation, grid, block, memory)});
  requirements.inputs = {std::move(first), std::move(second)};
  // The kernel writes its output while it reads the physical left operand.
  if (orientation == GemmOrientation::Swapped) {
    requirements.memory_space = MemorySpaceRequirements{}.with_distinct_elements(
        MemoryOperand::Output{}, MemoryOperand::Input{1});
  }
  set_parallel_kernel(plan, orientation, grid, block, memory);
  return plan;
}

// Result grids (rows, columns) per compute-grid cell: always the grid itself; when a spread
// result helps its consumer, also one result partition per inner partition along the rows, or
// else along the columns, when the product has enough rows (columns) to give each one.
std::vector<std::pair<uint16_t, uint16_t>> result_grid_options(const ProductGroups& product,
                                                               const GemmGrid& grid,
                                                               bool distributed_result_is_useful) {
  VYX_ASSERT(grid.rows != 0 && grid.columns != 0, "admissible grids use every axis");
  std::vector<std::pair<uint16_t, uint16_t>> options = {{1, 1}};
  if (!distributed_result_is_useful)
    return options;
  if (product.rows / grid.rows >= grid.inner)
    options.emplace_back(grid.inner, 1);
  else if (product.column_groups / grid.columns >= grid.inner)
    options.emplace_back(1, grid.inner);
  return options;
}

// The plan with its result spread over (rows × a) × (columns × b) partitions in `order`; a
// result split finer than the compute columns takes single 16-wide column blocks.
OperatorPlan with_result_grid(OperatorPlan plan, GemmOrientation orientation,
                              const KernelBlock& block, uint16_t result_rows,
                              uint16_t result_columns, bool split_columns, GridOrder order) {
  GemmGeometry& geometry = geometry_of(plan);
  geometry.result = {result_rows, result_columns};
  geometry.order = order;
  Layout& output = plan.requirements.output.format.layout;
  output = Layout::mpu_left_result_grid(
      orientation, split_columns ? kGroupWidth : block.output_columns,
      saturating_mul_u16(result_rows, result_columns), result_rows, result_columns, order);
  balance_parallel_gemm_columns(output, column_axis(orientation));
  return plan;
}

std::vector<OperatorPlan> result_grid_variants(const OperatorPlan& plan,
                                               const ProductGroups& product, const GemmGrid& grid,
                                               const KernelBlock& block,
                                               GemmOrientation orientation,
                                               bool distributed_result_is_useful) {
  std::vector<OperatorPlan> variants;
  for (const auto& [a, b] : result_grid_options(product, grid, distributed_result_is_useful)) {
    const uint16_t rows = saturating_mul_u16(grid.rows, a);
    const uint16_t columns = saturating_mul_u16(grid.columns, b);
    variants.push_back(
        with_result_grid(plan, orientation, block, rows, columns, b > 1, GridOrder::ColumnsFast));
    // Rows-fast differs from columns-fast only on an undistributed grid of several rows and
    // columns.
    if (a == 1 && b == 1 && rows > 1 && columns > 1)
      variants.push_back(
          with_result_grid(plan, orientation, block, rows, columns, false, GridOrder::RowsFast));
  }
  return variants;
}

// Pads the rows of the physical left operand and of the result to whole exchange words; false
// when the result has more row partitions than half the rows, which leaves partitions with a
// single row or none.
bool pad_result_rows(OperatorPlan& plan, const ProductGroups& product, const GemmGrid& grid,
                     GemmOrientation orientation) {
  const TensorAxis rows = row_axis(orientation);
  OperatorRequirements& requirements = plan.requirements;
  const AxisTiling* output_rows = requirements.output.format.layout.tiling.first_axis_tiling(rows);
  const uint16_t partitions = output_rows != nullptr ? output_rows->partitions : grid.rows;
  if (partitions > div_ceil<uint32_t>(product.rows, 2))
    return false;
  pad_axis_to_f16_exchange_word(requirements.inputs[physical_left_input(orientation)].format.layout,
                                rows);
  pad_axis_to_f16_exchange_word(requirements.output.format.layout, rows);
  return true;
}

// How the kernel may read the physical right operand: in place from interleaved memory, or,
// when swapped (the operand is then the product's left input, replicated over the grid rows),
// also from a local interleaved copy.
std::vector<LocalOperandStaging> right_operand_stagings(GemmOrientation orientation) {
  if (orientation == GemmOrientation::Normal)
    return {LocalOperandStaging::Direct{MemoryClass::Interleaved}};
  return {LocalOperandStaging::Direct{MemoryClass::Interleaved},
          LocalOperandStaging::Staged{MemoryClass::Interleaved}};
}

// Appends every plan of one surviving grid, each with both reduction stagings.
void append_grid_variants(const OperatorPlan& seed, const ProductGroups& product,
                          const ParallelGridCandidate& candidate, GemmOrientation orientation,
                          const PipelineConfig& config, bool distributed_result_is_useful,
                          const std::optional<GroupedOutputLayout>& grouped_output,
                          std::vector<ParallelGemmVariant>& variants) {
  const std::optional<KernelBlock> block = kernel_block(product, candidate);
  if (!block.has_value())
    return;
  const GemmGrid& grid = candidate.grid;
  for (const MemoryClass memory : config.search_domain.weight_memory_classes) {
    const OperatorPlan plan = distributed_plan(seed, orientation, grid, *block, memory);
    for (OperatorPlan& variant : result_grid_variants(plan, product, grid, *block, orientation,
                                                      distributed_result_is_useful)) {
      if (!pad_result_rows(variant, product, grid, orientation))
        continue;
      if (candidate.grouped &&
          (!grouped_output.has_value() || !apply_grouped_output_layout(variant, *grouped_output)))
        continue;
      for (const LocalOperandStaging& staging : right_operand_stagings(orientation)) {
        OperatorPlan staged = variant;
        staged.requirements.inputs[physical_right_input(orientation)].local_staging = staging;
        variants.push_back({staged, ReductionStaging::Complete});
        variants.push_back({std::move(staged), ReductionStaging::Streamed});
      }
    }
  }
}

std::size_t count_grouped(std::span<const ParallelGemmVariant> variants) {
  return static_cast<std::size_t>(std::ranges::count_if(variants, [](const ParallelGemmVariant& v) {
    return has_padding_groups(v.compute.requirements.output.format.layout);
  }));
}

std::size_t count_grouped(std::span<const OperatorCandidate> candidates) {
  return static_cast<std::size_t>(std::ranges::count_if(candidates, [](const OperatorCandidate& c) {
    return has_padding_groups(c.compute().requirements.output.format.layout);
  }));
}

// The variants a constraint pins, or precise retention's ranked selection of them.
std::vector<OperatorCandidate> retain_variants(
    std::vector<ParallelGemmVariant> variants, std::span<const TensorType> inputs,
    const TensorShape& output, const PipelineConfig& config, const cost::CostModel& costs,
    const std::optional<GemmPlanConstraint>& constraint) {
  if (!constraint.has_value()) {
    return retain_precise_gemm_plans(std::move(variants), inputs, output, costs,
                                     std::max<std::size_t>(config.planning_beam_width, 1));
  }
  std::vector<OperatorCandidate> pinned;
  for (ParallelGemmVariant& variant : variants) {
    OperatorCandidate candidate(std::move(variant));
    if (gemm_plan_matches(*constraint, candidate, candidate.compute().requirements.inputs))
      pinned.push_back(std::move(candidate));
  }
  return pinned;
}

}  // namespace

void debug_write(DebugOut& out, const GroupedOutputLayout& layout) {
  DebugRecord(out, "GroupedOutputLayout")
      .field("groups", layout.groups)
      .field("physical_lane_multiple", layout.physical_lane_multiple);
}

std::vector<OperatorCandidate> parallel_reduction_plans(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const PipelineConfig& config, const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output) {
  std::vector<OperatorCandidate> candidates;
  for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
    std::ranges::move(parallel_reduction_plans_for_orientation(
                          candidate, inputs, output, config, costs, distributed_result_is_useful,
                          constraint, grouped_output, orientation),
                      std::back_inserter(candidates));
  }
  return candidates;
}

std::vector<OperatorCandidate> parallel_reduction_plans_for_orientation(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const PipelineConfig& config, const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output, GemmOrientation orientation) {
  const std::optional<ProductGroups> product =
      qualifying_product(candidate, inputs, orientation, grouped_output);
  if (!product.has_value())
    return {};
  std::vector<ParallelGridCandidate> grids =
      enumerate_grids(*product, inputs, costs.target(), orientation, grouped_output);
  const std::size_t generated_grids = grids.size();
  grids = prune_grids(std::move(grids), constraint, orientation);

  std::vector<ParallelGemmVariant> variants;
  for (const ParallelGridCandidate& grid : grids) {
    append_grid_variants(candidate, *product, grid, orientation, config,
                         distributed_result_is_useful, grouped_output, variants);
  }
  const std::size_t generated_variants = variants.size();
  const std::size_t generated_grouped = count_grouped(variants);
  std::vector<OperatorCandidate> retained =
      retain_variants(std::move(variants), inputs, output, config, costs, constraint);

  diag::debug(kDiagTarget, "retained parallel GEMM candidates",
              diag::field("orientation", orientation),
              diag::field("generated_grids", generated_grids),
              diag::field("proxy_frontier_grids", grids.size()),
              diag::field("generated_variants", generated_variants),
              diag::field("generated_grouped_variants", generated_grouped),
              diag::field("retained_grouped_variants", count_grouped(retained)),
              diag::field("retained_variants", retained.size()));
  return retained;
}

std::vector<ParallelGridCandidate> parallel_reduction_grids(
    const OperatorPlan& candidate, std::span<const TensorType> inputs,
    target::HardwareTarget target, GemmOrientation orientation,
    const std::optional<GroupedOutputLayout>& grouped_output) {
  const std::optional<ProductGroups> product =
      qualifying_product(candidate, inputs, orientation, grouped_output);
  if (!product.has_value())
    return {};
  return enumerate_grids(*product, inputs, target, orientation, grouped_output);
}

void balance_parallel_gemm_columns(Layout& layout, TensorAxis axis) {
  AxisTiling* tiling = layout.tiling.first_axis_tiling(axis);
  if (tiling == nullptr)
    return;
  tiling->block_size = kGroupWidth;
  tiling->padding_multiple = kGroupWidth;
  tiling->padding = Padding::Zero;
}

bool apply_grouped_output_layout(OperatorPlan& plan, const GroupedOutputLayout& grouped) {
  OperatorRequirements& requirements = plan.requirements;
  if (requirements.output.format.precision != Precision::F16 || grouped.groups == 0 ||
      grouped.physical_lane_multiple == 0 || requirements.inputs.size() < 2)
    return false;
  // The weights first: a plan refused at its output keeps rewritten weights, and callers drop it.
  for (Layout* layout :
       {&requirements.inputs[1].format.layout, &requirements.output.format.layout}) {
    AxisTiling* last = layout->tiling.first_axis_tiling(TensorAxis::FromEnd(1));
    if (last == nullptr || last->partitions % grouped.groups != 0)
      return false;
    last->block_size = grouped.physical_lane_multiple;
    last->padding_multiple = grouped.physical_lane_multiple;
    last->padding_groups = grouped.groups;
    last->shard_padding_multiple = 1;
    last->padding = Padding::Zero;
  }
  return true;
}

void pad_axis_to_f16_exchange_word(Layout& layout, TensorAxis axis) {
  AxisTiling* tiling = layout.tiling.first_axis_tiling(axis);
  if (tiling == nullptr)
    return;
  // Two F16 elements fill one 32-bit word.
  const std::optional<uint32_t> block = checked_align_up(tiling->block_size, 2);
  const std::optional<uint32_t> multiple = checked_align_up(tiling->padding_multiple, 2);
  VYX_ASSERT(block.has_value() && multiple.has_value(), "even F16 padding fits 32 bits");
  tiling->block_size = *block;
  tiling->padding_multiple = *multiple;
  tiling->padding = Padding::Zero;
}

bool gemm_plan_matches(const GemmPlanConstraint& constraint, const OperatorCandidate& candidate,
                       std::span<const OperandRequirement> inputs) {
  const auto* parallel = candidate.get_if<OperatorCandidate::ParallelGemm>();
  if (parallel == nullptr)
    return false;
  const auto* blocked = parallel->compute.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr)
    return false;
  const GemmGeometry& geometry = blocked->plan.geometry;
  const std::size_t weights = physical_right_input(geometry.orientation);
  if (!geometry.distribution.is<GemmDistribution::Parallel>() || weights >= inputs.size())
    return false;
  const OperandRequirement& requirement = inputs[weights];
  return geometry == constraint.geometry && parallel->reduction == constraint.reduction &&
         requirement.format.layout.memory_class == constraint.weight_memory_class &&
         requirement.local_staging == constraint.local_weight_staging;
}

}  // namespace vyx::codegen::mid::gemm
