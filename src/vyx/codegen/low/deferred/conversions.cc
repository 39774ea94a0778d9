// Deferred conversions. A conversion whose result a single operator reads slice by slice costs
// a whole exchange of the value if it is lowered where it stands, although the consumer needs
// each slice on one tile only. Such a conversion is recorded instead (`DeferredValues`): a
// plain change of layout as a link to its input, a view transform with the source shards it
// applies to. The consumer then asks for the regions it reads, and each request becomes the
// transfers and same-tile copies that fetch that region straight from the source.

#include "vyx/codegen/low/deferred/conversions.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/low/deferred/micro_panels.h"
#include "vyx/codegen/low/deferred/unpack.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/steps/conversion.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// ---------------------------------------------------------------------------------------------
// Deciding a deferral

// How often the region reads `value` or hands it on: each occurrence among the operations'
// inputs (an operation naming it twice reads it twice) and among `retained_values`, and each
// element of a repeat's iterated sequences that is the value, since the loop reads those blocks
// although they are not among the repeat's inputs.
std::size_t use_count(MidValueId value, std::span<const mid::MidOperation> operations,
                      std::span<const MidValueId> retained_values) {
  std::size_t uses = std::ranges::count(retained_values, value);
  for (const mid::MidOperation& operation : operations) {
    uses += std::ranges::count(operation.inputs, value);
    if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
      for (const std::vector<MidValueId>& sequence : repeat->repeat.iterated_inputs)
        uses += std::ranges::count(sequence, value);
    }
  }
  return uses;
}

// The first of `operations` that reads `value`, if any.
const mid::MidOperation* first_reader(std::span<const mid::MidOperation> operations,
                                      MidValueId value) {
  const auto reader = std::ranges::find_if(operations, [value](const mid::MidOperation& operation) {
    return std::ranges::find(operation.inputs, value) != operation.inputs.end();
  });
  return reader == operations.end() ? nullptr : &*reader;
}

// Whether `consumer` is an operator that reads `value`, at its first operand position naming
// it, slice by slice.
bool reads_slices(const mid::MidOperation& consumer, MidValueId value) {
  const auto operand = std::ranges::find(consumer.inputs, value);
  const OperatorPlan* plan = consumer.operator_plan();
  if (operand == consumer.inputs.end() || plan == nullptr)
    return false;
  const auto position = static_cast<std::size_t>(operand - consumer.inputs.begin());
  const std::vector<OperandRequirement>& requirements = plan->requirements.inputs;
  return position < requirements.size() &&
         requirements[position].materialization == OperandMaterialization::DispatchSlices;
}

// Whether the consumer reads a deferred operand only through a view transform. Attention
// gathers its deferred key and value into panels, and its deferred query into buffers, from a
// view's source shards; the shards of a plain conversion deferred to it would hold nothing it
// reads, so such a conversion is materialised instead.
bool reads_deferred_views_only(const mid::MidOperation& consumer) {
  const OperatorPlan* plan = consumer.operator_plan();
  return plan != nullptr && plan->dispatch.is<OperatorDispatch::Attention>();
}

// The matrix unit's output and transposed-left orders, which a view transform cannot read in
// place unless the pieces travel as whole micro-panels.
bool is_matrix_unit_written(const Layout& layout) {
  return layout.order.is_native(NativeKernelOrder::Output) ||
         layout.order.is_native(NativeKernelOrder::TransposedLeft);
}

// The shards a view transform of the conversion reads: the input's own, unless they lie in a
// matrix-unit order that neither exchanges micro-panels with the result nor reads as rows, in
// which case they are unpacked into row-major copies first.
LowResult<std::vector<LowShardId>> view_source_shards(ShardTable& shards, WorkRecorder& work,
                                                      const mid::MidOperation& operation,
                                                      MidValueId input, MidValueId result,
                                                      std::span<TileWorkList> tiles) {
  const auto inputs = shards.value_shards(input);
  if (!inputs)
    return std::unexpected(inputs.error());
  const auto results = shards.value_shards(result);
  if (!results)
    return std::unexpected(results.error());
  std::vector<LowShardId> sources(inputs->begin(), inputs->end());
  const TensorFormat& from = shards.shard(sources.front()).tensor_type.format;
  const TensorFormat& to = shards.shard(results->front()).tensor_type.format;
  if (TensorFormat::supports_f16_micro_panel_exchange(from, to) ||
      !is_matrix_unit_written(from.layout))
    return sources;
  auto unpacked =
      unpack_mpu_to_row_major(shards, work, input, operation_provenance(operation), tiles);
  if (!unpacked)
    return std::unexpected(std::move(unpacked.error()));
  if (!*unpacked)
    return invalid_conversion_plan();
  return std::move(**unpacked);
}

// ---------------------------------------------------------------------------------------------
// Following deferrals

// Where the Conversion links from a value end: at a View, or at a materialised value.
struct LinkEnd {
  MidValueId value;
  const DeferredValue::View* view = nullptr;
};

// The end of the links from `value`; none for a cycle. Lowering links a result to its input,
// which is lowered first, so it never makes one, but entries can be written by hand.
std::optional<LinkEnd> follow_links(const std::map<MidValueId, DeferredValue>& deferred,
                                    MidValueId value) {
  for (std::size_t step = 0; step <= deferred.size(); ++step) {
    const auto entry = deferred.find(value);
    if (entry == deferred.end())
      return LinkEnd{value};
    if (const auto* view = entry->second.get_if<DeferredValue::View>())
      return LinkEnd{value, view};
    value = entry->second.get_if<DeferredValue::Conversion>()->source;
  }
  return std::nullopt;
}

// The shards that hold a region of a value (those of `holder`, the value the links end at:
// its source shards when it is a view, else its own), the region in their coordinates, and
// for each axis of the value the axis of theirs that carries its offsets one to one (none for
// an axis the transform folds away).
struct RegionSupplier {
  MidValueId holder;
  std::span<const LowShardId> shards;
  TensorRegion region;
  std::vector<std::optional<std::size_t>> axes;
};

LowResult<RegionSupplier> region_supplier(const ShardTable& shards, const DeferredValues& deferred,
                                          MidValueId value, const TensorRegion& target) {
  const auto end = follow_links(deferred.values, value);
  if (!end)
    return invalid_operator_plan();
  if (end->view == nullptr) {
    const auto ids = shards.value_shards(end->value);
    if (!ids)
      return std::unexpected(ids.error());
    std::vector<std::optional<std::size_t>> axes(target.size());
    std::iota(axes.begin(), axes.end(), std::size_t{0});
    return RegionSupplier{end->value, *ids, target, std::move(axes)};
  }
  const auto outputs = shards.value_shards(value);
  if (!outputs)
    return std::unexpected(outputs.error());
  const DeferredValue::View& view = *end->view;
  VYX_ASSERT(!view.sources.empty(), "a deferred view reads at least one shard");
  auto mapping = view.transform.map_slice(shards.shard(view.sources.front()).tensor_type.shape,
                                          shards.shard(outputs->front()).tensor_type.shape, target);
  if (!mapping)
    return invalid_operator_plan();
  return RegionSupplier{end->value, view.sources, std::move(mapping->source),
                        std::move(mapping->source_axes)};
}

std::size_t mapped_axes(const RegionSupplier& supplier) {
  return static_cast<std::size_t>(std::ranges::count_if(
      supplier.axes, [](const std::optional<std::size_t>& axis) { return axis.has_value(); }));
}

// A region may fill a destination of lower rank, such as one head of a key read in place into a
// matrix panel: its leading mapped axes of a single element, outermost first, then carry no
// offset, until the mapped axes match the destination's rank.
void fold_leading_single_axes(RegionSupplier& supplier, std::size_t rank) {
  for (std::optional<std::size_t>& axis : supplier.axes) {
    if (mapped_axes(supplier) <= rank)
      return;
    if (!axis)
      continue;
    if (*axis >= supplier.region.size())
      return;
    const ShardExtent& extent = supplier.region[*axis];
    if (extent.logical_end <= extent.start || extent.logical_end - extent.start != 1)
      return;
    axis.reset();
  }
}

// Where a piece of the supplier's region lands in the destination: axis by axis over the mapped
// axes, the region's start on the destination's start, with no padding.
LowResult<TensorRegion> destination_extents(const RegionSupplier& supplier,
                                            const TensorRegion& piece,
                                            const TensorRegion& destination) {
  TensorRegion extents;
  std::size_t k = 0;
  for (const std::optional<std::size_t>& axis : supplier.axes) {
    if (!axis)
      continue;
    if (*axis >= piece.size() || *axis >= supplier.region.size() || k >= destination.size())
      return invalid_operator_plan();
    if (k > std::numeric_limits<uint16_t>::max())
      return id_overflow();
    const ShardExtent& p = piece[*axis];
    const ShardExtent& r = supplier.region[*axis];
    const uint32_t base = destination[k].start;
    // A piece lies inside the region, so its start is at least the region's.
    const auto start = checked_add(base, p.start - r.start);
    const auto end = checked_add(base, p.logical_end - r.start);
    VYX_ASSERT(start && end, "a deferred piece placed past 32-bit coordinates");
    extents.extents.push_back(ShardExtent{static_cast<uint16_t>(k), *start, *end, *end});
    ++k;
  }
  return extents;
}

// Brings one piece of a region into its destination view: same-tile copies, their bytes paired
// in `order`, when the piece lies on the destination's tile; else a transfer under its source.
LowResult<void> collect_piece(const ShardTable& shards, const WorkRecorder& work, SpanOrder order,
                              ViewMapping piece, TransferMap& transfers,
                              std::vector<PendingLocalCopy>& local_copies) {
  const uint16_t tile = shards.shard(piece.destination.shard).tile;
  if (shards.shard(piece.source.shard).tile != tile) {
    transfers[std::move(piece.source)].push_back(std::move(piece.destination));
    return {};
  }
  return work.collect_span_copies(shards, order, piece.source, piece.destination, tile,
                                  local_copies);
}

// The first `elements` elements of a flat buffer.
LowResult<ShardView> buffer_front(const ShardTable& shards, LowShardId buffer, uint32_t elements) {
  return shards.narrow_view(buffer, {ExtentRange{0, 0, elements}});
}

// The row-major buffer of whole words that `piece` is packed into on its own tile, made once
// per phase (`packed`): copies, appended at once so that they run before the caller's phase,
// put the piece's elements into it in row-major order. When they do not fill whole words the
// buffer is rounded up, and the tail carries nothing anyone reads.
LowResult<LowShardId> packed_piece(ShardTable& shards, WorkRecorder& work, const ShardView& piece,
                                   std::span<TileWorkList> tiles, PackedPieces& packed) {
  if (const auto found = packed.find(piece); found != packed.end())
    return found->second;
  const uint16_t tile = shards.shard(piece.shard).tile;
  const Precision precision = shards.shard(piece.shard).tensor_type.format.precision;
  const uint64_t elements = piece.extents.logical_elements();
  const uint64_t bytes = saturating_mul(elements, uint64_t{precision.bytes()});
  const uint64_t length =
      saturating_align_up(bytes, uint64_t{kExchangeWordBytes}) / precision.bytes();
  if (length > std::numeric_limits<uint32_t>::max())
    return id_overflow();
  const auto buffer = shards.push_packed_buffer(tile, static_cast<uint32_t>(length), precision,
                                                ShardDefinition::Staging{});
  if (!buffer)
    return std::unexpected(buffer.error());
  const auto front = buffer_front(shards, *buffer, static_cast<uint32_t>(elements));
  if (!front)
    return std::unexpected(front.error());
  std::vector<PendingLocalCopy> copies;
  if (auto copied =
          work.collect_span_copies(shards, SpanOrder::Logical, piece, *front, tile, copies);
      !copied)
    return std::unexpected(std::move(copied.error()));
  if (auto appended = work.append_local_copies(tiles, std::move(copies)); !appended)
    return std::unexpected(std::move(appended.error()));
  packed.emplace(piece, *buffer);
  return *buffer;
}

// Exchanges a piece whose bytes do not pair up in whole words in logical element order, such
// as one from a source that stores a row's elements apart (micro-panels kept by column): its
// packed buffer is sent instead. Where the destination's runs are not whole words, or the
// buffer is longer than the piece, it lands in a second buffer on the destination's tile,
// which copies after the phase put in place.
LowResult<void> exchange_packed(ShardTable& shards, WorkRecorder& work, const ViewMapping& piece,
                                std::span<TileWorkList> tiles, TransferMap& transfers,
                                std::vector<PendingLocalCopy>& local_copies, PackedPieces& packed) {
  const auto buffer = packed_piece(shards, work, piece.source, tiles, packed);
  if (!buffer)
    return std::unexpected(buffer.error());
  ShardView sent = shards.full_view(*buffer);
  const auto direct = exchanges_in_words(shards, work, ViewMapping{sent, piece.destination});
  if (!direct)
    return std::unexpected(direct.error());
  if (*direct) {
    transfers[std::move(sent)].push_back(piece.destination);
    return {};
  }
  const LowShard& sent_shard = shards.shard(*buffer);
  const uint32_t length = sent_shard.extents[0].logical_end;
  const Precision precision = sent_shard.tensor_type.format.precision;
  const uint16_t tile = shards.shard(piece.destination.shard).tile;
  const auto landed =
      shards.push_packed_buffer(tile, length, precision, ShardDefinition::ExchangeStaging{});
  if (!landed)
    return std::unexpected(landed.error());
  transfers[std::move(sent)].push_back(shards.full_view(*landed));
  // The piece's element count fits: the buffer holds at least as many.
  const auto landed_front =
      buffer_front(shards, *landed, static_cast<uint32_t>(piece.source.extents.logical_elements()));
  if (!landed_front)
    return std::unexpected(landed_front.error());
  return work.collect_span_copies(shards, SpanOrder::Logical, *landed_front, piece.destination,
                                  tile, local_copies);
}

// Brings one piece into its destination in logical element order: a piece from another tile
// whose bytes do not pair up in whole words travels packed (`exchange_packed`), any other as
// `collect_piece` brings it.
LowResult<void> gather_logical_piece(ShardTable& shards, WorkRecorder& work, ViewMapping piece,
                                     TransferMap& transfers,
                                     std::vector<PendingLocalCopy>& local_copies,
                                     const PartWordRoute& part_words) {
  if (shards.shard(piece.source.shard).tile != shards.shard(piece.destination.shard).tile) {
    const auto words = exchanges_in_words(shards, work, piece);
    if (!words)
      return std::unexpected(words.error());
    if (!*words)
      return exchange_packed(shards, work, piece, part_words.tiles, transfers, part_words.landed,
                             part_words.packed);
  }
  return collect_piece(shards, work, SpanOrder::Logical, std::move(piece), transfers, local_copies);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Deferring

LowResult<bool> defer_conversion(ShardTable& shards, WorkRecorder& work, DeferredValues& deferred,
                                 const mid::MidOperation& operation, const mid::MidOperation* next,
                                 std::span<const mid::MidOperation> operations,
                                 std::span<const MidValueId> retained_values,
                                 std::span<TileWorkList> tiles) {
  const auto* convert = operation.kind.get_if<mid::MidOperationKind::Convert>();
  if (convert == nullptr)
    return false;
  if (!convert->mappings)
    return invalid_conversion_plan();
  if (!uses_intersections(convert->strategy) ||
      convert->materialization != OperandMaterialization::DispatchSlices ||
      operation.inputs.size() != 1 || operation.results.size() != 1)
    return false;
  const MidValueId input = operation.inputs.front();
  const MidValueId result = operation.results.front();
  if (use_count(result, operations, retained_values) != 1)
    return false;
  // A view transform is read wherever its reader stands; a plain conversion only prepares the
  // operand of the operation right after it.
  const mid::MidOperation* consumer = convert->transform ? first_reader(operations, result) : next;
  if (consumer == nullptr || !reads_slices(*consumer, result))
    return false;
  if (!convert->transform && reads_deferred_views_only(*consumer))
    return false;

  if (!convert->transform) {
    deferred.values.emplace(result, DeferredValue::Conversion{input});
  } else {
    auto sources = view_source_shards(shards, work, operation, input, result, tiles);
    if (!sources)
      return std::unexpected(std::move(sources.error()));
    deferred.values.emplace(result, DeferredValue::View{*convert->transform, std::move(*sources)});
  }
  // Nothing writes the result's shards. Placement still gives storage to every shard that work,
  // an input or an output touches, so the declaration alone costs nothing.
  const auto results = shards.value_shards(result);
  if (!results)
    return std::unexpected(results.error());
  for (const LowShardId id : *results)
    shards.list[id.index()].definition = ShardDefinition::Unmaterialized{};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading deferred values

const DeferredValue::View* deferred_view(const DeferredValues& deferred, MidValueId value) {
  const auto end = follow_links(deferred.values, value);
  return end ? end->view : nullptr;
}

bool deferred_supports_physical_exchange(const ShardTable& shards, const DeferredValues& deferred,
                                         MidValueId value, LowShardId destination) {
  const DeferredValue::View* view = deferred_view(deferred, value);
  const auto values = shards.value_shards(value);
  if (view == nullptr || view->sources.empty() || !values)
    return false;
  // Pairs of F16 elements make the words a physical exchange moves.
  const std::span<const uint32_t> dims = shards.shard(values->front()).tensor_type.shape.dims();
  if (dims.empty() || dims.back() % 2 != 0)
    return false;
  return TensorFormat::supports_f16_micro_panel_exchange(
      shards.shard(view->sources.front()).tensor_type.format,
      shards.shard(destination).tensor_type.format);
}

LowResult<std::vector<ViewMapping>> deferred_region_mappings(const ShardTable& shards,
                                                             const DeferredValues& deferred,
                                                             MidValueId value,
                                                             const TensorRegion& logical_target,
                                                             LowShardId destination) {
  auto supplier = region_supplier(shards, deferred, value, logical_target);
  if (!supplier)
    return std::unexpected(std::move(supplier.error()));
  const LowShard& target = shards.shard(destination);
  fold_leading_single_axes(*supplier, target.extents.size());
  if (mapped_axes(*supplier) != target.extents.size())
    return invalid_operator_plan();

  std::vector<ViewMapping> mappings;
  uint64_t covered = 0;
  const ShardOverlapIndex& sources =
      deferred.region_sources_index(shards, supplier->holder, supplier->shards);
  for (auto& [piece, source] :
       intersecting_shard_set(sources, supplier->region.extents, target.tile)) {
    auto extents = destination_extents(*supplier, piece, target.extents);
    if (!extents)
      return std::unexpected(std::move(extents.error()));
    covered = saturating_add(covered, piece.logical_elements());
    mappings.push_back(ViewMapping{ShardView{source, std::move(piece)},
                                   ShardView{destination, std::move(*extents)}});
  }
  // Pieces of shards that overlap, or a region partly outside every shard, would read some
  // elements twice or never.
  if (covered != supplier->region.logical_elements())
    return invalid_operator_plan();
  return mappings;
}

LowResult<void> materialize_deferred_region(ShardTable& shards, WorkRecorder& work,
                                            const DeferredValues& deferred, MidValueId value,
                                            const TensorRegion& region, LowShardId destination,
                                            const ExchangeOrder& order,
                                            std::map<ShardView, std::vector<ShardView>>& transfers,
                                            std::vector<PendingLocalCopy>& local_copies,
                                            const PartWordRoute& part_words) {
  auto mappings = deferred_region_mappings(shards, deferred, value, region, destination);
  if (!mappings)
    return std::unexpected(std::move(mappings.error()));
  if (!order.is<ExchangeOrder::Physical>()) {
    for (ViewMapping& piece : *mappings) {
      if (auto gathered = gather_logical_piece(shards, work, std::move(piece), transfers,
                                               local_copies, part_words);
          !gathered)
        return gathered;
    }
    return {};
  }
  // Bytes sent in storage order stay right only as whole words inside one micro-panel.
  auto pieces = f16_micro_panel_mappings(shards, work, std::move(*mappings));
  if (!pieces)
    return std::unexpected(std::move(pieces.error()));
  if (!*pieces)
    return invalid_operator_plan();
  for (ViewMapping& piece : **pieces) {
    if (auto collected = collect_piece(shards, work, SpanOrder::Storage, std::move(piece),
                                       transfers, local_copies);
        !collected)
      return collected;
  }
  return {};
}

LowResult<ShardView> dispatch_input_view(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred, MidValueId value,
    uint16_t tile, std::span<const ExtentRange> ranges, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles, std::map<ShardView, std::vector<ShardView>>& transfers,
    std::vector<PendingLocalCopy>& local_copies, PackedPieces& packed) {
  const auto target = shards.local_shard(value, tile);
  if (!target)
    return std::unexpected(target.error());
  auto view = shards.narrow_view(*target, ranges);
  if (!view || !deferred.values.contains(value))
    return view;

  auto staging = shards.push_shard(LowShard{.id = {},
                                            .tile = tile,
                                            .tensor_type = shards.shard(*target).tensor_type,
                                            .extents = view->extents,
                                            .definition = ShardDefinition::ExchangeStaging{},
                                            .allocation = {}});
  if (!staging)
    return std::unexpected(staging.error());
  // The gather writes logical elements only, and kernels read the padded range.
  if (shards.shard_has_padding(*staging)) {
    if (auto filled = work.append_fill_zero(shards, tiles, *staging, provenance); !filled)
      return std::unexpected(std::move(filled.error()));
  }
  // Gathered in logical element order; the caller appends `local_copies` after its phase, so
  // copies out of landing buffers join them.
  auto pieces =
      deferred_region_mappings(shards, deferred, value, view->extents.logical(), *staging);
  if (!pieces)
    return std::unexpected(std::move(pieces.error()));
  const PartWordRoute part_words{tiles, packed, local_copies};
  for (ViewMapping& piece : *pieces) {
    if (auto gathered = gather_logical_piece(shards, work, std::move(piece), transfers,
                                             local_copies, part_words);
        !gathered)
      return std::unexpected(std::move(gathered.error()));
  }
  return shards.full_view(*staging);
}

}  // namespace vyx::codegen::low
