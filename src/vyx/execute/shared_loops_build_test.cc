// What the planner accepts, the road builds, for values that loops iterate and for data whose
// pieces are not whole units of a copy or an exchange. Each graph below once planned and then
// failed in placement, placed beyond its estimate, or failed in tile lowering or assembly:
// a value in the iterated sequences of two loops, one loop applied to its own result, a weight
// named twice in a sequence carried from a kernel's result, F8E4M3 copies of odd byte counts,
// column shards whose rows are not whole words, and a left factor streamed to a product past
// the conversion of its right factor. Each now builds through the whole road within its
// estimate and executes without a mismatch with every parameter held, or planning refuses it
// with the reason.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/road_test_support.h"

namespace vyx::execute {
namespace shared_loops {
namespace {

using namespace vyx::codegen;

using road_test::automatic_inputs;
using road_test::Compilation;
using road_test::expect_built_or_refused_by_planning;
using Case = road_test::RoadCase;

// The loop `carried · iterated` over `sequence`, once per element, from `start`.
ValueId product_loop(ComputeGraph& graph, ValueId start, ValueSequenceId sequence,
                     uint32_t count) {
  const auto results = graph.repeat(
      count, {start}, {}, {sequence},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
      });
  EXPECT_TRUE(results.has_value());
  return results->at(0);
}

// A loop of `count` that yields its carried argument unchanged.
ValueId identity_loop(ComputeGraph& graph, ValueId start, ValueSequenceId sequence,
                      uint32_t count) {
  const auto results = graph.repeat(
      count, {start}, {}, {sequence},
      [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{arguments.carried.at(0)};
      });
  EXPECT_TRUE(results.has_value());
  return results->at(0);
}

// How two loops of x · w over [64, 64] values name what they iterate.
enum class Sharing {
  OneSequenceTwoStarts,   // s = [w0, w1] iterated from x and from y
  OneLoopTwice,           // r2 = loop over s from r1 = loop over s
  TwoOrders,              // [w0, w1] then [w1, w0]
  OverlappingHostInputs,  // host inputs [a, b] then [b, c]
  OneWeightAlone,         // [w2] and [w2]
  FirstElementsAgain,     // s = [w0, w1, w2] three times, then its first two again
};

Compilation two_loops(Sharing sharing, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  ComputeGraph& g = c.graph;
  const std::vector<uint32_t> shape{64, 64};
  const ValueId x = *g.host_input("x", shape);
  std::vector<ValueId> outputs;
  switch (sharing) {
    case Sharing::OneSequenceTwoStarts: {
      const ValueId y = *g.host_input("y", shape);
      const ValueSequenceId s =
          *g.value_sequence("s", {*g.parameter("w0", shape), *g.parameter("w1", shape)});
      outputs = {product_loop(g, x, s, 2), product_loop(g, y, s, 2)};
      break;
    }
    case Sharing::OneLoopTwice: {
      const ValueSequenceId s =
          *g.value_sequence("s", {*g.parameter("w0", shape), *g.parameter("w1", shape)});
      outputs = {product_loop(g, product_loop(g, x, s, 2), s, 2)};
      break;
    }
    case Sharing::TwoOrders: {
      const ValueId w0 = *g.parameter("w0", shape);
      const ValueId w1 = *g.parameter("w1", shape);
      const ValueId first = product_loop(g, x, *g.value_sequence("s", {w0, w1}), 2);
      outputs = {product_loop(g, first, *g.value_sequence("t", {w1, w0}), 2)};
      break;
    }
    case Sharing::OverlappingHostInputs: {
      const ValueId a = *g.host_input("a", shape);
      const ValueId b = *g.host_input("b", shape);
      const ValueId d = *g.host_input("c", shape);
      const ValueId first = product_loop(g, x, *g.value_sequence("s", {a, b}), 2);
      outputs = {product_loop(g, first, *g.value_sequence("t", {b, d}), 2)};
      break;
    }
    case Sharing::OneWeightAlone: {
      const ValueId w2 = *g.parameter("w2", shape);
      const ValueId first = product_loop(g, x, *g.value_sequence("s", {w2}), 1);
      outputs = {product_loop(g, first, *g.value_sequence("t", {w2}), 1)};
      break;
    }
    case Sharing::FirstElementsAgain: {
      const ValueSequenceId s = *g.value_sequence(
          "s", {*g.parameter("w0", shape), *g.parameter("w1", shape), *g.parameter("w2", shape)});
      outputs = {product_loop(g, product_loop(g, x, s, 3), s, 2)};
      break;
    }
  }
  EXPECT_TRUE(g.set_outputs(outputs).has_value());
  automatic_inputs(c);
  return c;
}

TEST(SharedLoops, ValuesInTheSequencesOfTwoLoopsBuild) {
  const std::pair<const char*, Sharing> sharings[] = {
      {"one sequence from two starts", Sharing::OneSequenceTwoStarts},
      {"one loop applied twice", Sharing::OneLoopTwice},
      {"two orders of two weights", Sharing::TwoOrders},
      {"overlapping host inputs", Sharing::OverlappingHostInputs},
      {"one weight alone in two sequences", Sharing::OneWeightAlone},
      {"the first elements of a sequence again", Sharing::FirstElementsAgain},
  };
  for (const auto& [name, sharing] : sharings) {
    for (const uint16_t tiles : {1, 2, 3, 6}) {
      expect_built_or_refused_by_planning(
          Case{fmt::format("{} on {} tiles", name, tiles),
               [sharing, tiles] { return two_loops(sharing, tiles); }});
    }
  }
}

// Host x0 [8, 8]; w1 [8, 8] fixed in the left-operand layout of a product, iterated by an
// identity loop from x0; the output w1 · w2.
Compilation iterated_left_operand() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId x0 = *c.graph.host_input("x0", {8, 8});
  const ValueId w1 = *c.graph.parameter("w1", {8, 8});
  const ValueId w2 = *c.graph.parameter("w2", {8, 1});
  identity_loop(c.graph, x0, *c.graph.value_sequence("s", {w1}), 1);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(w1, w2)}).has_value());
  c.config.inputs.insert_or_assign(w1, TensorFormat{Precision::F16, Layout::mpu_left(64, 1)});
  automatic_inputs(c);
  return c;
}

// An identity loop of 2 over [w1, w1] carried from gelu(x0 [8, 8]); with `loop_first`, a loop
// over [w1] carried from x0 comes first and the GELU reads its result.
Compilation weight_twice_from_a_kernel_result(bool loop_first) {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  ValueId x0 = *c.graph.host_input("x0", {8, 8});
  const ValueId w1 = *c.graph.parameter("w1", {8, 8});
  if (loop_first)
    x0 = identity_loop(c.graph, x0, *c.graph.value_sequence("r", {w1}), 1);
  const ValueId g = *c.graph.gelu(x0);
  const ValueId result = identity_loop(c.graph, g, *c.graph.value_sequence("s", {w1, w1}), 2);
  EXPECT_TRUE(c.graph.set_outputs({result}).has_value());
  automatic_inputs(c);
  return c;
}

// A loop of 1 from x [size, size] over [w1] whose body yields w1 · carried; outputs its result
// and x · w1.
Compilation iterated_left_operand_read_after_the_loop(uint32_t size, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {size, size});
  const ValueId w1 = *c.graph.parameter("w1", {size, size});
  const auto results = c.graph.repeat(
      1, {x}, {}, {*c.graph.value_sequence("s", {w1})},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        return std::vector<ValueId>{*body.gemm(arguments.iterated.at(0), arguments.carried.at(0))};
      });
  EXPECT_TRUE(results.has_value());
  EXPECT_TRUE(c.graph.set_outputs({results->at(0), *c.graph.gemm(x, w1)}).has_value());
  automatic_inputs(c);
  return c;
}

// A loop of 2 from x [8, 8] over [w3, w3] and [w5, w3] whose body is it · c · it2, w3 fixed in
// the left-operand layout of a product: the second block holds w3 converted to the layout of w5,
// which the body converts again for its second product, into storage that building the plan's
// schedules asks more of than the search saw when it measured the loop.
Compilation sequence_the_body_converts() {
  Compilation c{ComputeGraph{}, PipelineConfig(1)};
  const ValueId w3 = *c.graph.parameter("w3", {8, 8});
  const ValueId w5 = *c.graph.parameter("w5", {8, 8});
  const ValueId x = *c.graph.host_input("x", {8, 8});
  const auto results = c.graph.repeat(
      2, {x}, {}, {*c.graph.value_sequence("s", {w3, w3}), *c.graph.value_sequence("t", {w5, w3})},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
        const ValueId left = *body.gemm(arguments.iterated.at(0), arguments.carried.at(0));
        return std::vector<ValueId>{*body.gemm(left, arguments.iterated.at(1))};
      });
  EXPECT_TRUE(results.has_value() && c.graph.set_outputs(*results).has_value());
  c.config.inputs.insert_or_assign(w3, TensorFormat{Precision::F16, Layout::mpu_left(16, 1)});
  automatic_inputs(c);
  c.config = std::move(c.config).with_search_domain(
      PlannerSearchDomain()
          .with_active_tile_counts({1})
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16}));
  return c;
}

TEST(SharedLoops, IteratedElementsReadElsewherePlaceWithinTheirEstimates) {
  std::vector<Case> cases = {
      {"an iterated weight fixed as a left operand", iterated_left_operand},
      {"a weight twice in a loop carried from a GELU",
       [] { return weight_twice_from_a_kernel_result(false); }},
      {"a weight twice in a loop carried from a GELU after a loop",
       [] { return weight_twice_from_a_kernel_result(true); }},
      {"a sequence the body converts", sequence_the_body_converts},
  };
  for (const uint32_t size : {16, 64}) {
    for (const uint16_t tiles : {1, 2, 4}) {
      cases.push_back({fmt::format("an iterated left operand read after the loop, [{0}, {0}] "
                                   "on {1} tiles",
                                   size, tiles),
                       [size, tiles] {
                         return iterated_left_operand_read_after_the_loop(size, tiles);
                       }});
    }
  }
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// split_heads(w0 [batch, 8, width], heads) of an automatic F8E4M3 parameter.
Compilation f8_head_split(uint32_t batch, uint32_t width, uint32_t heads, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId w0 = *c.graph.parameter("w0", {batch, 8, width});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.split_heads(w0, heads)}).has_value());
  automatic_inputs(c, Precision::F8E4M3(0));
  return c;
}

// An identity loop of 2 carried from x [8, x_width] over [w, w], w [8, w_width], all automatic
// F8E4M3 parameters: the loop copies its start and the second place of w.
Compilation f8_loop(uint32_t x_width, uint32_t w_width, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.parameter("x", {8, x_width});
  const ValueId w = *c.graph.parameter("w", {8, w_width});
  const ValueId result = identity_loop(c.graph, x, *c.graph.value_sequence("s", {w, w}), 2);
  EXPECT_TRUE(c.graph.set_outputs({result}).has_value());
  automatic_inputs(c, Precision::F8E4M3(0));
  return c;
}

// The refusal of an F8E4M3 copy of `elements` 1-byte elements.
std::string odd_copy(uint32_t elements) {
  return fmt::format(
      "has no plan whose kernels the device has: kernel vyx_stack_static_copy_u16 requires an "
      "element count divisible by 2, got {}",
      elements);
}

// F8E4M3 values are copied in whole 16-bit words only: a head split copies each head's rows, a
// loop its start and repeated sequence elements shard by shard. Planning refuses a copy of an
// odd element count, naming the count, and accepts the even ones, which build.
TEST(PartUnits, F8E4M3ValuesOfOddWidthsBuildOrAreRefused) {
  std::vector<Case> cases;
  for (const uint16_t tiles : {1, 2, 3, 4}) {
    for (const uint32_t width : {1, 3, 5, 33}) {
      cases.push_back({fmt::format("head split of width {} on {} tiles", width, tiles),
                       [width, tiles] { return f8_head_split(1, width, 1, tiles); },
                       odd_copy(width)});
    }
    for (const uint32_t width : {2, 34}) {
      cases.push_back({fmt::format("head split of width {} on {} tiles", width, tiles),
                       [width, tiles] { return f8_head_split(1, width, 1, tiles); }});
    }
  }
  for (const uint16_t tiles : {2, 4}) {
    cases.push_back({fmt::format("head split of width 3 with a batch of 2 on {} tiles", tiles),
                     [tiles] { return f8_head_split(2, 3, 1, tiles); }, odd_copy(3)});
    cases.push_back({fmt::format("two heads of width 3 on {} tiles", tiles),
                     [tiles] { return f8_head_split(1, 6, 2, tiles); }, odd_copy(3)});
  }
  cases.push_back({"a loop of [8, 3] values on 2 tiles", [] { return f8_loop(3, 3, 2); }});
  cases.push_back({"a loop of [8, 2] values on 3 tiles", [] { return f8_loop(2, 2, 3); }});
  cases.push_back({"a loop from [8, 3] on 3 tiles, copied in shards of 9",
                   [] { return f8_loop(3, 2, 3); }, odd_copy(9)});
  cases.push_back({"a loop over [8, 3] twice on 3 tiles, copied in shards of 9",
                   [] { return f8_loop(2, 3, 3); }, odd_copy(9)});
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

// Fixes `value` in F16 row-major with its columns over `shards` tiles.
void fix_column_shards(Compilation& c, ValueId value, uint16_t shards) {
  c.config.inputs.insert_or_assign(
      value, TensorFormat{Precision::F16, Layout::row_major(TensorTiling::sharded(
                                              TensorAxis::FromEnd(1), shards))});
}

// x [16, inner] · w [inner, columns], w fixed with its columns over `shards` tiles.
Compilation product_of_column_shards(uint32_t inner, uint32_t columns, uint16_t shards,
                                     uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {16, inner});
  const ValueId w = *c.graph.parameter("w", {inner, columns});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  fix_column_shards(c, w, shards);
  automatic_inputs(c);
  return c;
}

// x [10, inner] · w [inner, 22], x fixed with its columns over `shards` tiles and streamed to
// the product.
Compilation streamed_left_column_shards(uint32_t inner, uint16_t shards, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {10, inner});
  const ValueId w = *c.graph.parameter("w", {inner, 22});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  fix_column_shards(c, x, shards);
  automatic_inputs(c);
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// x [48, 18], fixed in F16 as `x_layout`, · w [18, 16] with its columns over `shards` tiles,
// x streamed to the product: w is converted for the product too, and x's conversion, staged
// between tiles, is gathered at the product's step only when nothing stands between them.
Compilation streamed_left_beside_column_shards(Layout x_layout, uint16_t shards, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {48, 18});
  const ValueId w = *c.graph.parameter("w", {18, 16});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gemm(x, w)}).has_value());
  c.config.inputs.insert_or_assign(x, TensorFormat{Precision::F16, std::move(x_layout)});
  fix_column_shards(c, w, shards);
  automatic_inputs(c);
  c.config.conversion_streaming = ConversionStreamingPolicy::Always;
  return c;
}

// gelu(x [rows, columns]), x fixed with its columns over `shards` tiles.
Compilation gelu_of_column_shards(uint32_t rows, uint32_t columns, uint16_t shards,
                                  uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId x = *c.graph.host_input("x", {rows, columns});
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.gelu(x)}).has_value());
  fix_column_shards(c, x, shards);
  automatic_inputs(c);
  return c;
}

// Attention of q [1, 48, 48] over keys and values of one head each, every input read through a
// head split; the key k [1, 64, 48] is fixed with its columns over `shards` tiles.
Compilation attention_over_column_shards(uint16_t shards, uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  const ValueId q = *c.graph.host_input("q", {1, 48, 48});
  const ValueId k = *c.graph.host_input("k", {1, 64, 48});
  const ValueId v = *c.graph.host_input("v", {1, 64, 48});
  const ValueId attended = *c.graph.flash_attention(
      *c.graph.split_heads(q, 1), *c.graph.split_heads(k, 1), *c.graph.split_heads(v, 1));
  EXPECT_TRUE(c.graph.set_outputs({attended}).has_value());
  fix_column_shards(c, k, shards);
  automatic_inputs(c);
  return c;
}

TEST(PartUnits, ColumnShardsOfPartWordsBuildOrAreRefused) {
  struct Shape {
    uint32_t inner, columns;
    uint16_t shards, tiles;
  };
  const Shape shapes[] = {
      {16, 64, 6, 6}, {16, 64, 6, 8}, {16, 48, 5, 5}, {48, 80, 6, 6},
      {16, 80, 3, 3}, {16, 80, 5, 5},
  };
  std::vector<Case> cases;
  for (const Shape& s : shapes) {
    cases.push_back(
        Case{fmt::format("[{}, {}] over {} column shards on {} tiles", s.inner, s.columns, s.shards,
                         s.tiles),
             [s] { return product_of_column_shards(s.inner, s.columns, s.shards, s.tiles); }});
  }
  // Rows of 10 and 8 bytes gathered for the product; rows of 12 and 10 bytes cut into the
  // GELU's row segments; key rows of 20 and 18 bytes gathered into attention panels.
  cases.push_back({"a left factor [10, 18] over 4 column shards streamed on 8 tiles",
                   [] { return streamed_left_column_shards(18, 4, 8); }});
  cases.push_back({"gelu of [80, 16] over 3 column shards on 6 tiles",
                   [] { return gelu_of_column_shards(80, 16, 3, 6); }});
  cases.push_back({"attention over a key [1, 64, 48] over 5 column shards on 5 tiles",
                   [] { return attention_over_column_shards(5, 5); }});
  // Rows of 36 bytes cut into the product's panels of 16 columns, streamed beside a weight
  // over 2 or 3 column shards that the product converts too.
  struct StreamedLeft {
    const char* shards_of_x;
    Layout x_layout;
    uint16_t shards, tiles;
  };
  const Layout three_column_shards =
      Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 3));
  const StreamedLeft streamed_lefts[] = {
      {"3 row shards", Layout::row_sharded(3), 2, 3},
      {"2 row shards", Layout::row_sharded(2), 2, 2},
      {"3 column shards", three_column_shards, 3, 3},
  };
  for (const StreamedLeft& s : streamed_lefts) {
    cases.push_back(
        Case{fmt::format("x [48, 18] over {} streamed beside {} column shards on {} tiles",
                         s.shards_of_x, s.shards, s.tiles),
             [s] { return streamed_left_beside_column_shards(s.x_layout, s.shards, s.tiles); }});
  }
  for (const Case& c : cases)
    expect_built_or_refused_by_planning(c);
}

}  // namespace
}  // namespace shared_loops
}  // namespace vyx::execute
