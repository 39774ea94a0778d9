// The randomized contract of the whole road: whenever the planner accepts a small graph of
// device-kernel operators, every later stage builds it, no tile's placement holds more than the
// plan's memory estimate, and its tile programs execute without a mismatch.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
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
};

// Products, with a GELU between them on equal layouts.
void product_chain(Rng& random, RandomGraph& made, uint16_t tiles) {
  const uint32_t rows = std::max<uint32_t>(draw(random, {16, 32, 64, 128}), tiles);
  uint32_t width = draw(random, {64, 128, 192, 256});
  ValueId value = *made.graph.host_input("x", {rows, width});
  std::vector<ValueId> outputs;
  const uint32_t products = random.inclusive<uint32_t>(1, 3);
  made.description += fmt::format("{} products from [{}, {}]", products, rows, width);
  for (uint32_t p = 0; p < products; ++p) {
    const uint32_t next = draw(random, {64, 128, 192, 256});
    value = *made.graph.gemm(value, *made.graph.parameter(fmt::format("w{}", p), {width, next}));
    made.description += fmt::format(", · [{}, {}]", width, next);
    width = next;
    if (random.boolean()) {
      value = *made.graph.gelu(value);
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
          *made.graph.host_input(fmt::format("{}{}", name, block), {1, sequence, channels}));
  } else {
    const ValueId x = *made.graph.host_input(fmt::format("x{}", block), {1, sequence, channels});
    for (const char* name : {"wq", "wk", "wv"}) {
      const ValueId weight =
          *made.graph.parameter(fmt::format("{}{}", name, block), {channels, channels});
      operands.push_back(*made.graph.split_heads(*made.graph.gemm(x, weight), heads));
    }
  }
  made.outputs.push_back(*made.graph.flash_attention(operands[0], operands[1], operands[2]));
}

void attention_blocks(Rng& random, RandomGraph& made) {
  const uint32_t sequence = draw(random, {16, 32, 64, 128});
  const bool host_inputs = random.index(3) == 0;
  const uint32_t heads = host_inputs ? 1 : draw(random, {1, 2});
  attention_of(made, sequence, heads, 64, host_inputs, 0);
  if (random.index(3) == 0) {
    made.description += " and ";
    attention_of(made, sequence, 2, 32, false, 1);
  }
  made.host_inputs_row_split = host_inputs;
}

// A repeat that carries a value (a host input or its GELU) through products with an invariant
// parameter and perhaps the iteration's parameter of a sequence; the value it starts from may
// also be an output.
void repeated_products(Rng& random, RandomGraph& made, uint16_t tiles) {
  const uint32_t rows = std::max<uint32_t>(draw(random, {16, 32, 64}), tiles);
  const uint32_t width = draw(random, {64, 128, 192});
  const uint32_t count = random.inclusive<uint32_t>(1, 3);
  const bool two_products = random.boolean();
  // The second product takes the iteration's parameter of a sequence, when there is one.
  const bool sequence = two_products && random.boolean();
  const bool activated = random.boolean();
  const bool start_is_output = random.index(3) == 0;
  made.description += fmt::format("repeat of {} over {}[{}, {}], {} product(s) inside{}{}", count,
                                  activated ? "gelu " : "", rows, width, two_products ? 2 : 1,
                                  sequence ? ", one with a sequence" : "",
                                  start_is_output ? ", its start an output" : "");
  ValueId start = *made.graph.host_input("x", {rows, width});
  if (activated)
    start = *made.graph.gelu(start);
  const ValueId weight = *made.graph.parameter("w", {width, width});
  std::vector<ValueSequenceId> iterated;
  if (sequence) {
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < count; ++i)
      weights.push_back(*made.graph.parameter(fmt::format("s.{}", i), {width, width}));
    iterated.push_back(*made.graph.value_sequence("s", std::move(weights)));
  }
  const auto body = [two_products](RegionBuilder& builder,
                                   const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    ValueId value = *builder.gemm(arguments.carried.at(0), arguments.invariants.at(0));
    if (two_products) {
      const ValueId second =
          arguments.iterated.empty() ? arguments.invariants.at(0) : arguments.iterated.at(0);
      value = *builder.gemm(value, second);
    }
    return std::vector<ValueId>{value};
  };
  const auto results = made.graph.repeat(count, {start}, {weight}, std::move(iterated), body);
  made.outputs = *results;
  if (start_is_output)
    made.outputs.push_back(start);
}

// Mostly small counts, where graphs fill tiles; now and then the board's larger ones, up to the
// whole board (not under the sanitizers, where a graph on the whole board takes a minute).
uint16_t random_tile_count(Rng& random) {
  if (!kSanitized && random.index(8) == 0)
    return static_cast<uint16_t>(draw(random, {368, 736, 1472}));
  return static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 6));
}

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  const uint16_t tiles = random_tile_count(random);
  switch (random.index(3)) {
    case 0:
      product_chain(random, made, tiles);
      break;
    case 1:
      attention_blocks(random, made);
      break;
    default:
      repeated_products(random, made, tiles);
      break;
  }
  made.config = PipelineConfig(tiles).with_search_domain(
      PlannerSearchDomain()
          .with_active_tile_counts({tiles})
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  if (!made.outputs.empty())
    (void)made.graph.set_outputs(made.outputs);
  for (const GraphInput& input : made.graph.inputs()) {
    if (made.host_inputs_row_split && input.kind == GraphInputKind::Host)
      made.config.inputs.insert_or_assign(input.value,
                                          TensorFormat{Precision::F16, Layout::row_sharded(tiles)});
    else
      made.config.automatic_inputs[input.value] = Precision::F16;
  }
  // Half the graphs get a tight budget: a half, a quarter or an eighth of a tile's memory.
  const uint32_t divisor = random.boolean() ? draw(random, {2, 4, 8}) : 1;
  made.config.tile_memory_budget_bytes /= divisor;
  // Conversions streamed where the planner sees fit, or always.
  const ConversionStreamingPolicy streaming = random.boolean()
                                                  ? ConversionStreamingPolicy::Always
                                                  : ConversionStreamingPolicy::WhenRequired;
  made.config.conversion_streaming = streaming;
  made.description += fmt::format(
      " on {} tiles, budget 1/{}{}", tiles, divisor,
      streaming == ConversionStreamingPolicy::Always ? ", conversions always streamed" : "");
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
    const auto road = compile(made.graph, made.config);
    // The planner may refuse a graph; a stage after it may not.
    if (!road) {
      EXPECT_EQ(road.error().stage, "planning")
          << "seed " << seed << " graph " << g << ": " << made.description << "\n"
          << road.error().stage << " failed: " << road.error().error;
      continue;
    }
    ++executed;
    EXPECT_EQ(placed_beyond_estimate(*road), "")
        << "seed " << seed << " graph " << g << ": " << made.description;
    const ExecutionReport report = execute(made.graph, *road);
    EXPECT_TRUE(report.clean()) << "seed " << seed << " graph " << g << ": " << made.description
                                << "\n"
                                << report.text();
  }
  // Most graphs plan; a generator that stopped making plannable graphs would test nothing.
  EXPECT_GE(executed, kSanitized ? 2u : 50u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::ValuesIn(kSeeds));

}  // namespace
}  // namespace random_graphs
}  // namespace vyx::execute
