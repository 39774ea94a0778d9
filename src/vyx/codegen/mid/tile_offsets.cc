#include "vyx/codegen/mid/tile_offsets.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace tile_offsets {
namespace {

using stage::Coordinates;
using stage::Stage;

LoweringError invalid_schedule() {
  return LoweringError::InvalidSchedule{};
}

const MidValue& value_at(std::span<const MidValue> values, MidValueId id) {
  VYX_ASSERT(id.index() < values.size(), "a planned operation names a value of the table");
  return values[id.index()];
}

std::size_t group_of(const MidValue& value, const GroupIndex& group_index) {
  const auto found = group_index.find(value.storage_group);
  VYX_ASSERT(found != group_index.end(), "every storage group of the table is indexed");
  return found->second;
}

// offset(to) = (offset(from) + delta) mod tile count, as (from, to, delta).
using Tie = std::tuple<std::size_t, std::size_t, uint16_t>;

// What the edge collection reads and the adjacency lists it fills.
struct EdgeSink {
  std::span<const MidValue> values;
  const stage::StageShards& shards;
  uint16_t tile_count;
  const GroupIndex& group_index;
  GroupEdges& edges;
  // When set, the ties are listed here in the order they are made instead of joining `edges`:
  // one operation's ties are collected apart and joined in operation order later.
  std::vector<Tie>* listed = nullptr;
  // The schedules' ties of other graphs of the call, when shared.
  const ScheduleTieTable* shared = nullptr;
  absl::flat_hash_set<Tie> made = {};

  // offset(to) = (offset(from) + delta) mod tile count, with its reverse edge; once per tie.
  void tie(std::size_t from, std::size_t to, uint16_t delta) {
    if (!made.emplace(from, to, delta).second)
      return;
    if (listed != nullptr) {
      listed->emplace_back(from, to, delta);
      return;
    }
    const uint32_t tiles = tile_count;
    edges[from].push_back(GroupEdge{to, delta});
    edges[to].push_back(GroupEdge{from, static_cast<uint16_t>((tiles - delta) % tiles)});
  }
};

// (output − input) mod tile count. Both tiles are reduced first, so nothing wraps even for a
// layout that names more logical tiles than the call has; the result is below the tile count,
// so it fits in 16 bits.
uint16_t tile_delta(uint16_t output_tile, uint16_t input_tile, uint16_t tile_count) {
  const uint32_t tiles = tile_count;
  return static_cast<uint16_t>((output_tile % tiles + tiles - input_tile % tiles) % tiles);
}

// What the walk of one schedule reads, and the ties it has made.
struct ScheduleWalk {
  std::span<const MidValue> values;
  const stage::StageShards& shards;
  uint16_t tile_count;
  std::vector<ValueTie> ties = {};
  absl::flat_hash_set<ValueTie> made = {};

  template <class At>
  [[nodiscard]] std::optional<stage::BoundStageTile> bind(const stage::StageView& view,
                                                          const At& at) const {
    return stage::bind_view_tile(view, values, shards, at, tile_count);
  }
};

// Every view of a family bound once per distinct point of the domain axes it reads; none when
// one does not bind somewhere.
using FamilyTiles = absl::InlinedVector<stage::DomainBindings<stage::BoundStageTile>, 4>;

std::optional<FamilyTiles> bind_family(std::span<const stage::StageView* const> views,
                                       const stage::StageDomain& domain, const Coordinates& at,
                                       const ScheduleWalk& walk) {
  FamilyTiles tiles;
  for (const stage::StageView* view : views) {
    auto bound = stage::DomainBindings<stage::BoundStageTile>::bind(
        *view, domain, at, [&walk](const stage::StageView& v, const stage::AxisIndices& point) {
          return walk.bind(v, point);
        });
    if (!bound)
      return std::nullopt;
    tiles.push_back(std::move(*bound));
  }
  return tiles;
}

// Every kernel call of the family: each input is tied to the output so that it lands on the
// output's physical tile. The calls that agree on the axes the views read tie alike, so only the
// domain of those axes is walked; its points come in the order in which the whole domain first
// reaches them, so the ties are made in the same order.
LoweringResult<void> tie_kernel_calls(const stage::StageKernel& kernel, Coordinates& at,
                                      ScheduleWalk& walk) {
  if (!stage::domain_usable(kernel.domain, at))
    return std::unexpected(invalid_schedule());
  absl::InlinedVector<const stage::StageView*, 4> views{&kernel.output};
  for (const stage::StageView& input : kernel.inputs)
    views.push_back(&input);
  const stage::ReadDomain read = stage::read_domain(kernel.domain, views);
  const std::optional<FamilyTiles> tiles = bind_family(views, read.domain, at, walk);
  if (!tiles)
    return std::unexpected(invalid_schedule());
  (void)stage::for_each_point(read.domain, [&](std::span<const uint32_t> point) {
    const uint16_t output = tiles->front().at(point).logical_tile;
    for (std::size_t i = 0; i < kernel.inputs.size(); ++i) {
      const ValueTie tie{
          kernel.output.value, kernel.inputs[i].value,
          tile_delta(output, (*tiles)[i + 1].at(point).logical_tile, walk.tile_count)};
      if (walk.made.insert(tie).second)
        walk.ties.push_back(tie);
    }
    return true;
  });
  return {};
}

// A copy ties nothing, but both its ends must bind at every point.
LoweringResult<void> bind_copies(const stage::StageMove& move, Coordinates& at,
                                 const ScheduleWalk& walk) {
  if (!stage::domain_usable(move.domain, at))
    return std::unexpected(invalid_schedule());
  const std::array<const stage::StageView*, 2> ends{&move.source, &move.destination};
  if (!bind_family(ends, move.domain, at, walk))
    return std::unexpected(invalid_schedule());
  return {};
}

LoweringResult<void> walk_stage(const Stage& stage, Coordinates& at, ScheduleWalk& walk) {
  if (const Stage::Move* move = stage.move()) {
    for (const stage::StageMove& copy : move->moves) {
      if (auto bound = bind_copies(copy, at, walk); !bound)
        return bound;
    }
    return {};
  }
  for (const stage::StageKernel& kernel : stage.compute()->kernels) {
    if (auto called = tie_kernel_calls(kernel, at, walk); !called)
      return called;
  }
  return {};
}

// Ties every kernel call of the schedule, at every loop iteration and domain point, as their
// values' groups.
LoweringResult<void> tie_schedule(std::span<const Stage> stages, EdgeSink& sink) {
  const LoweringResult<std::vector<ValueTie>> ties =
      sink.shared != nullptr ? sink.shared->ties(stages, sink.values, sink.shards, sink.tile_count)
                             : schedule_ties(stages, sink.values, sink.shards, sink.tile_count);
  if (!ties)
    return std::unexpected(ties.error());
  for (const ValueTie& tie : *ties) {
    sink.tie(group_of(value_at(sink.values, tie.output), sink.group_index),
             group_of(value_at(sink.values, tie.input), sink.group_index), tie.delta);
  }
  return {};
}

// Whether the operator reads this input in place exactly as it writes its output: then the two
// stay on the same tiles.
bool reads_like_output(const OperandRequirement& requirement, const MidValue& input,
                       const MidValue& output, const TensorFormat& output_format) {
  const MemoryClass input_class = input.tensor_type.format.layout.memory_class;
  return requirement.local_staging ==
             LocalOperandStaging(LocalOperandStaging::Direct{input_class}) &&
         input.tensor_type == output.tensor_type && requirement.format == output_format;
}

// Whether the operator reads each operand on the tile of the output shard it computes, with the
// output's extents: GELU and addition planned tile-local.
bool reads_operands_tile_locally(const OperatorDispatch& dispatch) {
  if (const auto* gelu = dispatch.get_if<OperatorDispatch::Gelu>())
    return gelu->mapping == PointwiseInputMapping::TileLocal;
  if (const auto* add = dispatch.get_if<OperatorDispatch::Add>())
    return add->mapping == PointwiseInputMapping::TileLocal;
  return false;
}

void tie_operator_operands(const MidOperation& operation, const OperatorPlan& plan,
                           EdgeSink& sink) {
  if (operation.results.empty())
    return;
  const MidValue& output = value_at(sink.values, operation.results.front());
  const std::size_t output_group = group_of(output, sink.group_index);
  const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
  const std::size_t paired = std::min(operation.inputs.size(), requirements.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const MidValue& input = value_at(sink.values, operation.inputs[i]);
    if (reads_like_output(requirements[i], input, output, plan.requirements.output.format))
      sink.tie(output_group, group_of(input, sink.group_index), 0);
  }
  // A tile-local point-wise kernel reads every operand from the output shard's own tile.
  if (reads_operands_tile_locally(plan.dispatch)) {
    for (const MidValueId input : operation.inputs)
      sink.tie(output_group, group_of(value_at(sink.values, input), sink.group_index), 0);
  }
  // Attention computes each output shard on its own tile from the query rows that tile holds,
  // unless it gathers a deferred query from elsewhere: the query is rotated like the output.
  if (plan.dispatch.is<OperatorDispatch::Attention>() && !operation.inputs.empty())
    sink.tie(output_group,
             group_of(value_at(sink.values, operation.inputs.front()), sink.group_index), 0);
  // A parallel-reduction product computes every partial on the tile of the left shard it reads,
  // and the partials' layout follows the left operand's tile by tile: the two must be rotated
  // alike, or tile-level lowering finds no partial on the left shard's tile.
  const auto* gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm != nullptr && gemm->plan.geometry.distribution.is<GemmDistribution::Parallel>() &&
      operation.inputs.size() >= 2) {
    const MidValueId left = operation.inputs[physical_left_input(gemm->plan.geometry.orientation)];
    sink.tie(output_group, group_of(value_at(sink.values, left), sink.group_index), 0);
  }
}

// Ties the groups of two values with delta 0: they keep their logical tiles' relation.
void tie_values(MidValueId first, MidValueId second, EdgeSink& sink) {
  sink.tie(group_of(value_at(sink.values, first), sink.group_index),
           group_of(value_at(sink.values, second), sink.group_index), 0);
}

// A conversion is planned on the logical tiles of its two layouts: which pieces stay on their
// tile (copied, or converted by a tile-local kernel) and which cross tiles (exchanged in whole
// words). Its source and result must therefore be rotated alike, or a piece planned to stay on
// its tile would cross tiles.
void tie_conversion(const MidOperation& operation, EdgeSink& sink) {
  if (!operation.inputs.empty() && !operation.results.empty())
    tie_values(operation.inputs.front(), operation.results.front(), sink);
}

// A loop binds, on each tile, the shards its values have there: the initial value, the body's
// argument, its yield and the result of a carried value, an invariant input and its argument,
// and every block of an iterated sequence and its argument must be rotated alike.
void tie_repeat(const MidOperation& operation, const MidRepeat& repeat, EdgeSink& sink) {
  const std::vector<MidValueId>& arguments = repeat.body.arguments;
  for (std::size_t i = 0; i < operation.inputs.size() && i < arguments.size(); ++i)
    tie_values(arguments[i], operation.inputs[i], sink);
  for (std::size_t i = 0; i < repeat.body.yields.size() && i < arguments.size(); ++i)
    tie_values(arguments[i], repeat.body.yields[i], sink);
  for (std::size_t i = 0; i < operation.results.size() && i < arguments.size(); ++i)
    tie_values(arguments[i], operation.results[i], sink);
  const std::size_t first_iterated = operation.inputs.size();
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    if (first_iterated + j >= arguments.size())
      break;
    for (const MidValueId block : repeat.iterated_inputs[j])
      tie_values(arguments[first_iterated + j], block, sink);
  }
}

LoweringResult<void> collect_edges(std::span<const MidOperation> operations, EdgeSink& sink) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      tie_repeat(operation, repeat->repeat, sink);
      if (auto collected = collect_edges(repeat->repeat.body.operations, sink); !collected)
        return collected;
    } else if (operation.kind.is<MidOperationKind::Convert>()) {
      tie_conversion(operation, sink);
    } else if (const auto* schedule = operation.kind.get_if<MidOperationKind::Schedule>()) {
      if (auto tied = tie_schedule(schedule->stages, sink); !tied)
        return tied;
    } else if (const OperatorPlan* plan = operation.operator_plan()) {
      tie_operator_operands(operation, *plan, sink);
    }
  }
  return {};
}

// `collect_edges` with the operations' ties collected side by side, each operation's apart, and
// joined in operation order: the lists and the error come out as one pass in order makes them.
// A tie an operation repeats is listed once, as the pass would make it once.
LoweringResult<void> collect_edges_side_by_side(std::span<const MidOperation> operations,
                                                EdgeSink& sink) {
  struct Collected {
    LoweringResult<void> result;
    std::vector<Tie> ties;
  };
  std::vector<Collected> collected = parallel_map(operations.size(), [&](std::size_t i) {
    Collected out;
    EdgeSink apart{sink.values, sink.shards, sink.tile_count, sink.group_index,
                   sink.edges,  &out.ties,   sink.shared};
    out.result = collect_edges(operations.subspan(i, 1), apart);
    return out;
  });
  for (Collected& operation : collected) {
    for (const auto& [from, to, delta] : operation.ties)
      sink.tie(from, to, delta);
    if (!operation.result)
      return operation.result;
  }
  return {};
}

// The values the stages name, each once in the order they are first named, as the key records
// them; none for a stage list the symbolic walker rejects.
std::optional<std::vector<std::optional<TensorType>>> named_types(
    std::span<const Stage> stages, std::span<const MidValue> values) {
  const std::optional<std::vector<MidValueId>> ids = stage::distinct_named_values(stages);
  if (!ids)
    return std::nullopt;
  std::vector<std::optional<TensorType>> types;
  for (const MidValueId id : *ids)
    types.push_back(id.index() < values.size() ? std::optional(values[id.index()].tensor_type)
                                               : std::nullopt);
  return types;
}

}  // namespace

LoweringResult<std::vector<ValueTie>> schedule_ties(std::span<const Stage> stages,
                                                    std::span<const MidValue> values,
                                                    const stage::StageShards& shards,
                                                    uint16_t tile_count) {
  ScheduleWalk walk{values, shards, tile_count};
  Coordinates coordinates;
  auto walked = stage::visit_stages(
      stages, coordinates, invalid_schedule,
      [&walk](const Stage& stage, Coordinates& at) { return walk_stage(stage, at, walk); });
  if (!walked)
    return std::unexpected(walked.error());
  return std::move(walk.ties);
}

LoweringResult<std::vector<ValueTie>> ScheduleTieTable::ties(std::span<const Stage> stages,
                                                             std::span<const MidValue> values,
                                                             const stage::StageShards& shards,
                                                             uint16_t tile_count) const {
  std::optional<std::vector<std::optional<TensorType>>> named = named_types(stages, values);
  if (!named)
    return std::unexpected(invalid_schedule());
  // A failure is not kept: only the ties are, and the error says nothing more.
  const Key key{std::vector<Stage>(stages.begin(), stages.end()), std::move(*named), tile_count};
  const std::optional<std::vector<ValueTie>> ties =
      table_.get_unless_refused(key, [&]() -> std::optional<std::vector<ValueTie>> {
        LoweringResult<std::vector<ValueTie>> walked =
            schedule_ties(stages, values, shards, tile_count);
        if (!walked)
          return std::nullopt;
        return std::move(*walked);
      });
  if (!ties)
    return std::unexpected(invalid_schedule());
  return *ties;
}

LoweringResult<void> constraints(std::span<const MidOperation> operations,
                                 std::span<const MidValue> values, const stage::StageShards& shards,
                                 uint16_t tile_count, const GroupIndex& group_index,
                                 GroupEdges& edges, const ScheduleTieTable* shared) {
  VYX_ASSERT(tile_count != 0, "co-location needs tiles");
  VYX_ASSERT(edges.size() == group_index.size(), "one adjacency list per storage group");
  EdgeSink sink{values, shards, tile_count, group_index, edges, nullptr, shared};
  return collect_edges_side_by_side(operations, sink);
}

bool ties_hold(const GroupEdges& edges, std::span<const uint16_t> offsets, uint16_t tile_count) {
  VYX_ASSERT(edges.size() == offsets.size(), "one offset per storage group");
  const uint32_t tiles = tile_count;
  for (std::size_t group = 0; group < edges.size(); ++group) {
    for (const GroupEdge& edge : edges[group]) {
      if (offsets[edge.neighbour] != (uint32_t{offsets[group]} + edge.delta) % tiles)
        return false;
    }
  }
  return true;
}

LoweringResult<void> validate(std::span<const MidOperation> operations,
                              std::span<const MidValue> values, const stage::StageShards& shards,
                              uint16_t tile_count) {
  // Every schedule is checked on its own, side by side; any that is misplaced fails the whole.
  const std::vector<char> placed = parallel_map(operations, [&](const MidOperation& operation) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>())
      return static_cast<char>(
          validate(repeat->repeat.body.operations, values, shards, tile_count).has_value());
    if (const auto* schedule = operation.kind.get_if<MidOperationKind::Schedule>())
      return static_cast<char>(
          stage::schedule_is_well_placed(schedule->stages, values, shards, tile_count));
    return char{1};
  });
  if (std::ranges::find(placed, char{0}) != placed.end())
    return std::unexpected(invalid_schedule());
  return {};
}

namespace {

// Entries of a per-tile list in descending order, each with the most its pairing can reach: its
// own entry plus the other list's largest.
struct HeaviestFirst {
  std::vector<std::size_t> positions;
  std::vector<uint64_t> reach;
};

HeaviestFirst heaviest_first(std::span<const uint64_t> entries, uint64_t other_max) {
  HeaviestFirst order;
  order.positions.resize(entries.size());
  std::iota(order.positions.begin(), order.positions.end(), std::size_t{0});
  std::ranges::stable_sort(order.positions, std::greater{},
                           [&](std::size_t position) { return entries[position]; });
  order.reach.reserve(entries.size());
  for (const std::size_t position : order.positions)
    order.reach.push_back(saturating_add(entries[position], other_max));
  return order;
}

// The largest tile load with the component at `base`: tile t receives the component's entry
// (t - base) mod the tile count. Starts from `floor`, which no base goes below.
//
// Any order of the pairs gives the same maximum, so the walk takes the heaviest tiles and the
// heaviest component entries in turn and ends as soon as either order has nothing left that
// could raise the result (peaked loads end the first soon, a peaked component the second), or
// once the result reaches `bound`, since such a base cannot win.
uint64_t largest_load_at(std::span<const uint64_t> loads, std::span<const uint64_t> component,
                         const HeaviestFirst& tiles, const HeaviestFirst& sources, uint64_t floor,
                         std::size_t base, uint64_t bound) {
  const std::size_t count = loads.size();
  uint64_t largest = floor;
  for (std::size_t i = 0; i < count && largest < bound; ++i) {
    if (tiles.reach[i] <= largest || sources.reach[i] <= largest)
      break;
    const std::size_t tile = tiles.positions[i];
    const std::size_t source = sources.positions[i];
    largest =
        std::max({largest, saturating_add(loads[tile], component[(tile + count - base) % count]),
                  saturating_add(loads[(source + base) % count], component[source])});
  }
  return largest;
}

}  // namespace

std::size_t best_base(std::span<const uint64_t> loads, std::span<const uint64_t> component) {
  VYX_ASSERT(loads.size() == component.size() && !loads.empty(), "one entry per tile");
  const auto [load_min, load_max] = std::ranges::minmax(loads);
  const auto [component_min, component_max] = std::ranges::minmax(component);
  // Whatever the base, the heaviest tile receives at least the component's smallest entry and
  // the component's largest entry lands on a tile holding at least the lightest load; the first
  // base that reaches this floor is the best one.
  const uint64_t floor =
      std::max(saturating_add(load_max, component_min), saturating_add(load_min, component_max));
  const HeaviestFirst tiles = heaviest_first(loads, component_max);
  const HeaviestFirst sources = heaviest_first(component, load_max);
  constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
  std::size_t best = 0;
  uint64_t best_largest = largest_load_at(loads, component, tiles, sources, floor, 0, kUnbounded);
  for (std::size_t base = 1; base < loads.size() && best_largest > floor; ++base) {
    const uint64_t largest =
        largest_load_at(loads, component, tiles, sources, floor, base, best_largest);
    if (largest < best_largest) {
      best = base;
      best_largest = largest;
    }
  }
  return best;
}

}  // namespace tile_offsets

namespace {

using tile_offsets::GroupEdges;
using tile_offsets::GroupIndex;

GroupIndex index_storage_groups(std::span<const MidValue> values) {
  GroupIndex group_index;
  for (const MidValue& value : values)
    group_index.emplace(value.storage_group, 0);
  std::size_t next = 0;
  for (auto& [group, index] : group_index)
    index = next++;
  return group_index;
}

// Offsets within each set of tied groups, relative to the set's first group.
struct RelativePlacement {
  // Per group index.
  std::vector<uint16_t> offsets;
  // Group indices of each component, components in discovery order.
  std::vector<std::vector<std::size_t>> components;
};

// Walks the ties from every unplaced group in ascending order. Within a component the offsets
// are the unique solution that puts its first group at 0, so the walk order does not matter; a
// tie that contradicts an offset already given (a self-tie with a non-zero delta included)
// makes the schedules unplaceable.
LoweringResult<RelativePlacement> propagate_offsets(const GroupEdges& edges, uint16_t tile_count) {
  const uint32_t tiles = tile_count;
  std::vector<std::optional<uint16_t>> relative(edges.size());
  RelativePlacement placement;
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < edges.size(); ++start) {
    if (relative[start])
      continue;
    relative[start] = 0;
    std::vector<std::size_t> component;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t group = stack.back();
      stack.pop_back();
      component.push_back(group);
      for (const tile_offsets::GroupEdge& edge : edges[group]) {
        const auto offset =
            static_cast<uint16_t>((uint32_t{*relative[group]} + edge.delta) % tiles);
        std::optional<uint16_t>& neighbour = relative[edge.neighbour];
        if (!neighbour) {
          neighbour = offset;
          stack.push_back(edge.neighbour);
        } else if (*neighbour != offset) {
          return std::unexpected(LoweringError::InvalidSchedule{});
        }
      }
    }
    placement.components.push_back(std::move(component));
  }
  placement.offsets.reserve(relative.size());
  for (const std::optional<uint16_t>& offset : relative)
    placement.offsets.push_back(*offset);
  return placement;
}

// What one shard of a value costs its tile: its stored bytes plus the access tail, in whole
// memory elements when the value needs elements of its own.
LoweringResult<uint64_t> balancing_bytes(const MidValue& value, const TensorRegion& extents) {
  const auto overflow = [] { return std::unexpected(LoweringError::TileAssignmentOverflow{}); };
  const auto stored = physical_shard_bytes(extents, value.tensor_type.format.precision);
  if (!stored) {
    if (stored.error() == ShardSizeFault::ReversedExtent)
      return std::unexpected(LoweringError::InvalidSchedule{});
    return overflow();
  }
  const std::optional<uint64_t> bytes =
      checked_add_u64(*stored, value.allocation.access_tail_bytes);
  if (!bytes)
    return overflow();
  if (value.allocation.memory_element != MemoryElementRequirement::Distinct)
    return *bytes;
  const std::optional<uint64_t> elements = checked_align_up_u64(
      *bytes, memory_element_bytes(value.tensor_type.format.layout.memory_class));
  if (!elements)
    return overflow();
  return *elements;
}

// Whatever the balancer reads about the graph.
struct BalanceInput {
  std::span<const MidValue> values;
  const stage::StageShards& shards;
  // Per value index, its group index.
  std::span<const std::size_t> value_groups;
  // Per group index, its offset within its component.
  std::span<const uint16_t> relative;
  uint16_t tile_count;
};

// The bytes a component adds per tile when placed at base 0: every shard of its storage owners
// on (logical tile + its group's relative offset) mod tile count. A base b moves tile t's entry
// to (t + b) mod tile count; since saturating sums of counts do not depend on their order, one
// accumulation serves every base.
LoweringResult<std::vector<uint64_t>> component_load(std::span<const std::size_t> owners,
                                                     const BalanceInput& input) {
  const uint32_t tiles = input.tile_count;
  std::vector<uint64_t> load(tiles, 0);
  for (const std::size_t index : owners) {
    const MidValue& value = input.values[index];
    const uint32_t relative = input.relative[input.value_groups[index]];
    for (const ResolvedShard& shard : input.shards[index]) {
      const LoweringResult<uint64_t> bytes = balancing_bytes(value, shard.extents);
      if (!bytes)
        return std::unexpected(bytes.error());
      const uint32_t tile = (shard.tile % tiles + relative) % tiles;
      load[tile] = saturating_add(load[tile], *bytes);
    }
  }
  return load;
}

// Places the components greedily in discovery order, each at the base that keeps the largest
// tile load smallest given the components placed before it. Only values that own their storage
// add bytes: an alias lives in its root's. Returns the tile offset of every group index.
LoweringResult<std::vector<uint16_t>> balance_components(const RelativePlacement& placement,
                                                         const BalanceInput& input) {
  const std::size_t tiles = input.tile_count;
  std::vector<std::size_t> component_of_group(placement.offsets.size());
  for (std::size_t c = 0; c < placement.components.size(); ++c) {
    for (const std::size_t group : placement.components[c])
      component_of_group[group] = c;
  }
  std::vector<std::vector<std::size_t>> owners(placement.components.size());
  for (std::size_t index = 0; index < input.values.size(); ++index) {
    const MidValue& value = input.values[index];
    if (value.allocation_root == value.id)
      owners[component_of_group[input.value_groups[index]]].push_back(index);
  }

  std::vector<uint64_t> loads(tiles, 0);
  std::vector<uint16_t> offsets(placement.offsets.size(), 0);
  for (std::size_t c = 0; c < placement.components.size(); ++c) {
    const LoweringResult<std::vector<uint64_t>> component = component_load(owners[c], input);
    if (!component)
      return std::unexpected(component.error());
    const std::size_t base = tile_offsets::best_base(loads, *component);
    for (std::size_t t = 0; t < tiles; ++t)
      loads[(t + base) % tiles] = saturating_add(loads[(t + base) % tiles], (*component)[t]);
    // Both summands are below the tile count, so the sum fits and the result is below it.
    for (const std::size_t group : placement.components[c])
      offsets[group] = static_cast<uint16_t>((placement.offsets[group] + base) % tiles);
  }
  return offsets;
}

}  // namespace

LoweringResult<void> assign_storage_group_tile_offsets(
    MidGraph& graph, uint16_t tile_count, const tile_offsets::ScheduleTieTable* shared) {
  if (tile_count == 0)
    return std::unexpected(LoweringError::EmptyTileGroup{});
  const GroupIndex group_index = index_storage_groups(graph.values);
  const std::optional<stage::StageShards> shards = stage::resolve_stage_shards(graph.values);
  if (!shards)
    return std::unexpected(LoweringError::InvalidSchedule{});

  GroupEdges edges(group_index.size());
  if (auto tied = tile_offsets::constraints(graph.operations, graph.values, *shards, tile_count,
                                            group_index, edges, shared);
      !tied)
    return tied;
  const LoweringResult<RelativePlacement> placement = propagate_offsets(edges, tile_count);
  if (!placement)
    return std::unexpected(placement.error());

  std::vector<std::size_t> value_groups;
  value_groups.reserve(graph.values.size());
  for (const MidValue& value : graph.values)
    value_groups.push_back(group_index.at(value.storage_group));
  // Every value's layout resolved above, so the balancer reuses those shards instead of
  // resolving the storage owners again.
  const BalanceInput input{graph.values, *shards, value_groups, placement->offsets, tile_count};
  const LoweringResult<std::vector<uint16_t>> offsets = balance_components(*placement, input);
  if (!offsets)
    return std::unexpected(offsets.error());

  // Every view of every schedule bound while the ties were made, whatever the offsets, so the
  // schedules are well placed exactly when the offsets keep every tie: each kernel input then
  // lies on its output's physical tile. Checking the distinct ties checks every call without
  // walking the schedules again.
  if (!tile_offsets::ties_hold(edges, *offsets, tile_count))
    return std::unexpected(LoweringError::InvalidSchedule{});
  for (std::size_t index = 0; index < graph.values.size(); ++index)
    graph.values[index].tile_offset = (*offsets)[value_groups[index]];
  return {};
}

}  // namespace vyx::codegen::mid
