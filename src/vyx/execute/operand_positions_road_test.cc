// Graphs whose programs once read an operand element at the wrong place, read bytes nothing
// wrote, or gave a weight's storage to a later value. Each builds through the whole road, places
// within its estimate and executes without a mismatch with every parameter held at the end:
// attention operands are compared element by element at their positions, and an attention stage
// reads only written bytes, masked key and value rows included.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/storage.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/support/debug_text.h"

namespace vyx::execute {
namespace operand_positions_road {
namespace {

using namespace vyx::codegen;

using road_test::automatic_inputs;
using road_test::Compilation;
using road_test::RoadCase;

// Inputs automatic F16, products and GELU F16 only, on exactly `tiles` tiles.
Compilation pinned(uint16_t tiles) {
  Compilation c{ComputeGraph{}, PipelineConfig(tiles)};
  c.config = std::move(c.config).with_search_domain(
      PlannerSearchDomain()
          .with_active_tile_counts({tiles})
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
  return c;
}

void finish(Compilation& c, std::vector<ValueId> outputs) {
  EXPECT_TRUE(c.graph.set_outputs(std::move(outputs)).has_value());
  automatic_inputs(c);
}

// On one tile, gelu(x [16, 64] · w [64, 64]): the GELU's result must not take w's storage.
Compilation gelu_of_a_product() {
  Compilation c = pinned(1);
  const ValueId x = *c.graph.host_input("x", {16, 64});
  const ValueId w = *c.graph.parameter("w", {64, 64});
  finish(c, {*c.graph.gelu(*c.graph.gemm(x, w))});
  return c;
}

// On 2 tiles, x0 [1, 64, 64] is read by the product x0 · wq, which stores it blocked, and as the
// query, key and value of one head: the value must be read untransposed.
Compilation attention_beside_a_product_of_its_input() {
  Compilation c = pinned(2);
  const ValueId x0 = *c.graph.host_input("x0", {1, 64, 64});
  const ValueId wq = *c.graph.parameter("wq", {64, 64});
  const ValueId projected = *c.graph.gemm(x0, wq);
  const ValueId h1 = *c.graph.split_heads(x0, 1);
  const ValueId h2 = *c.graph.split_heads(x0, 1);
  const ValueId h3 = *c.graph.split_heads(x0, 1);
  finish(c, {projected, *c.graph.flash_attention(h1, h2, h3)});
  return c;
}

// On 2 tiles, an attention over 128 keys beside one over 32: the second gets a key block of 64,
// whose value rows 32 to 63 are masked.
Compilation attentions_of_two_key_counts() {
  Compilation c = pinned(2);
  const ValueId x0 = *c.graph.host_input("x0", {1, 128, 64});
  const ValueId q = *c.graph.host_input("q", {1, 32, 64});
  const ValueId k = *c.graph.host_input("k", {1, 32, 64});
  const ValueId v = *c.graph.host_input("v", {1, 32, 64});
  finish(c, {*c.graph.flash_attention(x0, x0, x0), *c.graph.flash_attention(q, k, v)});
  return c;
}

// On `tiles` tiles, keys and values projected from x6 [1, 15, 64]: the masked value row 15 is
// the padding row of the 15-row projection.
Compilation attention_over_projected_odd_keys(uint16_t tiles) {
  Compilation c = pinned(tiles);
  const ValueId q = *c.graph.host_input("q", {1, 16, 32});
  const ValueId x6 = *c.graph.host_input("x6", {1, 15, 64});
  const ValueId wk = *c.graph.parameter("wk", {64, 32});
  const ValueId wv = *c.graph.parameter("wv", {64, 64});
  const ValueId k = *c.graph.split_heads(*c.graph.gemm(x6, wk), 1);
  const ValueId v = *c.graph.split_heads(*c.graph.gemm(x6, wv), 1);
  finish(c, {*c.graph.flash_attention(q, k, v)});
  return c;
}

// The place of every stored byte of `view`, in storage order: the element's row and column
// relative to the view's start on the last two axes, or none for padding. Empty for a view of
// fewer than two axes.
std::vector<std::optional<std::pair<uint32_t, uint32_t>>> stored_places(
    const low::LowProgram& program, const low::ShardView& view) {
  const low::LowShard& shard = *program.find_shard(view.shard);
  std::vector<uint32_t> widths;
  for (const ShardExtent& extent : shard.extents)
    widths.push_back(extent.physical_end - extent.start);
  const uint32_t bytes = shard.tensor_type.format.precision.bytes();
  const auto spans = view_byte_spans(shard, view);
  EXPECT_TRUE(spans.has_value());
  std::vector<std::optional<std::pair<uint32_t, uint32_t>>> places;
  const std::size_t rank = shard.extents.size();
  if (!spans || rank < 2)
    return places;
  for (const ByteSpan& span : *spans) {
    for (uint32_t offset = span.offset; offset < span.offset + span.bytes; ++offset) {
      const auto local = physical_coordinates(shard, widths, offset / bytes);
      if (!local) {
        ADD_FAILURE() << "a stored byte without coordinates";
        return {};
      }
      const ShardExtent& rows = shard.extents[rank - 2];
      const ShardExtent& columns = shard.extents[rank - 1];
      const uint32_t row = rows.start + (*local)[rank - 2];
      const uint32_t column = columns.start + (*local)[rank - 1];
      bool padding = false;
      for (std::size_t axis = 0; axis < rank; ++axis)
        padding |= shard.extents[axis].start + (*local)[axis] >= shard.extents[axis].logical_end;
      if (padding)
        places.emplace_back();
      else
        places.emplace_back(std::pair{row - view.extents[rank - 2].start,
                                      column - view.extents[rank - 1].start});
    }
  }
  return places;
}

// Every storage-order exchange pairs each element with the element at its own place; the count
// of bytes that pair another element.
uint64_t misplaced_exchange_bytes(const low::LowProgram& program) {
  uint64_t misplaced = 0;
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    for (const low::LogicalExchange& transfer : phase.transfers) {
      if (!transfer.order.is<low::ExchangeOrder::Physical>())
        continue;
      const auto source = stored_places(program, transfer.source);
      if (source.empty())
        continue;
      for (const low::ShardView& destination : transfer.destinations) {
        const auto places = stored_places(program, destination);
        // A flat staging buffer has no rows and columns to compare.
        if (places.empty())
          continue;
        EXPECT_EQ(places.size(), source.size())
            << debug_text(transfer.source) << " -> " << debug_text(destination);
        for (std::size_t k = 0; k < std::min(places.size(), source.size()); ++k) {
          if (source[k] && places[k] && source[k] != places[k])
            ++misplaced;
        }
      }
    }
  }
  return misplaced;
}

// A storage-order exchange moves the k-th stored byte of its source to the k-th stored byte of
// each destination, so both sides must store the same element there: a source walking its
// micro-panels otherwise than its destination (x0 stored transposed block-major by the product)
// would hand the attention its operand transposed.
TEST(OperandPositionsRoad, StorageOrderExchangesPairEveryElementWithItsOwnPlace) {
  const Compilation c = attention_beside_a_product_of_its_input();
  const auto products = compile(c.graph, c.config);
  ASSERT_TRUE(products.has_value()) << products.error().stage << ": " << products.error().error;
  bool physical = false;
  for (const low::ExchangePhase& phase : products->program.exchange_phases) {
    for (const low::LogicalExchange& transfer : phase.transfers)
      physical |= transfer.order.is<low::ExchangeOrder::Physical>();
  }
  EXPECT_TRUE(physical) << "the case no longer exchanges in storage order";
  EXPECT_EQ(misplaced_exchange_bytes(products->program), 0U);
}

TEST(OperandPositionsRoad, BuildPlaceWithinTheirEstimateAndExecuteKeepingTheirWeights) {
  const RoadCase cases[] = {
      {"gelu of a product on 1 tile", gelu_of_a_product},
      {"attention beside a product of its input on 2 tiles",
       attention_beside_a_product_of_its_input},
      {"attentions of 32 and 128 keys on 2 tiles", attentions_of_two_key_counts},
      {"attention over 15 projected keys on 2 tiles",
       [] { return attention_over_projected_odd_keys(2); }},
      {"attention over 15 projected keys on 4 tiles",
       [] { return attention_over_projected_odd_keys(4); }},
  };
  for (const RoadCase& c : cases)
    road_test::expect_built_or_refused_by_planning(c);
}

}  // namespace
}  // namespace operand_positions_road
}  // namespace vyx::execute
