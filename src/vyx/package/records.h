#pragma once

// Package records shared with the code generator: tile memory regions and the kinds of
// scheduled exchange activity.

#include <compare>
#include <cstdint>

#include "vyx/support/debug_text.h"

namespace vyx::package {

// A half-open byte range [start, end) of tile memory. Built unchecked: a region whose end lies
// below its start is empty and has size 0. Ordered by start, then end.
struct AddressRegion {
  uint32_t start = 0;
  uint32_t end = 0;

  [[nodiscard]] constexpr uint32_t size() const { return end < start ? 0 : end - start; }
  [[nodiscard]] constexpr bool is_empty() const { return start >= end; }

  friend auto operator<=>(const AddressRegion&, const AddressRegion&) = default;
};

void debug_write(DebugOut& out, const AddressRegion& region);

// What a tile does in one scheduled exchange activity.
enum class ExchangeActivityKind : uint8_t { Send, Receive, PartnerBusy };

void debug_write(DebugOut& out, ExchangeActivityKind kind);

}  // namespace vyx::package
