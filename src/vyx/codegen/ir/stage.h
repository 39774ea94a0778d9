#pragma once

// Explicit stage schedules of one planned operation: loops, kernel-call families and copy
// families over symbolic views of planned values, with the walkers that every consumer of a
// schedule uses to visit it, the binding of a symbolic view at concrete loop coordinates, and
// the structural validation of a stage list.
//
// A schedule is symbolic: loops and domains bind numbered axes, and every view names its shard
// and slices with grid expressions over them. The structural rules (no two adjacent Compute
// stages, non-empty loops, each axis bound at most once, usable domains) live in the walkers;
// a consumer learns of a fault only through the invalid callback it supplies, so it keeps its
// own error type.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::mid {
struct MidValue;
}  // namespace vyx::codegen::mid

namespace vyx::codegen::mid::stage {

// The current index of every bound loop or domain axis, an ordered map from axis to index. Loop
// and domain axes share one numbering; an axis is bound at most once at a time.
//
// Every call of a schedule evaluates its views' expressions here, at every coordinate of large
// schedules, while only a loop nest and one domain are bound at once. So the map is a short list
// sorted by axis and held inline: looking an axis up scans a few entries, and binding one
// allocates nothing.
class Coordinates {
 public:
  using Entry = std::pair<uint8_t, uint32_t>;

  Coordinates() = default;
  // The entries in any order; of two on one axis the first holds, as a map's insertion keeps it.
  Coordinates(std::initializer_list<Entry> entries);

  [[nodiscard]] bool contains(uint8_t axis) const { return position(axis).second; }
  // The index bound to `axis`; none when the axis is unbound.
  [[nodiscard]] std::optional<uint32_t> find(uint8_t axis) const {
    const auto [at, bound] = position(axis);
    if (!bound)
      return std::nullopt;
    return entries_[at].second;
  }
  // The index bound to `axis`, bound to 0 first when the axis is unbound.
  uint32_t& operator[](uint8_t axis);
  // Unbinds `axis`; nothing when it is unbound.
  void erase(uint8_t axis);

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // The bound axes in ascending order with their indices.
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

  friend bool operator==(const Coordinates&, const Coordinates&) = default;

 private:
  // Where `axis` is or would be inserted, and whether it is there.
  [[nodiscard]] std::pair<std::size_t, bool> position(uint8_t axis) const {
    std::size_t at = 0;
    while (at < entries_.size() && entries_[at].first < axis)
      ++at;
    return {at, at < entries_.size() && entries_[at].first == axis};
  }

  // Sorted by axis, one entry per axis.
  absl::InlinedVector<Entry, 8> entries_;
};

// Written as the ordered map it is: {axis: index, ...}.
void debug_write(DebugOut& out, const Coordinates& coordinates);

// The index of every bound axis in a table by axis: what binding the views of a family at every
// point of a large domain reads, where looking an axis up in `Coordinates` would scan its list.
class AxisIndices {
 public:
  explicit AxisIndices(const Coordinates& coordinates) {
    for (const auto& [axis, index] : coordinates)
      bind(axis, index);
  }

  [[nodiscard]] std::optional<uint32_t> find(uint8_t axis) const {
    if (!bound_[axis])
      return std::nullopt;
    return indices_[axis];
  }
  void bind(uint8_t axis, uint32_t index) {
    indices_[axis] = index;
    bound_[axis] = true;
  }

 private:
  std::array<uint32_t, 256> indices_{};
  std::bitset<256> bound_;
};

// A set of bound axes, as structural validation tracks them.
using AxisSet = std::set<uint8_t>;

// (offset + Σ coefficient × coordinate[axis]) mod modulus, in unsigned 32-bit arithmetic.
// The default is the constant 0.
struct GridExpr {
  uint32_t offset = 0;
  // (axis, coefficient); an axis may appear more than once.
  std::vector<std::pair<uint8_t, uint32_t>> terms;
  std::optional<uint32_t> modulus;

  // The constant `offset` plus the given terms, in the order given, without modulus.
  [[nodiscard]] static GridExpr affine(
      uint32_t offset, std::initializer_list<std::pair<uint8_t, uint32_t>> terms = {});
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_value_t<R>, std::pair<uint8_t, uint32_t>>
  [[nodiscard]] static GridExpr affine(uint32_t offset, R&& terms) {
    GridExpr expr;
    expr.offset = offset;
    for (auto&& term : terms)
      expr.terms.emplace_back(term);
    return expr;
  }

  // This expression plus the other: offsets added, the other's terms appended after these.
  // The modulus stays this expression's; the other's is not consulted. The schedule builder
  // never lets the offset overflow, so an overflow is a broken invariant.
  [[nodiscard]] GridExpr plus(const GridExpr& other) const;
  // factor times this expression: offset, coefficients and modulus multiplied. An overflow is
  // a broken invariant.
  [[nodiscard]] GridExpr scaled(uint32_t factor) const;

  // The value at the coordinates; none when a term's axis is unbound, a step overflows 32 bits
  // or the modulus is 0.
  [[nodiscard]] std::optional<uint32_t> evaluate(const Coordinates& coordinates) const;
  [[nodiscard]] std::optional<uint32_t> evaluate(const AxisIndices& indices) const;

  friend bool operator==(const GridExpr&, const GridExpr&) = default;
};

void debug_write(DebugOut& out, const GridExpr& expr);

// The iteration space of one kernel or move family: (axis, count), first axis outermost; each
// axis ranges over 0..count.
struct StageDomain {
  std::vector<std::pair<uint8_t, uint32_t>> axes;

  friend bool operator==(const StageDomain&, const StageDomain&) = default;
};

void debug_write(DebugOut& out, const StageDomain& domain);

// The part of a shard one view touches along one tensor axis; `offset` is relative to the start
// of the shard's extent on that axis.
struct StageSlice {
  uint16_t axis = 0;
  GridExpr offset;
  uint32_t logical_extent = 0;
  uint32_t physical_extent = 0;

  friend bool operator==(const StageSlice&, const StageSlice&) = default;
};

void debug_write(DebugOut& out, const StageSlice& slice);

// A symbolic view of one value: `shard` indexes the value's resolved shard list; axes without a
// slice are taken whole, and an axis has at most one slice.
struct StageView {
  MidValueId value;
  GridExpr shard;
  std::vector<StageSlice> slices;

  friend bool operator==(const StageView&, const StageView&) = default;
};

void debug_write(DebugOut& out, const StageView& view);

// One family of tile-kernel calls, one call per coordinate of its domain.
struct StageKernel {
  StageDomain domain;
  kernel::TileKernelSpec kernel;
  // In the kernel's operand order.
  std::vector<StageView> inputs;
  StageView output;
  MemorySpaceRequirements memory_space;

  friend bool operator==(const StageKernel&, const StageKernel&) = default;
};

void debug_write(DebugOut& out, const StageKernel& kernel);

// One family of copies, one per coordinate of its domain. Geometry offsets are relative to the
// start of the bound source and destination views.
struct StageMove {
  StageDomain domain;
  StageView source;
  StageView destination;
  std::vector<CopyGeometry> geometry;

  friend bool operator==(const StageMove&, const StageMove&) = default;
};

void debug_write(DebugOut& out, const StageMove& move);

struct Stage;

namespace stage_variant {
// Copies that together form one exchange phase (local copies where both ends share a tile).
struct Move {
  std::vector<StageMove> moves;
  friend bool operator==(const Move&, const Move&) = default;
};
// Kernel calls of one compute step.
struct Compute {
  std::vector<StageKernel> kernels;
  friend bool operator==(const Compute&, const Compute&) = default;
};
// `body` repeated for axis = 0..count.
struct Loop {
  uint8_t axis = 0;
  uint32_t count = 0;
  std::vector<Stage> body;
  friend bool operator==(const Loop&, const Loop&) = default;
};
}  // namespace stage_variant

// One step of a schedule.
struct Stage : Variant<stage_variant::Move, stage_variant::Compute, stage_variant::Loop> {
  using Move = stage_variant::Move;
  using Compute = stage_variant::Compute;
  using Loop = stage_variant::Loop;
  using Variant::Variant;
  Stage() = default;

  [[nodiscard]] const Move* move() const { return std::get_if<Move>(this); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(this); }
  [[nodiscard]] const Loop* loop() const { return std::get_if<Loop>(this); }

  // The structural check of a complete stage list (loops, non-empty stages, usable domains,
  // views and grid expressions), walked with loops expanded on an empty coordinate map. Values,
  // layouts, tiles and kernels are not looked at.
  [[nodiscard]] static bool validate(std::span<const Stage> stages);
};

void debug_write(DebugOut& out, const stage_variant::Move& move);
void debug_write(DebugOut& out, const stage_variant::Compute& compute);
void debug_write(DebugOut& out, const stage_variant::Loop& loop);
void debug_write(DebugOut& out, const Stage& stage);

// The multi-line debug form of a stage list, for lines that quote a whole schedule: one stage per
// line in its one-line form, a loop's body indented by two more spaces between its header and
// its closing line. An empty list is "[]".
[[nodiscard]] std::string pretty_debug_text(std::span<const Stage> stages);

// A view bound at concrete coordinates: the owning shard's index in the value's shard list,
// its tile in the value's own layout, the physical tile after the value's tile offset, the
// bound region (one extent per extent of the shard) and the byte offset of the region's first
// element in the shard's storage.
struct BoundStageView {
  std::size_t owner = 0;
  uint16_t logical_tile = 0;
  uint16_t tile = 0;
  TensorRegion region;
  uint32_t byte_offset = 0;

  friend bool operator==(const BoundStageView&, const BoundStageView&) = default;
};

void debug_write(DebugOut& out, const BoundStageView& view);

// Per value (same index as its MidValueId), the shards of its resolved layout.
using StageShards = std::vector<std::vector<ResolvedShard>>;

// ---------------------------------------------------------------------------------------------
// Walkers
//
// Callbacks: `invalid()` returns the caller's error value E and is called at most once, when
// the walk meets a structural fault; the walk then returns that error. Visits return
// std::expected<void, E>; an error ends the walk at once and is returned unchanged. On success
// the coordinate map is left as it was given; after an error it may still hold the bindings
// active at the failure.

namespace detail {
template <class Invalid>
using WalkError = std::remove_cvref_t<std::invoke_result_t<Invalid&>>;

template <class Invalid>
using WalkResult = std::expected<void, WalkError<Invalid>>;

// Two neighbouring Compute stages in one list would be one compute step; they are a fault.
[[nodiscard]] bool has_adjacent_compute(std::span<const Stage> stages);
}  // namespace detail

// Walks the list in program order and calls visit(stage, coordinates) for every Move and
// Compute stage. A loop binds its axis to 0..count-1 when `expand_loops` is set, else once to 0.
template <class Invalid, class Visit>
detail::WalkResult<Invalid> walk_stages(std::span<const Stage> stages, Coordinates& coordinates,
                                        bool expand_loops, Invalid&& invalid, Visit&& visit) {
  if (detail::has_adjacent_compute(stages))
    return std::unexpected(invalid());
  for (const Stage& stage : stages) {
    const Stage::Loop* loop = stage.loop();
    if (loop == nullptr) {
      if (auto visited = visit(stage, coordinates); !visited)
        return std::unexpected(std::move(visited.error()));
      continue;
    }
    if (loop->count == 0 || loop->body.empty() || coordinates.contains(loop->axis))
      return std::unexpected(invalid());
    const uint32_t iterations = expand_loops ? loop->count : 1;
    for (uint32_t i = 0; i < iterations; ++i) {
      coordinates[loop->axis] = i;
      if (auto walked = walk_stages(std::span<const Stage>(loop->body), coordinates, expand_loops,
                                    invalid, visit);
          !walked)
        return walked;
    }
    coordinates.erase(loop->axis);
  }
  return {};
}

// walk_stages with loops expanded, on the caller's coordinate map.
template <class Invalid, class Visit>
detail::WalkResult<Invalid> visit_stages(std::span<const Stage> stages, Coordinates& coordinates,
                                         Invalid&& invalid, Visit&& visit) {
  return walk_stages(stages, coordinates, true, invalid, visit);
}

// walk_stages with every loop entered once (its axis bound to 0) on a fresh coordinate map;
// visit(stage) sees each Move and Compute stage once.
template <class Invalid, class Visit>
detail::WalkResult<Invalid> visit_symbolic_stages(std::span<const Stage> stages, Invalid&& invalid,
                                                  Visit&& visit) {
  Coordinates coordinates;
  return walk_stages(stages, coordinates, false, invalid,
                     [&visit](const Stage& stage, Coordinates&) { return visit(stage); });
}

// The values that the Move and Compute stages name, loops entered once: sources then
// destinations of moves, inputs then the output of kernels, in stage order. None for a stage
// list the symbolic walker rejects.
[[nodiscard]] std::optional<std::vector<MidValueId>> named_values(std::span<const Stage> stages);
// `named_values` with each value once, where it is first named: what a schedule's price or ties
// read of the value table, for keys that share them between graphs.
[[nodiscard]] std::optional<std::vector<MidValueId>> distinct_named_values(
    std::span<const Stage> stages);

// Whether `for_each_coordinate` walks the domain on top of `coordinates`: no axis has count 0,
// is already bound or is listed twice.
[[nodiscard]] bool domain_usable(const StageDomain& domain, const Coordinates& coordinates);

namespace for_each_coordinate_detail {
template <class Visit>
auto recurse(std::span<const std::pair<uint8_t, uint32_t>> axes, std::size_t next,
             Coordinates& coordinates, Visit& visit)
    -> decltype(visit(std::as_const(coordinates))) {
  if (next == axes.size())
    return visit(std::as_const(coordinates));
  const auto [axis, count] = axes[next];
  for (uint32_t v = 0; v < count; ++v) {
    coordinates[axis] = v;
    if (auto visited = recurse(axes, next + 1, coordinates, visit); !visited)
      return visited;
  }
  coordinates.erase(axis);
  return {};
}
}  // namespace for_each_coordinate_detail

// Calls visit(coordinates) once per coordinate of the domain on top of the bound axes, first
// domain axis outermost, last fastest; a domain without axes visits once. A domain axis with
// count 0, already bound, or listed twice is a fault reported before any visit.
template <class Invalid, class Visit>
detail::WalkResult<Invalid> for_each_coordinate(const StageDomain& domain, Coordinates& coordinates,
                                                Invalid&& invalid, Visit&& visit) {
  if (!domain_usable(domain, coordinates))
    return std::unexpected(invalid());
  return for_each_coordinate_detail::recurse(
      std::span<const std::pair<uint8_t, uint32_t>>(domain.axes), 0, coordinates, visit);
}

// ---------------------------------------------------------------------------------------------
// Binding views

// Every value's layout resolved on its shape, shard lists in value order; none when any layout
// does not resolve. Callers resolve once per walk, not per coordinate.
[[nodiscard]] std::optional<StageShards> resolve_stage_shards(std::span<const MidValue> values);
// The same for one stage list: every layout must still resolve, but only the values the stages
// name get their shard lists (the others stay empty), since a large graph has many values of
// many shards and a schedule reads a few. None also for a stage list the symbolic walker
// rejects.
[[nodiscard]] std::optional<StageShards> resolve_stage_shards(std::span<const MidValue> values,
                                                              std::span<const Stage> stages);

// The view at the coordinates; none when the value or its shard does not exist, the tile count
// is 0, an expression does not evaluate, two slices share an axis, a slice names an axis the
// shard lacks or leaves the shard, or the byte offset cannot be computed.
[[nodiscard]] std::optional<BoundStageView> bind_view(const StageView& view,
                                                      std::span<const MidValue> values,
                                                      const StageShards& shards,
                                                      const Coordinates& coordinates,
                                                      uint16_t tile_count);

// Where a bound view lies: the shard's own tile and the physical tile after the value's offset.
struct BoundStageTile {
  uint16_t logical_tile = 0;
  uint16_t tile = 0;

  friend bool operator==(const BoundStageTile&, const BoundStageTile&) = default;
};

// The tiles of `bind_view` on exactly its conditions, without building the region: placement
// checks ask only where each kernel call runs, at every coordinate of large schedules.
[[nodiscard]] std::optional<BoundStageTile> bind_view_tile(const StageView& view,
                                                           std::span<const MidValue> values,
                                                           const StageShards& shards,
                                                           const Coordinates& coordinates,
                                                           uint16_t tile_count);

// `bind_view` and `bind_view_tile` at the indices of a table by axis.
[[nodiscard]] std::optional<BoundStageView> bind_view(const StageView& view,
                                                      std::span<const MidValue> values,
                                                      const StageShards& shards,
                                                      const AxisIndices& indices,
                                                      uint16_t tile_count);
[[nodiscard]] std::optional<BoundStageTile> bind_view_tile(const StageView& view,
                                                           std::span<const MidValue> values,
                                                           const StageShards& shards,
                                                           const AxisIndices& indices,
                                                           uint16_t tile_count);

// ---------------------------------------------------------------------------------------------
// Binding views over a domain
//
// A view reads only the coordinates of the axes its expressions name: at two points of a domain
// that agree on those axes it binds alike. A consumer that binds a family's views at every point
// of a large domain binds each view once per distinct point of the axes it reads, and walks the
// domain of the axes its views read, each point standing for all the points it agrees with.

// Whether the shard expression or a slice offset of `view` names `axis`.
[[nodiscard]] bool view_reads(const StageView& view, uint8_t axis);

// The axes of `domain` that some view of `views` reads, in domain order, and how many points of
// the whole domain each of its points stands for (the product of the other axes' counts,
// saturating).
struct ReadDomain {
  StageDomain domain;
  uint64_t points_per_point = 1;
};
[[nodiscard]] ReadDomain read_domain(const StageDomain& domain,
                                     std::span<const StageView* const> views);

// Calls visit(point) for every point of the domain, the same points in the same order as
// `for_each_coordinate` (first axis outermost), with `point[i]` the index on `domain.axes[i]`;
// stops at the first visit that returns false and returns false then. The domain must be usable.
template <class Visit>
bool for_each_point(const StageDomain& domain, Visit&& visit) {
  const std::size_t rank = domain.axes.size();
  absl::InlinedVector<uint32_t, 8> point(rank, 0);
  while (true) {
    if (!visit(std::span<const uint32_t>(point)))
      return false;
    std::size_t axis = rank;
    while (axis > 0 && ++point[axis - 1] == domain.axes[axis - 1].second)
      point[--axis] = 0;
    if (axis == 0)
      return true;
  }
}

// One view bound at every point of a domain, once per distinct point of the domain axes it
// reads, by bind(view, coordinates) -> std::optional<Bound>.
template <class Bound>
class DomainBindings {
 public:
  // None when the view does not bind at some point of the domain on top of `coordinates`. The
  // view is bound at the indices of a table by axis: bind(view, const AxisIndices&). The domain
  // must be usable there.
  template <class Bind>
  [[nodiscard]] static std::optional<DomainBindings> bind(const StageView& view,
                                                          const StageDomain& domain,
                                                          const Coordinates& coordinates,
                                                          Bind&& bind) {
    DomainBindings bindings;
    StageDomain read;
    for (std::size_t i = 0; i < domain.axes.size(); ++i) {
      if (view_reads(view, domain.axes[i].first)) {
        read.axes.push_back(domain.axes[i]);
        bindings.strides_.emplace_back(i, 0);
      }
    }
    // The last read axis is the fastest, as `for_each_point` walks it.
    std::size_t stride = 1;
    for (std::size_t i = read.axes.size(); i > 0; --i) {
      bindings.strides_[i - 1].second = stride;
      stride *= read.axes[i - 1].second;
    }
    bindings.bound_.reserve(stride);
    AxisIndices at(coordinates);
    const bool bound = for_each_point(read, [&](std::span<const uint32_t> point) {
      for (std::size_t i = 0; i < point.size(); ++i)
        at.bind(read.axes[i].first, point[i]);
      std::optional<Bound> one = bind(view, std::as_const(at));
      if (!one)
        return false;
      bindings.bound_.push_back(std::move(*one));
      return true;
    });
    if (!bound)
      return std::nullopt;
    return bindings;
  }

  // The binding at a point of the domain, given as `for_each_point` gives it.
  [[nodiscard]] const Bound& at(std::span<const uint32_t> point) const {
    std::size_t index = 0;
    for (const auto& [position, stride] : strides_)
      index += point[position] * stride;
    return bound_[index];
  }

 private:
  // (position in the domain, stride) of every axis the view reads.
  absl::InlinedVector<std::pair<std::size_t, std::size_t>, 4> strides_;
  std::vector<Bound> bound_;
};

// Whether every view of the schedule binds at every coordinate and every kernel reads its
// inputs on the physical tile it writes. Structural faults give false as well.
[[nodiscard]] bool schedule_is_well_placed(std::span<const Stage> stages,
                                           std::span<const MidValue> values, uint16_t tile_count);
// The same on shards the caller resolved once for the whole value table.
[[nodiscard]] bool schedule_is_well_placed(std::span<const Stage> stages,
                                           std::span<const MidValue> values,
                                           const StageShards& shards, uint16_t tile_count);

// ---------------------------------------------------------------------------------------------
// Structural checks of Stage::validate

// The active axes plus the domain's axes; none when a domain axis has count 0, is already
// active or appears twice.
[[nodiscard]] std::optional<AxisSet> domain_axes(const StageDomain& domain, const AxisSet& active);
// The shard expression and every slice offset are valid, no slice is physically shorter than
// logically, and no two slices share a tensor axis.
[[nodiscard]] bool view_valid(const StageView& view, const AxisSet& axes);
// The modulus is not 0 and every term's axis is among the axes.
[[nodiscard]] bool expression_valid(const GridExpr& expr, const AxisSet& axes);

}  // namespace vyx::codegen::mid::stage
