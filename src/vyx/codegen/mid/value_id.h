#pragma once

// The id of a planned value, shared by the planned graph and the stage schedules that name its
// values.

#include <compare>
#include <cstdint>
#include <utility>

#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {

// The position of a planned value in its graph's value list. Callers that index the list widen
// the number themselves.
struct MidValueId {
  uint32_t value = 0;

  [[nodiscard]] static constexpr MidValueId from_index(uint32_t index) { return MidValueId{index}; }
  [[nodiscard]] constexpr uint32_t index() const { return value; }

  friend auto operator<=>(const MidValueId&, const MidValueId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MidValueId& id) {
    return H::combine(std::move(h), id.value);
  }
};

inline void debug_write(DebugOut& out, const MidValueId& id) {
  DebugTuple(out, "MidValueId").item(id.value);
}

}  // namespace vyx::codegen::mid
