/*
 * Evaluates, binds, checks and prints staged schedules. A grid expression turns loop coordinates
 * into a shard number or a slice offset; binding a view uses these to pick the owning shard,
 * narrow its region and find the byte offset, and the placement check repeats this over the points
 * of each domain. Shards must be resolved from the values before views can be bound. Structural
 * validation needs no values and works on sets of axes alone. Unusable input comes back as an
 * empty optional or false, while overflow in building an expression with plus or scaled is
 * asserted.
 */
#include "vyx/codegen/ir/stage.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::stage {

// ---------------------------------------------------------------------------------------------
// Coordinates

Coordinates::Coordinates(std::initializer_list<Entry> entries) {
  // A repeated axis keeps its first index: entries {1, 5} and {1, 7} leave axis 1 at 5. Inserting
  // at the place `position` reports keeps the order that later lookups search by.
  for (const auto& [axis, index] : entries) {
    const auto [at, bound] = position(axis);
    if (!bound)
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{axis, index});
  }
}

// Like std::map, this binds a missing axis at index 0, so even a read through it makes the axis
// count as bound. The reference points into the entry list and must not be kept across a later
// insertion or erase.
uint32_t& Coordinates::operator[](uint8_t axis) {
  const auto [at, bound] = position(axis);
  const auto entry = entries_.begin() + static_cast<std::ptrdiff_t>(at);
  if (bound)
    return entry->second;
  return entries_.insert(entry, Entry{axis, 0})->second;
}

// Erasing an axis that is not bound does nothing, so callers need not test first.
void Coordinates::erase(uint8_t axis) {
  const auto [at, bound] = position(axis);
  if (bound)
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
}

void debug_write(DebugOut& out, const Coordinates& coordinates) {
  // The copy into a map makes the text read as a map from axis to index, in ascending axis order.
  out.value(std::map<uint8_t, uint32_t>(coordinates.begin(), coordinates.end()));
}

// ---------------------------------------------------------------------------------------------
// Grid expressions

GridExpr GridExpr::affine(uint32_t offset,
                          std::initializer_list<std::pair<uint8_t, uint32_t>> terms) {
  // The span looks at the initializer list's own array, which lives at least as long as this call.
  return affine(offset, std::span<const std::pair<uint8_t, uint32_t>>(terms.begin(), terms.size()));
}

GridExpr GridExpr::plus(const GridExpr& other) const {
  GridExpr sum = *this;
  const std::optional<uint32_t> offset = checked_add(sum.offset, other.offset);
  VYX_ASSERT(offset.has_value(), "grid expression offset overflows 32 bits");
  sum.offset = *offset;
  // Terms are appended without merging, so an axis in both operands appears twice and its
  // coefficients add up on evaluation: 2 + 3a plus 1 + 4a is stored as offset 3 with terms 3a and
  // 4a, which equals 3 + 7a.
  sum.terms.insert(sum.terms.end(), other.terms.begin(), other.terms.end());
  return sum;
}

// Multiplies offset, coefficients and modulus alike, because (x mod m) * f equals (x * f) mod (m *
// f). For example, (1 + 3a) mod 4 at a = 2 is 3; scaled by 5 it becomes (5 + 15a) mod 20, which is
// 35 mod 20 = 15.
GridExpr GridExpr::scaled(uint32_t factor) const {
  const auto times = [factor](uint32_t value) {
    const std::optional<uint32_t> product = checked_mul(value, factor);
    VYX_ASSERT(product.has_value(), "scaled grid expression overflows 32 bits");
    return *product;
  };
  GridExpr result;
  result.offset = times(offset);
  for (const auto& [axis, coefficient] : terms)
    result.terms.emplace_back(axis, times(coefficient));
  if (modulus.has_value())
    result.modulus = times(*modulus);
  return result;
}

namespace {

// The expression at the indices `find(axis)` gives. The terms are not negative, so a step
// overflows 32 bits exactly when the sum past it does: the sum is kept in 64 bits and checked
// after each term.
template <class Find>
std::optional<uint32_t> evaluate_with(const GridExpr& expr, const Find& find) {
  // The 64-bit sum cannot wrap: before each step it is at most 2^32 - 1, and adding the largest
  // product of two 32-bit numbers still stays below 2^64.
  uint64_t sum = expr.offset;
  for (const auto& [axis, coefficient] : expr.terms) {
    const std::optional<uint32_t> coordinate = find(axis);
    // An axis without a coordinate makes the whole expression unusable, even when its coefficient
    // is 0.
    if (!coordinate)
      return std::nullopt;
    sum += uint64_t{*coordinate} * coefficient;
    // The limit applies before the modulus, so a sum of 2^32 is refused even if its residue would
    // be small.
    if (sum > std::numeric_limits<uint32_t>::max())
      return std::nullopt;
  }
  if (!expr.modulus.has_value())
    return static_cast<uint32_t>(sum);
  // A zero modulus has no residues; it is reported like any other unusable expression.
  if (*expr.modulus == 0)
    return std::nullopt;
  // With offset 5, a term of coefficient 3 at coordinate 2 and modulus 4, the sum is 11 and the
  // result 3.
  return static_cast<uint32_t>(sum % *expr.modulus);
}

}  // namespace

std::optional<uint32_t> GridExpr::evaluate(const Coordinates& coordinates) const {
  return evaluate_with(*this, [&coordinates](uint8_t axis) { return coordinates.find(axis); });
}

// Differs from the other overload only in where an axis is looked up, so both give the same result
// for the same indices.
std::optional<uint32_t> GridExpr::evaluate(const AxisIndices& indices) const {
  return evaluate_with(*this, [&indices](uint8_t axis) { return indices.find(axis); });
}

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const GridExpr& expr) {
  DebugRecord(out, "GridExpr")
      .field("offset", expr.offset)
      .field("terms", expr.terms)
      .field("modulus", expr.modulus);
}

void debug_write(DebugOut& out, const StageDomain& domain) {
  DebugRecord(out, "StageDomain").field("axes", domain.axes);
}

void debug_write(DebugOut& out, const StageSlice& slice) {
  DebugRecord(out, "StageSlice")
      .field("axis", slice.axis)
      .field("offset", slice.offset)
      .field("logical_extent", slice.logical_extent)
      .field("physical_extent", slice.physical_extent);
}

void debug_write(DebugOut& out, const StageView& view) {
  DebugRecord(out, "StageView")
      .field("value", view.value)
      .field("shard", view.shard)
      .field("slices", view.slices);
}

void debug_write(DebugOut& out, const StageKernel& kernel) {
  DebugRecord(out, "StageKernel")
      .field("domain", kernel.domain)
      .field("kernel", kernel.kernel)
      .field("inputs", kernel.inputs)
      .field("output", kernel.output)
      .field("memory_space", kernel.memory_space);
}

void debug_write(DebugOut& out, const StageMove& move) {
  DebugRecord(out, "StageMove")
      .field("domain", move.domain)
      .field("source", move.source)
      .field("destination", move.destination)
      .field("geometry", move.geometry);
}

void debug_write(DebugOut& out, const stage_variant::Move& move) {
  DebugTuple(out, "Move").item(move.moves);
}

void debug_write(DebugOut& out, const stage_variant::Compute& compute) {
  DebugTuple(out, "Compute").item(compute.kernels);
}

void debug_write(DebugOut& out, const stage_variant::Loop& loop) {
  DebugRecord(out, "Loop")
      .field("axis", loop.axis)
      .field("count", loop.count)
      .field("body", loop.body);
}

// Visiting the underlying variant lets overload resolution pick the writer of the alternative
// held. A loop's writer prints its body, which leads back here for the nested stages.
void debug_write(DebugOut& out, const Stage& stage) {
  std::visit([&out](const auto& variant) { debug_write(out, variant); },
             static_cast<const Stage::variant&>(stage));
}

namespace {

// Only loops are opened up over several lines; other stages take a single entry with their
// ordinary debug text. An entry is indented by two spaces for each level plus two, and the closing
// bracket by two for each level: at depth 1 that is four and two spaces.
void write_pretty(DebugOut& out, std::span<const Stage> stages, std::size_t depth) {
  if (stages.empty()) {
    out.write("[]");
    return;
  }
  const std::string inner((depth + 1) * 2, ' ');
  out.write("[\n");
  for (const Stage& stage : stages) {
    out.write(inner);
    if (const Stage::Loop* loop = stage.loop()) {
      out.write(fmt::format("Loop {{ axis: {}, count: {}, body: ", loop->axis, loop->count));
      write_pretty(out, loop->body, depth + 1);
      out.write(" }");
    } else {
      out.value(stage);
    }
    out.write(",\n");
  }
  out.write(std::string(depth * 2, ' '));
  out.write("]");
}

}  // namespace

std::string pretty_debug_text(std::span<const Stage> stages) {
  DebugOut out;
  write_pretty(out, stages, 0);
  // Taking the text consumes the writer, hence the move.
  return std::move(out).take();
}

void debug_write(DebugOut& out, const BoundStageView& view) {
  DebugRecord(out, "BoundStageView")
      .field("owner", view.owner)
      .field("logical_tile", view.logical_tile)
      .field("tile", view.tile)
      .field("region", view.region)
      .field("byte_offset", view.byte_offset);
}

// ---------------------------------------------------------------------------------------------
// Walkers

bool detail::has_adjacent_compute(std::span<const Stage> stages) {
  // Looks at direct neighbours in this one list. Two compute stages with a move or a loop between
  // them do not count, and loop bodies are not entered.
  return std::ranges::adjacent_find(stages, [](const Stage& a, const Stage& b) {
           return a.compute() != nullptr && b.compute() != nullptr;
         }) != stages.end();
}

// ---------------------------------------------------------------------------------------------
// Binding views

namespace {

// Every value's layout resolved; the shard list of value i only where `listed(i)` holds.
template <class Listed>
std::optional<StageShards> resolve_listed_shards(std::span<const MidValue> values,
                                                 Listed&& listed) {
  // The list is as long as `values`, so a value id's index finds its shards directly, whether or
  // not they are filled in.
  StageShards shards(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TensorType& type = values[i].tensor_type;
    const auto resolved = type.format.layout.resolve(type.shape);
    // One layout that does not resolve fails the whole call, even for a value whose shards are not
    // listed.
    if (!resolved)
      return std::nullopt;
    // A value that is not listed keeps an empty shard list. Binding a view of it then fails on the
    // owner range check, since no shard number is below 0.
    if (listed(i))
      shards[i] = resolved->shard_extents();
  }
  return shards;
}

}  // namespace

std::optional<StageShards> resolve_stage_shards(std::span<const MidValue> values) {
  return resolve_listed_shards(values, [](std::size_t) { return true; });
}

std::optional<StageShards> resolve_stage_shards(std::span<const MidValue> values,
                                                std::span<const Stage> stages) {
  // Only values the stages name get a shard list, which saves building the lists of the others.
  // The result must therefore not be used to bind views from other schedules.
  const std::optional<std::vector<MidValueId>> named = named_values(stages);
  if (!named)
    return std::nullopt;
  std::vector<bool> listed(values.size(), false);
  for (const MidValueId id : *named) {
    // An id beyond the values is passed over here and not reported; bind_into refuses it when a
    // view naming it is bound.
    if (id.index() < listed.size())
      listed[id.index()] = true;
  }
  return resolve_listed_shards(values, [&listed](std::size_t i) { return listed[i]; });
}

namespace {

// Whether two slices of the view restrict the same tensor axis. Views hold a few slices, so a
// pairwise look costs less than building an index on every binding.
bool slices_share_an_axis(const StageView& view) {
  const std::span<const StageSlice> slices = view.slices;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    for (std::size_t j = i + 1; j < slices.size(); ++j) {
      if (slices[i].axis == slices[j].axis)
        return true;
    }
  }
  return false;
}

// The slice of the view on `axis`, if any.
const StageSlice* slice_on(const StageView& view, uint16_t axis) {
  // Returns the first match, which is the only one because bind_region has already refused views
  // that slice an axis twice. The pointer goes into the view's own list.
  const auto found = std::ranges::find(view.slices, axis, &StageSlice::axis);
  return found == view.slices.end() ? nullptr : &*found;
}

// The extent restricted by the slice at the coordinates; none when the slice does not evaluate,
// overflows or leaves the extent.
template <class At>
std::optional<ShardExtent> slice_extent(const ShardExtent& extent, const StageSlice& slice,
                                        const At& coordinates) {
  // The offset counts from the start of the shard's extent. For an extent starting at 4 with
  // logical end 10 and physical end 12, a slice at offset 2 with extents 3 and 4 gives start 6 and
  // ends 9 and 10. At offset 6 it would start at 10 and end at 13, past the logical end, so
  // nothing is returned.
  if (slice.physical_extent < slice.logical_extent)
    return std::nullopt;
  const std::optional<uint32_t> offset = slice.offset.evaluate(coordinates);
  if (!offset)
    return std::nullopt;
  const std::optional<uint32_t> start = checked_add(extent.start, *offset);
  if (!start)
    return std::nullopt;
  const std::optional<uint32_t> logical_end = checked_add(*start, slice.logical_extent);
  const std::optional<uint32_t> physical_end = checked_add(*start, slice.physical_extent);
  if (!logical_end || !physical_end)
    return std::nullopt;
  // Both ends are checked, since a slice can stay within the logical end and still run past the
  // physical one.
  if (*logical_end > extent.logical_end || *physical_end > extent.physical_end)
    return std::nullopt;
  return ShardExtent{extent.axis, *start, *logical_end, *physical_end};
}

// Writes the owning shard's extents with every slice applied to `region`; false when a slice
// names an axis the shard has no extent on, or a slice does not bind.
template <class At, class Extents>
bool bind_region(const StageView& view, const TensorRegion& owner, const At& coordinates,
                 Extents& region) {
  // A second slice on an axis would otherwise be ignored without notice, because slice_on stops at
  // the first.
  if (slices_share_an_axis(view))
    return false;
  for (const StageSlice& slice : view.slices) {
    // The loop below goes by the shard's extents and would never look at a slice on an axis the
    // shard lacks, so such slices are refused beforehand.
    if (std::ranges::none_of(owner,
                             [&slice](const ShardExtent& e) { return e.axis == slice.axis; }))
      return false;
  }
  region.clear();
  region.reserve(owner.size());
  // The region keeps the order of the shard's extents, and axes without a slice pass through
  // whole. After a failure it may be partly filled and must be discarded.
  for (const ShardExtent& extent : owner) {
    const StageSlice* slice = slice_on(view, extent.axis);
    if (slice == nullptr) {
      region.push_back(extent);
      continue;
    }
    const std::optional<ShardExtent> sliced = slice_extent(extent, *slice, coordinates);
    if (!sliced)
      return false;
    region.push_back(*sliced);
  }
  return true;
}

// What binding a view finds besides its region.
struct Binding {
  // The shard pointer goes into the StageShards given to bind_into and is good only as long as
  // that list is unchanged.
  uint32_t owner = 0;
  const ResolvedShard* shard = nullptr;
  uint32_t byte_offset = 0;
};

// The work of `bind_view`, with the bound region written to `region`.
template <class At, class Extents>
std::optional<Binding> bind_into(const StageView& view, std::span<const MidValue> values,
                                 const StageShards& shards, const At& coordinates,
                                 uint16_t tile_count, Extents& region) {
  const std::size_t value_index = view.value.index();
  // Without tiles there is nothing to bind to; the check also spares the tile rotation below
  // a zero tile count.
  if (value_index >= values.size() || tile_count == 0)
    return std::nullopt;
  const std::optional<uint32_t> owner = view.shard.evaluate(coordinates);
  // The value index is tested before it is used, because `shards` comes from the caller and may be
  // shorter than `values`.
  if (!owner || value_index >= shards.size() || *owner >= shards[value_index].size())
    return std::nullopt;
  const ResolvedShard& shard = shards[value_index][*owner];
  if (!bind_region(view, shard.extents, coordinates, region))
    return std::nullopt;

  // The start positions must line up one by one with the shard's extents for the byte offset,
  // which the order kept by bind_region ensures. Up to eight axes need no heap allocation.
  absl::InlinedVector<uint32_t, 8> start;
  for (const ShardExtent& extent : region)
    start.push_back(extent.start);
  const TensorFormat& format = values[value_index].tensor_type.format;
  const auto byte_offset =
      physical_byte_offset(format.layout.order, format.precision, shard.extents, start);
  if (!byte_offset)
    return std::nullopt;
  return Binding{*owner, &shard, *byte_offset};
}

template <class At>
std::optional<BoundStageView> bind_view_at(const StageView& view, std::span<const MidValue> values,
                                           const StageShards& shards, const At& coordinates,
                                           uint16_t tile_count) {
  TensorRegion region;
  const std::optional<Binding> bound =
      bind_into(view, values, shards, coordinates, tile_count, region.extents);
  if (!bound)
    return std::nullopt;
  const uint16_t tile = bound->shard->tile;
  // Carries both the tile the resolved shard names and the one placed_tile derives from it for
  // this tile count.
  return BoundStageView{bound->owner, tile,
                        values[view.value.index()].placed_tile(tile, tile_count), std::move(region),
                        bound->byte_offset};
}

template <class At>
std::optional<BoundStageTile> bind_view_tile_at(const StageView& view,
                                                std::span<const MidValue> values,
                                                const StageShards& shards, const At& coordinates,
                                                uint16_t tile_count) {
  // Runs the complete binding and drops the region and offset, so it fails in the same cases as
  // bind_view. The inline buffer avoids a heap allocation for up to four axes, which matters as
  // the placement check calls this at each point.
  absl::InlinedVector<ShardExtent, 4> region;
  const std::optional<Binding> bound =
      bind_into(view, values, shards, coordinates, tile_count, region);
  if (!bound)
    return std::nullopt;
  const uint16_t tile = bound->shard->tile;
  return BoundStageTile{tile, values[view.value.index()].placed_tile(tile, tile_count)};
}

}  // namespace

std::optional<BoundStageView> bind_view(const StageView& view, std::span<const MidValue> values,
                                        const StageShards& shards, const Coordinates& coordinates,
                                        uint16_t tile_count) {
  return bind_view_at(view, values, shards, coordinates, tile_count);
}

std::optional<BoundStageView> bind_view(const StageView& view, std::span<const MidValue> values,
                                        const StageShards& shards, const AxisIndices& indices,
                                        uint16_t tile_count) {
  return bind_view_at(view, values, shards, indices, tile_count);
}

std::optional<BoundStageTile> bind_view_tile(const StageView& view,
                                             std::span<const MidValue> values,
                                             const StageShards& shards,
                                             const Coordinates& coordinates, uint16_t tile_count) {
  return bind_view_tile_at(view, values, shards, coordinates, tile_count);
}

std::optional<BoundStageTile> bind_view_tile(const StageView& view,
                                             std::span<const MidValue> values,
                                             const StageShards& shards, const AxisIndices& indices,
                                             uint16_t tile_count) {
  return bind_view_tile_at(view, values, shards, indices, tile_count);
}

// An axis counts as read as soon as a term names it, even with coefficient 0, because evaluation
// still needs its coordinate.
bool view_reads(const StageView& view, uint8_t axis) {
  const auto names = [axis](const GridExpr& expr) {
    return std::ranges::any_of(expr.terms, [axis](const auto& term) { return term.first == axis; });
  };
  return names(view.shard) || std::ranges::any_of(view.slices, [&](const StageSlice& slice) {
           return names(slice.offset);
         });
}

// Requires non-zero counts and axes that are neither repeated in the domain nor already bound
// outside it. With axis 1 bound by a loop, a domain over axes 0 and 1 is refused.
bool domain_usable(const StageDomain& domain, const Coordinates& coordinates) {
  for (std::size_t i = 0; i < domain.axes.size(); ++i) {
    const auto [axis, count] = domain.axes[i];
    if (count == 0 || coordinates.contains(axis))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (domain.axes[j].first == axis)
        return false;
    }
  }
  return true;
}

// Splits off the axes that no view depends on, since stepping along them binds the same places
// again. For counts 4, 3 and 5 on axes 0, 1 and 2 with views reading only axis 1, the domain keeps
// axis 1 and points_per_point is multiplied by 4 and by 5. The product stops at the 64-bit limit
// instead of wrapping.
ReadDomain read_domain(const StageDomain& domain, std::span<const StageView* const> views) {
  ReadDomain read;
  for (const auto& [axis, count] : domain.axes) {
    if (std::ranges::any_of(views,
                            [axis](const StageView* view) { return view_reads(*view, axis); }))
      read.domain.axes.emplace_back(axis, count);
    else
      read.points_per_point = saturating_mul(read.points_per_point, uint64_t{count});
  }
  return read;
}

namespace {

// The walks of the well-placement check stop at the first fault; the fault carries nothing.
struct NotPlaced {};
using PlacedResult = std::expected<void, NotPlaced>;

PlacedResult moves_bind(std::span<const StageMove> moves, std::span<const MidValue> values,
                        const StageShards& shards, Coordinates& coordinates, uint16_t tile_count) {
  for (const StageMove& move : moves) {
    // Both ends of a move have to bind at the point, but their tiles are not compared, because a
    // move may link different tiles.
    const auto bound = [&](const Coordinates& at) -> PlacedResult {
      if (!bind_view_tile(move.source, values, shards, at, tile_count) ||
          !bind_view_tile(move.destination, values, shards, at, tile_count))
        return std::unexpected(NotPlaced{});
      return {};
    };
    if (auto walked = for_each_coordinate(
            move.domain, coordinates, [] { return NotPlaced{}; }, bound);
        !walked)
      return walked;
  }
  return {};
}

PlacedResult kernels_local(std::span<const StageKernel> kernels, std::span<const MidValue> values,
                           const StageShards& shards, Coordinates& coordinates,
                           uint16_t tile_count) {
  for (const StageKernel& kernel : kernels) {
    // Besides binding, each input must share the output's `tile` at the same point. A kernel
    // without inputs passes as soon as its output binds.
    const auto local = [&](const Coordinates& at) -> PlacedResult {
      const std::optional<BoundStageTile> output =
          bind_view_tile(kernel.output, values, shards, at, tile_count);
      if (!output)
        return std::unexpected(NotPlaced{});
      for (const StageView& input : kernel.inputs) {
        const std::optional<BoundStageTile> bound =
            bind_view_tile(input, values, shards, at, tile_count);
        if (!bound || bound->tile != output->tile)
          return std::unexpected(NotPlaced{});
      }
      return {};
    };
    if (auto walked = for_each_coordinate(
            kernel.domain, coordinates, [] { return NotPlaced{}; }, local);
        !walked)
      return walked;
  }
  return {};
}

}  // namespace

bool schedule_is_well_placed(std::span<const Stage> stages, std::span<const MidValue> values,
                             uint16_t tile_count) {
  // Resolves just the shards the stages need; a failure to resolve counts as badly placed.
  const std::optional<StageShards> shards = resolve_stage_shards(values, stages);
  return shards && schedule_is_well_placed(stages, values, *shards, tile_count);
}

bool schedule_is_well_placed(std::span<const Stage> stages, std::span<const MidValue> values,
                             const StageShards& shards, uint16_t tile_count) {
  // Starts with no axis bound; the walk passes the coordinates in force at each stage to the
  // visitor as `at`.
  Coordinates coordinates;
  const auto visit = [&](const Stage& stage, Coordinates& at) -> PlacedResult {
    if (const Stage::Move* move = stage.move())
      return moves_bind(move->moves, values, shards, at, tile_count);
    // The visitor treats whatever is not a move as a compute stage and dereferences it directly,
    // so it relies on the walk to enter loops itself and never hand one over.
    return kernels_local(stage.compute()->kernels, values, shards, at, tile_count);
  };
  return visit_stages(
             stages, coordinates, [] { return NotPlaced{}; }, visit)
      .has_value();
}

// ---------------------------------------------------------------------------------------------
// Structural validation

std::optional<AxisSet> domain_axes(const StageDomain& domain, const AxisSet& active) {
  // Starting from the axes already in force makes a domain axis that repeats an enclosing loop
  // fail just like one repeated within the domain. With axis 0 active, a domain over axis 1 gives
  // both axes, while a domain over axis 0 gives nothing.
  AxisSet axes = active;
  for (const auto& [axis, count] : domain.axes) {
    if (count == 0 || !axes.insert(axis).second)
      return std::nullopt;
  }
  return axes;
}

bool expression_valid(const GridExpr& expr, const AxisSet& axes) {
  // An expression without a modulus compares unequal to 0 and passes; only a stored zero is
  // refused.
  if (expr.modulus == 0U)
    return false;
  // Each term must name an axis in scope, so an expression that passes here can fail evaluation
  // only when its sum exceeds 32 bits.
  return std::ranges::all_of(expr.terms,
                             [&axes](const auto& term) { return axes.contains(term.first); });
}

// Checks what can be known without the values: expressions, slice extents and repeated axes.
// Whether a slice fits its shard is found only on binding.
bool view_valid(const StageView& view, const AxisSet& axes) {
  if (!expression_valid(view.shard, axes))
    return false;
  std::set<uint16_t> sliced;
  for (const StageSlice& slice : view.slices) {
    if (slice.physical_extent < slice.logical_extent || !expression_valid(slice.offset, axes) ||
        !sliced.insert(slice.axis).second)
      return false;
  }
  return true;
}

namespace {

// An empty list of moves or a move without geometry is invalid. Views are checked against the loop
// axes together with the move's own domain, since they may use both.
bool move_stage_valid(const Stage::Move& stage, const AxisSet& active) {
  if (stage.moves.empty())
    return false;
  return std::ranges::all_of(stage.moves, [&active](const StageMove& move) {
    const std::optional<AxisSet> axes = domain_axes(move.domain, active);
    return axes && view_valid(move.source, *axes) && view_valid(move.destination, *axes) &&
           !move.geometry.empty();
  });
}

bool compute_stage_valid(const Stage::Compute& stage, const AxisSet& active) {
  if (stage.kernels.empty())
    return false;
  return std::ranges::all_of(stage.kernels, [&active](const StageKernel& kernel) {
    // The axes are worked out afresh for each kernel, so one kernel's domain is not visible to the
    // next.
    const std::optional<AxisSet> axes = domain_axes(kernel.domain, active);
    return axes &&
           std::ranges::all_of(
               kernel.inputs,
               [&axes](const StageView& input) { return view_valid(input, *axes); }) &&
           view_valid(kernel.output, *axes);
  });
}

}  // namespace

bool Stage::validate(std::span<const Stage> stages) {
  struct Invalid {};
  Coordinates coordinates;
  const auto visit = [](const Stage& stage, Coordinates& at) -> std::expected<void, Invalid> {
    // Only which axes are bound matters here; their current indices are dropped.
    AxisSet active;
    for (const auto& [axis, index] : at)
      active.insert(axis);
    const bool valid = stage.move() != nullptr ? move_stage_valid(*stage.move(), active)
                                               : compute_stage_valid(*stage.compute(), active);
    if (!valid)
      return std::unexpected(Invalid{});
    return {};
  };
  return visit_stages(
             stages, coordinates, [] { return Invalid{}; }, visit)
      .has_value();
}

// Lists ids in walk order with repeats, a move's source before its destination and a kernel's
// inputs before its output. Ids do not depend on coordinates, so the visitor takes none.
std::optional<std::vector<MidValueId>> named_values(std::span<const Stage> stages) {
  struct Fault {};
  std::vector<MidValueId> values;
  const auto walked = visit_symbolic_stages(
      stages, [] { return Fault{}; },
      [&values](const Stage& stage) -> std::expected<void, Fault> {
        if (const Stage::Move* move = stage.move()) {
          for (const StageMove& m : move->moves) {
            values.push_back(m.source.value);
            values.push_back(m.destination.value);
          }
          return {};
        }
        for (const StageKernel& kernel : stage.compute()->kernels) {
          for (const StageView& input : kernel.inputs)
            values.push_back(input.value);
          values.push_back(kernel.output.value);
        }
        return {};
      });
  // A fault in the walk discards the ids gathered so far, so callers never see a partial list.
  if (!walked)
    return std::nullopt;
  return values;
}

std::optional<std::vector<MidValueId>> distinct_named_values(std::span<const Stage> stages) {
  const std::optional<std::vector<MidValueId>> named = named_values(stages);
  if (!named)
    return std::nullopt;
  std::vector<MidValueId> distinct;
  // Keeps the order of first appearance: ids 0, 1, 1, 2, 0 become 0, 1, 2. The linear search makes
  // the cost grow with the number of distinct ids for each id named.
  for (const MidValueId id : *named) {
    if (std::ranges::find(distinct, id) == distinct.end())
      distinct.push_back(id);
  }
  return distinct;
}

}  // namespace vyx::codegen::mid::stage
