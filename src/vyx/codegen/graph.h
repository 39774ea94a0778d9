#pragma once

// The compute graph: the input program of the code generator.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "vyx/support/debug_text.h"

namespace vyx::codegen {

// One tensor value: a graph input, an operation result or a repeat argument.
struct ValueId {
  uint32_t value = 0;
  [[nodiscard]] std::size_t index() const { return value; }
  friend auto operator<=>(const ValueId&, const ValueId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ValueId& id) {
    return H::combine(std::move(h), id.value);
  }
};

// One operation, top-level or inside a repeat body.
struct OperationId {
  uint32_t value = 0;
  [[nodiscard]] std::size_t index() const { return value; }
  friend auto operator<=>(const OperationId&, const OperationId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OperationId& id) {
    return H::combine(std::move(h), id.value);
  }
};

// One value sequence; compared for equality only.
struct ValueSequenceId {
  uint32_t value = 0;
  [[nodiscard]] std::size_t index() const { return value; }
  friend bool operator==(const ValueSequenceId&, const ValueSequenceId&) = default;
};

inline void debug_write(DebugOut& out, const ValueId& id) {
  DebugTuple(out, "ValueId").item(id.value);
}
inline void debug_write(DebugOut& out, const OperationId& id) {
  DebugTuple(out, "OperationId").item(id.value);
}
inline void debug_write(DebugOut& out, const ValueSequenceId& id) {
  DebugTuple(out, "ValueSequenceId").item(id.value);
}

// A list of dimensions, outermost first. Rank 0 and zero extents are accepted.
class TensorShape {
 public:
  TensorShape() = default;
  TensorShape(std::initializer_list<uint32_t> dims) : dims_(dims) {}
  explicit TensorShape(std::span<const uint32_t> dims) : dims_(dims.begin(), dims.end()) {}
  explicit TensorShape(std::vector<uint32_t> dims) : dims_(std::move(dims)) {}

  [[nodiscard]] const std::vector<uint32_t>& dims() const { return dims_; }
  [[nodiscard]] std::size_t rank() const { return dims_.size(); }
  [[nodiscard]] uint32_t operator[](std::size_t axis) const { return dims_[axis]; }

  // The number of elements (1 for rank 0); a product beyond 64 bits is a broken invariant.
  [[nodiscard]] uint64_t elements() const;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
  // Lexicographic over the dimensions; a proper prefix orders first.
  friend auto operator<=>(const TensorShape&, const TensorShape&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorShape& shape) {
    return H::combine(std::move(h), shape.dims_);
  }

 private:
  std::vector<uint32_t> dims_;
};

inline void debug_write(DebugOut& out, const TensorShape& shape) {
  DebugRecord(out, "TensorShape").field("dims", shape.dims());
}

}  // namespace vyx::codegen
