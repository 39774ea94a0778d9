#pragma once

// Point-wise lowering: GELU and element-wise addition run shard by shard on their output, each
// output shard reading a view of every operand that covers it. The step reads the shard table,
// adds exchange staging to it and appends to the work recorder; this header declares the
// lowering, the broadcast views and the index by which an operand's broadcast source is found for
// each output shard (all defined in pointwise.cc).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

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
  // `shards` are the operand's shards of `table` in the order that decides ties; the table and
  // the span must outlive the index.
  BroadcastSourceIndex(const ShardTable& table, std::span<const LowShardId> shards);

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

  const ShardTable& table_;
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

// The view of `source` that feeds the whole of `output` under broadcasting, if any.
[[nodiscard]] std::optional<ShardView> broadcast_view(const ShardTable& shards, LowShardId source,
                                                      LowShardId output);
// The view of `source` that feeds the region `output_extents` of shard `output` under
// right-aligned broadcasting (the source's trailing axes line up with the output's), if any:
// a size-1 dimension of the source gives [0, 1) when its extent starts at 0 and holds an
// element; every other axis gives the output's logical range, which must lie inside the
// source extent's logical range. The view has no padding and keeps the source's axis fields.
// None when the source has more extents than the output shard.
[[nodiscard]] std::optional<ShardView> broadcast_view_for_extents(
    const ShardTable& shards, LowShardId source, LowShardId output,
    std::span<const ShardExtent> output_extents);
// GELU or addition, output shard by output shard (steps/pointwise.cc): each output shard with an
// element on every axis gets one `kernel` run on its tile that reads, per operand in input
// order, the operand's view of that shard and writes the whole shard, padding included.
// `TileLocal` operands are read from the shard on the same tile with the same extents;
// `BroadcastToOutput` ones from the first shard whose broadcast view covers the output shard.
// A view on another tile is received into an exchange staging shard of its own; all such
// transfers form one exchange phase before the operation's runs. ResultArity for other than
// one result, UnknownValue for a value without shards, InvalidOperatorPlan for an operand
// without a usable shard, IdOverflow when ids run out.
[[nodiscard]] LowResult<void> lower_pointwise(ShardTable& shards, WorkRecorder& work,
                                              const mid::MidOperation& operation,
                                              kernel::TileKernelSpec kernel,
                                              PointwiseInputMapping input_mapping,
                                              const OperatorRequirements& requirements,
                                              std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
