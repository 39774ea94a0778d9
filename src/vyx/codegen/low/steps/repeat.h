#pragma once

// Repeat lowering: a counted repeat region is not unrolled. Its body is lowered once, and every
// tile gets one repeat run over its share of the body with the shard bindings of the loop:
// carried values updated in place, invariant values read unchanged, and iterated values read
// block by block at a fixed stride. `LoweringState::lower_repeat` and `append_repeat` are
// declared in state.h and defined in repeat.cc; this header holds the in-place test and the
// region's reads that decide whether a carried value may take its initial value's storage.

#include <cstddef>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/ir/ir.h"

namespace vyx::codegen::low {

// Whether the body's yield `value` of a carried value may be written into the storage of the
// carried argument `carried`. The yield is the argument itself; or it is produced in the body
// and, once its producer has written it over the argument, no later operation reads the
// argument any more; the producer itself may read the argument only where its plan lets its
// output take the place of its inputs (`value_can_alias`: an element is then read before it is
// overwritten). A yield no body operation produces, and that is not the argument, cannot be
// written in place.
[[nodiscard]] bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                                          std::span<const mid::MidOperation> operations);

// Where a region last reads each allocation (the storage that a value and every value rooted in
// it share): the position of the last operation that takes one of its values as an input
// (iterated sequences included), or past every operation for one the region keeps after its
// last operation. A loop writes its carried values into their initial values' storage only
// when nothing reads that storage after the loop. Look-ups only; nothing iterates the map.
class StorageReads {
 public:
  // `values` are the planned values, indexed by id; `retained` are the values the region keeps
  // after its last operation (the graph's outputs, or a body's yields).
  StorageReads(std::span<const mid::MidValue> values, std::span<const mid::MidOperation> operations,
               std::span<const mid::MidValueId> retained);

  // Whether an operation after `position`, or the region's end, reads the storage of `value`.
  [[nodiscard]] bool read_after(mid::MidValueId value, std::size_t position) const;

 private:
  // The value's allocation root; a value outside the table is its own.
  [[nodiscard]] mid::MidValueId root_of(mid::MidValueId value) const;
  void note_read(mid::MidValueId value, std::size_t position);

  std::span<const mid::MidValue> values_;
  absl::flat_hash_map<mid::MidValueId, std::size_t> last_read_;
};

}  // namespace vyx::codegen::low
