// Binding a layout to a shape, and the shards and element counts of a resolved layout.

#include <algorithm>
#include <limits>
#include <utility>

#include "vyx/codegen/layout.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/inline_vector.h"

namespace vyx::codegen {

namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Partition bounds

Result<AxisBounds, LayoutError> resolve_axis_bounds(const AxisTiling& tiling,
                                                    uint32_t padded_extent, uint32_t logical_extent,
                                                    uint32_t coordinate, uint64_t axis) {
  const uint32_t groups = tiling.padding_groups;
  const uint32_t partitions = tiling.partitions;
  if (groups == 0 || coordinate >= partitions || partitions % groups != 0 ||
      padded_extent % groups != 0 || logical_extent % groups != 0) {
    return std::unexpected(LayoutError::InvalidPaddingGroups{tiling.padding_groups,
                                                             tiling.partitions, logical_extent});
  }
  // Resolution rejects zero sizes first; a direct call must not divide by them either.
  if (tiling.block_size == 0 || tiling.shard_padding_multiple == 0)
    return std::unexpected(LayoutError::EmptyAxisTiling{});

  const uint32_t parts_per_group = partitions / groups;
  const uint32_t group = coordinate / parts_per_group;
  const uint32_t local = coordinate % parts_per_group;
  const uint32_t padded_group = padded_extent / groups;
  const uint32_t logical_group = logical_extent / groups;
  if (padded_group % tiling.block_size != 0) {
    return std::unexpected(LayoutError::IndivisibleAxis{axis, padded_group, tiling.block_size});
  }

  const uint32_t blocks = padded_group / tiling.block_size;
  const uint32_t base = blocks / parts_per_group;
  const uint32_t extra = blocks % parts_per_group;
  const uint64_t first_block = uint64_t{base} * local + std::min(local, extra);
  const uint64_t count = base + (local < extra ? 1 : 0);

  const LayoutError overflow = LayoutError::ExtentOverflow{axis};
  const auto offset = checked_narrow_u32(first_block * tiling.block_size);
  const auto width = checked_narrow_u32(count * tiling.block_size);
  if (!offset || !width)
    return std::unexpected(overflow);

  const uint32_t multiple = tiling.shard_padding_multiple;
  const uint32_t remainder = *width % multiple;
  if (remainder != 0 && tiling.padding == Padding::Reject)
    return std::unexpected(LayoutError::IndivisibleShard{*width, multiple});
  const auto padded_width =
      remainder == 0 ? std::optional<uint32_t>(*width) : checked_add(*width, multiple - remainder);
  const auto group_offset = checked_mul(group, logical_group);
  if (!padded_width || !group_offset)
    return std::unexpected(overflow);

  const auto start = checked_add(*group_offset, *offset);
  // A part lying wholly in its group's padding is logically empty: logical_end = start.
  const uint64_t logical_in_group =
      std::max(std::min(uint64_t{*offset} + *width, uint64_t{logical_group}), uint64_t{*offset});
  const auto logical_end = checked_narrow_u32(*group_offset + logical_in_group);
  if (!start || !logical_end)
    return std::unexpected(overflow);
  const auto physical_end = checked_add(*start, *padded_width);
  if (!physical_end)
    return std::unexpected(overflow);
  return AxisBounds{*start, *logical_end, *physical_end};
}

// ---------------------------------------------------------------------------------------------
// Tile mapping

bool has_regular_tile_mapping(std::span<const AxisTiling> tilings, uint16_t replicas,
                              std::span<const uint32_t> strides) {
  VYX_ASSERT(tilings.size() == strides.size(), "one stride per axis tiling");
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (std::size_t i = 0; i < tilings.size(); ++i) {
    if (tilings[i].partitions > 1)
      pairs.emplace_back(strides[i], tilings[i].partitions);
  }
  if (pairs.empty())
    return true;
  std::sort(pairs.begin(), pairs.end());
  const uint32_t smallest = pairs.front().first;
  if (smallest == 0 || replicas % smallest != 0)
    return false;
  uint64_t expected = smallest;
  for (const auto& [stride, partitions] : pairs) {
    if (stride != expected)
      return false;
    expected *= partitions;
    if (expected > kMaxU32)
      return false;
  }
  return true;
}

Result<void, LayoutError> validate_tile_mapping(std::span<const AxisTiling> tilings,
                                                uint16_t replicas,
                                                std::span<const uint32_t> strides,
                                                uint16_t tile_count) {
  if (has_regular_tile_mapping(tilings, replicas, strides))
    return {};
  uint64_t pieces = 1;
  for (std::size_t i = 0; i < tilings.size(); ++i) {
    const auto product = checked_mul_u64(pieces, tilings[i].partitions);
    if (!product)
      return std::unexpected(LayoutError::TileCountOverflow{});
    pieces = *product;
    // Resolution never gets here with a zero count or stride; a direct call must not divide
    // by one.
    if (tilings[i].partitions == 0 || strides[i] == 0)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
  }
  // With more pieces than tiles some piece has no tile at all; decide that without one counter
  // per piece, whose number is not bounded by the tile count.
  if (pieces > tile_count) {
    if (replicas == 0 && tile_count == 0)
      return {};
    return std::unexpected(LayoutError::InvalidTileMapping{});
  }
  // A single-part tiling adds nothing to a piece index; only the split ones are walked per tile,
  // and there are at most 16 of them since their product is at most the tile count.
  std::vector<std::size_t> split;
  for (std::size_t i = 0; i < tilings.size(); ++i) {
    if (tilings[i].partitions > 1)
      split.push_back(i);
  }
  // Each split axis's coordinate (tile / stride) mod partitions is stepped along with the tile
  // instead of divided out: resolution runs this for every tile of every irregular layout.
  struct Walk {
    uint32_t stride;
    uint32_t partitions;
    uint32_t within_stride = 0;
    uint32_t coordinate = 0;
  };
  std::vector<Walk> walks;
  walks.reserve(split.size());
  for (const std::size_t i : split)
    walks.push_back(Walk{strides[i], tilings[i].partitions});
  std::vector<uint16_t> counters(pieces, 0);
  for (uint32_t tile = 0; tile < tile_count; ++tile) {
    uint64_t piece = 0;
    for (Walk& walk : walks) {
      piece = piece * walk.partitions + walk.coordinate;
      if (++walk.within_stride == walk.stride) {
        walk.within_stride = 0;
        if (++walk.coordinate == walk.partitions)
          walk.coordinate = 0;
      }
    }
    if (counters[piece] == std::numeric_limits<uint16_t>::max())
      return std::unexpected(LayoutError::TileCountOverflow{});
    ++counters[piece];
  }
  if (std::ranges::any_of(counters, [&](uint16_t count) { return count != replicas; }))
    return std::unexpected(LayoutError::InvalidTileMapping{});
  return {};
}

// ---------------------------------------------------------------------------------------------
// Resolution

namespace {

using PaddedDims = InlineVector<uint32_t, TensorShape::kInlineRank>;

// What a layout must hold before any axis is looked at: a tile group, a rank that fits the
// axis indices, and a blocked order whose axes exist and whose blocks are not empty.
Result<void, LayoutError> check_layout_frame(const Layout& layout, uint64_t rank) {
  if (layout.tiling.tile_count == 0 || layout.tiling.replicas == 0)
    return std::unexpected(LayoutError::EmptyTileGroup{});
  if (rank > std::numeric_limits<uint16_t>::max())
    return std::unexpected(LayoutError::RankTooLarge{rank});
  if (const BlockedOrder* blocked = layout.order.blocked()) {
    const auto physical = blocked->physical_axes(rank);
    if (!physical)
      return std::unexpected(physical.error());
    if (blocked->block_shape[0] == 0 || blocked->block_shape[1] == 0)
      return std::unexpected(LayoutError::InvalidStorageOrder{});
  }
  return {};
}

// Linear ownership cuts the elements into whole grains, at least one per tile.
Result<void, LayoutError> check_linear_grain(const TensorShape& shape, uint32_t grain,
                                             uint16_t tile_count) {
  if (shape.rank() == 0 || grain == 0)
    return std::unexpected(LayoutError::EmptyAxisTiling{});
  const ElementCount count = shape.element_count();
  const std::optional<uint64_t> elements = count.value();
  if (!elements)
    return std::unexpected(LayoutError::ExtentOverflow{*count.overflow_position()});
  if (*elements / grain < tile_count || *elements % grain != 0)
    return std::unexpected(LayoutError::EmptyAxisTiling{});
  return {};
}

// The extent of dimension `d` padded for its axis tiling: each padding group rounded up to the
// padding multiple (or refused), and then holding whole blocks.
Result<uint32_t, LayoutError> padded_axis_extent(const AxisTiling& axis, uint32_t extent,
                                                 uint64_t d) {
  if (axis.partitions % axis.padding_groups != 0 || extent % axis.padding_groups != 0) {
    return std::unexpected(
        LayoutError::InvalidPaddingGroups{axis.padding_groups, axis.partitions, extent});
  }
  uint32_t padded = extent;
  const uint32_t group = extent / axis.padding_groups;
  const uint32_t remainder = group % axis.padding_multiple;
  if (remainder != 0) {
    if (axis.padding == Padding::Reject)
      return std::unexpected(LayoutError::IndivisibleAxis{d, group, axis.padding_multiple});
    const auto rounded = checked_add(group, axis.padding_multiple - remainder);
    const auto total = rounded ? checked_mul(*rounded, axis.padding_groups) : std::nullopt;
    if (!total)
      return std::unexpected(LayoutError::ExtentOverflow{d});
    padded = *total;
  }
  const uint32_t padded_group = padded / axis.padding_groups;
  if (padded_group % axis.block_size != 0)
    return std::unexpected(LayoutError::IndivisibleAxis{d, padded_group, axis.block_size});
  return padded;
}

// The shape's dimensions with every tiled axis padded, each axis tiled once and with no empty
// size, and the tile count their partitions imply equal to the tiling's.
Result<PaddedDims, LayoutError> padded_dimensions(const TensorTiling& tiling,
                                                  const TensorShape& shape) {
  const uint64_t rank = shape.rank();
  uint32_t implied = tiling.replicas;
  PaddedDims padded(shape.dims().begin(), shape.dims().end());
  InlineVector<bool, TensorShape::kInlineRank> used(rank, false);
  for (const AxisTiling& axis : tiling.axes) {
    if (axis.partitions == 0 || axis.padding_groups == 0 || axis.block_size == 0 ||
        axis.padding_multiple == 0 || axis.shard_padding_multiple == 0)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    const auto next = checked_mul(implied, axis.partitions);
    if (!next)
      return std::unexpected(LayoutError::TileCountOverflow{});
    implied = *next;
    const auto index = axis.axis.resolve(rank);
    if (!index)
      return std::unexpected(index.error());
    const uint64_t d = *index;
    if (used[d])
      return std::unexpected(LayoutError::DuplicateAxis{d});
    used[d] = true;
    const auto extent = padded_axis_extent(axis, padded[d], d);
    if (!extent)
      return std::unexpected(extent.error());
    padded[d] = *extent;
  }
  if (implied != tiling.tile_count)
    return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, implied});
  return padded;
}

// Every part has one of two widths and the offsets grow with the coordinate, so these
// coordinates bound every value any part computes: both widths (0 and `extra`), the largest
// start and logical end (the last part), and the largest physical end of the wider parts
// (the last of them in the last group), which may pass that of the last part when padding
// rounds the wider width up further. After this, the bounds of every coordinate succeed.
Result<void, LayoutError> check_extreme_bounds(const ResolvedLayout& resolved) {
  for (const ResolvedAxis& axis : resolved.axes()) {
    const PartitionGeometry geometry = axis.partition_geometry(resolved.padded_shape());
    InlineVector<uint32_t, 4> coordinates = {0, geometry.extra,
                                             static_cast<uint32_t>(axis.tiling.partitions - 1)};
    if (geometry.extra > 0) {
      coordinates.push_back((uint32_t{axis.tiling.padding_groups} - 1) * geometry.parts_per_group +
                            geometry.extra - 1);
    }
    for (const uint32_t coordinate : coordinates) {
      const auto bounds = axis.bounds(resolved.shape(), resolved.padded_shape(), coordinate);
      if (!bounds)
        return std::unexpected(bounds.error());
    }
  }
  return {};
}

}  // namespace

Result<ResolvedLayout, LayoutError> Layout::resolve(const TensorShape& shape) const {
  const uint64_t rank = shape.rank();
  if (auto frame = check_layout_frame(*this, rank); !frame)
    return std::unexpected(frame.error());

  ResolvedLayout resolved;
  resolved.shape_ = shape;
  resolved.tile_count_ = tiling.tile_count;
  resolved.replicas_ = tiling.replicas;

  if (const auto grain = tiling.linear_grain()) {
    if (auto linear = check_linear_grain(shape, *grain, tiling.tile_count); !linear)
      return std::unexpected(linear.error());
    resolved.padded_shape_ = shape;
    resolved.ownership_ = ResolvedOwnership{ResolvedOwnership::Linear{*grain}};
    if (!resolved.has_bounded_shard_list())
      return std::unexpected(LayoutError::TileCountOverflow{});
    return resolved;
  }

  const auto padded = padded_dimensions(tiling, shape);
  if (!padded)
    return std::unexpected(padded.error());
  const auto strides = tiling.axis_strides();
  if (!strides)
    return std::unexpected(strides.error());
  if (auto mapping =
          validate_tile_mapping(tiling.axes, tiling.replicas, *strides, tiling.tile_count);
      !mapping)
    return std::unexpected(mapping.error());

  resolved.padded_shape_ = TensorShape(std::span<const uint32_t>(*padded));
  resolved.ownership_ = ResolvedOwnership{ResolvedOwnership::Axes{}};
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const uint64_t index = *tiling.axes[i].axis.resolve(rank);
    resolved.axes_.push_back(ResolvedAxis{index, tiling.axes[i], (*strides)[i]});
  }
  if (auto bounds = check_extreme_bounds(resolved); !bounds)
    return std::unexpected(bounds.error());
  if (!resolved.has_bounded_shard_list())
    return std::unexpected(LayoutError::TileCountOverflow{});
  return resolved;
}

// ---------------------------------------------------------------------------------------------
// Resolved axes

PartitionGeometry ResolvedAxis::partition_geometry(const TensorShape& padded_shape) const {
  VYX_ASSERT(tiling.padding_groups != 0 && tiling.block_size != 0 &&
                 tiling.partitions >= tiling.padding_groups && index < padded_shape.rank(),
             "resolved axis has a valid partition geometry");
  const uint32_t parts_per_group = tiling.partitions / tiling.padding_groups;
  const uint32_t blocks_per_group = padded_shape[index] / tiling.padding_groups / tiling.block_size;
  return PartitionGeometry{parts_per_group, blocks_per_group, blocks_per_group / parts_per_group,
                           blocks_per_group % parts_per_group};
}

uint32_t ResolvedAxis::padded_block_width(uint32_t blocks) const {
  VYX_ASSERT(tiling.shard_padding_multiple != 0, "resolved axis has a shard padding multiple");
  const uint64_t width = uint64_t{blocks} * tiling.block_size;
  const uint64_t rounded = saturating_align_up(width, tiling.shard_padding_multiple);
  return static_cast<uint32_t>(std::min(rounded, kMaxU32));
}

uint32_t ResolvedAxis::maximum_physical_extent(const TensorShape& padded_shape) const {
  const PartitionGeometry geometry = partition_geometry(padded_shape);
  return padded_block_width(geometry.extra > 0 ? geometry.base + 1 : geometry.base);
}

uint64_t ResolvedAxis::total_physical_extent(const TensorShape& padded_shape) const {
  const PartitionGeometry g = partition_geometry(padded_shape);
  const uint64_t narrow = saturating_mul(g.parts_per_group - g.extra, padded_block_width(g.base));
  const uint64_t wide =
      g.extra > 0 ? saturating_mul(g.extra, padded_block_width(g.base + 1)) : uint64_t{0};
  return saturating_mul(tiling.padding_groups, saturating_add(narrow, wide));
}

Result<AxisBounds, LayoutError> ResolvedAxis::bounds(const TensorShape& shape,
                                                     const TensorShape& padded_shape,
                                                     uint32_t coordinate) const {
  VYX_ASSERT(index < shape.rank() && index < padded_shape.rank(),
             "resolved axis lies inside the shape");
  return resolve_axis_bounds(tiling, padded_shape[index], shape[index], coordinate, index);
}

// ---------------------------------------------------------------------------------------------
// Resolved layouts

const ResolvedAxis* ResolvedLayout::axis(uint64_t index) const {
  for (const ResolvedAxis& axis : axes_) {
    if (axis.index == index)
      return &axis;
  }
  return nullptr;
}

std::optional<AxisBounds> ResolvedLayout::axis_bounds(uint64_t index, uint32_t coordinate) const {
  const ResolvedAxis* resolved = axis(index);
  if (resolved == nullptr)
    return std::nullopt;
  const auto bounds = resolved->bounds(shape_, padded_shape_, coordinate);
  if (!bounds)
    return std::nullopt;
  return *bounds;
}

std::optional<uint32_t> ResolvedLayout::maximum_axis_extent(uint64_t index) const {
  if (index >= padded_shape_.rank())
    return std::nullopt;
  if (const ResolvedAxis* resolved = axis(index))
    return resolved->maximum_physical_extent(padded_shape_);
  return padded_shape_[index];
}

bool ResolvedLayout::has_empty_shards() const {
  if (ownership_.linear() != nullptr)
    return false;
  // Every group deals its blocks alike, so the last part of the first group is the emptiest.
  for (const ResolvedAxis& resolved : axes_) {
    const PartitionGeometry geometry = resolved.partition_geometry(padded_shape_);
    const AxisBounds bounds = valid_bounds(resolved, geometry.parts_per_group - 1);
    if (bounds.start == bounds.logical_end)
      return true;
  }
  return false;
}

uint32_t ResolvedLayout::coordinate(const ResolvedAxis& axis, uint16_t tile) const {
  return (uint32_t{tile} / axis.tile_stride) % axis.tiling.partitions;
}

uint32_t ResolvedLayout::part_coordinate(const ResolvedAxis* split, uint16_t tile) const {
  return split != nullptr ? coordinate(*split, tile) : 0;
}

AxisBounds ResolvedLayout::valid_bounds(const ResolvedAxis& axis, uint32_t coordinate) const {
  const auto bounds = axis.bounds(shape_, padded_shape_, coordinate);
  VYX_ASSERT(bounds.has_value(), "resolved axis bounds remain valid");
  return *bounds;
}

std::vector<const ResolvedAxis*> ResolvedLayout::axes_by_dimension() const {
  std::vector<const ResolvedAxis*> by_dimension(padded_shape_.rank(), nullptr);
  // Walked backwards so that the first axis of a dimension wins, as in `axis`.
  for (auto it = axes_.rbegin(); it != axes_.rend(); ++it) {
    VYX_ASSERT(it->index < by_dimension.size(), "resolved axis lies inside the shape");
    by_dimension[it->index] = &*it;
  }
  return by_dimension;
}

ShardExtent ResolvedLayout::part_extent(std::size_t dimension, const ResolvedAxis* split,
                                        uint32_t coordinate) const {
  const auto axis_id = static_cast<uint16_t>(dimension);
  if (split == nullptr)
    return ShardExtent{axis_id, 0, shape_[dimension], padded_shape_[dimension]};
  const AxisBounds b = valid_bounds(*split, coordinate);
  return ShardExtent{axis_id, b.start, b.logical_end, b.physical_end};
}

ShardExtent ResolvedLayout::tile_extent(std::size_t dimension, const ResolvedAxis* split,
                                        uint16_t tile) const {
  return part_extent(dimension, split, part_coordinate(split, tile));
}

std::vector<ShardExtent> ResolvedLayout::part_extents(std::size_t dimension) const {
  VYX_ASSERT(dimension < padded_shape_.rank(), "a part's dimension lies inside the shape");
  const ResolvedAxis* split = axis(dimension);
  // The partitions of one dimension divide the tile count, so this is never more work than
  // resolving every tile's part.
  const uint32_t count = split != nullptr ? split->tiling.partitions : 1;
  std::vector<ShardExtent> extents;
  extents.reserve(count);
  for (uint32_t coordinate = 0; coordinate < count; ++coordinate)
    extents.push_back(part_extent(dimension, split, coordinate));
  return extents;
}

std::vector<ResolvedLayout::DimensionParts> ResolvedLayout::dimension_parts() const {
  const std::vector<const ResolvedAxis*> by_dimension = axes_by_dimension();
  std::vector<DimensionParts> parts(by_dimension.size());
  for (std::size_t d = 0; d < by_dimension.size(); ++d)
    parts[d] = DimensionParts{.split = by_dimension[d], .extents = part_extents(d)};
  return parts;
}

namespace {

// The elements [start, end), in row-major order, that a tile owns under linear ownership: whole
// grains, the first `grains mod tiles` tiles one grain more than the others.
std::pair<uint64_t, uint64_t> linear_tile_range(uint64_t elements, uint32_t grain, uint64_t tiles,
                                                uint64_t tile) {
  const uint64_t grains = elements / grain;
  const uint64_t first = (grains / tiles) * tile + std::min(tile, grains % tiles);
  const uint64_t count = grains / tiles + (tile < grains % tiles ? 1 : 0);
  const uint64_t start = first * grain;
  return {start, start + count * grain};
}

// The rows [first, end) of width `width` that the element range [start, end) touches.
std::pair<uint64_t, uint64_t> touched_rows(std::pair<uint64_t, uint64_t> range, uint64_t width) {
  return {range.first / width, div_ceil(range.second, width)};
}

// The rows of width `width` (not 0) a tensor of `elements` elements has: the product of its
// leading dimensions.
uint64_t row_count(uint64_t elements, uint64_t width) {
  return div_ceil(elements, width);
}

// Each row holds at least one row segment, and each of the `tiles - 1` boundaries between tile
// ranges splits at most one row in two: the segment count of linear ownership lies in
// [rows, rows + tiles - 1]. These bounds decide most questions about it without a walk.
uint64_t most_linear_segments(uint64_t rows, uint64_t tiles) {
  return saturating_add(rows, tiles == 0 ? 0 : tiles - 1);
}

// The exact number of row-segment shards of linear ownership: one per row each tile's range
// touches (a rank-1 tensor is one row per tile), saturating. Walks the tiles.
uint64_t linear_segment_count(const TensorShape& shape, uint32_t grain, uint64_t tiles) {
  const std::size_t rank = shape.rank();
  const uint64_t width = rank == 0 ? 0 : shape[rank - 1];
  if (width == 0)
    return 0;  // No element to own.
  if (rank == 1)
    return tiles;
  const uint64_t elements = shape.elements();
  uint64_t segments = 0;
  for (uint64_t tile = 0; tile < tiles; ++tile) {
    const auto [first, end] = touched_rows(linear_tile_range(elements, grain, tiles, tile), width);
    segments = saturating_add(segments, end - first);
  }
  return segments;
}

// Every caller holds the whole shard list in memory and the planner walks it once per candidate,
// so resolution refuses a layout whose list would pass 2^20 extents (16 MiB, listed well within
// a second): a chip's 1472 tiles times a few dimensions stay far below, a linear tensor may still
// have half a million rows, and hostile shapes that would list billions of rows fail at once
// instead of exhausting memory.
constexpr uint64_t kMaxShardListExtents = uint64_t{1} << 20;

}  // namespace

bool ResolvedLayout::has_bounded_shard_list() const {
  const uint64_t rank = padded_shape_.rank();
  const auto fits = [&](uint64_t shards) {
    return saturating_mul(shards, rank) <= kMaxShardListExtents;
  };
  const auto* linear = ownership_.linear();
  if (linear == nullptr || rank <= 1)
    return fits(shard_count());
  // The tiles are walked only when the bounds on the segment count straddle the limit.
  const uint64_t width = shape_[rank - 1];
  if (width == 0)
    return true;
  const uint64_t rows = row_count(shape_.elements(), width);
  if (fits(most_linear_segments(rows, tile_count_)))
    return true;
  if (!fits(rows))
    return false;
  return fits(shard_count());
}

uint64_t ResolvedLayout::shard_count() const {
  if (const auto* linear = ownership_.linear())
    return linear_segment_count(shape_, linear->grain, tile_count_);
  return tile_count_;
}

std::span<ShardExtent> ShardTable::add_piece(uint16_t tile) {
  tiles.push_back(tile);
  extents.resize(extents.size() + rank);
  return std::span(extents).last(rank);
}

namespace {

std::vector<ResolvedShard> listed_shards(const ShardTable& table) {
  std::vector<ResolvedShard> shards;
  shards.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::span<const ShardExtent> piece = table.piece(i);
    shards.push_back(ResolvedShard{table.tiles[i], TensorRegion(piece)});
  }
  return shards;
}

}  // namespace

template <class Add>
void ResolvedLayout::for_each_axis_piece(Add add) const {
  const std::vector<DimensionParts> parts = dimension_parts();
  std::vector<ShardExtent> extents(parts.size());
  for (uint32_t tile = 0; tile < tile_count_; ++tile) {
    const auto id = static_cast<uint16_t>(tile);
    for (std::size_t d = 0; d < parts.size(); ++d)
      extents[d] = parts[d].extents[part_coordinate(parts[d].split, id)];
    add(id, std::span<const ShardExtent>(extents));
  }
}

std::vector<ResolvedShard> ResolvedLayout::shard_extents() const {
  // Row segments are listed through the table that checks them; a tile's piece under axis
  // ownership goes straight into the list, without a table of all of them first.
  if (ownership_.linear() != nullptr)
    return listed_shards(shard_table());
  std::vector<ResolvedShard> shards;
  shards.reserve(tile_count_);
  for_each_axis_piece([&](uint16_t tile, std::span<const ShardExtent> extents) {
    shards.push_back(ResolvedShard{tile, TensorRegion(extents)});
  });
  return shards;
}

ShardTable ResolvedLayout::shard_table() const {
  if (const auto* linear = ownership_.linear()) {
    ShardTable table = linear_shard_table(linear->grain);
    // The row segments of a tile must add up to its grains; a difference is a defect here.
    // Under axis ownership a tile's one piece is made of the very parts that `tile_elements`
    // multiplies, so there is nothing to compare.
    std::vector<uint64_t> sums(tile_count_, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const uint16_t tile = table.tiles[i];
      VYX_ASSERT(tile < tile_count_, "resolved shard belongs to a tile of the layout");
      // Resolved extents never end before they start; a count past 64 bits saturates.
      const uint64_t product = physical_shard_elements(table.piece(i)).value_or(kMaxU64);
      sums[tile] = saturating_add(sums[tile], product);
    }
    for (uint32_t tile = 0; tile < tile_count_; ++tile) {
      // A count beyond 64 bits has no value; its saturated sum stands for it.
      const auto count = counted_tile_elements(static_cast<uint16_t>(tile), {});
      VYX_ASSERT(sums[tile] == count.value_or(kMaxU64),
                 fmt::format("resolved shards of tile {} hold its element count", tile));
    }
    return table;
  }

  ShardTable table;
  table.rank = padded_shape_.rank();
  table.tiles.reserve(tile_count_);
  table.extents.reserve(std::size_t{tile_count_} * table.rank);
  for_each_axis_piece([&](uint16_t tile, std::span<const ShardExtent> extents) {
    table.tiles.push_back(tile);
    table.extents.insert(table.extents.end(), extents.begin(), extents.end());
  });
  return table;
}

std::vector<ResolvedShard> ResolvedLayout::linear_shard_extents(uint32_t grain) const {
  return listed_shards(linear_shard_table(grain));
}

ShardTable ResolvedLayout::linear_shard_table(uint32_t grain) const {
  VYX_ASSERT(grain != 0, "linear shards need a nonzero grain");
  VYX_ASSERT(shape_.rank() >= 1, "linear shards need a dimension");
  const std::size_t rank = shape_.rank();
  const uint64_t elements = shape_.elements();
  const uint64_t n = tile_count_;
  const uint64_t width = shape_[rank - 1];
  ShardTable table;
  table.rank = rank;
  if (n == 0 || width == 0)
    return table;  // No tile, or no element to own.
  // The upper bound on the segment count, rather than a walk of the tiles just to reserve: it
  // passes the count by at most one entry per tile.
  const uint64_t most = rank == 1 ? n : most_linear_segments(row_count(elements, width), n);
  table.tiles.reserve(most);
  table.extents.reserve(saturating_mul(most, rank));

  for (uint64_t t = 0; t < n; ++t) {
    const auto tile = static_cast<uint16_t>(t);
    const auto range = linear_tile_range(elements, grain, n, t);
    const auto [start, end] = range;
    if (rank == 1) {
      table.add_piece(tile)[0] = ShardExtent{
          0, static_cast<uint32_t>(start), static_cast<uint32_t>(end), static_cast<uint32_t>(end)};
      continue;
    }
    const auto [first_row, end_row] = touched_rows(range, width);
    for (uint64_t row = first_row; row < end_row; ++row) {
      const std::span<ShardExtent> extents = table.add_piece(tile);
      uint64_t rest = row;
      for (std::size_t d = rank - 1; d-- > 0;) {
        const auto c = static_cast<uint32_t>(rest % shape_[d]);
        rest /= shape_[d];
        extents[d] = ShardExtent{static_cast<uint16_t>(d), c, c + 1, c + 1};
      }
      const uint64_t s = row == first_row ? start % width : 0;
      const uint64_t e = row + 1 == end_row && end % width != 0 ? end % width : width;
      extents[rank - 1] = ShardExtent{static_cast<uint16_t>(rank - 1), static_cast<uint32_t>(s),
                                      static_cast<uint32_t>(e), static_cast<uint32_t>(e)};
    }
  }
  return table;
}

std::optional<uint64_t> ResolvedLayout::tile_elements(uint16_t tile) const {
  if (tile >= tile_count_)
    return std::nullopt;
  return counted_tile_elements(tile, axes_by_dimension());
}

std::optional<uint64_t> ResolvedLayout::counted_tile_elements(
    uint16_t tile, std::span<const ResolvedAxis* const> by_dimension) const {
  if (const auto* linear = ownership_.linear()) {
    const auto [start, end] =
        linear_tile_range(shape_.elements(), linear->grain, tile_count_, tile);
    return end - start;
  }
  ElementCount count;
  for (std::size_t d = 0; d < by_dimension.size(); ++d) {
    const std::optional<uint32_t> length = tile_extent(d, by_dimension[d], tile).physical_length();
    VYX_ASSERT(length.has_value(), "a resolved extent ends after it starts");
    count.multiply(*length);
  }
  return count.value();
}

// The cost model asks for the two counts below once per candidate, so they find each
// dimension's axis with `axis` instead of building the per-dimension list that per-tile loops use.
uint64_t ResolvedLayout::total_elements() const {
  if (ownership_.linear() != nullptr)
    return shape_.elements();
  uint64_t product = 1;
  for (std::size_t d = 0; d < padded_shape_.rank(); ++d) {
    const ResolvedAxis* resolved = axis(d);
    product =
        saturating_mul(product, resolved != nullptr ? resolved->total_physical_extent(padded_shape_)
                                                    : uint64_t{padded_shape_[d]});
  }
  return saturating_mul(product, replicas_);
}

uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (const auto* linear = ownership_.linear()) {
    // The first tile holds the most: the grains left over go to the leading tiles.
    const auto [start, end] = linear_tile_range(shape_.elements(), linear->grain, tile_count_, 0);
    return end - start;
  }
  uint64_t product = 1;
  for (std::size_t d = 0; d < padded_shape_.rank(); ++d) {
    const ResolvedAxis* resolved = axis(d);
    product = saturating_mul(product, resolved != nullptr
                                          ? resolved->maximum_physical_extent(padded_shape_)
                                          : padded_shape_[d]);
  }
  return product;
}

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const AxisBounds& bounds) {
  DebugRecord(out, "AxisBounds")
      .field("start", bounds.start)
      .field("logical_end", bounds.logical_end)
      .field("physical_end", bounds.physical_end);
}

void debug_write(DebugOut& out, const ResolvedAxis& axis) {
  DebugRecord(out, "ResolvedAxis")
      .field("index", axis.index)
      .field("tiling", axis.tiling)
      .field("tile_stride", axis.tile_stride);
}

void debug_write(DebugOut& out, const ResolvedOwnership& ownership) {
  if (const auto* linear = ownership.linear()) {
    DebugRecord(out, "Linear").field("grain", linear->grain);
  } else {
    out.write("Axes");
  }
}

void debug_write(DebugOut& out, const ResolvedShard& shard) {
  DebugRecord(out, "ResolvedShard").field("tile", shard.tile).field("extents", shard.extents);
}

void debug_write(DebugOut& out, const ResolvedLayout& layout) {
  DebugRecord(out, "ResolvedLayout")
      .field("shape", layout.shape_)
      .field("padded_shape", layout.padded_shape_)
      .field("tile_count", layout.tile_count_)
      .field("replicas", layout.replicas_)
      .field("axes", layout.axes_)
      .field("ownership", layout.ownership_);
}

}  // namespace vyx::codegen
