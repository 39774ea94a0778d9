#pragma once

// The planner's working vocabulary: the value table each branch of the beam search owns while it
// plans, the branch itself, the constraints a region is planned under, and two look-ups into the
// compute graph.
//
// Everything here is a plain value. The search forks a branch for every candidate it prices, so
// the two long lists of a branch (its values and operations) are copy-on-write: a fork shares
// them with its parent and pays only for the entries it changes or appends, and each branch
// still changes its own freely.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/support/cow_set.h"
#include "vyx/support/cow_vector.h"
#include "vyx/support/sorted_vector.h"

namespace vyx::codegen::cost::resources {
struct PeakSweep;
}  // namespace vyx::codegen::cost::resources

namespace vyx::codegen::mid {

// Which planned value holds each graph value, in graph-value order. The search copies a branch
// for every option it prices; one sorted array copies in one allocation, where a tree allocates
// per node. Unlike std::map, an insertion or erasure moves entries, so no reference into the map
// is held across one.
using PlannedValues = SortedVectorMap<ValueId, MidValueId>;
// A set of planned values, in id order. Most options leave a branch's sets as they were, so a
// copy shares its parent's until it changes one.
using PlannedValueSet = CowSet<MidValueId>;

// The planned values of one branch. Invariants: the value at index i of `values` has id i, and
// every id in the two sets indexes `values`.
struct LoweringState {
  CowVector<MidValue> values;
  // Graph inputs whose layout the planner may still choose (they carry the configured automatic
  // precision with the default row-sharded layout).
  PlannedValueSet automatic_inputs;
  // Values that hold a graph parameter or were derived from one.
  PlannedValueSet parameter_values;

  // Appends a value of this type standing for `origin`, with default allocation requirements,
  // its own allocation root and storage group, and tile offset 0. Neither set changes.
  MidValueId value(ValueId origin, TensorType tensor_type);
  // As `value`, placed in the given storage group.
  MidValueId value_in_storage_group(ValueId origin, TensorType tensor_type,
                                    MidValueId storage_group);
  // A new value of this type standing for the same graph value as `source` (which must have an
  // origin). It is a parameter value when the source is one; it is never an automatic input.
  MidValueId derived_value(MidValueId source, TensorType tensor_type);

  // The value with this id; an id outside the table is a broken invariant.
  [[nodiscard]] const MidValue& get(MidValueId id) const;
  // As `get`, for changing the value's allocation, root or storage group in place.
  [[nodiscard]] MidValue& at(MidValueId id);

  // Gives an automatic input its layout (shape and precision unchanged) and takes it out of
  // `automatic_inputs`, so an input is retargeted at most once. False, with nothing changed,
  // for any other value.
  bool retarget_automatic_input(MidValueId id, Layout layout);

  friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

// What a liveness sweep of a region holds to the region's end: the region's outputs, then those
// of its initial values that hold a parameter. A parameter stays on the device for the next run,
// so placement never gives its storage to a later value, and the memory account must not either.
[[nodiscard]] std::vector<MidValueId> held_to_end(std::span<const MidValueId> outputs,
                                                  std::span<const MidValueId> initial,
                                                  const PlannedValueSet& parameter_values);

// Where a branch's liveness sweep stood after one of its earlier operations, with the two lists
// it had swept then: a measurement of a later branch of the same line can go on from there when
// it cannot go on from the latest sweep (a later operation changed the size of a value made
// after that point, say).
struct SweptPrefix {
  std::shared_ptr<const cost::resources::PeakSweep> sweep;
  CowVector<MidOperation> operations;
  CowVector<MidValue> values;
};

// One partial plan of the beam search.
struct BeamBranch {
  // Which planned value currently holds each graph value.
  PlannedValues values;
  LoweringState state;
  // The operations planned so far, in execution order.
  CowVector<MidOperation> operations;
  // As last measured; all zero in a fresh branch.
  MemoryPeaks peak_memory;
  // The liveness sweep that measured `peak_memory`, when the search measured it: measuring an
  // expansion of the branch goes on from it instead of sweeping the whole branch again. A
  // remembered intermediate, not part of the branch's value, so equality leaves it out.
  std::shared_ptr<const cost::resources::PeakSweep> peak_sweep;
  // The sweeps of the branch's nearest forebears, the parent's first, at most
  // `kEarlierSweeps`: kept, like `peak_sweep`, only to measure the branch's expansions faster.
  std::shared_ptr<const std::vector<SweptPrefix>> earlier_sweeps;

  friend bool operator==(const BeamBranch& a, const BeamBranch& b) {
    return a.values == b.values && a.state == b.state && a.operations == b.operations &&
           a.peak_memory == b.peak_memory;
  }
};

// How many forebears' sweeps a branch keeps. A value made by one operation and read again a few
// operations later may change its allocation needs then, which ends the latest sweep's use; a
// feed-forward block reads its residual three operations after making it.
inline constexpr std::size_t kEarlierSweeps = 4;

// The forebears' sweeps of a branch expanded from `parent`: the parent's own sweep, when it has
// one, before those the parent keeps, cut to `kEarlierSweeps`.
[[nodiscard]] std::shared_ptr<const std::vector<SweptPrefix>> earlier_sweeps_after(
    const BeamBranch& parent);

// What planning a region must respect beyond the graph. The whole graph is planned under the
// default (both empty); a repeat body fills them.
struct RegionPlanningConstraints {
  // How many copies of a value's allocation are live at once.
  std::map<ValueId, uint32_t> allocation_copies;
  // Pairs of graph values whose formats must end equal (carried arguments and their yields).
  std::vector<std::pair<ValueId, ValueId>> required_equal_formats;

  friend bool operator==(const RegionPlanningConstraints&,
                         const RegionPlanningConstraints&) = default;
};

// The planned value that holds the graph value, or UnknownValue of it.
[[nodiscard]] LoweringResult<MidValueId> lookup(const PlannedValues& values,
                                                ValueId value);

// The graph values an operation reads: its inputs and, for a repeat, then the values of each
// iterated sequence in order.
[[nodiscard]] std::vector<ValueId> operation_graph_inputs(const Operation& operation,
                                                          const ComputeGraph& graph);

}  // namespace vyx::codegen::mid
