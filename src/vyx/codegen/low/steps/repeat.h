#pragma once

// Repeat lowering: a counted repeat region is not unrolled. Its body is lowered once, and every
// tile gets one repeat run over its share of the body with the shard bindings of the loop:
// carried values updated in place, invariant values read unchanged, and iterated values read
// block by block at a fixed stride. `lower_repeat` (defined in repeat.cc) reads and aliases
// shards of the shard table, appends copies and repeat runs to the work recorder, and lowers
// the body through the driver's region lowering, which it is handed. The in-place test and the
// region's reads that decide whether a carried value may take its initial value's storage live
// with the planned program, where planning asks them too.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// The in-place rules of a loop's yields live with the planned program, where planning asks
// them too.
using mid::repeat_yield_can_alias;
using mid::value_can_alias;

// Which storage a region reads after a loop, and so which carried values the loop may update in
// their initial values' storage, is planning's question too.
using mid::carried_in_copies;
using mid::StorageReads;

// Lowers a region's operations, in order, into one fresh work list per tile, without
// checkpoints; `retained_values` are those the region keeps after its last operation. The
// driver's region lowering, handed to the repeat step for its body.
using RegionLowering = std::function<LowResult<std::vector<TileWorkList>>(
    std::span<const mid::MidOperation> operations, std::span<const MidValueId> retained_values)>;

// A counted repeat as one loop per tile (steps/repeat.cc): the body is lowered once for all
// tiles, then every tile, in ascending order, gets a repeat run over a copy of its body list with
// the carried, invariant and iterated values it holds, one entry per shard of their arguments on
// the tile. A carried value lives in its initial input's storage for the whole loop (the body
// argument and the result alias the initial shard, and the yield, unless it is the argument
// itself, is written through a writable alias of the argument), unless the region reads that
// storage after the loop (`reads` after `position`, the repeat's place in the region) or the
// repeat reads the initial value at another input: the loop then works in the argument's own
// storage, filled from the initial shard by local copies just before the run. InvalidRepeat for
// an inconsistent structure (an iterated sequence shorter than the count among them; a longer one
// is read for its first `count` values), RepeatRequiresInPlace for a yield that cannot be written
// in place (a value yielded for two carried values among them: it can take the place of one
// only), InvalidIteratedBlocks for a sequence without equal blocks on a tile, UnknownValue for a
// value without shards or whose shards on a tile do not pair off with the argument's (the loop of
// a tile binds shards of that tile only), IdOverflow when ids or strides overflow, and any error
// of the body's lowering, which `lower_body` does.
[[nodiscard]] LowResult<void> lower_repeat(ShardTable& shards, WorkRecorder& work,
                                           const RegionLowering& lower_body,
                                           const mid::MidOperation& operation,
                                           const mid::MidRepeat& repeat, const StorageReads& reads,
                                           std::size_t position, std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
