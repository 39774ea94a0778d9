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
//   lower_gelu_one_tile/<R>
//               tile-level lowering of a GELU of [R / 256, 256, 1] on one tile, for R = 2048 and
//               8192 rows. The input is automatic F16 and the planner may call kernels without a
//               device implementation (the F16 device GELU refuses odd element counts), so the
//               plan deals the tensor out linearly: every row of one element is a shard of its
//               own, of the input and of the output, and the one tile holds 2R shards (the
//               benchmark fails unless the plan makes one GELU run per row). Each output shard
//               finds its input on the tile by extents: a scan of the tile's shards for each one
//               made the time grow with R squared (a GELU of [48, 768, 1], 36,864 rows, took
//               79 s of CPU under the sanitizers). Counters: `shards` of the program, and
//               `ns_per_shard`, the real time per shard, which should stay flat from 2048 to 8192.
//
// The whole road for a transformer-style block on T tiles (184, 368, 736 and 1472): host input
// x [1, 384, 768]; q, k, v = x · [768, 768] parameters, each split into 12 heads, then attention;
// the feed-forward x · [768, 3072], GELU, · [3072, 768]; the outputs are the attention and the
// feed-forward. x and every parameter are automatic F16, products and GELU may use F16 only, and
// conversions are always streamed. (No residual addition: the addition kernel has no device
// implementation, so no build plan; no cast, and no head merge, which the graph cannot express.)
// Planning takes tens of seconds, so each count is planned once for all stage cases, and
// whole-road cases run one iteration. A count that does not compile is skipped with its stage
// and error. 84 is the lowest count that compiles (planning refuses fewer tiles). road/whole also
// runs at 200, 224 and 240: counts between 184 and 368 once planned and then found no 160 KiB of
// contiguous memory in placement for a shard of the feed-forward product's partials; the road
// now plans them again with more standard memory held back.
//   road/plan/<T>          planning with the chip's cost model.
//   road/lower/<T>         tile-level lowering of that plan.
//   road/place/<T>         placement of the lowered program.
//   road/kernels/<T>       its kernel build plan.
//   road/exchanges/<T>     exchange lowering of the placed program.
//   road/exchanges_width/<D>
//                          exchange lowering on 1472 tiles for the block with x [1, 384, D] (every
//                          width of the block scaled to D; 384, 768 and 1536), whose transfers
//                          move more data as D grows. Counter `ms_per_kilo_transfer`: the stage's
//                          real time per thousand scheduled sends, which should stay flat.
//   road/tile_programs/<T> assembly of the programs of 1472 executing tiles with exchange code
//                          from 0x4D000.
//   road/sweep             the whole road at every count from 84 to 368 in steps of 4: a count
//                          that plans must build (counters `planned` and `refused`).
//   road/attention_sweep   the whole road for six graphs with two attentions (two lengths of one
//                          head; the block's attention over two inputs; attention, GELU,
//                          attention; two head counts over two lengths; cross-attention to a
//                          longer and to a shorter input beside self-attention) on 2, 3, 5, 8,
//                          13, 37, 64, 128, 256 and 368 tiles, with automatic and with fixed
//                          inputs: a graph that plans must build (counters `planned`, `refused`,
//                          `failed_after_planning`, and `beyond_estimate`, the built graphs that
//                          place beyond their estimate).
//   road/whole/<T>         every stage from the graph, on eight threads; outside the timed loop
//                          the road runs again on one thread and must give equal products, else
//                          the case fails. Counters `one_thread_ms`, that run's time;
//                          `peak_rss_mb`, the process's peak resident memory during the
//                          eight-thread road, its products included (the peak is reset just before
//                          the road, and read before the one-thread run, which would otherwise add
//                          a second set of products); `rss_before_mb`, the resident memory the
//                          process already held when the road started, which that peak includes:
//                          the block's graph, and whatever earlier cases keep. Run the case alone
//                          to read the road's own peak. Where the kernel refuses the reset, the
//                          peak is the process's since its start.
//   road/execute/<T>       the symbolic executor on the assembled programs (368 only): every
//                          tile's program run on tagged memory, every element checked. Counter
//                          `mismatches`, which must be 0 (the case fails otherwise), and
//                          `largest_tile_runs`, the most runs of tags one tile's memory held.
//   road/narrow_columns/<graph>
//               the whole road for graphs over an input fixed F16 in narrow columns (its last
//               dimension split over the tiles), the tile count and F16 products pinned:
//               gelu_511, a GELU of x [384, 384] split over 511 tiles; product_736, x [512, 1280]
//               split over 368 of 736 tiles times a parameter [1280, 3456]; ffn_736, the same,
//               then GELU and times a parameter [3456, 1280]. Converting out of the narrow
//               columns makes exchange phases of over 100,000 small transfers from hundreds of
//               tiles to hundreds of lists of tiles, and half a million kernel runs. Timed on the
//               default threads; outside the timed loop the road runs again on one thread and
//               must give equal products (counter `one_thread_ms`, with the road's counters).
// Each stage case times only its stage, on the earlier products made once outside the loop; real
// time in ms, and the CPU time of every thread of the process (CPU over real time shows how well
// a stage uses the threads). Counters: `phases` (physical exchange phases), `transfers`
// (scheduled sends), `kernel_runs`, `code_bytes` (the exchange code region of every tile),
// `digest` (a 48-bit digest of the tile programs and the kernel build plan: a changed product
// shows as a changed digest), `plan_cycles`, and per memory class the plan's estimate
// (`estimated_standard`, `estimated_interleaved`, without the exchange code rows) beside the
// bytes placement holds at the busiest step of the fullest tile (`placed_standard`,
// `placed_interleaved`).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"
#include "vyx/target/hardware.h"
#include "vyx/target/program.h"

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

    // The additions have no device kernel yet; the planner may call them all the same, since
    // only the lowering to tiles is timed.
    config = config.with_search_domain(
        PlannerSearchDomain().with_active_tile_counts({tiles}).with_planned_kernels(
            PlannedKernels::Any));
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

// The plan of `graph` under `config` with the chip's cost model; nothing, with the benchmark
// skipped, when planning fails.
std::optional<mid::MidGraph> plan_or_skip(benchmark::State& state, const ComputeGraph& graph,
                                          const PipelineConfig& config) {
  auto plan = mid::lower(graph, config, cost::Vyx21CostModel{});
  if (!plan.has_value()) {
    state.SkipWithError(("planning failed: " + vyx::debug_text(plan.error())).c_str());
    return std::nullopt;
  }
  return std::move(*plan);
}

// Lowers `plan` to tiles once per iteration, timing only the lowering, and returns the last
// program with the lowering's real time over every iteration; nothing, with the benchmark
// skipped, when lowering fails.
std::optional<std::pair<low::LowProgram, std::chrono::steady_clock::duration>> lower_each_iteration(
    benchmark::State& state, const mid::MidGraph& plan, const PipelineConfig& config) {
  low::LowProgram program;
  std::chrono::steady_clock::duration lowering{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto lowered = low::lower_to_tiles(plan, config);
    lowering += std::chrono::steady_clock::now() - start;
    if (!lowered.has_value()) {
      state.SkipWithError(("tile-level lowering failed: " + lowered.error().message()).c_str());
      return std::nullopt;
    }
    state.PauseTiming();
    program = std::move(*lowered);
    state.ResumeTiming();
  }
  return std::pair(std::move(program), lowering);
}

void BM_LowerToTiles(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const BiasGeluRepeat compilation(tiles);
  const auto plan = plan_or_skip(state, compilation.graph, compilation.config);
  if (!plan.has_value())
    return;
  if (holds_conversion(plan->operations)) {
    state.SkipWithError("the plan holds a conversion: the benchmark no longer times what it says");
    return;
  }

  const auto lowered = lower_each_iteration(state, *plan, compilation.config);
  if (!lowered.has_value())
    return;
  const low::LowProgram& program = lowered->first;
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

// Elements of the middle axis of the one-tile GELU's input.
constexpr uint32_t kGeluRowsPerBlock = 256;

// A GELU of [rows / 256, 256, 1] on one tile whose plan makes each row a shard (see the top of
// the file).
struct GeluOneTile {
  ComputeGraph graph;
  PipelineConfig config{1};

  explicit GeluOneTile(uint32_t rows) {
    const ValueId input =
        *graph.host_input("input", {rows / kGeluRowsPerBlock, kGeluRowsPerBlock, 1});
    (void)graph.set_outputs({*graph.gelu(input)});
    config = config
                 .with_search_domain(PlannerSearchDomain()
                                         .with_active_tile_counts({uint16_t{1}})
                                         .with_planned_kernels(PlannedKernels::Any))
                 .with_automatic_input(input, Precision::F16);
  }
};

void BM_LowerGeluOneTile(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  const GeluOneTile compilation(rows);
  const auto plan = plan_or_skip(state, compilation.graph, compilation.config);
  if (!plan.has_value())
    return;

  const auto lowered = lower_each_iteration(state, *plan, compilation.config);
  if (!lowered.has_value())
    return;
  const auto& [program, lowering] = *lowered;
  if (program.kernel_runs.size() != rows) {
    state.SkipWithError(
        "the plan no longer makes a GELU run per row: the benchmark no longer "
        "times what it says");
    return;
  }
  const auto shards = static_cast<double>(program.shards.size());
  state.counters["shards"] = shards;
  const double nanoseconds = std::chrono::duration<double, std::nano>(lowering).count();
  state.counters["ns_per_shard"] = nanoseconds / static_cast<double>(state.iterations()) / shards;
}

BENCHMARK(BM_LowerGeluOneTile)
    ->Name("lower_gelu_one_tile")
    ->Arg(2048)
    ->Arg(8192)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The whole road

constexpr uint16_t kExecutingTiles = 1472;
constexpr uint32_t kExchangeCodeBase = 0x4D000;

using vyx::execute::projected_attention;
using vyx::execute::TransformerBlock;

using vyx::execute::at_stage;
using vyx::execute::RoadFailure;
using vyx::execute::RoadProducts;

const vyx::execute::RoadOptions kRoadOptions{.exchange_code_base = kExchangeCodeBase,
                                             .executing_tiles = kExecutingTiles,
                                             .validate_exchange_placement = false};

vyx::Result<mid::MidGraph, RoadFailure> plan_stage(const TransformerBlock& block) {
  return at_stage("planning", mid::lower(block.graph, block.config, cost::Vyx21CostModel{}));
}

vyx::Result<low::LowProgram, RoadFailure> lower_stage(const mid::MidGraph& plan,
                                                      const PipelineConfig& config) {
  return at_stage("tile-level lowering", low::lower_to_tiles(plan, config));
}

vyx::Result<place::Placement, RoadFailure> place_stage(const low::LowProgram& program) {
  return at_stage("placement", place::place(program));
}

vyx::Result<kernel::KernelBuildPlan, RoadFailure> kernel_stage(const low::LowProgram& program) {
  return at_stage("kernel build planning", kernel::KernelBuildPlan::from_program(program));
}

vyx::Result<std::vector<exchange::PhysicalExchangePhase>, RoadFailure> exchange_stage(
    const low::LowProgram& program, const place::Placement& placement) {
  return at_stage("exchange lowering", exchange::lower_exchanges(
                                           program, placement, vyx::target::HardwareTarget::Vyx21));
}

vyx::Result<vyx::execute::AssembledTiles, RoadFailure> tile_stage(const RoadProducts& products) {
  return vyx::execute::assemble_tiles(products.program, products.placement, products.phases,
                                      products.kernels, kRoadOptions);
}

// The road from a plan on.
vyx::Result<RoadProducts, RoadFailure> road_from_plan(const TransformerBlock& block,
                                                      mid::MidGraph plan) {
  return vyx::execute::compile_plan(std::move(plan), block.config, kRoadOptions);
}

vyx::Result<RoadProducts, RoadFailure> whole_road(const TransformerBlock& block) {
  return vyx::execute::compile(block.graph, block.config, kRoadOptions);
}

// The block's width unless a case says otherwise.
constexpr uint32_t kModel = 768;

// The products of each count (and width), made once (untimed) for every stage case that needs
// them; a plan timed by the planning case is reused.
struct CountRoad {
  TransformerBlock block;
  std::optional<mid::MidGraph> timed_plan;
  std::optional<vyx::Result<RoadProducts, RoadFailure>> road;

  CountRoad(uint16_t tiles, uint32_t model) : block(tiles, model) {}
};

CountRoad& count_road(uint16_t tiles, uint32_t model = kModel) {
  static std::map<std::pair<uint16_t, uint32_t>, CountRoad> roads;
  return roads.try_emplace(std::pair{tiles, model}, tiles, model).first->second;
}

const vyx::Result<RoadProducts, RoadFailure>& products_for(uint16_t tiles,
                                                           uint32_t model = kModel) {
  CountRoad& road = count_road(tiles, model);
  if (!road.road) {
    road.road =
        road.timed_plan ? road_from_plan(road.block, *road.timed_plan) : whole_road(road.block);
  }
  return *road.road;
}

void skip_with(benchmark::State& state, uint16_t tiles, const RoadFailure& failure) {
  state.SkipWithError(
      fmt::format("{} tiles: {} failed: {}", tiles, failure.stage, failure.error).c_str());
}

void set_road_counters(benchmark::State& state, const RoadProducts& products) {
  std::size_t transfers = 0;
  for (const exchange::PhysicalExchangePhase& phase : products.phases) {
    for (const auto& activities : phase.activities) {
      for (const exchange::ExchangeActivity& activity : activities)
        transfers += activity.kind == vyx::package::ExchangeActivityKind::Send ? 1 : 0;
    }
  }
  state.counters["phases"] = static_cast<double>(products.phases.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["kernel_runs"] = static_cast<double>(products.program.kernel_runs.size());
  state.counters["code_bytes"] =
      static_cast<double>(products.exchange_code_end - kExchangeCodeBase);
  state.counters["digest"] = static_cast<double>(vyx::execute::product_digest(products));
  state.counters["plan_cycles"] = static_cast<double>(products.plan.metrics.cost.cycles);
  // The plan's memory estimate against what placement holds at the busiest step of the fullest
  // tile, per class (the estimate without the exchange code rows it counts in standard memory).
  const MemoryUsage estimated = products.plan.metrics.memory.conservative_tensor_usage();
  MemoryUsage placed;
  if (const auto demands = place::tile_demands(products.program); demands.has_value()) {
    for (const MemoryUsage& tile : *demands) {
      placed.standard = std::max(placed.standard, tile.standard);
      placed.interleaved = std::max(placed.interleaved, tile.interleaved);
    }
  }
  state.counters["estimated_standard"] = static_cast<double>(estimated.standard);
  state.counters["placed_standard"] = static_cast<double>(placed.standard);
  state.counters["estimated_interleaved"] = static_cast<double>(estimated.interleaved);
  state.counters["placed_interleaved"] = static_cast<double>(placed.interleaved);
}

// Times one stage: `run` on the products of the earlier stages for `tiles` tiles and a block of
// width `model`; a failing stage skips the case. The products the stage ran on, with the stage's
// mean real time in ms; none when the case was skipped.
template <class Run>
std::optional<std::pair<const RoadProducts*, double>> time_stage_of(benchmark::State& state,
                                                                    uint16_t tiles, uint32_t model,
                                                                    Run run) {
  const auto& products = products_for(tiles, model);
  if (!products) {
    skip_with(state, tiles, products.error());
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto product = run(*products);
    if (!product) {
      skip_with(state, tiles, product.error());
      return std::nullopt;
    }
    benchmark::DoNotOptimize(product);
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  return std::pair{&*products, elapsed.count() / static_cast<double>(state.iterations())};
}

// time_stage_of on the case's count and the usual width, with the road's counters.
template <class Run>
void time_stage(benchmark::State& state, Run run) {
  const auto timed = time_stage_of(state, static_cast<uint16_t>(state.range(0)), kModel, run);
  if (timed)
    set_road_counters(state, *timed->first);
}

void BM_RoadPlan(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  CountRoad& road = count_road(tiles);
  for (auto _ : state) {
    auto plan = plan_stage(road.block);
    if (!plan) {
      skip_with(state, tiles, plan.error());
      return;
    }
    state.PauseTiming();
    if (!road.timed_plan)
      road.timed_plan = std::move(*plan);
    state.ResumeTiming();
  }
  const auto& products = products_for(tiles);
  if (!products) {
    skip_with(state, tiles, products.error());
    return;
  }
  set_road_counters(state, *products);
}

void BM_RoadLower(benchmark::State& state) {
  time_stage(state, [&state](const RoadProducts& products) {
    return lower_stage(products.plan,
                       count_road(static_cast<uint16_t>(state.range(0))).block.config);
  });
}

void BM_RoadPlace(benchmark::State& state) {
  time_stage(state, [](const RoadProducts& products) { return place_stage(products.program); });
}

void BM_RoadKernels(benchmark::State& state) {
  time_stage(state, [](const RoadProducts& products) { return kernel_stage(products.program); });
}

void BM_RoadExchanges(benchmark::State& state) {
  time_stage(state, [](const RoadProducts& products) {
    return exchange_stage(products.program, products.placement);
  });
}

// Exchange lowering on the board for a block of width d_model (the case's argument): the time
// per scheduled transfer should not grow with the width, which makes transfers move more data.
void BM_RoadExchangesWidth(benchmark::State& state) {
  const auto model = static_cast<uint32_t>(state.range(0));
  const auto timed = time_stage_of(state, kExecutingTiles, model, [](const RoadProducts& products) {
    return exchange_stage(products.program, products.placement);
  });
  if (!timed)
    return;
  set_road_counters(state, *timed->first);
  const double transfers = state.counters["transfers"];
  state.counters["ms_per_kilo_transfer"] = transfers > 0 ? timed->second * 1000 / transfers : 0;
}

void BM_RoadTilePrograms(benchmark::State& state) {
  time_stage(state, [](const RoadProducts& products) { return tile_stage(products); });
}

// One figure of the process's memory from /proc/self/status ("VmRSS", "VmHWM"), in MiB; none
// where the file or the figure is missing.
std::optional<double> status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1)) / 1024.0;  // the figures are in KiB
  }
  return std::nullopt;
}

// Resets the process's peak resident memory to its resident memory now (Linux since 4.0); where
// the kernel refuses, the peak stays the process's since its start.
void reset_peak_rss() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// The process's peak resident memory since the last reset (else since its start), in MiB.
double peak_rss_mb() {
  if (const auto peak = status_mib("VmHWM"))
    return *peak;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Runs `road` again on one thread, untimed: its products must equal `products`, the timed run's
// on `threads`. Sets `one_thread_ms` and the road's counters; false (the case skipped) otherwise.
template <class Road>
bool same_on_one_thread(benchmark::State& state, uint16_t tiles,
                        const std::optional<RoadProducts>& products, std::string_view threads,
                        Road road) {
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto start = std::chrono::steady_clock::now();
  const auto one_thread = road();
  const std::chrono::duration<double, std::milli> time = std::chrono::steady_clock::now() - start;
  if (!one_thread) {
    skip_with(state, tiles, one_thread.error());
    return false;
  }
  if (!products || *one_thread != *products) {
    const std::string message =
        fmt::format("the road on one thread and on {} gave different products", threads);
    state.SkipWithError(message.c_str());
    return false;
  }
  set_road_counters(state, *products);
  state.counters["one_thread_ms"] = time.count();
  return true;
}

// The whole road timed on eight threads, then again untimed on one: the products must agree.
void BM_RoadWhole(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const TransformerBlock& block = count_road(tiles).block;
  std::optional<RoadProducts> eight_threads;
  // The peak must be the road's: neither an earlier case's nor the one-thread run's below.
  reset_peak_rss();
  const double rss_before = status_mib("VmRSS").value_or(0);
  {
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    for (auto _ : state) {
      auto products = whole_road(block);
      if (!products) {
        skip_with(state, tiles, products.error());
        return;
      }
      state.PauseTiming();
      eight_threads = std::move(*products);
      state.ResumeTiming();
    }
  }
  const double road_peak = peak_rss_mb();
  if (!same_on_one_thread(state, tiles, eight_threads, "eight threads",
                          [&] { return whole_road(block); }))
    return;
  state.counters["peak_rss_mb"] = road_peak;
  state.counters["rss_before_mb"] = rss_before;
}

// Executes the products of one count, made once untimed, every weight held for the next run; a
// product with a mismatch fails the case with the first one.
void BM_RoadExecute(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const auto& products = products_for(tiles);
  if (!products) {
    skip_with(state, tiles, products.error());
    return;
  }
  vyx::execute::ExecutionReport report;
  for (auto _ : state) {
    report = vyx::execute::execute(count_road(tiles).block.graph, *products,
                                   {.held_at_end = vyx::execute::parameter_values(*products)});
    benchmark::DoNotOptimize(report);
  }
  set_road_counters(state, *products);
  state.counters["mismatches"] = static_cast<double>(report.mismatch_count);
  state.counters["largest_tile_runs"] = static_cast<double>(report.largest_tile_runs);
  if (!report.clean()) {
    const std::string first = vyx::execute::mismatch_text(report.mismatches.front());
    state.SkipWithError(("mismatch: " + first).c_str());
  }
}

void road_counts(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t tiles : {184, 368, 736, 1472})
    benchmark->Arg(tiles);
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_RoadPlan)->Name("road/plan")->Apply(road_counts)->Iterations(1);
BENCHMARK(BM_RoadLower)->Name("road/lower")->Apply(road_counts);
BENCHMARK(BM_RoadPlace)->Name("road/place")->Apply(road_counts);
BENCHMARK(BM_RoadKernels)->Name("road/kernels")->Apply(road_counts);
BENCHMARK(BM_RoadExchanges)->Name("road/exchanges")->Apply(road_counts);
BENCHMARK(BM_RoadExchangesWidth)
    ->Name("road/exchanges_width")
    ->Arg(384)
    ->Arg(768)
    ->Arg(1536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RoadTilePrograms)->Name("road/tile_programs")->Apply(road_counts);
// The stage cases' counts and the counts that must also compile on the way up to 368.
void whole_road_counts(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t tiles : {200, 224, 240})
    benchmark->Arg(tiles);
  road_counts(benchmark);
}

BENCHMARK(BM_RoadWhole)->Name("road/whole")->Apply(whole_road_counts)->Iterations(1);

// Every count from 84 to 368 in steps of 4, each compiled once: planning may refuse a count, but
// a count it accepts must build through the whole road. Counters `planned` and `refused`; the
// case fails naming the first count that planned and then failed in a later stage.
void BM_RoadSweep(benchmark::State& state) {
  uint32_t planned = 0;
  uint32_t refused = 0;
  std::string first_late_failure;
  for (auto _ : state) {
    for (uint16_t tiles = 84; tiles <= 368; tiles += 4) {
      const auto products = whole_road(TransformerBlock(tiles));
      if (products) {
        ++planned;
      } else if (products.error().stage == "planning") {
        ++refused;
      } else if (first_late_failure.empty()) {
        first_late_failure = fmt::format("{} tiles: {} failed: {}", tiles, products.error().stage,
                                         products.error().error);
      }
    }
  }
  state.counters["planned"] = planned;
  state.counters["refused"] = refused;
  if (!first_late_failure.empty())
    state.SkipWithError(first_late_failure.c_str());
}

BENCHMARK(BM_RoadSweep)->Name("road/sweep")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// ---------------------------------------------------------------------------------------------
// Inputs in narrow columns

// x [rows, columns] fixed F16 with its columns split over `input_tiles` of `tiles` tiles, every
// parameter automatic F16; the tile count and F16 products and GELU pinned.
struct NarrowColumns {
  ComputeGraph graph;
  PipelineConfig config;
  ValueId x;

  NarrowColumns(uint16_t tiles, uint16_t input_tiles, uint32_t rows, uint32_t columns)
      : config(tiles), x(*graph.host_input("x", {rows, columns})) {
    config.inputs.insert_or_assign(
        x, TensorFormat{Precision::F16, Layout::row_major(TensorTiling::sharded(
                                            TensorAxis::FromEnd(1), input_tiles))});
    config = std::move(config).with_search_domain(
        PlannerSearchDomain()
            .with_active_tile_counts({tiles})
            .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
            .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  }

  ValueId parameter(std::string_view name, std::vector<uint32_t> shape) {
    const ValueId value = *graph.parameter(name, std::move(shape));
    config.automatic_inputs[value] = Precision::F16;
    return value;
  }
};

// GELU of x [384, 384] in columns over all 511 tiles.
NarrowColumns gelu_511() {
  NarrowColumns c(511, 511, 384, 384);
  (void)c.graph.set_outputs({*c.graph.gelu(c.x)});
  return c;
}

// x [512, 1280] in columns over 368 of 736 tiles, times w0 [1280, 3456].
NarrowColumns product_736() {
  NarrowColumns c(736, 368, 512, 1280);
  const ValueId w0 = c.parameter("w0", {1280, 3456});
  (void)c.graph.set_outputs({*c.graph.gemm(c.x, w0)});
  return c;
}

// The same, then GELU and times w1 [3456, 1280]: a feed-forward of width 1280.
NarrowColumns ffn_736() {
  NarrowColumns c(736, 368, 512, 1280);
  const ValueId w0 = c.parameter("w0", {1280, 3456});
  const ValueId w1 = c.parameter("w1", {3456, 1280});
  (void)c.graph.set_outputs({*c.graph.gemm(*c.graph.gelu(*c.graph.gemm(c.x, w0)), w1)});
  return c;
}

// The whole road for one graph, timed on the default threads, then again untimed on one: the
// products must agree.
void BM_RoadNarrowColumns(benchmark::State& state, NarrowColumns (*make)()) {
  const NarrowColumns compilation = make();
  const uint16_t tiles = compilation.config.tile_count;
  std::optional<RoadProducts> products;
  for (auto _ : state) {
    auto built = vyx::execute::compile(compilation.graph, compilation.config);
    if (!built) {
      skip_with(state, tiles, built.error());
      return;
    }
    state.PauseTiming();
    products = std::move(*built);
    state.ResumeTiming();
  }
  (void)same_on_one_thread(state, tiles, products, "many threads", [&] {
    return vyx::execute::compile(compilation.graph, compilation.config);
  });
}

// Registered from one list, as each case is timed alike.
const bool narrow_columns_registered = [] {
  for (const auto& [name, make] :
       {std::pair{"gelu_511", &gelu_511}, std::pair{"product_736", &product_736},
        std::pair{"ffn_736", &ffn_736}}) {
    benchmark::RegisterBenchmark(
        fmt::format("road/narrow_columns/{}", name).c_str(),
        [make](benchmark::State& state) { BM_RoadNarrowColumns(state, make); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(1);
  }
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Graphs with two attentions

// One graph of the sweep on `tiles` tiles: its outputs are every attention (and GELU) it has.
struct TwoAttentionGraph {
  std::string_view name;
  void (*build)(ComputeGraph& graph, std::vector<ValueId>& outputs);
};

ValueId sequence_input(ComputeGraph& graph, std::string_view name, uint32_t rows, uint32_t width) {
  return *graph.host_input(name, {1, rows, width});
}

constexpr TwoAttentionGraph kTwoAttentionGraphs[] = {
    {"two lengths, one head of 128",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       for (const auto& [name, rows] : {std::pair{"x1", 96U}, std::pair{"x2", 48U}}) {
         const ValueId x = sequence_input(g, name, rows, 128);
         outputs.push_back(projected_attention(g, name, x, x, 128, 1));
       }
     }},
    {"the block's attention twice",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       for (const char* name : {"x", "y"}) {
         const ValueId x = sequence_input(g, name, 384, 768);
         outputs.push_back(projected_attention(g, name, x, x, 768, 12));
       }
     }},
    {"attention, GELU, attention",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       const ValueId t1 = sequence_input(g, "t1", 192, 256);
       outputs.push_back(projected_attention(g, "t1", t1, t1, 256, 4));
       outputs.push_back(*g.gelu(*g.host_input("x", {192, 256})));
       const ValueId t2 = sequence_input(g, "t2", 192, 256);
       outputs.push_back(projected_attention(g, "t2", t2, t2, 256, 4));
     }},
    {"two head counts over two lengths",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       const ValueId x = sequence_input(g, "x", 128, 256);
       outputs.push_back(projected_attention(g, "x", x, x, 256, 4));
       const ValueId y = sequence_input(g, "y", 80, 256);
       outputs.push_back(projected_attention(g, "y", y, y, 256, 8));
     }},
    {"cross-attention to a longer input beside self-attention",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       const ValueId x = sequence_input(g, "x", 64, 256);
       const ValueId memory = sequence_input(g, "m", 160, 256);
       outputs.push_back(projected_attention(g, "cross", x, memory, 256, 4));
       outputs.push_back(projected_attention(g, "self", x, x, 256, 4));
     }},
    {"cross-attention to a shorter input beside self-attention of one head",
     [](ComputeGraph& g, std::vector<ValueId>& outputs) {
       const ValueId y = sequence_input(g, "y", 160, 128);
       const ValueId memory = sequence_input(g, "m", 40, 128);
       outputs.push_back(projected_attention(g, "cross", y, memory, 128, 2));
       outputs.push_back(projected_attention(g, "self", y, y, 128, 1));
     }},
};

// The graph and its configuration on `tiles` tiles: every input automatic F16, or every input
// fixed to F16 with its rows split over the tiles; products and GELU in F16.
std::pair<ComputeGraph, PipelineConfig> two_attention_compilation(const TwoAttentionGraph& shape,
                                                                  uint16_t tiles, bool fixed) {
  ComputeGraph graph;
  std::vector<ValueId> outputs;
  shape.build(graph, outputs);
  (void)graph.set_outputs(outputs);
  PipelineConfig config(tiles);
  for (const GraphInput& input : graph.inputs()) {
    if (fixed) {
      config.inputs.insert_or_assign(input.value,
                                     TensorFormat{Precision::F16, Layout::row_sharded(tiles)});
    } else {
      config.automatic_inputs[input.value] = Precision::F16;
    }
  }
  config = std::move(config).with_search_domain(
      PlannerSearchDomain()
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  return {std::move(graph), std::move(config)};
}

// Every graph above on 2, 3, 5, 8, 13, 37, 64, 128, 256 and 368 tiles, with automatic and with
// fixed inputs, each compiled once: planning may refuse a graph, but a graph it accepts must
// build through the whole road. Counters `planned`, `refused` and `failed_after_planning`, and
// `beyond_estimate`, the built graphs some tile of which places more than the plan's estimate;
// the case fails naming the first graph that planned and then failed in a later stage.
void BM_RoadAttentionSweep(benchmark::State& state) {
  uint32_t planned = 0;
  uint32_t refused = 0;
  uint32_t failed_after_planning = 0;
  uint32_t beyond_estimate = 0;
  std::string first_late_failure;
  for (auto _ : state) {
    for (const TwoAttentionGraph& shape : kTwoAttentionGraphs) {
      for (const uint16_t tiles : {2, 3, 5, 8, 13, 37, 64, 128, 256, 368}) {
        for (const bool fixed : {false, true}) {
          const auto [graph, config] = two_attention_compilation(shape, tiles, fixed);
          const auto products = vyx::execute::compile(graph, config);
          if (products) {
            ++planned;
            beyond_estimate += vyx::execute::placed_beyond_estimate(*products).empty() ? 0 : 1;
          } else if (products.error().stage == "planning") {
            ++refused;
          } else {
            ++failed_after_planning;
            if (first_late_failure.empty()) {
              first_late_failure = fmt::format("{} on {} tiles ({} inputs): {} failed: {}",
                                               shape.name, tiles, fixed ? "fixed" : "automatic",
                                               products.error().stage, products.error().error);
            }
          }
        }
      }
    }
  }
  state.counters["planned"] = planned;
  state.counters["refused"] = refused;
  state.counters["failed_after_planning"] = failed_after_planning;
  state.counters["beyond_estimate"] = beyond_estimate;
  if (!first_late_failure.empty())
    state.SkipWithError(first_late_failure.c_str());
}

BENCHMARK(BM_RoadAttentionSweep)
    ->Name("road/attention_sweep")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_RoadExecute)
    ->Name("road/execute")
    ->Arg(368)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
