#pragma once

// A hand-made attention operator for unit tests of attention preparation and lowering: query
// [heads, query rows, query dimension] (F16, one head and row block per tile), key and value
// [heads, key rows, dimension] (F16, in the key and value layouts of the planner, or deferred
// head splits of a source that lies whole on one tile) and result [heads, query rows, value
// dimension] (F32, on the query's tiles).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/low/attention/records.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low::attention_test_support {

struct AttentionSetup {
  uint16_t heads = 1;
  // Query row blocks per head: the tasks of a head, on tiles head + heads × block.
  uint16_t query_partitions = 2;
  uint32_t query_rows = 128;
  uint32_t key_rows = 128;
  // Key row blocks of 64 rows per head, on tiles head + heads × block + key_tile_offset.
  uint16_t key_partitions = 2;
  uint16_t key_tile_offset = 0;
  uint32_t query_dimension = 32;
  uint32_t value_dimension = 32;
  uint16_t tile_count = 2;
  // When set, the key and value are head splits of [1, key rows, heads × dimension] sources in
  // this order, each whole on `source_tile`.
  std::optional<StorageOrder> deferred_source;
  uint16_t source_tile = 0;
  // Makes the key and value plain deferred conversions (links to values of their own type and
  // layout that hold the data) instead of head splits.
  bool plain_deferral = false;
};

// Stored columns: the key and value layouts pad columns to whole 16-column blocks.
inline uint32_t padded_columns(uint32_t columns) {
  return *checked_align_up(columns, 16);
}

inline AttentionPlan flash_plan(const AttentionSetup& setup, uint32_t key_block_rows = 64) {
  AttentionPlan plan;
  plan.blocking = AttentionBlocking::Flash{.query_rows = setup.query_rows / setup.query_partitions,
                                           .key_rows = key_block_rows};
  plan.padding = AttentionPadding{padded_columns(setup.query_dimension),
                                  padded_columns(setup.value_dimension)};
  return plan;
}

inline AttentionPlan materialized_plan(const AttentionSetup& setup, uint32_t padded_key_rows) {
  AttentionPlan plan;
  plan.blocking = AttentionBlocking::Materialized{
      .query_rows = setup.query_rows / setup.query_partitions, .padded_key_rows = padded_key_rows};
  plan.padding = AttentionPadding{padded_columns(setup.query_dimension),
                                  padded_columns(setup.value_dimension)};
  return plan;
}

struct AttentionOperator {
  explicit AttentionOperator(const AttentionSetup& setup) {
    const Layout source_layout{setup.deferred_source.value_or(StorageOrder::Linear),
                               TensorTiling::replicated(1), MemoryClass::Standard};
    std::optional<MidValueId> key_source;
    std::optional<MidValueId> value_source;
    if (setup.deferred_source) {
      key_source =
          planned.input("k", TensorType({1, setup.key_rows, setup.heads * setup.query_dimension},
                                        Precision::F16, source_layout));
      value_source =
          planned.input("v", TensorType({1, setup.key_rows, setup.heads * setup.value_dimension},
                                        Precision::F16, source_layout));
      for (const MidValueId source : {*key_source, *value_source})
        planned.graph.values[source.index()].tile_offset = setup.source_tile;
    }
    query = planned.value(TensorType({setup.heads, setup.query_rows, setup.query_dimension},
                                     Precision::F16,
                                     Layout::attention_query(setup.heads, setup.query_partitions)));
    key = planned.value(TensorType({setup.heads, setup.key_rows, setup.query_dimension},
                                   Precision::F16,
                                   Layout::attention_key(setup.heads, setup.key_partitions)));
    value = planned.value(
        TensorType({setup.heads, setup.key_rows, setup.value_dimension}, Precision::F16,
                   Layout::attention_block_major_key_value(setup.heads, setup.key_partitions)));
    for (const MidValueId input : {key, value})
      planned.graph.values[input.index()].tile_offset = setup.key_tile_offset;
    if (setup.plain_deferral) {
      key_source = planned.value(planned.graph.values[key.index()].tensor_type);
      value_source = planned.value(planned.graph.values[value.index()].tensor_type);
    }
    result = planned.value(
        TensorType({setup.heads, setup.query_rows, setup.value_dimension}, Precision::F32,
                   Layout::attention_output(setup.heads, setup.query_partitions)));

    operation.source = OperationId{7};
    operation.inputs = {query, key, value};
    operation.results = {result};
    requirements.inputs = {OperandRequirement(TensorFormat{Precision::F16, Layout{}}, 32)};

    auto created =
        LoweringState::create(planned.graph, setup.tile_count, vyx::target::HardwareTarget::Vyx21);
    EXPECT_TRUE(created.has_value());
    if (created)
      state = std::move(*created);
    for (uint16_t tile = 0; tile < setup.tile_count; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
    if (setup.deferred_source) {
      defer(key, DeferredValue::View{
                     conversion::DeferredTransform::SplitLastAxisIntoLeading{setup.heads},
                     state.shards.canonical[key_source->index()]});
      defer(value, DeferredValue::View{
                       conversion::DeferredTransform::SplitLastAxisIntoLeading{setup.heads},
                       state.shards.canonical[value_source->index()]});
    }
    if (setup.plain_deferral) {
      defer(key, DeferredValue::Conversion{*key_source});
      defer(value, DeferredValue::Conversion{*value_source});
    }
  }

  // Records the value as deferred, as a deferral does: declared shards that nothing writes.
  void defer(MidValueId deferred, DeferredValue how) {
    state.deferred.values.insert_or_assign(deferred, std::move(how));
    for (const LowShardId id : state.shards.canonical[deferred.index()])
      state.shards.list[id.index()].definition = ShardDefinition::Unmaterialized{};
  }

  std::span<const LowShardId> shards_of(MidValueId id) const {
    return state.shards.canonical[id.index()];
  }

  test_support::PlannedGraph planned;
  MidValueId query;
  MidValueId key;
  MidValueId value;
  MidValueId result;
  mid::MidOperation operation;
  OperatorRequirements requirements;
  LoweringState state;
  std::vector<TileWorkList> tiles;
};

// A tile's work in order, by kind: "fill", "rearrange", "gemm", "softmax", "merge", "copy" (a run
// of local copies counts once) and "phase".
inline std::vector<std::string> attention_work_order(const LoweringState& state,
                                                     const TileWorkList& list) {
  std::vector<std::string> kinds;
  for (const TileWork& work : list.work) {
    std::string kind = "phase";
    if (const auto run = work.kernel_run()) {
      const kernel::TileKernelSpec& spec = state.work.kernel_runs[run->index()].kernel();
      if (spec.is<kernel::TileKernelSpec::FillZero>())
        kind = "fill";
      else if (spec.is<kernel::TileKernelSpec::Rearrange>())
        kind = "rearrange";
      else if (spec.is<kernel::TileKernelSpec::AttentionSoftmax>())
        kind = "softmax";
      else if (spec.is<kernel::TileKernelSpec::AttentionMerge>())
        kind = "merge";
      else if (spec.is<kernel::TileKernelSpec::Gemm>())
        kind = "gemm";
      else
        kind = "other";
    } else if (work.local_copy()) {
      kind = "copy";
    }
    if (kind != "copy" || kinds.empty() || kinds.back() != "copy")
      kinds.push_back(std::move(kind));
  }
  return kinds;
}

using AttentionWorkOrder = std::vector<std::string>;

}  // namespace vyx::codegen::low::attention_test_support
