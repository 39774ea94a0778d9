#pragma once

// Beam retention: after every branch of the beam has been extended by one operation, cut the
// extended branches back to the beam width without losing what the rest of the region may need.
//
// Branches are compared only with branches that leave the same future behind (the same types,
// flags, copy counts and storage sharing of the values still needed, and the same equal-format
// constraints met). Within such a group an equal or dominated objective is dropped. When more
// survivors remain than the width allows, the cheapest branch, the cheapest branch of every
// distinct future format family and the best branch in each memory dimension are kept first,
// then the cheapest branch of every level of peak memory (the memory frontier), and the
// remaining places go by cost. The frontier is the search's foresight of memory: a branch cheap
// only because it holds memory that later operations need does not crowd out the leaner
// branches those operations will need.
//
// Also here are the branch summaries that retention and the beam search share: the future
// signature, the future format families, the branch's cycles, the price of meeting the equal-
// format constraints, the branch's memory peak with the values still live, and whether the
// branch holds a GEMM pinned by the configuration.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/cost/price_table.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/compatibility.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::mid {

// The state a branch leaves behind for one value the rest of the region still needs.
// Ordered field by field.
struct FutureValueState {
  ValueId origin;
  // The planned value's full type.
  TensorType tensor_type;
  bool automatic_input = false;
  bool parameter = false;
  // The origin's allocation copies in the region; 1 when the region names none.
  uint32_t allocation_copies = 1;
  // The planned value's storage group, numbered from 0 in order of first appearance in the
  // signature: independent of value numbering, but values sharing a group share the number.
  uint32_t storage_class = 0;

  friend auto operator<=>(const FutureValueState&, const FutureValueState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FutureValueState& state) {
    return H::combine(std::move(h), state.origin, state.tensor_type, state.automatic_input,
                      state.parameter, state.allocation_copies, state.storage_class);
  }
};

void debug_write(DebugOut& out, const FutureValueState& state);

// One required equal-format pair: (left, right, both planned with equal formats).
using EqualFormatState = std::tuple<ValueId, ValueId, bool>;

// The signature of a branch's future. Branches are compared only within equal signatures.
// Ordered field by field (lists lexicographically).
struct FutureBeamState {
  // One per still-needed value the branch has planned, by ascending origin.
  std::vector<FutureValueState> values;
  // One per required equal-format pair, in the constraints' order.
  std::vector<EqualFormatState> equal_formats_satisfied;

  friend auto operator<=>(const FutureBeamState&, const FutureBeamState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FutureBeamState& state) {
    return H::combine(std::move(h), state.values, state.equal_formats_satisfied);
  }
};

void debug_write(DebugOut& out, const FutureBeamState& state);

// The format families of a branch's still-needed values, by ascending origin.
using FutureFormatFamilies = std::vector<std::pair<ValueId, FormatCompatibility>>;

// Numbers the distinct future signatures and format families that the branches of one step
// leave, so that a branch's summary holds two numbers instead of both lists: thousands of
// expansions are summed up per step, and they share a few futures. Shared by the pool's workers;
// numbers are handed out in whatever order threads ask, so they say only whether two futures are
// equal, which is all retention asks of them.
class FutureNumbering {
 public:
  [[nodiscard]] uint32_t future(const FutureBeamState& state) const;
  [[nodiscard]] uint32_t families(const FutureFormatFamilies& families) const;

 private:
  cost::PriceTable<FutureBeamState, uint32_t> futures_;
  cost::PriceTable<FutureFormatFamilies, uint32_t> families_;
  mutable std::atomic<uint32_t> next_future_ = 0;
  mutable std::atomic<uint32_t> next_families_ = 0;
};

// What retention judges a branch by, worked out once per branch: the numbers of its future
// signature and format families, and its objective (ranking cycles with the measured peak). The
// search works it out on the clone it priced, so the clone need not live until retention.
struct BranchSummary {
  uint32_t future = 0;
  uint32_t compatibility = 0;
  PlanMetrics<MemoryPeaks> objective;

  friend bool operator==(const BranchSummary&, const BranchSummary&) = default;
};

// The summary of a branch whose peak was measured as `peak`, numbered by `numbering`.
[[nodiscard]] BranchSummary summarize_branch(const BeamBranch& branch, const MemoryPeaks& peak,
                                             const std::set<ValueId>& future_origins,
                                             const RegionPlanningConstraints& constraints,
                                             const cost::CostModel& costs,
                                             const FutureNumbering& numbering);

// Which summaries retention keeps, by position, with the counts the beam search reports.
struct RetainedPositions {
  // Positions into the summaries, cheapest first; equal cycles in arrival order.
  std::vector<std::size_t> retained;
  std::size_t pareto_dominated = 0;
  std::size_t equivalent = 0;
  std::size_t diversity_representatives = 0;
};

// Cuts the branches the summaries stand for (in arrival order, numbered by one numbering) back
// to at most `width` (at least 1).
[[nodiscard]] RetainedPositions retain_pareto_positions(std::span<const BranchSummary> summaries,
                                                        std::size_t width);

// What retention keeps, with the counts the beam search reports.
struct RetainedBeam {
  // Cheapest first; equal cycles in arrival order.
  std::vector<BeamBranch> retained;
  // Dropped because a branch of the same future dominated them.
  std::size_t pareto_dominated = 0;
  // Dropped because an earlier branch of the same future had an equal objective.
  std::size_t equivalent = 0;
  // Kept as the cheapest of a format family or the best of a memory dimension.
  std::size_t diversity_representatives = 0;
};

// Cuts `branches` back to at most `width` (at least 1) branches, each judged by its summary with
// its `peak_memory` as the peak. `future_origins` are the graph values the rest of the region
// still needs; `costs` prices the equal-format constraints.
[[nodiscard]] RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                              const std::set<ValueId>& future_origins,
                                              const RegionPlanningConstraints& constraints,
                                              const cost::CostModel& costs, std::size_t width);

// The signature of the branch's future.
[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch,
                                                const std::set<ValueId>& future_origins,
                                                const RegionPlanningConstraints& constraints);

// The format family of every still-needed value the branch has planned.
[[nodiscard]] FutureFormatFamilies future_format_compatibility(
    const BeamBranch& branch, const std::set<ValueId>& future_origins);

// The saturating sum of the cycles charged for the branch's operations.
[[nodiscard]] uint64_t branch_cycles(const BeamBranch& branch);

// The saturating price of converting each pair's left value into its right value's format
// (precision cast, then layout conversion). A pair with an unplanned value costs nothing; one
// whose conversion tile-level lowering cannot carry out costs the most there is.
[[nodiscard]] uint64_t format_equality_cost(const BeamBranch& branch,
                                            std::span<const std::pair<ValueId, ValueId>> equalities,
                                            const cost::CostModel& costs);

// The cycles branches are ranked by, in retention and among the finished branches: the
// branch's own and those still owed for meeting the equal-format constraints, so a branch that
// meets them cheaply is not beaten by one that merely postpones the conversion. Saturating.
[[nodiscard]] uint64_t ranking_cycles(const BeamBranch& branch,
                                      const RegionPlanningConstraints& constraints,
                                      const cost::CostModel& costs);

// The graph values still read after operation `operation_index` of `source` (a repeat reads its
// iterated sequences too), together with `required_outputs`. The same for every branch of one
// step, so the beam search may compute it once and use the second form of `beam_memory_peak`.
[[nodiscard]] std::set<ValueId> values_live_after(std::span<const Operation> source,
                                                  std::size_t operation_index,
                                                  std::span<const ValueId> required_outputs,
                                                  const ComputeGraph& graph);

// The branch's per-tile memory peak with the values still needed after operation
// `operation_index` of the region `source` kept live, `initial` live from the start, and each
// planned value of a graph value in `allocation_multiplicity` counted that many times.
[[nodiscard]] MemoryPeaks beam_memory_peak(
    const BeamBranch& branch, std::span<const MidValueId> initial,
    std::span<const Operation> source, std::size_t operation_index,
    std::span<const ValueId> required_outputs, const ComputeGraph& graph,
    const std::map<ValueId, uint32_t>& allocation_multiplicity, target::HardwareTarget target);

// As above, with the live set already computed by `values_live_after`; the allocations are sized
// through `sizes` when given (see region_peak_memory_with_multiplicity).
[[nodiscard]] MemoryPeaks beam_memory_peak(
    const BeamBranch& branch, std::span<const MidValueId> initial,
    const std::set<ValueId>& live_after, const std::map<ValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const cost::CostModel* sizes = nullptr);

// As above, with the sweep's state. When `parent` (the branch `branch` was expanded from, in
// the same region) carries the sweep that measured it and `branch` only appended to it, the
// sweep goes on from there; else from the latest of the parent's earlier sweeps that it can go
// on from; else the whole branch is swept. Either way the peaks are the same.
[[nodiscard]] cost::resources::SweptPeaks beam_memory_sweep(
    const BeamBranch& branch, const BeamBranch* parent, std::span<const MidValueId> initial,
    const std::set<ValueId>& live_after, const std::map<ValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const cost::CostModel* sizes = nullptr);

// Whether an operation of the branch implements a graph operation that the configuration pins
// with a GEMM plan constraint.
[[nodiscard]] bool branch_contains_gemm_constraint(const BeamBranch& branch,
                                                   const PipelineConfig& config);

}  // namespace vyx::codegen::mid
