/*
 * Answers span queries through the recorder's memo, appends repeat runs, and derives the
 * provenance that lowered work carries. Both span queries pass `shards.list` to `span_memo`, which
 * is mutable, so they can stay const while it fills. A repeat run is stored in `repeat_runs`, and
 * the tile's work item refers to it by id.
 */
#include "vyx/codegen/low/work/work_recorder.h"

#include <utility>

#include "vyx/support/assert.h"

namespace vyx::codegen::low {

LowResult<void> WorkRecorder::collect_span_copies(const ShardTable& shards, SpanOrder order,
                                                  const ShardView& source,
                                                  const ShardView& destination, uint16_t tile,
                                                  std::vector<PendingLocalCopy>& copies) const {
  return span_memo.append_copies(shards.list, order, source, destination, tile, copies);
}

StorageResult<std::span<const ByteSpan>> WorkRecorder::view_spans(const ShardTable& shards,
                                                                  SpanOrder order,
                                                                  const ShardView& view) const {
  return span_memo.spans(shards.list, order, view);
}

LowResult<void> WorkRecorder::append_repeat(std::span<TileWorkList> tiles, uint16_t tile,
                                            RepeatRun repeat) {
  VYX_ASSERT(tile < tiles.size(), "repeat run on a tile outside the region's work lists");
  // The id is made from the size before the push, which is the index the run will get: 2 when two
  // runs are stored. A failure here leaves both lists unchanged.
  const auto id = next_id<RepeatRunId>(repeat_runs.size());
  if (!id)
    return std::unexpected(id.error());
  repeat_runs.push_back(std::move(repeat));
  tiles[tile].work.push_back(TileWork::Repeat(*id));
  return {};
}

WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  WorkReason reason = WorkReason::OperatorKernel{};
  if (operation.kind.is<mid::MidOperationKind::Convert>())
    reason = WorkReason::LayoutRearrangement{};
  else if (operation.kind.is<mid::MidOperationKind::Repeat>())
    reason = WorkReason::Repeat{};
  std::optional<MidValueId> value;
  // `front()` on an empty list is undefined, so the value stays unset without results.
  if (!operation.results.empty())
    value = operation.results.front();
  return WorkProvenance{operation.source, value, reason};
}

WorkProvenance operation_provenance(const mid::MidOperation& operation, WorkReason reason) {
  // Source and value come from the overload above; only the reason is replaced.
  WorkProvenance provenance = operation_provenance(operation);
  provenance.reason = std::move(reason);
  return provenance;
}

}  // namespace vyx::codegen::low
