#include "vyx/codegen/exchange/parts.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

#include "vyx/support/assert.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::exchange {

namespace {

// Parts are packed into at most this many bins, each scheduled as one pass: twice the usual
// thread count, so that unequal parts still keep every thread busy, while each bin's per-tile
// lists (one entry per tile of the phase) stay few. The schedule does not depend on it.
constexpr std::size_t kMaxBins = 16;

// Union-find over tiles, the smaller root kept so that a part's root is its lowest tile.
class TileSets {
 public:
  explicit TileSets(uint16_t tile_count) : parent_(tile_count) {
    std::iota(parent_.begin(), parent_.end(), uint16_t{0});
  }

  uint16_t root(uint16_t tile) {
    while (parent_[tile] != tile) {
      parent_[tile] = parent_[parent_[tile]];
      tile = parent_[tile];
    }
    return tile;
  }

  void join(uint16_t a, uint16_t b) {
    const uint16_t ra = root(a);
    const uint16_t rb = root(b);
    parent_[std::max(ra, rb)] = std::min(ra, rb);
  }

 private:
  std::vector<uint16_t> parent_;
};

// Every tile the piece touches: its source, the source's pair partner for a paired send, and
// its destinations.
template <class Visit>
void for_each_touched_tile(const target::Topology& topology, const PendingTransfer& transfer,
                           Visit&& visit) {
  const target::PhysicalTransfer& physical = transfer.physical;
  visit(physical.source);
  if (physical.width == target::TransferWidth::Paired64) {
    if (const auto partner = topology.paired_logical(physical.source))
      visit(*partner);
  }
  for (const target::TransferEndpoint& destination : physical.destinations)
    visit(destination.tile);
}

// Packs the parts into bins, the largest part first into the least loaded bin (the lowest such
// bin on a tie): the bin of each part.
std::vector<std::size_t> pack_into_bins(const PhaseParts& parts, std::size_t bins) {
  std::vector<std::size_t> order(parts.pieces.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::ranges::greater{},
                           [&](std::size_t part) { return parts.pieces[part].size(); });
  std::vector<std::size_t> load(bins, 0);
  std::vector<std::size_t> bin_of_part(parts.pieces.size());
  for (const std::size_t part : order) {
    const auto lightest = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
    bin_of_part[part] = lightest;
    load[lightest] += parts.pieces[part].size();
  }
  return bin_of_part;
}

// Moves the bin's schedule of `tile` into `into`, its pieces' indices made the phase's.
void gather_tile(MaterializedSchedule& into, MaterializedSchedule& bin,
                 std::span<const std::size_t> phase_index, uint16_t tile) {
  into.builder.edit_tile_state(tile) = std::move(bin.builder.edit_tile_state(tile));
  into.tile_availability[tile] = bin.tile_availability[tile];
  into.memory_accesses[tile] = std::move(bin.memory_accesses[tile]);
  into.scheduled_sends[tile] = std::move(bin.scheduled_sends[tile]);
  std::vector<ExchangeActivity>& activities = into.activities[tile];
  activities = std::move(bin.activities[tile]);
  for (ExchangeActivity& activity : activities)
    activity.transfer = static_cast<uint32_t>(phase_index[activity.transfer]);
}

}  // namespace

PhaseParts tile_disjoint_parts(const target::Topology& topology,
                               std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  TileSets sets(tile_count);
  std::vector<bool> touched(tile_count, false);
  for (const PendingTransfer& transfer : transfers) {
    const uint16_t source = transfer.physical.source;
    for_each_touched_tile(topology, transfer, [&](uint16_t tile) {
      VYX_ASSERT(tile < tile_count, "a piece touches a tile outside the phase's tiles");
      touched[tile] = true;
      sets.join(source, tile);
    });
  }
  PhaseParts parts;
  parts.part_of_tile.resize(tile_count);
  std::vector<std::optional<uint32_t>> part_of_root(tile_count);
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    std::optional<uint32_t>& part = part_of_root[sets.root(transfers[index].physical.source)];
    if (!part) {
      part = static_cast<uint32_t>(parts.pieces.size());
      parts.pieces.emplace_back();
    }
    parts.pieces[*part].push_back(index);
  }
  for (uint16_t tile = 0; tile < tile_count; ++tile) {
    if (touched[tile])
      parts.part_of_tile[tile] = part_of_root[sets.root(tile)];
  }
  return parts;
}

Result<MaterializedSchedule, ExchangeLoweringError> materialize_parts_side_by_side(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    const PhaseParts& parts, bool validate_encoding, const PassSignals& signals) {
  const std::size_t bin_count = std::min(kMaxBins, parts.pieces.size());
  const std::vector<std::size_t> bin_of_part = pack_into_bins(parts, bin_count);
  // Each bin's pieces in phase order, so that ties among its pieces break as in the phase.
  std::vector<std::vector<std::size_t>> bin_pieces(bin_count);
  for (std::size_t part = 0; part < parts.pieces.size(); ++part) {
    std::vector<std::size_t>& pieces = bin_pieces[bin_of_part[part]];
    pieces.insert(pieces.end(), parts.pieces[part].begin(), parts.pieces[part].end());
  }
  for (std::vector<std::size_t>& pieces : bin_pieces)
    std::ranges::sort(pieces);
  // The bins may find unencodable tiles at once; the rule running the pass hears it once.
  std::atomic<bool> told = false;
  PassSignals bin_signals{.unencodable = {}, .abandoned = signals.abandoned};
  if (signals.unencodable) {
    bin_signals.unencodable = [&] {
      if (!told.exchange(true))
        signals.unencodable();
    };
  }
  const bool phase_multicasts = any_multicast(transfers);
  auto bins = parallel_map(bin_pieces, [&](const std::vector<std::size_t>& pieces) {
    std::vector<PendingTransfer> own;
    own.reserve(pieces.size());
    for (const std::size_t index : pieces)
      own.push_back(transfers[index]);
    return materialize_greedy_part(topology, own, incoming_bases, tile_count, validate_encoding,
                                   bin_signals, phase_multicasts);
  });
  if (std::ranges::any_of(bins, [](const auto& bin) { return !bin.has_value(); })) {
    PassSignals phase_signals = signals;
    if (told)
      phase_signals.unencodable = {};
    return materialize_greedy_part(topology, transfers, incoming_bases, tile_count,
                                   validate_encoding, phase_signals, phase_multicasts);
  }
  MaterializedSchedule schedule(tile_count, validate_encoding);
  for (uint16_t tile = 0; tile < tile_count; ++tile) {
    if (const auto part = parts.part_of_tile[tile]) {
      const std::size_t bin = bin_of_part[*part];
      gather_tile(schedule, *bins[bin], bin_pieces[bin], tile);
    }
  }
  return schedule;
}

}  // namespace vyx::codegen::exchange
