#include "vyx/codegen/mid/gemm/retention.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/mid/gemm/gemm_test_support.h"
#include "vyx/codegen/mid/gemm/partial_tensor.h"

namespace vyx::codegen::mid::gemm {
namespace {

// Compute prices and reduction metrics read from a table keyed by the plan's geometry. The model
// also keeps the output types it was last handed, so a test can check which tensor each step is
// priced as producing; retention prices its variants on several threads, so the record is
// written under a lock.
class ScriptedCostModel final : public cost::CostModel {
 public:
  struct Price {
    uint64_t cycles = 0;
    ExchangeFootprint footprint;
    PlanMetrics<MemoryEstimate> reduction;
  };

  // The output types of the last calls of each kind.
  struct Handed {
    std::optional<TensorType> cycles_output;
    std::optional<TensorType> footprint_output;
    std::optional<TensorType> reduction_partial;
    std::optional<TensorType> reduction_product;
  };

  void set(const GemmGeometry& geometry, Price price) { table_.emplace_back(geometry, price); }

  mutable Handed handed;

  [[nodiscard]] target::HardwareTarget target() const override {
    return target::HardwareTarget::Vyx21;
  }
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements&, std::span<const TensorType>,
                                         const TensorType& output) const override {
    const std::scoped_lock lock(handed_mutex_);
    handed.cycles_output = output;
    return price(geometry_of(dispatch)).cycles;
  }
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const OperatorDispatch& dispatch, const OperatorRequirements&, std::span<const TensorType>,
      const TensorType& output) const override {
    const std::scoped_lock lock(handed_mutex_);
    handed.footprint_output = output;
    return price(geometry_of(dispatch)).footprint;
  }
  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging, const TensorType& partial,
      const TensorType& product) const override {
    const std::scoped_lock lock(handed_mutex_);
    handed.reduction_partial = partial;
    handed.reduction_product = product;
    return price(plan.geometry).reduction;
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType&, Precision) const override { return 0; }
  [[nodiscard]] CostEstimate rearrangement_cost(const TensorType&, const TensorType&,
                                                conversion::ConversionStrategy) const override {
    return {};
  }

 private:
  static const GemmGeometry& geometry_of(const OperatorDispatch& dispatch) {
    return std::get<OperatorDispatch::BlockedGemm>(dispatch).plan.geometry;
  }

  [[nodiscard]] Price price(const GemmGeometry& geometry) const {
    for (const auto& [key, price] : table_) {
      if (key == geometry)
        return price;
    }
    ADD_FAILURE() << "no price for " << debug_text(geometry);
    return {};
  }

  std::vector<std::pair<GemmGeometry, Price>> table_;
  mutable std::mutex handed_mutex_;
};

// What a later consumer tells apart in these fixtures: the reduction staging and the weights'
// local staging.
struct Group {
  ReductionStaging reduction;
  LocalOperandStaging weight_staging;
};

using test_support::kInt;
using test_support::kStd;

const std::array<Group, 4> kGroups = {
    Group{ReductionStaging::Complete, LocalOperandStaging::Direct{kInt}},
    Group{ReductionStaging::Streamed, LocalOperandStaging::Direct{kInt}},
    Group{ReductionStaging::Complete, LocalOperandStaging::Staged{kInt}},
    Group{ReductionStaging::Streamed, LocalOperandStaging::Staged{kInt}},
};

// A product [32, 128] × [128, 128] on a grid of 1 row, 2 columns and 2 inner partitions. Every
// variant has the same layouts, so they all use the same memory; each carries a label in its
// geometry's inner block, which keys its scripted price and names it in the results.
struct RetentionFixture {
  ScriptedCostModel costs;
  std::vector<TensorType> inputs = {TensorType({32, 128}, Precision::F16, Layout::row_sharded(1)),
                                    TensorType({128, 128}, Precision::F16, Layout::row_sharded(1))};
  TensorShape output{32, 128};

  static GemmGeometry geometry(uint32_t label) {
    return GemmGeometry{.block = {.inner = label, .output_columns = 64},
                        .orientation = GemmOrientation::Normal,
                        .result = {.rows = 1, .columns = 2},
                        .order = GridOrder::ColumnsFast,
                        .distribution = GemmDistribution::Parallel{{1, 2, 2}}};
  }

  static ParallelGemmVariant variant(uint32_t label, const Group& group) {
    const auto f16 = [](Layout layout) { return TensorFormat{Precision::F16, std::move(layout)}; };
    OperatorPlan plan;
    plan.dispatch = OperatorDispatch::BlockedGemm{
        BlockedGemmPlan{.options = {},
                        .kernel = {.accumulate = AccumulationPrecision::F16},
                        .geometry = geometry(label)}};
    plan.requirements.inputs = {
        OperandRequirement(
            f16(Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 64, 4, 1, 2, 2)), 32),
        OperandRequirement(
            f16(Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 2, 2, 1, kStd)),
            32)
            .with_local_staging(group.weight_staging)};
    plan.requirements.output =
        OperandRequirement(f16(Layout::mpu_left_result_grid(GemmOrientation::Normal, 64, 2, 1, 2,
                                                            GridOrder::ColumnsFast)),
                           32);
    return ParallelGemmVariant{std::move(plan), group.reduction};
  }

  // A variant of the group priced at `cycles` with exchange rows growing with `phases`, whose
  // reduction costs nothing and holds `reduction_peak`.
  ParallelGemmVariant priced(uint32_t label, const Group& group, uint64_t cycles, uint64_t phases,
                             MemoryUsage reduction_peak = {}) {
    costs.set(geometry(label),
              {.cycles = cycles,
               .footprint = {.phases = phases, .maximum_transfer_chunks_per_tile = 0},
               .reduction = {.cost = {}, .memory = {.peak = reduction_peak}}});
    return variant(label, group);
  }

  std::vector<OperatorCandidate> retain(std::vector<ParallelGemmVariant> variants,
                                        std::size_t width) const {
    return retain_precise_gemm_plans(std::move(variants), inputs, output, costs, width);
  }

  // The labels of retained candidates, in order.
  static std::vector<uint32_t> labels(const std::vector<OperatorCandidate>& retained) {
    std::vector<uint32_t> result;
    for (const OperatorCandidate& candidate : retained) {
      EXPECT_TRUE(candidate.is<OperatorCandidate::ParallelGemm>());
      result.push_back(std::get<OperatorDispatch::BlockedGemm>(candidate.compute().dispatch)
                           .plan.geometry.block.inner);
    }
    return result;
  }
};

using Labels = std::vector<uint32_t>;

TEST(RetainPreciseGemmPlans, KeepsNothingOfVariantsWithoutAPartialSumTensor) {
  RetentionFixture f;
  EXPECT_TRUE(f.retain({}, 4).empty());

  ParallelGemmVariant stationary = f.priced(1, kGroups[0], 10, 0);
  std::get<OperatorDispatch::BlockedGemm>(stationary.compute.dispatch).plan.geometry.distribution =
      GemmDistribution::OutputStationary{};
  ParallelGemmVariant pointwise = f.priced(2, kGroups[0], 10, 0);
  pointwise.compute.dispatch = OperatorDispatch::Gelu{};
  // Two grid rows, while the left operand's rows are not split.
  ParallelGemmVariant mismatched = f.priced(3, kGroups[0], 10, 0);
  std::get<GemmDistribution::Parallel>(
      std::get<OperatorDispatch::BlockedGemm>(mismatched.compute.dispatch)
          .plan.geometry.distribution)
      .grid.rows = 2;
  for (const ParallelGemmVariant& variant : {stationary, pointwise, mismatched})
    EXPECT_TRUE(f.retain({variant}, 4).empty());

  // A variant that can be priced survives beside them.
  EXPECT_EQ(RetentionFixture::labels(
                f.retain({stationary, f.priced(4, kGroups[0], 10, 0), mismatched}, 4)),
            Labels{4});
}

TEST(RetainPreciseGemmPlans, AWidthOfTheGroupCountKeepsEachGroupsBest) {
  RetentionFixture f;
  // Label 6, the third group's second entry (fewer exchange rows than label 5, so both stay on
  // its frontier), ranks above label 1, the first group's best: the three best overall would be
  // 3, 5, 6.
  const std::vector<ParallelGemmVariant> variants = {
      f.priced(1, kGroups[0], 300, 1), f.priced(3, kGroups[1], 100, 5),
      f.priced(5, kGroups[2], 200, 2), f.priced(2, kGroups[0], 350, 0),
      f.priced(4, kGroups[1], 500, 0), f.priced(6, kGroups[2], 250, 1),
  };
  EXPECT_EQ(RetentionFixture::labels(f.retain(variants, 3)), (Labels{3, 5, 1}));
}

TEST(RetainPreciseGemmPlans, FillsUpToTheWidthWithTheBestOthersAfterEveryGroupsBest) {
  RetentionFixture f;
  std::vector<ParallelGemmVariant> variants;
  // Two groups of five frontier entries each (fewer cycles cost more exchange rows); the
  // second group is slower throughout.
  for (uint32_t i = 0; i < 5; ++i) {
    variants.push_back(f.priced(1 + i, kGroups[0], 100 + 100 * i, 9 - i));
    variants.push_back(f.priced(6 + i, kGroups[1], 600 + 100 * i, 9 - i));
  }
  // Dominated by label 1: would rank second if it reached the ranking.
  variants.push_back(f.priced(11, kGroups[0], 150, 20));
  EXPECT_EQ(RetentionFixture::labels(f.retain(variants, 5)), (Labels{1, 2, 3, 4, 6}));
}

TEST(RetainPreciseGemmPlans, MoreGroupsThanTheWidthKeepOnlyEachGroupsBest) {
  RetentionFixture f;
  std::vector<ParallelGemmVariant> variants;
  for (uint32_t group = 0; group < 4; ++group) {
    variants.push_back(f.priced(10 * group + 1, kGroups[group], 400 - 100 * group, 1));
    variants.push_back(f.priced(10 * group + 2, kGroups[group], 1000, 0));
  }
  EXPECT_EQ(RetentionFixture::labels(f.retain(variants, 2)), (Labels{31, 21, 11, 1}));
}

TEST(RetainPreciseGemmPlans, EqualEntriesOfAGroupBothSurviveAndTheEarlierRepresentsIt) {
  RetentionFixture f;
  const ParallelGemmVariant first = f.priced(1, kGroups[0], 100, 1);
  const ParallelGemmVariant second = f.priced(2, kGroups[0], 100, 1);
  EXPECT_EQ(RetentionFixture::labels(f.retain({first, second}, 1)), Labels{1});
  EXPECT_EQ(RetentionFixture::labels(f.retain({second, first}, 1)), Labels{2});
  EXPECT_EQ(RetentionFixture::labels(f.retain({first, second}, 2)), (Labels{1, 2}));
}

TEST(RetainPreciseGemmPlans, RankTiesKeepFrontierOrder) {
  RetentionFixture f;
  const ParallelGemmVariant a = f.priced(1, kGroups[1], 100, 1);
  const ParallelGemmVariant b = f.priced(2, kGroups[0], 100, 1);
  const ParallelGemmVariant c = f.priced(3, kGroups[2], 100, 1);
  EXPECT_EQ(RetentionFixture::labels(f.retain({a, b, c}, 3)), (Labels{1, 2, 3}));
  EXPECT_EQ(RetentionFixture::labels(f.retain({c, a, b}, 3)), (Labels{3, 1, 2}));
  // Also when a group's entries do not arrive one after another: d joins a's group, and equal
  // entries both stay on its frontier.
  const ParallelGemmVariant d = f.priced(4, kGroups[1], 100, 1);
  EXPECT_EQ(RetentionFixture::labels(f.retain({a, b, d, c}, 4)), (Labels{1, 2, 4, 3}));
}

TEST(RetainPreciseGemmPlans, EqualCyclesRankByTotalThenInterleavedThenExchangeRows) {
  // Every variant's compute step holds the same 12288 standard and 12288 interleaved bytes; a
  // reduction peak raises the merged peaks above them.
  constexpr uint64_t kComputeInterleaved = 12288;
  struct Entry {
    uint64_t phases;
    MemoryUsage reduction_peak;
  };
  struct Case {
    const char* decides;
    Entry better;
    Entry worse;
  };
  const std::vector<Case> cases = {
      // The better one holds more interleaved bytes and more exchange rows.
      {"total",
       {5, {.standard = 0, .interleaved = kComputeInterleaved + 100}},
       {1, {.standard = uint64_t{1} << 20, .interleaved = 0}}},
      // Equal totals; the better one holds more exchange rows.
      {"interleaved", {5, {}}, {1, {.standard = 0, .interleaved = kComputeInterleaved + 100}}},
      {"exchange rows", {1, {}}, {5, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decides);
    RetentionFixture f;
    // Different groups, so neither can dominate the other off a frontier.
    const ParallelGemmVariant worse =
        f.priced(1, kGroups[0], 100, c.worse.phases, c.worse.reduction_peak);
    const ParallelGemmVariant better =
        f.priced(2, kGroups[1], 100, c.better.phases, c.better.reduction_peak);
    EXPECT_EQ(RetentionFixture::labels(f.retain({worse, better}, 2)), (Labels{2, 1}));
    EXPECT_EQ(RetentionFixture::labels(f.retain({better, worse}, 2)), (Labels{2, 1}));
  }
}

TEST(RetainPreciseGemmPlans, RetainedCandidatesCarryTheirPlanAndReduction) {
  RetentionFixture f;
  const ParallelGemmVariant variant = f.priced(1, kGroups[3], 100, 1);
  const std::vector<OperatorCandidate> retained = f.retain({variant}, 1);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0], OperatorCandidate(OperatorCandidate::ParallelGemm{
                             variant.compute, ReductionStaging::Streamed}));
}

TEST(PriceParallelGemmVariant, SequencesTheReductionAndMergesItsPeaks) {
  const RetentionFixture f;
  // The product is kept whole on one tile, so a tile holds twice the bytes of its slice of the
  // partial sums: the compute step's memory shows which of the two it is priced as writing.
  ParallelGemmVariant variant = RetentionFixture::variant(1, kGroups[3]);
  variant.compute.requirements.output.format.layout =
      Layout::mpu_left_result_grid(GemmOrientation::Normal, 64, 1, 1, 1, GridOrder::ColumnsFast);
  const OperatorRequirements& requirements = variant.compute.requirements;

  const std::vector<TensorType> planned = required_input_types(f.inputs, requirements);
  const TensorType product(f.output, requirements.output.format);
  const std::optional<TensorType> partial = parallel_partial_tensor(
      std::get<OperatorDispatch::BlockedGemm>(variant.compute.dispatch).plan, planned[0], product);
  ASSERT_TRUE(partial.has_value());
  const auto compute_memory = [&](const TensorType& output) {
    return cost::resources::operator_memory_estimate(variant.compute.dispatch, requirements,
                                                     planned, output);
  };
  const MemoryEstimate compute = compute_memory(*partial);
  ASSERT_NE(compute.peak, compute_memory(product).peak);

  // The reduction raises each of the standard and interleaved peaks only where it holds more,
  // and the total to its own simultaneous total; the allocation stays the compute step's.
  constexpr uint64_t kLarge = uint64_t{1} << 30;
  const MemoryUsage own = compute.peak;
  ASSERT_GT(own.standard, 1u);
  ASSERT_GT(own.interleaved, 1u);
  ASSERT_LT(own.total(), kLarge);
  struct Case {
    const char* reduction;
    MemoryUsage reduction_peak;
    MemoryUsage merged;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {"below the compute step", {1, 1}, own, own.total()},
      {"above in standard memory", {kLarge, 1}, {kLarge, own.interleaved}, kLarge + 1},
      {"above in interleaved memory", {1, kLarge}, {own.standard, kLarge}, kLarge + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reduction);
    ScriptedCostModel costs;
    costs.set(
        RetentionFixture::geometry(1),
        {.cycles = 1000,
         .footprint = {.phases = 1, .maximum_transfer_chunks_per_tile = 1},
         .reduction = {
             .cost = {.cycles = 50,
                      .exchange_cycles = 40,
                      .exchange_footprint = {.phases = 3, .maximum_transfer_chunks_per_tile = 2}},
             .memory = {.peak = c.reduction_peak,
                        .maximum_standard_temporary_allocation = kLarge}}});

    const std::optional<PricedGemmVariant> priced =
        price_parallel_gemm_variant(variant, f.inputs, f.output, costs);
    ASSERT_TRUE(priced.has_value());

    // Compute then reduce: cycles, exchange cycles and phases add up, chunks take the larger.
    EXPECT_EQ(
        priced->metrics.cost,
        (CostEstimate{.cycles = 1050,
                      .exchange_cycles = 40,
                      .exchange_footprint = {.phases = 4, .maximum_transfer_chunks_per_tile = 2}}));
    // Exchange rows of the two steps' footprints added (172 + 348), not of the joined footprint.
    EXPECT_EQ(
        priced->metrics.memory,
        (MemoryPeaks{.standard = c.merged.standard,
                     .interleaved = c.merged.interleaved,
                     .total = c.total,
                     .exchange_rows = 520,
                     .maximum_standard_allocation = compute.maximum_standard_temporary_allocation,
                     .standard_contiguous_overflow = 0}));

    // The compute step is priced as writing the partial sums, the reduction as turning them
    // into the product.
    EXPECT_EQ(costs.handed.cycles_output, partial);
    EXPECT_EQ(costs.handed.footprint_output, partial);
    EXPECT_EQ(costs.handed.reduction_partial, partial);
    EXPECT_EQ(costs.handed.reduction_product, product);

    EXPECT_EQ(priced->compatibility,
              (GemmCompatibility{.orientation = GemmOrientation::Normal,
                                 .reduction_staging = ReductionStaging::Streamed,
                                 .inputs = {{format_compatibility(requirements.inputs[0].format),
                                             LocalOperandStaging::Direct{kStd}},
                                            {format_compatibility(requirements.inputs[1].format),
                                             LocalOperandStaging::Staged{kInt}}},
                                 .output = format_compatibility(requirements.output.format)}));
  }
}

}  // namespace
}  // namespace vyx::codegen::mid::gemm
