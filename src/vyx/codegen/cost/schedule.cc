#include "vyx/codegen/cost/schedule.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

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

using Transfer = std::pair<SourceKey, DestinationKey>;

// A hash of the fields that tell transfers apart most often: the ends' values, shards and tiles
// and the shifted offsets, which follow the bound regions' starts. Equal keys hash alike, and
// the look-ups compare whole keys, so a key that leaves fields out only collides more often.
std::size_t key_hash(const SourceKey& key) {
  return absl::HashOf(key.value, key.owner, key.tile, key.geometry.source_offset,
                      key.geometry.destination_offset);
}

std::size_t key_hash(const Transfer& transfer) {
  const DestinationKey& destination = transfer.second;
  return absl::HashOf(key_hash(transfer.first), destination.value, destination.owner,
                      destination.tile);
}

// Hashes and compares what a pointer points at.
struct ByContent {
  template <class T>
  std::size_t operator()(const T* key) const {
    return key_hash(*key);
  }
  template <class T>
  bool operator()(const T* a, const T* b) const {
    return *a == *b;
  }
};

// Every (transfer, receiver) pair bound by a Move stage, duplicates included until priced; a flat
// list costs far less than a tree node per binding.
using Transfers = std::vector<Transfer>;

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
  // The busiest tile's kernel cycles. Each view is bound once per distinct point of the axes
  // it reads; when some view does not bind, or a kernel reads off its tile, the calls are
  // walked one by one to find the first fault and write its line.
  std::optional<CostEstimate> compute_cost(const Stage::Compute& compute,
                                           Coordinates& coordinates) {
    if (std::optional<CostEstimate> cost = compute_cost_bound_once(compute, coordinates))
      return cost;
    return compute_cost_per_call(compute, coordinates);
  }

  // The cost of a compute stage whose views all bind and whose kernels all read on their tiles;
  // none otherwise. Equal calls on one tile add their cycles as one saturating product, which
  // is what adding them one by one gives.
  std::optional<CostEstimate> compute_cost_bound_once(const Stage::Compute& compute,
                                                      Coordinates& coordinates) {
    std::vector<uint64_t> tile_cycles(tile_count_, 0);
    std::vector<uint64_t> calls(tile_count_, 0);
    for (const StageKernel& kernel : compute.kernels) {
      if (!mid::stage::domain_usable(kernel.domain, coordinates))
        return std::nullopt;
      absl::InlinedVector<const mid::stage::StageView*, 4> views{&kernel.output};
      for (const mid::stage::StageView& input : kernel.inputs)
        views.push_back(&input);
      const mid::stage::ReadDomain read = mid::stage::read_domain(kernel.domain, views);
      absl::InlinedVector<mid::stage::DomainBindings<uint16_t>, 4> tiles;
      for (const mid::stage::StageView* view : views) {
        auto bound = mid::stage::DomainBindings<uint16_t>::bind(
            *view, read.domain, coordinates,
            [this](const mid::stage::StageView& v,
                   const mid::stage::AxisIndices& at) -> std::optional<uint16_t> {
              const auto tile = bind_tile(v, at);
              if (!tile)
                return std::nullopt;
              return tile->tile;
            });
        if (!bound)
          return std::nullopt;
        tiles.push_back(std::move(*bound));
      }
      std::ranges::fill(calls, 0);
      const bool local =
          mid::stage::for_each_point(read.domain, [&](std::span<const uint32_t> point) {
            const uint16_t tile = tiles.front().at(point);
            for (std::size_t i = 1; i < tiles.size(); ++i) {
              if (tiles[i].at(point) != tile)
                return false;
            }
            calls[tile] = saturating_add(calls[tile], read.points_per_point);
            return true;
          });
      if (!local)
        return std::nullopt;
      const uint64_t call = tile_kernel_cycles(kernel.kernel, target_);
      for (std::size_t tile = 0; tile < calls.size(); ++tile)
        tile_cycles[tile] = saturating_add(tile_cycles[tile], saturating_mul(calls[tile], call));
    }
    CostEstimate cost;
    for (const uint64_t cycles : tile_cycles)
      cost.cycles = std::max(cost.cycles, cycles);
    return cost;
  }

  // `compute_cost` one call after another.
  std::optional<CostEstimate> compute_cost_per_call(const Stage::Compute& compute,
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

  // One exchange phase in which every tile also runs its local copies. The copies are first
  // collected with each view bound once per distinct point of the axes it reads; when some view
  // or copy fails there, they are collected again one by one to find the first fault and write
  // its line.
  std::optional<CostEstimate> move_cost(const Stage::Move& stage, Coordinates& coordinates) {
    if (!collect_bound_once(stage, coordinates) && !collect_per_copy(stage, coordinates))
      return std::nullopt;
    return cost_with_local(traffic_of_transfers());
  }

  // The endpoint loads of the collected transfers. Equal transfers count once; one source sent
  // to several receivers is one outgoing send. The loads are sums, so the order in which the
  // distinct transfers are added does not matter, and they are found by look-up.
  ExchangeEndpointTraffic traffic_of_transfers() {
    ExchangeEndpointTraffic traffic;
    absl::flat_hash_set<const Transfer*, ByContent, ByContent> transfers;
    absl::flat_hash_set<const SourceKey*, ByContent, ByContent> sources;
    transfers.reserve(transfers_.size());
    for (const Transfer& transfer : transfers_) {
      if (!transfers.insert(&transfer).second)
        continue;
      const SourceKey& source = transfer.first;
      const uint64_t bytes = source.geometry.bytes();
      const uint64_t fragments = exchange::copy_transfers(source.geometry, target_);
      if (sources.insert(&source).second)
        traffic.add_outgoing(static_cast<uint16_t>(source.tile / 2), bytes, fragments);
      traffic.add_incoming(transfer.second.tile, bytes, fragments);
    }
    return traffic;
  }

  // The phase's cost with every tile's local copies.
  std::optional<CostEstimate> cost_with_local(const ExchangeEndpointTraffic& traffic) {
    std::vector<uint64_t> local_cycles(tile_count_, 0);
    for (std::size_t tile = 0; tile < local_cycles.size(); ++tile)
      local_cycles[tile] = local_copy_cycles(local_bytes_[tile], local_calls_[tile], target_);
    return exchange::cost_with_local(traffic, local_cycles, target_);
  }

  void clear_collected() {
    local_bytes_.assign(tile_count_, 0);
    local_calls_.assign(tile_count_, 0);
    transfers_.clear();
  }

  // Collects every copy of the stage one by one; false at the first that fails.
  bool collect_per_copy(const Stage::Move& stage, Coordinates& coordinates) {
    clear_collected();
    for (const StageMove& move : stage.moves) {
      const auto collected = mid::stage::for_each_coordinate(
          move.domain, coordinates, [] { return Uncostable{}; },
          [&](const Coordinates& at) { return collect_move(move, at); });
      if (!collected)
        return false;
    }
    return true;
  }

  // Collects the copies of the stage walking only the domain axes their ends read: the points
  // that agree on those axes copy alike, so their transfers are equal (and count once) and their
  // local copies are counted as many times at once. False, writing nothing, when a view does not
  // bind or a copy fails.
  bool collect_bound_once(const Stage::Move& stage, Coordinates& coordinates) {
    clear_collected();
    for (const StageMove& move : stage.moves) {
      if (!mid::stage::domain_usable(move.domain, coordinates))
        return false;
      const std::array<const mid::stage::StageView*, 2> ends{&move.source, &move.destination};
      const mid::stage::ReadDomain read = mid::stage::read_domain(move.domain, ends);
      const auto bind_end = [this](const mid::stage::StageView& view,
                                   const mid::stage::AxisIndices& at) { return bind(view, at); };
      const auto sources = mid::stage::DomainBindings<BoundStageView>::bind(
          move.source, read.domain, coordinates, bind_end);
      if (!sources)
        return false;
      const auto destinations = mid::stage::DomainBindings<BoundStageView>::bind(
          move.destination, read.domain, coordinates, bind_end);
      if (!destinations)
        return false;
      const bool collected =
          mid::stage::for_each_point(read.domain, [&](std::span<const uint32_t> point) {
            return collect_bound(move, sources->at(point), destinations->at(point),
                                 read.points_per_point);
          });
      if (!collected)
        return false;
    }
    return true;
  }

  // The copies of one point between its bound ends, standing for `points` equal points.
  bool collect_bound(const StageMove& move, const BoundStageView& source,
                     const BoundStageView& destination, uint64_t points) {
    for (const CopyGeometry& symbolic : move.geometry) {
      const auto geometry = symbolic.shifted(source.byte_offset, destination.byte_offset);
      if (!geometry)
        return false;
      if (source.tile == destination.tile) {
        const auto chunks = geometry->local_copy_chunks();
        if (!chunks)
          return false;
        for (const CopyGeometry& chunk : *chunks) {
          local_bytes_[source.tile] =
              saturating_add(local_bytes_[source.tile], saturating_mul(chunk.bytes(), points));
          local_calls_[source.tile] = saturating_add(local_calls_[source.tile], points);
        }
      } else {
        transfers_.emplace_back(
            SourceKey{move.source.value, source.owner, source.region, *geometry, source.tile},
            DestinationKey{move.destination.value, destination.owner, destination.region,
                           destination.tile});
      }
    }
    return true;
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

  template <class At>
  std::optional<BoundStageView> bind(const mid::stage::StageView& view, const At& at) {
    return mid::stage::bind_view(view, values_, shards_, at, tile_count_);
  }
  template <class At>
  std::optional<mid::stage::BoundStageTile> bind_tile(const mid::stage::StageView& view,
                                                      const At& at) {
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
