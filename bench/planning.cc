// Planning benchmarks.
//   gemm_plans  every candidate of one F16 product [384, 768] × [768, 3072] whose weights are a
//               parameter, on the full board of 1472 tiles with the default search domain and
//               the active tile counts derived from the product's shapes, priced by the chip's
//               cost model behind the planner's memoizing wrapper (a fresh one per call, as the
//               planner makes one per planning call). Every tile count meets thousands of
//               parallel-reduction variants, so this shows the cost of generating, pricing,
//               filtering and deduplicating them.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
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

}  // namespace

BENCHMARK_MAIN();
