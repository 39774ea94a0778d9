/*
 * Wraps exchange errors in std::unexpected, so a function returning any std::expected with
 * ExchangeError can return one directly, as in `return failure::count(0);`. The helpers only build
 * the value and hold no state.
 */
#pragma once

// Short constructors of the exchange failures raised by the routing modules.

#include <cstdint>
#include <expected>

#include "vyx/target/exchange/error.h"

namespace vyx::target::failure {

[[nodiscard]] inline std::unexpected<ExchangeError> tile(uint16_t logical) {
  return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
}
[[nodiscard]] inline std::unexpected<ExchangeError> duplicate_tile() {
  return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
}
[[nodiscard]] inline std::unexpected<ExchangeError> count(uint32_t items) {
  return std::unexpected(ExchangeError{ExchangeError::Count{items}});
}
[[nodiscard]] inline std::unexpected<ExchangeError> receiver_set() {
  return std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
}
// The error keeps a view of this text and not a copy, so pass a string literal or other static
// storage; null is not allowed.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule(const char* message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}
[[nodiscard]] inline std::unexpected<ExchangeError> address(uint32_t byte_address) {
  return std::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
}

}  // namespace vyx::target::failure
