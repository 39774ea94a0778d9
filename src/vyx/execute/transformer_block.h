#pragma once

// The transformer-style block that benchmarks and tests compile: host input x [1, 384, 768];
// q, k, v = x · [768, 768] parameters, each split into 12 heads, then attention; the
// feed-forward x · [768, 3072], GELU, · [3072, 768]; the outputs are the attention and the
// feed-forward. x and every parameter are automatic F16, products and GELU may use F16 only,
// and conversions are always streamed.

#include <cstdint>
#include <string_view>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"

namespace vyx::execute {

// Self-attention over `x`, whose last dimension is `model`: q, k, v = x · the parameters "wq",
// "wk" and "wv" [model, model], each split into `heads` heads, then fused attention; its result.
[[nodiscard]] codegen::ValueId self_attention(codegen::ComputeGraph& graph, codegen::ValueId x,
                                              uint32_t model, uint32_t heads);

// Attention of `heads` heads with queries from `query_input` and keys and values from
// `key_input` (self-attention when they are one value), both [1, rows, width]: q, k and v are
// the inputs times [width, width] parameters named "<name>.wq", "<name>.wk" and "<name>.wv".
[[nodiscard]] codegen::ValueId projected_attention(codegen::ComputeGraph& graph,
                                                   std::string_view name,
                                                   codegen::ValueId query_input,
                                                   codegen::ValueId key_input, uint32_t width,
                                                   uint32_t heads);

// The block and its configuration on `tiles` tiles; `model` is the width of x and of every
// projection (the feed-forward is four times as wide), 768 unless said otherwise.
struct TransformerBlock {
  codegen::ComputeGraph graph;
  codegen::PipelineConfig config;

  explicit TransformerBlock(uint16_t tiles, uint32_t model = 768);
};

}  // namespace vyx::execute
