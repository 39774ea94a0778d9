// Preparing an attention operator, which both blockings share: the operator's checks, its tasks
// and their query, and, when the key or the value is a deferred conversion, the gathering of
// both into panels ahead of any attention kernel (the other one from its own shards: the kernels
// read a block's key and value panels alike). A deferred key or value lies in no shard a kernel
// could read, and every task of a head needs all of it, so each key block of each head is cut into
// 16-column panels, every panel gathered once on one of the head's task tiles in the staging
// buffers' order, and sent from there to the head's tasks when its block is computed. The
// owner rotates over the head's tasks, which spreads the gathering over their tiles; all
// panels of all blocks are gathered in one phase.

#include "vyx/codegen/low/attention/prepare.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/deferred/conversions.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Panels are this many columns wide: the staging buffers' column block.
constexpr uint32_t kPanelColumns = 16;
// A packed panel stores this many rows, however many of its block's rows exist.
constexpr uint32_t kPanelStoredRows = 64;
// A flash block's key and value shards are read in place as one block of this many rows.
constexpr uint32_t kFlashBlockRows = 64;

uint32_t panel_positions(uint32_t columns) {
  return div_ceil<uint32_t>(columns, kPanelColumns);
}

// Whether a key or value shard read in place (by the products, a local copy or a phase) can
// stand in for a task's staging buffer: it is written, holds one head, stores exactly the
// buffer's stored columns and, with flash blocking, one whole key block. Anything else would
// make a kernel or an exchange read past the shard or pair the wrong elements.
bool stands_in_for_staging(const LowShard& shard, uint32_t staging_columns, bool flash) {
  if (shard.definition.is<ShardDefinition::Unmaterialized>() || shard.extents.size() != 3)
    return false;
  const ShardExtent& heads = shard.extents[0];
  const ShardExtent& rows = shard.extents[1];
  const ShardExtent& columns = shard.extents[2];
  return heads.physical_length() == 1 && columns.start == 0 &&
         columns.physical_end == staging_columns &&
         (!flash || rows.physical_length() == kFlashBlockRows);
}

// Whether panels can be gathered from the operand: it is deferred to a view, or every shard of
// it is written.
bool gathers_into_panels(const ShardTable& shards, const DeferredValues& deferred,
                         MidValueId operand) {
  if (deferred_view(deferred, operand) != nullptr)
    return true;
  const auto operand_shards = shards.value_shards(operand);
  return operand_shards.has_value() &&
         std::ranges::none_of(*operand_shards, [&shards](LowShardId id) {
           return shards.shard(id).definition.is<ShardDefinition::Unmaterialized>();
         });
}

// The staging buffers of each head's tasks, in task order.
AttentionStagingByHead staging_by_head(std::span<const AttentionTask> tasks,
                                       AttentionOperand operand) {
  AttentionStagingByHead by_head;
  for (const AttentionTask& task : tasks) {
    by_head[task.head].push_back(operand == AttentionOperand::Key ? task.key_staging
                                                                  : task.value_staging);
  }
  return by_head;
}

}  // namespace

LowResult<void> zero_fill_padded_staging(const ShardTable& shards, WorkRecorder& work,
                                         std::span<const AttentionTask> tasks,
                                         const WorkProvenance& provenance,
                                         std::span<TileWorkList> tiles) {
  for (const AttentionTask& task : tasks) {
    for (const LowShardId staging : {task.key_staging, task.value_staging}) {
      if (!shards.shard_has_padding(staging))
        continue;
      if (auto filled = work.append_fill_zero(shards, tiles, staging, provenance); !filled)
        return filled;
    }
  }
  return {};
}

LowResult<AttentionLowering> prepare_attention(ShardTable& shards, WorkRecorder& work,
                                               const DeferredValues& deferred,
                                               vyx::target::HardwareTarget hardware,
                                               const mid::MidOperation& operation,
                                               const AttentionPlan& plan,
                                               std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 3)
    return invalid_operator_plan();
  if (operation.results.size() != 1)
    return std::unexpected(LowLoweringError(LowLoweringError::ResultArity{}));
  const MidValueId query = operation.inputs[0];
  const MidValueId key = operation.inputs[1];
  const MidValueId value = operation.inputs[2];
  const MidValueId result = operation.results[0];

  const auto key_span = shards.value_shards(key);
  if (!key_span)
    return std::unexpected(key_span.error());
  const auto value_span = shards.value_shards(value);
  if (!value_span)
    return std::unexpected(value_span.error());
  std::vector<LowShardId> key_shards(key_span->begin(), key_span->end());
  std::vector<LowShardId> value_shards_copy(value_span->begin(), value_span->end());

  // Only a deferral that leads to a view can be gathered into panels. A plain one leaves the
  // value's shards unwritten all the same, so the checks below refuse it. When either operand is
  // deferred to a view, both are gathered into panels, the other one from its own shards.
  const bool gathered =
      deferred_view(deferred, key) != nullptr || deferred_view(deferred, value) != nullptr;
  if (!gathered && key_shards.size() != value_shards_copy.size())
    return invalid_operator_plan();

  const std::span<const uint32_t> key_dims =
      shards.shard(key_shards.front()).tensor_type.shape.dims();
  if (key_dims.size() < 2)
    return invalid_operator_plan();
  const uint32_t key_rows = key_dims[1];
  if (key_rows == 0)
    return invalid_operator_plan();
  const auto* materialized = plan.blocking.get_if<AttentionBlocking::Materialized>();
  if (materialized != nullptr && materialized->padded_key_rows < key_rows)
    return invalid_operator_plan();
  if (gathered) {
    for (const MidValueId operand : {key, value}) {
      if (!gathers_into_panels(shards, deferred, operand))
        return invalid_operator_plan();
    }
  } else {
    const bool flash = materialized == nullptr;
    for (const LowShardId id : key_shards) {
      if (!stands_in_for_staging(shards.shard(id), plan.padding.query_dimension, flash))
        return invalid_operator_plan();
    }
    for (const LowShardId id : value_shards_copy) {
      if (!stands_in_for_staging(shards.shard(id), plan.padding.value_dimension, flash))
        return invalid_operator_plan();
    }
  }

  const AttentionBufferShape shape = AttentionBufferShape::from_plan(plan, key_rows);
  auto tasks = build_attention_tasks(shards, work, deferred, hardware, query, result, shape);
  if (!tasks)
    return std::unexpected(std::move(tasks.error()));
  if (tasks->empty())
    return invalid_operator_plan();

  const WorkProvenance exchange_provenance{operation.source, key, WorkReason::OperatorInputs{}};
  const WorkProvenance kernel_provenance{operation.source, result, WorkReason::OperatorKernel{}};
  if (auto filled = zero_fill_padded_staging(shards, work, *tasks, exchange_provenance, tiles);
      !filled)
    return std::unexpected(std::move(filled.error()));
  if (auto queries = materialize_attention_queries(shards, work, deferred, query, *tasks,
                                                   exchange_provenance, tiles);
      !queries)
    return std::unexpected(std::move(queries.error()));

  std::vector<PreparedAttentionBlock> prepared;
  if (gathered) {
    auto blocks = prepare_attention_blocks(shards, work, deferred, hardware, key, value, *tasks,
                                           key_rows, shape, exchange_provenance, tiles);
    if (!blocks)
      return std::unexpected(std::move(blocks.error()));
    prepared = std::move(*blocks);
  }
  return AttentionLowering{std::move(key_shards), std::move(value_shards_copy), key_rows,
                           std::move(*tasks),     std::move(prepared),          exchange_provenance,
                           kernel_provenance};
}

LowResult<std::vector<PreparedAttentionBlock>> prepare_attention_blocks(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
    vyx::target::HardwareTarget hardware, MidValueId key, MidValueId value,
    std::span<const AttentionTask> tasks, uint32_t key_rows, const AttentionBufferShape& shape,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
  const uint32_t block_rows = shape.panel_rows;
  if (block_rows == 0 || tasks.empty())
    return invalid_operator_plan();
  const auto value_row_block = checked_narrow_u16(block_rows);
  if (!value_row_block)
    return invalid_operator_plan();
  const AttentionStagingByHead key_destinations = staging_by_head(tasks, AttentionOperand::Key);
  const AttentionStagingByHead value_destinations = staging_by_head(tasks, AttentionOperand::Value);
  const uint32_t key_positions = panel_positions(shape.padded_query_dimension);
  const uint32_t value_positions = panel_positions(shape.padded_value_dimension);
  const auto positions_per_block = checked_add(key_positions, value_positions);
  VYX_ASSERT(positions_per_block.has_value(), "attention panel positions past 32 bits");
  const StorageOrder key_order = StorageOrder::Native(NativeKernelOrder::TransposedRight);
  const StorageOrder value_order =
      StorageOrder::Blocked(BlockedOrder::matrix(*value_row_block, kPanelColumns));

  TransferMap semantic;
  TransferMap physical;
  PackedPieces packed;
  std::vector<PendingLocalCopy> landed;
  const PartWordRoute part_words{tiles, packed, landed};
  std::vector<PreparedAttentionBlock> blocks;
  const uint32_t block_count = div_ceil(key_rows, block_rows);
  for (uint32_t k = 0; k < block_count; ++k) {
    const auto start = checked_mul(block_rows, k);
    VYX_ASSERT(start.has_value(), "attention key block starts past 32 bits");
    const uint32_t valid = std::min(key_rows - *start, block_rows);
    const uint32_t owner_offset = saturating_mul_u32(k, *positions_per_block);

    auto key_panels = prepare_distributed_attention_panels(
        shards, work, deferred, hardware, key, key_destinations, *start, valid,
        tasks.front().query_dimension, shape.padded_query_dimension, key_order, owner_offset,
        semantic, physical, part_words, provenance, tiles);
    if (!key_panels)
      return std::unexpected(std::move(key_panels.error()));
    auto value_panels = prepare_distributed_attention_panels(
        shards, work, deferred, hardware, value, value_destinations, *start, valid,
        tasks.front().value_dimension, shape.padded_value_dimension, value_order,
        saturating_add_u32(owner_offset, key_positions), semantic, physical, part_words, provenance,
        tiles);
    if (!value_panels)
      return std::unexpected(std::move(value_panels.error()));
    blocks.push_back(
        PreparedAttentionBlock{*start, valid, std::move(*key_panels), std::move(*value_panels)});
  }

  if (auto phase =
          work.append_phase(semantic_then_physical(std::move(semantic), std::move(physical)),
                            provenance, keyed_exchange, tiles);
      !phase)
    return std::unexpected(std::move(phase.error()));
  if (auto appended = work.append_local_copies(tiles, std::move(landed)); !appended)
    return std::unexpected(std::move(appended.error()));

  WorkProvenance rearrangement = provenance;
  rearrangement.reason = WorkReason::OperatorKernel{};
  for (const PreparedAttentionBlock& block : blocks) {
    for (const auto* panels : {&block.key_panels, &block.value_panels}) {
      for (const PreparedDistributedPanel& panel : *panels) {
        if (!panel.row_major)
          continue;
        if (auto packed = append_attention_rearrange(shards, work, tiles, panel.tile,
                                                     *panel.row_major, panel.packed, rearrangement);
            !packed)
          return std::unexpected(std::move(packed.error()));
      }
    }
  }
  return blocks;
}

LowResult<std::vector<PreparedDistributedPanel>> prepare_distributed_attention_panels(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred,
    vyx::target::HardwareTarget hardware, MidValueId value,
    const AttentionStagingByHead& destinations, uint32_t block_start, uint32_t valid_rows,
    uint32_t logical_columns, uint32_t physical_columns, const StorageOrder& order,
    uint32_t owner_offset, TransferMap& semantic_gathers, TransferMap& physical_gathers,
    const PartWordRoute& part_words, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
  const uint32_t positions = panel_positions(physical_columns);
  if (positions == 0 || valid_rows == 0)
    return invalid_operator_plan();

  std::vector<PreparedDistributedPanel> panels;
  for (const auto& [head, staging] : destinations) {
    if (staging.empty())
      return invalid_operator_plan();
    for (uint32_t j = 0; j < positions; ++j) {
      const uint32_t column_start = kPanelColumns * j;
      const uint32_t columns = logical_columns > column_start
                                   ? std::min(kPanelColumns, logical_columns - column_start)
                                   : 0;
      // A position wholly in the padding has nothing to gather.
      if (columns == 0)
        continue;
      const std::size_t owner = saturating_add_u32(j, owner_offset) % staging.size();
      const uint16_t tile = shards.shard(staging[owner]).tile;

      const auto packed = push_matrix_buffer(shards, tile, valid_rows, kPanelStoredRows, columns,
                                             kPanelColumns, order);
      if (!packed)
        return std::unexpected(packed.error());
      const auto region =
          attention_head_region(head, block_start, valid_rows, column_start, columns);
      if (!region)
        return std::unexpected(region.error());

      const bool physical = deferred_supports_physical_exchange(shards, deferred, value, *packed);
      bool word = false;
      if (!physical) {
        const auto mappings = deferred_region_mappings(shards, deferred, value, *region, *packed);
        if (!mappings)
          return std::unexpected(mappings.error());
        const auto benefit =
            mappings_benefit_from_word_exchange(shards, work, hardware, *mappings, *packed);
        if (!benefit)
          return std::unexpected(benefit.error());
        word = *benefit;
      }
      // A gather writes only the panel's logical elements, in either order, while the products
      // read its stored rows and columns; a panel packed by a rearrangement is written whole,
      // its padding zeros (kernel::tile_kernel_spec::Rearrange).
      if ((physical || word) && shards.shard_has_padding(*packed)) {
        if (auto filled = work.append_fill_zero(shards, tiles, *packed, provenance); !filled)
          return std::unexpected(std::move(filled.error()));
      }
      std::optional<LowShardId> row_major;
      if (!physical && !word) {
        const auto buffer = push_matrix_buffer(shards, tile, valid_rows, valid_rows, columns,
                                               columns, StorageOrder::Linear);
        if (!buffer)
          return std::unexpected(buffer.error());
        row_major = *buffer;
      }

      std::vector<PendingLocalCopy> copies;
      const ExchangeOrder gather_order = physical ? ExchangeOrder(ExchangeOrder::Physical{})
                                                  : ExchangeOrder(ExchangeOrder::Semantic{});
      if (auto gathered = materialize_deferred_region(
              shards, work, deferred, value, *region, row_major.value_or(*packed), gather_order,
              physical ? physical_gathers : semantic_gathers, copies, part_words);
          !gathered)
        return std::unexpected(std::move(gathered.error()));
      if (auto appended = work.append_local_copies(tiles, std::move(copies)); !appended)
        return std::unexpected(std::move(appended.error()));
      panels.push_back(PreparedDistributedPanel{j, row_major, *packed, tile, staging});
    }
  }
  return panels;
}

LowResult<void> append_prepared_panel_broadcasts(const ShardTable& shards, WorkRecorder& work,
                                                 std::span<const PreparedDistributedPanel> panels,
                                                 uint32_t destination_row_start,
                                                 TransferMap& broadcasts,
                                                 std::span<TileWorkList> tiles) {
  for (const PreparedDistributedPanel& panel : panels) {
    const ShardView source = shards.full_view(panel.packed);
    VYX_ASSERT(!source.extents.empty(), "a packed attention panel has rows");
    const uint32_t rows = source.extents[0].physical_length().value_or(0);
    const auto row_end = checked_add(destination_row_start, rows);
    const auto column_start = checked_mul(kPanelColumns, panel.panel);
    const auto column_end = column_start ? checked_add(*column_start, kPanelColumns) : std::nullopt;
    VYX_ASSERT(row_end && column_end, "an attention panel placed past 32-bit coordinates");

    for (const LowShardId destination : panel.destinations) {
      auto view = shards.narrow_view(
          destination, {{0, destination_row_start, *row_end}, {1, *column_start, *column_end}});
      if (!view)
        return std::unexpected(std::move(view.error()));
      if (shards.shard(destination).tile != panel.tile) {
        broadcasts[source].push_back(std::move(*view));
        continue;
      }
      std::vector<PendingLocalCopy> copies;
      if (auto copied = work.collect_span_copies(shards, SpanOrder::Storage, source, *view,
                                                 panel.tile, copies);
          !copied)
        return copied;
      if (auto appended = work.append_local_copies(tiles, std::move(copies)); !appended)
        return appended;
    }
  }
  return {};
}

}  // namespace vyx::codegen::low
