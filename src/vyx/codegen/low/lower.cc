/*
 * Carries a planned graph through one LoweringState and moves what has gathered there into a
 * LowProgram. Lowering steps write to two places: the state's shards and work, which keep growing
 * through the whole call, and the per-tile work lists, which lower_region creates afresh for each
 * region. For each operation lower_region first asks defer_conversion, and only an operation that
 * is not deferred goes on to lower_operation. A repeat leads back into lower_region through a
 * callback, so its bodies add to the same state. Lowering has to be finished before the program is
 * assembled, because assembly moves the state's lists out.
 */
#include "vyx/codegen/low/lower.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/low/diagnostics.h"
#include "vyx/codegen/low/state.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::low {

namespace {

using Clock = std::chrono::steady_clock;

// The graph operation an operation was planned from, as the events show it: "Some(2)" or
// "None".
std::optional<uint32_t> source_index(const mid::MidOperation& operation) {
  if (!operation.source)
    return std::nullopt;
  return operation.source->index();
}

// Whole milliseconds since `start`.
uint64_t elapsed_ms(Clock::time_point start) {
  // The cast truncates, so 1.9 ms is reported as 1 and anything under a millisecond as 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<uint64_t>(elapsed.count());
}

// The canonical shards of `value`, copied.
LowResult<std::vector<LowShardId>> copied_shards(const LoweringState& state, MidValueId value) {
  // The ids are copied because the state is local to lower_to_tiles, while the lists built here
  // leave with the returned program.
  const auto shards = state.shards.value_shards(value);
  if (!shards)
    return std::unexpected(shards.error());
  return std::vector<LowShardId>(shards->begin(), shards->end());
}

// One entry per graph input, in the graph's order, with its value's canonical shards.
LowResult<std::vector<LowInput>> program_inputs(const LoweringState& state,
                                                const mid::MidGraph& graph) {
  std::vector<LowInput> inputs;
  inputs.reserve(graph.inputs.size());
  for (const mid::MidInput& input : graph.inputs) {
    auto shards = copied_shards(state, input.value);
    if (!shards)
      return std::unexpected(std::move(shards.error()));
    inputs.push_back(LowInput{input.name, input.kind, input.value, std::move(*shards)});
  }
  return inputs;
}

// One entry per graph output, repetitions kept, with its value's canonical shards.
LowResult<std::vector<LowValue>> program_outputs(const LoweringState& state,
                                                 const mid::MidGraph& graph) {
  std::vector<LowValue> outputs;
  outputs.reserve(graph.outputs.size());
  for (const MidValueId output : graph.outputs) {
    auto shards = copied_shards(state, output);
    if (!shards)
      return std::unexpected(std::move(shards.error()));
    outputs.push_back(LowValue{output, std::move(*shards)});
  }
  return outputs;
}

// Every planned value that has canonical shards, in value order.
std::vector<LowValue> program_values(const LoweringState& state, const mid::MidGraph& graph) {
  std::vector<LowValue> values;
  for (const mid::MidValue& value : graph.values) {
    // A failed lookup leaves the value out instead of ending the call, unlike for inputs and
    // outputs, where the same failure is returned as an error.
    if (auto shards = copied_shards(state, value.id))
      values.push_back(LowValue{value.id, std::move(*shards)});
  }
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The program

LowResult<LowProgram> lower_to_tiles(const mid::MidGraph& graph, const PipelineConfig& config) {
  // Opened before the tile count is checked, so a refused call still reports its span.
  const diag::Span span(diag::Level::Info, kDiagTarget, "vyx_codegen.low.lower_to_tiles",
                        diag::field("tile_count", config.tile_count),
                        diag::field("operations", graph.operations.size()),
                        diag::field("profiling", config.profiling));
  if (config.tile_count == 0)
    return std::unexpected<LowLoweringError>(LowLoweringError::EmptyTileGroup{});
  auto state = LoweringState::create(graph, config.tile_count, config.target);
  if (!state)
    return std::unexpected(std::move(state.error()));
  // The graph's outputs are passed as the retained values of the outermost region; for a repeat
  // body, its yields take that place.
  auto tiles = state->lower_region(graph.operations, graph.outputs, config.diagnostic_checkpoints);
  if (!tiles)
    return std::unexpected(std::move(tiles.error()));
  // Input, output and value shards are looked up while the state is still whole. The return
  // statement below takes its shard list away.
  auto inputs = program_inputs(*state, graph);
  if (!inputs)
    return std::unexpected(std::move(inputs.error()));
  auto outputs = program_outputs(*state, graph);
  if (!outputs)
    return std::unexpected(std::move(outputs.error()));
  std::vector<LowValue> values = program_values(*state, graph);

  // The sizes have to be read before the moves below, after which these lists can no longer be
  // relied on to hold their elements.
  diag::info(kDiagTarget, "built logical tile schedule",
             diag::field("shards", state->shards.list.size()),
             diag::field("exchange_phases", state->work.phases.size()));
  // The values are matched to the program's members by position, so this order has to follow the
  // declaration of LowProgram.
  return LowProgram{config.tile_count,
                    std::move(state->shards.list),
                    std::move(state->work.phases),
                    std::move(*inputs),
                    std::move(*tiles),
                    std::move(state->work.kernel_runs),
                    std::move(state->work.local_copies),
                    std::move(state->work.repeat_runs),
                    std::move(values),
                    std::move(*outputs)};
}

bool checkpoint_follows(std::span<const mid::MidOperation> operations, std::size_t position) {
  VYX_ASSERT(position < operations.size(), "a checkpoint after an operation outside the list");
  const mid::MidOperation& operation = operations[position];
  // Callers rely on this test: a true result means that the source is present and may be
  // dereferenced.
  if (!operation.source)
    return false;
  // A conversion without a view transform only prepares an operand of the next operation.
  const auto* convert = operation.kind.get_if<mid::MidOperationKind::Convert>();
  if (convert != nullptr && !convert->transform)
    return false;
  // Only the direct neighbour is compared, so a source that comes back later starts a new run:
  // sources 4, 6, 4 give three checkpoints, while 5, 5 gives one, after the second. An empty
  // source differs from any present one and so ends a run too. The first test keeps the last
  // position from reading past the end.
  return position + 1 == operations.size() || operations[position + 1].source != operation.source;
}

void append_checkpoint(std::span<TileWorkList> tiles, OperationId operation, uint8_t breakpoint) {
  for (TileWorkList& list : tiles)
    list.work.push_back(TileWork::Checkpoint(operation, breakpoint));
}

// ---------------------------------------------------------------------------------------------
// Regions and dispatch

LowResult<std::vector<TileWorkList>> LoweringState::lower_region(
    std::span<const mid::MidOperation> operations, std::span<const MidValueId> retained_values,
    bool checkpoints) {
  // The list at index i belongs to tile i, and tiles without work keep an empty list.
  std::vector<TileWorkList> tiles(shards.tile_count);
  for (uint16_t tile = 0; tile < shards.tile_count; ++tile)
    tiles[tile].tile = tile;
  // Flips only when a checkpoint is appended, so successive checkpoints carry 0, 1, 0 and so on,
  // however many operations without one lie between them.
  uint8_t breakpoint = 0;
  // Built once from the whole region, before any operation is lowered. Of the steps below, only
  // repeat lowering receives it.
  const StorageReads reads(shards.mid_values, operations, retained_values, parameters);

  for (std::size_t position = 0; position < operations.size(); ++position) {
    const mid::MidOperation& operation = operations[position];
    const Clock::time_point start = Clock::now();
    const mid::MidOperation* next =
        position + 1 < operations.size() ? &operations[position + 1] : nullptr;
    // This has to come before lower_operation: a deferred conversion skips both the lowering and
    // the checkpoint test through the continue below. The next operation is passed along, or null
    // at the end of the region.
    const auto was_deferred = defer_conversion(shards, work, deferred, operation, next, operations,
                                               retained_values, std::span(tiles));
    if (!was_deferred)
      return std::unexpected(was_deferred.error());
    if (*was_deferred) {
      diag::info(kDiagTarget, "deferred low-level conversion", diag::field("operation", position),
                 diag::field("source", source_index(operation)),
                 diag::field("elapsed_ms", elapsed_ms(start)));
      continue;
    }

    // The event is written before the error is moved into the result, since it prints that error.
    // For a failure inside a repeat body this runs twice, first in the body's region and then in
    // the region that holds the repeat.
    if (auto lowered = lower_operation(operation, reads, position, tiles); !lowered) {
      diag::error(kDiagTarget, "failed to lower mid operation to tile work",
                  diag::field("operation", position),
                  diag::field("source", source_index(operation)),
                  diag::field("kind", operation.kind), diag::field("inputs", operation.inputs),
                  diag::field("results", operation.results), diag::field("error", lowered.error()));
      return std::unexpected(std::move(lowered.error()));
    }
    if (checkpoints && checkpoint_follows(operations, position)) {
      append_checkpoint(tiles, *operation.source, breakpoint);
      breakpoint ^= 1;
    }
    // The shard and phase counts are running totals of the state, not the share of this operation.
    diag::info(kDiagTarget, "lowered mid operation to tile work",
               diag::field("operation", position), diag::field("source", source_index(operation)),
               diag::field("elapsed_ms", elapsed_ms(start)),
               diag::field("shards", shards.list.size()),
               diag::field("exchange_phases", work.phases.size()));
  }
  return tiles;
}

LowResult<void> LoweringState::lower_operation(const mid::MidOperation& operation,
                                               const StorageReads& reads, std::size_t position,
                                               std::span<TileWorkList> tiles) {
  using Kind = mid::MidOperationKind;
  const Kind& kind = operation.kind;
  if (kind.is<Kind::Operator>())
    return lower_operator(operation, tiles);
  if (const auto* schedule = kind.get_if<Kind::Schedule>())
    return lower_schedule(shards, work, operation, schedule->stages, tiles);
  if (kind.is<Kind::Convert>())
    return lower_conversion(shards, work, operation, kind, tiles);
  if (const auto* reduce = kind.get_if<Kind::Reduce>())
    return lower_reduction(shards, work, operation, reduce->staging, reduce->requirements, tiles);
  const auto* repeat = kind.get_if<Kind::Repeat>();
  // The other kinds have returned by now, so anything that is not a repeat here is a kind this
  // dispatch does not know.
  VYX_ASSERT(repeat != nullptr, "a planned operation of an unknown kind");
  // Capturing this makes the body's shards and work land in the same state as the surrounding
  // region. The body gets its own tile lists, which are returned to lower_repeat, and checkpoints
  // are switched off for it whatever the configuration says.
  const RegionLowering lower_body = [this](std::span<const mid::MidOperation> body,
                                           std::span<const MidValueId> yields) {
    return lower_region(body, yields, false);
  };
  return lower_repeat(shards, work, lower_body, operation, repeat->repeat, reads, position, tiles);
}

LowResult<void> LoweringState::lower_operator(const mid::MidOperation& operation,
                                              std::span<TileWorkList> tiles) {
  // A missing plan is reported as an error, whereas an unknown dispatch further down is an
  // assertion.
  const OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr)
    return std::unexpected<LowLoweringError>(LowLoweringError::MissingOperatorPlan{});
  const OperatorDispatch& dispatch = plan->dispatch;
  const OperatorRequirements& requirements = plan->requirements;
  // GELU and addition share one lowering and differ in the kernel and in where the mapping comes
  // from.
  if (const auto* gelu = dispatch.get_if<OperatorDispatch::Gelu>()) {
    return lower_pointwise(shards, work, operation, kernel::TileKernelSpec::Gelu{}, gelu->mapping,
                           requirements, tiles);
  }
  // The addition's options do not change its kernel.
  if (const auto* add = dispatch.get_if<OperatorDispatch::Add>()) {
    return lower_pointwise(shards, work, operation, kernel::TileKernelSpec::Add{}, add->mapping,
                           requirements, tiles);
  }
  // Unlike the pointwise steps, blocked GEMM and attention also receive the deferred conversions.
  if (const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>())
    return lower_blocked_gemm(shards, work, deferred, operation, gemm->plan, requirements, tiles);
  const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
  VYX_ASSERT(attention != nullptr, "an operator plan of an unknown dispatch");
  // Materialized blocking has its own lowering, and any other blocking takes the blocked one
  // below.
  if (attention->plan.blocking.is<AttentionBlocking::Materialized>())
    return lower_materialized_attention(shards, work, deferred, target, operation, attention->plan,
                                        requirements, tiles);
  return lower_blocked_attention(shards, work, deferred, target, operation, attention->plan,
                                 requirements, tiles);
}

}  // namespace vyx::codegen::low
