#include "vyx/codegen/mid/beam_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "vyx/codegen/mid/diagnostics.h"
#include "vyx/codegen/mid/expansion.h"
#include "vyx/codegen/mid/repeat.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace {

// Builds the retained expansions again, in retention's order; the clones were dropped after
// pricing, and building one again is pricing work, so it runs on the pool too.
std::vector<BeamBranch> build_retained(const PlanningRegion& region,
                                       const OperationExpansion& expansion,
                                       std::span<const std::size_t> retained) {
  return parallel_map(retained, [&](std::size_t position) {
    return build_expansion(region, expansion, expansion.expanded[position]);
  });
}

// The lists of expansions and summaries one operation leaves empty for the next to fill. An
// operation can keep tens of thousands of expansions, and lists made afresh for each one would
// fault their pages in one by one on the calling thread while the pool waits.
struct ExpansionLists {
  std::vector<PricedExpansion> expanded;
  std::vector<BranchSummary> summaries;
};

// Hands the lists' storage to `expansion`, emptied.
void lend_lists(ExpansionLists& lists, OperationExpansion& expansion) {
  expansion.expanded = std::move(lists.expanded);
  expansion.expanded.clear();
  expansion.summaries = std::move(lists.summaries);
  expansion.summaries.clear();
}

// Takes the lists' storage back from `expansion`, emptied: the expansions release the sources
// and branches they hold.
void reclaim_lists(ExpansionLists& lists, OperationExpansion& expansion) {
  expansion.expanded.clear();
  lists.expanded = std::move(expansion.expanded);
  expansion.summaries.clear();
  lists.summaries = std::move(expansion.summaries);
}

// One operation over the whole beam: expansion, the failure when nothing survives, retention.
LoweringResult<std::vector<BeamBranch>> plan_operation(const PlanningRegion& region,
                                                       std::size_t operation_index,
                                                       std::vector<BeamBranch> beam,
                                                       ExpansionLists& lists) {
  const Operation& operation = region.source[operation_index];
  OperationExpansion expansion = begin_operation(region, operation_index);
  lend_lists(lists, expansion);
  if (operation.kind.is<OperationKind::Repeat>()) {
    for (BeamBranch& branch : beam) {
      if (auto expanded = expand_by_repeat(region, expansion, branch); !expanded.has_value())
        return std::unexpected(std::move(expanded.error()));
      // A branch lives on only through its expansions.
      branch = BeamBranch{};
    }
  } else if (auto expanded = expand_beam(region, expansion, beam); !expanded.has_value()) {
    return std::unexpected(std::move(expanded.error()));
  }
  // The expansions borrow their branches from the beam, so it lives until they are built.
  if (expansion.expanded.empty())
    return std::unexpected(operation_failure(expansion, operation, region.config));

  const RetainedPositions retained = retain_pareto_positions(
      expansion.summaries, std::max<std::size_t>(region.config.planning_beam_width, 1));
  VYX_ASSERT(!retained.retained.empty(), "retention keeps at least one branch");
  std::vector<BeamBranch> next = build_retained(region, expansion, retained.retained);
  const std::size_t expanded_count = expansion.expanded.size();
  reclaim_lists(lists, expansion);
  // The best branch's cycles walk all its operations; worth it only when a sink listens.
  if (diag::enabled())
    diag::debug(kDiagTarget, "retained planning beam",
                diag::field("operation", operation.id.index()),
                diag::field("retained", next.size()), diag::field("expanded", expanded_count),
                diag::field("pareto_dominated", retained.pareto_dominated),
                diag::field("equivalent", retained.equivalent),
                diag::field("diversity_representatives", retained.diversity_representatives),
                diag::field("best_cycles", branch_cycles(next.front())),
                diag::field("generated_plan_sets", expansion.generated_plan_sets),
                diag::field("plan_cache_hits", expansion.plan_cache_hits));
  return next;
}

}  // namespace

LoweringResult<std::vector<BeamBranch>> plan_region_frontier(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    const PlannedValues& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    const LoweringState& state, const RegionPlanningConstraints& constraints) {
  std::vector<BeamBranch> beam(1);
  beam.front().values = values;
  beam.front().state = state;
  if (source.empty())
    return beam;

  const PlanningRegion region =
      planning_region(source, required_outputs, values, shapes, graph, config, costs, constraints);
  ExpansionLists lists;
  for (std::size_t operation_index = 0; operation_index < source.size(); ++operation_index) {
    auto next = plan_operation(region, operation_index, std::move(beam), lists);
    if (!next.has_value())
      return std::unexpected(std::move(next.error()));
    beam = std::move(*next);
  }

  std::vector<BeamBranch> finalists = select_finalists(region, std::move(beam));
  // The last operation's expansions were measured exactly as here and kept only when they fit or
  // (operator plans alone) hold a pinned GEMM, so this does not happen today; it guards the
  // search's promise of a non-empty result should the two measurements ever part.
  if (finalists.empty())
    return std::unexpected(LoweringError::NoCandidate{source.front().id});
  return finalists;
}

std::vector<BeamBranch> select_finalists(const PlanningRegion& region,
                                         std::vector<BeamBranch> beam) {
  const std::set<ValueId> live_after = values_live_after(region.source, region.source.size() - 1,
                                                         region.required_outputs, region.graph);
  std::vector<std::pair<uint64_t, BeamBranch>> survivors;
  for (BeamBranch& branch : beam) {
    const MemoryPeaks peak =
        beam_memory_peak(branch, region.initial, live_after, region.constraints.allocation_copies,
                         region.config.target, &region.costs);
    if (!peak_fits(peak, region.config) && !branch_contains_gemm_constraint(branch, region.config))
      continue;
    branch.peak_memory = peak;
    const uint64_t cycles = ranking_cycles(branch, region.constraints, region.costs);
    survivors.emplace_back(cycles, std::move(branch));
  }
  std::ranges::stable_sort(survivors, {}, [](const auto& entry) { return entry.first; });
  std::vector<BeamBranch> sorted;
  sorted.reserve(survivors.size());
  for (auto& [cycles, branch] : survivors)
    sorted.push_back(std::move(branch));
  return sorted;
}

LoweringResult<std::vector<MidOperation>> lower_operations(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    PlannedValues& values, const std::map<ValueId, TensorShape>& shapes, const ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& costs, LoweringState& state,
    const RegionPlanningConstraints& constraints) {
  auto frontier = plan_region_frontier(source, required_outputs, values, shapes, graph, config,
                                       costs, state, constraints);
  if (!frontier.has_value())
    return std::unexpected(std::move(frontier.error()));
  BeamBranch& best = frontier->front();
  values = std::move(best.values);
  state = std::move(best.state);
  return best.operations.to_vector();
}

}  // namespace vyx::codegen::mid
