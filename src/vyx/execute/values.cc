/*
 * Indexes a compute graph and its plan, then follows aliases from a value back to the canonical
 * value that holds its elements. The constructor fills the maps, descending into repeat bodies,
 * and then bounds the length of a walk; later queries only read them. resolve_once takes a single
 * hop, and three walks loop over it: name remaps one point, naming gives up at a head split, and
 * numbering records the splits so that elements can be translated back later. The maps hold
 * pointers into the graph and the plan, so neither may change while the catalog is in use.
 */
#include "vyx/execute/values.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"

namespace vyx::execute {

using namespace vyx::codegen;

std::optional<uint32_t> row_major_index(std::span<const uint32_t> dims,
                                        std::span<const uint32_t> coordinates) {
  // In dims {4, 8}, {1, 2} gives 1 · 8 + 2 = 10, while {4, 0} lies outside and gives none.
  const auto index = codegen::encode_row_major(dims, coordinates);
  if (!index)
    return std::nullopt;
  return checked_narrow_u32(*index);
}

std::vector<uint32_t> row_major_coordinates(std::span<const uint32_t> dims, uint32_t index) {
  // Sized before the call because the decoder writes in place; index 10 in dims {4, 8} becomes {1,
  // 2}.
  std::vector<uint32_t> coordinates(dims.size());
  // A dimension of 0 holds no element: every coordinate stays 0.
  if (!codegen::decode_row_major(dims, index, coordinates))
    std::ranges::fill(coordinates, 0u);
  return coordinates;
}

ValueCatalog::ValueCatalog(const ComputeGraph& graph, const mid::MidGraph& plan)
    : graph_(&graph), plan_(&plan) {
  // These are the graph's own shapes; add_operations adds those of each repeat body.
  for (const auto& [value, shape] : graph.value_shapes())
    shapes_.insert_or_assign(value.index(), shape);
  add_operations(graph.operations());
  add_plan(plan.operations);
  // A walk visits each aliased value at most once per iteration it is read in: the caller's
  // iteration or one of a loop's. Repeats do not nest, so the longest loop bounds them all.
  uint64_t iterations = 1;
  // Needs the aliases from add_operations. Head splits have no count and leave the factor alone.
  for (const auto& [value, alias] : aliases_) {
    if (const auto* repeat = alias.operation->kind.get_if<OperationKind::Repeat>())
      iterations = std::max<uint64_t>(iterations, uint64_t{repeat->repeat.count} + 1);
  }
  // A value passed unchanged through a loop of 16 has two aliases, its argument and its result, so
  // the bound is 2 · 17 = 34, above the 17 hops the walk takes.
  max_hops_ = aliases_.size() * iterations;
}

void ValueCatalog::add_operations(std::span<const Operation> operations) {
  for (const Operation& op : operations) {
    operations_.insert_or_assign(op.id.index(), &op);
    for (const ValueId result : op.results)
      producers_.insert_or_assign(result.index(), &op);
    // The alias is keyed by the split's result, so a walk goes from the heads back to the
    // operation's input.
    if (op.kind.is<OperationKind::SplitHeads>() && !op.results.empty())
      aliases_.insert_or_assign(op.results[0].index(), Alias{Alias::Kind::SplitHeads, 0, &op});
    const auto* repeat = op.kind.get_if<OperationKind::Repeat>();
    if (repeat == nullptr)
      continue;
    const Region& body = repeat->repeat.body;
    for (const auto& [value, shape] : body.value_shapes)
      shapes_.insert_or_assign(value.index(), shape);
    const std::size_t carried = repeat->repeat.carried_inputs;
    const std::size_t invariant = repeat->repeat.invariant_inputs;
    // Body arguments come in the order carried, invariant, iterated. The first two keep i, which
    // also indexes the operation's inputs; iterated ones restart at 0 to index iterated_inputs.
    // With one carried and one invariant input, argument 2 is iterated input 0.
    for (std::size_t i = 0; i < body.arguments.size(); ++i) {
      Alias alias{Alias::Kind::Carried, i, &op};
      if (i >= carried + invariant)
        alias = Alias{Alias::Kind::Iterated, i - carried - invariant, &op};
      else if (i >= carried)
        alias = Alias{Alias::Kind::Invariant, i, &op};
      aliases_.insert_or_assign(body.arguments[i].index(), alias);
    }
    // Result i pairs with the body's yield i. The repeat itself stays recorded as the producer, so
    // producer lookups on a result find the repeat and not the operation behind the yield.
    for (std::size_t i = 0; i < op.results.size(); ++i)
      aliases_.insert_or_assign(op.results[i].index(), Alias{Alias::Kind::Result, i, &op});
    // Registers the body's values too, so a walk that enters the loop through a yield can go on
    // inside it.
    add_operations(body.operations);
  }
}

// Planned values have their own ids, hence a map apart from producers_. Repeat bodies are entered
// recursively, as for the graph.
void ValueCatalog::add_plan(std::span<const mid::MidOperation> operations) {
  for (const mid::MidOperation& op : operations) {
    for (const mid::MidValueId result : op.results)
      planned_producers_.insert_or_assign(result.index(), &op);
    if (const auto* repeat = op.kind.get_if<mid::MidOperationKind::Repeat>())
      add_plan(repeat->repeat.body.operations);
  }
}

// The pointer refers into shapes_, which does not change after construction, so it holds as long
// as the catalog lives.
const TensorShape* ValueCatalog::shape(uint32_t value) const {
  const auto it = shapes_.find(value);
  return it == shapes_.end() ? nullptr : &it->second;
}

// Takes one hop towards the canonical value. None also covers a head split asked without three
// coordinates and an iteration past the end of its sequence; the walks stop on none.
std::optional<std::pair<ValueAt, std::vector<uint32_t>>> ValueCatalog::resolve_once(
    uint32_t value, uint16_t iteration, std::span<const uint32_t> coordinates) const {
  const auto it = aliases_.find(value);
  if (it == aliases_.end())
    return std::nullopt;
  const Alias& alias = it->second;
  // Repeat aliases pass coordinates through unchanged; only a head split rewrites them.
  std::vector<uint32_t> same(coordinates.begin(), coordinates.end());
  if (alias.kind == Alias::Kind::SplitHeads) {
    const auto split = head_split(value);
    if (!split || coordinates.size() != 3)
      return std::nullopt;
    const auto [heads, dimension] = *split;
    // With 12 heads of 64 channels, {13, 5, 10} is batch 13 / 12 = 1, row 5, channel 13 % 12 · 64
    // + 10 = 74.
    std::vector<uint32_t> input{coordinates[0] / heads, coordinates[1],
                                (coordinates[0] % heads) * dimension + coordinates[2]};
    // A split reads its input in the iteration it runs in, so the iteration is kept.
    return std::pair{ValueAt{alias.operation->inputs[0].index(), iteration}, std::move(input)};
  }
  const auto& repeat = alias.operation->kind.get_if<OperationKind::Repeat>()->repeat;
  switch (alias.kind) {
    case Alias::Kind::Carried:
      // The first iteration reads the repeat's input, a value from outside the loop, hence
      // iteration 0. Iteration 2 reads what iteration 1 yielded.
      if (iteration == 0)
        return std::pair{ValueAt{alias.operation->inputs[alias.index].index(), 0}, same};
      return std::pair{
          ValueAt{repeat.body.yields[alias.index].index(), static_cast<uint16_t>(iteration - 1)},
          same};
    case Alias::Kind::Invariant:
      return std::pair{ValueAt{alias.operation->inputs[alias.index].index(), 0}, same};
    case Alias::Kind::Iterated: {
      // The alias picks the sequence and the iteration picks the value in it.
      const ValueSequenceId sequence = repeat.iterated_inputs[alias.index];
      const auto& values = graph_->sequences()[sequence.index()].values;
      if (iteration >= values.size())
        return std::nullopt;
      return std::pair{ValueAt{values[iteration].index(), 0}, same};
    }
    // The iteration asked for plays no part: a repeat of 3 always leads to the yield of iteration
    // 2.
    case Alias::Kind::Result:
      return std::pair{
          ValueAt{repeat.body.yields[alias.index].index(), static_cast<uint16_t>(repeat.count - 1)},
          same};
    case Alias::Kind::SplitHeads:
      break;
  }
  return std::nullopt;
}

std::optional<ElementName> ValueCatalog::name(uint32_t value, uint16_t iteration,
                                              std::span<const uint32_t> coordinates) const {
  // Most values are their own canonical name.
  if (!aliases_.contains(value)) {
    const TensorShape* dims = shape(value);
    const auto index = dims != nullptr ? row_major_index(dims->dims(), coordinates) : std::nullopt;
    if (!index)
      return std::nullopt;
    return ElementName{ValueAt{value, iteration}, *index};
  }
  ValueAt at{value, iteration};
  std::vector<uint32_t> current(coordinates.begin(), coordinates.end());
  // A value passed through a loop of n iterations unchanged takes n + 1 hops.
  for (uint64_t hops = 0;; ++hops) {
    auto next = resolve_once(at.value, at.iteration, current);
    if (!next)
      break;
    // Checked after the hop is found, so a walk of exactly max_hops_ hops still succeeds; one that
    // has yet another hop to take is in a cycle.
    if (hops == max_hops_)
      return std::nullopt;
    at = next->first;
    current = std::move(next->second);
  }
  const TensorShape* dims = shape(at.value);
  if (dims == nullptr)
    return std::nullopt;
  // Bounds are checked here, against the canonical shape, after the point has been remapped.
  const auto index = row_major_index(dims->dims(), current);
  if (!index)
    return std::nullopt;
  return ElementName{at, *index};
}

std::optional<ValueCatalog::Naming> ValueCatalog::naming(uint32_t value, uint16_t iteration) const {
  ValueAt at{value, iteration};
  // The walk of `name`, which never looks at the coordinates but to remap them at a head split.
  for (uint64_t hops = 0;; ++hops) {
    const auto it = aliases_.find(at.value);
    if (it == aliases_.end())
      break;
    // Must come before resolve_once: with no coordinates a split resolves to none, and the walk
    // would take the split itself for the canonical value.
    if (it->second.kind == Alias::Kind::SplitHeads)
      return std::nullopt;
    // Empty coordinates are enough, since the remaining aliases only copy them.
    const auto next = resolve_once(at.value, at.iteration, {});
    if (!next)
      break;
    if (hops == max_hops_)
      return std::nullopt;
    at = next->first;
  }
  return Naming{at, shape(at.value)};
}

// Both shapes are borrowed; `numbering` passes pointers into the catalog's map, so a Numbering
// must not outlive its catalog.
ValueCatalog::Numbering::Numbering(ValueAt canonical, const TensorShape* canonical_shape,
                                   const TensorShape* own_shape,
                                   std::vector<std::pair<uint32_t, uint32_t>> splits)
    : canonical_(canonical),
      canonical_shape_(canonical_shape),
      own_shape_(own_shape),
      splits_(std::move(splits)) {}

std::optional<uint32_t> ValueCatalog::Numbering::through_splits(uint32_t element) const {
  // Head splits read and make [batch, rows, channels] values (`numbering` checks the ranks).
  const TensorShape& from = *canonical_shape_;
  // Also keeps the divisions below from a zero extent, as a shape with one has no elements.
  if (element >= from.elements())
    return std::nullopt;
  // Computed in 64 bits, since rows times channels can exceed 32.
  const uint64_t plane = uint64_t{from[1]} * from[2];
  // In canonical shape {1, 4, 8}, element 23 is point {0, 2, 7}. A split into 2 heads of 4 turns
  // it into {1, 2, 3}, which is 1 · 16 + 2 · 4 + 3 = 27 in the split's shape {2, 4, 4}.
  std::array<uint32_t, 3> point{static_cast<uint32_t>(element / plane), element / from[2] % from[1],
                                element % from[2]};
  // Back through the splits, the canonical value's own last: the input's (batch, row, channel)
  // is the split's (batch · heads + channel / dimension, row, channel % dimension).
  for (auto split = splits_.rbegin(); split != splits_.rend(); ++split) {
    const auto [heads, dimension] = *split;
    point = {point[0] * heads + point[2] / dimension, point[1], point[2] % dimension};
  }
  return row_major_index(own_shape_->dims(), point);
}

std::optional<ValueCatalog::Numbering> ValueCatalog::numbering(uint32_t value,
                                                               uint16_t iteration) const {
  const TensorShape* own = shape(value);
  if (own == nullptr)
    return std::nullopt;
  ValueAt at{value, iteration};
  std::vector<std::pair<uint32_t, uint32_t>> splits;
  // The walk of `name`, noting the head splits it passes.
  for (uint64_t hops = 0;; ++hops) {
    const auto it = aliases_.find(at.value);
    if (it == aliases_.end())
      break;
    const TensorShape* dims = shape(at.value);
    if (dims == nullptr)
      return std::nullopt;
    if (it->second.kind == Alias::Kind::SplitHeads) {
      // Recorded before the hop is taken. A split found here has a result of rank 3, so the hop
      // below gets the three coordinates it needs and the list stays in step with the walk.
      const auto split = head_split(at.value);
      if (!split)
        return std::nullopt;
      splits.push_back(*split);
    }
    // Only the number of coordinates matters here; the remapped point is dropped.
    const auto next = resolve_once(at.value, at.iteration, std::vector<uint32_t>(dims->rank(), 0));
    if (!next)
      break;
    if (hops == max_hops_)
      return std::nullopt;
    at = next->first;
  }
  const TensorShape* canonical_shape = shape(at.value);
  if (canonical_shape == nullptr)
    return std::nullopt;
  // A split's input is [batch, rows, channels]: the walk back needs three coordinates.
  if (!splits.empty() && canonical_shape->rank() != 3)
    return std::nullopt;
  return Numbering(at, canonical_shape, own, std::move(splits));
}

std::optional<ValueAt> ValueCatalog::canonical(uint32_t value, uint16_t iteration) const {
  const TensorShape* dims = shape(value);
  if (dims == nullptr)
    return std::nullopt;
  // One point is enough, since the value reached depends on the value and iteration, not on the
  // coordinates. A shape with a zero extent does not contain this point and gives none.
  const std::vector<uint32_t> origin_point(dims->rank(), 0);
  const auto named = name(value, iteration, origin_point);
  if (!named)
    return std::nullopt;
  return named->value;
}

std::optional<uint32_t> ValueCatalog::origin(mid::MidValueId value) const {
  // Planned values are numbered by their position in the plan's list. An index past its end gives
  // none, as does a value without an origin.
  if (value.index() >= plan_->values.size())
    return std::nullopt;
  const auto& origin = plan_->values[value.index()].origin;
  return origin ? std::optional(origin->index()) : std::nullopt;
}

const mid::MidOperation* ValueCatalog::producer(mid::MidValueId value) const {
  const auto it = planned_producers_.find(value.index());
  return it == planned_producers_.end() ? nullptr : it->second;
}

const Operation* ValueCatalog::operation(OperationId id) const {
  const auto it = operations_.find(id.index());
  return it == operations_.end() ? nullptr : it->second;
}

// Takes the last extent of the left operand: 8 for [4, 8] · [8, 8]. Aliases are not followed, so a
// repeat's result gives none even where its yield is a product.
std::optional<uint32_t> ValueCatalog::inner_extent(uint32_t product) const {
  const auto it = producers_.find(product);
  if (it == producers_.end() || !it->second->kind.is<OperationKind::Gemm>())
    return std::nullopt;
  const TensorShape* left = shape(it->second->inputs[0].index());
  if (left == nullptr || left->rank() == 0)
    return std::nullopt;
  return (*left)[left->rank() - 1];
}

std::optional<std::pair<uint32_t, uint32_t>> ValueCatalog::head_split(uint32_t value) const {
  const auto it = producers_.find(value);
  if (it == producers_.end())
    return std::nullopt;
  const auto* split = it->second->kind.get_if<OperationKind::SplitHeads>();
  const TensorShape* result = shape(value);
  if (split == nullptr || result == nullptr || result->rank() != 3)
    return std::nullopt;
  // The dimension is read from the result's shape: {1, 4, 8} split into 2 heads is {2, 4, 4},
  // giving (2, 4).
  return std::pair{split->options.heads, (*result)[2]};
}

}  // namespace vyx::execute
