#pragma once

// Point-wise lowering: GELU and element-wise addition run shard by shard on their output, each
// output shard reading a view of every operand that covers it. The lowering itself and the
// broadcast views are methods of LoweringState (`lower_pointwise`, `broadcast_view`,
// `broadcast_view_for_extents`, declared in state.h and defined in pointwise.cc); this header
// holds the index by which an operand's broadcast source is found for each output shard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/state.h"

namespace vyx::codegen::low {

// The shards of one operand, indexed so that the first of them (in the given order) whose
// broadcast view feeds an output shard is found without trying every shard: a scan would make
// the broadcast operand of a layout over T tiles cost T look-ups per output shard.
//
// The shards are grouped by their logical range on the primary axis, the first axis of the
// operand that is not of size 1 (a broadcast axis places no condition on the output). Only the
// groups whose range contains the output's range on that axis can hold the answer; they are
// found by the groups' starts, and their shards are tried in order with `broadcast_view`, so the
// answer is the scan's. Operands without such an axis, or whose shards do not all have the
// operand's rank and shape, are scanned.
class BroadcastSourceIndex {
 public:
  // `shards` are the operand's shards in the order that decides ties; the span must outlive
  // the index.
  BroadcastSourceIndex(const LoweringState& state, std::span<const LowShardId> shards);

  // The view of the first shard whose broadcast view feeds all of `output`, if any.
  [[nodiscard]] std::optional<ShardView> find(LowShardId output) const;

 private:
  // The shards whose logical range on the primary axis is [start, logical_end), by position
  // in `shards_`, ascending.
  struct Group {
    uint32_t start = 0;
    uint32_t logical_end = 0;
    std::vector<std::size_t> positions;
  };

  // Whether every shard has the operand's rank and shape, and some axis is not of size 1.
  [[nodiscard]] bool indexable() const;
  [[nodiscard]] std::optional<ShardView> scan(LowShardId output) const;

  const LoweringState& state_;
  std::span<const LowShardId> shards_;
  // The operand's rank and primary axis, when the shards are indexed.
  std::size_t rank_ = 0;
  std::optional<std::size_t> primary_;
  // Sorted by (start, logical_end).
  std::vector<Group> groups_;
  // reach_[g]: the largest logical end among groups_[0..g]. A group before g can contain a
  // range ending at e only while reach_[g] >= e.
  std::vector<uint32_t> reach_;
};

}  // namespace vyx::codegen::low
