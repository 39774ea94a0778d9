#include "vyx/codegen/exchange/schedule.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>

#include <tbb/task_group.h>

#include "vyx/codegen/exchange/parts.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::exchange {

namespace {

using package::ExchangeActivityKind;
using target::MemoryElement;

// Fewest placements between two looks of a fast pass at whether its tiles still encode.
constexpr std::size_t kLookInterval = 1024;

// The only finish refusal a second, validated pass can cure.
constexpr std::string_view kSendpicpAlignment = "SENDPICP instruction alignment";

// What the scheduler weighs a piece by: its items, or its words when the width has no count.
uint32_t item_count(const PendingTransfer& transfer) {
  return transfer.physical.item_count().value_or(transfer.physical.words);
}

// ---------------------------------------------------------------------------------------------
// Hazards

// One byte range a piece reads on its source tile or writes on a destination tile.
struct TransferAccess {
  std::size_t transfer = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool write = false;
};

// Who touched one elementary address interval of a tile last.
struct AccessFrontier {
  std::optional<std::size_t> last_write;
  // Readers since the last write, in order, without consecutive repeats.
  std::vector<std::size_t> reads;
};

// Per tile, the accesses of every piece in piece order, its reads before its writes.
std::vector<std::vector<TransferAccess>> accesses_by_tile(
    std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> by_tile(tile_count);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const target::PhysicalTransfer& physical = transfers[i].physical;
    const uint64_t length = uint64_t{4} * physical.words;
    VYX_ASSERT(physical.source < tile_count, "a transfer source outside the phase's tiles");
    for (const uint32_t address : physical.source_addresses)
      by_tile[physical.source].push_back({i, address, address + length, false});
    for (const target::TransferEndpoint& destination : physical.destinations) {
      VYX_ASSERT(destination.tile < tile_count, "a transfer destination outside the phase's tiles");
      by_tile[destination.tile].push_back(
          {i, destination.address, destination.address + length, true});
    }
  }
  return by_tile;
}

// The position of `address` among the sorted boundaries; it must be one of them.
std::size_t boundary_index(const std::vector<uint64_t>& boundaries, uint64_t address,
                           const char* message) {
  const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), address);
  VYX_ASSERT(found != boundaries.end() && *found == address, message);
  return static_cast<std::size_t>(found - boundaries.begin());
}

// Adds the hazard edges of one tile's accesses by sweeping its elementary intervals.
void add_tile_dependencies(const std::vector<TransferAccess>& accesses,
                           std::set<HazardEdge>& edges) {
  std::vector<uint64_t> boundaries;
  boundaries.reserve(2 * accesses.size());
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  if (boundaries.size() < 2)
    return;
  std::vector<AccessFrontier> intervals(boundaries.size() - 1);
  for (const TransferAccess& access : accesses) {
    const std::size_t first =
        boundary_index(boundaries, access.start, "access start is a boundary");
    const std::size_t last = boundary_index(boundaries, access.end, "access end is a boundary");
    for (std::size_t k = first; k < last; ++k) {
      AccessFrontier& frontier = intervals[k];
      if (frontier.last_write && *frontier.last_write != access.transfer)
        edges.emplace(*frontier.last_write, access.transfer);
      if (access.write) {
        for (const std::size_t reader : frontier.reads) {
          if (reader != access.transfer)
            edges.emplace(reader, access.transfer);
        }
        frontier.reads.clear();
        frontier.last_write = access.transfer;
      } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
        frontier.reads.push_back(access.transfer);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Memory-safe placement

// Whether two sorted element lists share an element; `sorted` is searched by bisection.
bool shares_element(std::span<const MemoryElement> elements,
                    std::span<const MemoryElement> sorted) {
  return std::any_of(elements.begin(), elements.end(), [&](const MemoryElement& element) {
    return std::binary_search(sorted.begin(), sorted.end(), element);
  });
}

// Finds, by a fixed point over the builder's earliest offset and the memory-safe offset, the
// first offset at or after `requested` that both accept, and places the transfer there.
Result<target::PhaseTransferTiming, ExchangeLoweringError> append_transfer(
    std::span<const TileMemorySchedule> memory, const target::PhysicalTransfer& transfer,
    const target::ResolvedTransfer& resolved, std::span<const MemoryElement> source_elements,
    uint32_t requested, target::PhaseProgramBuilder& builder, bool validate_encoding) {
  if (transfer.words == 0 || source_elements.empty())
    return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  uint32_t offset = requested;
  for (;;) {
    const uint32_t candidate = offset;
    const auto accepted = validate_encoding
                              ? builder.earliest_transfer_offset(resolved, candidate)
                              : builder.earliest_transfer_offset_deferred(resolved, candidate);
    if (!accepted)
      return std::unexpected(ExchangeLoweringError(accepted.error()));
    const auto timing = builder.transfer_timing_at(resolved, *accepted);
    if (!timing)
      return std::unexpected(ExchangeLoweringError(timing.error()));
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    for (std::size_t k = 0; k < timing->receiver_payload_starts.size(); ++k)
      windows.emplace_back(timing->receiver_payload_starts[k], timing->receiver_horizons[k]);
    const auto safe =
        memory_safe_transfer_offset(memory, transfer, source_elements, *timing, windows, *accepted);
    if (!safe)
      return std::unexpected(safe.error());
    offset = std::max(*accepted, *safe);
    if (offset == candidate) {
      auto placed = builder.append_transfer_at(resolved, offset);
      if (!placed)
        return std::unexpected(ExchangeLoweringError(placed.error()));
      return std::move(*placed);
    }
  }
}

}  // namespace

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const uint32_t address : physical.source_addresses) {
    const std::vector<MemoryElement> elements = memory_elements_of(address, physical.words);
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()),
                        source_elements.end());
}

void debug_write(DebugOut& out, const PendingTransfer& transfer) {
  const target::PhysicalTransfer& physical = transfer.physical;
  std::vector<std::pair<uint16_t, uint32_t>> destinations;
  for (const target::TransferEndpoint& destination : physical.destinations)
    destinations.emplace_back(destination.tile, destination.address);
  DebugRecord(out, "PendingTransfer")
      .field("source", physical.source)
      .field("source_addresses", physical.source_addresses)
      .field("destinations", destinations)
      .field("words", physical.words)
      .field("width", physical.width)
      .field("source_shard", transfer.source_shard)
      .field("source_offset", transfer.source_offset)
      .field("source_elements", transfer.source_elements);
}

std::vector<MemoryElement> memory_elements_of(uint32_t address, uint32_t words) {
  std::vector<MemoryElement> elements;
  target::MemoryElements walk = target::memory_elements_for_words(address, words);
  while (const std::optional<MemoryElement> element = walk.next())
    elements.push_back(*element);
  return elements;
}

void debug_write(DebugOut& out, const ExchangeActivity& activity) {
  DebugRecord(out, "ExchangeActivity")
      .field("transfer", activity.transfer)
      .field("kind", activity.kind)
      .field("start_cycle", activity.start_cycle)
      .field("end_cycle", activity.end_cycle)
      .field("address", activity.address)
      .field("words", activity.words);
}

std::set<HazardEdge> memory_dependencies(std::span<const PendingTransfer> transfers,
                                         uint16_t tile_count) {
  std::set<HazardEdge> edges;
  for (const std::vector<TransferAccess>& accesses : accesses_by_tile(transfers, tile_count))
    add_tile_dependencies(accesses, edges);
  return edges;
}

std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (const auto order = b.earliest_start <=> a.earliest_start; order != 0)
    return order;
  if (const auto order = a.endpoint_pressure <=> b.endpoint_pressure; order != 0)
    return order;
  if (const auto order = a.fanout <=> b.fanout; order != 0)
    return order;
  if (const auto order = a.words <=> b.words; order != 0)
    return order;
  if (const auto order = b.source <=> a.source; order != 0)
    return order;
  return b.index <=> a.index;
}

bool any_multicast(std::span<const PendingTransfer> transfers) {
  return std::ranges::any_of(transfers, [](const PendingTransfer& transfer) {
    return transfer.physical.destinations.size() > 1;
  });
}

TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers,
                                     uint16_t tile_count)
    : TransferScheduler(transfers, tile_count, any_multicast(transfers)) {}

TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers,
                                     uint16_t tile_count, bool phase_multicasts)
    : transfers_(transfers),
      word_pressure_(tile_count, 0),
      dynamic_word_pressure_(phase_multicasts),
      dependents_(transfers.size()),
      indegrees_(transfers.size(), 0),
      dependency_ready_(transfers.size(), 0) {
  for (const PendingTransfer& transfer : transfers) {
    const uint32_t items = item_count(transfer);
    VYX_ASSERT(transfer.physical.source < tile_count,
               "a transfer source outside the phase's tiles");
    word_pressure_[transfer.physical.source] += items;
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      VYX_ASSERT(destination.tile < tile_count, "a transfer destination outside the phase's tiles");
      word_pressure_[destination.tile] += items;
    }
  }
  for (const auto& [earlier, later] : memory_dependencies(transfers, tile_count)) {
    dependents_[earlier].push_back(later);
    ++indegrees_[later];
  }
  rank_by_fixed_fields();
  grouped_ = !dynamic_word_pressure_;
  if (grouped_) {
    groups_.resize(tile_count);
    group_queued_.resize(tile_count);
  } else {
    group_by_tile_lists();
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (indegrees_[i] == 0)
      push_ready(i, 0);
  }
}

void TransferScheduler::rank_by_fixed_fields() {
  VYX_ASSERT(transfers_.size() <= std::numeric_limits<uint32_t>::max(),
             "a phase's pieces are counted in 32 bits");
  // The fields are read once per piece, not once per comparison.
  std::vector<ReadyTransfer> fixed_fields;
  fixed_fields.reserve(transfers_.size());
  for (std::size_t index = 0; index < transfers_.size(); ++index) {
    const target::PhysicalTransfer& physical = transfers_[index].physical;
    fixed_fields.push_back(ReadyTransfer{.earliest_start = 0,
                                         .endpoint_pressure = 0,
                                         .fanout = physical.destinations.size(),
                                         .words = item_count(transfers_[index]),
                                         .source = physical.source,
                                         .index = index});
  }
  ranked_.resize(transfers_.size());
  std::iota(ranked_.begin(), ranked_.end(), uint32_t{0});
  std::ranges::sort(ranked_,
                    [&](uint32_t a, uint32_t b) { return fixed_fields[a] > fixed_fields[b]; });
  rank_.resize(transfers_.size());
  for (std::size_t rank = 0; rank < ranked_.size(); ++rank)
    rank_[ranked_[rank]] = static_cast<uint32_t>(rank);
}

void TransferScheduler::group_by_tile_lists() {
  std::map<std::vector<uint16_t>, uint32_t> group_of_tiles;
  tile_list_group_of_.reserve(transfers_.size());
  std::vector<uint16_t> tiles;
  for (const PendingTransfer& transfer : transfers_) {
    tiles.assign(1, transfer.physical.source);
    for (const target::TransferEndpoint& destination : transfer.physical.destinations)
      tiles.push_back(destination.tile);
    const auto [found, inserted] =
        group_of_tiles.try_emplace(tiles, static_cast<uint32_t>(tile_list_groups_.size()));
    if (inserted) {
      tile_list_groups_.push_back(
          TileListGroup{.source = tiles.front(),
                        .destinations = std::vector<uint16_t>(tiles.begin() + 1, tiles.end()),
                        .queue = {}});
    }
    tile_list_group_of_.push_back(found->second);
  }
  group_queued_.resize(tile_list_groups_.size());
}

uint64_t TransferScheduler::pressure_of(uint16_t source,
                                        std::span<const uint16_t> destinations) const {
  uint64_t pressure = word_pressure_[source];
  for (const uint16_t destination : destinations)
    pressure = saturating_add(pressure, word_pressure_[destination]);
  return pressure;
}

TransferScheduler::QueuedKey TransferScheduler::packed_key(uint32_t earliest_start,
                                                           uint64_t pressure, uint32_t rank) {
  // More pressure goes first: inverted, it orders like the start, smaller first.
  const uint64_t inverted = ~pressure;
  return {.start_and_high_pressure = (uint64_t{earliest_start} << 32) | (inverted >> 32),
          .low_pressure_and_rank = (inverted << 32) | rank};
}

TransferScheduler::QueuedKey TransferScheduler::queued_key(std::size_t index,
                                                           uint32_t earliest_start) const {
  const target::PhysicalTransfer& physical = transfers_[index].physical;
  uint64_t pressure = word_pressure_[physical.source];
  for (const target::TransferEndpoint& destination : physical.destinations)
    pressure = saturating_add(pressure, word_pressure_[destination.tile]);
  return packed_key(earliest_start, pressure, rank_[index]);
}

void TransferScheduler::push_ready(std::size_t index, uint32_t earliest_start) {
  const QueuedKey key = queued_key(index, earliest_start);
  if (!grouped_) {
    const uint32_t group = tile_list_group_of_[index];
    tile_list_groups_[group].queue.add(GroupedPiece{.high_pressure = 0,
                                                    .low_pressure_and_rank = rank_[index],
                                                    .dependency_ready = dependency_ready_[index]});
    std::optional<QueuedKey>& queued = group_queued_[group];
    if (!queued || key < *queued) {
      queued = key;
      ready_.push(key);
    }
    return;
  }
  const target::PhysicalTransfer& physical = transfers_[index].physical;
  groups_[physical.source].add(
      physical.destinations.empty() ? kNoDestination : physical.destinations.front().tile,
      GroupedPiece{.high_pressure = key.start_and_high_pressure & 0xFFFFFFFF,
                   .low_pressure_and_rank = key.low_pressure_and_rank,
                   .dependency_ready = dependency_ready_[index]});
  std::optional<QueuedKey>& queued = group_queued_[physical.source];
  if (!queued || key < *queued) {
    queued = key;
    ready_.push(key);
  }
}

std::optional<std::pair<std::size_t, uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
  return grouped_ ? next_grouped_piece(availability) : next_tile_list_piece(availability);
}

TransferScheduler::QueuedKey TransferScheduler::tile_list_front(
    uint32_t group, std::span<const TileAvailability> availability) {
  TileListGroup& tiles = tile_list_groups_[group];
  uint32_t free = availability[tiles.source].send;
  for (const uint16_t destination : tiles.destinations)
    free = std::max(free, availability[destination].receive);
  tiles.queue.free_tiles_at(free);
  const QueuedKey front = tiles.queue.front();
  return packed_key(static_cast<uint32_t>(front.start_and_high_pressure >> 32),
                    pressure_of(tiles.source, tiles.destinations),
                    static_cast<uint32_t>(front.low_pressure_and_rank));
}

std::optional<std::pair<std::size_t, uint32_t>> TransferScheduler::next_tile_list_piece(
    std::span<const TileAvailability> availability) {
  while (!ready_.empty()) {
    const QueuedKey entry = ready_.top();
    ready_.pop();
    const uint32_t group = tile_list_group_of_[piece_of(entry)];
    std::optional<QueuedKey>& queued = group_queued_[group];
    if (queued != entry)
      continue;
    const QueuedKey front = tile_list_front(group, availability);
    if (front != entry) {
      // The group's front has moved on: queue it as it is now.
      queued = front;
      ready_.push(front);
      continue;
    }
    // No entry is smaller and every group's front as of now is at least its entry: this piece
    // is the greatest ready piece.
    DestinationQueue& queue = tile_list_groups_[group].queue;
    queue.pop_front();
    if (queue.empty())
      queued.reset();
    else
      ready_.push(entry);  // still no greater than the group's new front
    return std::pair{piece_of(entry), static_cast<uint32_t>(entry.start_and_high_pressure >> 32)};
  }
  return std::nullopt;
}

namespace {

// Heap orders with the least piece on top: by the key but for the start, and by the cycle its
// hazards clear, then the rest of the key.
constexpr auto grouped_key_after = [](const auto& a, const auto& b) {
  return std::tie(a.high_pressure, a.low_pressure_and_rank) >
         std::tie(b.high_pressure, b.low_pressure_and_rank);
};
constexpr auto grouped_hazards_after = [](const auto& a, const auto& b) {
  return std::tie(a.dependency_ready, a.high_pressure, a.low_pressure_and_rank) >
         std::tie(b.dependency_ready, b.high_pressure, b.low_pressure_and_rank);
};

}  // namespace

void TransferScheduler::DestinationQueue::add(const GroupedPiece& piece) {
  if (piece.dependency_ready <= tiles_free) {
    cleared.push_back(piece);
    std::ranges::push_heap(cleared, grouped_key_after);
  } else {
    waiting.push_back(piece);
    std::ranges::push_heap(waiting, grouped_hazards_after);
  }
}

void TransferScheduler::DestinationQueue::free_tiles_at(uint32_t cycle) {
  VYX_ASSERT(cycle >= tiles_free, "a tile's availability only grows");
  tiles_free = cycle;
  while (!waiting.empty() && waiting.front().dependency_ready <= cycle) {
    std::ranges::pop_heap(waiting, grouped_hazards_after);
    cleared.push_back(waiting.back());
    waiting.pop_back();
    std::ranges::push_heap(cleared, grouped_key_after);
  }
}

TransferScheduler::QueuedKey TransferScheduler::DestinationQueue::front() const {
  VYX_ASSERT(!empty(), "the front of an empty destination queue");
  const bool from_cleared = !cleared.empty();
  const GroupedPiece& piece = from_cleared ? cleared.front() : waiting.front();
  const uint32_t start = from_cleared ? tiles_free : piece.dependency_ready;
  return QueuedKey{(uint64_t{start} << 32) | piece.high_pressure, piece.low_pressure_and_rank};
}

void TransferScheduler::DestinationQueue::pop_front() {
  if (!cleared.empty()) {
    std::ranges::pop_heap(cleared, grouped_key_after);
    cleared.pop_back();
  } else {
    std::ranges::pop_heap(waiting, grouped_hazards_after);
    waiting.pop_back();
  }
}

void TransferScheduler::SendGroup::add(uint32_t destination, const GroupedPiece& piece) {
  const auto [found, inserted] =
      queue_of.try_emplace(destination, static_cast<uint32_t>(queues.size()));
  if (inserted)
    queues.emplace_back().destination = destination;
  queues[found->second].add(piece);
}

void TransferScheduler::SendGroup::pop_front(std::size_t place) {
  DestinationQueue& queue = queues[place];
  queue.pop_front();
  if (!queue.empty())
    return;
  queue_of.erase(queue.destination);
  if (place + 1 != queues.size()) {
    queue = std::move(queues.back());
    queue_of[queue.destination] = static_cast<uint32_t>(place);
  }
  queues.pop_back();
}

std::pair<TransferScheduler::QueuedKey, std::size_t> TransferScheduler::group_front(
    uint16_t tile, std::span<const TileAvailability> availability) {
  const uint32_t send = availability[tile].send;
  QueuedKey front{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};
  std::size_t place = 0;
  std::vector<DestinationQueue>& queues = groups_[tile].queues;
  for (std::size_t k = 0; k < queues.size(); ++k) {
    DestinationQueue& queue = queues[k];
    queue.free_tiles_at(queue.destination == kNoDestination
                            ? send
                            : std::max(send, availability[queue.destination].receive));
    if (const QueuedKey key = queue.front(); key < front) {
      front = key;
      place = k;
    }
  }
  return {front, place};
}

std::optional<std::pair<std::size_t, uint32_t>> TransferScheduler::next_grouped_piece(
    std::span<const TileAvailability> availability) {
  while (!ready_.empty()) {
    const QueuedKey entry = ready_.top();
    ready_.pop();
    const uint16_t tile = transfers_[piece_of(entry)].physical.source;
    std::optional<QueuedKey>& queued = group_queued_[tile];
    if (queued != entry)
      continue;
    const auto [front, place] = group_front(tile, availability);
    if (front != entry) {
      // The group's front has moved on: queue it as it is now.
      queued = front;
      ready_.push(front);
      continue;
    }
    // No entry is smaller and every group's front as of now is at least its entry: this piece
    // is the greatest ready piece.
    SendGroup& group = groups_[tile];
    group.pop_front(place);
    if (group.empty())
      queued.reset();
    else
      ready_.push(entry);  // still no later than the group's new front
    return std::pair{piece_of(entry), static_cast<uint32_t>(entry.start_and_high_pressure >> 32)};
  }
  return std::nullopt;
}

void TransferScheduler::complete(std::size_t index, uint32_t completion) {
  ++completed_;
  const PendingTransfer& transfer = transfers_[index];
  if (dynamic_word_pressure_) {
    const uint32_t items = item_count(transfer);
    const auto relieve = [&](uint16_t tile) {
      word_pressure_[tile] -= std::min<uint64_t>(word_pressure_[tile], items);
    };
    relieve(transfer.physical.source);
    for (const target::TransferEndpoint& destination : transfer.physical.destinations)
      relieve(destination.tile);
  }
  for (const std::size_t dependent : dependents_[index]) {
    dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
    if (--indegrees_[dependent] == 0)
      push_ready(dependent, dependency_ready_[dependent]);
  }
}

MaterializedSchedule::MaterializedSchedule(uint16_t tile_count, bool validate_encoding)
    : builder(tile_count),
      validate_encoding(validate_encoding),
      tile_availability(tile_count),
      memory_accesses(tile_count),
      activities(tile_count),
      scheduled_sends(tile_count) {}

void MaterializedSchedule::reserve_for(std::span<const PendingTransfer> transfers) {
  std::vector<std::size_t> sends(activities.size(), 0);
  std::vector<std::size_t> receives(activities.size(), 0);
  for (const PendingTransfer& transfer : transfers) {
    ++sends.at(transfer.physical.source);
    for (const target::TransferEndpoint& destination : transfer.physical.destinations)
      ++receives.at(destination.tile);
  }
  for (std::size_t tile = 0; tile < activities.size(); ++tile) {
    activities[tile].reserve(sends[tile] + receives[tile]);
    memory_accesses[tile].sends.reserve(sends[tile]);
    memory_accesses[tile].receives.reserve(receives[tile]);
    scheduled_sends[tile].reserve(sends[tile]);
  }
}

Result<uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, std::size_t index,
    uint32_t dependency_ready) {
  const auto transfer_index = checked_narrow_u32(index);
  if (!transfer_index)
    return std::unexpected(ExchangeLoweringError::Overflow{});
  const PendingTransfer& transfer = transfers[index];
  const target::PhysicalTransfer& physical = transfer.physical;
  uint32_t requested = std::max(dependency_ready, tile_availability[physical.source].send);
  for (const target::TransferEndpoint& destination : physical.destinations)
    requested = std::max(requested, tile_availability[destination.tile].receive);
  const std::optional<uint32_t> base = physical.destinations.empty()
                                           ? std::nullopt
                                           : incoming_bases[physical.destinations.front().tile];
  const auto resolved = physical.resolve(topology, base);
  if (!resolved)
    return std::unexpected(ExchangeLoweringError(resolved.error()));
  const auto timing =
      append_transfer(memory_accesses, physical, *resolved, transfer.source_elements, requested,
                      builder, validate_encoding);
  if (!timing)
    return std::unexpected(timing.error());
  VYX_ASSERT(timing->receiver_payload_starts.size() == physical.destinations.size(),
             "one receiver timing per destination");

  memory_accesses[physical.source].sends.add(
      {timing->payload_start, timing->sender_horizon, transfer.source_elements});
  scheduled_sends[physical.source].emplace_back(transfer.source_shard, transfer.source_offset);
  activities[physical.source].push_back({*transfer_index, ExchangeActivityKind::Send,
                                         timing->payload_start, timing->payload_end,
                                         physical.source_address(), physical.words});
  tile_availability[physical.source].send = timing->payload_end;
  for (std::size_t k = 0; k < physical.destinations.size(); ++k) {
    const target::TransferEndpoint& destination = physical.destinations[k];
    memory_accesses[destination.tile].receives.add(
        {timing->receiver_payload_starts[k], timing->receiver_horizons[k],
         memory_elements_of(destination.address, physical.words)});
    activities[destination.tile].push_back(
        {*transfer_index, ExchangeActivityKind::Receive, timing->receiver_payload_starts[k],
         timing->receiver_payload_ends[k], destination.address, physical.words});
    tile_availability[destination.tile].receive = timing->receiver_payload_ends[k];
  }
  return timing->payload_completion();
}

void AccessLog::reserve(std::size_t count) {
  accesses_.reserve(count);
  latest_end_.reserve(count);
}

void AccessLog::add(MemoryAccess access) {
  if (!accesses_.empty())
    ascending_ = ascending_ && accesses_.back().start <= access.start;
  latest_end_.push_back(latest_end_.empty() ? access.end
                                            : std::max(latest_end_.back(), access.end));
  accesses_.push_back(std::move(access));
}

std::size_t AccessLog::first_starting_at_or_after(uint32_t cycle) const {
  return static_cast<std::size_t>(
      std::ranges::lower_bound(accesses_, cycle, {}, &MemoryAccess::start) - accesses_.begin());
}

Result<uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const target::PhysicalTransfer& transfer,
    std::span<const MemoryElement> source_elements, const target::PhaseTransferTiming& timing,
    std::span<const std::pair<uint32_t, uint32_t>> receiver_windows, uint32_t offset) {
  uint32_t delay = 0;
  // The send must not read elements a placed receive on its tile is writing meanwhile.
  memory[transfer.source].receives.for_each_overlapping(
      timing.payload_start, timing.sender_horizon, [&](const MemoryAccess& receive) {
        if (shares_element(receive.elements, source_elements))
          delay = std::max(delay, receive.end - std::min(receive.end, timing.payload_start));
      });
  // No receive may write elements a placed send on its tile is reading meanwhile.
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    const target::TransferEndpoint& destination = transfer.destinations[k];
    const auto [start, horizon] = receiver_windows[k];
    std::optional<std::vector<MemoryElement>> written;
    memory[destination.tile].sends.for_each_overlapping(
        start, horizon, [&](const MemoryAccess& send) {
          if (!written)
            written = memory_elements_of(destination.address, transfer.words);
          if (shares_element(*written, send.elements))
            delay = std::max(delay, send.end - std::min(send.end, start));
        });
  }
  if (delay == 0)
    return offset;
  const auto delayed = checked_add(offset, delay);
  if (!delayed)
    return std::unexpected(ExchangeLoweringError::Overflow{});
  return *delayed;
}

Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    bool validate_encoding, const PassSignals& signals) {
  return materialize_greedy_part(topology, transfers, incoming_bases, tile_count, validate_encoding,
                                 signals, any_multicast(transfers));
}

Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_part(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    bool validate_encoding, const PassSignals& signals, bool phase_multicasts) {
  MaterializedSchedule schedule(tile_count, validate_encoding);
  schedule.reserve_for(transfers);
  TransferScheduler scheduler(transfers, tile_count, phase_multicasts);
  // Looks at whether the tiles still encode, and whether the pass is still wanted, after every
  // so many placements: often enough to start a needed validated pass early, seldom enough
  // that the looks cost little beside the placements. A validated pass started in the second
  // half would gain little, so the looks at the tiles stop there.
  const std::size_t look_interval = std::max<std::size_t>(kLookInterval, transfers.size() / 32);
  bool hinted = !signals.unencodable || validate_encoding;
  std::size_t placed = 0;
  while (const auto chosen = scheduler.next(schedule.tile_availability)) {
    const auto [index, start] = *chosen;
    const auto completion = schedule.append(topology, transfers, incoming_bases, index, start);
    if (!completion)
      return std::unexpected(completion.error());
    scheduler.complete(index, *completion);
    if (++placed % look_interval != 0)
      continue;
    if (signals.abandoned != nullptr && signals.abandoned->load(std::memory_order_relaxed))
      return schedule;
    if (!hinted && placed <= transfers.size() / 2 && !schedule.builder.every_tile_encodes()) {
      hinted = true;
      signals.unencodable();
    }
  }
  VYX_ASSERT(scheduler.is_complete(), "every exchange piece is scheduled");
  return schedule;
}

Result<MaterializedSchedule, ExchangeLoweringError> schedule_with_encoding_retry(
    const SchedulingPass& pass) {
  // The validated pass, once started beside the fast one. Its task never throws: what it throws
  // is kept and thrown again here, after every task has ended (it reads the caller's pieces).
  tbb::task_group beside;
  std::atomic<bool> abandoned = false;
  std::optional<Result<MaterializedSchedule, ExchangeLoweringError>> validated;
  std::exception_ptr validated_threw;
  bool started = false;
  const auto start_validated = [&] {
    if (started)
      return;
    started = true;
    beside.run([&] {
      try {
        validated.emplace(pass(true, PassSignals{.unencodable = {}, .abandoned = &abandoned}));
      } catch (...) {
        validated_threw = std::current_exception();
      }
    });
  };
  const auto validated_pass = [&]() -> Result<MaterializedSchedule, ExchangeLoweringError> {
    beside.wait();
    if (validated_threw)
      std::rethrow_exception(validated_threw);
    if (!validated)
      return pass(true, PassSignals{});
    return std::move(*validated);
  };
  struct WaitForTasks {
    tbb::task_group& tasks;
    std::atomic<bool>& abandoned;
    ~WaitForTasks() {
      abandoned = true;
      tasks.wait();
    }
  } wait_for_tasks{beside, abandoned};

  auto schedule = pass(false, PassSignals{.unencodable = start_validated, .abandoned = nullptr});
  if (!schedule)
    return schedule;
  auto trial = target::PhaseProgramBuilder(schedule->builder).finish();
  if (trial) {
    schedule->finished = std::move(*trial);
    return schedule;
  }
  if (trial.error().schedule_message() == kSendpicpAlignment)
    return validated_pass();
  return std::unexpected(ExchangeLoweringError(trial.error()));
}

Result<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count) {
  // Below this many pieces a phase is scheduled whole: splitting it would cost more than it
  // saves. The schedule is the same either way.
  constexpr std::size_t kSideBySideMinimum = 1024;
  if (transfers.size() >= kSideBySideMinimum) {
    const PhaseParts parts = tile_disjoint_parts(topology, transfers, tile_count);
    if (parts.pieces.size() > 1) {
      return schedule_with_encoding_retry([&](bool validate_encoding, const PassSignals& signals) {
        return materialize_parts_side_by_side(topology, transfers, incoming_bases, tile_count,
                                              parts, validate_encoding, signals);
      });
    }
  }
  return schedule_with_encoding_retry([&](bool validate_encoding, const PassSignals& signals) {
    return materialize_greedy_schedule_impl(topology, transfers, incoming_bases, tile_count,
                                            validate_encoding, signals);
  });
}

}  // namespace vyx::codegen::exchange
