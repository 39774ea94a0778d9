// Randomized check that affine copy geometries between any two storage orders copy every
// logical element exactly once, from its physical source byte to its physical destination byte.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/storage.h"

namespace vyx::codegen::conversion::tests {

using checks::require;

// Each case draws a shape, two storage orders and offsets, expands the returned geometries into
// byte pairs, then ticks off one pair per logical element. A missing pair, a wrong destination, a
// pair claimed twice or a pair left over fails the case.
VYX_CHECK(randomized_affine_geometries_preserve_logical_elements) {
  // The constant seed repeats the same draws on each run, so the case number in a failure message
  // is enough to find that case again. Adding or reordering a draw changes the cases that follow.
  Rng rng(0x636F707967656F6D);
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t rank = rng.inclusive<uint32_t>(2, 4);
    std::vector<uint32_t> extents(rank);
    for (uint32_t& extent : extents)
      extent = rng.inclusive<uint32_t>(1, 3);
    // The last two axes need whole blocks of 16, since the 16 by 16 matrix orders divide them.
    extents[rank - 2] = 16 * rng.inclusive<uint32_t>(1, 3);
    extents[rank - 1] = 16 * rng.inclusive<uint32_t>(1, 3);
    const uint32_t a = rng.inclusive<uint32_t>(0, rank - 1);
    // A step of 1 to rank - 1, taken modulo rank, cannot come back to a, so the two blocked axes
    // differ: with rank 3, a = 2 and a step of 2, b is 4 % 3 = 1.
    const uint32_t b = (a + rng.inclusive<uint32_t>(1, rank - 1)) % rank;
    // The custom order may block a leading axis that was drawn as 1 to 3, so both of its axes get
    // whole blocks too.
    extents[a] = 16 * rng.inclusive<uint32_t>(1, 3);
    extents[b] = 16 * rng.inclusive<uint32_t>(1, 3);

    BlockedOrder custom;
    custom.axes = {TensorAxis::FromStart(static_cast<uint16_t>(a)),
                   TensorAxis::FromStart(static_cast<uint16_t>(b))};
    custom.block_shape = {16, 16};
    custom.permutation =
        rng.boolean() ? std::array<uint8_t, 2>{0, 1} : std::array<uint8_t, 2>{1, 0};
    const StorageOrder candidates[] = {
        StorageOrder::Linear,
        StorageOrder::Blocked(BlockedOrder::matrix(16, 16)),
        StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16)),
        StorageOrder::Blocked(custom),
        StorageOrder::Native(NativeKernelOrder::Left),
        StorageOrder::Native(NativeKernelOrder::TransposedLeft),
        StorageOrder::Native(NativeKernelOrder::TransposedRight),
        StorageOrder::Native(NativeKernelOrder::Output),
        StorageOrder::Native(NativeKernelOrder::TransposedOutput),
    };

    std::vector<uint32_t> source_offsets(rank);
    for (uint32_t& offset : source_offsets)
      offset = 16 * rng.inclusive<uint32_t>(0, 1);
    std::vector<uint32_t> destination_offsets(rank);
    for (uint32_t& offset : destination_offsets)
      offset = 16 * rng.inclusive<uint32_t>(0, 1);

    // Storage starts at 0 and its physical end lies 16 past the end of the view; the logical end
    // is one of the two. With extent 32 and offset 16 the view ends at 48, the logical end is 48
    // or 64 and the physical end is 64.
    const auto storage_region = [&](const std::vector<uint32_t>& offsets) {
      TensorRegion region;
      for (uint32_t i = 0; i < rank; ++i) {
        const uint32_t end = extents[i] + offsets[i];
        region.extents.push_back(ShardExtent{static_cast<uint16_t>(i), 0,
                                             end + 16 * rng.inclusive<uint32_t>(0, 1), end + 16});
      }
      return region;
    };
    const auto view_region = [&](const std::vector<uint32_t>& offsets) {
      TensorRegion region;
      for (uint32_t i = 0; i < rank; ++i) {
        const uint32_t end = extents[i] + offsets[i];
        region.extents.push_back(ShardExtent{static_cast<uint16_t>(i), offsets[i], end, end});
      }
      return region;
    };
    const TensorRegion source_storage = storage_region(source_offsets);
    const TensorRegion destination_storage = storage_region(destination_offsets);
    const TensorRegion source_view = view_region(source_offsets);
    const TensorRegion destination_view = view_region(destination_offsets);

    const Precision precision = rng.boolean() ? Precision::F16 : Precision::F32;
    // The bound 8 is the last index of candidates and must follow the array's length. Both sides
    // may draw the same order.
    const StorageOrder& source_order = candidates[rng.inclusive<std::size_t>(0, 8)];
    const StorageOrder& destination_order = candidates[rng.inclusive<std::size_t>(0, 8)];

    const auto geometries = copy_geometries_between(
        precision, CopyEndpoint{source_order, source_storage, source_view},
        CopyEndpoint{destination_order, destination_storage, destination_view}, true, true);
    ASSERT_TRUE(geometries.has_value())
        << fmt::format("case {}: {} -> {}: {}", c, source_order, destination_order,
                       geometries.has_value() ? std::string() : geometries.error().message());

    // The copied (source byte, destination byte) pairs as a map ordered by source byte: a
    // sorted vector with a removal mark per entry, which a case of millions of elements fills
    // and drains far faster than a node-based map.
    const auto element = static_cast<uint32_t>(precision.bytes());
    std::vector<std::pair<uint32_t, uint32_t>> copied;
    for (const CopyGeometry& geometry : *geometries) {
      const auto starts = geometry.offsets();
      ASSERT_TRUE(starts.has_value()) << "case " << c << ": offsets overflow";
      for (const auto& [source, destination] : *starts) {
        // A 32-byte run of F16 gives 16 pairs, each holding the first byte of an element on both
        // sides.
        for (uint32_t step = 0; step < geometry.contiguous_bytes; step += element)
          copied.emplace_back(source + step, destination + step);
      }
    }
    std::ranges::stable_sort(copied, {}, &std::pair<uint32_t, uint32_t>::first);
    // After the sort equal source bytes are neighbours, so this finds an element read twice even
    // when its two destinations differ.
    const auto duplicate =
        std::ranges::adjacent_find(copied, {}, &std::pair<uint32_t, uint32_t>::first);
    ASSERT_TRUE(duplicate == copied.end()) << fmt::format("case {}: duplicate source element", c);
    std::vector<bool> removed(copied.size(), false);
    std::size_t remaining = copied.size();

    std::vector<uint32_t> coordinate(rank, 0);
    std::vector<uint32_t> source_point(rank);
    std::vector<uint32_t> destination_point(rank);
    for (bool more = true; more;) {
      for (uint32_t i = 0; i < rank; ++i) {
        source_point[i] = coordinate[i] + source_offsets[i];
        destination_point[i] = coordinate[i] + destination_offsets[i];
      }
      const uint32_t source_byte =
          require(physical_byte_offset(source_order, precision, source_storage, source_point),
                  "source byte offset");
      const uint32_t destination_byte =
          require(physical_byte_offset(destination_order, precision, destination_storage,
                                       destination_point),
                  "destination byte offset");
      // For a byte that was not copied this yields the next higher one or the end, so the end has
      // to be ruled out before the pair and its mark are read.
      const auto found =
          std::ranges::lower_bound(copied, source_byte, {}, &std::pair<uint32_t, uint32_t>::first);
      const auto at = static_cast<std::size_t>(found - copied.begin());
      ASSERT_TRUE(found != copied.end() && found->first == source_byte && !removed[at] &&
                  found->second == destination_byte)
          << fmt::format("case {}: {} {} {} -> {} at {}", c, dbg(extents), precision, source_order,
                         destination_order, dbg(coordinate));
      removed[at] = true;
      --remaining;

      more = false;
      // Steps the coordinate like an odometer, last axis fastest: with extents {16, 32}, {0, 31}
      // is followed by {1, 0}. When axis 0 wraps as well, more stays false and the walk ends.
      for (uint32_t i = rank; i-- > 0;) {
        if (++coordinate[i] < extents[i]) {
          more = true;
          break;
        }
        coordinate[i] = 0;
      }
    }
    // A pair still unmarked here was copied without belonging to an element of the view, for
    // example from padding.
    ASSERT_EQ(remaining, 0u) << fmt::format("case {}: extra copied elements", c);
  }
}

}  // namespace vyx::codegen::conversion::tests
