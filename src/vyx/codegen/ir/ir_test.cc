/*
 * Checks the planned-graph types as plain values: how ids order and print, which plan an operation
 * answers with, that copies are independent, that equality reaches nested fields, and what the
 * debug text says. Small builders produce fixed values and operations, and nested_graph assembles
 * them into a graph with a repeat body that the copy and equality tests then edit in place. The
 * tests share builders but no mutable state, so each may change its own graph freely. The edits
 * address operations by position and therefore depend on the order in which nested_graph adds
 * them.
 */
#include "vyx/codegen/ir/ir.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen::mid {
namespace {

// One index feeds the id, the origin, the allocation root and the storage group, so each value is
// its own root and sits in its own group. Tests that print value_of(3) therefore expect the number
// 3 in all four places.
MidValue value_of(uint32_t index) {
  const MidValueId id = MidValueId::from_index(index);
  return MidValue{id,
                  TensorType({2, 8}, Precision::F16, Layout::row_sharded(2)),
                  ValueId{index},
                  AllocationRequirements{},
                  id,
                  id,
                  0};
}

// Source, inputs, results and metrics are the same for each kind, so two operations built here
// differ only in what their kind holds.
MidOperation operation_of(MidOperationKind kind) {
  return MidOperation{OperationId{0},
                      {MidValueId::from_index(0)},
                      {MidValueId::from_index(1)},
                      std::move(kind),
                      {}};
}

OperatorPlan gelu_plan() {
  OperatorPlan plan;
  plan.dispatch = OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal};
  return plan;
}

// Both optional parts stay unset, which prints as None at either end of the Convert text and
// leaves `mappings` free for the copy test to fill in as a visible edit.
MidOperationKind::Convert streamed_retile() {
  return MidOperationKind::Convert{std::nullopt, ConversionStrategy::DirectRetile,
                                   OperandMaterialization::DispatchSlices, std::nullopt};
}

// A one-stage schedule copying shard 0 of value 0 to value 1.
std::vector<stage::Stage> copy_schedule() {
  // The domain has no axes and the shard expressions have no terms, so the move needs no bound
  // coordinate. That lets the same schedule stand at top level, in a repeat body or inside a loop.
  stage::StageMove move{{},
                        {MidValueId::from_index(0), {}, {}},
                        {MidValueId::from_index(1), {}, {}},
                        {CopyGeometry{0, 0, 16, {}}}};
  return {stage::Stage::Move{{std::move(move)}}};
}

TEST(MidValueId, WrapsA32BitIndexAndOrdersByIt) {
  constexpr uint32_t kLargest = std::numeric_limits<uint32_t>::max();
  // The largest 32-bit number must survive the round trip, so no index may be set aside as a
  // marker.
  EXPECT_EQ(MidValueId::from_index(kLargest).index(), kLargest);
  static_assert(std::is_same_v<decltype(MidValueId{}.index()), uint32_t>);
  // The pair 2 and 10 tells numeric order from text order, in which "10" would come first.
  EXPECT_LT(MidValueId::from_index(2), MidValueId::from_index(10));
  EXPECT_EQ(MidValueId::from_index(4), MidValueId{4});
  EXPECT_EQ(fmt::format("{}", MidValueId::from_index(7)), "MidValueId(7)");
}

TEST(MidOperation, OperatorPlanAndConversionAnswerOnlyForTheirKind) {
  const MidOperation op = operation_of(MidOperationKind::Operator{gelu_plan()});
  ASSERT_NE(op.operator_plan(), nullptr);
  EXPECT_EQ(*op.operator_plan(), gelu_plan());
  EXPECT_EQ(op.conversion(), std::nullopt);

  const MidOperation convert = operation_of(streamed_retile());
  EXPECT_EQ(convert.operator_plan(), nullptr);
  EXPECT_EQ(convert.conversion(),
            std::pair(ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices));

  // These kinds carry neither an operator plan nor a conversion, so both accessors must answer
  // with their empty result instead of reading the wrong alternative.
  const MidOperationKind others[] = {
      MidOperationKind::Schedule{copy_schedule()},
      MidOperationKind::Reduce{ReductionStaging::Streamed, {}},
      MidOperationKind::Repeat{MidRepeat{}},
  };
  // The kind's index is added to the failure message because the loop alone would not show which
  // kind failed.
  for (const MidOperationKind& kind : others) {
    const MidOperation other = operation_of(kind);
    EXPECT_EQ(other.operator_plan(), nullptr) << kind.index();
    EXPECT_EQ(other.conversion(), std::nullopt) << kind.index();
  }
}

TEST(MidGraph, DefaultIsEmptyWithZeroMetrics) {
  const MidGraph graph;
  EXPECT_TRUE(graph.inputs.empty());
  EXPECT_TRUE(graph.values.empty());
  EXPECT_TRUE(graph.operations.empty());
  EXPECT_TRUE(graph.outputs.empty());
  EXPECT_EQ(graph.metrics, PlanMetrics<MemoryPeaks>{});
}

// A graph with a schedule and a repeat whose body holds a conversion and another schedule.
MidGraph nested_graph() {
  MidGraph graph;
  graph.inputs.push_back(MidInput{"x", GraphInputKind::Host, MidValueId::from_index(0)});
  // Four values cover each id the graph names: operations use 0 and 1, the repeat body takes 2 as
  // its argument and yields 3, and 3 is also the graph's output.
  for (uint32_t i = 0; i < 4; ++i)
    graph.values.push_back(value_of(i));
  graph.operations.push_back(operation_of(MidOperationKind::Schedule{copy_schedule()}));

  MidRepeat repeat;
  repeat.count = 3;
  // One carried input goes with the single body argument and the single yield set below; change
  // the three together.
  repeat.carried_inputs = 1;
  repeat.body.arguments = {MidValueId::from_index(2)};
  repeat.body.operations = {operation_of(streamed_retile()),
                            operation_of(MidOperationKind::Schedule{copy_schedule()})};
  repeat.body.yields = {MidValueId::from_index(3)};
  graph.operations.push_back(operation_of(MidOperationKind::Repeat{std::move(repeat)}));
  graph.outputs = {MidValueId::from_index(3)};
  graph.metrics.cost.cycles = 42;
  return graph;
}

// Relies on nested_graph adding the schedule first and the repeat second. The reference points
// into the graph passed in, so edits through it change that graph.
MidRepeat& repeat_of(MidGraph& graph) {
  return graph.operations[1].kind.get_if<MidOperationKind::Repeat>()->repeat;
}

TEST(MidGraph, ACopySharesNothingWithItsOriginal) {
  const MidGraph original = nested_graph();
  MidGraph copy = original;
  ASSERT_EQ(copy, original);

  // Edit the copy's nested schedule inside the repeat body, and its conversion plan.
  MidRepeat& repeat = repeat_of(copy);
  auto* schedule = repeat.body.operations[1].kind.get_if<MidOperationKind::Schedule>();
  ASSERT_NE(schedule, nullptr);
  // Growing the stage list two levels down would show up in the original if the repeat body or its
  // schedule were held through a shared pointer.
  schedule->stages.push_back(stage::Stage::Loop{1, 2, copy_schedule()});
  repeat.body.operations[0].kind.get_if<MidOperationKind::Convert>()->mappings.emplace();
  copy.values[2].tile_offset = 1;

  EXPECT_NE(copy, original);
  // Compares with a freshly built graph, because the const on `original` does not protect storage
  // it might share with the copy.
  EXPECT_EQ(original, nested_graph());
}

TEST(MidGraph, EqualityLooksIntoEveryNestedField) {
  const MidGraph base = nested_graph();
  // Each edit works on its own copy of the base, so edits cannot add up or hide one another. A
  // false result means that equality skips the edited field.
  const auto differs = [&base](auto edit) {
    MidGraph changed = base;
    edit(changed);
    return changed != base;
  };
  EXPECT_TRUE(differs([](MidGraph& g) { g.inputs[0].name = "y"; }));
  EXPECT_TRUE(differs([](MidGraph& g) { g.values[1].origin.reset(); }));
  EXPECT_TRUE(differs([](MidGraph& g) { g.metrics.memory.exchange_rows = 1; }));
  EXPECT_TRUE(differs([](MidGraph& g) { repeat_of(g).count = 4; }));
  EXPECT_TRUE(differs([](MidGraph& g) { repeat_of(g).body.metrics.cost.cycles = 1; }));
  EXPECT_TRUE(differs([](MidGraph& g) { repeat_of(g).body.operations[0].source.reset(); }));
  EXPECT_TRUE(differs(
      [](MidGraph& g) { repeat_of(g).body.operations[1].metrics.memory.peak.standard = 8; }));
  // Swaps the move for an empty compute stage, so here the alternative held differs and not just a
  // field within it.
  EXPECT_TRUE(differs([](MidGraph& g) {
    auto* schedule = g.operations[0].kind.get_if<MidOperationKind::Schedule>();
    schedule->stages[0] = stage::Stage::Compute{};
  }));
}

TEST(MidDebug, PrintsEveryFieldByNameAndKindsAsTuples) {
  const MidValue value = value_of(3);
  // The tensor type is formatted separately and spliced in, so the test fixes the record around it
  // without repeating the type's own text.
  EXPECT_EQ(fmt::format("{}", value),
            fmt::format("MidValue {{ id: MidValueId(3), tensor_type: {}, origin: Some(ValueId(3)), "
                        "allocation: AllocationRequirements {{ alignment: 0, access_tail_bytes: 0, "
                        "memory_element: Any, iterated: false }}, allocation_root: MidValueId(3), "
                        "storage_group: MidValueId(3), tile_offset: 0 }}",
                        value.tensor_type));

  const MidOperation convert = operation_of(streamed_retile());
  EXPECT_EQ(fmt::format("{}", convert),
            fmt::format("MidOperation {{ source: Some(OperationId(0)), inputs: [MidValueId(0)], "
                        "results: [MidValueId(1)], kind: Convert(None, DirectRetile, "
                        "DispatchSlices, None), metrics: {} }}",
                        convert.metrics));

  MidRepeat repeat;
  repeat.count = 3;
  repeat.carried_inputs = 1;
  repeat.body.arguments = {MidValueId::from_index(2)};
  repeat.body.yields = {MidValueId::from_index(2)};
  EXPECT_EQ(fmt::format("{}", MidOperationKind(MidOperationKind::Repeat{repeat})),
            fmt::format("Repeat(MidRepeat {{ count: 3, carried_inputs: 1, invariant_inputs: 0, "
                        "iterated_inputs: [], body: MidRegion {{ arguments: [MidValueId(2)], "
                        "operations: [], yields: [MidValueId(2)], metrics: {} }} }})",
                        repeat.body.metrics));

  EXPECT_EQ(fmt::format("{}", MidOperationKind(MidOperationKind::Schedule{copy_schedule()})),
            fmt::format("Schedule({})", dbg(copy_schedule())));
  // Only the start of the text is compared, which fixes the tuple form and the leading fields
  // while the rest of the requirements may change.
  EXPECT_TRUE(
      fmt::format("{}", MidOperationKind(MidOperationKind::Reduce{ReductionStaging::Streamed, {}}))
          .starts_with("Reduce(Streamed, OperatorRequirements { inputs: [], "));
  EXPECT_TRUE(fmt::format("{}", MidOperationKind(MidOperationKind::Operator{gelu_plan()}))
                  .starts_with("Operator(OperatorPlan { dispatch: Gelu { mapping: TileLocal }, "));
}

}  // namespace
}  // namespace vyx::codegen::mid
