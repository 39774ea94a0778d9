#pragma once

// Helpers shared by the planner's randomized checks. Each random helper advances the check's
// generator by a fixed number of draws, so the order of calls fixes a check's whole sequence
// of cases.

#include <cstdint>
#include <utility>

#include "vyx/codegen/layout.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid::tests {

// An extent in [1, 128] (one draw).
inline uint32_t dimension(Rng& random) {
  return random.inclusive<uint32_t>(1, 128);
}

// F16 or F32 with equal chance, never F8E4M3 (one draw).
inline Precision precision(Rng& random) {
  return random.boolean() ? Precision::F16 : Precision::F32;
}

// The format of a precision and a layout, unchanged.
inline TensorFormat format(Precision precision, Layout layout) {
  return TensorFormat{precision, std::move(layout)};
}

// A row-major format for `tiles` tiles (three draws, in this order): replicated or rows
// sharded, standard or interleaved memory, F16 or F32.
inline TensorFormat random_format(Rng& random, uint16_t tiles) {
  const TensorTiling tiling = random.boolean()
                                  ? TensorTiling::replicated(tiles)
                                  : TensorTiling::sharded(TensorAxis::FromEnd(2), tiles);
  Layout layout = Layout::row_major(tiling);
  if (random.boolean())
    layout.memory_class = MemoryClass::Interleaved;
  return format(precision(random), std::move(layout));
}

}  // namespace vyx::codegen::mid::tests
