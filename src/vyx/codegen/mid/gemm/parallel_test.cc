#include "vyx/codegen/mid/gemm/parallel.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/gemm/gemm_test_support.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/codegen/print_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::mid {

namespace gemm {
namespace {

using test_support::kInt;
using test_support::kStd;

GemmGeometry seed_geometry(uint16_t rows, uint16_t columns, uint32_t block) {
  return GemmGeometry{.block = {.inner = 64, .output_columns = block},
                      .orientation = GemmOrientation::Normal,
                      .result = {.rows = rows, .columns = columns},
                      .order = GridOrder::ColumnsFast,
                      .distribution = GemmDistribution::OutputStationary{}};
}

// The seed every parallel plan starts from: F16, one row of `tiles` tiles, 64-column blocks,
// weights resident in standard memory.
OperatorPlan one_row_seed(uint16_t tiles) {
  return mpu_grid_gemm_plan({}, Precision::F16, 16, seed_geometry(1, tiles, 64), 64,
                            MpuWeightPlacement::resident(kStd));
}

// A product [m, k] × [k, n] on `tiles` tiles, its operands held replicated and row-major.
struct Product {
  uint16_t tiles = 0;
  std::vector<TensorType> inputs;
  TensorShape output;
  OperatorPlan seed;
  PipelineConfig config;
  cost::Vyx21CostModel costs;

  Product(uint16_t tiles, uint32_t m, uint32_t k, uint32_t n)
      : tiles(tiles), output{m, n}, seed(one_row_seed(tiles)), config(tiles) {
    const Layout replicated = Layout::row_major(TensorTiling::replicated(tiles));
    inputs = {TensorType({m, k}, Precision::F16, replicated),
              TensorType({k, n}, Precision::F16, replicated)};
  }

  [[nodiscard]] std::vector<ParallelGridCandidate> grids(
      GemmOrientation orientation = GemmOrientation::Normal,
      const std::optional<GroupedOutputLayout>& grouped = std::nullopt) const {
    return parallel_reduction_grids(seed, inputs, costs.target(), orientation, grouped);
  }

  [[nodiscard]] std::vector<OperatorCandidate> plans(
      const std::optional<GemmPlanConstraint>& constraint = std::nullopt,
      bool distributed_result_is_useful = true) const {
    return parallel_reduction_plans(seed, inputs, output, config, costs,
                                    distributed_result_is_useful, constraint, std::nullopt);
  }

  [[nodiscard]] std::vector<OperatorCandidate> normal_plans(bool distributed) const {
    return parallel_reduction_plans_for_orientation(seed, inputs, output, config, costs,
                                                    distributed, std::nullopt, std::nullopt,
                                                    GemmOrientation::Normal);
  }

  [[nodiscard]] std::vector<OperatorCandidate> oriented_plans(
      GemmOrientation orientation,
      const std::optional<GemmPlanConstraint>& constraint = std::nullopt,
      const std::optional<GroupedOutputLayout>& grouped = std::nullopt) const {
    return parallel_reduction_plans_for_orientation(seed, inputs, output, config, costs, true,
                                                    constraint, grouped, orientation);
  }
};

std::vector<GemmGrid> grids_of(const std::vector<ParallelGridCandidate>& candidates) {
  std::vector<GemmGrid> grids;
  for (const ParallelGridCandidate& candidate : candidates)
    grids.push_back(candidate.grid);
  return grids;
}

bool has_grid(const std::vector<ParallelGridCandidate>& candidates, GemmGrid grid) {
  return std::ranges::any_of(candidates,
                             [grid](const ParallelGridCandidate& c) { return c.grid == grid; });
}

TEST(ParallelReductionPlans, OnlyTheF16OneRowSeedWithDirectStandardWeightsQualifies) {
  const Product product(8, 64, 256, 256);
  OperatorPlan staged = product.seed;
  staged.requirements.inputs[1].local_staging = LocalOperandStaging::Staged{kStd};
  struct Case {
    std::string name;
    OperatorPlan seed;
  };
  const std::vector<Case> refused = {
      {"F32 output", mpu_grid_gemm_plan({}, Precision::F32, 32, seed_geometry(1, 8, 64), 64,
                                        MpuWeightPlacement::resident(kStd))},
      {"128-column block", mpu_grid_gemm_plan({}, Precision::F16, 16, seed_geometry(1, 8, 128), 128,
                                              MpuWeightPlacement::resident(kStd))},
      {"two grid rows", mpu_grid_gemm_plan({}, Precision::F16, 16, seed_geometry(2, 4, 64), 64,
                                           MpuWeightPlacement::resident(kStd))},
      {"interleaved weights", mpu_grid_gemm_plan({}, Precision::F16, 16, seed_geometry(1, 8, 64),
                                                 64, MpuWeightPlacement::resident(kInt))},
      {"staged weights", staged},
  };
  ASSERT_FALSE(product.plans().empty());
  for (const Case& c : refused) {
    EXPECT_TRUE(parallel_reduction_plans(c.seed, product.inputs, product.output, product.config,
                                         product.costs, true, std::nullopt, std::nullopt)
                    .empty())
        << c.name;
    for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      EXPECT_TRUE(parallel_reduction_grids(c.seed, product.inputs, product.costs.target(),
                                           orientation, std::nullopt)
                      .empty())
          << c.name;
    }
  }
}

TEST(ParallelReductionPlans, OnlyTheSwappedRightOperandIsFetchedWhole) {
  // Both seed operands asked for per dispatch. The physical left operand is always fetched per
  // dispatch; the Normal weights keep what the seed asks; swapped, the physical right operand
  // (the product's left input, replicated over the grid rows) is fetched whole.
  Product product(8, 8, 32, 32);
  for (OperandRequirement& input : product.seed.requirements.inputs)
    input.materialization = OperandMaterialization::DispatchSlices;
  constexpr OperandMaterialization kSlices = OperandMaterialization::DispatchSlices;
  constexpr OperandMaterialization kWhole = OperandMaterialization::Complete;
  struct Case {
    GemmOrientation orientation;
    OperandMaterialization input0;
    OperandMaterialization input1;
  };
  for (const Case& c : {Case{GemmOrientation::Normal, kSlices, kSlices},
                        Case{GemmOrientation::Swapped, kWhole, kSlices}}) {
    const std::vector<OperatorCandidate> plans = product.oriented_plans(c.orientation);
    ASSERT_FALSE(plans.empty()) << debug_text(c.orientation);
    for (const OperatorCandidate& candidate : plans) {
      const std::vector<OperandRequirement>& inputs = candidate.compute().requirements.inputs;
      EXPECT_EQ(inputs.at(0).materialization, c.input0) << debug_text(candidate);
      EXPECT_EQ(inputs.at(1).materialization, c.input1) << debug_text(candidate);
    }
  }
}

TEST(ParallelReductionGrids, EveryInnerPartitionReceivesPartOfTheInnerAxis) {
  // One inner group cannot be split at all.
  EXPECT_TRUE(Product(8, 64, 16, 256).grids().empty());
  // Three inner groups over three partitions give one each; four give two to each of the first
  // two partitions and none to the third, so i = 3 is skipped while 2 and 4 are kept.
  const std::vector<ParallelGridCandidate> three = Product(8, 64, 48, 256).grids();
  const std::vector<ParallelGridCandidate> four = Product(8, 64, 64, 256).grids();
  const auto has_inner = [](const std::vector<ParallelGridCandidate>& grids, uint16_t inner) {
    return std::ranges::any_of(grids, [inner](const auto& g) { return g.grid.inner == inner; });
  };
  EXPECT_TRUE(has_inner(three, 2));
  EXPECT_TRUE(has_inner(three, 3));
  EXPECT_TRUE(has_inner(four, 2));
  EXPECT_FALSE(has_inner(four, 3));
  EXPECT_TRUE(has_inner(four, 4));
}

TEST(ParallelReductionGrids, NoGridLeavesMoreThanHalfOfTheTilesIdle) {
  // One row: a grid's tiles are its columns times its inner partitions. Of 8 tiles, (1, 1, 2)
  // and (1, 1, 3) would use 2 and 3.
  const std::vector<ParallelGridCandidate> grids = Product(8, 1, 256, 256).grids();
  ASSERT_TRUE(has_grid(grids, GemmGrid{1, 2, 2}));
  EXPECT_FALSE(has_grid(grids, GemmGrid{1, 1, 2}));
  EXPECT_FALSE(has_grid(grids, GemmGrid{1, 1, 3}));
  for (const ParallelGridCandidate& candidate : grids)
    EXPECT_GE(candidate.grid.tile_count(), 4) << debug_text(candidate.grid);
}

TEST(ParallelReductionGrids, GroupedColumnsNeedANonzeroLaneMultiple) {
  const Product product(8, 64, 256, 64);
  const auto grouped_count = [](const std::vector<ParallelGridCandidate>& grids) {
    return std::ranges::count_if(grids, [](const auto& g) { return g.grouped; });
  };
  // Two head groups of 32 columns in 16-lane groups: grouped options of even column counts.
  EXPECT_GT(grouped_count(product.grids(GemmOrientation::Normal, GroupedOutputLayout{2, 16})), 0);
  // A caller-built grouping without lanes has no whole lane groups: only the plain grids.
  const std::vector<ParallelGridCandidate> laneless =
      product.grids(GemmOrientation::Normal, GroupedOutputLayout{2, 0});
  EXPECT_EQ(laneless, product.grids());
}

// The constraint pinning a Normal parallel plan with weights read directly from interleaved
// memory, in the given memory class.
GemmPlanConstraint pinned(GemmGrid grid, GemmBlockShape block, GemmResultGrid result,
                          GridOrder order, MemoryClass weights = kInt,
                          ReductionStaging reduction = ReductionStaging::Complete) {
  return GemmPlanConstraint{
      .source_operation = 0,
      .geometry = {.block = block,
                   .orientation = GemmOrientation::Normal,
                   .result = result,
                   .order = order,
                   .distribution = GemmDistribution::Parallel{grid}},
      .reduction = reduction,
      .weight_memory_class = weights,
      .local_weight_staging = LocalOperandStaging::Direct{kInt},
  };
}

TEST(ParallelReductionPlans, AConstraintKeepsExactlyThePlansItPins) {
  const Product product(8, 8, 32, 32);
  // Output-stationary geometry pins no parallel grid.
  GemmPlanConstraint stationary = pinned({2, 2, 2}, {16, 16}, {2, 2}, GridOrder::ColumnsFast);
  stationary.geometry.distribution = GemmDistribution::OutputStationary{};
  EXPECT_TRUE(product.plans(stationary).empty());

  const GemmPlanConstraint constraint =
      pinned({2, 2, 2}, {16, 16}, {2, 2}, GridOrder::ColumnsFast, kStd, ReductionStaging::Streamed);
  const std::vector<OperatorCandidate> plans = product.plans(constraint);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(gemm_plan_matches(constraint, plans[0], plans[0].compute().requirements.inputs));
  EXPECT_EQ(std::get<OperatorCandidate::ParallelGemm>(plans[0]).reduction,
            ReductionStaging::Streamed);
  EXPECT_EQ(plans[0].compute().requirements.inputs[1].format.layout.memory_class, kStd);
}

TEST(ParallelReductionPlans, ResultGridsAndTheirOrders) {
  // A product [8, 32] × [32, 32] on 8 tiles: two inner groups, two column groups. Grids
  // (2, 2, 2) with 16-wide blocks and (4, 1, 2) with 32-wide ones. A result grid may spread over
  // i = 2 times the rows, but never over more than ceil(8 / 2) = 4 row partitions; rows-fast
  // order only exists for the grid's own result with several rows and columns.
  struct Case {
    GemmGrid grid;
    GemmBlockShape block;
    GemmResultGrid result;
    GridOrder order;
    bool generated;
  };
  constexpr GridOrder kColumnsFast = GridOrder::ColumnsFast;
  constexpr GridOrder kRowsFast = GridOrder::RowsFast;
  const Case cases[] = {
      {{2, 2, 2}, {16, 16}, {2, 2}, kColumnsFast, true},
      {{2, 2, 2}, {16, 16}, {2, 2}, kRowsFast, true},
      {{2, 2, 2}, {16, 16}, {4, 2}, kColumnsFast, true},
      {{2, 2, 2}, {16, 16}, {4, 2}, kRowsFast, false},
      {{4, 1, 2}, {16, 32}, {4, 1}, kColumnsFast, true},
      {{4, 1, 2}, {16, 32}, {4, 1}, kRowsFast, false},
      {{4, 1, 2}, {16, 32}, {8, 1}, kColumnsFast, false},
  };
  const Product product(8, 8, 32, 32);
  ASSERT_EQ(grids_of(product.grids()), (std::vector<GemmGrid>{{4, 1, 2}, {2, 2, 2}}));
  for (const Case& c : cases) {
    const std::vector<OperatorCandidate> plans =
        product.plans(pinned(c.grid, c.block, c.result, c.order));
    EXPECT_EQ(plans.size(), c.generated ? 1u : 0u)
        << debug_text(c.grid) << " " << debug_text(c.result) << " " << debug_text(c.order);
  }

  // A single result row has no rows-fast order either: (1, 2, 2) on 4 tiles of one row.
  const Product one_row(4, 1, 32, 32);
  EXPECT_EQ(one_row.plans(pinned({1, 2, 2}, {16, 16}, {1, 2}, kColumnsFast)).size(), 1u);
  EXPECT_TRUE(one_row.plans(pinned({1, 2, 2}, {16, 16}, {1, 2}, kRowsFast)).empty());

  // Too few rows to give every inner partition one: the result spreads over the columns
  // instead, when there are enough column groups. [1, 32] × [32, 64] has four, so (1, 2, 2)
  // with 32-wide blocks also writes a 1 × 4 result; [1, 32] × [32, 32] has two, too few.
  const Product wide(4, 1, 32, 64);
  EXPECT_EQ(wide.plans(pinned({1, 2, 2}, {16, 32}, {1, 2}, kColumnsFast)).size(), 1u);
  EXPECT_EQ(wide.plans(pinned({1, 2, 2}, {16, 32}, {1, 4}, kColumnsFast)).size(), 1u);
  EXPECT_TRUE(wide.plans(pinned({1, 2, 2}, {16, 32}, {2, 2}, kColumnsFast)).empty());
  EXPECT_TRUE(one_row.plans(pinned({1, 2, 2}, {16, 16}, {1, 4}, kColumnsFast)).empty());
}

TEST(ParallelReductionPlans, ResultRowsAreWordPaddedAndAtMostHalfThePhysicalRows) {
  // Five rows, two inner and one column group: 6 tiles give the grid (3, 1, 2), 8 tiles
  // (4, 1, 2); ceil(5 / 2) = 3 result row partitions are the most a plan may have.
  const Product six(6, 5, 32, 16);
  const Product eight(8, 5, 32, 16);
  ASSERT_EQ(grids_of(six.grids()), (std::vector<GemmGrid>{{3, 1, 2}}));
  ASSERT_EQ(grids_of(eight.grids()), (std::vector<GemmGrid>{{4, 1, 2}}));
  EXPECT_TRUE(eight.normal_plans(false).empty());

  const std::vector<OperatorCandidate> plans = six.normal_plans(false);
  ASSERT_FALSE(plans.empty());
  for (const OperatorCandidate& candidate : plans) {
    const OperatorRequirements& requirements = candidate.compute().requirements;
    for (const Layout* layout :
         {&requirements.inputs[0].format.layout, &requirements.output.format.layout}) {
      const AxisTiling* rows = layout->tiling.first_axis_tiling(TensorAxis::FromEnd(2));
      ASSERT_NE(rows, nullptr);
      EXPECT_EQ(rows->partitions, 3);
      EXPECT_EQ(rows->block_size, 2u);
      EXPECT_EQ(rows->padding_multiple, 2u);
      EXPECT_EQ(rows->padding, Padding::Zero);
    }
  }
}

TEST(ParallelReductionPlans, ReportsOneEventPerQualifyingOrientation) {
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  // A qualifying seed without a grid still reports both orientations; a refused seed reports
  // nothing.
  const Product no_grid(8, 64, 16, 256);
  (void)no_grid.plans();
  ASSERT_EQ(sink.events().size(), 2u);
  const Product refused(8, 64, 256, 256);
  OperatorPlan staged = refused.seed;
  staged.requirements.inputs[1].local_staging = LocalOperandStaging::Staged{kStd};
  (void)parallel_reduction_plans(staged, refused.inputs, refused.output, refused.config,
                                 refused.costs, true, std::nullopt, std::nullopt);
  ASSERT_EQ(sink.events().size(), 2u);
  const Product product(8, 8, 32, 32);
  const std::vector<OperatorCandidate> normal = product.normal_plans(true);
  const std::vector<diag::Event> events = sink.events();
  ASSERT_EQ(events.size(), 3u);

  const std::vector<std::string> names = {"orientation",
                                          "generated_grids",
                                          "proxy_frontier_grids",
                                          "generated_variants",
                                          "generated_grouped_variants",
                                          "retained_grouped_variants",
                                          "retained_variants"};
  const auto values = [&names](const diag::Event& event) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
      EXPECT_EQ(event.fields[i].name, names.at(i));
      fields.push_back(event.fields[i].value);
    }
    return fields;
  };
  for (const diag::Event& event : events) {
    EXPECT_EQ(event.level, diag::Level::Debug);
    EXPECT_EQ(event.target, "vyx_codegen::mid::gemm");
    EXPECT_EQ(event.message, "retained parallel GEMM candidates");
  }
  EXPECT_EQ(values(events[0]), (std::vector<std::string>{"Normal", "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(values(events[1]), (std::vector<std::string>{"Swapped", "0", "0", "0", "0", "0", "0"}));
  // Both grids survive the proxy frontier (their inner partition classes are equal, but neither
  // dominates). Per memory class: (4, 1, 2) keeps its own result grid, (2, 2, 2) adds rows-fast
  // and the spread result: 4 layouts × 2 classes × 2 reduction stagings.
  const std::vector<std::string> normal_values = values(events[2]);
  EXPECT_EQ(normal_values[0], "Normal");
  EXPECT_EQ(normal_values[1], "2");
  EXPECT_EQ(normal_values[3], "16");
  EXPECT_EQ(normal_values[4], "0");
  EXPECT_EQ(normal_values[6], std::to_string(normal.size()));
}

TEST(ParallelReductionPlans, TheEventCountsEveryStageOfAPinnedGroupedSearch) {
  // [8, 32] × [32, 64] on 8 tiles for two heads of 32 columns: four column groups, plain or
  // grouped. A constraint keeps the grid (2, 2, 2) in both forms. Each form has 3 result
  // layouts (its own grid, rows-fast, and spread over 2 × 2 rows) per weight memory class, each
  // with both reduction stagings; the constraint then takes one variant of each form.
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const Product product(8, 8, 32, 64);
  const GroupedOutputLayout grouped{2, 16};
  const std::vector<ParallelGridCandidate> grids = product.grids(GemmOrientation::Normal, grouped);
  ASSERT_GT(grids.size(), 2u);
  const std::vector<OperatorCandidate> plans =
      product.oriented_plans(GemmOrientation::Normal,
                             pinned({2, 2, 2}, {16, 32}, {2, 2}, GridOrder::ColumnsFast), grouped);
  ASSERT_EQ(plans.size(), 2u);

  const std::size_t per_form = product.config.search_domain.weight_memory_classes.size() * 3 * 2;
  const std::vector<diag::Event> events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const diag::Field& field : events[0].fields)
    fields.emplace_back(field.name, field.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"orientation", "Normal"},
                        {"generated_grids", std::to_string(grids.size())},
                        {"proxy_frontier_grids", "2"},
                        {"generated_variants", std::to_string(2 * per_form)},
                        {"generated_grouped_variants", std::to_string(per_form)},
                        {"retained_grouped_variants", "1"},
                        {"retained_variants", "2"},
                    }));
}

// A seed-shaped plan whose weights and output split their last axis into 4 partitions, with
// shard padding and rejected padding there, so that a grouping visibly rewrites every field.
OperatorPlan grouping_fixture() {
  OperatorPlan plan = one_row_seed(4);
  for (Layout* layout :
       {&plan.requirements.inputs[1].format.layout, &plan.requirements.output.format.layout}) {
    AxisTiling* last = layout->tiling.first_axis_tiling(TensorAxis::FromEnd(1));
    VYX_ASSERT(last != nullptr, "seeds split their last axis");
    last->shard_padding_multiple = 64;
    last->padding = Padding::Reject;
  }
  return plan;
}

AxisTiling& last_axis_tiling(Layout& layout) {
  AxisTiling* tiling = layout.tiling.first_axis_tiling(TensorAxis::FromEnd(1));
  VYX_ASSERT(tiling != nullptr, "fixture splits the last axis");
  return *tiling;
}

TEST(ApplyGroupedOutputLayout, PadsWeightsAndOutputPerGroup) {
  OperatorPlan plan = grouping_fixture();
  ASSERT_TRUE(apply_grouped_output_layout(plan, GroupedOutputLayout{2, 16}));
  for (Layout* layout :
       {&plan.requirements.inputs[1].format.layout, &plan.requirements.output.format.layout}) {
    const AxisTiling& last = last_axis_tiling(*layout);
    EXPECT_EQ(last.block_size, 16u);
    EXPECT_EQ(last.padding_multiple, 16u);
    EXPECT_EQ(last.padding_groups, 2);
    EXPECT_EQ(last.shard_padding_multiple, 1u);
    EXPECT_EQ(last.padding, Padding::Zero);
  }
}

TEST(ApplyGroupedOutputLayout, RefusesWhatItCannotGroup) {
  struct Case {
    std::string name;
    OperatorPlan plan;
    GroupedOutputLayout grouped;
  };
  OperatorPlan f32 = grouping_fixture();
  f32.requirements.output.format.precision = Precision::F32;
  const std::vector<Case> cases = {
      {"F32 output", f32, {2, 16}},
      {"no groups", grouping_fixture(), {0, 16}},
      {"no lanes", grouping_fixture(), {2, 0}},
      {"partitions not a multiple of the groups", grouping_fixture(), {3, 16}},
  };
  for (const Case& c : cases) {
    OperatorPlan plan = c.plan;
    EXPECT_FALSE(apply_grouped_output_layout(plan, c.grouped)) << c.name;
    EXPECT_EQ(plan, c.plan) << c.name;
  }

  // Weights that group but an output that does not: the weights stay rewritten.
  OperatorPlan plan = grouping_fixture();
  last_axis_tiling(plan.requirements.output.format.layout).partitions = 3;
  EXPECT_FALSE(apply_grouped_output_layout(plan, GroupedOutputLayout{2, 16}));
  EXPECT_EQ(last_axis_tiling(plan.requirements.inputs[1].format.layout).padding_groups, 2);
  EXPECT_EQ(last_axis_tiling(plan.requirements.output.format.layout).padding_groups, 1);
}

TEST(PadAxisToF16ExchangeWord, RoundsBlockAndMultipleUpToEven) {
  struct Case {
    uint32_t block;
    uint32_t multiple;
    uint32_t padded_block;
    uint32_t padded_multiple;
  };
  for (const Case& c : {Case{7, 7, 8, 8}, Case{8, 8, 8, 8}, Case{1, 3, 2, 4}}) {
    AxisTiling rows(TensorAxis::FromEnd(2), 2, c.block, Padding::Reject);
    rows.padding_multiple = c.multiple;
    Layout layout = Layout::row_major(TensorTiling{2, 1, {rows}});
    pad_axis_to_f16_exchange_word(layout, TensorAxis::FromEnd(2));
    const AxisTiling& padded = layout.tiling.axes[0];
    EXPECT_EQ(padded.block_size, c.padded_block) << c.block;
    EXPECT_EQ(padded.padding_multiple, c.padded_multiple) << c.multiple;
    EXPECT_EQ(padded.padding, Padding::Zero);
  }

  // The axis is compared as written: FromStart 0 of a matrix is not FromEnd 2.
  const Layout sharded = Layout::row_sharded(2);
  Layout unchanged = sharded;
  pad_axis_to_f16_exchange_word(unchanged, TensorAxis::FromStart(0));
  EXPECT_EQ(unchanged, sharded);

  Layout huge = Layout::row_sharded(2);
  huge.tiling.axes[0].block_size = 0xFFFFFFFF;
  EXPECT_THROW(pad_axis_to_f16_exchange_word(huge, TensorAxis::FromEnd(2)), InvariantViolation);
}

TEST(GemmPlanMatches, EveryPinnedFieldMustAgree) {
  const GemmPlanConstraint constraint =
      pinned({2, 2, 2}, {16, 16}, {2, 2}, GridOrder::ColumnsFast, kInt);
  const Product product(8, 8, 32, 32);
  const std::vector<OperatorCandidate> plans = product.plans(constraint);
  ASSERT_EQ(plans.size(), 1u);
  const OperatorCandidate& candidate = plans[0];
  const std::vector<OperandRequirement>& inputs = candidate.compute().requirements.inputs;
  ASSERT_TRUE(gemm_plan_matches(constraint, candidate, inputs));

  EXPECT_FALSE(
      gemm_plan_matches(constraint, OperatorCandidate::Direct{candidate.compute()}, inputs));
  EXPECT_FALSE(gemm_plan_matches(constraint, candidate, std::span(inputs).first(1)));

  struct Case {
    std::string name;
    GemmPlanConstraint constraint;
  };
  std::vector<Case> cases(4, Case{"", constraint});
  cases[0].name = "geometry";
  cases[0].constraint.geometry.order = GridOrder::RowsFast;
  cases[1].name = "reduction";
  cases[1].constraint.reduction = ReductionStaging::Streamed;
  cases[2].name = "weight memory class";
  cases[2].constraint.weight_memory_class = kStd;
  cases[3].name = "weight staging";
  cases[3].constraint.local_weight_staging = LocalOperandStaging::Staged{kInt};
  for (const Case& c : cases)
    EXPECT_FALSE(gemm_plan_matches(c.constraint, candidate, inputs)) << c.name;
}

}  // namespace
}  // namespace gemm
}  // namespace vyx::codegen::mid
