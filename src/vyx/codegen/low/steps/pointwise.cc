#include "vyx/codegen/low/steps/pointwise.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "vyx/codegen/low/shards/shard_index.h"
#include "vyx/codegen/low/work/exchange_phases.h"

namespace vyx::codegen::low {

namespace {

// One operand of a point-wise operation with the index its mapping reads it through, built when
// an output shard first needs the operand, so that an operand's errors come in operand order.
class PointwiseOperand {
 public:
  PointwiseOperand(MidValueId value, PointwiseInputMapping mapping)
      : value_(value), mapping_(mapping) {}

  // The view of this operand that the output shard `output` (on `tile`, with `extents`) reads.
  LowResult<ShardView> source_view(const ShardTable& shards, LowShardId output, uint16_t tile,
                                   const TensorRegion& extents) {
    if (mapping_ == PointwiseInputMapping::TileLocal)
      return local_view(shards, tile, extents);
    return covering_view(shards, output);
  }

 private:
  // The first shard on the output's tile with the output's extents, read whole.
  LowResult<ShardView> local_view(const ShardTable& shards, uint16_t tile,
                                  const TensorRegion& extents) {
    if (!local_) {
      auto index = ValueShardIndex::build(shards, value_);
      if (!index)
        return std::unexpected(std::move(index.error()));
      local_ = std::move(*index);
    }
    const auto source = local_->on_tile_with_extents(tile, extents);
    if (!source)
      return invalid_operator_plan();
    return shards.full_view(*source);
  }

  // The broadcast view of the first shard that covers the output shard. It is computed for the
  // output's whole extents, which is the region the run reads, so it is also the operand's view.
  LowResult<ShardView> covering_view(const ShardTable& shards, LowShardId output) {
    if (!broadcast_) {
      const auto ids = shards.value_shards(value_);
      if (!ids)
        return std::unexpected(ids.error());
      broadcast_.emplace(shards, *ids);
    }
    auto view = broadcast_->find(output);
    if (!view)
      return invalid_operator_plan();
    return std::move(*view);
  }

  MidValueId value_;
  PointwiseInputMapping mapping_;
  std::optional<ValueShardIndex> local_;
  std::optional<BroadcastSourceIndex> broadcast_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Broadcast views

std::optional<ShardView> broadcast_view(const ShardTable& shards, LowShardId source,
                                        LowShardId output) {
  return broadcast_view_for_extents(shards, source, output, shards.shard(output).extents.extents);
}

std::optional<ShardView> broadcast_view_for_extents(const ShardTable& shards, LowShardId source,
                                                    LowShardId output,
                                                    std::span<const ShardExtent> output_extents) {
  const LowShard& stored = shards.shard(source);
  const std::span<const uint32_t> dims = stored.tensor_type.shape.dims();
  const std::size_t rank = stored.extents.size();
  const std::size_t output_rank = shards.shard(output).extents.size();
  if (output_rank < rank)
    return std::nullopt;
  // Right-aligned: the source's trailing axes line up with the output's.
  const std::size_t offset = output_rank - rank;
  ShardView view{source, stored.extents};
  for (std::size_t i = 0; i < rank; ++i) {
    ShardExtent& extent = view.extents[i];
    if (i >= dims.size())
      return std::nullopt;  // a shard of more axes than its tensor has no element to give
    if (dims[i] == 1) {
      if (extent.start != 0 || extent.logical_end == 0)
        return std::nullopt;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    if (offset + i >= output_extents.size())
      return std::nullopt;
    const ShardExtent& wanted = output_extents[offset + i];
    if (wanted.start < extent.start || wanted.logical_end > extent.logical_end)
      return std::nullopt;
    extent.start = wanted.start;
    extent.logical_end = wanted.logical_end;
    extent.physical_end = wanted.logical_end;
  }
  return view;
}

BroadcastSourceIndex::BroadcastSourceIndex(const ShardTable& table,
                                           std::span<const LowShardId> shards)
    : table_(table), shards_(shards) {
  if (shards.empty())
    return;
  const TensorShape& shape = table.shard(shards.front()).tensor_type.shape;
  rank_ = shape.rank();
  for (std::size_t axis = 0; axis < rank_; ++axis) {
    if (shape[axis] != 1) {
      primary_ = axis;
      break;
    }
  }
  if (!indexable()) {
    primary_.reset();
    return;
  }
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::size_t>> by_range;
  for (std::size_t position = 0; position < shards.size(); ++position) {
    const ShardExtent& extent = table.shard(shards[position]).extents[*primary_];
    by_range[{extent.start, extent.logical_end}].push_back(position);
  }
  groups_.reserve(by_range.size());
  reach_.reserve(by_range.size());
  for (auto& [range, positions] : by_range) {
    groups_.push_back(Group{range.first, range.second, std::move(positions)});
    reach_.push_back(reach_.empty() ? range.second : std::max(reach_.back(), range.second));
  }
}

bool BroadcastSourceIndex::indexable() const {
  if (!primary_)
    return false;
  const TensorShape& shape = table_.shard(shards_.front()).tensor_type.shape;
  return std::ranges::all_of(shards_, [&](LowShardId id) {
    const LowShard& shard = table_.shard(id);
    return shard.extents.size() == rank_ && shard.tensor_type.shape == shape;
  });
}

std::optional<ShardView> BroadcastSourceIndex::find(LowShardId output) const {
  if (!primary_)
    return scan(output);
  const TensorRegion& extents = table_.shard(output).extents;
  if (extents.size() < rank_)
    return std::nullopt;
  const ShardExtent& wanted = extents[extents.size() - rank_ + *primary_];
  // The groups that start at or before the wanted range, nearest first; the walk ends where no
  // earlier group reaches the wanted range's end.
  const auto after = std::ranges::upper_bound(groups_, wanted.start, {}, &Group::start);
  std::optional<std::size_t> best;
  std::optional<ShardView> best_view;
  for (auto g = static_cast<std::size_t>(after - groups_.begin()); g-- > 0;) {
    if (reach_[g] < wanted.logical_end)
      break;
    const Group& group = groups_[g];
    if (group.logical_end < wanted.logical_end)
      continue;
    for (const std::size_t position : group.positions) {
      if (best && position >= *best)
        break;
      if (auto view = broadcast_view(table_, shards_[position], output)) {
        best = position;
        best_view = std::move(view);
        break;
      }
    }
  }
  return best_view;
}

std::optional<ShardView> BroadcastSourceIndex::scan(LowShardId output) const {
  for (const LowShardId source : shards_) {
    if (auto view = broadcast_view(table_, source, output))
      return view;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Lowering

LowResult<void> lower_pointwise(ShardTable& shards, WorkRecorder& work,
                                const mid::MidOperation& operation, kernel::TileKernelSpec kernel,
                                PointwiseInputMapping input_mapping,
                                const OperatorRequirements& requirements,
                                std::span<TileWorkList> tiles) {
  if (operation.results.size() != 1)
    return std::unexpected<LowLoweringError>(LowLoweringError::ResultArity{});
  const MidValueId result = operation.results.front();
  const auto result_shards = shards.value_shards(result);
  if (!result_shards)
    return std::unexpected(result_shards.error());
  // Lent by the state; canonical lists never change while shards are appended.
  const std::span<const LowShardId> outputs = *result_shards;

  std::vector<PointwiseOperand> operands;
  operands.reserve(operation.inputs.size());
  for (const MidValueId input : operation.inputs)
    operands.emplace_back(input, input_mapping);

  // One metadata record for every run: the runs differ only in their views.
  const auto metadata = std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
      operation_provenance(operation), std::move(kernel), requirements.memory_space});
  TransferMap transfers;
  std::vector<std::pair<uint16_t, KernelRun>> runs;
  runs.reserve(outputs.size());

  for (const LowShardId output : outputs) {
    // Copied: staging shards appended below may move the shard list.
    const uint16_t tile = shards.shard(output).tile;
    const TensorRegion extents = shards.shard(output).extents;
    if (extents.holds_no_element())
      continue;

    std::vector<ShardView> sources;
    sources.reserve(operands.size());
    for (PointwiseOperand& operand : operands) {
      auto view = operand.source_view(shards, output, tile, extents);
      if (!view)
        return std::unexpected(std::move(view.error()));
      sources.push_back(std::move(*view));
    }

    std::vector<KernelOperand> inputs;
    inputs.reserve(sources.size());
    for (ShardView& source : sources) {
      if (shards.shard(source.shard).tile == tile) {
        inputs.push_back(KernelOperand{{std::move(source)}});
        continue;
      }
      // A remote view is received into a staging shard of this operand's own, even when
      // another operand of the same output shard reads the same view.
      auto staging = shards.push_shard(LowShard{LowShardId{},
                                                tile,
                                                shards.shard(source.shard).tensor_type,
                                                source.extents,
                                                ShardDefinition::ExchangeStaging{},
                                                {}});
      if (!staging)
        return std::unexpected(staging.error());
      const ShardView received = shards.full_view(*staging);
      transfers[std::move(source)].push_back(received);
      inputs.push_back(KernelOperand{{received}});
    }
    runs.emplace_back(tile, KernelRun(metadata, std::move(inputs), ShardView{output, extents}));
  }

  // Every transfer of the operation in one phase, before any of its runs.
  auto phase = work.append_phase(
      std::move(transfers),
      WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}},
      semantic_exchange, tiles);
  if (!phase)
    return phase;
  return work.append_kernels(shards, tiles, std::move(runs));
}

}  // namespace vyx::codegen::low
