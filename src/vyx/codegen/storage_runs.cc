// Byte spans of views by runs: every storage order lays a view out as a few rectangular runs of
// consecutive elements (a row of a row-major block, a micro-panel or one column of it, a column
// group of the matrix-unit orders), so a view's bytes are listed with one index per run, taken
// from the order's own index map, instead of one per element.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

using low::LowShard;
using low::ShardView;

using Coordinates = InlineVector<uint32_t, 8>;

// A valid view of a storage whose order accepts the storage's widths and rank, and whose bytes
// lie within 32-bit offsets: the order's index map answers every element of such a storage, so
// runs may be indexed by their first element without checking the others.
struct RunGeometry {
  const StorageOrder* order = nullptr;
  const Precision* precision = nullptr;
  uint32_t element_bytes = 0;
  // The micro dimension of the matrix orders.
  uint32_t micro = 0;
  // Per axis, storage-local: the storage's widths, the view's first coordinate and its widths.
  Coordinates widths;
  Coordinates first;
  Coordinates counts;
  // The axes of the stored matrix (stored rows, stored columns); unused for a Linear order.
  std::size_t row_axis = 0;
  std::size_t column_axis = 0;

  [[nodiscard]] std::size_t rank() const { return widths.size(); }
  [[nodiscard]] uint32_t last(std::size_t axis) const { return first[axis] + counts[axis]; }
};

// The geometry of a valid view, or none where the element walk would answer with an error (an
// order refusing the storage's widths or rank, a storage past 32-bit byte offsets) or where no
// storage axis exists (rank 0, whose one element the walk lists).
std::optional<RunGeometry> run_geometry(const LowShard& shard, const ShardView& view) {
  RunGeometry geometry;
  geometry.order = &shard.tensor_type.format.layout.order;
  geometry.precision = &shard.tensor_type.format.precision;
  geometry.element_bytes = static_cast<uint32_t>(geometry.precision->bytes());
  geometry.micro = mpu_micro_dimension(*geometry.precision);
  const auto& shard_extents = shard.extents.extents;
  const auto& view_extents = view.extents.extents;
  const std::size_t rank = shard_extents.size();
  if (rank == 0 || view_extents.size() != rank)
    return std::nullopt;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const ShardExtent& s = shard_extents[axis];
    const ShardExtent& v = view_extents[axis];
    const std::optional<uint32_t> width = s.physical_length();
    const std::optional<uint32_t> count = v.physical_length();
    if (!width || !count)
      return std::nullopt;
    geometry.widths.push_back(*width);
    geometry.first.push_back(v.start - s.start);
    geometry.counts.push_back(*count);
  }
  // Every index lies below the element count, so within 32-bit byte offsets no step of the
  // index overflows.
  if (const auto bytes = shard_storage_bytes(shard); !bytes || *bytes == 0)
    return std::nullopt;
  // What an order asks of the widths does not depend on the point: the origin is answered
  // exactly when every point is.
  const Coordinates origin(rank, 0);
  if (!physical_index_for(*geometry.order, *geometry.precision, geometry.widths, origin))
    return std::nullopt;
  if (const BlockedOrder* blocked = geometry.order->blocked()) {
    const auto axes = blocked->physical_axes(rank);
    VYX_ASSERT(axes.has_value(), "a block-major order that indexes its origin has its axes");
    geometry.row_axis = static_cast<std::size_t>((*axes)[0]);
    geometry.column_axis = static_cast<std::size_t>((*axes)[1]);
  } else if (!is_linear(*geometry.order)) {
    geometry.row_axis = rank - 2;
    geometry.column_axis = rank - 1;
  }
  return geometry;
}

// The physical index of one element of the geometry's storage.
uint64_t element_index(const RunGeometry& geometry, std::span<const uint32_t> coordinates) {
  const auto index =
      physical_index_for(*geometry.order, *geometry.precision, geometry.widths, coordinates);
  VYX_ASSERT(index.has_value(), "an accepted storage indexes every element");
  return *index;
}

// Calls visit(coordinates) for every point of the view whose coordinates differ from `first`
// only on the axes not `fixed`, in row-major order; the fixed axes keep the view's first
// coordinate.
template <class Visit>
void for_each_point(const RunGeometry& geometry, std::span<const bool> fixed, Visit&& visit) {
  Coordinates coordinates = geometry.first;
  for (;;) {
    visit(std::span<uint32_t>(coordinates));
    std::size_t axis = geometry.rank();
    for (; axis-- > 0;) {
      if (fixed[axis])
        continue;
      if (++coordinates[axis] < geometry.last(axis))
        break;
      coordinates[axis] = geometry.first[axis];
    }
    if (axis == static_cast<std::size_t>(-1))
      return;
  }
}

// Runs of consecutive elements, in elements, gathered as byte spans.
class RunList {
 public:
  explicit RunList(const RunGeometry& geometry) : geometry_(geometry) {}

  // The run of `elements` consecutive elements from the one at `coordinates`.
  void add(std::span<const uint32_t> coordinates, uint64_t elements) {
    const uint64_t index = element_index(geometry_, coordinates);
    spans_.push_back(ByteSpan{static_cast<uint32_t>(index * geometry_.element_bytes),
                              static_cast<uint32_t>(elements * geometry_.element_bytes)});
  }

  // The runs sorted by offset, touching ones merged. Runs never overlap: the index map is a
  // bijection and every element is listed once.
  [[nodiscard]] std::vector<ByteSpan> sorted_spans() && {
    if (!std::ranges::is_sorted(spans_, {}, &ByteSpan::offset))
      std::ranges::sort(spans_, {}, &ByteSpan::offset);
    std::vector<ByteSpan> merged;
    merged.reserve(spans_.size());
    for (const ByteSpan& span : spans_) {
      if (!merged.empty() && merged.back().offset + merged.back().bytes == span.offset)
        merged.back().bytes += span.bytes;
      else
        merged.push_back(span);
    }
    return merged;
  }

 private:
  const RunGeometry& geometry_;
  std::vector<ByteSpan> spans_;
};

// The part of the view's range on one axis that lies in one group of the order.
struct GroupCut {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// The view's range on `axis` cut at multiples of `group`: one piece per group it meets.
template <class Visit>
void for_each_group(const RunGeometry& geometry, std::size_t axis, uint32_t group, Visit&& visit) {
  const uint32_t end = geometry.last(axis);
  for (uint32_t begin = geometry.first[axis]; begin < end;) {
    const uint32_t group_end = std::min(end, (begin / group + 1) * group);
    visit(GroupCut{begin, group_end});
    begin = group_end;
  }
}

// A run inside one group: the element (on the cut axis) stored first, and the run's length.
struct GroupRun {
  uint32_t first_element = 0;
  uint32_t length = 0;
};

// The runs of the elements [begin, end) of one 16-element group of the Output orders: the
// stored positions they take, as maximal ranges.
InlineVector<GroupRun, 8> output_position_runs(uint32_t begin, uint32_t end) {
  uint32_t mask = 0;
  for (uint32_t element = begin; element < end; ++element)
    mask |= 1u << output_column_position(element % 16);
  InlineVector<GroupRun, 8> runs;
  for (uint32_t position = 0; position < 16;) {
    if ((mask >> position & 1u) == 0) {
      ++position;
      continue;
    }
    uint32_t stop = position;
    while (stop < 16 && (mask >> stop & 1u) != 0)
      ++stop;
    runs.push_back(
        GroupRun{begin - begin % 16 + output_position_column(position), stop - position});
    position = stop;
  }
  return runs;
}

// The runs of one matrix of the view (the other axes fixed in `at`) for an order that stores
// groups of `group` elements of the `cut` axis as consecutive runs along the `along` axis: a
// group taken whole is one run across the view's range on `along`; a partial group is one run
// per point of `along` (or, for the Output orders, one per range of stored positions).
void add_group_runs(const RunGeometry& geometry, RunList& runs, std::span<uint32_t> at,
                    std::size_t cut, std::size_t along, uint32_t group, bool output_positions) {
  const uint32_t along_count = geometry.counts[along];
  for_each_group(geometry, cut, group, [&](GroupCut piece) {
    at[along] = geometry.first[along];
    if (piece.end - piece.begin == group) {
      at[cut] = piece.begin;
      runs.add(at, uint64_t{along_count} * group);
      return;
    }
    const InlineVector<GroupRun, 8> pieces =
        output_positions ? output_position_runs(piece.begin, piece.end)
                         : InlineVector<GroupRun, 8>{{piece.begin, piece.end - piece.begin}};
    for (uint32_t point = geometry.first[along]; point < geometry.last(along); ++point) {
      at[along] = point;
      for (const GroupRun& run : pieces) {
        at[cut] = run.first_element;
        runs.add(at, run.length);
      }
    }
  });
  at[cut] = geometry.first[cut];
  at[along] = geometry.first[along];
}

// The runs of one matrix for a tiled order whose tiles are `tile_rows` × `tile_columns`, each
// stored whole, its rows varying fastest when `rows_fast` (else its columns): where the view
// takes a tile whole along its fast axis, one run across the view's part of the tile; otherwise
// one run per point of the slow axis.
void add_tile_runs(const RunGeometry& geometry, RunList& runs, std::span<uint32_t> at,
                   uint32_t tile_rows, uint32_t tile_columns, bool rows_fast) {
  const std::size_t rows = geometry.row_axis;
  const std::size_t columns = geometry.column_axis;
  const std::size_t fast = rows_fast ? rows : columns;
  const std::size_t slow = rows_fast ? columns : rows;
  const uint32_t fast_group = rows_fast ? tile_rows : tile_columns;
  for_each_group(geometry, rows, tile_rows, [&](GroupCut row_piece) {
    for_each_group(geometry, columns, tile_columns, [&](GroupCut column_piece) {
      const GroupCut fast_piece = rows_fast ? row_piece : column_piece;
      const GroupCut slow_piece = rows_fast ? column_piece : row_piece;
      at[fast] = fast_piece.begin;
      if (fast_piece.end - fast_piece.begin == fast_group) {
        at[slow] = slow_piece.begin;
        runs.add(at, uint64_t{slow_piece.end - slow_piece.begin} * fast_group);
        return;
      }
      for (uint32_t point = slow_piece.begin; point < slow_piece.end; ++point) {
        at[slow] = point;
        runs.add(at, fast_piece.end - fast_piece.begin);
      }
    });
  });
  at[rows] = geometry.first[rows];
  at[columns] = geometry.first[columns];
}

// Row-major storage: the run axis is the first one after which the view takes every axis whole;
// one run per point of the axes before it.
void add_linear_runs(const RunGeometry& geometry, RunList& runs) {
  std::size_t run_axis = geometry.rank() - 1;
  uint64_t inner = 1;
  while (run_axis > 0 && geometry.counts[run_axis] == geometry.widths[run_axis]) {
    inner *= geometry.widths[run_axis];
    --run_axis;
  }
  InlineVector<bool, 8> fixed(geometry.rank(), false);
  for (std::size_t axis = run_axis; axis < geometry.rank(); ++axis)
    fixed[axis] = true;
  const uint64_t elements = inner * geometry.counts[run_axis];
  for_each_point(geometry, fixed, [&](std::span<uint32_t> at) { runs.add(at, elements); });
}

// The matrix orders: one pass of the matrix layout per point of the axes outside the matrix.
void add_matrix_runs(const RunGeometry& geometry, RunList& runs) {
  const uint32_t m = geometry.micro;
  InlineVector<bool, 8> fixed(geometry.rank(), false);
  fixed[geometry.row_axis] = true;
  fixed[geometry.column_axis] = true;
  const std::size_t rows = geometry.row_axis;
  const std::size_t columns = geometry.column_axis;
  for_each_point(geometry, fixed, [&](std::span<uint32_t> at) {
    if (const BlockedOrder* blocked = geometry.order->blocked()) {
      // Micro-panels of m stored rows by a block's columns, each stored column by column.
      add_tile_runs(geometry, runs, at, m, blocked->block_shape[1], true);
      return;
    }
    switch (*geometry.order->native()) {
      case NativeKernelOrder::Left:
        // Groups of m columns, each stored row by row down every row (the rows of one point of
        // the leading axes follow each other, whether or not the order folds those axes in).
        add_group_runs(geometry, runs, at, columns, rows, m, false);
        return;
      case NativeKernelOrder::Output:
        // Groups of 16 columns, each row's 16 in their stored positions.
        add_group_runs(geometry, runs, at, columns, rows, 16, true);
        return;
      case NativeKernelOrder::TransposedLeft:
        add_group_runs(geometry, runs, at, rows, columns, m, false);
        return;
      case NativeKernelOrder::TransposedOutput:
        add_group_runs(geometry, runs, at, rows, columns, 16, true);
        return;
      case NativeKernelOrder::TransposedRight:
        // Tiles of 16 rows by m columns, each stored row by row.
        add_tile_runs(geometry, runs, at, 16, m, false);
        return;
    }
  });
}

// How many elements from `at` along the last axis follow each other in storage: the rest of
// the run the order lays along that axis.
uint32_t run_along_last_axis(const RunGeometry& geometry, std::span<const uint32_t> at) {
  const std::size_t last = geometry.rank() - 1;
  const uint32_t rest = geometry.last(last) - at[last];
  const uint32_t m = geometry.micro;
  if (is_linear(*geometry.order))
    return rest;
  if (geometry.order->blocked() != nullptr) {
    // Stored rows run m at a time inside a micro-panel; columns and outer axes jump.
    return geometry.row_axis == last ? std::min(rest, m - at[last] % m) : 1;
  }
  switch (*geometry.order->native()) {
    case NativeKernelOrder::Left:
    case NativeKernelOrder::TransposedRight:
      return std::min(rest, m - at[last] % m);
    case NativeKernelOrder::Output:
      // Stored positions keep the lowest column bit: an even column and the next one touch.
      return std::min(rest, 2 - at[last] % 2);
    case NativeKernelOrder::TransposedLeft:
    case NativeKernelOrder::TransposedOutput:
      return 1;
  }
  return 1;
}

// Appends a run in view order, growing the last span when the run directly follows it.
void append_run(std::vector<ByteSpan>& spans, uint32_t offset, uint32_t bytes) {
  if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
    spans.back().bytes += bytes;
    return;
  }
  spans.push_back(ByteSpan{offset, bytes});
}

bool holds_too_many_elements(const ShardView& view) {
  // A view without an element count (past 64 bits, or reversed) cannot be listed either.
  const auto elements = physical_shard_elements(view.extents.extents);
  return !elements || *elements > kMaxListedViewElements;
}

bool is_empty(const RunGeometry& geometry) {
  return std::ranges::any_of(geometry.counts, [](uint32_t count) { return count == 0; });
}

}  // namespace

std::optional<std::vector<ByteSpan>> view_byte_spans_by_runs(const LowShard& shard,
                                                             const ShardView& view) {
  if (holds_too_many_elements(view))
    return std::nullopt;
  const std::optional<RunGeometry> geometry = run_geometry(shard, view);
  if (!geometry)
    return std::nullopt;
  if (is_empty(*geometry))
    return std::vector<ByteSpan>{};
  RunList runs(*geometry);
  if (is_linear(*geometry->order))
    add_linear_runs(*geometry, runs);
  else
    add_matrix_runs(*geometry, runs);
  return std::move(runs).sorted_spans();
}

std::optional<std::vector<ByteSpan>> logical_view_byte_spans_by_runs(const LowShard& shard,
                                                                     const ShardView& view) {
  if (holds_too_many_elements(view))
    return std::nullopt;
  const std::optional<RunGeometry> geometry = run_geometry(shard, view);
  if (!geometry)
    return std::nullopt;
  std::vector<ByteSpan> spans;
  if (is_empty(*geometry))
    return spans;
  const std::size_t last = geometry->rank() - 1;
  InlineVector<bool, 8> fixed(geometry->rank(), false);
  fixed[last] = true;
  const uint32_t bytes = geometry->element_bytes;
  for_each_point(*geometry, fixed, [&](std::span<uint32_t> at) {
    while (at[last] < geometry->last(last)) {
      const uint32_t run = run_along_last_axis(*geometry, at);
      const auto offset = static_cast<uint32_t>(element_index(*geometry, at) * bytes);
      append_run(spans, offset, run * bytes);
      at[last] += run;
    }
    at[last] = geometry->first[last];
  });
  return spans;
}

}  // namespace vyx::codegen
