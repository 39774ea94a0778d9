// Graphs that plan also build: each of these small graphs once planned and then failed in a
// later stage, because the planner and that stage disagreed on a rule.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace planned_road {
namespace {

using namespace vyx::codegen;

TensorFormat rows_over(uint16_t tiles) {
  return TensorFormat{Precision::F16, Layout::row_sharded(tiles)};
}

struct Compilation {
  ComputeGraph graph;
  PipelineConfig config;
};

// q, k and v are each a product of one host input with its own parameter, split into one head;
// every input is fixed to rows split over two tiles. The head splits are one-tile values whose
// conversions were planned on logical tiles, so they must keep their sources' rotation.
Compilation attention_of_split_products() {
  Compilation c{ComputeGraph{}, PipelineConfig(2)};
  const ValueId t = *c.graph.host_input("t", {1, 16, 64});
  c.config.inputs.insert_or_assign(t, rows_over(2));
  std::vector<ValueId> heads;
  for (const char* name : {"wq", "wk", "wv"}) {
    const ValueId weight = *c.graph.parameter(name, {64, 64});
    c.config.inputs.insert_or_assign(weight, rows_over(2));
    heads.push_back(*c.graph.split_heads(*c.graph.gemm(t, weight), 1));
  }
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.flash_attention(heads[0], heads[1], heads[2])}));
  return c;
}

// A loop carrying a GELU result through products with a sequence of two parameters on three
// tiles: the body's yield is a conversion back to the carried format, which must stay on its
// argument's rotation for the loop of every tile to find it.
Compilation loop_over_a_sequence_of_weights() {
  Compilation c{ComputeGraph{}, PipelineConfig(3)};
  const ValueId x = *c.graph.host_input("x", {16, 64});
  const ValueId w0 = *c.graph.parameter("w0", {64, 64});
  const ValueId w1 = *c.graph.parameter("w1", {64, 64});
  for (const ValueId input : {x, w0, w1})
    c.config.automatic_inputs[input] = Precision::F16;
  const ValueSequenceId weights = *c.graph.value_sequence("w", {w0, w1});
  const auto results = c.graph.repeat(
      2, {*c.graph.gelu(x)}, {}, {weights},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  return c;
}

// Attention straight on three host inputs fixed to rows split over `tiles` tiles: each input
// is converted into the layout attention reads, and only a conversion that leads to a view can
// be left for attention to gather.
Compilation attention_of_host_inputs(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  std::vector<ValueId> inputs;
  for (const char* name : {"q", "k", "v"}) {
    inputs.push_back(*c.graph.host_input(name, {1, 16, 64}));
    c.config.inputs.insert_or_assign(inputs.back(), rows_over(tiles));
  }
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.flash_attention(inputs[0], inputs[1], inputs[2])}));
  return c;
}

// Attention straight on host inputs of 16 rows split over 32 tiles: the query is read on the
// tiles of the output it computes, so the two keep one rotation.
Compilation attention_of_host_inputs_over_more_tiles_than_rows() {
  Compilation c = attention_of_host_inputs(32);
  c.config =
      std::move(c.config).with_search_domain(PlannerSearchDomain().with_active_tile_counts({32}));
  return c;
}

// Products with GELUs on 32 tiles, all F16: a GELU is read tile by tile from its input, which
// it may store in another memory class, so the two keep one rotation.
Compilation products_with_gelus() {
  Compilation c{ComputeGraph{}, PipelineConfig(32)};
  ValueId value = *c.graph.host_input("x", {64, 192});
  value = *c.graph.gelu(*c.graph.gemm(value, *c.graph.parameter("w0", {192, 64})));
  value = *c.graph.gelu(*c.graph.gemm(value, *c.graph.parameter("w1", {64, 128})));
  EXPECT_TRUE(c.graph.set_outputs({value}));
  for (const GraphInput& input : c.graph.inputs())
    c.config.automatic_inputs[input.value] = Precision::F16;
  c.config = std::move(c.config).with_search_domain(
      PlannerSearchDomain()
          .with_active_tile_counts({32})
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  return c;
}

TEST(PlannedRoad, GraphsThatPlanBuildAndExecuteThroughTheWholeRoad) {
  struct Case {
    std::string name;
    std::function<Compilation()> build;
  };
  const Case cases[] = {
      {"attention of head splits of products on two tiles", attention_of_split_products},
      {"a loop over a sequence of weights on three tiles", loop_over_a_sequence_of_weights},
      {"attention of host inputs on one tile", [] { return attention_of_host_inputs(1); }},
      {"attention of host inputs on two tiles", [] { return attention_of_host_inputs(2); }},
      {"attention of host inputs on three tiles", [] { return attention_of_host_inputs(3); }},
      {"attention of host inputs on four tiles", [] { return attention_of_host_inputs(4); }},
      {"attention of host inputs of fewer rows than tiles",
       attention_of_host_inputs_over_more_tiles_than_rows},
      {"products with GELUs on 32 tiles", products_with_gelus},
  };
  for (const Case& c : cases) {
    const Compilation compilation = c.build();
    const auto products = compile(compilation.graph, compilation.config);
    if (!products) {
      ADD_FAILURE() << c.name << ": " << products.error().stage
                    << " failed: " << products.error().error;
      continue;
    }
    const ExecutionReport report =
        execute(compilation.graph, *products, {.held_at_end = parameter_values(*products)});
    EXPECT_TRUE(report.clean()) << c.name << ":\n" << report.text();
  }
}

}  // namespace
}  // namespace planned_road
}  // namespace vyx::execute
