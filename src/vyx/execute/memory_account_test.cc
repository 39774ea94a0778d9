// The memory account on whole roads: whatever the planner admits, placement places, and no tile
// holds more than the plan's estimate of either memory class.

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// The block stages all 384 keys and all values of a head at once on a tile: both buffers count.
TEST(MemoryAccount, TheTransformerBlockPlacesWithinItsEstimate) {
  const TransformerBlock block(kSanitized ? 184 : 736);
  const auto road = compile(block.graph, block.config);
  ASSERT_TRUE(road.has_value()) << road.error().stage << ": " << road.error().error;
  EXPECT_EQ(placed_beyond_estimate(*road), "");
}

// The GELU's result lies in one row per piece, each piece in memory elements of its own: the
// estimate counts them piece by piece, so the plan it admits places and runs.
TEST(MemoryAccount, ARowPerPieceResultIsCountedPieceByPiece) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {64, 32});
  const ValueId product = *graph.gemm(*graph.gelu(x), *graph.parameter("w", {32, 16}));
  ASSERT_TRUE(graph.set_outputs({product}).has_value());
  PipelineConfig config(2);
  for (const GraphInput& input : graph.inputs())
    config.automatic_inputs[input.value] = Precision::F16;
  const auto road = compile(graph, config);
  ASSERT_TRUE(road.has_value()) << road.error().stage << ": " << road.error().error;
  EXPECT_EQ(placed_beyond_estimate(*road), "");
  const ExecutionReport report = execute(graph, *road);
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace
}  // namespace vyx::execute
