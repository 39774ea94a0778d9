// Weights stay on the device between runs: through the whole road, a run of each graph ends with
// every parameter still holding all its elements, and placement stays within the plan's
// estimate while it keeps them.

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"

namespace vyx::execute {
namespace weights_road {
namespace {

using namespace vyx::codegen;
using road_test::automatic_inputs;
using road_test::Compilation;

// Products and GELU may use F16 only.
void pin_products_and_gelu_to_f16(Compilation& c) {
  c.config = std::move(c.config).with_search_domain(
      PlannerSearchDomain()
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
}

// gelu(x · w) of host x [16, 64] and parameter w [64, 64].
Compilation gelu_of_a_product(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {16, 64});
  const ValueId w = *c.graph.parameter("w", {64, 64});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gelu(*c.graph.gemm(x, w))}).has_value());
  automatic_inputs(c);
  pin_products_and_gelu_to_f16(c);
  return c;
}

// The feed-forward gelu(x · w1) · w2 of host x [1, 64, 256], w1 [256, 1024], w2 [1024, 256].
Compilation feed_forward(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, 64, 256});
  const ValueId up = *c.graph.parameter("w1", {256, 1024});
  const ValueId down = *c.graph.parameter("w2", {1024, 256});
  EXPECT_TRUE(
      c.graph.set_outputs({*c.graph.gemm(*c.graph.gelu(*c.graph.gemm(x, up)), down)}).has_value());
  automatic_inputs(c);
  return c;
}

// Host x [192, 192] through five products with [192, 192] parameters.
Compilation five_products(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  ValueId current = *c.graph.host_input("x", {192, 192});
  for (int i = 0; i < 5; ++i)
    current = *c.graph.gemm(current, *c.graph.parameter(fmt::format("w{}", i), {192, 192}));
  EXPECT_TRUE(c.graph.set_outputs({current}).has_value());
  automatic_inputs(c);
  return c;
}

// Each builds, places within its estimate and ends its run with every parameter whole (the road
// harness holds them all at the end). Larger counts, and attentions beside products, take seconds
// each: the several-attention road tests hold their weights, and so does bench/compile's
// execution of the transformer block.
TEST(WeightsRoad, EveryParameterHoldsItsElementsAfterARun) {
  const road_test::RoadCase cases[] = {
      {"gelu of a product on 1 tile, products and GELU in F16", [] { return gelu_of_a_product(1); }},
      {"feed-forward on 4 tiles", [] { return feed_forward(4); }},
      {"five products on 3 tiles", [] { return five_products(3); }},
  };
  for (const road_test::RoadCase& c : cases)
    road_test::expect_built_or_refused_by_planning(c);
}

}  // namespace
}  // namespace weights_road
}  // namespace vyx::execute
