#pragma once

// The error of every exchange routing, timing, encoding, patching and decoding step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"

namespace vyx::target::exchange {

namespace exchange_error {
// A logical tile outside the topology, without a pair partner, or without a schedule.
struct Tile {
  uint16_t tile = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};
// A point-to-point transfer whose receiver is its sender.
struct DuplicateTile {
  friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
};
// A transfer size outside the routable range.
struct Count {
  uint32_t count = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
// An empty, duplicated, unpaired or unknown tile or receiver set.
struct ReceiverSet {
  friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
};
// A timing, encoding, patching or validation failure. The message is a fixed text with static
// storage duration (a string literal); two messages are equal when their texts are.
struct Schedule {
  std::string_view message;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct PlanOffsetRange {
  uint32_t cycles = 0;
  uint32_t maximum = 0;
  friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
};
// An address an instruction word cannot carry, or a row without a word to carry it.
struct Address {
  uint32_t address = 0;
  friend bool operator==(const Address&, const Address&) = default;
};
struct HostPacket {
  friend bool operator==(const HostPacket&, const HostPacket&) = default;
};
}  // namespace exchange_error

// Callers match on the variant; the error has a debug text but no message. The alternatives are
// in tag order: the index of the active one is the error's tag.
struct ExchangeError : ErrorVariant<exchange_error::Tile, exchange_error::DuplicateTile,
                                    exchange_error::Count, exchange_error::ReceiverSet,
                                    exchange_error::Schedule, exchange_error::PlanOffsetRange,
                                    exchange_error::Address, exchange_error::HostPacket> {
  using Tile = exchange_error::Tile;
  using DuplicateTile = exchange_error::DuplicateTile;
  using Count = exchange_error::Count;
  using ReceiverSet = exchange_error::ReceiverSet;
  using Schedule = exchange_error::Schedule;
  using PlanOffsetRange = exchange_error::PlanOffsetRange;
  using Address = exchange_error::Address;
  using HostPacket = exchange_error::HostPacket;
  using ErrorVariant::ErrorVariant;

  [[nodiscard]] std::size_t tag() const { return index(); }

  // The message of a `Schedule` error; nothing for every other variant.
  [[nodiscard]] std::optional<std::string_view> schedule_message() const;
};

void debug_write(DebugOut& out, const ExchangeError& error);

}  // namespace vyx::target::exchange

namespace vyx::target {
// Every module of the target library raises it.
using exchange::ExchangeError;

// A schedule error with a fixed message, ready to return.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_error(const char* message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}
}  // namespace vyx::target
