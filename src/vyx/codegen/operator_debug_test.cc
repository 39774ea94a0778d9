/*
 * Pins the exact debug text of operator plan values as produced by formatting them with "{}". Most
 * expectations sit in a table of formatted text and expected text, covering nested records,
 * variants, lists and bare enumerators. A default plan holding an addition is then checked by the
 * start and end of its text. Since whole strings are compared, a changed field name, field order
 * or default value shows up here.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/operator.h"

namespace vyx::codegen {
namespace {

TEST(OperatorDebug, PrintsRecordsVariantsAndEnumerators) {
  // Orientation and order are left unset, so Normal and ColumnsFast in the expected text are the
  // defaults of GemmGeometry.
  GemmGeometry geometry;
  geometry.block = GemmBlockShape{64, 32};
  geometry.result = GemmResultGrid{2, 3};
  geometry.distribution = GemmDistribution::Parallel{GemmGrid{1, 2, 4}};

  struct Case {
    std::string text;
    std::string expected;
  };
  // The alternatives are wrapped in their owning type, as in OperatorDispatch(...), so that the
  // wrapper's writer is exercised and not one for the bare alternative. The last row formats four
  // values at once to cover enumerators outside a record.
  const Case cases[] = {
      {fmt::format("{}", geometry),
       "GemmGeometry { block: GemmBlockShape { inner: 64, output_columns: 32 }, orientation: "
       "Normal, result: GemmResultGrid { rows: 2, columns: 3 }, order: ColumnsFast, distribution: "
       "Parallel(GemmGrid { rows: 1, columns: 2, inner: 4 }) }"},
      {fmt::format("{}",
                   GemmPlanConstraint{
                       .source_operation = 5,
                       .geometry = geometry,
                       .reduction = ReductionStaging::Streamed,
                       .weight_memory_class = MemoryClass::Interleaved,
                       .local_weight_staging = LocalOperandStaging::Staged{MemoryClass::Standard}}),
       "GemmPlanConstraint { source_operation: 5, geometry: GemmGeometry { block: GemmBlockShape { "
       "inner: 64, output_columns: 32 }, orientation: Normal, result: GemmResultGrid { rows: 2, "
       "columns: 3 }, order: ColumnsFast, distribution: Parallel(GemmGrid { rows: 1, columns: 2, "
       "inner: 4 }) }, reduction: Streamed, weight_memory_class: Interleaved, "
       "local_weight_staging: Staged { memory_class: Standard } }"},
      {fmt::format("{}",
                   OperatorDispatch(OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal})),
       "Gelu { mapping: TileLocal }"},
      {fmt::format("{}", AttentionBlocking(AttentionBlocking::Materialized{16, 128})),
       "Materialized { query_rows: 16, padded_key_rows: 128 }"},
      {fmt::format("{}", OutputAliasing(OutputAliasing::MayAliasInputs{{0, 2}})),
       "MayAliasInputs { inputs: [0, 2] }"},
      {fmt::format("{}", MemorySpaceRequirements{}.with_distinct_elements(MemoryOperand::Output{},
                                                                          MemoryOperand::Input{1})),
       "MemorySpaceRequirements { distinct_element_groups: [[Output, Input(1)]] }"},
      {fmt::format("{}", AllocationRequirements{64, 8, MemoryElementRequirement::Distinct, true}),
       "AllocationRequirements { alignment: 64, access_tail_bytes: 8, memory_element: Distinct, "
       "iterated: true }"},
      {fmt::format("{}",
                   LocalOperandStaging(LocalOperandStaging::Staged{MemoryClass::Interleaved})),
       "Staged { memory_class: Interleaved }"},
      {fmt::format("{} {} {} {}",
                   GemmKernelFamily{AccumulationPrecision::F32, GemmWeightLoad::Interleaved},
                   GemmKernelMode::Accumulate, ReductionStaging::Streamed,
                   OperandMaterialization::DispatchSlices),
       "GemmKernelFamily { accumulate: F32, weights: Interleaved } Accumulate Streamed "
       "DispatchSlices"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, c.expected);

  // Apart from the dispatch this plan stays at its defaults, which the text then exposes: no
  // inputs, Fresh aliasing, Direct staging and no distinct groups.
  OperatorPlan plan;
  plan.dispatch = OperatorDispatch::Add{};
  // Only the beginning and the end are compared, so the text of the default tensor format between
  // them is not fixed by this test.
  EXPECT_TRUE(
      fmt::format("{}", plan)
          .starts_with(
              "OperatorPlan { dispatch: Add { options: AddOptions { broadcasting: Numpy }, "
              "mapping: "
              "BroadcastToOutput }, requirements: OperatorRequirements { inputs: [], output: "
              "OperandRequirement { format: TensorFormat { "));
  // The three closing braces after the empty list end MemorySpaceRequirements,
  // OperatorRequirements and OperatorPlan, in that order.
  EXPECT_TRUE(
      fmt::format("{}", plan)
          .ends_with(
              "local_staging: Direct { memory_class: Standard }, materialization: Complete }, "
              "output_aliasing: Fresh, memory_space: MemorySpaceRequirements { "
              "distinct_element_groups: "
              "[] } } }"));
}

}  // namespace
}  // namespace vyx::codegen
