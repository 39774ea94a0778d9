// Compile-stage benchmarks: the stages of one compilation after planning, each timed alone on
// a plan made once, untimed, beforehand.
//   lower_to_tiles/<T>
//               tile-level lowering of one planned graph on T tiles (184 and the full board of
//               1472): a [1, 256] bias added to a [4T, 256] input, a GELU, then a repeat of 12
//               iterations that adds two iterated [4T, 256] parameters to the carried value
//               (repeat bodies hold only products and additions). The planner may use T tiles
//               only, and every input is fixed to F16 with rows split over the T tiles, so the
//               plan needs no conversion (the benchmark fails if it holds one). Every tile holds
//               rows of every value and every output shard reads the bias, which one tile holds:
//               the work grows with T, and so should the time, about linearly (a search over
//               all shards for every output shard would make 1472 tiles cost about 64 times 184).
//               Counters: `shards`, `kernel_runs`, `repeat_runs` and `exchange_phases` of the
//               program.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/ir.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/support/debug_text.h"

namespace {

using namespace vyx::codegen;

constexpr uint32_t kColumns = 256;
constexpr uint32_t kIterations = 12;

// F16 with rows split over the tiles.
TensorFormat rows_over(uint16_t tiles) {
  return TensorFormat{Precision::F16, Layout::row_sharded(tiles)};
}

// The benchmark's graph and its configuration on `tiles` tiles.
struct BiasGeluRepeat {
  ComputeGraph graph;
  PipelineConfig config;

  explicit BiasGeluRepeat(uint16_t tiles) : config(tiles) {
    const uint32_t rows = 4u * tiles;
    const ValueId bias = *graph.host_input("bias", {1, kColumns});
    const ValueId input = *graph.host_input("input", {rows, kColumns});
    const auto sequence = [&](std::string_view name) {
      std::vector<ValueId> values;
      for (uint32_t i = 0; i < kIterations; ++i)
        values.push_back(*graph.parameter(fmt::format("{}.{}", name, i), {rows, kColumns}));
      return *graph.value_sequence(name, std::move(values));
    };
    const ValueSequenceId left = sequence("left");
    const ValueSequenceId right = sequence("right");
    const ValueId activated = *graph.gelu(*graph.add(bias, input));
    const auto body = [](RegionBuilder& builder,
                         const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
      const ValueId partial = *builder.add(arguments.carried.at(0), arguments.iterated.at(0));
      return std::vector<ValueId>{*builder.add(partial, arguments.iterated.at(1))};
    };
    const auto results = graph.repeat(kIterations, {activated}, {}, {left, right}, body);
    (void)graph.set_outputs(*results);

    config = config.with_search_domain(PlannerSearchDomain().with_active_tile_counts({tiles}));
    for (const GraphInput& graph_input : graph.inputs())
      config.inputs.insert_or_assign(graph_input.value, rows_over(tiles));
  }
};

// Whether any operation, repeat bodies included, is a conversion.
bool holds_conversion(std::span<const mid::MidOperation> operations) {
  for (const mid::MidOperation& operation : operations) {
    if (operation.kind.is<mid::MidOperationKind::Convert>())
      return true;
    if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>();
        repeat != nullptr && holds_conversion(repeat->repeat.body.operations))
      return true;
  }
  return false;
}

void BM_LowerToTiles(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const BiasGeluRepeat compilation(tiles);
  const auto plan = mid::lower(compilation.graph, compilation.config, cost::Vyx21CostModel{});
  if (!plan.has_value()) {
    state.SkipWithError(("planning failed: " + vyx::debug_text(plan.error())).c_str());
    return;
  }
  if (holds_conversion(plan->operations)) {
    state.SkipWithError("the plan holds a conversion: the benchmark no longer times what it says");
    return;
  }

  low::LowProgram program;
  for (auto _ : state) {
    auto lowered = low::lower_to_tiles(*plan, compilation.config);
    if (!lowered.has_value()) {
      state.SkipWithError(("tile-level lowering failed: " + lowered.error().message()).c_str());
      return;
    }
    state.PauseTiming();
    program = std::move(*lowered);
    state.ResumeTiming();
  }
  state.counters["shards"] = static_cast<double>(program.shards.size());
  state.counters["kernel_runs"] = static_cast<double>(program.kernel_runs.size());
  state.counters["repeat_runs"] = static_cast<double>(program.repeat_runs.size());
  state.counters["exchange_phases"] = static_cast<double>(program.exchange_phases.size());
}

BENCHMARK(BM_LowerToTiles)
    ->Name("lower_to_tiles")
    ->Arg(184)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
