#pragma once

// The error of tile program assembly and of the exchange code layout it runs for every tile.
// Matched on its variants only; its debug text names the variant and its fields.

#include <cstdint>

#include "vyx/codegen/kernel/materialize.h"
#include "vyx/codegen/low/program.h"
#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"

namespace vyx::codegen::tile {

namespace tile_lowering_error {
// A kernel run cannot be turned into a compute step.
struct Kernel {
  kernel::KernelMaterializationError error;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
// A work list names an exchange phase without a physical phase or a placed exchange row.
struct UnknownExchange {
  friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
};
// A physical phase lacks the entry of a compute tile in one of its per-tile lists.
struct MissingExchangeRow {
  uint16_t tile = 0;
  friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
};
// A repeat body holds a repeat.
struct NestedRepeat {
  friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
};
// A 32-bit address or size overflowed, or an index does not fit its integer width.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
// An iterated list of a repeat is not a regular series of word-aligned blocks, or a repeat patch
// does not hold one value per iteration.
struct InvalidRepeat {
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
// Fewer executing tiles than program tiles, or a tile at or past the executing count is asked
// for; `scheduled` is the number of tiles that would have to execute.
struct MissingExecutionTiles {
  uint16_t scheduled = 0;
  uint16_t execution = 0;
  friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
};
// The exchange code region [start, end) reaches past `limit`: the start of interleaved memory or
// the lowest placed shard it would overlap.
struct ExchangeCodeMemory {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t limit = 0;
  friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
};
// An active exchange row shares a memory element with data its own phase moves on that tile.
struct ExchangeRowDataConflict {
  uint16_t tile = 0;
  low::ExchangePhaseId phase;
  uint32_t row_address = 0;
  uint32_t transfer = 0;
  package::ExchangeActivityKind kind = package::ExchangeActivityKind::Send;
  uint32_t data_address = 0;
  friend bool operator==(const ExchangeRowDataConflict&,
                         const ExchangeRowDataConflict&) = default;
};
// A local copy has an unplaced or overflowing address, or no copy kernel fits it.
struct InvalidLocalCopy {
  uint16_t tile = 0;
  low::LowShardId source_shard;
  uint32_t source_offset = 0;
  low::LowShardId destination_shard;
  uint32_t destination_offset = 0;
  uint32_t bytes = 0;
  friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
};
// The program contradicts itself: a compute tile without its work list, a local copy reading a
// shard the program does not hold, or a placed shard whose extents end before they start.
struct MalformedProgram {
  friend bool operator==(const MalformedProgram&, const MalformedProgram&) = default;
};
}  // namespace tile_lowering_error

struct TileLoweringError
    : ErrorVariant<tile_lowering_error::Kernel, tile_lowering_error::UnknownExchange,
                   tile_lowering_error::MissingExchangeRow, tile_lowering_error::NestedRepeat,
                   tile_lowering_error::Overflow, tile_lowering_error::InvalidRepeat,
                   tile_lowering_error::MissingExecutionTiles,
                   tile_lowering_error::ExchangeCodeMemory,
                   tile_lowering_error::ExchangeRowDataConflict,
                   tile_lowering_error::InvalidLocalCopy, tile_lowering_error::MalformedProgram> {
  using Kernel = tile_lowering_error::Kernel;
  using UnknownExchange = tile_lowering_error::UnknownExchange;
  using MissingExchangeRow = tile_lowering_error::MissingExchangeRow;
  using NestedRepeat = tile_lowering_error::NestedRepeat;
  using Overflow = tile_lowering_error::Overflow;
  using InvalidRepeat = tile_lowering_error::InvalidRepeat;
  using MissingExecutionTiles = tile_lowering_error::MissingExecutionTiles;
  using ExchangeCodeMemory = tile_lowering_error::ExchangeCodeMemory;
  using ExchangeRowDataConflict = tile_lowering_error::ExchangeRowDataConflict;
  using InvalidLocalCopy = tile_lowering_error::InvalidLocalCopy;
  using MalformedProgram = tile_lowering_error::MalformedProgram;

  using ErrorVariant::ErrorVariant;
  TileLoweringError(kernel::KernelMaterializationError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(tile_lowering_error::Kernel{std::move(error)}) {}
};

// "MissingExchangeRow(3)", "ExchangeCodeMemory { start: 315392, end: 524292, limit: 524288 }".
void debug_write(DebugOut& out, const TileLoweringError& error);

}  // namespace vyx::codegen::tile
