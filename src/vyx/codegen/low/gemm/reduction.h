#pragma once

// Reductions of partial products at tile level. A matrix product whose inner dimension is split
// over tiles leaves a partial-sum tensor whose leading axis counts the inner partitions; a Reduce
// sums its partials into the product. The step reads the shard table, adds packed buffers to it
// and appends to the work recorder (defined in reduction.cc).

#include <span>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::low {

// Gathers, for every output shard, the partials of its elements from all inner partitions
// into F16 buffers on its tile and sums them there. The partial shards that hold the same
// region (apart from the leading axis) form a group; each output shard meeting a group gets
// an `initial` buffer (seeded with the partial on its own tile, if any, else the first), a
// `remote` buffer the other partials are exchanged into, and a `result` buffer. `Complete`
// staging receives all remote partials in one exchange phase and sums them with one
// `ReductionSum`; `Streamed` receives and sums one per phase, the accumulator alternating
// between `initial` and `result`. Work enters the lists per stage (its phase, the seed copies
// after the first phase only, its sums), then the copies of the sums into the output shards.
// InvalidOperatorPlan for other than one input and one result, inner partitions below 2 or
// past 16 bits, a partial or result that is not F16, a group whose partials do not hold each
// inner partition exactly once, a piece of an output shard of 0 elements or not a multiple
// of 8, or output shards that do not cover a group exactly; UnknownValue for a value without
// shards; IdOverflow when counts or ids overflow; and the errors of the copies and appends.
[[nodiscard]] LowResult<void> lower_reduction(ShardTable& shards, WorkRecorder& work,
                                              const mid::MidOperation& operation,
                                              ReductionStaging staging,
                                              const OperatorRequirements& requirements,
                                              std::span<TileWorkList> tiles);

}  // namespace vyx::codegen::low
