// Conversion planning benchmarks, one planning call per iteration; the counter `mappings` is the
// number of mappings the call plans (0 for a refusal).
//   board_conversion
//               [384, 768] F16 as the planner converts it on the 1472-tile board: from a 24 × 60
//               grid of transposed-left shards on 1440 tiles (rows in blocks of 16, columns in
//               blocks of 2) to a 3 × 2 grid of left shards, each held by 192 replicas on 1152
//               tiles. Staged through row-major buffers; every destination replica gathers its
//               192 × 256 block from about 248 source pieces: 285696 mappings.
//   view_conversion_12_heads
//               the [1, 384, 768] F16 result of a product in the same transposed-left grid on
//               1440 tiles, read as 12 heads [12, 384, 64] (SplitLastAxisIntoLeading{12}) in the
//               attention query layout: 12 heads × 120 query blocks of 3 or 4 rows in the left
//               order on 1440 tiles. Staged; 9108 mappings.
//   refusal_at_the_mapping_bound
//               [4096, 4096] F8 from 4096 row parts to 4096 column parts, each on its own tile:
//               2^24 mappings, four times the bound, so the call answers Overflow. Its time is
//               what deciding the refusal costs.

#include <cstdint>

#include <benchmark/benchmark.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/layout.h"

namespace {

using namespace vyx::codegen;
using namespace vyx::codegen::conversion;

Layout transposed_left_grid() {
  return Layout{
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      TensorTiling{1440,
                   1,
                   {AxisTiling(TensorAxis::FromEnd(2), 24, 16, Padding::Zero).with_tile_stride(1),
                    AxisTiling(TensorAxis::FromEnd(1), 60, 2, Padding::Zero).with_tile_stride(24)}},
      MemoryClass::Interleaved};
}

Layout left_replicas() {
  return Layout{StorageOrder::Native(NativeKernelOrder::Left),
                TensorTiling{1152,
                             192,
                             {AxisTiling(TensorAxis::FromEnd(1), 3, 256, Padding::Zero),
                              AxisTiling(TensorAxis::FromEnd(2), 2, 2, Padding::Zero)}},
                MemoryClass::Standard};
}

void report(benchmark::State& state, std::size_t mappings) {
  state.counters["mappings"] = static_cast<double>(mappings);
}

void BM_BoardConversion(benchmark::State& state) {
  const TensorShape shape{384, 768};
  const Layout from = transposed_left_grid();
  const Layout to = left_replicas();
  const ConversionStrategy strategy = layout_conversion_strategy(Precision::F16, from, to);
  std::size_t mappings = 0;
  for (auto _ : state) {
    const auto planned = plan_conversion(shape, Precision::F16, from, to, strategy);
    if (!planned)
      state.SkipWithError("the board conversion has no plan");
    mappings = planned ? planned->size() : 0;
    benchmark::DoNotOptimize(planned);
  }
  report(state, mappings);
}

BENCHMARK(BM_BoardConversion)->Name("board_conversion")->Unit(benchmark::kMillisecond);

void BM_ViewConversion(benchmark::State& state) {
  const TensorType source{TensorShape{1, 384, 768}, Precision::F16, transposed_left_grid()};
  const TensorType heads{TensorShape{12, 384, 64}, Precision::F16,
                         Layout::attention_query(12, 120)};
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{12};
  std::size_t mappings = 0;
  for (auto _ : state) {
    const auto planned = plan_view_conversion(source, heads, split);
    if (!planned)
      state.SkipWithError("the view of 12 heads has no plan");
    mappings = planned ? planned->mappings.size() : 0;
    benchmark::DoNotOptimize(planned);
  }
  report(state, mappings);
}

BENCHMARK(BM_ViewConversion)->Name("view_conversion_12_heads")->Unit(benchmark::kMillisecond);

void BM_RefusalAtTheMappingBound(benchmark::State& state) {
  const TensorShape shape{4096, 4096};
  const Layout rows = Layout::row_major(
      TensorTiling{4096, 1, {AxisTiling(TensorAxis::FromEnd(2), 4096, 1, Padding::Reject)}});
  const Layout columns = Layout::row_major(
      TensorTiling{4096, 1, {AxisTiling(TensorAxis::FromEnd(1), 4096, 1, Padding::Reject)}});
  for (auto _ : state) {
    const auto planned = plan_conversion(shape, Precision::F8E4M3(0), rows, columns,
                                         ConversionStrategy::DirectRetile);
    if (planned || !planned.error().is<ConversionGeometryError::Overflow>())
      state.SkipWithError("the conversion beyond the bound was not refused as Overflow");
    benchmark::DoNotOptimize(planned);
  }
  report(state, 0);
}

BENCHMARK(BM_RefusalAtTheMappingBound)
    ->Name("refusal_at_the_mapping_bound")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
