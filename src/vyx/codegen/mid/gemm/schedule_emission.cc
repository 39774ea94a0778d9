#include "vyx/codegen/mid/gemm/schedule_emission.h"

#include <array>
#include <cstddef>
#include <utility>

#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/diag/error_lines.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid::gemm::os_schedule {

using stage::GridExpr;
using stage::Stage;
using stage::StageDomain;
using stage::StageKernel;
using stage::StageMove;
using stage::StageSlice;
using stage::StageView;
using GemmSpec = kernel::TileKernelSpec::Gemm;

GridExpr constant(uint32_t offset) {
  return GridExpr::affine(offset);
}

GridExpr varying(uint8_t axis, uint32_t offset) {
  return GridExpr::affine(offset, {{axis, 1}});
}

TensorRegion rebased_storage(const TensorRegion& storage) {
  TensorRegion region;
  region.extents.reserve(storage.size());
  for (const ShardExtent& extent : storage) {
    const std::optional<uint32_t> size = extent.physical_length();
    VYX_ASSERT(size.has_value(), "a resolved shard ends after it starts");
    region.extents.push_back(ShardExtent{extent.axis, 0, *size, *size});
  }
  return region;
}

namespace {

// The checks bound every class field, count and offset these combine.
uint32_t product(uint32_t a, uint32_t b) {
  const std::optional<uint32_t> result = checked_mul(a, b);
  VYX_ASSERT(result.has_value(), "output-stationary schedule arithmetic overflows 32 bits");
  return *result;
}

uint32_t sum(uint32_t a, uint32_t b) {
  const std::optional<uint32_t> result = checked_add(a, b);
  VYX_ASSERT(result.has_value(), "output-stationary schedule arithmetic overflows 32 bits");
  return *result;
}

// One inner block of one owner: `local_block` is its index inside the owner, `logical_inner`
// its rows of K that hold data.
struct BlockStep {
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GridExpr owner;
  GridExpr global_block;
  GridExpr local_block;
  uint32_t logical_inner = 0;
};

// The output tiles of one row run and one column class, with the rows of each kernel call.
struct OutputRun {
  uint32_t row_start = 0;
  uint32_t row_count = 0;
  uint32_t kernel_rows = 0;
  uint32_t column_start = 0;
  uint32_t column_count = 0;
};

// Right column shards source_column_start .. + source_column_count of an output column
// partition, and panels panel_start .. + panels inside each, every panel logical_columns wide.
struct Piece {
  uint32_t source_column_start = 0;
  uint32_t source_column_count = 0;
  uint32_t panel_start = 0;
  uint32_t panels = 0;
  uint32_t logical_columns = 0;
};

// The Move and Compute stages of one piece for one inner block, built from expressions over
// the schedule's axes.
class PanelEmitter {
 public:
  PanelEmitter(const ScheduleFacts& facts, const BlockStep& step, const OutputRun& run,
               const Piece& piece)
      : facts_(facts), step_(step), run_(run), piece_(piece) {}

  [[nodiscard]] LoweringResult<std::vector<Stage>> emit() const {
    const std::optional<TensorRegion> source_storage = representative_storage();
    if (!source_storage)
      return std::unexpected(LoweringError::InvalidSchedule{});
    std::vector<Stage> stages;
    if (facts_.staging) {
      LoweringResult<Stage> copy = weight_copy(*source_storage);
      if (!copy)
        return std::unexpected(std::move(copy.error()));
      stages.push_back(std::move(*copy));
    }
    LoweringResult<std::vector<StageKernel>> kernels = compute_kernels();
    if (!kernels)
      return std::unexpected(std::move(kernels.error()));
    stages.emplace_back(Stage::Compute{std::move(*kernels)});
    return stages;
  }

 private:
  [[nodiscard]] uint32_t inner_block() const { return facts_.plan.geometry.block.inner; }
  [[nodiscard]] uint32_t panel_width() const { return facts_.plan.geometry.block.output_columns; }

  // The block's first row of K in the whole left operand.
  [[nodiscard]] GridExpr inner() const {
    return step_.global_block.scaled(inner_block()).plus(local_inner());
  }
  // The block's first row of K inside the owner's weight shard.
  [[nodiscard]] GridExpr local_inner() const { return step_.local_block.scaled(inner_block()); }

  // The panel's first column inside the output tile.
  [[nodiscard]] GridExpr output_panel() const {
    const uint32_t first_panel =
        sum(product(piece_.source_column_start, facts_.source_panels), piece_.panel_start);
    return GridExpr::affine(product(first_panel, panel_width()),
                            {{kSourceColumnAxis, product(facts_.source_panels, panel_width())},
                             {kPanelAxis, panel_width()}});
  }
  // The panel's first column inside a right column shard.
  [[nodiscard]] GridExpr source_panel() const {
    return GridExpr::affine(product(piece_.panel_start, panel_width()),
                            {{kPanelAxis, panel_width()}});
  }
  // The panel's first column inside the staging buffer. The buffer holds all right shards of
  // an output column partition side by side, so with more than one each shard has its own
  // columns; otherwise the buffer is laid out like the one shard.
  [[nodiscard]] GridExpr staging_panel() const {
    if (facts_.source_columns_per_output == 1)
      return source_panel();
    const uint32_t shard_width = facts_.source_physical_columns;
    return GridExpr::affine(sum(product(piece_.source_column_start, shard_width),
                                product(piece_.panel_start, panel_width())),
                            {{kSourceColumnAxis, shard_width}, {kPanelAxis, panel_width()}});
  }

  // The row group that receives the owner's weights: owner + delta + coordinate[4], modulo the
  // owners.
  [[nodiscard]] GridExpr group(uint32_t delta) const {
    GridExpr g = step_.owner.plus(GridExpr::affine(delta, {{kGroupAxis, 1}}));
    g.modulus = facts_.inner_partitions;
    return g;
  }

  // The output tile a kernel or copy works for: the shard index of the output, of the left
  // operand and of the staging buffer. With direct weights, row group g holds rows
  // g × row_copies onwards; staged weights are read on every output tile of the run.
  [[nodiscard]] GridExpr group_shard(const GridExpr& g) const {
    const GemmResultGrid& grid = facts_.plan.geometry.result;
    if (!facts_.direct) {
      return GridExpr::affine(sum(product(run_.row_start, grid.columns), run_.column_start),
                              {{kRowAxis, grid.columns}, {kColumnAxis, 1}});
    }
    GridExpr row_group = g;
    row_group.modulus = facts_.inner_partitions;
    if (facts_.plan.geometry.order == GridOrder::ColumnsFast) {
      return row_group.scaled(product(facts_.row_copies, grid.columns))
          .plus(GridExpr::affine(run_.column_start, {{kRowAxis, grid.columns}, {kColumnAxis, 1}}));
    }
    // Only single-column grids get here (the checks refuse wider RowsFast grids), on which both
    // tile numberings agree.
    return row_group.scaled(facts_.row_copies)
        .plus(GridExpr::affine(product(run_.column_start, grid.rows),
                               {{kRowAxis, 1}, {kColumnAxis, grid.rows}}));
  }

  // The weight shard of the owner for this piece; with direct weights each output row reads
  // its own stored copy.
  [[nodiscard]] GridExpr weight_shard() const {
    std::vector<std::pair<uint8_t, uint32_t>> terms;
    if (facts_.direct)
      terms.emplace_back(kRowAxis, facts_.right_columns);
    terms.emplace_back(kColumnAxis, facts_.source_columns_per_output);
    terms.emplace_back(kSourceColumnAxis, 1);
    const uint32_t first = sum(product(run_.column_start, facts_.source_columns_per_output),
                               piece_.source_column_start);
    return step_.owner.scaled(product(facts_.stored_row_copies, facts_.right_columns))
        .plus(GridExpr::affine(first, terms));
  }

  // One inner block by one panel of the weights (or of the staging buffer).
  [[nodiscard]] std::vector<StageSlice> weight_slices(GridExpr inner_offset,
                                                      GridExpr column_offset) const {
    const auto rank = static_cast<uint16_t>(facts_.right.tensor_type.shape.rank());
    return {StageSlice{static_cast<uint16_t>(rank - 2), std::move(inner_offset),
                       step_.logical_inner, inner_block()},
            StageSlice{static_cast<uint16_t>(rank - 1), std::move(column_offset),
                       piece_.logical_columns, panel_width()}};
  }

  [[nodiscard]] std::vector<StageSlice> output_slices() const {
    const auto rank = static_cast<uint16_t>(facts_.output.tensor_type.shape.rank());
    return {StageSlice{static_cast<uint16_t>(rank - 1), output_panel(), piece_.logical_columns,
                       panel_width()}};
  }

  [[nodiscard]] StageDomain domain(std::optional<uint32_t> groups) const {
    StageDomain domain;
    if (groups)
      domain.axes.emplace_back(kGroupAxis, *groups);
    domain.axes.emplace_back(kRowAxis, run_.row_count);
    domain.axes.emplace_back(kColumnAxis, run_.column_count);
    domain.axes.emplace_back(kSourceColumnAxis, piece_.source_column_count);
    domain.axes.emplace_back(kPanelAxis, piece_.panels);
    return domain;
  }

  // Interleaved weights need the interleaved load whatever the plan's kernel says.
  [[nodiscard]] GemmWeightLoad weight_load(MemoryClass memory_class) const {
    return memory_class == MemoryClass::Interleaved ? GemmWeightLoad::Interleaved
                                                    : facts_.plan.kernel.weights;
  }

  [[nodiscard]] StageKernel gemm_kernel(std::optional<uint32_t> groups, const GridExpr& g,
                                        StageView weights, GemmWeightLoad load) const {
    const GridExpr tile = group_shard(g);
    const auto left_rank = static_cast<uint16_t>(facts_.left.tensor_type.shape.rank());
    StageView left{facts_.left.id,
                   tile,
                   {StageSlice{static_cast<uint16_t>(left_rank - 1), inner(), step_.logical_inner,
                               inner_block()}}};
    StageView output{facts_.output.id, tile, output_slices()};
    const GemmSpec spec{facts_.left.tensor_type.format.precision,
                        facts_.plan.kernel.accumulate,
                        step_.mode,
                        load,
                        inner_block(),
                        panel_width(),
                        run_.kernel_rows};
    return StageKernel{domain(groups),
                       spec,
                       {std::move(left), std::move(weights)},
                       std::move(output),
                       facts_.memory_space};
  }

  // The piece's first right shard for the owner the expression starts at, rebased; none when
  // the index lies beyond the weights' shards.
  [[nodiscard]] std::optional<TensorRegion> representative_storage() const {
    const uint64_t index =
        uint64_t{step_.owner.offset} * facts_.stored_row_copies * facts_.right_columns +
        uint64_t{run_.column_start} * facts_.source_columns_per_output + piece_.source_column_start;
    if (index >= facts_.right_shards.size())
      return std::nullopt;
    return rebased_storage(facts_.right_shards[index].extents);
  }

  // One inner block by one panel, at the origin of a rebased storage.
  [[nodiscard]] TensorRegion panel_region(const TensorRegion& storage) const {
    TensorRegion region = storage;
    const std::size_t rank = region.size();
    for (std::size_t i = 0; i < rank; ++i) {
      ShardExtent& extent = region[i];
      if (i + 2 == rank)
        extent.logical_end = extent.physical_end = inner_block();
      else if (i + 1 == rank)
        extent.logical_end = extent.physical_end = panel_width();
    }
    return region;
  }

  // The copy of the owner's block into the staging buffers: with direct weights to every other
  // row group, otherwise to every output tile of the piece.
  [[nodiscard]] LoweringResult<Stage> weight_copy(const TensorRegion& source_storage) const {
    VYX_ASSERT(facts_.staging_storage.has_value(), "a staging buffer has its storage resolved");
    const LoweringResult<TensorRegion>& destination_storage = *facts_.staging_storage;
    if (!destination_storage)
      return std::unexpected(destination_storage.error());
    const TensorRegion panel = panel_region(source_storage);
    const TensorFormat& right = facts_.right.tensor_type.format;
    const MidValue& staging = *facts_.staging;
    auto geometry = copy_geometries_between(
        right.precision, CopyEndpoint{right.layout.order, source_storage, panel},
        CopyEndpoint{staging.tensor_type.format.layout.order, *destination_storage, panel},
        /*local=*/false, /*logical_order=*/false);
    if (!geometry) {
      diag::error_line("OS geometry failed source={} destination={} panel={}: {}",
                       debug_text(source_storage), debug_text(*destination_storage),
                       debug_text(panel), debug_text(geometry.error()));
      return std::unexpected(LoweringError::ConversionGeometry{std::move(geometry.error())});
    }
    const std::optional<uint32_t> groups =
        facts_.direct ? std::optional<uint32_t>(facts_.inner_partitions - 1u) : std::nullopt;
    const uint32_t first_delta = facts_.direct ? 1 : 0;
    StageMove move{
        domain(groups),
        StageView{facts_.right.id, weight_shard(), weight_slices(local_inner(), source_panel())},
        StageView{staging.id, group_shard(group(first_delta)),
                  weight_slices(constant(0), staging_panel())},
        std::move(*geometry)};
    return Stage::Move{{std::move(move)}};
  }

  // The kernels of the piece: with direct weights the owner's own row group computes from the
  // stored weights and every other group from its staged copy; otherwise every output tile
  // computes from its staged copy.
  [[nodiscard]] LoweringResult<std::vector<StageKernel>> compute_kernels() const {
    std::vector<StageKernel> kernels;
    const bool other_groups = facts_.direct && facts_.inner_partitions > 1;
    if (facts_.direct) {
      kernels.push_back(gemm_kernel(
          std::nullopt, step_.owner,
          StageView{facts_.right.id, weight_shard(), weight_slices(local_inner(), source_panel())},
          weight_load(facts_.right.tensor_type.format.layout.memory_class)));
      if (!other_groups)
        return kernels;
    }
    if (!facts_.staging)
      return std::unexpected(LoweringError::InvalidSchedule{});
    const MidValue& staging = *facts_.staging;
    const std::optional<uint32_t> groups =
        other_groups ? std::optional<uint32_t>(facts_.inner_partitions - 1u) : std::nullopt;
    const GridExpr g = group(other_groups ? 1 : 0);
    kernels.push_back(gemm_kernel(
        groups, g,
        StageView{staging.id, group_shard(g), weight_slices(constant(0), staging_panel())},
        weight_load(staging.tensor_type.format.layout.memory_class)));
    return kernels;
  }

  const ScheduleFacts& facts_;
  const BlockStep& step_;
  const OutputRun& run_;
  const Piece& piece_;
};

// An output column partition cut at right shard and panel boundaries: whole right shards, then
// the whole panels of a partly used shard, then the partial panel.
std::array<Piece, 3> pieces_of(const ScheduleFacts& facts, const ColumnClass& column_class) {
  const uint32_t width = facts.plan.geometry.block.output_columns;
  const uint32_t full_panels = column_class.logical / width;
  const uint32_t tail = column_class.logical % width;
  const uint32_t full_sources = full_panels / facts.source_panels;
  const uint32_t partial_panels = full_panels % facts.source_panels;
  return {Piece{0, full_sources, 0, facts.source_panels, width},
          Piece{full_sources, partial_panels != 0 ? 1u : 0u, 0, partial_panels, width},
          Piece{full_sources, tail != 0 ? 1u : 0u, partial_panels, 1, tail}};
}

// Joins one piece's stages into the block's stages position by position, so that all pieces
// share one Move and one Compute stage.
LoweringResult<void> merge_by_position(std::vector<Stage>& combined, std::vector<Stage> stages) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i == combined.size()) {
      combined.push_back(std::move(stages[i]));
      continue;
    }
    Stage& existing = combined[i];
    if (auto* move = existing.get_if<Stage::Move>(); move && stages[i].move()) {
      for (StageMove& m : stages[i].get_if<Stage::Move>()->moves)
        move->moves.push_back(std::move(m));
    } else if (auto* compute = existing.get_if<Stage::Compute>(); compute && stages[i].compute()) {
      for (StageKernel& k : stages[i].get_if<Stage::Compute>()->kernels)
        compute->kernels.push_back(std::move(k));
    } else {
      return std::unexpected(LoweringError::InvalidSchedule{});
    }
  }
  return {};
}

// The stages of one inner block over every output tile: one Move stage when weights are
// staged, then one Compute stage.
LoweringResult<std::vector<Stage>> build_stages(const ScheduleFacts& facts, const BlockStep& step) {
  std::vector<RowRun> row_runs = facts.row_classes;
  if (facts.direct_physical_rows)
    row_runs = {RowRun{0, facts.row_copies, *facts.direct_physical_rows}};
  std::vector<Stage> combined;
  for (const RowRun& rows : row_runs) {
    for (const ColumnClass& columns : facts.column_classes) {
      const std::optional<uint32_t> kernel_rows = checked_mul(rows.physical, facts.outer_rows);
      if (!kernel_rows)
        return std::unexpected(LoweringError::TileAssignmentOverflow{});
      const OutputRun run{rows.start, rows.count, *kernel_rows, columns.start, columns.count};
      for (const Piece& piece : pieces_of(facts, columns)) {
        if (piece.source_column_count == 0 || piece.panels == 0)
          continue;
        LoweringResult<std::vector<Stage>> stages = PanelEmitter(facts, step, run, piece).emit();
        if (!stages)
          return std::unexpected(std::move(stages.error()));
        if (auto merged = merge_by_position(combined, std::move(*stages)); !merged)
          return std::unexpected(std::move(merged.error()));
      }
    }
  }
  return combined;
}

}  // namespace

LoweringResult<std::vector<Stage>> owner_body(const ScheduleFacts& facts, GemmKernelMode first_mode,
                                              const GridExpr& owner, const GridExpr& global,
                                              uint32_t full, uint32_t tail) {
  const uint32_t inner = facts.plan.geometry.block.inner;
  // Without a full block the tail is the owner's only block.
  LoweringResult<std::vector<Stage>> body = build_stages(
      facts, BlockStep{first_mode, owner, global, constant(0), full != 0 ? inner : tail});
  if (!body || full == 0)
    return body;
  if (full > 1) {
    LoweringResult<std::vector<Stage>> later = build_stages(
        facts, BlockStep{GemmKernelMode::Accumulate, owner, global, varying(kBlockAxis, 1), inner});
    if (!later)
      return later;
    body->emplace_back(Stage::Loop{kBlockAxis, full - 1, std::move(*later)});
  }
  if (tail != 0) {
    LoweringResult<std::vector<Stage>> last = build_stages(
        facts, BlockStep{GemmKernelMode::Accumulate, owner, global, constant(full), tail});
    if (!last)
      return last;
    for (Stage& stage : *last)
      body->push_back(std::move(stage));
  }
  return body;
}

}  // namespace vyx::codegen::mid::gemm::os_schedule
