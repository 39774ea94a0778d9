#pragma once

// Where a tile's storage changes hands. Placement gives storage to a shard (with the shards that
// share it: an alias group) for the steps of its tile's work list during which it is live, and
// gives the same bytes to other shards before and after. What a former occupant left there is
// not the new occupant's data: to the executor those bytes hold nothing from the step the new
// occupant's life starts, so that a kernel reading bytes its operand's shard never wrote (the
// masked rows of a staging buffer, say) is reported, whatever happened to lie there before.

#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/low/program.h"
#include "vyx/codegen/place/placement.h"

namespace vyx::execute {

// A range of a tile's storage that a new occupant takes over at a step.
struct Handover {
  uint32_t step = 0;
  uint32_t address = 0;
  uint32_t bytes = 0;

  friend bool operator==(const Handover&, const Handover&) = default;
};

class Handovers {
 public:
  // Steps count per tile as placement counts them (codegen::place::collect_lifetimes): items of
  // a tile's work list from 1 on, a repeat's body inside it once. Occupants placed at one
  // address whose lives overlap share the storage (an alias group) and take it over once, at
  // the first step of any of them; an empty shard occupies nothing. The program's start hands
  // over nothing.
  Handovers(const codegen::low::LowProgram& program, const codegen::place::Placement& placement);

  // The ranges of `tile` taken over at `step`.
  [[nodiscard]] std::span<const Handover> at(uint16_t tile, uint32_t step) const;

  // The steps a work-list entry takes: 1, or for a repeat its own, its body's and the step
  // after the body.
  [[nodiscard]] static uint32_t steps_of(const codegen::low::LowProgram& program,
                                         const codegen::low::TileWork& entry);

 private:
  // Per tile, ordered by step.
  std::vector<std::vector<Handover>> tiles_;
};

}  // namespace vyx::execute
