#pragma once

// Per-element numbers of a box of tensor-space points, in the box's row-major order: the byte
// offset of each point in a shard's storage, and its row-major index in a value's shape. The
// executor asks for these for every element of every shard and kernel operand it meets, hundreds
// of millions of points in a large compilation, so each listing is built from one small table
// per axis rather than from one full computation per point.
//
// Both numbers are sums of one term per coordinate. A row-major index is by definition. A byte
// offset is for every storage order the target has: row-major storage is a row-major index;
// block-major storage cuts its blocks and micro-panels along the row axis and the column axis
// separately; the matrix unit's orders cut column groups (or row groups, transposed) along one
// axis and fold the leading axes into the rows. So the offset of any point is the offset of the
// box's first point plus, per axis, how far moving that one coordinate moves the offset, and
// every term of the tables is asked of codegen::StorageOffsets itself. The element-wise
// listings beside them are the reference they are tested against.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"

namespace vyx::execute {

// The points [starts, starts + dims) per axis, walked in row-major order (last axis fastest).
struct PointBox {
  std::vector<uint32_t> starts;
  std::vector<uint32_t> dims;

  [[nodiscard]] uint64_t count() const;
};

// Steps `point` to the next point of `box` in row-major order (the last axis fastest); false
// past the last one, with `point` back at the box's start.
bool advance(std::vector<uint32_t>& point, const PointBox& box);

// What codegen::StorageOffsets::byte_offset answers for every point of `box` in the storage of
// `owner`, in the box's order; none when it answers none for any point.
[[nodiscard]] std::optional<std::vector<uint32_t>> box_byte_offsets(
    const codegen::StorageOrder& order, const codegen::Precision& precision,
    const codegen::TensorRegion& owner, const PointBox& box);

// The same, asked point by point.
[[nodiscard]] std::optional<std::vector<uint32_t>> box_byte_offsets_by_element(
    const codegen::StorageOrder& order, const codegen::Precision& precision,
    const codegen::TensorRegion& owner, const PointBox& box);

// Marks a point outside the shape in `box_row_major_indices`.
inline constexpr uint64_t kOutsideShape = UINT64_MAX;

// The row-major index in `dims` of every point of `box`, the box's last dims.size() axes taken
// as the coordinates (its leading axes name no coordinate); kOutsideShape where row_major_index
// answers none. The box has at least dims.size() axes.
[[nodiscard]] std::vector<uint64_t> box_row_major_indices(std::span<const uint32_t> dims,
                                                          const PointBox& box);
// The same into `indices`, which it replaces; its capacity is kept for the next list.
void box_row_major_indices(std::span<const uint32_t> dims, const PointBox& box,
                           std::vector<uint64_t>& indices);

// The same, asked point by point with row_major_index.
[[nodiscard]] std::vector<uint64_t> box_row_major_indices_by_element(std::span<const uint32_t> dims,
                                                                     const PointBox& box);

// Puts `items` (each with a byte `offset`) in offset order. A storage order puts a box's
// elements at distinct multiples of their width below its size: each goes straight to its place,
// swapped there in the list itself, with no second list. Should any not, they are sorted.
template <class Item>
void sort_by_offset(std::vector<Item>& items, uint64_t width) {
  const std::size_t count = items.size();
  // Widths are powers of two but for hand-made types: shift and mask where they are, as a
  // division per item costs more than the rest of the placing.
  const bool power = width != 0 && (width & (width - 1)) == 0;
  const int shift = power ? std::countr_zero(width) : 0;
  const auto place_of = [&](uint32_t offset) -> uint64_t {
    return power ? offset >> shift : offset / width;
  };
  const auto multiple = [&](uint32_t offset) {
    return power ? (offset & (width - 1)) == 0 : offset % width == 0;
  };
  std::vector<bool> taken(count);
  bool placed = width != 0;
  for (std::size_t i = 0; placed && i < count; ++i) {
    const uint32_t offset = items[i].offset;
    const uint64_t place = place_of(offset);
    placed = multiple(offset) && place < count && !taken[place];
    if (placed)
      taken[place] = true;
  }
  if (!placed) {
    std::ranges::sort(items, {}, &Item::offset);
    return;
  }
  // Each swap puts one item at its place for good: at most one per item.
  for (std::size_t i = 0; i < count; ++i) {
    for (uint64_t place = place_of(items[i].offset); place != i; place = place_of(items[i].offset))
      std::swap(items[i], items[place]);
  }
}

}  // namespace vyx::execute
