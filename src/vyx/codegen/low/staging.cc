/*
 * Gives LoweringState its staging shards and intersects two regions while keeping the padding they
 * share. Both pushes build a complete LowShard and return what `push_shard` gives, be it an id or
 * an error. One copies the region of a conversion's destination, the other lays out a flat buffer
 * big enough for a number of bytes.
 */
#include "vyx/codegen/low/staging.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vyx/codegen/low/state.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Conversion staging holds the F16 row-major data that the conversion's final rearrangement
// reads: aligned to its 2-byte elements.
constexpr uint32_t kConversionStagingAlignment = 2;

// The padding an extent stores after its logical end.
uint32_t stored_padding(const ShardExtent& extent) {
  // The comparison comes first because the ends are unsigned: a physical end before the logical
  // one gives 0 instead of a huge wrapped value.
  return extent.physical_end > extent.logical_end ? extent.physical_end - extent.logical_end : 0;
}

// A row-major layout on one tile: staging buffers are private to the tile that uses them.
Layout single_tile_row_major() {
  return Layout::row_major(TensorTiling::replicated(1));
}

}  // namespace

LowResult<LowShardId> LoweringState::push_conversion_staging(LowShardId destination) {
  const LowShard& target = shard(destination);
  LowShard staging;
  staging.tile = target.tile;
  staging.tensor_type = TensorType(target.tensor_type.shape, target.tensor_type.format.precision,
                                   single_tile_row_major());
  // The staging covers the same part of the tensor as the destination but stores no padding: {1,
  // 64, 100, 128} becomes {1, 64, 100, 100}.
  staging.extents = target.extents.logical();
  staging.definition = ShardDefinition::Staging{};
  staging.allocation =
      AllocationRequirements{kConversionStagingAlignment, 0, MemoryElementRequirement::Any};
  return push_shard(std::move(staging));
}

LowResult<LowShardId> LoweringState::push_transfer_staging(uint16_t tile, Precision precision,
                                                           uint32_t bytes,
                                                           ShardDefinition definition) {
  // Valid tiles run from 0 to `tile_count` - 1.
  VYX_ASSERT(tile < tile_count, "transfer staging on a tile outside the schedule");
  // At most `bytes` elements, so the count fits where the bytes do.
  const auto elements = static_cast<uint32_t>(div_ceil<uint64_t>(bytes, precision.bytes()));
  LowShard staging;
  staging.tile = tile;
  staging.tensor_type = TensorType({elements}, precision, single_tile_row_major());
  // A single axis filled from 0 without padding; 7 bytes of F32 give 2 elements and the extent {0,
  // 0, 2, 2}.
  staging.extents = TensorRegion{ShardExtent{0, 0, elements, elements}};
  staging.definition = std::move(definition);
  staging.allocation = AllocationRequirements{};
  return push_shard(std::move(staging));
}

// True as soon as one extent stores anything past its logical end; an empty region or a reversed
// extent gives false.
bool LoweringState::shard_has_padding(LowShardId id) const {
  return std::ranges::any_of(shard(id).extents, [](const ShardExtent& extent) {
    return extent.logical_end < extent.physical_end;
  });
}

std::optional<TensorRegion> intersect_extents_with_shared_padding(
    std::span<const ShardExtent> left, std::span<const ShardExtent> right) {
  // Must come before the loop, which indexes `right` by the positions of `left`.
  if (left.size() != right.size())
    return std::nullopt;
  TensorRegion common;
  common.extents.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Logical ranges alone decide here, so one position without overlap ends the whole
    // intersection.
    auto overlap = logical_overlap(left[i], right[i]);
    if (!overlap)
      return std::nullopt;
    const uint32_t end = overlap->logical_end;
    // If only one side ends here, the other still has data where the first has padding, so none is
    // kept: ends 13 and 20 give 13 with no padding.
    const bool shared_end = end == left[i].logical_end && end == right[i].logical_end;
    const uint32_t padding =
        shared_end ? std::min(stored_padding(left[i]), stored_padding(right[i])) : 0;
    const auto physical_end = checked_add(end, padding);
    VYX_ASSERT(physical_end.has_value(), "shared padding ends past 32 bits");
    // With 13 to 16 on one side and 13 to 14 on the other, the smaller padding, 1, makes this 14.
    overlap->physical_end = *physical_end;
    common.extents.push_back(*overlap);
  }
  return common;
}

}  // namespace vyx::codegen::low
