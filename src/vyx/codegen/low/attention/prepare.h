#pragma once

// Attention preparation. Both blockings start from one preparation: the operator is checked,
// its tasks get their buffers and their query, and a deferred key and value are gathered, once,
// into 16-column panels of each key block on tiles of the head's tasks. Defined in prepare.cc;
// the entries serve the attention steps only.

#include <map>
#include <span>
#include <vector>
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/attention/tasks.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low {

// Zero fills every task's key and value staging buffer that stores padding, once, before
// anything fills them: a phase in logical order writes only their logical elements, and no
// input reaches the stored rows past the key's, yet the products read the whole inner block,
// where a stale non-finite element would spoil the result even against zero weights.
[[nodiscard]] LowResult<void> zero_fill_padded_staging(const ShardTable& shards, WorkRecorder& work,
                                                       std::span<const AttentionTask> tasks,
                                                       const WorkProvenance& provenance,
                                                       std::span<TileWorkList> tiles);
// Checks the operator (three inputs, one result; the key's rows; for a key and value read in
// place, as many shards of each, written, each holding one head and the columns, and with flash
// blocking the 64 rows, of the staging buffers they stand in for; when either is deferred to a
// view, the other deferred to a view too or written), then builds the tasks, zero fills their
// padded staging buffers, gathers a deferred query and, when the key or the value is deferred to
// a view, the panels of both. A plain deferral (no view) is refused: nothing writes its shards
// and no panel gather reads it. InvalidOperatorPlan for a failed check or no task, before anything
// is pushed; ResultArity; the errors of the steps it calls.
[[nodiscard]] LowResult<AttentionLowering> prepare_attention(ShardTable& shards, WorkRecorder& work,
                                                             const DeferredValues& deferred,
                                                             vyx::target::HardwareTarget hardware,
                                                             const mid::MidOperation& operation,
                                                             const AttentionPlan& plan,
                                                             std::span<TileWorkList> tiles);
// Gathers a deferred key and value in blocks of the shape's panel rows: each block's panels,
// key side then value side, with the owner rotating over the head's tasks from block to block;
// then one phase for every block (logical-order gathers, then storage-order gathers), the
// copies out of the landing buffers of pieces that are not whole words (`PartWordRoute`), then
// the rearrangements of the panels gathered row-major. InvalidOperatorPlan for panel rows
// past 16 bits; the errors of the panel gathers and the appends.
[[nodiscard]] LowResult<std::vector<PreparedAttentionBlock>> prepare_attention_blocks(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
    vyx::target::HardwareTarget hardware, MidValueId key, MidValueId value,
    std::span<const AttentionTask> tasks, uint32_t key_rows, const AttentionBufferShape& shape,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles);
// The 16-column panels of one key block of `value`, head by head in ascending order, for every
// panel position of `physical_columns` that holds a logical column: each a packed buffer of 64
// stored rows in `order` on the tile of one of the head's staging buffers (position plus
// `owner_offset`, modulo their count), gathered directly (in storage order when it takes the
// source's micro-panels, else word by word, zero filled first when padded) or through a
// row-major buffer. Cross-tile pieces go to the gather map of their order (logical-order ones
// that are not whole words packed through `part_words`), same-tile pieces become local copies
// at once. InvalidOperatorPlan for no panel position or no valid row;
// IdOverflow for a region that cannot be formed; the errors of the gathers and appends.
[[nodiscard]] LowResult<std::vector<PreparedDistributedPanel>> prepare_distributed_attention_panels(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
    vyx::target::HardwareTarget hardware, MidValueId value,
    const AttentionStagingByHead& destinations, uint32_t block_start, uint32_t valid_rows,
    uint32_t logical_columns, uint32_t physical_columns, const StorageOrder& order,
    uint32_t owner_offset, std::map<ShardView, std::vector<ShardView>>& semantic_gathers,
    std::map<ShardView, std::vector<ShardView>>& physical_gathers, const PartWordRoute& part_words,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles);
// Sends every panel to its staging buffers, at rows `destination_row_start` on and the
// panel's columns: by local copies to a buffer on the panel's tile, else by an entry of
// `broadcasts`, whose phase the caller appends. InvalidOperatorPlan when the panel does not
// fit a buffer; the errors of the copies.
[[nodiscard]] LowResult<void> append_prepared_panel_broadcasts(
    const ShardTable& shards, WorkRecorder& work, std::span<const PreparedDistributedPanel> panels,
    uint32_t destination_row_start, std::map<ShardView, std::vector<ShardView>>& broadcasts,
    std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
