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
#include <span>
#include <vector>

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

// Adds the co-location edges of the operations, descending into repeat bodies depth first:
// every kernel input of a schedule at every loop iteration and domain point ties its group to
// the output's so both land on one tile; an operator input stored, typed and required exactly
// like the output and read in place ties with delta 0, and so does the physical left operand of
// a parallel-reduction product with its partials. Every edge is added with its reverse.
// A tie this call already made is not added again: a schedule repeats its ties at every point,
// and a repeated edge could only confirm the offset its first copy gives, so the lists stay as
// long as the distinct ties rather than the kernel calls.
// Errors: InvalidSchedule for a stage list or domain the walkers reject and for a view that
// does not bind. `shards` are the values' resolved shards, `tile_count` is not 0.
[[nodiscard]] LoweringResult<void> constraints(std::span<const MidOperation> operations,
                                               std::span<const MidValue> values,
                                               const stage::StageShards& shards,
                                               uint16_t tile_count, const GroupIndex& group_index,
                                               GroupEdges& edges);

// Whether every copy of every schedule of the operations, repeat bodies included, binds at
// every coordinate; InvalidSchedule if one does not. `shards` are the values' resolved shards.
[[nodiscard]] LoweringResult<void> copies_bind(std::span<const MidOperation> operations,
                                               std::span<const MidValue> values,
                                               const stage::StageShards& shards,
                                               uint16_t tile_count);

// Whether the offsets (per group index) keep every edge: offset(neighbour) = (offset(group) +
// delta) mod tile count.
[[nodiscard]] bool ties_hold(const GroupEdges& edges, std::span<const uint16_t> offsets,
                             uint16_t tile_count);

// The base at which a component's bytes per tile (`component[t]` lands on tile (t + base) mod
// the tile count) leave the smallest largest load over `loads`, ties to the smallest base; a
// component that adds nothing takes base 0. Both lists hold one entry per tile.
[[nodiscard]] std::size_t best_base(std::span<const uint64_t> loads,
                                    std::span<const uint64_t> component);

}  // namespace tile_offsets

// Chooses and writes the tile offset of every storage group of the graph, then validates every
// schedule under them: every kernel call reads its inputs on its output's tile, which is every
// tie the call made holding, and every copy binds. Errors: EmptyTileGroup when `tile_count` is 0;
// InvalidSchedule for a layout that does not resolve, a schedule fault, contradicting ties or a
// shard extent that ends before it starts; TileAssignmentOverflow for a byte count past 64 bits.
// Offsets are written only once every group has one, so an error before that leaves them as they
// were.
[[nodiscard]] LoweringResult<void> assign_storage_group_tile_offsets(MidGraph& graph,
                                                                     uint16_t tile_count);

}  // namespace vyx::codegen::mid
