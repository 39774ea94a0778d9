#pragma once

// The entry of tile-level lowering: turns a planned graph into the tile-level program. It
// creates the lowering state (every planned value's canonical shards), lowers the graph's
// operations in order through `LoweringState::lower_region`, which hands each one to the step
// of its kind and inserts diagnostic checkpoints, and assembles the program's inputs, values
// and outputs from the canonical shards. Repeat lowering lowers each body through the same
// region lowering. The values' layouts are resolved on the shared pool, each on its own, when
// the state is created; everything else runs on the calling thread, so the program does not
// depend on the number of threads.
//
// Diagnostics, target "vyx_codegen::low": the INFO span "vyx_codegen.low.lower_to_tiles"
// around the whole call; per operation the INFO event "lowered mid operation to tile work" (or
// "deferred low-level conversion"), or the ERROR event "failed to lower mid operation to tile
// work" with the error; at the end the INFO event "built logical tile schedule".

#include <cstddef>
#include <cstdint>
#include <span>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"

namespace vyx::codegen::low {

// The tile-level program of `graph` on the configuration's tile count, with checkpoints when
// the configuration asks for them. EmptyTileGroup for a tile count of 0, before anything else;
// otherwise the first error of creating the state, of a lowering step, or of looking up an
// input's or output's shards (UnknownValue). Nothing partial is returned.
[[nodiscard]] LowResult<LowProgram> lower_to_tiles(const mid::MidGraph& graph,
                                                   const PipelineConfig& config);

// Whether a lowered operation is followed by a checkpoint when checkpoints are on: it has a
// source, it ends the run of operations planned from that graph operation (the next one, if
// any, has another source or none), and it is not a conversion without a view transform. A
// deferred operation is never lowered, so it gets none either. `position` must index
// `operations`.
[[nodiscard]] bool checkpoint_follows(std::span<const mid::MidOperation> operations,
                                      std::size_t position);

// Appends a checkpoint after `operation` with this breakpoint to every list, in list order.
void append_checkpoint(std::span<TileWorkList> tiles, OperationId operation, uint8_t breakpoint);

}  // namespace vyx::codegen::low
