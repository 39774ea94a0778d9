/*
 * Builds small planned graphs by hand, runs finalize_conversion_plans on them in place and reads
 * the mapping lists it leaves in their Convert operations. Operations name their values by index
 * into graph.values, so the helpers that make values and conversions have to agree on those
 * numbers. Expected lists come from calling plan_conversion or plan_view_conversion directly,
 * which compares the pass with the planners instead of with literal mappings. The tests also cover
 * which conversions share a list, how a failure or a broken invariant ends the pass, and that the
 * thread count does not change the result.
 */
#include "vyx/codegen/mid/conversion_plans.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::conversion {
namespace {

// The view that splits the last axis of a tensor into four leading parts.
const DeferredTransform kFourPartView = DeferredTransform::SplitLastAxisIntoLeading{4};


mid::MidValue planned_value(uint32_t id, TensorType type) {
  const mid::MidValueId value_id = mid::MidValueId::from_index(id);
  mid::MidValue value;
  value.id = value_id;
  value.tensor_type = std::move(type);
  // As its own allocation root and storage group, a value built here aliases no other value.
  value.allocation_root = value_id;
  value.storage_group = value_id;
  return value;
}

// The indices are not checked here, so a test can name a value the graph does not have.
mid::MidOperation convert_step(uint32_t input, uint32_t result, ConversionStrategy strategy,
                               std::optional<DeferredTransform> transform = std::nullopt) {
  mid::MidOperation operation;
  operation.inputs = {mid::MidValueId::from_index(input)};
  operation.results = {mid::MidValueId::from_index(result)};
  // The last field is the mapping list. It starts as nullopt, which is how the tests tell a
  // conversion that was never planned from one planned with an empty list.
  operation.kind = mid::MidOperationKind::Convert{transform, strategy,
                                                  OperandMaterialization::Complete, std::nullopt};
  return operation;
}

// The operation must be a Convert, since the result of get_if is dereferenced unchecked. The
// reference points into the operation and lives no longer than it does.
const std::optional<SharedList<ConversionMapping>>& mappings_of(
    const mid::MidOperation& operation) {
  return operation.kind.get_if<mid::MidOperationKind::Convert>()->mappings;
}

// Values of a small planned graph: 0 row-sharded and 1 column-sharded [16, 32] F16, 2 the
// same tensor in F32, 3 a [2, 12, 40] F16 tensor and 4 its [8, 12, 10] view.
std::vector<mid::MidValue> finalize_values() {
  // Value 4 has the shape kFourPartView gives value 3: the last axis of 40 splits into 4 parts of
  // 10, and the parts join the leading axis, 2 * 4 = 8, giving [8, 12, 10].
  const Layout rows = Layout::row_sharded(2);
  const Layout columns = Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 2));
  return {
      planned_value(0, TensorType({16, 32}, Precision::F16, rows)),
      planned_value(1, TensorType({16, 32}, Precision::F16, columns)),
      planned_value(2, TensorType({16, 32}, Precision::F32, columns)),
      planned_value(3, TensorType({2, 12, 40}, Precision::F16, columns)),
      planned_value(
          4, TensorType({8, 12, 10}, Precision::F16,
                        Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(0), 2))))};
}

TEST(FinalizeConversionPlans, FillsEveryConversionIncludingRepeatBodies) {
  mid::MidGraph graph;
  graph.values = finalize_values();
  // Covers a plain retile, a retile and a cast inside a repeat, and a view. The indices in the
  // repeat body refer to the values of the enclosing graph.
  graph.operations = {
      convert_step(0, 1, ConversionStrategy::DirectRetile),
      mid::test_support::repeat_operation({convert_step(1, 0, ConversionStrategy::DirectRetile),
                                           convert_step(1, 2, ConversionStrategy::LocalKernel)}),
      convert_step(3, 4, ConversionStrategy::DirectRetile, kFourPartView)};
  ASSERT_TRUE(finalize_conversion_plans(graph).has_value());

  const Layout& rows = graph.values[0].tensor_type.format.layout;
  const Layout& columns = graph.values[1].tensor_type.format.layout;
  const TensorShape shape{16, 32};
  EXPECT_EQ(mappings_of(graph.operations[0]),
            plan_conversion(shape, Precision::F16, rows, columns, ConversionStrategy::DirectRetile)
                .value());
  const auto& body = graph.operations[1].kind.get_if<mid::MidOperationKind::Repeat>()->repeat.body;
  // The body converts value 1 to value 0, so the column layout is the source here, the reverse of
  // operation 0.
  EXPECT_EQ(mappings_of(body.operations[0]),
            plan_conversion(shape, Precision::F16, columns, rows, ConversionStrategy::DirectRetile)
                .value());
  // A cast moves no data between shards: its list is present and empty.
  EXPECT_EQ(mappings_of(body.operations[1]), std::vector<ConversionMapping>{});
  // A view changes the shape as well as the layout, so its expected plan is made from both full
  // types and the transform.
  EXPECT_EQ(
      mappings_of(graph.operations[2]),
      plan_view_conversion(graph.values[3].tensor_type, graph.values[4].tensor_type, kFourPartView)
          ->mappings);
}

TEST(FinalizeConversionPlans, ConversionsAlikeShareOnePlan) {
  mid::MidGraph graph;
  graph.values = finalize_values();
  // 0 and 2 convert alike, 2 inside a repeat; 1 reverses them; 3 and 4 read one pair of types,
  // with and without a view.
  graph.operations = {
      convert_step(0, 1, ConversionStrategy::DirectRetile),
      convert_step(1, 0, ConversionStrategy::DirectRetile),
      mid::test_support::repeat_operation({convert_step(0, 1, ConversionStrategy::DirectRetile)}),
      convert_step(3, 4, ConversionStrategy::DirectRetile, kFourPartView),
      convert_step(3, 4, ConversionStrategy::DirectRetile)};
  ASSERT_TRUE(finalize_conversion_plans(graph).has_value());
  const auto& repeated =
      graph.operations[2].kind.get_if<mid::MidOperationKind::Repeat>()->repeat.body.operations[0];
  // The explicit return type keeps this a reference to the list in the graph; plain auto would
  // return a copy. Empty lists are refused because two of them could compare equal whatever
  // conversions they came from.
  const auto plan = [&](const mid::MidOperation& operation) -> const SharedList<ConversionMapping>& {
    const auto& mappings = mappings_of(operation);
    VYX_ASSERT(mappings.has_value() && !mappings->empty(), "a planned conversion");
    return *mappings;
  };
  // Sharing reaches across the repeat boundary: the body's conversion holds the same list as the
  // top-level one.
  EXPECT_TRUE(plan(repeated).shares_with(plan(graph.operations[0])));
  EXPECT_FALSE(plan(graph.operations[1]).shares_with(plan(graph.operations[0])));
  // These two differ only in the transform, so types and strategy alone are not enough to decide
  // that two conversions are alike. The contents are compared as well, because separate lists
  // could still be equal.
  EXPECT_FALSE(plan(graph.operations[3]).shares_with(plan(graph.operations[4])));
  EXPECT_NE(plan(graph.operations[3]), plan(graph.operations[4]));
  // Shared or not, each conversion holds its own plan.
  const Layout& rows = graph.values[0].tensor_type.format.layout;
  const Layout& columns = graph.values[1].tensor_type.format.layout;
  EXPECT_EQ(plan(graph.operations[1]),
            plan_conversion(TensorShape{16, 32}, Precision::F16, columns, rows,
                            ConversionStrategy::DirectRetile)
                .value());
  // Without a view the plan is made over the result's shape, [8, 12, 10], with the layout of each
  // side. Both shapes hold 960 elements.
  EXPECT_EQ(plan(graph.operations[4]),
            plan_conversion(TensorShape{8, 12, 10}, Precision::F16,
                            graph.values[3].tensor_type.format.layout,
                            graph.values[4].tensor_type.format.layout,
                            ConversionStrategy::DirectRetile)
                .value());
}

TEST(FinalizeConversionPlans, StopsAtTheFirstConversionItCannotPlan) {
  // A deferred conversion recorded as DirectLogical whose layouts give a retile; a value index
  // outside the list.
  for (const mid::MidOperation& failing :
       {convert_step(3, 4, ConversionStrategy::DirectLogical, kFourPartView),
        convert_step(0, 7, ConversionStrategy::DirectRetile)}) {
    // Each case needs a fresh graph, since the pass writes into the operations it plans.
    mid::MidGraph graph;
    graph.values = finalize_values();
    // The failing conversion sits between two that can be planned, so both sides of the failure
    // can be checked. Index 7 is out of range because the values end at 4.
    graph.operations = {convert_step(0, 1, ConversionStrategy::DirectRetile), failing,
                        convert_step(1, 0, ConversionStrategy::DirectRetile)};
    const auto finalized = finalize_conversion_plans(graph);
    ASSERT_FALSE(finalized.has_value());
    EXPECT_TRUE(finalized.error().is<ConversionGeometryError::Unsupported>());
    // Operations before the failure keep their plans; later ones stay unplanned.
    EXPECT_TRUE(mappings_of(graph.operations[0]).has_value());
    // This conversion can be planned on its own, as the tests above show, so its missing list
    // comes from the earlier failure.
    EXPECT_FALSE(mappings_of(graph.operations[2]).has_value());
  }
}

// Value 0 to value 2 changes both the layout and the precision under DirectLogical. That throws,
// unlike an unsupported geometry, which comes back as an error. The LocalKernel cast from 1 to 2
// is accepted because both sides have the same layout.
TEST(FinalizeConversionPlans, AConversionThatMovesDataMustKeepItsPrecision) {
  mid::MidGraph graph;
  graph.values = finalize_values();
  graph.operations = {
      mid::test_support::repeat_operation({convert_step(0, 2, ConversionStrategy::DirectLogical)})};
  EXPECT_THROW((void)finalize_conversion_plans(graph), InvariantViolation);
}

TEST(FinalizeConversionPlans, ABrokenInvariantAfterTheFirstFailureIsNeverReached) {
  // Conversions are planned side by side, but the pass reads them in order: a failure ends it
  // before a later conversion's broken invariant, and an earlier broken invariant throws.
  const mid::MidOperation failing = convert_step(0, 7, ConversionStrategy::DirectRetile);
  const mid::MidOperation broken = convert_step(0, 2, ConversionStrategy::DirectLogical);
  mid::MidGraph graph;
  graph.values = finalize_values();
  graph.operations = {failing, broken};
  // An exception from the broken conversion would escape here and fail the test, so getting a
  // result at all shows it was not raised.
  const auto finalized = finalize_conversion_plans(graph);
  ASSERT_FALSE(finalized.has_value());
  EXPECT_TRUE(finalized.error().is<ConversionGeometryError::Unsupported>());

  graph.operations = {broken, failing};
  EXPECT_THROW((void)finalize_conversion_plans(graph), InvariantViolation);
}

TEST(FinalizeConversionPlans, OneThreadAndEightAttachTheSameMappings) {
  mid::MidGraph graph;
  graph.values = finalize_values();
  // Twelve rounds give 36 conversions of three distinct kinds, so with several threads both
  // planning and sharing have repeated work.
  for (int round = 0; round < 12; ++round) {
    graph.operations.push_back(convert_step(0, 1, ConversionStrategy::DirectRetile));
    graph.operations.push_back(mid::test_support::repeat_operation(
        {convert_step(1, 0, ConversionStrategy::DirectRetile),
         convert_step(3, 4, ConversionStrategy::DirectRetile, kFourPartView)}));
  }
  const auto finalized_with = [&](std::size_t threads) {
    // The limit holds only while this object lives, so it must stay in scope across the call. It
    // is an upper bound: a machine with fewer cores may use fewer than eight threads.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Each run plans its own copy, so the second does not start from lists the first filled in.
    mid::MidGraph finalized = graph;
    EXPECT_TRUE(finalize_conversion_plans(finalized).has_value());
    return finalized;
  };
  const mid::MidGraph serial = finalized_with(1);
  EXPECT_EQ(serial, finalized_with(8));
  // Guards against two runs that agree only because neither planned anything. The last operation
  // is a repeat, and the last in its body is the view.
  EXPECT_TRUE(mappings_of(serial.operations.back()
                              .kind.get_if<mid::MidOperationKind::Repeat>()
                              ->repeat.body.operations.back())
                  .has_value());
}

}  // namespace
}  // namespace vyx::codegen::conversion
