#pragma once

// The executor's names for the elements of a compilation: every planned value stands for a
// graph value, and every element goes by one canonical name however it is reached. A head split
// names its input's elements, a repeat's argument names what enters the iteration (the carried
// value before the first one, the previous iteration's yield after it, the invariant input or
// the iteration's element of a sequence), and a repeat's result names its last iteration's
// yield. Tags carry canonical names, so a kernel that reads a repeat argument expects exactly
// the bytes the previous iteration yielded.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"

namespace vyx::execute {

// A value as seen from one repeat iteration (0 outside repeats).
struct ValueAt {
  uint32_t value = 0;
  uint16_t iteration = 0;
  friend bool operator==(const ValueAt&, const ValueAt&) = default;
};

// One element's canonical name.
struct ElementName {
  ValueAt value;
  uint32_t element = 0;
  friend bool operator==(const ElementName&, const ElementName&) = default;
};

// Row-major index of `coordinates` in `dims`; none when a coordinate is outside.
[[nodiscard]] std::optional<uint32_t> row_major_index(std::span<const uint32_t> dims,
                                                      std::span<const uint32_t> coordinates);
// The coordinates of row-major index `index` in `dims`.
[[nodiscard]] std::vector<uint32_t> row_major_coordinates(std::span<const uint32_t> dims,
                                                          uint32_t index);

class ValueCatalog {
 public:
  // Borrows both; they must outlive the catalog.
  ValueCatalog(const codegen::ComputeGraph& graph, const codegen::mid::MidGraph& plan);

  // The shape of a graph value, repeat bodies included; none for an unknown value.
  [[nodiscard]] const codegen::TensorShape* shape(uint32_t value) const;
  // The canonical name of the element at `coordinates` of `value` read in `iteration`.
  [[nodiscard]] std::optional<ElementName> name(uint32_t value, uint16_t iteration,
                                                std::span<const uint32_t> coordinates) const;
  // The canonical value an element of `value` read in `iteration` belongs to.
  [[nodiscard]] std::optional<ValueAt> canonical(uint32_t value, uint16_t iteration) const;

  // How `name` names every element of `value` read in `iteration` when no head split lies on
  // the way to its canonical value, so that an element keeps its coordinates: the canonical
  // value, whose row-major index of the coordinates is the element (none where the coordinates
  // lie outside `shape`; no name at all when `shape` is null). None when a head split remaps
  // the coordinates: ask `name` per element then.
  struct Naming {
    ValueAt value;
    const codegen::TensorShape* shape = nullptr;
  };
  [[nodiscard]] std::optional<Naming> naming(uint32_t value, uint16_t iteration) const;

  // How the canonical names of `value`'s elements read in `iteration` number them in `value`'s
  // own shape. Head splits on the way to the canonical value move an element's coordinates:
  // a product that reads a head split takes its rows and inner indices from the split's
  // coordinates, and a GELU of one writes the element at the split's position.
  class Numbering {
   public:
    Numbering(ValueAt canonical, const codegen::TensorShape* canonical_shape,
              const codegen::TensorShape* own_shape,
              std::vector<std::pair<uint32_t, uint32_t>> splits);

    // The canonical value the elements' tags name.
    [[nodiscard]] const ValueAt& canonical() const { return canonical_; }
    // The value's own shape.
    [[nodiscard]] const codegen::TensorShape& shape() const { return *own_shape_; }
    // The row-major index in the value's own shape of the canonical value's element `element`;
    // none when it lies outside the canonical shape.
    [[nodiscard]] std::optional<uint32_t> own(uint32_t element) const {
      return splits_.empty() ? std::optional(element) : through_splits(element);
    }
    // Whether `own` answers every element with itself: no head split lies on the way.
    [[nodiscard]] bool keeps_elements() const { return splits_.empty(); }

   private:
    [[nodiscard]] std::optional<uint32_t> through_splits(uint32_t element) const;

    ValueAt canonical_;
    const codegen::TensorShape* canonical_shape_;
    const codegen::TensorShape* own_shape_;
    // The heads and head dimension of every head split from the value down to the canonical
    // one, the value's own first: none when its elements keep their coordinates.
    std::vector<std::pair<uint32_t, uint32_t>> splits_;
  };
  // None for a value without a known shape or canonical value.
  [[nodiscard]] std::optional<Numbering> numbering(uint32_t value, uint16_t iteration) const;

  // The graph value a planned value stands for.
  [[nodiscard]] std::optional<uint32_t> origin(codegen::mid::MidValueId value) const;
  // The planned step that produces a planned value, repeat bodies included.
  [[nodiscard]] const codegen::mid::MidOperation* producer(codegen::mid::MidValueId value) const;
  // The graph operation of an id, repeat bodies included.
  [[nodiscard]] const codegen::Operation* operation(codegen::OperationId id) const;
  // The inner extent of a matrix product's result value.
  [[nodiscard]] std::optional<uint32_t> inner_extent(uint32_t product) const;
  // For a head split's result: the number of heads and the head dimension.
  [[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> head_split(uint32_t value) const;

 private:
  struct Alias {
    enum class Kind : uint8_t { Carried, Invariant, Iterated, Result, SplitHeads };
    Kind kind = Kind::Carried;
    std::size_t index = 0;
    const codegen::Operation* operation = nullptr;
  };

  void add_operations(std::span<const codegen::Operation> operations);
  void add_plan(std::span<const codegen::mid::MidOperation> operations);
  // The alias target of one element, with its coordinates in the target; none when `value` is
  // canonical.
  [[nodiscard]] std::optional<std::pair<ValueAt, std::vector<uint32_t>>> resolve_once(
      uint32_t value, uint16_t iteration, std::span<const uint32_t> coordinates) const;

  const codegen::ComputeGraph* graph_;
  const codegen::mid::MidGraph* plan_;
  std::map<uint32_t, codegen::TensorShape> shapes_;
  std::map<uint32_t, Alias> aliases_;
  std::map<uint32_t, const codegen::Operation*> operations_;
  std::map<uint32_t, const codegen::Operation*> producers_;
  std::map<uint32_t, const codegen::mid::MidOperation*> planned_producers_;
  // The most hops a walk along `aliases_` can take without a cycle; a walk that would take
  // more names nothing.
  uint64_t max_hops_ = 0;
};

}  // namespace vyx::execute
