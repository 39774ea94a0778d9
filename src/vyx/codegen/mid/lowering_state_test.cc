/*
 * Exercises the value table of a planning branch and the two graph look-ups. The table tests
 * append values, fill the two id sets by hand where needed, and then check ids, origins, set
 * membership and layouts. Broken preconditions are provoked on purpose and observed through the
 * text of the assertion. The look-up tests use a one-entry map and a small graph with a repeat.
 */
#include "vyx/codegen/mid/lowering_state.h"

#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/assert_test_support.h"

namespace vyx::codegen::mid {
namespace {

using ValueIds = std::vector<ValueId>;
using ::vyx::test_support::violation;

// The shape and precision are fixed, so two of these types differ just in their tile count.
TensorType row_type(uint16_t tiles) {
  return TensorType({8, 16}, Precision::F16, Layout::row_sharded(tiles));
}

// Unwraps a result the test needs to succeed, recording a test failure when it holds an error.
template <class T, class E>
T ok(std::expected<T, E> result) {
  EXPECT_TRUE(result.has_value());
  return *result;
}

TEST(LoweringState, NewValuesAreTheirOwnRootAndGroupAtTheirIndex) {
  LoweringState state;
  const MidValueId first = state.value(ValueId{7}, row_type(2));
  const MidValueId second = state.value_in_storage_group(ValueId{8}, row_type(4), first);

  EXPECT_EQ(first, MidValueId{0});
  EXPECT_EQ(second, MidValueId{1});
  // The fields are id, type, origin, allocation requirements, allocation root, storage group and
  // tile offset. The second value below differs in kind from the first at one place: its group is
  // the first value's id while its root is its own.
  EXPECT_EQ(state.get(first), (MidValue{first, row_type(2), ValueId{7}, {}, first, first, 0}));
  EXPECT_EQ(state.get(second), (MidValue{second, row_type(4), ValueId{8}, {}, second, first, 0}));
  EXPECT_TRUE(state.automatic_inputs.empty());
  EXPECT_TRUE(state.parameter_values.empty());
}

TEST(LoweringState, DerivedValuesKeepOriginAndParameterhoodButNotAutomaticChoice) {
  LoweringState state;
  const MidValueId parameter = state.value(ValueId{1}, row_type(2));
  const MidValueId automatic = state.value(ValueId{2}, row_type(2));
  // Creating a value touches neither set, so the test marks both sources itself before deriving
  // from them.
  state.parameter_values.insert(parameter);
  state.automatic_inputs.insert(automatic);

  const MidValueId from_parameter = state.derived_value(parameter, row_type(4));
  const MidValueId from_automatic = state.derived_value(automatic, row_type(4));

  EXPECT_EQ(state.get(from_parameter).origin, ValueId{1});
  EXPECT_EQ(state.get(from_parameter).tensor_type, row_type(4));
  EXPECT_EQ(state.get(from_automatic).origin, ValueId{2});
  // The derived value joins its source in the parameter set, while the automatic set still holds
  // just the original input.
  EXPECT_EQ(state.parameter_values, (PlannedValueSet{parameter, from_parameter}));
  EXPECT_EQ(state.automatic_inputs, PlannedValueSet{automatic});
}

TEST(LoweringState, BrokenInvariantsStopWithAnAssertion) {
  LoweringState state;
  const MidValueId staging = state.value(ValueId{0}, row_type(2));
  // Values made through the table have an origin, so the test removes it to reach the assertion in
  // derived_value.
  state.values[staging.index()].origin.reset();

  EXPECT_NE(violation([&] {
              (void)state.derived_value(staging, row_type(2));
            }).find("derived semantic values retain an origin"),
            std::string::npos);
  // The origin is checked before the append, so a failed derivation leaves the table at its one
  // value.
  EXPECT_EQ(state.values.size(), 1u) << "nothing is appended";
  // With one value in the table, index 1 is the first id outside it, which tests the exact edge of
  // the bounds check.
  EXPECT_NE(violation([&] { (void)state.get(MidValueId{1}); }), "no violation");
  EXPECT_NE(violation([&] { (void)state.at(MidValueId{1}); }), "no violation");
  // Here the source id itself is unknown, so the look-up fails before the origin is ever read.
  EXPECT_NE(violation([&] { (void)state.derived_value(MidValueId{5}, row_type(2)); }),
            "no violation");
}

TEST(LoweringState, AnAutomaticInputIsRetargetedOnce) {
  LoweringState state;
  const MidValueId input = state.value(ValueId{0}, row_type(2));
  const MidValueId fixed = state.value(ValueId{1}, row_type(2));
  state.automatic_inputs.insert(input);

  EXPECT_TRUE(state.retarget_automatic_input(input, Layout::mpu_left(16, 2)));
  // The first call took the input out of the automatic set, so this one returns false and the
  // layout with 16 and 2 must survive, as checked below.
  EXPECT_FALSE(state.retarget_automatic_input(input, Layout::row_sharded(8)));
  EXPECT_FALSE(state.retarget_automatic_input(fixed, Layout::row_sharded(8)));

  EXPECT_EQ(state.get(input).tensor_type,
            TensorType({8, 16}, Precision::F16, Layout::mpu_left(16, 2)));
  EXPECT_EQ(state.get(fixed).tensor_type, row_type(2));
  EXPECT_TRUE(state.automatic_inputs.empty());
}

TEST(Lookup, GivesTheHolderOrUnknownValueOfTheAskedValue) {
  const PlannedValues values = {{ValueId{3}, MidValueId{1}}};
  EXPECT_EQ(ok(lookup(values, ValueId{3})), MidValueId{1});

  // The error carries the id that was asked for, not the one the map holds.
  const LoweringResult<MidValueId> missing = lookup(values, ValueId{4});
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<LoweringError::UnknownValue>());
  EXPECT_EQ(missing.error().get_if<LoweringError::UnknownValue>()->value, ValueId{4});
}

TEST(OperationGraphInputs, ARepeatReadsItsInputsThenEachIteratedSequence) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {2, 4}));
  const ValueId scale = ok(graph.host_input("scale", {2, 4}));
  ValueIds weights;
  for (const char* name : {"w0", "w1", "w2", "w3"})
    weights.push_back(ok(graph.parameter(name, {4, 4})));
  const ValueSequenceId first = ok(graph.value_sequence("first", {weights[0], weights[1]}));
  const ValueSequenceId second = ok(graph.value_sequence("second", {weights[2], weights[3]}));
  // A plain operation to compare with the repeat: it becomes operation 0 and the repeat operation
  // 1. The operations built inside the body do not count among the graph's two.
  ok(graph.gemm(x, weights[0]));
  ok(graph.repeat(2, {x}, {scale}, {first, second},
                  [](RegionBuilder& body, const RepeatArguments& a) -> ComputeGraph::RepeatResult {
                    const ValueId h = *body.gemm(a.carried[0], a.iterated[0]);
                    const ValueId g = *body.gemm(h, a.iterated[1]);
                    return ValueIds{*body.add(g, a.invariants[0])};
                  }));

  ASSERT_EQ(graph.operations().size(), 2u);
  EXPECT_EQ(operation_graph_inputs(graph.operations()[0], graph), (ValueIds{x, weights[0]}));
  // Sequences are listed one after the other in full, giving w0, w1, w2, w3. Interleaving them by
  // iteration would give w0, w2, w1, w3 instead.
  EXPECT_EQ(operation_graph_inputs(graph.operations()[1], graph),
            (ValueIds{x, scale, weights[0], weights[1], weights[2], weights[3]}));
}

}  // namespace
}  // namespace vyx::codegen::mid
