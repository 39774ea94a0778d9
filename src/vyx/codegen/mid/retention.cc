#include "vyx/codegen/mid/retention.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace {

using Objective = PlanMetrics<MemoryPeaks>;

// The planned value holding `origin` in the branch, or null when the branch has not planned it.
const MidValue* planned(const BeamBranch& branch, ValueId origin) {
  const auto found = branch.values.find(origin);
  return found == branch.values.end() ? nullptr : &branch.state.get(found->second);
}

// Drops, within one group (positions into `summaries`, in arrival order), every branch with an
// objective equal to an earlier survivor's or dominated by a survivor's; a newcomer evicts the
// survivors it dominates. Returns the group's survivors and adds the dropped to `counts`.
std::vector<std::size_t> filter_group(std::span<const BranchSummary> summaries,
                                      std::span<const std::size_t> group,
                                      RetainedPositions& counts) {
  const auto objective_of = [&](std::size_t member) -> const Objective& {
    return summaries[member].objective;
  };
  std::vector<std::size_t> frontier;
  for (const std::size_t candidate : group) {
    const Objective& objective = objective_of(candidate);
    if (std::ranges::any_of(frontier,
                            [&](std::size_t m) { return objective_of(m) == objective; })) {
      ++counts.equivalent;
      continue;
    }
    if (std::ranges::any_of(frontier,
                            [&](std::size_t m) { return objective_of(m).dominates(objective); })) {
      ++counts.pareto_dominated;
      continue;
    }
    counts.pareto_dominated += std::erase_if(
        frontier, [&](std::size_t m) { return objective.dominates(objective_of(m)); });
    frontier.push_back(candidate);
  }
  return frontier;
}

// The memory dimensions the selection keeps a best branch of, in the order it looks at them.
// The order is a fixed choice, not the field order: when the width is short only the first
// dimensions get a place, and the peaks that decide whether a plan fits come first.
using MemoryDimension = uint64_t MemoryPeaks::*;
constexpr std::array<MemoryDimension, 6> kSelectionDimensions = {
    &MemoryPeaks::standard,
    &MemoryPeaks::interleaved,
    &MemoryPeaks::total,
    &MemoryPeaks::maximum_standard_allocation,
    &MemoryPeaks::standard_contiguous_overflow,
    &MemoryPeaks::exchange_rows,
};

// The survivors in selection order, with the positions kept so far. Positions index `sorted`,
// which holds indices into `summaries`, cheapest first.
struct Selection {
  std::span<const BranchSummary> summaries;
  std::span<const std::size_t> sorted;
  std::size_t width;
  std::set<std::size_t> kept;
  std::size_t diversity_representatives = 0;

  [[nodiscard]] const BranchSummary& entry(std::size_t position) const {
    return summaries[sorted[position]];
  }
  [[nodiscard]] bool full() const { return kept.size() >= width; }
};

// Keeps the first (so cheapest) entry of every distinct future format family. Families are
// compared with every earlier entry, and each new one is kept, so the seen set is exactly the
// families of the kept entries.
void keep_format_families(Selection& selection) {
  std::set<uint32_t> seen;
  for (std::size_t position = 0; position < selection.sorted.size() && !selection.full();
       ++position) {
    if (seen.insert(selection.entry(position).compatibility).second) {
      selection.kept.insert(position);
      ++selection.diversity_representatives;
    }
  }
}

// Keeps the least entry by (dimension, cycles, position) of each memory dimension, over all
// entries. An arg-min already kept uses up its dimension: no runner-up takes its place.
void keep_memory_bests(Selection& selection) {
  for (const MemoryDimension dimension : kSelectionDimensions) {
    if (selection.full())
      return;
    const auto key = [&](std::size_t position) {
      const Objective& objective = selection.entry(position).objective;
      return std::pair{objective.memory.*dimension, objective.cost.cycles};
    };
    // Replacing only on a strictly smaller key leaves the earliest position on ties.
    std::size_t best = 0;
    for (std::size_t position = 1; position < selection.sorted.size(); ++position) {
      if (key(position) < key(best))
        best = position;
    }
    if (selection.kept.insert(best).second)
      ++selection.diversity_representatives;
  }
}

// Fills the remaining places with the cheapest entries not yet kept.
void fill_by_cost(Selection& selection) {
  for (std::size_t position = 0; position < selection.sorted.size() && !selection.full();
       ++position)
    selection.kept.insert(position);
}

// Keeps the memory frontier: in cost order, every entry whose peak memory (`total`) is below
// that of every cheaper entry, so the cheapest branch of every level of memory. A branch that
// is cheap because it holds memory the later operations need wins until they find nothing that
// fits; the frontier keeps the leaner branches that take over then, each the cheapest of its
// level. A frontier longer than the places left is sampled at that many entries evenly along
// it, its first and last among them; a sample already kept (the cheapest entry, the least
// `total`) takes no place, which the fill by cost then has.
void keep_memory_frontier(Selection& selection) {
  std::vector<std::size_t> frontier;
  uint64_t least = std::numeric_limits<uint64_t>::max();
  for (std::size_t position = 0; position < selection.sorted.size(); ++position) {
    const uint64_t total = selection.entry(position).objective.memory.total;
    if (total < least) {
      frontier.push_back(position);
      least = total;
    }
  }
  const std::size_t places = selection.width - std::min(selection.width, selection.kept.size());
  const std::size_t samples = std::min(places, frontier.size());
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t at = samples == 1 ? 0 : i * (frontier.size() - 1) / (samples - 1);
    if (selection.kept.insert(frontier[at]).second)
      ++selection.diversity_representatives;
  }
}

// Chooses at most `width` positions of the sorted survivors: all of them when they fit, else
// the cheapest of each format family, then the best of each memory dimension, then the memory
// frontier, then by cost.
Selection select(std::span<const BranchSummary> summaries, std::span<const std::size_t> sorted,
                 std::size_t width) {
  Selection selection{.summaries = summaries, .sorted = sorted, .width = width, .kept = {}};
  if (sorted.size() <= width) {
    fill_by_cost(selection);
    return selection;
  }
  keep_format_families(selection);
  keep_memory_bests(selection);
  keep_memory_frontier(selection);
  fill_by_cost(selection);
  return selection;
}

}  // namespace

void debug_write(DebugOut& out, const FutureValueState& state) {
  DebugRecord(out, "FutureValueState")
      .field("origin", state.origin)
      .field("tensor_type", state.tensor_type)
      .field("automatic_input", state.automatic_input)
      .field("parameter", state.parameter)
      .field("allocation_copies", state.allocation_copies)
      .field("storage_class", state.storage_class);
}

void debug_write(DebugOut& out, const FutureBeamState& state) {
  DebugRecord(out, "FutureBeamState")
      .field("values", state.values)
      .field("equal_formats_satisfied", state.equal_formats_satisfied);
}

uint32_t FutureNumbering::future(const FutureBeamState& state) const {
  return futures_.get(state, [this] { return next_future_.fetch_add(1); });
}

uint32_t FutureNumbering::families(const FutureFormatFamilies& families) const {
  return families_.get(families, [this] { return next_families_.fetch_add(1); });
}

BranchSummary summarize_branch(const BeamBranch& branch, const MemoryPeaks& peak,
                               const std::set<ValueId>& future_origins,
                               const RegionPlanningConstraints& constraints,
                               const cost::CostModel& costs, const FutureNumbering& numbering) {
  BranchSummary summary;
  summary.future = numbering.future(future_beam_state(branch, future_origins, constraints));
  summary.compatibility = numbering.families(future_format_compatibility(branch, future_origins));
  summary.objective.cost.cycles = ranking_cycles(branch, constraints, costs);
  summary.objective.memory = peak;
  return summary;
}

RetainedPositions retain_pareto_positions(std::span<const BranchSummary> summaries,
                                          std::size_t width) {
  VYX_ASSERT(width >= 1, "beam retention keeps at least one branch");
  RetainedPositions result;

  // Group by signature; groups keep arrival order inside, and the order of the groups
  // themselves affects nothing, since the survivors are sorted below.
  std::map<uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t order = 0; order < summaries.size(); ++order)
    groups[summaries[order].future].push_back(order);

  // The groups are filtered side by side; survivors and counts are gathered in group order.
  std::vector<const std::vector<std::size_t>*> members;
  members.reserve(groups.size());
  for (const auto& [signature, group] : groups)
    members.push_back(&group);
  std::vector<std::pair<std::vector<std::size_t>, RetainedPositions>> filtered =
      parallel_map(members, [&](const std::vector<std::size_t>* group) {
        RetainedPositions counts;
        std::vector<std::size_t> kept = filter_group(summaries, *group, counts);
        return std::pair(std::move(kept), counts);
      });
  std::vector<std::size_t> survivors;
  for (const auto& [kept, counts] : filtered) {
    survivors.insert(survivors.end(), kept.begin(), kept.end());
    result.equivalent += counts.equivalent;
    result.pareto_dominated += counts.pareto_dominated;
  }

  // Positions are arrival order, so they break ties between equal cycles.
  std::ranges::sort(survivors, [&](std::size_t a, std::size_t b) {
    return std::pair{summaries[a].objective.cost.cycles, a} <
           std::pair{summaries[b].objective.cost.cycles, b};
  });

  const Selection selection = select(summaries, survivors, width);
  result.diversity_representatives = selection.diversity_representatives;
  result.retained.reserve(selection.kept.size());
  for (const std::size_t position : selection.kept)
    result.retained.push_back(survivors[position]);
  return result;
}

RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                const std::set<ValueId>& future_origins,
                                const RegionPlanningConstraints& constraints,
                                const cost::CostModel& costs, std::size_t width) {
  const FutureNumbering numbering;
  std::vector<BranchSummary> summaries;
  summaries.reserve(branches.size());
  for (const BeamBranch& branch : branches)
    summaries.push_back(summarize_branch(branch, branch.peak_memory, future_origins, constraints,
                                         costs, numbering));
  const RetainedPositions positions = retain_pareto_positions(summaries, width);
  RetainedBeam result{.retained = {},
                      .pareto_dominated = positions.pareto_dominated,
                      .equivalent = positions.equivalent,
                      .diversity_representatives = positions.diversity_representatives};
  result.retained.reserve(positions.retained.size());
  for (const std::size_t position : positions.retained)
    result.retained.push_back(std::move(branches[position]));
  return result;
}

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
  FutureBeamState state;
  // Reserved up front, as are the lists: every priced clone is summed up, and a node per group
  // and regrown lists cost more than the rest of the summary.
  absl::flat_hash_map<MidValueId, uint32_t> storage_classes;
  storage_classes.reserve(future_origins.size());
  state.values.reserve(future_origins.size());
  state.equal_formats_satisfied.reserve(constraints.required_equal_formats.size());
  for (const ValueId origin : future_origins) {
    const MidValue* value = planned(branch, origin);
    if (value == nullptr)
      continue;
    const auto copies = constraints.allocation_copies.find(origin);
    // A group seen before keeps its number; a new one takes the next.
    const auto storage_class =
        storage_classes
            .try_emplace(value->storage_group, static_cast<uint32_t>(storage_classes.size()))
            .first;
    state.values.push_back(FutureValueState{
        .origin = origin,
        .tensor_type = value->tensor_type,
        .automatic_input = branch.state.automatic_inputs.contains(value->id),
        .parameter = branch.state.parameter_values.contains(value->id),
        .allocation_copies =
            copies == constraints.allocation_copies.end() ? uint32_t{1} : copies->second,
        .storage_class = storage_class->second,
    });
  }
  for (const auto& [left, right] : constraints.required_equal_formats) {
    const MidValue* left_value = planned(branch, left);
    const MidValue* right_value = planned(branch, right);
    const bool satisfied = left_value != nullptr && right_value != nullptr &&
                           left_value->tensor_type.format == right_value->tensor_type.format;
    state.equal_formats_satisfied.emplace_back(left, right, satisfied);
  }
  return state;
}

FutureFormatFamilies future_format_compatibility(const BeamBranch& branch,
                                                 const std::set<ValueId>& future_origins) {
  FutureFormatFamilies families;
  for (const ValueId origin : future_origins) {
    if (const MidValue* value = planned(branch, origin))
      families.emplace_back(origin, format_compatibility(value->tensor_type.format));
  }
  return families;
}

uint64_t branch_cycles(const BeamBranch& branch) {
  uint64_t cycles = 0;
  for (const MidOperation& operation : branch.operations)
    cycles = saturating_add(cycles, operation.metrics.cost.cycles);
  return cycles;
}

uint64_t format_equality_cost(const BeamBranch& branch,
                              std::span<const std::pair<ValueId, ValueId>> equalities,
                              const cost::CostModel& costs) {
  uint64_t cost = 0;
  for (const auto& [left, right] : equalities) {
    const MidValue* left_value = planned(branch, left);
    const MidValue* right_value = planned(branch, right);
    if (left_value == nullptr || right_value == nullptr)
      continue;
    const TensorType& from = left_value->tensor_type;
    const TensorFormat& to = right_value->tensor_type.format;
    if (from.format.precision != to.precision)
      cost = saturating_add(cost, costs.cast_cycles(from, to.precision));
    // A conversion lowering cannot carry out costs everything: the repeat that owes it is
    // dropped, so any branch that meets the constraint another way ranks ahead.
    if (!conversion::can_materialize_layout_conversion(to.precision, from.format.layout, to.layout))
      return std::numeric_limits<uint64_t>::max();
    if (from.format.layout != to.layout) {
      cost = saturating_add(
          cost,
          costs.layout_conversion_cost(from.shape, to.precision, from.format.layout, to.layout)
              .cycles);
    }
  }
  return cost;
}

uint64_t ranking_cycles(const BeamBranch& branch, const RegionPlanningConstraints& constraints,
                        const cost::CostModel& costs) {
  return saturating_add(branch_cycles(branch),
                        format_equality_cost(branch, constraints.required_equal_formats, costs));
}

std::set<ValueId> values_live_after(std::span<const Operation> source, std::size_t operation_index,
                                    std::span<const ValueId> required_outputs,
                                    const ComputeGraph& graph) {
  std::set<ValueId> live(required_outputs.begin(), required_outputs.end());
  for (std::size_t index = operation_index + 1; index < source.size(); ++index) {
    const std::vector<ValueId> read = operation_graph_inputs(source[index], graph);
    live.insert(read.begin(), read.end());
  }
  return live;
}

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                             std::span<const Operation> source, std::size_t operation_index,
                             std::span<const ValueId> required_outputs, const ComputeGraph& graph,
                             const std::map<ValueId, uint32_t>& allocation_multiplicity,
                             target::HardwareTarget target) {
  return beam_memory_peak(branch, initial,
                          values_live_after(source, operation_index, required_outputs, graph),
                          allocation_multiplicity, target);
}

namespace {

// The planned values of the graph values in `live_after` with the parameters among `initial`
// (held_to_end), and the multiplicity of every planned value of a graph value in
// `allocation_multiplicity`: what a sweep of the branch reads beyond its lists.
struct SweepBounds {
  std::vector<MidValueId> outputs;
  std::map<MidValueId, uint32_t> multiplicity;
};

SweepBounds sweep_bounds(const BeamBranch& branch, std::span<const MidValueId> initial,
                         const std::set<ValueId>& live_after,
                         const std::map<ValueId, uint32_t>& allocation_multiplicity) {
  std::vector<MidValueId> live;
  for (const ValueId value : live_after) {
    const auto found = branch.values.find(value);
    if (found != branch.values.end())
      live.push_back(found->second);
  }
  SweepBounds bounds{.outputs = held_to_end(live, initial, branch.state.parameter_values),
                     .multiplicity = {}};
  // Most regions name no multiplicity; skip the walk over the value table then.
  if (!allocation_multiplicity.empty()) {
    for (const MidValue& value : branch.state.values) {
      if (!value.origin.has_value())
        continue;
      const auto count = allocation_multiplicity.find(*value.origin);
      if (count != allocation_multiplicity.end())
        bounds.multiplicity.emplace_hint(bounds.multiplicity.end(), value.id, count->second);
    }
  }
  return bounds;
}

}  // namespace

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                             const std::set<ValueId>& live_after,
                             const std::map<ValueId, uint32_t>& allocation_multiplicity,
                             target::HardwareTarget target, const cost::CostModel* sizes) {
  const SweepBounds bounds = sweep_bounds(branch, initial, live_after, allocation_multiplicity);
  return cost::resources::region_peak_memory_with_multiplicity(initial, branch.operations,
                                                               bounds.outputs, branch.state.values,
                                                               bounds.multiplicity, target, sizes);
}

cost::resources::SweptPeaks beam_memory_sweep(
    const BeamBranch& branch, const BeamBranch* parent, std::span<const MidValueId> initial,
    const std::set<ValueId>& live_after, const std::map<ValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const cost::CostModel* sizes) {
  const SweepBounds bounds = sweep_bounds(branch, initial, live_after, allocation_multiplicity);
  const auto resumed_from = [&](const cost::resources::PeakSweep& sweep,
                                const CowVector<MidOperation>& operations,
                                const CowVector<MidValue>& values) {
    return cost::resources::resumed_region_peaks(sweep, operations, values, branch.operations,
                                                 bounds.outputs, branch.state.values,
                                                 bounds.multiplicity, target, sizes);
  };
  if (parent != nullptr && parent->peak_sweep != nullptr) {
    if (auto resumed = resumed_from(*parent->peak_sweep, parent->operations, parent->state.values))
      return std::move(*resumed);
  }
  // The latest sweep may not do (a value it holds changed size since); an earlier one, before
  // that value was made, walks a few operations more instead of the whole branch.
  if (parent != nullptr && parent->earlier_sweeps != nullptr) {
    for (const SweptPrefix& earlier : *parent->earlier_sweeps) {
      if (auto resumed = resumed_from(*earlier.sweep, earlier.operations, earlier.values))
        return std::move(*resumed);
    }
  }
  return cost::resources::swept_region_peaks(initial, branch.operations, bounds.outputs,
                                             branch.state.values, bounds.multiplicity, target,
                                             sizes);
}

bool branch_contains_gemm_constraint(const BeamBranch& branch, const PipelineConfig& config) {
  const std::vector<GemmPlanConstraint>& constraints = config.search_domain.gemm_plan_constraints;
  if (constraints.empty())
    return false;
  std::set<uint32_t> pinned;
  for (const GemmPlanConstraint& constraint : constraints)
    pinned.insert(constraint.source_operation);
  return std::ranges::any_of(branch.operations, [&](const MidOperation& operation) {
    return operation.source.has_value() && pinned.contains(operation.source->index());
  });
}

}  // namespace vyx::codegen::mid
