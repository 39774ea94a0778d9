#pragma once

// What the tables of whole-road cases share: a graph with its configuration, one case, and the
// check each case makes. A graph either builds through every stage, places within its estimate
// and executes without a mismatch, its parameters intact at the end for the next run, or planning
// refuses it with the text the case names.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute::road_test {

struct Compilation {
  codegen::ComputeGraph graph;
  codegen::PipelineConfig config;
};

// Every input the configuration does not fix automatic in `precision`.
inline void automatic_inputs(Compilation& c,
                             codegen::Precision precision = codegen::Precision::F16) {
  for (const codegen::GraphInput& input : c.graph.inputs()) {
    if (!c.config.inputs.contains(input.value))
      c.config.automatic_inputs[input.value] = precision;
  }
}

struct RoadCase {
  std::string name;
  std::function<Compilation()> build;
  // Empty when the graph must build; else a text the planner's refusal must contain.
  std::string refusal = {};
  // Whether the case takes long enough under the sanitizers to be left to the optimised build.
  bool long_under_sanitizers = false;
};

inline void expect_built_or_refused_by_planning(const RoadCase& c,
                                                const RoadOptions& options = {}) {
  SCOPED_TRACE(c.name);
  const Compilation compilation = c.build();
  const auto products = compile(compilation.graph, compilation.config, options);
  if (!c.refusal.empty()) {
    ASSERT_FALSE(products.has_value()) << "planned and built, though it should be refused";
    EXPECT_EQ(products.error().stage, "planning") << products.error().error;
    EXPECT_NE(products.error().error.find(c.refusal), std::string::npos) << products.error().error;
    return;
  }
  ASSERT_TRUE(products.has_value())
      << products.error().stage << " failed: " << products.error().error;
  EXPECT_EQ(placed_beyond_estimate(*products), "");
  const ExecutionReport report =
      execute(compilation.graph, *products, {.held_at_end = parameter_values(*products)});
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace vyx::execute::road_test
