// Attention of several head dimensions through the whole road: every kernel a tile program calls
// is either a fixed kernel (a copy, or a kernel whose convention names its symbol) or a symbol
// that some build of the kernel build plan keeps.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace attention_builds_road {
namespace {

using namespace vyx::codegen;

// Two independent attentions over [1, 16, 64] inputs, one of one head (dimension 64) and one of
// two heads (dimension 32), both outputs, on two tiles with F16 inputs.
struct TwoHeadDimensions {
  ComputeGraph graph;
  PipelineConfig config{2};

  TwoHeadDimensions() {
    std::vector<ValueId> outputs;
    for (const uint32_t heads : {1U, 2U}) {
      std::vector<ValueId> operands;
      for (const char* role : {"q", "k", "v"}) {
        const ValueId input = *graph.host_input(fmt::format("{}{}", role, heads), {1, 16, 64});
        config.automatic_inputs[input] = Precision::F16;
        operands.push_back(*graph.split_heads(input, heads));
      }
      outputs.push_back(*graph.flash_attention(operands[0], operands[1], operands[2]));
    }
    EXPECT_TRUE(graph.set_outputs(outputs).has_value());
  }
};

// The symbols of every compute step, loop bodies included.
void collect_called(const std::vector<target::TileStep>& steps, std::set<std::string>& called) {
  for (const target::TileStep& step : steps) {
    if (const auto* compute = std::get_if<target::ComputeStep>(&step.value))
      called.insert(compute->symbol);
    else if (const auto* repeat = std::get_if<target::RepeatStep>(&step.value))
      collect_called(repeat->body, called);
  }
}

// The symbols that need no build: the copies' and those the program's kernel runs name exactly.
std::set<std::string> fixed_symbols(const low::LowProgram& program) {
  std::set<std::string> fixed{
      std::string(tile::kStridedCopyU64Symbol), std::string(tile::kCopyU64Symbol),
      std::string(tile::kStaticCopyU32Symbol), std::string(tile::kStaticCopyU16Symbol)};
  for (const low::KernelRun& run : program.kernel_runs) {
    const auto abi = kernel::validate_kernel_run(run, program.shards);
    EXPECT_TRUE(abi.has_value()) << vyx::debug_text(run.kernel());
    if (abi.has_value() && abi->symbols.exact())
      fixed.emplace(*abi->symbols.exact());
  }
  return fixed;
}

TEST(AttentionBuildsRoad, EveryCalledKernelOfTwoHeadDimensionsIsBuilt) {
  const TwoHeadDimensions setup;
  const auto products = compile(setup.graph, setup.config);
  ASSERT_TRUE(products.has_value())
      << products.error().stage << " failed: " << products.error().error;

  std::set<std::string> called;
  for (const target::TileProgram& program : products->tiles)
    collect_called(program.steps, called);
  const std::set<std::string> fixed = fixed_symbols(products->program);
  std::set<std::string> kept;
  for (const std::string& symbol : products->kernels.retained_symbols())
    kept.insert(symbol);
  for (const std::string& symbol : called) {
    EXPECT_TRUE(kept.contains(symbol) || fixed.contains(symbol))
        << symbol << " is called but no build keeps it";
  }
  // Both attentions' softmax kernels are among the calls, each of its own head dimension.
  for (const std::string_view head : {"_d64_", "_d32_"}) {
    EXPECT_TRUE(std::ranges::any_of(called,
                                    [head](const std::string& symbol) {
                                      return symbol.starts_with("vyx_stack_attention_softmax_") &&
                                             symbol.find(head) != std::string::npos;
                                    }))
        << "no softmax of head dimension " << head << " is called";
  }
  const ExecutionReport report =
      execute(setup.graph, *products, {.held_at_end = parameter_values(*products)});
  EXPECT_TRUE(report.clean()) << report.text();
}

}  // namespace
}  // namespace attention_builds_road
}  // namespace vyx::execute
