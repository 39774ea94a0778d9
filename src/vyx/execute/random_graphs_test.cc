// The randomized contract of the whole road: whenever the planner accepts a graph, every later
// stage builds it, no tile's placement holds more than the plan's memory estimate, and its tile
// programs execute without a mismatch. The graphs come from the space a user reaches: any tile
// count up to the whole board, every streaming policy, F16 and F32 inputs with the default
// precision domain, tight and loose budgets, repeats over one to five iterated weights (some
// also read elsewhere or carried), odd and tiny extents, empty axes and fixed input formats.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace random_graphs {
namespace {

using namespace vyx::codegen;

// Graphs per seed: 320 across the seeds in the optimised build, a fraction under the sanitizers,
// on the same seeds.
constexpr uint32_t kGraphsPerSeed = kSanitized ? 6 : 80;
constexpr uint64_t kSeeds[] = {0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004};

uint32_t draw(Rng& random, std::initializer_list<uint32_t> choices) {
  return *(choices.begin() + random.index(choices.size()));
}

// One random graph with its configuration and a line that says what it is.
struct RandomGraph {
  ComputeGraph graph;
  PipelineConfig config{1};
  std::string description;
  std::vector<ValueId> outputs;
  // Host inputs come fixed with their rows split over the tiles, not placed by the planner.
  bool host_inputs_row_split = false;
  // The graph builder refused the graph (an empty axis, say): nothing to compile.
  bool refused_by_builder = false;
};

// The builder's refusal of a graph the generator drew (an empty axis, say), which ends it.
struct BuilderRefusal {
  std::string error;
};

// A builder result's value; a refusal ends the graph.
template <class T>
T must(Result<T, GraphError> result) {
  if (!result)
    throw BuilderRefusal{debug_text(result.error())};
  return *std::move(result);
}

// A small extent: tiny and odd ones as often as the round ones.
uint32_t extent(Rng& random) { return draw(random, {1, 3, 15, 16, 32, 48, 64, 96, 128}); }

// A host input of `shape`, whose leading axis is now and then empty; the builder may refuse that.
ValueId host_input(Rng& random, RandomGraph& made, const char* name,
                   std::vector<uint32_t> shape) {
  if (random.index(24) == 0) {
    shape.front() = 0;
    made.description += "(an empty axis) ";
  }
  return must(made.graph.host_input(name, shape));
}

// Products, with a GELU between them, on equal layouts.
void product_chain(Rng& random, RandomGraph& made) {
  const uint32_t rows = extent(random);
  uint32_t width = extent(random);
  ValueId value = host_input(random, made, "x", {rows, width});
  std::vector<ValueId> outputs;
  const uint32_t products = random.inclusive<uint32_t>(1, 3);
  made.description += fmt::format("{} products from [{}, {}]", products, rows, width);
  for (uint32_t p = 0; p < products; ++p) {
    const uint32_t next = extent(random);
    value = must(made.graph.gemm(value, must(made.graph.parameter(fmt::format("w{}", p), {width, next}))));
    made.description += fmt::format(", · [{}, {}]", width, next);
    width = next;
    if (random.boolean()) {
      value = must(made.graph.gelu(value));
      made.description += ", gelu";
    }
    if (random.index(4) == 0)
      outputs.push_back(value);
  }
  outputs.push_back(value);
  made.outputs = std::move(outputs);
}

// Attention over the heads of one [1, sequence, channels] input: projections split into heads
// (on a second draw, straight on host inputs whose rows are split over the tiles), sometimes
// beside a second attention of another head width. Sequences need not fill whole key blocks.
void attention_of(RandomGraph& made, uint32_t sequence, uint32_t heads, uint32_t head_width,
                  bool host_inputs, uint32_t block) {
  const uint32_t channels = heads * head_width;
  made.description += fmt::format("{}attention of {} heads over [1, {}, {}]",
                                  host_inputs ? "host-input " : "", heads, sequence, channels);
  std::vector<ValueId> operands;
  if (host_inputs) {
    for (const char* name : {"q", "k", "v"})
      operands.push_back(
          must(made.graph.host_input(fmt::format("{}{}", name, block), {1, sequence, channels})));
  } else {
    const ValueId x =
        must(made.graph.host_input(fmt::format("x{}", block), {1, sequence, channels}));
    for (const char* name : {"wq", "wk", "wv"}) {
      const ValueId weight =
          must(made.graph.parameter(fmt::format("{}{}", name, block), {channels, channels}));
      operands.push_back(
          must(made.graph.split_heads(must(made.graph.gemm(x, weight)), heads)));
    }
  }
  made.outputs.push_back(
      must(made.graph.flash_attention(operands[0], operands[1], operands[2])));
}

void attention_blocks(Rng& random, RandomGraph& made) {
  const uint32_t sequence = draw(random, {3, 15, 16, 32, 64, 100, 128});
  const bool host_inputs = random.index(3) == 0;
  const uint32_t heads = host_inputs ? 1 : draw(random, {1, 2, 3, 4});
  attention_of(made, sequence, heads, draw(random, {32, 64}), host_inputs, 0);
  if (random.index(3) == 0) {
    made.description += " and ";
    attention_of(made, sequence, 2, 32, false, 1);
  }
  made.host_inputs_row_split = host_inputs;
}

// A repeat that carries a value (a host input or its GELU) through products with an invariant
// parameter and perhaps the iteration's parameter of a sequence of one to five. The value it
// starts from may also be an output; the sequence's first weight may also be read by a GELU
// outside the repeat, or be the value the repeat starts from.
void repeated_products(Rng& random, RandomGraph& made) {
  const uint32_t rows = extent(random);
  const uint32_t width = draw(random, {3, 15, 16, 64, 128, 192});
  const uint32_t count = random.inclusive<uint32_t>(1, 5);
  const bool two_products = random.boolean();
  // The second product takes the iteration's parameter of a sequence, when there is one.
  const bool sequence = two_products && random.boolean();
  const bool activated = random.boolean();
  const bool start_is_output = random.index(3) == 0;
  // How the sequence's first weight is also used: 0 not, 1 read by a GELU, 2 carried.
  const uint32_t shared_weight = sequence ? static_cast<uint32_t>(random.index(3)) : 0;
  const bool start_is_weight = shared_weight == 2 && rows == width;
  made.description += fmt::format(
      "repeat of {} over {}[{}, {}], {} product(s) inside{}{}{}", count,
      activated ? "gelu " : "", rows, width, two_products ? 2 : 1,
      sequence ? ", one with a sequence" : "", start_is_output ? ", its start an output" : "",
      shared_weight == 1 ? ", its first weight also read by a gelu"
                         : (start_is_weight ? ", starting from its first weight" : ""));
  ValueId start = host_input(random, made, "x", {rows, width});
  if (activated)
    start = must(made.graph.gelu(start));
  const ValueId weight = must(made.graph.parameter("w", {width, width}));
  std::vector<ValueSequenceId> iterated;
  std::vector<ValueId> extra_outputs;
  if (sequence) {
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < count; ++i)
      weights.push_back(must(made.graph.parameter(fmt::format("s.{}", i), {width, width})));
    if (shared_weight == 1)
      extra_outputs.push_back(must(made.graph.gelu(weights.front())));
    if (start_is_weight)
      start = weights.front();
    iterated.push_back(must(made.graph.value_sequence("s", std::move(weights))));
  }
  const auto body = [two_products](RegionBuilder& builder,
                                   const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    ValueId value = must(builder.gemm(arguments.carried.at(0), arguments.invariants.at(0)));
    if (two_products) {
      const ValueId second =
          arguments.iterated.empty() ? arguments.invariants.at(0) : arguments.iterated.at(0);
      value = must(builder.gemm(value, second));
    }
    return std::vector<ValueId>{value};
  };
  made.outputs = must(made.graph.repeat(count, {start}, {weight}, std::move(iterated), body));
  if (start_is_output)
    made.outputs.push_back(start);
  made.outputs.insert(made.outputs.end(), extra_outputs.begin(), extra_outputs.end());
}

// Any count of the board: mostly small ones, where graphs fill tiles, then the counts between
// them and the board's, up to the whole board (under the sanitizers up to 128, where a graph on
// hundreds of tiles takes tens of seconds).
uint16_t random_tile_count(Rng& random) {
  const size_t band = random.index(16);
  if (band < 10)
    return random.inclusive<uint16_t>(1, 16);
  if (band < 13 || kSanitized)
    return random.inclusive<uint16_t>(17, 128);
  if (band < 15)
    return random.inclusive<uint16_t>(129, 368);
  return random.inclusive<uint16_t>(369, 1472);
}

// The precision domain: products and GELU pinned to F16, or the default domain, which also
// offers F32 for both.
PlannerSearchDomain random_domain(Rng& random, uint16_t tiles, std::string& description) {
  PlannerSearchDomain domain;
  if (random.boolean()) {
    domain = std::move(domain)
                 .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                 .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
  } else {
    description += ", default precisions";
  }
  // The planner derives its tile counts from the shapes, or tries exactly the configured one.
  if (random.boolean())
    return std::move(domain).with_active_tile_counts({tiles});
  description += ", derived tile counts";
  return domain;
}

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  const uint16_t tiles = random_tile_count(random);
  try {
    switch (random.index(3)) {
      case 0:
        product_chain(random, made);
        break;
      case 1:
        attention_blocks(random, made);
        break;
      default:
        repeated_products(random, made);
        break;
    }
  } catch (const BuilderRefusal& refusal) {
    made.refused_by_builder = true;
    made.description += ": the builder refused it: " + refusal.error;
    return made;
  }
  made.config = PipelineConfig(tiles);
  made.config.search_domain = random_domain(random, tiles, made.description);
  if (!made.outputs.empty())
    (void)made.graph.set_outputs(made.outputs);
  // Automatic inputs mostly in F16, now and then in F32.
  const Precision input_precision = random.index(4) == 0 ? Precision::F32 : Precision::F16;
  if (input_precision == Precision::F32)
    made.description += ", F32 inputs";
  // Now and then the host input is fixed with its rows over some of the tiles.
  const bool fix_host_input = !made.host_inputs_row_split && random.index(6) == 0;
  const uint16_t fixed_tiles = random.inclusive<uint16_t>(1, tiles);
  for (const GraphInput& input : made.graph.inputs()) {
    if (made.host_inputs_row_split && input.kind == GraphInputKind::Host) {
      made.config.inputs.insert_or_assign(
          input.value, TensorFormat{Precision::F16, Layout::row_sharded(tiles)});
    } else if (fix_host_input && input.kind == GraphInputKind::Host) {
      made.config.inputs.insert_or_assign(
          input.value, TensorFormat{input_precision, Layout::row_sharded(fixed_tiles)});
      made.description += fmt::format(", host input fixed over {} tiles", fixed_tiles);
    } else {
      made.config.automatic_inputs[input.value] = input_precision;
    }
  }
  // Half the graphs get a tight budget: a half, a quarter or an eighth of a tile's memory.
  const uint32_t divisor = random.boolean() ? draw(random, {2, 4, 8}) : 1;
  made.config.tile_memory_budget_bytes /= divisor;
  const ConversionStreamingPolicy streaming = std::array{
      ConversionStreamingPolicy::Never, ConversionStreamingPolicy::WhenRequired,
      ConversionStreamingPolicy::Always}[random.index(3)];
  made.config.conversion_streaming = streaming;
  made.description += fmt::format(
      " on {} tiles, budget 1/{}, conversions streamed {}", tiles, divisor,
      streaming == ConversionStreamingPolicy::Always
          ? "always"
          : (streaming == ConversionStreamingPolicy::Never ? "never" : "when required"));
  return made;
}

// One test per seed, so that the seeds run side by side.
class RandomGraphs : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomGraphs, EveryPlannedGraphBuildsWithinItsEstimateAndExecutesWithoutMismatch) {
  const uint64_t seed = GetParam();
  Rng random(seed);
  uint32_t executed = 0;
  for (uint32_t g = 0; g < kGraphsPerSeed; ++g) {
    const RandomGraph made = random_graph(random);
    if (made.refused_by_builder)
      continue;
    const std::string where =
        fmt::format("seed {:#x} graph {}: {}", seed, g, made.description);
    SCOPED_TRACE(where);
    const auto road = compile(made.graph, made.config);
    // The planner may refuse a graph; a stage after it may not.
    if (!road) {
      EXPECT_EQ(road.error().stage, "planning")
          << road.error().stage << " failed: " << road.error().error;
      continue;
    }
    ++executed;
    EXPECT_EQ(placed_beyond_estimate(*road), "");
    const ExecutionReport report = execute(made.graph, *road);
    EXPECT_TRUE(report.clean()) << report.text();
  }
  // Many graphs plan (near half: the user's space holds F32 inputs that need a cast, odd GELUs
  // and tight budgets, which planning refuses); a generator that stopped making plannable graphs
  // would test nothing.
  EXPECT_GE(executed, kSanitized ? 1u : 25u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::ValuesIn(kSeeds));

}  // namespace
}  // namespace random_graphs
}  // namespace vyx::execute
