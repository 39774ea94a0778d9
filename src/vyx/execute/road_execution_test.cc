// Whole compilations executed: the transformer-style block at a reduced size, and the repeat
// faults the executor was first written to catch.

#include <algorithm>
#include <string>
#include <vector>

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
  return execute(graph, *road, {.held_at_end = parameter_values(*road)});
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
    const ExecutionReport report =
        execute(graph, *road, {.held_at_end = parameter_values(*road)});
    EXPECT_TRUE(report.clean()) << name << ":\n" << report.text();
  }
}

// [14, 48] times a weight [48, 15] fixed with its rows over 16 tiles: the weight reaches the
// product through staged mappings of 92 bytes, whose packed buffers are zeroed word by word.
TEST(RoadExecution, StagedMappingsOfPartWordsAreZeroedAndExchangedCleanly) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {14, 48});
  const ValueId w = *graph.parameter("w", {48, 15});
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
  PipelineConfig config(16);
  config.automatic_inputs[x] = Precision::F16;
  config.inputs.insert_or_assign(w, TensorFormat{Precision::F16, Layout::row_sharded(16)});
  const ExecutionReport report = compile_and_execute(graph, config);
  EXPECT_TRUE(report.clean()) << report.text();
}

// The road plans with the kernels the device has, even when the configuration lets the planner
// call any: a graph that needs one it lacks is refused by planning, which names the kernel, and
// not by a later stage.
TEST(RoadExecution, PlanningRefusesGraphsThatNeedAKernelTheDeviceLacks) {
  struct Case {
    std::string name;
    std::string refusal;
    ComputeGraph graph{};
    PipelineConfig config{1};
  };
  std::vector<Case> cases;
  {
    Case& c = cases.emplace_back(Case{.name = "an addition",
                                      .refusal = "kernel Add has no device implementation"});
    const ValueId a = *c.graph.host_input("a", {4, 8});
    const ValueId b = *c.graph.host_input("b", {4, 8});
    EXPECT_TRUE(c.graph.set_outputs({*c.graph.add(a, b)}));
    c.config = f16_inputs(c.graph, PipelineConfig(1));
  }
  {
    Case& c = cases.emplace_back(Case{.name = "an F32 GELU",
                                      .refusal = "kernel Gelu has no device implementation"});
    const ValueId x = *c.graph.host_input("x", {1, 4});
    EXPECT_TRUE(c.graph.set_outputs({*c.graph.gelu(x)}));
    c.config.automatic_inputs[x] = Precision::F32;
  }
  {
    Case& c = cases.emplace_back(
        Case{.name = "an odd F16 GELU",
             .refusal = "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count "
                        "divisible by 2, got 25"});
    const ValueId x = *c.graph.host_input("x", {5, 5});
    EXPECT_TRUE(c.graph.set_outputs({*c.graph.gelu(x)}));
    c.config = f16_inputs(c.graph, PipelineConfig(1));
  }
  {
    // The iterated weights differ in precision: one of them would need a cast.
    Case& c = cases.emplace_back(
        Case{.name = "a repeat over weights of mixed precision",
             .refusal = "kernel Cast { from: F32, to: F16 } has no device implementation"});
    const ValueId x = *c.graph.host_input("x", {16, 16});
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < 2; ++i) {
      weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {16, 16}));
      c.config.automatic_inputs[weights.back()] = i == 1 ? Precision::F32 : Precision::F16;
    }
    const ValueSequenceId iterated = *c.graph.value_sequence("w", std::move(weights));
    const auto results = c.graph.repeat(
        2, {x}, {}, {iterated},
        [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{
              *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
        });
    EXPECT_TRUE(results && c.graph.set_outputs(*results));
    c.config.automatic_inputs[x] = Precision::F16;
  }
  for (const Case& c : cases) {
    for (const PlannedKernels kernels : {PlannedKernels::DeviceImplemented, PlannedKernels::Any}) {
      SCOPED_TRACE(kernels == PlannedKernels::Any ? "any kernel" : "device kernels");
      PipelineConfig config = c.config;
      config.search_domain.planned_kernels = kernels;
      const auto road = compile(c.graph, config);
      ASSERT_FALSE(road.has_value()) << c.name;
      EXPECT_EQ(road.error().stage, "planning") << c.name << ": " << road.error().error;
      EXPECT_NE(road.error().error.find(c.refusal), std::string::npos)
          << c.name << ": " << road.error().error;
    }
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
