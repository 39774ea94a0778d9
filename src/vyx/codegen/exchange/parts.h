#pragma once

// A phase's pieces split into parts that share no tile, scheduled side by side.
//
// A piece touches its source tile, the source's pair partner when it sends 64-bit pairs, and
// its destination tiles; its hazards link it only to pieces on those tiles. The greedy pass
// places each piece from the state of the tiles it touches, and hands out the ready piece of the
// greatest key, which only the piece's own tiles and fixed fields decide. So the pieces of one
// part are placed at the same cycles, and in the same order on each of its tiles, whether the
// part is scheduled alone or within the whole phase: a wide phase (every tile of a group of 30
// sending to every other, say) is scheduled as many small ones at once, and the schedule is the
// phase's own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/exchange/schedule.h"

namespace vyx::codegen::exchange {

struct PhaseParts {
  // The pieces of each part, ascending; the parts in the order of their first pieces.
  std::vector<std::vector<std::size_t>> pieces;
  // The part of each tile, none for a tile that no piece touches.
  std::vector<std::optional<uint32_t>> part_of_tile;
};

// The tile-disjoint parts of the phase's pieces. A paired send whose partner the topology does
// not know stays in its source's part (routing it fails either way).
[[nodiscard]] PhaseParts tile_disjoint_parts(const target::Topology& topology,
                                             std::span<const PendingTransfer> transfers,
                                             uint16_t tile_count);

// One scheduling pass (as materialize_greedy_schedule_impl) over a phase of several parts: the
// parts are scheduled side by side and their tiles gathered into one schedule, equal to the
// phase's own pass. When a part fails, the phase's own pass runs instead, so that the error is
// the one it meets first.
[[nodiscard]] Result<MaterializedSchedule, ExchangeLoweringError> materialize_parts_side_by_side(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<uint32_t>> incoming_bases, uint16_t tile_count,
    const PhaseParts& parts, bool validate_encoding, const PassSignals& signals = {});

}  // namespace vyx::codegen::exchange
