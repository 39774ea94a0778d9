#include "vyx/execute/executor.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/tile/assembly.h"
#include "vyx/execute/copies.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/instruction.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// The one-product graph the back-end tests drive: host input "left" [rows, 64] fixed to F16 in
// the matrix-unit left layout, parameter "right" [64, 128] fixed to F16 block-major.
struct FixedGemm {
  ComputeGraph graph;
  PipelineConfig config;
  RoadProducts products;

  FixedGemm(uint16_t tiles, uint32_t rows) : config(tiles) {
    const ValueId left = *graph.host_input("left", {rows, 64});
    const ValueId right = *graph.parameter("right", {64, 128});
    (void)graph.set_outputs({*graph.gemm(left, right)});
    config =
        std::move(config)
            .with_input(left, TensorFormat{Precision::F16, Layout::mpu_left(64, tiles)})
            .with_input(right, TensorFormat{Precision::F16, Layout::block_major_matrix(64, tiles)})
            .with_search_domain(PlannerSearchDomain().with_active_tile_counts({tiles}));
    auto road = compile(graph, config);
    if (!road)
      ADD_FAILURE() << road.error().stage << ": " << road.error().error;
    else
      products = std::move(*road);
  }
};

const FixedGemm& two_tile_gemm() {
  static const FixedGemm gemm(2, 64);
  return gemm;
}

TEST(Executor, RunsTheFixedGemmWithoutMismatch) {
  for (const uint16_t tiles : {uint16_t{2}, uint16_t{4}}) {
    const FixedGemm gemm(tiles, 128);
    const ExecutionReport report = execute(gemm.graph, gemm.products);
    EXPECT_TRUE(report.clean()) << tiles << " tiles:\n" << report.text();
    // The product is made by kernels from data that copies and an exchange moved.
    EXPECT_GT(report.phases, 0u);
    EXPECT_GT(report.calls, tiles);
  }
}

TEST(Executor, ReportsTileAddressStepAndBothTags) {
  FixedGemm gemm(2, 64);
  // Nothing runs: every output byte is still undefined at the end.
  for (target::TileProgram& tile : gemm.products.tiles)
    tile.steps.clear();
  for (low::TileWorkList& list : gemm.products.program.tiles)
    list.work.clear();
  const ExecutionReport report =
      execute(gemm.graph, gemm.products, {.mismatch_limit = 1, .held_at_end = {}});
  ASSERT_EQ(report.mismatches.size(), 1u);
  const Mismatch& first = report.mismatches.front();
  const low::LowShardId output = gemm.products.program.outputs.front().shards.front();
  EXPECT_EQ(first.tile, gemm.products.program.find_shard(output)->tile);
  EXPECT_EQ(first.address, gemm.products.placement.address_of(output));
  EXPECT_EQ(first.step, "after the last step");
  EXPECT_EQ(first.found, "undefined");
  EXPECT_EQ(first.expected, "value 2 element 0 byte 0/2");
  EXPECT_EQ(mismatch_text(first),
            fmt::format("tile {} at {:#x}, after the last step: expected value 2 element 0 byte "
                        "0/2, found undefined",
                        first.tile, first.address));
  EXPECT_GT(report.mismatch_count, 1u);
}

// ----- deliberate corruptions of a compiled product

// Steps of one tile in program order, repeat bodies included.
template <class Step, class F>
bool for_first(std::vector<target::TileStep>& steps, F&& pick) {
  for (target::TileStep& step : steps) {
    if (auto* found = std::get_if<Step>(&step.value); found != nullptr && pick(*found))
      return true;
    if (auto* repeat = std::get_if<target::RepeatStep>(&step.value);
        repeat != nullptr && for_first<Step>(repeat->body, pick))
      return true;
  }
  return false;
}

// The word at `index` of an exchange program as the step runs it: a setup patch's value where
// the patch rewrites it, else the program's own.
uint32_t& effective_word(target::ExchangeStep& step, std::size_t index) {
  if (step.setup_patch) {
    auto& offsets = step.setup_patch->offsets.words;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] == index * 4)
        return step.setup_patch->values.words[i];
    }
  }
  return step.program.words[index];
}

// Rewrites the first exchange word of any tile that `change` accepts (it returns whether it
// changed the word; it gets the program and the index).
bool corrupt_exchange_word(RoadProducts& products,
                           const std::function<bool(target::ExchangeStep&, std::size_t)>& change) {
  for (target::TileProgram& tile : products.tiles) {
    const bool done = for_first<target::ExchangeStep>(tile.steps, [&](target::ExchangeStep& step) {
      for (std::size_t i = 0; i < step.program.words.size(); ++i) {
        if (change(step, i))
          return true;
        if (target::is_send_control_pair(effective_word(step, i)))
          ++i;
      }
      return false;
    });
    if (done)
      return true;
  }
  return false;
}

bool move_copy_source(RoadProducts& products) {
  return for_first<target::ComputeStep>(products.tiles.front().steps, [](auto& step) {
    if (!is_copy_symbol(step.symbol))
      return false;
    auto& address = std::get<target::TileAddress::Absolute>(step.input_addresses[0].value);
    address.address += 4;
    return true;
  });
}

bool shorten_copy(RoadProducts& products) {
  return for_first<target::ComputeStep>(products.tiles.front().steps, [](auto& step) {
    if (!is_copy_symbol(step.symbol) || step.arguments.empty() || step.arguments[0] < 2)
      return false;
    --step.arguments[0];
    return true;
  });
}

bool move_send_source(RoadProducts& products) {
  return corrupt_exchange_word(products, [](target::ExchangeStep& step, std::size_t i) {
    uint32_t& word = effective_word(step, i);
    if (!target::is_send_word(word))
      return false;
    word += 1u << 3;  // one word further on
    return true;
  });
}

bool move_receive_pointer(RoadProducts& products) {
  return corrupt_exchange_word(products, [](target::ExchangeStep& step, std::size_t i) {
    uint32_t& word = effective_word(step, i);
    const bool pointer_pic = target::is_pic_word(word) && (word & (1u << 18)) == 0;
    const bool pointer_sendpic = target::is_send_control(word) && ((word >> 18) & 3u) == 2;
    if (!pointer_pic && !pointer_sendpic)
      return false;
    word += 1;  // one word further on
    return true;
  });
}

// The first mux control that selects a sender takes effect one cycle later; the word after it
// gives the cycle back, so that nothing else moves.
bool delay_mux_switch(RoadProducts& products) {
  return corrupt_exchange_word(products, [](target::ExchangeStep& step, std::size_t i) {
    uint32_t& word = effective_word(step, i);
    if (!target::is_xpic_word(word) || (word & 0x1FFFu) == 1600 ||
        i + 1 >= step.program.words.size())
      return false;
    uint32_t& next = effective_word(step, i + 1);
    const uint32_t advance = target::instruction_advance(word);
    const uint32_t next_advance = target::instruction_advance(next);
    if (next_advance < 2 || !target::is_delay_word(next))
      return false;
    return target::set_instruction_advance(word, advance + 1).has_value() &&
           target::set_instruction_advance(next, next_advance - 1).has_value();
  });
}

// The kernel run goes from the tile's program and from its work list alike, so that the two
// still pair up and only the missing data can tell.
bool drop_kernel_run(RoadProducts& products) {
  auto& steps = products.tiles.front().steps;
  auto& work = products.program.tiles.front().work;
  for (std::size_t i = 0; i < steps.size() && i < work.size(); ++i) {
    const auto* compute = std::get_if<target::ComputeStep>(&steps[i].value);
    if (compute != nullptr && !is_copy_symbol(compute->symbol)) {
      steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
      work.erase(work.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

struct Corruption {
  std::string name;
  bool (*apply)(RoadProducts&);
};

TEST(Executor, ReportsEveryDeliberateCorruption) {
  const FixedGemm& gemm = two_tile_gemm();
  ASSERT_TRUE(execute(gemm.graph, gemm.products).clean());
  const std::vector<Corruption> corruptions = {
      {"a copy's source address", move_copy_source},
      {"a copy's length", shorten_copy},
      {"a send's source", move_send_source},
      {"a receive pointer", move_receive_pointer},
      {"a mux switch one cycle late", delay_mux_switch},
      {"a dropped kernel run", drop_kernel_run},
  };
  for (const Corruption& corruption : corruptions) {
    RoadProducts products = gemm.products;
    ASSERT_TRUE(corruption.apply(products)) << corruption.name << ": nothing to corrupt";
    const ExecutionReport report = execute(gemm.graph, products);
    EXPECT_FALSE(report.clean()) << corruption.name << " went unnoticed";
  }
}

// The parameter's shards hold the host input's elements where placement put the parameter: the
// product must name the factor it reads, not pass the other value's elements for it.
TEST(Executor, ReportsAFactorHoldingAnotherValuesElements) {
  const FixedGemm& gemm = two_tile_gemm();
  RoadProducts products = gemm.products;
  auto& inputs = products.program.inputs;
  ASSERT_EQ(inputs.size(), 2u);
  inputs[1].value = inputs[0].value;
  const ExecutionReport report = execute(gemm.graph, products);
  ASSERT_FALSE(report.clean());
  const Mismatch& first = report.mismatches.front();
  EXPECT_TRUE(first.expected.starts_with("a finished element of value ") &&
              first.expected.ends_with(" factor)"))
      << report.text();
  EXPECT_TRUE(first.found.starts_with("value ")) << report.text();
}

// A repeat whose body multiplies the carried value by one parameter of a sequence per iteration:
// on 4 tiles the parameters arrive split over the rows, so each iteration sends its own block's
// rows to where the product reads them, re-pointed by per-iteration patches.
struct IteratedRepeat {
  ComputeGraph graph;
  RoadProducts products;

  IteratedRepeat() {
    const ValueId x = *graph.host_input("x", {32, 64});
    std::vector<ValueId> weights;
    for (uint32_t i = 0; i < 2; ++i)
      weights.push_back(*graph.parameter(fmt::format("w.{}", i), {64, 64}));
    const ValueSequenceId sequence = *graph.value_sequence("w", weights);
    const auto body = [](RegionBuilder& builder,
                         const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
      return std::vector<ValueId>{*builder.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
    };
    (void)graph.set_outputs(*graph.repeat(2, {x}, {}, {sequence}, body));
    PipelineConfig config(4);
    config.automatic_inputs[graph.inputs().front().value] = Precision::F16;
    for (const ValueId weight : weights)
      config = std::move(config).with_input(weight,
                                            TensorFormat{Precision::F16, Layout::row_sharded(4)});
    auto road = compile(graph, config);
    if (!road)
      ADD_FAILURE() << road.error().stage << ": " << road.error().error;
    else
      products = std::move(*road);
  }
};

TEST(Executor, EachIterationReadsItsOwnBlockOfASequence) {
  const IteratedRepeat repeat;
  ASSERT_TRUE(execute(repeat.graph, repeat.products).clean());
  // Iteration 1 sends what iteration 0 sent: the patch of its send is lost.
  RoadProducts products = repeat.products;
  bool patched = false;
  for (target::TileProgram& tile : products.tiles) {
    patched = patched || for_first<target::ExchangeStep>(tile.steps, [](auto& step) {
                if (step.repeat_patches.empty())
                  return false;
                auto& values = step.repeat_patches.front().values.words;
                values[1] = values[0];
                return true;
              });
  }
  ASSERT_TRUE(patched) << "the product has no per-iteration patch any more";
  EXPECT_FALSE(execute(repeat.graph, products).clean());
  // The loop pointer of the sequence does not move: every iteration reads the first block.
  products = repeat.products;
  for (target::TileProgram& tile : products.tiles) {
    for (target::TileStep& step : tile.steps) {
      if (auto* loop = std::get_if<target::RepeatStep>(&step.value)) {
        for (target::RepeatPointer& pointer : loop->iterated_pointers)
          pointer.stride_bytes = 0;
      }
    }
  }
  EXPECT_FALSE(execute(repeat.graph, products).clean());
}

// ----- products and GELUs of batched values and head splits

// A graph of automatic F16 inputs compiled on `tiles`.
struct Compiled {
  ComputeGraph graph;
  RoadProducts products;

  Compiled(ComputeGraph built, uint16_t tiles) : graph(std::move(built)) {
    PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs())
      config.automatic_inputs[input.value] = Precision::F16;
    auto road = compile(graph, config);
    if (!road)
      ADD_FAILURE() << road.error().stage << ": " << road.error().error;
    else
      products = std::move(*road);
  }
};

// The first kernel call whose symbol holds `kernel` reads its operand `operand` one element
// (two bytes) further on: a factor's columns shifted by one.
bool shift_operand(RoadProducts& products, std::string_view kernel, std::size_t operand) {
  for (target::TileProgram& tile : products.tiles) {
    if (for_first<target::ComputeStep>(tile.steps, [&](target::ComputeStep& step) {
          if (step.symbol.find(kernel) == std::string::npos ||
              operand >= step.input_addresses.size())
            return false;
          std::get<target::TileAddress::Absolute>(step.input_addresses[operand].value).address +=
              2;
          return true;
        }))
      return true;
  }
  return false;
}

// Two copies of one length on one tile trade sources: each moves the elements the other
// should, which are defined, so that only their places can tell.
bool swap_copy_sources(RoadProducts& products) {
  for (target::TileProgram& tile : products.tiles) {
    target::ComputeStep* first = nullptr;
    const bool swapped = for_first<target::ComputeStep>(tile.steps, [&](target::ComputeStep& step) {
      if (!is_copy_symbol(step.symbol))
        return false;
      if (first == nullptr || first->arguments != step.arguments ||
          first->input_addresses == step.input_addresses) {
        if (first == nullptr)
          first = &step;
        return false;
      }
      std::swap(first->input_addresses, step.input_addresses);
      return true;
    });
    if (swapped)
      return true;
  }
  return false;
}

// The first mismatch of a corrupted program is reported by the kernel that reads the misplaced
// elements: a call of `kernel`, not a late check of the outputs.
void expect_caught_by(const Compiled& compiled, const RoadProducts& corrupted,
                      std::string_view kernel, std::string_view corruption) {
  const ExecutionReport report = execute(compiled.graph, corrupted);
  ASSERT_FALSE(report.clean()) << corruption << " went unnoticed";
  EXPECT_NE(report.mismatches.front().step.find(kernel), std::string::npos)
      << corruption << ":\n"
      << report.text();
}

// x [2, 4] · w [1, 4, 4] on one tile: the product reads w as a matrix broadcast over the batch
// and writes an output [1, 2, 4]. A factor read one element further on is caught.
TEST(Executor, ReadsAProductOfAWeightBroadcastOverTheBatch) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {2, 4});
  const ValueId w = *graph.parameter("w", {1, 4, 4});
  (void)graph.set_outputs({*graph.gemm(x, w)});
  const Compiled product(std::move(graph), 1);
  ASSERT_TRUE(execute(product.graph, product.products).clean());
  for (const std::size_t operand : {0, 1}) {
    RoadProducts products = product.products;
    ASSERT_TRUE(shift_operand(products, "gemm", operand));
    expect_caught_by(product, products, "gemm", fmt::format("operand {} shifted", operand));
  }
}

// split_heads(x [1, 2, 32], 2) · w [16, 16] on two tiles: the left factor's rows are the
// split's (head, row) and its inner indices the head's columns. Elements of x moved to another
// place of the split, or a factor read one element further on, are caught by the product.
TEST(Executor, ReadsAHeadSplitAsAProductsLeftFactor) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {1, 2, 32});
  const ValueId w = *graph.parameter("w", {16, 16});
  (void)graph.set_outputs({*graph.gemm(*graph.split_heads(x, 2), w)});
  const Compiled product(std::move(graph), 2);
  ASSERT_TRUE(execute(product.graph, product.products).clean());
  RoadProducts products = product.products;
  ASSERT_TRUE(swap_copy_sources(products));
  expect_caught_by(product, products, "gemm", "two copies' sources swapped");
  for (const std::size_t operand : {0, 1}) {
    products = product.products;
    ASSERT_TRUE(shift_operand(products, "gemm", operand));
    expect_caught_by(product, products, "gemm", fmt::format("operand {} shifted", operand));
  }
}

// gelu(split_heads(x [1, 2, 4], 2)) on two tiles: the GELU writes every element at its place
// in the split, and one taken from another place is caught.
TEST(Executor, ReadsAGeluOfAHeadSplitAtTheSplitsPositions) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {1, 2, 4});
  (void)graph.set_outputs({*graph.gelu(*graph.split_heads(x, 2))});
  const Compiled gelu(std::move(graph), 2);
  ASSERT_TRUE(execute(gelu.graph, gelu.products).clean());
  RoadProducts products = gelu.products;
  ASSERT_TRUE(swap_copy_sources(products));
  expect_caught_by(gelu, products, "gelu", "two copies' sources swapped");
  products = gelu.products;
  ASSERT_TRUE(shift_operand(products, "gelu", 0));
  expect_caught_by(gelu, products, "gelu", "the operand shifted");
}

}  // namespace
}  // namespace vyx::execute
