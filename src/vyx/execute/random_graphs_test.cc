// The randomized contract of the whole road: whenever the planner accepts a graph, every later
// stage builds it, no tile's placement holds more than the plan's memory estimate, and its tile
// programs execute without a mismatch, every parameter holding its weights at the end, as the
// next run reads them. The graphs are drawn from what the graph API and the configuration accept
// (random_graph.h): a few operations of every kind, each reading any earlier value whose shape
// fits, inputs in every format, any outputs, on any tile count with every setting; and graphs
// around inputs fixed in narrow columns or rows over hundreds of tiles.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/random_graph.h"
#include "vyx/execute/road.h"
#include "vyx/support/random.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace random_graphs {
namespace {

// Graphs per seed: a fraction under the sanitizers, on the same seeds, at most 128 tiles and
// lighter products, where a graph on hundreds of tiles takes tens of seconds.
constexpr uint32_t kGraphsPerSeed = kSanitized ? 8 : 140;
// Graphs around narrow inputs per seed, drawn after the others from the same generator.
constexpr uint32_t kNarrowGraphsPerSeed = kSanitized ? 1 : 4;
constexpr uint64_t kSeeds[] = {0x6a9f0001, 0x6a9f0002, 0x6a9f0003, 0x6a9f0004,
                               0x6a9f0005, 0x6a9f0006, 0x6a9f0007, 0x6a9f0008};
constexpr RandomGraphLimits kLimits{
    .max_tiles = kSanitized ? uint16_t{128} : uint16_t{1472},
    .most_multiplications = kSanitized ? uint64_t{1} << 22 : uint64_t{1} << 28};

// Compiles every graph of `count` drawn from `seed` and then `narrow` around narrow inputs: a
// graph the planner accepts builds through every later stage, places within its estimate and
// executes without mismatch. Returns the number of graphs that planned.
uint32_t compile_and_execute(uint64_t seed, uint32_t count, uint32_t narrow) {
  Rng random(seed);
  uint32_t executed = 0;
  for (uint32_t g = 0; g < count + narrow; ++g) {
    const RandomGraph made = g < count ? random_graph(random, kLimits)
                                       : random_narrow_input_graph(random, kLimits);
    if (made.refused_by_builder)
      continue;
    SCOPED_TRACE(fmt::format("seed {:#x} graph {}: {}", seed, g, made.description));
    const auto road = compile(made.graph, made.config, made.road);
    // The planner may refuse a graph; a stage after it may not.
    if (!road) {
      EXPECT_EQ(road.error().stage, "planning")
          << road.error().stage << " failed: " << road.error().error;
      continue;
    }
    ++executed;
    EXPECT_EQ(placed_beyond_estimate(*road), "");
    const ExecutionReport report =
        execute(made.graph, *road, {.held_at_end = parameter_values(*road)});
    EXPECT_TRUE(report.clean()) << report.text();
  }
  return executed;
}

// One test per seed, so that the seeds run side by side.
class RandomGraphs : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomGraphs, EveryPlannedGraphBuildsWithinItsEstimateAndExecutesWithoutMismatch) {
  const uint32_t executed =
      compile_and_execute(GetParam(), kGraphsPerSeed, kNarrowGraphsPerSeed);
  // Many graphs plan; planning refuses F32 inputs that need a cast, odd GELUs, tight budgets,
  // fixed formats over more tiles than the configuration has and attentions on fewer tiles than
  // their heads need. A generator that stopped making plannable graphs would test nothing.
  EXPECT_GE(executed, kSanitized ? 1u : kGraphsPerSeed / 8);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::ValuesIn(kSeeds));

}  // namespace
}  // namespace random_graphs
}  // namespace vyx::execute
