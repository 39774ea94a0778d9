#pragma once

// One tile's piece of a tensor's storage (a shard), where its contents come from, and the
// rectangular views into it. The tile-level program lists its shards and views; storage maps
// their elements to bytes. Both build on these declarations, which sit below the two so that
// storage need not include the program. They keep the tile-level program's namespace, where
// every user names them.

#include <compare>
#include <cstdint>
#include <utility>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/id.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::low {

// A shard's identity: its position in the program's shard list.
using LowShardId = Id<"LowShardId">;

using mid::MidValueId;

namespace shard_definition {
// The canonical storage of a planned value.
struct Value {
  MidValueId value;
  friend bool operator==(const Value&, const Value&) = default;
};
// A buffer that receives data from an exchange phase.
struct ExchangeStaging {
  friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
};
// Filled by copying the named shard.
struct LocalCopy {
  LowShardId source;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};
// A scratch or staging buffer that no planned value owns.
struct Staging {
  friend bool operator==(const Staging&, const Staging&) = default;
};
// Shares the storage of the named shard.
struct Alias {
  LowShardId target;
  friend bool operator==(const Alias&, const Alias&) = default;
};
// Shares the storage of the named shard and is written through it (a loop-carried value
// updated in place).
struct WritableAlias {
  LowShardId target;
  friend bool operator==(const WritableAlias&, const WritableAlias&) = default;
};
// Holds no data: the result of a conversion whose consumer reads straight from its source.
struct Unmaterialized {
  friend bool operator==(const Unmaterialized&, const Unmaterialized&) = default;
};
}  // namespace shard_definition

// Where a shard's contents come from.
struct ShardDefinition
    : Variant<shard_definition::Value, shard_definition::ExchangeStaging,
              shard_definition::LocalCopy, shard_definition::Staging, shard_definition::Alias,
              shard_definition::WritableAlias, shard_definition::Unmaterialized> {
  using Value = shard_definition::Value;
  using ExchangeStaging = shard_definition::ExchangeStaging;
  using LocalCopy = shard_definition::LocalCopy;
  using Staging = shard_definition::Staging;
  using Alias = shard_definition::Alias;
  using WritableAlias = shard_definition::WritableAlias;
  using Unmaterialized = shard_definition::Unmaterialized;
  using Variant::Variant;
  ShardDefinition() = default;
};

// "Value(MidValueId(3))", "Staging", "Alias(LowShardId(2))".
void debug_write(DebugOut& out, const ShardDefinition& definition);

// One tile's piece of a tensor's storage. `tensor_type` is the whole tensor's type (its layout
// gives the storage order, its precision the element width); `extents` bound the stored piece
// in whole-tensor coordinates, the elements from `logical_end` to `physical_end` being padding.
struct LowShard {
  LowShardId id;
  uint16_t tile = 0;
  TensorType tensor_type;
  TensorRegion extents;
  // A shard built without saying otherwise is scratch storage that no value owns: the one
  // definition that claims nothing about its contents.
  ShardDefinition definition = ShardDefinition::Staging{};
  // What placement must honour: alignment, the tail kernels may read past the end, and the
  // memory element.
  AllocationRequirements allocation = {};

  friend bool operator==(const LowShard&, const LowShard&) = default;
};

void debug_write(DebugOut& out, const LowShard& shard);

// A rectangular part of one shard, in the same whole-tensor coordinates as the shard's extents;
// its `physical_end` may pass its `logical_end` to take the shard's padding in. Views order by
// shard, then extent by extent (a prefix first), so maps keyed by views group them by shard.
struct ShardView {
  LowShardId shard;
  TensorRegion extents;

  friend bool operator==(const ShardView&, const ShardView&) = default;
  friend auto operator<=>(const ShardView&, const ShardView&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ShardView& view) {
    return H::combine(std::move(h), view.shard, view.extents);
  }
};

inline void debug_write(DebugOut& out, const ShardView& view) {
  DebugRecord(out, "ShardView").field("shard", view.shard).field("extents", view.extents);
}

}  // namespace vyx::codegen::low
