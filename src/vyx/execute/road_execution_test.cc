// Whole compilations executed: the transformer-style block at a reduced size, and the repeat
// faults the executor was first written to catch.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"

namespace vyx::execute {
namespace road_execution {
namespace {

using namespace vyx::codegen;

// Compiles and executes; a road that fails to compile fails the test.
ExecutionReport compile_and_execute(const ComputeGraph& graph, const PipelineConfig& config) {
  const auto road = compile(graph, config);
  if (!road) {
    ADD_FAILURE() << road.error().stage << ": " << road.error().error;
    return {};
  }
  return execute(graph, *road);
}

// Every graph input in F16, placed where the planner likes.
PipelineConfig f16_inputs(const ComputeGraph& graph, PipelineConfig config) {
  for (const GraphInput& input : graph.inputs())
    config.automatic_inputs[input.value] = Precision::F16;
  return config;
}

// The block of the compile benchmark at a reduced size: projections to queries, keys and values
// split into heads, attention, and a GELU feed-forward of two products.
TEST(RoadExecution, TransformerBlockMovesEveryElementWhereItBelongs) {
  constexpr uint16_t kTiles = 64;
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {1, 128, 256});
  const auto head_projection = [&](std::string_view name) {
    return *graph.split_heads(*graph.gemm(x, *graph.parameter(name, {256, 256})), 4);
  };
  const ValueId q = head_projection("wq");
  const ValueId k = head_projection("wk");
  const ValueId v = head_projection("wv");
  const ValueId attention = *graph.flash_attention(q, k, v);
  const ValueId up = *graph.gemm(x, *graph.parameter("w_up", {256, 1024}));
  const ValueId down = *graph.gemm(*graph.gelu(up), *graph.parameter("w_down", {1024, 256}));
  ASSERT_TRUE(graph.set_outputs({attention, down}));
  PipelineConfig config =
      f16_inputs(graph, PipelineConfig(kTiles))
          .with_search_domain(PlannerSearchDomain()
                                  .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                                  .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  config.conversion_streaming = ConversionStreamingPolicy::Always;
  const ExecutionReport report = compile_and_execute(graph, config);
  EXPECT_TRUE(report.clean()) << report.text();
  EXPECT_GT(report.phases, 0u);
}

// Whether the plan sums partial products whose shards hold padding: a Reduce whose input has a
// shard with elements past its logical end.
bool reduces_padded_partials(const RoadProducts& road) {
  for (const mid::MidOperation& operation : road.plan.operations) {
    if (!operation.kind.is<mid::MidOperationKind::Reduce>())
      continue;
    for (const low::LowShard& shard : road.program.shards) {
      const auto* value = shard.definition.get_if<low::ShardDefinition::Value>();
      if (value != nullptr && value->value == operation.inputs.front() &&
          std::ranges::any_of(shard.extents, [](const ShardExtent& extent) {
            return extent.logical_end < extent.physical_end;
          }))
        return true;
    }
  }
  return false;
}

// A product split over its inner axis whose rows do not fill their last block of 16: the
// partials' padding rows travel and are summed with the partial products, and the result's
// padding must come out zero. On 184 tiles with a GELU after it, as the compile benchmark's
// feed-forward does it, and on 4 tiles with one block of 8 rows.
TEST(RoadExecution, ParallelProductReducesThePaddingOfItsLastRowBlock) {
  struct Case {
    uint16_t tiles;
    uint32_t rows;
    uint32_t inner;
    uint32_t columns;
    bool gelu;
  };
  for (const Case& c : {Case{4, 8, 32, 16, false}, Case{184, 184, 256, 256, true}}) {
    const std::string name = fmt::format("{} tiles, [{}, {}] x [{}, {}]{}", c.tiles, c.rows,
                                         c.inner, c.inner, c.columns, c.gelu ? ", GELU" : "");
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {c.rows, c.inner});
    const ValueId product = *graph.gemm(x, *graph.parameter("w", {c.inner, c.columns}));
    ASSERT_TRUE(graph.set_outputs({c.gelu ? *graph.gelu(product) : product}));
    const PipelineConfig config =
        f16_inputs(graph, PipelineConfig(c.tiles))
            .with_search_domain(
                PlannerSearchDomain()
                    .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                    .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
    const auto road = compile(graph, config);
    ASSERT_TRUE(road) << name << ": " << road.error().stage << ": " << road.error().error;
    ASSERT_TRUE(reduces_padded_partials(*road)) << name << ": the plan no longer sums padding";
    const ExecutionReport report = execute(graph, *road);
    EXPECT_TRUE(report.clean()) << name << ":\n" << report.text();
  }
}

// A repeat carries the GELU of x [32, 128] on 4 tiles through a product with a [128, 128]
// parameter. The GELU result has several shards on a tile, and the loop must carry every one
// of them.
TEST(RoadExecution, RepeatCarriesEveryShardOfAValueOnOneTile) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {32, 128});
  const ValueId w = *graph.parameter("w", {128, 128});
  const auto body = [](RegionBuilder& builder,
                       const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    return std::vector<ValueId>{*builder.gemm(arguments.carried.at(0), arguments.invariants.at(0))};
  };
  const auto results = graph.repeat(2, {*graph.gelu(x)}, {w}, {}, body);
  ASSERT_TRUE(results);
  ASSERT_TRUE(graph.set_outputs(*results));
  const ExecutionReport report = compile_and_execute(graph, f16_inputs(graph, PipelineConfig(4)));
  EXPECT_TRUE(report.clean()) << report.text();
}

// y = x·w on 2 tiles, then a repeat carried from y; both y and the repeat's result are outputs,
// so the loop must not write over y.
TEST(RoadExecution, RepeatLeavesTheValueItStartsFrom) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {32, 128});
  const ValueId w = *graph.parameter("w", {128, 128});
  const ValueId y = *graph.gemm(x, w);
  const auto body = [](RegionBuilder& builder,
                       const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    return std::vector<ValueId>{*builder.gemm(arguments.carried.at(0), arguments.invariants.at(0))};
  };
  const auto results = graph.repeat(2, {y}, {w}, {}, body);
  ASSERT_TRUE(results);
  ASSERT_TRUE(graph.set_outputs({y, results->at(0)}));
  const ExecutionReport report = compile_and_execute(graph, f16_inputs(graph, PipelineConfig(2)));
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace
}  // namespace road_execution
}  // namespace vyx::execute
