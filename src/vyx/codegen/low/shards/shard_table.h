#pragma once

// The shard table of one tile-level lowering: every planned value's canonical shards (one per
// piece its resolved layout places on a tile), the shard list that lowering steps extend with
// staging and buffers of their own, and the queries by which steps find shards and cut views of
// them. Steps that only read shards take it const; steps that make buffers take it mutable.
// Creating the table and its queries are defined in shard_table.cc, the staging pushes in
// staging.cc.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

// The id the next record of a list of `length` records takes: the length itself, or IdOverflow
// once the list holds 2^32 records and the id would not fit in 32 bits.
template <class IdT>
[[nodiscard]] LowResult<IdT> next_id(std::size_t length) {
  const auto index = checked_narrow_u32(length);
  if (!index)
    return id_overflow();
  return IdT::from_index(*index);
}

// The most records one call of `reserve_room` makes room for. Steps reserve what a plan says
// they will append before they check the plan's pieces; a malformed plan that claims billions is
// refused after reserving at most this many, and a real one past it grows as usual from there.
inline constexpr std::size_t kMostRecordsReservedAhead = std::size_t{1} << 22;

// Makes room in `list` for `more` further records (at most kMostRecordsReservedAhead). A step
// that knows how many records it is about to append calls it first, so that a list of hundreds
// of thousands grows once instead of doubling its way there: every doubling moves the whole
// list into fresh memory, and writing fresh pages cost more than building the records. The
// capacity at least doubles when it grows, so calls for a few records each stay linear overall.
template <class T>
void reserve_room(std::vector<T>& list, std::size_t more) {
  const std::size_t wanted = list.size() + std::min(more, kMostRecordsReservedAhead);
  if (wanted > list.capacity())
    list.reserve(std::max(wanted, 2 * list.capacity()));
}

// One (position, start, end) narrowing of `narrow_view`: the extent at `position` of the view's
// extent list becomes [start, end).
struct ExtentRange {
  std::size_t position = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

// Invariants: `canonical` has one entry per planned value; every shard id held here indexes
// `list`; every shard's tile is below `tile_count`; the shard at position i carries id i.
// Fields are public so that checks and tests read them directly; steps extend the list only
// through `push_shard` and the staging pushes.
struct ShardTable {
  // The schedule's tile count (not a value's own).
  uint16_t tile_count = 0;
  // The planned graph's values, indexed by MidValueId.
  std::vector<mid::MidValue> mid_values;
  std::vector<LowShard> list;
  // Per planned value, its canonical shards in the order of its resolved layout; fixed once
  // the table is created.
  std::vector<std::vector<LowShardId>> canonical;

  // ==== Creating the table and its shards. `create` is called by the lowering state's own;
  // `push_shard` by every step that makes buffers of its own (attention/, deferred/,
  // gemm/parallel, steps/pointwise) and by the staging pushes below; `alias_shard` by
  // steps/repeat.

  // Gives every value of the graph its canonical shards: shard i of a value holds piece i of
  // its resolved layout, on tile (the piece's local tile + the value's tile offset) modulo
  // `tile_count`. A value that owns its storage gets `Value` shards; one rooted in another value
  // aliases the root's shards position by position. A conversion streamed slice by slice to
  // its consumer owns its shards whatever its root: its layout need not match its source's.
  // Fails with TileCountMismatch (a layout over no tile or over more than `tile_count`),
  // Layout, InvalidOperatorPlan (a root that does not exist, comes later or has fewer shards)
  // or IdOverflow: the first error in value order. The layouts are resolved in parallel (see
  // parallel.h), the shards made in value order.
  [[nodiscard]] static LowResult<ShardTable> create(const mid::MidGraph& graph,
                                                    uint16_t tile_count);

  // Appends the shard under the next id, which it writes into the shard.
  [[nodiscard]] LowResult<LowShardId> push_shard(LowShard shard);
  // Makes `shard` share the storage of `target`.
  void alias_shard(LowShardId shard, LowShardId target);

  // ==== Shard queries and views (shard_table.cc; `shard_has_padding` in staging.cc). Read by
  // every step: `shard`, `value_shards` and `full_view` everywhere; `local_shard` by
  // steps/conversion, deferred/ and attention/tasks; `narrow_view` by attention/, deferred/ and
  // gemm/parallel; `shard_stride` by steps/repeat; `matrix_shards_for_block` by gemm/parallel;
  // `shard_has_padding` by steps/conversion, deferred/ and attention/.

  // The shard with this id; an id outside the list is a broken invariant.
  [[nodiscard]] const LowShard& shard(LowShardId id) const;

  // The value's canonical shards, lent; UnknownValue when it has none.
  [[nodiscard]] LowResult<std::span<const LowShardId>> value_shards(MidValueId value) const;
  // The value's shard on the tile: the one at position `tile` when it lies there (the usual
  // case of a layout over all tiles), else the first that does; UnknownValue when none does.
  [[nodiscard]] LowResult<LowShardId> local_shard(MidValueId value, uint16_t tile) const;
  // The first of `ids` whose shard lies on the tile, if any.
  [[nodiscard]] std::optional<LowShardId> first_on_tile(std::span<const LowShardId> ids,
                                                        uint16_t tile) const;

  // The whole shard.
  [[nodiscard]] ShardView full_view(LowShardId shard) const;
  // The shard narrowed by each range in turn (a later range of the same position narrows the
  // narrowed extent). A range keeps the old logical end where it can: logical end = start +
  // the part of [start, end) before the old logical end, so a range wholly in the padding has
  // no logical element. InvalidOperatorPlan for a missing position or a range that is empty or
  // leaves [extent start, physical end).
  [[nodiscard]] LowResult<ShardView> narrow_view(LowShardId shard,
                                                 std::span<const ExtentRange> ranges) const;
  [[nodiscard]] LowResult<ShardView> narrow_view(LowShardId shard,
                                                 std::initializer_list<ExtentRange> ranges) const {
    return narrow_view(shard, std::span<const ExtentRange>(ranges.begin(), ranges.size()));
  }
  // The distance between consecutive blocks of the shard's size in one buffer laid out under
  // `block`: `iterated_shard_stride_bytes` of its physical bytes (its physical elements, 0 when
  // some extent is empty, times the element width); IdOverflow past 32 bits.
  [[nodiscard]] LowResult<uint32_t> shard_stride(LowShardId shard,
                                                 const AllocationRequirements& block) const;

  // The shards of `candidates`, in order, whose stored area covers the block: on the extents
  // at positions `column_axis` and `inner_axis`, start at most the block's start and physical
  // end at least its end (padding counts as covered). A lazy view over `candidates`, which
  // must outlive it; a position past a shard's extents is a broken invariant.
  [[nodiscard]] auto matrix_shards_for_block(std::span<const LowShardId> candidates,
                                             std::size_t column_axis, std::size_t inner_axis,
                                             uint32_t column_start, uint32_t column_end,
                                             uint32_t inner_start, uint32_t inner_end) const {
    return candidates | std::views::filter([=, this](LowShardId id) {
             const auto [column, inner] = block_extents(id, column_axis, inner_axis);
             return stores_range(column, column_start, column_end) &&
                    stores_range(inner, inner_start, inner_end);
           });
  }

  // Whether some extent of the shard stores padding (a logical end below its physical end).
  [[nodiscard]] bool shard_has_padding(LowShardId shard) const;

  // ==== Staging shards (staging.cc): conversion and transfer staging for steps/conversion,
  // packed buffers for gemm/reduction. Each fails only with IdOverflow when shard ids run out.

  // A row-major copy of the destination shard without its padding, on its tile: its shape and
  // precision, its extents cut to their logical ends, aligned to 2 bytes.
  [[nodiscard]] LowResult<LowShardId> push_conversion_staging(LowShardId destination);
  // A flat buffer of `bytes` bytes on the tile: one axis of `bytes` / the precision's width
  // elements, rounded up (0 bytes give 0 elements), with the given definition.
  [[nodiscard]] LowResult<LowShardId> push_transfer_staging(uint16_t tile, Precision precision,
                                                            uint32_t bytes,
                                                            ShardDefinition definition);
  // A flat buffer of `elements` elements of `precision` on the tile, with the given definition:
  // the one-axis row-major shard that packed data of any shape is gathered into.
  [[nodiscard]] LowResult<LowShardId> push_packed_buffer(uint16_t tile, uint32_t elements,
                                                         Precision precision,
                                                         ShardDefinition definition);

 private:
  // The shard's extents at the two block positions. Both are checked before either is read, so
  // a position past the extents is caught even where the other position alone would reject
  // the shard.
  [[nodiscard]] std::pair<const ShardExtent&, const ShardExtent&> block_extents(
      LowShardId id, std::size_t column_axis, std::size_t inner_axis) const;
  // Whether the extent has start <= start and physical end >= end.
  [[nodiscard]] static bool stores_range(const ShardExtent& extent, uint32_t start, uint32_t end) {
    return extent.start <= start && extent.physical_end >= end;
  }
};

// The per-tile pieces of a tensor type, in its resolved layout's order, each on the layout's
// own (local) tile; Layout when the layout does not resolve on the shape.
[[nodiscard]] LowResult<std::vector<ResolvedShard>> shard_extents(const TensorType& tensor_type);

// The common logical region of two extent lists, position by position: the larger start to the
// smaller logical end, padding dropped, each extent on the left one's axis. None when the lists
// differ in length or some position does not overlap (ranges that only touch do not).
[[nodiscard]] std::optional<TensorRegion> intersect_extents(std::span<const ShardExtent> left,
                                                            std::span<const ShardExtent> right);

}  // namespace vyx::codegen::low
