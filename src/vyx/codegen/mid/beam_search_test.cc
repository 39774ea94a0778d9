/*
 * Runs the beam search over small graphs and checks the branches it returns, their order, its
 * errors, the write-back to the caller and that the number of threads changes nothing. The tests
 * that plan a graph add inputs and operations to a `PlanningFixture`, resolve the tile counts,
 * adjust the configuration where needed and then ask for the frontier. Others hand ready-made
 * branches straight to `select_finalists`, or call `lower_operations` and compare it with the
 * frontier's first branch. Captured diagnostic events serve as a second record of what the search
 * did, so their messages and field order are part of what is tested.
 */
#include "vyx/codegen/mid/beam_search.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/mid/beam_test_support.h"
#include "vyx/codegen/mid/plan_generation.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

using test_support::f16;
using test_support::field_names;
using test_support::PlanningFixture;

// `run_with_threads` opens this span on its own thread, so an event that lists it was emitted
// there.
constexpr std::string_view kTestSpan = "beam search test";

// A value of 64 KiB per tile on 16 tiles that stays live through the whole region: with a budget
// of `kTightBudget` bytes after the reservation, every operator plan still fits on its own, but
// no branch does.
ValueId resident(PlanningFixture& fixture) {
  // 2048 * 256 elements of 2 bytes are 1 MiB, and a sixteenth of that is 64 KiB per tile. The
  // value stays live only if the caller also lists it among the required outputs.
  return fixture.input({1, 2048, 256}, f16(Layout::row_sharded(16)));
}
// 49,152 bytes against the 65,536 of `resident`: the value alone exceeds the limit, whatever plan
// is chosen for the operations.
constexpr uint64_t kTightBudget = 48 * 1024;

// x [128, 256] through a GEMM with a parameter, a head split of the product feeding attention
// (keys and values split from x), and GELU plus addition of the product: every kind of
// expansion of the search on 16 tiles with beam width 4.
struct MixedRegion {
  // The product `q` feeds both the head split and the GELU, and `x` is read by three operations,
  // so branches have to carry values across several steps. The tile counts are resolved last, once
  // the graph is complete.
  MixedRegion() : fixture(16) {
    // The frontier test compares against this width with a literal 4, so the two must change
    // together.
    fixture.config.planning_beam_width = 4;
    const ValueId x = fixture.input({1, 128, 256}, f16(Layout::row_sharded(16)));
    const ValueId w = fixture.input({256, 256}, f16(Layout::row_sharded(16)), true);
    const ValueId q = fixture.graph.gemm(x, w).value();
    const ValueId query = fixture.graph.split_heads(q, 4).value();
    const ValueId keys = fixture.graph.split_heads(x, 4).value();
    const ValueId attention = fixture.graph.flash_attention(query, keys, keys).value();
    const ValueId activated = fixture.graph.gelu(q).value();
    const ValueId sum = fixture.graph.add(activated, x).value();
    // Naming the resident input as an output is what keeps it live to the end of the region,
    // though no operation produces or reads it.
    outputs = {attention, sum, resident(fixture)};
    fixture.resolve_tile_counts();
  }

  PlanningFixture fixture;
  std::vector<ValueId> outputs;
};

// ---------------------------------------------------------------------------------------------

TEST(PlanRegionFrontier, EmptyRegionReturnsTheEntryState) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({8, 8}, f16(Layout::row_sharded(16)));
  // Gives the entry state something beyond its value table, so the comparison below would notice
  // if this set were lost.
  fixture.state.automatic_inputs.insert(fixture.values.at(x));
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  // The required output is bound nowhere; nothing is planned, so nothing looks for it.
  const cost::MemoizedCostModel costs(fixture.chip, 16);
  const std::vector<ValueId> outputs = {ValueId::from_index(99)};
  const auto frontier = plan_region_frontier({}, outputs, fixture.values, {}, fixture.graph,
                                             fixture.config, costs, fixture.state, {});
  ASSERT_TRUE(frontier.has_value());
  ASSERT_EQ(frontier->size(), 1u);
  // The search returns before `select_finalists` when the source is empty, so the peak keeps its
  // default value and is not measured from the inputs.
  EXPECT_EQ(frontier->front(),
            (BeamBranch{fixture.values, fixture.state, {}, MemoryPeaks{}, nullptr, nullptr}));
  EXPECT_TRUE(sink.events().empty());
}

TEST(PlanRegionFrontier, ReturnsFitBranchesCheapestFirstWithinTheWidth) {
  MixedRegion region;
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto frontier = region.fixture.frontier(region.fixture.chip, region.outputs);
  ASSERT_TRUE(frontier.has_value()) << debug_text(frontier.error());

  // One beam event per operation, in order, with its fields in a fixed order.
  std::vector<std::string> operations;
  // The sink also holds events from pricing and other steps; only the one that `plan_operation`
  // sends after retention is looked at here.
  for (const diag::Event& event : sink.events()) {
    if (event.message != "retained planning beam")
      continue;
    EXPECT_EQ(event.level, diag::Level::Debug);
    // Asserted before the values are read by position: below, index 0 is the operation, 1 the
    // retained count and 2 the expanded count only while this order holds.
    ASSERT_EQ(field_names(event),
              (std::vector<std::string>{"operation", "retained", "expanded", "pareto_dominated",
                                        "equivalent", "diversity_representatives", "best_cycles",
                                        "generated_plan_sets", "plan_cache_hits"}));
    operations.push_back(event.fields[0].value);
    EXPECT_LE(std::stoull(event.fields[1].value), 4u);
    // Retention picks positions out of the expansions, so it cannot keep more branches than were
    // expanded.
    EXPECT_LE(std::stoull(event.fields[1].value), std::stoull(event.fields[2].value));
  }
  // Built from the graph's own order, so an operation skipped, planned twice or taken out of turn
  // shows up as a different list.
  std::vector<std::string> expected;
  for (const Operation& operation : region.fixture.graph.operations())
    expected.push_back(std::to_string(operation.id.index()));
  EXPECT_EQ(operations, expected);

  ASSERT_FALSE(frontier->empty());
  EXPECT_LE(frontier->size(), 4u);
  // Zero lets the first branch pass, and equal neighbours are accepted because the ranking leaves
  // ties standing side by side.
  uint64_t previous = 0;
  for (const BeamBranch& branch : *frontier) {
    EXPECT_GE(branch_cycles(branch), previous);
    previous = branch_cycles(branch);
    // This test pins no GEMM, so the exception for constrained plans is not in play and each
    // branch has to fit.
    EXPECT_TRUE(
        branch.peak_memory.fits_with_budget(region.fixture.config.target.memory_constraints(),
                                            region.fixture.config.standard_memory_reservation_bytes,
                                            region.fixture.config.tile_memory_budget_bytes));
    // The outputs include the resident input, whose binding must come through from the entry map.
    for (const ValueId output : region.outputs)
      EXPECT_TRUE(branch.values.contains(output));
  }
}

// `plan_operation` raises a width of 0 to 1. The two regions are built by the same steps, so their
// value ids agree and whole branches can be compared, not just their number.
TEST(PlanRegionFrontier, WidthZeroActsAsOne) {
  MixedRegion zero;
  zero.fixture.config.planning_beam_width = 0;
  MixedRegion one;
  one.fixture.config.planning_beam_width = 1;
  const auto frontier = zero.fixture.frontier(zero.fixture.chip, zero.outputs);
  ASSERT_TRUE(frontier.has_value());
  EXPECT_EQ(frontier->size(), 1u);
  EXPECT_EQ(*frontier, *one.fixture.frontier(one.fixture.chip, one.outputs));
}

TEST(PlanRegionFrontier, NothingWithinBudgetFailsWithTheLeastRejectedPeak) {
  PlanningFixture fixture(16);
  fixture.config.standard_memory_reservation_bytes = 512;
  // 512 + 49,152 = 49,664 bytes in total, which leaves 48 KiB after the reservation for a resident
  // value of 64 KiB.
  fixture.config.tile_memory_budget_bytes = 512 + kTightBudget;
  const ValueId x = fixture.input({256, 256}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.graph.gelu(x).value();
  const ValueId z = resident(fixture);
  fixture.resolve_tile_counts();
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto frontier = fixture.frontier(fixture.chip, {y, z});
  ASSERT_FALSE(frontier.has_value());
  const auto* memory = frontier.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << debug_text(frontier.error());
  // The GELU is the graph's only operation, so the search ends in `plan_operation` with nothing
  // expanded and the final measurement is never reached.
  EXPECT_EQ(memory->operation, fixture.graph.operations()[0].id);
  EXPECT_EQ(memory->standard_reservation, 512u);

  // One rejection event per priced plan; the error names the least by (total, interleaved,
  // standard).
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> rejected;
  for (const diag::Event& event : sink.events()) {
    if (event.message != "rejected planning branch for memory")
      continue;
    EXPECT_EQ(event.level, diag::Level::Trace);
    // A GELU plan is the last operation of every rejected clone.
    ASSERT_EQ(field_names(event),
              (std::vector<std::string>{"operation", "standard", "interleaved", "total",
                                        "contiguous_overflow", "plan"}));
    EXPECT_EQ(event.fields[0].value, std::to_string(memory->operation.index()));
    // Fields 3, 2 and 1 are total, interleaved and standard. In that order the tuple comparison
    // puts the total first and uses the other two only to break ties.
    rejected.emplace_back(std::stoull(event.fields[3].value), std::stoull(event.fields[2].value),
                          std::stoull(event.fields[1].value));
  }
  // `min_element` of an empty vector gives the end iterator, which must not be dereferenced below.
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(*std::ranges::min_element(rejected),
            std::tuple(memory->total, memory->interleaved, memory->standard));
}

TEST(PlanRegionFrontier, ARepeatIsPlannedAsOneStepHoldingItsBody) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const auto results =
      fixture.graph.repeat(2, {x}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) {
        // The body doubles the value it carries, and its single result becomes the carried value
        // of the next of the two rounds.
        return ComputeGraph::RepeatResult(std::vector{*body.add(args.carried[0], args.carried[0])});
      });
  ASSERT_TRUE(results.has_value());
  const ValueId after = fixture.graph.gelu(results->front()).value();
  fixture.resolve_tile_counts();
  const auto frontier = fixture.frontier(fixture.chip, {after});
  ASSERT_TRUE(frontier.has_value()) << debug_text(frontier.error());
  for (const BeamBranch& branch : *frontier) {
    // Only the branch's own operations are searched, so the repeat has to stand there as one entry
    // and not as the additions of its body.
    const auto repeat = std::ranges::find_if(branch.operations, [](const MidOperation& operation) {
      return operation.kind.is<MidOperationKind::Repeat>();
    });
    ASSERT_NE(repeat, branch.operations.end());
    EXPECT_EQ(repeat->source, fixture.graph.operations()[0].id);
    // The map must bind the graph's result to the planned value that the repeat yields, because
    // that is where later operations look it up.
    EXPECT_EQ(repeat->results, std::vector{branch.values.at(results->front())});
    // The GELU reads the repeat's result.
    EXPECT_TRUE(branch.values.contains(after));
  }
}

// Pins the fixture's first operation, a GEMM of its first two inputs into `result`, to the plans
// that share the geometry and weight staging of the first generated plan that `wanted` accepts.
void pin_gemm_plan(PlanningFixture& fixture, ValueId result,
                   const std::function<bool(const OperatorCandidate&)>& wanted) {
  const Operation& gemm = fixture.graph.operations()[0];
  // Entries 0 and 1 of the value table are the first two inputs added to the fixture, so a test
  // has to add the GEMM's operands before any other input.
  const std::vector<TensorType> inputs = {fixture.state.values[0].tensor_type,
                                          fixture.state.values[1].tensor_type};
  // Agrees with the callers, which add the second operand with the parameter flag set.
  const bool parameters[] = {false, true};
  const cost::MemoizedCostModel costs(fixture.chip, fixture.config.tile_count);
  const std::vector<OperatorCandidate> plans =
      plans_for_operation(gemm, inputs, parameters, fixture.graph.value_shapes().at(result),
                          fixture.config, costs, true, std::nullopt);
  const auto found = std::ranges::find_if(plans, wanted);
  // A fatal assertion leaves only this function, so the calling test goes on without a constraint,
  // already marked as failed.
  ASSERT_NE(found, plans.end());
  // `wanted` must accept parallel GEMM plans only, since the alternative is taken here without a
  // further test.
  const auto& pinned = std::get<OperatorCandidate::ParallelGemm>(*found);
  const auto& blocked = pinned.compute.dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan;
  // The inputs are numbered 0 and 1, so one minus the left operand's index is the right operand's:
  // if the orientation puts input 1 on the left, this reads input 0.
  const OperandRequirement& right =
      pinned.compute.requirements.inputs[1 - physical_left_input(blocked.geometry.orientation)];
  // Each field but the operation's index is copied from the plan just found, so at least that plan
  // meets the constraint.
  fixture.config.search_domain.gemm_plan_constraints.push_back(GemmPlanConstraint{
      .source_operation = gemm.id.index(),
      .geometry = blocked.geometry,
      .reduction = pinned.reduction,
      .weight_memory_class = right.format.layout.memory_class,
      .local_weight_staging = right.local_staging,
  });
}

// Sufficient by itself as a predicate for `pin_gemm_plan`, which needs this alternative.
bool is_parallel(const OperatorCandidate& candidate) {
  return candidate.is<OperatorCandidate::ParallelGemm>();
}

// The same shortage as in the failing budget test, but the pinned GEMM lets the branch through
// both the pricing of the operation and the final selection.
TEST(PlanRegionFrontier, KeepsAConstrainedGemmPastTheBudget) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 512}, f16(Layout::row_sharded(16)));
  const ValueId w = fixture.input({512, 64}, f16(Layout::row_sharded(16)), true);
  const ValueId y = fixture.graph.gemm(x, w).value();
  const ValueId z = resident(fixture);
  fixture.resolve_tile_counts();
  pin_gemm_plan(fixture, y, is_parallel);
  // Lowered only after pinning, so the plan to pin is chosen from a list generated under the
  // fixture's original budget.
  fixture.config.tile_memory_budget_bytes =
      fixture.config.standard_memory_reservation_bytes + kTightBudget;

  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto frontier = fixture.frontier(fixture.chip, {y, z});
  ASSERT_TRUE(frontier.has_value()) << debug_text(frontier.error());
  EXPECT_TRUE(branch_contains_gemm_constraint(frontier->front(), fixture.config));
  // Without this check the test would also pass if the branch simply fitted, and the exception
  // would go untested.
  EXPECT_FALSE(frontier->front().peak_memory.fits_with_budget(
      fixture.config.target.memory_constraints(), fixture.config.standard_memory_reservation_bytes,
      fixture.config.tile_memory_budget_bytes));
  const std::vector<diag::Event> events = sink.events();
  EXPECT_TRUE(std::ranges::any_of(events, [](const diag::Event& event) {
    return event.message == "retained constrained GEMM past conservative memory estimate" &&
           event.level == diag::Level::Debug;
  }));
}

TEST(PlanRegionFrontier, AnOperationWithoutPlansFailsWithNoCandidate) {
  PlanningFixture fixture(16);
  // With no precision allowed for GELU there is no plan to price and so no peak to reject, which
  // is what separates `NoCandidate` from `InsufficientMemory`.
  fixture.config.search_domain =
      std::move(fixture.config.search_domain)
          .with_operator_precisions(OperatorClass::Gelu, std::vector<Precision>{});
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.graph.gelu(x).value();
  const ValueId z = fixture.graph.add(y, x).value();
  fixture.resolve_tile_counts();
  const auto frontier = fixture.frontier(fixture.chip, {z});
  ASSERT_FALSE(frontier.has_value());
  // The error names the GELU at index 0, not the addition: the search stops at the first operation
  // that leaves no branch.
  EXPECT_EQ(frontier.error(), LoweringError::NoCandidate{fixture.graph.operations()[0].id});
}

TEST(PlanRegionFrontier, PlansWhoseInputOrdersCannotBeReachedAreNeverPriced) {
  // The GEMM is pinned to transposed plans, whose left operand needs an order that a linear
  // input cannot fill: a fixed linear input leaves no plan, an automatic one adopts the order.
  // The weight adopts its order too: a row-split one would be streamed into the transposed-left
  // order, whose single F16 elements no exchange moves.
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    PlanningFixture fixture(16);
    const ValueId x = fixture.input({64, 512}, f16(Layout::row_sharded(16)));
    const ValueId w = fixture.input({512, 64}, f16(Layout::row_sharded(16)), true);
    const ValueId y = fixture.graph.gemm(x, w).value();
    fixture.resolve_tile_counts();
    fixture.state.automatic_inputs.insert(fixture.values.at(w));
    if (automatic)
      fixture.state.automatic_inputs.insert(fixture.values.at(x));
    // Testing for a parallel plan first keeps the promise `pin_gemm_plan` relies on; the second
    // condition narrows the choice to plans whose first input needs the special order.
    pin_gemm_plan(fixture, y, [](const OperatorCandidate& candidate) {
      return is_parallel(candidate) && candidate.compute()
                                           .requirements.inputs[0]
                                           .format.layout.order.requires_direct_population();
    });
    const auto frontier = fixture.frontier(fixture.chip, {y});
    if (automatic)
      EXPECT_TRUE(frontier.has_value()) << debug_text(frontier.error());
    else
      EXPECT_EQ(frontier, (LoweringResult<std::vector<BeamBranch>>(std::unexpected(
                              LoweringError::NoCandidate{fixture.graph.operations()[0].id}))));
  }
}

TEST(SelectFinalists, DropsBranchesOverBudgetAndKeepsTheBeamOrderOnEqualCycles) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.graph.gelu(x).value();
  const test_support::FixtureRegion fixture_region(fixture, {y});
  const PlanningRegion& region = fixture_region.region;
  // A branch that charged `cycles` and needs `scratch` bytes on the way.
  const auto branch = [&](uint64_t cycles, uint64_t scratch) {
    // `scratch` also serves as a label: branches with equal cycles could not be told apart after
    // sorting without it.
    MidOperation operation;
    operation.kind = MidOperationKind::Operator{};
    operation.metrics.cost.cycles = cycles;
    operation.metrics.memory.temporary = MemoryUsage{scratch, 0};
    return BeamBranch{fixture.values, fixture.state, {operation}, {}, nullptr, nullptr};
  };
  // The third branch is the cheapest at 1 cycle but needs 2^40 bytes, so it would lead the result
  // if the budget were not applied.
  std::vector<BeamBranch> beam = {branch(5, 1), branch(3, 2), branch(1, uint64_t{1} << 40),
                                  branch(5, 3), branch(3, 4)};
  const std::vector<BeamBranch> finalists = select_finalists(region, beam);
  std::vector<uint64_t> scratch;
  for (const BeamBranch& finalist : finalists) {
    scratch.push_back(finalist.operations[0].metrics.memory.temporary.standard);
    // The branches start with an empty peak, and selection must replace it with the one it
    // measured.
    EXPECT_NE(finalist.peak_memory, MemoryPeaks{});
  }
  // Cycles 3, 3, 5, 5 remain after the drop. Within each pair the beam's order holds: 2 before 4,
  // then 1 before 3.
  EXPECT_EQ(scratch, (std::vector<uint64_t>{2, 4, 1, 3}));
}

TEST(SelectFinalists, RanksByCyclesPlusTheCostOfMeetingEqualFormats) {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId other = fixture.input({64, 64}, f16(Layout::row_sharded(16)));
  const ValueId y = fixture.graph.gelu(x).value();
  RegionPlanningConstraints constraints;
  // The pair covers value table entries 0 and 1, which start with the same layout, so an untouched
  // branch has nothing to convert.
  constraints.required_equal_formats = {{x, other}};
  const test_support::FixtureRegion fixture_region(fixture, {y}, constraints);
  const PlanningRegion& region = fixture_region.region;
  const auto branch = [&](uint64_t cycles) {
    MidOperation operation;
    operation.kind = MidOperationKind::Operator{};
    operation.metrics.cost.cycles = cycles;
    return BeamBranch{fixture.values, fixture.state, {operation}, {}, nullptr, nullptr};
  };
  // The cheaper branch left the pair in two layouts; converting one costs more than the cycles
  // the other branch spends beyond it.
  BeamBranch mismatched = branch(1);
  // Entry 1 is `other`; spreading it over 8 tiles while `x` stays on 16 breaks the required
  // equality in this branch alone.
  mismatched.state.values[1].tensor_type.format.layout = Layout::row_sharded(8);
  const uint64_t conversion =
      format_equality_cost(mismatched, constraints.required_equal_formats, region.costs);
  // At a cost of 1 both branches would have 1 cycle, and the checks at the end could not tell
  // which came first.
  ASSERT_GT(conversion, 1u);
  const std::vector<BeamBranch> finalists =
      select_finalists(region, {mismatched, branch(conversion)});
  ASSERT_EQ(finalists.size(), 2u);
  // If converting costs 100, the mismatched branch ranks at 1 + 100 = 101 and the other at 100 +
  // 0. Ordering by cycles alone would give the reverse.
  EXPECT_EQ(branch_cycles(finalists[0]), conversion);
  EXPECT_EQ(branch_cycles(finalists[1]), 1u);
}

TEST(LowerOperations, WritesTheBestBranchBackAndNothingOnError) {
  MixedRegion region;
  PlanningFixture& fixture = region.fixture;
  const auto frontier = fixture.frontier(fixture.chip, region.outputs);
  ASSERT_TRUE(frontier.has_value());

  const cost::MemoizedCostModel costs(fixture.chip, 16);
  // `lower_operations` writes into its arguments, so it works on copies and the fixture keeps the
  // entry state for the second half.
  PlannedValues values = fixture.values;
  LoweringState state = fixture.state;
  const auto operations = lower_operations(fixture.graph.operations(), region.outputs, values,
                                           fixture.graph.value_shapes(), fixture.graph,
                                           fixture.config, costs, state, {});
  ASSERT_TRUE(operations.has_value());
  // The frontier comes back cheapest first, so its front is the branch that must be written back.
  EXPECT_EQ(*operations, frontier->front().operations.to_vector());
  EXPECT_EQ(values, frontier->front().values);
  EXPECT_EQ(state, frontier->front().state);

  // A budget of zero makes planning fail, and `lower_operations` then returns before it moves
  // anything into its arguments.
  fixture.config.tile_memory_budget_bytes = 0;
  PlannedValues unchanged_values = fixture.values;
  LoweringState unchanged_state = fixture.state;
  const auto failed = lower_operations(fixture.graph.operations(), region.outputs, unchanged_values,
                                       fixture.graph.value_shapes(), fixture.graph, fixture.config,
                                       costs, unchanged_state, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(unchanged_values, fixture.values);
  EXPECT_EQ(unchanged_state, fixture.state);
}

// ---------------------------------------------------------------------------------------------
// Threads

struct ThreadedRun {
  LoweringResult<std::vector<BeamBranch>> frontier;
  // Events of the calling thread, in order.
  std::vector<diag::Event> events;
  // (message, fields) of the pricing events of the workers, sorted.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> costed;
};

// Plans the region under a cap on the pool's threads and splits the captured events in two.
// Pricing events may arrive in a different order on each run, so they are sorted; the others must
// come from the calling thread and keep their order.
ThreadedRun run_with_threads(const PlanningFixture& fixture, const std::vector<ValueId>& outputs,
                             std::size_t threads) {
  // The cap lasts as long as this object, so it covers the whole search and ends when the function
  // returns.
  const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  diag::CapturingSink sink;
  // The error is only a starting value, replaced by the result of the search below.
  ThreadedRun run{std::unexpected(LoweringError::EmptyTileGroup{}), {}, {}};
  {
    // The inner scope closes the span and removes the sink before the events are read.
    const diag::ScopedSink installed(sink);
    const diag::Span span(diag::Level::Info, "vyx_codegen::mid", kTestSpan);
    run.frontier = fixture.frontier(fixture.chip, outputs);
  }
  for (diag::Event& event : sink.events()) {
    // Set apart at one thread as well, so that the serial and parallel runs are divided by the
    // same rule.
    if (event.message == "costed operator plan") {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const diag::Field& field : event.fields)
        fields.emplace_back(field.name, field.value);
      run.costed.emplace_back(event.message, std::move(fields));
      continue;
    }
    // Requiring exactly this one span shows that the event was sent from the calling thread,
    // directly under the test's span.
    EXPECT_EQ(event.spans, std::vector<std::string>{std::string(kTestSpan)}) << event.message;
    run.events.push_back(std::move(event));
  }
  // Pairs and vectors compare element by element, so equal sets of events end up in equal lists,
  // duplicates included.
  std::ranges::sort(run.costed);
  return run;
}

// Spans are left out because `run_with_threads` has already checked them. Lists of different
// length compare unequal.
bool same_events(const std::vector<diag::Event>& a, const std::vector<diag::Event>& b) {
  return std::ranges::equal(a, b, [](const diag::Event& x, const diag::Event& y) {
    return x.level == y.level && x.target == y.target && x.message == y.message &&
           x.fields == y.fields;
  });
}

TEST(PlanRegionFrontier, OneThreadAndEightGiveTheSameBranchesAndEvents) {
  MixedRegion region;
  const ThreadedRun serial = run_with_threads(region.fixture, region.outputs, 1);
  const ThreadedRun parallel = run_with_threads(region.fixture, region.outputs, 8);
  ASSERT_TRUE(serial.frontier.has_value()) << debug_text(serial.frontier.error());
  EXPECT_EQ(serial.frontier, parallel.frontier);
  EXPECT_TRUE(same_events(serial.events, parallel.events));
  // Two empty lists would be equal too, so this makes sure that the comparison after it covers
  // real pricing events.
  EXPECT_FALSE(serial.costed.empty());
  EXPECT_EQ(serial.costed, parallel.costed);
  EXPECT_TRUE(std::ranges::any_of(serial.events, [](const diag::Event& event) {
    return event.message == "retained planning beam";
  }));

  // Repeats the comparison on the failing path: the resident value no longer fits, so the error
  // and the rejection events have to agree as well.
  region.fixture.config.tile_memory_budget_bytes =
      region.fixture.config.standard_memory_reservation_bytes + kTightBudget;
  const ThreadedRun small_serial = run_with_threads(region.fixture, region.outputs, 1);
  const ThreadedRun small_parallel = run_with_threads(region.fixture, region.outputs, 8);
  ASSERT_FALSE(small_serial.frontier.has_value());
  EXPECT_TRUE(small_serial.frontier.error().is<LoweringError::InsufficientMemory>())
      << debug_text(small_serial.frontier.error());
  EXPECT_EQ(small_serial.frontier, small_parallel.frontier);
  // The rejections are judged on the calling thread, so they carry its span at 8 threads too.
  EXPECT_TRUE(std::ranges::any_of(small_parallel.events, [](const diag::Event& event) {
    return event.message == "rejected planning branch for memory";
  }));
  EXPECT_TRUE(same_events(small_serial.events, small_parallel.events));
  EXPECT_EQ(small_serial.costed, small_parallel.costed);
}

// The chip's prices, except that pricing a GELU plan breaks an invariant. GELU plans are priced
// only inside the parallel pricing of candidates.
class GeluBreaksInvariant final : public test_support::ChipPrices {
 public:
  // Plans other than GELU keep the chip's prices, so the search runs normally until it prices its
  // first GELU plan.
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const override {
    VYX_ASSERT(!dispatch.is<OperatorDispatch::Gelu>(), "GELU priced");
    return ChipPrices::operator_cycles(dispatch, requirements, inputs, output);
  }
};

TEST(PlanRegionFrontier, AnInvariantBrokenInAWorkerReachesTheCaller) {
  MixedRegion region;
  const GeluBreaksInvariant model;
  // This is an upper limit, not a demand; it lets the pool take up pricing work outside the
  // calling thread.
  const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 8);
  // The exception has to pass from the parallel pricing through the search to this call with its
  // type intact, not turn into a `LoweringError`.
  EXPECT_THROW((void)region.fixture.frontier(model, region.outputs), InvariantViolation);
}

}  // namespace
}  // namespace vyx::codegen::mid
