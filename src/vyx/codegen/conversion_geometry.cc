#include "vyx/codegen/conversion_geometry.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "vyx/support/checked.h"
#include "vyx/support/inline_vector.h"

namespace vyx::codegen {

namespace {

uint32_t element_bytes(const Precision& precision) {
  return static_cast<uint32_t>(precision.bytes());
}

// Per-axis numbers of one piece; the usual ranks need no allocation.
using Scratch = InlineVector<uint32_t, 8>;

// std::ranges::stable_sort by `key` without its scratch buffer for the few elements copy
// planning sorts at a time (dimensions of one geometry, geometries of one small region);
// insertion keeps equal keys in order, so the result is the same.
template <class List, class Key>
void stable_sort_small(List& items, Key key) {
  constexpr std::size_t kInsertionLimit = 16;
  if (items.size() > kInsertionLimit) {
    std::ranges::stable_sort(items, {}, key);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = i; j > 0 && std::invoke(key, items[j]) < std::invoke(key, items[j - 1]);
         --j)
      std::swap(items[j], items[j - 1]);
  }
}

struct Cut {
  std::size_t axis = 0;
  uint32_t boundary = 0;
};

// The most pieces one region is cut into. A storage that fits a tile's memory (under 2^20
// bytes) needs fewer than 2^18 pieces even in the smallest cells (2 × 2 one-byte elements); a
// region that needs more belongs to no tile and would keep the search busy for seconds, so it
// is Overflow.
constexpr uint64_t kMaxPieces = uint64_t{1} << 18;

// The cells of one side's grid that an axis of the piece touches (1 when the axis is not cut).
uint64_t touched_cells(const ShardExtent& extent, const ShardExtent& owner, uint32_t cell) {
  if (cell == 0 || extent.start < owner.start || extent.logical_end <= extent.start)
    return 1;
  return (extent.logical_end - 1 - owner.start) / cell - (extent.start - owner.start) / cell + 1;
}

// How many pieces the cell grids of both sides cut the region into at least: every cell of the
// finer grid along each axis becomes a piece of its own.
uint64_t cell_piece_count(const TensorRegion& region, const TensorRegion& source_storage,
                          std::span<const uint32_t> source_cells,
                          const TensorRegion& destination_storage,
                          std::span<const uint32_t> destination_cells) {
  uint64_t pieces = 1;
  for (std::size_t axis = 0; axis < region.extents.size(); ++axis) {
    const ShardExtent& extent = region.extents[axis];
    pieces = saturating_mul(
        pieces, std::max(touched_cells(extent, source_storage.extents[axis], source_cells[axis]),
                         touched_cells(extent, destination_storage.extents[axis],
                                       destination_cells[axis])));
  }
  return pieces;
}

// The first cell boundary of one side's storage grid that falls strictly inside the piece.
ConversionGeometryResult<std::optional<Cut>> find_cell_cut(const TensorRegion& piece,
                                                           const TensorRegion& storage,
                                                           std::span<const uint32_t> cells) {
  for (std::size_t axis = 0; axis < cells.size(); ++axis) {
    const uint32_t cell = cells[axis];
    if (cell == 0)
      continue;
    const ShardExtent& extent = piece.extents[axis];
    const ShardExtent& owner = storage.extents[axis];
    // A piece that starts before its storage has no place on the storage's cell grid.
    if (extent.start < owner.start)
      return unsupported_conversion();
    const uint32_t r = extent.start - owner.start;
    const auto cells_to_boundary = checked_mul(r / cell + 1, cell);
    if (!cells_to_boundary)
      return conversion_overflow();
    const auto boundary = checked_add(owner.start, *cells_to_boundary);
    if (!boundary)
      return conversion_overflow();
    if (*boundary < extent.logical_end)
      return std::optional<Cut>{Cut{axis, *boundary}};
  }
  return std::optional<Cut>{};
}

// Splits an unsupported piece in two along the axis with the most cells (the highest such axis
// on ties); none when no axis holds more than one cell.
ConversionGeometryResult<std::optional<Cut>> bisection(const TensorRegion& piece,
                                                       std::span<const uint32_t> cells) {
  std::optional<std::size_t> best_axis;
  uint32_t best_count = 1;
  for (std::size_t axis = 0; axis < cells.size(); ++axis) {
    const ShardExtent& extent = piece.extents[axis];
    if (cells[axis] == 0 || extent.logical_end < extent.start)
      continue;
    const uint32_t n = (extent.logical_end - extent.start) / cells[axis];
    if (n > 1 && n >= best_count) {
      best_axis = axis;
      best_count = n;
    }
  }
  if (!best_axis)
    return std::optional<Cut>{};
  const auto boundary =
      strided_offset(piece.extents[*best_axis].start, div_ceil(best_count, 2u), cells[*best_axis]);
  if (!boundary)
    return conversion_overflow();
  return std::optional<Cut>{Cut{*best_axis, *boundary}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors.

std::string ConversionGeometryError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, Layout>) {
          return std::string(error.error.message());
        } else if constexpr (std::is_same_v<T, Storage>) {
          return error.error.message();
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          return "layout conversion has no regular block geometry";
        } else {
          return "layout conversion geometry overflowed";
        }
      },
      *this);
}

void debug_write(DebugOut& out, const ConversionGeometryError& error) {
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConversionGeometryError::Layout>) {
          DebugTuple(out, "Layout").item(e.error);
        } else if constexpr (std::is_same_v<T, ConversionGeometryError::Storage>) {
          DebugTuple(out, "Storage").item(e.error);
        } else if constexpr (std::is_same_v<T, ConversionGeometryError::Unsupported>) {
          out.write("Unsupported");
        } else {
          out.write("Overflow");
        }
      },
      error);
}

// ---------------------------------------------------------------------------------------------
// Cell lengths.

namespace {

// Which of the two cell grids of a storage order is wanted.
enum class CellGrid {
  // The grid within which an element-by-element copy stays affine; 0 means no cut.
  Affine,
  // The largest box that is one contiguous run; 1 means one element.
  PhysicalBlock,
};

// The cells of the two matrix axes (row, column) of a native kernel order.
std::array<uint32_t, 2> native_matrix_cells(NativeKernelOrder order, uint32_t micro,
                                            CellGrid grid) {
  const bool affine = grid == CellGrid::Affine;
  const uint32_t whole = affine ? 0 : 1;
  switch (order) {
    case NativeKernelOrder::Left:
      return {whole, micro};
    case NativeKernelOrder::TransposedLeft:
      return {micro, whole};
    case NativeKernelOrder::TransposedRight:
      // A contiguous tile is 16 rows by one micro width of columns (the same box as micro rows
      // by 16 columns only when the micro dimension is 16).
      return affine ? std::array<uint32_t, 2>{micro, 16} : std::array<uint32_t, 2>{16, micro};
    case NativeKernelOrder::Output:
      return {whole, affine ? 2u : 16u};
    case NativeKernelOrder::TransposedOutput:
      return {affine ? 2u : 16u, whole};
  }
  VYX_ASSERT(false, "unknown native kernel order");
  return {};
}

// The cells of a Blocked or Native order over a tensor of rank at least 2.
ConversionGeometryResult<Scratch> matrix_order_cells(const StorageOrder& order,
                                                     const Precision& precision, std::size_t rank,
                                                     CellGrid grid) {
  Scratch cells(rank, grid == CellGrid::Affine ? 0 : 1);
  const uint32_t micro = mpu_micro_dimension(precision);
  if (const BlockedOrder* blocked = order.blocked()) {
    const auto axes = blocked->physical_axes(rank);
    if (!axes)
      return std::unexpected(ConversionGeometryError(axes.error()));
    cells[static_cast<std::size_t>((*axes)[0])] = micro;
    cells[static_cast<std::size_t>((*axes)[1])] = blocked->block_shape[1];
    return cells;
  }
  const auto [row, column] = native_matrix_cells(*order.native(), micro, grid);
  cells[rank - 2] = row;
  cells[rank - 1] = column;
  return cells;
}

// `affine_cell_dimensions`, kept on the stack for the usual ranks.
ConversionGeometryResult<Scratch> affine_cells(const StorageOrder& order,
                                               const Precision& precision, std::size_t rank) {
  if (rank < 2 || is_linear(order))
    return Scratch(rank, 0);
  return matrix_order_cells(order, precision, rank, CellGrid::Affine);
}

// `physical_block_dimensions`, kept on the stack for the usual ranks.
ConversionGeometryResult<Scratch> block_cells(const StorageOrder& order, const Precision& precision,
                                              const TensorRegion& region) {
  const std::size_t rank = region.extents.size();
  if (rank == 0)
    return Scratch{};
  // Rank 1 is one run along its only axis; Linear is one run along its column axis.
  if (rank == 1 || is_linear(order)) {
    const ShardExtent& last = region.extents[rank - 1];
    const auto length = checked_sub(last.logical_end, last.start);
    if (!length)
      return unsupported_conversion();
    Scratch cells(rank, 1);
    cells[rank - 1] = *length;
    return cells;
  }
  return matrix_order_cells(order, precision, rank, CellGrid::PhysicalBlock);
}

ConversionGeometryResult<std::vector<uint32_t>> as_list(ConversionGeometryResult<Scratch> cells) {
  if (!cells)
    return std::unexpected(cells.error());
  return std::vector<uint32_t>(cells->begin(), cells->end());
}

}  // namespace

ConversionGeometryResult<std::vector<uint32_t>> affine_cell_dimensions(const StorageOrder& order,
                                                                       const Precision& precision,
                                                                       std::size_t rank) {
  return as_list(affine_cells(order, precision, rank));
}

ConversionGeometryResult<std::vector<uint32_t>> physical_block_dimensions(
    const StorageOrder& order, const Precision& precision, const TensorRegion& region) {
  return as_list(block_cells(order, precision, region));
}

// ---------------------------------------------------------------------------------------------
// One affine geometry.

namespace {

// One storage of a copy, with its byte offsets worked out once for all the pieces of a region.
struct OffsetSide {
  const StorageOrder& order;
  const TensorRegion& storage;
  const StorageOffsets& offsets;
};

// The byte offsets of one point in the source and in the destination storage.
using OffsetPair = std::pair<uint32_t, uint32_t>;

ConversionGeometryResult<OffsetPair> offsets_at(const OffsetSide& source,
                                                const OffsetSide& destination,
                                                std::span<const uint32_t> at) {
  const auto source_offset = source.offsets.byte_offset(at);
  if (!source_offset)
    return std::unexpected(ConversionGeometryError(source_offset.error()));
  const auto destination_offset = destination.offsets.byte_offset(at);
  if (!destination_offset)
    return std::unexpected(ConversionGeometryError(destination_offset.error()));
  return OffsetPair{*source_offset, *destination_offset};
}

// How many cells of `dimensions` the piece holds along each axis, Unsupported unless it lies
// inside both storages and its cells sit on both storages' cell grids (a Linear storage's last
// axis needs no grid).
ConversionGeometryResult<Scratch> piece_cell_counts(const OffsetSide& source,
                                                    const OffsetSide& destination,
                                                    const TensorRegion& piece,
                                                    std::span<const uint32_t> dimensions) {
  const std::size_t rank = piece.extents.size();
  if (rank == 0 || source.storage.extents.size() != rank ||
      destination.storage.extents.size() != rank || dimensions.size() != rank)
    return unsupported_conversion();
  // Copy planning calls this for every piece of every mapping: the per-axis lists of the
  // usual ranks stay on the stack.
  Scratch counts(rank, 0);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const ShardExtent& s = source.storage.extents[axis];
    const ShardExtent& d = destination.storage.extents[axis];
    const ShardExtent& r = piece.extents[axis];
    const uint32_t c = dimensions[axis];
    const bool last = axis + 1 == rank;
    // An empty or reversed piece has no elements to describe.
    if (s.axis != r.axis || d.axis != r.axis || r.start < s.start || r.start < d.start ||
        r.logical_end <= r.start || r.logical_end > s.physical_end ||
        r.logical_end > d.physical_end || c == 0)
      return unsupported_conversion();
    if ((r.start - s.start) % c != 0 && !(is_linear(source.order) && last))
      return unsupported_conversion();
    if ((r.start - d.start) % c != 0 && !(is_linear(destination.order) && last))
      return unsupported_conversion();
    const uint32_t length = r.logical_end - r.start;
    if (length % c != 0)
      return unsupported_conversion();
    counts[axis] = length / c;
  }
  return counts;
}

// The bytes of one cell, copied as one run.
ConversionGeometryResult<uint32_t> cell_bytes(const Precision& precision,
                                              std::span<const uint32_t> dimensions) {
  uint32_t contiguous_bytes = element_bytes(precision);
  for (const uint32_t c : dimensions) {
    const auto next = checked_mul(contiguous_bytes, c);
    if (!next)
      return conversion_overflow();
    contiguous_bytes = *next;
  }
  return contiguous_bytes;
}

// The dimension of one axis that repeats a cell `count` (at least 2) times: the strides of its
// first step, which must hold up to its last cell. `point` stands at the piece's start on
// entry and again on success.
ConversionGeometryResult<CopyDimension> repeated_axis_dimension(
    const OffsetSide& source, const OffsetSide& destination, std::span<uint32_t> point,
    std::size_t axis, uint32_t count, uint32_t cell, OffsetPair base) {
  const uint32_t start = point[axis];
  point[axis] = start + cell;
  const auto step = offsets_at(source, destination, point);
  if (!step)
    return std::unexpected(step.error());
  if (step->first < base.first || step->second < base.second)
    return unsupported_conversion();
  const uint32_t source_stride = step->first - base.first;
  const uint32_t destination_stride = step->second - base.second;
  // Two cells end at the step's point, already priced.
  point[axis] = start + (count - 1) * cell;
  const auto last = count == 2 ? step : offsets_at(source, destination, point);
  if (!last)
    return std::unexpected(last.error());
  const auto source_expected = strided_offset(base.first, count - 1, source_stride);
  const auto destination_expected = strided_offset(base.second, count - 1, destination_stride);
  if (!source_expected || !destination_expected)
    return conversion_overflow();
  if (last->first != *source_expected || last->second != *destination_expected)
    return unsupported_conversion();
  point[axis] = start;
  return CopyDimension{count, source_stride, destination_stride};
}

// `affine_geometry` with the byte offsets of both storages worked out once, for all the pieces of
// a region.
ConversionGeometryResult<CopyGeometry> affine_geometry_in(const OffsetSide& source,
                                                          const OffsetSide& destination,
                                                          const Precision& precision,
                                                          const TensorRegion& piece,
                                                          std::span<const uint32_t> dimensions) {
  const auto counts = piece_cell_counts(source, destination, piece, dimensions);
  if (!counts)
    return std::unexpected(counts.error());
  const std::size_t rank = counts->size();
  const auto repeated_axes = static_cast<std::size_t>(
      std::ranges::count_if(*counts, [](uint32_t count) { return count >= 2; }));
  const auto contiguous_bytes = cell_bytes(precision, dimensions);
  if (!contiguous_bytes)
    return std::unexpected(contiguous_bytes.error());

  Scratch point(rank, 0);
  for (std::size_t axis = 0; axis < rank; ++axis)
    point[axis] = piece.extents[axis].start;
  const auto base = offsets_at(source, destination, point);
  if (!base)
    return std::unexpected(base.error());

  CopyGeometry::Dimensions result_dimensions;
  result_dimensions.reserve(repeated_axes);
  OffsetPair far = *base;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const uint32_t n = (*counts)[axis];
    if (n < 2)
      continue;
    const auto dimension =
        repeated_axis_dimension(source, destination, point, axis, n, dimensions[axis], *base);
    if (!dimension)
      return std::unexpected(dimension.error());
    result_dimensions.push_back(*dimension);
    const auto source_next = strided_offset(far.first, n - 1, dimension->source_stride);
    const auto destination_next = strided_offset(far.second, n - 1, dimension->destination_stride);
    if (!source_next || !destination_next)
      return conversion_overflow();
    far = OffsetPair{*source_next, *destination_next};
  }

  // With at most one repeated axis the far corner is the base or that axis's last cell, both
  // checked above; only a box of several repeated axes has a corner of its own to check.
  if (repeated_axes >= 2) {
    for (std::size_t axis = 0; axis < rank; ++axis)
      point[axis] = piece.extents[axis].start + ((*counts)[axis] - 1) * dimensions[axis];
    const auto corner = offsets_at(source, destination, point);
    if (!corner)
      return std::unexpected(corner.error());
    if (*corner != far)
      return unsupported_conversion();
  }

  stable_sort_small(result_dimensions, [](const CopyDimension& dimension) {
    return std::max(dimension.source_stride, dimension.destination_stride);
  });
  return CopyGeometry{base->first, base->second, *contiguous_bytes, std::move(result_dimensions)};
}

}  // namespace

ConversionGeometryResult<CopyGeometry> affine_geometry(const StorageOrder& source_order,
                                                       const StorageOrder& destination_order,
                                                       const Precision& precision,
                                                       const TensorRegion& source_storage,
                                                       const TensorRegion& destination_storage,
                                                       const TensorRegion& piece,
                                                       std::span<const uint32_t> dimensions) {
  const StorageOffsets source_offsets(source_order, precision, source_storage);
  const StorageOffsets destination_offsets(destination_order, precision, destination_storage);
  return affine_geometry_in(OffsetSide{source_order, source_storage, source_offsets},
                            OffsetSide{destination_order, destination_storage, destination_offsets},
                            precision, piece, dimensions);
}

// ---------------------------------------------------------------------------------------------
// Cutting a region into affine pieces.

namespace {

// The cell grids of both sides for an element-by-element copy, and how many pieces they cut
// the region into at least.
struct CellGrids {
  Scratch source;
  Scratch destination;
  // The search makes at least one geometry per cell.
  uint64_t pieces = 1;
};

// The grids of a region whose ranks agree; more pieces than kMaxPieces are Overflow, refused
// before the search rather than after seconds of it.
ConversionGeometryResult<CellGrids> cell_grids(const StorageOrder& source_order,
                                               const StorageOrder& destination_order,
                                               const Precision& precision,
                                               const TensorRegion& source_storage,
                                               const TensorRegion& destination_storage,
                                               const TensorRegion& region) {
  const std::size_t rank = region.extents.size();
  auto source = affine_cells(source_order, precision, rank);
  if (!source)
    return std::unexpected(source.error());
  auto destination = affine_cells(destination_order, precision, rank);
  if (!destination)
    return std::unexpected(destination.error());
  CellGrids grids{std::move(*source), std::move(*destination)};
  grids.pieces = cell_piece_count(region, source_storage, grids.source, destination_storage,
                                  grids.destination);
  if (grids.pieces > kMaxPieces)
    return conversion_overflow();
  return grids;
}

// The first cell boundary inside the piece, on the source's grid and else on the
// destination's.
ConversionGeometryResult<std::optional<Cut>> first_cell_cut(
    const TensorRegion& piece, const TensorRegion& source_storage,
    std::span<const uint32_t> source_cells, const TensorRegion& destination_storage,
    std::span<const uint32_t> destination_cells) {
  auto found = find_cell_cut(piece, source_storage, source_cells);
  if (!found || *found)
    return found;
  return find_cell_cut(piece, destination_storage, destination_cells);
}


// The pieces still to search, `rank` extents each, the next one last.
using WaitingPieces = InlineVector<ShardExtent, 8>;

// Moves the next waiting piece into `piece`; false when none waits.
bool take_waiting(WaitingPieces& waiting, TensorRegion& piece) {
  if (waiting.empty())
    return false;
  const std::size_t rank = piece.extents.size();
  std::copy(waiting.end() - static_cast<std::ptrdiff_t>(rank), waiting.end(),
            piece.extents.begin());
  waiting.resize(waiting.size() - rank);
  return true;
}

// Cuts the piece: the upper part waits, the lower one is searched next.
void cut_piece(WaitingPieces& waiting, TensorRegion& piece, Cut cut) {
  const std::size_t rank = piece.extents.size();
  waiting.insert(waiting.end(), piece.extents.begin(), piece.extents.end());
  waiting[waiting.size() - rank + cut.axis].start = cut.boundary;
  ShardExtent& lower = piece.extents[cut.axis];
  lower.logical_end = cut.boundary;
  lower.physical_end = cut.boundary;
}

}  // namespace

ConversionGeometryResult<std::vector<CopyGeometry>> affine_geometries(
    const StorageOrder& source_order, const StorageOrder& destination_order,
    const Precision& precision, const TensorRegion& source_storage,
    const TensorRegion& destination_storage, const TensorRegion& region,
    std::span<const uint32_t> dimensions, bool logical_order) {
  const std::size_t rank = region.extents.size();
  // The cut searches index every list by axis, so the ranks must agree before any cut.
  if (dimensions.size() != rank || source_storage.extents.size() != rank ||
      destination_storage.extents.size() != rank)
    return unsupported_conversion();
  // A region without elements needs no copy at all.
  if (std::ranges::any_of(region.extents,
                          [](const ShardExtent& e) { return e.logical_end <= e.start; }))
    return std::vector<CopyGeometry>{};

  CellGrids grids;
  if (logical_order) {
    auto found = cell_grids(source_order, destination_order, precision, source_storage,
                            destination_storage, region);
    if (!found)
      return std::unexpected(found.error());
    grids = std::move(*found);
  }
  const Scratch& source_cells = grids.source;
  const Scratch& destination_cells = grids.destination;

  // A rank-0 region has no axis to describe a copy along.
  if (rank == 0)
    return unsupported_conversion();
  std::vector<CopyGeometry> output;
  output.reserve(grids.pieces);
  // The piece searched now, and the pieces still to search after it, `rank` extents each, the
  // next one last: a search through thousands of cells keeps one list rather than a region per
  // piece, and a cut piece goes on with its lower part in place.
  TensorRegion piece = region;
  WaitingPieces waiting;
  const StorageOffsets source_offsets(source_order, precision, source_storage);
  const StorageOffsets destination_offsets(destination_order, precision, destination_storage);
  const OffsetSide source{source_order, source_storage, source_offsets};
  const OffsetSide destination{destination_order, destination_storage, destination_offsets};
  uint64_t pieces = 0;
  while (true) {
    std::optional<Cut> next_cut;
    if (logical_order) {
      const auto found =
          first_cell_cut(piece, source_storage, source_cells, destination_storage,
                         destination_cells);
      if (!found)
        return std::unexpected(found.error());
      next_cut = *found;
    }

    if (!next_cut) {
      if (++pieces > kMaxPieces)
        return conversion_overflow();
      auto geometry = affine_geometry_in(source, destination, precision, piece, dimensions);
      if (geometry) {
        output.push_back(std::move(*geometry));
        if (!take_waiting(waiting, piece))
          break;
        continue;
      }
      if (!geometry.error().is<ConversionGeometryError::Unsupported>())
        return std::unexpected(geometry.error());
      const auto halves = bisection(piece, dimensions);
      if (!halves)
        return std::unexpected(halves.error());
      if (!*halves)
        return unsupported_conversion();
      next_cut = *halves;
    }

    cut_piece(waiting, piece, *next_cut);
  }
  return compact_geometries(std::move(output));
}

// ---------------------------------------------------------------------------------------------
// Folding.

ConversionGeometryResult<std::vector<CopyGeometry>> compact_geometries(
    std::vector<CopyGeometry> geometries) {
  // A single geometry has nothing to fold with.
  if (geometries.size() < 2)
    return geometries;
  // The cells of a search usually come out in source order already.
  if (!std::ranges::is_sorted(geometries, {}, &CopyGeometry::source_offset))
    stable_sort_small(geometries, &CopyGeometry::source_offset);
  const auto same_shape = [](const CopyGeometry& a, const CopyGeometry& b) {
    return a.contiguous_bytes == b.contiguous_bytes && a.dimensions == b.dimensions;
  };
  // Each pass folds in place: a run of geometries becomes one, written at or before the first
  // geometry it folds, so no unread geometry is overwritten.
  for (bool folded = true; folded;) {
    folded = false;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < geometries.size()) {
      const CopyGeometry& g = geometries[i];
      const bool starts_run = i + 1 < geometries.size() && same_shape(g, geometries[i + 1]) &&
                              geometries[i + 1].source_offset > g.source_offset &&
                              geometries[i + 1].destination_offset > g.destination_offset;
      if (!starts_run) {
        if (kept != i)
          geometries[kept] = std::move(geometries[i]);
        ++kept;
        ++i;
        continue;
      }
      const uint32_t s = geometries[i + 1].source_offset - g.source_offset;
      const uint32_t t = geometries[i + 1].destination_offset - g.destination_offset;
      std::size_t j = i + 2;
      while (j < geometries.size() && same_shape(g, geometries[j]) &&
             checked_add(geometries[j - 1].source_offset, s) == geometries[j].source_offset &&
             checked_add(geometries[j - 1].destination_offset, t) ==
                 geometries[j].destination_offset)
        ++j;
      if (j - i > std::numeric_limits<uint32_t>::max())
        return conversion_overflow();
      CopyGeometry run = std::move(geometries[i]);
      run.dimensions.push_back(CopyDimension{static_cast<uint32_t>(j - i), s, t});
      geometries[kept++] = std::move(run);
      folded = true;
      i = j;
    }
    geometries.erase(geometries.begin() + static_cast<std::ptrdiff_t>(kept), geometries.end());
  }
  return geometries;
}

// ---------------------------------------------------------------------------------------------
// Copies of one region and between two placements.

namespace {

// Whether every run of the geometry is a whole number of `alignment` bytes long and starts at a
// multiple of it on both sides: its first run does, and so does every step it repeats by. A
// column shard of row-major storage whose rows are 22 bytes starts its runs at 0, 22, 44, ...,
// though its first run and its run length are whole words.
bool runs_aligned(const CopyGeometry& geometry, uint32_t alignment) {
  if (geometry.contiguous_bytes == 0 || geometry.contiguous_bytes % alignment != 0 ||
      geometry.source_offset % alignment != 0 || geometry.destination_offset % alignment != 0)
    return false;
  return std::ranges::all_of(geometry.dimensions, [&](const CopyDimension& dimension) {
    return dimension.count < 2 || (dimension.source_stride % alignment == 0 &&
                                   dimension.destination_stride % alignment == 0);
  });
}

}  // namespace

ConversionGeometryResult<std::vector<CopyGeometry>> copy_geometries(
    const Precision& precision, const StorageOrder& source_order,
    const StorageOrder& destination_order, const TensorRegion& source_storage,
    const TensorRegion& destination_storage, const TensorRegion& region, bool local,
    bool logical_order) {
  const std::size_t rank = source_storage.extents.size();
  if (destination_storage.extents.size() != rank || region.extents.size() != rank)
    return unsupported_conversion();
  Scratch cells;
  if (logical_order) {
    cells.assign(rank, 1);
  } else {
    if (source_order != destination_order)
      return unsupported_conversion();
    auto block = block_cells(source_order, precision, region);
    if (!block)
      return std::unexpected(block.error());
    cells = std::move(*block);
  }
  auto geometries = affine_geometries(source_order, destination_order, precision, source_storage,
                                      destination_storage, region, cells, logical_order);
  if (!geometries)
    return std::unexpected(geometries.error());
  const uint32_t alignment = local ? element_bytes(precision) : 4;
  for (const CopyGeometry& geometry : *geometries) {
    if (!runs_aligned(geometry, alignment))
      return unsupported_conversion();
  }
  // A local copy takes cells that follow each other on both sides as one run: one call per run,
  // not per element. Exchange copies keep their cells: a conversion whose cells are less than a
  // word is staged through row-major buffers and exchanged as whole runs, fewer transfers than
  // its joined runs would take.
  if (local) {
    for (CopyGeometry& geometry : *geometries)
      geometry = geometry.with_adjacent_runs_joined();
  }
  return geometries;
}

ConversionGeometryResult<std::vector<CopyGeometry>> copy_geometries_between(
    const Precision& precision, const CopyEndpoint& source, const CopyEndpoint& destination,
    bool local, bool logical_order) {
  const std::size_t rank = source.storage.extents.size();
  if (destination.storage.extents.size() != rank || source.region.extents.size() != rank ||
      destination.region.extents.size() != rank)
    return unsupported_conversion();

  // Rebase both placements into one frame in which the region has the same coordinates on
  // both sides; byte offsets are relative to each storage's start and do not change.
  TensorRegion source_storage;
  TensorRegion destination_storage;
  TensorRegion region;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const ShardExtent& ss = source.storage.extents[axis];
    const ShardExtent& ds = destination.storage.extents[axis];
    const ShardExtent& sr = source.region.extents[axis];
    const ShardExtent& dr = destination.region.extents[axis];
    const auto source_length = checked_sub(sr.logical_end, sr.start);
    const auto destination_length = checked_sub(dr.logical_end, dr.start);
    if (!source_length || !destination_length || *source_length != *destination_length ||
        sr.start < ss.start || dr.start < ds.start)
      return unsupported_conversion();
    if (axis > std::numeric_limits<uint16_t>::max())
      return conversion_overflow();
    const auto axis16 = static_cast<uint16_t>(axis);
    const uint32_t ls = sr.start - ss.start;
    const uint32_t ld = dr.start - ds.start;
    const uint32_t c = std::max(ls, ld);

    const auto rebase = [&](const ShardExtent& storage,
                            uint32_t offset) -> ConversionGeometryResult<ShardExtent> {
      const auto logical = checked_sub(storage.logical_end, storage.start);
      const auto physical = storage.physical_length();
      if (!logical || !physical)
        return unsupported_conversion();
      const uint32_t start = c - offset;
      const auto logical_end = checked_add(start, *logical);
      const auto physical_end = checked_add(start, *physical);
      if (!logical_end || !physical_end)
        return conversion_overflow();
      return ShardExtent{axis16, start, *logical_end, *physical_end};
    };
    const auto rebased_source = rebase(ss, ls);
    if (!rebased_source)
      return std::unexpected(rebased_source.error());
    const auto rebased_destination = rebase(ds, ld);
    if (!rebased_destination)
      return std::unexpected(rebased_destination.error());
    const auto end = checked_add(c, *source_length);
    if (!end)
      return conversion_overflow();
    source_storage.extents.push_back(*rebased_source);
    destination_storage.extents.push_back(*rebased_destination);
    region.extents.push_back(ShardExtent{axis16, c, *end, *end});
  }
  return copy_geometries(precision, source.order, destination.order, source_storage,
                         destination_storage, region, local, logical_order);
}

}  // namespace vyx::codegen
