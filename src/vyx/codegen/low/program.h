#pragma once

// The tile-level program: the per-tile pieces of storage (shards) and the views into them that
// kernels read and write and that copies and exchanges move.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vyx/codegen/layout.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/id.h"

namespace vyx::codegen::low {

// A shard's identity: its position in the program's shard list.
using LowShardId = Id<"LowShardId">;

// One tile's piece of a tensor's storage. `tensor_type` is the whole tensor's type (its layout
// gives the storage order, its precision the element width); `extents` bound the stored piece
// in whole-tensor coordinates, the elements from `logical_end` to `physical_end` being padding.
struct LowShard {
  LowShardId id;
  uint16_t tile = 0;
  TensorType tensor_type;
  TensorRegion extents;

  friend bool operator==(const LowShard&, const LowShard&) = default;
};

inline void debug_write(DebugOut& out, const LowShard& shard) {
  DebugRecord(out, "LowShard")
      .field("id", shard.id)
      .field("tile", shard.tile)
      .field("tensor_type", shard.tensor_type)
      .field("extents", shard.extents);
}

// A rectangular part of one shard, in the same whole-tensor coordinates as the shard's extents;
// its `physical_end` may pass its `logical_end` to take the shard's padding in.
struct ShardView {
  LowShardId shard;
  TensorRegion extents;

  friend bool operator==(const ShardView&, const ShardView&) = default;
  friend auto operator<=>(const ShardView&, const ShardView&) = default;
};

inline void debug_write(DebugOut& out, const ShardView& view) {
  DebugRecord(out, "ShardView").field("shard", view.shard).field("extents", view.extents);
}

}  // namespace vyx::codegen::low
