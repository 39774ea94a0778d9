/*
 * Tells the two kinds of deferred value apart when printing them, and serves region queries from a
 * per-value overlap index that is rebuilt only when the source list differs.
 */
#include "vyx/codegen/low/deferred/deferred_values.h"

#include <algorithm>

namespace vyx::codegen::low {

void debug_write(DebugOut& out, const DeferredValue& value) {
  if (const auto* conversion = value.get_if<DeferredValue::Conversion>()) {
    DebugTuple(out, "Conversion").item(conversion->source);
  } else {
    const auto& view = *value.get_if<DeferredValue::View>();
    DebugTuple(out, "View").item(view.transform).item(view.sources);
  }
}

const ShardOverlapIndex& DeferredValues::region_sources_index(
    const ShardTable& shards, MidValueId value, std::span<const LowShardId> sources) const {
  const auto kept = region_sources_indexes.find(value);
  if (kept != region_sources_indexes.end() && std::ranges::equal(kept->second.listed(), sources))
    return kept->second;
  // A stale entry is overwritten in place, so a reference returned earlier for this value then
  // sees the new index.
  return region_sources_indexes
      .insert_or_assign(value, ShardOverlapIndex::build(shards.list, sources))
      .first->second;
}

}  // namespace vyx::codegen::low
