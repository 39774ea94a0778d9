/*
 * Exercises the planner step that extends a beam branch by one operation. The smallest tests call
 * the reachability filter and the streaming variants on hand-made GELU candidates, or fill an
 * OperationExpansion by hand and ask operation_failure which error it yields. The larger ones
 * build a graph in a PlanningFixture, open an accumulator with begin_operation, pass it to
 * expand_branch and turn the kept entries into branches with build_expansion. The accumulator
 * holds kept plans, rejected peaks, cached plan sets and counters, so its history matters when
 * several branches share it. A region is made only after its graph operations and constraints are
 * in place.
 */
#include "vyx/codegen/mid/expansion.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/mid/beam_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

using test_support::f16;
using test_support::field_names;
using test_support::PlanningFixture;

Layout with_order(Layout layout, StorageOrder order) {
  layout.order = std::move(order);
  return layout;
}

// The reachability table relies on how these orders differ for a linear source: the transposed
// blocks cannot be filled from it, while the native transposed-right order can, row by row.
const StorageOrder kTransposedBlocks =
    StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16));
const StorageOrder kMatrixBlocks = StorageOrder::Blocked(BlockedOrder::matrix(16, 16));
const StorageOrder kTransposedRight = StorageOrder::Native(NativeKernelOrder::TransposedRight);

// A GELU candidate whose one input and output require `order` with `materialization`.
OperatorCandidate gelu_candidate(
    StorageOrder order, OperandMaterialization materialization = OperandMaterialization::Complete) {
  // One format serves both the input and the output, so a case that varies `order` moves both
  // sides of the plan together.
  const TensorFormat format = f16(with_order(Layout::row_sharded(4), std::move(order)));
  OperatorPlan plan;
  plan.dispatch = OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal};
  plan.requirements.inputs.push_back(
      OperandRequirement(format, 8).with_materialization(materialization));
  plan.requirements.output = OperandRequirement(format, 8);
  return OperatorCandidate::Direct{std::move(plan)};
}

// Gives one entry per input requirement, in requirement order, so two candidates can be compared
// on how they stream and nothing else.
std::vector<OperandMaterialization> materializations(const OperatorCandidate& candidate) {
  std::vector<OperandMaterialization> out;
  for (const OperandRequirement& input : candidate.compute().requirements.inputs)
    out.push_back(input.materialization);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reachability filter

TEST(CandidateInputsReachable, PassesOnlyOrdersTheBranchCanDeliver) {
  // `present` is the order the branch value already has and `required` the one the candidate asks
  // for; `automatic` says whether the value is still free to take another order.
  struct Case {
    std::string name;
    StorageOrder present;
    bool automatic;
    StorageOrder required;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"automatic input adopts any order", kMatrixBlocks, true, kTransposedBlocks, true},
      {"order already present", kTransposedBlocks, false, kTransposedBlocks, true},
      {"required order filled by conversion", kTransposedBlocks, false, StorageOrder::Linear, true},
      {"linear input fills row by row", StorageOrder::Linear, false, kTransposedRight, true},
      {"linear input cannot fill transposed blocks", StorageOrder::Linear, false, kTransposedBlocks,
       false},
      {"blocked input cannot fill a direct native order", kMatrixBlocks, false, kTransposedRight,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh branch for each row, since an id put into automatic_inputs by one row would
    // otherwise make later rows reachable as well.
    BeamBranch branch;
    const MidValueId id = branch.state.value(
        ValueId::from_index(0),
        TensorType({64, 64}, Precision::F16, with_order(Layout::row_sharded(4), c.present)));
    // Membership in this set is all that marks a value as automatic; its tensor type keeps the
    // present order. The first row passes through it although its two blocked orders differ.
    if (c.automatic)
      branch.state.automatic_inputs.insert(id);
    const std::vector<MidValueId> inputs = {id};
    EXPECT_EQ(candidate_inputs_reachable(gelu_candidate(c.required), branch, inputs), c.reachable);
  }
}

TEST(CandidateInputsReachable, PairsInputsWithRequirementsUpToTheShorterList) {
  BeamBranch branch;
  const MidValueId id = branch.state.value(
      ValueId::from_index(0), TensorType({64, 64}, Precision::F16, Layout::row_sharded(4)));
  // The second input would fail, but the candidate has one requirement only.
  const std::vector<MidValueId> inputs = {id, id};
  EXPECT_TRUE(candidate_inputs_reachable(gelu_candidate(StorageOrder::Linear), branch, inputs));
  // With no inputs there is no pair to compare, so the candidate passes whatever order it
  // requires.
  EXPECT_TRUE(candidate_inputs_reachable(gelu_candidate(kTransposedBlocks), branch, {}));
}

// ---------------------------------------------------------------------------------------------
// Streaming variants

TEST(StreamingVariants, FollowThePolicy) {
  using enum OperandMaterialization;
  // Two starting points: a candidate generated with a sliced input and one generated whole. The
  // policy acts on the first, while the second has nothing to stream.
  const OperatorCandidate sliced = gelu_candidate(StorageOrder::Linear, DispatchSlices);
  const OperatorCandidate whole = gelu_candidate(StorageOrder::Linear, Complete);
  struct Case {
    ConversionStreamingPolicy policy;
    OperatorCandidate candidate;
    std::vector<std::vector<OperandMaterialization>> variants;
  };
  // Never turns a sliced input into a complete one. WhenRequired offers the complete form first
  // and then the sliced one, but gives a single variant for a candidate that was whole already.
  // Always keeps only the sliced form.
  const std::vector<Case> cases = {
      {ConversionStreamingPolicy::Never, sliced, {{Complete}}},
      {ConversionStreamingPolicy::WhenRequired, sliced, {{Complete}, {DispatchSlices}}},
      {ConversionStreamingPolicy::WhenRequired, whole, {{Complete}}},
      {ConversionStreamingPolicy::Always, sliced, {{DispatchSlices}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // Collected in the order returned and compared as a whole, so both the number of variants and
    // their order are part of the expectation.
    std::vector<std::vector<OperandMaterialization>> got;
    for (const OperatorCandidate& variant : streaming_variants(c.candidate, c.policy)) {
      got.push_back(materializations(variant));
      // Only the materializations change.
      EXPECT_EQ(variant.compute().dispatch, c.candidate.compute().dispatch);
    }
    EXPECT_EQ(got, c.variants);
  }
}

TEST(StreamingVariants, OutputStationaryGemmAlwaysReceivesWholeInputs) {
  using enum OperandMaterialization;
  // Starts from the GELU candidate for its one sliced input requirement; only the dispatch is
  // replaced below, which leaves the requirement list as it was.
  OperatorCandidate gemm = gelu_candidate(StorageOrder::Linear, DispatchSlices);
  BlockedGemmPlan plan;
  plan.geometry.distribution = GemmDistribution::OutputStationary{};
  gemm.compute_mut().dispatch = OperatorDispatch::BlockedGemm{plan};
  // Under WhenRequired its two variants become equal; both are priced.
  const std::vector<OperatorCandidate> when_required =
      streaming_variants(gemm, ConversionStreamingPolicy::WhenRequired);
  // Must stop the test on a wrong size, because the next line indexes both elements.
  ASSERT_EQ(when_required.size(), 2u);
  EXPECT_EQ(when_required[0], when_required[1]);
  for (const ConversionStreamingPolicy policy :
       {ConversionStreamingPolicy::Never, ConversionStreamingPolicy::WhenRequired,
        ConversionStreamingPolicy::Always}) {
    for (const OperatorCandidate& variant : streaming_variants(gemm, policy))
      EXPECT_EQ(materializations(variant), std::vector{Complete});
  }
  // A parallel GEMM streams as generated.
  plan.geometry.distribution = GemmDistribution::Parallel{GemmGrid{1, 1, 2}};
  // The dispatch is assigned again after the distribution changed, so that the candidate carries
  // the parallel plan. Its input is still marked DispatchSlices, as the variants were made without
  // altering `gemm`.
  gemm.compute_mut().dispatch = OperatorDispatch::BlockedGemm{plan};
  // front() refers into a temporary vector, which lives until the end of the full expression;
  // materializations returns a vector of its own, so nothing refers to the temporary afterwards.
  EXPECT_EQ(materializations(streaming_variants(gemm, ConversionStreamingPolicy::Always).front()),
            std::vector{DispatchSlices});
}

// ---------------------------------------------------------------------------------------------
// Failure of an operation

MemoryPeaks peak(uint64_t total, uint64_t interleaved, uint64_t standard, uint64_t rows = 0) {
  // Fields not set here keep their defaults, among them maximum_standard_allocation, which a later
  // test sets by hand. Mind the argument order: interleaved comes before standard.
  MemoryPeaks p;
  p.total = total;
  p.interleaved = interleaved;
  p.standard = standard;
  p.exchange_rows = rows;
  return p;
}

TEST(OperationFailure, ReportsTheLeastRejectedPeakOnlyWhenAPlanWasPriced) {
  PipelineConfig config(16);
  config.standard_memory_reservation_bytes = 1234;
  Operation operation;
  operation.id = OperationId::from_index(7);

  // The total decides first: (11, 0, 0) loses despite its zeros. Among the peaks with total 10,
  // (10, 4, 8) is lowest in both remaining figures, and it occurs twice, with 1 and then 2
  // exchange rows.
  OperationExpansion expansion;
  expansion.rejected_memory = {peak(10, 5, 9), peak(10, 4, 9), peak(10, 4, 8, 1), peak(10, 4, 8, 2),
                               peak(11, 0, 0)};
  // saw_legal_plan is still unset here, so the five rejected peaks have no say and the result is
  // NoCandidate.
  const LoweringError nothing_priced = operation_failure(expansion, operation, config);
  EXPECT_EQ(nothing_priced, LoweringError::NoCandidate{operation.id});

  // Only the flag changes between the two calls, so the different error comes from it alone.
  expansion.saw_legal_plan = true;
  const LoweringError error = operation_failure(expansion, operation, config);
  // The pointer looks into `error`, which therefore has to be a named local that outlives the
  // comparison below.
  const auto* memory = error.get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << debug_text(error);
  // (10, 4, 8) twice: the earlier one, told apart by its exchange rows in the overflow.
  const MemoryPeaks least = expansion.rejected_memory[2];
  EXPECT_EQ(*memory,
            (LoweringError::InsufficientMemory{
                .operation = operation.id,
                .standard = 8,
                .standard_reservation = 1234,
                .interleaved = 4,
                .total = 10,
                .standard_contiguous_overflow = least.standard_contiguous_overflow_with_reservation(
                    config.target.memory_constraints(), 1234)}));

  // The flag stays set while the list becomes empty: a plan was priced, but no peak is left to
  // report.
  expansion.rejected_memory.clear();
  EXPECT_EQ(operation_failure(expansion, operation, config),
            LoweringError::NoCandidate{operation.id});
}

// Memory before kernels: an operation whose candidates were dropped some for memory, the rest for
// kernels the device lacks, is refused for its memory, with the least priced peak when a clone
// was priced over the budget, else with the least own estimate of a candidate generation dropped
// for memory (a lower bound of a branch's peak, so never preferred to a priced one). With no
// peak of sizes rejected, the kernel refusal stands where nothing was priced, and NoCandidate
// where something was.
TEST(OperationFailure, NamesMemoryBeforeAMissingKernel) {
  PipelineConfig config(4);
  config.standard_memory_reservation_bytes = 1234;
  Operation operation;
  operation.id = OperationId::from_index(3);
  const kernel::KernelAbiError cast = kernel::KernelAbiError::Unavailable{
      kernel::TileKernelSpec::Cast{.from = Precision::F16, .to = Precision::F32}};
  constexpr uint64_t unsized = std::numeric_limits<uint64_t>::max();
  const MemoryPeaks unsized_peak = peak(unsized, 0, unsized);
  // The sizes are chosen against each other: own is 524288 bytes, branch 1048576 and larger_own
  // 2097152. As own is smaller than branch, the row holding both shows that a priced peak wins by
  // its kind and not by its size.
  const MemoryPeaks branch = peak(1u << 20, 4096, 1u << 20);
  const MemoryPeaks own = peak(1u << 19, 0, 1u << 19);
  const MemoryPeaks larger_own = peak(1u << 21, 0, 1u << 21);
  // Builds the expected refusal from the peak that should be chosen. The overflow comes from the
  // peak's own method, so the table tests which peak is selected, not the overflow arithmetic.
  const auto refused_for = [&](const MemoryPeaks& least) {
    return LoweringError(LoweringError::InsufficientMemory{
        .operation = operation.id,
        .standard = least.standard,
        .standard_reservation = 1234,
        .interleaved = least.interleaved,
        .total = least.total,
        .standard_contiguous_overflow = least.standard_contiguous_overflow_with_reservation(
            config.target.memory_constraints(), 1234)});
  };
  const LoweringError kernel = LoweringError::MissingKernel{operation.id, cast};
  const LoweringError none = LoweringError::NoCandidate{operation.id};
  // `priced` feeds saw_legal_plan, `rejected` the peaks of clones priced over the budget, and
  // `dropped` the estimates of candidates given up during generation. In the first row larger_own
  // stands before own, so taking the first entry instead of the least would fail.
  const struct {
    const char* name;
    bool priced;
    std::vector<MemoryPeaks> rejected;
    std::vector<MemoryPeaks> dropped;
    LoweringError expected;
  } cases[] = {
      {"dropped for memory and for a kernel", false, {}, {larger_own, own}, refused_for(own)},
      {"priced over the budget, others dropped for a kernel",
       true,
       {branch},
       {},
       refused_for(branch)},
      {"priced over the budget and dropped for memory", true, {branch}, {own}, refused_for(branch)},
      {"priced with no size, dropped for memory", true, {unsized_peak}, {own}, refused_for(own)},
      {"dropped for a kernel only", false, {}, {}, kernel},
      {"dropped for a kernel, the only estimate unsized", false, {}, {unsized_peak}, kernel},
      {"priced within memory but not applied, others for a kernel", true, {}, {}, none},
  };
  for (const auto& c : cases) {
    OperationExpansion expansion;
    expansion.saw_legal_plan = c.priced;
    // Set for every row, including those that expect a memory refusal or NoCandidate, so the table
    // shows when the missing kernel must yield to another cause.
    expansion.missing_kernel = cast;
    expansion.rejected_memory = c.rejected;
    expansion.dropped_for_memory = c.dropped;
    EXPECT_EQ(operation_failure(expansion, operation, config).message(), c.expected.message())
        << c.name;
  }
}

// A tensor whose layout does not resolve counts 2^64 - 1 bytes in every figure it enters. Such a
// peak is no figure to report: the refusal names the least peak of sizes, or, with none, that the
// operation has no legal candidate; its overflow was once that count less the free room.
TEST(OperationFailure, NeverReportsAPeakWithoutASize) {
  PipelineConfig config(2);
  const target::HardwareMemoryConstraints memory = config.target.memory_constraints();
  Operation operation;
  operation.id = OperationId::from_index(0);
  constexpr uint64_t unsized = std::numeric_limits<uint64_t>::max();
  // Three peaks, each unsized in a different place. This one has it in standard and total, and
  // observe below also enters an allocation of that size, checked against the hardware limits.
  MemoryPeaks standard_unsized = peak(unsized, 32768, unsized);
  standard_unsized.observe(MemoryUsage{.standard = unsized, .interleaved = 32768}, unsized, memory);
  MemoryPeaks interleaved_unsized = peak(unsized, unsized, 1024);
  // The hard one to recognise: its total, interleaved and standard figures are ordinary and only
  // the largest single allocation is unsized. With a total of 2048 it would beat the sized peak of
  // 1048576 added later if only the totals were examined.
  MemoryPeaks allocation_unsized = peak(2048, 0, 2048);
  allocation_unsized.maximum_standard_allocation = unsized;

  OperationExpansion expansion;
  expansion.saw_legal_plan = true;
  expansion.rejected_memory = {standard_unsized, interleaved_unsized, allocation_unsized};
  EXPECT_EQ(operation_failure(expansion, operation, config),
            LoweringError::NoCandidate{operation.id});

  const MemoryPeaks sized = peak(1u << 20, 4096, 1u << 20);
  // Appended last, after three peaks that must be passed over, so the choice cannot depend on
  // position.
  expansion.rejected_memory.push_back(sized);
  const LoweringError error = operation_failure(expansion, operation, config);
  const auto* refused = error.get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(refused, nullptr) << debug_text(error);
  EXPECT_EQ(*refused, (LoweringError::InsufficientMemory{
                          .operation = operation.id,
                          .standard = sized.standard,
                          .standard_reservation = config.standard_memory_reservation_bytes,
                          .interleaved = sized.interleaved,
                          .total = sized.total,
                          .standard_contiguous_overflow = 0}));
  // 2^64 - 1 is 18446744073709551615. Searching for its first 14 digits also catches results up to
  // 551615 below it, such as the count less a small amount of free room.
  EXPECT_EQ(error.message().find("18446744073709"), std::string::npos) << error.message();
}

// ---------------------------------------------------------------------------------------------
// Expanding branches

struct Expansion {
  // Stored without being asserted, because some tests expect an error here; each caller checks it
  // before reading the rest.
  LoweringResult<void> result;
  OperationExpansion expansion;
  // Every kept expansion built again, in order.
  std::vector<BeamBranch> built;
};

// Expands the fixture's entry branch, holding the operations `planned`, by the operation at
// `index` of `source`.
Expansion expand(const PlanningFixture& fixture, std::span<const Operation> source,
                 std::size_t index, const std::map<ValueId, TensorShape>& shapes,
                 std::vector<ValueId> outputs = {}, const std::vector<MidOperation>& planned = {}) {
  // costs, constraints and region are locals of this function. Rebuilding the kept expansions
  // needs the region, so it happens here before returning and not in the tests.
  const cost::MemoizedCostModel costs(fixture.chip, fixture.config.tile_count);
  const RegionPlanningConstraints constraints;
  const PlanningRegion region = planning_region(source, outputs, fixture.values, shapes,
                                                fixture.graph, fixture.config, costs, constraints);
  BeamBranch branch{
      fixture.values, fixture.state, CowVector<MidOperation>(planned), {}, nullptr, nullptr};
  // begin_operation has to come first: it creates the accumulator that expand_branch then fills
  // for the operation at `index`.
  Expansion out{{}, begin_operation(region, index), {}};
  out.result = expand_branch(region, out.expansion, branch);
  for (const PricedExpansion& priced : out.expansion.expanded)
    out.built.push_back(build_expansion(region, out.expansion, priced));
  return out;
}

// Reads the layout through the last operation's first result, which is the value the expansion
// added. Each branch must hold at least one operation with a result, as back() and front() are
// undefined on an empty sequence.
std::vector<Layout> result_layouts(const std::vector<BeamBranch>& built) {
  std::vector<Layout> layouts;
  for (const BeamBranch& branch : built)
    layouts.push_back(
        branch.state.get(branch.operations.back().results.front()).tensor_type.format.layout);
  return layouts;
}

TEST(ExpandBranch, HeadSplitOffersQueryKeyAndBlockMajorLayouts) {
  PlanningFixture fixture(64);
  // Splitting 128 columns over 4 heads gives 4 streams of 100 rows by 32 columns, and 64 tiles
  // over 4 streams leave 16 tiles each.
  const ValueId x = fixture.input({1, 100, 128}, f16(Layout::row_sharded(64)));
  const ValueId heads = fixture.graph.split_heads(x, 4).value();
  const auto [result, expansion, built] =
      expand(fixture, fixture.graph.operations(), 0, fixture.graph.value_shapes(), {heads});
  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  EXPECT_TRUE(expansion.saw_legal_plan);
  // 16 tiles per stream: 16 query partitions, ceil(100 / 64) = 2 key partitions.
  EXPECT_EQ(result_layouts(built),
            (std::vector{Layout::attention_query(4, 16), Layout::attention_key(4, 2),
                         Layout::attention_block_major_key_value(4, 2)}));
  // A peak equal to the default would mean that the branch was built without its memory figures.
  for (const BeamBranch& branch : built)
    EXPECT_NE(branch.peak_memory, MemoryPeaks{});
  EXPECT_TRUE(expansion.rejected_memory.empty());
}

TEST(ExpandBranch, HeadSplitOverBudgetIsRejectedWithoutEvent) {
  PlanningFixture fixture(64);
  // With no budget at all, each of the three head-split layouts is priced and then refused.
  fixture.config.tile_memory_budget_bytes = 0;
  const ValueId x = fixture.input({1, 100, 128}, f16(Layout::row_sharded(64)));
  const ValueId heads = fixture.graph.split_heads(x, 4).value();
  diag::CapturingSink sink;
  // Declared after the sink it installs, so it is destroyed first. It stays in place during expand
  // and takes in whatever that call reports.
  const diag::ScopedSink installed(sink);
  const auto [result, expansion, built] =
      expand(fixture, fixture.graph.operations(), 0, fixture.graph.value_shapes(), {heads});
  ASSERT_TRUE(result.has_value());
  // Stays true although nothing is kept. This flag is what later lets operation_failure report
  // insufficient memory instead of NoCandidate.
  EXPECT_TRUE(expansion.saw_legal_plan);
  EXPECT_TRUE(expansion.expanded.empty());
  // One peak for each of the query, key and block-major layouts that the previous test keeps under
  // its larger budget.
  EXPECT_EQ(expansion.rejected_memory.size(), 3u);
  for (const diag::Event& event : sink.events())
    EXPECT_NE(event.message, "rejected planning branch for memory");
}

TEST(ExpandBranch, AnEarlierConstrainedGemmLetsOnlyOperatorPlansPastTheBudget) {
  struct Case {
    std::string name;
    bool head_split;
    bool constrained;
  };
  const std::vector<Case> cases = {
      {"GELU plans", false, false},
      {"GELU plans after a pinned GEMM", false, true},
      {"head split", true, false},
      {"head split after a pinned GEMM", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanningFixture fixture(64);
    // Each plan fits on its own, but not with the 16 KiB per tile of a value kept live.
    fixture.config.tile_memory_budget_bytes =
        fixture.config.standard_memory_reservation_bytes + 8 * 1024;
    fixture.config.resolved_active_tile_counts = {64};
    const ValueId x = fixture.input({1, 100, 128}, f16(Layout::row_sharded(64)));
    // 2048 * 256 values of 2 bytes are 1048576 bytes, or 16384 on each of 64 tiles, against 8192
    // bytes of room above the reservation. Listing it among the outputs below keeps it live while
    // the operation runs.
    const ValueId resident = fixture.input({1, 2048, 256}, f16(Layout::row_sharded(64)));
    const ValueId y =
        c.head_split ? fixture.graph.split_heads(x, 4).value() : fixture.graph.gelu(x).value();
    // A GEMM of an earlier graph operation (id 9), pinned when the case asks for it.
    MidOperation earlier_gemm;
    earlier_gemm.source = OperationId::from_index(9);
    earlier_gemm.kind = MidOperationKind::Operator{};
    if (c.constrained) {
      GemmPlanConstraint pinned;
      // Matches the source id of earlier_gemm, which ties the constraint to an operation the
      // branch already holds. It has to be in the config before expand builds its region.
      pinned.source_operation = 9;
      fixture.config.search_domain.gemm_plan_constraints.push_back(pinned);
    }

    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    const auto [result, expansion, built] =
        expand(fixture, fixture.graph.operations(), 0, fixture.graph.value_shapes(), {y, resident},
               {earlier_gemm});
    ASSERT_TRUE(result.has_value()) << debug_text(result.error());
    ASSERT_TRUE(expansion.saw_legal_plan);
    // Both conditions are needed: of the four rows only the GELU plans after a pinned GEMM are
    // kept. A head split gets no exemption, even with the same constraint.
    const bool kept = c.constrained && !c.head_split;
    // The outcome is all or nothing within a row: either every priced plan is kept and no peak is
    // rejected, or the reverse.
    EXPECT_EQ(expansion.expanded.empty(), !kept);
    EXPECT_EQ(expansion.rejected_memory.empty(), kept);

    std::vector<std::string> messages;
    for (const diag::Event& event : sink.events()) {
      // Costing sends its own events to the same sink; they are left out so that the count below
      // covers only memory decisions.
      if (event.message == "costed operator plan")
        continue;
      messages.push_back(event.message);
      EXPECT_EQ(event.fields.at(0).value, "0");
      if (event.message == "retained constrained GEMM past conservative memory estimate") {
        EXPECT_EQ(event.level, diag::Level::Debug);
        EXPECT_EQ(field_names(event),
                  (std::vector<std::string>{"operation", "standard", "interleaved", "total"}));
      }
    }
    // One event per priced plan; head splits are rejected silently.
    const std::size_t priced = expansion.expanded.size() + expansion.rejected_memory.size();
    // One of the two lists is empty in each row, so their sum is the number of plans priced,
    // whichever way the decision went.
    const std::string expected = kept
                                     ? "retained constrained GEMM past conservative memory estimate"
                                     : "rejected planning branch for memory";
    EXPECT_EQ(messages, std::vector<std::string>(c.head_split ? 0 : priced, expected));
  }
}

TEST(ExpandBranch, HeadSplitsWithoutUsableStreamsYieldNothing) {
  struct Case {
    std::string name;
    uint32_t inputs;
    std::vector<uint32_t> output;
  };
  // Shapes read as streams, rows, columns. 65536 is one more than a uint16_t can hold, and 128
  // streams on 64 tiles would leave less than one tile per stream.
  const std::vector<Case> cases = {
      {"two inputs", 2, {4, 100, 32}},
      {"rank 1", 1, {400}},
      {"no streams", 1, {0, 100, 32}},
      {"streams past u16", 1, {65536, 1, 1}},
      {"more streams than tiles", 1, {128, 100, 1}},
      {"no rows", 1, {4, 0, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanningFixture fixture(64);
    // Built by hand with its result shape entered in the map directly, since splitting this input
    // into 4 heads through the graph would give {4, 100, 32} and none of the odd shapes.
    Operation split;
    split.id = OperationId::from_index(0);
    for (uint32_t i = 0; i < c.inputs; ++i)
      split.inputs.push_back(fixture.input({1, 100, 128}, f16(Layout::row_sharded(64))));
    split.results = {ValueId::from_index(100)};
    split.kind = OperationKind::SplitHeads{SplitHeadsOptions{4}};
    std::map<ValueId, TensorShape> shapes = fixture.graph.value_shapes();
    shapes[split.results[0]] = TensorShape(c.output);
    const std::vector<Operation> source = {split};
    const auto [result, expansion, built] = expand(fixture, source, 0, shapes);
    // Having no plan is not an error of expand_branch: it succeeds and leaves the accumulator
    // empty, and naming the failure is left to operation_failure.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(expansion.saw_legal_plan);
    EXPECT_TRUE(expansion.expanded.empty());
    EXPECT_TRUE(expansion.rejected_memory.empty());
  }
}

TEST(ExpandBranch, GemmRightOperandsMustBroadcastOverBatches) {
  struct Case {
    std::vector<uint32_t> right;
    bool batched;
  };
  // Leading dimensions of 1 count as no batch: {1, 1, 64, 32} passes the batching test just as
  // {64, 32} does, while {2, 64, 32} does not.
  const std::vector<Case> cases = {{{2, 64, 32}, true}, {{1, 1, 64, 32}, false}, {{64, 32}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(TensorShape(c.right)));
    PlanningFixture fixture(16);
    Operation gemm;
    gemm.id = OperationId::from_index(3);
    // Elements of a braced list are evaluated left to right, so the right operand is the last
    // value added, which is the one state.values.back() reaches below. Its {1, 1} shape is a
    // placeholder.
    gemm.inputs = {fixture.input({2, 16, 64}, f16(Layout::row_sharded(16))),
                   fixture.input({1, 1}, f16(Layout::row_sharded(16)))};
    // The right operand's type is set directly: the graph would refuse a batched one.
    fixture.state.values.back().tensor_type.shape = TensorShape(c.right);
    gemm.results = {ValueId::from_index(100)};
    gemm.kind = OperationKind::Gemm{};
    const std::vector<Operation> source = {gemm};
    // No shape for the result: batching is tested first.
    const auto [result, expansion, built] =
        expand(fixture, source, 0, fixture.graph.value_shapes());
    ASSERT_FALSE(result.has_value());
    // No row has a result shape. MissingShape therefore proves that the batching test was passed,
    // and UnsupportedGemmBatching that it runs before the shape lookup.
    if (c.batched)
      EXPECT_EQ(result.error(), LoweringError::UnsupportedGemmBatching{gemm.id});
    else
      EXPECT_EQ(result.error(), LoweringError::MissingShape{gemm.results[0]});
  }
}

TEST(ExpandBranch, AnUnboundInputIsReportedBeforeEverythingElse) {
  PlanningFixture fixture(16);
  Operation gemm;
  gemm.id = OperationId::from_index(3);
  // Three faults at once: a right operand with a batch of 2, a third input that is bound to
  // nothing, and a result without a shape. Only the unbound id 50 may be reported.
  gemm.inputs = {fixture.input({2, 16, 64}, f16(Layout::row_sharded(16))),
                 fixture.input({2, 64, 32}, f16(Layout::row_sharded(16))), ValueId::from_index(50)};
  gemm.results = {ValueId::from_index(100)};
  gemm.kind = OperationKind::Gemm{};
  const std::vector<Operation> source = {gemm};
  const auto [result, expansion, built] = expand(fixture, source, 0, fixture.graph.value_shapes());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LoweringError::UnknownValue{ValueId::from_index(50)});
}

// A built expansion is the clone that was priced: its peak and summary are what pricing found,
// and building it again (no sink listening) gives the same branch as keeping the clone (a sink
// listening), for plans that convert, cast and reduce and for head-split views.
TEST(BuildExpansion, RebuildsExactlyThePricedClone) {
  struct Case {
    std::string name;
    bool head_split;
  };
  for (const Case& c : {Case{"GEMM plans", false}, Case{"head-split views", true}}) {
    SCOPED_TRACE(c.name);
    PlanningFixture fixture(16);
    // Two tile counts give the GEMM more plans to choose from, and the test needs more than one
    // branch to compare.
    fixture.config.resolved_active_tile_counts = {4, 16};
    const ValueId x = fixture.input({64, 128}, f16(Layout::row_sharded(16)));
    const ValueId w = fixture.input({128, 64}, f16(Layout::row_sharded(16)), true);
    const ValueId heads = fixture.input({1, 64, 128}, f16(Layout::row_sharded(16)));
    const ValueId y = c.head_split ? fixture.graph.split_heads(heads, 4).value()
                                   : fixture.graph.gemm(x, w).value();
    const test_support::FixtureRegion fixture_region(fixture, {y});
    const PlanningRegion& region = fixture_region.region;
    const BeamBranch branch{fixture.values, fixture.state, {}, {}, nullptr, nullptr};

    // Runs the whole expansion from the same entry branch, with or without a sink, and checks
    // every entry on the way. Each run has its own accumulator, so neither can reuse plans of the
    // other.
    const auto built = [&](bool listening) {
      diag::CapturingSink sink;
      // The optional lets the sink be installed on a condition and still stay in place for the
      // whole lambda, during both expand_branch and build_expansion.
      std::optional<diag::ScopedSink> installed;
      if (listening)
        installed.emplace(sink);
      OperationExpansion expansion = begin_operation(region, 0);
      EXPECT_TRUE(expand_branch(region, expansion, branch).has_value());
      std::vector<BeamBranch> branches;
      // Walks by index because summaries runs parallel to expanded: entry i of one describes entry
      // i of the other.
      for (std::size_t i = 0; i < expansion.expanded.size(); ++i) {
        const PricedExpansion& priced = expansion.expanded[i];
        // The priced clone is kept only while a sink listens; without one, build_expansion has to
        // construct the branch again, and both paths must agree.
        EXPECT_EQ(priced.built != nullptr, listening);
        BeamBranch next = build_expansion(region, expansion, priced);
        // Computes the peak anew from the built branch and the values live after the operation,
        // instead of trusting the figure stored while pricing.
        EXPECT_EQ(next.peak_memory,
                  beam_memory_peak(next, region.initial, expansion.live_after,
                                   region.constraints.allocation_copies, region.config.target));
        // The summary is recomputed with the expansion's own numbering, as figures made with
        // another numbering need not be comparable.
        EXPECT_EQ(expansion.summaries[i],
                  summarize_branch(next, next.peak_memory, expansion.future_origins,
                                   region.constraints, region.costs, *expansion.numbering));
        // The move comes last, since both checks above still read `next`.
        branches.push_back(std::move(next));
      }
      return branches;
    };
    const std::vector<BeamBranch> rebuilt = built(false);
    ASSERT_GT(rebuilt.size(), 1u);
    // Compares whole branches in order, so a plan that moved to another position would fail as
    // well.
    EXPECT_EQ(rebuilt, built(true));
  }
}

TEST(ExpandBranch, BranchesWithEqualKeysShareOnePlanSet) {
  PlanningFixture fixture(16);
  fixture.config.resolved_active_tile_counts = {16};
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.graph.gelu(x).value();
  const test_support::FixtureRegion fixture_region(fixture, {y});
  const PlanningRegion& region = fixture_region.region;
  // One accumulator for all three calls: the cached plan sets and the counters live in it, so a
  // fresh one for each call would never show a hit.
  OperationExpansion expansion = begin_operation(region, 0);
  const BeamBranch branch{fixture.values, fixture.state, {}, {}, nullptr, nullptr};
  ASSERT_TRUE(expand_branch(region, expansion, branch).has_value());
  const std::size_t first = expansion.expanded.size();
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(expand_branch(region, expansion, branch).has_value());
  EXPECT_EQ(expansion.generated_plan_sets, 1u);
  EXPECT_EQ(expansion.plan_cache_hits, 1u);
  // A cache hit saves generating plans, not expanding the branch: the second call appends as many
  // entries as the first.
  EXPECT_EQ(expansion.expanded.size(), 2 * first);
  // A GELU input is format-sensitive: another input layout is another key.
  BeamBranch other = branch;
  // Changes the copy's only input, at index 0, from 16 to 8 row shards.
  other.state.values[0].tensor_type.format.layout = Layout::row_sharded(8);
  ASSERT_TRUE(expand_branch(region, expansion, other).has_value());
  EXPECT_EQ(expansion.generated_plan_sets, 2u);
}

TEST(ExpandBranch, ACachedPlanSetIsFilteredForEachBranchOnItsOwn) {
  // The left operand of a GEMM is not format-sensitive, so a branch where it is still an
  // automatic input shares the key of one where it is fixed in a linear order, which some
  // transposed plans cannot be filled from. The weight is automatic in both, so that it adopts
  // the order each plan asks for.
  PlanningFixture fixture(16);
  fixture.config.resolved_active_tile_counts = {16};
  const ValueId x = fixture.input({64, 512}, f16(Layout::row_sharded(16)));
  const ValueId w = fixture.input({512, 64}, f16(Layout::row_sharded(16)), true);
  const ValueId y = fixture.graph.gemm(x, w).value();
  const test_support::FixtureRegion fixture_region(fixture, {y});
  const PlanningRegion& region = fixture_region.region;
  // Inserted before `fixed` takes its copy of the state, so that both branches hold the weight as
  // automatic. Only `automatic` then gains the left operand.
  fixture.state.automatic_inputs.insert(fixture.values.at(w));
  const BeamBranch fixed{fixture.values, fixture.state, {}, {}, nullptr, nullptr};
  BeamBranch automatic = fixed;
  automatic.state.automatic_inputs.insert(fixture.values.at(x));
  // Counts kept and rejected plans together: the reachability filter acts before pricing, so the
  // memory budget does not blur the comparison.
  const auto priced = [](const OperationExpansion& expansion) {
    return expansion.expanded.size() + expansion.rejected_memory.size();
  };

  // The baseline: the automatic branch expanded with a cache of its own.
  OperationExpansion alone = begin_operation(region, 0);
  ASSERT_TRUE(expand_branch(region, alone, automatic).has_value());
  // The stricter branch goes first on purpose. If its filtered plans were what is cached, the
  // automatic branch would later find too few.
  OperationExpansion shared = begin_operation(region, 0);
  ASSERT_TRUE(expand_branch(region, shared, fixed).has_value());
  const std::size_t fixed_priced = priced(shared);
  ASSERT_GT(fixed_priced, 0u);
  // Confirms that the filter removes something for the fixed branch; with equal counts the check
  // at the end would prove nothing.
  EXPECT_LT(fixed_priced, priced(alone));
  ASSERT_TRUE(expand_branch(region, shared, automatic).has_value());
  EXPECT_EQ(shared.generated_plan_sets, 1u);
  EXPECT_EQ(shared.plan_cache_hits, 1u);
  // The hit must contribute as many plans as the baseline, so the cache holds the set as it was
  // before filtering.
  EXPECT_EQ(priced(shared) - fixed_priced, priced(alone));
}

TEST(OperationFacts, DistributedResultIsUsefulForOutputsAndLayoutAdoptingSoleReaders) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId w = fixture.input({64, 64}, f16(Layout::row_sharded(16)), true);
  const ValueId a = fixture.graph.gemm(x, w).value();  // read once, by a GELU
  const ValueId b = fixture.graph.gelu(a).value();     // read once, by a GEMM
  const ValueId c = fixture.graph.gemm(b, w).value();  // read twice
  const ValueId d = fixture.graph.add(c, c).value();   // required output
  const test_support::FixtureRegion fixture_region(fixture, {d});
  const PlanningRegion& region = fixture_region.region;
  // In order: `a` has a GELU as its one reader, which adopts a layout; `b` is read once, but by a
  // GEMM; `c` has two reads; `d` has no reader, but the region must output it.
  EXPECT_TRUE(begin_operation(region, 0).facts.distributed_result_is_useful);
  EXPECT_FALSE(begin_operation(region, 1).facts.distributed_result_is_useful);
  EXPECT_FALSE(begin_operation(region, 2).facts.distributed_result_is_useful);
  EXPECT_TRUE(begin_operation(region, 3).facts.distributed_result_is_useful);
  // The indices are input positions: none for the GEMM, the one input of the GELU, and both
  // operands of the addition.
  EXPECT_EQ(begin_operation(region, 0).facts.format_sensitive_indices, (std::set<std::size_t>{}));
  EXPECT_EQ(begin_operation(region, 1).facts.format_sensitive_indices, (std::set<std::size_t>{0}));
  EXPECT_EQ(begin_operation(region, 3).facts.format_sensitive_indices,
            (std::set<std::size_t>{0, 1}));
  // Uses count operands and not reading operations, so add(c, c) makes two. Being a required
  // output counts as one use, which is all that `d` has.
  EXPECT_EQ(region.value_uses.at(c), 2u);
  EXPECT_EQ(region.value_uses.at(d), 1u);
  // `w` feeds two GEMMs but is listed once.
  EXPECT_EQ(region.initial, (std::vector{fixture.values.at(x), fixture.values.at(w)}));
}

TEST(PlanningRegion, NeededOriginsAreLaterReadsOutputsAndConstrainedValues) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId copied = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  (void)fixture.input({64, 64}, f16(Layout::row_sharded(16)));  // touched by nothing
  const ValueId a = fixture.graph.gelu(x).value();
  const ValueId b = fixture.graph.add(a, y).value();
  // Each constraint names a value that plain reads would not keep long enough: `copied` has no
  // reader at all, and `y` loses its last one at the addition.
  RegionPlanningConstraints constraints;
  constraints.allocation_copies[copied] = 2;
  constraints.required_equal_formats = {{y, b}};
  const test_support::FixtureRegion fixture_region(fixture, {b}, constraints);
  const PlanningRegion& region = fixture_region.region;
  // Entry values: those the operations read or the constraints name, never an untouched one.
  EXPECT_EQ(region.initial,
            (std::vector{fixture.values.at(x), fixture.values.at(y), fixture.values.at(copied)}));
  // Looks past the operation itself: `x` is gone because the GELU was its only reader, while `b`
  // is needed as an output even though it has not been computed yet.
  EXPECT_EQ(needed_origins(region, begin_operation(region, 0)),
            (std::set<ValueId>{a, y, b, copied}));
  // y is read no more after the addition; its equal-format constraint keeps it needed.
  EXPECT_EQ(needed_origins(region, begin_operation(region, 1)), (std::set<ValueId>{y, b, copied}));
}

}  // namespace
}  // namespace vyx::codegen::mid
