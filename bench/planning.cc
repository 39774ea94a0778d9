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
//               and addition of the previous result with the F16 input [256, 256], planned
//               calling any kernel since additions have no device kernel yet; `gemm_gelu`
//               chains a product with its own [64, 64] parameter and a GELU on an F16 input
//               [128, 64], planned with the device's kernels. Time per block should stay flat as
//               n grows.
//
// Whole graphs, planned by `mid::lower` with the default configuration but calling any kernel
// (every graph holds additions, which have no device kernel yet) and every input automatic in
// F16, one iteration each (a run takes seconds to minutes). The chip's cost model
// sits behind a counting decorator that forwards every operation; counters: `cost_model_calls`
// (every call that reaches the chip model), `conversion_cost_calls` (those pricing a layout
// conversion or rearrangement; the memoizing wrapper caches them), `operations` (top-level
// operations of the graph), `plan_cycles` (the winner's cycles), `plan_digest` (a 48-bit FNV-1a
// hash of the planned graph's debug text and its metrics: a change of any planned result shows as
// a changed digest) and `peak_rss_mb` (the case's own peak resident memory while it plans: free
// heap pages go back to the system, the kernel's high-water mark is reset to the resident memory
// then, through /proc/self/clear_refs, and read from /proc/self/status once the plan is made,
// before the digest is computed; so it counts what the process still holds from earlier cases,
// little once their plans are freed, but not their peaks. Where the kernel offers neither file it
// falls back to getrusage's peak of the whole process so far).
//   plan_attention/<tiles>
//               one attention block of 14 operations: x [1, 384, 768]; q, k, v = x · [768, 768]
//               each split into 12 heads; attention; nothing merges heads again and products
//               need weights shared by all batches, so the tail stays per head with the real
//               feed-forward's multiply-adds: o = a · [64, 64]; r = split_heads(x) + o;
//               out = r + gelu(r · [64, 3072]) · [3072, 64]. On 224, 368, 736 and 1472 tiles.
//               224 replaces 184: from 184 to 223 tiles the down projection's branches all
//               exceed tile memory (on 184 the least rejected peak has 215900 standard bytes
//               with a 49152 reservation and a contiguous standard overflow of 66640 bytes).
//               Plan quality: `model_floor_cycles` sums, over the operations, what the cost model
//               would charge if each one's work were spread evenly over every tile with nothing
//               else to do (products and attention: multiply-adds / (tiles × 64), the F16 rate;
//               GELU: 10 cycles and addition 1/16 cycle per element, over the tiles; head
//               splitting: 0); `floor_ratio` = `plan_cycles` / `model_floor_cycles`.
//   plan_attention_threads_1_vs_8/1472
//               the same block on 1472 tiles planned once on one thread (its wall time is the
//               counter `one_thread_ms`), then timed on eight; the two planned graphs must be
//               equal.
//   plan_feed_forward_chain/<blocks>
//               feed-forward blocks on x [384, 768] over 1472 tiles, each with its own
//               parameters: x1 = x + x · [768, 768]; out = x1 + (x1 · [768, 3072]) · [3072, 768]
//               (repeat bodies allow only products and additions, so the blocks use no GELU). 1,
//               2, 4, 8, 11, 12 and 16 blocks: time should grow about linearly in blocks, and so
//               should the cycles. Every block's parameters and exchange code stay resident for
//               the whole program, so each block takes room from all the others, and the layouts
//               the first blocks choose decide what the last ones can afford. Twelve and sixteen
//               blocks do not plan (eleven are the most that do): on the fullest tile each block
//               keeps about 14 KB of exchange code rows and about 15 KB of weights in the
//               leanest layouts the search finds.
//   plan_feed_forward_repeat/<count>
//               the same block as one repeat of `count` iterations carrying x, its three
//               weights drawn from three sequences of `count` parameters. The body is planned
//               once, so 12 iterations should cost about one block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/beam_search.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"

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
  mid::PlannedValues values;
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
  // The additions of the point-wise chain have no device kernel yet.
  if (!gemm)
    config.search_domain.planned_kernels = PlannedKernels::Any;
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

// ---------------------------------------------------------------------------------------------
// Whole-graph planning

// The chip's cost model behind a decorator that counts what reaches it. Every operation is
// forwarded, so no default body of the interface stands in for one of the chip model's own.
class CountingCostModel final : public cost::CostModel {
 public:
  CountingCostModel() = default;
  CountingCostModel(const CountingCostModel&) = delete;
  CountingCostModel& operator=(const CountingCostModel&) = delete;
  ~CountingCostModel() override = default;

  [[nodiscard]] uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t conversion_calls() const {
    return conversion_calls_.load(std::memory_order_relaxed);
  }

  [[nodiscard]] vyx::target::HardwareTarget target() const override {
    count();
    return inner_.target();
  }
  [[nodiscard]] std::optional<CostEstimate> selected_schedule_cost(
      std::span<const mid::stage::Stage> stages, std::span<const mid::MidValue> values,
      uint16_t tile_count, CostEstimate planned) const override {
    count();
    return inner_.selected_schedule_cost(stages, values, tile_count, planned);
  }
  [[nodiscard]] uint64_t selected_schedule_floor(std::span<const mid::stage::Stage> stages,
                                                 uint16_t tile_count) const override {
    return inner_.selected_schedule_floor(stages, tile_count);
  }
  [[nodiscard]] bool schedule_cost_reads_named_values() const override {
    count();
    return inner_.schedule_cost_reads_named_values();
  }
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const override {
    count();
    return inner_.operator_cycles(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] uint64_t operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                  const OperatorRequirements& requirements,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType& output) const override {
    count();
    return inner_.operator_exchange_cycles(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] uint64_t operator_transition_cycles(const OperatorDispatch& dispatch,
                                                    const OperatorRequirements& requirements,
                                                    std::span<const TensorType> source_inputs,
                                                    std::span<const TensorType> inputs,
                                                    const TensorType& output) const override {
    count();
    return inner_.operator_transition_cycles(dispatch, requirements, source_inputs, inputs, output);
  }
  [[nodiscard]] uint64_t operator_transition_exchange_cycles(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> source_inputs, std::span<const TensorType> inputs,
      const TensorType& output) const override {
    count();
    return inner_.operator_transition_exchange_cycles(dispatch, requirements, source_inputs, inputs,
                                                      output);
  }
  // One call however many prices it answers: the chip model works them out together.
  [[nodiscard]] cost::OperatorStepPrices operator_prices(const OperatorDispatch& dispatch,
                                                         const OperatorRequirements& requirements,
                                                         std::span<const TensorType> inputs,
                                                         const TensorType& output) const override {
    count();
    return inner_.operator_prices(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> inputs, const TensorType& output) const override {
    count();
    return inner_.operator_exchange_footprint(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
      const TensorType& output) const override {
    count();
    return inner_.reduction_metrics(plan, staging, partial, output);
  }
  [[nodiscard]] uint64_t deferred_input_cycles(conversion::DeferredTransform transform,
                                               const TensorType& source,
                                               const TensorType& logical_output,
                                               const TensorType& consumer_input,
                                               const OperatorDispatch& consumer_dispatch,
                                               uint64_t producer_cycles) const override {
    count();
    return inner_.deferred_input_cycles(transform, source, logical_output, consumer_input,
                                        consumer_dispatch, producer_cycles);
  }
  [[nodiscard]] uint64_t deferred_input_exchange_cycles(conversion::DeferredTransform transform,
                                                        const TensorType& source,
                                                        const TensorType& logical_output,
                                                        const TensorType& consumer_input,
                                                        const OperatorDispatch& consumer_dispatch,
                                                        uint64_t producer_cycles) const override {
    count();
    return inner_.deferred_input_exchange_cycles(transform, source, logical_output, consumer_input,
                                                 consumer_dispatch, producer_cycles);
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType& input, Precision to) const override {
    count();
    return inner_.cast_cycles(input, to);
  }
  [[nodiscard]] CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                                    const Layout& from,
                                                    const Layout& to) const override {
    count_conversion();
    return inner_.layout_conversion_cost(shape, precision, from, to);
  }
  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override {
    count_conversion();
    return inner_.rearrangement_cost(source, destination, strategy);
  }

 private:
  void count() const { calls_.fetch_add(1, std::memory_order_relaxed); }
  void count_conversion() const {
    count();
    conversion_calls_.fetch_add(1, std::memory_order_relaxed);
  }

  cost::Vyx21CostModel inner_;
  // Workers of the planner's pool price candidates at once.
  mutable std::atomic<uint64_t> calls_ = 0;
  mutable std::atomic<uint64_t> conversion_calls_ = 0;
};

// A graph to plan on `tiles` tiles with every input automatic in F16.
struct PlannedGraph {
  ComputeGraph graph;
  PipelineConfig config;
};

// The configuration of a whole graph on `tiles` tiles: every input automatic in F16, and any
// kernel, since every graph here holds additions, which have no device kernel yet.
PipelineConfig automatic_f16_config(const ComputeGraph& graph, uint16_t tiles) {
  PipelineConfig config(tiles);
  config.search_domain.planned_kernels = PlannedKernels::Any;
  for (const GraphInput& input : graph.inputs())
    config.automatic_inputs[input.value] = Precision::F16;
  return config;
}

// One transformer attention block on x [1, 384, 768] with 12 heads of 64. Nothing merges the
// heads again and products need weights shared by every batch, so the block's tail runs per
// head with the feed-forward's real multiply-adds.
ComputeGraph attention_block() {
  constexpr uint32_t kHeads = 12;
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {1, 384, 768});
  const ValueId attention = vyx::execute::self_attention(graph, x, 768, kHeads);
  const ValueId wo = *graph.parameter("wo", {64, 64});
  const ValueId w_up = *graph.parameter("w_up", {64, 3072});
  const ValueId w_down = *graph.parameter("w_down", {3072, 64});
  const ValueId residual = *graph.add(*graph.split_heads(x, kHeads), *graph.gemm(attention, wo));
  const ValueId up = *graph.gelu(*graph.gemm(residual, w_up));
  VYX_ASSERT(graph.set_outputs({*graph.add(residual, *graph.gemm(up, w_down))}).has_value(),
             "attention block outputs");
  return graph;
}

// The feed-forward step of a block: x1 = x + x·w_mix; x1 + (x1·w_up)·w_down.
template <class Builder>
ValueId feed_forward(Builder& builder, ValueId x, ValueId w_mix, ValueId w_up, ValueId w_down) {
  const ValueId x1 = *builder.add(x, *builder.gemm(x, w_mix));
  return *builder.add(x1, *builder.gemm(*builder.gemm(x1, w_up), w_down));
}

constexpr uint32_t kModel = 768;
constexpr uint32_t kHidden = 3072;

// `blocks` feed-forward blocks on x [384, 768], each with its own parameters.
ComputeGraph feed_forward_chain(int64_t blocks) {
  ComputeGraph graph;
  ValueId current = *graph.host_input("x", {384, kModel});
  for (int64_t block = 0; block < blocks; ++block) {
    const std::string suffix = std::to_string(block);
    const ValueId w_mix = *graph.parameter("w_mix" + suffix, {kModel, kModel});
    const ValueId w_up = *graph.parameter("w_up" + suffix, {kModel, kHidden});
    const ValueId w_down = *graph.parameter("w_down" + suffix, {kHidden, kModel});
    current = feed_forward(graph, current, w_mix, w_up, w_down);
  }
  VYX_ASSERT(graph.set_outputs({current}).has_value(), "feed-forward chain outputs");
  return graph;
}

// The same blocks as one repeat of `count` iterations carrying x, with the three weights of
// every iteration drawn from three parameter sequences.
ComputeGraph feed_forward_repeat(uint32_t count) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {384, kModel});
  const auto sequence = [&](std::string_view name, TensorShape shape) {
    std::vector<ValueId> values;
    for (uint32_t i = 0; i < count; ++i)
      values.push_back(*graph.parameter(std::string(name) + std::to_string(i), shape.dims()));
    return *graph.value_sequence(name, std::move(values));
  };
  const ValueSequenceId w_mix = sequence("w_mix", {kModel, kModel});
  const ValueSequenceId w_up = sequence("w_up", {kModel, kHidden});
  const ValueSequenceId w_down = sequence("w_down", {kHidden, kModel});
  const auto results = graph.repeat(
      count, {x}, {}, {w_mix, w_up, w_down},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{feed_forward(body, arguments.carried[0], arguments.iterated[0],
                                                 arguments.iterated[1], arguments.iterated[2])};
      });
  VYX_ASSERT(results.has_value() && graph.set_outputs(*results).has_value(), "feed-forward repeat");
  return graph;
}

// FNV-1a over the plan's debug text and metrics, cut to 48 bits so a double counter holds it
// exactly.
double plan_digest(const mid::MidGraph& plan) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char byte : bytes) {
      hash ^= static_cast<unsigned char>(byte);
      hash *= 0x100000001b3ULL;
    }
  };
  // A list's text element by element ("[a, b]"), so the text of a large plan is never held
  // whole.
  const auto mix_list = [&mix](const auto& items) {
    mix("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0)
        mix(", ");
      mix(vyx::debug_text(items[i]));
    }
    mix("]");
  };
  for (const mid::MidInput& input : plan.inputs)
    mix(input.name + ":" + std::to_string(input.value.index()));
  mix_list(plan.values);
  mix_list(plan.operations);
  mix(vyx::debug_text(plan.outputs));
  mix(vyx::debug_text(plan.metrics));
  return static_cast<double>(hash >> 16);
}

// Starts a case's peak resident memory afresh: what earlier cases freed goes back to the system
// and the kernel's high-water mark falls to the resident memory now.
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The peak resident memory since `reset_peak_rss` (the process's whole peak where the kernel
// offers no high-water mark), in MiB.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The operation's share of `model_floor_cycles` (see the banner).
constexpr double kF16MultiplyAddsPerCycle = 64;
constexpr double kGeluCyclesPerElement = 10;
constexpr double kAddElementsPerCycle = 16;

// The dimension `from_end` places from the last one (0 = last).
double dim_from_end(const TensorShape& shape, std::size_t from_end) {
  const auto dims = shape.dims();
  return from_end < dims.size() ? dims[dims.size() - 1 - from_end] : 1;
}

double operation_floor_cycles(const Operation& operation,
                              const std::map<ValueId, TensorShape>& shapes, uint16_t tiles) {
  const auto shape = [&](ValueId value) { return shapes.at(value); };
  const auto output = static_cast<double>(shape(operation.results.front()).elements());
  return std::visit(
      [&](const auto& kind) -> double {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, OperationKind::Gemm>) {
          const double k =
              dim_from_end(shape(operation.inputs[0]), kind.options.transpose_left ? 1 : 0);
          return output * k / (tiles * kF16MultiplyAddsPerCycle);
        } else if constexpr (std::is_same_v<K, OperationKind::FlashAttention>) {
          const double query_width = dim_from_end(shape(operation.inputs[0]), 0);
          const double key_rows = dim_from_end(shape(operation.inputs[1]), 1);
          const double value_width = dim_from_end(shape(operation.inputs[2]), 0);
          const double multiply_adds =
              output / value_width * key_rows * (query_width + value_width);
          return multiply_adds / (tiles * kF16MultiplyAddsPerCycle);
        } else if constexpr (std::is_same_v<K, OperationKind::Gelu>) {
          return output * kGeluCyclesPerElement / tiles;
        } else if constexpr (std::is_same_v<K, OperationKind::Add>) {
          return output / (kAddElementsPerCycle * tiles);
        } else {
          return 0;  // head splitting is a view; repeats are not part of the attention block
        }
      },
      static_cast<const OperationKind::variant&>(operation.kind));
}

double model_floor_cycles(const ComputeGraph& graph, uint16_t tiles) {
  double floor = 0;
  for (const Operation& operation : graph.operations())
    floor += operation_floor_cycles(operation, graph.value_shapes(), tiles);
  return floor;
}

// `peak_mb` is the planning's peak resident memory (`peak_rss_mb` after `reset_peak_rss`).
void report_plan(benchmark::State& state, const ComputeGraph& graph, const CountingCostModel& chip,
                 const mid::MidGraph& plan, double peak_mb) {
  state.counters["operations"] = static_cast<double>(graph.operations().size());
  state.counters["cost_model_calls"] = static_cast<double>(chip.calls());
  state.counters["conversion_cost_calls"] = static_cast<double>(chip.conversion_calls());
  state.counters["plan_cycles"] = static_cast<double>(plan.metrics.cost.cycles);
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["plan_digest"] = plan_digest(plan);
}

void BM_PlanGraph(benchmark::State& state, const ComputeGraph& graph, uint16_t tiles) {
  const PipelineConfig config = automatic_f16_config(graph, tiles);
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    state.ResumeTiming();
    const CountingCostModel chip;
    const auto plan = mid::lower(graph, config, chip);
    if (!plan.has_value()) {
      state.SkipWithError(("planning failed: " + vyx::debug_text(plan.error())).c_str());
      return;
    }
    state.PauseTiming();
    report_plan(state, graph, chip, *plan, peak_rss_mb());
    state.ResumeTiming();
  }
}

// Plan quality against the floor: `model_floor_cycles` and `floor_ratio` = plan / floor.
void BM_PlanAttention(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const ComputeGraph graph = attention_block();
  BM_PlanGraph(state, graph, tiles);
  const double floor = model_floor_cycles(graph, tiles);
  state.counters["model_floor_cycles"] = floor;
  if (const auto planned = state.counters.find("plan_cycles"); planned != state.counters.end())
    state.counters["floor_ratio"] = planned->second / floor;
}

void BM_PlanFeedForwardChain(benchmark::State& state) {
  BM_PlanGraph(state, feed_forward_chain(state.range(0)), kBoardTiles);
}

void BM_PlanFeedForwardRepeat(benchmark::State& state) {
  BM_PlanGraph(state, feed_forward_repeat(static_cast<uint32_t>(state.range(0))), kBoardTiles);
}

// Plans once serially (timed by the wall clock, outside the benchmark timer), then times planning
// at 8 threads and requires the same plan.
void BM_PlanAttentionThreads(benchmark::State& state) {
  const ComputeGraph graph = attention_block();
  const PipelineConfig config = automatic_f16_config(graph, kBoardTiles);
  const auto started = std::chrono::steady_clock::now();
  const auto serial = [&] {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const CountingCostModel chip;
    return mid::lower(graph, config, chip);
  }();
  const std::chrono::duration<double, std::milli> one_thread =
      std::chrono::steady_clock::now() - started;
  if (!serial.has_value()) {
    state.SkipWithError("planning failed");
    return;
  }
  const tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    state.ResumeTiming();
    const CountingCostModel chip;
    const auto plan = mid::lower(graph, config, chip);
    if (!plan.has_value() || *plan != *serial) {
      state.SkipWithError("plans at 1 and 8 threads differ");
      return;
    }
    state.PauseTiming();
    report_plan(state, graph, chip, *plan, peak_rss_mb());
    state.ResumeTiming();
  }
  state.counters["one_thread_ms"] = one_thread.count();
}

BENCHMARK(BM_PlanAttention)
    ->Name("plan_attention")
    ->Arg(224)
    ->Arg(368)
    ->Arg(736)
    ->Arg(kBoardTiles)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAttentionThreads)
    ->Name("plan_attention_threads_1_vs_8")
    ->Arg(kBoardTiles)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanFeedForwardChain)
    ->Name("plan_feed_forward_chain")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(11)
    ->Arg(12)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanFeedForwardRepeat)
    ->Name("plan_feed_forward_repeat")
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
