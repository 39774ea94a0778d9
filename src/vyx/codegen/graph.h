#pragma once

// The compute graph: the input program of the code generator. A caller builds it call by call;
// every building call checks all its arguments before it changes anything, so a failed call
// leaves the graph as it was and draws no id (a repeat whose body has started is the one
// exception: the ids its arguments and body drew stay drawn).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/id.h"
#include "vyx/support/inline_vector.h"
#include "vyx/support/result.h"
#include "vyx/support/variant.h"

namespace vyx::codegen {

// One tensor value: a graph input, an operation result or a repeat argument.
using ValueId = Id<"ValueId">;
// One operation, top-level or inside a repeat body.
using OperationId = Id<"OperationId">;
// One value sequence.
using ValueSequenceId = Id<"ValueSequenceId">;

// ---------------------------------------------------------------------------------------------
// Element counts

// Counts the elements of a box (a tensor shape, a shard) one extent at a time; every element
// count with an empty side goes through here. A box with an empty side holds nothing, so the
// count is 0 as soon as one extent is 0, however far the others alone would pass 64 bits;
// otherwise it is the product, or none once that passes 64 bits.
class ElementCount {
 public:
  void multiply(uint64_t extent) {
    if (extent == 0) {
      empty_ = true;
    } else if (!overflow_position_) {
      if (const auto product = checked_mul_u64(product_, extent))
        product_ = *product;
      else
        overflow_position_ = factors_;
    }
    ++factors_;
  }

  [[nodiscard]] std::optional<uint64_t> value() const {
    if (empty_)
      return 0;
    if (overflow_position_)
      return std::nullopt;
    return product_;
  }

  // When the count is none: the position, in multiplication order, of the extent that took the
  // product past 64 bits.
  [[nodiscard]] std::optional<std::size_t> overflow_position() const {
    return empty_ ? std::nullopt : overflow_position_;
  }

 private:
  uint64_t product_ = 1;
  std::size_t factors_ = 0;
  std::optional<std::size_t> overflow_position_;
  bool empty_ = false;
};

// ---------------------------------------------------------------------------------------------
// Shapes

// A list of dimensions, outermost first. Rank 0 and zero extents are accepted here; graph inputs
// refuse ranks below two and empty axes.
class TensorShape {
 public:
  // Shapes of up to this rank hold their dimensions in place: planning copies a tensor type,
  // shape included, for every candidate it prices, and an allocation per copy cost more than
  // the pricing.
  static constexpr std::size_t kInlineRank = 4;

  TensorShape() = default;
  TensorShape(std::initializer_list<uint32_t> dims) : dims_(dims) {}
  explicit TensorShape(std::span<const uint32_t> dims) : dims_(dims.begin(), dims.end()) {}
  explicit TensorShape(const std::vector<uint32_t>& dims) : dims_(dims.begin(), dims.end()) {}

  [[nodiscard]] std::span<const uint32_t> dims() const { return dims_; }
  [[nodiscard]] std::size_t rank() const { return dims_.size(); }
  [[nodiscard]] uint32_t operator[](std::size_t axis) const { return dims_[axis]; }

  // The elements counted dimension by dimension (1 for rank 0, 0 with an empty dimension); the
  // overflow position is the dimension that takes the product past 64 bits.
  [[nodiscard]] ElementCount element_count() const;
  // The number of elements, for a shape known to count within 64 bits; a product beyond 64 bits
  // is a broken invariant.
  [[nodiscard]] uint64_t elements() const;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
  // Lexicographic over the dimensions; a proper prefix orders first.
  friend auto operator<=>(const TensorShape&, const TensorShape&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorShape& shape) {
    // Hashed as a standard list of the same dimensions would be.
    return H::combine(H::combine_contiguous(std::move(h), shape.dims_.data(), shape.dims_.size()),
                      shape.dims_.size());
  }

 private:
  InlineVector<uint32_t, kInlineRank> dims_;
};

inline void debug_write(DebugOut& out, const TensorShape& shape) {
  DebugRecord(out, "TensorShape").field("dims", shape.dims());
}

// ---------------------------------------------------------------------------------------------
// Operation options

// A matrix product's operand orientation: a transposed left operand stores its last two axes as
// [inner, rows], a transposed right operand as [columns, inner].
struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  friend bool operator==(const GemmOptions&, const GemmOptions&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmOptions& value) {
    return H::combine(std::move(h), value.transpose_left, value.transpose_right);
  }
};

// Numpy broadcasting: axes align from the innermost outward, a missing leading axis counts as
// extent 1, and an extent of 1 stretches to the other operand's extent.
enum class BroadcastMode : uint8_t { Numpy };

struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;
  friend bool operator==(const AddOptions&, const AddOptions&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AddOptions& value) {
    return H::combine(std::move(h), value.broadcasting);
  }
};

struct SplitHeadsOptions {
  uint32_t heads = 0;
  friend bool operator==(const SplitHeadsOptions&, const SplitHeadsOptions&) = default;
};

namespace attention_scale {
// Later stages scale by the inverse square root of the query width.
struct InverseSqrtQueryWidth {
  friend bool operator==(const InverseSqrtQueryWidth&, const InverseSqrtQueryWidth&) = default;
  template <class H>
  friend H AbslHashValue(H h, const InverseSqrtQueryWidth&) {
    return h;
  }
};
// An explicit scale, kept as the bit pattern of a 32-bit float so that equality is exact (equal
// NaN patterns are equal, 0.0 and -0.0 differ).
struct ValueBits {
  uint32_t bits = 0;
  friend bool operator==(const ValueBits&, const ValueBits&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ValueBits& value) {
    return H::combine(std::move(h), value.bits);
  }
};
}  // namespace attention_scale

struct AttentionScale
    : Variant<attention_scale::InverseSqrtQueryWidth, attention_scale::ValueBits> {
  using InverseSqrtQueryWidth = attention_scale::InverseSqrtQueryWidth;
  using ValueBits = attention_scale::ValueBits;
  using Variant::Variant;
  AttentionScale() = default;

  // An explicit scale of any float; it is checked when the attention operation is added.
  [[nodiscard]] static AttentionScale value(float scale);
  // The explicit scale, or none for InverseSqrtQueryWidth.
  [[nodiscard]] std::optional<float> as_value() const;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AttentionOptions& value) {
    return H::combine(std::move(h), value.causal, value.scale);
  }
};

// ---------------------------------------------------------------------------------------------
// Operations, regions and the graph's records

struct Operation;

// The body of a repeat: fresh argument values (carried, invariant, then iterated), the body's
// operations in creation order, one yield per carried value, and the shape of every argument
// and body result.
struct Region {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  std::map<ValueId, TensorShape> value_shapes;
  friend bool operator==(const Region&, const Region&);
};

// A counted loop. The operation's inputs are the carried values followed by the invariant
// values; the iterated sequences are not inputs, each gives the body one argument per iteration.
struct Repeat {
  uint32_t count = 0;
  uint64_t carried_inputs = 0;
  uint64_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;
  Region body;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

namespace operation_kind {
struct Gemm {
  GemmOptions options;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
struct Add {
  AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};
struct SplitHeads {
  SplitHeadsOptions options;
  friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
};
struct FlashAttention {
  AttentionOptions options;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
struct Repeat {
  codegen::Repeat repeat;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
}  // namespace operation_kind

// What an operation computes, with its options.
struct OperationKind
    : Variant<operation_kind::Gemm, operation_kind::Gelu, operation_kind::Add,
              operation_kind::SplitHeads, operation_kind::FlashAttention, operation_kind::Repeat> {
  using Gemm = operation_kind::Gemm;
  using Gelu = operation_kind::Gelu;
  using Add = operation_kind::Add;
  using SplitHeads = operation_kind::SplitHeads;
  using FlashAttention = operation_kind::FlashAttention;
  using Repeat = operation_kind::Repeat;
  using Variant::Variant;
  OperationKind() = default;
};

struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;
  friend bool operator==(const Operation&, const Operation&) = default;
};

inline bool operator==(const Region& a, const Region& b) {
  return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
         a.value_shapes == b.value_shapes;
}

enum class GraphInputKind : uint8_t { Host = 0, Parameter = 1 };

struct GraphInput {
  std::string name;
  GraphInputKind kind = GraphInputKind::Host;
  ValueId value;
  TensorShape shape;
  friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

// A named list of top-level values of one shape (typically one weight per repeat iteration).
struct ValueSequence {
  ValueSequenceId id;
  std::string name;
  std::vector<ValueId> values;
  friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

// ---------------------------------------------------------------------------------------------
// Errors

namespace graph_error {
struct EmptyName {
  friend bool operator==(const EmptyName&, const EmptyName&) = default;
};
struct UnknownValue {
  ValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
struct UnknownSequence {
  ValueSequenceId sequence;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
struct EmptyRepeat {
  friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
};
struct ShortSequence {
  ValueSequenceId sequence;
  uint64_t available = 0;
  uint32_t required = 0;
  friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
};
struct YieldArity {
  uint64_t expected = 0;
  uint64_t actual = 0;
  friend bool operator==(const YieldArity&, const YieldArity&) = default;
};
struct InvalidShape {
  std::string message;
  friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
};
struct SequenceShape {
  uint64_t entry = 0;
  friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
};
struct YieldShape {
  uint64_t index = 0;
  friend bool operator==(const YieldShape&, const YieldShape&) = default;
};
// The graph itself was built on while a repeat body was being built: the body builds through
// its RegionBuilder only.
struct BuiltInRepeatBody {
  friend bool operator==(const BuiltInRepeatBody&, const BuiltInRepeatBody&) = default;
};
}  // namespace graph_error

// The error of every building call. It has no display text; callers match on the variant.
struct GraphError
    : ErrorVariant<graph_error::EmptyName, graph_error::UnknownValue, graph_error::UnknownSequence,
                   graph_error::EmptyRepeat, graph_error::ShortSequence, graph_error::YieldArity,
                   graph_error::InvalidShape, graph_error::SequenceShape, graph_error::YieldShape,
                   graph_error::BuiltInRepeatBody> {
  using EmptyName = graph_error::EmptyName;
  using UnknownValue = graph_error::UnknownValue;
  using UnknownSequence = graph_error::UnknownSequence;
  using EmptyRepeat = graph_error::EmptyRepeat;
  using ShortSequence = graph_error::ShortSequence;
  using YieldArity = graph_error::YieldArity;
  using InvalidShape = graph_error::InvalidShape;
  using SequenceShape = graph_error::SequenceShape;
  using YieldShape = graph_error::YieldShape;
  using BuiltInRepeatBody = graph_error::BuiltInRepeatBody;
  using ErrorVariant::ErrorVariant;
};

// ---------------------------------------------------------------------------------------------
// Shape rules

// The numpy broadcast of two dimension lists, or InvalidShape naming the first (outermost)
// incompatible pair.
[[nodiscard]] Result<std::vector<uint32_t>, GraphError> broadcast(std::span<const uint32_t> left,
                                                                  std::span<const uint32_t> right);

// InvalidShape naming `what` when the shape holds more elements than 64 bits count: such a
// tensor could never be sized, so it is refused where it enters the graph.
[[nodiscard]] Result<void, GraphError> countable_elements(std::string_view what,
                                                          const TensorShape& shape);

// The result shape of a one-result operation of `kind` on the operands `inputs`, whose shapes
// are looked up in `shapes` (the scope's shape map); InvalidShape when it holds more elements
// than 64 bits count.
[[nodiscard]] Result<TensorShape, GraphError> infer_shape(
    const OperationKind& kind, std::span<const ValueId> inputs,
    const std::map<ValueId, TensorShape>& shapes);

// ---------------------------------------------------------------------------------------------
// Repeat bodies

// A repeat body's argument ids split by role, each in call order.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariants;
  std::vector<ValueId> iterated;
};

// Builds the body of one repeat. It lives only while ComputeGraph::repeat runs and draws its
// ids from the graph's own counters, so ids stay unique in the whole graph. Outer values are not
// in its scope: they reach the body only as arguments.
class RegionBuilder {
 public:
  // The argument ids and shapes are paired in order; the counters are the graph's and must
  // outlive the builder.
  RegionBuilder(std::vector<ValueId> arguments, std::vector<TensorShape> argument_shapes,
                uint32_t& next_operation, uint32_t& next_value);
  RegionBuilder(const RegionBuilder&) = delete;
  RegionBuilder& operator=(const RegionBuilder&) = delete;

  Result<ValueId, GraphError> gemm(ValueId left, ValueId right);
  Result<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right, GemmOptions options);
  Result<ValueId, GraphError> add(ValueId left, ValueId right);

  // The finished region; UnknownValue when a yield is not a value of the body.
  Result<Region, GraphError> finish(std::vector<ValueId> yields) &&;

 private:
  friend class ComputeGraph;

  Result<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;

  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  uint32_t& next_operation_;
  uint32_t& next_value_;
};

// ---------------------------------------------------------------------------------------------
// The graph

class ComputeGraph {
 public:
  using RepeatResult = Result<std::vector<ValueId>, GraphError>;

  // The repeat body the caller supplies: it adds body operations through the builder and
  // returns the yields, one per carried value, or an error that `repeat` returns unchanged.
  class RepeatBody {
   public:
    template <class F>
    requires std::is_object_v<F> &&
        std::is_invocable_r_v<RepeatResult, F&, RegionBuilder&, const RepeatArguments&>
        RepeatBody(F& body)  // NOLINT: implicit, so that callers pass a lambda directly
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(body)))),
          call_([](void* object, RegionBuilder& builder, const RepeatArguments& arguments) {
            return RepeatResult((*static_cast<F*>(object))(builder, arguments));
          }) {}

    RepeatResult operator()(RegionBuilder& builder, const RepeatArguments& arguments) const {
      return call_(object_, builder, arguments);
    }

   private:
    void* object_;
    RepeatResult (*call_)(void*, RegionBuilder&, const RepeatArguments&);
  };

  // An empty graph with all counters at 0.
  ComputeGraph() = default;

  [[nodiscard]] const std::vector<GraphInput>& inputs() const { return inputs_; }
  [[nodiscard]] const std::vector<ValueSequence>& sequences() const { return sequences_; }
  // The top-level operations in creation order; repeat bodies hold their own.
  [[nodiscard]] const std::vector<Operation>& operations() const { return operations_; }
  [[nodiscard]] const std::vector<ValueId>& outputs() const { return outputs_; }
  // The shape of every top-level value.
  [[nodiscard]] const std::map<ValueId, TensorShape>& value_shapes() const { return shapes_; }
  // The shape of a top-level value; none for a value that exists only inside a repeat body or
  // not at all.
  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;

  // Every building call below returns BuiltInRepeatBody while a repeat body is being built,
  // and changes nothing.

  // A graph input of the given shape: EmptyName for an empty name, InvalidShape for a shape
  // of rank below two (every value of a graph is a matrix or a batch of matrices), with an empty
  // axis (no tensor of the graph is ever empty) or with more elements than 64 bits count.
  Result<ValueId, GraphError> host_input(std::string_view name,
                                         std::span<const uint32_t> dimensions);
  Result<ValueId, GraphError> host_input(std::string_view name,
                                         std::initializer_list<uint32_t> dimensions);
  Result<ValueId, GraphError> parameter(std::string_view name,
                                        std::span<const uint32_t> dimensions);
  Result<ValueId, GraphError> parameter(std::string_view name,
                                        std::initializer_list<uint32_t> dimensions);

  // Replaces the outputs; on UnknownValue the previous outputs stay.
  Result<void, GraphError> set_outputs(std::vector<ValueId> outputs);

  Result<ValueId, GraphError> gemm(ValueId left, ValueId right);
  Result<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right, GemmOptions options);
  Result<ValueId, GraphError> gelu(ValueId input);
  Result<ValueId, GraphError> add(ValueId left, ValueId right);
  Result<ValueId, GraphError> split_heads(ValueId input, uint32_t heads);
  Result<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  Result<ValueId, GraphError> flash_attention_with_options(ValueId query, ValueId key,
                                                           ValueId value, AttentionOptions options);

  Result<ValueSequenceId, GraphError> value_sequence(std::string_view name,
                                                     std::vector<ValueId> values);

  // Appends a counted loop and returns its results, one per carried value. The body is called
  // exactly once, after the repeat's own arguments have been checked; the graph must not be
  // built on while it runs.
  RepeatResult repeat(uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
                      std::vector<ValueSequenceId> iterated, RepeatBody body);
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RepeatBody> &&
           std::is_invocable_r_v<RepeatResult, F&, RegionBuilder&, const RepeatArguments&>)
      RepeatResult
      repeat(uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
             std::vector<ValueSequenceId> iterated, F&& body) {
    auto call = [&body](RegionBuilder& builder, const RepeatArguments& arguments) {
      return RepeatResult(body(builder, arguments));
    };
    return repeat(count, std::move(carried), std::move(invariants), std::move(iterated),
                  RepeatBody(call));
  }

  friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;

 private:
  Result<ValueId, GraphError> input(std::string_view name, GraphInputKind kind, TensorShape shape);
  Result<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  RepeatResult operation(OperationKind kind, std::vector<ValueId> inputs,
                         std::vector<TensorShape> result_shapes);
  // BuiltInRepeatBody while a repeat body is being built.
  [[nodiscard]] Result<void, GraphError> check_not_in_repeat_body() const;

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  uint32_t next_operation_ = 0;
  uint32_t next_value_ = 0;
  uint32_t next_sequence_ = 0;
  bool building_repeat_body_ = false;
};

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const GemmOptions& options);
void debug_write(DebugOut& out, BroadcastMode mode);
void debug_write(DebugOut& out, const AddOptions& options);
void debug_write(DebugOut& out, const SplitHeadsOptions& options);
void debug_write(DebugOut& out, const AttentionScale& scale);
void debug_write(DebugOut& out, const AttentionOptions& options);
void debug_write(DebugOut& out, const Region& region);
void debug_write(DebugOut& out, const Repeat& repeat);
void debug_write(DebugOut& out, const OperationKind& kind);
void debug_write(DebugOut& out, const Operation& operation);
void debug_write(DebugOut& out, GraphInputKind kind);
void debug_write(DebugOut& out, const GraphInput& input);
void debug_write(DebugOut& out, const ValueSequence& sequence);
void debug_write(DebugOut& out, const RepeatArguments& arguments);
void debug_write(DebugOut& out, const GraphError& error);

}  // namespace vyx::codegen
