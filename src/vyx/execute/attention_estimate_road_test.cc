// Self-attention whose key heads are split into the transposed order the attention reads: the
// split is staged through a row-major copy that a kernel rearranges into the heads, and that
// kernel cannot work in place, so the heads own whole memory elements on every tile. Placement
// holds them so; the plan's memory estimate must count them so too. Each graph either plans,
// places within its estimate on every tile and executes cleanly, or is refused by planning.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace attention_estimate_road {
namespace {

using namespace vyx::codegen;

// Self-attention of `heads` heads over a [1, sequence, channels] F16 input x, projected by three
// [channels, channels] parameters and split into heads.
struct Attention {
  ComputeGraph graph;
  PipelineConfig config;
  ValueId x;

  Attention(uint16_t tiles, uint32_t sequence, uint32_t channels, uint32_t heads) : config(tiles) {
    x = *graph.host_input("x", {1, sequence, channels});
    std::vector<ValueId> operands;
    for (const char* name : {"wq", "wk", "wv"}) {
      const ValueId weight = *graph.parameter(name, {channels, channels});
      operands.push_back(*graph.split_heads(*graph.gemm(x, weight), heads));
    }
    EXPECT_TRUE(graph.set_outputs({*graph.flash_attention(operands[0], operands[1], operands[2])})
                    .has_value());
    for (const GraphInput& input : graph.inputs())
      config.automatic_inputs[input.value] = Precision::F16;
  }
};

// Three heads over [1, 32, 96] on 8 tiles, x fixed with its rows over 6 of them. Tile 0 once
// placed 50944 standard bytes against an estimate of 38656.
Attention fixed_input_over_six_of_eight_tiles() {
  Attention made(8, 32, 96, 3);
  made.config.automatic_inputs.erase(made.x);
  made.config.inputs.insert_or_assign(made.x, TensorFormat{Precision::F16, Layout::row_sharded(6)});
  made.config.search_domain = PlannerSearchDomain().with_active_tile_counts({8});
  return made;
}

// Two heads over [1, 16, 64] on 841 tiles, with derived tile counts and no streamed conversion.
// Tile 0 once placed 49216 standard bytes against an estimate of 41088.
Attention two_heads_on_841_tiles_unstreamed() {
  Attention made(841, 16, 64, 2);
  made.config.conversion_streaming = ConversionStreamingPolicy::Never;
  return made;
}

TEST(AttentionEstimateRoad, StagedHeadSplitsPlaceWithinTheEstimateAndExecuteCleanly) {
  struct Case {
    const char* name;
    Attention (*make)();
  };
  uint32_t built = 0;
  for (const Case& c :
       {Case{"fixed input over 6 of 8 tiles", fixed_input_over_six_of_eight_tiles},
        Case{"two heads on 841 tiles, unstreamed", two_heads_on_841_tiles_unstreamed}}) {
    SCOPED_TRACE(c.name);
    const Attention made = c.make();
    const auto road = compile(made.graph, made.config);
    // The planner may refuse a graph; a stage after it may not.
    if (!road) {
      EXPECT_EQ(road.error().stage, "planning")
          << road.error().stage << " failed: " << road.error().error;
      continue;
    }
    ++built;
    EXPECT_EQ(placed_beyond_estimate(*road), "");
    const ExecutionReport report =
        execute(made.graph, *road, {.held_at_end = parameter_values(*road)});
    EXPECT_TRUE(report.clean()) << report.text();
  }
  // Both plan today; a test in which neither built would check nothing.
  EXPECT_GE(built, 1u);
}

}  // namespace
}  // namespace attention_estimate_road
}  // namespace vyx::execute
