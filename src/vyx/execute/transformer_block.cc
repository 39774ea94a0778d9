/*
 * Adds attention and feed-forward operations to a ComputeGraph and assembles one block with its
 * planner settings. Both attention helpers create their weights, multiply, split heads and fuse
 * the three results, leaving outputs to the caller. The constructor builds its whole graph first,
 * because the configuration is then filled from the graph's inputs.
 */
#include "vyx/execute/transformer_block.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

// Splits the default width of 768 into 64 channels per head.
constexpr uint32_t kHeads = 12;

}  // namespace

ValueId self_attention(ComputeGraph& graph, ValueId x, uint32_t model, uint32_t heads) {
  const auto head_projection = [&](std::string_view name) {
    const ValueId weight = *graph.parameter(name, {model, model});
    return *graph.split_heads(*graph.gemm(x, weight), heads);
  };
  // Separate statements fix the order in which wq, wk and wv join the graph.
  const ValueId q = head_projection("wq");
  const ValueId k = head_projection("wk");
  const ValueId v = head_projection("wv");
  return *graph.flash_attention(q, k, v);
}

ValueId projected_attention(ComputeGraph& graph, std::string_view name, ValueId query_input,
                            ValueId key_input, uint32_t width, uint32_t heads) {
  const auto head_projection = [&](std::string_view role, ValueId input) {
    // The prefix keeps weights apart when one graph holds several attentions: "enc" gives
    // "enc.wq".
    const ValueId weight = *graph.parameter(fmt::format("{}.w{}", name, role), {width, width});
    return *graph.split_heads(*graph.gemm(input, weight), heads);
  };
  return *graph.flash_attention(head_projection("q", query_input), head_projection("k", key_input),
                                head_projection("v", key_input));
}

TransformerBlock::TransformerBlock(uint16_t tiles, uint32_t model) : config(tiles) {
  const ValueId x = *graph.host_input("x", {1, 384, model});
  const ValueId attention = self_attention(graph, x, model, kHeads);
  const ValueId w_up = *graph.parameter("w_up", {model, 4 * model});
  const ValueId w_down = *graph.parameter("w_down", {4 * model, model});
  // Reads x, not the attention result, so the two outputs are independent branches.
  const ValueId feed_forward = *graph.gemm(*graph.gelu(*graph.gemm(x, w_up)), w_down);
  (void)graph.set_outputs({attention, feed_forward});

  // Runs after the last parameter is declared; an input added later would get no entry.
  for (const GraphInput& input : graph.inputs())
    config.automatic_inputs[input.value] = Precision::F16;
  config = std::move(config).with_search_domain(
      PlannerSearchDomain()
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  config.conversion_streaming = ConversionStreamingPolicy::Always;
}

}  // namespace vyx::execute
