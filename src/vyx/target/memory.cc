/*
 * Walks a byte range one memory element at a time, deriving each element from the cursor and then
 * moving the cursor to that element's end.
 */
#include "vyx/target/memory.h"

#include <algorithm>
#include <limits>

#include "vyx/support/checked.h"
#include "vyx/target/hardware.h"

namespace vyx::target {

void debug_write(DebugOut& out, const MemoryElement& element) {
  DebugRecord(out, "MemoryElement")
      .field("interleaved", element.interleaved)
      .field("index", element.index);
}

std::optional<MemoryElement> MemoryElements::next() {
  if (cursor >= end)
    return std::nullopt;
  const bool interleaved = cursor >= VYX21_INTERLEAVED_MEMORY_BASE;
  const uint32_t base = interleaved ? VYX21_INTERLEAVED_MEMORY_BASE : 0;
  const uint32_t size = memory_element_bytes(interleaved);
  const uint32_t index = (cursor - base) / size;
  // The topmost element ends at 2^32, which would wrap to 0 and restart the walk; saturating
  // leaves the cursor at the end instead.
  const uint32_t element_end = saturating_add_u32(base, saturating_mul_u32(index + 1, size));
  cursor = std::min(element_end, end);
  return MemoryElement{.interleaved = interleaved, .index = index};
}

MemoryElements memory_elements_for_words(uint32_t address, uint32_t words) {
  return MemoryElements{.cursor = address,
                        .end = saturating_add_u32(address, saturating_mul_u32(words, 4))};
}

}  // namespace vyx::target
