#pragma once

// The cost of an explicit stage schedule, priced stage by stage at every loop and domain
// coordinate, binding each view exactly as tile-level lowering will.

#include <cstdint>
#include <optional>
#include <span>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/metrics.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::schedule {

// The stages in sequence: a Compute stage costs its busiest tile's kernel cycles, a Move stage
// one exchange phase together with each tile's local copies. None when the schedule cannot be
// costed (a layout that does not resolve, a structural fault, an unusable domain, a view that
// does not bind, a kernel input on another tile than its output, an offset overflow or a local
// geometry that cannot be split into copy calls); failed bindings and unsplittable geometries
// also write one line to standard error.
[[nodiscard]] std::optional<CostEstimate> estimate(std::span<const mid::stage::Stage> stages,
                                                   std::span<const mid::MidValue> values,
                                                   uint16_t tile_count,
                                                   target::HardwareTarget target);

// The fewest cycles `estimate` can give these stages wherever their views bind (so on any tile
// offsets): each Compute stage, at each loop coordinate, costs at least its dearest kernel call
// and at least its kernel cycles spread evenly over all `tile_count` tiles; a Move stage costs at
// least nothing. A schedule that cannot be costed has no cost to bound: what its stages walked
// before the fault is returned.
[[nodiscard]] uint64_t least_cycles(std::span<const mid::stage::Stage> stages, uint16_t tile_count,
                                    target::HardwareTarget target);

}  // namespace vyx::codegen::cost::schedule
