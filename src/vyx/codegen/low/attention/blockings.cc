// Flash and materialized attention. Each task computes its head's attention for its query rows
// in four kernels on its own tile: the scores of the query against the keys, a softmax of the
// scores into weights (with a running state after the key columns), the product of the weights
// with the values, and a merge of that product into the output. Flash attention walks the keys
// in blocks of 64 rows and merges block by block, so a task's staging buffers hold one block at
// a time; materialized attention stages every key row at once, computes one softmax and merges
// once, bringing the values only after the scores have consumed the keys, so that the weights
// may share the key staging buffer's storage.

#include "vyx/codegen/low/attention/blockings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Flash attention's key block: the rows one staging buffer holds and one softmax covers.
constexpr uint32_t kFlashKeyBlockRows = 64;
// A materialized plan's staged key rows come in whole 64-row panels.
constexpr uint32_t kMaterializedKeyRowMultiple = 64;

// The kernels one attention operator runs, the same for every task and key block but for the
// key columns of the softmax and the block flags of the merge.
struct AttentionKernels {
  const AttentionLowering& lowering;
  GemmKernelFamily family;
  // The precision the query is multiplied in.
  Precision multiply{};
  GemmBlockShape score_block;
  GemmBlockShape value_block;
  // The key columns of one score block: 64 for flash, the padded key rows when materialized.
  uint32_t key_block_columns = 0;
  uint32_t padded_value_dimension = 0;
  MemorySpaceRequirements memory_space;

  // The kernels of the plan, whose score blocks span `key_block_columns` key columns.
  static AttentionKernels of(const AttentionLowering& lowering, const AttentionPlan& plan,
                             Precision multiply, uint32_t key_block_columns,
                             const OperatorRequirements& requirements) {
    const auto [score_block, value_block] = plan.gemm_blocks();
    return AttentionKernels{lowering,
                            plan.kernel,
                            multiply,
                            score_block,
                            value_block,
                            key_block_columns,
                            plan.padding.value_dimension,
                            requirements.memory_space};
  }

  // Appends one run on the task's tile.
  LowResult<void> append(const ShardTable& shards, WorkRecorder& work,
                         std::span<TileWorkList> tiles, const AttentionTask& task,
                         kernel::TileKernelSpec kernel, std::vector<ShardView> inputs,
                         ShardView output) const {
    std::vector<KernelOperand> operands;
    operands.reserve(inputs.size());
    for (ShardView& input : inputs)
      operands.push_back(KernelOperand{{std::move(input)}});
    return work.append_kernel(shards, tiles, task.tile,
                              KernelRun(lowering.kernel_provenance, std::move(kernel),
                                        std::move(operands), std::move(output), memory_space));
  }

  // The scores of the task's query against the keys of `key_source`, then their softmax over
  // `key_columns` existing keys into the weights.
  LowResult<void> append_scores(const ShardTable& shards, WorkRecorder& work,
                                std::span<TileWorkList> tiles, const AttentionTask& task,
                                LowShardId key_source, uint32_t key_columns) const {
    auto scores = shards.narrow_view(task.scratch, {{1, 0, key_block_columns}});
    if (!scores)
      return std::unexpected(std::move(scores.error()));
    if (auto product =
            append(shards, work, tiles, task,
                   gemm_kernel_spec(family, multiply, GemmKernelMode::Initialize, score_block,
                                    task.query_rows),
                   {shards.full_view(task.query), shards.full_view(key_source)}, *scores);
        !product)
      return product;
    const kernel::TileKernelSpec softmax =
        kernel::TileKernelSpec::AttentionSoftmax{.query_rows = task.query_rows,
                                                 .head_dimension = task.query_dimension,
                                                 .key_columns = key_columns,
                                                 .padded_key_columns = key_block_columns};
    return append(shards, work, tiles, task, softmax, {std::move(*scores)},
                  shards.full_view(task.weights));
  }

  // The product of the weights with the values of `value_source`, then its merge into the
  // output; `initial` and `final_block` mark the first and the last key block.
  LowResult<void> append_weighted_values(const ShardTable& shards, WorkRecorder& work,
                                         std::span<TileWorkList> tiles, const AttentionTask& task,
                                         LowShardId value_source, bool initial,
                                         bool final_block) const {
    auto probabilities = shards.narrow_view(task.weights, {{1, 0, key_block_columns}});
    if (!probabilities)
      return std::unexpected(std::move(probabilities.error()));
    auto partial = shards.narrow_view(task.scratch, {{1, 0, padded_value_dimension}});
    if (!partial)
      return std::unexpected(std::move(partial.error()));
    if (auto product =
            append(shards, work, tiles, task,
                   gemm_kernel_spec(family, multiply, GemmKernelMode::Initialize, value_block,
                                    task.query_rows),
                   {std::move(*probabilities), shards.full_view(value_source)}, *partial);
        !product)
      return product;
    const kernel::TileKernelSpec merge =
        kernel::TileKernelSpec::AttentionMerge{.query_rows = task.query_rows,
                                               .value_dimension = task.value_dimension,
                                               .padded_value_dimension = padded_value_dimension,
                                               .key_block_columns = key_block_columns,
                                               .initial = initial,
                                               .final_block = final_block};
    return append(shards, work, tiles, task, merge,
                  {std::move(*partial), shards.full_view(task.weights)},
                  shards.full_view(task.output));
  }
};

// The precision the products multiply in: the one the plan gives the query. None for a plan
// without a requirement of the query.
std::optional<Precision> query_precision(const OperatorRequirements& requirements) {
  if (requirements.inputs.empty())
    return std::nullopt;
  return requirements.inputs.front().format.precision;
}

// What one task reads in one flash block: the shards holding the block's keys and values, and
// how many of the block's key rows exist.
struct BlockOperands {
  LowShardId key;
  LowShardId value;
  uint32_t valid_rows = 0;
};

// The first of `candidates` holding the head's rows from `row_start`.
std::optional<LowShardId> block_shard(const ShardTable& shards,
                                      std::span<const LowShardId> candidates, uint32_t head,
                                      uint32_t row_start) {
  for (const LowShardId id : candidates) {
    const TensorRegion& extents = shards.shard(id).extents;
    if (extents.size() >= 2 && extents[0].start == head && extents[1].start == row_start)
      return id;
  }
  return std::nullopt;
}

// The staging buffer of the task that `operand` fills.
LowShardId staging_of(const AttentionTask& task, AttentionOperand operand) {
  return operand == AttentionOperand::Key ? task.key_staging : task.value_staging;
}

// The operands of key block `block` for every task, from the panels prepared for it: each task
// reads its own staging buffers, which the panels' broadcasts (added to `broadcasts`, or local
// copies appended at once) fill. InvalidOperatorPlan for a block without prepared panels; the
// errors of the broadcasts.
LowResult<std::vector<BlockOperands>> prepared_block_operands(
    const ShardTable& shards, WorkRecorder& work, const AttentionLowering& lowering, uint32_t block,
    TransferMap& broadcasts, std::span<TileWorkList> tiles) {
  if (block >= lowering.prepared.size())
    return invalid_operator_plan();
  const PreparedAttentionBlock& prepared = lowering.prepared[block];
  for (const auto* panels : {&prepared.key_panels, &prepared.value_panels}) {
    if (auto sent = append_prepared_panel_broadcasts(shards, work, *panels, 0, broadcasts, tiles);
        !sent)
      return std::unexpected(std::move(sent.error()));
  }
  std::vector<BlockOperands> operands;
  operands.reserve(lowering.tasks.size());
  for (const AttentionTask& task : lowering.tasks)
    operands.push_back(BlockOperands{task.key_staging, task.value_staging, prepared.valid_rows});
  return operands;
}

// The operands of the key block starting at row `block_start` for every task, from the key and
// value shards that hold the block: a task reads a block on its own tile in place; any other is
// brought to its staging buffers by an entry of `broadcasts`. InvalidOperatorPlan when a task's
// head has no key or value shard starting there.
LowResult<std::vector<BlockOperands>> held_block_operands(const ShardTable& shards,
                                                          const AttentionLowering& lowering,
                                                          uint32_t block_start,
                                                          TransferMap& broadcasts) {
  std::vector<BlockOperands> operands;
  operands.reserve(lowering.tasks.size());
  for (const AttentionTask& task : lowering.tasks) {
    const auto key = block_shard(shards, lowering.key_shards, task.head, block_start);
    const auto value = block_shard(shards, lowering.value_shards, task.head, block_start);
    if (!key || !value)
      return invalid_operator_plan();
    const uint32_t logical_end = shards.shard(*key).extents[1].logical_end;
    const uint32_t valid = logical_end > block_start ? logical_end - block_start : 0;
    const auto source = [&](LowShardId held, LowShardId staging) {
      if (shards.shard(held).tile == task.tile)
        return held;
      broadcasts[shards.full_view(held)].push_back(shards.full_view(staging));
      return staging;
    };
    const LowShardId key_source = source(*key, task.key_staging);
    const LowShardId value_source = source(*value, task.value_staging);
    operands.push_back(BlockOperands{key_source, value_source, valid});
  }
  return operands;
}

// Adds to `read` the staging buffers that the tasks read one block's operands from.
void note_staging_reads(std::span<const AttentionTask> tasks,
                        std::span<const BlockOperands> operands, std::set<LowShardId>& read) {
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    for (const LowShardId staging : {tasks[t].key_staging, tasks[t].value_staging}) {
      if (operands[t].key == staging || operands[t].value == staging)
        read.insert(staging);
    }
  }
}

// A task that reads every block where it lies never fills its staging buffers: they are left
// unmaterialized, so that placement gives them no storage, which the memory account never
// counts outside the attention.
void drop_unread_staging(ShardTable& shards, std::span<const AttentionTask> tasks,
                         const std::set<LowShardId>& read) {
  for (const AttentionTask& task : tasks) {
    for (const LowShardId staging : {task.key_staging, task.value_staging}) {
      if (!read.contains(staging))
        shards.list[staging.index()].definition = ShardDefinition::Unmaterialized{};
    }
  }
}

// Per task, in order, the scores and the merged weighted values of one key block, the merge
// marking the first and the last block.
LowResult<void> append_block_kernels(const ShardTable& shards, WorkRecorder& work,
                                     const AttentionKernels& kernels,
                                     std::span<const AttentionTask> tasks,
                                     std::span<const BlockOperands> operands, bool first_block,
                                     bool last_block, std::span<TileWorkList> tiles) {
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const AttentionTask& task = tasks[t];
    const BlockOperands& block = operands[t];
    if (auto scores = kernels.append_scores(shards, work, tiles, task, block.key, block.valid_rows);
        !scores)
      return scores;
    if (auto merged = kernels.append_weighted_values(shards, work, tiles, task, block.value,
                                                     first_block, last_block);
        !merged)
      return merged;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flash attention

LowResult<void> lower_blocked_attention(ShardTable& shards, WorkRecorder& work,
                                        const DeferredValues& deferred,
                                        vyx::target::HardwareTarget hardware,
                                        const mid::MidOperation& operation,
                                        const AttentionPlan& plan,
                                        const OperatorRequirements& requirements,
                                        std::span<TileWorkList> tiles) {
  const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>();
  if (flash == nullptr)
    return invalid_operator_plan();
  const std::optional<Precision> multiply = query_precision(requirements);
  if (flash->key_rows != kFlashKeyBlockRows || flash->query_rows == 0 || !multiply)
    return invalid_operator_plan();

  const auto lowering = prepare_attention(shards, work, deferred, hardware, operation, plan, tiles);
  if (!lowering)
    return std::unexpected(lowering.error());
  const auto kernels =
      AttentionKernels::of(*lowering, plan, *multiply, kFlashKeyBlockRows, requirements);
  const std::vector<AttentionTask>& tasks = lowering->tasks;

  const uint32_t blocks = div_ceil(lowering->key_rows, kFlashKeyBlockRows);
  if (blocks == 0)
    return invalid_operator_plan();
  std::set<LowShardId> staging_read;
  for (uint32_t k = 0; k < blocks; ++k) {
    const auto block_start = checked_mul(kFlashKeyBlockRows, k);
    VYX_ASSERT(block_start.has_value(), "an attention key block starts past 32 bits");
    TransferMap broadcasts;
    auto operands = lowering->prepared.empty()
                        ? held_block_operands(shards, *lowering, *block_start, broadcasts)
                        : prepared_block_operands(shards, work, *lowering, k, broadcasts, tiles);
    if (!operands)
      return std::unexpected(std::move(operands.error()));
    if (auto phase = work.append_phase(std::move(broadcasts), lowering->exchange_provenance,
                                       semantic_exchange, tiles);
        !phase)
      return phase;
    if (auto appended = append_block_kernels(shards, work, kernels, tasks, *operands, k == 0,
                                             k + 1 == blocks, tiles);
        !appended)
      return appended;
    if (lowering->prepared.empty())
      note_staging_reads(tasks, *operands, staging_read);
  }
  if (lowering->prepared.empty())
    drop_unread_staging(shards, tasks, staging_read);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Materialized attention

LowResult<void> lower_materialized_attention(ShardTable& shards, WorkRecorder& work,
                                             const DeferredValues& deferred,
                                             vyx::target::HardwareTarget hardware,
                                             const mid::MidOperation& operation,
                                             const AttentionPlan& plan,
                                             const OperatorRequirements& requirements,
                                             std::span<TileWorkList> tiles) {
  const auto* materialized = plan.blocking.get_if<AttentionBlocking::Materialized>();
  if (materialized == nullptr)
    return invalid_operator_plan();
  const uint32_t padded_key_rows = materialized->padded_key_rows;
  const std::optional<Precision> multiply = query_precision(requirements);
  if (materialized->query_rows == 0 || padded_key_rows == 0 ||
      padded_key_rows % kMaterializedKeyRowMultiple != 0 || !multiply)
    return invalid_operator_plan();

  const auto lowering = prepare_attention(shards, work, deferred, hardware, operation, plan, tiles);
  if (!lowering)
    return std::unexpected(lowering.error());
  const auto kernels =
      AttentionKernels::of(*lowering, plan, *multiply, padded_key_rows, requirements);

  if (auto keys = append_materialized_attention_input(
          shards, work, AttentionOperand::Key, lowering->key_shards, lowering->prepared,
          lowering->tasks, lowering->exchange_provenance, tiles);
      !keys)
    return keys;
  for (const AttentionTask& task : lowering->tasks) {
    if (auto scores =
            kernels.append_scores(shards, work, tiles, task, task.key_staging, lowering->key_rows);
        !scores)
      return scores;
  }
  if (auto values = append_materialized_attention_input(
          shards, work, AttentionOperand::Value, lowering->value_shards, lowering->prepared,
          lowering->tasks, lowering->exchange_provenance, tiles);
      !values)
    return values;
  for (const AttentionTask& task : lowering->tasks) {
    if (auto merged = kernels.append_weighted_values(shards, work, tiles, task, task.value_staging,
                                                     true, true);
        !merged)
      return merged;
  }
  return {};
}

LowResult<void> append_materialized_attention_input(
    const ShardTable& shards, WorkRecorder& work, AttentionOperand operand,
    std::span<const LowShardId> sources, std::span<const PreparedAttentionBlock> prepared,
    std::span<const AttentionTask> tasks, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
  TransferMap broadcasts;
  if (prepared.empty()) {
    for (const AttentionTask& task : tasks) {
      const LowShardId staging = staging_of(task, operand);
      for (const LowShardId source : sources) {
        const TensorRegion& extents = shards.shard(source).extents;
        if (extents.size() < 2 || extents[0].start != task.head)
          continue;
        const ShardView source_view = shards.full_view(source);
        auto destination =
            shards.narrow_view(staging, {{0, extents[1].start, extents[1].physical_end}});
        if (!destination)
          return std::unexpected(std::move(destination.error()));
        if (shards.shard(source).tile != task.tile) {
          broadcasts[source_view].push_back(std::move(*destination));
          continue;
        }
        std::vector<PendingLocalCopy> copies;
        if (auto copied = work.collect_span_copies(shards, SpanOrder::Storage, source_view,
                                                   *destination, task.tile, copies);
            !copied)
          return copied;
        if (auto appended = work.append_local_copies(tiles, std::move(copies)); !appended)
          return appended;
      }
    }
  } else {
    for (const PreparedAttentionBlock& block : prepared) {
      const std::vector<PreparedDistributedPanel>& panels =
          operand == AttentionOperand::Key ? block.key_panels : block.value_panels;
      if (auto sent = append_prepared_panel_broadcasts(shards, work, panels, block.row_start,
                                                       broadcasts, tiles);
          !sent)
        return sent;
    }
  }
  return work.append_phase(std::move(broadcasts), provenance, physical_exchange, tiles);
}

}  // namespace vyx::codegen::low
