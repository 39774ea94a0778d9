#pragma once

// The two attention blockings, called by the driver by the plan's blocking. The flash lowering
// walks the keys in blocks of 64 rows, each block brought to every task by one phase; the
// materialized lowering brings every key row, computes one softmax, then brings every value
// row. Defined in blockings.cc.

#include <map>
#include <span>
#include <vector>
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/attention/prepare.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low {

// Lowers an attention operator of Flash blocking: per key block of 64 rows, one phase (in
// logical order) that brings the block to the tasks that do not hold it, then per task its
// scores, softmax, weighted values and merge, the merge marking the first and the last
// block. InvalidOperatorPlan, before anything is pushed, for Materialized blocking, key
// blocks other than 64 rows, no query rows or no requirement of the query; then for a block
// whose key or value shard is missing or a view that does not fit; the errors of the steps.
[[nodiscard]] LowResult<void> lower_blocked_attention(ShardTable& shards, WorkRecorder& work,
                                                      const DeferredValues& deferred,
                                                      vyx::target::HardwareTarget hardware,
                                                      const mid::MidOperation& operation,
                                                      const AttentionPlan& plan,
                                                      const OperatorRequirements& requirements,
                                                      std::span<TileWorkList> tiles);
// Lowers an attention operator of Materialized blocking: the key phase, per task its scores
// and one softmax over every key, the value phase, then per task its weighted values and one
// merge that starts and completes the output. InvalidOperatorPlan, before anything is pushed,
// for Flash blocking, no query rows, padded key rows 0 or not a multiple of 64, or no
// requirement of the query; then for a view that does not fit; the errors of the steps.
[[nodiscard]] LowResult<void> lower_materialized_attention(ShardTable& shards, WorkRecorder& work,
                                                           const DeferredValues& deferred,
                                                           vyx::target::HardwareTarget hardware,
                                                           const mid::MidOperation& operation,
                                                           const AttentionPlan& plan,
                                                           const OperatorRequirements& requirements,
                                                           std::span<TileWorkList> tiles);
// Fills every task's key (or value) staging buffer with all its head's rows: from the
// prepared panels when the input was gathered, else from each source shard of the head at its
// own rows; same-tile pieces by local copies, the rest in one phase in storage order with
// `provenance`. InvalidOperatorPlan for a piece that does not fit; the errors of the copies.
[[nodiscard]] LowResult<void> append_materialized_attention_input(
    const ShardTable& shards, WorkRecorder& work, AttentionOperand operand,
    std::span<const LowShardId> sources, std::span<const PreparedAttentionBlock> prepared,
    std::span<const AttentionTask> tasks, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
