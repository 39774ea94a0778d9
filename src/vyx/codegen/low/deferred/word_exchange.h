#pragma once

// Word-exchange fragments: a deferred conversion reaches its consumer either by exchanging its
// pieces straight from the source shards, pairing bytes in logical element order, or by being
// packed into the destination first. An exchange moves whole 32-bit words, so the direct way
// needs every piece to break into runs that are word sized and contiguous on both sides.
// `mapping_word_exchange_fragments` counts those runs and `mappings_benefit_from_word_exchange`
// prices them against packing, for the target's costs (both defined in word_exchange.cc); this
// header also holds the span rules they rest on.

#include <cstdint>
#include <optional>
#include <span>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/codegen/storage.h"
#include "vyx/target/hardware.h"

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

// The number of word fragments (runs contiguous on both sides, a positive multiple of 4 bytes
// and at most one transfer long) that exchange the mappings pairing bytes in logical element
// order; none, after a TRACE event, when a pair has an unaligned span or unequal byte totals
// on its two sides. Storage when a view's spans cannot be listed; IdOverflow when the
// target's transfer limit overflows 32 bits in bytes.
[[nodiscard]] LowResult<std::optional<uint64_t>> mapping_word_exchange_fragments(
    const ShardTable& shards, const WorkRecorder& work, vyx::target::HardwareTarget hardware,
    std::span<const ViewMapping> mappings);
// Whether the pair exchanges word by word in logical element order: the rule of
// `mapping_word_exchange_fragments` for one pair (with its TRACE event when it does not).
// Storage when a view's spans cannot be listed.
[[nodiscard]] LowResult<bool> exchanges_in_words(const ShardTable& shards, const WorkRecorder& work,
                                                 const ViewMapping& mapping);
// Whether exchanging the mappings word by word is strictly cheaper than packing
// `destination` from row-major data; false when they cannot be exchanged word by word.
// Emits a TRACE event with the prices when it compares them. Storage when the destination's
// size cannot be computed, and the errors of `mapping_word_exchange_fragments`.
[[nodiscard]] LowResult<bool> mappings_benefit_from_word_exchange(
    const ShardTable& shards, const WorkRecorder& work, vyx::target::HardwareTarget hardware,
    std::span<const ViewMapping> mappings, LowShardId destination);

}  // namespace vyx::codegen::low
