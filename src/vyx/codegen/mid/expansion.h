#pragma once

// Expanding one branch of the beam search by the next graph operation: every way of executing
// the operation is applied to a private clone of the branch, the clone's peak tile memory is
// measured (going on from the branch's own liveness sweep over the operations the option
// appended, see retention.h) and the clone is summed up for retention; the expansion then joins
// the operation's expansions or is rejected for memory.
//
// A head split offers up to three output layouts; every other operation (GEMM, GELU, addition,
// fused attention) offers the operator plans of plan generation, which are generated once per
// distinct plan-cache key of the operation, filtered for input storage orders the branch cannot
// reach, and doubled into their streaming variants. Copying each branch with its reachable
// plans, and pricing a layout or a plan (clone, apply, measure, summarize), run on the shared
// pool; every decision is taken afterwards on the calling thread in input order, so the
// expansions never depend on the number of threads.
//
// An expansion keeps only what is needed to judge it and to build it again: its parent branch
// with the offered option, its peak and its retention summary. The clone it was priced on is
// dropped by the worker that priced it; the search builds again only the expansions retention
// keeps (`build_expansion`), which gives exactly the clone that was priced, since applying an
// option is a pure function of the branch and the option. So thousands of clones never live at
// once. While a diagnostics sink listens, the kept clones are kept instead, so that every priced
// plan is reported to it once. Repeats are not expanded here: repeat lowering (repeat.h) plans
// their bodies and fills the same lists through `keep_priced_expansion`, with the built branch
// itself as the recipe.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid/plan_generation.h"
#include "vyx/codegen/mid/repeat_bodies.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/codegen/mid_value_id.h"

namespace vyx::codegen::mid {

// What every expansion of one region reads, computed once per search. Everything is borrowed
// from the caller of the search and only read, also by pool workers.
struct PlanningRegion {
  // The region's operations in execution order.
  std::span<const Operation> source;
  std::span<const ValueId> required_outputs;
  // The shape of every graph value.
  const std::map<ValueId, TensorShape>& shapes;
  const ComputeGraph& graph;
  const PipelineConfig& config;
  const cost::CostModel& costs;
  const RegionPlanningConstraints& constraints;
  // The planned values at region entry of the graph values the region touches, in ascending
  // graph-value order; every peak measurement starts from them.
  std::vector<MidValueId> initial;
  // Per graph value: reads by the region's operations plus occurrences among the required
  // outputs. Never changes during the search, so a count of 1 means one use in the region.
  gemm::ValueUses value_uses;
};

// The region data of planning `source` from the value map `values` at region entry.
[[nodiscard]] PlanningRegion planning_region(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    const PlannedValues& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    const RegionPlanningConstraints& constraints);

// What an operation's plans depend on beyond one branch, derived once per operation.
struct OperationFacts {
  // Whether a result spread over the tiles helps: the result is a required output, or it is
  // read once and its first reader takes its input in whatever layout it arrives.
  bool distributed_result_is_useful = false;
  // The input positions whose layout the operation adopts; their formats key the plan cache.
  std::set<std::size_t> format_sensitive_indices;
};

// Per candidate generated for one plan-cache key, the variants it is priced in (see
// `streaming_variants`); each list holds at least one.
using CachedPlans = std::vector<std::vector<OperatorCandidate>>;

// A branch being expanded by an operation (not a repeat) and the options the operation offers
// it; shared by every expansion priced from it, so it lives until the last of them is built or
// dropped.
struct ExpansionSource {
  // Borrowed from the beam being expanded, which outlives the expansions built from it.
  const BeamBranch* branch = nullptr;
  // The planned values of the operation's inputs, in operand order.
  std::vector<MidValueId> input_ids;
  TensorShape output_shape;
  // Whether each graph input of the operation has exactly one use in the region.
  absl::InlinedVector<bool, 3> single_use_inputs;
  // The options: head-split output layouts, or operator plans with their streaming variants,
  // borrowed from the operation's plan cache.
  std::vector<Layout> layouts;
  std::vector<const OperatorCandidate*> plans;
  // The first copy kernel refusal of a head-split layout that was dropped for it.
  std::optional<kernel::KernelAbiError> missing_kernel;
};

// How to build a priced expansion that was kept: its source and option, or the built branch.
struct PricedExpansion {
  // Null when `built` holds the branch itself.
  std::shared_ptr<const ExpansionSource> source;
  std::size_t option = 0;
  // Held apart: the thousands of recipes of an operation mostly have none.
  std::shared_ptr<const BeamBranch> built;
  // As measured on the priced clone, with the sweep that measured it when the branch is built
  // here; an expansion built again from its source measures again then, so the thousands of
  // expansions retention drops never hold a sweep.
  MemoryPeaks peak;
  std::shared_ptr<const cost::resources::PeakSweep> sweep;
};

// The expansions of one operation over all branches of the beam, and the plan cache they share.
// Created fresh for each operation and dropped after retention.
struct OperationExpansion {
  std::size_t operation_index = 0;
  OperationFacts facts;
  // The graph values still read after the operation, or required by the region: what every
  // peak measurement of this operation keeps live.
  std::set<ValueId> live_after;
  // `live_after` with every value the region's constraints name: what retention compares.
  std::set<ValueId> future_origins;
  // Numbers the futures of the summaries below.
  std::shared_ptr<const FutureNumbering> numbering = std::make_shared<const FutureNumbering>();
  // Generated candidates per key; looked up only, never iterated. An entry stays where it is
  // while others are added, so the sources borrow its candidates.
  std::map<PlanCacheKey, CachedPlans> plan_cache;
  std::size_t plan_cache_hits = 0;
  std::size_t generated_plan_sets = 0;
  // A repeat's bodies, planned once for all the branches that reach it alike.
  PlannedRepeatBodies repeat_bodies;
  // The expansions that survived, in arrival order, and what retention judges each by (the
  // summary at the same position).
  std::vector<PricedExpansion> expanded;
  std::vector<BranchSummary> summaries;
  // Peaks of the clones rejected for memory, in arrival order.
  std::vector<MemoryPeaks> rejected_memory;
  // The least own estimate of the candidates generation dropped for memory, of each plan set
  // that dropped any, in arrival order.
  std::vector<MemoryPeaks> dropped_for_memory;
  // Whether any branch had a layout, plan or repeat body to price.
  bool saw_legal_plan = false;
  // The first kernel refusal of a generated candidate, in beam order: what planning reports
  // when no branch has a plan to price.
  std::optional<kernel::KernelAbiError> missing_kernel;
};

// Starts the per-operation data of the operation at `operation_index`.
[[nodiscard]] OperationExpansion begin_operation(const PlanningRegion& region,
                                                 std::size_t operation_index);

// The values needed after the operation of `expansion` (its `live_after`) with every value the
// region's constraints name: what must still be planned or kept from there on.
[[nodiscard]] std::set<ValueId> needed_origins(const PlanningRegion& region,
                                               const OperationExpansion& expansion);

// Expands `branch` by the operation of `expansion` (not a repeat) and adds the priced expansions
// to `expansion`. The branch itself is left unchanged; it is borrowed by the expansions, so it
// must outlive building them. Fails with UnknownValue, then
// UnsupportedGemmBatching, then MissingShape; a head split or a plan list that yields nothing
// is no error.
[[nodiscard]] LoweringResult<void> expand_branch(const PlanningRegion& region,
                                                 OperationExpansion& expansion,
                                                 const BeamBranch& branch);

// Expands every branch of the beam as `expand_branch` does, one after another, with the options
// of all branches priced in one pass over the pool and the plan sets of the keys met for the
// first time generated side by side (one after another while a sink listens, since generation
// reports to it); the plan-cache counts follow the beam order either way. A failing branch ends the
// expansion with its error after the branches before it were expanded.
[[nodiscard]] LoweringResult<void> expand_beam(const PlanningRegion& region,
                                               OperationExpansion& expansion,
                                               std::span<const BeamBranch> beam);

// Whether the branch can deliver every input (`input_ids`, in operand order, paired with the
// candidate's input requirements up to the shorter list) in the storage order the candidate
// requires: the input's layout is still free, its order is already the required one, the
// required order can be filled by a conversion, or a linear input can fill it row by row.
[[nodiscard]] bool candidate_inputs_reachable(const OperatorCandidate& candidate,
                                              const BeamBranch& branch,
                                              std::span<const MidValueId> input_ids);

// The variants a candidate is priced in under the streaming policy: Never receives every input
// whole, Always as generated, WhenRequired whole first and then as generated when that differs.
// An output-stationary GEMM always receives its inputs whole.
[[nodiscard]] std::vector<OperatorCandidate> streaming_variants(const OperatorCandidate& candidate,
                                                                ConversionStreamingPolicy policy);

// Why nothing of an operation survived, the one rule of every operation's refusal. Memory comes
// first, whatever else the other candidates were dropped for: InsufficientMemory with the least
// rejected peak (`least_sized_peak`) of the clones priced over the budget when a layout, plan or
// repeat body was priced, else with the least own estimate of the candidates generation dropped
// for memory. Without either, MissingKernel with the first kernel refusal when nothing was priced
// and some candidate was dropped for a kernel; NoCandidate of the operation otherwise. A priced
// peak counts the whole branch, an estimate the operator alone, so a priced peak is the figure
// to report when there is one. A peak holding a tensor whose layout does not resolve has no size
// to report: it leaves the plan without a legal format, never a figure in the refusal.
[[nodiscard]] LoweringError operation_failure(const OperationExpansion& expansion,
                                              const Operation& operation,
                                              const PipelineConfig& config);

// Whether the peak fits the configured tile budget after the standard reservation.
[[nodiscard]] bool peak_fits(const MemoryPeaks& peak, const PipelineConfig& config);

// The branch an expansion stands for, with its measured peak as `peak_memory` and the sweep that
// measured it: the built branch of a repeat, or the option applied again to a clone of its source
// branch and measured again.
[[nodiscard]] BeamBranch build_expansion(const PlanningRegion& region,
                                         const OperationExpansion& expansion,
                                         const PricedExpansion& priced);

// What a priced clone was expanded by; it decides how the clone is judged against the budget.
enum class PricedKind { HeadSplit, OperatorPlan, RepeatBody };

// Whether a kept clone of this kind is kept whole instead of built again from its source: a
// repeat's always (its body was planned on it), any other while a sink listens (building it
// again would report its plan's price a second time). Only a clone kept whole keeps the sweep
// that measured it; the others are measured again when built.
[[nodiscard]] bool kept_whole(PricedKind kind);

// What pricing one option found out on its clone, worked out by the worker that priced it.
struct PricedClone {
  MemoryPeaks peak;
  // The sweep that measured the peak; kept only with the summary of a clone kept whole.
  std::shared_ptr<const cost::resources::PeakSweep> sweep;
  // The clone's summary: present exactly when the keep rule keeps the clone.
  std::optional<BranchSummary> summary;
  // Only while a sink listens: the plan of the clone's last operation, for the memory-rejection
  // event, and the clone itself when it is kept whole. Held apart, since a pass over the pool
  // holds thousands of these records at once.
  std::unique_ptr<const OperatorPlan> last_plan;
  std::shared_ptr<const BeamBranch> clone;
};

// Measures a clone of `parent` priced for `expansion` and applies the keep rule: a clone that
// fits, or an operator-plan clone holding a GEMM that a configured plan constraint pins, is kept
// and summed up.
[[nodiscard]] PricedClone price_clone(const PlanningRegion& region,
                                      const OperationExpansion& expansion, PricedKind kind,
                                      const BeamBranch& parent, const BeamBranch& next);

// Files a priced clone by the rule `price_clone` applied: a kept clone joins `expanded` as
// `recipe` (its source and option, or the built branch) and `summaries` with its summary; any
// other clone is dropped and its peak joins `rejected_memory`, with a trace event unless it is a
// head split.
void keep_priced_expansion(const PlanningRegion& region, OperationExpansion& expansion,
                           PricedKind kind, PricedClone priced, PricedExpansion recipe);

}  // namespace vyx::codegen::mid
