#pragma once

// The memory elements of a tile: standard memory below 0x80000 in 16 KiB elements numbered from
// address 0, interleaved memory from 0x80000 in 32 KiB elements numbered from 0x80000.

#include <compare>
#include <cstdint>
#include <optional>

#include "vyx/support/debug_text.h"

namespace vyx::target {

// Bytes of one memory element: an allocation that needs elements of its own occupies whole ones.
inline constexpr uint32_t STANDARD_MEMORY_ELEMENT_BYTES = 0x4000;
inline constexpr uint32_t INTERLEAVED_MEMORY_ELEMENT_BYTES = 0x8000;

// The bytes of one element of interleaved or of standard memory.
[[nodiscard]] constexpr uint32_t memory_element_bytes(bool interleaved) {
  return interleaved ? INTERLEAVED_MEMORY_ELEMENT_BYTES : STANDARD_MEMORY_ELEMENT_BYTES;
}

// One memory element. Every standard element orders before every interleaved one.
struct MemoryElement {
  bool interleaved = false;
  uint32_t index = 0;

  friend auto operator<=>(const MemoryElement&, const MemoryElement&) = default;
};

void debug_write(DebugOut& out, const MemoryElement& element);

// The elements a byte range [cursor, end) touches, each once, in ascending address order.
struct MemoryElements {
  // The next byte address to classify.
  uint32_t cursor = 0;
  // Exclusive end of the range.
  uint32_t end = 0;

  // The next touched element; nothing once the range is exhausted.
  std::optional<MemoryElement> next();
};

// The elements touched by `words` 32-bit words from `address`. The byte length and the end
// saturate at 0xFFFFFFFF instead of wrapping around the address space.
[[nodiscard]] MemoryElements memory_elements_for_words(uint32_t address, uint32_t words);

}  // namespace vyx::target
