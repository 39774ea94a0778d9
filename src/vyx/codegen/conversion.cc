#include "vyx/codegen/conversion.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <variant>

#include "vyx/codegen/mid/ir.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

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

// The most mappings one conversion may plan. A mapping joins one source piece to one
// destination shard, so a conversion between layouts of at most 2048 tiles each (more than any
// board we target holds: the planner's own conversions on 1472 tiles reach 2^18) needs at most
// 2^22 of them (a view multiplies that by its slices per shard, which stay few). Tilings far
// beyond any machine (65535 parts across 65535, a replica on every one of 65535 tiles) are
// refused at once instead of planning billions of mappings.
constexpr uint64_t kMaxMappings = uint64_t{2048} * 2048;

// The shards of a layout on the shape, checked before any geometry search: every storage must
// be addressable by 32-bit offsets. An empty tensor lists no shards.
ConversionGeometryResult<std::vector<ResolvedShard>> planned_shards(const Layout& layout,
                                                                    const TensorShape& shape,
                                                                    const Precision& precision) {
  const auto resolved = layout.resolve(shape);
  if (!resolved)
    return std::unexpected(ConversionGeometryError(resolved.error()));
  // A tensor without elements has no shard with a real element to read or write.
  if (std::ranges::find(shape.dims(), 0u) != shape.dims().end())
    return std::vector<ResolvedShard>{};
  std::vector<ResolvedShard> shards = resolved->shard_extents();
  low::LowShard probe{low::LowShardId{}, 0, TensorType{shape, precision, layout}, {}};
  for (const ResolvedShard& shard : shards) {
    probe.extents = shard.extents;
    const auto bytes = shard_storage_bytes(probe);
    if (!bytes)
      return std::unexpected(ConversionGeometryError(bytes.error()));
  }
  return shards;
}

bool same_interval(const ShardExtent& a, const ShardExtent& b) {
  return a.axis == b.axis && a.start == b.start && a.logical_end == b.logical_end;
}

// Whether a region holds no real element: some axis has an empty logical range.
bool has_empty_axis(const TensorRegion& region) {
  return std::ranges::any_of(
      region.extents, [](const ShardExtent& extent) { return extent.logical_end <= extent.start; });
}

// The source shards sorted by their logical intervals, axis after axis, so that the shards a
// piece overlaps are found by binary searches instead of by intersecting every shard. A shard
// without real elements overlaps nothing and is left out. On each axis, the intervals that the
// remaining shards of a resolved layout hold are equal or disjoint (the parts of a split axis,
// each inside its own padding group; the row segments of one row under linear ownership; the
// whole extent of an unsplit axis), so within a group of shards that agree on their first axes
// the ends of the next axis rise with their starts and the overlapping ones are one contiguous
// range.
class SourceIndex {
 public:
  explicit SourceIndex(std::span<const ResolvedShard> sources) : sources_(sources) {
    rank_ = sources.empty() ? 0 : sources.front().extents.extents.size();
    for (std::size_t s = 0; s < sources.size(); ++s) {
      VYX_ASSERT(region(s).extents.size() == rank_, "the shards of a layout share its rank");
      if (!has_empty_axis(region(s)))
        order_.push_back(s);
    }
    std::ranges::stable_sort(
        order_, [&](std::size_t a, std::size_t b) { return precedes(region(a), region(b)); });
    for (std::size_t i = 1; i < order_.size(); ++i) {
      VYX_ASSERT(disjoint_where_they_differ(region(order_[i - 1]), region(order_[i])),
                 "the shards of a resolved layout hold equal or disjoint intervals on each axis");
    }
  }

  // Calls `run(shards)` for every group of source shards with one logical box (replicas) that
  // overlaps the piece on every axis, in no fixed order; the shards of a group are in list
  // order. Stops and returns false as soon as `run` returns false.
  template <class Run>
  bool for_each_overlapping_run(const TensorRegion& piece, Run run) const {
    // An empty piece overlaps nothing; past this, every interval the searches below keep
    // overlaps the wanted one.
    if (piece.extents.size() != rank_ || has_empty_axis(piece))
      return true;
    const std::span<const std::size_t> order(order_);
    if (rank_ == 0)
      return order_.empty() || run(order);
    std::vector<Group>& groups = groups_;
    groups.assign(1, Group{0, order_.size(), 0});
    while (!groups.empty()) {
      const Group group = groups.back();
      groups.pop_back();
      const ShardExtent& wanted = piece.extents[group.axis];
      const auto interval = [&](std::size_t i) -> const ShardExtent& {
        return region(order_[i]).extents[group.axis];
      };
      const std::size_t first = partition(group.begin, group.end, [&](std::size_t i) {
        return interval(i).logical_end <= wanted.start;
      });
      const std::size_t last = partition(
          first, group.end, [&](std::size_t i) { return interval(i).start < wanted.logical_end; });
      for (std::size_t begin = first; begin < last;) {
        const ShardExtent& shared = interval(begin);
        const std::size_t end =
            gallop(begin, last, [&](std::size_t i) { return same_interval(interval(i), shared); });
        if (group.axis + 1 < rank_)
          groups.push_back(Group{begin, end, group.axis + 1});
        else if (!run(order.subspan(begin, end - begin)))
          return false;
        begin = end;
      }
    }
    return true;
  }

 private:
  const TensorRegion& region(std::size_t s) const { return sources_[s].extents; }

  // Lexicographic over the axes' (start, logical end).
  static bool precedes(const TensorRegion& a, const TensorRegion& b) {
    for (std::size_t axis = 0; axis < a.extents.size(); ++axis) {
      const ShardExtent& x = a.extents[axis];
      const ShardExtent& y = b.extents[axis];
      if (!same_interval(x, y))
        return std::pair{x.start, x.logical_end} < std::pair{y.start, y.logical_end};
    }
    return false;
  }

  // At the first axis where two neighbours in sorted order differ, the first one ends before
  // the second starts.
  static bool disjoint_where_they_differ(const TensorRegion& a, const TensorRegion& b) {
    for (std::size_t axis = 0; axis < a.extents.size(); ++axis) {
      if (!same_interval(a.extents[axis], b.extents[axis]))
        return a.extents[axis].logical_end <= b.extents[axis].start;
    }
    return true;
  }

  // The first position in [begin, end) where `before` turns false; it holds for a prefix.
  template <class Before>
  static std::size_t partition(std::size_t begin, std::size_t end, Before before) {
    while (begin < end) {
      const std::size_t middle = begin + (end - begin) / 2;
      if (before(middle))
        begin = middle + 1;
      else
        end = middle;
    }
    return begin;
  }

  // `partition` for a prefix that is usually short: steps doubling from `begin` find its end in
  // time logarithmic in its length rather than in the range's.
  template <class Before>
  static std::size_t gallop(std::size_t begin, std::size_t end, Before before) {
    std::size_t step = 1;
    while (step < end - begin && before(begin + step))
      step *= 2;
    return partition(begin + step / 2, std::min(begin + step, end), before);
  }

  // Positions [begin, end) of the sorted shards that agree on the axes before `axis`.
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t axis;
  };

  std::span<const ResolvedShard> sources_;
  std::size_t rank_ = 0;
  // Positions in the source list of the shards with real elements, sorted by `precedes`.
  std::vector<std::size_t> order_;
  // The search's work list, kept between searches: a piece across thousands of parts would
  // otherwise allocate it afresh for every destination. An index serves one planning call.
  mutable std::vector<Group> groups_;
};

// Which source shard supplies each region of one destination piece: the first source in list
// order that overlaps it, unless a later source on the destination's own tile offers exactly
// that region. Keys are logical overlaps, so a region held by several replicas is sourced once.
using SourceChoice = std::map<TensorRegion, std::size_t>;

// Whether `candidate` rather than `current` supplies a region. Taking the sources in list order,
// keeping the first and letting every later one on the destination's tile replace it, leaves
// the last source on that tile, or the first source when none is there; this rule gives the
// same answer in any visiting order.
bool supplies_instead(std::size_t candidate, bool candidate_local, std::size_t current,
                      bool current_local) {
  if (candidate_local != current_local)
    return candidate_local;
  return candidate_local ? candidate > current : candidate < current;
}

// Chooses the sources of a conversion's pieces before any mapping is planned, counting the
// mappings they need (one per chosen region) over all pieces: a conversion needing more than
// kMaxMappings is Overflow, found as soon as the count passes the bound instead of after
// searching on.
class BoundedSourceChooser {
 public:
  explicit BoundedSourceChooser(std::span<const ResolvedShard> sources)
      : sources_(sources), index_(sources) {}

  // The sources of one piece that a shard on `destination_tile` receives.
  ConversionGeometryResult<SourceChoice> choose(const TensorRegion& piece,
                                                uint16_t destination_tile) {
    const auto local = [&](std::size_t s) { return sources_[s].tile == destination_tile; };
    SourceChoice choice;
    const bool bounded =
        index_.for_each_overlapping_run(piece, [&](std::span<const std::size_t> replicas) {
          // Replicas share their box and so their overlap with the piece.
          auto overlap = TensorRegion::intersection(sources_[replicas.front()].extents, piece);
          if (!overlap)
            return true;
          std::size_t supplier = replicas.front();
          for (const std::size_t s : replicas.subspan(1)) {
            if (supplies_instead(s, local(s), supplier, local(supplier)))
              supplier = s;
          }
          const auto [entry, inserted] = choice.try_emplace(std::move(*overlap), supplier);
          if (!inserted &&
              supplies_instead(supplier, local(supplier), entry->second, local(entry->second)))
            entry->second = supplier;
          return mappings_ + choice.size() <= kMaxMappings;
        });
    if (!bounded)
      return conversion_overflow();
    mappings_ += choice.size();
    return choice;
  }

 private:
  std::span<const ResolvedShard> sources_;
  SourceIndex index_;
  // Mappings the pieces chosen so far need; never above kMaxMappings.
  uint64_t mappings_ = 0;
};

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
  const auto sources = planned_shards(from, shape, precision);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = planned_shards(to, shape, precision);
  if (!destinations)
    return std::unexpected(destinations.error());
  BoundedSourceChooser chooser(*sources);
  std::vector<SourceChoice> choices;
  choices.reserve(destinations->size());
  for (const ResolvedShard& destination : *destinations) {
    auto choice = chooser.choose(destination.extents, destination.tile);
    if (!choice)
      return std::unexpected(choice.error());
    choices.push_back(std::move(*choice));
  }

  const bool retile = strategy == ConversionStrategy::DirectRetile && from.order == to.order;
  MappingPlanner planner{precision, from.order, to.order, strategy, *sources, {}};
  for (std::size_t d = 0; d < destinations->size(); ++d) {
    const ResolvedShard& destination = (*destinations)[d];
    const TensorRegion storage = destination_storage_of(destination, strategy);
    for (const auto& [overlap, s] : choices[d]) {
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
  const auto sources = planned_shards(from, source.shape, precision);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = planned_shards(to, destination.shape, precision);
  if (!destinations)
    return std::unexpected(destinations.error());

  // The slices that receive data, with their sources; a slice without any plans nothing.
  struct SourcedSlice {
    std::size_t destination;
    DeferredSliceMapping slice;
    SourceChoice sources;
  };
  BoundedSourceChooser chooser(*sources);
  std::vector<SourcedSlice> sourced;
  for (std::size_t d = 0; d < destinations->size(); ++d) {
    const ResolvedShard& shard = (*destinations)[d];
    auto slices = transform.map_slices(source.shape, destination.shape, shard.extents.logical());
    if (!slices)
      return unsupported_conversion();
    for (DeferredSliceMapping& slice : *slices) {
      auto choice = chooser.choose(slice.source, shard.tile);
      if (!choice)
        return std::unexpected(choice.error());
      if (!choice->empty())
        sourced.push_back(SourcedSlice{d, std::move(slice), std::move(*choice)});
    }
  }

  MappingPlanner planner{precision, from.order, to.order, strategy, *sources, {}};
  for (const auto& [d, slice, slice_sources] : sourced) {
    const ResolvedShard& shard = (*destinations)[d];
    const TensorRegion storage = destination_storage_of(shard, strategy);
    for (const auto& [region, s] : slice_sources) {
      auto projected = slice.project_source(region);
      if (!projected)
        return unsupported_conversion();
      const auto added = planner.add(s, d, shard, storage, region, std::move(*projected));
      if (!added)
        return std::unexpected(added.error());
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

// The conversion operations of the list, repeat bodies included, in execution order.
void collect_conversions(std::span<mid::MidOperation> operations,
                         std::vector<mid::MidOperation*>& conversions) {
  for (mid::MidOperation& operation : operations) {
    if (operation.kind.is<mid::MidOperationKind::Convert>())
      conversions.push_back(&operation);
    else if (auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>())
      collect_conversions(repeat->repeat.body.operations, conversions);
  }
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
  std::vector<mid::MidOperation*> conversions;
  collect_conversions(operations, conversions);
  // Each conversion is planned on its own, so all are planned side by side; they are then
  // attached in order up to the first failure, which ends the pass as if planned one by one.
  // A broken invariant is kept with its conversion and rethrown at its turn.
  using Planned = std::variant<ConversionGeometryResult<std::vector<ConversionMapping>>,
                               std::exception_ptr>;
  std::vector<Planned> planned =
      parallel_map(conversions, [&](const mid::MidOperation* operation) -> Planned {
        try {
          return conversion_mappings(*operation,
                                     *operation->kind.get_if<mid::MidOperationKind::Convert>(),
                                     values);
        } catch (...) {
          return std::current_exception();
        }
      });
  for (std::size_t i = 0; i < conversions.size(); ++i) {
    if (const auto* thrown = std::get_if<std::exception_ptr>(&planned[i]))
      std::rethrow_exception(*thrown);
    auto& mappings = std::get<0>(planned[i]);
    if (!mappings)
      return std::unexpected(mappings.error());
    conversions[i]->kind.get_if<mid::MidOperationKind::Convert>()->mappings =
        std::move(*mappings);
  }
  return {};
}

}  // namespace vyx::codegen::conversion
