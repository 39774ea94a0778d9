#pragma once

// Helpers shared by the randomized checks of tile-level lowering: the fixed format most of them
// give their host inputs and parameters, and whether a tile takes part in an exchange phase,
// repeat bodies included.

#include <cstdint>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"

namespace vyx::codegen::low::tests {

// F16 with rows split over `tiles` tiles, row-major in standard memory. `tiles` is not checked
// here: planning or lowering checks it against the shape.
[[nodiscard]] inline TensorFormat format(uint16_t tiles) {
  return TensorFormat{Precision::F16, Layout::row_sharded(tiles)};
}

// Whether `list` (one of `program`'s work lists), or the body of any repeat run reachable from
// it at any depth, takes part in `phase`.
[[nodiscard]] inline bool contains_phase(const LowProgram& program, const TileWorkList& list,
                                         ExchangePhaseId phase) {
  for (const TileWorkRef& work : program.work(list)) {
    if (const auto* exchange = work.get_if<TileWorkRef::Exchange>()) {
      if (exchange->phase == phase)
        return true;
    } else if (const auto* repeat = work.get_if<TileWorkRef::Repeat>()) {
      if (contains_phase(program, repeat->run->body, phase))
        return true;
    }
  }
  return false;
}

}  // namespace vyx::codegen::low::tests
