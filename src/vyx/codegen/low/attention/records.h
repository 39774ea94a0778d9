#pragma once

// The records that attention lowering shares between its steps. An attention operator reads a
// query (heads × query rows × query dimension), a key (heads × key rows × query dimension) and
// a value (heads × key rows × value dimension) and writes a result (heads × query rows × value
// dimension); every one of them is read as head, row and column at extent positions 0, 1 and 2
// of its shards. The operator is lowered as one task per result shard, which computes one head
// for a run of query rows on the tile of that shard, in buffers of its own on that tile. The
// lowering steps that build and consume these records are declared in tasks.h, prepare.h and
// blockings.h.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::low {

// The dimensions of the buffers every task of one attention operator gets.
struct AttentionBufferShape {
  // The most query rows one task may hold: the plan's query rows.
  uint32_t query_block_rows = 0;
  // The key rows of one key block gathered into panels ahead of the tasks.
  uint32_t panel_rows = 0;
  // The logical and the stored rows of the key and value staging buffers.
  uint32_t logical_staging_rows = 0;
  uint32_t physical_staging_rows = 0;
  // The columns of the scratch buffer, which holds the scores of one key block and then the
  // weighted values.
  uint32_t scratch_columns = 0;
  // The columns of the weights buffer: the key columns of one block, then the softmax state.
  uint32_t state_columns = 0;
  // The stored columns of buffers of query-dimension and of value-dimension width.
  uint32_t padded_query_dimension = 0;
  uint32_t padded_value_dimension = 0;
  // Whether the weights may live in the key staging buffer's storage: the keys are consumed
  // before the weights are written, which holds when all keys arrive at once.
  bool reuse_key_staging_for_state = false;

  // The buffers a plan calls for; `key_rows` is the key's row count, which a materialized plan
  // stages whole. Key columns plus the state columns past 32 bits are a broken invariant.
  [[nodiscard]] static AttentionBufferShape from_plan(const AttentionPlan& plan, uint32_t key_rows);

  friend bool operator==(const AttentionBufferShape&, const AttentionBufferShape&) = default;
};

// One unit of attention work: one head for a run of query rows, on the tile of the result
// shard it writes. Every buffer it names lies on that tile.
struct AttentionTask {
  uint16_t tile = 0;
  // The head (the result shard's start at position 0).
  uint32_t head = 0;
  // The first query row and the query rows the result shard stores.
  uint32_t query_row_start = 0;
  uint32_t query_rows = 0;
  // The column counts of the query and of the result value.
  uint32_t query_dimension = 0;
  uint32_t value_dimension = 0;
  // The query the kernels read: the query's own shard, or a buffer of the task when the query
  // is deferred.
  LowShardId query;
  // A row-major buffer that receives a deferred query before it is rearranged into `query`;
  // absent when the query can be exchanged straight into `query`.
  std::optional<LowShardId> query_receive;
  // The result shard.
  LowShardId output;
  // Working buffers: scores and weighted values, softmax weights with their state, and the key
  // and value rows staged for the products.
  LowShardId scratch;
  LowShardId weights;
  LowShardId key_staging;
  LowShardId value_staging;

  friend bool operator==(const AttentionTask&, const AttentionTask&) = default;
};

// One 16-column panel of one head in one key block, gathered ahead of the tasks on one of
// them (the owner) and sent from there to the staging buffers of every task of the head.
struct PreparedDistributedPanel {
  // The panel index; its first column is 16 × panel.
  uint32_t panel = 0;
  // A row-major buffer that the gather fills and a rearrangement packs into `packed`; absent
  // when the gather fills `packed` directly.
  std::optional<LowShardId> row_major;
  // The panel in the staging buffers' order, on the owner tile.
  LowShardId packed;
  uint16_t tile = 0;
  // The staging buffers (one per task of the head) that receive the panel.
  std::vector<LowShardId> destinations;

  friend bool operator==(const PreparedDistributedPanel&,
                         const PreparedDistributedPanel&) = default;
};

// One key block of a deferred key and value, gathered into panels before any attention kernel.
struct PreparedAttentionBlock {
  uint32_t row_start = 0;
  // The key rows of the block that exist: at most the panel rows, fewer in the last block.
  uint32_t valid_rows = 0;
  std::vector<PreparedDistributedPanel> key_panels;
  std::vector<PreparedDistributedPanel> value_panels;

  friend bool operator==(const PreparedAttentionBlock&, const PreparedAttentionBlock&) = default;
};

// What preparing an attention operator hands to the flash or materialized lowering.
struct AttentionLowering {
  // The key's and the value's canonical shards, in canonical order.
  std::vector<LowShardId> key_shards;
  std::vector<LowShardId> value_shards;
  // The key's row count.
  uint32_t key_rows = 0;
  // One per result shard, in the result's canonical order.
  std::vector<AttentionTask> tasks;
  // One per key block when the key and value were gathered into panels, else empty.
  std::vector<PreparedAttentionBlock> prepared;
  // For the phases that bring the inputs (reason OperatorInputs, the key as value) and for the
  // kernels (reason OperatorKernel, the result as value).
  WorkProvenance exchange_provenance;
  WorkProvenance kernel_provenance;

  friend bool operator==(const AttentionLowering&, const AttentionLowering&) = default;
};

// The key or the value side, where one routine serves both.
enum class AttentionOperand : uint8_t { Key, Value };

// The staging buffers of each head's tasks, in task order, by head.
using AttentionStagingByHead = std::map<uint32_t, std::vector<LowShardId>>;

// The logical region of one head of an attention value: `rows` rows from `row_start` and
// `columns` columns from `column_start`. IdOverflow when it cannot be formed; an end past 32
// bits is a broken invariant.
[[nodiscard]] LowResult<TensorRegion> attention_head_region(uint32_t head, uint32_t row_start,
                                                            uint32_t rows, uint32_t column_start,
                                                            uint32_t columns);

}  // namespace vyx::codegen::low
