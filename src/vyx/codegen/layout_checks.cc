// Randomized checks of layout resolution: what a resolved layout reports against what its
// materialized shards own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/layout.h"

namespace vyx::codegen::layout::tests {

namespace {

// Product of (end - start) over a shard's extents, overflow-checked.
uint64_t element_count(const TensorRegion& region, bool physical) {
  uint64_t product = 1;
  for (const ShardExtent& extent : region) {
    // The physical end includes padding and the logical end stops at the tensor's own data. A part
    // lying wholly in padding has logical_end equal to start, so its logical count is 0.
    const uint32_t end = physical ? extent.physical_end : extent.logical_end;
    // The subtraction below is unsigned, so an end before the start would wrap to a huge length.
    VYX_ASSERT(end >= extent.start, "shard extent ends before its start");
    VYX_ASSERT(!__builtin_mul_overflow(product, uint64_t{end - extent.start}, &product),
               "shard element count overflows 64 bits");
  }
  return product;
}

}  // namespace

VYX_CHECK(randomized_linear_resolution_covers_each_logical_element_once) {
  // The seed is constant and the draws come in a fixed order, so adding or moving a draw changes
  // the cases that follow it.
  Rng random(0x6C696E656172697Aull);  // "lineariz"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const std::size_t rank = random.inclusive<std::size_t>(1, 5);
    std::vector<uint32_t> dims;
    for (std::size_t d = 0; d < rank; ++d)
      dims.push_back(random.inclusive<uint32_t>(1, 8));
    const TensorShape shape(dims);
    const uint64_t elements = shape.elements();

    std::vector<uint32_t> grains;
    // Resolution refuses a grain that does not divide the element count. 1 always divides, so the
    // list is never empty; 12 elements give 1, 2, 3, 4, 6 and 12.
    for (uint64_t g = 1; g <= std::min<uint64_t>(elements, 32); ++g) {
      if (elements % g == 0)
        grains.push_back(static_cast<uint32_t>(g));
    }
    const uint32_t grain = grains[random.half_open<std::size_t>(0, grains.size())];
    // Each tile must own at least one whole grain: 24 elements in grains of 4 allow at most 6
    // tiles.
    const auto most_tiles = static_cast<uint16_t>(std::min<uint64_t>(elements / grain, 32));
    const uint16_t tile_count = random.inclusive<uint16_t>(1, most_tiles);

    const Layout layout = Layout::row_major(TensorTiling::linear(tile_count, grain));
    const ResolvedLayout resolved =
        vyx::checks::require(layout.resolve(shape), "linear layout resolution");
    const std::vector<ResolvedShard> shards = resolved.shard_extents();

    std::size_t extents = 0;
    uint64_t logical = 0;
    for (const ResolvedShard& shard : shards) {
      extents += shard.extents.size();
      VYX_ASSERT(!__builtin_add_overflow(logical, element_count(shard.extents, false), &logical),
                 "element count sum overflows");
    }
    // A tile's range touches at least one row, and each row segment carries one extent per
    // dimension. A 2x3 shape with grain 1 on 2 tiles gives 2 shards and 4 extents.
    ASSERT_GE(extents, tile_count) << fmt::format("case {}", case_index);
    ASSERT_EQ(logical, elements) << fmt::format("case {}", case_index);
    ASSERT_EQ(resolved.total_elements(), elements) << fmt::format("case {}", case_index);
  }
}

VYX_CHECK(randomized_axis_layout_resolution_matches_materialized_ownership) {
  Rng random(0x7265736F6C766564ull);  // "resolved"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const std::size_t rank = random.inclusive<std::size_t>(2, 5);
    const std::size_t first_axis = random.half_open<std::size_t>(0, rank);
    // The offset runs from 1 to rank - 1, so the two axes always differ; resolution rejects an
    // axis tiled twice. With rank 4, first axis 3 and offset 2, the second is 5 % 4 = 1.
    const std::size_t second_axis = (first_axis + random.half_open<std::size_t>(1, rank)) % rank;
    const uint16_t first_partitions = random.inclusive<uint16_t>(1, 8);
    const uint16_t second_partitions = random.inclusive<uint16_t>(1, 8);
    const uint16_t replicas = random.inclusive<uint16_t>(1, 3);
    const uint32_t first_block = random.inclusive<uint32_t>(1, 16);
    const uint32_t second_block = random.inclusive<uint32_t>(1, 16);

    std::vector<uint32_t> dims;
    for (std::size_t d = 0; d < rank; ++d)
      dims.push_back(random.inclusive<uint32_t>(1, 97));
    dims[first_axis] = random.inclusive<uint32_t>(1, 97);
    dims[second_axis] = random.inclusive<uint32_t>(1, 97);
    const TensorShape shape(dims);

    // Reject padding would make resolution fail on sizes that are not already multiples, which
    // random dimensions often are not.
    const AxisTiling first = AxisTiling(TensorAxis::FromStart(static_cast<uint16_t>(first_axis)),
                                        first_partitions, first_block, Padding::Zero)
                                 .with_shard_padding_multiple(random.inclusive<uint32_t>(1, 16));
    const AxisTiling second = AxisTiling(TensorAxis::FromStart(static_cast<uint16_t>(second_axis)),
                                         second_partitions, second_block, Padding::Zero)
                                  .with_shard_padding_multiple(random.inclusive<uint32_t>(1, 16));
    // The tile count must equal partitions times replicas or resolution fails. The largest
    // product, 8 * 8 * 3 = 192, fits 16 bits.
    const Layout layout{
        StorageOrder::Linear,
        TensorTiling{static_cast<uint16_t>(first_partitions * second_partitions * replicas),
                     replicas,
                     {first, second}},
        MemoryClass::Standard};
    const ResolvedLayout resolved =
        vyx::checks::require(layout.resolve(shape), "axis layout resolution");
    const std::vector<ResolvedShard> shards = resolved.shard_extents();

    std::vector<uint64_t> counts;
    // Physical counts, because the totals compared below include padding.
    for (const ResolvedShard& shard : shards)
      counts.push_back(element_count(shard.extents, true));
    uint64_t sum = 0;
    for (const uint64_t count : counts)
      VYX_ASSERT(!__builtin_add_overflow(sum, count, &sum), "element count sum overflows");

    // Axis ownership gives one shard per tile, in tile order, so counts[i] belongs to tile i in
    // the loop below.
    ASSERT_EQ(shards.size(), resolved.tile_count()) << fmt::format("case {}", case_index);
    // Replicas count separately. Size 10 padded to 12 and split in two by blocks of 4 gives widths
    // 8 and 4; beside an unsplit dimension of 3, tiles hold 24 and 12, and two replicas total 72.
    ASSERT_EQ(sum, resolved.total_elements()) << fmt::format("case {}", case_index);
    ASSERT_EQ(*std::max_element(counts.begin(), counts.end()), resolved.maximum_tile_elements())
        << fmt::format("case {}", case_index);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ASSERT_EQ(resolved.tile_elements(static_cast<uint16_t>(i)), std::optional(counts[i]))
          << fmt::format("case {}", case_index);
    }

    for (const std::size_t axis : {first_axis, second_axis}) {
      // The set merges the equal intervals of replicas and of tiles that differ only on the other
      // axis, and sorts by start for the walk below.
      std::set<std::pair<uint32_t, uint32_t>> intervals;
      for (const ResolvedShard& shard : shards) {
        for (const ShardExtent& extent : shard.extents) {
          // Empty parts would break the chain: size 3 padded to one block of 8 over two parts
          // leaves the second at (8, 8), while the cursor stands at 3.
          if (extent.axis == axis && extent.start < extent.logical_end)
            intervals.emplace(extent.start, extent.logical_end);
        }
      }
      uint32_t cursor = 0;
      for (const auto& [start, end] : intervals) {
        // A start past the cursor is a gap, and one before it an overlap.
        ASSERT_EQ(start, cursor) << fmt::format("case {}, axis {}", case_index, axis);
        cursor = end;
      }
      // The chain must end at the unpadded size: (0, 8) and (8, 10) cover a dimension of 10.
      ASSERT_EQ(cursor, shape[axis]) << fmt::format("case {}, axis {}", case_index, axis);
    }
  }
}

}  // namespace vyx::codegen::layout::tests
