#pragma once

// Scheduling of one exchange phase: hazard edges between the phase's transfer pieces, a greedy
// list scheduler over them, and the placement of every piece in the target's phase program
// builder at the earliest cycle that the builder and the memory timing allow.

#include <cstdint>
#include <vector>

#include "vyx/codegen/low/program.h"
#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/transfer.h"
#include "vyx/target/memory.h"

namespace vyx::codegen::exchange {

// One physical transfer piece of a phase.
struct PendingTransfer {
  target::PhysicalTransfer physical;
  // The logical source shard and the byte offset of the piece's first byte in its storage.
  low::LowShardId source_shard;
  uint32_t source_offset = 0;
  // The memory elements the piece reads at any of its source addresses, ascending, unique.
  std::vector<target::MemoryElement> source_elements;

  // Recomputes source_elements from every source address and the word count.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void debug_write(DebugOut& out, const PendingTransfer& transfer);

// One timed send or receive of a tile.
struct ExchangeActivity {
  // The piece's index in the phase's transfer list after coalescing.
  uint32_t transfer = 0;
  package::ExchangeActivityKind kind = package::ExchangeActivityKind::Send;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
  // The first source address of a send, the destination address of a receive.
  uint32_t address = 0;
  uint32_t words = 0;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

void debug_write(DebugOut& out, const ExchangeActivity& activity);

}  // namespace vyx::codegen::exchange
