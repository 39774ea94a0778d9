// Graphs with several attentions through the whole road. Attentions over inputs of different
// lengths, cross-attention beside self-attention, or attentions beside repeats give their
// attention kernels more sizes than one attention build set defines; each builds, places within
// its estimate and executes without a mismatch. bench/compile's attention sweep covers larger
// graphs and tile counts.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/layout.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace several_attentions_road {
namespace {

using namespace vyx::codegen;

using road_test::automatic_inputs;
using road_test::Compilation;
using road_test::RoadCase;

// Self-attention over x [1, rows, width], projected by parameters named after `name`.
ValueId self_attention(ComputeGraph& graph, std::string_view name, ValueId x, uint32_t width,
                       uint32_t heads) {
  return projected_attention(graph, name, x, x, width, heads);
}

// Two self-attentions of one head of width 128, over x1 [1, 96, 128] and x2 [1, 48, 128]: their
// key blocks end in three sizes.
Compilation two_lengths(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  std::vector<ValueId> outputs;
  for (const uint32_t rows : {96U, 48U}) {
    const std::string name = fmt::format("x{}", rows);
    outputs.push_back(
        self_attention(c.graph, name, *c.graph.host_input(name, {1, rows, 128}), 128, 1));
  }
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  automatic_inputs(c);
  return c;
}

// Cross-attention from x [1, 32, 64] to m [1, 80, 64] beside self-attention over x, one head
// each: the planner gives the cross-attention's 80 keys one block of 128 and the self-attention's
// 32 keys one of 64, so the two attentions differ in key block.
Compilation cross_beside_self_attention(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, 32, 64});
  const ValueId memory = *c.graph.host_input("m", {1, 80, 64});
  EXPECT_TRUE(c.graph
                  .set_outputs({projected_attention(c.graph, "cross", x, memory, 64, 1),
                                self_attention(c.graph, "self", x, 64, 1)})
                  .has_value());
  automatic_inputs(c);
  return c;
}

// On 2 tiles, every input fixed F16 and row-sharded over both: two self-attentions of one head
// over [1, 96, 128], and two repeats of 2 products over iterated [128, 128] weights carried from
// x [96, 128]; both attentions and the last repeat's result are outputs.
Compilation attentions_beside_repeats() {
  Compilation c{ComputeGraph{}, PipelineConfig(2)};
  const ValueId x = *c.graph.host_input("x", {96, 128});
  std::vector<ValueId> outputs;
  for (const char* name : {"a1", "a2"})
    outputs.push_back(
        self_attention(c.graph, name, *c.graph.host_input(name, {1, 96, 128}), 128, 1));
  ValueId carried = x;
  for (uint32_t r = 0; r < 2; ++r) {
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < 2; ++i)
      weights.push_back(*c.graph.parameter(fmt::format("w{}.{}", r, i), {128, 128}));
    const ValueSequenceId iterated =
        *c.graph.value_sequence(fmt::format("w{}", r), std::move(weights));
    carried = c.graph
                  .repeat(2, {carried}, {}, {iterated},
                          [](RegionBuilder& body,
                             const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
                            return std::vector<ValueId>{
                                *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
                          })
                  ->at(0);
  }
  outputs.push_back(carried);
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  for (const GraphInput& input : c.graph.inputs())
    c.config.inputs.insert_or_assign(input.value,
                                     TensorFormat{Precision::F16, Layout::row_sharded(2)});
  return c;
}

TEST(SeveralAttentionsRoad, BuildPlaceWithinTheirEstimateAndExecute) {
  const RoadCase cases[] = {
      {"two lengths of one head on 2 tiles", [] { return two_lengths(2); }},
      {"two lengths of one head on 3 tiles", [] { return two_lengths(3); }, {}, true},
      {"attentions beside repeats on 2 tiles", attentions_beside_repeats, {}, true},
      {"cross-attention beside self-attention on 2 tiles",
       [] { return cross_beside_self_attention(2); }},
  };
  for (const RoadCase& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      road_test::expect_built_or_refused_by_planning(c);
  }
}

}  // namespace
}  // namespace several_attentions_road
}  // namespace vyx::execute
