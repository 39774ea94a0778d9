#pragma once

// The error of every exchange routing, timing, encoding, patching and decoding step.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "vyx/support/debug_text.h"

namespace vyx::target::exchange {

// Callers match on the variant; the error has a debug text but no message and no equality.
class ExchangeError {
 public:
  // A logical tile outside the topology, without a pair partner, or without a schedule.
  struct Tile {
    uint16_t tile = 0;
  };
  // A point-to-point transfer whose receiver is its sender.
  struct DuplicateTile {};
  // A transfer size outside the routable range.
  struct Count {
    uint32_t count = 0;
  };
  // An empty, duplicated, unpaired or unknown tile or receiver set.
  struct ReceiverSet {};
  // A timing, encoding, patching or validation failure. The message is a fixed text with static
  // storage duration (a string literal).
  struct Schedule {
    std::string_view message;
  };
  struct PlanOffsetRange {
    uint32_t cycles = 0;
    uint32_t maximum = 0;
  };
  // An address an instruction word cannot carry, or a row without a word to carry it.
  struct Address {
    uint32_t address = 0;
  };
  struct HostPacket {};

  // Alternatives in tag order: the index of the active one is the error's tag.
  using Kind = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange,
                            Address, HostPacket>;

  template <class V>
  requires std::constructible_from<Kind, V&&> ExchangeError(
      V&& kind)  // NOLINT(google-explicit-constructor): errors convert from variants
      : kind_(std::forward<V>(kind)) {}

  [[nodiscard]] const Kind& kind() const { return kind_; }
  [[nodiscard]] std::size_t tag() const { return kind_.index(); }

  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(kind_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&kind_);
  }

  // The message of a `Schedule` error; nothing for every other variant.
  [[nodiscard]] std::optional<std::string_view> schedule_message() const;

 private:
  Kind kind_;
};

void debug_write(DebugOut& out, const ExchangeError& error);

}  // namespace vyx::target::exchange

namespace vyx::target {
// Every module of the target library raises it.
using exchange::ExchangeError;
}  // namespace vyx::target
