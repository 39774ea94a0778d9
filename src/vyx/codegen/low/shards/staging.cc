/*
 * Creates staging shards and intersects regions without losing padding that both sides share. Each
 * push fills in a LowShard and ends in `push_shard`, whose id or error it returns. Conversion
 * staging mirrors the region of an existing shard, while transfer staging turns a byte count into
 * elements and goes through the packed buffer push, which checks the tile for both.
 */
#include "vyx/codegen/low/shards/staging.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Conversion staging holds the F16 row-major data that the conversion's final rearrangement
// reads: aligned to its 2-byte elements.
constexpr uint32_t kConversionStagingAlignment = 2;

// The padding an extent stores after its logical end.
uint32_t stored_padding(const ShardExtent& extent) {
  // A reversed extent, such as logical end 8 and physical end 6, counts as no padding; the
  // unsigned difference would otherwise wrap.
  return extent.physical_end > extent.logical_end ? extent.physical_end - extent.logical_end : 0;
}

// A row-major layout on one tile: staging buffers are private to the tile that uses them.
Layout single_tile_row_major() {
  return Layout::row_major(TensorTiling::replicated(1));
}

}  // namespace

LowResult<LowShardId> ShardTable::push_conversion_staging(LowShardId destination) {
  const LowShard& target = shard(destination);
  LowShard staging;
  staging.tile = target.tile;
  staging.tensor_type = TensorType(target.tensor_type.shape, target.tensor_type.format.precision,
                                   single_tile_row_major());
  // Keeps the position in the tensor and drops the padding: {0, 16, 30, 32} becomes {0, 16, 30,
  // 30}.
  staging.extents = target.extents.logical();
  staging.definition = ShardDefinition::Staging{};
  staging.allocation =
      AllocationRequirements{kConversionStagingAlignment, 0, MemoryElementRequirement::Any};
  return push_shard(std::move(staging));
}

// Rounds up to whole elements: 7 bytes take 4 F16 or 2 F32 elements. Dividing in 64 bits leaves
// room for the rounding near the 32-bit limit.
LowResult<LowShardId> ShardTable::push_transfer_staging(uint16_t tile, Precision precision,
                                                        uint32_t bytes,
                                                        ShardDefinition definition) {
  // At most `bytes` elements, so the count fits where the bytes do.
  const auto elements = static_cast<uint32_t>(div_ceil<uint64_t>(bytes, precision.bytes()));
  return push_packed_buffer(tile, elements, precision, std::move(definition));
}

LowResult<LowShardId> ShardTable::push_packed_buffer(uint16_t tile, uint32_t elements,
                                                     Precision precision,
                                                     ShardDefinition definition) {
  VYX_ASSERT(tile < tile_count, "staging buffer on a tile outside the schedule");
  LowShard staging;
  staging.tile = tile;
  staging.tensor_type = TensorType({elements}, precision, single_tile_row_major());
  // One axis, with logical and physical end equal, so the buffer has no padding; zero elements
  // give an empty extent.
  staging.extents = TensorRegion{ShardExtent{0, 0, elements, elements}};
  staging.definition = std::move(definition);
  staging.allocation = AllocationRequirements{};
  return push_shard(std::move(staging));
}

bool ShardTable::shard_has_padding(LowShardId id) const {
  return std::ranges::any_of(shard(id).extents, [](const ShardExtent& extent) {
    return extent.logical_end < extent.physical_end;
  });
}

std::optional<TensorRegion> intersect_extents_with_shared_padding(
    std::span<const ShardExtent> left, std::span<const ShardExtent> right) {
  // The loop indexes `right` by the positions of `left`, so it relies on lists of different length
  // having ended here.
  auto common = intersect_extents(left, right);
  if (!common)
    return std::nullopt;
  for (std::size_t i = 0; i < left.size(); ++i) {
    ShardExtent& extent = common->extents[i];
    if (extent.logical_end != left[i].logical_end || extent.logical_end != right[i].logical_end)
      continue;
    // For {0, 8, 13, 16} and {0, 8, 13, 14} the paddings are 3 and 1, so the common extent ends at
    // 14. The sum never exceeds the larger end of either input extent, so it fits 32 bits.
    const uint32_t padding = std::min(stored_padding(left[i]), stored_padding(right[i]));
    const auto physical_end = checked_add(extent.logical_end, padding);
    VYX_ASSERT(physical_end.has_value(), "shared padding ends past 32 bits");
    extent.physical_end = *physical_end;
  }
  return common;
}

}  // namespace vyx::codegen::low
