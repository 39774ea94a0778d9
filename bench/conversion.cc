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
//   view_conversion_heads/<n>
//               [n, n, n] F32 in row shards on 32 tiles, read as n heads of one column each
//               [n * n, n, 1] (SplitLastAxisIntoLeading{n}) in row shards on the same 32 tiles:
//               every destination gathers n * n slices, each from one source row part, so the
//               plan holds n * n * 32 mappings (294912 for n = 96) and each destination's regions
//               span many planning batches. The time should grow linearly with the mappings.
//   board_conversion_lowering/<d>
//               the first 1/d of the board conversion's plan (made once beforehand) carried out
//               by tile-level lowering on the board's 1472 tiles: every staged mapping gets its
//               two staging buffers and its packing and unpacking copies (about 200 one-element
//               copies each), and all of them form one exchange phase. The time should grow
//               about linearly with the mappings, so d = 1 about 8 times d = 8. Counters:
//               `mappings`, and the `shards`, `local_copies` and `transfers` lowering made.
//   refusal_at_the_mapping_bound
//               [4096, 4096] F8 from 4096 row parts to 4096 column parts, each on its own tile:
//               2^24 mappings, four times the bound, so the call answers Overflow. Its time is
//               what deciding the refusal costs.

#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/state.h"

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

// A planned value of this type that owns its storage.
mid::MidValue owning_value(uint32_t index, TensorType type) {
  mid::MidValue value;
  value.id = mid::MidValueId::from_index(index);
  value.tensor_type = std::move(type);
  value.allocation_root = value.id;
  value.storage_group = value.id;
  return value;
}

void BM_BoardConversionLowering(benchmark::State& state) {
  constexpr uint16_t kBoardTiles = 1472;
  const TensorShape shape{384, 768};
  const Layout from = transposed_left_grid();
  const Layout to = left_replicas();
  const ConversionStrategy strategy = layout_conversion_strategy(Precision::F16, from, to);
  auto planned = plan_conversion(shape, Precision::F16, from, to, strategy);
  if (!planned) {
    state.SkipWithError("the board conversion has no plan");
    return;
  }
  // The first 1/divisor of the plan, to see how the time grows with the mappings.
  const auto divisor = static_cast<std::size_t>(state.range(0));
  planned->resize(planned->size() / divisor);
  const std::size_t mappings = planned->size();

  mid::MidGraph graph;
  graph.values = {owning_value(0, TensorType(shape, Precision::F16, from)),
                  owning_value(1, TensorType(shape, Precision::F16, to))};
  mid::MidOperation operation;
  operation.source = OperationId{0};
  operation.inputs = {mid::MidValueId{0}};
  operation.results = {mid::MidValueId{1}};
  mid::MidOperationKind::Convert convert;
  convert.strategy = strategy;
  convert.mappings = vyx::SharedList<ConversionMapping>(std::move(*planned));
  operation.kind = convert;

  std::size_t shards = 0;
  std::size_t local_copies = 0;
  std::size_t transfers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lowering =
        low::LoweringState::create(graph, kBoardTiles, vyx::target::HardwareTarget::Vyx21);
    if (!lowering) {
      state.SkipWithError("the board's values have no shards");
      return;
    }
    std::vector<low::TileWorkList> tiles(kBoardTiles);
    state.ResumeTiming();
    const auto lowered =
        lower_conversion(lowering->shards, lowering->work, operation, operation.kind, tiles);
    if (!lowered) {
      state.SkipWithError("the board conversion did not lower");
      return;
    }
    shards = lowering->shards.list.size();
    local_copies = lowering->work.local_copies.size();
    transfers = lowering->work.phases.empty() ? 0 : lowering->work.phases.front().transfers.size();
    benchmark::DoNotOptimize(lowering);
  }
  report(state, mappings);
  state.counters["shards"] = static_cast<double>(shards);
  state.counters["local_copies"] = static_cast<double>(local_copies);
  state.counters["transfers"] = static_cast<double>(transfers);
}

BENCHMARK(BM_BoardConversionLowering)
    ->Name("board_conversion_lowering")
    ->Arg(8)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Times planning the view conversion of `source` into `heads` by `split`.
void time_view_conversion(benchmark::State& state, const TensorType& source,
                          const TensorType& heads, const DeferredTransform& split) {
  std::size_t mappings = 0;
  for (auto _ : state) {
    const auto planned = plan_view_conversion(source, heads, split);
    if (!planned)
      state.SkipWithError("the view of heads has no plan");
    mappings = planned ? planned->mappings.size() : 0;
    benchmark::DoNotOptimize(planned);
  }
  report(state, mappings);
}

void BM_ViewConversion(benchmark::State& state) {
  const TensorType source{TensorShape{1, 384, 768}, Precision::F16, transposed_left_grid()};
  const TensorType heads{TensorShape{12, 384, 64}, Precision::F16,
                         Layout::attention_query(12, 120)};
  time_view_conversion(state, source, heads, DeferredTransform::SplitLastAxisIntoLeading{12});
}

BENCHMARK(BM_ViewConversion)->Name("view_conversion_12_heads")->Unit(benchmark::kMillisecond);

void BM_ViewConversionHeads(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const TensorType source{TensorShape{n, n, n}, Precision::F32, Layout::row_sharded(32)};
  const TensorType heads{TensorShape{n * n, n, 1}, Precision::F32, Layout::row_sharded(32)};
  time_view_conversion(state, source, heads, DeferredTransform::SplitLastAxisIntoLeading{n});
}

BENCHMARK(BM_ViewConversionHeads)
    ->Name("view_conversion_heads")
    ->Arg(48)
    ->Arg(64)
    ->Arg(96)
    ->Unit(benchmark::kMillisecond);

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
