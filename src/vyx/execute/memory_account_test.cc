// The memory account on the benchmark's transformer-style block: whatever the planner admits,
// placement places, and no tile holds more than the plan's estimate of either memory class.

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/support/debug_text.h"

namespace vyx::execute {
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

// x [1, 384, 768]; twelve heads of attention over its projections, and its feed-forward product
// pair with a GELU between; automatic F16 inputs, conversions always streamed.
struct TransformerBlock {
  ComputeGraph graph;
  PipelineConfig config;

  explicit TransformerBlock(uint16_t tiles) : config(tiles) {
    const ValueId x = *graph.host_input("x", {1, 384, 768});
    const auto head_projection = [&](std::string_view name) {
      return *graph.split_heads(*graph.gemm(x, *graph.parameter(name, {768, 768})), 12);
    };
    const ValueId attention =
        *graph.flash_attention(head_projection("wq"), head_projection("wk"), head_projection("wv"));
    const ValueId up = *graph.gemm(x, *graph.parameter("w_up", {768, 3072}));
    const ValueId feed_forward =
        *graph.gemm(*graph.gelu(up), *graph.parameter("w_down", {3072, 768}));
    (void)graph.set_outputs({attention, feed_forward});
    for (const GraphInput& input : graph.inputs())
      config.automatic_inputs[input.value] = Precision::F16;
    config = std::move(config).with_search_domain(
        PlannerSearchDomain()
            .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
            .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
    config.conversion_streaming = ConversionStreamingPolicy::Always;
  }
};

// The block stages all 384 keys and all values of a head at once on a tile: both buffers count.
TEST(MemoryAccount, TheTransformerBlockPlacesWithinItsEstimate) {
  const uint16_t tiles = kSanitized ? 184 : 736;
  const TransformerBlock block(tiles);
  const auto plan = mid::lower(block.graph, block.config, cost::Vyx21CostModel{});
  ASSERT_TRUE(plan.has_value()) << debug_text(plan.error());
  const auto program = low::lower_to_tiles(*plan, block.config);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  const auto placement = place::place(*program);
  ASSERT_TRUE(placement.has_value()) << debug_text(placement.error());
  const auto demands = place::tile_demands(*program);
  ASSERT_TRUE(demands.has_value());
  const MemoryUsage estimate = plan->metrics.memory.conservative_tensor_usage();
  for (std::size_t tile = 0; tile < demands->size(); ++tile) {
    EXPECT_LE((*demands)[tile].standard, estimate.standard) << "tile " << tile;
    EXPECT_LE((*demands)[tile].interleaved, estimate.interleaved) << "tile " << tile;
  }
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
  const ExecutionReport report = execute(graph, *road);
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace
}  // namespace vyx::execute
