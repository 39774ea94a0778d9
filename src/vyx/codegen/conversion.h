#pragma once

// Layout conversions: how a tensor moves from one layout to another (its strategy), which region
// of which source shard goes to which destination shard with which copy geometries, and the
// deferred views that let a consumer read a producer's result without a materialised copy.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::conversion {

// Bytes an exchange moves as one unit: it pairs and cuts spans at whole words only.
inline constexpr uint32_t kExchangeWordBytes = 4;

// How a conversion is carried out. The values are stable: the strategy keys cost caches.
enum class ConversionStrategy : uint8_t {
  // A kernel on the tiles does the work (precision casts); no data moves between shards.
  LocalKernel = 0,
  // Both layouts share the storage order; physical blocks are copied shard to shard.
  DirectRetile = 1,
  // Elements are copied in logical order straight into the destination order.
  DirectLogical = 2,
  // Elements are copied in logical order into a Linear copy of each destination shard's logical
  // extent, which the destination tile then transforms into the destination order.
  StageLogicalThenTransform = 3,
};

void debug_write(DebugOut& out, ConversionStrategy strategy);

// Every strategy but LocalKernel moves data between intersecting shards.
[[nodiscard]] constexpr bool uses_intersections(ConversionStrategy strategy) {
  return strategy != ConversionStrategy::LocalKernel;
}

// One source-shard to destination-shard piece of a conversion. Offsets into a shard are relative
// to the start of its storage, offsets into a staging buffer to the buffer's start. A staging
// buffer is a row-major buffer of exactly the logical elements of the destination region.
struct ConversionMapping {
  // Index of the source shard in the source layout's shard list.
  uint32_t source_shard = 0;
  TensorRegion source_storage;
  // Index of the destination shard in the destination layout's shard list.
  uint32_t destination_shard = 0;
  // The destination shard's extents, cut to their logical ends under StageLogicalThenTransform.
  TensorRegion destination_storage;
  TensorRegion source_region;
  TensorRegion destination_region;
  // Staged plans only: source storage into the staging buffer on the source tile.
  std::vector<CopyGeometry> source_copies;
  // Direct plans: source storage into destination storage. Staged plans: the one run between
  // the two staging buffers.
  std::vector<CopyGeometry> copies;
  // Staged plans only: staging buffer into destination storage on the destination tile.
  std::vector<CopyGeometry> destination_copies;

  // Copies go straight from source storage to destination storage.
  [[nodiscard]] bool is_direct() const {
    return source_copies.empty() && destination_copies.empty();
  }

  friend bool operator==(const ConversionMapping&, const ConversionMapping&) = default;
  friend auto operator<=>(const ConversionMapping&, const ConversionMapping&) = default;
};

void debug_write(DebugOut& out, const ConversionMapping& mapping);

// The strategy of a conversion between two layouts of one precision (never LocalKernel). Only
// the storage orders and the precision matter, not tilings or memory classes.
[[nodiscard]] ConversionStrategy layout_conversion_strategy(const Precision& precision,
                                                            const Layout& from, const Layout& to);

// Whether row-major F16 staging can be rearranged into this order on the tile: a blocked
// matrix order, or the native Left or TransposedRight order. The rearrangement that ends a
// StageLogicalThenTransform conversion writes these orders only.
[[nodiscard]] bool is_staged_rearrangement_target(const StorageOrder& order);

// The memory space of the rearrangement that ends a StageLogicalThenTransform conversion, from
// the row-major staging copy of a destination shard (its input 0) into that shard (its output).
// The kernel cannot work in place, so the two lie in distinct memory elements. Tile lowering
// gives the rearrangement this, and the memory estimate sizes the staging copy and the result by
// it.
[[nodiscard]] MemorySpaceRequirements staged_rearrangement_memory_space();

// What a conversion's strategy asks of the storage of its result: whole memory elements of its
// own where a staged rearrangement writes it, nothing otherwise. Planning merges this into every
// conversion result, so that the estimate sizes the result as placement will.
[[nodiscard]] AllocationRequirements conversion_result_allocation(ConversionStrategy strategy);

// Whether a conversion of `precision` from `from` to `to`, stored whole before its consumer
// reads it, can be carried out on the tiles: every strategy can but StageLogicalThenTransform,
// whose staging copy (of the value's precision) must be F16 and whose destination order must be
// a staged rearrangement target. Equal layouts need no conversion and pass.
[[nodiscard]] bool can_materialize_layout_conversion(const Precision& precision, const Layout& from,
                                                     const Layout& to);

// Whether a conversion of `precision` from `from` to `to`, streamed to its consumer slice by
// slice, can move its pieces between tiles. Pieces between two storage orders are paired in
// logical element order, and an exchange moves whole 32-bit words only, so each order must keep
// a whole number of words of logically adjacent row elements side by side in storage: a
// transposed order keeps single elements, too few below F32. Equal orders pass: a piece whose
// bytes do not pair up in words is packed (`streamed_part_word_pieces_per_tile`). A Linear order
// keeps whole rows; that their width is whole words is not judged here.
[[nodiscard]] bool can_stream_layout_conversion(const Precision& precision, const Layout& from,
                                                const Layout& to);

// How many logically adjacent elements of a row the order keeps side by side in storage, at
// least, starting at a multiple of that count; none for Linear, which keeps whole rows. A copy in
// logical order moves no longer runs out of or into such storage.
[[nodiscard]] std::optional<uint32_t> adjacent_row_elements(const StorageOrder& order,
                                                            const Precision& precision);

// What one tile sends and receives between tiles in a conversion: the pieces (one per source
// box a destination shard overlaps, sent by the replica that supplies it) and their logical
// bytes.
struct TilePieces {
  uint64_t sent_pieces = 0;
  uint64_t sent_bytes = 0;
  uint64_t received_pieces = 0;
  uint64_t received_bytes = 0;

  friend bool operator==(const TilePieces&, const TilePieces&) = default;
};

void debug_write(DebugOut& out, const TilePieces& pieces);

// Per tile (indexed by tile, up to the highest that moves a piece), the pieces a conversion from
// `from` to `to` moves between tiles, when some of them may not be whole exchange words: a
// row-major side cut along its last axis at an element that does not start a word. Each such
// piece is staged through buffers of whole words, which planning must count; a piece cut on
// words on both sides moves in place. Empty when every piece starts, ends and repeats on whole
// words, when no side is row-major, or when a layout does not resolve on the shape. Linear in
// the pieces, without planning any copy.
[[nodiscard]] std::vector<TilePieces> part_word_pieces_per_tile(const TensorShape& shape,
                                                                const Precision& precision,
                                                                const Layout& from,
                                                                const Layout& to);

// The same for a conversion streamed to its reader, which gathers every piece from another tile
// in logical element order whatever the two orders, equal ones too: a piece is packed unless
// its bytes pair up in whole words on both sides. So no side need be row-major: a micro-panel
// order cut at an element that does not start a word (a row of odd length) stages its pieces
// too, and an order that keeps single elements of fewer bytes than a word stages every one.
[[nodiscard]] std::vector<TilePieces> streamed_part_word_pieces_per_tile(const TensorShape& shape,
                                                                         const Precision& precision,
                                                                         const Layout& from,
                                                                         const Layout& to);

// The mappings of a conversion, grouped by destination shard in list order. LocalKernel plans
// nothing (and resolves nothing). Every logical destination element is sourced exactly once.
// Before any search, a shard whose storage does not fit a tile's memory is a storage Overflow
// and a conversion needing more mappings than any machine could carry out is Overflow.
[[nodiscard]] ConversionGeometryResult<std::vector<ConversionMapping>> plan_conversion(
    const TensorShape& shape, const Precision& precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy);

// Fills the copy lists of a mapping: direct copies when the two storages allow them, else a
// copy staged through a row-major buffer.
[[nodiscard]] ConversionGeometryResult<ConversionMapping> plan_mapping(
    const Precision& precision, const StorageOrder& from, const StorageOrder& to,
    ConversionStrategy strategy, bool same_tile, ConversionMapping mapping);

// ---------------------------------------------------------------------------------------------
// Deferred transforms

// One slice of a deferred view mapped back to its source.
struct DeferredSliceMapping {
  // The region of the source tensor the slice shows.
  TensorRegion source;
  // The slice, in the view's coordinates.
  TensorRegion destination;
  // Per view axis: the source axis whose offsets carry over one to one, if any.
  std::vector<std::optional<std::size_t>> source_axes;

  // The view region showing `source`, a region inside this mapping's source region; none when
  // it cannot be projected.
  [[nodiscard]] std::optional<TensorRegion> project_source(const TensorRegion& source) const;

  friend bool operator==(const DeferredSliceMapping&, const DeferredSliceMapping&) = default;
};

void debug_write(DebugOut& out, const DeferredSliceMapping& mapping);

// A view a consumer reads instead of a materialised copy. The only transform reads a rank-3
// tensor [B, R, C] as [B * parts, R, C / parts]: leading index b * parts + p shows columns
// [p * C / parts, (p + 1) * C / parts) of leading index b.
struct DeferredTransform {
  struct SplitLastAxisIntoLeading {
    uint32_t parts = 0;
    friend bool operator==(const SplitLastAxisIntoLeading&,
                           const SplitLastAxisIntoLeading&) = default;
    friend auto operator<=>(const SplitLastAxisIntoLeading&,
                            const SplitLastAxisIntoLeading&) = default;
  };

  std::variant<SplitLastAxisIntoLeading> value;

  DeferredTransform(SplitLastAxisIntoLeading split)  // NOLINT(google-explicit-constructor)
      : value(split) {}

  // The source region one slice of the view shows; `output` must cover one leading index.
  [[nodiscard]] std::optional<DeferredSliceMapping> map_slice(const TensorShape& source_shape,
                                                              const TensorShape& output_shape,
                                                              const TensorRegion& output) const;
  // The source region of `map_slice`, written into `source` (whose storage is reused) without
  // building the mapping; false when the slice does not map.
  [[nodiscard]] bool slice_source(const TensorShape& source_shape, const TensorShape& output_shape,
                                  const TensorRegion& output, TensorRegion& source) const;
  // One mapping per leading index of `output`, ascending; none when any slice does not map.
  [[nodiscard]] std::optional<std::vector<DeferredSliceMapping>> map_slices(
      const TensorShape& source_shape, const TensorShape& output_shape,
      const TensorRegion& output) const;

  friend bool operator==(const DeferredTransform&, const DeferredTransform&) = default;
  friend auto operator<=>(const DeferredTransform&, const DeferredTransform&) = default;
  template <class H>
  friend H AbslHashValue(H h, const DeferredTransform& transform) {
    const auto& split = std::get<SplitLastAxisIntoLeading>(transform.value);
    return H::combine(std::move(h), transform.value.index(), split.parts);
  }
};

void debug_write(DebugOut& out, const DeferredTransform& transform);

// Per tile (indexed by tile, up to the highest that takes part), the pieces that the conversion
// of `source` into the view `destination` (as `plan_view_conversion` plans it) packs and
// receives, as if every mapping were staged: each region a destination slice reads from one
// source shard is packed on that shard's tile, once however many replicas read it, and received
// on the destination's tile, the same tile for a mapping within one. A mapping that copies
// directly holds no buffer, so this bounds what lowering stages. Empty when a layout does not
// resolve or the conversion cannot be planned. No copy is planned, only regions searched.
[[nodiscard]] std::vector<TilePieces> staged_view_pieces_per_tile(
    const TensorType& source, const TensorType& destination, const DeferredTransform& transform);

// A conversion into a viewed destination: its strategy and mappings.
struct ViewConversionPlan {
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;
  std::vector<ConversionMapping> mappings;

  friend bool operator==(const ViewConversionPlan&, const ViewConversionPlan&) = default;
};

// Plans the conversion of `source` into the shards of `destination`, a layout of the view that
// `transform` makes of the source. Intersections are always logical. Shards are checked, and
// the mapping count bounded, as for `plan_conversion`.
[[nodiscard]] ConversionGeometryResult<ViewConversionPlan> plan_view_conversion(
    const TensorType& source, const TensorType& destination, const DeferredTransform& transform);

}  // namespace vyx::codegen::conversion
