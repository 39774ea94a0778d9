#pragma once

// Attention tasks and buffers. An attention operator is lowered as one task per result shard;
// each task gets its buffers on its own tile, as new single-tile F16 shards of the shard table,
// and a deferred query is gathered into the tasks' query buffers before any attention kernel
// runs. Defined in tasks.cc; the entries serve the attention steps only.

#include <map>
#include <span>
#include <vector>
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low {

// A [logical rows, logical columns] F16 staging buffer on the tile in `order`, storing
// physical rows × physical columns (the rest being padding).
[[nodiscard]] LowResult<LowShardId> push_matrix_buffer(
    ShardTable& shards, uint16_t tile, uint32_t logical_rows, uint32_t physical_rows,
    uint32_t logical_columns, uint32_t physical_columns, StorageOrder order);
// A [rows, columns] staging buffer without padding on the tile, in the given precision, order
// and memory class.
[[nodiscard]] LowResult<LowShardId> push_attention_scratch(ShardTable& shards, uint16_t tile,
                                                           uint32_t rows, uint32_t columns,
                                                           Precision precision, StorageOrder order,
                                                           MemoryClass memory_class);
// One task per canonical shard of `result`, in canonical order, each with its buffers pushed
// task by task (query buffer of a deferred query, its receive buffer, scratch, key staging,
// weights, value staging). A task reads the query's shard on its tile, which must hold the
// task's head and rows exactly, unless the query is deferred. Every result shard is checked
// before anything is pushed: InvalidOperatorPlan for staging rows past 16 bits or stored
// below their logical rows, a result shard without three extents or holding other than one
// head, a shard type without dimensions, a task of no rows or more than the shape's query
// block rows, a query or value dimension wider than its padding, or a query shard that is
// not written, does not line up with the result shard or does not store the padded query
// columns. The errors of `value_shards` and
// `local_shard`; IdOverflow when ids run out; Storage when a buffer's size cannot be
// computed; the errors of the deferred-query queries. Shards pushed before an error stay.
[[nodiscard]] LowResult<std::vector<AttentionTask>> build_attention_tasks(
    ShardTable& shards, const WorkRecorder& work, const DeferredValues& deferred,
    vyx::target::HardwareTarget hardware, MidValueId query, MidValueId result,
    const AttentionBufferShape& shape);
// Gathers a deferred query into the tasks' query buffers (nothing for a query that is not
// deferred): zero fills of padded query buffers the gather writes directly, the same-tile
// copies, one exchange phase (in storage order when every task's buffer takes the query's
// micro-panels directly, else in logical order, pieces that are not whole words packed first
// and put in place after it: `PartWordRoute`), then one rearrangement per task from its
// receive buffer into its query buffer. Every piece of work carries `provenance`, the
// rearrangements with reason OperatorKernel. The errors of the gathers and appends.
[[nodiscard]] LowResult<void> materialize_attention_queries(ShardTable& shards, WorkRecorder& work,
                                                            const DeferredValues& deferred,
                                                            MidValueId query,
                                                            std::span<const AttentionTask> tasks,
                                                            const WorkProvenance& provenance,
                                                            std::span<TileWorkList> tiles);
// Appends a Rearrange run on the tile that reads the whole of `source` and writes the whole
// of `destination`, each in its own layout. The errors of the kernel and its append.
[[nodiscard]] LowResult<void> append_attention_rearrange(
    const ShardTable& shards, WorkRecorder& work, std::span<TileWorkList> tiles, uint16_t tile,
    LowShardId source, LowShardId destination, WorkProvenance provenance);

}  // namespace vyx::codegen::low
