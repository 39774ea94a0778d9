// Exchange lowering of one product whose weights are split by rows, timed alone:
//   row_sharded_product/<K>
//               host input x [1, K] (automatic F16), parameter w [K, 128] fixed to F16 with its
//               rows split over 64 tiles (each tile holds a band of K / 64 rows), out = x · w, on
//               64 tiles, at K = 3072 and K = 12288. The graph is compiled once, untimed, on the
//               library's road; the loop times only the exchange lowering of the placed program.
//               A tile sends many pieces of its band, so this shows how the scheduler's time
//               grows with the pieces it waits on per sending tile.
// Counters: `pieces`, the sends the scheduler handed out over every phase; `ns_per_piece`, the
// stage's real time per piece, which should stay about flat from K = 3072 to K = 12288;
// `phases`, the physical exchange phases; `digest`, the road's product digest (a changed schedule
// shows as a changed digest). Real time in ms, and the CPU time of every thread of
// the process.

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/graph.h"
#include "vyx/execute/road.h"
#include "vyx/package/records.h"
#include "vyx/target/hardware.h"

namespace {

using namespace vyx::codegen;

constexpr uint16_t kTiles = 64;
constexpr uint32_t kColumns = 128;

// The graph and its configuration for an inner dimension of `inner`.
struct RowShardedProduct {
  ComputeGraph graph;
  PipelineConfig config;

  explicit RowShardedProduct(uint32_t inner) : config(kTiles) {
    const ValueId x = *graph.host_input("x", {1, inner});
    const ValueId w = *graph.parameter("w", {inner, kColumns});
    (void)graph.set_outputs({*graph.gemm(x, w)});
    config = std::move(config)
                 .with_automatic_input(x, Precision::F16)
                 .with_input(w, TensorFormat{Precision::F16, Layout::row_sharded(kTiles)})
                 .with_search_domain(PlannerSearchDomain().with_active_tile_counts({kTiles}));
  }
};

std::size_t scheduled_sends(const std::vector<exchange::PhysicalExchangePhase>& phases) {
  std::size_t sends = 0;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    for (const auto& activities : phase.activities) {
      for (const exchange::ExchangeActivity& activity : activities)
        sends += activity.kind == vyx::package::ExchangeActivityKind::Send ? 1 : 0;
    }
  }
  return sends;
}

void BM_RowShardedProduct(benchmark::State& state) {
  const auto inner = static_cast<uint32_t>(state.range(0));
  const RowShardedProduct compilation(inner);
  const auto products = vyx::execute::compile(compilation.graph, compilation.config);
  if (!products) {
    state.SkipWithError(
        fmt::format("{} failed: {}", products.error().stage, products.error().error).c_str());
    return;
  }
  std::size_t pieces = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto phases = exchange::lower_exchanges(products->program, products->placement,
                                            vyx::target::HardwareTarget::Vyx21);
    if (!phases) {
      state.SkipWithError(("exchange lowering failed: " + vyx::debug_text(phases.error())).c_str());
      return;
    }
    pieces = scheduled_sends(*phases);
    benchmark::DoNotOptimize(phases);
  }
  const std::chrono::duration<double, std::nano> elapsed =
      std::chrono::steady_clock::now() - started;
  const double per_iteration = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["ns_per_piece"] = pieces > 0 ? per_iteration / static_cast<double>(pieces) : 0;
  state.counters["phases"] = static_cast<double>(products->phases.size());
  state.counters["digest"] = static_cast<double>(vyx::execute::product_digest(*products));
}

BENCHMARK(BM_RowShardedProduct)
    ->Name("row_sharded_product")
    ->Arg(3072)
    ->Arg(12288)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
