// Graphs whose plans tile-level lowering once refused: planning now either finds a plan the
// whole road builds and executes, or refuses the graph itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

struct Compilation {
  ComputeGraph graph;
  PipelineConfig config;
};

// x [256, 192] on 10 tiles carried through three products with the weights [192, 192] w0, w1,
// w2 (iterated) or w0 alone (invariant); everything automatic F16 but x when `x_format` is set.
Compilation carried_through_products(bool iterated, std::optional<TensorFormat> x_format) {
  Compilation c{ComputeGraph{}, PipelineConfig(10)};
  const ValueId x = *c.graph.host_input("x", {256, 192});
  std::vector<ValueId> weights;
  for (uint32_t i = 0; i < 3; ++i)
    weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {192, 192}));
  const ValueSequenceId sequence = *c.graph.value_sequence("w", weights);
  const auto body = [iterated](RegionBuilder& region,
                               const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    const ValueId weight = iterated ? arguments.iterated.at(0) : arguments.invariants.at(0);
    return std::vector<ValueId>{*region.gemm(arguments.carried.at(0), weight)};
  };
  const auto results = iterated ? c.graph.repeat(3, {x}, {}, {sequence}, body)
                                : c.graph.repeat(3, {x}, {weights.front()}, {}, body);
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  for (const GraphInput& input : c.graph.inputs())
    c.config.automatic_inputs[input.value] = Precision::F16;
  if (x_format)
    c.config = std::move(c.config).with_input(x, *x_format);
  return c;
}

// The block-major storage a swapped product keeps its stored operand in: blocks [96, 16]
// stored transposed, over 10 tiles. Lowering can fill it only in place (no staged copy can be
// rearranged into it), and no product writes its result in it.
TensorFormat swapped_block_major() {
  return TensorFormat{Precision::F16,
                      Layout::block_major_matrix_storage(GemmOrientation::Swapped, 96, 16, 1, 2, 5,
                                                         MemoryClass::Interleaved)};
}

// The carried value must come back to its argument's format after every iteration. The plans
// brought the product's result back with a staged conversion that tile-level lowering refused
// ("conversion plan is incompatible with its input or output"); now no branch of the repeat
// keeps such a conversion, and with none left the repeat has no candidate.
TEST(LoweringRefusalsRoad, ACarriedValueNoProductCanWriteBackIsRefusedByPlanning) {
  for (const bool iterated : {true, false}) {
    const Compilation c = carried_through_products(iterated, swapped_block_major());
    const auto products = compile(c.graph, c.config);
    ASSERT_FALSE(products.has_value()) << "iterated " << iterated;
    EXPECT_EQ(products.error(),
              (RoadFailure{"planning", "operation OperationId(1) has no legal format candidate"}))
        << "iterated " << iterated;
  }
}

// The same graphs with x free to take any layout build and execute.
TEST(LoweringRefusalsRoad, ACarriedValueOfAFreeLayoutBuildsAndExecutes) {
  for (const bool iterated : {true, false}) {
    const Compilation c = carried_through_products(iterated, std::nullopt);
    const auto products = compile(c.graph, c.config);
    ASSERT_TRUE(products.has_value())
        << products.error().stage << " failed: " << products.error().error;
    const ExecutionReport report =
        execute(c.graph, *products, {.held_at_end = parameter_values(*products)});
    EXPECT_TRUE(report.clean()) << report.text();
  }
}

}  // namespace
}  // namespace vyx::execute
