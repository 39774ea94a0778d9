#pragma once

// Unpacking matrix-unit storage to row-major: a deferred view whose source shards hold the
// matrix unit's output or transposed-left order, and that cannot be exchanged to its consumer
// as micro-panels, is read from row-major copies of those shards instead.
// `unpack_mpu_to_row_major` (defined in unpack.cc) makes the copies, adding them to the shard
// table and their rearrangements to the work recorder; this header also holds the rule of which
// shards it can unpack.

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// Whether the rearrangement kernel can turn the shard into row-major order: an F16 shard of
// three extents in the matrix unit's output order with a stored column width (third extent) a
// multiple of 16, or in its transposed-left order with a stored row width (second extent) a
// multiple of 16. An extent that ends physically before it starts is a broken invariant.
[[nodiscard]] bool unpacks_to_row_major(const LowShard& shard);

// Copies every canonical shard of `source`, on its own tile, into a row-major staging shard
// (same shape, precision and extents, padding included; alignment 4) with one `Rearrange`
// run each, in canonical order, and returns the staging shards in that order. Every shard is
// checked first: when one cannot be unpacked (`unpacks_to_row_major`), nothing is created, a
// DEBUG event names it and the result is none. UnknownValue when `source` has no shards;
// IdOverflow when ids run out; the errors of the rearrangement kernel and the kernel append
// (work created for earlier shards then stays).
[[nodiscard]] LowResult<std::optional<std::vector<LowShardId>>> unpack_mpu_to_row_major(
    ShardTable& shards, WorkRecorder& work, MidValueId source, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
