// Attention operands element by element, through the whole road: a storage-order exchange moves
// the k-th stored byte of its source to the k-th stored byte of each destination, so each byte
// must hold, on both sides, the element at the same place of the two views. A source stored in
// another micro-panel walk than its destination (a transposed block-major input read both by a
// product and, split into heads, by an attention) would otherwise arrive transposed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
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

// ---------------------------------------------------------------------------------------------
// A data-flow probe of the lowered program: every stored byte of every shard holds nothing
// (never written), a zero, or one byte of one element of a graph value. The program runs tile
// by tile between its exchange phases; copies and exchanges move the tags, fills write zeros,
// rearrangements move elements by their place, and other kernels tag their outputs as their
// value's elements. As the executor does, it takes an input shard's padding for zeros the host
// wrote with it, and a kernel's output padding for zeros it computed from zero padding; what
// lowering's own buffers hold is followed byte by byte. Each of an attention's products (the
// scores and the weighted values) is then read position by position.

struct ByteTag {
  // Unproven: bytes of an element torn apart, or read from another value's place.
  enum class Kind : uint8_t { Unwritten, Zero, Unproven, Element };
  Kind kind = Kind::Unwritten;
  uint32_t value = 0;
  uint32_t element = 0;
  uint8_t byte = 0;
  friend bool operator==(const ByteTag&, const ByteTag&) = default;
};

class DataFlowProbe {
 public:
  DataFlowProbe(const ComputeGraph& graph, const RoadProducts& products)
      : graph_(graph), plan_(products.plan), program_(products.program) {
    for (const low::LowShard& shard : program_.shards) {
      const auto bytes = shard_storage_bytes(shard);
      memory_.emplace_back(bytes ? *bytes : 0);
    }
    for (const low::LowInput& input : program_.inputs) {
      for (const low::LowShardId id : input.shards)
        tag_as_value(id, input.value);
    }
  }

  // Runs every tile's work; the problems found, one line each.
  std::vector<std::string> run() {
    std::vector<std::size_t> next(program_.tiles.size());
    while (true) {
      std::optional<low::ExchangePhaseId> phase;
      for (std::size_t t = 0; t < program_.tiles.size(); ++t) {
        const auto& work = program_.tiles[t].work;
        for (; next[t] < work.size(); ++next[t]) {
          const low::TileWorkRef step = program_.resolve(work[next[t]]);
          if (const auto* exchange = step.get_if<low::TileWorkRef::Exchange>()) {
            phase = exchange->phase;
            break;
          }
          if (const auto* copy = step.get_if<low::TileWorkRef::LocalCopy>())
            local_copy(*copy->copy);
          else if (const auto* kernel = step.get_if<low::TileWorkRef::Kernel>())
            kernel_run(*kernel->run);
          else if (step.is<low::TileWorkRef::Repeat>())
            problems_.push_back("a repeat, which the probe does not follow");
        }
      }
      if (!phase)
        return problems_;
      exchange(*program_.find_phase(*phase));
      for (std::size_t t = 0; t < program_.tiles.size(); ++t) {
        const auto& work = program_.tiles[t].work;
        if (next[t] < work.size() && work[next[t]].exchange_phase() == phase)
          ++next[t];
      }
    }
  }

 private:
  // The shard whose storage `id` uses.
  low::LowShardId storage_of(low::LowShardId id) const {
    const low::LowShard& shard = program_.shards[id.index()];
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>())
      return storage_of(alias->target);
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::WritableAlias>())
      return storage_of(alias->target);
    return id;
  }
  std::vector<ByteTag>& bytes_of(low::LowShardId id) {
    return memory_[storage_of(id).index()];
  }

  // Per stored element of the shard: its coordinates in the tensor and whether it is padding.
  struct Stored {
    std::vector<uint32_t> point;
    bool padding = false;
  };
  static std::optional<Stored> stored(const low::LowShard& shard, uint64_t index) {
    std::vector<uint32_t> widths;
    for (const ShardExtent& extent : shard.extents)
      widths.push_back(extent.physical_end - extent.start);
    const auto local = physical_coordinates(shard, widths, index);
    if (!local)
      return std::nullopt;
    Stored at;
    for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
      at.point.push_back(shard.extents[axis].start + (*local)[axis]);
      at.padding |= at.point.back() >= shard.extents[axis].logical_end;
    }
    return at;
  }

  static uint64_t row_major(std::span<const uint32_t> dims, std::span<const uint32_t> point) {
    uint64_t index = 0;
    for (std::size_t axis = 0; axis < dims.size(); ++axis)
      index = index * dims[axis] + point[axis];
    return index;
  }

  std::optional<uint32_t> origin(mid::MidValueId value) const {
    const auto& origin = plan_.values.at(value.index()).origin;
    return origin ? std::optional(origin->index()) : std::nullopt;
  }

  // Tags the shard's storage as its value's elements, its padding zeros.
  void tag_as_value(low::LowShardId id, std::optional<mid::MidValueId> value) {
    const low::LowShard& shard = program_.shards[id.index()];
    const auto graph_value = value ? origin(*value) : std::nullopt;
    const auto shape = graph_value ? graph_.value_shape(ValueId::from_index(*graph_value))
                                   : std::optional<TensorShape>();
    const uint32_t width = shard.tensor_type.format.precision.bytes();
    std::vector<ByteTag>& bytes = bytes_of(id);
    for (uint64_t element = 0; element * width < bytes.size(); ++element) {
      const auto at = stored(shard, element);
      ByteTag tag{at && at->padding ? ByteTag::Kind::Zero : ByteTag::Kind::Unproven};
      if (at && !at->padding && shape && shape->dims().size() == at->point.size())
        tag = ByteTag{ByteTag::Kind::Element, *graph_value,
                      static_cast<uint32_t>(row_major(shape->dims(), at->point))};
      for (uint32_t b = 0; b < width; ++b) {
        tag.byte = static_cast<uint8_t>(tag.kind == ByteTag::Kind::Element ? b : 0);
        bytes[element * width + b] = tag;
      }
    }
  }

  // The tag of byte `offset` of a value's own shard, as the value's element there.
  ByteTag own_element(low::LowShardId id, mid::MidValueId value, uint32_t offset) const {
    const low::LowShard& shard = program_.shards[id.index()];
    const uint32_t width = shard.tensor_type.format.precision.bytes();
    const auto graph_value = origin(value);
    const auto shape = graph_value ? graph_.value_shape(ValueId::from_index(*graph_value))
                                   : std::optional<TensorShape>();
    const auto at = stored(shard, offset / width);
    if (!at || at->padding)
      return ByteTag{ByteTag::Kind::Zero};
    if (!shape || shape->dims().size() != at->point.size())
      return ByteTag{ByteTag::Kind::Unproven};
    return ByteTag{ByteTag::Kind::Element, *graph_value,
                   static_cast<uint32_t>(row_major(shape->dims(), at->point)),
                   static_cast<uint8_t>(offset % width)};
  }

  // A reduction sums flat partials and copies the sum into the value's own shard: what a value's
  // shard receives from bytes the probe does not follow is the value's element at that place.
  void local_copy(const low::LocalCopy& copy) {
    const std::vector<ByteTag> source = bytes_of(copy.source);
    std::vector<ByteTag>& destination = bytes_of(copy.destination);
    const auto* value =
        program_.shards[copy.destination.index()].definition.get_if<low::ShardDefinition::Value>();
    const auto move = [&](uint32_t from, uint32_t to, uint32_t bytes) {
      for (uint32_t b = 0; b < bytes; ++b) {
        destination.at(to + b) = source.at(from + b);
        if (value != nullptr && source.at(from + b).kind == ByteTag::Kind::Unproven)
          destination.at(to + b) = own_element(copy.destination, value->value, to + b);
      }
    };
    if (const auto* strided = copy.pattern.get_if<low::LocalCopyPattern::Strided>()) {
      for (uint32_t row = 0; row < strided->rows; ++row)
        move(copy.source_offset + row * strided->source_stride,
             copy.destination_offset + row * strided->destination_stride, strided->row_bytes);
    } else {
      move(copy.source_offset, copy.destination_offset, copy.bytes);
    }
  }

  // The storage offsets of a view's bytes in the order an exchange pairs them.
  std::vector<uint32_t> paired_offsets(const low::ShardView& view, bool logical) const {
    const low::LowShard& shard = program_.shards[view.shard.index()];
    const auto spans = logical ? logical_view_byte_spans(shard, view) : view_byte_spans(shard, view);
    std::vector<uint32_t> offsets;
    if (spans) {
      for (const ByteSpan& span : *spans) {
        for (uint32_t b = 0; b < span.bytes; ++b)
          offsets.push_back(span.offset + b);
      }
    }
    return offsets;
  }

  void exchange(const low::ExchangePhase& phase) {
    std::vector<std::pair<low::LowShardId, std::vector<std::pair<uint32_t, ByteTag>>>> writes;
    for (const low::LogicalExchange& transfer : phase.transfers) {
      const std::vector<ByteTag>& source = bytes_of(transfer.source.shard);
      for (const low::ShardView& destination : transfer.destinations) {
        std::vector<std::pair<uint32_t, ByteTag>> moved;
        if (const auto* planned = transfer.order.get_if<low::ExchangeOrder::Planned>()) {
          const auto starts = planned->geometry.offsets();
          for (const auto& [from, to] : starts.value_or(std::vector<std::pair<uint32_t, uint32_t>>{})) {
            for (uint32_t b = 0; b < planned->geometry.contiguous_bytes; ++b)
              moved.emplace_back(to + b, source.at(from + b));
          }
        } else {
          const auto order = [&](low::LowShardId id) {
            return program_.shards[id.index()].tensor_type.format.layout.order;
          };
          bool logical = false;
          if (transfer.order.is<low::ExchangeOrder::Semantic>()) {
            for (const low::ShardView& other : transfer.destinations)
              logical |= order(other.shard) != order(transfer.source.shard);
          }
          const auto from = paired_offsets(transfer.source, logical);
          const auto to = paired_offsets(destination, logical);
          if (from.size() != to.size())
            problems_.push_back("an exchange whose two sides differ in bytes");
          for (std::size_t k = 0; k < std::min(from.size(), to.size()); ++k)
            moved.emplace_back(to[k], source.at(from[k]));
        }
        writes.emplace_back(destination.shard, std::move(moved));
      }
    }
    for (auto& [shard, moved] : writes) {
      std::vector<ByteTag>& bytes = bytes_of(shard);
      for (const auto& [offset, tag] : moved)
        bytes.at(offset) = tag;
    }
  }

  // The elements of a view, row-major over its stored (physical) box: each one's coordinates
  // relative to the view's start and its byte offset.
  struct ViewElement {
    std::vector<uint32_t> relative;
    bool padding = false;
    uint32_t offset = 0;
  };
  std::vector<ViewElement> view_elements(const low::ShardView& view) const {
    const low::LowShard& shard = program_.shards[view.shard.index()];
    std::vector<ViewElement> elements;
    const std::size_t rank = view.extents.size();
    std::vector<uint32_t> point(rank);
    for (std::size_t axis = 0; axis < rank; ++axis)
      point[axis] = view.extents[axis].start;
    const uint32_t width = shard.tensor_type.format.precision.bytes();
    while (true) {
      ViewElement element;
      for (std::size_t axis = 0; axis < rank; ++axis) {
        element.relative.push_back(point[axis] - view.extents[axis].start);
        element.padding |= point[axis] >= shard.extents[axis].logical_end;
      }
      const auto offset = physical_byte_offset(shard.tensor_type.format.layout.order,
                                               shard.tensor_type.format.precision,
                                               shard.extents, point);
      EXPECT_TRUE(offset.has_value());
      element.offset = offset.value_or(0);
      (void)width;
      elements.push_back(std::move(element));
      std::size_t axis = rank;
      while (axis > 0) {
        --axis;
        if (++point[axis] < view.extents[axis].physical_end)
          break;
        point[axis] = view.extents[axis].start;
        if (axis == 0)
          return elements;
      }
      if (rank == 0)
        return elements;
    }
  }

  ByteTag element_at(const low::ShardView& view, uint32_t offset, uint32_t width) {
    const std::vector<ByteTag>& bytes = bytes_of(view.shard);
    ByteTag first = bytes.at(offset);
    for (uint32_t b = 1; b < width; ++b) {
      ByteTag expected = first;
      if (expected.kind == ByteTag::Kind::Element)
        expected.byte = static_cast<uint8_t>(b);
      if (bytes.at(offset + b) != expected)
        return ByteTag{ByteTag::Kind::Unproven};
    }
    return first;
  }

  void kernel_run(const low::KernelRun& run) {
    using Spec = kernel::TileKernelSpec;
    const low::LowShard& out = program_.shards[run.output.shard.index()];
    const uint32_t width = out.tensor_type.format.precision.bytes();
    if (run.kernel().is<Spec::FillZero>()) {
      for (const ViewElement& element : view_elements(run.output)) {
        for (uint32_t b = 0; b < width; ++b)
          bytes_of(run.output.shard).at(element.offset + b) = ByteTag{ByteTag::Kind::Zero};
      }
      return;
    }
    if (run.kernel().is<Spec::Rearrange>()) {
      const low::ShardView& input = run.inputs.at(0).views.at(0);
      const uint32_t in_width =
          program_.shards[input.shard.index()].tensor_type.format.precision.bytes();
      std::map<std::vector<uint32_t>, ByteTag> by_place;
      for (const ViewElement& element : view_elements(input)) {
        if (!element.padding)
          by_place[element.relative] = element_at(input, element.offset, in_width);
      }
      for (const ViewElement& element : view_elements(run.output)) {
        ByteTag tag{ByteTag::Kind::Zero};
        if (!element.padding) {
          const auto found = by_place.find(element.relative);
          tag = found != by_place.end() ? found->second : ByteTag{ByteTag::Kind::Unwritten};
        }
        for (uint32_t b = 0; b < width; ++b) {
          ByteTag byte = tag;
          if (byte.kind == ByteTag::Kind::Element)
            byte.byte = static_cast<uint8_t>(b);
          bytes_of(run.output.shard).at(element.offset + b) = byte;
        }
      }
      return;
    }
    if (attention_product(run))
      check_attention_operands(run);
    // The run's value, in its own shard or in a staging shard of its type (a reduction's, say);
    // anything else the run writes (partial sums, an attention's scratch) is not followed.
    const auto* value = out.definition.get_if<low::ShardDefinition::Value>();
    tag_as_value(run.output.shard, value != nullptr ? std::optional(value->value)
                                                    : run.provenance().value);
    // The softmax says how many of the block's keys exist.
    if (const auto* softmax = run.kernel().get_if<Spec::AttentionSoftmax>())
      keys_[run.output.shard] = softmax->key_columns;
  }

  const codegen::Operation* attention_of(const low::KernelRun& run) const {
    const auto& operation = run.provenance().operation;
    if (!operation)
      return nullptr;
    for (const codegen::Operation& op : graph_.operations()) {
      if (op.id == *operation && op.kind.is<OperationKind::FlashAttention>())
        return &op;
    }
    return nullptr;
  }

  // One of an attention's two products: the scores, or the weighted values (whose first
  // operand is a softmax's output).
  bool attention_product(const low::KernelRun& run) const {
    return attention_of(run) != nullptr &&
           run.kernel().is<kernel::TileKernelSpec::Gemm>() && run.inputs.size() == 2;
  }

  // Where element (head, row, column) of an attention's input lies: the graph value and its
  // element, through a head split.
  std::pair<uint32_t, uint64_t> input_element(ValueId value, uint32_t head, uint32_t row,
                                              uint32_t column) const {
    for (const codegen::Operation& op : graph_.operations()) {
      const auto* split = op.kind.get_if<OperationKind::SplitHeads>();
      if (split == nullptr || op.results.at(0) != value)
        continue;
      const TensorShape source = *graph_.value_shape(op.inputs.at(0));
      const uint32_t heads = split->options.heads;
      const uint32_t dimension = source[2] / heads;
      const std::array<uint32_t, 3> point{head / heads, row, head % heads * dimension + column};
      return {op.inputs.at(0).index(), row_major(source.dims(), point)};
    }
    const TensorShape shape = *graph_.value_shape(value);
    const std::array<uint32_t, 3> point{head, row, column};
    return {value.index(), row_major(shape.dims(), point)};
  }

  // How one operand of an attention product is read: which input of the run, which input of
  // the attention it holds, the rows of one block its first row may start at, and how many of
  // its rows exist (none: those of the input past the block's first row).
  struct OperandReading {
    std::string_view name;
    std::size_t input = 0;
    ValueId value;
    uint32_t row_step = 1;
    std::optional<uint32_t> rows;
    // Whether rows past the existing ones must hold zeros (values, which are multiplied by a
    // weight of zero) or only something written (keys, whose scores the softmax masks).
    bool zero_past_rows = false;
  };

  // Every stored position of the operand: the input's element at its place for one head and one
  // first row, and past the existing rows and columns what the reading asks.
  void check_operand(const low::KernelRun& run, const OperandReading& reading) {
    const TensorShape shape = *graph_.value_shape(reading.value);
    const uint32_t value_rows = shape[1];
    const uint32_t columns = shape[2];
    const low::ShardView& view = run.inputs.at(reading.input).views.at(0);
    const low::LowShard& shard = program_.shards[view.shard.index()];
    const uint32_t width = shard.tensor_type.format.precision.bytes();
    const std::size_t rank = view.extents.size();
    // An input's own shard read in place names its head and rows itself.
    const bool in_place = rank == 3;
    std::optional<std::pair<uint32_t, uint32_t>> block;  // (head, first row)
    for (const ViewElement& element : view_elements(view)) {
      const uint32_t r = element.relative[rank - 2];
      const uint32_t c = element.relative[rank - 1];
      const ByteTag tag = element_at(view, element.offset, width);
      const std::string where = fmt::format("{} operand of {} position ({}, {})", reading.name,
                                            debug_text(run.kernel()), r, c);
      const bool written = tag.kind == ByteTag::Kind::Zero || tag.kind == ByteTag::Kind::Element;
      const uint32_t first = block ? block->second : 0;
      const uint32_t rows = reading.rows.value_or(value_rows > first ? value_rows - first : 0);
      if (block && r >= rows) {
        if (reading.zero_past_rows ? tag.kind != ByteTag::Kind::Zero : !written)
          problems_.push_back(where + ": a row past the existing ones that is not " +
                              (reading.zero_past_rows ? "zero" : "written"));
        continue;
      }
      if (c >= columns) {
        if (!written)
          problems_.push_back(where + ": padded columns nothing wrote");
        continue;
      }
      if (tag.kind != ByteTag::Kind::Element) {
        problems_.push_back(where + (tag.kind == ByteTag::Kind::Unwritten
                                         ? ": bytes nothing wrote"
                                         : tag.kind == ByteTag::Kind::Zero ? ": a zero"
                                                                           : ": a torn element"));
        continue;
      }
      if (!block) {
        if (in_place) {
          block = std::pair{view.extents[0].start, view.extents[1].start};
        } else {
          // The head and first row whose element (head, first + r, c) the tag is.
          for (uint32_t head = 0; head < shape[0] * 64 && !block; ++head) {
            for (uint32_t start = 0; start + r < value_rows && !block; start += reading.row_step) {
              if (input_element(reading.value, head, start + r, c) ==
                  std::pair{tag.value, uint64_t{tag.element}})
                block = std::pair{head, start};
            }
          }
          if (!block) {
            problems_.push_back(
                where + fmt::format(": value {} element {} at no place of the input", tag.value,
                                    tag.element));
            return;
          }
        }
      }
      const auto expected = input_element(reading.value, block->first, block->second + r, c);
      if (expected != std::pair{tag.value, uint64_t{tag.element}})
        problems_.push_back(where + fmt::format(": value {} element {}, not element {}", tag.value,
                                                tag.element, expected.second));
    }
  }

  // The scores read the query and a key block; the weighted values read the weights and a
  // value block, whose rows past the softmax's keys must be zeros.
  void check_attention_operands(const low::KernelRun& run) {
    const codegen::Operation& op = *attention_of(run);
    const auto weights = keys_.find(run.inputs.at(0).views.at(0).shard);
    if (weights == keys_.end()) {
      check_operand(run, OperandReading{.name = "query",
                                        .input = 0,
                                        .value = op.inputs.at(0),
                                        .row_step = 1,
                                        .rows = std::nullopt,
                                        .zero_past_rows = false});
      check_operand(run, OperandReading{.name = "key",
                                        .input = 1,
                                        .value = op.inputs.at(1),
                                        .row_step = 64,
                                        .rows = std::nullopt,
                                        .zero_past_rows = false});
    } else {
      check_operand(run, OperandReading{.name = "value",
                                        .input = 1,
                                        .value = op.inputs.at(2),
                                        .row_step = 64,
                                        .rows = weights->second,
                                        .zero_past_rows = true});
    }
  }

  const ComputeGraph& graph_;
  const mid::MidGraph& plan_;
  const low::LowProgram& program_;
  std::vector<std::vector<ByteTag>> memory_;
  // The existing keys of each weights buffer's block.
  std::map<low::LowShardId, uint32_t> keys_;
  std::vector<std::string> problems_;
};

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

// Two attentions on 2 tiles: self-attention over x0 [1, 128, 64] and one over q, k, v
// [1, 32, 64], whose 32 keys fill half of a flash key block.
Compilation attentions_of_two_key_counts() {
  Compilation c{ComputeGraph{}, pinned(2)};
  const ValueId x0 = *c.graph.host_input("x0", {1, 128, 64});
  const ValueId a0 = *c.graph.flash_attention(x0, x0, x0);
  const ValueId q = *c.graph.host_input("q", {1, 32, 64});
  const ValueId k = *c.graph.host_input("k", {1, 32, 64});
  const ValueId v = *c.graph.host_input("v", {1, 32, 64});
  EXPECT_TRUE(c.graph.set_outputs({a0, *c.graph.flash_attention(q, k, v)}).has_value());
  road_test::automatic_inputs(c);
  return c;
}

// Keys and values projected from x6 [1, 15, 64]: 15 keys end inside a micro-panel.
Compilation projected_keys_of_odd_length(uint16_t tiles) {
  Compilation c{ComputeGraph{}, pinned(tiles)};
  const ValueId q = *c.graph.host_input("q", {1, 16, 32});
  const ValueId x6 = *c.graph.host_input("x6", {1, 15, 64});
  const ValueId k = *c.graph.split_heads(*c.graph.gemm(x6, *c.graph.parameter("wk", {64, 32})), 1);
  const ValueId v = *c.graph.split_heads(*c.graph.gemm(x6, *c.graph.parameter("wv", {64, 64})), 1);
  EXPECT_TRUE(c.graph.set_outputs({*c.graph.flash_attention(q, k, v)}).has_value());
  road_test::automatic_inputs(c);
  return c;
}

TEST(AttentionOperandsRoad, EveryValuePositionHoldsItsElementAndEveryMaskedRowAZero) {
  const struct {
    std::string name;
    std::function<Compilation()> build;
  } cases[] = {
      {"input read by a product and an attention", input_read_by_a_product_and_an_attention},
      {"attentions of two key counts", attentions_of_two_key_counts},
      {"projected keys of odd length on 2 tiles", [] { return projected_keys_of_odd_length(2); }},
      {"projected keys of odd length on 4 tiles", [] { return projected_keys_of_odd_length(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Compilation compilation = c.build();
    const auto products = compile(compilation.graph, compilation.config);
    ASSERT_TRUE(products.has_value()) << products.error().stage << ": " << products.error().error;
    const std::vector<std::string> problems = DataFlowProbe(compilation.graph, *products).run();
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
  }
}

}  // namespace
}  // namespace attention_operands_road
}  // namespace vyx::execute
