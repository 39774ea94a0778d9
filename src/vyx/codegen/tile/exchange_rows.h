#pragma once

// Exchange row layout: where, in one tile's exchange code region, each phase's exchange row and
// its patch tables lie. Phases whose rows differ only in address operands share one row with the
// operands cleared; a phase that runs such a row brings a setup patch (the byte offsets of the
// words to restore and its own words for them) that turns it back into the phase's own row. Rows
// with per-iteration repeat patches are never shared. On request the layout also checks that an
// active row stays out of the memory elements its own phase sends from or receives into, since
// the exchange fabric and the row fetch would contend for them.
//
// Region layout: the cursor starts at the base rounded up to 8; each newly placed row starts at
// the cursor rounded up to 8; an offsets row follows its row directly; values rows and repeat
// patch rows follow at the cursor (whole words, so 4-byte aligned). Phases are placed in list
// order and the region ends at the final cursor.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/tile/error.h"
#include "vyx/support/result.h"
#include "vyx/target/program.h"

namespace vyx::codegen::tile {

// Every exchange row, and so the region's first byte, starts on this boundary.
inline constexpr uint32_t kExchangeRowAlignment = 8;

// One phase on one tile, as the tile's exchange step runs it.
struct PlacedExchange {
  // Whether the tile has an exchange program of its own in the phase.
  bool active = false;
  // The tile's incoming base in the phase; 0 for a tile past the program's tile count.
  uint32_t incoming_base = 0;
  // The row the tile executes.
  target::PlacedExchangeRow program;
  // Present when `program` is a shared row that must be patched into the phase's own code.
  std::optional<target::ExchangeSetupPatch> setup_patch;
  // One per repeat patch of the phase on the tile, in order, with its values placed as a row.
  std::vector<target::ExchangePatch> repeat_patches;

  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

// The placed phases of one tile and the end (exclusive) of its exchange code.
struct ExchangeRowLayout {
  std::map<low::ExchangePhaseId, PlacedExchange> rows;
  uint32_t end = 0;

  friend bool operator==(const ExchangeRowLayout&, const ExchangeRowLayout&) = default;
};

// `value` rounded up to a multiple of `alignment` (a non-zero power of two: exchange rows use 8);
// Overflow past 32 bits, and for an alignment of 0, which has no multiples.
[[nodiscard]] Result<uint32_t, TileLoweringError> align_up(uint32_t value, uint32_t alignment);

// The exchange code of `tile` laid out from `base`. Tiles below `scheduled_tiles` run their own
// program of every phase (the return word where they have none); later tiles run the return
// word, inactive, in every phase. With `check_data` set, an active row that shares a memory
// element with data of its own phase on the tile is ExchangeRowDataConflict. A phase without
// the tile's entry in one of its per-tile lists is MissingExchangeRow; an address past 32 bits
// is Overflow.
[[nodiscard]] Result<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, uint16_t tile,
    uint16_t scheduled_tiles, uint32_t base, bool check_data);

// The largest exchange code size of the executing tiles [0, execution_tiles): each laid out
// from address 0 without the data check; 0 without executing tiles. The first error ends it.
[[nodiscard]] Result<uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, uint16_t execution_tiles,
    uint16_t scheduled_tiles);

}  // namespace vyx::codegen::tile
