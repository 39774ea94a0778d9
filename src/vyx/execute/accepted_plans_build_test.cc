// What the planner accepts, the road builds: each graph below once planned and then failed in a
// later stage (placement, tile-level lowering, kernel build planning or tile assembly), because
// a rule of that stage was one that planning did not see. Each now either builds through the
// whole road within its memory estimate and executes without a mismatch, or planning refuses
// it with an error that names what is missing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/place/placement.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/execute/transformer_block.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace accepted_plans {
namespace {

using namespace vyx::codegen;

using road_test::automatic_inputs;
using road_test::Compilation;
using road_test::expect_built_or_refused_by_planning;
using Case = road_test::RoadCase;

// Products and GELU restricted to F16.
PlannerSearchDomain f16_domain(uint16_t tiles) {
  return PlannerSearchDomain()
      .with_active_tile_counts({tiles})
      .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
      .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
}

Compilation transformer_block(uint16_t tiles) {
  TransformerBlock block(tiles);
  return Compilation{std::move(block.graph), std::move(block.config)};
}

// GELU of x [256, 256], then a repeat of products with one iterated weight [256, 256] each.
Compilation gelu_then_repeat_over_weights(uint16_t tiles, uint32_t weights) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {256, 256});
  std::vector<ValueId> sequence;
  for (uint32_t i = 0; i < weights; ++i)
    sequence.push_back(*c.graph.parameter(fmt::format("w{}", i), {256, 256}));
  const ValueSequenceId iterated = *c.graph.value_sequence("w", std::move(sequence));
  const auto results = c.graph.repeat(
      weights, {*c.graph.gelu(x)}, {}, {iterated},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// A repeat that starts from w0, which is also the first of the weights it iterates.
Compilation repeat_starting_from_an_iterated_weight() {
  Compilation c{ComputeGraph{}, PipelineConfig(4)};
  std::vector<ValueId> sequence;
  for (uint32_t i = 0; i < 3; ++i)
    sequence.push_back(*c.graph.parameter(fmt::format("w{}", i), {64, 64}));
  const ValueId start = sequence[0];
  const ValueSequenceId iterated = *c.graph.value_sequence("w", sequence);
  const auto results = c.graph.repeat(
      3, {start}, {}, {iterated},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// A repeat over [w0, w1, w2] while a GELU outside it also reads w0.
Compilation iterated_weight_read_elsewhere() {
  Compilation c{ComputeGraph{}, PipelineConfig(4)};
  const ValueId x = *c.graph.host_input("x", {64, 64});
  std::vector<ValueId> sequence;
  for (uint32_t i = 0; i < 3; ++i)
    sequence.push_back(*c.graph.parameter(fmt::format("w{}", i), {64, 64}));
  const ValueId activated = *c.graph.gelu(sequence[0]);
  const ValueSequenceId iterated = *c.graph.value_sequence("w", sequence);
  auto results = c.graph.repeat(
      3, {x}, {}, {iterated},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value());
  results->push_back(activated);
  EXPECT_TRUE(c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(4));
  return c;
}

// Two repeats of three iterations over [16, 16] on one tile, their weights of mixed precision.
Compilation two_repeats_of_mixed_precision() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  ValueId value = *c.graph.host_input("x", {16, 16});
  for (uint32_t r = 0; r < 2; ++r) {
    std::vector<ValueId> sequence;
    for (uint32_t i = 0; i < 3; ++i) {
      sequence.push_back(*c.graph.parameter(fmt::format("w{}.{}", r, i), {16, 16}));
      c.config.automatic_inputs[sequence.back()] = i == 1 ? Precision::F32 : Precision::F16;
    }
    const ValueSequenceId iterated =
        *c.graph.value_sequence(fmt::format("w{}", r), std::move(sequence));
    value = c.graph
                .repeat(3, {value}, {}, {iterated},
                        [](RegionBuilder& body,
                           const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
                          return std::vector<ValueId>{
                              *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
                        })
                ->at(0);
  }
  EXPECT_TRUE(c.graph.set_outputs({value}).has_value());
  c.config.automatic_inputs[c.graph.inputs().front().value] = Precision::F16;
  return c;
}

// Self-attention of x [1, rows, model] with `heads` heads.
Compilation attention(uint16_t tiles, uint32_t rows, uint32_t model, uint32_t heads,
                      ConversionStreamingPolicy streaming) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, rows, model});
  EXPECT_TRUE(c.graph.set_outputs({self_attention(c.graph, x, model, heads)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  c.config.conversion_streaming = streaming;
  return c;
}

// Attention of 3 heads over [1, 100, 96] beside one of 2 heads over [1, 100, 64], both of head
// width 32, on 64 tiles with half a tile's memory: the rows split into three query sizes of one
// head dimension, more than one attention build specializes.
Compilation attentions_of_three_query_sizes() {
  Compilation c{ComputeGraph{}, PipelineConfig(64)};
  std::vector<ValueId> outputs;
  const ValueId x = *c.graph.host_input("x", {1, 100, 96});
  outputs.push_back(self_attention(c.graph, x, 96, 3));
  const ValueId y = *c.graph.host_input("y", {1, 100, 64});
  std::vector<ValueId> heads;
  for (const char* name : {"yq", "yk", "yv"})
    heads.push_back(*c.graph.split_heads(*c.graph.gemm(y, *c.graph.parameter(name, {64, 64})), 2));
  outputs.push_back(*c.graph.flash_attention(heads[0], heads[1], heads[2]));
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  automatic_inputs(c);
  c.config.search_domain = PlannerSearchDomain()
                               .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                               .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
  c.config.tile_memory_budget_bytes /= 2;
  return c;
}

// GELU of an automatic input of `shape`.
Compilation gelu_of(std::vector<uint32_t> shape, Precision precision) {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId x = *c.graph.host_input("x", shape);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gelu(x)}).has_value());
  automatic_inputs(c, precision);
  return c;
}

// [14, 48] times a parameter [48, 15] fixed with its rows over 16 tiles.
Compilation product_of_a_row_sharded_weight() {
  Compilation c{ComputeGraph{}, PipelineConfig(16)};
  const ValueId x = *c.graph.host_input("x", {14, 48});
  const ValueId w = *c.graph.parameter("w", {48, 15});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  c.config.automatic_inputs[x] = Precision::F16;
  c.config.inputs.insert_or_assign(w, TensorFormat{Precision::F16, Layout::row_sharded(16)});
  return c;
}

// A repeat of products from gelu(x [3, 16]), itself an output, on 118 tiles with a quarter of a
// tile's memory: most tiles hold empty shards of the carried value, whose copies move nothing.
Compilation repeat_over_empty_shards() {
  Compilation c{ComputeGraph{}, PipelineConfig(118)};
  const ValueId start = *c.graph.gelu(*c.graph.host_input("x", {3, 16}));
  const ValueId w = *c.graph.parameter("w", {16, 16});
  auto results = c.graph.repeat(
      3, {start}, {w}, {},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{
            *body.gemm(arguments.carried.at(0), arguments.invariants.at(0))};
      });
  EXPECT_TRUE(results.has_value());
  results->push_back(start);
  EXPECT_TRUE(c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  c.config.search_domain = PlannerSearchDomain()
                               .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                               .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
  c.config.tile_memory_budget_bytes /= 4;
  return c;
}

// An input fixed over 128 tiles in a configuration of 64.
Compilation input_over_more_tiles_than_configured() {
  Compilation c{ComputeGraph{}, PipelineConfig(64)};
  const ValueId x = *c.graph.host_input("x", {256, 64});
  const ValueId w = *c.graph.parameter("w", {64, 64});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, Layout::row_sharded(128)});
  c.config.automatic_inputs[w] = Precision::F16;
  return c;
}

// Host input x [size, size] and a repeat of 2 carried from it over two F16 parameters of its
// shape, whose body yields an argument unchanged: the iterated one, or the carried one.
Compilation repeat_yielding_an_argument(uint32_t size, uint16_t tiles, bool iterated) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  const ValueSequenceId sequence = *c.graph.value_sequence(
      "w", {*c.graph.parameter("w0", {size, size}), *c.graph.parameter("w1", {size, size})});
  const auto results = c.graph.repeat(
      2, {x}, {}, {sequence},
      [iterated](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{iterated ? arguments.iterated.at(0) : arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// x [32, 32] times itself: x can take one layout only, so one of its two operands is converted
// from the layout the other gave it.
Compilation product_with_itself(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {32, 32});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, x)}).has_value());
  automatic_inputs(c);
  return c;
}

// A repeat of 1 carried from the parameter w [1, 1] over the sequence [w], yielding its carried
// argument.
Compilation repeat_of_one_over_its_own_start(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w = *c.graph.parameter("w", {1, 1});
  const auto results = c.graph.repeat(
      1, {w}, {}, {*c.graph.value_sequence("w", {w})},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// Attention of split_heads(q, 2) over keys and values that are two separate splits of x, both
// [1, 64, 64]: gathering the key and value panels sends one row range of x to two panels on one
// tile, which one multicast cannot reach twice.
Compilation attention_over_two_splits_of_one_input(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId q = *c.graph.host_input("q", {1, 64, 64});
  const ValueId x = *c.graph.host_input("x", {1, 64, 64});
  const ValueId keys = *c.graph.split_heads(x, 2);
  const ValueId values = *c.graph.split_heads(x, 2);
  const ValueId attended = *c.graph.flash_attention(*c.graph.split_heads(q, 2), keys, values);
  EXPECT_TRUE(c.graph.set_outputs({attended}).has_value());
  automatic_inputs(c);
  return c;
}

// Attention of q, k and v [1, 16, 32] beside the product v · w [32, 64], streamed conversions.
Compilation attention_beside_a_product_of_its_value(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId q = *c.graph.host_input("q", {1, 16, 32});
  const ValueId k = *c.graph.host_input("k", {1, 16, 32});
  const ValueId v = *c.graph.host_input("v", {1, 16, 32});
  const ValueId w = *c.graph.parameter("w", {32, 64});
  EXPECT_TRUE(
      c.graph.set_outputs({*c.graph.flash_attention(q, k, v), *c.graph.gemm(v, w)}).has_value());
  automatic_inputs(c);
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// q = split_heads(x [1, 128, 64] · wq [64, 512], 4) attending to k = split_heads(y [1, 16, 512],
// 4) as both keys and values.
Compilation attention_over_projected_queries(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, 128, 64});
  const ValueId q = *c.graph.split_heads(*c.graph.gemm(x, *c.graph.parameter("wq", {64, 512})), 4);
  const ValueId k = *c.graph.split_heads(*c.graph.host_input("y", {1, 16, 512}), 4);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.flash_attention(q, k, k)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// Attention of q [1, 16, 32] over `keys` keys k [1, keys, 32] and values projected from
// x [1, keys, 64] · wv [64, 64].
Compilation attention_over_projected_values(uint16_t tiles, uint32_t keys) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId q = *c.graph.host_input("q", {1, 16, 32});
  const ValueId k = *c.graph.host_input("k", {1, keys, 32});
  const ValueId x = *c.graph.host_input("x", {1, keys, 64});
  const ValueId v = *c.graph.split_heads(*c.graph.gemm(x, *c.graph.parameter("wv", {64, 64})), 1);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.flash_attention(q, k, v)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// A repeat carried from x [size, size] over a sequence of parameters w0, w1, ... [size, size]
// in the order `weights` gives (w0 twice in [0, 0]), each step x · w.
Compilation repeat_over_a_weight_held_twice(uint16_t tiles, uint32_t size,
                                            std::vector<uint32_t> weights) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  std::vector<ValueId> parameters;
  std::vector<ValueId> sequence;
  for (const uint32_t w : weights) {
    while (parameters.size() <= w)
      parameters.push_back(*c.graph.parameter(fmt::format("w{}", parameters.size()), {size, size}));
    sequence.push_back(parameters[w]);
  }
  const auto results = c.graph.repeat(
      static_cast<uint32_t>(weights.size()), {x}, {}, {*c.graph.value_sequence("w", sequence)},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// split_heads(w [1, 8, 8], 2) of a parameter in `precision`, on 2 tiles.
Compilation split_heads_of_a_parameter(Precision precision) {
  Compilation c{ComputeGraph{}, PipelineConfig(2)};
  const ValueId w = *c.graph.parameter("w", {1, 8, 8});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.split_heads(w, 2)}).has_value());
  automatic_inputs(c, precision);
  return c;
}

// A repeat of 1 carried from x [8, 8] with x also its invariant, over [w], yielding its carried
// argument.
Compilation repeat_whose_start_is_its_invariant() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId x = *c.graph.host_input("x", {8, 8});
  const ValueId w = *c.graph.parameter("w", {8, 8});
  const auto results = c.graph.repeat(
      1, {x}, {x}, {*c.graph.value_sequence("w", {w})},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// Host inputs [512, 256] and [384, 256] on one tile with no operations, the second the output.
Compilation inputs_alone() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  EXPECT_TRUE(c.graph.host_input("a", {512, 256}).has_value());
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.host_input("b", {384, 256})}).has_value());
  automatic_inputs(c);
  return c;
}

TEST(AcceptedPlans, BuildThroughTheWholeRoadOrAreRefusedByPlanning) {
  const Case cases[] = {
      {"gelu then a repeat over 3 weights on 16 tiles",
       [] { return gelu_then_repeat_over_weights(16, 3); }},
      {"a repeat starting from an iterated weight", repeat_starting_from_an_iterated_weight},
      {"an iterated weight read elsewhere", iterated_weight_read_elsewhere},
      {"two repeats of mixed precision on one tile", two_repeats_of_mixed_precision,
       "kernel Cast { from: F32, to: F16 } has no device implementation"},
      {"attention of 4 heads over [1, 64, 256] on 10 tiles",
       [] { return attention(10, 64, 256, 4, ConversionStreamingPolicy::WhenRequired); }},
      {"attentions of three query sizes of one head width", attentions_of_three_query_sizes},
      {"gelu of [1, 3] F16",
       [] {
         return gelu_of({1, 3}, Precision::F16);
       },
       "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 3"},
      {"gelu of [1, 3] F32",
       [] {
         return gelu_of({1, 3}, Precision::F32);
       },
       "kernel Gelu has no device implementation"},
      {"gelu of [5, 5] F16",
       [] {
         return gelu_of({5, 5}, Precision::F16);
       },
       "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 25"},
      {"attention of 4 heads over [1, 128, 256] on 368 tiles, never streamed",
       [] { return attention(368, 128, 256, 4, ConversionStreamingPolicy::Never); }, "", true},
      {"a product of a row-sharded weight on 16 tiles", product_of_a_row_sharded_weight},
      {"a repeat over empty shards on 118 tiles", repeat_over_empty_shards},
      {"an input over more tiles than configured", input_over_more_tiles_than_configured,
       "has a fixed format over 128 tiles, but the configuration has 64"},
      {"a repeat yielding its iterated argument, [1, 1] on 1 tile",
       [] { return repeat_yielding_an_argument(1, 1, true); },
       "yields for carried value 0 a value it cannot write in place of that value"},
      {"a repeat yielding its iterated argument, [4, 4] on 4 tiles",
       [] { return repeat_yielding_an_argument(4, 4, true); },
       "yields for carried value 0 a value it cannot write in place of that value"},
      {"a repeat yielding its carried argument, [1, 1] on 1 tile",
       [] { return repeat_yielding_an_argument(1, 1, false); }},
      {"a repeat yielding its carried argument, [1, 1] on 4 tiles",
       [] { return repeat_yielding_an_argument(1, 4, false); }},
      {"a repeat yielding its carried argument, [2, 2] on 4 tiles",
       [] { return repeat_yielding_an_argument(2, 4, false); }},
      {"a repeat of 1 over its own parameter start on 1 tile",
       [] { return repeat_of_one_over_its_own_start(1); }},
      {"a repeat of 1 over its own parameter start on 4 tiles",
       [] { return repeat_of_one_over_its_own_start(4); }},
      {"attention over two splits of one input on 2 tiles",
       [] { return attention_over_two_splits_of_one_input(2); }},
      {"attention over two splits of one input on 4 tiles",
       [] { return attention_over_two_splits_of_one_input(4); }},
      {"an attention beside a product of its value on 4 tiles",
       [] { return attention_beside_a_product_of_its_value(4); }},
      {"a product of x with itself on 16 tiles", [] { return product_with_itself(16); }},
      {"a product of x with itself on 33 tiles", [] { return product_with_itself(33); }},
      {"attention over projected queries on 29 tiles",
       [] { return attention_over_projected_queries(29); }},
      {"attention over projected queries on 30 tiles",
       [] { return attention_over_projected_queries(30); }},
      {"attention over projected queries on 31 tiles",
       [] { return attention_over_projected_queries(31); }},
      {"attention over 15 projected values on 4 tiles",
       [] { return attention_over_projected_values(4, 15); }},
      {"attention over 32 projected values on 4 tiles",
       [] { return attention_over_projected_values(4, 32); }},
      {"a repeat over [w0, w0], [8, 8] on 1 tile",
       [] {
         return repeat_over_a_weight_held_twice(1, 8, {0, 0});
       }},
      {"a repeat over [w0, w1, w0], [16, 16] on 4 tiles",
       [] {
         return repeat_over_a_weight_held_twice(4, 16, {0, 1, 0});
       }},
      {"split heads of an F8E4M3 parameter",
       [] { return split_heads_of_a_parameter(Precision::F8E4M3(0)); }},
      {"a repeat whose start is its invariant", repeat_whose_start_is_its_invariant},
      {"inputs that alone exceed a tile", inputs_alone,
       "the graph's inputs alone exceed tile SRAM"},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// The block planned on 224 tiles and then found no contiguous room in placement for a buffer of
// the feed-forward product's partials (as on 96 and 208 to 232 tiles, which bench/compile's
// road/sweep covers). Seconds in the optimised build, minutes under the sanitizers, where the
// smaller graphs above cover the same stages.
TEST(AcceptedPlans, TheTransformerBlockBuildsOnACountWherePlacementOnceRefusedIt) {
  if (kSanitized)
    GTEST_SKIP() << "the whole block takes minutes under the sanitizers";
  expect_built_or_refused_by_planning(
      Case{"the transformer block on 224 tiles", [] { return transformer_block(224); }});
}

// How an input is fixed over `tiles`: whole on each, or its rows or its columns split.
enum class Fixed { Replicated, Rows, Columns };

Layout fixed_layout(Fixed fixed, uint16_t tiles) {
  if (fixed == Fixed::Replicated)
    return Layout::row_major(TensorTiling::replicated(tiles));
  const TensorAxis split = TensorAxis::FromEnd(fixed == Fixed::Rows ? 2 : 1);
  return Layout::row_major(TensorTiling::sharded(split, tiles));
}

// x [size, size] fixed F16 over all `tiles` times itself, every conversion streamed that can be.
Compilation streamed_product_with_itself(uint16_t tiles, uint32_t size, Fixed fixed) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, x)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, fixed_layout(fixed, tiles)});
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// x [rows, inner] · w [inner, 16], both fixed F16 over all `tiles`, every conversion streamed
// that can be.
Compilation streamed_product_of_fixed_factors(uint16_t tiles, uint32_t rows, uint32_t inner,
                                              Fixed x_fixed, Fixed w_fixed) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, inner});
  const ValueId w = *c.graph.parameter("w", {inner, 16});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, fixed_layout(x_fixed, tiles)});
  c.config.inputs.insert_or_assign(w, TensorFormat{Precision::F16, fixed_layout(w_fixed, tiles)});
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// Each placed a product's streamed left factor beyond its estimate: the conversion to it came
// before the right factor's, so lowering gathered it whole at once and held it through that
// conversion, while the estimate kept it in its source's storage. Now the right factor is
// converted first and the left one streamed into the product. From a scan of x · x and
// x · w with inputs fixed over 1 to 8 tiles, sizes 16 to 64 and every streaming policy.
TEST(AcceptedPlans, AStreamedLeftFactorIsGatheredOnlyForItsProduct) {
  const Case cases[] = {
      {"x · x [32, 32] replicated over 8 tiles",
       [] { return streamed_product_with_itself(8, 32, Fixed::Replicated); }},
      {"x · x [24, 24] rows over 2 tiles",
       [] { return streamed_product_with_itself(2, 24, Fixed::Rows); }},
      {"x · x [32, 32] columns over 3 tiles",
       [] { return streamed_product_with_itself(3, 32, Fixed::Columns); }},
      {"x [64, 18] columns times w [18, 16] replicated over 3 tiles",
       [] {
         return streamed_product_of_fixed_factors(3, 64, 18, Fixed::Columns, Fixed::Replicated);
       }},
      {"x [40, 40] rows times w [40, 16] rows over 4 tiles",
       [] { return streamed_product_of_fixed_factors(4, 40, 40, Fixed::Rows, Fixed::Rows); }},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// x · x of an automatic F32 input x [size, size]: x's row-split shards become, element by
// element, a blocked panel on every tile, one transfer per element.
Compilation f32_product_with_itself(uint32_t size, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, x)}).has_value());
  automatic_inputs(c, Precision::F32);
  return c;
}

// (x · x) · x of an automatic F32 input x [160, 160].
Compilation f32_product_with_itself_twice(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {160, 160});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(*c.graph.gemm(x, x), x)}).has_value());
  automatic_inputs(c, Precision::F32);
  return c;
}

// An automatic F16 x [204, 64, 64] through `products` products with [64, 64] parameters.
Compilation chain_of_batched_products(uint32_t products, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  ValueId value = *c.graph.host_input("x", {204, 64, 64});
  for (uint32_t i = 0; i < products; ++i)
    value = *c.graph.gemm(value, *c.graph.parameter(fmt::format("w{}", i), {64, 64}));
  EXPECT_TRUE(c.graph.set_outputs({value}).has_value());
  automatic_inputs(c);
  return c;
}

// Each once planned exchange code that ran into its placed data. The road now plans again with
// the data above the code, or refuses when the code alone passes standard memory. Counts from
// a scan of 1 to 40 tiles: x · x [96, 96] failed on 3, [128, 128] on 3 and 40;
// (x · x) · x builds on 3 tiles and its code passes standard memory on 4.
TEST(AcceptedPlans, ExchangeCodeFitsBelowThePlacedData) {
  const Case cases[] = {
      {"x · x of F32 [96, 96] on 3 tiles", [] { return f32_product_with_itself(96, 3); }},
      {"x · x of F32 [128, 128] on 3 tiles", [] { return f32_product_with_itself(128, 3); }, "",
       true},
      {"x · x of F32 [128, 128] on 40 tiles", [] { return f32_product_with_itself(128, 40); }, "",
       true},
      {"(x · x) · x of F32 [160, 160] on 3 tiles", [] { return f32_product_with_itself_twice(3); },
       "", true},
      {"(x · x) · x of F32 [160, 160] on 4 tiles", [] { return f32_product_with_itself_twice(4); },
       "exchange code fits below its data"},
      {"seven batched products on 51 tiles", [] { return chain_of_batched_products(7, 51); }, "",
       true},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// x · w of F32 factors, x a host input and w a parameter, each fixed in its layout.
Compilation fixed_f32_product(uint16_t tiles, std::vector<uint32_t> x_shape, Layout x_layout,
                              std::vector<uint32_t> w_shape, Layout w_layout) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", std::move(x_shape));
  const ValueId w = *c.graph.parameter("w", std::move(w_shape));
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F32, std::move(x_layout)});
  c.config.inputs.insert_or_assign(w, TensorFormat{Precision::F32, std::move(w_layout)});
  return c;
}

// x [21, 2, 21] F32 split along its columns over 58 tiles times w [21, 2048] F32 in
// mpu_left(16, 14).
Compilation columns_over_58_tiles_times_mpu_left_weights() {
  return fixed_f32_product(58, {21, 2, 21},
                           Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 58)),
                           {21, 2048}, Layout::mpu_left(16, 14));
}

// A loop that squares its carried value `count` times, from a host input [size, size] fixed in
// `precision` and `layout`.
struct SquaringLoop {
  uint32_t size = 1;
  Precision precision = Precision::F16;
  Layout layout = Layout::row_sharded(1);
  uint32_t count = 1;
};

// `loops` side by side on `tiles` tiles, each result an output.
Compilation squaring_loops(uint16_t tiles, const std::vector<SquaringLoop>& loops) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  std::vector<ValueId> outputs;
  for (const SquaringLoop& loop : loops) {
    const ValueId start =
        *c.graph.host_input(fmt::format("x{}", outputs.size()), {loop.size, loop.size});
    const auto results = c.graph.repeat(
        loop.count, {start}, {}, {},
        [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          const ValueId carried = arguments.carried.at(0);
          return std::vector<ValueId>{*body.gemm(carried, carried)};
        });
    EXPECT_TRUE(results.has_value());
    outputs.push_back(results->at(0));
    c.config.inputs.insert_or_assign(start, TensorFormat{loop.precision, loop.layout});
  }
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  return c;
}

// Each once failed tile program assembly with the exchange placement check on: the exchange code
// ended inside the memory element where the data starts, and a row that reached into it sent or
// received data there. The road made room only for code that ran into its data. It now plans
// again with the data above the code's memory elements, the check on or off (the second row did
// so only after its code had run into the data). From a scan of products and loops with fixed
// layouts over 20 to 80 tiles.
TEST(AcceptedPlans, NoExchangeRowSharesAMemoryElementWithDataItsPhaseMoves) {
  const Case cases[] = {
      {"x [21, 2, 21] F32 in columns over 58 tiles times w [21, 2048] F32 in mpu_left(16, 14)",
       columns_over_58_tiles_times_mpu_left_weights},
      {"[48, 48] F16 in rows over 33 tiles squared once beside [99, 99] F32 in mpu_left(16, 11) "
       "squared three times, on 33 tiles",
       [] {
         return squaring_loops(33, {{48, Precision::F16, Layout::row_sharded(33), 1},
                                    {99, Precision::F32, Layout::mpu_left(16, 11), 3}});
       },
       "", true},
      {"x [21, 1024] F32 in columns over 21 tiles times w [1024, 48] F32 in rows over 40, on 43 "
       "tiles, a row sharing an element with data it receives",
       [] {
         return fixed_f32_product(
             43, {21, 1024}, Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 21)),
             {1024, 48}, Layout::row_sharded(40));
       },
       "", true},
  };
  RoadOptions checked;
  checked.validate_exchange_placement = true;
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c, checked);
  }
}

// A row's fetch and its phase's transfers would contend for a memory element they share, so the
// road keeps them apart also when the caller does not ask for the check: what it builds passes
// the check.
TEST(AcceptedPlans, ExchangeRowsStayOutOfTheirDataElementsWithTheCheckOff) {
  const Compilation c = columns_over_58_tiles_times_mpu_left_weights();
  const auto unchecked = compile(c.graph, c.config);
  ASSERT_TRUE(unchecked.has_value()) << unchecked.error().stage << ": " << unchecked.error().error;
  RoadOptions checked;
  checked.validate_exchange_placement = true;
  const auto assembled = assemble_tiles(unchecked->program, unchecked->placement, unchecked->phases,
                                        unchecked->kernels, checked);
  EXPECT_TRUE(assembled.has_value()) << assembled.error().error;
}

// How x is read: as a product's left factor x · w [k, 16], its right factor w [8, rows] · x, a
// GELU's input, or a graph output of no operation. w is an automatic input of x's precision.
enum class Reading { LeftFactor, RightFactor, Gelu, Output };

// x of `shape` (a parameter) fixed in `layout` and read as `reading` says, on `tiles` tiles.
Compilation fixed_input_read(uint16_t tiles, std::vector<uint32_t> shape, Precision precision,
                             Layout layout, Reading reading) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.parameter("x", shape);
  const uint32_t columns = shape.back();
  const uint32_t rows = shape[shape.size() - 2];
  ValueId output = x;
  switch (reading) {
    case Reading::LeftFactor:
      output = *c.graph.gemm(x, *c.graph.parameter("w", std::vector<uint32_t>{columns, 16}));
      break;
    case Reading::RightFactor:
      output = *c.graph.gemm(*c.graph.host_input("w", std::vector<uint32_t>{8, rows}), x);
      break;
    case Reading::Gelu:
      output = *c.graph.gelu(x);
      break;
    case Reading::Output:
      break;
  }
  EXPECT_TRUE(c.graph.set_outputs({output}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{precision, std::move(layout)});
  automatic_inputs(c, precision);
  return c;
}

// Each was refused for memory with a peak of 2^64 - 1 bytes, and a contiguous overflow of that
// less the free room: a fixed layout that does not resolve onto its input's shape gave the input
// no size, and every plan that read it was measured as holding the largest count there is. The
// refusal now names the input and why its layout does not fit. From a scan of inputs in every
// public layout, of small shapes, in F16 and F32, over 1 to 4 tiles, read by a product on either
// side, a GELU or no operation.
TEST(AcceptedPlans, AFixedLayoutThatDoesNotResolveIsRefusedByName) {
  const std::string rank_2_in_a_rank_3_layout =
      "graph input ValueId(0) has a fixed layout that does not resolve onto its shape: axis "
      "FromEnd(3) is outside rank 2";
  const Case cases[] = {
      {"x [8, 6] F32 in the attention's key-value layout, times w [6, 16], on 2 tiles",
       [] {
         return fixed_input_read(2, {8, 6}, Precision::F32,
                                 Layout::attention_block_major_key_value(1, 2),
                                 Reading::LeftFactor);
       },
       rank_2_in_a_rank_3_layout},
      {"w [8, 16] times x [16, 16] F16 in the attention's query layout, on 4 tiles",
       [] {
         return fixed_input_read(4, {16, 16}, Precision::F16, Layout::attention_query(2, 2),
                                 Reading::RightFactor);
       },
       rank_2_in_a_rank_3_layout},
      {"GELU of x [33, 32] F32 in the attention's output layout, on 3 tiles",
       [] {
         return fixed_input_read(3, {33, 32}, Precision::F32, Layout::attention_output(1, 3),
                                 Reading::Gelu);
       },
       rank_2_in_a_rank_3_layout},
      {"x [8, 6] F16 in the attention's key layout, an output of no operation, on 2 tiles",
       [] {
         return fixed_input_read(2, {8, 6}, Precision::F16, Layout::attention_key(1, 2),
                                 Reading::Output);
       },
       rank_2_in_a_rank_3_layout},
      {"x [1, 16] F16 in linear ownership of grains of 16 over 2 tiles, times w [16, 16]",
       [] {
         Layout layout = Layout::logical_linear(2, 16);
         layout.memory_class = MemoryClass::Interleaved;
         return fixed_input_read(2, {1, 16}, Precision::F16, std::move(layout),
                                 Reading::LeftFactor);
       },
       "graph input ValueId(0) has a fixed layout that does not resolve onto its shape: axis "
       "tiling must have nonzero partitions and block size"},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// What the loop's body computes from its carried value c and the value it iterates, it.
enum class LoopBody { CarriedTimesIterated, CarriedTimesCarried };

// Which value is fixed: the host input the loop starts from, or a parameter that is both the
// start and the one element of the sequence it iterates.
enum class FixedValue { Start, StartInTheSequence };

// A loop from x [rows, columns] over `tiles` tiles, its result the output: from the host input
// x, `iterations` times over [w0, w1, ...] of parameters [columns, columns] (c · c iterates
// nothing), or once from the parameter x over [x]. x is fixed in `layout` and `precision`,
// every other input automatic in `precision`. With `pinned`, the tile count and F16 products
// are pinned. `attention_beside` adds among the outputs a self-attention of another host input
// [1, 16, 32].
struct LoopOverAFixedValue {
  uint16_t tiles = 1;
  uint32_t rows = 1;
  uint32_t columns = 1;
  Layout layout = Layout::row_sharded(1);
  Precision precision = Precision::F16;
  LoopBody body = LoopBody::CarriedTimesIterated;
  uint32_t iterations = 1;
  FixedValue fixed = FixedValue::Start;
  bool pinned = false;
  bool attention_beside = false;

  LoopOverAFixedValue f32() const {
    return changed([](LoopOverAFixedValue& l) { l.precision = Precision::F32; });
  }
  LoopOverAFixedValue carried_times_carried() const {
    return changed([](LoopOverAFixedValue& l) { l.body = LoopBody::CarriedTimesCarried; });
  }
  LoopOverAFixedValue of(uint32_t count) const {
    return changed([count](LoopOverAFixedValue& l) { l.iterations = count; });
  }
  LoopOverAFixedValue start_in_the_sequence() const {
    return changed([](LoopOverAFixedValue& l) { l.fixed = FixedValue::StartInTheSequence; });
  }
  LoopOverAFixedValue pinned_f16() const {
    return changed([](LoopOverAFixedValue& l) { l.pinned = true; });
  }
  LoopOverAFixedValue beside_an_attention() const {
    return changed([](LoopOverAFixedValue& l) { l.attention_beside = true; });
  }

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const bool start_iterated = fixed == FixedValue::StartInTheSequence;
    const ValueId x = start_iterated ? *c.graph.parameter("x", {rows, columns})
                                     : *c.graph.host_input("x", {rows, columns});
    std::vector<ValueSequenceId> sequences;
    if (start_iterated) {
      sequences.push_back(*c.graph.value_sequence("x", {x}));
    } else if (body != LoopBody::CarriedTimesCarried) {
      std::vector<ValueId> weights;
      for (uint32_t i = 0; i < iterations; ++i)
        weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {columns, columns}));
      sequences.push_back(*c.graph.value_sequence("w", std::move(weights)));
    }
    auto results = c.graph.repeat(
        iterations, {x}, {}, std::move(sequences),
        [this](RegionBuilder& region,
               const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          const ValueId carried = arguments.carried.at(0);
          const ValueId right =
              body == LoopBody::CarriedTimesCarried ? carried : arguments.iterated.at(0);
          return std::vector<ValueId>{*region.gemm(carried, right)};
        });
    EXPECT_TRUE(results.has_value());
    if (attention_beside) {
      const ValueId a = *c.graph.host_input("a", {1, 16, 32});
      results->push_back(*c.graph.flash_attention(a, a, a));
    }
    EXPECT_TRUE(c.graph.set_outputs(*results).has_value());
    c.config.inputs.insert_or_assign(x, TensorFormat{precision, layout});
    automatic_inputs(c, precision);
    if (pinned)
      c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    return c;
  }

 private:
  template <class F>
  LoopOverAFixedValue changed(F change) const {
    LoopOverAFixedValue copy = *this;
    change(copy);
    return copy;
  }
};

// Each once failed tile program assembly with a kernel on a shard that stores nothing: a value
// fixed with fewer rows (or columns) than the tiles of its layout leaves some tiles an empty
// shard, which the matrix-unit and block-major layouts still pad along their other axis. The
// loop's conversion back into that layout zero-filled such a shard's padding, or rearranged a
// staging copy into it. From scans of loops over values fixed in the matrix unit's left and
// left-result layouts, their grids and the block-major ones, over 2 to 58 tiles.
TEST(AcceptedPlans, LoopsOverAValueOnTilesThatHoldNoneOfIt) {
  using Loop = LoopOverAFixedValue;
  const GemmOrientation normal = GemmOrientation::Normal;
  const GemmOrientation swapped = GemmOrientation::Swapped;
  const GridOrder rows_fast = GridOrder::RowsFast;
  const Case cases[] = {
      {"[1, 32] F16 in mpu_left_result(2) on 2 tiles, F16 products",
       Loop{2, 1, 32, Layout::mpu_left_result(2)}.pinned_f16()},
      {"[1, 32] F16 in mpu_left(64, 2) on 2 tiles, F16 products",
       Loop{2, 1, 32, Layout::mpu_left(64, 2)}.pinned_f16()},
      {"[3, 32] F16 in mpu_left(64, 4) on 4 tiles", Loop{4, 3, 32, Layout::mpu_left(64, 4)}},
      {"[8, 32] F16 in mpu_left(64, 16) on 16 tiles", Loop{16, 8, 32, Layout::mpu_left(64, 16)}},
      {"[13, 32] F16 in mpu_left(64, 16) on 16 tiles, F16 products",
       Loop{16, 13, 32, Layout::mpu_left(64, 16)}.pinned_f16()},
      {"[3, 3] F16 in mpu_left_result(4), c · c on 4 tiles",
       Loop{4, 3, 3, Layout::mpu_left_result(4)}.carried_times_carried()},
      {"[1, 32] F16 in a 2 by 1 mpu_left grid on 2 tiles",
       Loop{2, 1, 32, Layout::mpu_left_grid(64, 2, 2, 1, rows_fast)}},
      {"[1, 32] F16 in a 2 by 1 mpu_left_result grid on 2 tiles",
       Loop{2, 1, 32, Layout::mpu_left_result_grid(normal, 64, 2, 2, 1, rows_fast)}},
      {"[5, 2] F32 in a swapped 7 by 1 mpu_left_result grid, a loop of 2 on 7 tiles",
       Loop{7, 5, 2, Layout::mpu_left_result_grid(swapped, 64, 7, 7, 1, rows_fast)}.f32().of(2)},
      {"[5, 21] F32 in a 7 by 1 mpu_left parallel grid on 7 tiles",
       Loop{7, 5, 21, Layout::mpu_left_parallel_grid(normal, 16, 7, 7, 1, 1)}.f32()},
      {"[1, 1] F32 in mpu_left(16, 2), c · c on 2 tiles",
       Loop{2, 1, 1, Layout::mpu_left(16, 2)}.f32().carried_times_carried()},
      {"[21, 21] F32 in mpu_left(16, 58), c · c on 58 tiles",
       Loop{58, 21, 21, Layout::mpu_left(16, 58)}.f32().carried_times_carried()},
      {"[1, 16] F16 in block_major_matrix(16, 2) on 2 tiles",
       Loop{2, 1, 16, Layout::block_major_matrix(16, 2)}},
      {"[1, 1] F32 parameter in mpu_left(16, 2), the start and the sequence, on 2 tiles",
       Loop{2, 1, 1, Layout::mpu_left(16, 2)}.f32().start_in_the_sequence()},
      {"[3, 3] F16 parameter in mpu_left_result(4), the start and the sequence, on 4 tiles",
       Loop{4, 3, 3, Layout::mpu_left_result(4)}.start_in_the_sequence()},
      {"[1, 32] F16 in mpu_left_result(2) beside an attention on 2 tiles",
       Loop{2, 1, 32, Layout::mpu_left_result(2)}.pinned_f16().beside_an_attention()},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// split_heads(x, heads) of an input x [batch, rows, columns] fixed in `layout` and `precision`,
// a host input or a parameter, on `tiles` tiles; x is an output too when `input_out`.
struct FixedHeadSplit {
  std::vector<uint32_t> shape;
  Precision precision;
  Layout layout;
  uint32_t heads = 1;
  uint16_t tiles = 1;
  bool host = false;
  bool input_out = false;
};

Compilation head_split_of_a_fixed_input(const FixedHeadSplit& split) {
  Compilation c{ComputeGraph{}, PipelineConfig(split.tiles)};
  const ValueId x =
      split.host ? *c.graph.host_input("x", split.shape) : *c.graph.parameter("x", split.shape);
  std::vector<ValueId> outputs{*c.graph.split_heads(x, split.heads)};
  if (split.input_out)
    outputs.push_back(x);
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{split.precision, split.layout});
  return c;
}

// split_heads(x · w, heads) beside x among the outputs: x [1, rows, inner] an automatic F16 host
// input, w [inner, columns] a parameter.
Compilation head_split_of_a_product_beside_its_input(uint16_t tiles, uint32_t rows, uint32_t inner,
                                                     uint32_t columns, uint32_t heads) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {1, rows, inner});
  const ValueId w = *c.graph.parameter("w", {inner, columns});
  EXPECT_TRUE(
      c.graph.set_outputs({*c.graph.split_heads(*c.graph.gemm(x, w), heads), x}).has_value());
  automatic_inputs(c);
  return c;
}

constexpr std::string_view kSingleByteCopy =
    "kernel vyx_stack_static_copy_u16 requires an element count divisible by 2, got 1";

// A head split copies each slice of its view from the source shards that hold it, piece by
// piece; a piece whose storages allow no direct copy goes through two staging buffers, one
// packed where the piece is read and one received where it is written, and lowering makes every
// buffer of the split before it unpacks any. The account did not count them, so these placed
// beyond their estimates. An F8E4M3 value stored with a row's elements apart (the attention's
// key-value layout) was copied byte by byte, which no copy kernel does: planning now refuses it.
// From a scan of inputs fixed in the attention's query, key and key-value layouts and the matrix
// unit's left and left-result layouts, split into one or two heads, on 1 to 22 tiles.
TEST(AcceptedPlans, HeadSplitsPlaceWithinTheirEstimates) {
  const Case cases[] = {
      {"split_heads(x [1, 4, 16] · w [16, 16], 2) beside x on 2 tiles",
       [] { return head_split_of_a_product_beside_its_input(2, 4, 16, 16, 2); }},
      {"split_heads(x [1, 3, 16] · w [16, 6], 2) beside x on 2 tiles",
       [] { return head_split_of_a_product_beside_its_input(2, 3, 16, 6, 2); }},
      {"F16 parameter [1, 1, 16] in the key layout, one head, 1 tile",
       [] {
         return head_split_of_a_fixed_input(
             {{1, 1, 16}, Precision::F16, Layout::attention_key(1, 1), 1, 1});
       }},
      {"F16 parameter [2, 9, 64] in the key-value layout of 3 heads, one head, 22 tiles",
       [] {
         return head_split_of_a_fixed_input(
             {{2, 9, 64}, Precision::F16, Layout::attention_block_major_key_value(3, 2), 1, 22});
       }},
      {"F16 host input [1, 130, 48] in the key-value layout of 2 heads, two heads beside it",
       [] {
         return head_split_of_a_fixed_input({{1, 130, 48},
                                             Precision::F16,
                                             Layout::attention_block_major_key_value(2, 2),
                                             2,
                                             8,
                                             true,
                                             true});
       }},
      {"F16 parameter [1, 64, 6] in the query layout, two heads, 8 tiles",
       [] {
         return head_split_of_a_fixed_input(
             {{1, 64, 6}, Precision::F16, Layout::attention_query(2, 2), 2, 8});
       }},
      {"F32 parameter [1, 5, 128] in the key layout, two heads, 16 tiles",
       [] {
         return head_split_of_a_fixed_input(
             {{1, 5, 128}, Precision::F32, Layout::attention_key(2, 2), 2, 16});
       }},
      {"F16 host input [3, 16, 16] in the left layout on 1 of 16 tiles, two heads",
       [] {
         return head_split_of_a_fixed_input(
             {{3, 16, 16}, Precision::F16, Layout::mpu_left(16, 1), 2, 16, true});
       }},
      {"F32 host input [3, 130, 8] in the left-result layout on 6 of 8 tiles, two heads beside it",
       [] {
         return head_split_of_a_fixed_input(
             {{3, 130, 8}, Precision::F32, Layout::mpu_left_result(6), 2, 8, true, true});
       }},
      {"F8E4M3 parameter [3, 65, 18] in the left layout on 14 of 16 tiles, one head",
       [] {
         return head_split_of_a_fixed_input(
             {{3, 65, 18}, Precision::F8E4M3(0), Layout::mpu_left(64, 14), 1, 16});
       }},
      {"F8E4M3 parameter [1, 1, 2] in the key-value layout, one head, 1 tile",
       [] {
         return head_split_of_a_fixed_input({{1, 1, 2},
                                             Precision::F8E4M3(0),
                                             Layout::attention_block_major_key_value(1, 1),
                                             1,
                                             1});
       },
       std::string(kSingleByteCopy)},
      {"F8E4M3 host input [1, 1, 6] in the key-value layout, one head, 1 tile",
       [] {
         return head_split_of_a_fixed_input({{1, 1, 6},
                                             Precision::F8E4M3(0),
                                             Layout::attention_block_major_key_value(1, 1),
                                             1,
                                             1,
                                             true});
       },
       std::string(kSingleByteCopy)},
      {"F8E4M3 parameter [1, 1, 16] in the key-value layout, one head, 1 tile",
       [] {
         return head_split_of_a_fixed_input({{1, 1, 16},
                                             Precision::F8E4M3(0),
                                             Layout::attention_block_major_key_value(1, 1),
                                             1,
                                             1});
       },
       std::string(kSingleByteCopy)},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// x `left` · w `right` on `tiles`, both automatic F16.
Compilation batched_product(std::vector<uint32_t> left, std::vector<uint32_t> right,
                            uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", left);
  const ValueId w = *c.graph.parameter("w", right);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  automatic_inputs(c);
  return c;
}

// split_heads(x `shape`, heads) · w `weight` on `tiles`, both automatic F16.
Compilation head_split_times_a_weight(std::vector<uint32_t> shape, uint32_t heads,
                                      std::vector<uint32_t> weight, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", shape);
  const ValueId w = *c.graph.parameter("w", weight);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(*c.graph.split_heads(x, heads), w)}).has_value());
  automatic_inputs(c);
  return c;
}

// x [rows, 16] · split_heads(w [1, 16, 16], 1): a head split as the right factor.
Compilation weight_times_a_head_split(uint32_t rows, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, 16});
  const ValueId w = *c.graph.parameter("w", {1, 16, 16});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, *c.graph.split_heads(w, 1))}).has_value());
  automatic_inputs(c);
  return c;
}

// gelu(split_heads(x `shape`, heads)) on `tiles`, then times w [.., columns] when `columns`.
Compilation gelu_of_a_head_split(std::vector<uint32_t> shape, uint32_t heads, uint16_t tiles,
                                 uint32_t columns = 0) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", shape);
  ValueId result = *c.graph.gelu(*c.graph.split_heads(x, heads));
  if (columns != 0)
    result = *c.graph.gemm(result, *c.graph.parameter("w", {shape[2] / heads, columns}));
  EXPECT_TRUE(c.graph.set_outputs({result}).has_value());
  automatic_inputs(c);
  return c;
}

// A loop of `count` from split_heads(x `shape`, heads) over weights [d, d] (d the head
// dimension), its body carried · iterated, on `tiles`.
Compilation loop_carrying_a_head_split(std::vector<uint32_t> shape, uint32_t heads,
                                       uint32_t count, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", shape);
  const uint32_t dimension = shape[2] / heads;
  std::vector<ValueId> weights;
  for (uint32_t i = 0; i < count; ++i)
    weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {dimension, dimension}));
  const ValueSequenceId sequence = *c.graph.value_sequence("w", weights);
  const auto results = c.graph.repeat(
      count, {*c.graph.split_heads(x, heads)}, {}, {sequence},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  automatic_inputs(c);
  return c;
}

// gelu(x [16, 64]) · w [64, 64] beside a loop of 1 that only copies the F8E4M3 parameter w1
// [8, 2] over [w2, w1], w2 fixed in rows on tile 0 alone, so that its shards on the other tiles
// are empty; outputs the loop's result and the product, on `tiles`.
Compilation a_product_beside_a_loop_over_empty_shards(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId gelu = *c.graph.gelu(*c.graph.host_input("x", {16, 64}));
  const ValueId w1 = *c.graph.parameter("w1", {8, 2});
  const ValueId w2 = *c.graph.parameter("w2", {8, 2});
  const auto results = c.graph.repeat(
      1, {w1}, {}, {*c.graph.value_sequence("s", {w2, w1})},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  const ValueId product = *c.graph.gemm(gelu, *c.graph.parameter("w", {64, 64}));
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs({results->at(0), product}).has_value());
  c.config.inputs.insert_or_assign(w2, TensorFormat{Precision::F8E4M3(0), Layout::row_sharded(1)});
  automatic_inputs(c);
  c.config.automatic_inputs[w1] = Precision::F8E4M3(0);
  c.config.search_domain = PlannerSearchDomain().with_active_tile_counts({tiles});
  return c;
}

// Each program was right and the executor called it wrong: it took a product's right factor
// for a matrix of rank 2 and its output for the left factor's rank, decoded the tags of a head
// split read as a factor, or written out by a GELU, in the coordinates of the split's input;
// or it let an empty shard at a live address take that storage over, which moved the takeover
// of the next occupant there back to a step where the one before it was still read.
TEST(AcceptedPlans, TheExecutorReadsBatchedProductsAndHeadSplitsRight) {
  const Case cases[] = {
      {"x [2, 4] · w [1, 4, 4] on 1 tile", [] { return batched_product({2, 4}, {1, 4, 4}, 1); }},
      {"x [1, 4, 8] · w [1, 8, 4] on 1 tile",
       [] { return batched_product({1, 4, 8}, {1, 8, 4}, 1); }},
      {"x [3, 4, 8] · w [1, 8, 4] on 2 tiles",
       [] { return batched_product({3, 4, 8}, {1, 8, 4}, 2); }},
      {"x [2, 64, 64] · w [1, 64, 64] on 8 tiles",
       [] { return batched_product({2, 64, 64}, {1, 64, 64}, 8); }},
      {"x [16, 32] · w [1, 1, 32, 16] on 3 tiles",
       [] { return batched_product({16, 32}, {1, 1, 32, 16}, 3); }},
      {"split_heads(x [1, 2, 32], 2) · w [16, 16] on 2 tiles",
       [] { return head_split_times_a_weight({1, 2, 32}, 2, {16, 16}, 2); }},
      {"split_heads(x [2, 8, 64], 4) · w [16, 32] on 8 tiles",
       [] { return head_split_times_a_weight({2, 8, 64}, 4, {16, 32}, 8); }},
      {"split_heads(x [2, 4, 32], 2) · w [16, 32] on 6 tiles",
       [] { return head_split_times_a_weight({2, 4, 32}, 2, {16, 32}, 6); }},
      {"split_heads(x [1, 2, 32], 2) · w [1, 16, 16] on 2 tiles",
       [] { return head_split_times_a_weight({1, 2, 32}, 2, {1, 16, 16}, 2); }},
      {"x [4, 16] · split_heads(w [1, 16, 16], 1) on 2 tiles",
       [] { return weight_times_a_head_split(4, 2); }},
      {"gelu(split_heads(x [1, 2, 4], 2)) on 2 tiles",
       [] { return gelu_of_a_head_split({1, 2, 4}, 2, 2); }},
      {"gelu(split_heads(x [2, 4, 64], 4)) on 8 tiles",
       [] { return gelu_of_a_head_split({2, 4, 64}, 4, 8); }},
      {"gelu(split_heads(x [2, 4, 32], 2)) on 6 tiles",
       [] { return gelu_of_a_head_split({2, 4, 32}, 2, 6); }},
      {"gelu(split_heads(x [1, 4, 32], 2)) · w [16, 8] on 2 tiles",
       [] { return gelu_of_a_head_split({1, 4, 32}, 2, 2, 8); }},
      {"a loop of 2 carrying split_heads(x [1, 2, 32], 2) on 2 tiles",
       [] { return loop_carrying_a_head_split({1, 2, 32}, 2, 2, 2); }},
      {"a loop of 1 carrying split_heads(x [2, 4, 32], 2) on 4 tiles",
       [] { return loop_carrying_a_head_split({2, 4, 32}, 2, 1, 4); }},
      {"a loop of 2 carrying split_heads(x [1, 4, 64], 4) on 6 tiles",
       [] { return loop_carrying_a_head_split({1, 4, 64}, 4, 2, 6); }},
      {"a product beside a loop over a value with empty shards on 20 tiles",
       [] { return a_product_beside_a_loop_over_empty_shards(20); }},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// What the body of a `LongLoop` yields besides its carried c unchanged.
enum class LongBody { NothingElse, ProductOfC, ProductOfAnInvariant, ProductOfAWeight };

// A loop of `iterations` on one tile, F16 products pinned, over [w0, w1, ...] (parameters
// [8, 8]; w0 alone, named once per iteration, when `one_weight`) from the parameter c [8, 8]
// and, but for `NothingElse`, the host input d [8, 8]: its body yields c unchanged and d · c,
// d · v (v an invariant host input [8, 8]) or d · it. Outputs every result.
struct LongLoop {
  uint32_t iterations = 16;
  LongBody body = LongBody::NothingElse;
  bool one_weight = true;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(1)};
    std::vector<ValueId> starts = {*c.graph.parameter("c", {8, 8})};
    if (body != LongBody::NothingElse)
      starts.push_back(*c.graph.host_input("d", {8, 8}));
    std::vector<ValueId> invariants;
    if (body == LongBody::ProductOfAnInvariant)
      invariants.push_back(*c.graph.host_input("v", {8, 8}));
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < (one_weight ? 1 : iterations); ++i)
      weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {8, 8}));
    if (one_weight)
      weights.assign(iterations, weights.front());
    const auto results = c.graph.repeat(
        iterations, std::move(starts), std::move(invariants),
        {*c.graph.value_sequence("w", std::move(weights))},
        [this](RegionBuilder& region, const RepeatArguments& a) -> ComputeGraph::RepeatResult {
          std::vector<ValueId> yields = {a.carried.at(0)};
          if (body == LongBody::ProductOfC)
            yields.push_back(*region.gemm(a.carried.at(1), a.carried.at(0)));
          if (body == LongBody::ProductOfAnInvariant)
            yields.push_back(*region.gemm(a.carried.at(1), a.invariants.at(0)));
          if (body == LongBody::ProductOfAWeight)
            yields.push_back(*region.gemm(a.carried.at(1), a.iterated.at(0)));
          return yields;
        });
    EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(f16_domain(1));
    return c;
  }
};

// Each computed the right values and the executor called them wrong: it followed an element's
// names back through at most 16 steps, so that a value passed through a loop of 16 iterations
// or more, read after it or by a product in it, was named after the wrong value.
TEST(AcceptedPlans, TheExecutorFollowsLoopsOfAnyLength) {
  using L = LongLoop;
  const Case cases[] = {
      {"c yielded unchanged 16 times", L{16}},
      {"c yielded unchanged 24 times over 24 weights", L{24, LongBody::NothingElse, false}},
      {"c yielded unchanged 300 times", L{300}},
      {"c unchanged, d · c 17 times", L{17, LongBody::ProductOfC}},
      {"c unchanged, d · v 20 times", L{20, LongBody::ProductOfAnInvariant}},
      {"c unchanged, d · w 24 times over 24 weights", L{24, LongBody::ProductOfAWeight, false}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// A loop of `count` carrying x [rows, columns] with an invariant w [rows, rows] read as the left
// factor of the carried value: body w · c. Both are host inputs or both parameters.
Compilation loop_with_invariant_left_factor(uint16_t tiles, uint32_t rows, uint32_t columns,
                                            uint32_t count, bool parameters) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const auto input = [&](const char* name, std::initializer_list<uint32_t> shape) {
    return parameters ? *c.graph.parameter(name, shape) : *c.graph.host_input(name, shape);
  };
  const ValueId x = input("x", {rows, columns});
  const ValueId w = input("w", {rows, rows});
  const auto results = c.graph.repeat(
      count, {x}, {w}, {},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{
            *body.gemm(arguments.invariants.at(0), arguments.carried.at(0))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  c.config.search_domain = PlannerSearchDomain().with_active_tile_counts({tiles});
  automatic_inputs(c);
  return c;
}

// Each placed beyond its estimate in standard memory: a product's left factor needs a memory
// element of its own, and an invariant's body argument shares the passed value's storage, but
// the planner kept the argument's needs to the body, so its account held the invariant in the
// bytes alone while placement gave it the whole element. From the random road test, where
// every loop on 1 tile whose body read an invariant on the left failed so.
TEST(AcceptedPlans, AnInvariantReadAsALeftFactorHoldsTheStorageItsBodyNeeds) {
  const Case cases[] = {
      {"x [16, 16] times invariant w [16, 16] on the left once, host inputs, 1 tile",
       [] { return loop_with_invariant_left_factor(1, 16, 16, 1, false); }},
      {"x [96, 64] times invariant w [96, 96] on the left twice, parameters, 1 tile",
       [] { return loop_with_invariant_left_factor(1, 96, 64, 2, true); }},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// A repeat of `count` carried from `starts` over `sequence`, whose body yields, per carried
// value, the product `yields` makes of it.
using Yield = std::function<ValueId(RegionBuilder&, const RepeatArguments&, std::size_t)>;
std::vector<ValueId> loop(ComputeGraph& graph, uint32_t count, std::vector<ValueId> starts,
                          std::vector<ValueId> invariants, ValueSequenceId sequence,
                          std::vector<Yield> yields) {
  auto results =
      graph.repeat(count, std::move(starts), std::move(invariants), {sequence},
                   [yields](RegionBuilder& body,
                            const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
                     std::vector<ValueId> yielded;
                     for (std::size_t k = 0; k < yields.size(); ++k)
                       yielded.push_back(yields[k](body, arguments, k));
                     return yielded;
                   });
  EXPECT_TRUE(results.has_value());
  return results.value_or(std::vector<ValueId>{});
}

// The bodies' products: carried · iterated, iterated · carried, carried · invariant and
// (carried · invariant) · iterated.
ValueId carried_times_iterated(RegionBuilder& body, const RepeatArguments& arguments,
                               std::size_t k) {
  return *body.gemm(arguments.carried.at(k), arguments.iterated.at(0));
}
ValueId iterated_times_carried(RegionBuilder& body, const RepeatArguments& arguments,
                               std::size_t k) {
  return *body.gemm(arguments.iterated.at(0), arguments.carried.at(k));
}
ValueId carried_times_invariant(RegionBuilder& body, const RepeatArguments& arguments,
                                std::size_t k) {
  return *body.gemm(arguments.carried.at(k), arguments.invariants.at(0));
}
ValueId carried_times_invariant_times_iterated(RegionBuilder& body,
                                               const RepeatArguments& arguments, std::size_t k) {
  return *body.gemm(*body.gemm(arguments.carried.at(k), arguments.invariants.at(0)),
                    arguments.iterated.at(0));
}

// From x [32, 32], r1 = a loop of 1 over [w0] with invariant w1, body (c · w1) · it; r2 and r3
// loops of 1 over [w0] again carried from r1 and r2, body c · it; outputs r3 and r2. The second
// loop updates r1 in place, in storage r1 needs an element of its own in.
Compilation three_chained_loops_over_one_weight(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {32, 32});
  const ValueId w0 = *c.graph.parameter("w0", {32, 32});
  const ValueId w1 = *c.graph.parameter("w1", {32, 32});
  const ValueSequenceId s = *c.graph.value_sequence("s", {w0});
  const ValueId r1 = loop(c.graph, 1, {x}, {w1}, s, {carried_times_invariant_times_iterated}).at(0);
  const ValueId r2 = loop(c.graph, 1, {r1}, {}, s, {carried_times_iterated}).at(0);
  const ValueId r3 = loop(c.graph, 1, {r2}, {}, s, {carried_times_iterated}).at(0);
  EXPECT_TRUE(c.graph.set_outputs({r3, r2}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// On 1 tile, [16, 16] each: a = a loop of 2 from the parameter w1 over s0 = [w0, h2] (h2 a host
// input), body c · it; b = a loop of 2 from a over s0 again, body it · c; and a loop of 1
// carrying x, fixed in columns, twice over [w1] with invariant w1, bodies c1 · it and c2 · inv.
// Outputs b and the last loop's results: the second loop updates a in place.
Compilation loops_over_a_shared_sequence_beside_an_input_carried_twice() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId w0 = *c.graph.parameter("w0", {16, 16});
  const ValueId w1 = *c.graph.parameter("w1", {16, 16});
  const ValueId h2 = *c.graph.host_input("h2", {16, 16});
  const ValueId x = *c.graph.host_input("x", {16, 16});
  const ValueSequenceId s0 = *c.graph.value_sequence("s0", {w0, h2});
  const ValueId a = loop(c.graph, 2, {w1}, {}, s0, {carried_times_iterated}).at(0);
  const ValueId b = loop(c.graph, 2, {a}, {}, s0, {iterated_times_carried}).at(0);
  std::vector<ValueId> outputs = loop(c.graph, 1, {x, x}, {w1}, *c.graph.value_sequence("s1", {w1}),
                                      {carried_times_iterated, carried_times_invariant});
  outputs.insert(outputs.begin(), b);
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  c.config.inputs.insert_or_assign(
      x, TensorFormat{Precision::F16,
                      Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 1))});
  automatic_inputs(c);
  return c;
}

// On 3 tiles, [32, 32] each, s0 = [w1], s1 = [w0, w1]: r1 = a loop of 1 from x over s0 with
// invariant w0, body (c · w0) · it; r2, r3 = a loop of 1 from r1 and x over s0, bodies it · c;
// r4, r5 = a loop of 2 from w0 and r3 over s1 with invariant h0, bodies it · c and
// (c · h0) · it; r6 = a loop of 1 from r4 over s0 with invariant w0, body c · w0. Every result
// but r1 is an output: the second loop updates r1 in place.
Compilation four_loops_carrying_earlier_results() {
  Compilation c{ComputeGraph{}, PipelineConfig(3)};
  const ValueId w0 = *c.graph.parameter("w0", {32, 32});
  const ValueId w1 = *c.graph.parameter("w1", {32, 32});
  const ValueId h0 = *c.graph.host_input("h0", {32, 32});
  const ValueId x = *c.graph.host_input("x", {32, 32});
  const ValueSequenceId s0 = *c.graph.value_sequence("s0", {w1});
  const ValueSequenceId s1 = *c.graph.value_sequence("s1", {w0, w1});
  const ValueId r1 =
      loop(c.graph, 1, {x}, {w0}, s0, {carried_times_invariant_times_iterated}).at(0);
  const std::vector<ValueId> r23 =
      loop(c.graph, 1, {r1, x}, {}, s0, {iterated_times_carried, iterated_times_carried});
  const std::vector<ValueId> r45 =
      loop(c.graph, 2, {w0, r23.at(1)}, {h0}, s1,
           {iterated_times_carried, carried_times_invariant_times_iterated});
  const ValueId r6 = loop(c.graph, 1, {r45.at(0)}, {w0}, s0, {carried_times_invariant}).at(0);
  EXPECT_TRUE(c.graph.set_outputs({r23.at(0), r23.at(1), r45.at(0), r45.at(1), r6}).has_value());
  automatic_inputs(c);
  return c;
}

// On 4 tiles, [8, 8] each, s0 = [w0] (w1 is a parameter nothing reads): r1 = a loop of 1 from
// x over s0 with invariant w2, body (c · w2) · it; r2 = a loop of 1 from r1 over s0 with
// invariant w2, body it · c; r3 = a loop of 1 from x over s0, body c · it; outputs r2, r3,
// w0 · r3 and x. The second loop updates r1 in place.
Compilation loops_beside_a_product_of_a_result() {
  Compilation c{ComputeGraph{}, PipelineConfig(4)};
  const ValueId w0 = *c.graph.parameter("w0", {8, 8});
  EXPECT_TRUE(c.graph.parameter("w1", {8, 8}).has_value());
  const ValueId w2 = *c.graph.parameter("w2", {8, 8});
  const ValueId x = *c.graph.host_input("x", {8, 8});
  const ValueSequenceId s0 = *c.graph.value_sequence("s0", {w0});
  const ValueId r1 =
      loop(c.graph, 1, {x}, {w2}, s0, {carried_times_invariant_times_iterated}).at(0);
  const ValueId r2 = loop(c.graph, 1, {r1}, {w2}, s0, {iterated_times_carried}).at(0);
  const ValueId r3 = loop(c.graph, 1, {x}, {}, s0, {carried_times_iterated}).at(0);
  EXPECT_TRUE(c.graph.set_outputs({r2, r3, *c.graph.gemm(w0, r3), x}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(4));
  return c;
}

// On 4 tiles, [8, 8] each: r1 = a loop of 1 from x over [w0] with invariant h0, body
// (c · h0) · it; r2 = a loop of 1 from r1 over [w0, h0], body it · c; a loop of 2 from r1 over
// [r2, h0] with invariant w0, body c · w0; output h0 · r2. The block [r2, h0] of the last loop
// is laid out from the second loop on, which writes r2 into it.
Compilation a_loop_over_an_earlier_loops_result() {
  Compilation c{ComputeGraph{}, PipelineConfig(4)};
  const ValueId w0 = *c.graph.parameter("w0", {8, 8});
  const ValueId h0 = *c.graph.host_input("h0", {8, 8});
  const ValueId x = *c.graph.host_input("x", {8, 8});
  const ValueId r1 = loop(c.graph, 1, {x}, {h0}, *c.graph.value_sequence("s1", {w0}),
                          {carried_times_invariant_times_iterated})
                         .at(0);
  const ValueId r2 =
      loop(c.graph, 1, {r1}, {}, *c.graph.value_sequence("s0", {w0, h0}), {iterated_times_carried})
          .at(0);
  loop(c.graph, 2, {r1}, {w0}, *c.graph.value_sequence("s2", {r2, h0}), {carried_times_invariant});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(h0, r2)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(4));
  return c;
}

// On 2 tiles, [32, 32] each, x fixed in columns: r1 = a loop of 1 from x over [w0] with
// invariant w0, body it · c; r2, r3 = a loop of 2 from w0 and r1 over [r1, w0], bodies it · c;
// a loop of 1 from w0 over [r1, w0] again, body c · it; outputs r3 and r2 · w0. The first loop
// updates x in place into r1, which the block [r1, w0] holds, so placement laid that block out
// from the first step.
Compilation loops_over_a_result_updated_in_place() {
  Compilation c{ComputeGraph{}, PipelineConfig(2)};
  const ValueId w0 = *c.graph.parameter("w0", {32, 32});
  const ValueId x = *c.graph.host_input("x", {32, 32});
  const ValueId r1 =
      loop(c.graph, 1, {x}, {w0}, *c.graph.value_sequence("s1", {w0}), {iterated_times_carried})
          .at(0);
  const ValueSequenceId s2 = *c.graph.value_sequence("s2", {r1, w0});
  const std::vector<ValueId> r23 =
      loop(c.graph, 2, {w0, r1}, {}, s2, {iterated_times_carried, iterated_times_carried});
  loop(c.graph, 1, {w0}, {}, s2, {carried_times_iterated});
  EXPECT_TRUE(c.graph.set_outputs({r23.at(1), *c.graph.gemm(r23.at(0), w0)}).has_value());
  c.config.inputs.insert_or_assign(
      x, TensorFormat{Precision::F16,
                      Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 1))});
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(2));
  return c;
}

// r = a loop of `count` from x · v (x [1, 64] a host input, v [64, 64] a parameter) over
// [w0, ...] of [64, 64] parameters, whose body yields the carried value, all F16; beside it two
// F32 products a_p [64, 64] (a host input) · b_p [64, 64] (a parameter); outputs r and both
// products, on 10 tiles.
Compilation a_copying_loop_beside_f32_products(uint32_t count) {
  Compilation c{ComputeGraph{}, PipelineConfig(10)};
  const ValueId start =
      *c.graph.gemm(*c.graph.host_input("x", {1, 64}), *c.graph.parameter("v", {64, 64}));
  std::vector<ValueId> weights;
  for (uint32_t i = 0; i < count; ++i)
    weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {64, 64}));
  const auto results = c.graph.repeat(
      count, {start}, {}, {*c.graph.value_sequence("s", std::move(weights))},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value());
  std::vector<ValueId> outputs = {results.value_or(std::vector<ValueId>{start}).at(0)};
  std::vector<ValueId> factors;
  for (int p = 0; p < 2; ++p) {
    factors.push_back(*c.graph.host_input(fmt::format("a{}", p), {64, 64}));
    factors.push_back(*c.graph.parameter(fmt::format("b{}", p), {64, 64}));
    outputs.push_back(*c.graph.gemm(factors.end()[-2], factors.back()));
  }
  EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
  automatic_inputs(c);
  for (const ValueId factor : factors)
    c.config.automatic_inputs[factor] = Precision::F32;
  return c;
}

// On 4 tiles, [64, 64] each, s0 = [h0, h0] and s1 = [w0, w0, w0] (h0 and x host inputs, w0 a
// parameter): r1, r2 = a loop of 2 from h0 and x over s1, bodies c · it; r3, r4 = a loop of 2
// from x and r1 over s0 with invariant h0, bodies c · it and it · c; r5, r6 = a loop of 3 from
// h0 and x over s1, bodies it · c; r7, r8 = a loop of 1 from r6 and r5 over s1, bodies c · it
// and it · c. Outputs r2, r3, r4, r6 and w0 · r1. The third loop would update h0, an input of
// the block [h0, h0], in place.
Compilation a_loop_from_an_input_of_an_iterated_block() {
  Compilation c{ComputeGraph{}, PipelineConfig(4)};
  const ValueId h0 = *c.graph.host_input("h0", {64, 64});
  const ValueId x = *c.graph.host_input("x", {64, 64});
  const ValueId w0 = *c.graph.parameter("w0", {64, 64});
  const ValueSequenceId s0 = *c.graph.value_sequence("s0", {h0, h0});
  const ValueSequenceId s1 = *c.graph.value_sequence("s1", {w0, w0, w0});
  const std::vector<ValueId> r12 =
      loop(c.graph, 2, {h0, x}, {}, s1, {carried_times_iterated, carried_times_iterated});
  const std::vector<ValueId> r34 =
      loop(c.graph, 2, {x, r12.at(0)}, {h0}, s0, {carried_times_iterated, iterated_times_carried});
  const std::vector<ValueId> r56 =
      loop(c.graph, 3, {h0, x}, {}, s1, {iterated_times_carried, iterated_times_carried});
  loop(c.graph, 1, {r56.at(1), r56.at(0)}, {}, s1,
       {carried_times_iterated, iterated_times_carried});
  EXPECT_TRUE(
      c.graph
          .set_outputs({r12.at(1), r34.at(0), r34.at(1), r56.at(1), *c.graph.gemm(w0, r12.at(0))})
          .has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(4));
  return c;
}

// On `tiles` tiles, [8, 4] F8E4M3: a loop of 2 carrying the parameter w0 over [x1, w0], its body
// yielding the carried value unchanged, with the host input x1 in linear layout. The block's
// inputs lie in row segments of 4 bytes, each of which placement strides by itself.
Compilation a_loop_over_f8_row_segments(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {8, 4});
  const ValueId x1 = *c.graph.host_input("x1", {8, 4});
  const ValueSequenceId s = *c.graph.value_sequence("s", {x1, w0});
  const auto results = c.graph.repeat(
      2, {w0}, {}, {s},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs({results->front()}).has_value());
  c.config.automatic_inputs[w0] = Precision::F8E4M3(0);
  c.config.inputs.insert_or_assign(
      x1, TensorFormat{Precision::F8E4M3(0), Layout::logical_linear(1, 1)});
  return c;
}

// Each placed beyond its estimate: a loop that updates a carried value in place keeps its result
// in the initial value's storage, which placement held at the needs of both while the account
// counted the result at its own; and a block of a loop's sequence, which placement holds whole
// from the step an earlier loop writes one of its inputs (or from the start, for a result in a
// host input's storage), the account counted input by input. Such an input is now copied into
// the block right before its loop. And a loop that updated in place a start whose storage is an
// input of a block an earlier loop iterates kept that whole block, its dead slots among it, as
// long as its result lived, which the account did not count: such a start is now copied. And a
// block whose inputs lie in several pieces a tile, which placement strides piece by piece, was
// padded to its stride as one piece.
TEST(AcceptedPlans, LoopsArePlacedWithinTheirEstimates) {
  const Case cases[] = {
      {"three chained loops over one weight on 3 tiles",
       [] { return three_chained_loops_over_one_weight(3); }},
      {"three chained loops over one weight on 5 tiles",
       [] { return three_chained_loops_over_one_weight(5); }},
      {"three chained loops over one weight on 6 tiles",
       [] { return three_chained_loops_over_one_weight(6); }},
      {"loops over a shared sequence beside an input carried twice",
       loops_over_a_shared_sequence_beside_an_input_carried_twice},
      {"four loops carrying earlier results", four_loops_carrying_earlier_results},
      {"loops beside a product of a result", loops_beside_a_product_of_a_result},
      {"a loop over an earlier loop's result", a_loop_over_an_earlier_loops_result},
      {"loops over a result updated in place", loops_over_a_result_updated_in_place},
      {"a loop of 1 that only copies x · v beside two F32 products on 10 tiles",
       [] { return a_copying_loop_beside_f32_products(1); }},
      {"a loop of 2 that only copies x · v beside two F32 products on 10 tiles",
       [] { return a_copying_loop_beside_f32_products(2); }},
      {"a loop from an input of an iterated block", a_loop_from_an_input_of_an_iterated_block},
      {"a loop over F8 row segments on 1 tile", [] { return a_loop_over_f8_row_segments(1); }},
      {"a loop over F8 row segments on 2 tiles", [] { return a_loop_over_f8_row_segments(2); }},
      {"a loop over F8 row segments on 3 tiles", [] { return a_loop_over_f8_row_segments(3); }},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// From x [rows, columns] (a host input), a loop of 1 over [w0] (a parameter [columns, columns]),
// body c · it; its result times `after` more parameters [columns, columns] in turn, the last
// product the output. Tile count and F16 products pinned; a tile's memory budget divided by
// `budget_divisor`.
Compilation loop_of_one_then_products(uint16_t tiles, uint32_t rows, uint32_t columns,
                                      uint32_t after, uint64_t budget_divisor) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, columns});
  const ValueSequenceId s =
      *c.graph.value_sequence("s", {*c.graph.parameter("w0", {columns, columns})});
  ValueId value = loop(c.graph, 1, {x}, {}, s, {carried_times_iterated}).at(0);
  for (uint32_t i = 1; i <= after; ++i)
    value = *c.graph.gemm(value, *c.graph.parameter(fmt::format("w{}", i), {columns, columns}));
  EXPECT_TRUE(c.graph.set_outputs({value}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  c.config.tile_memory_budget_bytes /= budget_divisor;
  return c;
}

// From x [rows, columns] (a host input), a loop of 2 over [w0, w1] (parameters [columns,
// columns]), body c · it, beside x · w0; both are outputs. Tile count and F16 products pinned;
// a tile's memory budget divided by `budget_divisor`.
Compilation loop_over_two_weights_beside_a_product(uint16_t tiles, uint32_t rows, uint32_t columns,
                                                   uint64_t budget_divisor) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, columns});
  const ValueId w0 = *c.graph.parameter("w0", {columns, columns});
  const ValueId w1 = *c.graph.parameter("w1", {columns, columns});
  const ValueId r =
      loop(c.graph, 2, {x}, {}, *c.graph.value_sequence("s", {w0, w1}), {carried_times_iterated})
          .at(0);
  EXPECT_TRUE(c.graph.set_outputs({r, *c.graph.gemm(x, w0)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  c.config.tile_memory_budget_bytes /= budget_divisor;
  return c;
}

// A loop writes each yield over its carried argument, in one storage with the initial value and
// the result, which takes the needs of every value in it (here an element of its own, for the
// product the body yields). The body's account counted the yield beside the argument, each at
// those needs: the loop's storage twice. Plans that fit were refused under a smaller budget
// ("selected schedule is invalid"); from random sweeps under budgets of 1/2 to 1/4. Each now
// builds, and the standard memory it estimates is what placement places on its fullest tile:
// the storage counted once.
TEST(AcceptedPlans, LoopStorageIsCountedOnce) {
  const Case cases[] = {
      {"x [16, 16] through a loop of 1 on 1 tile, a quarter of the budget",
       [] { return loop_of_one_then_products(1, 16, 16, 0, 4); }},
      {"x [32, 32] through a loop of 1 on 4 tiles, a quarter of the budget",
       [] { return loop_of_one_then_products(4, 32, 32, 0, 4); }},
      {"x [64, 64] through a loop of 1, then · w1 · w2, on 17 tiles, a quarter of the budget",
       [] { return loop_of_one_then_products(17, 64, 64, 2, 4); }},
      {"a loop of 2 from x [8, 128] over [w0, w1] beside x · w0 on 1 tile, a third of the budget",
       [] { return loop_over_two_weights_beside_a_product(1, 8, 128, 3); }},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);

  const Case exact[] = {
      {"x [16, 16] through a loop of 1 on 1 tile",
       [] { return loop_of_one_then_products(1, 16, 16, 0, 1); }},
      {"a loop of 2 from x [15, 16] beside x · w0 on 1 tile",
       [] { return loop_over_two_weights_beside_a_product(1, 15, 16, 1); }},
      {"a loop of 2 from x [16, 32] beside x · w0 on 2 tiles",
       [] { return loop_over_two_weights_beside_a_product(2, 16, 32, 1); }},
      {"a loop of 2 from x [8, 128] beside x · w0 on 4 tiles",
       [] { return loop_over_two_weights_beside_a_product(4, 8, 128, 1); }},
  };
  for (const Case& c : exact) {
    SCOPED_TRACE(c.name);
    const Compilation compilation = c.build();
    const auto products = compile(compilation.graph, compilation.config);
    ASSERT_TRUE(products.has_value())
        << products.error().stage << " failed: " << products.error().error;
    const auto demands = place::tile_demands(products->program);
    ASSERT_TRUE(demands.has_value());
    uint64_t fullest = 0;
    for (const MemoryUsage& placed : *demands)
      fullest = std::max(fullest, placed.standard);
    EXPECT_EQ(products->plan.metrics.memory.conservative_tensor_usage().standard, fullest);
  }
}

// Three independent pieces on 37 tiles, F16 products pinned: p = a parameter [255, 255] fixed
// in Layout::mpu_left(16, 37), output p · p; x [2, 129, 512] (a host input) · w [512, 1024]; and
// a loop of 1 from h [512, 129] (a host input) over [v], v a parameter [129, 129] fixed
// row-major and replicated on `v_tiles` tiles, body c · it.
Compilation three_pieces_on_37_tiles(uint16_t v_tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(37)};
  const ValueId p = *c.graph.parameter("p", {255, 255});
  const ValueId square = *c.graph.gemm(p, p);
  const ValueId product =
      *c.graph.gemm(*c.graph.host_input("x", {2, 129, 512}), *c.graph.parameter("w", {512, 1024}));
  const ValueId h = *c.graph.host_input("h", {512, 129});
  const ValueId v = *c.graph.parameter("v", {129, 129});
  const ValueId r =
      loop(c.graph, 1, {h}, {}, *c.graph.value_sequence("s", {v}), {carried_times_iterated}).at(0);
  EXPECT_TRUE(c.graph.set_outputs({square, product, r}).has_value());
  c.config.inputs.insert_or_assign(p, TensorFormat{Precision::F16, Layout::mpu_left(16, 37)});
  c.config.inputs.insert_or_assign(
      v, TensorFormat{Precision::F16, Layout::row_major(TensorTiling::replicated(v_tiles))});
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(37));
  return c;
}

// (w0 · w0) · w1 of parameters [size, size] on `tiles`, F16 products pinned, conversions always
// streamed: the second product gathers its left factor's columns in logical order.
Compilation a_product_of_a_streamed_square(uint16_t tiles, uint32_t size) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {size, size});
  const ValueId w1 = *c.graph.parameter("w1", {size, size});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(*c.graph.gemm(w0, w0), w1)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// Each placed beyond its estimate (376,652 standard bytes against 328,200 on tile 16; 343,364
// with v on one tile; 146,692 against 98,304 on tile 8 for (w0 · w0) · w1 of [255, 255] on 16
// tiles). A product streamed its left factor out of micro-panels whose rows end part way through
// a word (255 elements): every piece a tile gathers is packed on its own tile and lands in a
// buffer of its own, which the account counted only where a side is row-major, as for a
// materialised conversion, which moves such pieces in storage order. A streamed conversion
// gathers every piece in logical element order.
TEST(AcceptedPlans, AStreamedFactorStagesThePiecesItCannotMoveInWords) {
  const Case cases[] = {
      {"p · p from mpu_left over 37 tiles beside x · w and a loop over a replicated v",
       [] { return three_pieces_on_37_tiles(33); }, "", true},
      {"the same with v on one tile", [] { return three_pieces_on_37_tiles(1); }, "", true},
      {"(w0 · w0) · w1 of [255, 255] on 16 tiles",
       [] { return a_product_of_a_streamed_square(16, 255); }},
      {"(w0 · w0) · w1 of [257, 257] on 32 tiles",
       [] { return a_product_of_a_streamed_square(32, 257); }, "", true},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// What a body does with the invariant v of `InvariantTimesCarried`.
enum class InvariantBody { VTimesCarried, VNamedTwice, ThenTimesIterated };

// A loop of `iterations` from the host input x [rows, columns] with the invariant v
// [invariant_rows, rows], a host input or a parameter, whose body takes v as the left factor of
// the carried value: v · c; v · (v · c) with v passed twice; or (v · c) · it over parameters
// w0, w1, ... [columns, columns]. Tile count and F16 products pinned.
struct InvariantTimesCarried {
  uint16_t tiles = 1;
  uint32_t rows = 16;
  uint32_t columns = 16;
  uint32_t invariant_rows = 16;
  uint32_t iterations = 1;
  bool parameter = false;
  InvariantBody body = InvariantBody::VTimesCarried;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId x = *c.graph.host_input("x", {rows, columns});
    const ValueId v = parameter ? *c.graph.parameter("v", {invariant_rows, rows})
                                : *c.graph.host_input("v", {invariant_rows, rows});
    std::vector<ValueId> invariants = {v};
    if (body == InvariantBody::VNamedTwice)
      invariants.push_back(v);
    std::vector<ValueSequenceId> sequences;
    if (body == InvariantBody::ThenTimesIterated) {
      std::vector<ValueId> weights;
      for (uint32_t i = 0; i < iterations; ++i)
        weights.push_back(*c.graph.parameter(fmt::format("w{}", i), {columns, columns}));
      sequences.push_back(*c.graph.value_sequence("w", std::move(weights)));
    }
    const auto results = c.graph.repeat(
        iterations, {x}, std::move(invariants), std::move(sequences),
        [this](RegionBuilder& region,
               const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          ValueId product = *region.gemm(arguments.invariants.at(0), arguments.carried.at(0));
          if (body == InvariantBody::VNamedTwice)
            product = *region.gemm(arguments.invariants.at(1), product);
          if (body == InvariantBody::ThenTimesIterated)
            product = *region.gemm(product, arguments.iterated.at(0));
          return std::vector<ValueId>{product};
        });
    EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    return c;
  }
};

// p = x [rows, 16] · w1 [16, 64] read by p · w2 [64, rows] and carried by a loop of `iterations`
// over `weights` times w3 [64, 64] (body c · it), which works on p in place, beside
// w5 [rows, rows] · x. Outputs: p · w2, the loop's result and w5 · x. F16 products pinned.
Compilation loop_over_a_product_read_before(uint16_t tiles, uint32_t rows, uint32_t iterations,
                                            uint32_t weights) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, 16});
  const ValueId p = *c.graph.gemm(x, *c.graph.parameter("w1", {16, 64}));
  const ValueId read_before = *c.graph.gemm(p, *c.graph.parameter("w2", {64, rows}));
  const ValueId w3 = *c.graph.parameter("w3", {64, 64});
  const auto results = c.graph.repeat(
      iterations, {p}, {}, {*c.graph.value_sequence("w", std::vector<ValueId>(weights, w3))},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  const ValueId beside = *c.graph.gemm(*c.graph.parameter("w5", {rows, rows}), x);
  EXPECT_TRUE(results.has_value() &&
              c.graph.set_outputs({read_before, results->at(0), beside}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// A loop of 2 over [w, w] (body it · c) from x · w, x [size, size] a host input and w a
// parameter, its result r read by w · r: the loop works on x · w in place. F16 products pinned.
Compilation loop_over_a_product_read_after(uint16_t tiles, uint32_t size) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  const ValueId w = *c.graph.parameter("w", {size, size});
  const auto results = c.graph.repeat(
      2, {*c.graph.gemm(x, w)}, {}, {*c.graph.value_sequence("w", {w, w})},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.iterated.at(0), arguments.carried.at(0))};
      });
  EXPECT_TRUE(results.has_value() &&
              c.graph.set_outputs({results->at(0), *c.graph.gemm(w, results->at(0))}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// p = w0 · w0 (w0 a parameter [size, size]) carried by a loop of 1 over [x] (x a host input
// [size, size]; body it · c, or c · it when `carried_on_the_left`), which works on p in place;
// its result r1 carried by a second loop (body c · it) over [r1], or over [w0, r1, w0] twice
// when `among_weights`. The second loop's result is the output. F16 products pinned.
Compilation loop_over_an_earlier_loops_result(uint16_t tiles, uint32_t size,
                                              bool carried_on_the_left, bool among_weights) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {size, size});
  const ValueId x = *c.graph.host_input("x", {size, size});
  const auto first = c.graph.repeat(
      1, {*c.graph.gemm(w0, w0)}, {}, {*c.graph.value_sequence("x", {x})},
      [carried_on_the_left](RegionBuilder& body,
                            const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        const ValueId carried = arguments.carried.at(0);
        const ValueId iterated = arguments.iterated.at(0);
        return std::vector<ValueId>{carried_on_the_left ? *body.gemm(carried, iterated)
                                                        : *body.gemm(iterated, carried)};
      });
  EXPECT_TRUE(first.has_value());
  const ValueId r1 = first->at(0);
  const std::vector<ValueId> sequence =
      among_weights ? std::vector<ValueId>{w0, r1, w0} : std::vector<ValueId>{r1};
  const auto second = c.graph.repeat(
      among_weights ? 2 : 1, {r1}, {}, {*c.graph.value_sequence("r", sequence)},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(second.has_value() && c.graph.set_outputs(*second).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
  return c;
}

// Each once placed beyond its estimate or failed placement (IteratedStride): a loop's input
// shares storage with its body argument (an invariant always, a carried value where the loop
// works on it in place, its result then too), and placement sizes that storage by the needs
// of every value in it, but the planner counted the input, or the result, by its own needs only:
// an invariant by less than the element of its own a left factor takes in the body; a result by
// less than the element of its own of the product it was carried from, or a block another loop
// iterates by a stride too short for it. From a random sweep of loops over products and
// invariants.
TEST(AcceptedPlans, LoopInputsShareTheStorageOfTheirArguments) {
  using V = InvariantTimesCarried;
  const InvariantBody twice = InvariantBody::VNamedTwice;
  const InvariantBody iterated = InvariantBody::ThenTimesIterated;
  const Case cases[] = {
      {"v · c of [16, 16] host inputs on 1 tile", V{}},
      {"v · c of [96, 64] with a [96, 96] invariant on 1 tile", V{1, 96, 64, 96}},
      {"v · c of [8, 48] with a parameter invariant, a loop of 2 on 12 tiles",
       V{12, 8, 48, 8, 2, true}},
      {"v · (v · c) of [32, 32] with v passed twice on 1 tile", V{1, 32, 32, 32, 1, false, twice}},
      {"(v · c) · it of [96, 64] with a [96, 96] invariant on 12 tiles",
       V{12, 96, 64, 96, 1, false, iterated}},
      {"(v · c) · it of [64, 64] with a parameter invariant, a loop of 2 on 4 tiles",
       V{4, 64, 64, 64, 2, true, iterated}},
      {"a product of [100, 16] read before a loop that carries it, on 8 tiles",
       [] { return loop_over_a_product_read_before(8, 100, 1, 1); }},
      {"a product of [48, 16] read before a loop of 3 that carries it, on 4 tiles",
       [] { return loop_over_a_product_read_before(4, 48, 3, 4); }},
      {"a product of [48, 16] read before a loop of 3 that carries it, on 2 tiles",
       [] { return loop_over_a_product_read_before(2, 48, 3, 4); }},
      {"a loop's result of [100, 100] carried from a product, read after it on 2 tiles",
       [] { return loop_over_a_product_read_after(2, 100); }},
      {"a loop over [r1] carrying r1 of [32, 32] on 2 tiles",
       [] { return loop_over_an_earlier_loops_result(2, 32, false, false); }},
      {"a loop over [r1] carrying r1 of [32, 32] on 13 tiles",
       [] { return loop_over_an_earlier_loops_result(13, 32, false, false); }},
      {"a loop over [r1] carrying r1 of [96, 96], r1 of c · it, on 3 tiles",
       [] { return loop_over_an_earlier_loops_result(3, 96, true, false); }},
      {"a loop of 2 over [w0, r1, w0] carrying r1 of [32, 32], r1 of c · it, on 2 tiles",
       [] { return loop_over_an_earlier_loops_result(2, 32, true, true); }},
      {"a loop of 2 over [w0, r1, w0] carrying r1 of [64, 64], r1 of c · it, on 8 tiles",
       [] { return loop_over_an_earlier_loops_result(8, 64, true, true); }},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// What a graph reads beside a loop that only copies its start, x · w1 of [rows, columns]: a value
// nothing reads or one among the outputs, made before or after the loop.
enum class BesideALoop { Nothing, Product, GeluOfAProduct, HeadSplit, GeluOfTheResult };
// What the graph makes of the loop's result.
enum class AfterALoop { Nothing, Gelu, GeluTimesAWeight };

struct ACopyingLoop {
  uint16_t tiles = 1;
  uint32_t rows = 8;
  uint32_t columns = 3;
  BesideALoop beside = BesideALoop::Nothing;
  AfterALoop after = AfterALoop::Nothing;
  bool beside_first = false;
  bool beside_among_outputs = false;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId x = *c.graph.host_input("x", {rows, 24});
    const ValueId w1 = *c.graph.parameter("w1", {24, columns});
    const ValueId start = *c.graph.gemm(x, w1);
    std::optional<ValueId> other;
    if (beside_first)
      other = beside_value(c.graph, start);
    const ValueSequenceId sequence =
        *c.graph.value_sequence("s", {*c.graph.parameter("w2", {15, 1})});
    const auto results = c.graph.repeat(
        1, {start}, {}, {sequence},
        [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{arguments.carried.at(0)};
        });
    EXPECT_TRUE(results.has_value());
    ValueId result = results->at(0);
    if (!beside_first)
      other = beside_value(c.graph, result);
    if (after != AfterALoop::Nothing)
      result = *c.graph.gelu(result);
    if (after == AfterALoop::GeluTimesAWeight)
      result = *c.graph.gemm(result, *c.graph.parameter("w6", {columns, 8}));
    std::vector<ValueId> outputs = {result};
    if (beside_among_outputs && other.has_value())
      outputs.push_back(*other);
    EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(
        PlannerSearchDomain().with_active_tile_counts({tiles}));
    return c;
  }

 private:
  std::optional<ValueId> beside_value(ComputeGraph& graph, ValueId loop_result) const {
    const auto product = [&graph] {
      return *graph.gemm(*graph.parameter("w3", {15, 1}), *graph.parameter("w5", {1, 15}));
    };
    switch (beside) {
      case BesideALoop::Nothing:
        return std::nullopt;
      case BesideALoop::Product:
        return product();
      case BesideALoop::GeluOfAProduct:
        return *graph.gelu(product());
      case BesideALoop::HeadSplit:
        return *graph.split_heads(*graph.host_input("h", {1, 4, 16}), 2);
      case BesideALoop::GeluOfTheResult:
        return *graph.gelu(loop_result);
    }
    return std::nullopt;
  }
};

// Each once placed beyond its estimate. A loop that only copies works in place of its start, a
// product's result that needs a memory element of its own, and its result keeps that storage;
// the account counted the result after the loop at its own, smaller size, which a later peak (a
// value read by nothing beside the loop, a GELU of the result) showed. From scans of values read
// by nothing beside loops and without, on 1 to 4 tiles.
TEST(AcceptedPlans, AValueReadByNothingBesideALoopThatOnlyCopies) {
  using Beside = BesideALoop;
  using After = AfterALoop;
  const Case cases[] = {
      {"a product read by nothing after the loop, 1 tile", ACopyingLoop{.beside = Beside::Product}},
      {"the product among the outputs, 1 tile",
       ACopyingLoop{.beside = Beside::Product, .beside_among_outputs = true}},
      {"a product read by nothing before the loop, a GELU of its result, 3 tiles",
       ACopyingLoop{.tiles = 3,
                    .beside = Beside::Product,
                    .after = After::Gelu,
                    .beside_first = true,
                    .beside_among_outputs = true}},
      {"a GELU of a product read by nothing, 3 tiles",
       ACopyingLoop{.tiles = 3, .beside = Beside::GeluOfAProduct}},
      {"a head split read by nothing, a GELU of the result, 2 tiles",
       ACopyingLoop{.tiles = 2, .rows = 16, .columns = 16, .beside = Beside::HeadSplit,
                    .after = After::Gelu}},
      {"a GELU of the result read by nothing, 1 tile",
       ACopyingLoop{.beside = Beside::GeluOfTheResult}},
      {"nothing beside, a GELU of the result, 1 tile", ACopyingLoop{.after = After::Gelu}},
      {"nothing beside, a GELU of the result times a weight, 4 tiles",
       ACopyingLoop{.tiles = 4, .after = After::GeluTimesAWeight}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// A loop from w0 [2 · rows, rows] over a sequence of two [rows, columns] F16 parameters, the
// first fixed in `first`, the second in `second`; the body yields the carried value and does not
// read the sequence, which is still converted into one format.
struct LoopOverTwoFixedFormats {
  uint16_t tiles;
  Layout first;
  Layout second;
  uint32_t rows = 16;
  uint32_t columns = 32;
  // Positions (0: the first, 1: the second) in the sequence, and the loop's count.
  std::vector<int> order = {0, 1};
  uint32_t iterations = 1;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId w0 = *c.graph.parameter("w0", {2 * rows, rows});
    const ValueId fixed[] = {*c.graph.parameter("w1", {rows, columns}),
                             *c.graph.parameter("w2", {rows, columns})};
    std::vector<ValueId> sequence;
    for (const int position : order)
      sequence.push_back(fixed[position]);
    const ValueSequenceId iterated = *c.graph.value_sequence("s", std::move(sequence));
    const auto results = c.graph.repeat(
        iterations, {w0}, {}, {iterated},
        [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{arguments.carried.at(0)};
        });
    EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
    c.config.inputs.insert_or_assign(fixed[0], TensorFormat{Precision::F16, first});
    c.config.inputs.insert_or_assign(fixed[1], TensorFormat{Precision::F16, second});
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    return c;
  }
};

// Linear ownership deals a tensor to the tiles in row segments; the matrix unit's left order
// stores whole micro-panels of 16 F16 columns, so a segment that starts or ends inside one has no
// storage in that order. Each graph below once built and then rearranged its other fixed
// parameter into such segments, which the executor found to have no elements ("expected an
// output view in its shard"); a fixed input so cut is now refused by planning. The same layouts
// over tile counts whose segments are whole rows (4 tiles of [16, 32]) build. From scans of
// loops over fixed inputs in the matrix unit's and block-major orders under linear ownership.
TEST(AcceptedPlans, LinearOwnershipOfAnInputKeepsItsOrdersColumnGroupsWhole) {
  using Loop = LoopOverTwoFixedFormats;
  const auto left = [](uint16_t tiles, uint32_t grain) {
    return Layout::mpu_left(16, 1).with_retained_order_linear_ownership(tiles, grain);
  };
  const auto block_major = [](uint16_t tiles) { return Layout::block_major_matrix(16, tiles); };
  const std::string refusal =
      "graph input ValueId(1) has a fixed layout whose linear ownership cuts a row inside a "
      "group of 16 columns";
  const Case cases[] = {
      {"[16, 32] over 3 tiles in grains of 1 beside a block-major one",
       Loop{3, left(3, 1), block_major(3)}, refusal},
      {"[16, 32] over 5 tiles", Loop{5, left(5, 1), block_major(5)}, refusal},
      {"[16, 32] over 11 tiles", Loop{11, left(11, 1), block_major(11)}, refusal},
      {"[16, 32] over 3 tiles, sequence [w1, w2, w2] and a loop of 2",
       Loop{3, left(3, 1), block_major(3), 16, 32, {0, 1, 1}, 2}, refusal},
      {"[16, 32] over 6 tiles in grains of 4", Loop{6, left(6, 4), block_major(6)}, refusal},
      {"[32, 48] over 7 tiles", Loop{7, left(7, 1), block_major(7), 32, 48}, refusal},
      {"[8, 16] over 9 tiles in grains of 4", Loop{9, left(9, 4), block_major(9), 8, 16}, refusal},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// Attention of x [1, 15, 32 · heads] to parameters w2 (key) and w3 (value) [1, rows, 32 · heads],
// each split into `heads` heads, w3 fixed in the attention's block-major key-value layout (and w2
// too when `key_fixed`); conversions are never streamed, so the value's head split is made whole.
struct AValueFixedInTheKeyValueLayout {
  uint16_t tiles = 1;
  uint32_t rows = 32;
  uint16_t heads = 1;
  uint16_t key_value_parts = 1;
  MemoryClass memory = MemoryClass::Standard;
  bool key_fixed = false;
  bool key_among_outputs = false;
  AttentionStrategy strategy = AttentionStrategy::Automatic;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const uint32_t width = 32u * heads;
    const ValueId x = *c.graph.host_input("x", {1, 15, width});
    const ValueId w2 = *c.graph.parameter("w2", {1, rows, width});
    const ValueId w3 = *c.graph.parameter("w3", {1, rows, width});
    std::vector<ValueId> outputs = {*c.graph.flash_attention(*c.graph.split_heads(x, heads),
                                                             *c.graph.split_heads(w2, heads),
                                                             *c.graph.split_heads(w3, heads))};
    if (key_among_outputs)
      outputs.push_back(w2);
    EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
    Layout key_value = Layout::attention_block_major_key_value(heads, key_value_parts);
    key_value.memory_class = memory;
    c.config.inputs.insert_or_assign(w3, TensorFormat{Precision::F16, key_value});
    if (key_fixed)
      c.config.inputs.insert_or_assign(w2, TensorFormat{Precision::F16, key_value});
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    c.config.search_domain.attention_strategy = strategy;
    c.config.conversion_streaming = ConversionStreamingPolicy::Never;
    return c;
  }
};

// Each once executed with the value's padded rows undefined: the product of the attention's
// weights and the value reads a whole block of 64 (or 128) key rows, and expects zeros past the
// value's rows. A head split of a value already in the key-value layout keeps its order, a
// retile, but a conversion into a view copies logical elements only, and only a retile between
// whole shards copies the padding of its source; the split's padding was never zeroed. A key
// fixed alone is rearranged into the product's order, which writes its padding, and a streamed
// value is gathered into zeroed staging: both held. From the random road test.
TEST(AcceptedPlans, AHeadSplitOfAValueInTheKeyValueLayoutZeroesItsPaddedRows) {
  using Split = AValueFixedInTheKeyValueLayout;
  const Case cases[] = {
      {"[1, 32, 32] interleaved, the key among the outputs, 1 tile",
       Split{.memory = MemoryClass::Interleaved, .key_among_outputs = true}},
      {"the same on 2 tiles",
       Split{.tiles = 2, .memory = MemoryClass::Interleaved, .key_among_outputs = true}},
      {"the same on 50 tiles",
       Split{.tiles = 50, .memory = MemoryClass::Interleaved, .key_among_outputs = true}},
      {"standard memory, the key not an output, 1 tile", Split{}},
      {"the key fixed in the same layout, 1 tile", Split{.key_fixed = true}},
      {"40 rows, flash blocking, 1 tile", Split{.rows = 40, .strategy = AttentionStrategy::Flash}},
      {"100 rows over 2 parts, materialized blocking, 2 tiles",
       Split{.tiles = 2,
             .rows = 100,
             .key_value_parts = 2,
             .strategy = AttentionStrategy::Materialized}},
      {"2 heads, 2 tiles", Split{.tiles = 2, .heads = 2}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// A loop of 2 over [w, x] carrying the F8E4M3 weight w [rows, columns], with x fixed in a
// block-major matrix, on `tiles` tiles: the loop converts x into its block, row by row.
Compilation f8_loop_over_a_block_major_value(uint32_t rows, uint32_t columns, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w = *c.graph.parameter("w", {rows, columns});
  const ValueId x = *c.graph.host_input("x", {rows, columns});
  const ValueSequenceId sequence = *c.graph.value_sequence("s", {w, x});
  const auto loop = c.graph.repeat(
      2, {w}, {}, {sequence},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(c.graph.set_outputs({loop->front()}).has_value());
  c.config.automatic_inputs[w] = Precision::F8E4M3(0);
  c.config.inputs.insert_or_assign(
      x, TensorFormat{Precision::F8E4M3(0), Layout::block_major_matrix(64, 1)});
  return c;
}

// A block-major matrix keeps a row's F8E4M3 elements apart, so converting it into a loop's block
// copies single bytes, which no copy kernel moves: planning refuses it, as it refuses head splits
// of such values, instead of tile assembly.
TEST(AcceptedPlans, AnF8E4M3ValueCopiedOutOfABlockMajorMatrixIsRefusedByPlanning) {
  const std::string refusal =
      "kernel vyx_stack_static_copy_u16 requires an element count divisible by 2, got 1";
  const std::vector<Case> cases = {
      {"[8, 6] on 7 tiles", [] { return f8_loop_over_a_block_major_value(8, 6, 7); }, refusal},
      {"[8, 2] on 1 tile", [] { return f8_loop_over_a_block_major_value(8, 2, 1); }, refusal},
      {"[64, 64] on 2 tiles", [] { return f8_loop_over_a_block_major_value(64, 64, 2); }, refusal},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// A loop of 1 over [w2 [8, 32]] carrying w0 [rows, width], its body (c · w1) · w1 with the
// invariant w1 [width, width], on `tiles` tiles, conversions never streamed.
Compilation a_loop_of_two_products_by_one_invariant(uint32_t rows, uint32_t width,
                                                    uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {rows, width});
  const ValueId w1 = *c.graph.parameter("w1", {width, width});
  const ValueId w2 = *c.graph.parameter("w2", {8, 32});
  const ValueSequenceId sequence = *c.graph.value_sequence("s", {w2});
  const auto result = c.graph.repeat(
      1, {w0}, {w1}, {sequence},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        const ValueId w1 = arguments.invariants.at(0);
        return std::vector<ValueId>{*body.gemm(*body.gemm(arguments.carried.at(0), w1), w1)};
      });
  EXPECT_TRUE(c.graph.set_outputs({result->front()}).has_value());
  automatic_inputs(c);
  c.config.search_domain = PlannerSearchDomain().with_active_tile_counts({tiles});
  c.config.conversion_streaming = ConversionStreamingPolicy::Never;
  return c;
}

// A product whose inner axis is split over tiles shares its 16-column groups among the column
// partitions of its grid in equal rounded-up shares. Each graph below once planned the loop's
// second product on a grid of 9 column partitions for the 32 groups of 509 (or 511) columns,
// shares of 4 groups that leave the ninth partition none, with weights whose shards the
// partitions straddled: tile-level lowering found no weight block for a partition ("operator
// plan is incompatible with its values or block dimensions"). Plan validation now offers a
// parallel plan only where each column partition reads its weights from one shard; an empty
// partition only idles its tiles. From a sweep of the random road test at widths users write.
TEST(AcceptedPlans, AnInnerSplitProductOverMoreColumnPartitionsThanItFillsBuilds) {
  const auto make = [](uint32_t rows, uint32_t width, uint16_t tiles) {
    return [=] { return a_loop_of_two_products_by_one_invariant(rows, width, tiles); };
  };
  const Case cases[] = {
      {"[256, 509] on 54 tiles", make(256, 509, 54)},
      {"[255, 509] on 55 tiles", make(255, 509, 55), {}, true},
      {"[256, 511] on 55 tiles", make(256, 511, 55), {}, true},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// A loop of `iterations` from the host input x [extent, extent] over w0, w1, ... [extent, extent],
// its body yielding the carried value unchanged. The w are parameters, and x is fixed whole on one
// tile; or, with `host_inputs`, the w are host inputs and x is automatic. Each w is fixed in
// row-sharded order under linear ownership in grains of `grain` over `tiles` tiles, in `memory`.
struct ALoopOverRowSegments {
  uint16_t tiles = 1;
  uint32_t extent = 12;
  uint32_t grain = 1;
  MemoryClass memory = MemoryClass::Interleaved;
  Precision precision = Precision::F16;
  uint32_t iterations = 1;
  bool host_inputs = false;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId x = *c.graph.host_input("x", {extent, extent});
    Layout dealt = Layout::row_sharded(1).with_retained_order_linear_ownership(tiles, grain);
    dealt.memory_class = memory;
    std::vector<ValueId> sequence;
    for (uint32_t i = 0; i < iterations; ++i) {
      const std::string name = fmt::format("w{}", i);
      sequence.push_back(host_inputs ? *c.graph.host_input(name, {extent, extent})
                                     : *c.graph.parameter(name, {extent, extent}));
      c.config.inputs.insert_or_assign(sequence.back(), TensorFormat{precision, dealt});
    }
    const ValueSequenceId s = *c.graph.value_sequence("s", std::move(sequence));
    const auto loop = c.graph.repeat(
        iterations, {x}, {}, {s},
        [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{arguments.carried.at(0)};
        });
    EXPECT_TRUE(loop.has_value() && c.graph.set_outputs({loop->front()}).has_value());
    if (!host_inputs)
      c.config.inputs.insert_or_assign(
          x, TensorFormat{precision, Layout::row_sharded(1).with_retained_order_linear_ownership(
                                         1, extent * extent)});
    automatic_inputs(c, precision);
    c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    return c;
  }
};

// A tile's share of a value dealt in grains is several row segments, of different lengths, each a
// shard of its own that a loop's block lays one stride past the last; the account added up the
// segments and padded the sum once, so each of these placed beyond its estimate (tile 0's 64
// interleaved bytes against 60, say). The account now strides every segment as tile lowering does.
TEST(AcceptedPlans, RowSegmentsOfLinearOwnershipAreStridedOneByOne) {
  using Loop = ALoopOverRowSegments;
  const Case cases[] = {
      {"[12, 12] in grains of 6 on 5 tiles", Loop{.tiles = 5, .extent = 12, .grain = 6}},
      {"[16, 16] in grains of 2 on 3 tiles", Loop{.tiles = 3, .extent = 16, .grain = 2}},
      {"[48, 48] in grains of 6 on 10 tiles", Loop{.tiles = 10, .extent = 48, .grain = 6}},
      {"F8E4M3 [12, 12] in grains of 2 on 5 tiles, three host inputs",
       Loop{.tiles = 5,
            .grain = 2,
            .precision = Precision::F8E4M3(0),
            .iterations = 3,
            .host_inputs = true}},
      {"[12, 12] in grains of 3 on 7 tiles, three host inputs in standard memory",
       Loop{.tiles = 7,
            .grain = 3,
            .memory = MemoryClass::Standard,
            .iterations = 3,
            .host_inputs = true}},
      {"F32 [12, 12] in grains of 3 on 7 tiles, three host inputs in standard memory",
       Loop{.tiles = 7,
            .grain = 3,
            .memory = MemoryClass::Standard,
            .precision = Precision::F32,
            .iterations = 3,
            .host_inputs = true}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// w0 = a parameter [size, size]; w0 · w0, the output, or beside w0 as the output; on `tiles`
// with automatic F16 inputs and the tile count pinned; a quarter of a tile's memory.
Compilation a_square_in_a_quarter_of_the_budget(uint16_t tiles, uint32_t size,
                                                bool square_is_output) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {size, size});
  const ValueId square = *c.graph.gemm(w0, w0);
  EXPECT_TRUE(c.graph.set_outputs({square_is_output ? square : w0}).has_value());
  automatic_inputs(c);
  c.config.search_domain = PlannerSearchDomain().with_active_tile_counts({tiles});
  c.config.tile_memory_budget_bytes /= 4;
  return c;
}

// On 8 tiles, F16 products and GELUs, materialized attention, conversions always streamed: x [32,
// 24] in rows over all tiles through a loop of 6 over [w1, w1, w2, w1, w2, w1, w3] with
// invariant w5 (fixed block-major), body (c · it) · inv; then a loop of 1 carrying the result,
// gelu(w3) and w3 over that sequence twice, yielding c0, c1 · c1 and it1 · (c2 · it0).
Compilation two_loops_over_one_sequence_on_8_tiles() {
  Compilation c{ComputeGraph{}, PipelineConfig(8)};
  const ValueId x = *c.graph.host_input("x0", {32, 24});
  const ValueId w1 = *c.graph.parameter("w1", {24, 24});
  const ValueId w2 = *c.graph.parameter("w2", {24, 24});
  const ValueId w3 = *c.graph.parameter("w3", {24, 24});
  const ValueSequenceId s = *c.graph.value_sequence("s4", {w1, w1, w2, w1, w2, w1, w3});
  const ValueId w5 = *c.graph.parameter("w5", {24, 24});
  const auto first = c.graph.repeat(
      6, {x}, {w5}, {s},
      [](RegionBuilder& body, const RepeatArguments& a) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{
            *body.gemm(*body.gemm(a.carried.at(0), a.iterated.at(0)), a.invariants.at(0))};
      });
  EXPECT_TRUE(first.has_value());
  const ValueId g = *c.graph.gelu(w3);
  const auto second = c.graph.repeat(
      1, {first->at(0), g, w3}, {}, {s, s},
      [](RegionBuilder& body, const RepeatArguments& a) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{
            a.carried.at(0), *body.gemm(a.carried.at(1), a.carried.at(1)),
            *body.gemm(a.iterated.at(1), *body.gemm(a.carried.at(2), a.iterated.at(0)))};
      });
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(c.graph.set_outputs({w2, w5, second->at(0), second->at(1)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, Layout::row_sharded(8)});
  c.config.inputs.insert_or_assign(w5,
                                   TensorFormat{Precision::F16, Layout::block_major_matrix(64, 1)});
  automatic_inputs(c);
  PlannerSearchDomain domain = f16_domain(8);
  domain.attention_strategy = AttentionStrategy::Materialized;
  c.config.search_domain = std::move(domain);
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// On 10 tiles, tile counts derived, weights in standard memory, conversions never streamed, every
// input automatic F32 but x2, fixed F32 block-major in interleaved memory: six loops of 2 to 8
// iterations over [100, 100] values, one of them over [32, 1] values and one over [15, 16] ones.
Compilation six_loops_on_10_tiles() {
  using Body = std::function<std::vector<ValueId>(RegionBuilder&, const RepeatArguments&)>;
  Compilation c{ComputeGraph{}, PipelineConfig(10)};
  ComputeGraph& graph = c.graph;
  const auto repeat = [&graph](uint32_t count, std::vector<ValueId> carried,
                               std::vector<ValueId> invariants, ValueSequenceId sequence,
                               Body body) {
    auto results = graph.repeat(
        count, std::move(carried), std::move(invariants), {sequence},
        [body](RegionBuilder& b, const RepeatArguments& a) -> ComputeGraph::RepeatResult {
          return body(b, a);
        });
    EXPECT_TRUE(results.has_value());
    return results.value_or(std::vector<ValueId>{});
  };
  const auto square = [&graph](std::string_view name) {
    return *graph.parameter(std::string(name), {100, 100});
  };
  const ValueId w0 = square("w0");
  const ValueId v1 = *graph.gemm(w0, w0);
  const ValueId w1 = square("w1");
  const ValueId x2 = *graph.host_input("x2", {100, 100});
  const ValueSequenceId s3 = *graph.value_sequence("s3", {w1, x2});
  const ValueId v8 = repeat(2, {w0}, {}, s3, [](RegionBuilder& b, const RepeatArguments& a) {
                       return std::vector<ValueId>{
                           *b.gemm(*b.gemm(a.carried.at(0), a.iterated.at(0)), a.iterated.at(0))};
                     }).at(0);
  const ValueId w4 = square("w4");
  const ValueId x5 = *graph.host_input("x5", {100, 100});
  const ValueSequenceId s6 = *graph.value_sequence("s6", {w4, w4, x5});
  const ValueId v14 = repeat(3, {w0}, {}, s6, [](RegionBuilder& b, const RepeatArguments& a) {
                        return std::vector<ValueId>{*b.gemm(a.carried.at(0), a.iterated.at(0))};
                      }).at(0);
  const ValueId v20 = repeat(3, {v14}, {w1}, s6, [](RegionBuilder& b, const RepeatArguments& a) {
                        return std::vector<ValueId>{*b.gemm(
                            a.iterated.at(0), *b.gemm(a.carried.at(0), a.invariants.at(0)))};
                      }).at(0);
  const ValueId x7 = *graph.host_input("x7", {32, 1});
  std::vector<ValueId> columns;
  for (const char* name : {"w8", "w9", "w10", "w11"})
    columns.push_back(*graph.parameter(name, {32, 1}));
  const ValueSequenceId s12 = *graph.value_sequence(
      "s12",
      {x7, columns[0], columns[0], columns[1], columns[0], columns[2], columns[3], columns[3]});
  const ValueId v28 = repeat(8, {x5}, {}, s12, [](RegionBuilder&, const RepeatArguments& a) {
                        return std::vector<ValueId>{a.carried.at(0)};
                      }).at(0);
  const ValueId w13 = *graph.parameter("w13", {15, 16});
  const ValueId x14 = *graph.host_input("x14", {15, 16});
  const ValueSequenceId s15 = *graph.value_sequence("s15", {w13, x14, w13});
  const ValueId v35 = repeat(3, {v28}, {v8}, s15, [](RegionBuilder& b, const RepeatArguments& a) {
                        return std::vector<ValueId>{*b.gemm(a.invariants.at(0), a.carried.at(0))};
                      }).at(0);
  const ValueId w16 = square("w16");
  const ValueSequenceId s17 = *graph.value_sequence("s17", {w16, x5});
  const std::vector<ValueId> last =
      repeat(2, {v35, v1}, {x2}, s17, [](RegionBuilder& b, const RepeatArguments& a) {
        return std::vector<ValueId>{*b.gemm(a.carried.at(0), a.invariants.at(0)),
                                    *b.gemm(a.carried.at(1), a.iterated.at(0))};
      });
  EXPECT_TRUE(graph.set_outputs({w0, v1, w4, v20, last.at(1)}).has_value());
  Layout blocks = Layout::block_major_matrix_storage(GemmOrientation::Swapped, 16, 16, 1, 9, 1,
                                                     MemoryClass::Standard);
  blocks.memory_class = MemoryClass::Interleaved;
  c.config.inputs.insert_or_assign(x2, TensorFormat{Precision::F32, std::move(blocks)});
  automatic_inputs(c, Precision::F32);
  c.config.search_domain =
      PlannerSearchDomain().with_weight_memory_classes({MemoryClass::Standard});
  c.config.conversion_streaming = ConversionStreamingPolicy::Never;
  return c;
}

// The search prices a branch before its finalist is built, and building adds to it (the exchange
// code of its products' schedules, the storage of its loops); when the search's best then ends
// over the budget, the search runs again with room reserved. It reserved only the bytes the best
// lacked, fewer than the room the best had left, so it found the same branch again, which was
// dropped again, and planning refused each graph below with "selected schedule is invalid". Each
// now builds or is refused for its memory. From random sweeps of tight budgets. (The squares were
// refused for their memory while a schedule's exchange code counted a transfer per copied run;
// they build since it counts the transfers the exchange sends.)
TEST(AcceptedPlans, TightBudgetsBuildOrAreRefusedForTheirMemory) {
  RoadOptions checked_on_13;
  checked_on_13.validate_exchange_placement = true;
  checked_on_13.executing_tiles = 13;
  RoadOptions checked;
  checked.validate_exchange_placement = true;
  const struct {
    Case road;
    RoadOptions options;
  } cases[] = {
      {{"w0 [128, 128] squared on 15 tiles, a quarter of the budget",
        [] { return a_square_in_a_quarter_of_the_budget(15, 128, true); }},
       {}},
      {{"w0 [96, 96] squared beside w0, the output, on 11 tiles, a quarter of the budget, "
        "conversions always streamed",
        [] {
          Compilation c = a_square_in_a_quarter_of_the_budget(11, 96, false);
          c.config.conversion_streaming = ConversionStreamingPolicy::Always;
          return c;
        }},
       checked_on_13},
      {{"two loops over one sequence of [24, 24] weights on 8 tiles",
        two_loops_over_one_sequence_on_8_tiles},
       checked},
      {{"six loops over [100, 100] values on 10 tiles", six_loops_on_10_tiles,
        "no plan's exchange code fits"},
       {}},
  };
  for (const auto& c : cases)
    expect_built_or_refused_by_planning(c.road, c.options);
}

// x `left` [..., 128] · w [128, `columns`], w an output too, beside three loops of products
// by [128, 128] weights on `tiles` tiles: the first carries x over [a, a, b], the second (whose
// result nothing reads) and the third carry its result over [c, b] and `last_weights` more,
// F16 products, conversions never streamed.
struct AProductBesideThreeLoops {
  std::vector<uint32_t> left;
  uint32_t columns = 0;
  uint16_t tiles = 1;
  uint32_t last_weights = 1;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId x = *c.graph.host_input("x", left);
    const ValueId w = *c.graph.parameter("w", {128, columns});
    const ValueId product = *c.graph.gemm(x, w);
    const auto weights = [&c](std::string_view prefix, uint32_t count) {
      std::vector<ValueId> made;
      for (uint32_t i = 0; i < count; ++i)
        made.push_back(*c.graph.parameter(fmt::format("{}{}", prefix, i), {128, 128}));
      return made;
    };
    const auto loop = [&c](ValueId start, std::vector<ValueId> sequence) {
      const auto count = static_cast<uint32_t>(sequence.size());
      const ValueSequenceId iterated = *c.graph.value_sequence("s", std::move(sequence));
      return c.graph
          .repeat(count, {start}, {}, {iterated},
                  [](RegionBuilder& body, const RepeatArguments& arguments)
                      -> ComputeGraph::RepeatResult {
                    return std::vector<ValueId>{
                        *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
                  })
          ->front();
    };
    const std::vector<ValueId> first = weights("a", 2);
    const ValueId carried = loop(x, {first[0], first[0], first[1]});
    (void)loop(carried, {*c.graph.parameter("c", {128, 128}), first[1]});
    const ValueId last = loop(carried, weights("d", last_weights));
    EXPECT_TRUE(c.graph.set_outputs({w, product, last}).has_value());
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(f16_domain(tiles));
    c.config.conversion_streaming = ConversionStreamingPolicy::Never;
    return c;
  }
};

// A parallel product reads each column partition's weight panels out of one shard of its
// weights. Stored once for all tiles, a parameter's weights are cut in blocks as wide as the
// kernel's: the 17 column groups of w [128, 257] in 4 blocks of 80 columns, while the grid of
// 4 column partitions deals them as 5, 4, 4, 4 groups. Each graph below once planned its
// product on such stored weights, and tile-level lowering found no weight shard for a
// partition (columns [144, 208) of 257) ("operator plan is incompatible with its values or
// block dimensions"). Planning now offers a parallel plan only when each of its column
// partitions lies within one weight shard. From a sweep of the random road test, and of its
// graph at other widths and tile counts.
TEST(AcceptedPlans, EveryColumnPartitionOfAProductGridReadsOneWeightShard) {
  using Graph = AProductBesideThreeLoops;
  const Case cases[] = {
      {"[2, 128, 128] · [128, 257] on 14 tiles",
       Graph{.left = {2, 128, 128}, .columns = 257, .tiles = 14}},
      {"[2, 128, 128] · [128, 257] on 14 tiles, the last loop over two weights",
       Graph{.left = {2, 128, 128}, .columns = 257, .tiles = 14, .last_weights = 2}},
      {"[128, 128] · [128, 1000] on 20 tiles",
       Graph{.left = {128, 128}, .columns = 1000, .tiles = 20}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// x [1, rows, width] · wq, wk and wv [width, width], each split into `heads` heads, and their
// attention, beside y [3, 1024, 384] · v2 [384, 509] and, when `loop`, a loop of 2 products of z
// [257, 512] by an invariant [512, 512]: tile count pinned, default precisions.
struct AnAttentionBesideABatchedProduct {
  uint16_t tiles = 97;
  uint16_t heads = 2;
  uint32_t rows = 64;
  uint32_t width = 128;
  bool loop = false;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    const ValueId x = *c.graph.host_input("x", {1, rows, width});
    const auto projected = [&](const char* name) {
      return *c.graph.split_heads(*c.graph.gemm(x, *c.graph.parameter(name, {width, width})),
                                  heads);
    };
    const ValueId q = projected("wq");
    const ValueId k = projected("wk");
    const ValueId v = projected("wv");
    std::vector<ValueId> outputs = {
        *c.graph.flash_attention(q, k, v),
        *c.graph.gemm(*c.graph.host_input("y", {3, 1024, 384}),
                      *c.graph.parameter("v2", {384, 509}))};
    if (loop) {
      const ValueId invariant = *c.graph.parameter("u", {512, 512});
      const auto results = c.graph.repeat(
          2, {*c.graph.host_input("z", {257, 512})}, {invariant}, {},
          [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
            return std::vector<ValueId>{
                *body.gemm(arguments.carried.at(0), arguments.invariants.at(0))};
          });
      EXPECT_TRUE(results.has_value());
      outputs.push_back(results->at(0));
    }
    EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
    automatic_inputs(c);
    c.config = std::move(c.config).with_search_domain(
        PlannerSearchDomain().with_active_tile_counts({tiles}));
    return c;
  }
};

// The product of y runs swapped on a parallel grid and gathers y's panels on each tile into a
// staging shard that holds every batch of its source shard; the estimate counted the panels of
// one batch. Beside the attention, that staging falls at the fullest moment of the interleaved
// memory: tile 0 placed 139,264 bytes against 131,072 estimated, and 167,424 against 159,232
// with 8 heads and the loop. Lowering and the estimate now take the staging from one rule. The
// product executes 600 million multiply-adds: under the sanitizers, the lowering test of the
// staging (ParallelGemmLowering) covers the rule.
TEST(AcceptedPlans, APanelStagingHoldsEveryBatchWithinTheEstimate) {
  using Graph = AnAttentionBesideABatchedProduct;
  const Case cases[] = {
      {"2 heads of [1, 64, 128] on 97 tiles", Graph{}, {}, true},
      {"8 heads of [1, 192, 512] and a loop on 97 tiles",
       Graph{.heads = 8, .rows = 192, .width = 512, .loop = true}, {}, true},
  };
  for (const Case& c : cases) {
    if (!(kSanitized && c.long_under_sanitizers))
      expect_built_or_refused_by_planning(c);
  }
}

// One operation on `tiles` tiles, the tile count pinned, default precisions, every input
// automatic F16 unless the case configures it otherwise.
struct OneOperation {
  uint16_t tiles = 64;
  // Adds the operation over the graph's inputs and returns its result.
  std::function<ValueId(Compilation&)> operation;
  // Changes the configuration before planning (fixed inputs, precisions, budget).
  std::function<void(Compilation&)> configure = [](Compilation&) {};

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
    c.config = std::move(c.config).with_search_domain(
        PlannerSearchDomain().with_active_tile_counts({tiles}));
    const ValueId result = operation(c);
    EXPECT_TRUE(c.graph.set_outputs({result}).has_value());
    automatic_inputs(c);
    configure(c);
    return c;
  }
};

// x [`rows`, `columns`] · w [`columns`, `columns`].
std::function<ValueId(Compilation&)> a_product(uint32_t rows, uint32_t columns) {
  return [=](Compilation& c) {
    return *c.graph.gemm(*c.graph.host_input("x", {rows, columns}),
                         *c.graph.parameter("w", {columns, columns}));
  };
}

// Fixes input 0 in `precision`, in rows over the tiles.
void input_0_fixed(Compilation& c, Precision precision) {
  const ValueId x = c.graph.inputs().front().value;
  c.config.automatic_inputs.erase(x);
  c.config = std::move(c.config).with_input(
      x, TensorFormat{precision, Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(2),
                                                                         c.config.tile_count))});
}

// What planning says of an operation with no candidate within memory, its figures following.
constexpr const char* kNoCandidateInMemoryFigures =
    "has no candidate within tile SRAM (smallest rejected peak: standard ";

// An operation whose candidates were dropped, some because they need more memory than a tile
// has and the rest because they call a kernel the device lacks (a cast between F16 and F32), is
// refused for its memory, with the figures of the least of them: with the memory it would plan,
// while the kernels are missing whatever the user does. Planning named the first missing kernel
// instead, which sent the user after precisions; and where every candidate was dropped for memory
// before any was priced (products pinned to F16, a GELU of F16, an attention), it said "no legal
// format candidate". A head split's layouts are priced, so it was refused for its memory already.
// Where no candidate was dropped for memory, the kernel refusal stays. Planning alone decides
// each, in milliseconds at [8192, 8192].
TEST(AcceptedPlans, ARefusalNamesMemoryWhenMemoryIsTheReason) {
  const std::string memory = kNoCandidateInMemoryFigures;
  const Case cases[] = {
      {"x [8192, 8192] · w [8192, 8192] on 64 tiles",
       OneOperation{.operation = a_product(8192, 8192)}, "operation OperationId(0) " + memory},
      {"the same, products pinned to F16 (no F32 candidate)",
       OneOperation{.operation = a_product(8192, 8192),
                    .configure =
                        [](Compilation& c) {
                          c.config.search_domain = c.config.search_domain.with_operator_precisions(
                              OperatorClass::Gemm, {Precision::F16});
                        }},
       "operation OperationId(0) " + memory},
      {"the same, x fixed F32 in rows and w F32 (an F16 product needs casts from F32)",
       OneOperation{.operation = a_product(8192, 8192),
                    .configure =
                        [](Compilation& c) {
                          input_0_fixed(c, Precision::F32);
                          c.config.automatic_inputs[c.graph.inputs().back().value] = Precision::F32;
                        }},
       "operation OperationId(0) " + memory},
      {"x [256, 256] · w [256, 256] on 4 tiles, a 64th of the budget",
       OneOperation{.tiles = 4,
                    .operation = a_product(256, 256),
                    .configure = [](Compilation& c) { c.config.tile_memory_budget_bytes /= 64; }},
       "operation OperationId(0) " + memory},
      {"gelu(x [8192, 8192]) on 64 tiles",
       OneOperation{.operation =
                        [](Compilation& c) {
                          return *c.graph.gelu(*c.graph.host_input("x", {8192, 8192}));
                        }},
       "operation OperationId(0) " + memory},
      {"a loop of 2 carrying x [8192, 8192] through products by w0, w1 [8192, 8192]",
       OneOperation{.operation =
                        [](Compilation& c) {
                          const ValueId x = *c.graph.host_input("x", {8192, 8192});
                          const ValueSequenceId weights = *c.graph.value_sequence(
                              "w", {*c.graph.parameter("w0", {8192, 8192}),
                                    *c.graph.parameter("w1", {8192, 8192})});
                          return c.graph
                              .repeat(2, {x}, {}, {weights},
                                      [](RegionBuilder& body, const RepeatArguments& arguments)
                                          -> ComputeGraph::RepeatResult {
                                        return std::vector<ValueId>{*body.gemm(
                                            arguments.carried.at(0), arguments.iterated.at(0))};
                                      })
                              ->front();
                        }},
       memory},
      {"split_heads(x [1, 8192, 8192], 2) on 64 tiles",
       OneOperation{.operation =
                        [](Compilation& c) {
                          return *c.graph.split_heads(*c.graph.host_input("x", {1, 8192, 8192}), 2);
                        }},
       "operation OperationId(0) " + memory},
      {"attention of q, k, v [2, 8192, 1024] on 256 tiles",
       OneOperation{.tiles = 256,
                    .operation =
                        [](Compilation& c) {
                          return *c.graph.flash_attention(
                              *c.graph.host_input("q", {2, 8192, 1024}),
                              *c.graph.host_input("k", {2, 8192, 1024}),
                              *c.graph.host_input("v", {2, 8192, 1024}));
                        }},
       "operation OperationId(0) " + memory},
      // No candidate dropped for memory: the kernel refusals stay.
      {"x [8192, 8192] + y [8192, 8192] on 64 tiles (no device addition at any size)",
       OneOperation{.operation =
                        [](Compilation& c) {
                          return *c.graph.add(*c.graph.host_input("x", {8192, 8192}),
                                              *c.graph.host_input("y", {8192, 8192}));
                        }},
       "operation OperationId(0) has no plan whose kernels the device has: kernel Add has no "
       "device implementation"},
      {"gelu(x [1, 3]) on 1 tile",
       OneOperation{.tiles = 1,
                    .operation =
                        [](Compilation& c) {
                          return *c.graph.gelu(*c.graph.host_input("x", {1, 3}));
                        }},
       "operation OperationId(0) has no plan whose kernels the device has: kernel "
       "vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 3"},
      {"x [64, 64] fixed F32 · w [64, 64] on 4 tiles, products pinned to F16",
       OneOperation{.tiles = 4,
                    .operation = a_product(64, 64),
                    .configure =
                        [](Compilation& c) {
                          input_0_fixed(c, Precision::F32);
                          c.config.search_domain = c.config.search_domain.with_operator_precisions(
                              OperatorClass::Gemm, {Precision::F16});
                        }},
       "operation OperationId(0) has no plan whose kernels the device has: kernel Cast { from: "
       "F32, to: F16 } has no device implementation"},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// On 1 tile, F16 products pinned: a = a loop of `iterations` from x [1, 8] (a host input) over
// [h, h, ...] (h a parameter [8, 8]), body c · it; c = a loop of 1 from h over [h], body c · it;
// outputs a and c, the loop carrying h built `carrying_h_first` or last, weights in standard
// memory only when `standard_weights`.
Compilation a_loop_over_a_weight_another_loop_carries(uint32_t iterations, bool carrying_h_first,
                                                      bool standard_weights = false) {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId h = *c.graph.parameter("h", {8, 8});
  const ValueId x = *c.graph.host_input("x", {1, 8});
  const auto over_h = [&] {
    return loop(c.graph, iterations, {x}, {},
                *c.graph.value_sequence("s0", std::vector<ValueId>(iterations, h)),
                {carried_times_iterated})
        .at(0);
  };
  const auto carrying_h = [&] {
    return loop(c.graph, 1, {h}, {}, *c.graph.value_sequence("s1", {h}), {carried_times_iterated})
        .at(0);
  };
  ValueId a;
  ValueId carried;
  if (carrying_h_first) {
    carried = carrying_h();
    a = over_h();
  } else {
    a = over_h();
    carried = carrying_h();
  }
  EXPECT_TRUE(c.graph.set_outputs({a, carried}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(1));
  if (standard_weights)
    c.config.search_domain =
        std::move(c.config.search_domain).with_weight_memory_classes({MemoryClass::Standard});
  return c;
}

// On 3 tiles, F16 products pinned, [8, 8] each but x [15, 8]; w0 a parameter, h1, h2 and x host
// inputs; s0 = [w0, h2, h2, h1, h2, h2]: A = a loop of 6 from x and h1 over s0, bodies c · it and
// it · c; B = a loop of 6 from h2 over s0, body it · c; C = a loop of 6 from B and B over s0 with
// invariant h2, bodies c · it and c · inv; outputs A's second result, both of C's and x · w0.
Compilation three_loops_over_a_block_of_carried_values() {
  Compilation c{ComputeGraph{}, PipelineConfig(3)};
  const ValueId w0 = *c.graph.parameter("w0", {8, 8});
  const ValueId h1 = *c.graph.host_input("h1", {8, 8});
  const ValueId h2 = *c.graph.host_input("h2", {8, 8});
  const ValueId x = *c.graph.host_input("x", {15, 8});
  const ValueSequenceId s0 = *c.graph.value_sequence("s0", {w0, h2, h2, h1, h2, h2});
  const std::vector<ValueId> a =
      loop(c.graph, 6, {x, h1}, {}, s0, {carried_times_iterated, iterated_times_carried});
  const ValueId b = loop(c.graph, 6, {h2}, {}, s0, {iterated_times_carried}).at(0);
  const std::vector<ValueId> last =
      loop(c.graph, 6, {b, b}, {h2}, s0, {carried_times_iterated, carried_times_invariant});
  EXPECT_TRUE(
      c.graph.set_outputs({a.at(1), last.at(0), last.at(1), *c.graph.gemm(x, w0)}).has_value());
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(f16_domain(3));
  return c;
}

// A loop that copies its start (a parameter, or a start it also iterates) gave that start the
// needs of its carried storage all the same (an element of its own, for the product it yields),
// and where another loop's block held the start, the finished plan gave every input of the block
// those needs: the finalist took more interleaved memory than the search had counted (397,312
// bytes against 167,936 for the first graph, past the 12 whole interleaved elements) and was
// dropped ("selected schedule is invalid"), and no plan was left. A loop's storage now holds its
// start only when it updates the start in place, and the search settles every loop's storage and
// blocks as the finished plan does each time it plans a loop. From the loops in the other order
// (which built before too), 24 iterations and weights in standard memory; and from random sweeps.
TEST(AcceptedPlans, ABlockHoldsWhatAnotherLoopsCarriedStorageNeeds) {
  const Case cases[] = {
      {"a loop of 9 over [h] * 9 before a loop carrying h on 1 tile",
       [] { return a_loop_over_a_weight_another_loop_carries(9, false); }},
      {"a loop of 9 over [h] * 9 after a loop carrying h on 1 tile",
       [] { return a_loop_over_a_weight_another_loop_carries(9, true); }},
      {"a loop of 24 over [h] * 24 before a loop carrying h on 1 tile",
       [] { return a_loop_over_a_weight_another_loop_carries(24, false); }},
      {"a loop of 23 over [h] * 23 before a loop carrying h on 1 tile, weights in standard memory",
       [] { return a_loop_over_a_weight_another_loop_carries(23, false, true); }},
      {"three loops over a block of carried values on 3 tiles",
       three_loops_over_a_block_of_carried_values},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// On 2 tiles, F16 products, weights in interleaved memory, a reservation of 64 KB, conversions
// never streamed: a host input x0 [16, 64, 64] times a parameter [64, 64] (a chain of six when
// `whole`), w9 · w9 for a parameter w9 [3, 3] (no output), when `whole` also x7 [64, 64] · x8
// [64, 509] and an input x10 nothing reads, and the attention of w11 [1, 15, 128] split into 2
// heads, as query and key, to w12 [1, 15, 32] split into 2 heads, w12 fixed in rows over both
// tiles in interleaved memory.
struct AnAttentionReadingItsKeysInPlace {
  bool whole = false;

  Compilation operator()() const {
    Compilation c{ComputeGraph{}, PipelineConfig(2)};
    ValueId product = *c.graph.host_input("x0", {16, 64, 64});
    for (int k = 1; k <= (whole ? 6 : 1); ++k)
      product = *c.graph.gemm(product, *c.graph.parameter(fmt::format("w{}", k), {64, 64}));
    std::vector<ValueId> outputs;
    if (whole)
      outputs.push_back(*c.graph.gemm(*c.graph.host_input("x7", {64, 64}),
                                      *c.graph.host_input("x8", {64, 509})));
    const ValueId w9 = *c.graph.parameter("w9", {3, 3});
    (void)*c.graph.gemm(w9, w9);
    if (whole)
      (void)*c.graph.host_input("x10", {1, 15, 128});
    const ValueId heads = *c.graph.split_heads(*c.graph.parameter("w11", {1, 15, 128}), 2);
    const ValueId w12 = *c.graph.parameter("w12", {1, 15, 32});
    outputs.insert(outputs.begin(),
                   {*c.graph.flash_attention(heads, heads, *c.graph.split_heads(w12, 2)), product});
    EXPECT_TRUE(c.graph.set_outputs(outputs).has_value());
    Layout rows = Layout::row_sharded(2);
    rows.memory_class = MemoryClass::Interleaved;
    c.config.inputs.insert_or_assign(w12, TensorFormat{Precision::F16, rows});
    automatic_inputs(c);
    c.config.search_domain = PlannerSearchDomain()
                                 .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                                 .with_operator_precisions(OperatorClass::Gelu, {Precision::F16})
                                 .with_active_tile_counts({2})
                                 .with_weight_memory_classes({MemoryClass::Interleaved});
    c.config.standard_memory_reservation_bytes = 65536;
    c.config.conversion_streaming = ConversionStreamingPolicy::Never;
    return c;
  }
};

// Each key block of the attention lies on its task's tile and is read in place, so nothing
// touches the task's key staging buffer ([64, 64], 8 KB). Placement gave a shard no work touches
// a lifetime at the program's start, where x0's 144 KB is live too, while the estimate counts the
// staging only while the attention runs: tile 0 placed 192,256 standard bytes against 184,320
// estimated (174,080 against 165,888 for the reduced graph). Lowering now leaves a staging buffer
// that no block is read from unmaterialized, so it takes no storage. From the random road test (seed 0x7c000011, graph 182).
TEST(AcceptedPlans, AStagingBufferNothingTouchesTakesNoStorage) {
  using Graph = AnAttentionReadingItsKeysInPlace;
  const Case cases[] = {
      {"x0 · w1 and w9 · w9 beside the attention", Graph{}},
      {"the sweep's graph", Graph{.whole = true}},
  };
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c, RoadOptions{.executing_tiles = 5});
}

// On 9 tiles, weights in interleaved memory, 3 finalists, a reservation of 1 KB, conversions
// always streamed: parameters w0, w1 and w2 [255, 255], w1 fixed F16 in Layout::mpu_output(1);
// the outputs w0 · w0 and gelu(w0 · w1) · w2, and w3 [2, 2, 64] split into 1 head.
Compilation three_products_gathering_blocked_weights() {
  Compilation c{ComputeGraph{}, PipelineConfig(9)};
  const ValueId w0 = *c.graph.parameter("w0", {255, 255});
  const ValueId w1 = *c.graph.parameter("w1", {255, 255});
  const ValueId square = *c.graph.gemm(w0, w0);
  const ValueId chain =
      *c.graph.gemm(*c.graph.gelu(*c.graph.gemm(w0, w1)), *c.graph.parameter("w2", {255, 255}));
  const ValueId heads = *c.graph.split_heads(*c.graph.parameter("w3", {2, 2, 64}), 1);
  EXPECT_TRUE(c.graph.set_outputs({square, chain, heads}).has_value());
  c.config.inputs.insert_or_assign(w1, TensorFormat{Precision::F16, Layout::mpu_output(1)});
  automatic_inputs(c);
  c.config.search_domain = PlannerSearchDomain()
                               .with_active_tile_counts({9})
                               .with_weight_memory_classes({MemoryClass::Interleaved});
  c.config.exchange_schedule_finalists = 3;
  c.config.standard_memory_reservation_bytes = 1024;
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// An output-stationary product gathers each inner block of its weights from the block-major
// shards that hold it, in runs of 512 bytes that lie back to back on both sides, and the
// exchange joins such runs into one transfer per shard. The price of the built schedule counted
// a transfer per run (64 a tile in each phase, against 4 in the search's estimate), so each of
// the three products came out 10,080 bytes of exchange code above what the search had counted:
// every finalist ended 30,240 standard bytes over its searched 183,896 and was dropped, and so
// was every finalist of the searches run again ("selected schedule is invalid"). The search and
// the schedule's price now both count the transfers the exchange sends. From the random road
// test (seed 0x7c10001d, graph 91).
TEST(AcceptedPlans, JoinedRunsOfGatheredWeightsAreOneTransfer) {
  RoadOptions checked;
  checked.validate_exchange_placement = true;
  expect_built_or_refused_by_planning(
      {"three products gathering blocked weights on 9 tiles",
       three_products_gathering_blocked_weights},
      checked);
}

}  // namespace
}  // namespace accepted_plans
}  // namespace vyx::execute
