#include "vyx/codegen/mid/gemm/seeds.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <utility>

namespace vyx::codegen::mid::gemm {

namespace {

// Operand requirements of the matrix-unit kernels are aligned to 32 bytes.
constexpr uint32_t kOperandAlignment = 32;
// Seeds block the inner axis in 64 elements; 64 is also the one column block every precision
// has, below which a block needs interleaved weights.
constexpr uint32_t kSeedBlock = 64;

constexpr std::array<uint32_t, 1> kCommonColumnBlocks = {64};
constexpr std::array<uint32_t, 3> kF16ColumnBlocks = {64, 128, 32};

// One way to run a grid: the multiply precision, the left operand's access tail and where the
// weights live.
struct PlacementOption {
  Precision precision;
  uint32_t left_tail = 0;
  MpuWeightPlacement weights;
};

// The geometry every seed of an R × C grid starts from; each seed sets its own column block.
GemmGeometry seed_geometry(uint16_t rows, uint16_t columns) {
  return GemmGeometry{.block = {.inner = kSeedBlock, .output_columns = kSeedBlock},
                      .orientation = GemmOrientation::Normal,
                      .result = {.rows = rows, .columns = columns},
                      .order = GridOrder::ColumnsFast,
                      .distribution = GemmDistribution::OutputStationary{}};
}

// The resident or sharded options of every permitted precision and weight memory class, in
// domain order; a precision without a left access tail has no seeds.
void append_domain_options(const PlannerSearchDomain& domain, uint16_t inner_partitions,
                           std::vector<PlacementOption>& options) {
  for (const Precision& precision : domain.precisions(OperatorClass::Gemm)) {
    const std::optional<uint32_t> tail = gemm_left_access_tail(precision);
    if (!tail.has_value())
      continue;
    for (const MemoryClass memory_class : domain.weight_memory_classes) {
      if (gemm_supports_weight_memory(precision, memory_class))
        options.push_back({precision, *tail, {inner_partitions, memory_class}});
    }
  }
}

std::vector<PlacementOption> placement_options(const PlannerSearchDomain& domain, uint16_t rows) {
  std::vector<PlacementOption> options;
  append_domain_options(domain, 1, options);
  if (rows > 1)
    append_domain_options(domain, rows, options);
  // Tall even grids also try F16 weights split in two halves of the inner axis in interleaved
  // memory, whatever the domain's own sharded options are.
  if (rows > 2 && rows % 2 == 0 && domain.permits_precision(OperatorClass::Gemm, Precision::F16) &&
      domain.permits_weight_memory(MemoryClass::Interleaved)) {
    options.push_back({Precision::F16, *gemm_left_access_tail(Precision::F16),
                       MpuWeightPlacement::sharded(2, MemoryClass::Interleaved)});
  }
  return options;
}

// Column blocks narrower than the common block need weights resident in interleaved memory.
bool column_block_applies(uint32_t block, const MpuWeightPlacement& weights) {
  return block >= kSeedBlock || weights == MpuWeightPlacement::resident(MemoryClass::Interleaved);
}

// A single-column grid with resident standard weights also stores wide column blocks as blocks
// of the common width.
bool adds_common_storage_block(uint16_t columns, uint32_t block,
                               const MpuWeightPlacement& weights) {
  return columns == 1 && block > kSeedBlock &&
         weights == MpuWeightPlacement::resident(MemoryClass::Standard);
}

// Appends the seeds of one R × C grid that are not already among them. Plans of different grids
// differ in their result grid, so duplicates can only occur within one grid.
void append_grid_seeds(const GemmOptions& gemm_options, const PlannerSearchDomain& domain,
                       uint16_t rows, uint16_t columns, std::vector<OperatorPlan>& seeds) {
  std::vector<OperatorPlan> grid_seeds;
  const auto add = [&grid_seeds](OperatorPlan plan) {
    if (std::ranges::find(grid_seeds, plan) == grid_seeds.end())
      grid_seeds.push_back(std::move(plan));
  };
  for (const PlacementOption& option : placement_options(domain, rows)) {
    for (const uint32_t block : mpu_output_column_blocks(option.precision)) {
      if (!column_block_applies(block, option.weights))
        continue;
      GemmGeometry geometry = seed_geometry(rows, columns);
      geometry.block.output_columns = block;
      add(mpu_grid_gemm_plan(gemm_options, option.precision, option.left_tail, geometry, block,
                             option.weights));
      if (adds_common_storage_block(columns, block, option.weights)) {
        add(mpu_grid_gemm_plan(gemm_options, option.precision, option.left_tail, geometry,
                               kSeedBlock, option.weights));
      }
    }
  }
  std::ranges::move(grid_seeds, std::back_inserter(seeds));
}

// The inner block as a 16-bit layout block; 0, which no layout resolves, when it does not fit.
uint16_t layout_inner_block(const GemmGeometry& geometry) {
  const uint32_t inner = geometry.block.inner;
  return inner > std::numeric_limits<uint16_t>::max() ? 0 : static_cast<uint16_t>(inner);
}

Layout weight_layout(uint16_t inner_block, uint32_t storage_column_block,
                     const GemmGeometry& geometry, const MpuWeightPlacement& weights) {
  const GemmResultGrid& grid = geometry.result;
  if (weights == MpuWeightPlacement::resident(MemoryClass::Standard)) {
    return Layout::block_major_matrix_grid(inner_block, storage_column_block, grid.tile_count(),
                                           grid.rows, grid.columns, geometry.order);
  }
  // Every `inner_partitions` grid rows hold one whole copy of the weights. A placement of no
  // inner partition gets no copy (and a tile count of 0, which no shape resolves, so the plan is
  // never supported) rather than a division by zero.
  const uint16_t copies = weights.inner_partitions == 0
                              ? uint16_t{0}
                              : static_cast<uint16_t>(grid.rows / weights.inner_partitions);
  return Layout::block_major_matrix_storage(GemmOrientation::Normal, inner_block,
                                            storage_column_block, grid.columns,
                                            weights.inner_partitions, copies, weights.memory_class);
}

// Split F16 weights are read from interleaved memory wherever they are stored.
LocalOperandStaging weight_staging(const Precision& precision, const MpuWeightPlacement& weights) {
  if (precision.kind() == Precision::Kind::F16 && weights.inner_partitions > 1)
    return LocalOperandStaging::Direct{MemoryClass::Interleaved};
  return LocalOperandStaging::Direct{weights.memory_class};
}

Layout output_layout(const Precision& precision, uint32_t storage_column_block,
                     const GemmGeometry& geometry) {
  const GemmResultGrid& grid = geometry.result;
  if (precision.kind() == Precision::Kind::F16) {
    return Layout::mpu_left_result_grid(GemmOrientation::Normal, storage_column_block,
                                        grid.tile_count(), grid.rows, grid.columns, geometry.order);
  }
  return Layout::mpu_output_grid(GemmOrientation::Normal, storage_column_block, grid.tile_count(),
                                 grid.rows, grid.columns, geometry.order);
}

}  // namespace

MpuWeightPlacement MpuWeightPlacement::resident(MemoryClass memory_class) {
  return MpuWeightPlacement{1, memory_class};
}

MpuWeightPlacement MpuWeightPlacement::sharded(uint16_t partitions, MemoryClass memory_class) {
  return MpuWeightPlacement{partitions, memory_class};
}

AccumulationPrecision gemm_accumulation_precision(const Precision& multiply) {
  return multiply.kind() == Precision::Kind::F32 ? AccumulationPrecision::F32
                                                 : AccumulationPrecision::F16;
}

std::optional<uint32_t> gemm_left_access_tail(const Precision& precision) {
  switch (precision.kind()) {
    case Precision::Kind::F8E4M3:
      return std::nullopt;
    case Precision::Kind::F16:
      return 16;
    case Precision::Kind::F32:
      return 32;
  }
  return std::nullopt;
}

std::span<const uint32_t> mpu_output_column_blocks(const Precision& precision) {
  if (precision.kind() == Precision::Kind::F16)
    return kF16ColumnBlocks;
  return kCommonColumnBlocks;
}

bool gemm_supports_weight_memory(const Precision& precision, MemoryClass memory_class) {
  switch (precision.kind()) {
    case Precision::Kind::F8E4M3:
      return false;
    case Precision::Kind::F16:
      return true;
    case Precision::Kind::F32:
      return memory_class == MemoryClass::Standard;
  }
  return false;
}

OperatorDispatch blocked_gemm_dispatch(const GemmOptions& options, const Precision& multiply,
                                       const GemmGeometry& geometry) {
  return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = options,
      .kernel = {.accumulate = gemm_accumulation_precision(multiply),
                 .weights = GemmWeightLoad::Standard},
      .geometry = geometry,
  }};
}

OperatorPlan mpu_grid_gemm_plan(const GemmOptions& options, const Precision& precision,
                                uint32_t left_tail, const GemmGeometry& geometry,
                                uint32_t storage_column_block, const MpuWeightPlacement& weights) {
  const uint16_t inner_block = layout_inner_block(geometry);
  const GemmResultGrid& grid = geometry.result;

  const TensorFormat left{
      precision, Layout::mpu_left_grid(inner_block, grid.tile_count(), grid.rows, grid.columns,
                                       geometry.order)};
  const TensorFormat right{precision,
                           weight_layout(inner_block, storage_column_block, geometry, weights)};
  const TensorFormat output{precision, output_layout(precision, storage_column_block, geometry)};

  OperatorRequirements requirements{
      .inputs = {OperandRequirement(left, kOperandAlignment).with_access_tail(left_tail),
                 OperandRequirement(right, kOperandAlignment)
                     .with_local_staging(weight_staging(precision, weights))},
      .output = OperandRequirement(output, kOperandAlignment),
      .output_aliasing = OutputAliasing::Fresh{},
      // The kernel writes its output while it reads the left operand.
      .memory_space = MemorySpaceRequirements{}.with_distinct_elements(MemoryOperand::Output{},
                                                                       MemoryOperand::Input{0}),
  };
  return OperatorPlan{blocked_gemm_dispatch(options, precision, geometry), std::move(requirements)};
}

const BlockedGemmPlan* output_stationary_gemm(const OperatorPlan& plan) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr ||
      !blocked->plan.geometry.distribution.is<GemmDistribution::OutputStationary>())
    return nullptr;
  return &blocked->plan;
}

std::vector<OperatorPlan> gemm_seed_plans_for_tile_count(const GemmOptions& options,
                                                         uint16_t tile_count,
                                                         const PlannerSearchDomain& domain) {
  std::vector<OperatorPlan> seeds;
  for (uint16_t columns = tile_count; columns >= 1; --columns) {
    if (tile_count % columns == 0)
      append_grid_seeds(options, domain, static_cast<uint16_t>(tile_count / columns), columns,
                        seeds);
  }
  return seeds;
}

}  // namespace vyx::codegen::mid::gemm
