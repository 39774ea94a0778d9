/*
 * Builds a graph of tensor operations and checks each step as it is added. A value is an id drawn
 * from a counter, entered in its scope's value set and shape map together, so a known id has a
 * shape. Operations pass an input check, then shape inference, then one shared append that draws
 * the ids. A repeat lends the graph's counters to a region builder while the caller's callback
 * fills the body, and the graph refuses changes of its own until the callback returns. Caller
 * mistakes come back as GraphError values, while broken internal conditions are asserted. The last
 * part writes these types as debug text.
 */
#include "vyx/codegen/graph.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyx/support/assert.h"

namespace vyx::codegen {

namespace {

using ValueIds = std::vector<ValueId>;

// Draws the next number of an id counter. Ids never wrap: the largest number ever handed out
// is 4294967294.
uint32_t draw(uint32_t& counter, std::string_view kind) {
  // Tested before the increment: a counter at 4294967294 hands that number out and moves to
  // 4294967295, and the next call stops here. Without the test the counter would wrap to 0 and
  // hand out ids already in use.
  VYX_ASSERT(counter != std::numeric_limits<uint32_t>::max(),
             fmt::format("{} id counter exhausted", kind));
  return counter++;
}

// Returns an owned copy, so the graph does not depend on the caller's buffer. Only the length is
// tested, so a name made of spaces passes.
Result<std::string, GraphError> nonempty(std::string_view name) {
  if (name.empty())
    return std::unexpected(GraphError(GraphError::EmptyName{}));
  return std::string(name);
}

// InvalidShape naming the input and the first empty axis of its shape. An empty tensor is
// refused where it enters the graph rather than carried through to compile to no work: every
// other value's shape derives from the inputs', so none is ever empty, and no later stage needs
// a rule for tensors without elements.
Result<void, GraphError> without_empty_axis(std::string_view name, const TensorShape& shape) {
  const std::span<const uint32_t> dims = shape.dims();
  // Finds the first zero only: shape [4, 0, 0] is reported for axis 1.
  const auto empty = std::ranges::find(dims, 0u);
  if (empty == dims.end())
    return {};
  // The distance from the start is the zero-based axis number, so [4, 0, 8] gives "empty axis 1 in
  // shape [4, 0, 8]".
  return std::unexpected(GraphError(
      GraphError::InvalidShape{fmt::format("graph input \"{}\" has an empty axis {} in shape [{}]",
                                           name, empty - dims.begin(), fmt::join(dims, ", "))}));
}

// Every value of a graph has rank at least two: the layouts that spread a tensor over tiles and
// the kernels that run on its shards name its last two axes (rows and columns), so a vector or a
// scalar has no layout to be planned in. A caller writes a vector [n] as [1, n]. Every operation's
// result keeps the rank of an operand or raises it, so refusing low ranks where values enter the
// graph is the one check needed.
constexpr std::size_t kLeastRank = 2;

// InvalidShape naming the input, its rank and its shape when the rank is below kLeastRank.
Result<void, GraphError> with_least_rank(std::string_view name, const TensorShape& shape) {
  if (shape.rank() >= kLeastRank)
    return {};
  return std::unexpected(GraphError(GraphError::InvalidShape{fmt::format(
      "graph input \"{}\" has rank {} in shape [{}]; every tensor needs rank at least two "
      "(write [n] as [1, n])",
      name, shape.rank(), fmt::join(shape.dims(), ", "))}));
}

// UnknownValue for the first id that is not in the scope.
Result<void, GraphError> validate_inputs(const std::set<ValueId>& values,
                                         std::span<const ValueId> ids) {
  // An empty list passes, and so does an id given twice, as in adding a value to itself.
  for (const ValueId id : ids) {
    if (!values.contains(id))
      return std::unexpected(GraphError(GraphError::UnknownValue{id}));
  }
  return {};
}

// Ids come out consecutive and ascending: with the counter at 7 and a count of 3 the result is 7,
// 8, 9 and the counter ends at 10. repeat relies on the order of this list when it cuts it into
// argument groups.
ValueIds allocate_values(uint32_t& next_value, std::size_t count) {
  ValueIds ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back(ValueId{draw(next_value, "value")});
  return ids;
}

// The one place that appends an operation to a scope (the graph's top level or a repeat body).
// Nothing changes and no id is drawn unless every input is a value of the scope.
Result<ValueIds, GraphError> append_operation(std::vector<Operation>& operations,
                                              std::set<ValueId>& values,
                                              std::map<ValueId, TensorShape>& shapes,
                                              uint32_t& next_operation, uint32_t& next_value,
                                              OperationKind kind, ValueIds inputs,
                                              std::vector<TensorShape> result_shapes) {
  // This must stay ahead of the first draw and the first insert, since nothing below is undone on
  // failure.
  if (auto valid = validate_inputs(values, inputs); !valid)
    return std::unexpected(std::move(valid).error());
  // The counters are the caller's. A repeat body and its graph pass the same pair, so an id is
  // never shared between the two scopes.
  const OperationId id{draw(next_operation, "operation")};
  ValueIds results = allocate_values(next_value, result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Low ranks from callers are already refused with an error in input(), so a failure here means
    // that a result shape was worked out wrongly.
    VYX_ASSERT(result_shapes[i].rank() >= kLeastRank,
               "every value of a graph has rank at least two");
    // The set and the shape map are filled in step. Later code looks up the shape of any id that
    // passed validate_inputs without testing for a miss.
    values.insert(results[i]);
    shapes.emplace(results[i], std::move(result_shapes[i]));
  }
  // The results are copied because they are also returned; the inputs and the kind are not needed
  // again and are moved.
  operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
  return results;
}

// For callers that passed append_operation exactly one result shape.
ValueId single_result(const ValueIds& results) {
  VYX_ASSERT(results.size() == 1, "one result was requested");
  return results.front();
}

}  // namespace

// Multiplies through ElementCount so that an overflow shows as a missing value() instead of a
// wrapped number. For example, four axes of 65536 give 2^64, one more than 64 bits can hold.
ElementCount TensorShape::element_count() const {
  ElementCount count;
  for (const uint32_t dim : dims_)
    count.multiply(dim);
  return count;
}

// For callers that already know the count fits; element_count() is the one to use where overflow
// has to be handled.
uint64_t TensorShape::elements() const {
  const std::optional<uint64_t> count = element_count().value();
  VYX_ASSERT(count.has_value(), "tensor element count overflows 64 bits");
  return *count;
}

// ---------------------------------------------------------------------------------------------
// RegionBuilder

RegionBuilder::RegionBuilder(std::vector<ValueId> arguments,
                             std::vector<TensorShape> argument_shapes, uint32_t& next_operation,
                             uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
  // The loop below indexes both lists with one counter, so they must be equally long. The check
  // reads the member because the parameter has been moved from.
  VYX_ASSERT(arguments_.size() == argument_shapes.size(),
             fmt::format("a repeat body has {} arguments but {} argument shapes", arguments_.size(),
                         argument_shapes.size()));
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    // The scope starts with the arguments alone. A body that names a value of the outer graph
    // directly gets UnknownValue; such a value has to be passed in as carried, invariant or
    // iterated.
    values_.insert(arguments_[i]);
    shapes_.emplace(arguments_[i], std::move(argument_shapes[i]));
  }
}

Result<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind, ValueIds inputs) {
  // Runs before inference so that infer_shape is only given ids that have an entry in the shape
  // map.
  if (auto valid = validate_inputs(values_, inputs); !valid)
    return std::unexpected(std::move(valid).error());
  auto shape = infer_shape(kind, inputs, shapes_);
  if (!shape)
    return std::unexpected(std::move(shape).error());
  // The kind and the inputs may be moved only now, because infer_shape has just read them.
  auto results = append_operation(operations_, values_, shapes_, next_operation_, next_value_,
                                  std::move(kind), std::move(inputs), {std::move(*shape)});
  if (!results)
    return std::unexpected(std::move(results).error());
  return single_result(*results);
}

Result<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

// The options travel inside the kind, so shape inference sees the transposes as well as the
// recorded operation.
Result<ValueId, GraphError> RegionBuilder::gemm_with_options(ValueId left, ValueId right,
                                                             GemmOptions options) {
  return inferred_result(OperationKind::Gemm{options}, {left, right});
}

Result<ValueId, GraphError> RegionBuilder::add(ValueId left, ValueId right) {
  return inferred_result(OperationKind::Add{AddOptions{}}, {left, right});
}

// Returns a copy, or nothing for an id outside this body, including ids of the outer graph. repeat
// uses it to compare what the body yields with what it carries.
std::optional<TensorShape> RegionBuilder::value_shape(ValueId value) const {
  const auto found = shapes_.find(value);
  if (found == shapes_.end())
    return std::nullopt;
  return found->second;
}

// Consumes the builder: on success its lists are moved into the region, so it must not be used
// afterwards. Yields may be arguments as well as operation results, since both are in the scope.
Result<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  if (auto valid = validate_inputs(values_, yields); !valid)
    return std::unexpected(std::move(valid).error());
  return Region{std::move(arguments_), std::move(operations_), std::move(yields),
                std::move(shapes_)};
}

// ---------------------------------------------------------------------------------------------
// ComputeGraph

std::optional<TensorShape> ComputeGraph::value_shape(ValueId value) const {
  // Values made inside a repeat body are not found here; their shapes are kept in the region of
  // that repeat.
  const auto found = shapes_.find(value);
  if (found == shapes_.end())
    return std::nullopt;
  return found->second;
}

// The members that change the graph call this before anything else. It also stops a body from
// calling repeat on the graph that is building it. Reading shapes stays possible meanwhile.
Result<void, GraphError> ComputeGraph::check_not_in_repeat_body() const {
  // The body draws its ids from the graph's counters while it runs, so a graph operation then
  // would interleave the two scopes.
  if (building_repeat_body_)
    return std::unexpected(GraphError(GraphError::BuiltInRepeatBody{}));
  return {};
}

// All checks come before the draw, so a refused input uses up no id and leaves the graph as it
// was.
Result<ValueId, GraphError> ComputeGraph::input(std::string_view name, GraphInputKind kind,
                                                TensorShape shape) {
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  auto owned = nonempty(name);
  if (!owned)
    return std::unexpected(std::move(owned).error());
  // Rank is tested before empty axes, so shape [0] is reported for its rank of one and not for its
  // empty axis.
  if (auto ranked = with_least_rank(name, shape); !ranked)
    return std::unexpected(std::move(ranked).error());
  if (auto filled = without_empty_axis(name, shape); !filled)
    return std::unexpected(std::move(filled).error());
  if (auto counted = countable_elements(fmt::format("graph input \"{}\"", name), shape); !counted)
    return std::unexpected(std::move(counted).error());
  const ValueId id{draw(next_value_, "value")};
  values_.insert(id);
  // The shape is copied here and moved on the next line. In the opposite order the map would
  // receive a moved-from shape.
  shapes_.emplace(id, shape);
  inputs_.push_back(GraphInput{std::move(*owned), kind, id, std::move(shape)});
  return id;
}

Result<ValueId, GraphError> ComputeGraph::host_input(std::string_view name,
                                                     std::span<const uint32_t> dimensions) {
  return input(name, GraphInputKind::Host, TensorShape(dimensions));
}

// Lets a caller write the dimensions as a braced list, such as {4, 8}.
Result<ValueId, GraphError> ComputeGraph::host_input(std::string_view name,
                                                     std::initializer_list<uint32_t> dimensions) {
  return input(name, GraphInputKind::Host, TensorShape(dimensions));
}

Result<ValueId, GraphError> ComputeGraph::parameter(std::string_view name,
                                                    std::span<const uint32_t> dimensions) {
  return input(name, GraphInputKind::Parameter, TensorShape(dimensions));
}

Result<ValueId, GraphError> ComputeGraph::parameter(std::string_view name,
                                                    std::initializer_list<uint32_t> dimensions) {
  return input(name, GraphInputKind::Parameter, TensorShape(dimensions));
}

// Replaces the whole earlier list. On failure the earlier outputs stay in place. An empty list is
// accepted.
Result<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> outputs) {
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  if (auto valid = validate_inputs(values_, outputs); !valid)
    return valid;
  outputs_ = std::move(outputs);
  return {};
}

// Takes the result shapes as given and does not infer them. Single-result operations come here
// with an inferred shape, and repeat comes with the shapes of its carried values.
ComputeGraph::RepeatResult ComputeGraph::operation(OperationKind kind, ValueIds inputs,
                                                   std::vector<TensorShape> result_shapes) {
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  return append_operation(operations_, values_, shapes_, next_operation_, next_value_,
                          std::move(kind), std::move(inputs), std::move(result_shapes));
}

Result<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind, ValueIds inputs) {
  // operation() makes the same check, but making it here first means that a call from within a
  // repeat body is reported as such, and not as an unknown value or a shape error.
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  if (auto valid = validate_inputs(values_, inputs); !valid)
    return std::unexpected(std::move(valid).error());
  auto shape = infer_shape(kind, inputs, shapes_);
  if (!shape)
    return std::unexpected(std::move(shape).error());
  auto results = operation(std::move(kind), std::move(inputs), {std::move(*shape)});
  if (!results)
    return std::unexpected(std::move(results).error());
  return single_result(*results);
}

Result<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

Result<ValueId, GraphError> ComputeGraph::gemm_with_options(ValueId left, ValueId right,
                                                            GemmOptions options) {
  return inferred_result(OperationKind::Gemm{options}, {left, right});
}

Result<ValueId, GraphError> ComputeGraph::gelu(ValueId input) {
  return inferred_result(OperationKind::Gelu{}, {input});
}

Result<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return inferred_result(OperationKind::Add{AddOptions{}}, {left, right});
}

// The head count is not tested here; it reaches infer_shape inside the kind.
Result<ValueId, GraphError> ComputeGraph::split_heads(ValueId input, uint32_t heads) {
  return inferred_result(OperationKind::SplitHeads{SplitHeadsOptions{heads}}, {input});
}

Result<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key,
                                                          ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

Result<ValueId, GraphError> ComputeGraph::flash_attention_with_options(ValueId query, ValueId key,
                                                                       ValueId value,
                                                                       AttentionOptions options) {
  // The order query, key, value is the order in which the operation stores its inputs, so code
  // reading them by position depends on it.
  return inferred_result(OperationKind::FlashAttention{options}, {query, key, value});
}

// Records a named list of equally shaped values that a repeat can take as an iterated input.
Result<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string_view name,
                                                                 std::vector<ValueId> values) {
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  auto owned = nonempty(name);
  if (!owned)
    return std::unexpected(std::move(owned).error());
  if (auto valid = validate_inputs(values_, values); !valid)
    return std::unexpected(std::move(valid).error());
  // An empty sequence has no first shape to compare with and is accepted. A repeat cannot use it,
  // since it needs at least one entry per iteration.
  if (!values.empty()) {
    const TensorShape& first = shapes_.at(values.front());
    for (std::size_t entry = 0; entry < values.size(); ++entry) {
      // Reports the zero-based position of the first entry that differs: shapes [2, 3], [2, 3],
      // [3, 2] give entry 2.
      if (shapes_.at(values[entry]) != first)
        return std::unexpected(GraphError(GraphError::SequenceShape{entry}));
    }
  }
  // Drawn after all checks and directly before the append, so ids and positions in the list
  // advance together. repeat uses the id as an index into this list.
  const ValueSequenceId id{draw(next_sequence_, "value sequence")};
  sequences_.push_back(ValueSequence{id, std::move(*owned), std::move(values)});
  return id;
}

// Draws ids for the body's arguments, lets the callback build the body, checks that its yields
// match the carried values, and appends one Repeat operation with one result per carried value.
ComputeGraph::RepeatResult ComputeGraph::repeat(uint32_t count, std::vector<ValueId> carried,
                                                std::vector<ValueId> invariants,
                                                std::vector<ValueSequenceId> iterated,
                                                RepeatBody body) {
  if (auto open = check_not_in_repeat_body(); !open)
    return std::unexpected(std::move(open).error());
  // Every check on the repeat's own arguments runs before any id is drawn.
  if (count == 0)
    return std::unexpected(GraphError(GraphError::EmptyRepeat{}));
  if (auto valid = validate_inputs(values_, carried); !valid)
    return std::unexpected(std::move(valid).error());
  if (auto valid = validate_inputs(values_, invariants); !valid)
    return std::unexpected(std::move(valid).error());
  for (const ValueSequenceId sequence : iterated) {
    // Must come before the indexing below, which has no bounds check of its own.
    if (sequence.index() >= sequences_.size())
      return std::unexpected(GraphError(GraphError::UnknownSequence{sequence}));
    const uint64_t available = sequences_[sequence.index()].values.size();
    // Longer sequences are accepted: a count of 3 takes one of 5 entries and refuses one of 2. As
    // count is at least 1, passing also proves that the sequence is not empty, which the front()
    // call further down needs.
    if (available < count)
      return std::unexpected(GraphError(GraphError::ShortSequence{sequence, available, count}));
  }

  // From here on the argument ids and the ids the body draws stay drawn, even on failure.
  std::size_t argument_count = 0;
  // A wrapped sum would allocate too few ids, and the slices taken below would run past the end of
  // the list.
  VYX_ASSERT(!__builtin_add_overflow(carried.size(), invariants.size(), &argument_count) &&
                 !__builtin_add_overflow(argument_count, iterated.size(), &argument_count),
             "repeat argument count overflows");
  // One block holds the carried ids, then the invariant ids, then the iterated ones. With 2
  // carried, 1 invariant, 1 iterated and the counter at 10, carried gets 10 and 11, the invariant
  // 12 and the iterated argument 13.
  ValueIds argument_ids = allocate_values(next_value_, argument_count);

  std::vector<TensorShape> argument_shapes;
  argument_shapes.reserve(argument_count);
  // Shapes are pushed in the same group order as the ids, because the builder pairs the two lists
  // by position.
  for (const ValueId value : carried)
    argument_shapes.push_back(shapes_.at(value));
  for (const ValueId value : invariants)
    argument_shapes.push_back(shapes_.at(value));
  // The body sees one entry at a time, so the argument has an entry's shape. The first stands for
  // all, as value_sequence accepts only equal shapes.
  for (const ValueSequenceId sequence : iterated)
    argument_shapes.push_back(shapes_.at(sequences_[sequence.index()].values.front()));

  const auto carried_end = argument_ids.begin() + static_cast<std::ptrdiff_t>(carried.size());
  const auto invariants_end = carried_end + static_cast<std::ptrdiff_t>(invariants.size());
  // These are copies, and they must be made before argument_ids is moved into the builder.
  const RepeatArguments arguments{ValueIds(argument_ids.begin(), carried_end),
                                  ValueIds(carried_end, invariants_end),
                                  ValueIds(invariants_end, argument_ids.end())};

  // Passing the graph's own counters keeps the body's ids distinct from those of the graph.
  RegionBuilder builder(std::move(argument_ids), std::move(argument_shapes), next_operation_,
                        next_value_);
  // The call sits in a lambda so that the flag is cleared as soon as the body returns. If it were
  // still set at the end of this function, operation() would refuse to append the repeat itself.
  RepeatResult yields = [&] {
    // Marks the graph as lent to the body for exactly the body's call, exceptions included.
    struct Lent {
      bool& flag;
      explicit Lent(bool& f) : flag(f) { flag = true; }
      // Clearing to false needs no saved value: a repeat that starts while the flag is set is
      // refused at the top, so it was false on entry.
      ~Lent() { flag = false; }
    } lent(building_repeat_body_);
    return body(builder, arguments);
  }();
  if (!yields)
    return yields;

  // Each yield becomes the next value of the carried input at the same position, so 2 carried
  // values with 1 yield give YieldArity with 2 expected and 1 actual.
  if (yields->size() != carried.size())
    return std::unexpected(GraphError(GraphError::YieldArity{carried.size(), yields->size()}));
  for (std::size_t i = 0; i < carried.size(); ++i) {
    // A yield that is no value of the body has no shape, which compares unequal to every shape, so
    // it is reported here as YieldShape.
    if (builder.value_shape((*yields)[i]) != shapes_.at(carried[i]))
      return std::unexpected(GraphError(GraphError::YieldShape{i}));
  }
  // Has to follow the shape checks, because finish moves the shape map out of the builder.
  auto region = std::move(builder).finish(std::move(*yields));
  if (!region)
    return std::unexpected(std::move(region).error());

  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (const ValueId value : carried)
    result_shapes.push_back(shapes_.at(value));
  // The sizes are read before carried is moved away on the next line. The iterated sequences are
  // stored only in this record and are not among the operation's inputs.
  Repeat record{count, carried.size(), invariants.size(), std::move(iterated), std::move(*region)};
  ValueIds inputs = std::move(carried);
  // Carried and invariant values share one flat list, which the recorded counts split again: with
  // 2 carried and 1 invariant, the first two of the three inputs are carried.
  inputs.insert(inputs.end(), invariants.begin(), invariants.end());
  // The repeat draws its operation id only now, after its body: if the body drew 5 and 6, the
  // repeat gets 7.
  return operation(OperationKind::Repeat{std::move(record)}, std::move(inputs),
                   std::move(result_shapes));
}

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const GemmOptions& options) {
  DebugRecord(out, "GemmOptions")
      .field("transpose_left", options.transpose_left)
      .field("transpose_right", options.transpose_right);
}

void debug_write(DebugOut& out, BroadcastMode mode) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new mode. The assertion is reached only by a value outside the listed ones.
  switch (mode) {
    case BroadcastMode::Numpy:
      out.write("Numpy");
      return;
  }
  VYX_ASSERT(false, "unknown broadcast mode");
}

void debug_write(DebugOut& out, const AddOptions& options) {
  DebugRecord(out, "AddOptions").field("broadcasting", options.broadcasting);
}

void debug_write(DebugOut& out, const SplitHeadsOptions& options) {
  DebugRecord(out, "SplitHeadsOptions").field("heads", options.heads);
}

void debug_write(DebugOut& out, const AttentionScale& scale) {
  // A fixed scale is printed as its stored bits, without conversion to a number.
  if (const auto* bits = scale.get_if<AttentionScale::ValueBits>()) {
    DebugTuple(out, "ValueBits").item(bits->bits);
  } else {
    out.write("InverseSqrtQueryWidth");
  }
}

void debug_write(DebugOut& out, const AttentionOptions& options) {
  DebugRecord(out, "AttentionOptions")
      .field("causal", options.causal)
      .field("scale", options.scale);
}

// Can recurse: a Repeat among the operations writes its body, which is again a Region.
void debug_write(DebugOut& out, const Region& region) {
  DebugRecord(out, "Region")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("value_shapes", region.value_shapes);
}

void debug_write(DebugOut& out, const Repeat& repeat) {
  DebugRecord(out, "Repeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body);
}

void debug_write(DebugOut& out, const OperationKind& kind) {
  std::visit(
      [&out](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OperationKind::Gemm>) {
          DebugTuple(out, "Gemm").item(k.options);
        } else if constexpr (std::is_same_v<K, OperationKind::Gelu>) {
          out.write("Gelu");
        } else if constexpr (std::is_same_v<K, OperationKind::Add>) {
          DebugTuple(out, "Add").item(k.options);
        } else if constexpr (std::is_same_v<K, OperationKind::SplitHeads>) {
          DebugTuple(out, "SplitHeads").item(k.options);
        } else if constexpr (std::is_same_v<K, OperationKind::FlashAttention>) {
          DebugTuple(out, "FlashAttention").item(k.options);
        } else {
          // Takes whichever kind is not named above. A new kind without a repeat member fails to
          // compile here until it gets its own branch.
          DebugTuple(out, "Repeat").item(k.repeat);
        }
      },
      static_cast<const OperationKind::variant&>(kind));
}

void debug_write(DebugOut& out, const Operation& operation) {
  DebugRecord(out, "Operation")
      .field("id", operation.id)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind);
}

void debug_write(DebugOut& out, GraphInputKind kind) {
  switch (kind) {
    case GraphInputKind::Host:
      out.write("Host");
      return;
    case GraphInputKind::Parameter:
      out.write("Parameter");
      return;
  }
  VYX_ASSERT(false, "unknown graph input kind");
}

void debug_write(DebugOut& out, const GraphInput& input) {
  DebugRecord(out, "GraphInput")
      .field("name", input.name)
      .field("kind", input.kind)
      .field("value", input.value)
      .field("shape", input.shape);
}

void debug_write(DebugOut& out, const ValueSequence& sequence) {
  DebugRecord(out, "ValueSequence")
      .field("id", sequence.id)
      .field("name", sequence.name)
      .field("values", sequence.values);
}

void debug_write(DebugOut& out, const RepeatArguments& arguments) {
  DebugRecord(out, "RepeatArguments")
      .field("carried", arguments.carried)
      .field("invariants", arguments.invariants)
      .field("iterated", arguments.iterated);
}

// Errors with several fields or a position are written as records, single payloads as tuples and
// the rest as a bare name.
void debug_write(DebugOut& out, const GraphError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GraphError::EmptyName>) {
          out.write("EmptyName");
        } else if constexpr (std::is_same_v<E, GraphError::UnknownValue>) {
          DebugTuple(out, "UnknownValue").item(e.value);
        } else if constexpr (std::is_same_v<E, GraphError::UnknownSequence>) {
          DebugTuple(out, "UnknownSequence").item(e.sequence);
        } else if constexpr (std::is_same_v<E, GraphError::EmptyRepeat>) {
          out.write("EmptyRepeat");
        } else if constexpr (std::is_same_v<E, GraphError::ShortSequence>) {
          DebugRecord(out, "ShortSequence")
              .field("sequence", e.sequence)
              .field("available", e.available)
              .field("required", e.required);
        } else if constexpr (std::is_same_v<E, GraphError::YieldArity>) {
          DebugRecord(out, "YieldArity").field("expected", e.expected).field("actual", e.actual);
        } else if constexpr (std::is_same_v<E, GraphError::InvalidShape>) {
          DebugTuple(out, "InvalidShape").item(e.message);
        } else if constexpr (std::is_same_v<E, GraphError::SequenceShape>) {
          DebugRecord(out, "SequenceShape").field("entry", e.entry);
        } else if constexpr (std::is_same_v<E, GraphError::YieldShape>) {
          DebugRecord(out, "YieldShape").field("index", e.index);
        } else {
          // Stops compilation when an error alternative is added without a branch, so that it
          // cannot be printed under the wrong name.
          static_assert(std::is_same_v<E, GraphError::BuiltInRepeatBody>);
          out.write("BuiltInRepeatBody");
        }
      },
      error);
}

}  // namespace vyx::codegen
