#include "vyx/codegen/conversion.h"

#include <algorithm>
#include <limits>
#include <map>

#include "vyx/codegen/mid/ir.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::conversion {

namespace {

bool is_linear(const StorageOrder& order) {
  return order.kind() == StorageOrder::Kind::Linear;
}

// A shard's position in its layout's shard list as the 32-bit index a mapping records.
ConversionGeometryResult<uint32_t> shard_index(std::size_t index) {
  if (index > std::numeric_limits<uint32_t>::max())
    return conversion_overflow();
  return static_cast<uint32_t>(index);
}

ConversionGeometryResult<std::vector<ResolvedShard>> resolved_shards(const Layout& layout,
                                                                     const TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  if (!resolved)
    return std::unexpected(ConversionGeometryError(resolved.error()));
  return resolved->shard_extents();
}

// Which source shard supplies each region of one destination piece: the first source in list
// order that overlaps it, unless a later source on the destination's own tile offers exactly
// that region. Keys are logical overlaps, so a region held by several replicas is sourced once.
using SourceChoice = std::map<TensorRegion, std::size_t>;

void choose_source(SourceChoice& choice, TensorRegion region, std::size_t source,
                   bool on_destination_tile) {
  const auto [entry, inserted] = choice.try_emplace(std::move(region), source);
  if (!inserted && on_destination_tile)
    entry->second = source;
}

SourceChoice choose_sources(std::span<const ResolvedShard> sources, const TensorRegion& piece,
                            uint16_t destination_tile) {
  SourceChoice choice;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (auto overlap = TensorRegion::intersection(sources[s].extents, piece))
      choose_source(choice, std::move(*overlap), s, sources[s].tile == destination_tile);
  }
  return choice;
}

// The region a physical retile copies for one logical overlap. Real elements come only from
// the shard that holds them as real elements, so the copy never takes a neighbour's padding
// (which may lie over real elements of the destination) nor writes real data into destination
// padding. Padding is copied only along axes where both pieces end their logical range
// together, where it completes the physical blocks of both storages.
TensorRegion retile_region(TensorRegion overlap, const TensorRegion& source,
                           const TensorRegion& destination) {
  for (std::size_t axis = 0; axis < overlap.extents.size(); ++axis) {
    const ShardExtent& s = source.extents[axis];
    const ShardExtent& d = destination.extents[axis];
    if (s.logical_end != d.logical_end)
      continue;
    const uint32_t end = std::min(s.physical_end, d.physical_end);
    overlap.extents[axis].logical_end = end;
    overlap.extents[axis].physical_end = end;
  }
  return overlap;
}

struct MappingPlanner {
  const Precision& precision;
  const StorageOrder& from;
  const StorageOrder& to;
  ConversionStrategy strategy;
  std::span<const ResolvedShard> sources;
  std::vector<ConversionMapping> mappings;

  // Plans one piece from source shard `s` into destination shard `d` and appends it.
  ConversionGeometryResult<void> add(std::size_t s, std::size_t d, const ResolvedShard& destination,
                                     const TensorRegion& destination_storage,
                                     TensorRegion source_region, TensorRegion destination_region) {
    const auto source_index = shard_index(s);
    const auto destination_index = shard_index(d);
    if (!source_index || !destination_index)
      return conversion_overflow();
    const ResolvedShard& source = sources[s];
    ConversionMapping mapping{*source_index,
                              source.extents,
                              *destination_index,
                              destination_storage,
                              std::move(source_region),
                              std::move(destination_region),
                              {},
                              {},
                              {}};
    auto planned = plan_mapping(precision, from, to, strategy, source.tile == destination.tile,
                                std::move(mapping));
    if (!planned)
      return std::unexpected(planned.error());
    mappings.push_back(std::move(*planned));
    return {};
  }
};

// The storage a mapping writes into: a staged conversion fills only the logical elements.
TensorRegion destination_storage_of(const ResolvedShard& shard, ConversionStrategy strategy) {
  return strategy == ConversionStrategy::StageLogicalThenTransform ? shard.extents.logical()
                                                                   : shard.extents;
}

// The bytes of the run between the two staging buffers: the logical elements, rounded up to
// whole exchange words. A count beyond 32 bits, or one that cannot be rounded up within 32 bits,
// exceeds any tile memory and is Overflow rather than a wrapped run.
ConversionGeometryResult<uint32_t> staged_run_bytes(const Precision& precision,
                                                    const TensorRegion& region) {
  // A saturated product is above 32 bits as well.
  const uint64_t bytes = saturating_mul(region.logical_elements(), precision.bytes());
  if (bytes > std::numeric_limits<uint32_t>::max())
    return conversion_overflow();
  const auto rounded = checked_align_up(static_cast<uint32_t>(bytes), 4);
  if (!rounded)
    return conversion_overflow();
  return *rounded;
}

// The copy staged through row-major buffers holding the logical destination region.
ConversionGeometryResult<ConversionMapping> plan_staged(const Precision& precision,
                                                        const StorageOrder& from,
                                                        const StorageOrder& target,
                                                        ConversionMapping mapping) {
  // The run length is checked first: a buffer that cannot be described needs no legs.
  const auto run_bytes = staged_run_bytes(precision, mapping.source_region);
  if (!run_bytes)
    return std::unexpected(run_bytes.error());
  const TensorRegion staging = mapping.destination_region.logical();
  auto source_copies = copy_geometries_between(
      precision, CopyEndpoint{from, mapping.source_storage, mapping.source_region},
      CopyEndpoint{StorageOrder::Linear, staging, mapping.destination_region}, true,
      !is_linear(from));
  if (!source_copies)
    return std::unexpected(source_copies.error());
  auto destination_copies =
      copy_geometries(precision, StorageOrder::Linear, target, staging, mapping.destination_storage,
                      mapping.destination_region, true, !is_linear(target));
  if (!destination_copies)
    return std::unexpected(destination_copies.error());
  mapping.source_copies = std::move(*source_copies);
  mapping.copies = {CopyGeometry{0, 0, *run_bytes, {}}};
  mapping.destination_copies = std::move(*destination_copies);
  return mapping;
}

}  // namespace

void debug_write(DebugOut& out, ConversionStrategy strategy) {
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      out.write("LocalKernel");
      return;
    case ConversionStrategy::DirectRetile:
      out.write("DirectRetile");
      return;
    case ConversionStrategy::DirectLogical:
      out.write("DirectLogical");
      return;
    case ConversionStrategy::StageLogicalThenTransform:
      out.write("StageLogicalThenTransform");
      return;
  }
  out.write("ConversionStrategy(?)");
}

void debug_write(DebugOut& out, const ConversionMapping& mapping) {
  DebugRecord(out, "ConversionMapping")
      .field("source_shard", mapping.source_shard)
      .field("source_storage", mapping.source_storage)
      .field("destination_shard", mapping.destination_shard)
      .field("destination_storage", mapping.destination_storage)
      .field("source_region", mapping.source_region)
      .field("destination_region", mapping.destination_region)
      .field("source_copies", mapping.source_copies)
      .field("copies", mapping.copies)
      .field("destination_copies", mapping.destination_copies);
}

// ---------------------------------------------------------------------------------------------
// Strategy and planning.

ConversionStrategy layout_conversion_strategy(const Precision& precision, const Layout& from,
                                              const Layout& to) {
  if (from.order == to.order)
    return ConversionStrategy::DirectRetile;
  if (precision.kind() == Precision::Kind::F32)
    return ConversionStrategy::DirectLogical;
  if (is_linear(from.order) && (to.order.is_native(NativeKernelOrder::Left) ||
                                to.order.is_native(NativeKernelOrder::Output)))
    return ConversionStrategy::DirectLogical;
  if (is_linear(to.order))
    return ConversionStrategy::DirectLogical;
  const BlockedOrder* a = from.order.blocked();
  const BlockedOrder* b = to.order.blocked();
  if (a != nullptr && b != nullptr && a->axes == b->axes && a->permutation == b->permutation)
    return ConversionStrategy::DirectLogical;
  return ConversionStrategy::StageLogicalThenTransform;
}

ConversionGeometryResult<std::vector<ConversionMapping>> plan_conversion(
    const TensorShape& shape, const Precision& precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
  if (strategy == ConversionStrategy::LocalKernel)
    return std::vector<ConversionMapping>{};
  const auto sources = resolved_shards(from, shape);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = resolved_shards(to, shape);
  if (!destinations)
    return std::unexpected(destinations.error());

  const bool retile = strategy == ConversionStrategy::DirectRetile && from.order == to.order;
  MappingPlanner planner{precision, from.order, to.order, strategy, *sources, {}};
  for (std::size_t d = 0; d < destinations->size(); ++d) {
    const ResolvedShard& destination = (*destinations)[d];
    const TensorRegion storage = destination_storage_of(destination, strategy);
    for (const auto& [overlap, s] :
         choose_sources(*sources, destination.extents, destination.tile)) {
      const TensorRegion region =
          retile ? retile_region(overlap, (*sources)[s].extents, destination.extents) : overlap;
      const auto added = planner.add(s, d, destination, storage, region, region);
      if (!added)
        return std::unexpected(added.error());
    }
  }
  if (planner.mappings.empty())
    return unsupported_conversion();
  return std::move(planner.mappings);
}

ConversionGeometryResult<ConversionMapping> plan_mapping(
    const Precision& precision, const StorageOrder& from, const StorageOrder& to,
    ConversionStrategy strategy, bool same_tile, ConversionMapping mapping) {
  StorageOrder target = to;
  bool logical_order = true;
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      return unsupported_conversion();
    case ConversionStrategy::DirectRetile:
      if (from != to)
        return unsupported_conversion();
      logical_order = false;
      break;
    case ConversionStrategy::DirectLogical:
      break;
    case ConversionStrategy::StageLogicalThenTransform:
      target = StorageOrder::Linear;
      logical_order = !is_linear(from);
      break;
  }
  auto direct = copy_geometries_between(
      precision, CopyEndpoint{from, mapping.source_storage, mapping.source_region},
      CopyEndpoint{target, mapping.destination_storage, mapping.destination_region}, same_tile,
      logical_order);
  if (direct) {
    mapping.copies = std::move(*direct);
    return mapping;
  }
  if (!direct.error().is<ConversionGeometryError::Unsupported>())
    return std::unexpected(direct.error());
  return plan_staged(precision, from, target, std::move(mapping));
}

// ---------------------------------------------------------------------------------------------
// Deferred transforms.

void debug_write(DebugOut& out, const DeferredTransform& transform) {
  const auto& split = std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform.value);
  DebugRecord(out, "SplitLastAxisIntoLeading").field("parts", split.parts);
}

void debug_write(DebugOut& out, const DeferredSliceMapping& mapping) {
  DebugRecord(out, "DeferredSliceMapping")
      .field("source", mapping.source)
      .field("destination", mapping.destination)
      .field("source_axes", mapping.source_axes);
}

std::optional<DeferredSliceMapping> DeferredTransform::map_slice(const TensorShape& source_shape,
                                                                 const TensorShape& output_shape,
                                                                 const TensorRegion& output) const {
  const uint32_t parts = std::get<SplitLastAxisIntoLeading>(value).parts;
  if (source_shape.rank() != 3 || output_shape.rank() != 3 || output.extents.size() != 3 ||
      parts == 0)
    return std::nullopt;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (output.extents[axis].axis != axis)
      return std::nullopt;
  }
  const ShardExtent& leading = output.extents[0];
  const ShardExtent& columns = output.extents[2];
  if (checked_add(leading.start, 1) != leading.logical_end)
    return std::nullopt;
  const auto view_leading = checked_mul(source_shape[0], parts);
  const auto source_columns = checked_mul(output_shape[2], parts);
  if (!view_leading || *view_leading != output_shape[0] || output_shape[1] != source_shape[1] ||
      !source_columns || *source_columns != source_shape[2])
    return std::nullopt;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (output.extents[axis].logical_end > output_shape[axis])
      return std::nullopt;
  }

  const uint32_t o = leading.start;
  const uint32_t b = o / parts;
  const auto shift = checked_mul(o % parts, output_shape[2]);
  if (!shift)
    return std::nullopt;
  const auto column_start = checked_add(*shift, columns.start);
  const auto column_end = checked_add(*shift, columns.logical_end);
  if (!column_start || !column_end)
    return std::nullopt;
  TensorRegion source{ShardExtent{0, b, b + 1, b + 1}, output.extents[1],
                      ShardExtent{2, *column_start, *column_end, *column_end}};
  return DeferredSliceMapping{std::move(source), output, {std::nullopt, 1, 2}};
}

std::optional<std::vector<DeferredSliceMapping>> DeferredTransform::map_slices(
    const TensorShape& source_shape, const TensorShape& output_shape,
    const TensorRegion& output) const {
  if (output.extents.empty())
    return std::nullopt;
  std::vector<DeferredSliceMapping> slices;
  const ShardExtent leading = output.extents[0];
  for (uint32_t o = leading.start; o < leading.logical_end; ++o) {
    TensorRegion slice = output;
    slice.extents[0].start = o;
    slice.extents[0].logical_end = o + 1;
    slice.extents[0].physical_end = o + 1;
    auto mapped = map_slice(source_shape, output_shape, slice);
    if (!mapped)
      return std::nullopt;
    slices.push_back(std::move(*mapped));
  }
  return slices;
}

std::optional<TensorRegion> DeferredSliceMapping::project_source(const TensorRegion& region) const {
  if (region.extents.size() != source.extents.size() ||
      source_axes.size() != destination.extents.size())
    return std::nullopt;
  TensorRegion projected;
  for (std::size_t k = 0; k < destination.extents.size(); ++k) {
    const ShardExtent& d = destination.extents[k];
    const std::optional<std::size_t> j = source_axes[k];
    if (!j) {
      projected.extents.push_back(d);
      continue;
    }
    if (*j >= region.extents.size() || k > std::numeric_limits<uint16_t>::max())
      return std::nullopt;
    const ShardExtent& s = region.extents[*j];
    const ShardExtent& m = source.extents[*j];
    const auto start_offset = checked_sub(s.start, m.start);
    const auto end_offset = checked_sub(s.logical_end, m.start);
    if (!start_offset || !end_offset)
      return std::nullopt;
    const auto start = checked_add(d.start, *start_offset);
    const auto end = checked_add(d.start, *end_offset);
    if (!start || !end)
      return std::nullopt;
    projected.extents.push_back(ShardExtent{static_cast<uint16_t>(k), *start, *end, *end});
  }
  return projected;
}

ConversionGeometryResult<ViewConversionPlan> plan_view_conversion(
    const TensorType& source, const TensorType& destination, const DeferredTransform& transform) {
  const Precision& precision = source.format.precision;
  const Layout& from = source.format.layout;
  const Layout& to = destination.format.layout;
  const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
  const auto sources = resolved_shards(from, source.shape);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = resolved_shards(to, destination.shape);
  if (!destinations)
    return std::unexpected(destinations.error());

  MappingPlanner planner{precision, from.order, to.order, strategy, *sources, {}};
  for (std::size_t d = 0; d < destinations->size(); ++d) {
    const ResolvedShard& shard = (*destinations)[d];
    const TensorRegion storage = destination_storage_of(shard, strategy);
    const auto slices =
        transform.map_slices(source.shape, destination.shape, shard.extents.logical());
    if (!slices)
      return unsupported_conversion();
    for (const DeferredSliceMapping& slice : *slices) {
      for (const auto& [region, s] : choose_sources(*sources, slice.source, shard.tile)) {
        auto projected = slice.project_source(region);
        if (!projected)
          return unsupported_conversion();
        const auto added = planner.add(s, d, shard, storage, region, std::move(*projected));
        if (!added)
          return std::unexpected(added.error());
      }
    }
  }
  if (planner.mappings.empty())
    return unsupported_conversion();
  return ViewConversionPlan{strategy, std::move(planner.mappings)};
}

// ---------------------------------------------------------------------------------------------
// Final conversion pass.

namespace {

// The planned value an operand names; an id outside the value list is Unsupported.
ConversionGeometryResult<const mid::MidValue*> operand_value(
    std::span<const mid::MidValueId> ids, std::span<const mid::MidValue> values) {
  // The planner gives every conversion an input and a result; one without is as unplannable
  // as one naming a value that does not exist.
  if (ids.empty() || ids.front().index() >= values.size())
    return unsupported_conversion();
  return &values[ids.front().index()];
}

// The mappings of one conversion operation, from its first input into its first result.
ConversionGeometryResult<std::vector<ConversionMapping>> conversion_mappings(
    const mid::MidOperation& operation, const mid::MidOperationKind::Convert& convert,
    std::span<const mid::MidValue> values) {
  const auto source = operand_value(operation.inputs, values);
  if (!source)
    return std::unexpected(source.error());
  const auto result = operand_value(operation.results, values);
  if (!result)
    return std::unexpected(result.error());
  const TensorType& from = (*source)->tensor_type;
  const TensorType& to = (*result)->tensor_type;
  // Only a kernel changes precision; a conversion that moves data keeps it, so planning with
  // either side's precision gives the same plan.
  VYX_ASSERT(convert.strategy == ConversionStrategy::LocalKernel ||
                 from.format.precision == to.format.precision,
             fmt::format("a {} conversion changes precision from {} to {}", convert.strategy,
                         from.format.precision, to.format.precision));
  if (!convert.transform) {
    return plan_conversion(to.shape, to.format.precision, from.format.layout, to.format.layout,
                           convert.strategy);
  }
  auto view = plan_view_conversion(from, to, *convert.transform);
  if (!view)
    return std::unexpected(view.error());
  if (view->strategy != convert.strategy)
    return unsupported_conversion();
  return std::move(view->mappings);
}

}  // namespace

ConversionGeometryResult<void> finalize_conversion_plans(mid::MidGraph& graph) {
  return finalize_operations(graph.operations, graph.values);
}

ConversionGeometryResult<void> finalize_operations(std::span<mid::MidOperation> operations,
                                                   std::span<const mid::MidValue> values) {
  for (mid::MidOperation& operation : operations) {
    if (auto* convert = operation.kind.get_if<mid::MidOperationKind::Convert>()) {
      auto mappings = conversion_mappings(operation, *convert, values);
      if (!mappings)
        return std::unexpected(mappings.error());
      convert->mappings = std::move(*mappings);
    } else if (auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
      const auto body = finalize_operations(repeat->repeat.body.operations, values);
      if (!body)
        return body;
    }
  }
  return {};
}

}  // namespace vyx::codegen::conversion
