#include "vyx/codegen/low/deferred/micro_panels.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The matrix unit stores F16 matrices in panels of this many rows or columns.
constexpr uint32_t kPanelElements = 16;

// A range of one axis on each side of a mapping.
struct ExtentPair {
  ShardExtent source;
  ShardExtent destination;
};

// Whether the splitter can take the view: a matrix or more, one extent per extent of its shard,
// and a single element on the axes before the last two.
bool splittable(const LowShard& shard, const ShardView& view) {
  const std::size_t rank = view.extents.size();
  if (rank < 2 || rank != shard.extents.size())
    return false;
  uint32_t elements = 1;
  for (std::size_t position = 0; position + 2 < rank; ++position) {
    const ShardExtent& extent = view.extents[position];
    const auto length = checked_sub(extent.logical_end, extent.start);
    const auto product = length ? checked_mul(elements, *length) : std::nullopt;
    if (!product)
      return false;
    elements = *product;
  }
  return elements == 1;
}

// Whether the view's row range ends at the last row of the shard's tensor.
bool ends_at_last_row(const LowShard& shard, const ShardView& view) {
  const std::size_t row = view.extents.size() - 2;
  const auto dims = shard.tensor_type.shape.dims();
  return row < dims.size() && view.extents[row].logical_end == dims[row];
}

// The rows from the view's logical end to the end of the panel it ends in; none when the view
// ends before its shard starts.
std::optional<uint32_t> rows_to_panel_end(const ShardExtent& view, const ShardExtent& shard) {
  const auto into_shard = checked_sub(view.logical_end, shard.start);
  if (!into_shard)
    return std::nullopt;
  return (kPanelElements - *into_shard % kPanelElements) % kPanelElements;
}

// The padding the shard stores past the view's logical end.
uint32_t stored_after(const ShardExtent& view, const ShardExtent& shard) {
  return shard.physical_end > view.logical_end ? shard.physical_end - view.logical_end : 0;
}

// Extends both views' rows into the padding of a partial last panel that both shards store,
// when both views end at their tensor's last row. The padding is counted from the logical end,
// so a view that already takes it in keeps its end rather than reaching past its shard.
LowResult<void> carry_row_padding(const LowShard& source_shard, ShardView& source,
                                  const LowShard& destination_shard, ShardView& destination) {
  if (!ends_at_last_row(source_shard, source) || !ends_at_last_row(destination_shard, destination))
    return {};
  const std::size_t source_row = source.extents.size() - 2;
  const std::size_t destination_row = destination.extents.size() - 2;
  ShardExtent& source_rows = source.extents[source_row];
  ShardExtent& destination_rows = destination.extents[destination_row];
  const ShardExtent& source_shard_rows = source_shard.extents[source_row];
  const ShardExtent& destination_shard_rows = destination_shard.extents[destination_row];
  const auto source_tail = rows_to_panel_end(source_rows, source_shard_rows);
  const auto destination_tail = rows_to_panel_end(destination_rows, destination_shard_rows);
  if (!source_tail || !destination_tail)
    return invalid_operator_plan();
  const uint32_t padding =
      std::min({*source_tail, *destination_tail, stored_after(source_rows, source_shard_rows),
                stored_after(destination_rows, destination_shard_rows)});
  for (ShardExtent* rows : {&source_rows, &destination_rows})
    rows->physical_end = std::max(rows->physical_end, rows->logical_end + padding);
  return {};
}

// The piece [offset, offset + length) of the view's extent; its logical part is what remains of
// the view's logical range there, empty in the padding.
ShardExtent piece_of(const ShardExtent& view, uint32_t offset, uint32_t length) {
  ShardExtent piece = view;
  piece.start = view.start + offset;
  piece.physical_end = piece.start + length;
  piece.logical_end = std::min(piece.physical_end, std::max(view.logical_end, piece.start));
  return piece;
}

// The ranges of one axis, cut at every panel boundary of either side's shard. The two view
// extents must have equal logical and equal physical widths and start inside their shards.
LowResult<std::vector<ExtentPair>> aligned_ranges(const ShardExtent& view, const ShardExtent& shard,
                                                  const ShardExtent& other_view,
                                                  const ShardExtent& other_shard) {
  const auto logical = checked_sub(view.logical_end, view.start);
  const auto physical = view.physical_length();
  if (!logical || !physical || checked_sub(other_view.logical_end, other_view.start) != logical ||
      other_view.physical_length() != physical)
    return invalid_operator_plan();
  const auto view_base = checked_sub(view.start, shard.start);
  const auto other_base = checked_sub(other_view.start, other_shard.start);
  if (!view_base || !other_base)
    return invalid_operator_plan();
  std::vector<ExtentPair> ranges;
  for (uint32_t offset = 0; offset < *physical;) {
    const auto position = checked_add(*view_base, offset);
    const auto other_position = checked_add(*other_base, offset);
    if (!position || !other_position)
      return invalid_operator_plan();
    const uint32_t length =
        std::min({*physical - offset, kPanelElements - *position % kPanelElements,
                  kPanelElements - *other_position % kPanelElements});
    ranges.push_back(
        ExtentPair{piece_of(view, offset, length), piece_of(other_view, offset, length)});
    offset += length;
  }
  return ranges;
}

// Whether the piece can be exchanged in storage order: whole words on both sides, as many
// bytes on each.
LowResult<bool> word_exchangeable(const ShardTable& shards, const WorkRecorder& work,
                                  const ViewMapping& piece) {
  const auto source = work.view_spans(shards, SpanOrder::Storage, piece.source);
  if (!source)
    return std::unexpected(source.error());
  const auto destination = work.view_spans(shards, SpanOrder::Storage, piece.destination);
  if (!destination)
    return std::unexpected(destination.error());
  return spans_word_aligned(*source) && spans_word_aligned(*destination) &&
         span_total_bytes(*source) == span_total_bytes(*destination);
}

}  // namespace

LowResult<std::vector<ViewMapping>> split_mapping_at_panel_boundaries(
    const LowShard& source_shard, ShardView source, const LowShard& destination_shard,
    ShardView destination) {
  if (!splittable(source_shard, source) || !splittable(destination_shard, destination))
    return invalid_operator_plan();
  if (auto carried = carry_row_padding(source_shard, source, destination_shard, destination);
      !carried)
    return std::unexpected(carried.error());

  const std::size_t source_row = source.extents.size() - 2;
  const std::size_t destination_row = destination.extents.size() - 2;
  const auto rows = aligned_ranges(source.extents[source_row], source_shard.extents[source_row],
                                   destination.extents[destination_row],
                                   destination_shard.extents[destination_row]);
  if (!rows)
    return std::unexpected(rows.error());
  const auto columns = aligned_ranges(
      source.extents[source_row + 1], source_shard.extents[source_row + 1],
      destination.extents[destination_row + 1], destination_shard.extents[destination_row + 1]);
  if (!columns)
    return std::unexpected(columns.error());

  std::vector<ViewMapping> pieces;
  pieces.reserve(rows->size() * columns->size());
  for (const ExtentPair& row : *rows) {
    for (const ExtentPair& column : *columns) {
      ViewMapping piece{source, destination};
      piece.source.extents[source_row] = row.source;
      piece.source.extents[source_row + 1] = column.source;
      piece.destination.extents[destination_row] = row.destination;
      piece.destination.extents[destination_row + 1] = column.destination;
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

LowResult<std::optional<std::vector<ViewMapping>>> f16_micro_panel_mappings(
    const ShardTable& shards, const WorkRecorder& work, std::vector<ViewMapping> mappings) {
  std::vector<ViewMapping> pieces;
  for (ViewMapping& mapping : mappings) {
    const LowShard& source_shard = shards.shard(mapping.source.shard);
    const LowShard& destination_shard = shards.shard(mapping.destination.shard);
    auto split = split_mapping_at_panel_boundaries(
        source_shard, std::move(mapping.source), destination_shard, std::move(mapping.destination));
    if (!split)
      return std::unexpected(split.error());
    for (ViewMapping& piece : *split) {
      const auto exchangeable = word_exchangeable(shards, work, piece);
      if (!exchangeable)
        return std::unexpected(exchangeable.error());
      if (!*exchangeable)
        return std::nullopt;
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

}  // namespace vyx::codegen::low
