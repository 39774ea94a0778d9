// The memory account on whole roads: whatever the planner admits, placement places, and no tile
// holds more than the plan's estimate of either memory class.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace memory_account {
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
  const ExecutionReport report = execute(graph, *road, {.held_at_end = parameter_values(*road)});
  EXPECT_TRUE(report.clean()) << report.text();
}

using road_test::automatic_inputs;
using road_test::Compilation;

// x [16, 192] times five [192, 192] weights on one tile. Five weights in interleaved memory and
// a product result in an interleaved element of its own add up below the interleaved memory,
// but not in the twelve whole elements placement can fill.
Compilation five_products_on_one_tile() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  ValueId value = *c.graph.host_input("x", {16, 192});
  for (int i = 0; i < 5; ++i)
    value = *c.graph.gemm(value, *c.graph.parameter(fmt::format("w{}", i), {192, 192}));
  EXPECT_TRUE(c.graph.set_outputs({value}).has_value());
  automatic_inputs(c);
  return c;
}

// A repeat carried from x over [w1, w2] whose body yields its carried value; w2 is also an
// output. Placement holds w1 and w2 as one block as long as w2 lives.
Compilation repeat_over_a_pair_kept_by_an_output() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId x = *c.graph.host_input("x", {16, 8});
  const ValueId w1 = *c.graph.parameter("w1", {8, 8});
  const ValueId w2 = *c.graph.parameter("w2", {8, 8});
  const ValueSequenceId iterated = *c.graph.value_sequence("w", {w1, w2});
  const auto results = c.graph.repeat(
      2, {x}, {}, {iterated},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value());
  const ValueId product = *c.graph.gemm(results->at(0), *c.graph.parameter("w3", {8, 1}));
  EXPECT_TRUE(c.graph.set_outputs({product, w2}).has_value());
  automatic_inputs(c);
  return c;
}

// x [1, 4096] fixed row-sharded over 64 tiles, so that tile 0 holds the whole row, times w
// [4096, 256]. Sixteen replicas of the product's left operand read each quarter of the row, and
// tile 0 packs each quarter it sends.
Compilation one_row_sent_to_replicas() {
  Compilation c{ComputeGraph{}, PipelineConfig(64)};
  const ValueId x = *c.graph.host_input("x", {1, 4096});
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, Layout::row_sharded(64)});
  const ValueId product = *c.graph.gemm(x, *c.graph.parameter("w", {4096, 256}));
  EXPECT_TRUE(c.graph.set_outputs({product}).has_value());
  automatic_inputs(c);
  return c;
}

// Attention of q, k and v [1, 64, 96] beside v · w [96, 256] on 32 tiles, streamed
// conversions: the replicas of the product's left operand read the same pieces of v's shards.
Compilation attention_beside_a_product_of_its_value() {
  Compilation c{ComputeGraph{}, PipelineConfig(32)};
  const ValueId q = *c.graph.host_input("q", {1, 64, 96});
  const ValueId k = *c.graph.host_input("k", {1, 64, 96});
  const ValueId v = *c.graph.host_input("v", {1, 64, 96});
  const ValueId w = *c.graph.parameter("w", {96, 256});
  EXPECT_TRUE(
      c.graph.set_outputs({*c.graph.flash_attention(q, k, v), *c.graph.gemm(v, w)}).has_value());
  automatic_inputs(c);
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// GELU of x [448, 192] (an output), a repeat of 3 products over iterated [192, 192] weights (an
// output), a repeat of 2 more, then two products with [192, 192] weights.
Compilation gelu_and_repeats(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {448, 192});
  const ValueId gelu = *c.graph.gelu(x);
  const auto times_weights = [&c](ValueId start, const char* name, uint32_t count) {
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < count; ++i)
      weights.push_back(*c.graph.parameter(fmt::format("{}{}", name, i), {192, 192}));
    const ValueSequenceId iterated = *c.graph.value_sequence(name, weights);
    const auto results = c.graph.repeat(
        count, {start}, {}, {iterated},
        [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{
              *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
        });
    EXPECT_TRUE(results.has_value());
    return results->at(0);
  };
  const ValueId first = times_weights(gelu, "a", 3);
  ValueId value = times_weights(first, "b", 2);
  for (const char* name : {"p", "q"})
    value = *c.graph.gemm(value, *c.graph.parameter(name, {192, 192}));
  EXPECT_TRUE(c.graph.set_outputs({gelu, first, value}).has_value());
  automatic_inputs(c);
  return c;
}

// The planner's own plan, without the road's second tries: it places, or planning refuses.
std::string planned_but_not_placed(const Compilation& c) {
  const auto plan = mid::lower(c.graph, c.config, cost::Vyx21CostModel{});
  if (!plan)
    return "";
  const auto program = low::lower_to_tiles(*plan, c.config);
  if (!program)
    return "tile-level lowering: " + vyx::debug_text(program.error());
  const auto placed = place::place(*program);
  return placed ? "" : "placement: " + vyx::debug_text(placed.error());
}

// Each of these once placed more than its estimate, or not at all while planning accepted it.
TEST(MemoryAccount, AcceptedPlansPlaceWithinTheirEstimates) {
  const road_test::RoadCase cases[] = {
      {"a product result in an interleaved element of its own", five_products_on_one_tile},
      {"an iterated pair held as one block", repeat_over_a_pair_kept_by_an_output},
      {"one row packed once for all its readers", one_row_sent_to_replicas},
      {"an attention's value packed once for a product's replicas",
       attention_beside_a_product_of_its_value},
  };
  for (const road_test::RoadCase& c : cases) {
    EXPECT_EQ(planned_but_not_placed(c.build()), "") << c.name;
    road_test::expect_built_or_refused_by_planning(c);
  }
}

// The repeats plan their bodies once, with their weights replicated in interleaved memory; on 16
// tiles that leaves no plan whose interleaved data fits in whole elements, and planning refuses
// the graph instead of handing placement a plan it cannot place.
TEST(MemoryAccount, RepeatsOfReplicatedWeightsArePlacedOrRefusedByPlanning) {
  EXPECT_EQ(planned_but_not_placed(gelu_and_repeats(16)), "");
}

}  // namespace
}  // namespace memory_account
}  // namespace vyx::execute
