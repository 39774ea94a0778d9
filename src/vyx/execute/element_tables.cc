/*
 * Lists byte offsets and row-major indices for a box of points by adding small per-axis tables
 * instead of computing each point in full. box_byte_offsets and box_row_major_indices first check
 * that the sums will hold, then fill one table per axis and let for_each_sum emit the sums with
 * the last axis fastest. Where the check fails they hand the box to their by-element counterparts,
 * which walk it with advance and ask about one point at a time. Both routes have to give the same
 * list in the same order.
 */
#include "vyx/execute/element_tables.h"

#include <limits>
#include <optional>

#include "vyx/codegen/storage.h"
#include "vyx/execute/values.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::execute {

using namespace vyx::codegen;

// Works like an odometer: the last axis counts up, and an axis that reaches its end returns to its
// start and carries into the one before. In a box from {1, 2} of size {3, 5}, {1, 6} is followed
// by {2, 2}.
bool advance(std::vector<uint32_t>& point, const PointBox& box) {
  for (std::size_t axis = point.size(); axis-- > 0;) {
    if (++point[axis] < box.starts[axis] + box.dims[axis])
      return true;
    point[axis] = box.starts[axis];
  }
  return false;
}

namespace {

// Calls out(base + the sum of one entry per table) for every combination of entries, the last
// table's entries fastest: a point of the box per call when table a holds axis a's terms.
template <class T, class Out>
void for_each_sum(T base, const std::vector<std::vector<T>>& tables, Out&& out) {
  const std::size_t rank = tables.size();
  // Without tables there is one empty combination, whose sum is the base; the prefix code below
  // needs at least one entry.
  if (rank == 0) {
    out(base);
    return;
  }
  // An empty table leaves no combination, and reading its first entry for the prefixes would be
  // out of bounds.
  for (const auto& table : tables) {
    if (table.empty())
      return;
  }
  std::vector<std::size_t> at(rank, 0);
  // prefix[a]: base plus the chosen entries of the tables before a.
  std::vector<T> prefix(rank);
  prefix[0] = base;
  for (std::size_t axis = 1; axis < rank; ++axis)
    prefix[axis] = prefix[axis - 1] + tables[axis - 1][0];
  const std::vector<T>& last = tables[rank - 1];
  // With base 100 and tables {0, 32} and {0, 2, 4} the calls are 100, 102, 104, 132, 134, 136: the
  // inner loop covers the last table, the odometer below moves the others.
  for (;;) {
    const T row = prefix[rank - 1];
    for (const T term : last)
      out(row + term);
    std::size_t axis = rank - 1;
    while (axis-- > 0) {
      if (++at[axis] < tables[axis].size())
        break;
      at[axis] = 0;
    }
    // The post-decrement leaves axis wrapped to the largest value once the tables before the last
    // have all rolled over, which ends the walk.
    if (axis == static_cast<std::size_t>(-1))
      return;
    for (std::size_t next = axis + 1; next < rank; ++next)
      prefix[next] = prefix[next - 1] + tables[next - 1][at[next - 1]];
  }
}

// Whether codegen::StorageOffsets answers every point inside the storage: the order accepts the
// storage's widths and rank, and the storage lies within 32-bit byte offsets.
bool storage_answers_every_point(const StorageOrder& order, const Precision& precision,
                                 const TensorRegion& owner) {
  std::vector<uint32_t> widths;
  uint64_t elements = 1;
  for (const ShardExtent& extent : owner.extents) {
    const std::optional<uint32_t> length = extent.physical_length();
    if (!length)
      return false;
    widths.push_back(*length);
    elements = saturating_mul(elements, widths.back());
  }
  if (widths.empty() || elements == 0 ||
      saturating_mul(elements, precision.bytes()) > std::numeric_limits<uint32_t>::max())
    return false;
  const std::vector<uint32_t> origin(widths.size(), 0);
  return physical_index_for(order, precision, widths, origin).has_value();
}

bool box_inside(const TensorRegion& owner, const PointBox& box) {
  if (owner.extents.size() != box.starts.size())
    return false;
  for (std::size_t axis = 0; axis < box.starts.size(); ++axis) {
    const ShardExtent& extent = owner.extents[axis];
    // Padding counts as inside, since the bound is physical_end. The sum is taken in 64 bits so
    // that a start near 2^32 cannot wrap below it.
    if (box.starts[axis] < extent.start ||
        uint64_t{box.starts[axis]} + box.dims[axis] > extent.physical_end)
      return false;
  }
  return true;
}

}  // namespace

uint64_t PointBox::count() const {
  uint64_t count = 1;
  for (const uint32_t dim : dims)
    count *= dim;
  return count;
}

std::optional<std::vector<uint32_t>> box_byte_offsets(const StorageOrder& order,
                                                      const Precision& precision,
                                                      const TensorRegion& owner,
                                                      const PointBox& box) {
  if (box.count() == 0)
    return std::vector<uint32_t>{};
  if (!box_inside(owner, box) || !storage_answers_every_point(order, precision, owner))
    return box_byte_offsets_by_element(order, precision, owner, box);
  const StorageOffsets offsets(order, precision, owner);
  std::vector<uint32_t> point = box.starts;
  const auto base = offsets.byte_offset(point);
  if (!base)
    return box_byte_offsets_by_element(order, precision, owner, box);
  // Per axis: how far each coordinate of the box moves the offset from the box's first point.
  std::vector<std::vector<int64_t>> tables(point.size());
  // A 32 by 64 box costs 96 offset queries here instead of 2048. In row-major f16 storage 8
  // columns wide from the origin, a 2 by 2 box at {1, 2} has base 20 and tables {0, 16} and {0,
  // 2}, giving 20, 22, 36, 38.
  for (std::size_t axis = 0; axis < point.size(); ++axis) {
    tables[axis].reserve(box.dims[axis]);
    for (uint32_t step = 0; step < box.dims[axis]; ++step) {
      point[axis] = box.starts[axis] + step;
      const auto offset = offsets.byte_offset(point);
      if (!offset)
        return box_byte_offsets_by_element(order, precision, owner, box);
      tables[axis].push_back(int64_t{*offset} - int64_t{*base});
    }
    // Back to the start, so the next axis's table measures its own coordinate alone.
    point[axis] = box.starts[axis];
  }
  std::vector<uint32_t> result;
  result.reserve(box.count());
  // Sums are signed because a term may be negative; each total is an offset inside the storage, so
  // it fits 32 bits.
  for_each_sum(int64_t{*base}, tables,
               [&result](int64_t offset) { result.push_back(static_cast<uint32_t>(offset)); });
  return result;
}

std::optional<std::vector<uint32_t>> box_byte_offsets_by_element(const StorageOrder& order,
                                                                 const Precision& precision,
                                                                 const TensorRegion& owner,
                                                                 const PointBox& box) {
  const StorageOffsets offsets(order, precision, owner);
  std::vector<uint32_t> result;
  const uint64_t count = box.count();
  if (count == 0)
    return result;
  result.reserve(count);
  std::vector<uint32_t> point = box.starts;
  // The first point is listed before any step, so an empty box has to be turned away beforehand.
  do {
    const auto offset = offsets.byte_offset(point);
    if (!offset)
      return std::nullopt;
    result.push_back(*offset);
  } while (advance(point, box));
  return result;
}

std::vector<uint64_t> box_row_major_indices(std::span<const uint32_t> dims, const PointBox& box) {
  std::vector<uint64_t> indices;
  box_row_major_indices(dims, box, indices);
  return indices;
}

void box_row_major_indices(std::span<const uint32_t> dims, const PointBox& box,
                           std::vector<uint64_t>& indices) {
  indices.clear();
  const std::size_t rank = box.dims.size();
  VYX_ASSERT(rank >= dims.size(), "a box names every coordinate of the shape");
  // Saturating keeps a huge shape from wrapping round to a small count and passing the limit
  // below.
  uint64_t elements = 1;
  for (const uint32_t dim : dims)
    elements = saturating_mul(elements, dim);
  // Within 32 bits no index of a point inside the shape overflows or fails to narrow.
  if (elements > std::numeric_limits<uint32_t>::max()) {
    indices = box_row_major_indices_by_element(dims, box);
    return;
  }
  // A term of a coordinate outside the shape: any sum holding one is at least this.
  constexpr uint64_t kOutside = uint64_t{1} << 40;
  const std::size_t leading = rank - dims.size();
  std::vector<std::vector<uint64_t>> tables(rank);
  uint64_t stride = 1;
  for (std::size_t axis = rank; axis-- > 0;) {
    std::vector<uint64_t>& table = tables[axis];
    table.reserve(box.dims[axis]);
    for (uint32_t step = 0; step < box.dims[axis]; ++step) {
      // A leading axis adds nothing to the index but still needs one entry per step, so that the
      // list repeats for each of its coordinates.
      if (axis < leading) {
        table.push_back(0);
        continue;
      }
      // For shape {4, 8} and a box at {2, 6} of size {3, 3}, the column table is 6, 7, kOutside
      // and the row table 16, 24, kOutside, so the list starts 22, 23, kOutsideShape, 30.
      const uint64_t coordinate = uint64_t{box.starts[axis]} + step;
      table.push_back(coordinate < dims[axis - leading] ? coordinate * stride : kOutside);
    }
    if (axis >= leading)
      stride *= dims[axis - leading];
  }
  indices.reserve(box.count());
  for_each_sum(uint64_t{0}, tables, [&indices](uint64_t index) {
    indices.push_back(index >= kOutside ? kOutsideShape : index);
  });
}

std::vector<uint64_t> box_row_major_indices_by_element(std::span<const uint32_t> dims,
                                                       const PointBox& box) {
  const std::size_t rank = box.dims.size();
  VYX_ASSERT(rank >= dims.size(), "a box names every coordinate of the shape");
  std::vector<uint64_t> result;
  if (box.count() == 0)
    return result;
  result.reserve(box.count());
  std::vector<uint32_t> point = box.starts;
  const std::size_t leading = rank - dims.size();
  do {
    const auto index = row_major_index(dims, std::span<const uint32_t>(point).subspan(leading));
    result.push_back(index ? uint64_t{*index} : kOutsideShape);
  } while (advance(point, box));
  return result;
}

}  // namespace vyx::execute
