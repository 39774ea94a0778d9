#pragma once

// Finding the shards of a list that overlap a region. Reading a region of a value from where it
// lives, or reducing partial products into output shards, pairs one region with every shard
// that shares elements with it; comparing the region with every shard of the list makes a step
// over a board of thousands of tiles quadratic in the tile count. The index groups the shards
// by their extents (the replicas of a piece share them) and sorts the distinct pieces by where
// their logical range starts on one axis, so that a look-up compares the region only with the
// pieces whose range on that axis can reach it: for the layouts lowering meets, which cut a
// value into disjoint pieces or copy it whole, about as many as overlap it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"

namespace vyx::codegen::low {

// Whether two extent lists are as long and their logical ranges overlap at every position
// (ranges that only touch do not): exactly when `intersect_extents` finds their common region.
[[nodiscard]] bool extents_overlap(std::span<const ShardExtent> left,
                                   std::span<const ShardExtent> right);

// A list of shards, indexed by their extents. It holds no reference to the shards: it keeps
// each piece's extents, which lowering never changes once a shard exists.
class ShardOverlapIndex {
 public:
  // Indexes `listed`, each id indexing `shards`.
  [[nodiscard]] static ShardOverlapIndex build(std::span<const LowShard> shards,
                                               std::span<const LowShardId> listed);

  // The pieces (distinct extents of listed shards) that overlap `target` (`extents_overlap`),
  // in ascending order.
  [[nodiscard]] std::vector<std::size_t> overlapping_pieces(
      std::span<const ShardExtent> target) const;
  // The positions in the list of the shards that overlap `target`, in ascending order.
  [[nodiscard]] std::vector<std::size_t> overlapping(std::span<const ShardExtent> target) const;

  // The extents the shards of the piece share.
  [[nodiscard]] std::span<const ShardExtent> piece_extents(std::size_t piece) const;
  // The first position in the list of a shard of the piece.
  [[nodiscard]] std::size_t piece_first(std::size_t piece) const;
  // The first position in the list of a shard of the piece on the tile, if any.
  [[nodiscard]] std::optional<std::size_t> piece_first_on_tile(std::size_t piece,
                                                               uint16_t tile) const;

  // The list the index was built from.
  [[nodiscard]] std::span<const LowShardId> listed() const { return listed_; }

 private:
  // Where a piece's data lies in the flat lists below.
  struct Piece {
    uint32_t extents_begin = 0;
    uint32_t rank = 0;
    uint32_t members_begin = 0;
    uint32_t members_end = 0;
    uint32_t tiles_begin = 0;
    uint32_t tiles_end = 0;
  };
  // A piece of the indexed rank, by the start of its range on the key axis.
  struct Entry {
    uint32_t start = 0;
    uint32_t piece = 0;
  };

  std::vector<LowShardId> listed_;
  // In the order of their extents.
  std::vector<Piece> pieces_;
  // The pieces' extents, one piece after the other.
  std::vector<ShardExtent> extents_;
  // The positions of each piece's shards, ascending within a piece.
  std::vector<uint32_t> members_;
  // Per piece and tile that holds one of its shards, the first such position, by tile.
  std::vector<std::pair<uint16_t, uint32_t>> first_by_tile_;
  // The rank of the first listed shard; only pieces of this rank are sorted.
  std::size_t rank_ = 0;
  // The axis whose starts tell the pieces apart best (the most distinct starts).
  std::size_t key_axis_ = 0;
  // The longest logical range on the key axis among the sorted pieces.
  uint32_t longest_ = 0;
  // The pieces of the indexed rank with a logical element at every position, by start on the
  // key axis, then piece. A piece with an empty range overlaps nothing.
  std::vector<Entry> by_start_;
  // The pieces of another rank (or every piece, for rank 0), which each look-up compares one
  // by one.
  std::vector<uint32_t> unsorted_;
};

}  // namespace vyx::codegen::low
