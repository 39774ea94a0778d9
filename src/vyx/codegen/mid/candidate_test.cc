/*
 * Tests the candidate type and the parallel grid rule. Access, replacement, printing and hashing
 * are tested largely with small GELU plans, since those operations do not care whether the plan
 * suits the variant that holds it. The support checks need a coherent parallel product, so a
 * fixture builds one that is accepted, and table cases then alter it and state whether it is still
 * supported. The grid rule also has its own table, which calls it directly without any plan.
 */
#include "vyx/codegen/mid/candidate.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen::mid {

namespace {

// A product [8, 64] × [64, 64] on a 2 × 2 × 4 grid over a 4 × 4 result grid: each grid cell
// covers 2 × 2 = 4 result partitions, one per inner partition.
struct ParallelFixture {
  // Left open to change, together with the inputs, so that a case can alter the candidate before
  // asking supported().
  OperatorCandidate::ParallelGemm candidate;
  std::vector<TensorType> inputs;
  TensorShape output{8, 64};

  ParallelFixture() {
    const auto f16 = [](Layout layout) { return TensorFormat{Precision::F16, std::move(layout)}; };
    candidate.compute.dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .options = {},
        .kernel = {.accumulate = AccumulationPrecision::F32},
        .geometry = {.block = {.inner = 16, .output_columns = 32},
                     .orientation = GemmOrientation::Normal,
                     .result = {.rows = 4, .columns = 4},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::Parallel{{2, 2, 4}}},
    }};
    // The left operand's layout repeats the 2, 2, 4 of the distribution grid above. A case that
    // edits the grid through grid() leaves this layout as it was.
    candidate.compute.requirements.inputs = {
        OperandRequirement(
            f16(Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 16, 16, 2, 2, 4)), 64),
        OperandRequirement(f16(Layout::block_major_matrix(16, 1)), 64)};
    candidate.compute.requirements.output =
        OperandRequirement(f16(Layout::mpu_left_result_grid(GemmOrientation::Normal, 32, 4, 2, 2,
                                                            GridOrder::ColumnsFast)),
                           64);
    // Supplied in another format: only the shapes are read.
    inputs = {TensorType({8, 64}, Precision::F32, Layout::row_sharded(1)),
              TensorType({64, 64}, Precision::F32, Layout::row_sharded(1))};
  }

  // Returns a reference into the candidate, so edits through it are seen by supported(). It throws
  // once a case has replaced the dispatch with something other than a blocked GEMM.
  GemmGeometry& geometry() {
    return std::get<OperatorDispatch::BlockedGemm>(candidate.compute.dispatch).plan.geometry;
  }
  // Needs the distribution to be Parallel still; after a switch to OutputStationary the std::get
  // throws.
  GemmGrid& grid() { return std::get<GemmDistribution::Parallel>(geometry().distribution).grid; }

  [[nodiscard]] bool supported() const {
    // The candidate is wrapped anew on each call, so the answer reflects the edits made so far.
    return OperatorCandidate(candidate).supports(inputs, output);
  }
};

// A plan with one input whose required format equals the output's. The tile count is the sole
// difference between two such plans, which makes it a handy mark for telling which plan a
// candidate holds.
OperatorPlan gelu_plan(uint16_t tiles) {
  const TensorFormat format{Precision::F16, Layout::row_sharded(tiles)};
  OperatorPlan plan;
  plan.dispatch = OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal};
  plan.requirements.inputs = {OperandRequirement(format, 64)};
  plan.requirements.output = OperandRequirement(format, 64);
  return plan;
}

TEST(OperatorCandidate, ComputeIsThePlanOfEitherVariant) {
  OperatorCandidate direct = OperatorCandidate::Direct{gelu_plan(2)};
  OperatorCandidate parallel =
      OperatorCandidate::ParallelGemm{gelu_plan(4), ReductionStaging::Streamed};
  EXPECT_EQ(direct.compute(), gelu_plan(2));
  EXPECT_EQ(parallel.compute(), gelu_plan(4));

  // Writing 8, a count neither candidate started with, shows that the reference reaches the stored
  // plan. The comparisons below also show that the variant and the Streamed staging survive the
  // write.
  parallel.compute_mut() = gelu_plan(8);
  direct.compute_mut() = gelu_plan(8);
  EXPECT_EQ(parallel, (OperatorCandidate::ParallelGemm{gelu_plan(8), ReductionStaging::Streamed}));
  EXPECT_EQ(direct, OperatorCandidate(OperatorCandidate::Direct{gelu_plan(8)}));
}

TEST(OperatorCandidate, WithComputeKeepsTheVariantAndTheStaging) {
  const OperatorCandidate parallel =
      OperatorCandidate::ParallelGemm{gelu_plan(4), ReductionStaging::Streamed};
  // Streamed is used because Complete is the default: a staging lost in the replacement would
  // otherwise go unnoticed.
  const OperatorCandidate replaced = parallel.with_compute(gelu_plan(2));
  ASSERT_TRUE(replaced.is<OperatorCandidate::ParallelGemm>());
  EXPECT_EQ(replaced.get_if<OperatorCandidate::ParallelGemm>()->reduction,
            ReductionStaging::Streamed);
  EXPECT_EQ(replaced.compute(), gelu_plan(2));
  EXPECT_EQ(parallel.compute(), gelu_plan(4)) << "the receiver is unchanged";

  const OperatorCandidate direct = OperatorCandidate(OperatorCandidate::Direct{gelu_plan(4)});
  EXPECT_EQ(direct.with_compute(gelu_plan(2)),
            OperatorCandidate(OperatorCandidate::Direct{gelu_plan(2)}));
}

TEST(OperatorCandidate, DebugFormShowsTheVariantWithItsFields) {
  // The expected text embeds the plan's own debug form, so this test fixes the wrapping around the
  // plan and not how a plan prints.
  const std::string plan = debug_text(gelu_plan(2));
  EXPECT_EQ(fmt::format("{}", OperatorCandidate(OperatorCandidate::Direct{gelu_plan(2)})),
            "Direct(" + plan + ")");
  EXPECT_EQ(fmt::format("{}", OperatorCandidate(OperatorCandidate::ParallelGemm{
                                  gelu_plan(2), ReductionStaging::Streamed})),
            "ParallelGemm { compute: " + plan + ", reduction: Streamed }");
}

TEST(OperatorCandidate, HashesAgreeWithEqualityDownToEveryRecord) {
  // Candidates that differ in one field each, from the kind down to one operand's staging: equal
  // copies must find each other, and distinct ones should spread (a collision among these few is
  // vanishingly unlikely, so one means a field is left out of the hash).
  const ParallelFixture fixture;
  std::vector<OperatorCandidate> distinct = {
      OperatorCandidate::Direct{gelu_plan(2)},
      OperatorCandidate::Direct{gelu_plan(4)},
      OperatorCandidate::ParallelGemm{gelu_plan(2), ReductionStaging::Complete},
      OperatorCandidate::ParallelGemm{gelu_plan(2), ReductionStaging::Streamed},
      fixture.candidate,
  };
  // Applies one edit to a fresh copy of the fixture's candidate, so each result differs from the
  // unedited one, already in the list, in that edit alone.
  const auto changed = [&fixture](auto change) {
    OperatorCandidate::ParallelGemm candidate = fixture.candidate;
    change(candidate.compute);
    return OperatorCandidate(std::move(candidate));
  };
  distinct.push_back(changed([](OperatorPlan& plan) {
    plan.requirements.inputs[1].local_staging = LocalOperandStaging::Staged{MemoryClass::Standard};
  }));
  distinct.push_back(changed([](OperatorPlan& plan) {
    plan.requirements.inputs[0].materialization = OperandMaterialization::DispatchSlices;
  }));
  distinct.push_back(changed([](OperatorPlan& plan) {
    plan.requirements.memory_space = MemorySpaceRequirements{}.with_distinct_elements(
        MemoryOperand::Output{}, MemoryOperand::Input{0});
  }));
  // Two inner partitions are too few for the 4 result partitions per cell, so this candidate would
  // not be supported. That does not matter here, because hashing and equality never check support.
  distinct.push_back(changed([](OperatorPlan& plan) {
    std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan.geometry.distribution =
        GemmDistribution::Parallel{{2, 2, 2}};
  }));
  distinct.push_back(changed([](OperatorPlan& plan) {
    plan.requirements.output.format.layout.tiling.axes[0].padding_groups = 2;
  }));

  absl::flat_hash_set<OperatorCandidate> set(distinct.begin(), distinct.end());
  absl::flat_hash_set<std::size_t> hashes;
  for (const OperatorCandidate& candidate : distinct) {
    // The lookup uses a new copy, so it succeeds only if equal values hash alike wherever they are
    // stored.
    EXPECT_TRUE(set.contains(OperatorCandidate(candidate))) << debug_text(candidate);
    hashes.insert(absl::Hash<OperatorCandidate>{}(candidate));
  }
  // The set size tests equality: two candidates that compared equal would merge. Unequal
  // candidates with the same hash would still both be stored, so the hashes are counted
  // separately.
  EXPECT_EQ(set.size(), distinct.size());
  EXPECT_EQ(hashes.size(), distinct.size());
}

TEST(OperatorCandidate, ADirectPlanAnswersForItself) {
  const OperatorCandidate direct = OperatorCandidate::Direct{gelu_plan(2)};
  // The input is F32 on one tile while the plan requires F16 on two, yet it is accepted: the
  // supplied format need not match the required one.
  const TensorType input({8, 16}, Precision::F32, Layout::row_sharded(1));
  EXPECT_TRUE(direct.supports(std::vector{input}, TensorShape{8, 16}));
  // The same input passed twice changes nothing but the count, so the rejection comes from having
  // two inputs for a single requirement.
  EXPECT_FALSE(direct.supports(std::vector{input, input}, TensorShape{8, 16}));
}

TEST(ParallelGridFitsResult, NeedsANonemptyDividingGridWithEnoughInnerPartitions) {
  struct Case {
    std::string name;
    GemmGrid grid;
    GemmResultGrid result;
    bool fits;
  };
  // Rejected rows are chosen to break one condition each. With no result rows, for example, 0 % 2
  // is 0 and the partitions per cell come to 0, so the remaining checks would pass without the
  // explicit zero test. Inner 1 is paired with a 2 × 2 result, where one partition per cell would
  // fit if the minimum of two were not required.
  const std::vector<Case> cases = {
      {"2 × 2 cells of 4 inner over 4 × 4", {2, 2, 4}, {4, 4}, true},
      {"inner 3 for 4 partitions per cell", {2, 2, 3}, {4, 4}, false},
      {"one partition per cell", {4, 4, 2}, {4, 4}, true},
      {"no grid rows", {0, 2, 4}, {4, 4}, false},
      {"no grid columns", {2, 0, 4}, {4, 4}, false},
      {"inner 1", {2, 2, 1}, {2, 2}, false},
      {"no result rows", {2, 2, 4}, {0, 4}, false},
      {"no result columns", {2, 2, 4}, {4, 0}, false},
      {"rows not divided", {3, 2, 4}, {4, 4}, false},
      {"columns not divided", {2, 3, 4}, {4, 4}, false},
      // 65535 × 2 partitions per cell wraps to 65534 in 16 bits.
      {"partitions per cell beyond 16 bits", {1, 1, 65535}, {65535, 2}, false},
  };
  // In the last row the true count is 131070, above the 65535 inner partitions; the wrapped 65534
  // would have been accepted.
  for (const Case& c : cases)
    EXPECT_EQ(parallel_grid_fits_result(c.grid, c.result), c.fits) << c.name;
}

TEST(OperatorCandidate, AParallelProductNeedsItsGridAndPartialSumTensor) {
  struct Case {
    std::string name;
    std::function<void(ParallelFixture&)> change;
    bool supported;
  };
  // The unedited fixture comes first as the baseline: because it is supported, a rejection further
  // down can be put down to that row's edit.
  const std::vector<Case> cases = {
      {"as built", [](ParallelFixture&) {}, true},
      {"streamed reduction",
       [](ParallelFixture& f) { f.candidate.reduction = ReductionStaging::Streamed; }, true},
      {"output stationary",
       [](ParallelFixture& f) { f.geometry().distribution = GemmDistribution::OutputStationary{}; },
       false},
      {"not a matrix product",
       [](ParallelFixture& f) { f.candidate.compute.dispatch = OperatorDispatch::Gelu{}; }, false},
      {"no grid rows", [](ParallelFixture& f) { f.grid().rows = 0; }, false},
      {"no grid columns", [](ParallelFixture& f) { f.grid().columns = 0; }, false},
      {"inner 1", [](ParallelFixture& f) { f.grid().inner = 1; }, false},
      {"inner 3", [](ParallelFixture& f) { f.grid().inner = 3; }, false},
      {"result rows not divided", [](ParallelFixture& f) { f.geometry().result.rows = 3; }, false},
      {"result columns not divided", [](ParallelFixture& f) { f.geometry().result.columns = 5; },
       false},
      {"partial sums do not resolve",
       [](ParallelFixture& f) {
         // The output format also becomes the product's format, from which the partial sums are
         // derived. The grid is untouched, so the grid rule still passes and the rejection comes
         // after it.
         f.candidate.compute.requirements.output.format.layout.tiling.axes[0]
             .shard_padding_multiple = 0;
       },
       false},
      {"no physical left input",
       [](ParallelFixture& f) {
         // Both edits are needed: removing the last input leaves one paired operand, and the
         // swapped orientation puts the physical left operand outside that list.
         f.geometry().orientation = GemmOrientation::Swapped;
         f.inputs.pop_back();
       },
       false},
  };
  for (const Case& c : cases) {
    // Built inside the loop because the edits change the fixture in place and would otherwise
    // carry over into later cases.
    ParallelFixture fixture;
    c.change(fixture);
    EXPECT_EQ(fixture.supported(), c.supported) << c.name;
  }
}

}  // namespace
}  // namespace vyx::codegen::mid
