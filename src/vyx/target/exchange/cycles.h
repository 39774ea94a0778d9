#pragma once

// Cycle arithmetic on exchange words: every word occupies its advance, and a word starts on the
// sum of the advances of the words before it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vyx/target/exchange/error.h"

namespace vyx::target {

// Cycles the word occupies; 0 for Sync, Return, a SENDPICP second word and unknown words.
[[nodiscard]] uint32_t instruction_advance(uint32_t w);

// Longest advance a timed control word can take: 128 for PIC, 4096 for XPIC, else none.
[[nodiscard]] std::optional<uint32_t> maximum_timed_instruction_advance(uint32_t w);

// Rewrites the advance of a DELAY, PIC or XPIC word in place; the word is unchanged on failure.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(uint32_t& w,
                                                                         uint32_t advance);

// Cycles the whole word list occupies; a SENDPICP second word is skipped, never classified.
[[nodiscard]] std::expected<uint32_t, ExchangeError> plan_event_cycles(
    std::span<const uint32_t> row);

}  // namespace vyx::target
