// Reductions of partial products. A matrix product whose inner dimension is split over tiles
// leaves one partial product per inner partition, stacked on a leading axis of its result; the
// Reduce that follows sums them into the product. Each output shard's tile gathers the partials
// of its elements into packed F16 buffers, in one exchange stage or one per remote partial, sums
// each stage with a ReductionSum kernel and finally copies the sum into the output shard.

#include "vyx/codegen/low/gemm/reduction.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/shards/shard_overlap.h"
#include "vyx/codegen/low/shards/staging.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The summing kernel adds packed F16 values only, so every buffer and both ends are F16.
const Precision kSumPrecision = Precision::F16;

// The summing kernel works on whole vectors of this many elements.
constexpr uint32_t kSumVectorElements = 8;

// How the partials of one reduction are split into exchange stages.
struct StagePlan {
  // The inner partitions: the partial tensor's leading dimension.
  uint16_t partitions = 0;
  // The remote partials each stage receives.
  uint16_t remote_per_stage = 0;
  uint16_t stages = 0;

  // `Complete` receives every remote partial in one stage, `Streamed` one per stage.
  static StagePlan of(uint16_t partitions, ReductionStaging staging) {
    const uint16_t remotes = partitions - 1;
    const uint16_t per_stage = staging == ReductionStaging::Streamed ? uint16_t{1} : remotes;
    return StagePlan{partitions, per_stage, static_cast<uint16_t>(div_ceil(remotes, per_stage))};
  }
};

// The partial of one inner partition for a region of the product: a whole partial shard.
struct Contributor {
  uint16_t tile = 0;
  ShardView view;
};

// The partial shards that hold one region of the product, keyed by that region (physical, its
// extents numbered from 0), in canonical order within a group.
using ContributorGroups = std::map<TensorRegion, std::vector<Contributor>>;

// The buffers of one output shard's piece of a group, all on the output shard's tile.
struct PackedBuffers {
  LowShardId initial;
  LowShardId remote;
  LowShardId result;

  // The buffer a stage's sum reads as its accumulator and the one it writes: `initial` and
  // `result` swap roles from stage to stage, so no sum reads the buffer it writes.
  [[nodiscard]] std::pair<LowShardId, LowShardId> stage_accumulator_and_sum(uint16_t stage) const {
    return stage % 2 == 0 ? std::pair(initial, result) : std::pair(result, initial);
  }
};

// The reduction's work, collected group by group and emitted stage by stage.
struct ReductionWork {
  explicit ReductionWork(uint16_t stages) : transfers(stages), runs(stages) {}

  std::vector<TransferMap> transfers;
  std::vector<std::vector<std::pair<uint16_t, KernelRun>>> runs;
  std::vector<PendingLocalCopy> seed_copies;
  std::vector<PendingLocalCopy> result_copies;
};

// Product of the physical lengths of the extents; none when it overflows 64 bits or an extent
// is reversed, which no size can represent either.
std::optional<uint64_t> physical_elements(std::span<const ShardExtent> extents) {
  const auto count = physical_shard_elements(extents);
  return count ? std::optional<uint64_t>(*count) : std::nullopt;
}

// The inner partitions: the leading dimension of the partial tensor, at least 2 (one partial
// needs no reduction) and within 16 bits.
LowResult<uint16_t> inner_partitions(const LowShard& partial) {
  const std::span<const uint32_t> dims = partial.tensor_type.shape.dims();
  if (dims.empty())
    return invalid_operator_plan();
  const auto partitions = checked_narrow_u16(dims.front());
  if (!partitions || *partitions < 2)
    return invalid_operator_plan();
  return *partitions;
}

// Whether every listed shard holds values of the summing kernel's precision. Anything else
// would pair partials and buffers of different widths byte for byte.
bool all_summable(const ShardTable& shards, std::span<const LowShardId> ids) {
  return std::ranges::all_of(ids, [&](LowShardId id) {
    return shards.shard(id).tensor_type.format.precision.kind() == kSumPrecision.kind();
  });
}

// The partial shards grouped by the region of the product they hold. InvalidOperatorPlan for a
// shard without a leading extent.
LowResult<ContributorGroups> group_contributors(const ShardTable& shards,
                                                std::span<const LowShardId> partials) {
  ContributorGroups groups;
  for (const LowShardId id : partials) {
    const LowShard& partial = shards.shard(id);
    if (partial.extents.empty())
      return invalid_operator_plan();
    TensorRegion region;
    for (std::size_t position = 1; position < partial.extents.size(); ++position) {
      ShardExtent extent = partial.extents[position];
      extent.axis = static_cast<uint16_t>(position - 1);
      region.extents.push_back(extent);
    }
    groups[region.physical()].push_back(Contributor{partial.tile, shards.full_view(id)});
  }
  return groups;
}

// Whether the group holds every inner partition exactly once: P contributors, each holding one
// leading index of its own. A contributor holding several (or padding) would be received into
// a slot of one partial's size, and an index held twice would be summed twice.
bool holds_each_partition_once(std::span<const Contributor> group, uint16_t partitions) {
  if (group.size() != partitions)
    return false;
  std::vector<bool> seen(partitions, false);
  for (const Contributor& contributor : group) {
    const ShardExtent& leading = contributor.view.extents[0];
    if (leading.start >= partitions || leading.logical_end != leading.start + 1 ||
        leading.physical_end != leading.logical_end || seen[leading.start])
      return false;
    seen[leading.start] = true;
  }
  return true;
}

// The part of a contributor that `intersection` (in the product's axis numbering) takes: its
// leading extent followed by the intersection, one axis further in.
ShardView source_view(const Contributor& contributor, const TensorRegion& intersection) {
  ShardView view{contributor.view.shard, TensorRegion{contributor.view.extents[0]}};
  for (ShardExtent extent : intersection) {
    VYX_ASSERT(extent.axis < UINT16_MAX,
               "a product axis number leaves no room for the leading axis");
    ++extent.axis;
    view.extents.extents.push_back(extent);
  }
  return view;
}

// The three buffers of `elements` values on the tile, pushed in this order: `initial`,
// `remote` (room for one stage's remote partials), `result`.
LowResult<PackedBuffers> push_packed_buffers(ShardTable& shards, uint16_t tile, uint32_t elements,
                                             const StagePlan& plan) {
  const auto remote_elements = checked_mul(elements, plan.remote_per_stage);
  auto initial =
      shards.push_packed_buffer(tile, elements, kSumPrecision, ShardDefinition::Staging{});
  if (!initial)
    return std::unexpected(initial.error());
  if (!remote_elements)
    return id_overflow();
  auto remote = shards.push_packed_buffer(tile, *remote_elements, kSumPrecision,
                                          ShardDefinition::ExchangeStaging{});
  if (!remote)
    return std::unexpected(remote.error());
  auto result =
      shards.push_packed_buffer(tile, elements, kSumPrecision, ShardDefinition::Staging{});
  if (!result)
    return std::unexpected(result.error());
  return PackedBuffers{*initial, *remote, *result};
}

// One output shard's share of a group: what it needs of the group and where it is summed.
struct OwnerPiece {
  uint16_t tile = 0;
  LowShardId owner;
  TensorRegion intersection;
  uint32_t elements = 0;
  PackedBuffers buffers;
};

// Seeds the accumulator with one partial: the first one on the owner's tile is copied, else
// the group's first is received in the first stage. Returns the seed's position.
LowResult<std::size_t> seed_accumulator(const ShardTable& shards, const WorkRecorder& work,
                                        const OwnerPiece& piece, std::span<const Contributor> group,
                                        ReductionWork& pending) {
  const auto local = std::ranges::find(group, piece.tile, &Contributor::tile);
  const ShardView initial = shards.full_view(piece.buffers.initial);
  if (local == group.end()) {
    pending.transfers[0][source_view(group.front(), piece.intersection)].push_back(initial);
    return 0;
  }
  const auto copied =
      work.collect_span_copies(shards, SpanOrder::Storage, source_view(*local, piece.intersection),
                               initial, piece.tile, pending.seed_copies);
  if (!copied)
    return std::unexpected(copied.error());
  return static_cast<std::size_t>(local - group.begin());
}

// Receives the remote partials stage by stage into the slots of `remote` and adds one sum per
// stage.
LowResult<void> sum_remotes(const ShardTable& shards, const mid::MidOperation& operation,
                            const OperatorRequirements& requirements, const StagePlan& plan,
                            const OwnerPiece& piece, std::span<const Contributor> group,
                            std::size_t seed, ReductionWork& pending) {
  std::vector<const Contributor*> remotes;
  for (std::size_t position = 0; position < group.size(); ++position) {
    if (position != seed)
      remotes.push_back(&group[position]);
  }
  const ShardView remote = shards.full_view(piece.buffers.remote);
  for (uint16_t stage = 0; stage < plan.stages; ++stage) {
    const std::size_t first = std::size_t{stage} * plan.remote_per_stage;
    const std::size_t count = std::min<std::size_t>(plan.remote_per_stage, remotes.size() - first);
    for (std::size_t slot = 0; slot < count; ++slot) {
      const auto narrow_slot = checked_narrow_u32(slot);
      const auto start = narrow_slot ? checked_mul(*narrow_slot, piece.elements) : std::nullopt;
      if (!start)
        return id_overflow();
      const auto end = checked_add(*start, piece.elements);
      VYX_ASSERT(end.has_value(), "a receive slot ends past 32 bits");
      const ShardView destination{piece.buffers.remote,
                                  TensorRegion{ShardExtent{0, *start, *end, *end}}};
      pending.transfers[stage][source_view(*remotes[first + slot], piece.intersection)].push_back(
          destination);
    }
    const auto partials = checked_narrow_u16(count + 1);
    if (!partials)
      return id_overflow();
    const auto [accumulator, sum] = piece.buffers.stage_accumulator_and_sum(stage);
    pending.runs[stage].emplace_back(
        piece.tile,
        KernelRun(operation_provenance(operation), kernel::TileKernelSpec::ReductionSum{*partials},
                  {KernelOperand{{shards.full_view(accumulator)}}, KernelOperand{{remote}}},
                  shards.full_view(sum), requirements.memory_space));
  }
  return {};
}

// Collects the work that reduces the group into the output shard `owner`. Returns the elements
// of the group the owner holds, 0 when it holds none (and then collects nothing).
LowResult<uint32_t> reduce_into_owner(ShardTable& shards, const WorkRecorder& work,
                                      const mid::MidOperation& operation,
                                      const OperatorRequirements& requirements,
                                      const StagePlan& plan, std::span<const Contributor> group,
                                      const TensorRegion& complete, LowShardId owner,
                                      ReductionWork& pending) {
  OwnerPiece piece;
  piece.tile = shards.shard(owner).tile;
  piece.owner = owner;
  auto intersection =
      intersect_extents_with_shared_padding(shards.shard(owner).extents.extents, complete.extents);
  if (!intersection)
    return 0;
  piece.intersection = std::move(*intersection);
  const auto elements64 = physical_elements(piece.intersection);
  const auto elements = elements64 ? checked_narrow_u32(*elements64) : std::nullopt;
  if (!elements)
    return id_overflow();
  if (*elements == 0 || *elements % kSumVectorElements != 0)
    return invalid_operator_plan();
  piece.elements = *elements;

  auto buffers = push_packed_buffers(shards, piece.tile, piece.elements, plan);
  if (!buffers)
    return std::unexpected(buffers.error());
  piece.buffers = *buffers;

  const auto seed = seed_accumulator(shards, work, piece, group, pending);
  if (!seed)
    return std::unexpected(seed.error());
  if (auto summed =
          sum_remotes(shards, operation, requirements, plan, piece, group, *seed, pending);
      !summed)
    return std::unexpected(summed.error());

  const LowShardId final_sum = piece.buffers.stage_accumulator_and_sum(plan.stages - 1).second;
  const auto copied = work.collect_span_copies(
      shards, SpanOrder::Storage, shards.full_view(final_sum), ShardView{owner, piece.intersection},
      piece.tile, pending.result_copies);
  if (!copied)
    return std::unexpected(copied.error());
  return piece.elements;
}

// Collects the work of one group for every output shard that holds part of it, in the order
// `outputs` lists them. The pieces must cover the group's region exactly once.
LowResult<void> reduce_group(ShardTable& shards, const WorkRecorder& work,
                             const mid::MidOperation& operation,
                             const OperatorRequirements& requirements, const StagePlan& plan,
                             std::span<const Contributor> group, const ShardOverlapIndex& outputs,
                             ReductionWork& pending) {
  if (!holds_each_partition_once(group, plan.partitions))
    return invalid_operator_plan();
  // The product's region in the partial's axis numbering; intersections take the output's.
  const std::span<const ShardExtent> held = group.front().view.extents.extents;
  const TensorRegion complete(held.subspan(1));
  const auto expected = physical_elements(complete);
  if (!expected)
    return id_overflow();
  uint64_t covered = 0;
  for (const std::size_t position : outputs.overlapping(complete.extents)) {
    const LowShardId owner = outputs.listed()[position];
    const auto elements = reduce_into_owner(shards, work, operation, requirements, plan, group,
                                            complete, owner, pending);
    if (!elements)
      return std::unexpected(elements.error());
    const auto sum = checked_add_u64(covered, *elements);
    if (!sum)
      return id_overflow();
    covered = *sum;
  }
  if (covered != *expected)
    return invalid_operator_plan();
  return {};
}

}  // namespace

LowResult<void> lower_reduction(ShardTable& shards, WorkRecorder& work,
                                const mid::MidOperation& operation, ReductionStaging staging,
                                const OperatorRequirements& requirements,
                                std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1)
    return invalid_operator_plan();
  const auto partials = shards.value_shards(operation.inputs.front());
  if (!partials)
    return std::unexpected(partials.error());
  const auto outputs = shards.value_shards(operation.results.front());
  if (!outputs)
    return std::unexpected(outputs.error());
  const auto partitions = inner_partitions(shards.shard(partials->front()));
  if (!partitions)
    return std::unexpected(partitions.error());
  if (!all_summable(shards, *partials) || !all_summable(shards, *outputs))
    return invalid_operator_plan();
  const StagePlan plan = StagePlan::of(*partitions, staging);

  auto groups = group_contributors(shards, *partials);
  if (!groups)
    return std::unexpected(groups.error());
  const ShardOverlapIndex owners = ShardOverlapIndex::build(shards.list, *outputs);
  ReductionWork pending(plan.stages);
  for (const auto& [region, group] : *groups) {
    if (auto reduced =
            reduce_group(shards, work, operation, requirements, plan, group, owners, pending);
        !reduced)
      return reduced;
  }

  const WorkProvenance phase_provenance =
      operation_provenance(operation, WorkReason::OperatorInputs{});
  for (uint16_t stage = 0; stage < plan.stages; ++stage) {
    if (auto phase = work.append_phase(std::move(pending.transfers[stage]), phase_provenance,
                                       physical_exchange, tiles);
        !phase)
      return phase;
    if (stage == 0) {
      if (auto appended = work.append_local_copies(tiles, std::move(pending.seed_copies));
          !appended)
        return appended;
    }
    if (auto appended = work.append_kernels(shards, tiles, std::move(pending.runs[stage]));
        !appended)
      return appended;
  }
  return work.append_local_copies(tiles, std::move(pending.result_copies));
}

}  // namespace vyx::codegen::low
