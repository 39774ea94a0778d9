// Weights stay on the device between runs: through the whole road, a run of each graph ends with
// every parameter still holding all its elements, and placement stays within the plan's
// estimate while it keeps them.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/execute/transformer_block.h"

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

// Self-attention over x [1, 128, 256] of 4 heads and cross-attention from x to e [1, 64, 256] of
// 2 heads, beside gelu(x · f1 [256, 512]).
Compilation two_attentions_beside_a_product(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, 128, 256});
  const ValueId e = *c.graph.host_input("e", {1, 64, 256});
  const ValueId self = projected_attention(c.graph, "self", x, x, 256, 4);
  const ValueId cross = projected_attention(c.graph, "cross", x, e, 256, 2);
  const ValueId f1 = *c.graph.parameter("f1", {256, 512});
  EXPECT_TRUE(
      c.graph.set_outputs({self, cross, *c.graph.gelu(*c.graph.gemm(x, f1))}).has_value());
  automatic_inputs(c);
  return c;
}

Compilation transformer_block(uint16_t tiles) {
  TransformerBlock block(tiles);
  return Compilation{std::move(block.graph), std::move(block.config)};
}

struct WeightsCase {
  std::string name;
  Compilation (*build)(uint16_t tiles);
  std::vector<uint16_t> tiles;
};

// Builds the graph, places it within its estimate, and runs it holding every parameter at the
// end.
void expect_weights_kept(const WeightsCase& c, uint16_t tiles) {
  SCOPED_TRACE(fmt::format("{} on {} tiles", c.name, tiles));
  const Compilation compilation = c.build(tiles);
  const auto products = compile(compilation.graph, compilation.config);
  ASSERT_TRUE(products.has_value())
      << products.error().stage << " failed: " << products.error().error;
  EXPECT_EQ(placed_beyond_estimate(*products), "");
  const std::vector<mid::MidValueId> weights = parameter_values(*products);
  EXPECT_FALSE(weights.empty());
  const ExecutionReport report =
      execute(compilation.graph, *products, {.mismatch_limit = 16, .held_at_end = weights});
  EXPECT_TRUE(report.clean()) << report.text();
}

TEST(WeightsRoad, EveryParameterHoldsItsElementsAfterARun) {
  const WeightsCase cases[] = {
      {"gelu of a product, products and GELU in F16", gelu_of_a_product, {1}},
      {"feed-forward", feed_forward, {4}},
      {"five products", five_products, {3}},
  };
  for (const WeightsCase& c : cases) {
    for (const uint16_t tiles : c.tiles)
      expect_weights_kept(c, tiles);
  }
}

// The same on larger graphs and tile counts: seconds each, too long for the default suite, so
// run by hand (--gtest_also_run_disabled_tests).
TEST(WeightsRoad, DISABLED_LargerGraphsKeepEveryParameter) {
  const WeightsCase cases[] = {
      {"feed-forward", feed_forward, {8, 16, 32}},
      {"five products", five_products, {8, 16}},
      {"two attentions beside a product", two_attentions_beside_a_product, {24, 48, 96}},
      {"transformer block", transformer_block, {240}},
  };
  for (const WeightsCase& c : cases) {
    for (const uint16_t tiles : c.tiles)
      expect_weights_kept(c, tiles);
  }
}

}  // namespace
}  // namespace weights_road
}  // namespace vyx::execute
