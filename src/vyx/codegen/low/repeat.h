#pragma once

// Repeat lowering: a counted repeat region is not unrolled. Its body is lowered once, and every
// tile gets one repeat run over its share of the body with the shard bindings of the loop:
// carried values updated in place, invariant values read unchanged, and iterated values read
// block by block at a fixed stride. `LoweringState::lower_repeat` and `append_repeat` are
// declared in state.h and defined in repeat.cc; this header holds the in-place test.

#include <span>

#include "vyx/codegen/mid/ir.h"

namespace vyx::codegen::low {

// Whether the body's yield `value` of a carried value may be written into the storage of the
// carried argument `carried`: the yield may alias the argument through operator plans
// (`value_can_alias`), or it is produced in the body and no operation from its producer on
// (the producer included) reads the argument any more. A yield no body operation produces, and
// that is not the argument, cannot be written in place.
[[nodiscard]] bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                                          std::span<const mid::MidOperation> operations);

}  // namespace vyx::codegen::low
