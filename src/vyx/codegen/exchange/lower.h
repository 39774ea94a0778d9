#pragma once

// Exchange lowering: every exchange phase of a placed program becomes a physical phase, the
// encoded exchange program of every tile with its incoming base, the phase length, the timed
// sends and receives of every tile and the per-iteration row patches of transfers that read an
// iterated repeat argument.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/exchange/error.h"
#include "vyx/codegen/exchange/schedule.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/result.h"
#include "vyx/target/exchange/error.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::exchange {

// Per-iteration values of one program word of a send that reads an iterated repeat argument.
struct ExchangeRowPatch {
  // Index of the word in the tile's program.
  uint32_t word_offset = 0;
  // One value per iteration; the first equals the word as encoded.
  std::vector<uint32_t> values;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

void debug_write(DebugOut& out, const ExchangeRowPatch& patch);

// One exchange phase as the tiles run it. Every per-tile list has the program's tile_count
// entries; an idle tile has no program, base 0, no activities and no patches.
struct PhysicalExchangePhase {
  low::ExchangePhaseId id;
  // Each tile's encoded exchange program, ending with the return word; none for an idle tile.
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  // Each tile's incoming base byte address, 0 for none.
  std::vector<uint32_t> incoming_bases;
  // The phase length in cycles.
  uint32_t event_cycles = 0;
  // Each tile's sends and receives, in the order the schedule placed them.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

void debug_write(DebugOut& out, const PhysicalExchangePhase& phase);

// Per iterated repeat argument, the input shards it takes in successive iterations.
using RepeatInputs = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// The iterated arguments of every repeat run of the program. An argument two runs list with
// different inputs is IncompatibleRepeatRows; the same list twice is fine.
[[nodiscard]] Result<RepeatInputs, ExchangeLoweringError> repeat_inputs(
    const low::LowProgram& program);

// Cuts one logical exchange into word-aligned pieces of at most `maximum_transfer_words`
// words, in byte order of the source: a piece ends wherever a source or destination span ends.
// A piece reaches each tile once: destinations that share a tile are sent by separate runs of
// pieces, one per group of destinations on distinct tiles, the groups in destination order.
[[nodiscard]] Result<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement,
    const low::LogicalExchange& exchange, uint32_t maximum_transfer_words);

// Merges every piece into the one kept before it when both continue each other contiguously on
// every side (same source tile, width and shard, same destination tiles) within the piece
// limit; pieces of different logical exchanges merge too. Source elements are left stale.
[[nodiscard]] std::vector<PendingTransfer> coalesce_pending_transfers(
    std::vector<PendingTransfer> transfers, uint32_t maximum_transfer_words);

// Gives every piece that reads an iterated argument one source address per iteration, and
// refreshes every piece's source elements.
[[nodiscard]] Result<void, ExchangeLoweringError> attach_repeat_source_addresses(
    std::vector<PendingTransfer>& transfers, const RepeatInputs& inputs,
    const place::Placement& placement);

// Per tile, the incoming base: the destination address of the one single-destination piece
// that is all the tile receives in the phase; none for every other tile.
[[nodiscard]] Result<std::vector<std::optional<uint32_t>>, ExchangeLoweringError> incoming_bases(
    std::span<const PendingTransfer> transfers, uint16_t tile_count);

// The per-iteration patches of one tile's finished program: one per address-carrying word of
// every send whose source is an iterated argument. `sends` are the sends placed on the tile, in
// row order.
[[nodiscard]] Result<std::vector<ExchangeRowPatch>, ExchangeLoweringError> repeat_row_patches(
    std::span<const uint32_t> program, std::span<const ScheduledSend> sends,
    const RepeatInputs& inputs, const place::Placement& placement);

// One physical phase per exchange phase of the program, in program order, or the first error.
[[nodiscard]] Result<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement,
    target::HardwareTarget target);

// The program of a tile without transfers in a phase: the single return word.
[[nodiscard]] std::vector<uint32_t> inactive_exchange_program();

}  // namespace vyx::codegen::exchange
