#include "vyx/codegen/mid/lower.h"

#include <gtest/gtest.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

TEST(Lower, Smoke) {
  ComputeGraph graph;
  const ValueId x = graph.host_input("x", {1, 64, 256}).value();
  const ValueId w = graph.parameter("w", {256, 256}).value();
  const ValueId y = graph.gemm(x, w).value();
  const ValueId z = graph.gelu(y).value();
  ASSERT_TRUE(graph.set_outputs({z}).has_value());
  const PipelineConfig config = PipelineConfig(16)
                                    .with_automatic_input(x, Precision::F16)
                                    .with_automatic_input(w, Precision::F16);
  const cost::Vyx21CostModel chip;
  const auto planned = lower_finalists(graph, config, chip, 4);
  ASSERT_TRUE(planned.has_value()) << debug_text(planned.error());
  for (const MidGraph& g : *planned)
    std::printf("%s\n", debug_text(g.operations).c_str());
}

}  // namespace
}  // namespace vyx::codegen::mid
