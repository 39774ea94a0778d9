// Planning benchmarks.
//   gemm_plans  every candidate of one F16 product [384, 768] × [768, 3072] whose weights are a
//               parameter, on the full board of 1472 tiles with the default search domain and
//               the active tile counts derived from the product's shapes, priced by the chip's
//               cost model behind the planner's memoizing wrapper (a fresh one per call, as the
//               planner makes one per planning call). Every tile count meets thousands of
//               parallel-reduction variants, so this shows the cost of generating, pricing,
//               filtering and deduplicating them.
//   plan_region_frontier/<kind>/<n>
//               the beam search (width 4, 16 tiles, the chip's cost model behind a fresh
//               memoizing wrapper per call) over one region of n blocks: `pointwise` chains GELU
//               and addition of the previous result with the F16 input [256, 256]; `gemm_gelu`
//               chains a product with its own [64, 64] parameter and a GELU on an F16 input
//               [128, 64]. Time per block should stay flat as n grows.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/beam_search.h"
#include "vyx/codegen/mid/gemm/candidates.h"

namespace {

using namespace vyx::codegen;

constexpr uint16_t kBoardTiles = 1472;

void BM_GemmPlans(benchmark::State& state) {
  const TensorShape left{384, 768};
  const TensorShape weights{768, 3072};
  const TensorShape output{384, 3072};
  const std::vector<TensorType> inputs = {
      TensorType(left, Precision::F16, Layout::row_sharded(kBoardTiles)),
      TensorType(weights, Precision::F16,
                 Layout::row_major(TensorTiling::replicated(kBoardTiles)))};
  const bool parameters[] = {false, true};
  PipelineConfig config(kBoardTiles);
  config.resolved_active_tile_counts =
      config.search_domain.active_tile_counts(kBoardTiles, {left, weights, output});
  const cost::Vyx21CostModel chip;

  std::size_t candidates = 0;
  for (auto _ : state) {
    const cost::MemoizedCostModel costs(chip, kBoardTiles);
    const std::vector<mid::OperatorCandidate> plans = mid::gemm::gemm_plans(
        {}, inputs, parameters, output, config, costs, true, std::nullopt, std::nullopt);
    candidates = plans.size();
    benchmark::DoNotOptimize(plans.data());
  }
  state.counters["tile_counts"] = static_cast<double>(config.resolved_active_tile_counts.size());
  state.counters["candidates"] = static_cast<double>(candidates);
}

BENCHMARK(BM_GemmPlans)->Name("gemm_plans")->Unit(benchmark::kMillisecond);

constexpr uint16_t kRegionTiles = 16;

// One region of `blocks` blocks with its entry state.
struct ChainRegion {
  ComputeGraph graph;
  std::map<ValueId, mid::MidValueId> values;
  mid::LoweringState state;
  std::vector<ValueId> outputs;

  ValueId input(std::string_view name, const TensorShape& shape, bool parameter) {
    const ValueId value =
        *(parameter ? graph.parameter(name, shape.dims()) : graph.host_input(name, shape.dims()));
    const mid::MidValueId id =
        state.value(value, TensorType(shape, Precision::F16, Layout::row_sharded(kRegionTiles)));
    if (parameter)
      state.parameter_values.insert(id);
    values[value] = id;
    return value;
  }
};

ChainRegion chain_region(bool gemm, int64_t blocks) {
  ChainRegion region;
  const ValueId x = region.input("x", gemm ? TensorShape{128, 64} : TensorShape{256, 256}, false);
  ValueId current = x;
  for (int64_t block = 0; block < blocks; ++block) {
    if (gemm) {
      const ValueId weight = region.input("w" + std::to_string(block), TensorShape{64, 64}, true);
      current = *region.graph.gelu(*region.graph.gemm(current, weight));
    } else {
      current = *region.graph.add(*region.graph.gelu(current), x);
    }
  }
  region.outputs = {current};
  return region;
}

void BM_PlanRegionFrontier(benchmark::State& state, bool gemm) {
  const ChainRegion region = chain_region(gemm, state.range(0));
  PipelineConfig config(kRegionTiles);
  config.planning_beam_width = 4;
  std::vector<TensorShape> shapes;
  for (const auto& [value, shape] : region.graph.value_shapes())
    shapes.push_back(shape);
  config.resolved_active_tile_counts =
      config.search_domain.active_tile_counts(kRegionTiles, shapes);
  const cost::Vyx21CostModel chip;

  for (auto _ : state) {
    const cost::MemoizedCostModel costs(chip, kRegionTiles);
    auto frontier = mid::plan_region_frontier(region.graph.operations(), region.outputs,
                                              region.values, region.graph.value_shapes(),
                                              region.graph, config, costs, region.state, {});
    if (!frontier.has_value())
      state.SkipWithError("planning failed");
    benchmark::DoNotOptimize(frontier);
  }
  state.counters["operations"] = static_cast<double>(region.graph.operations().size());
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_PlanRegionFrontier, pointwise, false)
    ->Name("plan_region_frontier/pointwise")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanRegionFrontier, gemm_gelu, true)
    ->Name("plan_region_frontier/gemm_gelu")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
