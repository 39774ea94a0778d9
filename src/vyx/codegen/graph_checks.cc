// Randomized checks of the graph builder's shape rules.

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/graph.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"

namespace vyx::codegen::graph::tests {

using Dims = std::vector<uint32_t>;

// The lower bound of 1 matters: graph inputs refuse an empty axis, so a drawn 0 would make an
// input fail before the rule under check runs.
uint32_t dimension(Rng& rng) {
  return rng.inclusive<uint32_t>(1, 128);
}

// (left batch, right batch, expected batch) of one random rank from 0 to 4: every axis pairs
// d with d, 1 with d or d with 1, which broadcasts to d.
std::tuple<Dims, Dims, Dims> broadcast_batch(Rng& rng) {
  // Rank 0 leaves all three lists empty, so the operands are plain matrices. Rank 4 plus the two
  // matrix axes gives rank 6, past the four dimensions that TensorShape holds in place.
  const std::size_t rank = rng.inclusive<std::size_t>(0, 4);
  Dims left;
  Dims right;
  Dims expected;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const uint32_t d = dimension(rng);
    // The draw is 0, 1 or 2, so the default branch is the third pairing. Extents 5 and 7 drawn
    // with pairings 1 and 2 give left [1, 7], right [5, 1] and expected [5, 7].
    switch (rng.half_open<uint32_t>(0, 3)) {
      case 0:
        left.push_back(d);
        right.push_back(d);
        break;
      case 1:
        left.push_back(1);
        right.push_back(d);
        break;
      default:
        left.push_back(d);
        right.push_back(1);
        break;
    }
    expected.push_back(d);
  }
  return {left, right, expected};
}

namespace {

// Takes the batch by value, so appending the matrix axes leaves the caller's list unchanged for
// its next use.
Dims concat(Dims front, std::initializer_list<uint32_t> back) {
  front.insert(front.end(), back);
  return front;
}

}  // namespace

// Every case draws from one generator, so adding, removing or reordering a draw changes the cases
// that follow it.
VYX_CHECK(randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch) {
  Rng rng(seed_from_word("jemm"));
  for (uint32_t random_case = 0; random_case < 256; ++random_case) {
    auto [left_batch, right_batch, expected_batch] = broadcast_batch(rng);
    const uint32_t rows = dimension(rng);
    const uint32_t inner = dimension(rng);
    const uint32_t columns = dimension(rng);
    const bool transpose_left = rng.boolean();
    const bool transpose_right = rng.boolean();

    // A transposed operand is stored with its last two axes swapped, while the expected product
    // stays [rows, columns]. With rows 3, inner 5 and columns 7, both transposed, the operands end
    // in [5, 3] and [7, 5] and the product in [3, 7].
    const Dims left =
        transpose_left ? concat(left_batch, {inner, rows}) : concat(left_batch, {rows, inner});
    const Dims right = transpose_right ? concat(right_batch, {columns, inner})
                                       : concat(right_batch, {inner, columns});
    ComputeGraph graph;
    const ValueId l = checks::require(graph.host_input("left", left), "left input");
    const ValueId r = checks::require(graph.parameter("right", right), "right parameter");
    const ValueId product = checks::require(
        graph.gemm_with_options(l, r, GemmOptions{transpose_left, transpose_right}), "gemm");
    ASSERT_EQ(graph.value_shape(product), TensorShape(concat(expected_batch, {rows, columns})))
        << fmt::format("random case {}", random_case);
  }
}

// Key and value share one batch list, so broadcasting them together changes nothing and the
// expected batch is that of the query against this list. The key's row count and the shared width
// must not appear in the result.
VYX_CHECK(randomized_attention_preserves_query_and_value_axes) {
  Rng rng(seed_from_word("attn"));
  for (uint32_t random_case = 0; random_case < 256; ++random_case) {
    auto [query_batch, key_value_batch, expected_batch] = broadcast_batch(rng);
    const uint32_t query_rows = dimension(rng);
    const uint32_t key_rows = dimension(rng);
    const uint32_t width = dimension(rng);
    const uint32_t value_width = dimension(rng);

    ComputeGraph graph;
    const ValueId q =
        checks::require(graph.host_input("q", concat(query_batch, {query_rows, width})), "q");
    const ValueId k =
        checks::require(graph.host_input("k", concat(key_value_batch, {key_rows, width})), "k");
    const ValueId v = checks::require(
        graph.host_input("v", concat(key_value_batch, {key_rows, value_width})), "v");
    AttentionOptions options;
    options.causal = rng.boolean();
    // The added 0.01 keeps an explicit scale above zero even when the draw is 0. Neither the scale
    // nor the causal flag may affect the result shape.
    options.scale =
        rng.boolean() ? AttentionScale() : AttentionScale::value(rng.unit_f32() + 0.01f);

    const ValueId attention =
        checks::require(graph.flash_attention_with_options(q, k, v, options), "attention");
    ASSERT_EQ(graph.value_shape(attention),
              TensorShape(concat(expected_batch, {query_rows, value_width})))
        << fmt::format("random case {}", random_case);
  }
}

VYX_CHECK(randomized_split_heads_preserves_every_projection_element) {
  Rng rng(seed_from_word("split_hd"));
  for (uint32_t random_case = 0; random_case < 256; ++random_case) {
    const uint32_t batch = rng.inclusive<uint32_t>(1, 8);
    const uint32_t rows = rng.inclusive<uint32_t>(1, 256);
    const uint32_t heads = rng.inclusive<uint32_t>(1, 32);
    const uint32_t width = rng.inclusive<uint32_t>(1, 128);
    const std::optional<uint32_t> channels = checked_mul(heads, width);
    // The ranges cap the product at 32 * 128 = 4096, so this can fail only if they are widened.
    // Building the channels as heads times width also makes them divisible by heads.
    VYX_ASSERT(channels.has_value(), "heads times width overflows");

    ComputeGraph graph;
    const ValueId projection =
        checks::require(graph.host_input("projection", {batch, rows, *channels}), "projection");
    const ValueId split = checks::require(graph.split_heads(projection, heads), "split_heads");
    const std::optional<TensorShape> shape = graph.value_shape(split);
    // Batch 2, rows 10, heads 4 and width 16 turn [2, 10, 64] into [8, 10, 16], with 1280 elements
    // on both sides.
    ASSERT_EQ(shape, (TensorShape{batch * heads, rows, width}));
    ASSERT_EQ(shape->elements(), graph.value_shape(projection)->elements());
  }
}

VYX_CHECK(randomized_attention_rejects_nonpositive_or_nonfinite_scales) {
  Rng rng(seed_from_word("scal"));
  for (uint32_t random_case = 0; random_case < 256; ++random_case) {
    float scale = 0.0f;
    switch (rng.half_open<uint32_t>(0, 4)) {
      case 0:
        scale = 0.0f;
        break;
      case 1:
        // A draw of 0 gives -0.0 here, which must be refused as well because it is not greater
        // than zero.
        scale = -rng.unit_f32();
        break;
      case 2:
        // Positive infinity passes a test for being above zero, so this case needs the separate
        // finiteness test.
        scale = std::bit_cast<float>(uint32_t{0x7F800000});
        break;
      default:
        scale = std::bit_cast<float>(uint32_t{0x7FC00000});
        break;
    }

    ComputeGraph graph;
    const ValueId q = checks::require(graph.host_input("q", {4, 8}), "q");
    const ValueId k = checks::require(graph.host_input("k", {4, 8}), "k");
    const ValueId v = checks::require(graph.host_input("v", {4, 8}), "v");
    // The three inputs are all [4, 8], so their ranks, widths and row counts agree and only the
    // scale can cause the refusal.
    const AttentionOptions options{rng.boolean(), AttentionScale::value(scale)};
    VYX_ASSERT(!graph.flash_attention_with_options(q, k, v, options).has_value(),
               fmt::format("random case {}, scale {}", random_case,
                           std::isnan(scale) ? std::string("NaN") : fmt::format("{}", scale)));
  }
}

}  // namespace vyx::codegen::graph::tests
