/*
 * Finds the listed shards that overlap a region without comparing it with each of them. `build`
 * sorts list positions by extents, turns each run of equal extents into a piece, and sorts the
 * pieces by their start on one chosen axis. A look-up walks the window of starts that can reach
 * the target, confirms each candidate with `extents_overlap`, and then tries the pieces kept
 * outside that order. Results are piece numbers or positions in the list, not shard ids, so a
 * shard listed twice is reported twice.
 */
#include "vyx/codegen/low/shards/shard_overlap.h"

#include <algorithm>
#include <utility>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// True for an empty list, which has no range that could be empty.
bool has_logical_elements(std::span<const ShardExtent> extents) {
  return std::ranges::all_of(
      extents, [](const ShardExtent& extent) { return extent.start < extent.logical_end; });
}

// How many distinct values `starts` holds; it is sorted on the way.
std::size_t distinct_count(std::vector<uint32_t>& starts) {
  // `unique` returns the leftover tail, whose begin is the end of the distinct values: {4, 0, 4}
  // sorts to {0, 4, 4} and counts 2.
  std::ranges::sort(starts);
  return static_cast<std::size_t>(
      std::ranges::distance(starts.begin(), std::ranges::unique(starts).begin()));
}

}  // namespace

bool extents_overlap(std::span<const ShardExtent> left, std::span<const ShardExtent> right) {
  if (left.size() != right.size())
    return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // The common range runs from the larger start to the smaller end: [0, 4) and [4, 6) give 4 >=
    // 4, so they only touch. An empty range such as [2, 2) against [0, 4) fails the same way, with
    // 2 >= 2.
    if (std::max(left[i].start, right[i].start) >=
        std::min(left[i].logical_end, right[i].logical_end))
      return false;
  }
  return true;
}

ShardOverlapIndex ShardOverlapIndex::build(std::span<const LowShard> shards,
                                           std::span<const LowShardId> listed) {
  ShardOverlapIndex index;
  index.listed_.assign(listed.begin(), listed.end());
  // Positions in the list are stored as 32-bit numbers throughout the index, so a longer list
  // cannot be represented.
  const auto count = checked_narrow_u32(listed.size());
  VYX_ASSERT(count.has_value(), "an indexed shard list past 2^32 shards");
  const auto shard_at = [&](uint32_t position) -> const LowShard& {
    VYX_ASSERT(listed[position].index() < shards.size(), "an indexed shard outside the list");
    return shards[listed[position].index()];
  };

  // The positions by extents, then position: each run of equal extents is one piece.
  std::vector<uint32_t>& members = index.members_;
  members.resize(*count);
  for (uint32_t position = 0; position < *count; ++position)
    members[position] = position;
  // Ties go by position, which makes the first member of each run its earliest position in the
  // list; `piece_first` relies on that.
  std::ranges::sort(members, [&](uint32_t left, uint32_t right) {
    const TensorRegion& a = shard_at(left).extents;
    const TensorRegion& b = shard_at(right).extents;
    return a != b ? a < b : left < right;
  });
  index.pieces_.reserve(*count);
  // Room for the case where no extents repeat and all have the first shard's rank; the empty check
  // keeps `shard_at(0)` from reading past the list.
  index.extents_.reserve(listed.empty() ? 0 : *count * shard_at(0).extents.size());
  index.first_by_tile_.reserve(*count);
  std::vector<std::pair<uint16_t, uint32_t>> by_tile;
  for (uint32_t begin = 0; begin < *count;) {
    const TensorRegion& extents = shard_at(members[begin]).extents;
    uint32_t end = begin + 1;
    while (end < *count && shard_at(members[end]).extents == extents)
      ++end;
    Piece piece{static_cast<uint32_t>(index.extents_.size()),
                static_cast<uint32_t>(extents.size()),
                begin,
                end,
                static_cast<uint32_t>(index.first_by_tile_.size()),
                0};
    index.extents_.insert(index.extents_.end(), extents.begin(), extents.end());
    by_tile.clear();
    for (uint32_t member = begin; member < end; ++member)
      by_tile.emplace_back(shard_at(members[member]).tile, members[member]);
    // Pairs sort by tile, then position, so dropping repeated tiles keeps the earliest position of
    // each: (2, 7), (0, 5), (2, 3) become (0, 5), (2, 3). The order by tile is also what
    // `piece_first_on_tile` searches.
    std::ranges::sort(by_tile);
    const auto repeated = std::ranges::unique(by_tile, {}, &std::pair<uint16_t, uint32_t>::first);
    index.first_by_tile_.insert(index.first_by_tile_.end(), by_tile.begin(), repeated.begin());
    piece.tiles_end = static_cast<uint32_t>(index.first_by_tile_.size());
    index.pieces_.push_back(piece);
    begin = end;
  }
  if (index.pieces_.empty())
    return index;

  index.rank_ = shard_at(0).extents.size();
  std::vector<uint32_t> sorted;
  sorted.reserve(index.pieces_.size());
  for (uint32_t piece = 0; piece < index.pieces_.size(); ++piece) {
    const std::span<const ShardExtent> extents = index.piece_extents(piece);
    // A piece of the indexed rank with an empty range lands in neither list, yet it keeps its
    // piece number and can still be asked for its extents and positions.
    if (index.rank_ == 0 || extents.size() != index.rank_)
      index.unsorted_.push_back(piece);
    else if (has_logical_elements(extents))
      sorted.push_back(piece);
  }
  if (sorted.empty())
    return index;

  std::size_t most_distinct = 0;
  std::vector<uint32_t> starts;
  starts.reserve(sorted.size());
  for (std::size_t axis = 0; axis < index.rank_; ++axis) {
    starts.clear();
    for (const uint32_t piece : sorted)
      starts.push_back(index.piece_extents(piece)[axis].start);
    const std::size_t distinct = distinct_count(starts);
    // More distinct starts mean fewer pieces in a look-up's window. The strict comparison keeps
    // the lower axis on a tie.
    if (distinct > most_distinct) {
      most_distinct = distinct;
      index.key_axis_ = axis;
    }
  }
  index.by_start_.reserve(sorted.size());
  for (const uint32_t piece : sorted) {
    const ShardExtent& key = index.piece_extents(piece)[index.key_axis_];
    // Must cover every sorted piece: a look-up reaches back by this length, and too small a value
    // would skip a long piece that starts early.
    index.longest_ = std::max(index.longest_, key.logical_end - key.start);
    index.by_start_.push_back(Entry{key.start, piece});
  }
  std::ranges::sort(index.by_start_, {}, [](const Entry& entry) {
    return std::pair{entry.start, entry.piece};
  });
  return index;
}

std::vector<std::size_t> ShardOverlapIndex::overlapping_pieces(
    std::span<const ShardExtent> target) const {
  std::vector<std::size_t> found;
  if (!by_start_.empty() && target.size() == rank_) {
    const ShardExtent& key = target[key_axis_];
    // A range reaches past the key's start only if it starts less than the longest range
    // before it.
    const uint32_t lowest = key.start >= longest_ ? key.start - longest_ + 1 : 0;
    // With a longest range of 10 and a target starting at 19, the walk begins at start 10: a range
    // starting at 9 ends at 19 at the latest and only touches the target.
    auto entry = std::ranges::lower_bound(by_start_, lowest, {}, &Entry::start);
    for (; entry != by_start_.end() && entry->start < key.logical_end; ++entry) {
      // The window settles the key axis only roughly, and the other axes not at all.
      if (extents_overlap(piece_extents(entry->piece), target))
        found.push_back(entry->piece);
    }
  }
  for (const uint32_t piece : unsorted_) {
    if (extents_overlap(piece_extents(piece), target))
      found.push_back(piece);
  }
  // Candidates come in order of start on the key axis, followed by the unsorted pieces, while
  // callers are promised ascending piece numbers.
  std::ranges::sort(found);
  return found;
}

std::vector<std::size_t> ShardOverlapIndex::overlapping(std::span<const ShardExtent> target) const {
  std::vector<std::size_t> found;
  for (const std::size_t piece : overlapping_pieces(target)) {
    const Piece& members = pieces_[piece];
    found.insert(found.end(), members_.begin() + members.members_begin,
                 members_.begin() + members.members_end);
  }
  // Pieces follow the order of their extents, so their positions can interleave. Each position
  // belongs to one piece, so there are no duplicates to remove.
  std::ranges::sort(found);
  return found;
}

std::span<const ShardExtent> ShardOverlapIndex::piece_extents(std::size_t piece) const {
  VYX_ASSERT(piece < pieces_.size(), "a piece outside the index");
  return std::span(extents_).subspan(pieces_[piece].extents_begin, pieces_[piece].rank);
}

std::size_t ShardOverlapIndex::piece_first(std::size_t piece) const {
  VYX_ASSERT(piece < pieces_.size(), "a piece outside the index");
  return members_[pieces_[piece].members_begin];
}

std::optional<std::size_t> ShardOverlapIndex::piece_first_on_tile(std::size_t piece,
                                                                  uint16_t tile) const {
  VYX_ASSERT(piece < pieces_.size(), "a piece outside the index");
  const auto by_tile = std::span(first_by_tile_)
                           .subspan(pieces_[piece].tiles_begin,
                                    pieces_[piece].tiles_end - pieces_[piece].tiles_begin);
  // The search can stop at a higher tile when the piece has no shard on this one, hence the check
  // that follows.
  const auto found =
      std::ranges::lower_bound(by_tile, tile, {}, &std::pair<uint16_t, uint32_t>::first);
  if (found == by_tile.end() || found->first != tile)
    return std::nullopt;
  return found->second;
}

}  // namespace vyx::codegen::low
