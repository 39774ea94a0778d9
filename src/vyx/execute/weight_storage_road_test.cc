// Weights stored over their own grid through the whole road: a loop that multiplies by a
// different parameter in every iteration plans, lowers and assembles although its 192 weight
// columns are not a multiple of the 2 column partitions a balanced copy would choose.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace weight_storage_road {
namespace {

using namespace vyx::codegen;

// A loop body that multiplies the carried value by this iteration's weight.
ComputeGraph::RepeatResult times_iterated_weight(RegionBuilder& body,
                                                 const RepeatArguments& arguments) {
  return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
}

TEST(WeightStorageRoad, ALoopOverWeightsOfThreeColumnBlocksCompilesOnSixTiles) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {64, 192});
  const ValueId first = *graph.parameter("w0", {192, 192});
  const ValueId second = *graph.parameter("w1", {192, 192});
  const ValueSequenceId weights = *graph.value_sequence("w", {first, second});
  const auto results = graph.repeat(2, {*graph.gelu(x)}, {}, {weights}, times_iterated_weight);
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(graph.set_outputs(*results).has_value());
  PipelineConfig config(6);
  for (const ValueId input : {x, first, second})
    config.automatic_inputs[input] = Precision::F16;

  const auto products = compile(graph, config);
  ASSERT_TRUE(products.has_value())
      << products.error().stage << " failed: " << products.error().error;
  EXPECT_EQ(products->tiles.size(), 6u);
  const ExecutionReport report =
      execute(graph, *products, {.held_at_end = parameter_values(*products)});
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace
}  // namespace weight_storage_road
}  // namespace vyx::execute
