/*
 * Checks how a compute graph is built: the ids it hands out, the shapes it infers, the errors it
 * returns and the texts that describe them. Values, operations and value sequences each have a
 * numbering that starts at 0, so the tests spell out exact ids and any reordering of calls inside
 * a test changes what it must expect. Shape rules are asked twice, once through infer_shape with
 * made-up operands and once through the graph's own building calls. Repeats take a callback that
 * fills a RegionBuilder, which draws from the same counters as the graph, and the tests follow ids
 * and contents through success and failure. The last tests drive RegionBuilder directly with
 * counters they own, then compare debug texts.
 */
#include "vyx/codegen/graph.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/assert.h"

namespace vyx::codegen {
namespace {

using Dims = std::vector<uint32_t>;
using ValueIds = std::vector<ValueId>;

// The value of a building call that must succeed; its error fails the test with its text.
template <class T>
T ok(Result<T, GraphError> result) {
  // The exception leaves the test body and GoogleTest reports it as a failure with this text, so a
  // broken setup step stops the test instead of letting it read a missing value.
  if (!result)
    throw std::runtime_error("unexpected graph error: " + debug_text(result.error()));
  // Calls such as set_outputs succeed with no value, and a void result has nothing to dereference,
  // so the return is compiled for the other types alone.
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

// Expected messages are compared as whole strings, so a change of wording in a shape rule has to
// be repeated in the tests.
GraphError invalid(std::string message) {
  return GraphError::InvalidShape{std::move(message)};
}
GraphError unknown(uint32_t value) {
  return GraphError::UnknownValue{ValueId{value}};
}

// The square of this number is 18446744065119617025 and still fits in 64 bits, while twice that
// square does not. The overflow tests are built on that edge.
constexpr uint32_t kMaxId = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------------------------
// Inputs, outputs and id numbering

TEST(ComputeGraphIds, NumberValuesAndOperationsInCreationOrder) {
  // Inputs and results share one value numbering: x is 0, w is 1, the product 2 and the gelu
  // result 3. Operations count separately, so the product is operation 0 although its result is
  // value 2.
  ComputeGraph graph;
  EXPECT_EQ(ok(graph.host_input("x", {2, 3})), ValueId{0});
  EXPECT_EQ(ok(graph.parameter("w", {3, 4})), ValueId{1});
  EXPECT_EQ(ok(graph.gemm(ValueId{0}, ValueId{1})), ValueId{2});
  ASSERT_EQ(graph.operations().size(), 1u);
  EXPECT_EQ(graph.operations()[0].id, OperationId{0});
  EXPECT_EQ(graph.operations()[0].inputs, (ValueIds{ValueId{0}, ValueId{1}}));
  EXPECT_EQ(graph.operations()[0].results, ValueIds{ValueId{2}});
  EXPECT_EQ(graph.operations()[0].kind, OperationKind(OperationKind::Gemm{}));
  EXPECT_EQ(ok(graph.gelu(ValueId{2})), ValueId{3});
  EXPECT_EQ(graph.operations()[1].id, OperationId{1});

  ASSERT_EQ(graph.inputs().size(), 2u);
  EXPECT_EQ(graph.inputs()[0], (GraphInput{"x", GraphInputKind::Host, ValueId{0}, {2, 3}}));
  EXPECT_EQ(graph.inputs()[1], (GraphInput{"w", GraphInputKind::Parameter, ValueId{1}, {3, 4}}));
  EXPECT_EQ(graph.value_shapes().size(), 4u);
  EXPECT_EQ(graph.value_shape(ValueId{3}), (TensorShape{2, 4}));
  // Value 4 has not been handed out, and a shape lookup for it gives an empty optional instead of
  // an error.
  EXPECT_EQ(graph.value_shape(ValueId{4}), std::nullopt);
}

// Every failing building call leaves the graph exactly as it was and draws no id: the next
// successful call receives the ids the failed one would have received.
TEST(ComputeGraphIds, FailedCallsChangeNothingAndDrawNoId) {
  // Each case makes one failing call on a fresh graph and names the exact error it must return.
  struct Case {
    const char* name;
    std::function<Result<void, GraphError>(ComputeGraph&)> call;
    GraphError error;
  };
  // The building calls return different value types. Dropping the value and keeping the error
  // gives them one signature, so that they fit in the same table.
  const auto as_void = [](auto result) -> Result<void, GraphError> {
    if (!result)
      return std::unexpected(result.error());
    return {};
  };
  // The ids in these cases refer to the graph set up in the loop below: value 0 is x with shape
  // [2, 3], value 1 is w with shape [3, 3], and ids from 2 up are unknown.
  const std::vector<Case> cases = {
      {"empty input name", [&](ComputeGraph& g) { return as_void(g.host_input("", {1})); },
       GraphError::EmptyName{}},
      {"empty parameter name", [&](ComputeGraph& g) { return as_void(g.parameter("", {1})); },
       GraphError::EmptyName{}},
      {"rank 1 host input", [&](ComputeGraph& g) { return as_void(g.host_input("v", {5})); },
       invalid("graph input \"v\" has rank 1 in shape [5]; every tensor needs rank at least two "
               "(write [n] as [1, n])")},
      {"rank 1 parameter of one element",
       [&](ComputeGraph& g) { return as_void(g.parameter("b", {1})); },
       invalid("graph input \"b\" has rank 1 in shape [1]; every tensor needs rank at least two "
               "(write [n] as [1, n])")},
      {"rank 0 host input", [&](ComputeGraph& g) { return as_void(g.host_input("s", {})); },
       invalid("graph input \"s\" has rank 0 in shape []; every tensor needs rank at least two "
               "(write [n] as [1, n])")},
      {"rank before an empty axis",
       [&](ComputeGraph& g) { return as_void(g.host_input("e", {0})); },
       invalid("graph input \"e\" has rank 1 in shape [0]; every tensor needs rank at least two "
               "(write [n] as [1, n])")},
      {"empty leading axis of a host input",
       [&](ComputeGraph& g) {
         // An axis of size 0 is refused at any position, and the message gives its zero-based
         // index.
         return as_void(g.host_input("x", {0, 1, 1, 96}));
       },
       invalid("graph input \"x\" has an empty axis 0 in shape [0, 1, 1, 96]")},
      {"empty last axis of a parameter",
       [&](ComputeGraph& g) {
         return as_void(g.parameter("w", {96, 0}));
       },
       invalid("graph input \"w\" has an empty axis 1 in shape [96, 0]")},
      {"first of two empty axes",
       [&](ComputeGraph& g) {
         // Axes 1 and 3 are both empty; the message names the lower index.
         return as_void(g.host_input("y", {3, 0, 2, 0}));
       },
       invalid("graph input \"y\" has an empty axis 1 in shape [3, 0, 2, 0]")},
      {"more elements than 64 bits count",
       [&](ComputeGraph& g) {
         // The first two dimensions multiply to a count that fits in 64 bits, and the factor 2
         // pushes it over. The input is refused with an ordinary error at this point, before any
         // operation can use it.
         return as_void(g.parameter("big", {kMaxId, kMaxId, 2}));
       },
       invalid("graph input \"big\" has more elements than 64 bits count in shape [4294967295, "
               "4294967295, 2]")},
      {"unknown second operand",
       [&](ComputeGraph& g) { return as_void(g.add(ValueId{0}, ValueId{9})); }, unknown(9)},
      {"first unknown operand is reported",
       [&](ComputeGraph& g) { return as_void(g.gemm(ValueId{7}, ValueId{8})); }, unknown(7)},
      {"shape rule", [&](ComputeGraph& g) { return as_void(g.gemm(ValueId{0}, ValueId{0})); },
       invalid("GEMM inner dimensions do not match")},
      {"unknown output",
       [&](ComputeGraph& g) {
         // Value 0 is valid and value 5 is not. The graph already lists value 0 as its output, so
         // storing part of the new list would show up in the comparison with the earlier copy.
         return g.set_outputs({ValueId{0}, ValueId{5}});
       },
       unknown(5)},
      {"empty sequence name",
       [&](ComputeGraph& g) { return as_void(g.value_sequence("", {ValueId{0}})); },
       GraphError::EmptyName{}},
      {"unknown sequence member",
       [&](ComputeGraph& g) {
         return as_void(g.value_sequence("s", {ValueId{0}, ValueId{4}}));
       },
       unknown(4)},
      {"sequence shape",
       [&](ComputeGraph& g) {
         // The members of a sequence must share one shape. Here w is [3, 3] and x is [2, 3], so
         // the error carries 1, the position of x in the list and not its value id.
         return as_void(g.value_sequence("s", {ValueId{1}, ValueId{0}}));
       },
       GraphError::SequenceShape{1}},
      {"empty repeat",
       [&](ComputeGraph& g) {
         // With a count of 0 the call must fail before it runs the callback, so reaching the body
         // is itself recorded as a failure.
         return as_void(g.repeat(0, {ValueId{0}}, {}, {}, [](auto&, auto&) -> ValueIds {
           ADD_FAILURE() << "body called";
           return {};
         }));
       },
       GraphError::EmptyRepeat{}},
  };
  for (const Case& c : cases) {
    ComputeGraph graph;
    ok(graph.host_input("x", {2, 3}));
    ok(graph.parameter("w", {3, 3}));
    // Gives the graph a non-empty output list, so that a failing call which cleared or replaced it
    // would be noticed.
    ok(graph.set_outputs({ValueId{0}}));
    // A full copy taken before the call serves as the reference for "nothing changed".
    const ComputeGraph before = graph;

    const Result<void, GraphError> result = c.call(graph);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_text(result.error());
    EXPECT_EQ(graph, before) << c.name;

    // The two inputs used values 0 and 1, so the next result must be value 2, the first operation
    // 0 and the first sequence 0. An id drawn by the failed call would shift one of these numbers.
    EXPECT_EQ(ok(graph.gemm(ValueId{0}, ValueId{1})), ValueId{2}) << c.name;
    EXPECT_EQ(graph.operations().back().id, OperationId{0}) << c.name;
    EXPECT_EQ(ok(graph.value_sequence("s", {ValueId{1}})), ValueSequenceId{0}) << c.name;
  }
}

TEST(ComputeGraphInputs, AcceptAnyNonEmptyNameAndAnyShapeOfRankTwoWithoutAnEmptyAxis) {
  ComputeGraph graph;
  // A name has to be non-empty and nothing more: a single blank passes, and the next input may
  // reuse it, since values are told apart by id.
  const ValueId blank = ok(graph.host_input(" ", {1, 1}));
  const ValueId twin = ok(graph.host_input(" ", {3, 1, 2}));
  // Dimensions may come from a braced list, a vector or a fixed array, and each form must give the
  // same kind of shape.
  const Dims dims = {5, 6};
  const std::array<uint32_t, 3> fixed = {1, 2, 3};
  const ValueId from_list = ok(graph.parameter(std::string("w.1"), dims));
  const ValueId from_array = ok(graph.host_input("a", fixed));
  EXPECT_EQ(graph.value_shape(blank), (TensorShape{1, 1}));
  EXPECT_EQ(graph.value_shape(blank)->elements(), 1u);
  EXPECT_EQ(graph.value_shape(twin)->elements(), 6u);
  EXPECT_EQ(graph.value_shape(from_list), (TensorShape{5, 6}));
  EXPECT_EQ(graph.value_shape(from_array), (TensorShape{1, 2, 3}));
  EXPECT_EQ(graph.inputs()[1].name, " ");
}

TEST(ComputeGraphOutputs, ReplaceTheWholeListOnSuccessOnly) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {1, 2}));
  const ValueId y = ok(graph.gelu(x));
  // An output list may hold an input and may repeat a value, and its order is kept.
  ok(graph.set_outputs({y, x, y}));
  EXPECT_EQ(graph.outputs(), (ValueIds{y, x, y}));
  // Both 40 and 41 are unknown; the first in list order is reported, and the earlier list [y, x,
  // y] stays in place.
  EXPECT_EQ(graph.set_outputs({x, ValueId{40}, ValueId{41}}).error(), unknown(40));
  EXPECT_EQ(graph.outputs(), (ValueIds{y, x, y}));
  // An empty list is a valid argument that clears the outputs, not an error.
  ok(graph.set_outputs({}));
  EXPECT_TRUE(graph.outputs().empty());
}

TEST(TensorShape, ElementsAndOrder) {
  EXPECT_EQ((TensorShape{2, 3, 4}).elements(), 24u);
  EXPECT_EQ((TensorShape{kMaxId, kMaxId}).elements(), uint64_t{kMaxId} * kMaxId);
  // A count that does not fit raises InvariantViolation rather than wrapping round to a small
  // wrong number. The cast to void only silences the unused result.
  EXPECT_THROW((void)(TensorShape{kMaxId, kMaxId, 2}).elements(), InvariantViolation);
  // An empty dimension empties the tensor, even behind dimensions whose product overflows.
  EXPECT_EQ((TensorShape{kMaxId, kMaxId, kMaxId, 0}).elements(), 0u);
  // Shapes compare dimension by dimension, and a shape that is a prefix of another comes first.
  // The element count plays no part: [2, 3, 9] holds 54 elements and [2, 4] holds 8, yet the
  // former is smaller because 3 is below 4 at the second dimension.
  EXPECT_LT((TensorShape{2, 3}), (TensorShape{2, 3, 1}));
  EXPECT_LT((TensorShape{2, 3, 9}), (TensorShape{2, 4}));
}

TEST(TensorShape, ElementCountNamesTheDimensionThatOverflows) {
  // Exactly one of the two optionals is set in each case: either the count is known, or the
  // position of the dimension that broke it is.
  struct Case {
    const char* name;
    TensorShape shape;
    std::optional<uint64_t> value;
    std::optional<std::size_t> overflow_position;
  };
  // A shape of rank 0 counts as one element, the empty product. For [max, max, 2, max] the first
  // two factors fit and the third does not, so position 2 is reported, counting from 0. A 0
  // anywhere makes the count 0 and no overflow is reported, whichever side of the large dimensions
  // it stands on.
  const Case cases[] = {
      {"rank 0", TensorShape{}, 1, std::nullopt},
      {"within 64 bits", TensorShape{kMaxId, kMaxId}, uint64_t{kMaxId} * kMaxId, std::nullopt},
      {"the third dimension overflows", TensorShape{kMaxId, kMaxId, 2, kMaxId}, std::nullopt, 2},
      {"an empty dimension behind the overflow", TensorShape{kMaxId, kMaxId, 2, 0}, 0,
       std::nullopt},
      {"an empty dimension ahead of the overflow", TensorShape{0, kMaxId, kMaxId, 2}, 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const ElementCount count = c.shape.element_count();
    EXPECT_EQ(count.value(), c.value) << c.name;
    EXPECT_EQ(count.overflow_position(), c.overflow_position) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Shape rules

struct ShapeCase {
  // Printed with each check, because all the cases run inside one test.
  const char* name;
  // Carries the options as well as the sort of operation, so a case fully describes the call to
  // make.
  OperationKind kind;
  std::vector<TensorShape> operands;
  std::variant<TensorShape, std::string> expected;  // result shape or InvalidShape message
};

// Adds the operands as inputs and the operation through its public builder.
Result<ValueId, GraphError> build(ComputeGraph& graph, const ShapeCase& c) {
  // The operands become values 0, 1, 2 in table order. They all get the same name, which the graph
  // allows. Shapes below rank two would make ok throw here, so the caller filters those cases out
  // first.
  ValueIds ids;
  for (const TensorShape& shape : c.operands)
    ids.push_back(ok(graph.host_input("operand", shape.dims())));
  // Picks the builder that matches the alternative held by the kind. The cast hands std::visit the
  // plain variant type.
  return std::visit(
      [&](const auto& k) -> Result<ValueId, GraphError> {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OperationKind::Gemm>) {
          return graph.gemm_with_options(ids.at(0), ids.at(1), k.options);
        } else if constexpr (std::is_same_v<K, OperationKind::Gelu>) {
          return graph.gelu(ids.at(0));
        } else if constexpr (std::is_same_v<K, OperationKind::Add>) {
          // The short form takes no options, so the graph fills in its defaults. The stored kind
          // still equals the table's one because that uses default AddOptions too.
          return graph.add(ids.at(0), ids.at(1));
        } else if constexpr (std::is_same_v<K, OperationKind::SplitHeads>) {
          return graph.split_heads(ids.at(0), k.options.heads);
        } else if constexpr (std::is_same_v<K, OperationKind::FlashAttention>) {
          return graph.flash_attention_with_options(ids.at(0), ids.at(1), ids.at(2), k.options);
        } else {
          // A repeat needs a body and may have any number of results, so it cannot fit this
          // signature. The table holds none, and one added there would fail loudly here.
          throw std::logic_error("repeats have no one-result builder");
        }
      },
      static_cast<const OperationKind::variant&>(c.kind));
}

// With a flag set, the last two axes of that operand swap roles. For example, a left operand [3,
// 2] transposed acts as [2, 3] and multiplies [3, 4] into [2, 4].
OperationKind gemm(bool transpose_left = false, bool transpose_right = false) {
  return OperationKind::Gemm{GemmOptions{transpose_left, transpose_right}};
}
// The causal flag is set to true, unlike the default of false, so comparing the stored kind with
// the table's kind shows whether the options reached the graph.
OperationKind attention(AttentionScale scale = {}) {
  return OperationKind::FlashAttention{AttentionOptions{true, scale}};
}
OperationKind scaled(float scale) {
  return attention(AttentionScale::value(scale));
}
// Splitting [2, 7, 12] into 3 heads gives [6, 7, 4]: the heads multiply the batch (2 * 3) and
// divide the channels (12 / 3), while the rows stay as they are.
OperationKind heads(uint32_t count) {
  return OperationKind::SplitHeads{{count}};
}
// These two must stay above the case table. They are set up at run time, in order of definition
// within this source file, and the table copies them.
const OperationKind kAdd = OperationKind::Add{};
const OperationKind kGelu = OperationKind::Gelu{};

// Rank is checked first: operands [1] and [7] break both the rank rule and the inner rule, and
// this is the message that must come out.
constexpr const char* kGemmRank = "GEMM inputs must have rank at least two";
constexpr const char* kGemmInner = "GEMM inner dimensions do not match";
// One message covers two faults, zero heads and an input that is not of rank three. Checking for
// zero first also keeps the divisibility test from dividing by zero.
constexpr const char* kSplitInput =
    "split_heads requires nonzero heads and [batch, rows, channels] input";
constexpr const char* kSplitDivisible = "split_heads channels must be divisible by heads";
constexpr const char* kAttentionRank = "FlashAttention inputs must have rank at least two";
// Query and key must agree in their last dimension, and key and value in their rows. With query
// [2, 8, 64], key [2, 16, 64] and value [2, 16, 32] the result is [2, 8, 32]: the rows of the
// query and the width of the value.
constexpr const char* kAttentionDims = "FlashAttention head or sequence dimensions do not match";
// Zero of either sign, negatives, infinity and NaN are refused, while the smallest subnormal float
// is accepted. The scale is checked after the head and row dimensions and before the batch axes
// are broadcast; two cases in the table fix that order.
constexpr const char* kAttentionScale = "attention scale must be finite and positive";

// Batch axes align from the right: [5, 1, 2, 3] times [4, 3, 7] pairs batches [5, 1] and [4] into
// [5, 4], and the matrices give 2 by 7. The number of streams after a head split must fit in 32
// bits: 2147483648 * 2 is 4294967296 and fails, while 1431655765 * 3 is 4294967295 and just fits.
// Cases that break two rules at once fix which message wins.
const std::vector<ShapeCase> kShapeCases = {
    {"gemm", gemm(), {{2, 3}, {3, 4}}, TensorShape{2, 4}},
    {"gemm transposed left", gemm(true), {{3, 2}, {3, 4}}, TensorShape{2, 4}},
    {"gemm transposed right", gemm(false, true), {{2, 3}, {4, 3}}, TensorShape{2, 4}},
    {"gemm both transposed", gemm(true, true), {{3, 2}, {4, 3}}, TensorShape{2, 4}},
    {"gemm batch broadcast", gemm(), {{5, 1, 2, 3}, {4, 3, 7}}, TensorShape{5, 4, 2, 7}},
    {"gemm inner mismatch", gemm(), {{2, 3}, {4, 5}}, kGemmInner},
    {"gemm transposed inner mismatch", gemm(true), {{2, 3}, {3, 4}}, kGemmInner},
    {"gemm left rank one", gemm(), {{3}, {3, 4}}, kGemmRank},
    {"gemm right rank one", gemm(), {{2, 3}, {3}}, kGemmRank},
    {"gemm batch mismatch",
     gemm(),
     {{2, 2, 3}, {3, 3, 4}},
     "dimensions 2 and 3 cannot be broadcast"},
    {"gemm rank check before inner check", gemm(), {{1}, {7}}, kGemmRank},
    {"gelu keeps rank 0", kGelu, {{}}, TensorShape{}},
    {"add broadcast", kAdd, {{4, 1, 3}, {5, 1}}, TensorShape{4, 5, 3}},
    {"add row bias", kAdd, {{1, 8}, {6, 8}}, TensorShape{6, 8}},
    {"add rank 0", kAdd, {{}, {}}, TensorShape{}},
    {"add mismatch", kAdd, {{3}, {4}}, "dimensions 3 and 4 cannot be broadcast"},
    {"add reports the outermost mismatch",
     kAdd,
     {{2, 5, 3}, {4, 6, 3}},
     "dimensions 2 and 4 cannot be broadcast"},
    {"split heads", heads(3), {{2, 7, 12}}, TensorShape{6, 7, 4}},
    {"split heads indivisible", heads(5), {{2, 7, 12}}, kSplitDivisible},
    {"split heads zero heads", heads(0), {{2, 7, 12}}, kSplitInput},
    {"split heads rank 2", heads(2), {{7, 12}}, kSplitInput},
    {"split heads stream overflow",
     heads(2),
     {{2147483648u, 1, 2}},
     "split_heads stream count overflow"},
    {"split heads largest stream count",
     heads(3),
     {{1431655765u, 1, 3}},
     TensorShape{4294967295u, 1, 1}},
    {"attention", attention(), {{2, 8, 64}, {2, 16, 64}, {2, 16, 32}}, TensorShape{2, 8, 32}},
    {"attention broadcasts key and value batches",
     attention(),
     {{2, 8, 64}, {16, 64}, {1, 16, 32}},
     TensorShape{2, 8, 32}},
    {"attention batch mismatch",
     attention(),
     {{3, 8, 64}, {2, 16, 64}, {2, 16, 32}},
     "dimensions 3 and 2 cannot be broadcast"},
    {"attention key value batch mismatch",
     attention(),
     {{8, 64}, {2, 16, 64}, {3, 16, 32}},
     "dimensions 2 and 3 cannot be broadcast"},
    {"attention rank", attention(), {{2, 8, 64}, {64}, {2, 16, 32}}, kAttentionRank},
    {"attention head width", attention(), {{8, 64}, {16, 32}, {16, 32}}, kAttentionDims},
    {"attention key rows", attention(), {{8, 64}, {16, 64}, {15, 32}}, kAttentionDims},
    {"attention dimensions before scale",
     scaled(0.0f),
     {{8, 64}, {16, 32}, {16, 32}},
     kAttentionDims},
    {"attention zero scale", scaled(0.0f), {{8, 4}, {8, 4}, {8, 4}}, kAttentionScale},
    {"attention negative zero scale", scaled(-0.0f), {{8, 4}, {8, 4}, {8, 4}}, kAttentionScale},
    {"attention negative scale", scaled(-1.0f), {{8, 4}, {8, 4}, {8, 4}}, kAttentionScale},
    {"attention infinite scale",
     scaled(std::numeric_limits<float>::infinity()),
     {{8, 4}, {8, 4}, {8, 4}},
     kAttentionScale},
    {"attention NaN scale",
     scaled(std::numeric_limits<float>::quiet_NaN()),
     {{8, 4}, {8, 4}, {8, 4}},
     kAttentionScale},
    {"attention smallest positive scale",
     scaled(std::numeric_limits<float>::denorm_min()),
     {{8, 4}, {8, 4}, {8, 4}},
     TensorShape{8, 4}},
    {"attention scale before batch broadcast",
     scaled(-2.0f),
     {{3, 8, 4}, {2, 8, 4}, {2, 8, 4}},
     kAttentionScale},
};

// The rules hold for operands of every rank, so each case asks them directly; a case whose
// operands can all be graph inputs (rank at least two) also goes through the public builder.
TEST(ShapeRules, ResultShapesAndMessages) {
  for (const ShapeCase& c : kShapeCases) {
    std::map<ValueId, TensorShape> shapes;
    ValueIds ids;
    for (const TensorShape& shape : c.operands) {
      // The id is taken from the size before the push, so the operands are numbered from 0 and the
      // map below uses the same keys.
      ids.push_back(ValueId{static_cast<uint32_t>(ids.size())});
      shapes.emplace(ids.back(), shape);
    }
    const Result<TensorShape, GraphError> inferred = infer_shape(c.kind, ids, shapes);
    // The alternative held by the expectation decides whether the case must succeed or fail.
    if (const auto* shape = std::get_if<TensorShape>(&c.expected))
      EXPECT_EQ(inferred, *shape) << c.name;
    else
      EXPECT_EQ(inferred.error(), invalid(std::get<std::string>(c.expected))) << c.name;
    if (!std::ranges::all_of(c.operands, [](const TensorShape& s) { return s.rank() >= 2; }))
      continue;

    // A fresh graph for each case means the last operation, or the lack of one, can come from this
    // case alone.
    ComputeGraph graph;
    const Result<ValueId, GraphError> result = build(graph, c);
    if (const auto* shape = std::get_if<TensorShape>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << debug_text(result.error());
      EXPECT_EQ(graph.value_shape(*result), *shape) << c.name;
      // Besides the shape, the graph must record the options it was given, such as the transpose
      // flags, the number of heads or the attention scale.
      EXPECT_EQ(graph.operations().back().kind, c.kind) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), invalid(std::get<std::string>(c.expected))) << c.name;
      // The operands were added as inputs before the refusal, but the refused operation must leave
      // no entry.
      EXPECT_TRUE(graph.operations().empty()) << c.name;
    }
  }
}

// The rules keep an empty axis empty, as numpy does, though no graph input (and so no value of
// a graph) has one: the builder refuses it.
TEST(ShapeRules, AnEmptyAxisStaysEmpty) {
  // Value 3 has rank one, which a graph input could not have; a hand-made map allows it.
  const std::map<ValueId, TensorShape> shapes = {
      {ValueId{0}, {4, 0, 2}}, {ValueId{1}, {1, 3}}, {ValueId{2}, {0, 3}}, {ValueId{3}, {1}}};
  const ValueIds empty = {ValueId{0}};
  const ValueIds one_against_zero = {ValueId{1}, ValueId{2}};
  const ValueIds zero_against_one = {ValueId{2}, ValueId{3}};
  EXPECT_EQ(infer_shape(kGelu, empty, shapes), (TensorShape{4, 0, 2}));
  // Broadcasting 1 against 0 gives 0, so [1, 3] and [0, 3] make [0, 3]. Taking the larger of the
  // two sizes would wrongly give 1. The next check puts the empty axis in the left operand,
  // against a shape that lacks that axis.
  EXPECT_EQ(infer_shape(kAdd, one_against_zero, shapes), (TensorShape{0, 3}));
  EXPECT_EQ(infer_shape(kAdd, zero_against_one, shapes), (TensorShape{0, 3}));
}

TEST(ShapeRules, InferShapeGuardsArityAndRefusesRepeats) {
  const std::map<ValueId, TensorShape> shapes = {{ValueId{0}, {2, 3}}, {ValueId{1}, {3, 4}}};
  const ValueIds one = {ValueId{0}};
  const ValueIds unknown_second = {ValueId{0}, ValueId{5}};
  const ValueIds both = {ValueId{0}, ValueId{1}};
  EXPECT_EQ(infer_shape(gemm(), one, shapes).error(), invalid("wrong input arity"));
  // An operand whose id is not in the map counts as missing, so this reports the arity message and
  // not an unknown value. The graph's own calls report unknown ids by number instead.
  EXPECT_EQ(infer_shape(kAdd, unknown_second, shapes).error(), invalid("wrong input arity"));
  EXPECT_EQ(infer_shape(attention(), both, shapes).error(), invalid("wrong input arity"));
  EXPECT_EQ(infer_shape(gemm(), both, shapes), (TensorShape{2, 4}));
  // The results of a repeat follow its carried values, which the kind and the operand shapes alone
  // do not tell apart, so the query is refused.
  EXPECT_EQ(infer_shape(OperationKind::Repeat{}, both, shapes).error(),
            invalid("repeat result shapes are defined by carried values"));
}

TEST(AttentionScale, ConvertsAndComparesBitPatterns) {
  // By default the scale has no fixed number, so asking for one gives an empty optional.
  EXPECT_EQ(AttentionScale().as_value(), std::nullopt);
  EXPECT_EQ(AttentionOptions().scale, AttentionScale(AttentionScale::InverseSqrtQueryWidth{}));
  EXPECT_EQ(AttentionScale::value(0.125f).as_value(), 0.125f);
  EXPECT_EQ(AttentionScale::value(1.0f), AttentionScale(AttentionScale::ValueBits{0x3F800000}));
  // Scales are compared by their bits and not as floats. That separates 0.0 from -0.0, which float
  // comparison calls equal, and makes a NaN equal to itself, so kinds holding such scales can
  // still be compared.
  EXPECT_NE(AttentionScale::value(0.0f), AttentionScale::value(-0.0f));
  const float nan = std::bit_cast<float>(uint32_t{0x7FC00001});
  EXPECT_EQ(AttentionScale::value(nan), AttentionScale::value(nan));
  // The bits must survive the trip into the scale and back, including those that tell one NaN from
  // another.
  EXPECT_EQ(std::bit_cast<uint32_t>(*AttentionScale::value(nan).as_value()), 0x7FC00001u);
  EXPECT_NE(AttentionScale::value(1.0f), AttentionScale());
  EXPECT_NE((AttentionOptions{true, {}}), AttentionOptions());
  EXPECT_EQ(AddOptions(), AddOptions{BroadcastMode::Numpy});
}

// ---------------------------------------------------------------------------------------------
// Value sequences and repeats

TEST(ValueSequences, KeepTheirMembersInOrder) {
  ComputeGraph graph;
  const ValueId a = ok(graph.parameter("a", {4, 4}));
  const ValueId b = ok(graph.parameter("b", {4, 4}));
  // A sequence may be empty, and its id starts at 0 although values 0 and 1 are already in use.
  // Members may repeat, as the next sequence shows.
  EXPECT_EQ(ok(graph.value_sequence("empty", {})), ValueSequenceId{0});
  EXPECT_EQ(ok(graph.value_sequence("twice", {b, a, b})), ValueSequenceId{1});
  ASSERT_EQ(graph.sequences().size(), 2u);
  EXPECT_EQ(graph.sequences()[1], (ValueSequence{ValueSequenceId{1}, "twice", {b, a, b}}));
  EXPECT_TRUE(graph.sequences()[0].values.empty());
}

// A graph with input x [2, 4] (value 0), parameters w0, w1 [4, 4] (values 1, 2) and the
// sequence [w0, w1] (sequence 0).
class RepeatTest : public ::testing::Test {
 protected:
  // The order of these calls fixes the ids that the tests below write as plain numbers. Another
  // input added here would shift them all.
  void SetUp() override {
    x = ok(graph.host_input("x", {2, 4}));
    w0 = ok(graph.parameter("w0", {4, 4}));
    w1 = ok(graph.parameter("w1", {4, 4}));
    weights = ok(graph.value_sequence("weights", {w0, w1}));
  }

  // The body that multiplies the first carried argument by the first iterated argument.
  static Result<ValueIds, GraphError> gemm_body(RegionBuilder& body,
                                                const RepeatArguments& arguments) {
    // With x as [2, 4] and a weight as [4, 4] the product is [2, 4] again. A yield must have the
    // shape of its carried value, so this body can be repeated any number of times.
    auto product = body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
    // The body hands the builder's error back, and the repeat returns it as its own.
    if (!product)
      return std::unexpected(product.error());
    return ValueIds{*product};
  }

  ComputeGraph graph;
  ValueId x, w0, w1;
  ValueSequenceId weights;
};

TEST_F(RepeatTest, NumbersArgumentsThenBodyThenTheRepeat) {
  // The arguments are copied out of the callback so that they can be checked after the repeat is
  // finished.
  RepeatArguments seen;
  const ValueIds results =
      ok(graph.repeat(2, {x}, {}, {weights}, [&](RegionBuilder& body, const RepeatArguments& a) {
        seen = a;
        return gemm_body(body, a);
      }));
  // One counter runs through the whole call: carried argument 3, iterated argument 4, product 5
  // inside the body, result 6 outside. The body is described once and not once per round, so a
  // count of 2 does not change these numbers.
  EXPECT_EQ(seen.carried, ValueIds{ValueId{3}});
  EXPECT_TRUE(seen.invariants.empty());
  EXPECT_EQ(seen.iterated, ValueIds{ValueId{4}});
  EXPECT_EQ(results, ValueIds{ValueId{6}});
  EXPECT_EQ(graph.value_shape(ValueId{6}), (TensorShape{2, 4}));

  ASSERT_EQ(graph.operations().size(), 1u);
  const Operation& op = graph.operations()[0];
  // The product in the body took operation 0 while the body was being built, so the repeat that
  // holds it is operation 1, although it is the graph's first entry.
  EXPECT_EQ(op.id, OperationId{1});
  // The input list holds the carried value alone; the weights are named by sequence id in the
  // repeat's own data.
  EXPECT_EQ(op.inputs, ValueIds{x});
  EXPECT_EQ(op.results, ValueIds{ValueId{6}});
  const auto& repeat = std::get<OperationKind::Repeat>(op.kind).repeat;
  EXPECT_EQ(repeat.count, 2u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 0u);
  EXPECT_EQ(repeat.iterated_inputs, std::vector<ValueSequenceId>{weights});
  EXPECT_EQ(repeat.body.arguments, (ValueIds{ValueId{3}, ValueId{4}}));
  EXPECT_EQ(repeat.body.yields, ValueIds{ValueId{5}});
  ASSERT_EQ(repeat.body.operations.size(), 1u);
  EXPECT_EQ(repeat.body.operations[0],
            (Operation{OperationId{0}, {ValueId{3}, ValueId{4}}, {ValueId{5}}, gemm()}));
  // The region keeps the shapes of its arguments as well as of its results. The iterated argument
  // has the shape of one member of the sequence, [4, 4].
  const std::map<ValueId, TensorShape> body_shapes = {
      {ValueId{3}, {2, 4}}, {ValueId{4}, {4, 4}}, {ValueId{5}, {2, 4}}};
  EXPECT_EQ(repeat.body.value_shapes, body_shapes);

  // Body values live only in the region.
  EXPECT_EQ(graph.value_shape(ValueId{5}), std::nullopt);
  // The shape of value 5 is known only to the region, so the graph treats the id as unknown. Both
  // refusals draw no id, and the next gelu gets value 7.
  EXPECT_EQ(graph.gelu(ValueId{5}).error(), unknown(5));
  EXPECT_EQ(graph.set_outputs({ValueId{5}}).error(), unknown(5));
  EXPECT_EQ(ok(graph.gelu(ValueId{6})), ValueId{7});
  EXPECT_EQ(graph.operations().back().id, OperationId{2});
}

TEST_F(RepeatTest, OrdersArgumentsAndInputsByRole) {
  // The shape [1, 4] broadcasts against x, so the sum keeps the shape [2, 4] that its carried
  // value needs.
  const ValueId bias = ok(graph.host_input("bias", {1, 4}));  // value 3
  // Three members for a count of 3, in an order that differs from the first sequence. Passing it
  // twice below must give two separate iterated arguments.
  const ValueSequenceId again = ok(graph.value_sequence("again", {w1, w0, w1}));
  RepeatArguments seen;
  const ValueIds results = ok(graph.repeat(
      3, {x, bias}, {w0}, {again, again}, [&](RegionBuilder& body, const RepeatArguments& a) {
        seen = a;
        auto sum = body.add(a.carried[0], a.carried[1]);
        // The lambda declares no return type, so both returns must spell out the same one for the
        // compiler to deduce it.
        if (!sum)
          return Result<ValueIds, GraphError>(std::unexpected(sum.error()));
        return Result<ValueIds, GraphError>(ValueIds{*sum, a.carried[1]});
      }));
  // Arguments are numbered by role: carried 4 and 5, invariant 6, iterated 7 and 8. The sum is
  // then 9, and the two results are 10 and 11.
  EXPECT_EQ(seen.carried, (ValueIds{ValueId{4}, ValueId{5}}));
  EXPECT_EQ(seen.invariants, ValueIds{ValueId{6}});
  EXPECT_EQ(seen.iterated, (ValueIds{ValueId{7}, ValueId{8}}));
  EXPECT_EQ(results, (ValueIds{ValueId{10}, ValueId{11}}));
  EXPECT_EQ(graph.value_shape(ValueId{11}), (TensorShape{1, 4}));

  const Operation& op = graph.operations().back();
  // The inputs list the carried values first and the invariants after them. The two counts below
  // are what tells a reader of the operation where one group ends: the first 2 entries are carried
  // and the next 1 is invariant.
  EXPECT_EQ(op.inputs, (ValueIds{x, bias, w0}));
  const auto& repeat = std::get<OperationKind::Repeat>(op.kind).repeat;
  EXPECT_EQ(repeat.carried_inputs, 2u);
  EXPECT_EQ(repeat.invariant_inputs, 1u);
  EXPECT_EQ(repeat.iterated_inputs.size(), 2u);
  // The second carried argument is yielded as it came in, so 5 appears here, yet outside the
  // repeat it still gets a fresh result id, 11.
  EXPECT_EQ(repeat.body.yields, (ValueIds{ValueId{9}, ValueId{5}}));
  EXPECT_EQ(repeat.body.value_shapes.at(ValueId{6}), (TensorShape{4, 4}));
  EXPECT_EQ(repeat.body.value_shapes.at(ValueId{8}), (TensorShape{4, 4}));
}

TEST_F(RepeatTest, WithoutCarriedValuesYieldsAndReturnsNothing) {
  // There is one result for each carried value, so without any the body yields nothing. The
  // callback may also return a plain list when it cannot fail.
  const ValueIds results =
      ok(graph.repeat(1, {}, {x}, {}, [](auto&, auto&) -> ValueIds { return {}; }));
  EXPECT_TRUE(results.empty());
  // The repeat is recorded even though it has no result.
  ASSERT_EQ(graph.operations().size(), 1u);
  EXPECT_TRUE(graph.operations()[0].results.empty());
}

// Failures before the body runs change nothing and draw no id; the body is not called.
TEST_F(RepeatTest, RejectsItsOwnArgumentsBeforeDrawingIds) {
  struct Case {
    const char* name;
    uint32_t count;
    ValueIds carried;
    ValueIds invariants;
    std::vector<ValueSequenceId> iterated;
    GraphError error;
  };
  // The graph has sequence 0 alone, so this id is unknown.
  const ValueSequenceId missing{7};
  // Most cases also hold a fault that is checked later, which fixes the order: count, carried
  // values, invariants, then sequences. In the short case the sequence has 2 members for 3 rounds,
  // and the error carries the sequence, the 2 and the 3.
  const std::vector<Case> cases = {
      {"count 0 before every other check",
       0,
       {ValueId{50}},
       {ValueId{51}},
       {missing},
       GraphError::EmptyRepeat{}},
      {"unknown carried", 1, {x, ValueId{50}}, {ValueId{51}}, {missing}, unknown(50)},
      {"unknown invariant", 1, {x}, {ValueId{51}}, {missing}, unknown(51)},
      {"unknown sequence", 1, {x}, {}, {weights, missing}, GraphError::UnknownSequence{missing}},
      {"short sequence", 3, {x}, {}, {weights}, GraphError::ShortSequence{weights, 2, 3}},
  };
  for (const Case& c : cases) {
    const ComputeGraph before = graph;
    const auto result =
        graph.repeat(c.count, c.carried, c.invariants, c.iterated, [&](auto&, auto&) -> ValueIds {
          ADD_FAILURE() << c.name << ": body called";
          return {};
        });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_text(result.error());
    EXPECT_EQ(graph, before) << c.name;
  }
  // Values 0 to 2 belong to the fixture. Since none of the failed repeats drew an id, the next
  // result is 3.
  EXPECT_EQ(ok(graph.gelu(x)), ValueId{3});
}

TEST_F(RepeatTest, AcceptsSequencesOfAtLeastCountValues) {
  // A count of 2 uses both weights, and a count of 1 leaves the second one unused, which is
  // allowed.
  ok(graph.repeat(2, {x}, {}, {weights}, gemm_body));
  ok(graph.repeat(1, {x}, {}, {weights}, gemm_body));
  const ValueSequenceId empty = ok(graph.value_sequence("empty", {}));
  // An empty sequence can be created, but it is too short for even one round.
  EXPECT_EQ(graph.repeat(1, {x}, {}, {empty}, gemm_body).error(),
            (GraphError::ShortSequence{empty, 0, 1}));
}

// Failures from the body on keep the ids drawn so far: the next call gets higher ids, but the
// graph's contents are unchanged.
TEST_F(RepeatTest, BodyFailuresKeepDrawnIdsButChangeNoContents) {
  // The last two fields give the ids that the next successful gelu must receive, which shows how
  // many the failed repeat used up.
  struct Case {
    const char* name;
    std::function<Result<ValueIds, GraphError>(RegionBuilder&, const RepeatArguments&)> body;
    GraphError error;
    uint32_t next_value;
    uint32_t next_operation;
  };
  const ValueId outer = x;
  const std::vector<Case> cases = {
      {"body uses an outer value",
       [&](RegionBuilder& b, const RepeatArguments& a) -> Result<ValueIds, GraphError> {
         // A body sees its own arguments and results and nothing else. An outer value has to be
         // passed in as carried or invariant. The two arguments drew values 3 and 4 before the
         // body ran, so the next value is 5.
         auto product = b.gemm(outer, a.iterated[0]);
         if (!product)
           return std::unexpected(product.error());
         return ValueIds{*product};
       },
       unknown(0), 5, 0},
      {"body error after an operation",
       [&](RegionBuilder& b, const RepeatArguments& a) -> Result<ValueIds, GraphError> {
         // The product succeeds and draws value 5 and operation 0 before the body gives up. It is
         // thrown away with the region, but its ids are not handed out again, so the next ones are
         // 6 and 1.
         ok(b.gemm(a.carried[0], a.iterated[0]));
         return std::unexpected(GraphError(GraphError::EmptyName{}));
       },
       GraphError::EmptyName{}, 6, 1},
      {"body shape error",
       [&](RegionBuilder& b, const RepeatArguments& a) -> Result<ValueIds, GraphError> {
         // The swapped order multiplies [4, 4] by [2, 4], where 4 and 2 do not match. A call
         // refused inside a body draws nothing, so only the two arguments count.
         auto product = b.gemm(a.iterated[0], a.carried[0]);
         if (!product)
           return std::unexpected(product.error());
         return ValueIds{*product};
       },
       invalid("GEMM inner dimensions do not match"), 5, 0},
      {"two yields for one carried value",
       [&](RegionBuilder&, const RepeatArguments& a) -> Result<ValueIds, GraphError> {
         // One carried value needs exactly one yield; the error gives the expected number first
         // and the actual number second.
         return ValueIds{a.carried[0], a.carried[0]};
       },
       GraphError::YieldArity{1, 2}, 5, 0},
      {"yield of another shape",
       [&](RegionBuilder&, const RepeatArguments& a) -> Result<ValueIds, GraphError> {
         // A yield becomes the carried argument of the next round, so it must keep that shape. The
         // weight is [4, 4] where [2, 4] is needed, and the error gives the index of the yield.
         return ValueIds{a.iterated[0]};
       },
       GraphError::YieldShape{0}, 5, 0},
      {"yield of the outer carried value",
       [&](RegionBuilder&, const RepeatArguments&) -> Result<ValueIds, GraphError> {
         // In the graph, x has the right shape, but the body does not know value 0. That is
         // reported as a wrong shape at index 0 and not as an unknown value.
         return ValueIds{outer};
       },
       GraphError::YieldShape{0}, 5, 0},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so the ids used up by one failure do not move the numbers
    // expected by the next.
    ComputeGraph g = graph;
    const ComputeGraph before = g;
    const auto result = g.repeat(2, {x}, {}, {weights}, c.body);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_text(result.error());
    EXPECT_EQ(g.operations(), before.operations()) << c.name;
    EXPECT_EQ(g.value_shapes(), before.value_shapes()) << c.name;
    EXPECT_EQ(g.sequences(), before.sequences()) << c.name;
    EXPECT_EQ(ok(g.gelu(x)), ValueId{c.next_value}) << c.name;
    EXPECT_EQ(g.operations().back().id, OperationId{c.next_operation}) << c.name;
  }
}

// The arguments take values 3 and 4 and the body adds no operation, so the result is value 5. A
// body without operations is valid.
TEST_F(RepeatTest, AcceptsACarriedArgumentYieldedUnchanged) {
  const ValueIds results =
      ok(graph.repeat(2, {x}, {w0}, {}, [](RegionBuilder&, const RepeatArguments& a) {
        return ValueIds{a.carried[0]};
      }));
  EXPECT_EQ(results, ValueIds{ValueId{5}});
  const auto& repeat = std::get<OperationKind::Repeat>(graph.operations()[0].kind).repeat;
  EXPECT_EQ(repeat.body.yields, ValueIds{ValueId{3}});
  EXPECT_TRUE(repeat.body.operations.empty());
}

// While a body is being built the graph refuses every building call, so the body's ids and the
// graph's never interleave; the body passes the refusal on, and the graph is usable afterwards.
TEST_F(RepeatTest, BuildingOnTheGraphInsideTheBodyIsRefused) {
  using Call = std::function<GraphError(ComputeGraph&)>;
  // A call that succeeds reports EmptyName, which no call here could fail with.
  const auto error_of = [](auto result) {
    return result ? GraphError::EmptyName{} : result.error();
  };
  // The new input has the shape [2], which would be refused for its rank at any other time.
  // Expecting the repeat-body error for it shows that this refusal comes before the checks of the
  // arguments.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"gelu", [&](ComputeGraph& g) { return error_of(g.gelu(x)); }},
      {"input", [&](ComputeGraph& g) { return error_of(g.host_input("y", {2})); }},
      {"outputs", [&](ComputeGraph& g) { return error_of(g.set_outputs({x})); }},
      {"sequence", [&](ComputeGraph& g) { return error_of(g.value_sequence("s", {x})); }},
      {"nested repeat",
       [&](ComputeGraph& g) {
         // The inner repeat would be valid by itself. It is refused because the graph is busy, so
         // repeats cannot be nested by calling the graph from a body.
         return error_of(g.repeat(1, {x}, {}, {}, [](RegionBuilder&, const RepeatArguments& a) {
           return ValueIds{a.carried[0]};
         }));
       }},
  };
  for (const auto& [name, call] : calls) {
    // The callback captures this copy by reference, so it calls the same graph whose repeat is
    // running. A call on the fixture's graph would find no body being built there.
    ComputeGraph g = graph;
    const auto result =
        g.repeat(1, {x}, {}, {},
                 [&](RegionBuilder&, const RepeatArguments&) -> Result<ValueIds, GraphError> {
                   return std::unexpected(call(g));
                 });
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), GraphError(GraphError::BuiltInRepeatBody{})) << name;
    EXPECT_EQ(g.operations(), graph.operations()) << name;
    EXPECT_EQ(g.inputs(), graph.inputs()) << name;
    EXPECT_EQ(g.outputs(), graph.outputs()) << name;
    EXPECT_EQ(g.sequences(), graph.sequences()) << name;
    // The refusal must end with the repeat even though its body failed.
    EXPECT_TRUE(g.gelu(x).has_value()) << name;
  }
}

// Operands that fit can broadcast to a result that does not; it is refused like an input of
// that size, in the graph and in a repeat body alike.
TEST(ShapeRules, ResultsWithMoreElementsThan64BitsCountAreRefused) {
  // Each dimension is 2 to the 16th, so the four together make 2 to the 64th, one more than the
  // largest 64-bit number.
  const GraphError too_many = invalid(
      "the result has more elements than 64 bits count in shape [65536, 65536, 65536, "
      "65536]");
  ComputeGraph graph;
  // This input has 2 to the 48th elements and the next one 2 to the 16th, so both are accepted.
  // Axis 1 of the first operand is the one that grows, from 1 to 65536, when they are added.
  const ValueId a = ok(graph.host_input("a", {65536, 1, 65536, 65536}));
  const ValueId b = ok(graph.host_input("b", {65536, 1, 1}));
  // Here the batch axes [65536, 1] and [1, 65536] broadcast to [65536, 65536], and a column times
  // a row gives a matrix of that size as well. The product thus reaches the same shape as the sum.
  const ValueId left = ok(graph.host_input("left", {65536, 1, 65536, 1}));
  const ValueId right = ok(graph.host_input("right", {1, 65536, 1, 65536}));
  EXPECT_EQ(graph.add(a, b).error(), too_many);
  EXPECT_EQ(graph.gemm(left, right).error(), too_many);
  // The sum fails inside the body, so the error is about its size, and the yield, whose shape
  // would not match the carried one either, is not reached.
  const auto repeated = graph.repeat(
      1, {a}, {b}, {},
      [](RegionBuilder& body, const RepeatArguments& arguments) -> Result<ValueIds, GraphError> {
        auto sum = body.add(arguments.carried[0], arguments.invariants[0]);
        if (!sum)
          return std::unexpected(sum.error());
        return ValueIds{*sum};
      });
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), too_many);
  EXPECT_TRUE(graph.operations().empty());
}

// ---------------------------------------------------------------------------------------------
// Region builder and id counters

TEST(RegionBuilder, FinishRejectsYieldsOutsideTheBody) {
  // The builder takes both counters by reference and advances them in place, which is how ids go
  // on across a region's border. Starting at 10 and 20 makes ids from the wrong counter easy to
  // spot.
  uint32_t next_operation = 10;
  uint32_t next_value = 20;
  // The argument ids are given by the caller and not drawn here. Their shapes are paired with them
  // by position: value 1 is [2, 3] and value 2 is [3, 5].
  RegionBuilder builder({ValueId{1}, ValueId{2}}, {{2, 3}, {3, 5}}, next_operation, next_value);
  EXPECT_EQ(ok(builder.gemm(ValueId{1}, ValueId{2})), ValueId{20});
  EXPECT_EQ(ok(builder.add(ValueId{20}, ValueId{20})), ValueId{21});
  // Value 1 is [2, 3] and value 20 is [2, 5], so the last axes clash. The refused call draws
  // nothing: two operations and two values were made, and the counters stand at 12 and 22.
  EXPECT_EQ(builder.add(ValueId{1}, ValueId{20}).error(),
            invalid("dimensions 3 and 5 cannot be broadcast"));
  EXPECT_EQ(next_operation, 12u);
  EXPECT_EQ(next_value, 22u);
  // Finishing uses up the builder, hence the move. Value 21 belongs to the body and value 3 does
  // not, so the yield list is refused.
  EXPECT_EQ(std::move(builder).finish({ValueId{21}, ValueId{3}}).error(), unknown(3));

  // An argument may be yielded directly and may have rank one here, since the rank rule belongs to
  // the graph's inputs.
  RegionBuilder other({ValueId{1}}, {{2}}, next_operation, next_value);
  const Region region = ok(std::move(other).finish({ValueId{1}}));
  EXPECT_EQ(region.arguments, ValueIds{ValueId{1}});
  EXPECT_EQ(region.yields, ValueIds{ValueId{1}});
  EXPECT_TRUE(region.operations.empty());
}

TEST(RegionBuilder, MismatchedArgumentShapesAreABrokenInvariant) {
  uint32_t next_operation = 0;
  uint32_t next_value = 0;
  // One argument without a shape is a mistake in the calling code and not in a user's graph, so it
  // throws instead of returning a GraphError.
  EXPECT_THROW(RegionBuilder({ValueId{1}}, {}, next_operation, next_value), InvariantViolation);
}

// Drawing from a counter at 4294967295 is fatal, so the largest id handed out is 4294967294.
TEST(IdCounters, NeverWrap) {
  struct Case {
    const char* name;
    uint32_t next_operation;
    uint32_t next_value;
    bool fails;
  };
  // The first case can still draw one id from each counter. In the other two, one exhausted
  // counter is enough to stop the call although the other is at 0.
  const std::vector<Case> cases = {
      {"both counters at the last id", kMaxId - 1, kMaxId - 1, false},
      {"operation counter exhausted", kMaxId, 0, true},
      {"value counter exhausted", 0, kMaxId, true},
  };
  for (const Case& c : cases) {
    uint32_t next_operation = c.next_operation;
    uint32_t next_value = c.next_value;
    // A [2, 2] argument multiplied by itself or added to itself is valid, so a throw can only come
    // from the counters.
    RegionBuilder builder({ValueId{1}}, {{2, 2}}, next_operation, next_value);
    if (c.fails) {
      EXPECT_THROW((void)builder.gemm(ValueId{1}, ValueId{1}), InvariantViolation) << c.name;
    } else {
      EXPECT_EQ(ok(builder.gemm(ValueId{1}, ValueId{1})), ValueId{kMaxId - 1}) << c.name;
      // The draw returned 4294967294 and left the counter at 4294967295, so the following call has
      // no id to take and must throw.
      EXPECT_EQ(next_operation, kMaxId) << c.name;
      EXPECT_THROW((void)builder.add(ValueId{1}, ValueId{1}), InvariantViolation) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Debug texts

TEST(GraphDebugText, NamesVariantsAndFields) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // An alternative without data prints its bare name, one with a single unnamed payload uses
  // parentheses, and named fields appear in braces. A fixed attention scale prints its bits as a
  // decimal number: 1.0 is 0x3F800000, which is 1065353216.
  const std::vector<Case> cases = {
      {debug_text(GraphError(GraphError::EmptyName{})), "EmptyName"},
      {debug_text(unknown(3)), "UnknownValue(ValueId(3))"},
      {debug_text(GraphError(GraphError::UnknownSequence{ValueSequenceId{2}})),
       "UnknownSequence(ValueSequenceId(2))"},
      {debug_text(GraphError(GraphError::EmptyRepeat{})), "EmptyRepeat"},
      {debug_text(GraphError(GraphError::ShortSequence{ValueSequenceId{0}, 1, 2})),
       "ShortSequence { sequence: ValueSequenceId(0), available: 1, required: 2 }"},
      {debug_text(GraphError(GraphError::YieldArity{1, 2})),
       "YieldArity { expected: 1, actual: 2 }"},
      {debug_text(invalid("wrong input arity")), "InvalidShape(\"wrong input arity\")"},
      {debug_text(GraphError(GraphError::SequenceShape{1})), "SequenceShape { entry: 1 }"},
      {debug_text(GraphError(GraphError::YieldShape{0})), "YieldShape { index: 0 }"},
      {debug_text(GraphError(GraphError::BuiltInRepeatBody{})), "BuiltInRepeatBody"},
      {debug_text(OperationId{4}), "OperationId(4)"},
      {debug_text(gemm(true)),
       "Gemm(GemmOptions { transpose_left: true, transpose_right: false })"},
      {debug_text(kGelu), "Gelu"},
      {debug_text(kAdd), "Add(AddOptions { broadcasting: Numpy })"},
      {debug_text(heads(3)), "SplitHeads(SplitHeadsOptions { heads: 3 })"},
      {debug_text(scaled(1.0f)),
       "FlashAttention(AttentionOptions { causal: true, scale: ValueBits(1065353216) })"},
      {debug_text(AttentionOptions()),
       "AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace vyx::codegen
