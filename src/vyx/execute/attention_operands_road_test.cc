// Attention operands element by element, through the whole road: a storage-order exchange moves
// the k-th stored byte of its source to the k-th stored byte of each destination, so each byte
// must hold, on both sides, the element at the same place of the two views. A source stored in
// another micro-panel walk than its destination (a transposed block-major input read both by a
// product and, split into heads, by an attention) would otherwise arrive transposed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/storage.h"
#include "vyx/execute/road.h"
#include "vyx/execute/road_test_support.h"
#include "vyx/support/debug_text.h"

namespace vyx::execute {
namespace attention_operands_road {
namespace {

using namespace vyx::codegen;
using road_test::Compilation;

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

PipelineConfig pinned(uint16_t tiles) {
  PipelineConfig config(tiles);
  config.search_domain = PlannerSearchDomain()
                             .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                             .with_operator_precisions(OperatorClass::Gelu, {Precision::F16})
                             .with_active_tile_counts({tiles});
  return config;
}

// x0 [1, 64, 64] read by a product with a parameter and, split into one head three times, by an
// attention: the product stores x0 block-major and transposed, and the attention gathers its
// keys and values from there.
Compilation input_read_by_a_product_and_an_attention() {
  Compilation c{ComputeGraph{}, pinned(2)};
  const ValueId x0 = *c.graph.host_input("x0", {1, 64, 64});
  const ValueId wq = *c.graph.parameter("wq", {64, 64});
  const ValueId pq = *c.graph.gemm(x0, wq);
  const ValueId h1 = *c.graph.split_heads(x0, 1);
  const ValueId h2 = *c.graph.split_heads(x0, 1);
  const ValueId h3 = *c.graph.split_heads(x0, 1);
  EXPECT_TRUE(c.graph.set_outputs({pq, *c.graph.flash_attention(h1, h2, h3)}).has_value());
  road_test::automatic_inputs(c);
  return c;
}

TEST(AttentionOperandsRoad, StorageOrderExchangesPairEveryElementWithItsOwnPlace) {
  const Compilation c = input_read_by_a_product_and_an_attention();
  const auto products = compile(c.graph, c.config);
  ASSERT_TRUE(products.has_value()) << products.error().stage << ": " << products.error().error;
  bool physical = false;
  for (const low::ExchangePhase& phase : products->program.exchange_phases) {
    for (const low::LogicalExchange& transfer : phase.transfers)
      physical |= transfer.order.is<low::ExchangeOrder::Physical>();
  }
  EXPECT_TRUE(physical) << "the case no longer exchanges in storage order";
  EXPECT_EQ(misplaced_exchange_bytes(products->program), 0U);
  road_test::expect_built_or_refused_by_planning(
      {"input read by a product and an attention", input_read_by_a_product_and_an_attention});
}

}  // namespace
}  // namespace attention_operands_road
}  // namespace vyx::execute
