// Attention tasks and their buffers. Each result shard of an attention operator becomes one task
// on its tile: one head for the query rows the shard stores. The task's kernels read only
// buffers on that tile, so it gets its own: a query buffer when the query is deferred (with a
// row-major receive buffer when the query cannot be exchanged into it directly), a scratch
// buffer for scores and weighted values, a weights buffer for the softmax output and its state,
// and staging buffers into which the keys and values of each key block arrive.

#include "vyx/codegen/low/attention/tasks.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The softmax keeps its running state in this many columns after the key columns of a block.
constexpr uint32_t kSoftmaxStateColumns = 16;
// Values are staged in blocks of this many columns.
constexpr uint16_t kValueStagingColumnBlock = 16;

uint32_t key_columns_with_state(uint32_t key_columns) {
  const auto columns = checked_add(key_columns, kSoftmaxStateColumns);
  VYX_ASSERT(columns.has_value(), "attention weights wider than 32 bits");
  return *columns;
}

// A buffer private to one tile.
Layout single_tile_layout(StorageOrder order, MemoryClass memory_class) {
  return Layout{std::move(order), TensorTiling::replicated(1), memory_class};
}

// A staging matrix of the extents' logical sizes on the tile, which no value owns.
LowShard single_tile_matrix(uint16_t tile, Precision precision, Layout layout,
                            const ShardExtent& rows, const ShardExtent& columns) {
  LowShard buffer;
  buffer.tile = tile;
  buffer.tensor_type =
      TensorType({rows.logical_end, columns.logical_end}, precision, std::move(layout));
  buffer.extents = TensorRegion{rows, columns};
  buffer.definition = ShardDefinition::Staging{};
  buffer.allocation = AllocationRequirements{};
  return buffer;
}

// What one result shard's task reads and writes, all checked before any buffer is pushed.
struct TaskOutline {
  LowShardId output;
  uint16_t tile = 0;
  uint32_t head = 0;
  uint32_t row_start = 0;
  uint32_t rows = 0;
  uint32_t query_dimension = 0;
  uint32_t value_dimension = 0;
  // The query's shard on the tile, which the task reads unless the query is deferred.
  LowShardId query;
};

// The last dimension of the shard's type: the value's column count.
std::optional<uint32_t> column_count(const LowShard& shard) {
  const std::span<const uint32_t> dims = shard.tensor_type.shape.dims();
  if (dims.empty())
    return std::nullopt;
  return dims.back();
}

// Whether `query`, a shard of a query that is not deferred, holds exactly the head and query
// rows of the result shard `output`, and every column the score product reads. The query and
// the result are balanced onto tiles separately, so the query shard on the result's tile may
// belong to another head or row block, and a conversion deferred to this operator leaves its
// shards unwritten.
bool query_shard_serves_task(const LowShard& query, const LowShard& output,
                             uint32_t padded_query_dimension) {
  if (query.definition.is<ShardDefinition::Unmaterialized>() || query.extents.size() != 3)
    return false;
  for (std::size_t position = 0; position < 2; ++position) {
    const ShardExtent& have = query.extents[position];
    const ShardExtent& want = output.extents[position];
    if (have.start != want.start || have.physical_end != want.physical_end)
      return false;
  }
  const ShardExtent& columns = query.extents[2];
  return columns.start == 0 && columns.physical_end == padded_query_dimension;
}

// The staging buffers take the shape's rows on their 16-bit row blocks, and no buffer may store
// fewer rows than it holds.
bool staging_rows_fit(const AttentionBufferShape& shape) {
  return checked_narrow_u16(shape.physical_staging_rows).has_value() &&
         shape.logical_staging_rows <= shape.physical_staging_rows;
}

// The query region a task reads: its head, its rows and every query column.
LowResult<TensorRegion> task_query_region(const AttentionTask& task) {
  return attention_head_region(task.head, task.query_row_start, task.query_rows, 0,
                               task.query_dimension);
}

// The query shard that tells a task its query columns. A query in place must be the shard on the
// result's tile. A deferred query is gathered into a buffer of the task's own, and its value may
// be balanced onto other tiles than the result (another storage-group offset, fewer tiles), so
// any of its shards serves.
LowResult<LowShardId> task_query_shard(const ShardTable& shards, MidValueId query, bool deferred,
                                       uint16_t tile) {
  if (!deferred)
    return shards.local_shard(query, tile);
  const auto ids = shards.value_shards(query);
  if (!ids)
    return std::unexpected(ids.error());
  return ids->front();
}

// Checks one result shard and the query shard its task would read.
LowResult<TaskOutline> outline_task(const ShardTable& shards, MidValueId query, bool deferred,
                                    LowShardId output, const AttentionBufferShape& shape) {
  const LowShard& result = shards.shard(output);
  const TensorRegion& extents = result.extents;
  if (extents.size() != 3)
    return invalid_operator_plan();
  // A task computes a single head; a shard of several would keep the others unwritten.
  const auto heads = extents[0].physical_length();
  const auto rows = extents[1].physical_length();
  const auto value_dimension = column_count(result);
  if (heads != 1 || !rows || !value_dimension)
    return invalid_operator_plan();
  if (*rows == 0 || *rows > shape.query_block_rows)
    return invalid_operator_plan();

  const auto query_shard = task_query_shard(shards, query, deferred, result.tile);
  if (!query_shard)
    return std::unexpected(query_shard.error());
  const LowShard& local_query = shards.shard(*query_shard);
  const auto query_dimension = column_count(local_query);
  if (!query_dimension)
    return invalid_operator_plan();
  // A buffer storing fewer columns than it holds has no room for them.
  if (*query_dimension > shape.padded_query_dimension ||
      *value_dimension > shape.padded_value_dimension)
    return invalid_operator_plan();
  if (!deferred && !query_shard_serves_task(local_query, result, shape.padded_query_dimension))
    return invalid_operator_plan();
  return TaskOutline{output, result.tile,      extents[0].start, extents[1].start,
                     *rows,  *query_dimension, *value_dimension, *query_shard};
}

// The task of the outline, its buffers not yet pushed.
AttentionTask task_of_outline(const TaskOutline& outline) {
  return AttentionTask{.tile = outline.tile,
                       .head = outline.head,
                       .query_row_start = outline.row_start,
                       .query_rows = outline.rows,
                       .query_dimension = outline.query_dimension,
                       .value_dimension = outline.value_dimension,
                       .query = outline.query,
                       .query_receive = std::nullopt,
                       .output = outline.output,
                       .scratch = {},
                       .weights = {},
                       .key_staging = {},
                       .value_staging = {}};
}

// The task's query buffer for a deferred query and, when the query cannot be exchanged into
// that buffer directly, the row-major buffer that receives it first.
LowResult<void> push_deferred_query_buffers(ShardTable& shards, const WorkRecorder& work,
                                            const DeferredValues& deferred,
                                            vyx::target::HardwareTarget hardware, MidValueId query,
                                            const AttentionBufferShape& shape,
                                            AttentionTask& task) {
  const uint16_t tile = task.tile;
  const auto buffer = push_matrix_buffer(shards, tile, task.query_rows, task.query_rows,
                                         task.query_dimension, shape.padded_query_dimension,
                                         StorageOrder::Native(NativeKernelOrder::Left));
  if (!buffer)
    return std::unexpected(buffer.error());
  task.query = *buffer;
  // Moving the query straight into its buffer, as micro-panels or word by word, saves a
  // row-major copy and a rearrangement.
  bool direct = deferred_supports_physical_exchange(shards, deferred, query, task.query);
  if (!direct) {
    const auto region = task_query_region(task);
    if (!region)
      return std::unexpected(region.error());
    const auto mappings = deferred_region_mappings(shards, deferred, query, *region, task.query);
    if (!mappings)
      return std::unexpected(mappings.error());
    const auto word =
        mappings_benefit_from_word_exchange(shards, work, hardware, *mappings, task.query);
    if (!word)
      return std::unexpected(word.error());
    direct = *word;
  }
  if (direct)
    return {};
  const auto receive =
      push_matrix_buffer(shards, tile, task.query_rows, task.query_rows, task.query_dimension,
                         task.query_dimension, StorageOrder::Linear);
  if (!receive)
    return std::unexpected(receive.error());
  task.query_receive = *receive;
  return {};
}

// Lets the weights buffer take the key staging buffer's storage when it fits there. Storage
// when a buffer's size cannot be computed.
LowResult<void> share_key_staging_with_weights(ShardTable& shards, const AttentionTask& task) {
  const auto weight_bytes = shard_storage_bytes(shards.shard(task.weights));
  if (!weight_bytes)
    return std::unexpected(weight_bytes.error());
  const auto key_bytes = shard_storage_bytes(shards.shard(task.key_staging));
  if (!key_bytes)
    return std::unexpected(key_bytes.error());
  if (*weight_bytes <= *key_bytes)
    shards.list[task.weights.index()].definition = ShardDefinition::Alias{task.key_staging};
  return {};
}

// The task's working buffers, in this order: scratch, key staging, weights (in the key
// staging's storage when the shape reuses it), value staging in blocks of
// `staging_row_block` rows.
LowResult<void> push_working_buffers(ShardTable& shards, const AttentionBufferShape& shape,
                                     uint16_t staging_row_block, AttentionTask& task) {
  const uint16_t tile = task.tile;
  const auto scratch = push_attention_scratch(
      shards, tile, task.query_rows, shape.scratch_columns, Precision::F16,
      StorageOrder::Native(NativeKernelOrder::Left), MemoryClass::Interleaved);
  if (!scratch)
    return std::unexpected(scratch.error());
  task.scratch = *scratch;

  const auto key_staging = push_matrix_buffer(
      shards, tile, shape.logical_staging_rows, shape.physical_staging_rows, task.query_dimension,
      shape.padded_query_dimension, StorageOrder::Native(NativeKernelOrder::TransposedRight));
  if (!key_staging)
    return std::unexpected(key_staging.error());
  task.key_staging = *key_staging;
  shards.list[key_staging->index()].definition = ShardDefinition::ExchangeStaging{};

  const auto weights =
      push_attention_scratch(shards, tile, task.query_rows, shape.state_columns, Precision::F16,
                             StorageOrder::Native(NativeKernelOrder::Left), MemoryClass::Standard);
  if (!weights)
    return std::unexpected(weights.error());
  task.weights = *weights;
  if (shape.reuse_key_staging_for_state) {
    if (auto shared = share_key_staging_with_weights(shards, task); !shared)
      return shared;
  }

  const auto value_staging = push_matrix_buffer(
      shards, tile, shape.logical_staging_rows, shape.physical_staging_rows, task.value_dimension,
      shape.padded_value_dimension,
      StorageOrder::Blocked(BlockedOrder::matrix(staging_row_block, kValueStagingColumnBlock)));
  if (!value_staging)
    return std::unexpected(value_staging.error());
  task.value_staging = *value_staging;
  shards.list[value_staging->index()].definition = ShardDefinition::ExchangeStaging{};
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Regions

LowResult<TensorRegion> attention_head_region(uint32_t head, uint32_t row_start, uint32_t rows,
                                              uint32_t column_start, uint32_t columns) {
  const auto head_end = checked_add(head, 1);
  const auto row_end = checked_add(row_start, rows);
  const auto column_end = checked_add(column_start, columns);
  VYX_ASSERT(head_end && row_end && column_end, "attention region ends past 32 bits");
  const std::pair<uint32_t, uint32_t> bounds[] = {
      {head, *head_end}, {row_start, *row_end}, {column_start, *column_end}};
  auto region = TensorRegion::logical_bounds(bounds);
  if (!region)
    return id_overflow();
  return std::move(*region);
}

// ---------------------------------------------------------------------------------------------
// Buffer dimensions

AttentionBufferShape AttentionBufferShape::from_plan(const AttentionPlan& plan, uint32_t key_rows) {
  // A flash plan stages one key block at a time. A materialized plan stages every key row at
  // once, so its scores consume the keys before the softmax writes the weights.
  const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>();
  const uint32_t staged_rows = flash ? flash->key_rows : key_rows;
  const uint32_t stored_rows =
      flash ? flash->key_rows
            : plan.blocking.get_if<AttentionBlocking::Materialized>()->padded_key_rows;
  const uint32_t value_dimension = plan.padding.value_dimension;
  return AttentionBufferShape{.query_block_rows = plan.blocking.query_rows(),
                              .panel_rows = plan.blocking.key_block_rows(),
                              .logical_staging_rows = staged_rows,
                              .physical_staging_rows = stored_rows,
                              .scratch_columns = std::max(stored_rows, value_dimension),
                              .state_columns = key_columns_with_state(stored_rows),
                              .padded_query_dimension = plan.padding.query_dimension,
                              .padded_value_dimension = value_dimension,
                              .reuse_key_staging_for_state = flash == nullptr};
}

// ---------------------------------------------------------------------------------------------
// Buffers

LowResult<LowShardId> push_matrix_buffer(ShardTable& shards, uint16_t tile, uint32_t logical_rows,
                                         uint32_t physical_rows, uint32_t logical_columns,
                                         uint32_t physical_columns, StorageOrder order) {
  return shards.push_shard(single_tile_matrix(
      tile, Precision::F16, single_tile_layout(std::move(order), MemoryClass::Standard),
      ShardExtent{0, 0, logical_rows, physical_rows},
      ShardExtent{1, 0, logical_columns, physical_columns}));
}

LowResult<LowShardId> push_attention_scratch(ShardTable& shards, uint16_t tile, uint32_t rows,
                                             uint32_t columns, Precision precision,
                                             StorageOrder order, MemoryClass memory_class) {
  return shards.push_shard(
      single_tile_matrix(tile, precision, single_tile_layout(std::move(order), memory_class),
                         ShardExtent{0, 0, rows, rows}, ShardExtent{1, 0, columns, columns}));
}

// ---------------------------------------------------------------------------------------------
// Tasks

LowResult<std::vector<AttentionTask>> build_attention_tasks(ShardTable& shards,
                                                            const WorkRecorder& work,
                                                            const DeferredValues& deferred,
                                                            vyx::target::HardwareTarget hardware,
                                                            MidValueId query, MidValueId result,
                                                            const AttentionBufferShape& shape) {
  if (!staging_rows_fit(shape))
    return invalid_operator_plan();
  const auto staging_row_block = static_cast<uint16_t>(shape.physical_staging_rows);
  const auto outputs = shards.value_shards(result);
  if (!outputs)
    return std::unexpected(outputs.error());
  const bool query_deferred = deferred_view(deferred, query) != nullptr;

  std::vector<TaskOutline> outlines;
  outlines.reserve(outputs->size());
  for (const LowShardId output : *outputs) {
    auto outline = outline_task(shards, query, query_deferred, output, shape);
    if (!outline)
      return std::unexpected(std::move(outline.error()));
    outlines.push_back(*outline);
  }

  std::vector<AttentionTask> tasks;
  tasks.reserve(outlines.size());
  for (const TaskOutline& outline : outlines) {
    AttentionTask task = task_of_outline(outline);
    if (query_deferred) {
      if (auto pushed =
              push_deferred_query_buffers(shards, work, deferred, hardware, query, shape, task);
          !pushed)
        return std::unexpected(std::move(pushed.error()));
    }
    if (auto pushed = push_working_buffers(shards, shape, staging_row_block, task); !pushed)
      return std::unexpected(std::move(pushed.error()));
    tasks.push_back(task);
  }
  return tasks;
}

// ---------------------------------------------------------------------------------------------
// Deferred queries

LowResult<void> materialize_attention_queries(ShardTable& shards, WorkRecorder& work,
                                              const DeferredValues& deferred, MidValueId query,
                                              std::span<const AttentionTask> tasks,
                                              const WorkProvenance& provenance,
                                              std::span<TileWorkList> tiles) {
  if (deferred_view(deferred, query) == nullptr)
    return {};
  const bool physical = std::ranges::all_of(tasks, [&](const AttentionTask& task) {
    return !task.query_receive &&
           deferred_supports_physical_exchange(shards, deferred, query, task.query);
  });
  const ExchangeOrder order = physical ? ExchangeOrder(ExchangeOrder::Physical{})
                                       : ExchangeOrder(ExchangeOrder::Semantic{});

  // The gather writes the query's columns only, in either order, while the products read the
  // padded columns of their inner block; a buffer packed by a rearrangement is written whole,
  // its padding zeros (kernel::tile_kernel_spec::Rearrange).
  for (const AttentionTask& task : tasks) {
    if (task.query_receive || !shards.shard_has_padding(task.query))
      continue;
    if (auto filled = work.append_fill_zero(shards, tiles, task.query, provenance); !filled)
      return filled;
  }

  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  std::vector<PendingLocalCopy> landed;
  const PartWordRoute part_words{tiles, packed, landed};
  for (const AttentionTask& task : tasks) {
    const auto region = task_query_region(task);
    if (!region)
      return std::unexpected(region.error());
    if (auto gathered = materialize_deferred_region(shards, work, deferred, query, *region,
                                                    task.query_receive.value_or(task.query), order,
                                                    transfers, copies, part_words);
        !gathered)
      return gathered;
  }
  if (auto appended = work.append_local_copies(tiles, std::move(copies)); !appended)
    return appended;
  const auto exchange = [physical](const ShardView& source) {
    return physical ? physical_exchange(source) : semantic_exchange(source);
  };
  if (auto phase = work.append_phase(std::move(transfers), provenance, exchange, tiles); !phase)
    return phase;
  if (auto appended = work.append_local_copies(tiles, std::move(landed)); !appended)
    return appended;

  WorkProvenance rearrangement = provenance;
  rearrangement.reason = WorkReason::OperatorKernel{};
  for (const AttentionTask& task : tasks) {
    if (!task.query_receive)
      continue;
    if (auto packed = append_attention_rearrange(shards, work, tiles, task.tile,
                                                 *task.query_receive, task.query, rearrangement);
        !packed)
      return packed;
  }
  return {};
}

LowResult<void> append_attention_rearrange(const ShardTable& shards, WorkRecorder& work,
                                           std::span<TileWorkList> tiles, uint16_t tile,
                                           LowShardId source, LowShardId destination,
                                           WorkProvenance provenance) {
  const ShardView input = shards.full_view(source);
  const ShardView output = shards.full_view(destination);
  auto kernel =
      rearrange_kernel_spec(shards.shard(source).tensor_type.format.layout,
                            shards.shard(destination).tensor_type.format.layout, input, output);
  if (!kernel)
    return std::unexpected(std::move(kernel.error()));
  KernelRun run(std::move(provenance), std::move(*kernel), {KernelOperand{{input}}}, output,
                MemorySpaceRequirements{});
  return work.append_kernel(shards, tiles, tile, std::move(run));
}

}  // namespace vyx::codegen::low
