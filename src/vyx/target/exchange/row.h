#pragma once

// Routing rows: the fixed-size instruction arrays a routed transfer is made of.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vyx/target/hardware.h"

namespace vyx::target {

// Words of one routing row.
inline constexpr std::size_t ROUTING_ROW_WORDS = HardwareTarget::Vyx21.exchange().plan_words;

// A complete little exchange program: Sync 3 first, Return last, zeros after the Return.
using RoutingRow = std::array<uint32_t, ROUTING_ROW_WORDS>;

// The rows of one routed transfer: the sender's row and one row per receiver, in the order of
// the receiver list given to the routing.
struct MulticastPlan {
  RoutingRow sender{};
  std::vector<RoutingRow> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

}  // namespace vyx::target
