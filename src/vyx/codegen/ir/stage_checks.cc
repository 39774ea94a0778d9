// Randomized check of binding stage views to the shards of uneven row, linear and replicated
// layouts.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/layout.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid::stage::tests {

// The F16 value with id 0 that the check binds views of.
MidValue value(std::array<uint32_t, 2> shape, Layout layout) {
  // The id indexes both the value table and the resolved shard lists, so index 0 matches only a
  // value placed first in its table.
  const MidValueId id = MidValueId::from_index(0);
  return MidValue{
      .id = id,
      .tensor_type =
          TensorType(TensorShape({shape[0], shape[1]}), Precision::F16, std::move(layout)),
      .origin = std::nullopt,
      .allocation = AllocationRequirements{},
      .allocation_root = id,
      .storage_group = id,
      .tile_offset = 0,
  };
}

namespace {

// The shard expression is a constant without terms, so it evaluates even with no axis bound;
// without slices the view takes the shard whole.
StageView shard_view(const MidValue& value, uint32_t shard) {
  return StageView{.value = value.id, .shard = GridExpr::affine(shard), .slices = {}};
}

StageView sliced_view(const MidValue& value, uint32_t shard, uint16_t axis, uint32_t offset,
                      uint32_t extent) {
  StageView view = shard_view(value, shard);
  // Both extents are equal because a slice may not be physically shorter than it is logically.
  view.slices.push_back(StageSlice{.axis = axis,
                                   .offset = GridExpr::affine(offset),
                                   .logical_extent = extent,
                                   .physical_extent = extent});
  return view;
}

// Binds every shard whole, with a random slice of its last axis and with a slice one element
// past its logical end; then checks that linear ownership cuts the tensor into row segments.
void check_layout(Rng& random, uint16_t tiles, uint32_t rows, uint32_t columns,
                  const Layout& layout) {
  const MidValue sliced = value({rows, columns}, layout);
  const std::vector<MidValue> values{sliced};
  const std::optional<StageShards> resolved = resolve_stage_shards(values);
  ASSERT_TRUE(resolved.has_value());
  // Resolving the layout a second time, directly, gives expected shards that do not come from the
  // lists `bind_view` reads.
  const auto resolution = layout.resolve(sliced.tensor_type.shape);
  ASSERT_TRUE(resolution.has_value());
  const std::vector<ResolvedShard> shards = resolution->shard_extents();
  // Stays empty, since every expression in these views is constant.
  const Coordinates coordinates;

  for (std::size_t i = 0; i < shards.size(); ++i) {
    const ResolvedShard& shard = shards[i];
    const auto index = static_cast<uint32_t>(i);
    const std::optional<BoundStageView> whole =
        bind_view(shard_view(sliced, index), values, *resolved, coordinates, tiles);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->owner, i);
    ASSERT_EQ(whole->logical_tile, shard.tile);
    ASSERT_EQ(whole->region, shard.extents);

    const ShardExtent last = shard.extents.extents.back();
    const uint32_t width = last.logical_end - last.start;
    // The offset stays below `width`, which leaves room for at least one element. With width 5 and
    // offset 3 the extent is 1 or 2, so the slice ends at the shard's logical end at the latest.
    const uint32_t offset = random.half_open<uint32_t>(0, width);
    const uint32_t extent = random.inclusive<uint32_t>(1, width - offset);
    const std::optional<BoundStageView> part =
        bind_view(sliced_view(sliced, index, last.axis, offset, extent), values, *resolved,
                  coordinates, tiles);
    ASSERT_TRUE(part.has_value());
    // Slice offsets count from the shard's start while region bounds are tensor positions: a shard
    // starting at 10, sliced at offset 3 for 2 elements, binds to 13..15.
    ASSERT_EQ(part->region.extents.back().start, last.start + offset);
    ASSERT_EQ(part->region.extents.back().logical_end, last.start + offset + extent);

    // Starting on the last logical element with extent 2 ends at `width` + 1, one element too far,
    // so binding must give none.
    ASSERT_FALSE(bind_view(sliced_view(sliced, index, last.axis, width - 1, 2), values, *resolved,
                           coordinates, tiles)
                     .has_value());
  }

  const std::optional<uint32_t> grain = layout.tiling.linear_grain();
  if (grain.has_value()) {
    // Counts start at zero on first access; a linear tiling has to give at least one tile several
    // separate shards.
    std::map<uint16_t, std::size_t> shards_per_tile;
    for (const ResolvedShard& shard : shards)
      ++shards_per_tile[shard.tile];
    ASSERT_TRUE(
        std::ranges::any_of(shards_per_tile, [](const auto& entry) { return entry.second > 1; }));
  }
  // An empty grain compares unequal to 1, so other tilings skip this. At grain 1 some shard must
  // cover only part of a row.
  if (grain == 1U) {
    ASSERT_TRUE(std::ranges::any_of(shards, [columns](const ResolvedShard& shard) {
      const ShardExtent& last = shard.extents.extents.back();
      return last.start > 0 || last.logical_end != columns;
    }));
  }
}

}  // namespace

// The seed is fixed, so every run draws the same cases. The layouts share one generator, so adding
// or reordering a draw changes all later cases.
VYX_CHECK(randomized_sparse_slices_bind_uneven_and_linear_shards) {
  Rng random(seed_from_word("sparse_v"));
  for (int c = 0; c < 128; ++c) {
    const uint16_t tiles = random.inclusive<uint16_t>(2, 8);
    uint32_t columns = random.inclusive<uint32_t>(5, 31);
    // With at least 2 tiles, adding 1 to a multiple leaves remainder 1: 8 columns on 4 tiles
    // become 9.
    if (columns % tiles == 0)
      columns += 1;
    // One row beyond a multiple of the tile count keeps the rows uneven too: 4 tiles times 2, plus
    // 1, gives 9.
    const uint32_t rows = uint32_t{tiles} * random.inclusive<uint32_t>(2, 5) + 1;

    const std::array<Layout, 4> layouts{
        Layout::row_sharded(tiles),
        Layout::logical_linear(tiles, columns),
        Layout::logical_linear(tiles, 1),
        Layout::row_major(TensorTiling::replicated(tiles)),
    };
    // A fatal assertion returns only from `check_layout`; the wrapper also ends the test there and
    // reports the case number.
    for (const Layout& layout : layouts)
      ASSERT_NO_FATAL_FAILURE(check_layout(random, tiles, rows, columns, layout)) << "case " << c;
  }
}

}  // namespace vyx::codegen::mid::stage::tests
