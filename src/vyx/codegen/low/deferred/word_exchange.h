#pragma once

// Word-exchange fragments: a deferred conversion reaches its consumer either by exchanging its
// pieces straight from the source shards, pairing bytes in logical element order, or by being
// packed into the destination first. An exchange moves whole 32-bit words, so the direct way
// needs every piece to break into runs that are word sized and contiguous on both sides.
// `LoweringState::mapping_word_exchange_fragments` counts those runs and
// `mappings_benefit_from_word_exchange` prices them against packing (declared in state.h,
// defined in word_exchange.cc); this header holds the span rules they rest on.

#include <cstdint>
#include <optional>
#include <span>

#include "vyx/codegen/storage.h"

namespace vyx::codegen::low {

// The unit an exchange moves.
inline constexpr uint32_t kExchangeWordBytes = 4;

// Whether every span starts and ends on a word boundary.
[[nodiscard]] bool spans_word_aligned(std::span<const ByteSpan> spans);

// The bytes of all spans together.
[[nodiscard]] uint64_t span_total_bytes(std::span<const ByteSpan> spans);

// The number of runs that exchange `source` into `destination` byte for byte in list order:
// each run is contiguous in both lists and at most `cap` bytes long, cut where either side's
// span ends. None when a run would be empty or not a whole number of words, or the lists do
// not end together.
[[nodiscard]] std::optional<uint64_t> paired_word_fragments(std::span<const ByteSpan> source,
                                                            std::span<const ByteSpan> destination,
                                                            uint32_t cap);

}  // namespace vyx::codegen::low
