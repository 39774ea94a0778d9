#pragma once

// Tile offsets of storage groups. A value's layout puts its shards on logical tiles; its storage
// group's offset rotates them onto physical tiles, (logical + offset) mod tile count. The offsets
// are chosen so that every kernel of an explicit schedule reads its inputs on its output's tile,
// an operator input stored and read exactly like its output stays on the output's tiles, and the
// partials of a parallel-reduction product stay on its left operand's tiles; the rotations these
// ties leave free balance the bytes stored per tile, greedily, one set of tied groups at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/cost/price_table.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/mid/lowering_error.h"

namespace vyx::codegen::mid {

namespace tile_offsets {

// offset(neighbour) = (offset(group) + delta) mod tile count.
struct GroupEdge {
  std::size_t neighbour = 0;
  uint16_t delta = 0;

  friend bool operator==(const GroupEdge&, const GroupEdge&) = default;
};

// Per group index, its distinct edges in the order they were first added.
using GroupEdges = std::vector<std::vector<GroupEdge>>;

// Storage-group id to its position among the groups in ascending id order.
using GroupIndex = std::map<MidValueId, std::size_t>;

// One kernel call's tie between values: the input's group is rotated `delta` tiles past the
// output's, (output's logical tile − input's logical tile) mod the tile count.
struct ValueTie {
  MidValueId output;
  MidValueId input;
  uint16_t delta = 0;

  friend bool operator==(const ValueTie&, const ValueTie&) = default;
  template <typename H>
  friend H AbslHashValue(H state, const ValueTie& tie) {
    return H::combine(std::move(state), tie.output, tie.input, tie.delta);
  }
};

// The ties of explicit schedules shared by the finalists of one planning call. A schedule's ties,
// and whether its views bind, depend only on its stages, the tensor types of the values it names
// and the tile count; the finalists of one call mostly build the same schedules over the same
// types, and a product's schedule holds a kernel call and a copy per tile and step, so each
// distinct schedule is walked once per call instead of once per finalist. May be asked from
// several threads at once; a schedule that fails is walked again by every caller.
class ScheduleTieTable {
 public:
  ScheduleTieTable() = default;
  ScheduleTieTable(const ScheduleTieTable&) = delete;
  ScheduleTieTable& operator=(const ScheduleTieTable&) = delete;

  // `schedule_ties(stages, values, shards, tile_count)`, walked at most once per key.
  [[nodiscard]] LoweringResult<std::vector<ValueTie>> ties(std::span<const stage::Stage> stages,
                                                           std::span<const MidValue> values,
                                                           const stage::StageShards& shards,
                                                           uint16_t tile_count) const;

  // The number of schedules kept; for tests.
  [[nodiscard]] std::size_t size() const { return table_.size(); }

 private:
  struct Key {
    std::vector<stage::Stage> stages;
    // In the order the stages first name them; none for an id beyond the table.
    std::vector<std::optional<TensorType>> named;
    uint16_t tile_count = 0;

    friend bool operator==(const Key&, const Key&) = default;
  };
  // Hashes the named types and the tile count; equality compares the stages too.
  template <typename H>
  friend H AbslHashValue(H state, const Key& key) {
    state = H::combine(std::move(state), key.stages.size(), key.tile_count);
    for (const std::optional<TensorType>& type : key.named)
      state =
          type ? H::combine(std::move(state), true, *type) : H::combine(std::move(state), false);
    return state;
  }

  cost::PriceTable<Key, std::vector<ValueTie>> table_;
};

// The ties of one schedule's kernel calls at every loop iteration and domain point, each once in
// the order the walk first makes it. Every view of the schedule, copies' included, must bind at
// every point: InvalidSchedule for a view that does not, and for a stage list or domain the
// walkers reject. `shards` are the values' resolved shards and `tile_count` is not 0.
[[nodiscard]] LoweringResult<std::vector<ValueTie>> schedule_ties(
    std::span<const stage::Stage> stages, std::span<const MidValue> values,
    const stage::StageShards& shards, uint16_t tile_count);

// Adds the co-location edges of the operations, descending into repeat bodies depth first:
// every kernel input of a schedule at every loop iteration and domain point ties its group to
// the output's so both land on one tile (`schedule_ties`, through `shared` when given); an
// operator input stored, typed and required exactly
// like the output and read in place ties with delta 0, and so does the physical left operand of
// a parallel-reduction product with its partials. Every edge is added with its reverse.
// A tie this call already made is not added again: a schedule repeats its ties at every point,
// and a repeated edge could only confirm the offset its first copy gives, so the lists stay as
// long as the distinct ties rather than the kernel calls.
// Errors: InvalidSchedule for a stage list or domain the walkers reject and for a view of a
// schedule, a copy's included, that does not bind. `shards` are the values' resolved shards,
// `tile_count` is not 0.
[[nodiscard]] LoweringResult<void> constraints(std::span<const MidOperation> operations,
                                               std::span<const MidValue> values,
                                               const stage::StageShards& shards,
                                               uint16_t tile_count, const GroupIndex& group_index,
                                               GroupEdges& edges,
                                               const ScheduleTieTable* shared = nullptr);

// Whether the offsets (per group index) keep every edge: offset(neighbour) = (offset(group) +
// delta) mod tile count.
[[nodiscard]] bool ties_hold(const GroupEdges& edges, std::span<const uint16_t> offsets,
                             uint16_t tile_count);

// Whether every schedule of the operations, repeat bodies included, is well placed under the
// values' tile offsets; InvalidSchedule if one is not. `shards` are the values' resolved shards.
// Offsets that satisfy every edge of `constraints` place every schedule well, so the assignment
// below checks the edges (`ties_hold`) instead of walking the schedules again; this walk is the
// independent check of that.
[[nodiscard]] LoweringResult<void> validate(std::span<const MidOperation> operations,
                                            std::span<const MidValue> values,
                                            const stage::StageShards& shards, uint16_t tile_count);

// The base at which a component's bytes per tile (`component[t]` lands on tile (t + base) mod
// the tile count) leave the smallest largest load over `loads`, ties to the smallest base; a
// component that adds nothing takes base 0. Both lists hold one entry per tile.
[[nodiscard]] std::size_t best_base(std::span<const uint64_t> loads,
                                    std::span<const uint64_t> component);

}  // namespace tile_offsets

// Chooses and writes the tile offset of every storage group of the graph, under which every
// schedule is well placed (`tile_offsets::validate`). Errors: EmptyTileGroup when `tile_count`
// is 0; InvalidSchedule for a layout that does not resolve, a schedule fault, contradicting ties
// or a shard extent that ends before it starts; TileAssignmentOverflow for a byte count past 64
// bits. Offsets are written only once every group has one, so an error leaves them as they
// were. `shared`, when given, holds the schedules' ties for other graphs of the same call.
[[nodiscard]] LoweringResult<void> assign_storage_group_tile_offsets(
    MidGraph& graph, uint16_t tile_count, const tile_offsets::ScheduleTieTable* shared = nullptr);

}  // namespace vyx::codegen::mid
