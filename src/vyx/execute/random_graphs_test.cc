// The randomized contract of the whole road: whenever the planner accepts a graph, every later
// stage builds it, no tile's placement holds more than the plan's memory estimate, and its tile
// programs execute without a mismatch. The graphs come from the space a user reaches: any tile
// count up to the whole board, every streaming policy, F16 and F32 inputs with the default
// precision domain, tight and loose budgets, repeats over one to five iterated weights (some
// also read elsewhere, carried or named twice), products of a value with itself, chains of four
// to eight products on odd tile counts, odd and tiny extents, empty axes and fixed input formats;
// and, in graphs of their own, two or three attentions beside products, GELUs and repeats (some
// carried from a parameter whose weights are read after them) and beside products of their own
// inputs; and, in graphs of their own again, loops that share what they iterate beside F8E4M3
// values of odd widths and inputs in fixed formats sharded into part words. Every parameter must
// hold its weights at the end, as the next run reads them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/support/sanitizers.h"

namespace vyx::execute {
namespace random_graphs {
namespace {

using namespace vyx::codegen;

// Graphs per seed: 300 across the seeds in the optimised build, a fraction under the sanitizers,
// on the same seeds.
constexpr uint32_t kGraphsPerSeed = kSanitized ? 6 : 75;
constexpr uint64_t kSeeds[] = {0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004};
// Graphs of several attentions: 300 across their own seeds, a fraction under the sanitizers;
// bench/compile's road/attention_sweep covers more of the space.
constexpr uint32_t kSeveralAttentionGraphsPerSeed = kSanitized ? 8 : 75;
constexpr uint64_t kSeveralAttentionSeeds[] = {0xa77e0001, 0xa77e0002, 0xa77e0003, 0xa77e0004};

// Graphs of loops sharing what they iterate: 300 across their own seeds.
constexpr uint32_t kSharedLoopGraphsPerSeed = kSanitized ? 8 : 75;
constexpr uint64_t kSharedLoopSeeds[] = {0x100b0001, 0x100b0002, 0x100b0003, 0x100b0004};

uint32_t draw(Rng& random, std::initializer_list<uint32_t> choices) {
  return *(choices.begin() + random.index(choices.size()));
}

// One random graph with its configuration and a line that says what it is.
struct RandomGraph {
  ComputeGraph graph;
  PipelineConfig config{1};
  std::string description;
  std::vector<ValueId> outputs;
  // Host inputs come fixed with their rows split over the tiles, not placed by the planner.
  bool host_inputs_row_split = false;
  // The graph builder refused the graph (an empty axis, say): nothing to compile.
  bool refused_by_builder = false;
};

// The builder's refusal of a graph the generator drew (an empty axis, say), which ends it.
struct BuilderRefusal {
  std::string error;
};

// A builder result's value; a refusal ends the graph.
template <class T>
T must(Result<T, GraphError> result) {
  if (!result)
    throw BuilderRefusal{debug_text(result.error())};
  return *std::move(result);
}

// A small extent: tiny and odd ones as often as the round ones.
uint32_t extent(Rng& random) { return draw(random, {1, 3, 15, 16, 32, 48, 64, 96, 128}); }

// A host input of `shape`, whose leading axis is now and then empty; the builder may refuse that.
ValueId host_input(Rng& random, RandomGraph& made, const char* name,
                   std::vector<uint32_t> shape) {
  if (random.index(24) == 0) {
    shape.front() = 0;
    made.description += "(an empty axis) ";
  }
  return must(made.graph.host_input(name, shape));
}

// Products, with a GELU between them, on equal layouts.
void product_chain(Rng& random, RandomGraph& made) {
  const uint32_t rows = extent(random);
  uint32_t width = extent(random);
  ValueId value = host_input(random, made, "x", {rows, width});
  std::vector<ValueId> outputs;
  const uint32_t products = random.inclusive<uint32_t>(1, 3);
  made.description += fmt::format("{} products from [{}, {}]", products, rows, width);
  for (uint32_t p = 0; p < products; ++p) {
    const uint32_t next = extent(random);
    value = must(made.graph.gemm(value, must(made.graph.parameter(fmt::format("w{}", p), {width, next}))));
    made.description += fmt::format(", · [{}, {}]", width, next);
    width = next;
    if (random.boolean()) {
      value = must(made.graph.gelu(value));
      made.description += ", gelu";
    }
    if (random.index(4) == 0)
      outputs.push_back(value);
  }
  outputs.push_back(value);
  made.outputs.insert(made.outputs.end(), outputs.begin(), outputs.end());
}

// The product of a value with itself, and now and then that times the value again: x · x and
// (x · x) · x of a square host input or parameter.
void self_products(Rng& random, RandomGraph& made) {
  // Sides up to 96: the table of accepted plans holds the dearer [128, 128] and [160, 160].
  const uint32_t side = draw(random, {15, 16, 32, 48, 64, 96});
  const bool parameter = random.boolean();
  const ValueId x = parameter ? must(made.graph.parameter("x", {side, side}))
                              : host_input(random, made, "x", {side, side});
  ValueId value = must(made.graph.gemm(x, x));
  made.description += fmt::format("x · x of {} [{}, {}]", parameter ? "parameter" : "input",
                                  side, side);
  if (random.boolean()) {
    value = must(made.graph.gemm(value, x));
    made.description += ", times x again";
  }
  made.outputs.push_back(value);
}

// A chain of four to eight products of a batched input with square parameters (the table of
// accepted plans holds a dearer batch of 51).
void long_chain(Rng& random, RandomGraph& made) {
  const uint32_t batch = draw(random, {1, 3, 16});
  const uint32_t rows = draw(random, {15, 64});
  const uint32_t width = draw(random, {32, 64});
  const uint32_t products = random.inclusive<uint32_t>(4, 8);
  made.description += fmt::format("{} chained products of [{}, {}, {}]", products, batch, rows,
                                  width);
  ValueId value = host_input(random, made, "x", {batch, rows, width});
  for (uint32_t p = 0; p < products; ++p)
    value = must(made.graph.gemm(value, must(made.graph.parameter(fmt::format("w{}", p),
                                                                   {width, width}))));
  made.outputs.push_back(value);
}

// Attention over the heads of one [1, sequence, channels] input: projections split into heads
// (on a second draw, straight on host inputs whose rows are split over the tiles), sometimes
// beside a second attention of another head width. Sequences need not fill whole key blocks.
void attention_of(RandomGraph& made, uint32_t sequence, uint32_t heads, uint32_t head_width,
                  bool host_inputs, uint32_t block) {
  const uint32_t channels = heads * head_width;
  made.description += fmt::format("{}attention of {} heads over [1, {}, {}]",
                                  host_inputs ? "host-input " : "", heads, sequence, channels);
  std::vector<ValueId> operands;
  if (host_inputs) {
    for (const char* name : {"q", "k", "v"})
      operands.push_back(
          must(made.graph.host_input(fmt::format("{}{}", name, block), {1, sequence, channels})));
  } else {
    const ValueId x =
        must(made.graph.host_input(fmt::format("x{}", block), {1, sequence, channels}));
    for (const char* name : {"wq", "wk", "wv"}) {
      const ValueId weight =
          must(made.graph.parameter(fmt::format("{}{}", name, block), {channels, channels}));
      operands.push_back(
          must(made.graph.split_heads(must(made.graph.gemm(x, weight)), heads)));
    }
  }
  made.outputs.push_back(
      must(made.graph.flash_attention(operands[0], operands[1], operands[2])));
}

void attention_blocks(Rng& random, RandomGraph& made) {
  const uint32_t sequence = draw(random, {3, 15, 16, 32, 64, 100, 128});
  const bool host_inputs = random.index(3) == 0;
  const uint32_t heads = host_inputs ? 1 : draw(random, {1, 2, 3, 4});
  attention_of(made, sequence, heads, draw(random, {32, 64}), host_inputs, 0);
  if (random.index(3) == 0) {
    made.description += " and ";
    attention_of(made, sequence, 2, 32, false, 1);
  }
  made.host_inputs_row_split = host_inputs;
}

// A repeat that carries a value (a host input or its GELU) through products with an invariant
// parameter and perhaps the iteration's parameter of a sequence of one to five. The value it
// starts from may also be an output; the sequence's first weight may also be read by a GELU
// outside the repeat, or be the value the repeat starts from.
void repeated_products(Rng& random, RandomGraph& made) {
  const uint32_t rows = extent(random);
  const uint32_t width = draw(random, {3, 15, 16, 64, 128, 192});
  const uint32_t count = random.inclusive<uint32_t>(1, 5);
  const bool two_products = random.boolean();
  // The second product takes the iteration's parameter of a sequence, when there is one.
  const bool sequence = two_products && random.boolean();
  const bool activated = random.boolean();
  const bool start_is_output = random.index(3) == 0;
  // How the sequence's first weight is also used: 0 not, 1 read by a GELU, 2 carried.
  const uint32_t shared_weight = sequence ? static_cast<uint32_t>(random.index(3)) : 0;
  const bool start_is_weight = shared_weight == 2 && rows == width;
  made.description += fmt::format(
      "repeat of {} over {}[{}, {}], {} product(s) inside{}{}{}", count,
      activated ? "gelu " : "", rows, width, two_products ? 2 : 1,
      sequence ? ", one with a sequence" : "", start_is_output ? ", its start an output" : "",
      shared_weight == 1 ? ", its first weight also read by a gelu"
                         : (start_is_weight ? ", starting from its first weight" : ""));
  ValueId start = host_input(random, made, "x", {rows, width});
  if (activated)
    start = must(made.graph.gelu(start));
  const ValueId weight = must(made.graph.parameter("w", {width, width}));
  std::vector<ValueSequenceId> iterated;
  std::vector<ValueId> extra_outputs;
  if (sequence) {
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < count; ++i)
      weights.push_back(must(made.graph.parameter(fmt::format("s.{}", i), {width, width})));
    // Now and then the sequence names one weight twice, as a user sharing a layer's weights does.
    if (count > 1 && random.index(4) == 0) {
      weights.back() = weights.front();
      made.description += ", its last weight the first again";
    }
    if (shared_weight == 1)
      extra_outputs.push_back(must(made.graph.gelu(weights.front())));
    if (start_is_weight)
      start = weights.front();
    iterated.push_back(must(made.graph.value_sequence("s", std::move(weights))));
  }
  const auto body = [two_products](RegionBuilder& builder,
                                   const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    ValueId value = must(builder.gemm(arguments.carried.at(0), arguments.invariants.at(0)));
    if (two_products) {
      const ValueId second =
          arguments.iterated.empty() ? arguments.invariants.at(0) : arguments.iterated.at(0);
      value = must(builder.gemm(value, second));
    }
    return std::vector<ValueId>{value};
  };
  const std::vector<ValueId> results =
      must(made.graph.repeat(count, {start}, {weight}, std::move(iterated), body));
  made.outputs.insert(made.outputs.end(), results.begin(), results.end());
  if (start_is_output)
    made.outputs.push_back(start);
  made.outputs.insert(made.outputs.end(), extra_outputs.begin(), extra_outputs.end());
}

// Any count of the board: mostly small ones (up to 16, in `small_bands` of 16 draws), where
// graphs fill tiles, then the counts between them and the board's, up to the whole board (under
// the sanitizers up to 128, where a graph on hundreds of tiles takes tens of seconds).
uint16_t random_tile_count(Rng& random, size_t small_bands = 10) {
  const size_t band = random.index(16);
  if (band < small_bands)
    return random.inclusive<uint16_t>(1, 16);
  if (band < 13 || kSanitized)
    return random.inclusive<uint16_t>(17, 128);
  if (band < 15)
    return random.inclusive<uint16_t>(129, 368);
  return random.inclusive<uint16_t>(369, 1472);
}

// The precision domain: products and GELU pinned to F16, or the default domain, which also
// offers F32 for both.
// The planner derives its tile counts from the shapes in half the graphs, or in one of sixteen
// when `rarely_derived`: deriving them plans the graph for several counts, which costs the most.
PlannerSearchDomain random_domain(Rng& random, uint16_t tiles, std::string& description,
                                  bool rarely_derived, bool never_derived) {
  PlannerSearchDomain domain;
  if (random.boolean()) {
    domain = std::move(domain)
                 .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                 .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
  } else {
    description += ", default precisions";
  }
  // The planner derives its tile counts from the shapes, or tries exactly the configured one.
  if (never_derived || (rarely_derived ? random.index(16) != 0 : random.boolean()))
    return std::move(domain).with_active_tile_counts({tiles});
  description += ", derived tile counts";
  return domain;
}

// How a graph's configuration is drawn.
struct ConfigurationMix {
  // Automatic inputs in F32 one time in this many.
  uint32_t f32_inputs_one_in = 4;
  // Derived tile counts in one graph of sixteen instead of half of them.
  bool rarely_derived = false;
  // The drawn tile count always pinned: a chain's count is drawn odd, and deriving counts would
  // plan its many products for several others too.
  bool never_derived = false;
};

// The configuration of a drawn graph on `tiles` tiles: precision domain, automatic inputs, now
// and then the host inputs fixed over some of the tiles, the budget and the streaming policy.
void configure(Rng& random, RandomGraph& made, uint16_t tiles, ConfigurationMix mix) {
  made.config = PipelineConfig(tiles);
  made.config.search_domain =
      random_domain(random, tiles, made.description, mix.rarely_derived, mix.never_derived);
  if (!made.outputs.empty())
    (void)made.graph.set_outputs(made.outputs);
  // Automatic inputs mostly in F16, now and then in F32.
  const Precision input_precision =
      random.index(mix.f32_inputs_one_in) == 0 ? Precision::F32 : Precision::F16;
  if (input_precision == Precision::F32)
    made.description += ", F32 inputs";
  // Now and then the host input is fixed with its rows over some of the tiles.
  const bool fix_host_input = !made.host_inputs_row_split && random.index(6) == 0;
  const uint16_t fixed_tiles = random.inclusive<uint16_t>(1, tiles);
  if (fix_host_input)
    made.description += fmt::format(", host inputs fixed over {} tiles", fixed_tiles);
  for (const GraphInput& input : made.graph.inputs()) {
    if (made.host_inputs_row_split && input.kind == GraphInputKind::Host) {
      made.config.inputs.insert_or_assign(
          input.value, TensorFormat{Precision::F16, Layout::row_sharded(tiles)});
    } else if (fix_host_input && input.kind == GraphInputKind::Host) {
      made.config.inputs.insert_or_assign(
          input.value, TensorFormat{input_precision, Layout::row_sharded(fixed_tiles)});
    } else {
      made.config.automatic_inputs[input.value] = input_precision;
    }
  }
  // Half the graphs get a tight budget: a half, a quarter or an eighth of a tile's memory.
  const uint32_t divisor = random.boolean() ? draw(random, {2, 4, 8}) : 1;
  made.config.tile_memory_budget_bytes /= divisor;
  const ConversionStreamingPolicy streaming = std::array{
      ConversionStreamingPolicy::Never, ConversionStreamingPolicy::WhenRequired,
      ConversionStreamingPolicy::Always}[random.index(3)];
  made.config.conversion_streaming = streaming;
  made.description += fmt::format(
      " on {} tiles, budget 1/{}, conversions streamed {}", tiles, divisor,
      streaming == ConversionStreamingPolicy::Always
          ? "always"
          : (streaming == ConversionStreamingPolicy::Never ? "never" : "when required"));
}

// An odd count of at most 63 tiles: long chains plan for seconds on the whole board.
uint16_t odd_tile_count(Rng& random) {
  return static_cast<uint16_t>(2 * random.index(32) + 1);
}

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  uint16_t tiles = random_tile_count(random);
  ConfigurationMix mix;
  try {
    switch (random.index(5)) {
      case 0:
        product_chain(random, made);
        break;
      case 1:
        attention_blocks(random, made);
        break;
      case 2:
        repeated_products(random, made);
        break;
      case 3:
        self_products(random, made);
        // Automatic F32 inputs make the widest element-wise exchanges.
        mix.f32_inputs_one_in = 2;
        break;
      default:
        long_chain(random, made);
        tiles = odd_tile_count(random);
        mix.never_derived = true;
        break;
    }
  } catch (const BuilderRefusal& refusal) {
    made.refused_by_builder = true;
    made.description += ": the builder refused it: " + refusal.error;
    return made;
  }
  configure(random, made, tiles, mix);
  return made;
}

// Several attentions in one graph, as users write them: two or three attentions over inputs of
// different lengths, head counts and head widths, self-attention and cross-attention (queries
// from one input, keys and values from another of another length), on host inputs split into
// heads or projected by products, with products, GELUs and repeats beside them, in any order.
// An attention's result is F32 and only an output can take it, so the other pieces read inputs,
// now and then the attentions' own.
//
// Projecting an input into heads makes planning dearer than anything else in these graphs
// (a tenth of a second and more against about ten milliseconds for attentions on host inputs),
// so most attentions take host inputs and projections come now and then.
namespace several_attentions {

// A [1, sequence, channels] host input that attentions and the pieces beside them may share.
struct SequenceInput {
  ValueId value;
  uint32_t sequence = 0;
  uint32_t channels = 0;
  std::string name;
};

// The graph being drawn, with its sequence inputs and a counter that names inputs and
// parameters.
struct Drawing {
  RandomGraph& made;
  std::vector<SequenceInput> inputs;
  uint32_t names = 0;

  // A fresh name: the description names every input and parameter as the graph does.
  std::string name(std::string_view stem) { return fmt::format("{}{}", stem, names++); }
  void say(std::string_view text) { made.description += text; }
};

uint32_t sequence_length(Rng& random) {
  return draw(random, {15, 16, 32, 48, 64, 77, 96, 100});
}

// A length other than `other`.
uint32_t other_length(Rng& random, uint32_t other) {
  uint32_t length = sequence_length(random);
  while (length == other)
    length = sequence_length(random);
  return length;
}

// An odd length other than `other`.
uint32_t odd_length(Rng& random, uint32_t other) {
  uint32_t length = draw(random, {15, 77, 100});
  while (length == other)
    length = draw(random, {15, 77, 100});
  return length;
}

// A new host input [1, sequence, channels] that later pieces may read too.
SequenceInput new_input(Drawing& drawing, uint32_t sequence, uint32_t channels) {
  const std::string name = drawing.name("x");
  const SequenceInput input{must(drawing.made.graph.host_input(name, {1, sequence, channels})),
                            sequence, channels, name};
  drawing.say(fmt::format("{} = input [1, {}, {}]; ", name, sequence, channels));
  drawing.inputs.push_back(input);
  return input;
}

// One of the graph's sequence inputs (now and then, when it has one) or a new one of `sequence`
// rows.
SequenceInput some_input(Rng& random, Drawing& drawing, uint32_t sequence) {
  if (!drawing.inputs.empty() && random.index(3) == 0)
    return drawing.inputs[random.index(drawing.inputs.size())];
  return new_input(drawing, sequence, draw(random, {32, 64, 96, 128}));
}

// `input` times a [channels, width] parameter, split into `heads`.
ValueId projected_heads(Drawing& drawing, const SequenceInput& input, uint32_t width,
                        uint32_t heads) {
  ComputeGraph& graph = drawing.made.graph;
  const ValueId weight = must(graph.parameter(drawing.name("w"), {input.channels, width}));
  return must(graph.split_heads(must(graph.gemm(input.value, weight)), heads));
}

// `input` split into `heads` (passed whole for one head, as users write it).
ValueId heads_of(Drawing& drawing, const SequenceInput& input, uint32_t heads) {
  return heads == 1 ? input.value : must(drawing.made.graph.split_heads(input.value, heads));
}

// One attention: self or cross, on host inputs or projected; values now and then of another
// head width than queries and keys.
void attention(Rng& random, Drawing& drawing) {
  const uint32_t heads = draw(random, {1, 1, 2, 3, 4});
  const uint32_t width = draw(random, {32, 64, 64, 128});
  const uint32_t value_width = random.index(4) == 0 ? draw(random, {32, 64, 128}) : width;
  const bool cross = random.index(3) == 0;
  const bool projected = random.index(8) == 0;
  const uint32_t queries = sequence_length(random);
  // Projected keys and values come now and then at odd lengths, whose projections pad rows.
  const uint32_t keys = !cross ? queries
                        : (projected && random.boolean() ? odd_length(random, queries)
                                                         : other_length(random, queries));
  drawing.say(fmt::format("{}-attention{} of {} heads of width {}{}: ", cross ? "cross" : "self",
                          projected ? " projected" : "", heads, width,
                          value_width == width ? "" : fmt::format(" (values {})", value_width)));
  std::vector<ValueId> operands;
  if (projected) {
    const SequenceInput from = some_input(random, drawing, queries);
    SequenceInput other = from;
    if (cross) {
      other = some_input(random, drawing, keys);
      if (other.sequence == from.sequence)
        other = new_input(drawing, other_length(random, from.sequence), other.channels);
    }
    drawing.say(fmt::format("queries from {}, keys and values from {}; ", from.name, other.name));
    operands = {projected_heads(drawing, from, heads * width, heads),
                projected_heads(drawing, other, heads * width, heads),
                projected_heads(drawing, other, heads * value_width, heads)};
  } else {
    // Now and then keys and values (and a self-attention's queries) are split from one input, each
    // by a head split of its own, as a user writes them.
    const SequenceInput q = new_input(drawing, queries, heads * width);
    const bool one_source = value_width == width && random.index(3) == 0;
    const SequenceInput k = (!cross && one_source) ? q : new_input(drawing, keys, heads * width);
    const SequenceInput v = one_source ? k : new_input(drawing, keys, heads * value_width);
    drawing.say(
        fmt::format("queries from {}, keys from {}, values from {}; ", q.name, k.name, v.name));
    operands = {heads_of(drawing, q, heads), heads_of(drawing, k, heads),
                heads_of(drawing, v, heads)};
  }
  drawing.made.outputs.push_back(
      must(drawing.made.graph.flash_attention(operands[0], operands[1], operands[2])));
}

// One input read both by a product and, split into heads, by a self-attention: the product may
// store the input in another order than the attention's operands read it.
void product_beside_heads(Rng& random, Drawing& drawing) {
  const uint32_t channels = draw(random, {32, 64, 128});
  const SequenceInput input = new_input(drawing, sequence_length(random), channels);
  ComputeGraph& graph = drawing.made.graph;
  const ValueId weight = must(graph.parameter(drawing.name("w"), {channels, channels}));
  drawing.made.outputs.push_back(must(graph.gemm(input.value, weight)));
  const uint32_t heads = channels == 32 ? 1 : draw(random, {1, channels / 32});
  // Each operand is a head split of its own, one head too, as a user writes them.
  std::vector<ValueId> operands;
  for (int operand = 0; operand < 3; ++operand)
    operands.push_back(must(graph.split_heads(input.value, heads)));
  drawing.made.outputs.push_back(
      must(graph.flash_attention(operands[0], operands[1], operands[2])));
  drawing.say(fmt::format("{} · [{}, {}] beside self-attention of {} heads over it; ", input.name,
                          channels, channels, heads));
}

// A [rows, width] host input of its own, or one of the graph's [1, sequence, channels] inputs.
SequenceInput piece_input(Rng& random, Drawing& drawing) {
  if (!drawing.inputs.empty() && random.boolean())
    return drawing.inputs[random.index(drawing.inputs.size())];
  const uint32_t rows = draw(random, {16, 32, 64, 96});
  const uint32_t width = draw(random, {32, 64, 128});
  const std::string name = drawing.name("y");
  drawing.say(fmt::format("{} = input [{}, {}]; ", name, rows, width));
  return {must(drawing.made.graph.host_input(name, {rows, width})), rows, width, name};
}

// Products of an input with one or two parameters, a GELU now and then between them.
void products(Rng& random, Drawing& drawing) {
  const SequenceInput input = piece_input(random, drawing);
  ComputeGraph& graph = drawing.made.graph;
  ValueId value = input.value;
  uint32_t width = input.channels;
  const uint32_t count = random.inclusive<uint32_t>(1, 2);
  drawing.say(fmt::format("products of {}", input.name));
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t next = draw(random, {32, 64, 128});
    value = must(graph.gemm(value, must(graph.parameter(drawing.name("w"), {width, next}))));
    drawing.say(fmt::format(" · [{}, {}]", width, next));
    width = next;
    if (p + 1 < count && random.boolean()) {
      value = must(graph.gelu(value));
      drawing.say(", gelu");
    }
  }
  drawing.say("; ");
  drawing.made.outputs.push_back(value);
}

// The GELU of an input.
void gelu(Rng& random, Drawing& drawing) {
  const SequenceInput input = piece_input(random, drawing);
  drawing.say(fmt::format("gelu of {}; ", input.name));
  drawing.made.outputs.push_back(must(drawing.made.graph.gelu(input.value)));
}

// A repeat of one or two products carried from a [rows, width] host input over a sequence of one
// to three iterated parameters and an invariant one.
void repeat(Rng& random, Drawing& drawing) {
  ComputeGraph& graph = drawing.made.graph;
  const uint32_t rows = draw(random, {16, 32, 64, 96});
  const uint32_t width = draw(random, {32, 64, 128});
  const uint32_t count = random.inclusive<uint32_t>(1, 3);
  const bool two_products = random.boolean();
  // Now and then the repeat starts from a parameter (it works on a copy), and its weights are
  // read again after it: every parameter must hold its weights to the end.
  const bool from_parameter = random.index(3) == 0;
  const bool weights_read_after = random.boolean();
  drawing.say(fmt::format("repeat of {} from {} [{}, {}], {} product(s) inside{}; ", count,
                          from_parameter ? "parameter" : "input", rows, width,
                          two_products ? 2 : 1,
                          weights_read_after ? ", its weights read after it" : ""));
  const ValueId start = from_parameter ? must(graph.parameter(drawing.name("p"), {rows, width}))
                                       : must(graph.host_input(drawing.name("r"), {rows, width}));
  const ValueId weight = must(graph.parameter(drawing.name("w"), {width, width}));
  std::vector<ValueId> weights;
  for (uint32_t i = 0; i < count; ++i)
    weights.push_back(must(graph.parameter(drawing.name("s"), {width, width})));
  const ValueSequenceId sequence = must(graph.value_sequence(drawing.name("s"), weights));
  const auto body = [two_products](RegionBuilder& builder,
                                   const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    ValueId value = must(builder.gemm(arguments.carried.at(0), arguments.iterated.at(0)));
    if (two_products)
      value = must(builder.gemm(value, arguments.invariants.at(0)));
    return std::vector<ValueId>{value};
  };
  const std::vector<ValueId> results =
      must(graph.repeat(count, {start}, {weight}, {sequence}, body));
  drawing.made.outputs.insert(drawing.made.outputs.end(), results.begin(), results.end());
  if (weights_read_after) {
    drawing.made.outputs.push_back(must(graph.gemm(results.front(), weight)));
    drawing.made.outputs.push_back(must(graph.gemm(start, weights.front())));
  }
}

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  const uint16_t tiles = random_tile_count(random, 9);
  // Two or three attentions and up to two other pieces, in a random order.
  enum class Piece : uint8_t { Attention, Products, Gelu, Repeat, ProductBesideHeads };
  std::vector<Piece> pieces(random.inclusive<size_t>(2, 3), Piece::Attention);
  const size_t others = random.index(3);
  for (size_t p = 0; p < others; ++p)
    pieces.push_back(std::array{Piece::Products, Piece::Gelu, Piece::Repeat,
                                Piece::ProductBesideHeads}[random.index(4)]);
  for (size_t p = pieces.size(); p > 1; --p)
    std::swap(pieces[p - 1], pieces[random.index(p)]);
  Drawing drawing{made, {}, 0};
  for (const Piece piece : pieces) {
    switch (piece) {
      case Piece::Attention:
        attention(random, drawing);
        break;
      case Piece::Products:
        products(random, drawing);
        break;
      case Piece::Gelu:
        gelu(random, drawing);
        break;
      case Piece::Repeat:
        repeat(random, drawing);
        break;
      case Piece::ProductBesideHeads:
        product_beside_heads(random, drawing);
        break;
    }
  }
  // Now and then every host input comes fixed with its rows split over the tiles.
  made.host_inputs_row_split = random.index(6) == 0;
  if (made.host_inputs_row_split)
    made.description += "host inputs row-split over the tiles";
  configure(random, made, tiles, {.f32_inputs_one_in = 8, .rarely_derived = true});
  return made;
}

}  // namespace several_attentions

// Loops that share what they iterate, as users write models that tie their weights: one to
// three loops over sequences drawn from one pool of weights and host inputs (a sequence shared
// by two loops, whole or its first elements, one loop applied again to its own result, sequences
// that name a weight in several places and orders, pool values read as invariants too), carried
// from an input, a kernel's result or a pool value, with the pool's values read again by
// products after the loops, as either operand, some in fixed layouts; and beside them F8E4M3
// head splits and loops of odd and even widths, and inputs in fixed formats sharded over any
// number of tiles, whose pieces are not whole words.
namespace shared_loops {

// A fixed format for a [rows, columns] value on `tiles` tiles: rows, columns or replicas over
// some of the tiles, or the left-operand layout of a product.
Layout fixed_layout(Rng& random, uint16_t tiles, std::string& description) {
  const uint16_t over = random.inclusive<uint16_t>(1, tiles);
  switch (random.index(4)) {
    case 0:
      description += fmt::format(" (rows over {})", over);
      return Layout::row_sharded(over);
    case 1:
      description += fmt::format(" (columns over {})", over);
      return Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), over));
    case 2:
      description += fmt::format(" (replicated on {})", over);
      return Layout::row_major(TensorTiling::replicated(over));
    default: {
      const uint16_t inner = static_cast<uint16_t>(draw(random, {16, 64}));
      description += fmt::format(" (left operand, inner {})", inner);
      return Layout::mpu_left(inner, 1);
    }
  }
}

// The pool's values: [side, side] parameters and now and then host inputs, some fixed.
struct Pool {
  std::vector<ValueId> values;
  std::vector<std::string> names;
};

RandomGraph random_graph(Rng& random) {
  RandomGraph made;
  const uint16_t tiles = random_tile_count(random, 14);
  const uint32_t side = draw(random, {8, 16, 32, 64});
  // The carried value is square now and then, so that a body may read it as its right operand.
  const uint32_t rows = random.boolean() ? side : draw(random, {1, 8, 16, 48});
  ComputeGraph& graph = made.graph;
  std::map<ValueId, TensorFormat> fixed;
  try {
    Pool pool;
    const uint32_t weights = random.inclusive<uint32_t>(1, 4);
    const uint32_t host_values = random.index(3) == 0 ? random.inclusive<uint32_t>(1, 2) : 0;
    made.description += fmt::format("pool of {} weights and {} inputs [{}, {}]", weights,
                                    host_values, side, side);
    for (uint32_t i = 0; i < weights + host_values; ++i) {
      const std::string name = fmt::format("{}{}", i < weights ? "w" : "h", i);
      pool.values.push_back(i < weights ? must(graph.parameter(name, {side, side}))
                                        : must(graph.host_input(name, {side, side})));
      pool.names.push_back(name);
      if (random.index(5) == 0) {
        made.description += ", " + name;
        fixed.insert_or_assign(pool.values.back(),
                               TensorFormat{Precision::F16,
                                            fixed_layout(random, tiles, made.description)});
      }
    }
    ValueId value = must(graph.host_input("x", {rows, side}));
    made.description += fmt::format("; x [{}, {}]", rows, side);
    if (random.index(3) == 0) {
      value = must(graph.gelu(value));
      made.description += ", gelu";
    }
    std::vector<ValueSequenceId> sequences;
    // A new sequence of `count` values from the pool, which may name a value twice and in any
    // order.
    const auto new_sequence = [&](uint32_t count) {
      std::vector<ValueId> elements;
      made.description += " [";
      for (uint32_t k = 0; k < count; ++k) {
        const std::size_t pick = random.index(pool.values.size());
        elements.push_back(pool.values[pick]);
        made.description += (k ? ", " : "") + pool.names[pick];
      }
      made.description += "]";
      sequences.push_back(
          must(graph.value_sequence(fmt::format("s{}", sequences.size()), std::move(elements))));
      return sequences.back();
    };
    const ValueId x = graph.inputs().back().value;
    const uint32_t loops = random.inclusive<uint32_t>(1, 3);
    for (uint32_t l = 0; l < loops; ++l) {
      // An earlier sequence again (the loop applied again), or a new one.
      std::vector<ValueSequenceId> iterated;
      uint32_t count = 0;
      made.description += "; loop over";
      if (!sequences.empty() && random.index(3) == 0) {
        // The whole sequence again, or now and then its first elements only.
        const std::size_t again = random.index(sequences.size());
        iterated.push_back(sequences[again]);
        const auto length =
            static_cast<uint32_t>(graph.sequences()[sequences[again].index()].values.size());
        count = random.index(3) == 0 ? random.inclusive<uint32_t>(1, length) : length;
        made.description += fmt::format(" the first {} of sequence {} again", count, again);
      } else {
        count = random.inclusive<uint32_t>(1, 3);
        iterated.push_back(new_sequence(count));
      }
      // Now and then a second sequence, read by a second product.
      if (random.index(4) == 0) {
        made.description += " and";
        iterated.push_back(new_sequence(count));
      }
      // The element as the left operand needs a square carried value.
      const bool element_left = rows == side && random.boolean();
      made.description += element_left ? " of it · c" : " of c · it";
      made.description += iterated.size() == 2 ? " · it2" : "";
      // Now and then a value of the pool, which other loops may iterate, as an invariant too.
      std::vector<ValueId> invariants;
      if (random.index(4) == 0) {
        const std::size_t pick = random.index(pool.values.size());
        invariants.push_back(pool.values[pick]);
        made.description += " · " + pool.names[pick];
      }
      const auto body = [element_left](RegionBuilder& builder, const RepeatArguments& arguments)
          -> ComputeGraph::RepeatResult {
        const ValueId c = arguments.carried.at(0);
        const ValueId it = arguments.iterated.at(0);
        ValueId next = must(element_left ? builder.gemm(it, c) : builder.gemm(c, it));
        if (arguments.iterated.size() == 2)
          next = must(builder.gemm(next, arguments.iterated.at(1)));
        if (!arguments.invariants.empty())
          next = must(builder.gemm(next, arguments.invariants.at(0)));
        return std::vector<ValueId>{next};
      };
      // From the last loop's result (or the start), now and then from the start again, or from
      // a value of the pool.
      ValueId start = value;
      if (random.index(4) == 0) {
        start = x;
        made.description += ", from x";
      } else if (rows == side && random.index(6) == 0) {
        const std::size_t pick = random.index(pool.values.size());
        start = pool.values[pick];
        made.description += ", from " + pool.names[pick];
      }
      value = must(graph.repeat(count, {start}, std::move(invariants), std::move(iterated), body))
                  .front();
      made.outputs.push_back(value);
    }
    // Products after the loops read the pool again, as either operand.
    if (random.boolean()) {
      const std::size_t a = random.index(pool.values.size());
      const std::size_t b = random.index(pool.values.size());
      made.outputs.push_back(must(graph.gemm(pool.values[a], pool.values[b])));
      made.description += fmt::format("; {} · {}", pool.names[a], pool.names[b]);
    }
    if (random.boolean()) {
      const std::size_t b = random.index(pool.values.size());
      made.outputs.push_back(must(graph.gemm(x, pool.values[b])));
      made.description += fmt::format("; x · {}", pool.names[b]);
    }
    // An F8E4M3 weight split into heads of an odd width, or of an even one that is not whole
    // words, now and then of a batch.
    if (random.index(4) == 0) {
      const uint32_t batch = draw(random, {1, 1, 2});
      const uint32_t heads = draw(random, {1, 1, 2});
      const uint32_t width = draw(random, {1, 2, 3, 5, 6, 8, 33});
      const ValueId f8 = must(graph.parameter("f8", {batch, 8, heads * width}));
      fixed.insert_or_assign(f8, TensorFormat{Precision::F8E4M3(0), Layout::row_sharded(1)});
      made.outputs.push_back(must(graph.split_heads(f8, heads)));
      made.description += fmt::format("; F8E4M3 [{}, 8, {}] split into {} heads", batch,
                                      heads * width, heads);
    }
    // A loop that carries an F8E4M3 weight through F8E4M3 weights of an odd or even width,
    // one of them named twice: the loop copies its start and the second place.
    if (random.index(6) == 0) {
      const uint32_t width = draw(random, {2, 3, 4, 6, 8});
      std::vector<ValueId> weights;
      for (const char* name : {"f8a", "f8b", "f8c"}) {
        weights.push_back(must(graph.parameter(name, {8, width})));
        fixed.insert_or_assign(weights.back(),
                               TensorFormat{Precision::F8E4M3(0), Layout::row_sharded(1)});
      }
      const ValueSequenceId sequence =
          must(graph.value_sequence("f8s", {weights[1], weights[random.index(3) == 0 ? 2 : 1]}));
      made.outputs.push_back(
          must(graph.repeat(2, {weights[0]}, {}, {sequence},
                            [](RegionBuilder&, const RepeatArguments& arguments)
                                -> ComputeGraph::RepeatResult {
                              return std::vector<ValueId>{arguments.carried.at(0)};
                            }))
              .front());
      made.description += fmt::format("; an F8E4M3 loop over [8, {}] weights", width);
    }
  } catch (const BuilderRefusal& refusal) {
    made.refused_by_builder = true;
    made.description += ": the builder refused it: " + refusal.error;
    return made;
  }
  configure(random, made, tiles, {.f32_inputs_one_in = 16, .never_derived = true});
  for (auto& [value, format] : fixed) {
    made.config.automatic_inputs.erase(value);
    if (format.precision == Precision::F8E4M3(0))
      made.config.automatic_inputs[value] = format.precision;
    else
      made.config.inputs.insert_or_assign(value, std::move(format));
  }
  return made;
}

}  // namespace shared_loops

// Compiles every graph of `count` drawn by `draw_graph` from `seed`: a graph the planner accepts
// builds through every later stage, places within its estimate and executes without mismatch.
// Returns the number of graphs that planned.
template <class Draw>
uint32_t compile_and_execute(uint64_t seed, uint32_t count, Draw draw_graph) {
  Rng random(seed);
  uint32_t executed = 0;
  for (uint32_t g = 0; g < count; ++g) {
    const RandomGraph made = draw_graph(random);
    if (made.refused_by_builder)
      continue;
    const std::string where = fmt::format("seed {:#x} graph {}: {}", seed, g, made.description);
    SCOPED_TRACE(where);
    const auto road = compile(made.graph, made.config);
    // The planner may refuse a graph; a stage after it may not.
    if (!road) {
      EXPECT_EQ(road.error().stage, "planning")
          << road.error().stage << " failed: " << road.error().error;
      continue;
    }
    ++executed;
    EXPECT_EQ(placed_beyond_estimate(*road), "");
    const ExecutionReport report =
        execute(made.graph, *road, {.held_at_end = parameter_values(*road)});
    EXPECT_TRUE(report.clean()) << report.text();
  }
  return executed;
}

// One test per seed, so that the seeds run side by side.
class RandomGraphs : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomGraphs, EveryPlannedGraphBuildsWithinItsEstimateAndExecutesWithoutMismatch) {
  const uint32_t executed = compile_and_execute(GetParam(), kGraphsPerSeed, random_graph);
  // Many graphs plan (near half: the user's space holds F32 inputs that need a cast, odd GELUs
  // and tight budgets, which planning refuses); a generator that stopped making plannable graphs
  // would test nothing.
  EXPECT_GE(executed, kSanitized ? 1u : 25u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::ValuesIn(kSeeds));

// Graphs of several attentions, one test per seed of their own.
class SeveralAttentions : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SeveralAttentions, EveryPlannedGraphBuildsWithinItsEstimateAndExecutesWithoutMismatch) {
  const uint32_t executed = compile_and_execute(GetParam(), kSeveralAttentionGraphsPerSeed,
                                                several_attentions::random_graph);
  // About half plan: planning refuses attentions on fewer tiles than their heads and key blocks
  // need, and F32 inputs, odd GELUs and tight budgets as above.
  EXPECT_GE(executed, kSanitized ? 1u : kSeveralAttentionGraphsPerSeed / 6);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeveralAttentions, ::testing::ValuesIn(kSeveralAttentionSeeds));

// Graphs of loops that share what they iterate, one test per seed of their own.
class SharedLoops : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SharedLoops, EveryPlannedGraphBuildsWithinItsEstimateAndExecutesWithoutMismatch) {
  const uint32_t executed =
      compile_and_execute(GetParam(), kSharedLoopGraphsPerSeed, shared_loops::random_graph);
  // A third to a half plan: planning refuses loops on more tiles than their small values fill,
  // tight budgets, fixed formats over more tiles than the configuration has, and F8E4M3 copies
  // of odd widths.
  EXPECT_GE(executed, kSanitized ? 1u : kSharedLoopGraphsPerSeed / 6);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SharedLoops, ::testing::ValuesIn(kSharedLoopSeeds));

}  // namespace
}  // namespace random_graphs
}  // namespace vyx::execute
