#pragma once

// Exchange lowering: every exchange phase of a placed program becomes a physical phase, the
// encoded exchange program of every tile with its incoming base, the phase length, the timed
// sends and receives of every tile and the per-iteration row patches of transfers that read an
// iterated repeat argument.

#include <cstdint>
#include <optional>
#include <vector>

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

namespace exchange_lowering_error {
struct Exchange {
  target::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
struct UnplacedShard {
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
struct InvalidDestination {
  friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
};
struct UnalignedPayload {
  friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
};
struct SizeMismatch {
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
struct IncompatibleRepeatRows {
  friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
};
}  // namespace exchange_lowering_error

// The error of every exchange lowering step (debug form only, no display texts).
struct ExchangeLoweringError
    : ErrorVariant<exchange_lowering_error::Exchange, exchange_lowering_error::Storage,
                   exchange_lowering_error::UnplacedShard,
                   exchange_lowering_error::InvalidDestination,
                   exchange_lowering_error::UnalignedPayload,
                   exchange_lowering_error::SizeMismatch, exchange_lowering_error::Overflow,
                   exchange_lowering_error::IncompatibleRepeatRows> {
  using Exchange = exchange_lowering_error::Exchange;
  using Storage = exchange_lowering_error::Storage;
  using UnplacedShard = exchange_lowering_error::UnplacedShard;
  using InvalidDestination = exchange_lowering_error::InvalidDestination;
  using UnalignedPayload = exchange_lowering_error::UnalignedPayload;
  using SizeMismatch = exchange_lowering_error::SizeMismatch;
  using Overflow = exchange_lowering_error::Overflow;
  using IncompatibleRepeatRows = exchange_lowering_error::IncompatibleRepeatRows;

  using ErrorVariant::ErrorVariant;
  ExchangeLoweringError(target::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(exchange_lowering_error::Exchange{std::move(error)}) {}
  ExchangeLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(exchange_lowering_error::Storage{std::move(error)}) {}
};

// The variant name, with the wrapped error for Exchange and Storage.
void debug_write(DebugOut& out, const ExchangeLoweringError& error);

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

// One physical phase per exchange phase of the program, in program order, or the first error.
[[nodiscard]] Result<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement,
    target::HardwareTarget target);

// The program of a tile without transfers in a phase: the single return word.
[[nodiscard]] std::vector<uint32_t> inactive_exchange_program();

}  // namespace vyx::codegen::exchange
