#include "vyx/codegen/low/steps/schedule.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/local_copies.h"

namespace vyx::codegen::low {

namespace {

using mid::stage::BoundStageView;
using mid::stage::Coordinates;
using mid::stage::Stage;
using mid::stage::StageKernel;
using mid::stage::StageMove;
using mid::stage::StageShards;
using mid::stage::StageView;

// A stage list or domain that the stage walkers refuse (their invalid callback), and every
// other schedule that cannot be lowered as planned.
LowLoweringError refused_schedule() {
  return LowLoweringError::InvalidOperatorPlan{};
}

// The coordinates a domain visits, the product of its counts; none past 64 bits.
std::optional<uint64_t> domain_points(const mid::stage::StageDomain& domain) {
  uint64_t points = 1;
  for (const auto& axis : domain.axes) {
    const auto product = checked_mul_u64(points, axis.second);
    if (!product)
      return std::nullopt;
    points = *product;
  }
  return points;
}

// The geometries the moves lower, one per point of a move's domain and geometry of the move,
// each a transfer or local copies; 0 past 64 bits, where no estimate helps.
std::size_t moved_geometries(std::span<const StageMove> moves) {
  uint64_t total = 0;
  for (const StageMove& move : moves) {
    const std::optional<uint64_t> points = domain_points(move.domain);
    const auto geometries = points ? checked_mul_u64(*points, move.geometry.size()) : std::nullopt;
    const auto sum = geometries ? checked_add_u64(total, *geometries) : std::nullopt;
    if (!sum)
      return 0;
    total = *sum;
  }
  return static_cast<std::size_t>(total);
}

}  // namespace

bool shard_holds_bound_view(const LowShard& shard, const BoundStageView& bound) {
  if (shard.tile != bound.tile || shard.extents.size() != bound.region.size())
    return false;
  return std::ranges::equal(
      shard.extents, bound.region, [](const ShardExtent& held, const ShardExtent& viewed) {
        return viewed.start >= held.start && viewed.physical_end <= held.physical_end;
      });
}

LowResult<void> lower_schedule(const ShardTable& shards, WorkRecorder& work,
                               const mid::MidOperation& operation, std::span<const Stage> stages,
                               std::span<TileWorkList> tiles) {
  // Only the values the stages name get shard lists: a graph of many schedules would otherwise
  // pay for every value's shards at each of them. A malformed stage list is refused here too,
  // before any work is appended.
  const std::optional<StageShards> stage_shards =
      mid::stage::resolve_stage_shards(shards.mid_values, stages);
  if (!stage_shards)
    return invalid_operator_plan();
  Coordinates coordinates;
  return mid::stage::visit_stages(
      stages, coordinates, refused_schedule, [&](const Stage& stage, Coordinates& at) {
        return lower_stage(shards, work, operation, stage, at, *stage_shards, tiles);
      });
}

LowResult<void> lower_stage(const ShardTable& shards, WorkRecorder& work,
                            const mid::MidOperation& operation, const Stage& stage,
                            Coordinates& coordinates, const StageShards& stage_shards,
                            std::span<TileWorkList> tiles) {
  if (const Stage::Move* move = stage.move())
    return lower_stage_moves(shards, work, operation, move->moves, coordinates, stage_shards,
                             tiles);
  const Stage::Compute* compute = stage.compute();
  if (compute == nullptr)
    return invalid_operator_plan();
  for (const StageKernel& family : compute->kernels) {
    // One run per point of the domain, but for batched products cut into matrices.
    if (const std::optional<uint64_t> points = domain_points(family.domain))
      reserve_room(work.kernel_runs, *points);
    // Every run of a family differs only in its views.
    const auto metadata = std::make_shared<const KernelRunMetadata>(
        KernelRunMetadata{operation_provenance(operation), family.kernel, family.memory_space});
    const auto lowered = mid::stage::for_each_coordinate(
        family.domain, coordinates, refused_schedule,
        [&](const Coordinates& at) -> LowResult<void> {
          std::vector<KernelOperand> inputs;
          inputs.reserve(family.inputs.size());
          for (const StageView& input : family.inputs) {
            auto bound = bind_stage_view(shards, input, at, stage_shards);
            if (!bound)
              return std::unexpected(std::move(bound.error()));
            inputs.push_back(KernelOperand{{std::move(bound->first)}});
          }
          auto output = bind_stage_view(shards, family.output, at, stage_shards);
          if (!output)
            return std::unexpected(std::move(output.error()));
          const uint16_t tile = shards.shard(output->first.shard).tile;
          return work.append_kernel(
              shards, tiles, tile,
              KernelRun(metadata, std::move(inputs), std::move(output->first)));
        });
    if (!lowered)
      return lowered;
  }
  return {};
}

LowResult<std::pair<ShardView, uint32_t>> bind_stage_view(const ShardTable& shards,
                                                          const StageView& view,
                                                          const Coordinates& coordinates,
                                                          const StageShards& stage_shards) {
  const std::optional<BoundStageView> bound =
      mid::stage::bind_view(view, shards.mid_values, stage_shards, coordinates, shards.tile_count);
  if (!bound)
    return invalid_operator_plan();
  const auto ids = shards.value_shards(view.value);
  if (!ids)
    return std::unexpected(ids.error());
  if (bound->owner >= ids->size())
    return invalid_operator_plan();
  const LowShardId id = (*ids)[bound->owner];
  if (!shard_holds_bound_view(shards.shard(id), *bound))
    return invalid_operator_plan();
  return std::pair{ShardView{id, bound->region}, bound->byte_offset};
}

LowResult<void> lower_stage_moves(const ShardTable& shards, WorkRecorder& work,
                                  const mid::MidOperation& operation,
                                  std::span<const StageMove> moves, Coordinates& coordinates,
                                  const StageShards& stage_shards, std::span<TileWorkList> tiles) {
  PlannedTransferMap transfers;
  transfers.reserve(moved_geometries(moves));
  std::vector<PendingLocalCopy> copies;
  for (const StageMove& move : moves) {
    const auto collected = mid::stage::for_each_coordinate(
        move.domain, coordinates, refused_schedule, [&](const Coordinates& at) -> LowResult<void> {
          auto source = bind_stage_view(shards, move.source, at, stage_shards);
          if (!source)
            return std::unexpected(std::move(source.error()));
          auto destination = bind_stage_view(shards, move.destination, at, stage_shards);
          if (!destination)
            return std::unexpected(std::move(destination.error()));
          const auto& [source_view, source_offset] = *source;
          const auto& [destination_view, destination_offset] = *destination;
          const uint16_t destination_tile = shards.shard(destination_view.shard).tile;
          const bool same_tile = shards.shard(source_view.shard).tile == destination_tile;
          // The stage's geometries count from the views; the work counts from the shards.
          for (const CopyGeometry& symbolic : move.geometry) {
            auto geometry = symbolic.shifted(source_offset, destination_offset);
            if (!geometry)
              return id_overflow();
            if (!same_tile) {
              transfers[PlannedSource{source_view, std::move(*geometry)}].push_back(
                  destination_view);
              continue;
            }
            auto planned =
                planned_local_copies(source_view.shard, destination_view.shard, *geometry);
            if (!planned)
              return std::unexpected(std::move(planned.error()));
            for (LocalCopy& copy : *planned)
              copies.push_back(PendingLocalCopy{destination_tile, std::move(copy)});
          }
          return {};
        });
    if (!collected)
      return collected;
  }
  // One phase for the whole stage, before any of its local copies.
  if (auto phase = work.append_phase(transfers.take_sorted(),
                                     operation_provenance(operation, WorkReason::OperatorInputs{}),
                                     planned_exchange, tiles);
      !phase)
    return phase;
  return work.append_local_copies(tiles, std::move(copies));
}

}  // namespace vyx::codegen::low
