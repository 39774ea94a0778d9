#pragma once

// Unpacking matrix-unit storage to row-major: a deferred view whose source shards hold the
// matrix unit's output or transposed-left order, and that cannot be exchanged to its consumer
// as micro-panels, is read from row-major copies of those shards instead.
// `LoweringState::unpack_mpu_to_row_major` (declared in state.h, defined in unpack.cc) makes the
// copies; this header holds the rule of which shards it can unpack.

#include "vyx/codegen/low/program.h"

namespace vyx::codegen::low {

// Whether the rearrangement kernel can turn the shard into row-major order: an F16 shard of
// three extents in the matrix unit's output order with a stored column width (third extent) a
// multiple of 16, or in its transposed-left order with a stored row width (second extent) a
// multiple of 16. An extent that ends physically before it starts is a broken invariant.
[[nodiscard]] bool unpacks_to_row_major(const LowShard& shard);

}  // namespace vyx::codegen::low
