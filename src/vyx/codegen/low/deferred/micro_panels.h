#pragma once

// F16 micro-panel mappings: a deferred conversion exchanged in storage order sends each source
// view's bytes to its destination view without reordering elements. For two F16 orders that
// store matrices as 16-element micro-panels that is sound only when every piece lies inside one
// panel on both sides and covers whole words. `split_mapping_at_panel_boundaries` cuts one
// mapping at the panel boundaries of both shards, carrying the padding rows of a partial last
// panel along so the pieces stay word aligned; `f16_micro_panel_mappings` (defined in
// micro_panels.cc) cuts a list and checks every piece.

#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// The pieces of the mapping `source` -> `destination`, row ranges outermost, column ranges
// innermost: on its last two axes (rows, columns) each side holds a range inside one 16-element
// panel of its own shard (counted from the shard's start), the cut falling at the earlier of
// the two sides' boundaries; the other axes are the views' own. When both views end at their
// tensor's last row, their rows are first extended into the padding both shards store, up to
// the end of the partial panel on either side, so the piece there covers whole panels; a piece
// wholly in that padding has no logical element. InvalidOperatorPlan when a view has fewer than
// two extents or another number than its shard, holds more than one element on the leading
// axes, starts before its shard on the row or column axis, or when the two views' row or
// column widths differ, logically or physically.
[[nodiscard]] LowResult<std::vector<ViewMapping>> split_mapping_at_panel_boundaries(
    const LowShard& source_shard, ShardView source, const LowShard& destination_shard,
    ShardView destination);

// The mappings cut into micro-panel pieces (`split_mapping_at_panel_boundaries`, with the
// shards the views name), in order; none, silently, when some piece is not word exchangeable
// in storage order (a span that is not word aligned, or unequal byte totals on the two
// sides). The splitter's errors; Storage when a piece's spans cannot be listed.
[[nodiscard]] LowResult<std::optional<std::vector<ViewMapping>>> f16_micro_panel_mappings(
    const ShardTable& shards, const WorkRecorder& work, std::vector<ViewMapping> mappings);

}  // namespace vyx::codegen::low
