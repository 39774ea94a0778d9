#pragma once

// Helpers shared by the planner's randomized checks. Each random helper advances the check's
// generator by a fixed number of draws, so the order of calls fixes a check's whole sequence
// of cases.

#include <cstdint>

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

}  // namespace vyx::codegen::mid::tests
