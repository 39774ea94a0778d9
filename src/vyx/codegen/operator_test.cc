/*
 * Tests the operator plan types from the bottom up: grid arithmetic and ordering, merging and
 * building of requirements, and finally validation and support of whole plans. The validation and
 * support tests are table driven: a builder returns a plan with operands that pass, a callback
 * changes a few of them, and the outcome is compared. The builders copy the operand formats into
 * the plan's requirements, so a later change to an operand does not reach the requirements. That
 * matters because validate judges the formats of the operands it is given, while supports takes
 * them from the requirements.
 */
#include "vyx/codegen/operator.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen {
namespace {

// The tile count is the product of the grid's extents, held at 65535 when it would exceed 16 bits.
// A zero extent has to win over saturation and give 0.
TEST(GemmGrids, TileCountsSaturateAt16Bits) {
  struct Case {
    GemmGrid grid;
    uint16_t expected;
  };
  // 300 x 300 is 90000 and saturates. 256 x 255 is 65280 and still fits, so only the last factor
  // of 2 overflows. 65535 x 65535 exceeds even a signed 32-bit integer, yet the zero inner extent
  // must bring the result to 0.
  const std::vector<Case> cases = {
      {{.rows = 2, .columns = 3, .inner = 4}, 24},
      {{.rows = 300, .columns = 300, .inner = 1}, 65535},
      {{.rows = 2, .columns = 0, .inner = 5}, 0},
      {{.rows = 65535, .columns = 65535, .inner = 0}, 0},
      {{.rows = 256, .columns = 255, .inner = 2}, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.grid.tile_count(), c.expected)
        << c.grid.rows << "x" << c.grid.columns << "x" << c.grid.inner;
  }
  // 65536 is the first product past the limit. Cut to 16 bits it would become 0 and look like an
  // empty grid.
  EXPECT_EQ((GemmResultGrid{.rows = 256, .columns = 256}.tile_count()), 65535);
  EXPECT_EQ((GemmResultGrid{.rows = 16, .columns = 4}.tile_count()), 64);
  EXPECT_EQ((GemmResultGrid{.rows = 0, .columns = 4}.tile_count()), 0);
}

// The comparison is lexicographic and ignores the tile count: 1 x 9 x 9 has 81 tiles and still
// sorts before 2 x 0 x 0, which has none. Each line lets the later extents point the other way
// where there are any.
TEST(GemmGrids, OrderByRowsThenColumnsThenInner) {
  EXPECT_LT((GemmGrid{1, 9, 9}), (GemmGrid{2, 0, 0}));
  EXPECT_LT((GemmGrid{2, 1, 9}), (GemmGrid{2, 2, 0}));
  EXPECT_LT((GemmGrid{2, 2, 1}), (GemmGrid{2, 2, 2}));
}

// An attention plan describes two products, and gemm_blocks() returns a block shape for each. In
// both variants the output columns of the first equal the inner extent of the second, because the
// first result feeds the second product.
TEST(AttentionPlans, BlocksDependOnTheBlockingVariant) {
  const AttentionPadding padding{.query_dimension = 64, .value_dimension = 80};
  const AttentionPlan materialized{.options = {},
                                   .kernel = {},
                                   .blocking = AttentionBlocking::Materialized{32, 192},
                                   .padding = padding};
  EXPECT_EQ(materialized.blocking.query_rows(), 32u);
  // The key block stays at 64 rows although 192 padded key rows are materialized; the 192 appears
  // in the block shapes below instead.
  EXPECT_EQ(materialized.blocking.key_block_rows(), 64u);
  // The inner extent 64 is the padded query dimension and the 192 columns are the padded key rows.
  // The second shape starts from those 192 and ends in the padded value dimension, 80.
  EXPECT_EQ(materialized.gemm_blocks().first, (GemmBlockShape{64, 192}));
  EXPECT_EQ(materialized.gemm_blocks().second, (GemmBlockShape{192, 80}));

  const AttentionPlan flash{.options = {},
                            .kernel = {},
                            .blocking = AttentionBlocking::Flash{16, 64},
                            .padding = padding};
  EXPECT_EQ(flash.blocking.query_rows(), 16u);
  EXPECT_EQ(flash.blocking.key_block_rows(), 64u);
  // With flash blocking the key rows of one block, 64, take the place that the padded key rows
  // have in the materialized plan.
  EXPECT_EQ(flash.gemm_blocks().first, (GemmBlockShape{64, 64}));
  EXPECT_EQ(flash.gemm_blocks().second, (GemmBlockShape{64, 80}));

  // Both plans above report a key block of 64, so this value shows that Flash returns its own
  // key_rows and not a constant.
  const AttentionBlocking wide = AttentionBlocking::Flash{8, 128};
  EXPECT_EQ(wide.key_block_rows(), 128u);
}

// Merging combines member by member, so the result may take its alignment from one side and its
// distinctness from the other.
TEST(AllocationRequirements, MergeKeepsTheLargerValuesAndDistinctness) {
  const AllocationRequirements distinct{
      .alignment = 8, .access_tail_bytes = 0, .memory_element = MemoryElementRequirement::Distinct};
  const AllocationRequirements wide{.alignment = 32, .access_tail_bytes = 16};
  const AllocationRequirements expected{.alignment = 32,
                                        .access_tail_bytes = 16,
                                        .memory_element = MemoryElementRequirement::Distinct};

  // Merging is tried in both directions, since the result must not depend on which side is changed
  // in place.
  AllocationRequirements forward = distinct;
  forward.merge(wide);
  EXPECT_EQ(forward, expected);
  AllocationRequirements backward = wide;
  backward.merge(distinct);
  EXPECT_EQ(backward, expected);

  // A default requirement merged in later must not weaken Distinct back to Any.
  AllocationRequirements any = AllocationRequirements{};
  any.require_distinct_element();
  any.merge(AllocationRequirements{});
  EXPECT_EQ(any.memory_element, MemoryElementRequirement::Distinct);
}

TEST(OperandRequirements, NewSetsDefaultsAndBuildersChangeOneField) {
  const TensorFormat format{Precision::F16, Layout::row_sharded(4)};
  // Passing 0 as the alignment gives an allocation equal to the default one, which the comparison
  // below relies on.
  const OperandRequirement base(format, 0);
  EXPECT_EQ(base.format, format);
  EXPECT_EQ(base.allocation, AllocationRequirements{});
  EXPECT_EQ(base.local_staging, LocalOperandStaging(LocalOperandStaging::Direct{}));
  EXPECT_EQ(base.materialization, OperandMaterialization::Complete);

  const OperandRequirement changed =
      OperandRequirement(format, 64)
          .with_access_tail(16)
          .with_local_staging(LocalOperandStaging::Staged{MemoryClass::Interleaved})
          .with_materialization(OperandMaterialization::DispatchSlices);
  // The 64 comes from the constructor and the 16 from with_access_tail. Comparing the whole struct
  // also shows that the builders left memory_element and iterated at their defaults.
  EXPECT_EQ(changed.allocation, (AllocationRequirements{.alignment = 64, .access_tail_bytes = 16}));
  EXPECT_TRUE(changed.local_staging.stages_local());
  EXPECT_EQ(changed.local_staging.memory_class(), MemoryClass::Interleaved);
  EXPECT_EQ(changed.materialization, OperandMaterialization::DispatchSlices);

  // A builder called on a named requirement leaves it unchanged.
  const OperandRequirement tailed = base.with_access_tail(8);
  EXPECT_EQ(tailed.allocation.access_tail_bytes, 8u);
  EXPECT_EQ(base.allocation.access_tail_bytes, 0u);
}

// The kind of staging is compared first and the memory class second, so Direct with Interleaved
// still sorts before Staged with Standard.
TEST(LocalOperandStagings, OrderDirectFirstThenByMemoryClass) {
  const std::vector<LocalOperandStaging> ascending = {
      LocalOperandStaging::Direct{MemoryClass::Standard},
      LocalOperandStaging::Direct{MemoryClass::Interleaved},
      LocalOperandStaging::Staged{MemoryClass::Standard},
      LocalOperandStaging::Staged{MemoryClass::Interleaved},
  };
  // Comparing neighbours is enough to show the sequence is ascending. Writing the bound as i + 1
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
  EXPECT_FALSE(ascending[1].stages_local());
  EXPECT_EQ(ascending[1].memory_class(), MemoryClass::Interleaved);
  EXPECT_TRUE(ascending[2].stages_local());
  EXPECT_EQ(ascending[2].memory_class(), MemoryClass::Standard);
}

// The builder appends whatever it is given, even a group that names input 1 twice. Such a group is
// turned down later by supports, as the support cases show for a repeated input.
TEST(MemorySpaceRequirements, WithDistinctElementsAppendsGroupsUnchecked) {
  const MemorySpaceRequirements requirements =
      MemorySpaceRequirements{}
          .with_distinct_elements(MemoryOperand::Output{}, MemoryOperand::Input{0})
          .with_distinct_elements(MemoryOperand::Input{1}, MemoryOperand::Input{1});
  const std::vector<std::vector<MemoryOperand>> expected = {
      {MemoryOperand::Output{}, MemoryOperand::Input{0}},
      {MemoryOperand::Input{1}, MemoryOperand::Input{1}},
  };
  EXPECT_EQ(requirements.distinct_element_groups, expected);
}

// The policy decides whether validation looks for empty output shards at all. With Reject an
// output that leaves a shard empty ends in EmptyOutputShard; with Skip, as for Gelu, the same kind
// of output passes.
TEST(OperatorDispatches, OnlyKernelFamiliesWithBlocksRejectEmptyOutputShards) {
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::Gelu{}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Skip);
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::Add{}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Skip);
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::BlockedGemm{}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Reject);
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::Attention{}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Reject);
}

// Eight rows on 4 tiles give 2 each, while three rows must leave a tile without any. A rank-1
// shape cannot be resolved by the row layout and counts as having empty shards, so the two
// functions answer opposite questions in all three cases.
TEST(LayoutShards, EmptyWhenUnresolvableOrAPartIsEmpty) {
  const Layout rows = Layout::row_sharded(4);
  EXPECT_FALSE(layout_has_empty_shards(rows, TensorShape{8, 16}));
  EXPECT_TRUE(layout_has_empty_shards(rows, TensorShape{3, 16}));
  EXPECT_TRUE(layout_has_empty_shards(rows, TensorShape{16}));
  EXPECT_TRUE(layout_shards_are_nonempty(TensorType({8, 16}, Precision::F16, rows)));
  EXPECT_FALSE(layout_shards_are_nonempty(TensorType({3, 16}, Precision::F16, rows)));
  EXPECT_FALSE(layout_shards_are_nonempty(TensorType({16}, Precision::F16, rows)));
}

// ---------------------------------------------------------------------------------------------
// Validation

// A plan with the operands it is validated on; each case below changes a few of them.
struct Validation {
  // Its requirements are filled from the operands below when a builder runs and do not follow
  // later changes to them.
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// Derives one requirement per operand with the operand's own format and an alignment of 64, and
// leaves aliasing and distinct groups at their defaults. A plan built this way agrees with its
// operands until a case changes one side.
OperatorRequirements requirements_for(const std::vector<TensorType>& inputs,
                                      const TensorType& output) {
  OperatorRequirements requirements{.inputs = {},
                                    .output = OperandRequirement(output.format, 64),
                                    .output_aliasing = {},
                                    .memory_space = {}};
  for (const TensorType& input : inputs)
    requirements.inputs.emplace_back(input.format, 64);
  return requirements;
}

// Returns a reference into the plan so that a case can edit it in place. On a plan of another
// family std::get throws std::bad_variant_access, so it must be paired with a GEMM base.
BlockedGemmPlan& gemm(Validation& v) {
  return std::get<OperatorDispatch::BlockedGemm>(v.plan.dispatch).plan;
}
AttentionPlan& attention(Validation& v) {
  return std::get<OperatorDispatch::Attention>(v.plan.dispatch).plan;
}

// [8, 64] x [64, 32] on 4 row tiles, F16, output-stationary, blocks of 64 x 64.
Validation normal_gemm() {
  // The 8 rows split into 2 per tile, matching the result grid of 4 x 1 set below. The reduction
  // extent of 64 is exactly one inner block, and the 32 output columns fit in a single block of
  // 64.
  Validation v{
      .plan = {},
      .inputs = {TensorType({8, 64}, Precision::F16, Layout::mpu_left(64, 4)),
                 TensorType({64, 32}, Precision::F16, Layout::block_major_matrix(64, 1))},
      .output = TensorType({8, 32}, Precision::F16, Layout::mpu_left(64, 4)),
  };
  v.plan.dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F32},
      .geometry = {.block = {.inner = 64, .output_columns = 64},
                   .orientation = GemmOrientation::Normal,
                   .result = {.rows = 4, .columns = 1},
                   .distribution = GemmDistribution::OutputStationary{}},
  }};
  // This has to come after the operands are final, because it copies their formats.
  v.plan.requirements = requirements_for(v.inputs, v.output);
  return v;
}

// The same product computed transposed: the operands exchange their roles.
Validation swapped_gemm() {
  // The block-major weights are input 0 here and the operand split over the tiles is input 1, the
  // reverse of normal_gemm. The shared extent is 32, one inner block, and the output's 8 columns
  // are what the 4 result rows divide.
  Validation v{
      .plan = {},
      .inputs = {TensorType({64, 32}, Precision::F16,
                            Layout::block_major_matrix_storage(GemmOrientation::Swapped, 32, 64, 1,
                                                               1, 4, MemoryClass::Standard)),
                 TensorType(
                     {32, 8}, Precision::F16,
                     Layout::mpu_left_parallel_grid(GemmOrientation::Swapped, 32, 4, 4, 1, 1))},
      .output = TensorType({64, 8}, Precision::F16,
                           Layout::mpu_left_result_grid(GemmOrientation::Swapped, 64, 4, 4, 1,
                                                        GridOrder::ColumnsFast)),
  };
  v.plan.dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F32},
      .geometry = {.block = {.inner = 32, .output_columns = 64},
                   .orientation = GemmOrientation::Swapped,
                   .result = {.rows = 4, .columns = 1},
                   .distribution = GemmDistribution::OutputStationary{}},
  }};
  v.plan.requirements = requirements_for(v.inputs, v.output);
  return v;
}

// Output partials [inner, rows, columns] on a 2 x 2 x 2 grid.
TensorTiling parallel_output_tiling(TensorAxis inner_axis) {
  // The tile count must match the partitions: 2 x 2 x 2 with one replica is 8. The inner axis is
  // last, at index 2, where a later case edits it. It is a parameter because a case names the same
  // dimension counted from the other end.
  return TensorTiling{.tile_count = 8,
                      .replicas = 1,
                      .axes = {AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Reject),
                               AxisTiling(TensorAxis::FromEnd(1), 2, 32, Padding::Zero),
                               AxisTiling(inner_axis, 2, 1, Padding::Reject)}};
}

Validation parallel_gemm() {
  Layout output_layout = Layout::mpu_left(64, 8);
  // Only the tiling is replaced; the storage order from mpu_left stays, since that is the order an
  // F16 output needs.
  output_layout.tiling = parallel_output_tiling(TensorAxis::FromStart(0));
  // The reduction extent 64 and the 64 output columns are each halved by the grid, giving 32 and
  // 32, which are the block extents below. The output's leading 2 holds one partial result per
  // reduction partition.
  Validation v{
      .plan = {},
      .inputs = {TensorType(
                     {8, 64}, Precision::F16,
                     Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 32, 8, 2, 2, 2)),
                 TensorType({64, 64}, Precision::F16, Layout::block_major_matrix(32, 1))},
      .output = TensorType({2, 8, 64}, Precision::F16, output_layout),
  };
  v.plan.dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F32},
      .geometry = {.block = {.inner = 32, .output_columns = 32},
                   .orientation = GemmOrientation::Normal,
                   .result = {.rows = 2, .columns = 2},
                   .distribution = GemmDistribution::Parallel{{2, 2, 2}}},
  }};
  v.plan.requirements = requirements_for(v.inputs, v.output);
  return v;
}

// Two heads, queries over 2 partitions, keys whole, F16 operands, flash blocking.
Validation flash_attention() {
  // Queries and output share the split (2, 2), keys and values the split (2, 1). Validation
  // requires each pair to agree, and later cases break one pair at a time.
  Validation v{
      .plan = {},
      .inputs = {TensorType({2, 8, 64}, Precision::F16, Layout::attention_query(2, 2)),
                 TensorType({2, 16, 64}, Precision::F16, Layout::attention_key(2, 1)),
                 TensorType({2, 16, 80}, Precision::F16,
                            Layout::attention_block_major_key_value(2, 1))},
      .output = TensorType({2, 8, 80}, Precision::F16, Layout::attention_output(2, 2)),
  };
  // The padded dimensions equal the operands' own widths, 64 for queries and 80 for values, so
  // nothing is actually padded in this plan.
  v.plan.dispatch = OperatorDispatch::Attention{AttentionPlan{
      .options = {},
      .kernel = {.accumulate = AccumulationPrecision::F32, .weights = GemmWeightLoad::Standard},
      .blocking = AttentionBlocking::Flash{16, 64},
      .padding = {.query_dimension = 64, .value_dimension = 80},
  }};
  v.plan.requirements = requirements_for(v.inputs, v.output);
  return v;
}

// Builds a plan for an elementwise family in which every operand has the same type, so the number
// of inputs is the one thing the caller has to fit to the dispatch.
Validation pointwise(OperatorDispatch dispatch, std::size_t inputs) {
  Validation v{.plan = {},
               .inputs = {},
               .output = TensorType({8, 16}, Precision::F16, Layout::row_sharded(4))};
  // Each input is a copy of the output's type, hence all are on 4 tiles.
  v.inputs.assign(inputs, v.output);
  v.plan.dispatch = std::move(dispatch);
  v.plan.requirements = requirements_for(v.inputs, v.output);
  return v;
}

using Outcome = std::expected<void, OperatorPlanError>;
// A default-constructed std::expected<void, E> holds success.
const Outcome kValid{};
// Returns std::unexpected, which converts to Outcome when it initializes a table row.
std::unexpected<OperatorPlanError> error(OperatorPlanError e) {
  return std::unexpected(e);
}

// The base is a function and not a value, so each case starts from a newly built plan and cannot
// see the changes of another.
struct ValidationCase {
  std::string name;
  std::function<Validation()> base;
  std::function<void(Validation&)> change;
  Outcome expected;
};

// Leaves the plan as built, for the cases that expect the unchanged base to pass.
void keep(Validation&) {}

// Turns an outcome into text so that a failed comparison prints the names of the errors.
std::string describe(const Outcome& outcome) {
  return outcome.has_value() ? std::string("success") : debug_text(outcome.error());
}

// Several cases break more than one rule on purpose to fix which error wins. For GEMM the order
// shown is: input count against requirements, empty output shards, precisions, tile groups,
// transposes and storage orders, then blocking.
TEST(OperatorPlanValidation, ReportsTheFirstBrokenRuleInOrder) {
  using E = OperatorPlanError;
  // Removes the operand but keeps its requirement, so the two counts disagree unless the case also
  // shortens the requirements.
  const auto drop_last_input = [](Validation& v) { v.inputs.pop_back(); };
  const auto tiles_of_in0 = [](uint16_t tiles) {
    // The count is captured by value because the parameter is gone when the callback runs. The
    // callbacks in the table may capture by reference, since the helpers they use live until the
    // end of this test.
    return [tiles](Validation& v) { v.inputs[0].format.layout = Layout::mpu_left(64, tiles); };
  };
  const std::vector<ValidationCase> cases = {
      // Rules for every family.
      {"gemm valid", normal_gemm, keep, kValid},
      {"gemm one input for two requirements", normal_gemm, drop_last_input, error(E::OperandArity)},
      {"arity before empty output", normal_gemm,
       [&](Validation& v) {
         // One input against two requirements and 3 rows on 4 tiles break two rules; the count is
         // checked first.
         drop_last_input(v);
         v.output.shape = TensorShape{3, 32};
       },
       error(E::OperandArity)},
      {"gemm with three requirements and inputs", normal_gemm,
       [](Validation& v) {
         // Both lists grow, so their counts agree at 3 and the error comes from the family itself,
         // which takes two operands. Pushing an element of the same vector is allowed by the
         // standard even when the vector reallocates.
         v.inputs.push_back(v.inputs[1]);
         v.plan.requirements.inputs.push_back(v.plan.requirements.inputs[1]);
       },
       error(E::OperandArity)},
      {"gemm output with an empty shard", normal_gemm,
       [](Validation& v) {
         // Three rows on 4 row tiles leave one tile without output.
         v.output.shape = TensorShape{3, 32};
       },
       error(E::EmptyOutputShard)},
      {"gemm output that does not resolve, before precisions", normal_gemm,
       [](Validation& v) {
         // A rank-1 output cannot be resolved by a matrix layout and is reported as an empty
         // shard. The changed precision would give InvalidBlocking if it were looked at first.
         v.output.shape = TensorShape{32};
         v.inputs[1].format.precision = Precision::F32;
       },
       error(E::EmptyOutputShard)},
      // Blocked GEMM.
      {"right precision differs, before tile groups and orders", normal_gemm,
       [&](Validation& v) {
         // Breaks precision, tile groups and the transpose rule together. The expected
         // InvalidBlocking shows that precision is compared before the other two.
         v.inputs[1].format.precision = Precision::F32;
         tiles_of_in0(8)(v);
         gemm(v).options.transpose_left = true;
       },
       error(E::InvalidBlocking)},
      {"output precision differs", normal_gemm,
       [](Validation& v) {
         // The output order is changed too because it is the one accepted for F32, as a case below
         // shows. That leaves the differing precision as the reason for the error.
         v.output.format.precision = Precision::F32;
         v.output.format.layout.order = StorageOrder::Native(NativeKernelOrder::Output);
       },
       error(E::InvalidBlocking)},
      {"in0 on 8 tiles and out on 4, before orders", normal_gemm,
       [&](Validation& v) {
         // The left operand is on 8 tiles and the output on 4. The transpose flag alone would give
         // UnsupportedGemmLayout, so the tile groups are compared earlier.
         tiles_of_in0(8)(v);
         gemm(v).options.transpose_right = true;
       },
       error(E::IncompatibleTileGroups)},
      {"transpose left", normal_gemm, [](Validation& v) { gemm(v).options.transpose_left = true; },
       error(E::UnsupportedGemmLayout)},
      {"transpose right before zero blocks", normal_gemm,
       [](Validation& v) {
         // A zero block alone gives InvalidBlocking; the transpose flag is reported ahead of it.
         gemm(v).options.transpose_right = true;
         gemm(v).geometry.block.inner = 0;
       },
       error(E::UnsupportedGemmLayout)},
      {"f16 output in the output order", normal_gemm,
       [](Validation& v) {
         // The accepted output order depends on the precision: F16 results use the left order and
         // F32 results the output order. This case and the next two try the other combinations.
         v.output.format.layout.order = StorageOrder::Native(NativeKernelOrder::Output);
       },
       error(E::UnsupportedGemmLayout)},
      {"f32 output in the output order", normal_gemm,
       [](Validation& v) {
         // All operands move to F32 together, because mixed precisions would already fail before
         // the orders are examined.
         for (TensorType& t : v.inputs)
           t.format.precision = Precision::F32;
         v.output.format.precision = Precision::F32;
         v.output.format.layout.order = StorageOrder::Native(NativeKernelOrder::Output);
       },
       kValid},
      {"f32 output in the left order", normal_gemm,
       [](Validation& v) {
         for (TensorType& t : v.inputs)
           t.format.precision = Precision::F32;
         v.output.format.precision = Precision::F32;
       },
       error(E::UnsupportedGemmLayout)},
      {"weights not block-major", normal_gemm,
       [](Validation& v) { v.inputs[1].format.layout = Layout::mpu_left(64, 1); },
       error(E::UnsupportedGemmLayout)},
      {"weights transposed block-major", normal_gemm,
       [](Validation& v) {
         // Block-major storage alone is not enough: the transposed form is refused for the weights
         // in this orientation.
         v.inputs[1].format.layout.order =
             StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16));
       },
       error(E::UnsupportedGemmLayout)},
      {"zero inner block", normal_gemm, [](Validation& v) { gemm(v).geometry.block.inner = 0; },
       error(E::InvalidBlocking)},
      {"zero output columns", normal_gemm,
       [](Validation& v) { gemm(v).geometry.block.output_columns = 0; }, error(E::InvalidBlocking)},
      {"rank-1 left operand", normal_gemm,
       [](Validation& v) { v.inputs[0].shape = TensorShape{64}; }, error(E::InvalidBlocking)},
      {"both on 8 tiles with a 2 x 2 result grid", normal_gemm,
       [&](Validation& v) {
         // Both operands move to 8 tiles so that the tile groups agree. The 2 x 2 result grid then
         // accounts for only 4 of them.
         tiles_of_in0(8)(v);
         v.output.format.layout = Layout::mpu_left(64, 8);
         gemm(v).geometry.result = {2, 2};
       },
       error(E::InvalidBlocking)},
      {"result rows differ from the output's row partitions", normal_gemm,
       [&](Validation& v) {
         // 1 x 4 still covers 4 tiles, so the count fits, but the output is cut into 4 parts by
         // rows and not by columns.
         gemm(v).geometry.result = {1, 4};
       },
       error(E::InvalidBlocking)},
      {"reduction extent not a whole number of inner blocks", normal_gemm,
       [](Validation& v) { gemm(v).geometry.block.inner = 48; }, error(E::InvalidBlocking)},
      {"output width not a whole number of granules", normal_gemm,
       [](Validation& v) { gemm(v).geometry.block.output_columns = 48; },
       error(E::InvalidBlocking)},
      {"weights narrower than one output block", normal_gemm,
       [](Validation& v) {
         // With a granule of 32 the 32 weight columns are no longer padded up to 64, so the
         // weights hold less than the 64 columns that one output block covers.
         v.inputs[1].format.layout.tiling.axes[0].block_size = 32;
         v.inputs[1].format.layout.tiling.axes[0].padding_multiple = 32;
         gemm(v).geometry.block.output_columns = 64;
       },
       error(E::InvalidBlocking)},
      {"swapped valid", swapped_gemm, keep, kValid},
      {"replicated operands need nonempty shards everywhere", swapped_gemm,
       [](Validation& v) {
         // Three columns over 4 tiles leave an empty shard, which is refused here because the
         // swapped plan holds replicated operands. The next case shows that the same kind of gap
         // passes without replicas.
         v.inputs[1].shape = TensorShape{32, 3};
       },
       error(E::InvalidBlocking)},
      {"an empty operand shard passes without replicas or split weight rows", normal_gemm,
       [](Validation& v) {
         // Three rows on 4 tiles leave a shard of the left operand empty while the output keeps
         // its 8 rows, and validation still succeeds.
         v.inputs[0].shape = TensorShape{3, 64};
       },
       kValid},
      {"swapped with normal operand orders", swapped_gemm,
       [](Validation& v) {
         // The left order is what normal_gemm uses for this role; the swapped orientation needs
         // its own order.
         v.inputs[1].format.layout.order = StorageOrder::Native(NativeKernelOrder::Left);
       },
       error(E::UnsupportedGemmLayout)},
      {"swapped reduction extent not a whole number of inner blocks", swapped_gemm,
       [](Validation& v) { gemm(v).geometry.block.inner = 64; }, error(E::InvalidBlocking)},
      {"parallel valid", parallel_gemm, keep, kValid},
      {"parallel ignores in0's tile count", parallel_gemm,
       [](Validation& v) {
         // The left operand is now laid out on 4 tiles while the output stays on 8. An
         // output-stationary plan would report IncompatibleTileGroups for such a difference.
         v.inputs[0].format.layout =
             Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 32, 4, 2, 1, 2);
       },
       kValid},
      {"parallel grid with one reduction partition", parallel_gemm,
       [](Validation& v) {
         // Everything else agrees with a grid of one reduction partition.
         gemm(v).geometry.distribution = GemmDistribution::Parallel{{2, 2, 1}};
         v.output.shape = TensorShape{1, 8, 64};
         TensorTiling& tiling = v.output.format.layout.tiling;
         // The tile count has to follow the partitions, 2 x 2 x 1 = 4, or the layout itself would
         // be at odds and hide the rule under test.
         tiling.tile_count = 4;
         tiling.axes[2].partitions = 1;
       },
       error(E::InvalidBlocking)},
      {"parallel output names the inner dimension from the end", parallel_gemm,
       [](Validation& v) {
         // In a rank-3 output the third dimension from the end is the first from the start, so the
         // tiling is the same. Validation still insists on the form counted from the start.
         v.output.format.layout.tiling = parallel_output_tiling(TensorAxis::FromEnd(3));
       },
       error(E::InvalidBlocking)},
      {"parallel output's first dimension differs from the inner partitions", parallel_gemm,
       [](Validation& v) {
         // Four partials divide evenly over 2 partitions, so no shard is empty, but the leading
         // dimension must equal the partition count itself.
         v.output.shape = TensorShape{4, 8, 64};
       },
       error(E::InvalidBlocking)},
      {"parallel output tile holds more columns than one block", parallel_gemm,
       [](Validation& v) { gemm(v).geometry.block.output_columns = 16; },
       error(E::InvalidBlocking)},
      // A column partition's kernel reads its weights out of one shard.
      {"parallel weights cut at the grid's column partitions", parallel_gemm,
       [](Validation& v) {
         // The grid gives each of its 2 column partitions 32 of the 64 columns, and the weight
         // shards are cut at column 32 too, so each partition finds its weights in one shard.
         v.inputs[1].format.layout = Layout::block_major_matrix_storage(
             GemmOrientation::Normal, 32, 32, 2, 2, 1, MemoryClass::Standard);
       },
       kValid},
      {"parallel weights cut inside the grid's second column partition", parallel_gemm,
       [](Validation& v) {
         // The shards are now cut at column 48, inside the second partition's range of 32 to 64,
         // so that partition would need weights from two shards.
         v.inputs[1].format.layout = Layout::block_major_matrix_storage(
             GemmOrientation::Normal, 32, 48, 2, 1, 1, MemoryClass::Standard);
       },
       error(E::InvalidBlocking)},
      // Attention.
      {"attention valid", flash_attention, keep, kValid},
      {"attention with two requirements and two inputs", flash_attention,
       [&](Validation& v) {
         // Both lists shrink to two, so the counts agree and attention's own need for three
         // operands gives the error.
         drop_last_input(v);
         v.plan.requirements.inputs.pop_back();
       },
       error(E::OperandArity)},
      {"attention empty output before arity", flash_attention,
       [&](Validation& v) {
         // The counts agree as in the case before, so the first rule to fail is the empty shard
         // left by one query row on 2 partitions. The family's operand count comes after it.
         drop_last_input(v);
         v.plan.requirements.inputs.pop_back();
         v.output.shape = TensorShape{2, 1, 80};
       },
       error(E::EmptyOutputShard)},
      {"attention causal", flash_attention,
       [](Validation& v) { attention(v).options.causal = true; }, error(E::InvalidBlocking)},
      {"attention f16 accumulator", flash_attention,
       [](Validation& v) { attention(v).kernel.accumulate = AccumulationPrecision::F16; },
       error(E::InvalidBlocking)},
      {"flash key rows 128", flash_attention,
       [](Validation& v) {
         // AttentionBlocking itself accepts 128 key rows, as the test of the block shapes shows;
         // it is validation that refuses them for flash.
         attention(v).blocking = AttentionBlocking::Flash{16, 128};
       },
       error(E::InvalidBlocking)},
      {"flash query rows 0", flash_attention,
       [](Validation& v) {
         attention(v).blocking = AttentionBlocking::Flash{0, 64};
       },
       error(E::InvalidBlocking)},
      {"materialized 128 key rows", flash_attention,
       [](Validation& v) {
         // Padded key rows pass in whole key blocks of 64: 128 is two blocks, while 96 in the next
         // case is one and a half.
         attention(v).blocking = AttentionBlocking::Materialized{16, 128};
       },
       kValid},
      {"materialized 96 key rows", flash_attention,
       [](Validation& v) {
         attention(v).blocking = AttentionBlocking::Materialized{16, 96};
       },
       error(E::InvalidBlocking)},
      {"materialized 0 key rows", flash_attention,
       [](Validation& v) {
         // Zero divides evenly by 64, so it has to be refused separately from the 96 above.
         attention(v).blocking = AttentionBlocking::Materialized{16, 0};
       },
       error(E::InvalidBlocking)},
      {"attention zero value padding", flash_attention,
       [](Validation& v) { attention(v).padding.value_dimension = 0; }, error(E::InvalidBlocking)},
      {"queries row-major", flash_attention,
       [](Validation& v) { v.inputs[0].format.layout.order = StorageOrder::Linear; },
       error(E::InvalidBlocking)},
      {"keys block-major", flash_attention,
       [](Validation& v) {
         // The split (2, 1) is kept, so the storage order is what differs from a valid key layout.
         v.inputs[1].format.layout = Layout::attention_block_major_key_value(2, 1);
       },
       error(E::InvalidBlocking)},
      {"values not block-major", flash_attention,
       [](Validation& v) { v.inputs[2].format.layout = Layout::attention_key(2, 1); },
       error(E::InvalidBlocking)},
      {"output not linear", flash_attention,
       [](Validation& v) {
         v.output.format.layout.order = StorageOrder::Native(NativeKernelOrder::Left);
       },
       error(E::InvalidBlocking)},
      {"queries on other tiles than the output", flash_attention,
       [](Validation& v) { v.inputs[0].format.layout = Layout::attention_query(2, 1); },
       error(E::InvalidBlocking)},
      {"keys on other tiles than the values", flash_attention,
       [](Validation& v) { v.inputs[1].format.layout = Layout::attention_key(2, 2); },
       error(E::InvalidBlocking)},
      {"f32 keys", flash_attention,
       [](Validation& v) { v.inputs[1].format.precision = Precision::F32; },
       error(E::InvalidBlocking)},
      {"interleaved weight load", flash_attention,
       [](Validation& v) { attention(v).kernel.weights = GemmWeightLoad::Interleaved; },
       error(E::InvalidBlocking)},
      {"attention output precision is not examined", flash_attention,
       [](Validation& v) { v.output.format.precision = Precision::F32; }, kValid},
      // Pointwise families.
      {"gelu valid", [] { return pointwise(OperatorDispatch::Gelu{}, 1); }, keep, kValid},
      {"gelu ignores shapes and an unresolvable output",
       [] { return pointwise(OperatorDispatch::Gelu{}, 1); },
       [](Validation& v) {
         // Neither ranks nor precisions agree any more, and the rank-1 output does not resolve.
         // Pointwise validation passes because the operand count and the tile counts still fit,
         // and Gelu's policy skips empty output shards.
         v.inputs[0].shape = TensorShape{5, 7, 9};
         v.output.shape = TensorShape{3};
         v.output.format.precision = Precision::F32;
       },
       kValid},
      {"gelu arity", [] { return pointwise(OperatorDispatch::Gelu{}, 1); },
       [](Validation& v) { v.inputs.push_back(v.inputs[0]); }, error(E::OperandArity)},
      {"add input on other tiles", [] { return pointwise(OperatorDispatch::Add{}, 2); },
       [](Validation& v) { v.inputs[1].format.layout = Layout::row_sharded(2); },
       error(E::IncompatibleTileGroups)},
  };
  for (const ValidationCase& c : cases) {
    Validation v = c.base();
    c.change(v);
    // The changed operands are passed in directly, so a new format or shape takes effect here even
    // though the requirements still hold the old one.
    const Outcome outcome = v.plan.validate(v.inputs, v.output);
    EXPECT_EQ(describe(outcome), describe(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Support

struct SupportCase {
  std::string name;
  std::function<void(Validation&)> change;
  // Support answers with a bare yes or no, so the name has to say which step a case is aimed at.
  bool expected;
};

// An addition whose given inputs carry formats that differ from the requirements: support
// takes the formats from the plan.
Validation add_for_support() {
  Validation v = pointwise(OperatorDispatch::Add{}, 2);
  // The requirements were filled before this loop and keep F16 on 4 tiles. If support used these
  // formats instead, inputs on 1 tile against an output on 4 would fail, and the unchanged case
  // would not pass.
  for (TensorType& input : v.inputs)
    input.format = TensorFormat{Precision::F32, Layout::row_sharded(1)};
  return v;
}

// Covers operand counts, alignments, layout resolution, aliasing, distinct groups and finally
// validation. An alignment must be a nonzero power of two: 1 passes, while 0 and 48 do not.
TEST(OperatorPlanSupport, FailsAtTheFirstInconsistentStep) {
  using Aliasing = OutputAliasing;
  // Returns a callback that replaces the whole list of groups. The list is captured by value,
  // since the parameter no longer exists when the callback runs.
  const auto groups = [](std::vector<std::vector<MemoryOperand>> g) {
    return [g](Validation& v) { v.plan.requirements.memory_space.distinct_element_groups = g; };
  };
  const MemoryOperand out = MemoryOperand::Output{};
  // Wraps the index in a MemoryOperand so that inputs and the output can stand in the same braced
  // group.
  const auto in = [](uint16_t i) { return MemoryOperand(MemoryOperand::Input{i}); };
  const std::vector<SupportCase> cases = {
      {"valid", keep, true},
      {"one input for two requirements", [](Validation& v) { v.inputs.pop_back(); }, false},
      {"output alignment 0",
       [](Validation& v) { v.plan.requirements.output.allocation.alignment = 0; }, false},
      {"output alignment 48",
       [](Validation& v) { v.plan.requirements.output.allocation.alignment = 48; }, false},
      {"input alignment 1",
       [](Validation& v) { v.plan.requirements.inputs[1].allocation.alignment = 1; }, true},
      {"input alignment 0",
       [](Validation& v) { v.plan.requirements.inputs[1].allocation.alignment = 0; }, false},
      {"output layout does not resolve", [](Validation& v) { v.output.shape = TensorShape{16}; },
       false},
      {"input layout does not resolve", [](Validation& v) { v.inputs[0].shape = TensorShape{16}; },
       false},
      {"may alias no input",
       [](Validation& v) { v.plan.requirements.output_aliasing = Aliasing::MayAliasInputs{}; },
       false},
      {"may alias an unknown input, then a compatible one",
       [](Validation& v) {
         // One usable candidate is enough: index 5 names no input and is passed over, and input 1
         // fits. MustAliasInput with 5 fails below because it offers no alternative.
         v.plan.requirements.output_aliasing = Aliasing::MayAliasInputs{{5, 1}};
       },
       true},
      {"may alias an input of another shape",
       [](Validation& v) {
         // An aliased input needs the output's shape, and 1 x 16 is not 8 x 16. As it is the only
         // candidate listed, no input is left to alias.
         v.inputs[1].shape = TensorShape{1, 16};
         v.plan.requirements.output_aliasing = Aliasing::MayAliasInputs{{1}};
       },
       false},
      {"must alias input 5 of two",
       [](Validation& v) { v.plan.requirements.output_aliasing = Aliasing::MustAliasInput{5}; },
       false},
      {"must alias input 0",
       [](Validation& v) { v.plan.requirements.output_aliasing = Aliasing::MustAliasInput{0}; },
       true},
      {"must alias an input required in another format",
       [](Validation& v) {
         // Precision and tiling still match the output's; the memory class alone makes the
         // required formats differ and rules the alias out.
         v.plan.requirements.inputs[0].format.layout.memory_class = MemoryClass::Interleaved;
         v.plan.requirements.output_aliasing = Aliasing::MustAliasInput{0};
       },
       false},
      {"group of one operand", groups({{out}}), false},
      {"group repeating an input", groups({{in(0), in(0)}}), false},
      {"group repeating an operand after another", groups({{in(0), out, in(0)}}), false},
      {"group naming a third input of two", groups({{in(2), out}}), false},
      {"valid groups", groups({{out, in(0)}, {in(0), in(1), out}}), true},
      {"second group invalid", groups({{out, in(0)}, {out}}), false},
      {"validation fails",
       [](Validation& v) { v.plan.requirements.inputs[1].format.layout = Layout::row_sharded(2); },
       false},
  };
  for (const SupportCase& c : cases) {
    Validation v = add_for_support();
    c.change(v);
    // Only the output's shape is passed, so its format can come from nowhere but the plan's
    // requirements.
    EXPECT_EQ(v.plan.supports(v.inputs, v.output.shape), c.expected) << c.name;

    // The formats of the given inputs play no part.
    for (TensorType& input : v.inputs)
      input.format = TensorFormat{Precision::F16, Layout::mpu_left(16, 3)};
    // The inputs now claim a layout on 3 tiles, which fits nothing else in the plan, and each
    // answer has to stay as it was.
    EXPECT_EQ(v.plan.supports(v.inputs, v.output.shape), c.expected) << c.name << " (formats)";
  }
}

TEST(OperatorPlanSupport, AppliesValidationToTheRequiredFormats) {
  Validation gemm_case = normal_gemm();
  EXPECT_TRUE(gemm_case.plan.supports(gemm_case.inputs, gemm_case.output.shape));
  // Changes the requirement and leaves the given output as it was. An F16 result in the output
  // order is what validation reports as UnsupportedGemmLayout, so support has to run validation on
  // the required formats to notice it.
  gemm_case.plan.requirements.output.format.layout.order =
      StorageOrder::Native(NativeKernelOrder::Output);
  EXPECT_FALSE(gemm_case.plan.supports(gemm_case.inputs, gemm_case.output.shape));
}

// The validation table compares outcomes through these texts, so each error needs a text of its
// own. One value is formatted with fmt to show that both routes give the same name.
TEST(OperatorPlanErrors, TextIsTheVariantName) {
  EXPECT_EQ(debug_text(OperatorPlanError::OperandArity), "OperandArity");
  EXPECT_EQ(debug_text(OperatorPlanError::InvalidBlocking), "InvalidBlocking");
  EXPECT_EQ(debug_text(OperatorPlanError::IncompatibleTileGroups), "IncompatibleTileGroups");
  EXPECT_EQ(fmt::format("{}", OperatorPlanError::EmptyOutputShard), "EmptyOutputShard");
  EXPECT_EQ(debug_text(OperatorPlanError::UnsupportedGemmLayout), "UnsupportedGemmLayout");
}

}  // namespace
}  // namespace vyx::codegen
