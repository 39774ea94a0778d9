#include "vyx/codegen/cost/schedule.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/diag/error_lines.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::cost::schedule {

namespace {

using mid::MidValue;
using mid::MidValueId;
using mid::stage::BoundStageView;
using mid::stage::Coordinates;
using mid::stage::Stage;
using mid::stage::StageKernel;
using mid::stage::StageMove;
using mid::stage::StageShards;

// The failure of one stage; the caller sees only that the schedule cannot be costed.
struct Uncostable {};

using StageResult = std::expected<void, Uncostable>;

// One outgoing transfer: the bound source and the offset-adjusted geometry it sends.
struct SourceKey {
  MidValueId value;
  std::size_t owner = 0;
  TensorRegion region;
  CopyGeometry geometry;
  uint16_t tile = 0;
  friend auto operator<=>(const SourceKey&, const SourceKey&) = default;
};

// One receiver of a transfer.
struct DestinationKey {
  MidValueId value;
  std::size_t owner = 0;
  TensorRegion region;
  uint16_t tile = 0;
  friend auto operator<=>(const DestinationKey&, const DestinationKey&) = default;
};

// Every (transfer, receiver) pair bound by a Move stage, duplicates included until priced; a flat
// list sorted once costs far less than a tree node per binding.
using Transfers = std::vector<std::pair<SourceKey, DestinationKey>>;

// The transfer list of the stage this thread prices. A stage of a large schedule lists thousands
// of transfers, hundreds of kilobytes, and a schedule has hundreds of such stages: a fresh list
// per stage would fault in fresh pages every time, which cost more than the binding. Only its
// capacity outlives a stage. Pricing a stage never waits on the thread pool, so no other pricing
// runs on this thread while one holds the list.
Transfers& thread_transfers() {
  thread_local Transfers transfers;
  return transfers;
}

class Estimator {
 public:
  Estimator(std::span<const MidValue> values, const StageShards& shards, uint16_t tile_count,
            target::HardwareTarget target)
      : values_(values),
        shards_(shards),
        tile_count_(tile_count),
        target_(target),
        transfers_(thread_transfers()) {}

  // The cost of one Move or Compute stage at these coordinates; none when it cannot be costed.
  std::optional<CostEstimate> stage_cost(const Stage& stage, Coordinates& coordinates) {
    if (const Stage::Compute* compute = stage.compute())
      return compute_cost(*compute, coordinates);
    if (const Stage::Move* move = stage.move())
      return move_cost(*move, coordinates);
    return std::nullopt;
  }

 private:
  // The busiest tile's kernel cycles.
  std::optional<CostEstimate> compute_cost(const Stage::Compute& compute,
                                           Coordinates& coordinates) {
    std::vector<uint64_t> tile_cycles(tile_count_, 0);
    for (const StageKernel& kernel : compute.kernels) {
      const auto priced = mid::stage::for_each_coordinate(
          kernel.domain, coordinates, [] { return Uncostable{}; },
          [&](const Coordinates& at) -> StageResult {
            const auto tile = kernel_tile(kernel, at);
            if (!tile)
              return std::unexpected(Uncostable{});
            tile_cycles[*tile] =
                saturating_add(tile_cycles[*tile], tile_kernel_cycles(kernel.kernel, target_));
            return {};
          });
      if (!priced)
        return std::nullopt;
    }
    CostEstimate cost;
    for (const uint64_t cycles : tile_cycles)
      cost.cycles = std::max(cost.cycles, cycles);
    return cost;
  }

  // The physical tile one kernel call runs on: its output's, which every input must share.
  std::optional<uint16_t> kernel_tile(const StageKernel& kernel, const Coordinates& at) {
    const auto output = bind_tile(kernel.output, at);
    if (!output) {
      diag::error_line("kernel output bind failed {} {}", debug_text(at), debug_text(kernel));
      return std::nullopt;
    }
    for (const auto& input : kernel.inputs) {
      const auto bound = bind_tile(input, at);
      if (!bound || bound->tile != output->tile) {
        diag::error_line("kernel input bind/tile failed coordinates={} output={} kernel={}",
                         debug_text(at), debug_text(*bind(kernel.output, at)), debug_text(kernel));
        return std::nullopt;
      }
    }
    return output->tile;
  }

  // One exchange phase in which every tile also runs its local copies.
  std::optional<CostEstimate> move_cost(const Stage::Move& stage, Coordinates& coordinates) {
    local_bytes_.assign(tile_count_, 0);
    local_calls_.assign(tile_count_, 0);
    transfers_.clear();
    for (const StageMove& move : stage.moves) {
      const auto collected = mid::stage::for_each_coordinate(
          move.domain, coordinates, [] { return Uncostable{}; },
          [&](const Coordinates& at) { return collect_move(move, at); });
      if (!collected)
        return std::nullopt;
    }
    // Equal transfers count once; one source sent to several receivers is one outgoing send.
    std::ranges::sort(transfers_);
    const auto [last, end] = std::ranges::unique(transfers_);
    transfers_.erase(last, end);
    ExchangeEndpointTraffic traffic;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      const SourceKey& source = transfers_[i].first;
      const uint64_t bytes = source.geometry.bytes();
      const uint64_t fragments = exchange::copy_transfers(source.geometry, target_);
      if (i == 0 || transfers_[i - 1].first != source)
        traffic.add_outgoing(static_cast<uint16_t>(source.tile / 2), bytes, fragments);
      traffic.add_incoming(transfers_[i].second.tile, bytes, fragments);
    }
    std::vector<uint64_t> local_cycles(tile_count_, 0);
    for (std::size_t tile = 0; tile < local_cycles.size(); ++tile)
      local_cycles[tile] = local_copy_cycles(local_bytes_[tile], local_calls_[tile], target_);
    return exchange::cost_with_local(traffic, local_cycles, target_);
  }

  StageResult collect_move(const StageMove& move, const Coordinates& at) {
    const auto source = bind(move.source, at);
    if (!source) {
      const std::size_t index = move.source.value.index();
      const std::optional<MidValue> value =
          index < values_.size() ? std::optional(values_[index]) : std::nullopt;
      const std::optional<std::vector<ResolvedShard>> shards =
          index < shards_.size() ? std::optional(shards_[index]) : std::nullopt;
      diag::error_line("move source bind failed {} {} value={} shards={}", debug_text(at),
                       debug_text(move), debug_text(value), debug_text(shards));
      return std::unexpected(Uncostable{});
    }
    const auto destination = bind(move.destination, at);
    if (!destination) {
      diag::error_line("move destination bind failed {} {}", debug_text(at), debug_text(move));
      return std::unexpected(Uncostable{});
    }
    for (const CopyGeometry& symbolic : move.geometry) {
      const auto geometry = symbolic.shifted(source->byte_offset, destination->byte_offset);
      if (!geometry)
        return std::unexpected(Uncostable{});
      if (source->tile == destination->tile) {
        if (!add_local_copy(*geometry, source->tile))
          return std::unexpected(Uncostable{});
      } else {
        transfers_.emplace_back(
            SourceKey{move.source.value, source->owner, source->region, *geometry, source->tile},
            DestinationKey{move.destination.value, destination->owner, destination->region,
                           destination->tile});
      }
    }
    return {};
  }

  bool add_local_copy(const CopyGeometry& geometry, uint16_t tile) {
    const auto chunks = geometry.local_copy_chunks();
    if (!chunks) {
      diag::error_line("local geometry failed {}", debug_text(geometry));
      return false;
    }
    for (const CopyGeometry& chunk : *chunks) {
      local_bytes_[tile] = saturating_add(local_bytes_[tile], chunk.bytes());
      local_calls_[tile] = saturating_add(local_calls_[tile], 1);
    }
    return true;
  }

  std::optional<BoundStageView> bind(const mid::stage::StageView& view, const Coordinates& at) {
    return mid::stage::bind_view(view, values_, shards_, at, tile_count_);
  }
  std::optional<mid::stage::BoundStageTile> bind_tile(const mid::stage::StageView& view,
                                                      const Coordinates& at) {
    return mid::stage::bind_view_tile(view, values_, shards_, at, tile_count_);
  }

  std::span<const MidValue> values_;
  const StageShards& shards_;
  uint16_t tile_count_;
  target::HardwareTarget target_;
  // Working state of the Move stage being priced.
  std::vector<uint64_t> local_bytes_;
  std::vector<uint64_t> local_calls_;
  // The thread's transfer list, cleared by each Move stage before it binds.
  Transfers& transfers_;
};

// The least a Compute stage can cost on `tile_count` tiles: the busiest tile runs at least the
// average of all kernel cycles and at least one whole call. Each call of a kernel family costs
// the same, so a family's cycles are its call count times one call's.
uint64_t least_compute_cycles(const Stage::Compute& compute, uint16_t tile_count,
                              target::HardwareTarget target) {
  uint64_t total = 0;
  uint64_t dearest_call = 0;
  for (const StageKernel& kernel : compute.kernels) {
    uint64_t calls = 1;
    for (const auto& [axis, count] : kernel.domain.axes)
      calls = saturating_mul(calls, count);
    if (calls == 0)
      continue;
    const uint64_t call = tile_kernel_cycles(kernel.kernel, target);
    total = saturating_add(total, saturating_mul(calls, call));
    dearest_call = std::max(dearest_call, call);
  }
  return std::max(dearest_call, div_ceil(total, uint64_t{tile_count}));
}

// One Move or Compute stage at the coordinates the walk reached it with.
struct StageVisit {
  const Stage* stage;
  Coordinates coordinates;
};

// A visit's cost, with the lines its pricing wrote.
struct PricedVisit {
  std::optional<CostEstimate> cost;
  std::string lines;
};

}  // namespace

// The walk only lists the visits; they are priced side by side, each holding its lines, since
// one large schedule can hold most of a finalist's work. Summed and reported in walk order up to
// the first that cannot be costed, the cost and the lines are those of pricing one visit after
// another and stopping there.
std::optional<CostEstimate> estimate(std::span<const Stage> stages,
                                     std::span<const MidValue> values, uint16_t tile_count,
                                     target::HardwareTarget target) {
  const auto shards = mid::stage::resolve_stage_shards(values, stages);
  if (!shards)
    return std::nullopt;
  std::vector<StageVisit> visits;
  Coordinates coordinates;
  const auto walked = mid::stage::visit_stages(
      stages, coordinates, [] { return Uncostable{}; },
      [&](const Stage& stage, Coordinates& at) -> StageResult {
        visits.push_back(StageVisit{&stage, at});
        return {};
      });
  const std::vector<PricedVisit> priced = parallel_map(visits, [&](const StageVisit& visit) {
    diag::HeldErrorLines held;
    Estimator estimator(values, *shards, tile_count, target);
    Coordinates at = visit.coordinates;
    std::optional<CostEstimate> cost = estimator.stage_cost(*visit.stage, at);
    return PricedVisit{cost, held.take()};
  });
  CostEstimate total;
  for (const PricedVisit& visit : priced) {
    diag::error_text(visit.lines);
    if (!visit.cost)
      return std::nullopt;
    total = total.sequence(*visit.cost);
  }
  if (!walked)
    return std::nullopt;
  return total;
}

uint64_t least_cycles(std::span<const Stage> stages, uint16_t tile_count,
                      target::HardwareTarget target) {
  if (tile_count == 0)
    return 0;
  uint64_t least = 0;
  Coordinates coordinates;
  (void)mid::stage::visit_stages(
      stages, coordinates, [] { return Uncostable{}; },
      [&](const Stage& stage, Coordinates&) -> StageResult {
        if (const Stage::Compute* compute = stage.compute())
          least = saturating_add(least, least_compute_cycles(*compute, tile_count, target));
        return {};
      });
  return least;
}

}  // namespace vyx::codegen::cost::schedule
