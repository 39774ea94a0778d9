#include "vyx/codegen/low/gemm/parallel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Right panels stored in an order without blocks come in panels of this many inner rows.
constexpr uint32_t kUnblockedPanelRows = 64;
// Output column partitions are whole matrix-unit groups of this many columns.
constexpr uint32_t kColumnGroup = 16;

// The operands as the kernel takes them, with the dimension indices it reads them along.
struct PhysicalOperands {
  MidValueId left_value;
  std::span<const LowShardId> left_shards;
  const OperandRequirement* left_requirement = nullptr;
  uint16_t left_input = 0;
  MidValueId right_value;
  std::span<const LowShardId> right_shards;
  const OperandRequirement* right_requirement = nullptr;
  uint16_t right_input = 0;
  std::size_t left_row_axis = 0;
  std::size_t left_inner_axis = 0;
  std::size_t right_inner_axis = 0;
  std::size_t right_column_axis = 0;
  std::size_t output_row_axis = 0;
  std::size_t output_column_axis = 0;
  // The plan's memory space with its inputs numbered as the kernels take them: physical left
  // first. The plan numbers them as the operator does, which a swapped product reverses.
  MemorySpaceRequirements kernel_memory_space;
};

LowResult<std::size_t> resolve_axis(TensorAxis axis, std::size_t rank) {
  auto index = axis.resolve(rank);
  if (!index)
    return std::unexpected<LowLoweringError>(std::move(index.error()));
  return static_cast<std::size_t>(*index);
}

// The operands, requirements and axes of `gemm` in the kernel's order.
LowResult<PhysicalOperands> physical_operands(const GemmLowering& gemm, GemmOrientation orientation,
                                              const OperatorRequirements& requirements) {
  if (requirements.inputs.size() < 2)
    return invalid_operator_plan();
  struct Operand {
    MidValueId value;
    std::span<const LowShardId> shards;
    std::size_t rank;
    const OperandRequirement* requirement;
    uint16_t input;
  };
  const auto [left, right] =
      physical_order(orientation, std::pair{Operand{gemm.left_value, gemm.left_shards,
                                                    gemm.left_rank, &requirements.inputs[0], 0},
                                            Operand{gemm.right_value, gemm.right_shards,
                                                    gemm.right_rank, &requirements.inputs[1], 1}});
  const TensorAxis rows = row_axis(orientation);
  const TensorAxis columns = column_axis(orientation);
  PhysicalOperands operands{
      .left_value = left.value,
      .left_shards = left.shards,
      .left_requirement = left.requirement,
      .left_input = left.input,
      .right_value = right.value,
      .right_shards = right.shards,
      .right_requirement = right.requirement,
      .right_input = right.input,
      .kernel_memory_space = in_kernel_order(requirements.memory_space, left.input)};
  const std::tuple<std::size_t&, TensorAxis, std::size_t> axes[] = {
      {operands.left_row_axis, rows, left.rank},
      {operands.left_inner_axis, columns, left.rank},
      {operands.right_inner_axis, rows, right.rank},
      {operands.right_column_axis, columns, right.rank},
      {operands.output_row_axis, rows, gemm.output_rank},
      {operands.output_column_axis, columns, gemm.output_rank},
  };
  for (const auto& [index, axis, rank] : axes) {
    const auto resolved = resolve_axis(axis, rank);
    if (!resolved)
      return std::unexpected(resolved.error());
    index = *resolved;
  }
  return operands;
}

// The inner rows of one right panel, as the right operand's storage cuts them. Every block must
// be whole panels: a panel reaching past its block would add inner rows of the next block a
// second time, and a panel of no rows would never advance.
LowResult<uint32_t> source_panel_rows(const OperandRequirement& right, uint32_t block_inner) {
  const BlockedOrder* blocked = right.format.layout.order.blocked();
  const uint32_t rows = blocked != nullptr ? blocked->block_shape[0] : kUnblockedPanelRows;
  if (rows == 0 || block_inner % rows != 0)
    return invalid_operator_plan();
  return rows;
}

// The bounds of each output column partition in the partial-sum layout.
LowResult<std::vector<AxisBounds>> column_partitions(const TensorType& partial,
                                                     std::size_t column_axis, uint16_t count) {
  auto layout = partial.format.layout.resolve(partial.shape);
  if (!layout)
    return std::unexpected<LowLoweringError>(std::move(layout.error()));
  std::vector<AxisBounds> columns;
  columns.reserve(count);
  for (uint32_t column = 0; column < count; ++column) {
    const std::optional<AxisBounds> bounds = layout->axis_bounds(column_axis, column);
    if (!bounds)
      return invalid_operator_plan();
    columns.push_back(*bounds);
  }
  return columns;
}

// One kernel call of a block: inner rows [start, end), reading its weights in place from
// `direct` or, without one, from the staging shard.
struct Invocation {
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<ShardView> direct;
};

// A panel of the right operand that a block reads, and whether it is read in place.
struct PanelSource {
  ShardView view;
  bool direct = false;
};

// What the kernel calls of one left shard for one column partition share.
struct LeftShardCalls {
  uint16_t tile = 0;
  // The view the kernels read the left shard through.
  ShardView resident;
  // The whole partial-sum shard the calls write.
  ShardView partial;
  // The kernel rows of the partial.
  uint32_t rows = 0;
  // Where right panels that are not read in place are staged (`left_weights`).
  std::optional<LowShardId> weights;
  uint32_t column_start = 0;
  uint32_t column_end = 0;
};

// The collections one lowering fills before any of it enters the work lists.
class ParallelGemm {
 public:
  ParallelGemm(ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
               const mid::MidOperation& operation, const OperatorRequirements& requirements,
               const GemmLowering& gemm, const PhysicalOperands& operands, uint32_t panel_rows,
               std::span<TileWorkList> tiles)
      : shards_(shards),
        work_(work),
        deferred_(deferred),
        operation_(operation),
        requirements_(requirements),
        gemm_(gemm),
        operands_(operands),
        panel_rows_(panel_rows),
        stage_local_sources_(operands.right_requirement->local_staging.stages_local()),
        tiles_(tiles) {}

  // Replica k of every left region, in the order of the value's logical tiles, serves column
  // partition k.
  LowResult<void> assign_replica_columns(uint16_t column_count);
  // The runs of one output column partition.
  LowResult<void> lower_column(uint16_t column, const AxisBounds& bounds);
  // The operation's phase, copies and runs, in that order.
  LowResult<void> emit();

 private:
  // The view the kernels read the left shard through, dispatched once per left shard.
  LowResult<ShardView> resident_left(LowShardId left);
  // The partial-sum shard the left shard accumulates into for the column starting there.
  LowResult<LowShardId> partial_for(LowShardId left, uint32_t column_start);
  // The staging shard of the (tile, first source) pair, made on first use.
  LowResult<LowShardId> weight_staging(uint16_t tile, LowShardId first_source,
                                       const ShardExtent& inner);
  // The runs of one left shard for one column partition, inner block by inner block, the
  // first call of the first block initialising the partial and every later one accumulating.
  LowResult<void> lower_left_shard(LowShardId left, const ShardExtent& inner, uint32_t column_start,
                                   uint32_t column_end);
  // The staging shard the left shard's right panels are gathered into; none when the source of
  // its first panel lies on its tile and covers its inner extent, and sources on the tile are
  // read in place.
  LowResult<std::optional<LowShardId>> left_weights(uint16_t tile, const ShardExtent& inner,
                                                    uint32_t column_start, uint32_t column_end);
  // The runs of one inner block of a left shard (`block_invocations` of its panels).
  LowResult<void> lower_inner_block(const LeftShardCalls& calls, uint32_t inner_start,
                                    uint32_t inner_end, bool first_block);
  // The run of one kernel call: the left shard's inner rows of the call times the call's right
  // panel (in place or from the staging shard), into the partial.
  LowResult<KernelRun> invocation_run(const LeftShardCalls& calls, Invocation invocation,
                                      GemmKernelMode mode) const;
  // The panels of one inner block, each staged or read in place.
  LowResult<std::vector<PanelSource>> block_panels(uint16_t tile, std::optional<LowShardId> weights,
                                                   uint32_t inner_start, uint32_t inner_end,
                                                   uint32_t column_start, uint32_t column_end);
  // The first right shard holding columns [column_start, column_end) of inner rows [start, end).
  // Every left shard of a column asks for the same panels, so each answer is kept.
  LowResult<LowShardId> right_source(uint32_t column_start, uint32_t column_end, uint32_t start,
                                     uint32_t end);
  // Whole-tensor tile `tile` counted from the value's first logical tile.
  uint32_t logical_tile(uint16_t tile, MidValueId value) const;

  ShardTable& shards_;
  WorkRecorder& work_;
  const DeferredValues& deferred_;
  const mid::MidOperation& operation_;
  const OperatorRequirements& requirements_;
  const GemmLowering& gemm_;
  const PhysicalOperands& operands_;
  const uint32_t panel_rows_;
  const bool stage_local_sources_;
  std::span<TileWorkList> tiles_;

  std::map<LowShardId, uint16_t> replica_columns_;
  // Per column partition, the left shards that serve it, in the order of the left shards.
  std::vector<std::vector<LowShardId>> column_lefts_;
  // Whether a column has been lowered: it dispatched and checked every left shard.
  bool lefts_dispatched_ = false;
  // The first output shard at each (tile, row start, column start), in the order of the
  // output shards: where `partial_for` looks instead of scanning them all.
  std::map<std::tuple<uint16_t, uint32_t, uint32_t>, LowShardId> partials_by_origin_;
  // The answers of `right_source`, by (column start, column end, inner start, inner end).
  std::map<std::array<uint32_t, 4>, LowShardId> right_sources_;
  TransferMap transfers_;
  std::vector<PendingLocalCopy> local_copies_;
  // Left pieces packed for the phase, which several replicas may read.
  PackedPieces packed_lefts_;
  std::vector<std::pair<uint16_t, KernelRun>> gemm_runs_;
  std::map<LowShardId, ShardView> resident_lefts_;
  std::map<std::pair<uint16_t, LowShardId>, LowShardId> weight_staging_;
  // Partials already written by some left shard: a second writer would overwrite the first.
  std::set<LowShardId> claimed_partials_;
};

uint32_t ParallelGemm::logical_tile(uint16_t tile, MidValueId value) const {
  const uint32_t tiles = shards_.tile_count;
  const uint32_t offset = shards_.mid_values[value.index()].tile_offset % tiles;
  return (uint32_t{tile} + tiles - offset) % tiles;
}

LowResult<void> ParallelGemm::assign_replica_columns(uint16_t column_count) {
  std::map<TensorRegion, std::vector<LowShardId>> groups;
  for (const LowShardId left : operands_.left_shards)
    groups[shards_.shard(left).extents.physical()].push_back(left);
  for (auto& [region, group] : groups) {
    // Replica k shares its logical tile with column partition k's partial, and a group whose
    // tiles wrap past the last tile would pair them wrongly in physical tile order.
    std::ranges::sort(group, {}, [&](LowShardId id) {
      return std::pair{logical_tile(shards_.shard(id).tile, operands_.left_value), id};
    });
    if (group.size() != column_count)
      return invalid_operator_plan();
    // Fits: the group has as many members as the 16-bit column count.
    for (std::size_t position = 0; position < group.size(); ++position)
      replica_columns_[group[position]] = static_cast<uint16_t>(position);
  }
  column_lefts_.assign(column_count, {});
  for (const LowShardId left : operands_.left_shards)
    column_lefts_[replica_columns_.at(left)].push_back(left);
  for (const LowShardId id : gemm_.output_shards) {
    const LowShard& partial = shards_.shard(id);
    partials_by_origin_.try_emplace(
        std::tuple{partial.tile, partial.extents[operands_.output_row_axis].start,
                   partial.extents[operands_.output_column_axis].start},
        id);
  }
  return {};
}

LowResult<ShardView> ParallelGemm::resident_left(LowShardId left) {
  if (const auto found = resident_lefts_.find(left); found != resident_lefts_.end())
    return found->second;
  const LowShard& shard = shards_.shard(left);
  const uint16_t tile = shard.tile;
  std::vector<ExtentRange> restrictions;
  restrictions.reserve(shard.extents.size());
  for (std::size_t position = 0; position < shard.extents.size(); ++position) {
    const ShardExtent& extent = shard.extents[position];
    restrictions.push_back(ExtentRange{position, extent.start, extent.physical_end});
  }
  const WorkProvenance provenance{operation_.source, operands_.left_value,
                                  WorkReason::OperatorInput{operands_.left_input}};
  auto view =
      dispatch_input_view(shards_, work_, deferred_, operands_.left_value, tile, restrictions,
                          provenance, tiles_, transfers_, local_copies_, packed_lefts_);
  if (!view)
    return std::unexpected(std::move(view.error()));
  if (operands_.left_requirement->materialization != OperandMaterialization::DispatchSlices &&
      view->shard != left)
    return invalid_operator_plan();
  resident_lefts_.emplace(left, *view);
  return std::move(*view);
}

LowResult<LowShardId> ParallelGemm::partial_for(LowShardId left, uint32_t column_start) {
  const LowShard& left_shard = shards_.shard(left);
  const uint32_t row_start = left_shard.extents[operands_.left_row_axis].start;
  const auto partial =
      partials_by_origin_.find(std::tuple{left_shard.tile, row_start, column_start});
  if (partial == partials_by_origin_.end() || !claimed_partials_.insert(partial->second).second)
    return invalid_operator_plan();
  return partial->second;
}

LowResult<LowShardId> ParallelGemm::right_source(uint32_t column_start, uint32_t column_end,
                                                 uint32_t start, uint32_t end) {
  const std::array<uint32_t, 4> block{column_start, column_end, start, end};
  if (const auto kept = right_sources_.find(block); kept != right_sources_.end())
    return kept->second;
  auto sources = shards_.matrix_shards_for_block(
      operands_.right_shards, operands_.right_column_axis, operands_.right_inner_axis, column_start,
      column_end, start, end);
  if (sources.begin() == sources.end())
    return invalid_operator_plan();
  return right_sources_.emplace(block, *sources.begin()).first->second;
}

LowResult<LowShardId> ParallelGemm::weight_staging(uint16_t tile, LowShardId first_source,
                                                   const ShardExtent& inner) {
  const std::pair key{tile, first_source};
  if (const auto found = weight_staging_.find(key); found != weight_staging_.end())
    return found->second;
  const LowShard& source = shards_.shard(first_source);
  cost::resources::PanelStaging panels = cost::resources::parallel_panel_staging(
      source.tensor_type, source.extents, operands_.right_inner_axis, inner,
      *operands_.right_requirement);
  auto staging = shards_.push_shard(LowShard{.id = {},
                                             .tile = tile,
                                             .tensor_type = std::move(panels.tensor_type),
                                             .extents = std::move(panels.extents),
                                             .definition = ShardDefinition::ExchangeStaging{},
                                             .allocation = {}});
  if (!staging)
    return std::unexpected(std::move(staging.error()));
  weight_staging_.emplace(key, *staging);
  return *staging;
}

LowResult<void> ParallelGemm::lower_column(uint16_t column, const AxisBounds& bounds) {
  const std::optional<uint32_t> physical_width = bounds.physical_length();
  VYX_ASSERT(physical_width.has_value(), "a column partition that ends before it starts");
  const uint32_t column_start = bounds.start;
  const uint32_t column_end = bounds.physical_end;
  const uint32_t width = *physical_width;
  if (width == 0 || width > gemm_.block.output_columns || width % kColumnGroup != 0)
    return invalid_operator_plan();
  // The first column dispatches and checks every left shard, in order, as it meets it; a later
  // column would find each dispatched and checked alike, so it visits only its own.
  const std::span<const LowShardId> lefts = lefts_dispatched_
                                                ? std::span<const LowShardId>(column_lefts_[column])
                                                : operands_.left_shards;
  for (const LowShardId left : lefts) {
    if (auto resident = resident_left(left); !resident)
      return std::unexpected(std::move(resident.error()));
    // Copied: staging shards pushed below may move the shard list.
    const ShardExtent inner = shards_.shard(left).extents[operands_.left_inner_axis];
    const std::optional<uint32_t> inner_length = inner.physical_length();
    // An empty inner extent would leave its partial unwritten.
    if (!inner_length || *inner_length == 0 || *inner_length % gemm_.block.inner != 0)
      return invalid_operator_plan();
    if (replica_columns_.at(left) != column)
      continue;
    if (auto lowered = lower_left_shard(left, inner, column_start, column_end); !lowered)
      return lowered;
  }
  lefts_dispatched_ = true;
  return {};
}

LowResult<std::vector<PanelSource>> ParallelGemm::block_panels(
    uint16_t tile, std::optional<LowShardId> weights, uint32_t inner_start, uint32_t inner_end,
    uint32_t column_start, uint32_t column_end) {
  std::vector<PanelSource> sources;
  for (uint32_t panel_start = inner_start; panel_start < inner_end; panel_start += panel_rows_) {
    const uint32_t panel_end = panel_start + panel_rows_;  // within the block: panels divide it
    const auto source = right_source(column_start, column_end, panel_start, panel_end);
    if (!source)
      return std::unexpected(source.error());
    const ExtentRange ranges[] = {{operands_.right_inner_axis, panel_start, panel_end},
                                  {operands_.right_column_axis, column_start, column_end}};
    auto target = shards_.narrow_view(*source, ranges);
    if (!target)
      return std::unexpected(std::move(target.error()));
    const bool direct = shards_.shard(*source).tile == tile && !stage_local_sources_;
    if (!direct) {
      if (!weights)
        return invalid_operator_plan();
      auto destination = shards_.narrow_view(*weights, ranges);
      if (!destination)
        return std::unexpected(std::move(destination.error()));
      if (shards_.shard(*source).tile == tile) {
        if (auto copied = work_.collect_span_copies(shards_, SpanOrder::Logical, *target,
                                                    *destination, tile, local_copies_);
            !copied)
          return std::unexpected(std::move(copied.error()));
      } else {
        transfers_[*target].push_back(std::move(*destination));
      }
    }
    sources.push_back(PanelSource{std::move(*target), direct});
  }
  return sources;
}

// The kernel calls of one block: one per panel when panels read in place mix with others (a
// call reads its weights from one shard), else one for the whole block.
std::vector<Invocation> block_invocations(std::vector<PanelSource> sources, uint32_t inner_start,
                                          uint32_t inner_end, uint32_t panel_rows) {
  const bool split = sources.size() > 1 && std::ranges::any_of(sources, &PanelSource::direct);
  std::vector<Invocation> invocations;
  if (!split) {
    std::optional<ShardView> direct;
    if (sources.size() == 1 && sources.front().direct)
      direct = std::move(sources.front().view);
    invocations.push_back(Invocation{inner_start, inner_end, std::move(direct)});
    return invocations;
  }
  uint32_t start = inner_start;
  for (PanelSource& source : sources) {
    const auto end = checked_add(start, panel_rows);
    VYX_ASSERT(end.has_value(), "a split panel ends past 32 bits");
    std::optional<ShardView> direct;
    if (source.direct)
      direct = std::move(source.view);
    invocations.push_back(Invocation{start, *end, std::move(direct)});
    start = *end;
  }
  return invocations;
}

LowResult<void> ParallelGemm::lower_left_shard(LowShardId left, const ShardExtent& inner,
                                               uint32_t column_start, uint32_t column_end) {
  const uint16_t tile = shards_.shard(left).tile;
  const auto partial = partial_for(left, column_start);
  if (!partial)
    return std::unexpected(partial.error());
  const ShardView partial_view = shards_.full_view(*partial);
  const auto rows = gemm_kernel_rows(partial_view, requirements_.output.format.layout.order);
  if (!rows)
    return std::unexpected(rows.error());
  const ShardView resident = resident_lefts_.at(left);
  const auto weights = left_weights(tile, inner, column_start, column_end);
  if (!weights)
    return std::unexpected(weights.error());

  const LeftShardCalls calls{tile,     resident,     partial_view, *rows,
                             *weights, column_start, column_end};
  bool first_block = true;
  for (uint32_t inner_start = inner.start; inner_start < inner.physical_end;) {
    const auto inner_end = checked_add(inner_start, gemm_.block.inner);
    VYX_ASSERT(inner_end.has_value(), "an inner block ends past 32 bits");
    if (auto lowered = lower_inner_block(calls, inner_start, *inner_end, first_block); !lowered)
      return lowered;
    first_block = false;
    inner_start = *inner_end;
  }
  return {};
}

LowResult<std::optional<LowShardId>> ParallelGemm::left_weights(uint16_t tile,
                                                                const ShardExtent& inner,
                                                                uint32_t column_start,
                                                                uint32_t column_end) {
  const uint32_t first_panel_end =
      std::min(saturating_add_u32(inner.start, panel_rows_), inner.physical_end);
  const auto first_source = right_source(column_start, column_end, inner.start, first_panel_end);
  if (!first_source)
    return std::unexpected(first_source.error());
  const ShardExtent& first_inner = shards_.shard(*first_source).extents[operands_.right_inner_axis];
  const bool covers_inner =
      first_inner.start <= inner.start && first_inner.physical_end >= inner.physical_end;
  if (shards_.shard(*first_source).tile == tile && covers_inner && !stage_local_sources_)
    return std::nullopt;
  const auto staging = weight_staging(tile, *first_source, inner);
  if (!staging)
    return std::unexpected(staging.error());
  return *staging;
}

LowResult<void> ParallelGemm::lower_inner_block(const LeftShardCalls& calls, uint32_t inner_start,
                                                uint32_t inner_end, bool first_block) {
  auto sources = block_panels(calls.tile, calls.weights, inner_start, inner_end, calls.column_start,
                              calls.column_end);
  if (!sources)
    return std::unexpected(std::move(sources.error()));
  std::vector<Invocation> invocations =
      block_invocations(std::move(*sources), inner_start, inner_end, panel_rows_);
  for (std::size_t panel = 0; panel < invocations.size(); ++panel) {
    const GemmKernelMode mode =
        first_block && panel == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate;
    auto run = invocation_run(calls, std::move(invocations[panel]), mode);
    if (!run)
      return std::unexpected(std::move(run.error()));
    gemm_runs_.emplace_back(calls.tile, std::move(*run));
  }
  return {};
}

LowResult<KernelRun> ParallelGemm::invocation_run(const LeftShardCalls& calls,
                                                  Invocation invocation,
                                                  GemmKernelMode mode) const {
  auto left_view = shards_.narrow_view(
      calls.resident.shard,
      {ExtentRange{operands_.left_inner_axis, invocation.start, invocation.end}});
  if (!left_view)
    return std::unexpected(std::move(left_view.error()));
  if (!invocation.direct && !calls.weights)
    return invalid_operator_plan();
  const LowShardId selected = invocation.direct ? invocation.direct->shard : *calls.weights;
  GemmKernelFamily family = gemm_.kernel;
  family.weights =
      shards_.shard(selected).tensor_type.format.layout.memory_class == MemoryClass::Standard
          ? GemmWeightLoad::Standard
          : GemmWeightLoad::Interleaved;
  const uint32_t width = calls.column_end - calls.column_start;
  const kernel::TileKernelSpec kernel =
      gemm_kernel_spec(family, gemm_.multiply, mode,
                       GemmBlockShape{invocation.end - invocation.start, width}, calls.rows);
  ShardView weight_view;
  if (invocation.direct) {
    weight_view = std::move(*invocation.direct);
  } else {
    auto narrowed = shards_.narrow_view(
        selected, {{operands_.right_inner_axis, invocation.start, invocation.end},
                   {operands_.right_column_axis, calls.column_start, calls.column_end}});
    if (!narrowed)
      return std::unexpected(std::move(narrowed.error()));
    weight_view = std::move(*narrowed);
  }
  return KernelRun(
      WorkProvenance{operation_.source, gemm_.output_value, WorkReason::OperatorKernel{}}, kernel,
      {KernelOperand{{std::move(*left_view)}}, KernelOperand{{std::move(weight_view)}}},
      calls.partial, operands_.kernel_memory_space);
}

LowResult<void> ParallelGemm::emit() {
  const WorkProvenance phase{operation_.source, operands_.right_value,
                             WorkReason::OperatorInput{operands_.right_input}};
  if (auto appended = work_.append_phase(std::move(transfers_), phase, semantic_exchange, tiles_);
      !appended)
    return appended;
  if (auto appended = work_.append_local_copies(tiles_, std::move(local_copies_)); !appended)
    return appended;
  return work_.append_kernels(shards_, tiles_, std::move(gemm_runs_));
}

}  // namespace

LowResult<GemmLowering> GemmLowering::bind(const ShardTable& shards,
                                           const mid::MidOperation& operation,
                                           const BlockedGemmPlan& plan) {
  if (operation.inputs.size() != 2)
    return invalid_operator_plan();
  if (operation.results.size() != 1)
    return std::unexpected<LowLoweringError>(LowLoweringError::ResultArity{});
  const GemmBlockShape& block = plan.geometry.block;
  if (block.inner == 0 || block.output_columns == 0)
    return invalid_operator_plan();

  GemmLowering gemm;
  gemm.left_value = operation.inputs[0];
  gemm.right_value = operation.inputs[1];
  gemm.output_value = operation.results[0];
  const std::pair<MidValueId, std::vector<LowShardId>*> lists[] = {
      {gemm.left_value, &gemm.left_shards},
      {gemm.right_value, &gemm.right_shards},
      {gemm.output_value, &gemm.output_shards},
  };
  for (const auto& [value, list] : lists) {
    const auto ids = shards.value_shards(value);
    if (!ids)
      return std::unexpected(ids.error());
    list->assign(ids->begin(), ids->end());
  }
  gemm.left_rank = shards.shard(gemm.left_shards.front()).extents.size();
  gemm.right_rank = shards.shard(gemm.right_shards.front()).extents.size();
  gemm.output_rank = shards.shard(gemm.output_shards.front()).extents.size();
  if (gemm.left_rank < 2 || gemm.right_rank < 2 || gemm.output_rank < 2)
    return invalid_operator_plan();
  gemm.block = block;
  gemm.kernel = plan.kernel;

  // One kernel multiplies in one precision.
  const auto [physical_left, physical_right] = physical_order(
      plan.geometry.orientation, std::pair{gemm.left_shards.front(), gemm.right_shards.front()});
  gemm.multiply = shards.shard(physical_left).tensor_type.format.precision;
  if (shards.shard(physical_right).tensor_type.format.precision != gemm.multiply)
    return invalid_operator_plan();
  return gemm;
}

LowResult<void> lower_blocked_gemm(ShardTable& shards, WorkRecorder& work,
                                   const DeferredValues& deferred,
                                   const mid::MidOperation& operation, const BlockedGemmPlan& plan,
                                   const OperatorRequirements& requirements,
                                   std::span<TileWorkList> tiles) {
  auto gemm = GemmLowering::bind(shards, operation, plan);
  if (!gemm)
    return std::unexpected(std::move(gemm.error()));
  if (!plan.geometry.distribution.is<GemmDistribution::Parallel>())
    return invalid_operator_plan();
  return lower_parallel_reduction_gemm(shards, work, deferred, operation, plan, requirements,
                                       std::move(*gemm), tiles);
}

LowResult<void> lower_parallel_reduction_gemm(ShardTable& shards, WorkRecorder& work,
                                              const DeferredValues& deferred,
                                              const mid::MidOperation& operation,
                                              const BlockedGemmPlan& plan,
                                              const OperatorRequirements& requirements,
                                              GemmLowering gemm, std::span<TileWorkList> tiles) {
  const auto* parallel = plan.geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (parallel == nullptr)
    return invalid_operator_plan();
  const GemmGrid& grid = parallel->grid;
  if (grid.rows == 0 || grid.columns == 0 || grid.inner < 2)
    return invalid_operator_plan();

  const auto operands = physical_operands(gemm, plan.geometry.orientation, requirements);
  if (!operands)
    return std::unexpected(operands.error());
  const auto panel_rows = source_panel_rows(*operands->right_requirement, gemm.block.inner);
  if (!panel_rows)
    return std::unexpected(panel_rows.error());
  // A partial lies on its left shard's tile only when both values are placed alike.
  if (shards.mid_values[operands->left_value.index()].tile_offset % shards.tile_count !=
      shards.mid_values[gemm.output_value.index()].tile_offset % shards.tile_count)
    return invalid_operator_plan();

  const auto columns = column_partitions(shards.shard(gemm.output_shards.front()).tensor_type,
                                         operands->output_column_axis, grid.columns);
  if (!columns)
    return std::unexpected(columns.error());

  ParallelGemm lowering(shards, work, deferred, operation, requirements, gemm, *operands,
                        *panel_rows, tiles);
  if (auto assigned = lowering.assign_replica_columns(grid.columns); !assigned)
    return assigned;
  for (uint16_t column = 0; column < grid.columns; ++column) {
    if (auto lowered = lowering.lower_column(column, (*columns)[column]); !lowered)
      return lowered;
  }
  return lowering.emit();
}

MemorySpaceRequirements in_kernel_order(MemorySpaceRequirements memory_space, uint16_t left_input) {
  for (std::vector<MemoryOperand>& group : memory_space.distinct_element_groups) {
    for (MemoryOperand& member : group) {
      if (auto* input = member.get_if<MemoryOperand::Input>(); input != nullptr && input->index < 2)
        input->index = input->index == left_input ? 0 : 1;
    }
  }
  return memory_space;
}

}  // namespace vyx::codegen::low
