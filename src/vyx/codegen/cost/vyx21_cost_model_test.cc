#include "vyx/codegen/cost/vyx21_cost_model.h"

#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/schedule.h"

namespace vyx::codegen::cost {
namespace {

using target::HardwareTarget;

TEST(Vyx21CostModelTest, PricesForItsChip) {
  EXPECT_EQ(Vyx21CostModel().target(), HardwareTarget::Vyx21);
}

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
  const CostEstimate planned{123, 45, ExchangeFootprint{6, 7}};
  EXPECT_EQ(model.selected_schedule_cost(stages, values, 2, planned), CostEstimate{11});
  EXPECT_EQ(model.selected_schedule_cost({}, values, 2, planned), CostEstimate{});
  // A schedule that cannot be costed is rejected rather than priced as planned.
  testing::internal::CaptureStderr();
  EXPECT_EQ(model.selected_schedule_cost(stages, values, 0, planned), std::nullopt);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST(Vyx21CostModelTest, ASchedulesPriceReadsOfTheOtherValuesOnlyThatTheirLayoutsResolve) {
  // Value 0 is sent from tile 0 to tile 1; value 1 is named by no stage.
  const Vyx21CostModel model;
  ASSERT_TRUE(model.schedule_cost_reads_named_values());
  mid::MidValue named;
  named.tensor_type = TensorType({2, 16}, Precision::F16, Layout::row_sharded(2));
  const mid::MidValue other = named;
  const mid::stage::StageView row_0{{}, mid::stage::GridExpr::affine(0), {}};
  const mid::stage::StageView row_1{{}, mid::stage::GridExpr::affine(1), {}};
  const std::vector<mid::stage::Stage> stages = {mid::stage::Stage::Move{
      {mid::stage::StageMove{{}, row_0, row_1, {CopyGeometry{0, 0, 32, {}}}}}}};
  const auto price = [&](const mid::MidValue& changed) {
    const std::vector<mid::MidValue> values = {named, changed};
    return model.selected_schedule_cost(stages, values, 2, CostEstimate{});
  };
  const std::optional<CostEstimate> base = price(other);
  ASSERT_TRUE(base.has_value());
  EXPECT_GT(base->exchange_cycles, 0u);

  mid::MidValue moved = other;
  moved.tile_offset = 1;
  moved.allocation.alignment = 64;
  moved.tensor_type.format.layout = Layout::row_major(TensorTiling::replicated(2));
  EXPECT_EQ(price(moved), base);
  mid::MidValue unresolved = other;
  unresolved.tensor_type.format.layout =
      Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(7), 2));
  EXPECT_EQ(price(unresolved), std::nullopt);
}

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
  EXPECT_EQ(compute, 64u * 10 + 11);
  EXPECT_EQ(model.operator_transition_cycles(gelu, requirements, source, required, columns),
            compute);

  requirements.inputs[0].materialization = OperandMaterialization::DispatchSlices;
  const CostEstimate conversion = model.layout_conversion_cost(
      rows.shape, Precision::F16, rows.format.layout, columns.format.layout);
  EXPECT_GT(conversion.exchange_cycles, 0u);
  EXPECT_EQ(model.operator_transition_cycles(gelu, requirements, source, required, columns),
            compute + conversion.cycles);
  EXPECT_EQ(
      model.operator_transition_exchange_cycles(gelu, requirements, source, required, columns),
      conversion.exchange_cycles);
}

}  // namespace
}  // namespace vyx::codegen::cost
