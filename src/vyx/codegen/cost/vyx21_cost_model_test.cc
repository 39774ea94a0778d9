/*
 * Checks the chip's cost model through its public interface, on small hand-built stages and on
 * real plans from the matrix product search. The schedule tests show which inputs a price depends
 * on, by changing one thing and comparing with a base price. The operator tests check that prices
 * add up: a transition is the operator plus its conversion, and the combined price equals the
 * separate ones. Several tests also assert that an exchange is nonzero, since an equality between
 * zeros would prove little.
 */
#include "vyx/codegen/cost/vyx21_cost_model.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/schedule.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::cost {
namespace {

using target::HardwareTarget;

// The model is built as a temporary, as it needs no setup.
TEST(Vyx21CostModelTest, PricesForItsChip) {
  EXPECT_EQ(Vyx21CostModel().target(), HardwareTarget::Vyx21);
}

// One compute stage is priced three ways with the same planned cost, to show that the plan never
// reaches the result.
TEST(Vyx21CostModelTest, SchedulesArePricedByTheirStagesNotThePlan) {
  const Vyx21CostModel model;
  mid::MidValue value;
  value.tensor_type = TensorType({2, 16}, Precision::F16, Layout::row_sharded(2));
  const std::vector<mid::MidValue> values = {value};
  const std::vector<mid::stage::Stage> stages = {mid::stage::Stage::Compute{
      {mid::stage::StageKernel{{},
                               ::vyx::codegen::kernel::TileKernelSpec::Gelu{},
                               {},
                               mid::stage::StageView{{}, mid::stage::GridExpr::affine(1), {}},
                               {}}}}};
  // Every field is nonzero and unlike the expected results, so a planned value leaking through
  // would fail the comparisons below.
  const CostEstimate planned{123, 45, ExchangeFootprint{6, 7}};
  // Only the cycles are set in the expected estimate. The exchange fields stay at their defaults,
  // because a compute stage alone moves nothing between tiles.
  EXPECT_EQ(model.selected_schedule_cost(stages, values, 2, planned), CostEstimate{11});
  // No stages is a valid schedule that costs nothing, so the result holds a zero estimate and is
  // not empty.
  EXPECT_EQ(model.selected_schedule_cost({}, values, 2, planned), CostEstimate{});
  // A schedule that cannot be costed is rejected rather than priced as planned.
  testing::internal::CaptureStderr();
  // Zero tiles leaves nothing to run on. The capture has to start before this call, since the
  // rejection also writes a message to stderr, which the next line checks.
  EXPECT_EQ(model.selected_schedule_cost(stages, values, 0, planned), std::nullopt);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

// This backs the true answer of schedule_cost_reads_named_values: a value outside the stages may
// change freely as long as its layout still resolves.
TEST(Vyx21CostModelTest, ASchedulesPriceReadsOfTheOtherValuesOnlyThatTheirLayoutsResolve) {
  // Value 0 is sent from tile 0 to tile 1; value 1 is named by no stage.
  const Vyx21CostModel model;
  ASSERT_TRUE(model.schedule_cost_reads_named_values());
  mid::MidValue named;
  named.tensor_type = TensorType({2, 16}, Precision::F16, Layout::row_sharded(2));
  const mid::MidValue other = named;
  const mid::stage::StageView row_0{{}, mid::stage::GridExpr::affine(0), {}};
  const mid::stage::StageView row_1{{}, mid::stage::GridExpr::affine(1), {}};
  // Each tile holds one row of 16 F16 elements at 2 bytes each, which is the 32 in the copy
  // geometry.
  const std::vector<mid::stage::Stage> stages = {mid::stage::Stage::Move{
      {mid::stage::StageMove{{}, row_0, row_1, {CopyGeometry{0, 0, 32, {}}}}}}};
  // Rebuilds the value list with value 0 fixed and value 1 replaced, so a difference in price can
  // come only from the value that no stage names.
  const auto price = [&](const mid::MidValue& changed) {
    const std::vector<mid::MidValue> values = {named, changed};
    return model.selected_schedule_cost(stages, values, 2, CostEstimate{});
  };
  const std::optional<CostEstimate> base = price(other);
  ASSERT_TRUE(base.has_value());
  // Guards the comparisons below: the move really is charged, so equal prices are not just two
  // zeros.
  EXPECT_GT(base->exchange_cycles, 0u);

  // Offset, alignment and layout all change at once, and the new layout still resolves on 2 tiles,
  // so the price must stay the same.
  mid::MidValue moved = other;
  moved.tile_offset = 1;
  moved.allocation.alignment = 64;
  moved.tensor_type.format.layout = Layout::row_major(TensorTiling::replicated(2));
  EXPECT_EQ(price(moved), base);
  mid::MidValue unresolved = other;
  // The shape has two axes, so axis 7 does not exist and the layout cannot be resolved. That
  // rejects the whole schedule, although no stage uses this value.
  unresolved.tensor_type.format.layout =
      Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(7), 2));
  EXPECT_EQ(price(unresolved), std::nullopt);
}

// The same 4 by 64 tensor is given in two layouts over 4 tiles, so the operand arrives in a layout
// other than the required one.
TEST(Vyx21CostModelTest, TransitionsAddDispatchSliceConversions) {
  const Vyx21CostModel model;
  const TensorType rows({4, 64}, Precision::F16, Layout::row_sharded(4));
  const TensorType columns({4, 64}, Precision::F16,
                           Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 4)));
  OperatorRequirements requirements;
  requirements.inputs = {OperandRequirement(columns.format, 8)};
  const OperatorDispatch gelu = OperatorDispatch::Gelu{};
  const std::vector<TensorType> source = {rows};
  const std::vector<TensorType> required = {columns};
  const uint64_t compute = model.operator_cycles(gelu, requirements, required, columns);
  // That is 651 cycles, the base to which the conversion is added further down.
  EXPECT_EQ(compute, 64u * 10 + 11);
  // With the requirement's default materialization the transition adds nothing, even though the
  // source and required layouts differ.
  EXPECT_EQ(model.operator_transition_cycles(gelu, requirements, source, required, columns),
            compute);

  // From here on the operand is converted as part of the dispatch, so the same transition has to
  // pay for it.
  requirements.inputs[0].materialization = OperandMaterialization::DispatchSlices;
  const CostEstimate conversion = model.layout_conversion_cost(
      rows.shape, Precision::F16, rows.format.layout, columns.format.layout);
  EXPECT_GT(conversion.exchange_cycles, 0u);
  EXPECT_EQ(model.operator_transition_cycles(gelu, requirements, source, required, columns),
            compute + conversion.cycles);
  // The exchange equals that of the conversion alone, so the gelu itself adds none.
  EXPECT_EQ(
      model.operator_transition_exchange_cycles(gelu, requirements, source, required, columns),
      conversion.exchange_cycles);
}

// The operand types an operator plan receives: each input in the format its requirement names.
std::vector<TensorType> required_inputs(const OperatorRequirements& requirements,
                                        const std::vector<TensorShape>& shapes) {
  std::vector<TensorType> inputs;
  // Stops at the shorter list, so a requirement without a shape, or a shape without a requirement,
  // yields no input.
  for (std::size_t i = 0; i < requirements.inputs.size() && i < shapes.size(); ++i)
    inputs.emplace_back(shapes[i], requirements.inputs[i].format);
  return inputs;
}

// Compares three routes to the same prices for each plan: this model's combined override, the base
// class version, and the memoizing wrapper.
TEST(Vyx21CostModelTest, OperatorPricesAreTheFourPricesAskedApart) {
  const Vyx21CostModel model;
  struct Plan {
    std::string name;
    OperatorDispatch dispatch;
    OperatorRequirements requirements;
    std::vector<TensorType> inputs;
    TensorType output;
  };
  std::vector<Plan> plans;
  // Every candidate of a product on 64 tiles: direct, parallel-reduction and output-stationary
  // plans, with and without exchange of their own.
  const TensorShape left{128, 256};
  const TensorShape weights{256, 512};
  const TensorShape product{128, 512};
  PipelineConfig config(64);
  // Filled in by hand before the config is passed to the plan search, from the search domain's
  // choices for 64 tiles and these three shapes.
  config.resolved_active_tile_counts =
      config.search_domain.active_tile_counts(64, {left, weights, product});
  const std::vector<TensorType> operands = {
      TensorType(left, Precision::F16, Layout::row_sharded(64)),
      TensorType(weights, Precision::F16, Layout::row_major(TensorTiling::replicated(64)))};
  const bool parameters[] = {false, true};
  const MemoizedCostModel memoized(model, 64);
  for (const mid::OperatorCandidate& candidate : mid::gemm::gemm_plans(
           {}, operands, parameters, product, config, memoized, true, std::nullopt, std::nullopt)) {
    // The inputs and output take the formats the plan itself requires, not those of the operands
    // above, since operator prices describe a dispatch whose operands are already in place.
    const OperatorPlan& plan = candidate.compute();
    plans.push_back({debug_text(plan.dispatch), plan.dispatch, plan.requirements,
                     required_inputs(plan.requirements, {left, weights}),
                     TensorType(product, plan.requirements.output.format)});
  }
  // Without this check an empty search would go unnoticed, as the handful of plans added below
  // would still pass.
  ASSERT_GT(plans.size(), 10u);
  // Attention with its keys on one tile or spread over four, flash or materialized.
  for (const uint16_t tiles : {1, 4}) {
    const TensorFormat format{Precision::F16, Layout::row_sharded(tiles)};
    for (const AttentionBlocking& blocking :
         {AttentionBlocking(AttentionBlocking::Flash{64, 128}),
          AttentionBlocking(AttentionBlocking::Materialized{64, 1024})}) {
      AttentionPlan attention;
      attention.blocking = blocking;
      attention.padding = AttentionPadding{32, 32};
      // The requirements are empty, so the operand types are written out here instead of being
      // derived from them.
      plans.push_back({"attention",
                       OperatorDispatch::Attention{attention},
                       {},
                       {TensorType({64, 32}, format), TensorType({1000, 32}, format),
                        TensorType({1000, 32}, format)},
                       TensorType({64, 32}, format)});
    }
  }
  const TensorType sharded({64, 64}, Precision::F16, Layout::row_sharded(4));
  plans.push_back({"gelu", OperatorDispatch::Gelu{}, {}, {sharded}, sharded});
  plans.push_back({"add", OperatorDispatch::Add{}, {}, {sharded, sharded}, sharded});

  std::size_t exchanging = 0;
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.name);
    const OperatorStepPrices together =
        model.operator_prices(plan.dispatch, plan.requirements, plan.inputs, plan.output);
    // The qualified call bypasses virtual dispatch and runs the base class version, which would
    // otherwise be replaced by the override under test.
    const OperatorStepPrices apart = model.CostModel::operator_prices(
        plan.dispatch, plan.requirements, plan.inputs, plan.output);
    EXPECT_EQ(together, apart);
    EXPECT_EQ(together.cycles,
              model.operator_cycles(plan.dispatch, plan.requirements, plan.inputs, plan.output));
    // The memoizing model must return the same values as the model it wraps.
    EXPECT_EQ(together,
              memoized.operator_prices(plan.dispatch, plan.requirements, plan.inputs, plan.output));
    exchanging += together.exchange_cycles > 0 ? 1 : 0;
  }
  // Some plans exchange while they run, so the shared exchange reaches their cycles.
  EXPECT_GT(exchanging, 0u);
}

}  // namespace
}  // namespace vyx::codegen::cost
