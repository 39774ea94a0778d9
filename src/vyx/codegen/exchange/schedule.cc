#include "vyx/codegen/exchange/schedule.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include <tbb/task_group.h>

#include "vyx/codegen/exchange/parts.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"
#include "vyx/support/tail_search.h"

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
  std::vector<std::size_t> counts(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    const target::PhysicalTransfer& physical = transfer.physical;
    VYX_ASSERT(physical.source < tile_count, "a transfer source outside the phase's tiles");
    counts[physical.source] += physical.source_addresses.size();
    for (const target::TransferEndpoint& destination : physical.destinations) {
      VYX_ASSERT(destination.tile < tile_count, "a transfer destination outside the phase's tiles");
      ++counts[destination.tile];
    }
  }
  std::vector<std::vector<TransferAccess>> by_tile(tile_count);
  for (uint16_t tile = 0; tile < tile_count; ++tile)
    by_tile[tile].reserve(counts[tile]);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const target::PhysicalTransfer& physical = transfers[i].physical;
    const uint64_t length = uint64_t{4} * physical.words;
    for (const uint32_t address : physical.source_addresses)
      by_tile[physical.source].push_back({i, address, address + length, false});
    for (const target::TransferEndpoint& destination : physical.destinations)
      by_tile[destination.tile].push_back(
          {i, destination.address, destination.address + length, true});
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

// The hazard edges of one tile's accesses, found by sweeping its elementary intervals; an edge
// may be listed more than once.
std::vector<HazardEdge> tile_dependencies(const std::vector<TransferAccess>& accesses) {
  std::vector<HazardEdge> edges;
  std::vector<uint64_t> boundaries;
  boundaries.reserve(2 * accesses.size());
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  if (boundaries.size() < 2)
    return edges;
  std::vector<AccessFrontier> intervals(boundaries.size() - 1);
  for (const TransferAccess& access : accesses) {
    const std::size_t first =
        boundary_index(boundaries, access.start, "access start is a boundary");
    // The end is found by walking the intervals the loop below visits anyway.
    std::size_t last = first;
    while (last < boundaries.size() && boundaries[last] < access.end)
      ++last;
    VYX_ASSERT(last < boundaries.size() && boundaries[last] == access.end,
               "access end is a boundary");
    for (std::size_t k = first; k < last; ++k) {
      AccessFrontier& frontier = intervals[k];
      if (frontier.last_write && *frontier.last_write != access.transfer)
        edges.emplace_back(*frontier.last_write, access.transfer);
      if (access.write) {
        for (const std::size_t reader : frontier.reads) {
          if (reader != access.transfer)
            edges.emplace_back(reader, access.transfer);
        }
        frontier.reads.clear();
        frontier.last_write = access.transfer;
      } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
        frontier.reads.push_back(access.transfer);
      }
    }
  }
  return edges;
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
    const MemoryElementList elements = memory_elements_of(address, physical.words);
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

MemoryElementList memory_elements_of(uint32_t address, uint32_t words) {
  MemoryElementList elements;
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

std::vector<HazardEdge> memory_dependencies(std::span<const PendingTransfer> transfers,
                                            uint16_t tile_count) {
  // Tiles are swept side by side; their edges are gathered, then sorted once: a tree of edges
  // costs an allocation per edge, and a phase of many small pieces has hundreds of thousands.
  const std::vector<std::vector<HazardEdge>> by_tile =
      parallel_map(accesses_by_tile(transfers, tile_count), tile_dependencies);
  std::vector<HazardEdge> edges;
  std::size_t total = 0;
  for (const std::vector<HazardEdge>& tile_edges : by_tile)
    total += tile_edges.size();
  edges.reserve(total);
  for (const std::vector<HazardEdge>& tile_edges : by_tile)
    edges.insert(edges.end(), tile_edges.begin(), tile_edges.end());
  std::ranges::sort(edges);
  const auto repeated = std::ranges::unique(edges);
  edges.erase(repeated.begin(), repeated.end());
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
  group_by_tile_lists();
  sides_.resize(tile_count + destination_lists_.size());
  side_queued_.resize(sides_.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (indegrees_[i] == 0)
      push_ready(i);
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
  absl::flat_hash_map<std::vector<uint16_t>, uint32_t> list_of_tiles;
  absl::flat_hash_map<std::pair<uint16_t, uint32_t>, uint32_t> group_of_tiles;
  group_of_.reserve(transfers_.size());
  std::vector<uint16_t> tiles;
  for (const PendingTransfer& transfer : transfers_) {
    tiles.clear();
    for (const target::TransferEndpoint& destination : transfer.physical.destinations)
      tiles.push_back(destination.tile);
    const auto [list, new_list] =
        list_of_tiles.try_emplace(tiles, static_cast<uint32_t>(destination_lists_.size()));
    if (new_list)
      destination_lists_.push_back(tiles);
    const auto [found, inserted] = group_of_tiles.try_emplace(
        std::pair{transfer.physical.source, list->second}, static_cast<uint32_t>(groups_.size()));
    if (inserted) {
      groups_.push_back(TileListGroup{
          .source = transfer.physical.source, .destinations = list->second, .queue = {}});
    }
    group_of_.push_back(found->second);
  }
  versions_.assign(groups_.size(), 0);
}

TransferScheduler::QueuedKey TransferScheduler::packed_key(uint32_t earliest_start,
                                                           uint64_t pressure, uint32_t rank) {
  // More pressure goes first: inverted, it orders like the start, smaller first.
  const uint64_t inverted = ~pressure;
  return {.start_and_high_pressure = (uint64_t{earliest_start} << 32) | (inverted >> 32),
          .low_pressure_and_rank = (inverted << 32) | rank};
}

namespace {

// Heap orders with the least entry on top.
constexpr auto grouped_rank_after = [](const auto& a, const auto& b) { return a.rank > b.rank; };
constexpr auto grouped_hazards_after = [](const auto& a, const auto& b) {
  return std::tie(a.dependency_ready, a.rank) > std::tie(b.dependency_ready, b.rank);
};
// Groups that start together: more pressure first, then the lower rank. Spelled out rather
// than as a tuple comparison: it orders every side's heap, the scheduler's hottest loop.
constexpr auto side_entry_after = [](const auto& a, const auto& b) {
  return a.pressure != b.pressure ? a.pressure < b.pressure : a.rank > b.rank;
};

template <class Heap, class Entry, class After>
void push_entry(Heap& heap, const Entry& entry, After after) {
  heap.push_back(entry);
  std::ranges::push_heap(heap, after);
}

template <class Heap, class After>
void pop_entry(Heap& heap, After after) {
  std::ranges::pop_heap(heap, after);
  heap.pop_back();
}

// Restores the heap after its top entry came to order later: one sift down where a pop and a
// push would take two.
template <class Heap, class After>
void sift_down_top(Heap& heap, After after) {
  const std::size_t size = heap.size();
  const auto moved = heap.front();
  std::size_t hole = 0;
  for (std::size_t child = 1; child < size; child = 2 * hole + 1) {
    if (child + 1 < size && after(heap[child], heap[child + 1]))
      ++child;
    if (!after(moved, heap[child]))
      break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = moved;
}

}  // namespace

void TransferScheduler::PieceQueue::add(const GroupedPiece& piece) {
  if (piece.dependency_ready <= tiles_free)
    push_entry(cleared, piece, grouped_rank_after);
  else
    push_entry(waiting, piece, grouped_hazards_after);
}

void TransferScheduler::PieceQueue::free_tiles_at(uint32_t cycle) {
  VYX_ASSERT(cycle >= tiles_free, "a tile's availability only grows");
  tiles_free = cycle;
  while (!waiting.empty() && waiting.front().dependency_ready <= cycle) {
    push_entry(cleared, waiting.front(), grouped_rank_after);
    pop_entry(waiting, grouped_hazards_after);
  }
}

std::pair<uint32_t, uint32_t> TransferScheduler::PieceQueue::front() const {
  VYX_ASSERT(!empty(), "the front of an empty piece queue");
  if (!cleared.empty())
    return {tiles_free, cleared.front().rank};
  return {waiting.front().dependency_ready, waiting.front().rank};
}

void TransferScheduler::PieceQueue::pop_front() {
  if (!cleared.empty())
    pop_entry(cleared, grouped_rank_after);
  else
    pop_entry(waiting, grouped_hazards_after);
}

uint64_t TransferScheduler::destination_pressure(uint32_t destinations) const {
  uint64_t pressure = 0;
  for (const uint16_t destination : destination_lists_[destinations])
    pressure = saturating_add(pressure, word_pressure_[destination]);
  return pressure;
}

uint64_t TransferScheduler::GroupFront::pressure() const {
  return saturating_add(source_pressure, destination_pressure);
}

uint32_t TransferScheduler::cycle_of(Side side,
                                     std::span<const TileAvailability> availability) const {
  if (is_send_side(side))
    return availability[side].send;
  uint32_t cycle = 0;
  for (const uint16_t destination : destination_lists_[side - word_pressure_.size()])
    cycle = std::max(cycle, availability[destination].receive);
  return cycle;
}

uint64_t TransferScheduler::pressure_of(Side side) const {
  return is_send_side(side) ? word_pressure_[side] : destination_pressure(own_of(side));
}

void TransferScheduler::push_ready(std::size_t index) {
  const uint32_t group_index = group_of_[index];
  PieceQueue& queue = groups_[group_index].queue;
  queue.add(GroupedPiece{.rank = rank_[index], .dependency_ready = dependency_ready_[index]});
  // The piece may lead its group: its entries no longer hold. The group's tiles are free no
  // earlier than at its last look, so a look then comes before its front.
  held_.push(HeldEntry{.key = packed_key(queue.tiles_free, std::numeric_limits<uint64_t>::max(), 0),
                       .group = group_index,
                       .version = ++versions_[group_index]});
}

TransferScheduler::GroupFront TransferScheduler::group_front(
    uint32_t group_index, std::span<const TileAvailability> availability) {
  TileListGroup& group = groups_[group_index];
  const uint32_t send = availability[group.source].send;
  const Side receive = receive_side(group.destinations);
  const uint32_t received = cycle_of(receive, availability);
  // The source's send binds on a tie.
  const uint32_t free = std::max(send, received);
  group.queue.free_tiles_at(free);
  const auto [start, rank] = group.queue.front();
  std::optional<uint32_t> next_clearing;
  if (!group.queue.waiting.empty())
    next_clearing = group.queue.waiting.front().dependency_ready;
  std::optional<Side> binding;
  if (start == free)
    binding = send >= received ? send_side(group.source) : receive;
  return GroupFront{.start = start,
                    .source_pressure = word_pressure_[group.source],
                    .destination_pressure = destination_pressure(group.destinations),
                    .rank = rank,
                    .binding = binding,
                    .next_clearing = next_clearing};
}

void TransferScheduler::queue_side(Side side, const QueuedKey& key) {
  std::optional<QueuedKey>& queued = side_queued_[side];
  if (!queued || key < *queued) {
    queued = key;
    ready_sides_.push(SideKey{.key = key, .side = side});
  }
}

void TransferScheduler::requeue_group(uint32_t group_index,
                                      std::span<const TileAvailability> availability) {
  TileListGroup& group = groups_[group_index];
  const uint32_t version = ++versions_[group_index];
  if (group.queue.empty())
    return;
  const GroupFront front = group_front(group_index, availability);
  if (!front.binding) {
    held_.push(HeldEntry{.key = packed_key(front.start, front.pressure(), front.rank),
                         .group = group_index,
                         .version = version});
    return;
  }
  const Side side = *front.binding;
  // Every group on the side shares the pressure of its tiles; what orders them is the rest.
  const bool on_send = is_send_side(side);
  arrive(side,
         SideEntry{.pressure = front.pressure_beside(on_send),
                   .rank = front.rank,
                   .group = group_index,
                   .version = version,
                   .beside = on_send ? group.destinations : uint32_t{group.source}},
         packed_key(front.start, front.pressure(), front.rank));
  // A piece held back by its hazards may lead the group once they clear.
  if (front.next_clearing) {
    held_.push(
        HeldEntry{.key = packed_key(*front.next_clearing, std::numeric_limits<uint64_t>::max(), 0),
                  .group = group_index,
                  .version = version});
  }
}

void TransferScheduler::arrive(Side side, const SideEntry& entry, const QueuedKey& key) {
  sides_[side].arrivals.push_back(entry);
  queue_side(side, key);
}

std::optional<std::pair<TransferScheduler::QueuedKey, uint32_t>> TransferScheduler::side_front(
    Side side, std::span<const TileAvailability> availability) {
  SideQueue& queue = sides_[side];
  const uint32_t cycle = cycle_of(side, availability);
  const uint64_t own_pressure = pressure_of(side);
  // Sends a group that now starts when its other side is free there; false if it waits here.
  const auto moved_on = [&](const SideEntry& entry) {
    const Side other = other_side(side, entry.beside);
    const uint32_t other_cycle = cycle_of(other, availability);
    if (binds(side, cycle, other_cycle))
      return false;
    arrive(other,
           SideEntry{.pressure = own_pressure,
                     .rank = entry.rank,
                     .group = entry.group,
                     .version = entry.version,
                     .beside = own_of(side)},
           packed_key(other_cycle, saturating_add(own_pressure, pressure_of(other)), entry.rank));
    return true;
  };
  for (const SideEntry& entry : queue.arrivals) {
    if (entry.version == versions_[entry.group] && !moved_on(entry))
      push_entry(queue.heap, entry, side_entry_after);
  }
  queue.arrivals.clear();
  while (!queue.heap.empty()) {
    const SideEntry entry = queue.heap.front();
    if (entry.version != versions_[entry.group] || moved_on(entry)) {
      pop_entry(queue.heap, side_entry_after);
      continue;
    }
    const uint64_t pressure = pressure_of(other_side(side, entry.beside));
    if (pressure != entry.pressure) {
      VYX_ASSERT(pressure < entry.pressure, "a tile's pressure only falls");
      queue.heap.front().pressure = pressure;
      sift_down_top(queue.heap, side_entry_after);
      continue;
    }
    // Every group here starts when the side is free, with no more pressure than it was queued
    // with: this one leads.
    return std::pair{packed_key(cycle, saturating_add(own_pressure, pressure), entry.rank),
                     entry.group};
  }
  return std::nullopt;
}

std::pair<std::size_t, uint32_t> TransferScheduler::take_front(uint32_t group_index, uint32_t rank,
                                                               uint32_t start) {
  TileListGroup& group = groups_[group_index];
  VYX_ASSERT(group.queue.front().second == rank, "a group keeps the front it was queued with");
  const std::size_t piece = ranked_[rank];
  group.queue.pop_front();
  // Once the piece is placed its tiles are busy past `start`, so a key at `start` is a lower
  // bound of the group's next front.
  const uint32_t version = ++versions_[group_index];
  if (!group.queue.empty()) {
    held_.push(HeldEntry{.key = packed_key(start, std::numeric_limits<uint64_t>::max(), 0),
                         .group = group_index,
                         .version = version});
  }
  return {piece, start};
}

std::optional<std::pair<std::size_t, uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
  for (;;) {
    while (!held_.empty() && held_.top().version != versions_[held_.top().group])
      held_.pop();
    while (!ready_sides_.empty() && side_queued_[ready_sides_.top().side] != ready_sides_.top().key)
      ready_sides_.pop();
    if (held_.empty() && ready_sides_.empty())
      return std::nullopt;
    // Every queued key is a lower bound of what it stands for: the least one, if it holds as of
    // now, is the greatest ready piece.
    if (ready_sides_.empty() || (!held_.empty() && held_.top().key < ready_sides_.top().key)) {
      const HeldEntry entry = held_.top();
      held_.pop();
      const GroupFront front = group_front(entry.group, availability);
      if (packed_key(front.start, front.pressure(), front.rank) == entry.key)
        return take_front(entry.group, front.rank, front.start);
      requeue_group(entry.group, availability);
      continue;
    }
    const SideKey entry = ready_sides_.top();
    ready_sides_.pop();
    std::optional<QueuedKey>& queued = side_queued_[entry.side];
    queued.reset();
    const auto front = side_front(entry.side, availability);
    if (!front)
      continue;
    if (front->first != entry.key) {
      queue_side(entry.side, front->first);
      continue;
    }
    // The side keeps its entry: still no greater than its front once this piece is gone.
    queue_side(entry.side, entry.key);
    return take_front(front->second, static_cast<uint32_t>(entry.key.low_pressure_and_rank),
                      start_of(entry.key));
  }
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
      push_ready(dependent);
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
    builder.reserve(static_cast<uint16_t>(tile), sends[tile], receives[tile]);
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
      {timing->payload_start, timing->sender_horizon,
       MemoryElementList(transfer.source_elements.begin(), transfer.source_elements.end())});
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
  // The overlapped accesses are the last few (see the class), so the search starts at the end.
  return static_cast<std::size_t>(partition_point_from_end(accesses_.begin(), accesses_.end(),
                                                           [cycle](const MemoryAccess& access) {
                                                             return access.start < cycle;
                                                           }) -
                                  accesses_.begin());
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
    std::optional<MemoryElementList> written;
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
  auto trial = schedule->builder.encode();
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
