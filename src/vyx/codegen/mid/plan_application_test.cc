/*
 * Checks planning decisions by applying them to a small branch and reading back the appended
 * operations, the planned values and the prices. Most tests put graph values into an
 * ApplicationFixture, apply a format, an operator candidate or a head split, and compare the
 * resulting steps with expected ones. FlatCosts gives each kind of price its own constant, so a
 * sum in a step shows which prices were folded into it. Matrix-product candidates come from the
 * real generator and chip cost model, then are mostly applied with FlatCosts. The last group asks
 * the copy-kernel rules directly about value types and conversions, with no branch or cost model.
 */
#include "vyx/codegen/mid/plan_application.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/conversion_plans.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"
#include "vyx/codegen/print_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert_test_support.h"

namespace vyx::codegen {
namespace mid {
namespace {

using Materialization = OperandMaterialization;
using cost::resources::conversion_memory_estimate;
using cost::resources::operator_memory_estimate;
using ::vyx::test_support::violation;

// The id that both `ensure` and `operation_of` hand to the code under test, so each step appended
// through them must carry it as its source. It also turns up as the text "5" in the reported
// event.
constexpr OperationId kConsumer{5};
// 50 cycles, 5 exchange cycles and a footprint of {1, 2}. The three parts differ from each other
// and from the operator's own numbers, so a test can see that cycles moved to another step while
// the footprint stayed behind.
constexpr CostEstimate kRearrangement{50, 5, ExchangeFootprint{1, 2}};

// Prices every step with its own constant, so each number in a planned step tells which price
// reached it. Transition prices keep the interface's defaults: the operator's cycles plus the
// slice-dispatched conversions, priced with `rearrangement_cost`. It also keeps the types that
// reached the prices whose arguments a test checks (tests run on one thread).
class FlatCosts final : public cost::CostModel {
 public:
  // The constants are picked so that the sums used here stay distinct. An operator that pays for a
  // streamed conversion costs 1000 + 50 = 1050; one that absorbs a view costs 1000 + 50 + 9 =
  // 1059; one that does both costs 1000 + 50 + 50 + 9 = 1109.
  static constexpr uint64_t kOperator = 1000;
  static constexpr uint64_t kOperatorExchange = 100;
  static constexpr uint64_t kCast = 7;
  static constexpr uint64_t kDeferredExtra = 9;
  // Stands for the whole exchange price of an absorbed view, not an addition to the view's own 5:
  // such an operator shows 100 + 11 = 111 exchange cycles.
  static constexpr uint64_t kDeferredExchange = 11;

  // The types the last transition price started from.
  mutable std::vector<TensorType> transition_sources;
  // The producer source, logical and operand types of the last deferred input.
  mutable std::vector<TensorType> deferred_types;
  // The plan and partial type the last reduction was priced with.
  mutable std::optional<BlockedGemmPlan> reduced_plan;
  mutable std::optional<TensorType> reduced_partial;

  // Records its sources, then hands over to the interface's default, so the result is still built
  // from the constants below. The recording fields are mutable because the pricing methods are
  // const and the code under test sees the model through a const reference.
  [[nodiscard]] uint64_t operator_transition_cycles(const OperatorDispatch& dispatch,
                                                    const OperatorRequirements& requirements,
                                                    std::span<const TensorType> sources,
                                                    std::span<const TensorType> inputs,
                                                    const TensorType& output) const override {
    // Replaces the previous list, so a test reads the sources of the last transition priced and
    // has to look before it applies another operator.
    transition_sources.assign(sources.begin(), sources.end());
    return CostModel::operator_transition_cycles(dispatch, requirements, sources, inputs, output);
  }

  [[nodiscard]] target::HardwareTarget target() const override {
    return target::HardwareTarget::Vyx21;
  }
  // Ignores the dispatch and the types. A step whose cycles differ from 1000 therefore got the
  // difference from a conversion or an absorbed view, not from its shapes.
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                         std::span<const TensorType>,
                                         const TensorType&) const override {
    return kOperator;
  }
  [[nodiscard]] uint64_t operator_exchange_cycles(const OperatorDispatch&,
                                                  const OperatorRequirements&,
                                                  std::span<const TensorType>,
                                                  const TensorType&) const override {
    return kOperatorExchange;
  }
  // Differs from the {1, 2} of a rearrangement, so a test notices if a conversion's footprint is
  // added to the operator's or takes its place.
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(const OperatorDispatch&,
                                                              const OperatorRequirements&,
                                                              std::span<const TensorType>,
                                                              const TensorType&) const override {
    return ExchangeFootprint{3, 4};
  }
  // Keeps copies of the plan and partial type it was asked about, which lets a test tell the
  // generated plan from the rewritten one the compute step carries. Of the metrics only the cycles
  // are set, to 77, a number no other price here yields; the rest keep their defaults.
  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(const BlockedGemmPlan& plan,
                                                              ReductionStaging,
                                                              const TensorType& partial,
                                                              const TensorType&) const override {
    reduced_plan = plan;
    reduced_partial = partial;
    PlanMetrics<MemoryEstimate> metrics;
    metrics.cost.cycles = 77;
    return metrics;
  }
  // Builds on the producer's cycles instead of returning a bare constant, so the result also
  // proves which producer price was passed in: a view priced at 50 cycles comes back as 50 + 9 =
  // 59.
  [[nodiscard]] uint64_t deferred_input_cycles(conversion::DeferredTransform,
                                               const TensorType& source, const TensorType& logical,
                                               const TensorType& operand, const OperatorDispatch&,
                                               uint64_t producer_cycles) const override {
    deferred_types = {source, logical, operand};
    return producer_cycles + kDeferredExtra;
  }
  [[nodiscard]] uint64_t deferred_input_exchange_cycles(conversion::DeferredTransform,
                                                        const TensorType&, const TensorType&,
                                                        const TensorType&, const OperatorDispatch&,
                                                        uint64_t) const override {
    return kDeferredExchange;
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType&, Precision) const override { return kCast; }
  [[nodiscard]] CostEstimate rearrangement_cost(const TensorType&, const TensorType&,
                                                ConversionStrategy) const override {
    return kRearrangement;
  }
};

// Two calls with different tile counts give unequal layouts. Tests use this to force a conversion,
// for example from `row_layout(4)` to `row_layout(2)`, while equal counts mean that none is
// needed.
Layout row_layout(uint16_t tiles) {
  return Layout::row_sharded(tiles);
}

Layout native_left() {
  return Layout::mpu_left(1, 4);
}

// A tiling of an axis a rank-3 tensor does not have.
Layout unresolvable() {
  // Rank 3 has axes 0 to 2 counted from the start, so axis 7 cannot be found and the layout has no
  // resolution for such a tensor.
  return Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(7), 4));
}

// A function that returns a value cannot use the ASSERT macros, so a wrong kind is recorded as a
// failure and the caller gets an empty conversion to compare against instead of a null
// dereference. The fallback is static because the result is a reference that must outlive the
// call.
const MidOperationKind::Convert& convert_of(const MidOperation& operation) {
  const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
  EXPECT_NE(convert, nullptr);
  static const MidOperationKind::Convert kNone;
  return convert != nullptr ? *convert : kNone;
}

// Works as `convert_of` does: a step without an operator plan fails the test but still yields a
// default plan. Otherwise the reference points into the operation, so it is good for as long as
// that operation stays where it is.
const OperatorPlan& plan_of(const MidOperation& operation) {
  EXPECT_NE(operation.operator_plan(), nullptr);
  static const OperatorPlan kNone;
  return operation.operator_plan() != nullptr ? *operation.operator_plan() : kNone;
}

// One branch being planned, with helpers to add graph values and apply decisions to it.
struct ApplicationFixture {
  BeamBranch branch;
  FlatCosts costs;

  // A planned graph value; an automatic one may still adopt a layout.
  MidValueId input(ValueId origin, TensorType type, bool automatic = false) {
    // Two separate records are made: the state owns the planned value, and `values` below maps the
    // graph id to it. Applying an operator looks its inputs up through that map, so a value
    // created in the state alone would count as unplanned.
    const MidValueId id = branch.state.value(origin, std::move(type));
    if (automatic)
      branch.state.automatic_inputs.insert(id);
    branch.values[origin] = id;
    return id;
  }

  // Returns the id of the value in the wanted format, which is `value` itself when nothing had to
  // be appended. Comparing the two ids is how tests tell adoption or a match from a conversion.
  MidValueId ensure(MidValueId value, const TensorFormat& format,
                    Materialization materialization = Materialization::Complete) {
    return ensure_format(value, format, materialization, kConsumer, costs, branch.state,
                         branch.operations);
  }

  // An empty `single_use` leaves the use flags missing, which counts as more than one use, so a
  // test has to pass {true} before a view may be absorbed. `model` replaces the flat prices for
  // the one test that applies a product with the chip's own costs.
  void apply(const Operation& operation, TensorShape output, const OperatorCandidate& candidate,
             std::initializer_list<bool> single_use = {}, const cost::CostModel* model = nullptr) {
    // The span borrows the initializer list's array, which lives until the caller's full
    // expression ends and so covers this call. It must not be kept for later.
    apply_selected_plan(operation, std::move(output), candidate,
                        std::span<const bool>(single_use.begin(), single_use.size()),
                        model != nullptr ? *model : costs, branch.values, branch.state,
                        branch.operations);
  }

  [[nodiscard]] const MidValue& value(MidValueId id) const { return branch.state.get(id); }
  [[nodiscard]] const TensorType& type(MidValueId id) const { return value(id).tensor_type; }
};

// Gives the operation exactly one result, the id that `values` maps to the new output after
// application. The source is fixed, so two operations applied in one test share it and cannot be
// told apart by source.
Operation operation_of(OperationKind kind, std::vector<ValueId> inputs, ValueId result) {
  return Operation{kConsumer, std::move(inputs), {result}, std::move(kind)};
}

// A point-wise plan with these operand requirements that writes `output` 8-byte aligned.
// Application does not validate plans, so it serves any operation kind here.
OperatorPlan plan_reading(std::vector<OperandRequirement> inputs, TensorFormat output) {
  // Leaves aliasing and the distinct-element groups at their defaults; a test about allocation
  // constraints sets them on the returned plan. The number of requirements must fit the number of
  // graph inputs of the operation it is applied to.
  OperatorPlan plan;
  plan.dispatch = OperatorDispatch::Gelu{};
  plan.requirements.inputs = std::move(inputs);
  plan.requirements.output = OperandRequirement(std::move(output), 8);
  return plan;
}

// Asks for 8-byte alignment, the same as the output of `plan_reading`. An operand stored whole is
// the default; tests of streaming pass DispatchSlices.
OperandRequirement reading(TensorFormat format,
                           Materialization materialization = Materialization::Complete) {
  return OperandRequirement(std::move(format), 8).with_materialization(materialization);
}

// ---------------------------------------------------------------------------------------------
// ensure_format

TEST(EnsureFormat, ValueAlreadyInFormatIsReturnedAsIs) {
  // Besides the returned id, the counts matter: no operation and still a single value show that a
  // match leaves no unused copy in the state.
  ApplicationFixture p;
  const MidValueId x = p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  EXPECT_EQ(p.ensure(x, TensorFormat{Precision::F16, row_layout(4)}), x);
  EXPECT_TRUE(p.branch.operations.empty());
  EXPECT_EQ(p.branch.state.values.size(), 1u);
}

TEST(EnsureFormat, AutomaticInputAdoptsTheLayoutOnceThenConverts) {
  ApplicationFixture p;
  const MidValueId x =
      p.input(ValueId{3}, TensorType({8, 16}, Precision::F16, row_layout(4)), true);

  // The first request rewrites x in place and takes it out of the automatic set, so the same id
  // comes back without an operation. That choice is final: the next request, though it asks for
  // the very layout x started with, finds a fixed value and has to convert.
  EXPECT_EQ(p.ensure(x, TensorFormat{Precision::F16, native_left()}), x);
  EXPECT_TRUE(p.branch.operations.empty());
  EXPECT_EQ(p.type(x).format.layout, native_left());
  EXPECT_FALSE(p.branch.state.automatic_inputs.contains(x));

  const MidValueId converted = p.ensure(x, TensorFormat{Precision::F16, row_layout(4)});
  ASSERT_EQ(p.branch.operations.size(), 1u);
  const MidOperation& conversion = p.branch.operations[0];
  // The strategy is computed from the adopted layout, not from the one x was created with. An
  // implementation that remembered the old layout would see no change here and append nothing.
  const ConversionStrategy strategy =
      conversion::layout_conversion_strategy(Precision::F16, native_left(), row_layout(4));
  EXPECT_EQ(conversion.source, kConsumer);
  EXPECT_EQ(conversion.inputs, std::vector{x});
  EXPECT_EQ(conversion.results, std::vector{converted});
  EXPECT_EQ(conversion.kind, MidOperationKind(MidOperationKind::Convert{
                                 std::nullopt, strategy, Materialization::Complete, std::nullopt}));
  EXPECT_EQ(conversion.metrics.cost, kRearrangement);
  EXPECT_EQ(conversion.metrics.memory,
            conversion_memory_estimate(p.type(x), p.type(converted), strategy));
  // A converted copy still stands for graph value 3; only its planned id is new.
  EXPECT_EQ(p.value(converted).origin, ValueId{3});
  EXPECT_EQ(p.type(converted), TensorType({8, 16}, Precision::F16, row_layout(4)));
}

TEST(EnsureFormat, AutomaticInputOfAnotherPrecisionIsOnlyCast) {
  ApplicationFixture p;
  const MidValueId x =
      p.input(ValueId{0}, TensorType({8, 16}, Precision::F32, row_layout(4)), true);

  // Adopting the layout and changing the precision are independent. x first takes the new layout
  // while it is still F32, then one cast produces the F16 value in that same layout. Without the
  // adoption this would take two operations, the cast and a layout conversion.
  const MidValueId cast = p.ensure(x, TensorFormat{Precision::F16, native_left()});
  ASSERT_EQ(p.branch.operations.size(), 1u);
  const MidOperation& operation = p.branch.operations[0];
  EXPECT_EQ(convert_of(operation).strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(convert_of(operation).materialization, Materialization::Complete);
  EXPECT_FALSE(convert_of(operation).transform.has_value());
  EXPECT_EQ(operation.metrics.cost, (CostEstimate{FlatCosts::kCast, 0, {}}));
  EXPECT_EQ(operation.metrics.memory,
            conversion_memory_estimate(p.type(x), p.type(cast), ConversionStrategy::LocalKernel));
  EXPECT_EQ(p.type(x), TensorType({8, 16}, Precision::F32, native_left()));
  EXPECT_EQ(p.type(cast), TensorType({8, 16}, Precision::F16, native_left()));
}

// Needs both steps, since x is not automatic and differs in scale exponent and in layout. The
// intermediate value shows the order: it has the new precision and the old layout, and the layout
// conversion reads it instead of x.
TEST(EnsureFormat, FixedValueIsCastInItsOwnLayoutBeforeItsLayoutChanges) {
  ApplicationFixture p;
  const MidValueId x =
      p.input(ValueId{2}, TensorType({8, 16}, Precision::F8E4M3(0), row_layout(4)));
  // Marks x as a parameter by hand, so that the checks at the end can follow the mark through the
  // cast value to the final one. Both have to join the set, not just the last.
  p.branch.state.parameter_values.insert(x);

  // Precisions compare with their scale exponent.
  const Precision target = Precision::F8E4M3(3);
  const MidValueId converted = p.ensure(x, TensorFormat{target, native_left()});
  ASSERT_EQ(p.branch.operations.size(), 2u);
  const MidOperation& cast = p.branch.operations[0];
  const MidOperation& layout = p.branch.operations[1];
  ASSERT_EQ(cast.results.size(), 1u);
  const MidValueId cast_value = cast.results[0];
  EXPECT_EQ(convert_of(cast).strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(cast.inputs, std::vector{x});
  EXPECT_EQ(p.type(cast_value), TensorType({8, 16}, target, row_layout(4)));
  EXPECT_EQ(layout.inputs, std::vector{cast_value});
  EXPECT_EQ(layout.results, std::vector{converted});
  // Asked with the target precision, because by the time the layout changes the cast has already
  // run.
  EXPECT_EQ(convert_of(layout).strategy,
            conversion::layout_conversion_strategy(target, row_layout(4), native_left()));
  EXPECT_EQ(p.type(converted), TensorType({8, 16}, target, native_left()));
  // Converted copies of a parameter stand for the same graph value and stay parameters.
  EXPECT_EQ(p.value(converted).origin, ValueId{2});
  EXPECT_TRUE(p.branch.state.parameter_values.contains(cast_value));
  EXPECT_TRUE(p.branch.state.parameter_values.contains(converted));
}

// Layouts compare whole: a value in another memory class is converted too.
TEST(EnsureFormat, AnotherMemoryClassIsAnotherLayout) {
  ApplicationFixture p;
  const MidValueId x = p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  // Same order and same four tiles as x; only the memory class differs, so a comparison that
  // looked at order and tiling alone would return x unchanged.
  Layout interleaved = row_layout(4);
  interleaved.memory_class = MemoryClass::Interleaved;

  const MidValueId converted = p.ensure(x, TensorFormat{Precision::F16, interleaved});
  ASSERT_EQ(p.branch.operations.size(), 1u);
  EXPECT_EQ(p.branch.operations[0].inputs, std::vector{x});
  EXPECT_EQ(p.type(converted).format.layout, interleaved);
}

TEST(EnsureFormat, SliceDispatchedConversionLivesInItsSourcesStorage) {
  struct Case {
    Materialization materialization;
    bool shares_source_storage;
  };
  for (const Case& c :
       {Case{Materialization::Complete, false}, Case{Materialization::DispatchSlices, true}}) {
    ApplicationFixture p;
    const MidValueId owner =
        p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
    const MidValueId x = p.input(ValueId{1}, TensorType({8, 16}, Precision::F16, row_layout(4)));
    // x is made to live in another value's storage so that the outcomes can be told apart. A
    // streamed conversion has to follow x to its root and report `owner`; if it simply named its
    // source, it would report x. A conversion stored whole is its own root and group.
    p.branch.state.values[x.index()].allocation_root = owner;
    p.branch.state.values[x.index()].storage_group = owner;

    const MidValueId converted =
        p.ensure(x, TensorFormat{Precision::F16, row_layout(2)}, c.materialization);
    ASSERT_EQ(p.branch.operations.size(), 1u);
    EXPECT_EQ(convert_of(p.branch.operations[0]).materialization, c.materialization);
    const MidValueId expected = c.shares_source_storage ? owner : converted;
    EXPECT_EQ(p.value(converted).allocation_root, expected);
    EXPECT_EQ(p.value(converted).storage_group, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// apply_selected_plan

TEST(ApplySelectedPlan, SliceDispatchedConversionIsPricedWithItsOperator) {
  struct Case {
    Materialization materialization;
    CostEstimate conversion;
    uint64_t operator_cycles;
    uint64_t operator_exchange_cycles;
  };
  // The price of a streamed conversion after its operator has taken it over: both cycle counts
  // drop to zero, but the footprint {1, 2} stays with the conversion. In exchange the operator
  // goes from 1000 to 1050 cycles and from 100 to 105 exchange cycles.
  const CostEstimate zeroed{0, 0, kRearrangement.exchange_footprint};
  for (const Case& c :
       {Case{Materialization::Complete, kRearrangement, FlatCosts::kOperator,
             FlatCosts::kOperatorExchange},
        Case{Materialization::DispatchSlices, zeroed, FlatCosts::kOperator + kRearrangement.cycles,
             FlatCosts::kOperatorExchange + kRearrangement.exchange_cycles}}) {
    ApplicationFixture p;
    const MidValueId x = p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
    const TensorFormat required{Precision::F16, row_layout(2)};
    const OperatorPlan plan = plan_reading({reading(required, c.materialization)}, required);
    p.apply(operation_of(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), TensorShape{8, 16},
            OperatorCandidate::Direct{plan}, {1});

    ASSERT_EQ(p.branch.operations.size(), 2u);
    const MidOperation& conversion = p.branch.operations[0];
    const MidOperation& step = p.branch.operations[1];
    ASSERT_EQ(conversion.results.size(), 1u);
    const MidValueId converted = conversion.results[0];
    // Only the cost depends on the materialization. The memory estimate checked next is computed
    // in the same way for both cases, from the two types and the strategy.
    EXPECT_EQ(conversion.metrics.cost, c.conversion);
    EXPECT_EQ(
        conversion.metrics.memory,
        conversion_memory_estimate(p.type(x), p.type(converted), convert_of(conversion).strategy));

    const MidValueId output = p.branch.values.at(ValueId{1});
    const TensorType output_type({8, 16}, required.precision, required.layout);
    EXPECT_EQ(p.type(output), output_type);
    EXPECT_EQ(p.value(output).origin, ValueId{1});
    EXPECT_EQ(step.source, kConsumer);
    EXPECT_EQ(step.inputs, std::vector{converted});
    EXPECT_EQ(step.results, std::vector{output});
    EXPECT_EQ(plan_of(step), plan);
    // The footprint is the operator's own {3, 4} in both cases; taking over a conversion's cycles
    // does not merge the footprints.
    EXPECT_EQ(step.metrics.cost, (CostEstimate{c.operator_cycles, c.operator_exchange_cycles,
                                               ExchangeFootprint{3, 4}}));
    // Memory is estimated from the operand as the kernel reads it, in two-tile rows, and not from
    // x in its four-tile rows.
    const std::vector<TensorType> operands{p.type(converted)};
    EXPECT_EQ(step.metrics.memory,
              operator_memory_estimate(plan.dispatch, plan.requirements, operands, output_type));
  }
}

// The cast before a slice-dispatched conversion runs whole and keeps its price; the operator
// pays for the conversion from the cast value on.
TEST(ApplySelectedPlan, CastBeforeASliceDispatchedConversionKeepsItsPrice) {
  ApplicationFixture p;
  p.input(ValueId{0}, TensorType({8, 16}, Precision::F32, row_layout(4)));
  const TensorFormat required{Precision::F16, row_layout(2)};
  p.apply(operation_of(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), TensorShape{8, 16},
          OperatorCandidate::Direct{
              plan_reading({reading(required, Materialization::DispatchSlices)}, required)},
          {true});

  // Three steps: a cast at 7 cycles, a streamed conversion at zero, and the operator at 1000 + 50
  // = 1050. If the cast were handed over too, the operator would show 1057 and the cast nothing.
  ASSERT_EQ(p.branch.operations.size(), 3u);
  const MidOperation& cast = p.branch.operations[0];
  const MidOperation& conversion = p.branch.operations[1];
  EXPECT_EQ(cast.metrics.cost, (CostEstimate{FlatCosts::kCast, 0, {}}));
  EXPECT_EQ(conversion.metrics.cost, (CostEstimate{0, 0, kRearrangement.exchange_footprint}));
  // The transition has to start from the cast's F16 result. Starting from the F32 input would
  // price the cast a second time as part of the streamed move.
  EXPECT_EQ(p.costs.transition_sources, std::vector{p.type(cast.results.at(0))});
  EXPECT_EQ(p.branch.operations[2].metrics.cost.cycles,
            FlatCosts::kOperator + kRearrangement.cycles);
}

// Tile lowering gathers a conversion streamed to an operator only at the step right after it,
// and stores it whole anywhere else, beside its source, where the account does not count it. So
// the operands read whole are converted first, whatever their position, and the streamed one
// last; the operator still reads its operands in their order.
TEST(ApplySelectedPlan, ConversionStreamedToTheOperatorStandsRightBeforeIt) {
  ApplicationFixture p;
  const MidValueId left = p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  const MidValueId right = p.input(ValueId{1}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  const TensorFormat streamed{Precision::F16, row_layout(2)};
  const TensorFormat whole{Precision::F16, native_left()};
  // Operand 0 is streamed and operand 1 is stored whole, so converting them in operand order would
  // place the whole conversion between the streamed one and the operator. The expected steps are
  // therefore right, then left, then the operator.
  p.apply(operation_of(OperationKind::Gelu{}, {ValueId{0}, ValueId{1}}, ValueId{2}),
          TensorShape{8, 16},
          OperatorCandidate::Direct{plan_reading(
              {reading(streamed, Materialization::DispatchSlices), reading(whole)}, streamed)});

  ASSERT_EQ(p.branch.operations.size(), 3u);
  const MidOperation& first = p.branch.operations[0];
  const MidOperation& second = p.branch.operations[1];
  EXPECT_EQ(first.inputs, std::vector{right});
  EXPECT_EQ(convert_of(first).materialization, Materialization::Complete);
  EXPECT_EQ(second.inputs, std::vector{left});
  EXPECT_EQ(convert_of(second).materialization, Materialization::DispatchSlices);
  // The operator's inputs are in operand order although the conversions ran in reverse: the second
  // conversion's result is operand 0, the first one's is operand 1.
  EXPECT_EQ(p.branch.operations[2].inputs,
            (std::vector{second.results.at(0), first.results.at(0)}));
}

// A parallel candidate whose plan is no blocked matrix product has nothing to reduce.
TEST(ApplySelectedPlan, ParallelCandidateOfAnotherDispatchIsAppliedDirectly) {
  ApplicationFixture p;
  const MidValueId x = p.input(ValueId{0}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  const TensorFormat format{Precision::F16, row_layout(4)};
  const OperatorPlan plan = plan_reading({reading(format)}, format);
  // The dispatch from `plan_reading` is a Gelu, so despite the ParallelGemm wrapper there is no
  // matrix product to split up. x is already in the required format, which leaves a single
  // operator step and no reduction.
  p.apply(operation_of(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), TensorShape{8, 16},
          OperatorCandidate::ParallelGemm{plan, ReductionStaging::Complete});

  ASSERT_EQ(p.branch.operations.size(), 1u);
  EXPECT_EQ(p.branch.operations[0].inputs, std::vector{x});
  EXPECT_EQ(p.branch.operations[0].results, std::vector{p.branch.values.at(ValueId{1})});
  EXPECT_EQ(plan_of(p.branch.operations[0]), plan);
}

TEST(ApplySelectedPlan, UnplannedInputBreaksAnInvariant) {
  ApplicationFixture p;
  const TensorFormat format{Precision::F16, row_layout(4)};
  // No `input` call precedes this, so graph value 0 has no entry in `values`. Just the start of
  // the message is compared; what follows the parenthesis is left open.
  const std::string message = violation([&] {
    p.apply(operation_of(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), TensorShape{8, 16},
            OperatorCandidate::Direct{plan_reading({reading(format)}, format)});
  });
  EXPECT_TRUE(message.starts_with("operator input has no planned value (")) << message;
}

TEST(ApplySelectedPlan, AllocationConstraintsIgnoreOperandsThePlanDoesNotHave) {
  struct Case {
    const char* name;
    uint16_t alias;
    uint16_t distinct_input;
    bool in_range;
  };
  // The plan has operands 0 and 1. The first case names operand 1 for both the alias and the
  // distinct group; the second names operands 2 and 5, which do not exist and have to be skipped
  // without disturbing the other constraints.
  for (const Case& c : {Case{"operand 1", 1, 1, true}, Case{"beyond the operands", 2, 5, false}}) {
    SCOPED_TRACE(c.name);
    ApplicationFixture p;
    const TensorFormat format{Precision::F16, row_layout(4)};
    const MidValueId a = p.input(ValueId{0}, TensorType({8, 16}, format));
    const MidValueId b = p.input(ValueId{1}, TensorType({8, 16}, format));
    // Sets a stricter alignment than the 8 the plan asks of operand 0. The merge must keep 16; for
    // operand 1 it must raise the alignment to the plan's 32 and take over the access tail of 4.
    p.branch.state.values[a.index()].allocation.alignment = 16;
    // Gives b a storage group that differs from its allocation root, which is b itself. When the
    // output aliases b, it must copy both fields separately: root b, group a. Using one of them
    // for both would go unnoticed if they were equal.
    p.branch.state.values[b.index()].storage_group = a;

    OperatorPlan plan =
        plan_reading({reading(format), OperandRequirement(format, 32).with_access_tail(4)}, format);
    plan.requirements.output_aliasing = OutputAliasing::MustAliasInput{c.alias};
    plan.requirements.memory_space.distinct_element_groups = {
        {MemoryOperand::Input{c.distinct_input}, MemoryOperand::Output{}}};
    p.apply(operation_of(OperationKind::Add{}, {ValueId{0}, ValueId{1}}, ValueId{2}),
            TensorShape{8, 16}, OperatorCandidate::Direct{plan});

    const MidValueId output = p.branch.values.at(ValueId{2});
    // Merging keeps the larger alignment and access tail.
    EXPECT_EQ(p.value(a).allocation,
              (AllocationRequirements{16, 0, MemoryElementRequirement::Any}));
    const MemoryElementRequirement b_element =
        c.in_range ? MemoryElementRequirement::Distinct : MemoryElementRequirement::Any;
    EXPECT_EQ(p.value(b).allocation, (AllocationRequirements{32, 4, b_element}));
    // Holds in both cases: an operand number that does not exist drops out of its group, but the
    // output in the same group still gets its constraint.
    EXPECT_EQ(p.value(output).allocation.memory_element, MemoryElementRequirement::Distinct);
    EXPECT_EQ(p.value(output).allocation_root, c.in_range ? b : output);
    EXPECT_EQ(p.value(output).storage_group, c.in_range ? a : output);
  }
}

// The candidates generation offers for a product of `inputs` (neither a parameter) on `tiles`
// tiles, in F16 with standard-memory weights; with `distributed_result`, also parallel products
// whose result is spread finer than their compute grid.
std::vector<OperatorCandidate> gemm_candidates(const std::vector<TensorType>& inputs,
                                               const TensorShape& output, uint16_t tiles,
                                               const cost::CostModel& costs,
                                               bool distributed_result = false) {
  // Narrows the search to one precision, one weight memory class and one tile count, so that the
  // tests pick from a small set and every type they compare against is F16.
  PipelineConfig config(tiles);
  config.search_domain = PlannerSearchDomain()
                             .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                             .with_weight_memory_classes({MemoryClass::Standard});
  config.resolved_active_tile_counts = {tiles};
  // One flag for each operand, which ties this helper to products of two inputs.
  const bool parameters[2] = {false, false};
  return gemm::gemm_plans({}, inputs, parameters, output, config, costs, distributed_result,
                          std::nullopt, std::nullopt);
}

// A product [16, 128] × [128, 128] on two tiles whose weights arrive split on the inner axis:
// generation offers parallel-reduction candidates for it.
struct ParallelProduct {
  // Used to generate candidates; the tests then apply them through the fixture's FlatCosts, so the
  // applied steps show flat prices while the plans themselves come from real costs.
  cost::Vyx21CostModel chip;
  // The inner axis has 128 elements and two-tile row sharding of the weights puts 64 of them on
  // each tile.
  std::vector<TensorType> inputs{TensorType({16, 128}, Precision::F16, row_layout(2)),
                                 TensorType({128, 128}, Precision::F16, row_layout(2))};
  TensorShape output{16, 128};

  [[nodiscard]] std::vector<OperatorCandidate> candidates(bool distributed_result = false) const {
    return gemm_candidates(inputs, output, 2, chip, distributed_result);
  }

  // Registers the operands as graph values 0 and 1, so the product applied afterwards reads those
  // two and can write value 2. Each call returns a fresh branch with its own recorded prices.
  [[nodiscard]] ApplicationFixture planning() const {
    ApplicationFixture p;
    p.input(ValueId{0}, inputs[0]);
    p.input(ValueId{1}, inputs[1]);
    return p;
  }
};

// Returns a pointer into `candidates`, or null when no candidate of that kind exists, so the
// vector has to outlive the result. With `parallel` false it finds the first candidate that is not
// a ParallelGemm.
const OperatorCandidate* first_of_kind(const std::vector<OperatorCandidate>& candidates,
                                       bool parallel) {
  const auto found = std::ranges::find_if(candidates, [parallel](const OperatorCandidate& c) {
    return c.is<OperatorCandidate::ParallelGemm>() == parallel;
  });
  return found != candidates.end() ? &*found : nullptr;
}

TEST(ApplySelectedPlan, ParallelProductWritesPartialSumsThenReducesThem) {
  const ParallelProduct product;
  const std::vector<OperatorCandidate> candidates = product.candidates();
  const OperatorCandidate* candidate = first_of_kind(candidates, true);
  ASSERT_NE(candidate, nullptr);
  const auto& parallel = std::get<OperatorCandidate::ParallelGemm>(*candidate);
  const OperatorPlan& generated = parallel.compute;
  const BlockedGemmPlan& gemm = std::get<OperatorDispatch::BlockedGemm>(generated.dispatch).plan;
  const GemmGrid grid = std::get<GemmDistribution::Parallel>(gemm.geometry.distribution).grid;

  ApplicationFixture p = product.planning();
  p.apply(operation_of(OperationKind::Gemm{}, {ValueId{0}, ValueId{1}}, ValueId{2}), product.output,
          *candidate);

  // Only the operand conversions come before the two steps of the product.
  ASSERT_GE(p.branch.operations.size(), 2u);
  // Steps are taken from the end because the number of operand conversions before them depends on
  // the candidate. The last step is the reduction and the one before it computes.
  const MidOperation& compute = p.branch.operations[p.branch.operations.size() - 2];
  const MidOperation& reduce = p.branch.operations.back();
  for (std::size_t i = 0; i + 2 < p.branch.operations.size(); ++i)
    EXPECT_TRUE(p.branch.operations[i].conversion().has_value()) << i;
  const MidValueId output = p.branch.values.at(ValueId{2});
  ASSERT_EQ(compute.results.size(), 1u);
  const MidValueId partial = compute.results[0];
  // Pins the order in which the values are created: the output first, the partial sums right after
  // it. Both stand for graph value 2, but `values` must lead to the output, since that is what
  // later operations read.
  EXPECT_EQ(partial.index(), output.index() + 1);
  EXPECT_EQ(p.value(partial).origin, ValueId{2});

  const TensorType output_type(product.output, generated.requirements.output.format);
  EXPECT_EQ(p.type(output), output_type);
  const std::size_t left = physical_left_input(gemm.geometry.orientation);
  // Rebuilt from the operand the compute step really reads, after its conversion. The plan's
  // orientation decides which of the two inputs is the physical left one.
  const std::optional<TensorType> partial_type =
      gemm::parallel_partial_tensor(gemm, p.type(compute.inputs.at(left)), output_type);
  ASSERT_TRUE(partial_type.has_value());
  EXPECT_EQ(p.type(partial), *partial_type);

  const OperatorPlan& written = plan_of(compute);
  // The compute step carries a rewritten copy of the plan: its output format is that of the
  // partial sums, and its result grid shrinks to the rows and columns of the compute grid. The
  // generated output requirement moves to the reduction.
  EXPECT_EQ(written.requirements.output.format, partial_type->format);
  EXPECT_EQ(std::get<OperatorDispatch::BlockedGemm>(written.dispatch).plan.geometry.result,
            (GemmResultGrid{grid.rows, grid.columns}));

  const auto* reduction = reduce.kind.get_if<MidOperationKind::Reduce>();
  ASSERT_NE(reduction, nullptr);
  EXPECT_EQ(reduce.inputs, std::vector{partial});
  EXPECT_EQ(reduce.results, std::vector{output});
  EXPECT_EQ(reduction->staging, parallel.reduction);
  // The reduction reads the partial sums in their own format with the alignment the generated plan
  // asked of its output, and writes that output requirement unchanged.
  EXPECT_EQ(reduction->requirements.inputs,
            std::vector{OperandRequirement(partial_type->format,
                                           generated.requirements.output.allocation.alignment)});
  EXPECT_EQ(reduction->requirements.output, generated.requirements.output);
  EXPECT_EQ(reduce.metrics.cost.cycles, 77u);

  // The kernels write the partial sums: the output's constraints are theirs. An operand's
  // constraints reach the storage it occupies, its source's when it is streamed from there.
  const auto distinct = [&](MemoryOperand operand) {
    return std::ranges::any_of(generated.requirements.memory_space.distinct_element_groups,
                               [&](const auto& group) {
                                 return std::ranges::find(group, operand) != group.end();
                               });
  };
  // Stops here if the candidate has no distinct constraint on its output, since the checks below
  // would then say nothing about where the constraint went.
  ASSERT_TRUE(distinct(MemoryOperand::Output{}));
  EXPECT_EQ(p.value(partial).allocation.memory_element, MemoryElementRequirement::Distinct);
  EXPECT_GE(p.value(partial).allocation.alignment,
            generated.requirements.output.allocation.alignment);
  // Guards against a loop that skips each operand and passes without checking a thing: at least
  // one input must carry the constraint.
  bool any_distinct_input = false;
  for (uint16_t i = 0; i < compute.inputs.size(); ++i) {
    if (!distinct(MemoryOperand::Input{i}))
      continue;
    any_distinct_input = true;
    // An operand streamed from its source owns no storage, so the constraint is looked up on its
    // allocation root. For an operand stored whole in its own allocation, the root is the operand
    // itself.
    const MidValueId storage = p.value(compute.inputs[i]).allocation_root;
    EXPECT_EQ(p.value(storage).allocation.memory_element, MemoryElementRequirement::Distinct)
        << i;
  }
  EXPECT_TRUE(any_distinct_input);
}

// The reduction is priced on the plan and partial sums as generated; the compute step is priced
// as the step that writes the partial sums.
TEST(ApplySelectedPlan, ParallelProductIsPricedOnThePlanAsGenerated) {
  const ParallelProduct product;
  // A result spread finer than the compute grid, so that the grid the step keeps differs.
  const std::vector<OperatorCandidate> candidates = product.candidates(true);
  // Looks for a parallel plan whose result grid differs from its compute grid. With equal grids
  // the rewritten plan would have the same result grid as the generated one, and the checks below
  // could not tell which was priced.
  const auto spread = std::ranges::find_if(candidates, [](const OperatorCandidate& candidate) {
    const GemmGeometry& geometry =
        std::get<OperatorDispatch::BlockedGemm>(candidate.compute().dispatch).plan.geometry;
    const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
    return parallel != nullptr &&
           geometry.result != GemmResultGrid{parallel->grid.rows, parallel->grid.columns};
  });
  ASSERT_NE(spread, candidates.end());
  const OperatorCandidate* candidate = &*spread;
  const BlockedGemmPlan& generated =
      std::get<OperatorDispatch::BlockedGemm>(candidate->compute().dispatch).plan;

  ApplicationFixture p = product.planning();
  diag::CapturingSink sink;
  {
    // The sink listens just inside this block, so the events checked later come from this one
    // application.
    const diag::ScopedSink installed(sink);
    p.apply(operation_of(OperationKind::Gemm{}, {ValueId{0}, ValueId{1}}, ValueId{2}),
            product.output, *candidate);
  }
  ASSERT_GE(p.branch.operations.size(), 2u);
  const MidOperation& compute = p.branch.operations[p.branch.operations.size() - 2];
  const MidValueId output = p.branch.values.at(ValueId{2});
  const TensorType& partial = p.type(compute.results.at(0));
  const std::size_t left = physical_left_input(generated.geometry.orientation);
  // The generated plan still has its finer result grid, while the plan stored in the compute step
  // has the compute grid. Equality here shows that the reduction was priced before, or apart from,
  // that rewrite.
  EXPECT_EQ(p.costs.reduced_plan, generated);
  EXPECT_EQ(
      p.costs.reduced_partial,
      gemm::parallel_partial_tensor(generated, p.type(compute.inputs.at(left)), p.type(output)));

  const OperatorPlan& written = plan_of(compute);
  const GemmGrid grid = std::get<GemmDistribution::Parallel>(generated.geometry.distribution).grid;
  EXPECT_EQ(std::get<OperatorDispatch::BlockedGemm>(written.dispatch).plan.geometry.result,
            (GemmResultGrid{grid.rows, grid.columns}));
  std::vector<TensorType> operands;
  for (const MidValueId input : compute.inputs)
    operands.push_back(p.type(input));
  // Uses the rewritten plan and the partial type, the counterpart of the reduction's price: the
  // compute step's memory has to cover the partial sums it writes, not the final output.
  EXPECT_EQ(compute.metrics.memory,
            operator_memory_estimate(written.dispatch, written.requirements, operands, partial));
  const std::vector<diag::Event> events = sink.events();
  // A parallel product appends two priced steps but reports a single event. Its last field gives
  // the layout of the partial sums, so the event describes the compute step.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.back(),
            (diag::Field{"output_layout", debug_text(partial.format.layout)}));
}

TEST(ApplySelectedPlan, ParallelCandidateWithoutPartialSumsBreaksAnInvariant) {
  const ParallelProduct product;
  const std::vector<OperatorCandidate> candidates = product.candidates();
  const OperatorCandidate* direct = first_of_kind(candidates, false);
  ASSERT_NE(direct, nullptr);
  const OperatorPlan& plan = direct->compute();
  // Confirms that the plan is a blocked matrix product without a parallel grid. Wrapped as a
  // parallel candidate it has no partial tensor to derive, which must break the invariant; a Gelu
  // plan in the same wrapper is applied directly instead.
  ASSERT_TRUE(std::get<OperatorDispatch::BlockedGemm>(plan.dispatch)
                  .plan.geometry.distribution.is<GemmDistribution::OutputStationary>());

  ApplicationFixture p = product.planning();
  const std::string message = violation([&] {
    p.apply(operation_of(OperationKind::Gemm{}, {ValueId{0}, ValueId{1}}, ValueId{2}),
            product.output, OperatorCandidate::ParallelGemm{plan, ReductionStaging::Complete});
  });
  EXPECT_TRUE(message.starts_with("validated parallel GEMM has a partial layout (")) << message;
}

// A head split of x [1, 64, 128] into 4 heads, viewed in `layout`.
struct HeadSplit {
  ApplicationFixture p;
  MidValueId x;
  // Four heads have to agree with `view_shape`: the last axis of 128 becomes 4 × 32, with the
  // heads in the leading axis. The view becomes graph value 1, which the consumers in the tests
  // read.
  Operation split = operation_of(OperationKind::SplitHeads{{4}}, {ValueId{0}}, ValueId{1});
  TensorShape view_shape{4, 64, 32};

  explicit HeadSplit(bool automatic = false) {
    x = p.input(ValueId{0}, TensorType({1, 64, 128}, Precision::F16, row_layout(4)), automatic);
  }
  // Returns whether the split was applied. The fixture's branch holds the view afterwards, priced
  // at the full rearrangement until a consumer takes that price over.
  bool view(const Layout& layout) {
    return apply_selected_view(split, view_shape, layout, x, p.costs, p.branch);
  }
};

TEST(ApplySelectedPlan, SingleUseSliceReadViewIsPaidForByItsConsumer) {
  // The consumer reads the view in the view's own layout, so no conversion comes between them.
  struct Case {
    const char* name;
    std::optional<bool> single_use;
    CostEstimate view;
    uint64_t consumer_cycles;
    uint64_t consumer_exchange_cycles;
  };
  // With one use the view's whole estimate is cleared, footprint included, unlike a streamed
  // conversion, which keeps its footprint. The consumer then shows 1000 + 50 + 9 = 1059 cycles and
  // 100 + 11 = 111 exchange cycles. With two uses, or no flag at all, the view keeps its 50 and 5
  // and the consumer stays at 1000 and 100.
  const Case cases[] = {
      {"one use", true, CostEstimate{},
       FlatCosts::kOperator + kRearrangement.cycles + FlatCosts::kDeferredExtra,
       FlatCosts::kOperatorExchange + FlatCosts::kDeferredExchange},
      {"two uses", false, kRearrangement, FlatCosts::kOperator, FlatCosts::kOperatorExchange},
      {"no flag", std::nullopt, kRearrangement, FlatCosts::kOperator,
       FlatCosts::kOperatorExchange}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadSplit s;
    ASSERT_TRUE(s.view(row_layout(4)));
    const TensorFormat own{Precision::F16, row_layout(4)};
    const OperatorCandidate candidate = OperatorCandidate::Direct{
        plan_reading({reading(own, Materialization::DispatchSlices)}, own)};
    const Operation consumer = operation_of(OperationKind::Gelu{}, {ValueId{1}}, ValueId{2});
    if (c.single_use.has_value())
      s.p.apply(consumer, s.view_shape, candidate, {*c.single_use});
    else
      s.p.apply(consumer, s.view_shape, candidate);

    ASSERT_EQ(s.p.branch.operations.size(), 2u);
    EXPECT_EQ(s.p.branch.operations[0].metrics.cost, c.view);
    EXPECT_EQ(s.p.branch.operations[1].metrics.cost.cycles, c.consumer_cycles);
    EXPECT_EQ(s.p.branch.operations[1].metrics.cost.exchange_cycles, c.consumer_exchange_cycles);
  }
}

// A fork shares its parent's lists until it changes them. Application changes earlier entries
// (the absorbed view's price, the requirement merged into the view it reads): those changes land
// in the fork alone, also when appending does not copy their chunk first.
TEST(ApplySelectedPlan, ChangesToAForkLeaveTheBranchItWasForkedFromAlone) {
  HeadSplit s;
  ASSERT_TRUE(s.view(row_layout(4)));
  // Adds a full chunk of values after the view, so the view lies in an earlier chunk than the one
  // the next append touches. Otherwise the append could copy the shared chunk first and hide a
  // change made in place to the view. Ids from 100 on stay clear of the graph values 0, 1 and 2.
  for (uint32_t i = 0; i < CowVector<MidValue>::chunk_size(); ++i)
    s.p.input(ValueId{100 + i}, TensorType({8, 16}, Precision::F16, row_layout(4)));
  // From here `s.p.branch` plays the fork and `parent` the branch it came from; they share storage
  // until one changes.
  const BeamBranch parent = s.p.branch;
  // Snapshots as plain vectors, which share nothing with the branches. Comparing the parent with
  // itself or with the fork could not reveal a change made through shared storage.
  const std::vector<MidOperation> operations = parent.operations.to_vector();
  const std::vector<MidValue> values = parent.state.values.to_vector();
  const TensorFormat own{Precision::F16, row_layout(4)};
  s.p.apply(
      operation_of(OperationKind::Gelu{}, {ValueId{1}}, ValueId{2}), s.view_shape,
      OperatorCandidate::Direct{plan_reading({reading(own, Materialization::DispatchSlices)}, own)},
      {true});

  const MidValueId view = parent.values.at(ValueId{1});
  ASSERT_EQ(s.p.branch.operations.size(), 2u);
  // Reads through const access, so the check itself does not ask the list for a writable element.
  EXPECT_EQ(std::as_const(s.p.branch.operations)[0].metrics.cost, CostEstimate{});
  // Shows that the merge really changed the view's entry in the fork. Without it, an unchanged
  // parent would prove little.
  EXPECT_NE(s.p.value(view).allocation, values[view.index()].allocation);
  EXPECT_TRUE(parent.operations.to_vector() == operations) << "the parent's operations changed";
  EXPECT_TRUE(parent.state.values.to_vector() == values) << "the parent's values changed";
}

// A view used once is handed to its consumer only when the consumer streams it slice by slice
// as produced: through nothing but slice-dispatched conversions.
TEST(ApplySelectedPlan, ViewIsPaidForByItsConsumerOnlyWhenStreamedAsProduced) {
  struct Case {
    const char* name;
    OperandRequirement requirement;
    std::size_t operations;
    CostEstimate view;
    uint64_t consumer_cycles;
    uint64_t consumer_exchange_cycles;
  };
  // What a consumer takes over with the view: its 50 cycles plus the 9 for reading it deferred, 59
  // in all.
  constexpr uint64_t kAbsorbed = kRearrangement.cycles + FlatCosts::kDeferredExtra;
  // Reading the view whole leaves its price with it. Through a streamed conversion, the operator
  // pays for both: 1000 + 50 + 59 = 1109 cycles and 100 + 5 + 11 = 116 exchange cycles. A cast
  // writes a value of its own, so it ends the streaming: the view keeps its price even when a
  // streamed conversion follows the cast, and the operator adds just that conversion, 1050 and
  // 105.
  const Case cases[] = {
      {"read whole", reading({Precision::F16, row_layout(4)}), 2, kRearrangement,
       FlatCosts::kOperator, FlatCosts::kOperatorExchange},
      {"through a slice-dispatched conversion",
       reading({Precision::F16, row_layout(2)}, Materialization::DispatchSlices), 3, CostEstimate{},
       FlatCosts::kOperator + kRearrangement.cycles + kAbsorbed,
       FlatCosts::kOperatorExchange + kRearrangement.exchange_cycles +
           FlatCosts::kDeferredExchange},
      {"cast first", reading({Precision::F32, row_layout(4)}, Materialization::DispatchSlices), 3,
       kRearrangement, FlatCosts::kOperator, FlatCosts::kOperatorExchange},
      {"cast, then a slice-dispatched conversion",
       reading({Precision::F32, row_layout(2)}, Materialization::DispatchSlices), 4, kRearrangement,
       FlatCosts::kOperator + kRearrangement.cycles,
       FlatCosts::kOperatorExchange + kRearrangement.exchange_cycles}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadSplit s;
    ASSERT_TRUE(s.view(row_layout(4)));
    // Emptied so that what is compared at the end was recorded while this consumer was priced.
    s.p.costs.deferred_types.clear();
    s.p.apply(operation_of(OperationKind::Gelu{}, {ValueId{1}}, ValueId{2}), s.view_shape,
              OperatorCandidate::Direct{plan_reading({c.requirement}, c.requirement.format)},
              {true});

    const CowVector<MidOperation>& operations = s.p.branch.operations;
    ASSERT_EQ(operations.size(), c.operations);
    EXPECT_EQ(operations.front().metrics.cost, c.view);
    EXPECT_EQ(operations.back().metrics.cost.cycles, c.consumer_cycles);
    EXPECT_EQ(operations.back().metrics.cost.exchange_cycles, c.consumer_exchange_cycles);
    if (c.view == CostEstimate{}) {
      // The consumer's price starts from the view's source, its logical shape and the operand.
      const MidValueId view = s.p.branch.values.at(ValueId{1});
      const MidValueId operand = operations.back().inputs.at(0);
      EXPECT_EQ(s.p.costs.deferred_types,
                (std::vector{s.p.type(s.x), s.p.type(view), s.p.type(operand)}));
    }
  }
}

// The reported cycles are the operator's final price, with the single-use view it absorbed.
TEST(ApplySelectedPlan, ReportsTheCostedPlanToAListeningSink) {
  HeadSplit s;
  const TensorFormat format{Precision::F16, row_layout(2)};
  const OperatorPlan plan =
      plan_reading({reading(format, Materialization::DispatchSlices)}, format);
  diag::CapturingSink sink;
  {
    // The view is applied under the sink as well, yet a single event is expected, so applying a
    // view reports nothing and the event belongs to the operator.
    const diag::ScopedSink installed(sink);
    ASSERT_TRUE(s.view(row_layout(4)));
    s.p.apply(operation_of(OperationKind::Gelu{}, {ValueId{1}}, ValueId{2}), s.view_shape,
              OperatorCandidate::Direct{plan}, {true});
  }
  const std::vector<diag::Event> events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Trace);
  EXPECT_EQ(events[0].target, "vyx_codegen::mid");
  EXPECT_EQ(events[0].message, "costed operator plan");
  // The reported input layout is that of the converted operand in two-tile rows, not that of the
  // view it is streamed from.
  const std::vector<Layout> layouts{row_layout(2)};
  // The expected cycles are 1000 + 2 × 50 + 9 = 1109: one rearrangement for the streamed
  // conversion and one for the absorbed view. Reporting before the view was absorbed would give
  // 1050.
  EXPECT_EQ(events[0].fields,
            (std::vector<diag::Field>{
                {"source", "5"},
                {"cycles", std::to_string(FlatCosts::kOperator + 2 * kRearrangement.cycles +
                                          FlatCosts::kDeferredExtra)},
                {"dispatch", debug_text(plan.dispatch)},
                {"input_layouts", debug_text(layouts)},
                {"output_layout", debug_text(row_layout(2))}}));
}

// ---------------------------------------------------------------------------------------------
// apply_selected_view

TEST(ApplySelectedView, AppliesEvenALayoutEqualToTheSources) {
  // Equal layouts do not make the split a no-op, because the shape changes from [1, 64, 128] to
  // [4, 64, 32]. One conversion has to be planned, with the strategy for two equal layouts, and
  // the view becomes a new value.
  HeadSplit s;
  ASSERT_TRUE(s.view(row_layout(4)));

  ASSERT_EQ(s.p.branch.operations.size(), 1u);
  const MidOperation& view = s.p.branch.operations[0];
  const MidValueId result = s.p.branch.values.at(ValueId{1});
  const TensorType view_type(s.view_shape, Precision::F16, row_layout(4));
  const ConversionStrategy strategy =
      conversion::layout_conversion_strategy(Precision::F16, row_layout(4), row_layout(4));
  EXPECT_EQ(s.p.type(result), view_type);
  EXPECT_EQ(s.p.value(result).origin, ValueId{1});
  EXPECT_EQ(view.source, kConsumer);
  EXPECT_EQ(view.inputs, std::vector{s.x});
  EXPECT_EQ(view.results, std::vector{result});
  EXPECT_EQ(view.kind, MidOperationKind(MidOperationKind::Convert{
                           DeferredTransform::SplitLastAxisIntoLeading{4}, strategy,
                           Materialization::DispatchSlices, std::nullopt}));
  // The full price, since no consumer has absorbed it yet.
  EXPECT_EQ(view.metrics.cost, kRearrangement);
  // Memory goes through the estimate for views, which is also given the transform, and not through
  // the one for plain layout conversions.
  EXPECT_EQ(view.metrics.memory,
            cost::resources::view_memory_estimate(
                s.p.type(s.x), view_type, strategy,
                DeferredTransform{DeferredTransform::SplitLastAxisIntoLeading{4}}));
}

// A view staged through a row-major copy is written by a rearrangement that cannot work in
// place: the view owns whole memory elements, and its allocation (which the memory estimate
// sweeps) counts them, as placement holds them. Views copied straight into their order do not.
TEST(ApplySelectedView, StagedViewOwnsWholeMemoryElements) {
  struct Case {
    const char* name;
    Layout layout;
    bool staged;
  };
  for (const Case& c : {Case{"transposed key heads", Layout::attention_key(4, 1), true},
                        Case{"query heads", Layout::attention_query(4, 1), false},
                        Case{"same order", row_layout(4), false}}) {
    SCOPED_TRACE(c.name);
    HeadSplit s;
    ASSERT_TRUE(s.view(c.layout));
    const MidValueId view = s.p.branch.values.at(ValueId{1});
    // Checks the premise of the case first: if a layout stopped being staged, or began to be, the
    // allocation checks below would test something else.
    ASSERT_EQ(convert_of(s.p.branch.operations[0]).strategy ==
                  ConversionStrategy::StageLogicalThenTransform,
              c.staged);
    EXPECT_EQ(s.p.value(view).allocation.memory_element,
              c.staged ? MemoryElementRequirement::Distinct : MemoryElementRequirement::Any);
    // Each of the 4 tiles holds one [1, 64, 32] head of 4096 bytes.
    const auto values = s.p.branch.state.values.to_vector();
    // The data is 1 × 64 × 32 elements of 2 bytes, 4096 bytes on a tile. A view that shares
    // elements counts just those bytes; a staged one counts a whole standard memory element.
    EXPECT_EQ(cost::resources::value_allocation(view, values).standard,
              c.staged ? memory_element_bytes(MemoryClass::Standard) : 4096u);
  }
}

TEST(ApplySelectedView, DeclinesWithoutChangingTheBranch) {
  struct Case {
    const char* name;
    bool split_heads;
    bool source_resolves;
    Layout output;
  };
  for (const Case& c : {Case{"not a head split", false, true, row_layout(4)},
                        Case{"output does not resolve", true, true, unresolvable()},
                        Case{"source does not resolve", true, false, row_layout(4)}}) {
    SCOPED_TRACE(c.name);
    // The source is automatic because fixing its layout is a change a refused split must not leave
    // behind. With a fixed source, a refusal that came after that step would look the same as one
    // that came before it.
    HeadSplit s(/*automatic=*/true);
    if (!c.source_resolves)
      s.p.branch.state.values[s.x.index()].tensor_type.format.layout = unresolvable();
    if (!c.split_heads)
      s.split.kind = OperationKind::Gelu{};
    // Taken after the case has altered the source's layout, so the comparison sees just what the
    // refused call did. It covers the whole branch: operations, values and the automatic set.
    const BeamBranch before = s.p.branch;
    EXPECT_FALSE(s.view(c.output));
    EXPECT_EQ(s.p.branch, before);
  }
}

// A later consumer of a viewed automatic input must not move the input's storage under the view:
// the view was planned, and its strategy recorded, from the input's layout at that time.
TEST(ApplySelectedView, AutomaticSourceKeepsItsLayoutForLaterConsumers) {
  HeadSplit s(/*automatic=*/true);
  ASSERT_TRUE(s.view(row_layout(4)));
  EXPECT_FALSE(s.p.branch.state.automatic_inputs.contains(s.x));

  // gemm(x, w) then reads x in a matrix-unit layout, slice by slice.
  const TensorType weights({128, 64}, Precision::F16, row_layout(4));
  // Graph value 1 is already the view, so the weights become value 2. The product [1, 64, 128] ×
  // [128, 64] reads x itself, not the view.
  s.p.input(ValueId{2}, weights);
  const cost::Vyx21CostModel chip;
  const std::vector<OperatorCandidate> candidates =
      gemm_candidates({s.p.type(s.x), weights}, TensorShape{1, 64, 64}, 4, chip);
  // Picks a direct candidate that wants its first operand in the matrix-unit order for left
  // operands. x is stored in rows, so an x that was still automatic would adopt that order here,
  // which is the event to rule out.
  const auto native = std::ranges::find_if(candidates, [](const OperatorCandidate& candidate) {
    return candidate.is<OperatorCandidate::Direct>() &&
           candidate.compute().requirements.inputs[0].format.layout.order.is_native(
               NativeKernelOrder::Left);
  });
  ASSERT_NE(native, candidates.end());
  // Applied with the chip model the candidates were generated with, and without use flags.
  s.p.apply(operation_of(OperationKind::Gemm{}, {ValueId{0}, ValueId{2}}, ValueId{3}),
            TensorShape{1, 64, 64}, *native, {}, &chip);
  // x kept its rows, so the product had to get the order it wants from a conversion of x.
  EXPECT_EQ(s.p.type(s.x).format.layout, row_layout(4));

  // Hands the finished branch to the pass that completes the conversion plans. It works from the
  // types and strategies recorded in the graph, so success means that the view's recorded strategy
  // still fits the layout x has at the end.
  MidGraph graph;
  graph.values = s.p.branch.state.values.to_vector();
  graph.operations = s.p.branch.operations.to_vector();
  const auto finalized = conversion::finalize_conversion_plans(graph);
  EXPECT_TRUE(finalized.has_value()) << debug_text(finalized.error());
}

// ---------------------------------------------------------------------------------------------
// Copy kernels

std::string refusal_text(const std::optional<kernel::KernelAbiError>& refusal) {
  // Turns "no refusal" into an empty string, so the tables below can state each expectation as
  // plain text.
  return refusal ? refusal->message() : "";
}

// The kernel moves 16-bit words and an F8E4M3 element takes one byte, so an odd number of elements
// would end in the middle of a word. `elements` is the first count that is refused.
std::string odd_copy(uint32_t elements) {
  return "kernel vyx_stack_static_copy_u16 requires an element count divisible by 2, got " +
         std::to_string(elements);
}

TensorType f8(std::initializer_list<uint32_t> dims, Layout layout) {
  return TensorType(dims, Precision::F8E4M3(0), std::move(layout));
}

// Cuts the last axis, so shard bounds fall inside the rows. This makes runs shorter than a row: 6
// elements over 2 tiles give runs of 3.
Layout column_sharded(uint16_t tiles) {
  return Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), tiles));
}

// The rows of an F8E4M3 value are copied as runs between their bounds, its shards whole: each
// refusal names the first odd count of elements. Wider elements are always whole words.
TEST(CopyKernels, F8E4M3RowsAndShardsAreCopiedInWholeWords) {
  struct Case {
    std::string name;
    TensorType type;
    std::string rows;
    std::string shards;
  };
  // Rows and shards can disagree. [1, 8, 3] on one tile has odd rows of 3 but a shard of 24. [8,
  // 3] on 3 tiles has up to 3 rows to a shard, so 3 × 3 = 9 is refused as well, while rows of 4
  // give 12. Padding to 16 evens out the shard but not the row's end at 3. In F16 a row of 3 takes
  // 6 bytes, three whole words.
  const std::vector<Case> cases = {
      {"rows of 3 on one tile", f8({1, 8, 3}, Layout::row_sharded(1)), odd_copy(3), ""},
      {"rows of 3 in shards of 3 rows", f8({8, 3}, Layout::row_sharded(3)), odd_copy(3),
       odd_copy(9)},
      {"rows of 4 in shards of 3 rows", f8({8, 4}, Layout::row_sharded(3)), "", ""},
      {"rows of 3 padded to 16", f8({1, 8, 3}, Layout::attention_output(1, 2)), odd_copy(3), ""},
      {"rows of 6 cut into columns of 3", f8({8, 6}, column_sharded(2)), odd_copy(3), ""},
      {"rows of 8 cut into columns of 2", f8({8, 8}, column_sharded(4)), "", ""},
      {"F16 rows of 3 in shards of 3 rows",
       TensorType({8, 3}, Precision::F16, Layout::row_sharded(3)), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text(missing_row_copy_kernel(c.type)), c.rows);
    EXPECT_EQ(refusal_text(missing_shard_copy_kernel(c.type)), c.shards);
  }
}

// A head split copies logical elements: out of or into an order that keeps a row's elements
// apart (the attention's key-value layout, block-major), an F8E4M3 row goes byte by byte, which
// no copy kernel does, unless the split copies whole stored blocks of 64 rows by 16 columns.
TEST(CopyKernels, AHeadSplitOfF8E4M3RowsStoredApartCopiesWholeBlocksOrIsRefused) {
  struct Case {
    std::string name;
    TensorType source;
    TensorType view;
    uint32_t heads;
    std::string refusal;
  };
  // Both layouts keep the elements of a row apart; they differ in how many parts they are spread
  // over, the second being used for the value of 128 rows.
  const Layout key_value = Layout::attention_block_major_key_value(1, 1);
  const Layout key_values_of_2 = Layout::attention_block_major_key_value(1, 2);
  // A row of 2 has even bounds, yet its elements lie apart, so the copy goes one element at a time
  // and is refused at 1. The 16 rows of 64 do not fill a block of 64 rows. With 128 rows and 64
  // columns, blocks are filled exactly (2 × 64 by 4 × 16) and can move whole. One F16 element is
  // already a word. Row-major heads are judged by their width: 8 / 2 = 4 passes, 6 / 2 = 3 does
  // not.
  const std::vector<Case> cases = {
      {"a row of 2 in a key-value block", f8({1, 1, 2}, key_value), f8({1, 1, 2}, key_value), 1,
       odd_copy(1)},
      {"16 rows of 64 in key-value blocks", f8({1, 16, 64}, key_value), f8({1, 16, 64}, key_value),
       1, odd_copy(1)},
      {"a key-value block into row-major rows", f8({1, 2, 16}, key_value),
       f8({1, 2, 16}, Layout::attention_output(1, 1)), 1, odd_copy(1)},
      {"whole key-value blocks", f8({1, 128, 64}, key_values_of_2),
       f8({1, 128, 64}, key_values_of_2), 1, ""},
      {"F16 rows in a key-value block", TensorType({1, 1, 2}, Precision::F16, key_value),
       TensorType({1, 1, 2}, Precision::F16, key_value), 1, ""},
      {"row-major heads of 4", f8({1, 8, 8}, Layout::row_sharded(1)),
       f8({2, 8, 4}, Layout::attention_output(2, 1)), 2, ""},
      {"row-major heads of 3", f8({1, 8, 6}, Layout::row_sharded(1)),
       f8({2, 8, 3}, Layout::attention_output(2, 1)), 2, odd_copy(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeferredTransform split{DeferredTransform::SplitLastAxisIntoLeading{c.heads}};
    EXPECT_EQ(refusal_text(missing_view_copy_kernel(c.source, c.view, split)), c.refusal);
  }
}

// A conversion is held to the copies it makes: a copy between equal types copies whole shards, a
// head split (a view) and a change of layout copy rows; a cast runs its own kernel.
TEST(CopyKernels, AConversionIsHeldToTheCopiesItMakes) {
  using Convert = MidOperationKind::Convert;
  // 8 rows over 3 tiles put up to 3 rows on a tile, so a whole shard is 9 elements and a row is 3.
  // Both are odd but different, so the number in the refusal shows which rule was applied.
  const TensorType rows_of_3 = f8({8, 3}, Layout::row_sharded(3));
  const Convert copy{std::nullopt, ConversionStrategy::DirectRetile, Materialization::Complete,
                     std::nullopt};
  Convert view = copy;
  // A split into one head leaves the shape as it is. The view case then has the same two types as
  // the copy case, and the transform alone decides that rows are checked, not shards.
  view.transform = DeferredTransform{DeferredTransform::SplitLastAxisIntoLeading{1}};
  const Convert cast{std::nullopt, ConversionStrategy::LocalKernel, Materialization::Complete,
                     std::nullopt};
  struct Case {
    std::string name;
    TensorType from;
    TensorType to;
    Convert convert;
    std::string refusal;
  };
  // The same strategy is used for copies and layout changes, so the types decide between them:
  // equal types copy shards (9 refused, 4 × 3 = 12 accepted), while going from 2 tiles to 1 copies
  // rows and is refused at 3, although shards of 12 and 24 are even. The cast reads the same odd
  // rows, but its refusal names the missing cast kernel, not an element count.
  const std::vector<Case> cases = {
      {"a copy of shards of 9", rows_of_3, rows_of_3, copy, odd_copy(9)},
      {"a copy of shards of 12", f8({8, 3}, Layout::row_sharded(2)),
       f8({8, 3}, Layout::row_sharded(2)), copy, ""},
      {"a view of rows of 3", rows_of_3, rows_of_3, view, odd_copy(3)},
      {"shards of 12 into one of 24, in rows of 3", f8({8, 3}, Layout::row_sharded(2)),
       f8({8, 3}, Layout::row_sharded(1)), copy, odd_copy(3)},
      {"a cast", rows_of_3, TensorType({8, 3}, Precision::F16, Layout::row_sharded(3)), cast,
       "kernel Cast { from: F8E4M3 { scale_exponent: 0 }, to: F16 } has no device "
       "implementation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check reads the two types through the state, so a state with just these two values is
    // enough; the operation's metrics stay empty.
    LoweringState state;
    const MidValueId from = state.value(ValueId{0}, c.from);
    const MidValueId to = state.value(ValueId{1}, c.to);
    const MidOperation operation{OperationId{0}, {from}, {to}, c.convert, {}};
    EXPECT_EQ(refusal_text(missing_conversion_kernel(operation, state)), c.refusal);
  }
}

}  // namespace
}  // namespace mid
}  // namespace vyx::codegen
