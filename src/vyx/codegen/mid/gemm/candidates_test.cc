#include "vyx/codegen/mid/gemm/candidates.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/gemm/gemm_test_support.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/codegen/print_test_support.h"
#include "vyx/diag/diag.h"

namespace vyx::codegen {
namespace mid::gemm {
namespace {

using test_support::kInt;
using test_support::kStd;

Layout replicated(uint16_t tiles) {
  return Layout::row_major(TensorTiling::replicated(tiles));
}

// The candidates of a product [m, k] × [k, n] on `tiles` tiles whose operands arrive as given,
// for the precisions and weight memory classes of `domain`.
struct PlansFixture {
  std::vector<TensorType> inputs;
  TensorShape output;
  PipelineConfig config;
  cost::Vyx21CostModel costs;
  bool parameters[2] = {false, false};

  PlansFixture(uint16_t tiles, uint32_t m, uint32_t k, uint32_t n, PlannerSearchDomain domain)
      : output{m, n}, config(tiles) {
    inputs = {TensorType({m, k}, Precision::F16, replicated(tiles)),
              TensorType({k, n}, Precision::F16, replicated(tiles))};
    config.search_domain = std::move(domain);
    config.resolved_active_tile_counts = {tiles};
  }

  [[nodiscard]] std::vector<OperatorCandidate> plans(const GemmOptions& options = {}) const {
    return gemm_plans(options, inputs, parameters, output, config, costs, false, std::nullopt,
                      std::nullopt);
  }
  [[nodiscard]] std::vector<OperatorPlan> seeds() const {
    return gemm_seed_plans_for_tile_count({}, config.resolved_active_tile_counts.front(),
                                          config.search_domain);
  }
};

PlannerSearchDomain domain_of(Precision precision, std::vector<MemoryClass> weights) {
  return PlannerSearchDomain()
      .with_operator_precisions(OperatorClass::Gemm, {precision})
      .with_weight_memory_classes(weights);
}

bool contains(const std::vector<OperatorCandidate>& candidates, const OperatorCandidate& wanted) {
  return std::ranges::find(candidates, wanted) != candidates.end();
}

const OperandRequirement& weights_of(const OperatorPlan& plan) {
  return plan.requirements.inputs.at(1);
}

using test_support::geometry_of;

bool is_output_stationary(const OperatorPlan& plan) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  return blocked != nullptr &&
         blocked->plan.geometry.distribution.is<GemmDistribution::OutputStationary>();
}

TEST(GemmPlans, TransposedProductsHaveNoCandidates) {
  const PlansFixture fixture(1, 16, 64, 64, domain_of(Precision::F16, {kStd}));
  ASSERT_FALSE(fixture.plans().empty());
  EXPECT_TRUE(fixture.plans({.transpose_left = true, .transpose_right = false}).empty());
  EXPECT_TRUE(fixture.plans({.transpose_left = false, .transpose_right = true}).empty());
}

TEST(GemmPlans, SeedsGetStagedWeightVariantsPerPrecision) {
  // The weight stagings of the Direct candidates of each seed, in order: F32 weights are only
  // staged where they are, F16 weights from standard memory also into interleaved memory.
  struct Case {
    Precision precision;
    std::vector<LocalOperandStaging> stagings;
  };
  const Case cases[] = {
      {Precision::F32, {LocalOperandStaging::Direct{kStd}, LocalOperandStaging::Staged{kStd}}},
      {Precision::F16,
       {LocalOperandStaging::Direct{kStd}, LocalOperandStaging::Staged{kStd},
        LocalOperandStaging::Staged{kInt}}},
  };
  for (const Case& c : cases) {
    const PlansFixture fixture(1, 16, 64, 128, domain_of(c.precision, {kStd}));
    const std::vector<OperatorCandidate> plans = fixture.plans();
    ASSERT_FALSE(fixture.seeds().empty());
    for (const OperatorPlan& seed : fixture.seeds()) {
      std::vector<LocalOperandStaging> stagings;
      for (const OperatorCandidate& candidate : plans) {
        OperatorPlan unstaged = candidate.compute();
        unstaged.requirements.inputs[1].local_staging = weights_of(seed).local_staging;
        if (candidate.is<OperatorCandidate::Direct>() && unstaged == seed)
          stagings.push_back(weights_of(candidate.compute()).local_staging);
      }
      EXPECT_EQ(stagings, c.stagings) << debug_text(seed);
    }
  }
}

TEST(GemmPlans, WeightsSplitOnTheInnerAxisAreNeverReadInPlaceBySeedsThatCannotHoldThem) {
  // On two tiles, the one-row seed keeps whole weights per tile; the two-row seed with weights
  // sharded over both rows splits them.
  PlansFixture fixture(2, 16, 128, 128, domain_of(Precision::F16, {kStd}));
  const std::vector<OperatorPlan> seeds = fixture.seeds();
  const auto seed_of = [&seeds](uint16_t rows, uint16_t inner_partitions) {
    for (const OperatorPlan& seed : seeds) {
      const AxisTiling* inner =
          weights_of(seed).format.layout.tiling.first_axis_tiling(TensorAxis::FromEnd(2));
      if (geometry_of(seed).result.rows == rows && inner != nullptr &&
          inner->partitions == inner_partitions)
        return seed;
    }
    ADD_FAILURE() << "no seed of " << rows << " rows";
    return OperatorPlan{};
  };
  const OperatorPlan whole = seed_of(1, 1);
  const OperatorPlan split = seed_of(2, 2);
  const auto staged = [](OperatorPlan plan) {
    plan.requirements.inputs[1].local_staging = LocalOperandStaging::Staged{kInt};
    return OperatorCandidate(OperatorCandidate::Direct{std::move(plan)});
  };

  std::vector<OperatorCandidate> plans = fixture.plans();
  EXPECT_TRUE(contains(plans, OperatorCandidate::Direct{whole}));
  EXPECT_FALSE(contains(plans, OperatorCandidate::Direct{split}));
  EXPECT_TRUE(contains(plans, staged(split)));

  // Weights that arrive split on the inner axis are brought to the seed's layout before the
  // product reads them, so the seeds that hold whole weights still read them in place.
  fixture.inputs[1].format.layout = Layout::row_sharded(2);
  plans = fixture.plans();
  EXPECT_TRUE(contains(plans, OperatorCandidate::Direct{whole}));
  EXPECT_FALSE(contains(plans, OperatorCandidate::Direct{split}));
  EXPECT_TRUE(contains(plans, staged(whole)));
  EXPECT_TRUE(std::ranges::any_of(plans, [](const OperatorCandidate& candidate) {
    return candidate.is<OperatorCandidate::ParallelGemm>();
  }));
}

TEST(GemmPlans, DirectlyReadParameterStorageNeedsOneInnerPartitionPerGridRow) {
  // Parameter weights are stored once over a balanced grid of their own. Only grids with one
  // row of tiles per inner partition read that copy in place (every row then holds its one
  // share); staged, other grids may use it where its column shards line up with theirs. The
  // weights [k, n] split their inner axis in 4 (k = 256) or 2 (k = 128); the 3-row grids of 6
  // tiles hold half a copy per row. The 256 x 256 weights on 4 tiles are stored in one column
  // share over 4 inner ones, which only the 4-row grid's columns line up with.
  struct Case {
    uint16_t tiles;
    uint32_t k;
    uint32_t n;
    bool staged_elsewhere;
  };
  for (const Case& c :
       {Case{4, 256, 256, false}, Case{4, 128, 256, true}, Case{6, 128, 192, true}}) {
    PlansFixture fixture(c.tiles, 16, c.k, c.n, domain_of(Precision::F16, {kStd}));
    fixture.parameters[1] = true;
    // Storage depends only on the weights and the tiles, so a stored plan stores to itself.
    const auto is_stored = [&fixture](const OperatorPlan& plan) {
      return independent_parameter_storage(plan, fixture.inputs, 1, fixture.config) ==
             std::vector<OperatorPlan>{plan};
    };
    const auto inner_partitions = [](const OperatorPlan& plan) {
      return weights_of(plan)
          .format.layout.tiling.first_axis_tiling(TensorAxis::FromEnd(2))
          ->partitions;
    };
    std::size_t direct = 0;
    bool staged_elsewhere = false;
    for (const OperatorCandidate& candidate : fixture.plans()) {
      const OperatorPlan& plan = candidate.compute();
      if (!is_output_stationary(plan) || !is_stored(plan))
        continue;
      const bool one_per_row = geometry_of(plan).result.rows == inner_partitions(plan);
      if (weights_of(plan).local_staging.stages_local()) {
        staged_elsewhere = staged_elsewhere || !one_per_row;
      } else {
        ++direct;
        EXPECT_TRUE(one_per_row) << c.k << " x " << c.n << ": " << debug_text(plan);
      }
    }
    EXPECT_GT(direct, 0u) << c.k << " x " << c.n;
    EXPECT_EQ(staged_elsewhere, c.staged_elsewhere) << c.k << " x " << c.n;
  }
}

TEST(GemmPlans, OutputStationaryShardsShareOneColumnWidth) {
  // 192 columns over 2 column partitions: in blocks of 64, the tiles hold 128 and 64 columns;
  // in blocks of 128 (padded to 256), 128 each. 256 columns split evenly in either block.
  const auto column_blocks = [](uint32_t columns) {
    std::vector<uint32_t> blocks;
    const PlansFixture fixture(2, 16, 64, columns, domain_of(Precision::F16, {kStd}));
    for (const OperatorCandidate& candidate : fixture.plans()) {
      const OperatorPlan& plan = candidate.compute();
      if (is_output_stationary(plan) && geometry_of(plan).result.columns == 2)
        blocks.push_back(geometry_of(plan).block.output_columns);
    }
    return blocks;
  };
  const auto has = [](const std::vector<uint32_t>& blocks, uint32_t block) {
    return std::ranges::find(blocks, block) != blocks.end();
  };
  EXPECT_FALSE(has(column_blocks(192), 64));
  EXPECT_TRUE(has(column_blocks(192), 128));
  EXPECT_TRUE(has(column_blocks(256), 64));
}

// The physical widths of the weight column shards of `plan` on weights of `shape`, one per
// column partition; empty when the layout does not resolve.
std::vector<uint32_t> weight_column_widths(const OperatorPlan& plan, const TensorShape& shape) {
  const Layout& layout = weights_of(plan).format.layout;
  const auto resolved = layout.resolve(shape);
  if (!resolved.has_value())
    return {};
  const uint64_t last = shape.rank() - 1;
  std::vector<uint32_t> widths;
  for (uint32_t column = 0; column < layout.tiling.axis_partitions(TensorAxis::FromEnd(1));
       ++column) {
    const std::optional<AxisBounds> bounds = resolved->axis_bounds(last, column);
    widths.push_back(bounds.has_value() ? bounds->physical_end - bounds->start : 0);
  }
  return widths;
}

TEST(GemmPlans, StoredParameterWeightsSplitTheirColumnBlocksEvenly) {
  // The output-stationary schedule walks every weight column shard with one width. A balanced
  // copy of 3 column blocks on 6 tiles could take 2 column partitions (128 and 64 columns), of
  // 5 blocks on 8 tiles 2 as well (192 and 128): neither could run.
  struct Case {
    uint16_t tiles;
    uint32_t k;
    uint32_t n;
  };
  for (const Case& c : {Case{6, 192, 192}, Case{8, 256, 320}}) {
    PlansFixture fixture(c.tiles, 64, c.k, c.n, domain_of(Precision::F16, {kStd, kInt}));
    fixture.parameters[1] = true;
    std::size_t stored = 0;
    for (const OperatorCandidate& candidate : fixture.plans()) {
      const OperatorPlan& plan = candidate.compute();
      if (!is_output_stationary(plan))
        continue;
      const std::vector<uint32_t> widths = weight_column_widths(plan, fixture.inputs[1].shape);
      ASSERT_FALSE(widths.empty()) << debug_text(weights_of(plan).format.layout);
      EXPECT_TRUE(std::ranges::all_of(widths, [&](uint32_t width) { return width == widths[0]; }))
          << c.k << " x " << c.n << " on " << c.tiles << ": "
          << debug_text(weights_of(plan).format.layout.tiling);
      if (weights_of(plan).format.layout.tiling.replicas == 1 &&
          independent_parameter_storage(plan, fixture.inputs, 1, fixture.config) ==
              std::vector<OperatorPlan>{plan})
        ++stored;
    }
    EXPECT_GT(stored, 0u) << c.k << " x " << c.n << " on " << c.tiles;
  }
}

TEST(GemmPlans, ACandidateMetTwiceIsKeptOnce) {
  PlansFixture fixture(2, 16, 128, 128, domain_of(Precision::F16, {kStd, kInt}));
  fixture.parameters[1] = true;
  const std::vector<OperatorCandidate> once = fixture.plans();
  fixture.config.resolved_active_tile_counts = {2, 2};
  EXPECT_EQ(fixture.plans(), once);
}

TEST(GemmPlans, AreTheSameOnOneThreadAndOnEight) {
  // Two tile counts whose one-row seeds each price many parallel-reduction variants on the
  // pool, with stored parameter weights and spread results in the mix.
  PlansFixture fixture(64, 256, 512, 512, domain_of(Precision::F16, {kStd, kInt}));
  fixture.parameters[1] = true;
  fixture.config.resolved_active_tile_counts = {64, 32};
  const auto plans_on = [&fixture](int threads) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    return gemm_plans({}, fixture.inputs, fixture.parameters, fixture.output, fixture.config,
                      fixture.costs, true, std::nullopt, std::nullopt);
  };

  diag::CapturingSink sink;
  std::vector<OperatorCandidate> one;
  {
    const diag::ScopedSink installed(sink);
    one = plans_on(1);
  }
  std::size_t priced = 0;
  for (const diag::Event& event : sink.events()) {
    for (const diag::Field& field : event.fields) {
      if (field.name == "generated_variants")
        priced += std::stoul(field.value);
    }
  }
  ASSERT_GT(priced, 1000u);
  ASSERT_TRUE(std::ranges::any_of(one, [](const OperatorCandidate& candidate) {
    return candidate.is<OperatorCandidate::ParallelGemm>();
  }));

  const std::vector<OperatorCandidate> eight = plans_on(8);
  ASSERT_EQ(eight.size(), one.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_TRUE(eight[i] == one[i]) << "candidate " << i << " on eight threads:\n"
                                    << debug_text(eight[i]) << "\non one:\n"
                                    << debug_text(one[i]);
  }
}

// Weights of [64 × inner_blocks, 64 × column_blocks] on `tiles` tiles, stored over `columns`
// column and `inner` inner partitions.
struct StorageCase {
  uint32_t inner_blocks = 0;
  uint32_t column_blocks = 0;
  uint16_t tiles = 0;
  uint16_t columns = 0;
  uint16_t inner = 0;
};

TEST(IndependentParameterStorage, PicksTheBalancedGridWithTheFewestBlocksPerTile) {
  const GemmGeometry geometry{.block = {.inner = 64, .output_columns = 64},
                              .orientation = GemmOrientation::Normal,
                              .result = {.rows = 2, .columns = 2},
                              .order = GridOrder::ColumnsFast,
                              .distribution = GemmDistribution::OutputStationary{}};
  const OperatorPlan candidate =
      mpu_grid_gemm_plan({}, Precision::F16, 16, geometry, 64, MpuWeightPlacement::resident(kInt));
  // 8 × 4 blocks on 16 tiles: 2 × 8 and 4 × 4 both hold 2 blocks on every tile, the fewer
  // columns win. 4 × 4 blocks on 6 tiles: 2 × 3 and 3 × 2 both hold 4 on every tile. The
  // configuration's tile count decides, not the compute grid's 4. Column partitions split the
  // column blocks evenly: 3 × 3 blocks on 6 tiles take 3 × 2, not 2 uneven columns × 3.
  const StorageCase cases[] = {
      {8, 4, 16, 2, 8}, {4, 4, 6, 2, 3}, {1, 1, 4, 1, 1}, {3, 3, 6, 3, 2}, {4, 5, 8, 5, 1}};
  for (const StorageCase& c : cases) {
    const std::vector<TensorType> inputs = {
        TensorType({16, 64 * c.inner_blocks}, candidate.requirements.inputs[0].format),
        TensorType({64 * c.inner_blocks, 64 * c.column_blocks}, weights_of(candidate).format)};
    OperatorPlan expected = candidate;
    expected.requirements.inputs[1].format.layout = Layout::block_major_matrix_storage(
        GemmOrientation::Normal, 64, 64, c.columns, c.inner, 1, kInt);
    EXPECT_EQ(independent_parameter_storage(candidate, inputs, 1, PipelineConfig(c.tiles)),
              std::vector<OperatorPlan>{expected})
        << c.inner_blocks << " x " << c.column_blocks << " on " << c.tiles;
  }
}

TEST(IndependentParameterStorage, NoPlanForOperandsItCannotStore) {
  const GemmGeometry narrow{.block = {.inner = 64, .output_columns = 32},
                            .orientation = GemmOrientation::Normal,
                            .result = {.rows = 1, .columns = 2},
                            .order = GridOrder::ColumnsFast,
                            .distribution = GemmDistribution::OutputStationary{}};
  const GemmGeometry common = [&narrow] {
    GemmGeometry geometry = narrow;
    geometry.block.output_columns = 64;
    return geometry;
  }();
  const OperatorPlan seed =
      mpu_grid_gemm_plan({}, Precision::F16, 16, common, 64, MpuWeightPlacement::resident(kInt));
  OperatorPlan no_inner_block = seed;
  no_inner_block.requirements.inputs[1].format.layout.order =
      StorageOrder::Blocked(BlockedOrder::matrix(0, 16));
  OperatorPlan gelu = seed;
  gelu.dispatch = OperatorDispatch::Gelu{};

  const std::vector<TensorType> inputs = {TensorType({16, 256}, seed.requirements.inputs[0].format),
                                          TensorType({256, 128}, weights_of(seed).format)};
  struct Case {
    std::string name;
    OperatorPlan plan;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {"32-column blocks",
       mpu_grid_gemm_plan({}, Precision::F16, 16, narrow, 32, MpuWeightPlacement::resident(kInt)),
       1},
      {"inner block of 0", no_inner_block, 1},
      {"not a blocked GEMM", gelu, 1},
      {"left operand in the kernel's own order", seed, 0},
      {"no such operand", seed, 2},
  };
  ASSERT_EQ(independent_parameter_storage(seed, inputs, 1, PipelineConfig(4)).size(), 1u);
  for (const Case& c : cases) {
    EXPECT_TRUE(independent_parameter_storage(c.plan, inputs, c.index, PipelineConfig(4)).empty())
        << c.name;
  }
}

Operation operation(uint32_t id, std::vector<ValueId> inputs, std::vector<ValueId> results,
                    OperationKind kind) {
  return Operation{OperationId::from_index(id), std::move(inputs), std::move(results),
                   std::move(kind)};
}

TEST(GroupedOutputLayout, OnlyASoleHeadSplitGroupsTheProduct) {
  const ValueId product = ValueId::from_index(2);
  const ValueId other = ValueId::from_index(3);
  const auto split = [](uint32_t heads) {
    return OperationKind(OperationKind::SplitHeads{SplitHeadsOptions{heads}});
  };
  const Operation gemm = operation(0, {ValueId::from_index(0), ValueId::from_index(1)}, {product},
                                   OperationKind::Gemm{});
  const Operation unrelated =
      operation(1, {other}, {ValueId::from_index(4)}, OperationKind::Gelu{});
  // 2^16 × 3 columns: divided by 3 and by 2^16 × 3 heads, not by 5.
  const TensorShape output{16, 196608};

  struct Case {
    std::string name;
    std::vector<Operation> after;
    uint32_t uses;
    std::optional<GroupedOutputLayout> expected;
  };
  const std::vector<Case> cases = {
      {"a later head split",
       {unrelated, operation(2, {product}, {other}, split(3))},
       1,
       GroupedOutputLayout{3, 16}},
      {"two uses", {operation(2, {product}, {other}, split(3))}, 2, std::nullopt},
      {"read by a GELU first",
       {operation(2, {product}, {other}, OperationKind::Gelu{}),
        operation(3, {product}, {other}, split(3))},
       1,
       std::nullopt},
      {"no reader", {unrelated}, 1, std::nullopt},
      {"no heads", {operation(2, {product}, {other}, split(0))}, 1, std::nullopt},
      {"heads beyond 16 bits",
       {operation(2, {product}, {other}, split(65536 * 3))},
       1,
       std::nullopt},
      {"heads not dividing the columns",
       {operation(2, {product}, {other}, split(5))},
       1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Operation> source = {operation(9, {product}, {other}, split(3)), gemm};
    source.insert(source.end(), c.after.begin(), c.after.end());
    const ValueUses uses = {{product, c.uses}};
    EXPECT_EQ(grouped_output_layout(source, 1, gemm, output, uses), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mid::gemm
}  // namespace vyx::codegen
