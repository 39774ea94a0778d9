#pragma once

// The deferred values of one tile-level lowering: a conversion whose result one operator reads
// slice by slice is not lowered where it stands; its result is recorded here, and the consumer
// fetches each region it needs straight from the conversion's source. The records are made by
// `defer_conversion` and read by the region queries (deferred/conversions.cc); this header also
// keeps the overlap indexes by which those queries find a region's sources.

#include <map>
#include <span>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_overlap.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::low {

namespace deferred_value {
// The value is a deferred conversion of `source`.
struct Conversion {
  MidValueId source;
  friend bool operator==(const Conversion&, const Conversion&) = default;
};
// The value is `transform` applied to the listed source shards.
struct View {
  conversion::DeferredTransform transform;
  std::vector<LowShardId> sources;
  friend bool operator==(const View&, const View&) = default;
};
}  // namespace deferred_value

// How a value whose conversion was deferred is read from its source.
struct DeferredValue : Variant<deferred_value::Conversion, deferred_value::View> {
  using Conversion = deferred_value::Conversion;
  using View = deferred_value::View;
  using Variant::Variant;
};

void debug_write(DebugOut& out, const DeferredValue& value);

// One piece of a region read from where it lives: the source view and the destination view it
// fills, both covering the same logical elements.
struct ViewMapping {
  ShardView source;
  ShardView destination;

  friend bool operator==(const ViewMapping&, const ViewMapping&) = default;
  friend auto operator<=>(const ViewMapping&, const ViewMapping&) = default;
};

inline void debug_write(DebugOut& out, const ViewMapping& mapping) {
  DebugRecord(out, "ViewMapping")
      .field("source", mapping.source)
      .field("destination", mapping.destination);
}

struct DeferredValues {
  // The values whose conversion was deferred.
  std::map<MidValueId, DeferredValue> values;

  // The overlap index of `sources`, shards of `shards` that a region of `value` is read from:
  // kept from an earlier call for the same value when that one indexed the same list, else
  // built (and kept). A lowering reads regions of one value for every tile, and building the
  // index costs about as much as comparing a region with every shard.
  [[nodiscard]] const ShardOverlapIndex& region_sources_index(
      const ShardTable& shards, MidValueId value, std::span<const LowShardId> sources) const;

 private:
  // The indexes `region_sources_index` keeps, by value. A cache that answers as the list it
  // was built from would, so it is filled from const queries.
  mutable std::map<MidValueId, ShardOverlapIndex> region_sources_indexes;
};

}  // namespace vyx::codegen::low
