#include "vyx/codegen/place/arena.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <tuple>

#include "vyx/codegen/storage.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::place {

namespace {

constexpr uint32_t kMinimumGroupAlignment = 4;

std::unexpected<PlacementError> overflow() {
  return std::unexpected<PlacementError>(PlacementError::Overflow{});
}

MemoryClass class_of(const low::LowProgram& program, std::size_t shard) {
  return program.shards[shard].tensor_type.format.layout.memory_class;
}

// The region of `bytes` at `alignment` at the low end of `piece`, if it fits.
std::optional<AddressRegion> fit_in(const AddressRegion& piece, uint32_t bytes,
                                    uint32_t alignment) {
  const auto start = align_up(piece.start, alignment);
  if (!start)
    return std::nullopt;
  const auto end = checked_add(*start, bytes);
  if (!end || *end > piece.end)
    return std::nullopt;
  return AddressRegion{*start, *end};
}

// The region a request would take in `piece`. Storage that needs memory elements of its own
// must not share one: where it would reach the larger elements, it is aligned and sized to them.
std::optional<AddressRegion> fit_request(const AddressRegion& piece, uint32_t bytes,
                                         uint32_t alignment,
                                         const std::optional<LargerElementsAbove>& larger) {
  const auto region = fit_in(piece, bytes, alignment);
  // The larger shape starts no lower and ends no earlier, so it cannot fit where this did not.
  if (!region || !larger || region->end <= larger->base)
    return region;
  const auto larger_bytes = align_up(bytes, larger->element_bytes);
  if (!larger_bytes)
    return std::nullopt;
  return fit_in(piece, *larger_bytes, std::max(alignment, larger->element_bytes));
}

// Whether `after` starts where `before` ends.
bool touches(const AddressRegion& before, const AddressRegion& after) {
  return before.end == after.start;
}

}  // namespace

Result<uint32_t, PlacementError> align_up(uint32_t value, uint32_t alignment) {
  const uint32_t effective = std::max(alignment, 1u);
  if (!std::has_single_bit(effective))
    return overflow();
  const std::optional<uint32_t> aligned = checked_align_up(value, effective);
  if (!aligned)
    return overflow();
  return *aligned;
}

// ---------------------------------------------------------------------------------------------
// The index of first fits

void FirstFitIndex::insert(const AlignedPiece& piece) {
  const auto [before, after] = split(root_, piece, true);
  root_ = merge(merge(before, make(piece)), after);
}

void FirstFitIndex::erase(const AlignedPiece& piece) {
  const auto [before, rest] = split(root_, piece, false);
  const auto [equal, after] = split(rest, piece, true);
  VYX_ASSERT(equal != kNone, "an erased piece is in the index");
  spare_.push_back(equal);
  const uint32_t others = merge(nodes_[equal].left, nodes_[equal].right);
  root_ = merge(merge(before, others), after);
}

void FirstFitIndex::clear() {
  nodes_.clear();
  spare_.clear();
  root_ = kNone;
}

std::optional<AlignedPiece> FirstFitIndex::first_with_room(uint32_t bytes) const {
  const auto has_room = [this, bytes](uint32_t tree) {
    return tree != kNone && nodes_[tree].largest_room >= bytes;
  };
  if (!has_room(root_))
    return std::nullopt;
  uint32_t node = root_;
  // Some piece of the tree under `node` has room: the first is on its left, at it, or on its
  // right.
  while (true) {
    const Node& here = nodes_[node];
    if (has_room(here.left))
      node = here.left;
    else if (here.piece.room >= bytes)
      return here.piece;
    else
      node = here.right;
  }
}

std::vector<AlignedPiece> FirstFitIndex::pieces() const {
  std::vector<AlignedPiece> out;
  collect(root_, out);
  return out;
}

uint32_t FirstFitIndex::make(const AlignedPiece& piece) {
  // splitmix64 over a counter: well-mixed priorities, the same on every run.
  uint64_t priority = (drawn_ += 0x9E3779B97F4A7C15ull);
  priority = (priority ^ (priority >> 30)) * 0xBF58476D1CE4E5B9ull;
  priority = (priority ^ (priority >> 27)) * 0x94D049BB133111EBull;
  priority ^= priority >> 31;
  const Node node{piece, priority, piece.room, kNone, kNone};
  if (!spare_.empty()) {
    const uint32_t index = spare_.back();
    spare_.pop_back();
    nodes_[index] = node;
    return index;
  }
  const auto index = checked_narrow_u32(nodes_.size());
  VYX_ASSERT(index.has_value() && *index != kNone,
             "a free-piece index holds fewer than 2^32 pieces");
  nodes_.push_back(node);
  return *index;
}

void FirstFitIndex::update(uint32_t node) {
  Node& here = nodes_[node];
  here.largest_room = here.piece.room;
  for (const uint32_t child : {here.left, here.right}) {
    if (child != kNone)
      here.largest_room = std::max(here.largest_room, nodes_[child].largest_room);
  }
}

std::pair<uint32_t, uint32_t> FirstFitIndex::split(uint32_t tree, const AlignedPiece& piece,
                                                   bool take_equal) {
  if (tree == kNone)
    return {kNone, kNone};
  const AlignedPiece& here = nodes_[tree].piece;
  const bool goes_before = take_equal ? !ByStart{}(piece, here) : ByStart{}(here, piece);
  if (goes_before) {
    const auto [before, after] = split(nodes_[tree].right, piece, take_equal);
    nodes_[tree].right = before;
    update(tree);
    return {tree, after};
  }
  const auto [before, after] = split(nodes_[tree].left, piece, take_equal);
  nodes_[tree].left = after;
  update(tree);
  return {before, tree};
}

uint32_t FirstFitIndex::merge(uint32_t left, uint32_t right) {
  if (left == kNone)
    return right;
  if (right == kNone)
    return left;
  if (nodes_[left].priority > nodes_[right].priority) {
    const uint32_t merged = merge(nodes_[left].right, right);
    nodes_[left].right = merged;
    update(left);
    return left;
  }
  const uint32_t merged = merge(left, nodes_[right].left);
  nodes_[right].left = merged;
  update(right);
  return right;
}

void FirstFitIndex::collect(uint32_t tree, std::vector<AlignedPiece>& out) const {
  if (tree == kNone)
    return;
  collect(nodes_[tree].left, out);
  out.push_back(nodes_[tree].piece);
  collect(nodes_[tree].right, out);
}

// ---------------------------------------------------------------------------------------------
// Arena

Arena::Arena(std::vector<AddressRegion> given, bool compact)
    : ranges_(std::move(given)), compact_low_(compact) {
  VYX_ASSERT(!ranges_.empty(), "an arena needs at least one address range");
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const AddressRegion& range = ranges_[i];
    VYX_ASSERT(range.start <= range.end &&
                   (i == 0 || (ranges_[i - 1].end <= range.start && ranges_[i - 1] < range)),
               "an arena's ranges are ascending and disjoint");
    insert_piece(range);
  }
  maximum_ = ranges_.front().start;
}

std::optional<uint32_t> Arena::allocate(uint32_t bytes, uint32_t alignment, uint32_t first,
                                        uint32_t last,
                                        std::optional<LargerElementsAbove> larger_elements) {
  release_before(first);
  // No piece has a start that rounds to an alignment that is not a power of two.
  if (!std::has_single_bit(std::max(alignment, 1u)))
    return std::nullopt;
  const std::optional<Candidate> best = compact_low_ ? lowest_fit(bytes, alignment, larger_elements)
                                                     : best_fit(bytes, alignment, larger_elements);
  if (!best)
    return std::nullopt;

  const Piece taken = free_.find(best->piece);
  VYX_ASSERT(taken != free_.end(), "the indexes hold only free pieces");
  erase_piece(taken);
  if (best->piece.start < best->region.start)
    insert_piece(AddressRegion{best->piece.start, best->region.start});
  if (best->region.end < best->piece.end)
    insert_piece(AddressRegion{best->region.end, best->piece.end});

  held_.insert(Held{last, allocations_++, best->region});
  occupied_.push_back(best->region);
  maximum_ = std::max(maximum_, best->region.end);
  return best->region.start;
}

void Arena::release_before(uint32_t first) {
  if (held_.empty() || held_.begin()->last >= first)
    return;
  std::vector<Held> due;
  while (!held_.empty() && held_.begin()->last < first) {
    due.push_back(*held_.begin());
    held_.erase(held_.begin());
  }
  // Merges can depend on the order of releases (a region of no bytes that lies inside a free
  // piece stays a piece of its own), so they keep the order of allocation.
  std::ranges::sort(due, {}, &Held::order);
  for (const Held& held : due)
    release(held.region);
}

std::optional<Arena::Candidate> Arena::lowest_fit(
    uint32_t bytes, uint32_t alignment, const std::optional<LargerElementsAbove>& larger_elements) {
  if (!larger_elements) {
    const auto first = by_start_at(alignment).first_with_room(bytes);
    if (!first)
      return std::nullopt;
    return Candidate{AddressRegion{first->start, first->start + bytes}, first->room - bytes,
                     first->piece};
  }
  // The shape of a request that may reach larger elements depends on the piece, so the pieces
  // are tried in address order (placement asks no compact arena for larger elements).
  std::optional<Candidate> best;
  for (const AddressRegion& piece : free_) {
    // Every region of this piece and of the pieces after it starts at or above its start.
    if (best && piece.start > best->region.start)
      break;
    const auto region = fit_request(piece, bytes, alignment, larger_elements);
    if (!region)
      continue;
    const Candidate candidate{*region, piece.end - region->end, piece};
    if (!best || std::pair(candidate.region.start, candidate.leftover) <
                     std::pair(best->region.start, best->leftover))
      best = candidate;
  }
  return best;
}

std::optional<Arena::Candidate> Arena::best_fit(
    uint32_t bytes, uint32_t alignment, const std::optional<LargerElementsAbove>& larger_elements) {
  const AlignedPiece smallest{0, bytes, AddressRegion{}};
  if (!larger_elements) {
    const RoomOrdered& pieces = by_room_at(alignment);
    const auto first = pieces.lower_bound(smallest);
    if (first == pieces.end())
      return std::nullopt;
    return Candidate{AddressRegion{first->start, first->start + bytes}, first->room - bytes,
                     first->piece};
  }
  // The shape of a request that may reach larger elements depends on the piece, so every piece
  // large enough is tried, smallest first. A region of at most `longest` bytes starts less
  // than `widest` bytes into its piece, so a piece of `size` bytes leaves at least
  // size - longest - (widest - 1) bytes after it. Disjoint pieces of at least `bytes` bytes are
  // few, since such requests are whole memory elements.
  uint64_t longest = bytes;
  const uint64_t widest = std::max({alignment, 1u, larger_elements->element_bytes});
  if (const auto larger_bytes = align_up(bytes, larger_elements->element_bytes))
    longest = std::max<uint64_t>(longest, *larger_bytes);
  const RoomOrdered& pieces = by_room_at(1);
  std::optional<Candidate> best;
  for (auto it = pieces.lower_bound(smallest); it != pieces.end(); ++it) {
    // Past this size every piece leaves more than the best so far.
    if (best && it->room > uint64_t{best->leftover} + longest + widest - 1)
      break;
    const AddressRegion& piece = it->piece;
    const auto region = fit_request(piece, bytes, alignment, larger_elements);
    if (!region)
      continue;
    const Candidate candidate{*region, piece.end - region->end, piece};
    if (!best || std::tuple(candidate.leftover, candidate.region.start, candidate.piece) <
                     std::tuple(best->leftover, best->region.start, best->piece))
      best = candidate;
  }
  return best;
}

std::optional<AlignedPiece> Arena::aligned_piece(AddressRegion piece, uint32_t alignment) {
  const auto start = align_up(piece.start, alignment);
  if (!start || *start > piece.end)
    return std::nullopt;
  return AlignedPiece{*start, piece.end - *start, piece};
}

namespace {

// The index of `indexes` at `alignment` (0 counts as 1), filled on first use with every free
// piece as `aligned` shows it to requests at that alignment.
template <class Index, class Aligned>
const Index& index_at(std::map<uint32_t, Index>& indexes, const std::multiset<AddressRegion>& free,
                      uint32_t alignment, Aligned aligned) {
  const uint32_t effective = std::max(alignment, 1u);
  const auto [entry, added] = indexes.try_emplace(effective);
  if (added) {
    for (const AddressRegion& piece : free) {
      if (const auto seen = aligned(piece, effective))
        entry->second.insert(*seen);
    }
  }
  return entry->second;
}

}  // namespace

const Arena::RoomOrdered& Arena::by_room_at(uint32_t alignment) {
  return index_at(by_room_, free_, alignment, aligned_piece);
}

const FirstFitIndex& Arena::by_start_at(uint32_t alignment) {
  return index_at(by_start_, free_, alignment, aligned_piece);
}

void Arena::release(AddressRegion region) {
  if (touching_ > 0) {
    merge_all_with(region);
    return;
  }
  // No two free pieces touch, so only the pieces around the region can merge: the one before
  // it, if it ends where the region starts, and those after it while each starts where the
  // merged piece ends.
  AddressRegion merged = region;
  Piece next = free_.upper_bound(region);
  if (next != free_.begin()) {
    const Piece previous = std::prev(next);
    if (touches(*previous, region)) {
      merged.start = previous->start;
      erase_piece(previous);
    }
  }
  while (next != free_.end() && touches(merged, *next)) {
    merged.end = next->end;
    next = erase_piece(next);
  }
  insert_piece(merged);
}

void Arena::merge_all_with(AddressRegion region) {
  std::vector<AddressRegion> sorted(free_.begin(), free_.end());
  sorted.insert(std::ranges::upper_bound(sorted, region), region);
  std::vector<AddressRegion> merged;
  for (const AddressRegion& piece : sorted) {
    if (!merged.empty() && touches(merged.back(), piece))
      merged.back().end = piece.end;
    else
      merged.push_back(piece);
  }
  free_.clear();
  for (auto& [alignment, pieces] : by_room_)
    pieces.clear();
  for (auto& [alignment, pieces] : by_start_)
    pieces.clear();
  touching_ = 0;
  for (const AddressRegion& piece : merged)
    insert_piece(piece);
}

void Arena::occupy(AddressRegion region) {
  occupied_.push_back(region);
  maximum_ = std::max(maximum_, region.end);
}

void Arena::insert_piece(AddressRegion piece) {
  const Piece inserted = free_.insert(piece);
  const Piece next = std::next(inserted);
  if (inserted != free_.begin()) {
    const AddressRegion& previous = *std::prev(inserted);
    if (next != free_.end())
      touching_ -= touches(previous, *next) ? 1 : 0;
    touching_ += touches(previous, piece) ? 1 : 0;
  }
  if (next != free_.end())
    touching_ += touches(piece, *next) ? 1 : 0;
  for (auto& [alignment, pieces] : by_room_) {
    if (const auto aligned = aligned_piece(piece, alignment))
      pieces.insert(*aligned);
  }
  for (auto& [alignment, pieces] : by_start_) {
    if (const auto aligned = aligned_piece(piece, alignment))
      pieces.insert(*aligned);
  }
}

Arena::Piece Arena::erase_piece(Piece piece) {
  const Piece next = std::next(piece);
  if (piece != free_.begin()) {
    const AddressRegion& previous = *std::prev(piece);
    touching_ -= touches(previous, *piece) ? 1 : 0;
    if (next != free_.end())
      touching_ += touches(previous, *next) ? 1 : 0;
  }
  if (next != free_.end())
    touching_ -= touches(*piece, *next) ? 1 : 0;
  for (auto& [alignment, pieces] : by_room_) {
    if (const auto aligned = aligned_piece(*piece, alignment))
      pieces.erase(pieces.find(*aligned));
  }
  for (auto& [alignment, pieces] : by_start_) {
    if (const auto aligned = aligned_piece(*piece, alignment))
      pieces.erase(*aligned);
  }
  return free_.erase(piece);
}

std::vector<AddressRegion> Arena::free_pieces() const {
  return std::vector<AddressRegion>(free_.begin(), free_.end());
}

std::vector<std::pair<uint32_t, AddressRegion>> Arena::held() const {
  std::vector<Held> ordered(held_.begin(), held_.end());
  std::ranges::sort(ordered, {}, &Held::order);
  std::vector<std::pair<uint32_t, AddressRegion>> entries;
  entries.reserve(ordered.size());
  for (const Held& held : ordered)
    entries.emplace_back(held.last, held.region);
  return entries;
}

std::vector<AddressRegion> Arena::unused_ranges() const {
  std::vector<AddressRegion> sorted = occupied_;
  std::ranges::sort(sorted);
  std::vector<AddressRegion> taken;
  for (const AddressRegion& region : sorted) {
    if (!taken.empty() && region.start <= taken.back().end)
      taken.back().end = std::max(taken.back().end, region.end);
    else
      taken.push_back(region);
  }

  std::vector<AddressRegion> unused;
  for (const AddressRegion& range : ranges_) {
    uint32_t cursor = range.start;
    for (const AddressRegion& region : taken) {
      if (cursor >= range.end)
        break;
      if (region.end <= cursor || region.start >= range.end)
        continue;
      if (cursor < region.start)
        unused.push_back(AddressRegion{cursor, std::min(region.start, range.end)});
      cursor = std::max(cursor, region.end);
    }
    if (cursor < range.end)
      unused.push_back(AddressRegion{cursor, range.end});
  }
  return unused;
}

// ---------------------------------------------------------------------------------------------
// Group sizes

uint32_t memory_element_size(const low::LowProgram& program,
                             std::span<const std::size_t> members) {
  VYX_ASSERT(!members.empty(), "an alias group has at least one member");
  return memory_element_bytes(class_of(program, members.front()));
}

uint32_t allocation_alignment(const low::LowProgram& program, std::span<const std::size_t> members,
                              const AllocationRequirements& requirements) {
  if (requirements.memory_element != MemoryElementRequirement::Distinct)
    return requirements.alignment;
  return std::max(requirements.alignment, memory_element_size(program, members));
}

Result<uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                  std::span<const std::size_t> members,
                                                  const AllocationRequirements& requirements) {
  if (members.empty())
    return overflow();
  uint32_t bytes = 0;
  for (const std::size_t member : members) {
    const auto storage = shard_storage_bytes(program.shards[member]);
    if (!storage)
      return std::unexpected<PlacementError>(storage.error());
    const auto with_tail = checked_add(*storage, requirements.access_tail_bytes);
    if (!with_tail)
      return overflow();
    bytes = std::max(bytes, *with_tail);
  }
  if (requirements.memory_element != MemoryElementRequirement::Distinct)
    return bytes;
  return align_up(bytes, memory_element_size(program, members));
}

Result<void, PlacementError> assign_members(std::map<low::LowShardId, uint32_t>& shard_addresses,
                                            std::span<const std::size_t> members,
                                            uint32_t address) {
  for (const std::size_t member : members) {
    const auto index = checked_narrow_u32(member);
    if (!index)
      return overflow();
    shard_addresses[low::LowShardId::from_index(*index)] = address;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// One tile

namespace {

const AllocationRequirements& requirements_of(const GroupTables& tables, std::size_t root) {
  return tables.root_requirements[root];
}

const Lifetime& lifetime_of(const GroupTables& tables, std::size_t root) {
  return tables.root_lifetimes[root];
}

std::span<const std::size_t> members_of(const GroupTables& tables, std::size_t root) {
  VYX_ASSERT(!tables.members[root].empty(), "every root has a member list");
  return tables.members[root];
}

// The request of one iterated group: its roots one stride apart in one block.
Result<AllocationRequest, PlacementError> iterated_request(const low::LowProgram& program,
                                                           const GroupTables& tables,
                                                           const IteratedGroup& group) {
  AllocationRequest request;
  request.alignment = group.alignment;
  std::vector<std::size_t> roots;
  for (const low::LowShardId shard : group.shards) {
    const std::size_t root = tables.root_of_member[shard.index()];
    roots.push_back(root);
    request.alignment = std::max(
        request.alignment,
        allocation_alignment(program, members_of(tables, root), requirements_of(tables, root)));
  }
  // Input k lies k strides past the block start, which only the block is aligned to: a stride
  // that is not a multiple of the alignment would misalign every input after the first.
  if (group.stride % std::max(request.alignment, 1u) != 0)
    return std::unexpected<PlacementError>(PlacementError::IteratedStride{});
  for (std::size_t k = 0; k < roots.size(); ++k) {
    const std::size_t root = roots[k];
    const auto bytes = allocation_bytes(program, members_of(tables, root), requirements_of(tables, root));
    if (!bytes)
      return std::unexpected(bytes.error());
    if (*bytes > group.stride)
      return std::unexpected<PlacementError>(PlacementError::IteratedStride{});
    const auto index = checked_narrow_u32(k);
    const auto offset = index ? checked_mul(*index, group.stride) : std::nullopt;
    if (!offset)
      return overflow();
    request.lifetime.include(lifetime_of(tables, root));
    request.assignments.emplace_back(root, *offset);
  }
  const auto count = checked_narrow_u32(roots.size());
  const auto bytes = count ? checked_mul(group.stride, *count) : std::nullopt;
  if (!bytes)
    return overflow();
  request.bytes = *bytes;
  return request;
}

// The request of one group placed by itself.
Result<AllocationRequest, PlacementError> group_request(const low::LowProgram& program,
                                                        const GroupTables& tables,
                                                        std::size_t root,
                                                        std::span<const std::size_t> members,
                                                        MemoryClass memory_class) {
  const AllocationRequirements& requirements = requirements_of(tables, root);
  const auto bytes = allocation_bytes(program, members, requirements);
  if (!bytes)
    return std::unexpected(bytes.error());
  AllocationRequest request;
  request.lifetime = lifetime_of(tables, root);
  request.bytes = *bytes;
  request.alignment =
      std::max(allocation_alignment(program, members, requirements), kMinimumGroupAlignment);
  request.assignments.emplace_back(root, 0);
  if (memory_class == MemoryClass::Standard &&
      requirements.memory_element == MemoryElementRequirement::Distinct)
    request.larger_elements =
        LargerElementsAbove{target::VYX21_INTERLEAVED_MEMORY_BASE,
                            memory_element_bytes(MemoryClass::Interleaved)};
  return request;
}

// The tile's requests of one class: iterated blocks first, then groups by ascending root.
Result<std::vector<AllocationRequest>, PlacementError> tile_class_requests(
    const low::LowProgram& program, uint16_t tile, MemoryClass memory_class,
    const std::set<std::size_t>& grouped, const GroupTables& tables) {
  std::vector<AllocationRequest> requests;
  for (const std::size_t position : tables.tile_iterated[tile]) {
    const IteratedGroup& group = tables.iterated[position];
    if (class_of(program, group.shards.front().index()) != memory_class)
      continue;
    auto request = iterated_request(program, tables, group);
    if (!request)
      return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  for (const std::size_t root : tables.tile_roots[tile]) {
    const std::span<const std::size_t> members = members_of(tables, root);
    if (class_of(program, members.front()) != memory_class || grouped.contains(root) ||
        !lifetime_of(tables, root).seen)
      continue;
    auto request = group_request(program, tables, root, members, memory_class);
    if (!request)
      return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  return requests;
}

void report_no_fit(const low::LowProgram& program, uint16_t tile, MemoryClass memory_class,
                   const AllocationRequest& request, const GroupTables& tables,
                   const Arena& arena) {
  const std::size_t root = request.assignments.front().first;
  const TensorType& tensor_type = program.shards[members_of(tables, root).front()].tensor_type;
  diag::error("vyx_codegen::place", "tile allocation does not fit", diag::field("tile", tile),
              diag::field("class", memory_class), diag::field("bytes", request.bytes),
              diag::field("alignment", request.alignment),
              diag::field("first", request.lifetime.first),
              diag::field("last", request.lifetime.last), diag::field("free", arena.free_pieces()),
              diag::field("active", arena.held()), diag::field("tensor_type", tensor_type));
}

}  // namespace

namespace {

// Where every request of one class starts, in request order; or the position of the first
// request that found no room.
using Starts = std::vector<uint32_t>;
using Allocated = Result<Starts, std::size_t>;

// Allocates the requests by (first, last) step, ties in request order, each where the arena's
// policy puts it among the pieces free at its first step.
Allocated allocate_in_lifetime_order(std::span<const AllocationRequest> requests, Arena& arena) {
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) {
    return std::pair(requests[i].lifetime.first, requests[i].lifetime.last);
  });
  Starts starts(requests.size());
  for (const std::size_t i : order) {
    const AllocationRequest& request = requests[i];
    const auto start = arena.allocate(request.bytes, request.alignment, request.lifetime.first,
                                      request.lifetime.last, request.larger_elements);
    if (!start)
      return std::unexpected(i);
    starts[i] = *start;
  }
  return starts;
}

bool lifetimes_meet(const Lifetime& a, const Lifetime& b) {
  return a.first <= b.last && b.first <= a.last;
}

// The parts of `range` that no region of `taken` (sorted by start) covers, ascending.
std::vector<AddressRegion> free_gaps(const AddressRegion& range,
                                     std::span<const AddressRegion> taken) {
  std::vector<AddressRegion> gaps;
  uint32_t cursor = range.start;
  for (const AddressRegion& region : taken) {
    if (region.end <= cursor)
      continue;
    if (region.start >= range.end)
      break;
    if (cursor < region.start)
      gaps.push_back(AddressRegion{cursor, region.start});
    cursor = region.end;
    if (cursor >= range.end)
      return gaps;
  }
  if (cursor < range.end)
    gaps.push_back(AddressRegion{cursor, range.end});
  return gaps;
}

// The region of `bytes` at `alignment` at the high end of `piece`, if it fits; shaped to whole
// larger elements where it reaches them, as fit_request shapes it at the low end.
std::optional<AddressRegion> fit_high(const AddressRegion& piece, uint32_t bytes,
                                      uint32_t alignment,
                                      const std::optional<LargerElementsAbove>& larger) {
  const auto at_end = [&piece](uint32_t size, uint32_t align) -> std::optional<AddressRegion> {
    const uint32_t effective = std::max(align, 1u);
    if (!std::has_single_bit(effective) || size > piece.end - piece.start)
      return std::nullopt;
    const uint32_t start = (piece.end - size) & ~(effective - 1);
    if (start < piece.start)
      return std::nullopt;
    return AddressRegion{start, start + size};
  };
  const auto region = at_end(bytes, alignment);
  if (!region || !larger || region->end <= larger->base)
    return region;
  const auto larger_bytes = align_up(bytes, larger->element_bytes);
  if (!larger_bytes)
    return std::nullopt;
  return at_end(*larger_bytes, std::max(alignment, larger->element_bytes));
}

// Where the request fits beside `taken`, the regions of earlier requests live at the same time
// (sorted by start): the lowest such region, or with `from_top` the highest.
std::optional<AddressRegion> packed_fit(const Arena& arena, const AllocationRequest& request,
                                        std::span<const AddressRegion> taken, bool from_top) {
  std::vector<AddressRegion> gaps;
  for (const AddressRegion& range : arena.ranges()) {
    const std::vector<AddressRegion> free = free_gaps(range, taken);
    gaps.insert(gaps.end(), free.begin(), free.end());
  }
  if (from_top) {
    std::ranges::sort(gaps, std::greater<>());
    for (const AddressRegion& gap : gaps) {
      if (const auto region =
              fit_high(gap, request.bytes, request.alignment, request.larger_elements))
        return region;
    }
    return std::nullopt;
  }
  std::ranges::sort(gaps);
  for (const AddressRegion& gap : gaps) {
    if (const auto region =
            fit_request(gap, request.bytes, request.alignment, request.larger_elements))
      return region;
  }
  return std::nullopt;
}

// How a class's requests may be allocated. Step by step is the way of record; the packings
// know every lifetime up front and place each request at the lowest address that no request
// live at the same time holds, which closes gaps that step by step leaves too small for a later
// large request. Which packing order packs tightest depends on the tile, so each is tried.
enum class Strategy {
  // By (first, last) step, ties in request order, each where the arena's policy puts it among
  // the pieces free at its first step.
  StepByStep,
  // Largest first.
  LargestFirst,
  // Longest lived first, then largest: storage live for most of the program lies low and
  // together, short-lived storage fills around it.
  LongestLivedFirst,
  // Largest first, each at the highest address: storage aligned to whole elements ends where a
  // range ends, and the unaligned start of a range is left to storage that needs no element.
  LargestFirstFromTop,
};

constexpr std::array<Strategy, 4> kStrategies = {Strategy::StepByStep, Strategy::LargestFirst,
                                                 Strategy::LongestLivedFirst,
                                                 Strategy::LargestFirstFromTop};

// The requests' positions in the order the packing places them.
std::vector<std::size_t> packing_order(std::span<const AllocationRequest> requests,
                                       Strategy strategy) {
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const auto span = [&](std::size_t i) {
    return uint64_t{requests[i].lifetime.last} - requests[i].lifetime.first;
  };
  if (strategy == Strategy::LargestFirst || strategy == Strategy::LargestFirstFromTop)
    std::ranges::stable_sort(order, std::greater<>(),
                             [&](std::size_t i) { return requests[i].bytes; });
  else
    std::ranges::stable_sort(order, std::greater<>(),
                             [&](std::size_t i) { return std::pair(span(i), requests[i].bytes); });
  return order;
}

Allocated pack(std::span<const AllocationRequest> requests, Strategy strategy, Arena& arena) {
  Starts starts(requests.size());
  std::vector<std::pair<std::size_t, AddressRegion>> placed;
  std::vector<AddressRegion> taken;
  for (const std::size_t i : packing_order(requests, strategy)) {
    const AllocationRequest& request = requests[i];
    taken.clear();
    for (const auto& [other, region] : placed) {
      if (lifetimes_meet(requests[other].lifetime, request.lifetime))
        taken.push_back(region);
    }
    std::ranges::sort(taken);
    const auto region =
        packed_fit(arena, request, taken, strategy == Strategy::LargestFirstFromTop);
    if (!region)
      return std::unexpected(i);
    placed.emplace_back(i, *region);
    arena.occupy(*region);
    starts[i] = region->start;
  }
  return starts;
}

Allocated allocate_with(Strategy strategy, std::span<const AllocationRequest> requests,
                        Arena& arena) {
  if (strategy == Strategy::StepByStep)
    return allocate_in_lifetime_order(requests, arena);
  return pack(requests, strategy, arena);
}

// Records every request's address for the members of its assigned roots.
Result<void, PlacementError> assign_requests(std::span<const AllocationRequest> requests,
                                             const Starts& starts, const GroupTables& tables,
                                             std::map<low::LowShardId, uint32_t>& shard_addresses) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (const auto& [root, offset] : requests[i].assignments) {
      const auto address = checked_add(starts[i], offset);
      if (!address)
        return overflow();
      const auto assigned = assign_members(shard_addresses, members_of(tables, root), *address);
      if (!assigned)
        return assigned;
    }
  }
  return {};
}

// The arena of interleaved memory, which is packed from its base up.
Arena interleaved_arena() {
  return Arena({AddressRegion{target::VYX21_INTERLEAVED_MEMORY_BASE,
                              target::VYX21_APPLICATION_MEMORY_LIMIT}},
               true);
}

// The arena of standard memory: the standard ranges, then the interleaved memory above `top`.
Arena standard_arena(std::span<const AddressRegion> standard_ranges, uint32_t top) {
  std::vector<AddressRegion> ranges(standard_ranges.begin(), standard_ranges.end());
  ranges.push_back(AddressRegion{top, target::VYX21_APPLICATION_MEMORY_LIMIT});
  return Arena(std::move(ranges), false);
}

// Standard data above the interleaved data start on a fresh interleaved element, so that no
// element holds both.
Result<uint32_t, PlacementError> interleaved_top(const Arena& interleaved) {
  return align_up(interleaved.maximum_cursor(), memory_element_bytes(MemoryClass::Interleaved));
}

// One class of one tile allocated in an arena: where each request starts, or the request that
// found no room.
struct ClassAttempt {
  Arena arena;
  Allocated starts;
};

ClassAttempt attempt_class(Strategy strategy, std::span<const AllocationRequest> requests,
                           Arena arena) {
  Allocated starts = allocate_with(strategy, requests, arena);
  return ClassAttempt{std::move(arena), std::move(starts)};
}

// The tile's interleaved requests allocated every way that keeps their top inside memory,
// lowest top first (ties in strategy order): a lower top opens more of interleaved memory to
// standard data.
std::vector<ClassAttempt> interleaved_attempts(std::span<const AllocationRequest> requests) {
  std::vector<std::pair<uint32_t, ClassAttempt>> attempts;
  for (const Strategy strategy : kStrategies) {
    ClassAttempt attempt = attempt_class(strategy, requests, interleaved_arena());
    const auto top = interleaved_top(attempt.arena);
    if (attempt.starts && top && *top <= target::VYX21_APPLICATION_MEMORY_LIMIT)
      attempts.emplace_back(*top, std::move(attempt));
  }
  std::ranges::stable_sort(attempts, {}, [](const auto& entry) { return entry.first; });
  std::vector<ClassAttempt> sorted;
  for (auto& entry : attempts)
    sorted.push_back(std::move(entry.second));
  return sorted;
}

}  // namespace

namespace {

// The roots of the tile's iterated groups; IteratedOverlap when a root occurs twice.
Result<std::set<std::size_t>, PlacementError> iterated_roots(uint16_t tile,
                                                             const GroupTables& tables) {
  std::set<std::size_t> grouped;
  for (const std::size_t position : tables.tile_iterated[tile]) {
    const IteratedGroup& group = tables.iterated[position];
    for (const low::LowShardId shard : group.shards) {
      if (!grouped.insert(tables.root_of_member[shard.index()]).second)
        return std::unexpected<PlacementError>(PlacementError::IteratedOverlap{});
    }
  }
  return grouped;
}

// The largest sum of the requests' bytes live at one step.
uint64_t busiest_step_bytes(std::span<const AllocationRequest> requests) {
  // (step, bytes starting there) and (step past the last, bytes ending there): ends sort first.
  std::vector<std::pair<uint64_t, int64_t>> changes;
  for (const AllocationRequest& request : requests) {
    changes.emplace_back(request.lifetime.first, static_cast<int64_t>(request.bytes));
    changes.emplace_back(uint64_t{request.lifetime.last} + 1, -static_cast<int64_t>(request.bytes));
  }
  std::ranges::sort(changes);
  int64_t live = 0;
  int64_t busiest = 0;
  for (const auto& change : changes) {
    live += change.second;
    busiest = std::max(busiest, live);
  }
  return static_cast<uint64_t>(busiest);
}

}  // namespace

Result<MemoryUsage, PlacementError> tile_demand(const low::LowProgram& program, uint16_t tile,
                                                const GroupTables& tables) {
  const auto grouped = iterated_roots(tile, tables);
  if (!grouped)
    return std::unexpected(grouped.error());
  MemoryUsage demand;
  for (const MemoryClass memory_class : {MemoryClass::Standard, MemoryClass::Interleaved}) {
    const auto requests = tile_class_requests(program, tile, memory_class, *grouped, tables);
    if (!requests)
      return std::unexpected(requests.error());
    demand.add_class(memory_class, busiest_step_bytes(*requests));
  }
  return demand;
}

Result<TilePlacement, PlacementError> place_tile(const low::LowProgram& program, uint16_t tile,
                                                 std::span<const AddressRegion> standard_ranges,
                                                 const GroupTables& tables) {
  VYX_ASSERT(tile < tables.tile_roots.size() && tile < tables.tile_iterated.size(),
             "a placed tile is a tile of the program");
  const auto grouped = iterated_roots(tile, tables);
  if (!grouped)
    return std::unexpected(grouped.error());
  const auto interleaved =
      tile_class_requests(program, tile, MemoryClass::Interleaved, *grouped, tables);
  if (!interleaved)
    return std::unexpected(interleaved.error());
  const auto standard = tile_class_requests(program, tile, MemoryClass::Standard, *grouped, tables);
  if (!standard)
    return std::unexpected(standard.error());

  // Step by step first, the way of record, in which interleaved data packed low and standard
  // data best fit.
  std::optional<PlacementError> error;
  // The request that found no room, with its arena then, for the diagnostic of a failing tile.
  std::optional<std::tuple<MemoryClass, const AllocationRequest*, Arena>> no_room;
  ClassAttempt interleaved_placed =
      attempt_class(Strategy::StepByStep, *interleaved, interleaved_arena());
  std::optional<ClassAttempt> standard_placed;
  if (!interleaved_placed.starts) {
    const AllocationRequest& request = (*interleaved)[interleaved_placed.starts.error()];
    no_room.emplace(MemoryClass::Interleaved, &request, interleaved_placed.arena);
    error = PlacementError::OutOfMemory{tile, MemoryClass::Interleaved, request.bytes};
  } else if (const auto top = interleaved_top(interleaved_placed.arena); !top) {
    return std::unexpected(top.error());
  } else if (*top > target::VYX21_APPLICATION_MEMORY_LIMIT) {
    error = PlacementError::OutOfMemory{tile, MemoryClass::Interleaved,
                                        *top - target::VYX21_INTERLEAVED_MEMORY_BASE};
  } else {
    standard_placed =
        attempt_class(Strategy::StepByStep, *standard, standard_arena(standard_ranges, *top));
    if (!standard_placed->starts) {
      const AllocationRequest& request = (*standard)[standard_placed->starts.error()];
      no_room.emplace(MemoryClass::Standard, &request, standard_placed->arena);
      error = PlacementError::OutOfMemory{tile, MemoryClass::Standard, request.bytes};
      standard_placed.reset();
    }
  }
  // Where that leaves no room, every other way is tried, lowest interleaved top first; the tile
  // fails with the first way's error only when no way places it.
  if (error.has_value()) {
    for (ClassAttempt& low : interleaved_attempts(*interleaved)) {
      const uint32_t top = *interleaved_top(low.arena);
      for (const Strategy strategy : kStrategies) {
        ClassAttempt high =
            attempt_class(strategy, *standard, standard_arena(standard_ranges, top));
        if (high.starts) {
          interleaved_placed = std::move(low);
          standard_placed = std::move(high);
          break;
        }
      }
      if (standard_placed.has_value())
        break;
    }
    if (!standard_placed.has_value()) {
      if (no_room.has_value()) {
        const auto& [memory_class, request, arena] = *no_room;
        report_no_fit(program, tile, memory_class, *request, tables, arena);
      }
      return std::unexpected(std::move(*error));
    }
  }

  TilePlacement placed{tile, {}, {}};
  auto assigned =
      assign_requests(*interleaved, *interleaved_placed.starts, tables, placed.shard_addresses);
  if (assigned)
    assigned = assign_requests(*standard, *standard_placed->starts, tables, placed.shard_addresses);
  if (!assigned)
    return std::unexpected(assigned.error());
  placed.unused_standard_ranges = standard_placed->arena.unused_ranges();
  return placed;
}

}  // namespace vyx::codegen::place
