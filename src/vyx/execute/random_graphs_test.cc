// The randomized property of the whole road: every small graph of device-kernel operators that
// compiles executes without a mismatch.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/support/random.h"

namespace vyx::execute {
namespace random_graphs {
namespace {

using namespace vyx::codegen;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Graphs per seed: enough for 200 across the seeds in the optimised build, a fraction under the
// sanitizers, on the same seeds.
constexpr uint32_t kGraphsPerSeed = kSanitized ? 6 : 76;
constexpr uint64_t kSeeds[] = {0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004};

uint32_t draw(Rng& random, std::initializer_list<uint32_t> choices) {
  return *(choices.begin() + random.index(choices.size()));
}

// One random graph with its configuration and a line that says what it is.
struct RandomGraph {
  ComputeGraph graph;
  PipelineConfig config{1};
  std::string description;
};

// Products, with a GELU between them on equal layouts.
void product_chain(Rng& random, RandomGraph& made, uint16_t tiles) {
  const uint32_t rows = std::max<uint32_t>(draw(random, {16, 32, 64, 128}), tiles);
  uint32_t width = draw(random, {64, 128, 256});
  ValueId value = *made.graph.host_input("x", {rows, width});
  std::vector<ValueId> outputs;
  const uint32_t products = random.inclusive<uint32_t>(1, 3);
  made.description += fmt::format("{} products from [{}, {}]", products, rows, width);
  for (uint32_t p = 0; p < products; ++p) {
    const uint32_t next = draw(random, {64, 128, 256});
    value = *made.graph.gemm(value, *made.graph.parameter(fmt::format("w{}", p), {width, next}));
    width = next;
    if (random.boolean()) {
      value = *made.graph.gelu(value);
      made.description += ", gelu";
    }
    if (random.index(4) == 0)
      outputs.push_back(value);
  }
  outputs.push_back(value);
  (void)made.graph.set_outputs(std::move(outputs));
}

// Projections split into heads and attention over them. Sequences fill whole key blocks of 64:
// with fewer keys than a block, the key block's padding rows are read by the score product but
// never written (a finding of the executor, reported; not yet fixed).
void attention_block(Rng& random, RandomGraph& made) {
  const uint32_t heads = draw(random, {1, 2});
  const uint32_t sequence = draw(random, {64, 128});
  const uint32_t channels = heads * 64;
  made.description +=
      fmt::format("attention of {} heads over [1, {}, {}]", heads, sequence, channels);
  const ValueId x = *made.graph.host_input("x", {1, sequence, channels});
  const auto projection = [&](std::string_view name) {
    return *made.graph.split_heads(
        *made.graph.gemm(x, *made.graph.parameter(name, {channels, channels})), heads);
  };
  const ValueId q = projection("wq");
  const ValueId k = projection("wk");
  const ValueId v = projection("wv");
  (void)made.graph.set_outputs({*made.graph.flash_attention(q, k, v)});
}

// A repeat that carries a value through products with an invariant parameter. Two known faults
// of repeat lowering have their own regression tests and are left out here: the value the
// repeat starts from is never an output beside the result (the loop overwrites it), and it is
// never the result of a GELU (a carried value with several shards on one tile keeps only one).
void repeated_products(Rng& random, RandomGraph& made, uint16_t tiles) {
  const uint32_t rows = std::max<uint32_t>(draw(random, {16, 32, 64}), tiles);
  const uint32_t width = draw(random, {64, 128});
  const uint32_t count = random.inclusive<uint32_t>(1, 3);
  const bool two_products = random.boolean();
  // The second product takes the iteration's parameter of a sequence, when there is one.
  const bool sequence = two_products && random.boolean();
  made.description +=
      fmt::format("repeat of {} over [{}, {}], {} product(s) inside{}", count, rows, width,
                  two_products ? 2 : 1, sequence ? ", one with a sequence" : "");
  const ValueId start = *made.graph.host_input("x", {rows, width});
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
  (void)made.graph.set_outputs(*results);
}

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  const auto tiles = static_cast<uint16_t>(1u << random.inclusive<uint32_t>(0, 6));
  switch (random.index(3)) {
    case 0:
      product_chain(random, made, tiles);
      break;
    case 1:
      attention_block(random, made);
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
  for (const GraphInput& input : made.graph.inputs())
    made.config.automatic_inputs[input.value] = Precision::F16;
  // A tight budget leaves a quarter of a tile's memory to the plan.
  const bool tight = random.boolean();
  if (tight)
    made.config.tile_memory_budget_bytes /= 4;
  made.description += fmt::format(" on {} tiles, {} budget", tiles, tight ? "tight" : "loose");
  return made;
}

TEST(random_graphs, every_compiled_graph_executes_without_mismatch) {
  uint32_t executed = 0;
  for (const uint64_t seed : kSeeds) {
    Rng random(seed);
    for (uint32_t g = 0; g < kGraphsPerSeed; ++g) {
      const RandomGraph made = random_graph(random);
      const auto road = compile(made.graph, made.config);
      if (!road)
        continue;
      ++executed;
      const ExecutionReport report = execute(made.graph, *road);
      EXPECT_TRUE(report.clean()) << "seed " << seed << " graph " << g << ": " << made.description
                                  << "\n"
                                  << report.text();
    }
  }
  // Most graphs compile; a generator that stopped making compilable graphs would test nothing.
  EXPECT_GE(executed, kSanitized ? 10u : 200u);
}

}  // namespace
}  // namespace random_graphs
}  // namespace vyx::execute
