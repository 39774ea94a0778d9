// Placement benchmarks: placement alone, timed on a program planned and lowered once, untimed,
// beforehand.
//   place_many_shards/<rows>
//               a chain of three additions of four [rows, 1] F16 parameters on 8 tiles (768 and
//               3072 rows). Every row of a single column is a shard of its own, so a tile holds
//               hundreds to thousands of small allocations whose lifetimes follow one another:
//               placement should cost about the same per shard at any size (an arena that sorts
//               its free list or walks every held allocation on each request grows with the
//               square).
//   place_many_shards_one_tile/16384
//               a [16384, 1] F16 parameter added to itself twice on one tile: every shard and
//               kernel run of the program on that tile.
// Real time in ms. Counters: `shards` (the shards of the busiest tile), `program_shards`,
// `kernel_runs` and `us_per_shard` (microseconds of placement per shard of the busiest tile; the
// harness prints it with a trailing "s").

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"

namespace {

using namespace vyx::codegen;

// A graph on `tiles` tiles and its configuration: every parameter automatic F16, and any kernel
// planned, since the graphs here add, which has no device kernel yet.
struct Compilation {
  ComputeGraph graph;
  PipelineConfig config;

  explicit Compilation(uint16_t tiles)
      : config(PipelineConfig(tiles).with_search_domain(
            PlannerSearchDomain().with_active_tile_counts({tiles}).with_planned_kernels(
                PlannedKernels::Any))) {}

  ValueId parameter(const std::string& name, uint32_t rows) {
    const ValueId value = *graph.parameter(name, {rows, 1});
    config = config.with_automatic_input(value, Precision::F16);
    return value;
  }
};

// ((p0 + p1) + p2) + p3, every parameter [rows, 1], on 8 tiles.
Compilation addition_chain(uint32_t rows) {
  Compilation compilation(8);
  ValueId sum = compilation.parameter("p0", rows);
  for (int i = 1; i <= 3; ++i)
    sum = *compilation.graph.add(sum, compilation.parameter(fmt::format("p{}", i), rows));
  (void)compilation.graph.set_outputs({sum});
  return compilation;
}

// (p + p) + p, p [rows, 1], on one tile.
Compilation self_additions(uint32_t rows) {
  Compilation compilation(1);
  const ValueId parameter = compilation.parameter("p", rows);
  const ValueId twice = *compilation.graph.add(parameter, parameter);
  (void)compilation.graph.set_outputs({*compilation.graph.add(twice, parameter)});
  return compilation;
}

// The most shards any one tile holds.
std::size_t busiest_tile_shards(const low::LowProgram& program) {
  std::vector<std::size_t> per_tile(program.tile_count);
  for (const low::LowShard& shard : program.shards) {
    if (shard.tile < per_tile.size())
      ++per_tile[shard.tile];
  }
  return per_tile.empty() ? 0 : *std::ranges::max_element(per_tile);
}

// Plans and lowers the compilation untimed, then times its placement.
void time_placement(benchmark::State& state, const Compilation& compilation) {
  const auto plan = mid::lower(compilation.graph, compilation.config, cost::Vyx21CostModel{});
  if (!plan) {
    state.SkipWithError(("planning failed: " + vyx::debug_text(plan.error())).c_str());
    return;
  }
  const auto program = low::lower_to_tiles(*plan, compilation.config);
  if (!program) {
    state.SkipWithError(("tile-level lowering failed: " + program.error().message()).c_str());
    return;
  }
  for (auto _ : state) {
    auto placement = place::place(*program);
    if (!placement) {
      state.SkipWithError(("placement failed: " + vyx::debug_text(placement.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(placement);
  }
  const auto shards = static_cast<double>(busiest_tile_shards(*program));
  state.counters["shards"] = shards;
  state.counters["program_shards"] = static_cast<double>(program->shards.size());
  state.counters["kernel_runs"] = static_cast<double>(program->kernel_runs.size());
  state.counters["us_per_shard"] = benchmark::Counter(
      shards * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlaceManyShards(benchmark::State& state) {
  time_placement(state, addition_chain(static_cast<uint32_t>(state.range(0))));
}

void BM_PlaceManyShardsOneTile(benchmark::State& state) {
  time_placement(state, self_additions(static_cast<uint32_t>(state.range(0))));
}

BENCHMARK(BM_PlaceManyShards)
    ->Name("place_many_shards")
    ->Arg(768)
    ->Arg(3072)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlaceManyShardsOneTile)
    ->Name("place_many_shards_one_tile")
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
