/*
 * Works out which layouts later attentions would like a value to have, and which operations take
 * an input in the layout it already has. For the first question, the value's shape and the tile
 * count become partition counts per head, and each attention input that reads the value turns
 * those counts into a layout for its role. The second question depends only on the operation kind,
 * the input position and the precisions in the search domain. Nothing is kept between calls.
 */
#include "vyx/codegen/mid/consumers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "vyx/support/checked.h"

namespace vyx::codegen::mid::consumers {

namespace {

constexpr uint32_t kU16Max = std::numeric_limits<uint16_t>::max();
// Attention walks its keys in blocks of this many rows; a key partition holds at least one.
constexpr uint32_t kKeyBlockRows = 64;

// How many query and key partitions each head gets.
struct AttentionPartitions {
  uint16_t heads = 0;
  uint16_t query = 0;
  uint16_t key = 0;
};

// None when the shape has no head count in [1, 65535] or no row axis.
std::optional<AttentionPartitions> attention_partitions(const TensorShape& output,
                                                        uint16_t tile_count) {
  // A rank 0 shape counts as zero heads, so output[0] is not read and the next check rejects it.
  const uint32_t heads = output.rank() > 0 ? output[0] : 0;
  // Checked before the division, which must not see a zero or truncated head count.
  if (heads == 0 || heads > kU16Max)
    return std::nullopt;
  if (output.rank() < 2)
    return std::nullopt;
  const uint32_t rows = output[1];
  // Whole division, so leftover tiles are not assigned: 17 tiles over 2 heads give 8 each. With
  // fewer tiles than heads this is 0, and no layout follows from it.
  const uint16_t per_head = static_cast<uint16_t>(tile_count / static_cast<uint16_t>(heads));
  // For shape [2, 100, 64] on 16 tiles, each head has 8 tiles. Query gets min(100, 8) = 8
  // partitions and key gets min(ceil(100 / 64), 8) = 2.
  return AttentionPartitions{
      .heads = static_cast<uint16_t>(heads),
      .query = std::min(saturating_narrow_u16(rows), per_head),
      .key = std::min(saturating_narrow_u16(div_ceil(rows, kKeyBlockRows)), per_head),
  };
}

// The layout an attention wants for its input at `input_index`, if any.
std::optional<Layout> attention_input_layout(std::size_t input_index,
                                             const AttentionPartitions& partitions) {
  // The input position decides the role: 0 is the query, 1 the key and 2 the value. A count of
  // zero, from too few tiles or no rows, gives no layout.
  switch (input_index) {
    case 0:
      if (partitions.query > 0)
        return Layout::attention_query(partitions.heads, partitions.query);
      return std::nullopt;
    case 1:
      if (partitions.key > 0)
        return Layout::attention_key(partitions.heads, partitions.key);
      return std::nullopt;
    case 2:
      // The value is split by the key's count, so both are partitioned alike.
      if (partitions.key > 0)
        return Layout::attention_block_major_key_value(partitions.heads, partitions.key);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<Layout> direct_consumer_layouts(std::span<const Operation> source,
                                            std::size_t operation_index, ValueId result,
                                            const TensorShape& output,
                                            const PipelineConfig& config) {
  std::vector<Layout> layouts;
  if (!config.search_domain.permits_precision(OperatorClass::Attention, Precision::F16))
    return layouts;
  const std::optional<AttentionPartitions> partitions =
      attention_partitions(output, config.tile_count);
  // The index check must come before subspan, whose offset may not exceed the size. For the last
  // operation the offset equals the size and the loop sees an empty span.
  if (!partitions.has_value() || operation_index >= source.size())
    return layouts;
  for (const Operation& consumer : source.subspan(operation_index + 1)) {
    if (!consumer.kind.is<OperationKind::FlashAttention>())
      continue;
    // Looks at all inputs without stopping at a match, since one attention may read the value in
    // several roles.
    for (std::size_t i = 0; i < consumer.inputs.size(); ++i) {
      if (consumer.inputs[i] != result)
        continue;
      std::optional<Layout> layout = attention_input_layout(i, *partitions);
      // The linear search drops repeats while keeping the order of first occurrence, which a
      // sorted or hashed set would lose.
      if (layout.has_value() && std::ranges::find(layouts, *layout) == layouts.end())
        layouts.push_back(std::move(*layout));
    }
  }
  return layouts;
}

bool operator_accepts_input_layout(const OperationKind& operation, std::size_t input_index,
                                   const PipelineConfig& config) {
  const PlannerSearchDomain& domain = config.search_domain;
  if (operation.is<OperationKind::Gelu>())
    return input_index == 0 && !domain.precisions(OperatorClass::Gelu).empty();
  if (operation.is<OperationKind::Add>())
    return input_index <= 1 && !domain.precisions(OperatorClass::Add).empty();
  // The search domain is not consulted here, so head splitting accepts its input even when no
  // class has a precision left.
  if (operation.is<OperationKind::SplitHeads>())
    return input_index == 0;
  return false;
}

}  // namespace vyx::codegen::mid::consumers
