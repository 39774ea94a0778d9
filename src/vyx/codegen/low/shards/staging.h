#pragma once

// Staging shards and shared padding: the staging buffers of conversions are ordinary shards
// created through the shard table (push_conversion_staging, push_transfer_staging,
// push_packed_buffer and shard_has_padding, declared in shard_table.h and defined here), and the
// intersection of two regions that keeps the padding both sides store after the same logical
// end.

#include <optional>
#include <span>

#include "vyx/codegen/layout.h"

namespace vyx::codegen::low {

// The common region of two extent lists, position by position (the axes are not compared, the
// result takes the left ones): the larger start to the smaller logical end, followed by the
// padding both sides store when both end their logical range there (the smaller of the two),
// else none. Only the logical ranges decide whether there is an intersection, so padding never
// makes neighbouring partitions overlap. None when the lists differ in length or some position
// does not overlap (ranges that only touch do not).
[[nodiscard]] std::optional<TensorRegion> intersect_extents_with_shared_padding(
    std::span<const ShardExtent> left, std::span<const ShardExtent> right);

}  // namespace vyx::codegen::low
