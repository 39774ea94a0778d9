/*
 * Builds the starting state of a lowering from a graph: its shard table, the target and the values
 * of its parameter inputs in graph order, or the table's error if that cannot be made.
 */
#include "vyx/codegen/low/state.h"

#include <utility>

namespace vyx::codegen::low {

LowResult<LoweringState> LoweringState::create(const mid::MidGraph& graph, uint16_t tile_count,
                                               vyx::target::HardwareTarget target) {
  auto table = ShardTable::create(graph, tile_count);
  if (!table)
    return std::unexpected(std::move(table.error()));
  LoweringState state;
  state.target = target;
  state.shards = std::move(*table);
  for (const mid::MidInput& input : graph.inputs) {
    if (input.kind == GraphInputKind::Parameter)
      state.parameters.push_back(input.value);
  }
  return state;
}

}  // namespace vyx::codegen::low
