#include "vyx/codegen/mid/repeat.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/mid/beam_test_support.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/diag/diag.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

using test_support::f16;
using test_support::field_names;
using test_support::PlanningFixture;

// A square F16 matrix, the shape every repeat here carries.
ValueId matrix(PlanningFixture& fixture, Layout layout, bool parameter = false) {
  return fixture.input({64, 64}, f16(std::move(layout)), parameter);
}

ValueId automatic_matrix(PlanningFixture& fixture) {
  const ValueId value = matrix(fixture, Layout::row_sharded(16));
  fixture.state.automatic_inputs.insert(fixture.values.at(value));
  return value;
}

using Body = std::function<ComputeGraph::RepeatResult(RegionBuilder&, const RepeatArguments&)>;

Body gemm_of_first_two() {
  return [](RegionBuilder& body, const RepeatArguments& args) -> ComputeGraph::RepeatResult {
    const ValueId right = args.invariants.empty() ? args.iterated[0] : args.invariants[0];
    return std::vector{body.gemm(args.carried[0], right).value()};
  };
}

Body yields_first_invariant() {
  return [](RegionBuilder&, const RepeatArguments& args) -> ComputeGraph::RepeatResult {
    return std::vector{args.invariants[0]};
  };
}

Body doubles_carried() {
  return [](RegionBuilder& body, const RepeatArguments& args) -> ComputeGraph::RepeatResult {
    return std::vector{body.add(args.carried[0], args.carried[0]).value()};
  };
}

// Appends a repeat to the fixture's graph and returns its results.
std::vector<ValueId> add_repeat(PlanningFixture& fixture, uint32_t count,
                                std::vector<ValueId> carried, std::vector<ValueId> invariants,
                                std::vector<ValueSequenceId> iterated, const Body& body) {
  auto results = fixture.graph.repeat(count, std::move(carried), std::move(invariants),
                                      std::move(iterated), body);
  VYX_ASSERT(results.has_value(), "test repeat is valid");
  fixture.resolve_tile_counts();
  return *results;
}

// A repeat lowered on a copy of the fixture's entry branch.
struct Lowered {
  LoweringResult<void> result;
  BeamBranch branch;

  [[nodiscard]] const MidOperation& step() const { return branch.operations.back(); }
  [[nodiscard]] const MidRepeat& repeat() const {
    return step().kind.get_if<MidOperationKind::Repeat>()->repeat;
  }
  [[nodiscard]] const MidValue& value(MidValueId id) const { return branch.state.get(id); }
  [[nodiscard]] const TensorFormat& format(MidValueId id) const {
    return value(id).tensor_type.format;
  }
};

// Lowers `repeat` (the record of `operation`) on `branch`, taking bodies from and adding them to
// `bodies`.
Lowered lower_on(const PlanningFixture& fixture, BeamBranch branch, const Operation& operation,
                 const Repeat& repeat, const cost::CostModel& model, PlannedRepeatBodies& bodies) {
  const cost::MemoizedCostModel costs(model, fixture.config.tile_count);
  Lowered lowered{{}, std::move(branch)};
  lowered.result =
      lower_repeat(operation, repeat, lowered.branch.values, fixture.graph, fixture.config, costs,
                   lowered.branch.state, lowered.branch.operations, bodies);
  return lowered;
}

// Lowers `repeat` on the fixture's entry branch, with no body planned before.
Lowered lower(const PlanningFixture& fixture, const Operation& operation, const Repeat& repeat,
              const cost::CostModel& model) {
  PlannedRepeatBodies bodies;
  return lower_on(fixture, BeamBranch{fixture.values, fixture.state, {}, {}, nullptr, nullptr},
                  operation, repeat, model, bodies);
}

const Repeat& record_of(const Operation& operation) {
  return operation.kind.get_if<OperationKind::Repeat>()->repeat;
}

// Lowers the fixture's last operation, a repeat, with the chip's prices.
Lowered lower_last(const PlanningFixture& fixture) {
  const Operation& operation = fixture.graph.operations().back();
  return lower(fixture, operation, record_of(operation), fixture.chip);
}

// ---------------------------------------------------------------------------------------------
// Inputs, arguments, sequence elements and yields

// The repeat reads every input in its argument's format and storage group, whatever the body
// chose for the argument; an input whose layout was still free is free no longer, since the
// repeat now depends on it.
TEST(LowerRepeat, EveryInputArrivesInItsArgumentsFormat) {
  struct Case {
    std::string name;
    std::function<void(PlanningFixture&)> build;
    // Whether the body moves the second argument off the layout its input arrived in.
    bool body_moves_second_argument;
    // Whether the input at position 1 is converted before the repeat.
    bool converts_second_input;
  };
  const std::vector<Case> cases = {
      {"one automatic value read at two positions that the body lays out differently",
       [](PlanningFixture& f) {
         const ValueId x = automatic_matrix(f);
         add_repeat(f, 2, {x}, {x}, {}, gemm_of_first_two());
       },
       true, true},
      {"an automatic invariant input that the body lays out",
       [](PlanningFixture& f) {
         const ValueId x = matrix(f, Layout::row_sharded(16));
         const ValueId w = automatic_matrix(f);
         add_repeat(f, 2, {x}, {w}, {}, gemm_of_first_two());
       },
       true, false},
      {"an automatic invariant argument that the body yields unused",
       [](PlanningFixture& f) {
         const ValueId x = matrix(f, Layout::row_sharded(8));
         const ValueId y = automatic_matrix(f);
         add_repeat(f, 2, {x}, {y}, {}, yields_first_invariant());
       },
       false, false},
  };
  for (const Case& c : cases)
    [&] {
      SCOPED_TRACE(c.name);
      PlanningFixture fixture(16);
      c.build(fixture);
      const Lowered lowered = lower_last(fixture);
      ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
      const MidOperation& step = lowered.step();
      const MidRepeat& repeat = lowered.repeat();
      const Operation& operation = fixture.graph.operations().back();
      ASSERT_EQ(step.inputs.size(), 2u);
      ASSERT_EQ(repeat.body.arguments.size(), 2u);
      EXPECT_EQ(lowered.format(repeat.body.arguments[1]).layout != Layout::row_sharded(16),
                c.body_moves_second_argument);
      for (std::size_t i = 0; i < step.inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const MidValueId argument = repeat.body.arguments[i];
        EXPECT_EQ(lowered.format(step.inputs[i]), lowered.format(argument));
        EXPECT_EQ(lowered.value(step.inputs[i]).storage_group,
                  lowered.value(argument).storage_group);
        EXPECT_FALSE(lowered.branch.state.automatic_inputs.contains(step.inputs[i]));
      }
      EXPECT_EQ(step.inputs[0], fixture.values.at(operation.inputs[0]));
      const MidValueId second = fixture.values.at(operation.inputs[1]);
      if (!c.converts_second_input) {
        EXPECT_EQ(step.inputs[1], second);
        EXPECT_EQ(lowered.branch.operations.size(), 1u);
        return;
      }
      // The conversion runs before the repeat, for it, and stores its result with the value.
      EXPECT_NE(step.inputs[1], second);
      EXPECT_EQ(lowered.value(step.inputs[1]).storage_group, lowered.value(second).storage_group);
      ASSERT_EQ(lowered.branch.operations.size(), 2u);
      const MidOperation& conversion = lowered.branch.operations[0];
      EXPECT_TRUE(conversion.kind.is<MidOperationKind::Convert>());
      EXPECT_EQ(conversion.source, operation.id);
      EXPECT_EQ(conversion.inputs, std::vector{second});
      EXPECT_EQ(conversion.results, std::vector{step.inputs[1]});
    }();
}

// Every element of a sequence is read in the argument's format from the argument's storage
// group: elements already in that format are read as they are, others through a conversion
// before the repeat whose result joins the group.
TEST(LowerRepeat, IteratedElementsArriveInTheArgumentsFormatAndGroup) {
  for (const bool second_in_another_layout : {false, true})
    [&] {
      SCOPED_TRACE(second_in_another_layout);
      PlanningFixture fixture(16);
      const ValueId x = matrix(fixture, Layout::row_sharded(16));
      const ValueId first = matrix(fixture, Layout::row_sharded(16), true);
      const ValueId second =
          matrix(fixture,
                 second_in_another_layout ? Layout::row_sharded(8) : Layout::row_sharded(16), true);
      const ValueSequenceId weights = fixture.graph.value_sequence("w", {first, second}).value();
      add_repeat(fixture, 2, {x}, {}, {weights}, gemm_of_first_two());
      const Lowered lowered = lower_last(fixture);
      ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
      const MidRepeat& repeat = lowered.repeat();

      const MidValueId first_id = fixture.values.at(first);
      const MidValueId second_id = fixture.values.at(second);
      const MidValueId argument = repeat.body.arguments.at(1);
      ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
      const std::vector<MidValueId>& elements = repeat.iterated_inputs[0];
      ASSERT_EQ(elements.size(), 2u);
      EXPECT_EQ(elements[0], first_id);
      for (const MidValueId element : elements) {
        EXPECT_EQ(lowered.format(element), lowered.format(argument));
        EXPECT_EQ(lowered.value(element).storage_group, first_id);
      }
      EXPECT_EQ(lowered.value(second_id).storage_group, first_id);
      EXPECT_EQ(lowered.value(argument).storage_group, first_id);
      EXPECT_TRUE(lowered.branch.state.parameter_values.contains(argument));
      if (!second_in_another_layout) {
        EXPECT_EQ(elements[1], second_id);
        EXPECT_EQ(lowered.branch.operations.size(), 1u);
        return;
      }
      EXPECT_NE(elements[1], second_id);
      ASSERT_EQ(lowered.branch.operations.size(), 2u);
      const MidOperation& conversion = lowered.branch.operations[0];
      EXPECT_EQ(conversion.source, fixture.graph.operations().back().id);
      EXPECT_EQ(conversion.inputs, std::vector{second_id});
      EXPECT_EQ(conversion.results, std::vector{elements[1]});
    }();
}

// A repeat that starts from the first of the weights it iterates: the weight is the carried
// input in the carried argument's layout and, converted, the first block of the sequence. Each
// role keeps a storage group of its own (a group has one tile offset, and the two layouts differ),
// and every block, converted or not, takes the needs of the block it lies in, so that one stride
// suits them all.
TEST(LowerRepeat, AWeightThatAlsoStartsTheLoopKeepsItsOwnGroup) {
  PlanningFixture fixture(4);
  std::vector<ValueId> weights_list;
  for (int i = 0; i < 3; ++i) {
    weights_list.push_back(matrix(fixture, Layout::row_sharded(4), true));
    fixture.state.automatic_inputs.insert(fixture.values.at(weights_list.back()));
  }
  const ValueId first = weights_list[0];
  const ValueId second = weights_list[1];
  const ValueId third = weights_list[2];
  const ValueSequenceId weights =
      fixture.graph.value_sequence("w", {first, second, third}).value();
  add_repeat(fixture, 3, {first}, {}, {weights}, gemm_of_first_two());
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  const MidRepeat& repeat = lowered.repeat();
  const MidValueId carried = repeat.body.arguments.at(0);
  const MidValueId iterated = repeat.body.arguments.at(1);
  const MidValueId first_id = fixture.values.at(first);
  const std::vector<MidValueId>& blocks = repeat.iterated_inputs.at(0);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_NE(lowered.format(carried), lowered.format(iterated));

  EXPECT_EQ(lowered.value(carried).storage_group, lowered.value(first_id).storage_group);
  EXPECT_NE(lowered.value(iterated).storage_group, lowered.value(carried).storage_group);
  EXPECT_NE(blocks[0], first_id);
  const AllocationRequirements& block = lowered.value(iterated).allocation;
  for (const MidValueId input : blocks) {
    EXPECT_EQ(lowered.value(input).storage_group, lowered.value(iterated).storage_group);
    AllocationRequirements merged = lowered.value(input).allocation;
    merged.merge(block);
    EXPECT_EQ(merged, lowered.value(input).allocation) << debug_text(input);
    AllocationRequirements into_block = block;
    into_block.merge(lowered.value(input).allocation);
    EXPECT_EQ(into_block, block) << debug_text(input);
  }
}

// A sequence's elements lie one stride apart in one block, each in storage of its own: a value
// the sequence holds twice is copied for its second place, in the element format.
TEST(LowerRepeat, AValueASequenceHoldsTwiceIsCopiedForItsSecondPlace) {
  PlanningFixture fixture(4);
  const ValueId x = matrix(fixture, Layout::row_sharded(4));
  const ValueId w = matrix(fixture, Layout::row_sharded(4), true);
  const ValueSequenceId weights = fixture.graph.value_sequence("w", {w, w}).value();
  add_repeat(fixture, 2, {x}, {}, {weights}, gemm_of_first_two());
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  const std::vector<MidValueId>& blocks = lowered.repeat().iterated_inputs.at(0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(lowered.value(blocks[0]).allocation_root, lowered.value(blocks[1]).allocation_root);
  EXPECT_EQ(lowered.format(blocks[0]), lowered.format(blocks[1]));
  EXPECT_EQ(lowered.value(blocks[0]).storage_group, lowered.value(blocks[1]).storage_group);
  const auto copy = std::ranges::find_if(lowered.branch.operations, [&](const MidOperation& op) {
    return op.results == std::vector{blocks[1]};
  });
  ASSERT_NE(copy, lowered.branch.operations.end());
  EXPECT_EQ(copy->inputs, std::vector{blocks[0]});
}

// A loop never writes a carried value over a start the repeat also reads (as an invariant or a
// sequence element): it carries the value in a copy, which the step counts beside the start.
TEST(LowerRepeat, AStartTheRepeatAlsoReadsIsCarriedInACopyTheStepCounts) {
  const auto temporary = [](bool start_read_elsewhere, bool as_element) {
    PlanningFixture fixture(4);
    const ValueId x = matrix(fixture, Layout::row_sharded(4));
    const ValueId y = matrix(fixture, Layout::row_sharded(4));
    const ValueId other = start_read_elsewhere ? x : y;
    const ValueSequenceId sequence =
        fixture.graph.value_sequence("s", {as_element ? other : y}).value();
    add_repeat(fixture, 1, {x}, {as_element ? y : other}, {sequence},
               [](RegionBuilder&, const RepeatArguments& args) -> ComputeGraph::RepeatResult {
                 return std::vector{args.carried[0]};
               });
    const Lowered lowered = lower_last(fixture);
    EXPECT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
    return lowered.result.has_value() ? lowered.step().metrics.memory.temporary.standard : 0;
  };
  for (const bool as_element : {false, true}) {
    SCOPED_TRACE(as_element ? "start also a sequence element" : "start also an invariant");
    EXPECT_GT(temporary(true, as_element), temporary(false, as_element));
  }
}

TEST(LowerRepeat, ACarriedAutomaticInputAdoptsTheLayoutTheBodyChose) {
  PlanningFixture fixture(16);
  const ValueId x = automatic_matrix(fixture);
  const ValueId w = matrix(fixture, Layout::row_sharded(16), true);
  const std::vector<ValueId> results = add_repeat(fixture, 2, {x}, {w}, {}, gemm_of_first_two());
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());

  const MidValueId input = fixture.values.at(x);
  const MidValueId argument = lowered.repeat().body.arguments[0];
  const MidValueId result = lowered.branch.values.at(results[0]);
  // The GEMM wants its left operand in another layout than the one the input arrived in.
  ASSERT_NE(lowered.format(input).layout, Layout::row_sharded(16));
  EXPECT_EQ(lowered.format(input), lowered.format(argument));
  EXPECT_FALSE(lowered.branch.state.automatic_inputs.contains(input));
  EXPECT_EQ(lowered.step().inputs[0], input);
  EXPECT_EQ(lowered.step().results, std::vector{result});
  EXPECT_EQ(lowered.format(result), lowered.format(input));
  // Input, argument and result are placed together.
  EXPECT_EQ(lowered.value(argument).storage_group, input);
  EXPECT_EQ(lowered.value(result).storage_group, input);
  // An argument holds a parameter exactly when its input does.
  EXPECT_FALSE(lowered.branch.state.parameter_values.contains(argument));
  EXPECT_TRUE(lowered.branch.state.parameter_values.contains(lowered.repeat().body.arguments[1]));
}

// Groups are joined, not founded: when the carried input and the first element already share
// storage with other values, the argument, the result and the other elements join those groups.
TEST(LowerRepeat, ArgumentsResultsAndElementsJoinTheGroupsTheirValuesAreIn) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  const ValueId first = matrix(fixture, Layout::row_sharded(16), true);
  const ValueId second = matrix(fixture, Layout::row_sharded(8), true);
  const MidValueId input_group = fixture.values.at(matrix(fixture, Layout::row_sharded(16)));
  const MidValueId sequence_group = fixture.values.at(matrix(fixture, Layout::row_sharded(16)));
  fixture.state.at(fixture.values.at(x)).storage_group = input_group;
  fixture.state.at(fixture.values.at(first)).storage_group = sequence_group;
  const ValueSequenceId weights = fixture.graph.value_sequence("w", {first, second}).value();
  const std::vector<ValueId> results =
      add_repeat(fixture, 2, {x}, {}, {weights}, gemm_of_first_two());
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  const MidRepeat& repeat = lowered.repeat();

  EXPECT_EQ(lowered.value(repeat.body.arguments.at(0)).storage_group, input_group);
  EXPECT_EQ(lowered.value(lowered.branch.values.at(results.at(0))).storage_group, input_group);
  EXPECT_EQ(lowered.value(repeat.body.arguments.at(1)).storage_group, sequence_group);
  EXPECT_EQ(lowered.value(fixture.values.at(second)).storage_group, sequence_group);
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  for (const MidValueId element : repeat.iterated_inputs[0])
    EXPECT_EQ(lowered.value(element).storage_group, sequence_group);
}

// The body may lay out a sequence's argument only when every element can follow: then each
// element adopts the body's layout where it is; otherwise the argument keeps the first element's
// format and a free element is brought to that.
TEST(LowerRepeat, ASequenceArgumentIsFreeOnlyWhenEveryElementIs) {
  for (const bool all_automatic : {true, false})
    [&] {
      SCOPED_TRACE(all_automatic);
      PlanningFixture fixture(16);
      const ValueId x = matrix(fixture, Layout::row_sharded(16));
      const ValueId first = automatic_matrix(fixture);
      const ValueId second =
          all_automatic ? automatic_matrix(fixture) : matrix(fixture, Layout::row_sharded(16));
      const ValueSequenceId weights = fixture.graph.value_sequence("w", {first, second}).value();
      add_repeat(fixture, 2, {x}, {}, {weights}, gemm_of_first_two());
      const Lowered lowered = lower_last(fixture);
      ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
      const MidRepeat& repeat = lowered.repeat();
      const MidValueId argument = repeat.body.arguments.at(1);

      // The GEMM wants its right operand in another layout when it may choose one.
      EXPECT_EQ(lowered.format(argument).layout != Layout::row_sharded(16), all_automatic);
      const std::vector<MidValueId> elements{fixture.values.at(first), fixture.values.at(second)};
      EXPECT_EQ(repeat.iterated_inputs, std::vector<std::vector<MidValueId>>{elements});
      for (const MidValueId element : elements) {
        EXPECT_EQ(lowered.format(element), lowered.format(argument));
        EXPECT_FALSE(lowered.branch.state.automatic_inputs.contains(element));
      }
      EXPECT_EQ(lowered.branch.operations.size(), 1u);
    }();
}

TEST(LowerRepeat, AYieldInAnotherFormatIsConvertedAtTheEndOfTheBody) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  const ValueId y = matrix(fixture, Layout::row_sharded(8));
  add_repeat(fixture, 3, {x}, {y}, {}, yields_first_invariant());
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  const MidRegion& body = lowered.repeat().body;

  ASSERT_FALSE(body.operations.empty());
  const MidOperation& last = body.operations.back();
  EXPECT_TRUE(last.kind.is<MidOperationKind::Convert>());
  EXPECT_EQ(last.source, fixture.graph.operations().back().id);
  EXPECT_EQ(last.inputs, std::vector{body.arguments[1]});
  EXPECT_EQ(last.results, body.yields);
  EXPECT_EQ(lowered.format(body.yields[0]), lowered.format(body.arguments[0]));
  EXPECT_EQ(lowered.format(body.arguments[1]).layout, Layout::row_sharded(8));
}

// Value ids are taken in the order the steps run: the body's arguments, the body's own values,
// the conversions of inputs and then of sequence elements before the repeat, the conversions of
// yields at the end of the body, and last the results.
TEST(LowerRepeat, TakesValueIdsStepByStep) {
  PlanningFixture fixture(16);
  // `a` is read at two positions that the body lays out differently; `y` feeds the carried `z`
  // in another layout; the second weight is in another layout than the first.
  const ValueId a = automatic_matrix(fixture);
  const ValueId z = matrix(fixture, Layout::row_sharded(16));
  const ValueId y = matrix(fixture, Layout::row_sharded(8));
  const ValueId first = matrix(fixture, Layout::row_sharded(16), true);
  const ValueId second = matrix(fixture, Layout::row_sharded(8), true);
  const ValueSequenceId weights = fixture.graph.value_sequence("w", {first, second}).value();
  const std::vector<ValueId> results = add_repeat(
      fixture, 2, {a, z}, {a, y}, {weights}, [](RegionBuilder& body, const RepeatArguments& args) {
        const ValueId product = body.gemm(args.carried[0], args.invariants[0]).value();
        const ValueId sum = body.add(product, args.iterated[0]).value();
        return ComputeGraph::RepeatResult(std::vector{sum, args.invariants[1]});
      });
  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  const OperationId repeat_id = fixture.graph.operations().back().id;
  const MidRegion& body = lowered.repeat().body;

  const uint32_t entry_values = checked_narrow_u32(fixture.state.values.size()).value();
  std::vector<MidValueId> arguments;
  for (uint32_t i = 0; i < 5; ++i)
    arguments.push_back(MidValueId::from_index(entry_values + i));
  EXPECT_EQ(body.arguments, arguments);
  std::vector<MidValueId> own;
  std::vector<MidValueId> yield_conversions;
  for (const MidOperation& inner : body.operations) {
    std::vector<MidValueId>& into = inner.source == repeat_id ? yield_conversions : own;
    into.insert(into.end(), inner.results.begin(), inner.results.end());
  }
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(yield_conversions.empty());
  // The outer list: the conversion of `a`, then of the second weight, then the repeat.
  const CowVector<MidOperation>& outer = lowered.branch.operations;
  ASSERT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer[0].inputs, std::vector{fixture.values.at(a)});
  EXPECT_EQ(outer[1].inputs, std::vector{fixture.values.at(second)});

  std::vector<MidValueId> taken = arguments;
  taken.insert(taken.end(), own.begin(), own.end());
  taken.insert(taken.end(), outer[0].results.begin(), outer[0].results.end());
  taken.insert(taken.end(), outer[1].results.begin(), outer[1].results.end());
  taken.insert(taken.end(), yield_conversions.begin(), yield_conversions.end());
  ASSERT_EQ(results.size(), 2u);
  for (const ValueId result : results)
    taken.push_back(lowered.branch.values.at(result));
  EXPECT_EQ(std::ranges::adjacent_find(taken, std::ranges::greater_equal{}), taken.end())
      << debug_text(taken);
  EXPECT_EQ(taken.back().index() + 1, lowered.branch.state.values.size());
}

// ---------------------------------------------------------------------------------------------
// Constraints, cost and memory

TEST(LowerRepeat, ARepeatWithoutIteratedInputsHasNoCopiesAndNoOuterConversion) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  add_repeat(fixture, 4, {x}, {}, {}, doubles_carried());
  const Operation& operation = fixture.graph.operations().back();
  const Repeat& record = record_of(operation);

  const RegionPlanningConstraints constraints = repeat_body_constraints(operation, record);
  EXPECT_TRUE(constraints.allocation_copies.empty());
  EXPECT_EQ(constraints.required_equal_formats,
            (std::vector<std::pair<ValueId, ValueId>>{
                {record.body.yields[0], record.body.arguments[0]}}));

  const Lowered lowered = lower_last(fixture);
  ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
  EXPECT_TRUE(lowered.repeat().iterated_inputs.empty());
  EXPECT_EQ(lowered.branch.operations.size(), 1u);
  // Nothing is held once per iteration, so the body's peak does not depend on the count.
  Repeat once = record;
  once.count = 1;
  const Lowered single = lower(fixture, operation, once, fixture.chip);
  ASSERT_TRUE(single.result.has_value());
  EXPECT_EQ(single.repeat().body.metrics.memory, lowered.repeat().body.metrics.memory);
}

TEST(LowerRepeat, EveryIteratedArgumentIsHeldOncePerIteration) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  const ValueId scale = matrix(fixture, Layout::row_sharded(16));
  std::vector<ValueId> weights;
  for (int i = 0; i < 4; ++i)
    weights.push_back(matrix(fixture, Layout::row_sharded(16), true));
  const ValueSequenceId sequence = fixture.graph.value_sequence("w", weights).value();
  add_repeat(fixture, 4, {x}, {scale}, {sequence},
             [](RegionBuilder& body, const RepeatArguments& args) {
               const ValueId product = body.add(args.carried[0], args.iterated[0]).value();
               return ComputeGraph::RepeatResult(
                   std::vector{body.add(product, args.invariants[0]).value()});
             });
  const Operation& operation = fixture.graph.operations().back();
  const Repeat& record = record_of(operation);

  // Only the argument of the sequence (after the two inputs) is held in copies.
  const RegionPlanningConstraints constraints = repeat_body_constraints(operation, record);
  EXPECT_EQ(constraints.allocation_copies,
            (std::map<ValueId, uint32_t>{{record.body.arguments[2], 4}}));

  const Lowered four = lower_last(fixture);
  Repeat once = record;
  once.count = 1;
  const Lowered single = lower(fixture, operation, once, fixture.chip);
  ASSERT_TRUE(four.result.has_value()) << debug_text(four.result.error());
  ASSERT_TRUE(single.result.has_value());
  EXPECT_GT(four.repeat().body.metrics.memory.total, single.repeat().body.metrics.memory.total);
}

// The chip's prices, except that every operator plan costs a quarter of the cycle range.
class HugeOperatorCycles final : public test_support::ChipPrices {
 public:
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                         std::span<const TensorType>,
                                         const TensorType&) const override {
    return uint64_t{1} << 62;
  }
};

// The repeat runs its body `count` times: cycles, exchange cycles and exchange phases multiply
// (saturating), the most chunks a tile takes part in per phase stays the body's, and the body's
// tensor bytes are held for the whole step.
TEST(LowerRepeat, CostsTheBodyOncePerIterationAndHoldsItsTensorsThroughout) {
  struct Case {
    std::string name;
    uint32_t count;
    bool huge_operators;
  };
  const HugeOperatorCycles huge;
  for (const Case& c : std::vector<Case>{{"one iteration", 1, false},
                                         {"three iterations", 3, false},
                                         {"saturating cycles", 5, true}})
    [&] {
      SCOPED_TRACE(c.name);
      PlanningFixture fixture(16);
      // The body adds and converts its result to the carried layout, so it pays cycles and
      // exchange.
      const ValueId x = matrix(fixture, Layout::row_sharded(8));
      const ValueId y = matrix(fixture, Layout::row_sharded(16));
      add_repeat(fixture, c.count, {x}, {y}, {},
                 [](RegionBuilder& body, const RepeatArguments& args) {
                   return ComputeGraph::RepeatResult(
                       std::vector{body.add(args.invariants[0], args.invariants[0]).value()});
                 });
      const Operation& operation = fixture.graph.operations().back();
      const Lowered lowered = c.huge_operators
                                  ? lower(fixture, operation, record_of(operation), huge)
                                  : lower_last(fixture);
      ASSERT_TRUE(lowered.result.has_value()) << debug_text(lowered.result.error());
      const PlanMetrics<MemoryPeaks>& body = lowered.repeat().body.metrics;
      const PlanMetrics<MemoryEstimate>& step = lowered.step().metrics;

      uint64_t body_cycles = 0;
      for (const MidOperation& inner : lowered.repeat().body.operations)
        body_cycles = saturating_add(body_cycles, inner.metrics.cost.cycles);
      EXPECT_EQ(body.cost.cycles, body_cycles);
      ASSERT_GT(body.cost.exchange_cycles, 0u);
      ASSERT_GT(body.cost.exchange_footprint.phases, 0u);
      EXPECT_EQ(step.cost.cycles, saturating_mul(body.cost.cycles, c.count));
      EXPECT_EQ(step.cost.exchange_cycles, saturating_mul(body.cost.exchange_cycles, c.count));
      EXPECT_EQ(step.cost.exchange_footprint.phases,
                saturating_mul(body.cost.exchange_footprint.phases, c.count));
      EXPECT_EQ(step.cost.exchange_footprint.maximum_transfer_chunks_per_tile,
                body.cost.exchange_footprint.maximum_transfer_chunks_per_tile);
      if (c.count == 1) {
        EXPECT_EQ(step.cost, body.cost);
      }
      if (c.huge_operators) {
        EXPECT_EQ(step.cost.cycles, std::numeric_limits<uint64_t>::max());
      }

      // The enclosing region's sweep holds the repeat's inputs and results, the arguments'
      // storage, and adds each step's temporary: the rest of what the body holds must be
      // temporary, else the sweep would count the body as nothing.
      const MemoryUsage tensors = body.memory.conservative_tensor_usage();
      EXPECT_NE(tensors, MemoryUsage{});
      EXPECT_EQ(step.memory.peak, tensors);
      EXPECT_EQ(step.memory.live.saturating_add(step.memory.temporary), tensors);
      EXPECT_NE(step.memory.live, MemoryUsage{});
      EXPECT_NE(step.memory.temporary, MemoryUsage{});
      EXPECT_EQ(step.memory.maximum_standard_temporary_allocation,
                body.memory.maximum_standard_allocation);
    }();
}

// ---------------------------------------------------------------------------------------------
// Bodies shared by the branches of a step

// A branch that reaches the repeat as an earlier one did (its values differ only where the
// repeat does not read) takes the body planned for that one, and ends exactly as planning its
// own would have left it; a branch whose input, or whose value numbering, differs plans its own.
TEST(LowerRepeat, BranchesThatReachTheRepeatAlikeShareOnePlannedBody) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  const ValueId w = automatic_matrix(fixture);
  const ValueId unread = matrix(fixture, Layout::row_sharded(16));
  add_repeat(fixture, 2, {x}, {w}, {}, gemm_of_first_two());
  const Operation& operation = fixture.graph.operations().back();
  const Repeat& repeat = record_of(operation);
  const BeamBranch entry{fixture.values, fixture.state, {}, {}, nullptr, nullptr};
  const auto relaid = [&](ValueId value) {
    BeamBranch branch = entry;
    branch.state.at(branch.values.at(value)).tensor_type.format.layout = Layout::row_sharded(8);
    return branch;
  };
  BeamBranch one_more_value = entry;
  (void)one_more_value.state.value(unread,
                                   fixture.state.get(fixture.values.at(unread)).tensor_type);

  struct Case {
    std::string name;
    BeamBranch branch;
    bool shares_the_first_body;
  };
  const std::vector<Case> cases = {
      {"the same branch", entry, true},
      {"a value the repeat does not read laid out otherwise", relaid(unread), true},
      {"the carried input laid out otherwise", relaid(x), false},
      {"one more value before the repeat", one_more_value, false},
  };
  for (const Case& c : cases)
    [&] {
      SCOPED_TRACE(c.name);
      PlannedRepeatBodies bodies;
      ASSERT_TRUE(
          lower_on(fixture, entry, operation, repeat, fixture.chip, bodies).result.has_value());
      ASSERT_EQ(bodies.size(), 1u);
      const Lowered shared = lower_on(fixture, c.branch, operation, repeat, fixture.chip, bodies);
      EXPECT_EQ(bodies.size(), c.shares_the_first_body ? 1u : 2u);
      PlannedRepeatBodies alone;
      const Lowered planned_alone =
          lower_on(fixture, c.branch, operation, repeat, fixture.chip, alone);
      ASSERT_TRUE(planned_alone.result.has_value()) << debug_text(planned_alone.result.error());
      EXPECT_EQ(shared.result, planned_alone.result);
      EXPECT_EQ(shared.branch, planned_alone.branch);
    }();
}

// ---------------------------------------------------------------------------------------------
// Errors

// Records the graph builder refuses: the body sees only its arguments, and everything the
// repeat reads must already be planned.
TEST(LowerRepeat, AValueWithoutAPlannedValueIsUnknown) {
  struct Case {
    std::string name;
    // Changes the fixture or the record and returns the value that is missing.
    std::function<ValueId(PlanningFixture&, Repeat&, ValueId outer)> break_it;
  };
  const std::vector<Case> cases = {
      {"a body reading an outer value it was not passed",
       [](PlanningFixture&, Repeat& record, ValueId outer) {
         record.body.operations[0].inputs[1] = outer;
         return outer;
       }},
      {"an input without a planned value",
       [](PlanningFixture& fixture, Repeat&, ValueId) {
         const ValueId input = fixture.graph.operations().back().inputs[0];
         fixture.values.erase(input);
         return input;
       }},
      {"a sequence element without a planned value",
       [](PlanningFixture& fixture, Repeat&, ValueId) {
         const ValueId element = fixture.graph.sequences()[0].values[1];
         fixture.values.erase(element);
         return element;
       }},
      {"a yield that is not a value of the body",
       [](PlanningFixture&, Repeat& record, ValueId outer) {
         record.body.yields[0] = outer;
         return outer;
       }},
  };
  for (const Case& c : cases)
    [&] {
      SCOPED_TRACE(c.name);
      PlanningFixture fixture(16);
      const ValueId x = matrix(fixture, Layout::row_sharded(16));
      const ValueId outer = matrix(fixture, Layout::row_sharded(16));
      const ValueSequenceId sequence =
          fixture.graph
              .value_sequence("w", {matrix(fixture, Layout::row_sharded(16), true),
                                    matrix(fixture, Layout::row_sharded(16), true)})
              .value();
      add_repeat(fixture, 2, {x}, {}, {sequence},
                 [](RegionBuilder& body, const RepeatArguments& args) {
                   return ComputeGraph::RepeatResult(
                       std::vector{body.add(args.carried[0], args.iterated[0]).value()});
                 });
      const Operation operation = fixture.graph.operations().back();
      Repeat record = record_of(operation);
      const ValueId missing = c.break_it(fixture, record, outer);
      const Lowered lowered = lower(fixture, operation, record, fixture.chip);
      EXPECT_EQ(lowered.result,
                LoweringResult<void>(std::unexpected(LoweringError::UnknownValue{missing})));
    }();
}

// An error of planning the body comes back unchanged, naming the body's operation, from repeat
// lowering and from the search that expands a branch by the repeat.
TEST(LowerRepeat, ErrorsOfTheBodyAreReturnedUnchanged) {
  struct Case {
    std::string name;
    // Builds the repeat and returns its results.
    std::function<std::vector<ValueId>(PlanningFixture&)> build;
    std::function<bool(const LoweringError&, OperationId)> expected;
  };
  const TensorFormat format = f16(Layout::row_sharded(16));
  const std::vector<Case> cases = {
      {"per-batch weights",
       [&](PlanningFixture& f) {
         const ValueId x = f.input({2, 64, 64}, format);
         const ValueId w = f.input({2, 64, 64}, format);
         return add_repeat(f, 2, {x}, {w}, {}, gemm_of_first_two());
       },
       [](const LoweringError& error, OperationId body) {
         return error == LoweringError::UnsupportedGemmBatching{body};
       }},
      {"no GEMM precision",
       [](PlanningFixture& f) {
         f.config.search_domain =
             std::move(f.config.search_domain)
                 .with_operator_precisions(OperatorClass::Gemm, std::vector<Precision>{});
         const ValueId x = matrix(f, Layout::row_sharded(16));
         const ValueId w = matrix(f, Layout::row_sharded(16));
         return add_repeat(f, 2, {x}, {w}, {}, gemm_of_first_two());
       },
       [](const LoweringError& error, OperationId body) {
         return error == LoweringError::NoCandidate{body};
       }},
      {"too little memory",
       [&](PlanningFixture& f) {
         // 64 KiB per tile carried through the body beside a small addition, with 48 KiB left.
         const ValueId x = f.input({256, 256}, format);
         const ValueId resident = f.input({1, 2048, 256}, format);
         f.config.tile_memory_budget_bytes = f.config.standard_memory_reservation_bytes + 48 * 1024;
         return add_repeat(f, 2, {x, resident}, {}, {},
                           [](RegionBuilder& body, const RepeatArguments& args) {
                             const ValueId sum = body.add(args.carried[0], args.carried[0]).value();
                             return ComputeGraph::RepeatResult(std::vector{sum, args.carried[1]});
                           });
       },
       [](const LoweringError& error, OperationId body) {
         const auto* memory = error.get_if<LoweringError::InsufficientMemory>();
         return memory != nullptr && memory->operation == body;
       }},
  };
  for (const Case& c : cases)
    [&] {
      SCOPED_TRACE(c.name);
      PlanningFixture fixture(16);
      const std::vector<ValueId> results = c.build(fixture);
      const OperationId body = record_of(fixture.graph.operations().back()).body.operations[0].id;

      const Lowered lowered = lower_last(fixture);
      ASSERT_FALSE(lowered.result.has_value());
      EXPECT_TRUE(c.expected(lowered.result.error(), body)) << debug_text(lowered.result.error());
      const auto frontier = fixture.frontier(fixture.chip, results);
      ASSERT_FALSE(frontier.has_value());
      EXPECT_EQ(frontier.error(), lowered.result.error());
    }();
}

// ---------------------------------------------------------------------------------------------
// Expansion

// A repeat whose branch does not fit is rejected for memory, even when the branch holds a GEMM
// pinned by a plan constraint: the pin exempts only the GEMM's own plans.
TEST(ExpandByRepeat, RejectsABranchOverBudgetEvenWithAPinnedGemm) {
  PlanningFixture fixture(16);
  const ValueId x = matrix(fixture, Layout::row_sharded(16));
  const ValueId w = matrix(fixture, Layout::row_sharded(16), true);
  const ValueId product = fixture.graph.gemm(x, w).value();
  const std::vector<ValueId> results = add_repeat(fixture, 2, {x}, {}, {}, doubles_carried());
  const Operation& gemm = fixture.graph.operations()[0];
  const Operation& repeat = fixture.graph.operations()[1];
  GemmPlanConstraint pin;
  pin.source_operation = gemm.id.index();
  fixture.config.search_domain.gemm_plan_constraints.push_back(pin);
  const test_support::FixtureRegion fixture_region(fixture, {product, results[0]});
  const PlanningRegion& region = fixture_region.region;

  for (const bool over_budget : {false, true})
    [&] {
      SCOPED_TRACE(over_budget);
      // The branch has planned the pinned GEMM, which needed a terabyte of scratch when over
      // budget.
      BeamBranch branch{fixture.values, fixture.state, {}, {}, nullptr, nullptr};
      MidOperation planned_gemm;
      planned_gemm.source = gemm.id;
      planned_gemm.kind = MidOperationKind::Operator{};
      planned_gemm.metrics.memory.temporary = MemoryUsage{over_budget ? uint64_t{1} << 40 : 0, 0};
      branch.operations.push_back(planned_gemm);
      // Read before inserting: an insertion moves the entries of a B-tree.
      const MidValueId planned_x = branch.values.at(x);
      branch.values[product] = planned_x;
      ASSERT_TRUE(branch_contains_gemm_constraint(branch, fixture.config));

      diag::CapturingSink sink;
      const diag::ScopedSink installed(sink);
      OperationExpansion expansion = begin_operation(region, 1);
      ASSERT_TRUE(expand_by_repeat(region, expansion, branch).has_value());
      EXPECT_TRUE(expansion.saw_legal_plan);
      std::vector<diag::Event> rejections;
      for (const diag::Event& event : sink.events()) {
        if (event.message == "rejected planning branch for memory")
          rejections.push_back(event);
      }
      if (!over_budget) {
        ASSERT_EQ(expansion.expanded.size(), 1u);
        EXPECT_TRUE(expansion.rejected_memory.empty());
        EXPECT_TRUE(rejections.empty());
        const BeamBranch built = build_expansion(region, expansion, expansion.expanded[0]);
        EXPECT_TRUE(built.operations.back().kind.is<MidOperationKind::Repeat>());
        EXPECT_NE(built.peak_memory, MemoryPeaks{});
        return;
      }
      EXPECT_TRUE(expansion.expanded.empty());
      ASSERT_EQ(expansion.rejected_memory.size(), 1u);
      const MemoryPeaks& peak = expansion.rejected_memory[0];
      EXPECT_FALSE(peak_fits(peak, fixture.config));
      // The repeat step has no operator plan, so the event carries none.
      ASSERT_EQ(rejections.size(), 1u);
      EXPECT_EQ(rejections[0].level, diag::Level::Trace);
      ASSERT_EQ(field_names(rejections[0]),
                (std::vector<std::string>{"operation", "standard", "interleaved", "total",
                                          "contiguous_overflow"}));
      EXPECT_EQ(rejections[0].fields[0].value, std::to_string(repeat.id.index()));
      EXPECT_EQ(rejections[0].fields[1].value, std::to_string(peak.standard));
      EXPECT_EQ(rejections[0].fields[3].value, std::to_string(peak.total));
      // Nothing survived, a repeat body was planned and its branch rejected: out of memory.
      const LoweringError failure = operation_failure(expansion, repeat, fixture.config);
      const auto* memory = failure.get_if<LoweringError::InsufficientMemory>();
      ASSERT_NE(memory, nullptr) << debug_text(failure);
      EXPECT_EQ(memory->operation, repeat.id);
      EXPECT_EQ(memory->total, peak.total);
    }();
}

// The body is planned on the calling thread and its own search takes pricing results back in
// order, so a graph with a repeat plans alike on one thread and on eight.
TEST(ExpandByRepeat, OneThreadAndEightPlanARepeatAlike) {
  PlanningFixture fixture(16);
  const ValueId x = automatic_matrix(fixture);
  const ValueId y = matrix(fixture, Layout::row_sharded(8));
  const ValueSequenceId sequence =
      fixture.graph
          .value_sequence("w", {matrix(fixture, Layout::row_sharded(16), true),
                                matrix(fixture, Layout::row_sharded(8), true)})
          .value();
  const std::vector<ValueId> results = add_repeat(
      fixture, 2, {x}, {y}, {sequence}, [](RegionBuilder& body, const RepeatArguments& args) {
        const ValueId step = body.gemm(args.carried[0], args.iterated[0]).value();
        return ComputeGraph::RepeatResult(std::vector{body.add(step, args.invariants[0]).value()});
      });
  const ValueId out = fixture.graph.gelu(results[0]).value();
  fixture.resolve_tile_counts();

  const auto plan_with = [&](std::size_t threads) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    return fixture.frontier(fixture.chip, {out});
  };
  const auto serial = plan_with(1);
  const auto parallel = plan_with(8);
  ASSERT_TRUE(serial.has_value()) << debug_text(serial.error());
  EXPECT_EQ(serial, parallel);
  EXPECT_TRUE(std::ranges::any_of(serial->front().operations, [](const MidOperation& operation) {
    return operation.kind.is<MidOperationKind::Repeat>();
  }));
}

// ---------------------------------------------------------------------------------------------
// The storage of a finished plan's loops

// Values v0 to v`count` - 1, each its own storage, of one [16, 16] type.
std::vector<MidValue> own_values(uint32_t count) {
  std::vector<MidValue> values(count);
  for (uint32_t i = 0; i < count; ++i) {
    values[i].id = MidValueId::from_index(i);
    values[i].tensor_type = TensorType({16, 16}, Precision::F16, Layout::row_sharded(1));
    values[i].allocation_root = values[i].id;
    values[i].storage_group = values[i].id;
  }
  return values;
}

// A loop of 1 carrying `initial` into `result` through the argument `argument`, which the body
// yields unchanged.
MidOperation loop_carrying(uint32_t initial, uint32_t argument, uint32_t result) {
  const auto id = [](uint32_t index) { return MidValueId::from_index(index); };
  return MidOperation{
      .source = std::nullopt,
      .inputs = {id(initial)},
      .results = {id(result)},
      .kind = MidOperationKind::Repeat{MidRepeat{.count = 1,
                                                 .carried_inputs = 1,
                                                 .invariant_inputs = 0,
                                                 .iterated_inputs = {},
                                                 .body = MidRegion{.arguments = {id(argument)},
                                                                   .operations = {},
                                                                   .yields = {id(argument)},
                                                                   .metrics = {}}}},
      .metrics = {}};
}

// A loop keeps a carried value in one storage, which placement holds with the needs of every
// value in it: argument, yield and result, and the start too when the loop updates the value in
// the start's storage (through a chain of such loops as well). A start read after its loop is
// carried in a copy in the argument's storage, so the start's needs stay apart.
TEST(SettleLoopStorage, AStorageALoopUpdatesInPlaceTakesTheNeedsOfEveryValueInIt) {
  AllocationRequirements distinct;
  distinct.require_distinct_element();
  const AllocationRequirements tail{.alignment = 32, .access_tail_bytes = 16};
  AllocationRequirements both = tail;
  both.merge(distinct);
  // v0 -> (v1) -> v2 -> (v3) -> v4; v0 needs an element of its own, v4 a tail.
  const std::vector<MidOperation> operations = {loop_carrying(0, 1, 2), loop_carrying(2, 3, 4)};
  const auto settled = [&](std::vector<uint32_t> held) {
    std::vector<MidValue> values = own_values(5);
    values[0].allocation = distinct;
    values[4].allocation = tail;
    std::vector<MidValueId> kept;
    for (const uint32_t index : held)
      kept.push_back(MidValueId::from_index(index));
    settle_loop_storage(operations, values, kept);
    std::vector<AllocationRequirements> needs;
    for (const MidValue& value : values)
      needs.push_back(value.allocation);
    return needs;
  };
  EXPECT_EQ(settled({4}), (std::vector{both, both, both, both, both}));
  // v2 is read after the second loop, which carries it in a copy in v3's storage, with v4.
  EXPECT_EQ(settled({2, 4}), (std::vector{distinct, distinct, distinct, tail, tail}));
  // v0 is read after the first loop, which carries it in a copy in v1's storage, with v2 and so
  // with v4.
  EXPECT_EQ(settled({0, 4}), (std::vector{distinct, tail, tail, tail, tail}));
}

}  // namespace
}  // namespace vyx::codegen::mid
