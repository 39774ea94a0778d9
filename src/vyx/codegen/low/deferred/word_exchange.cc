/*
 * Decides whether data can move between shards directly in whole exchange words or should be
 * packed row-major first. For a pair of views, the byte spans of both sides are listed in logical
 * order and walked together, with a fragment cut wherever a span ends on either side or the
 * transfer cap is reached. One pair that cannot be cut into whole words rules out the whole set,
 * reported as an empty optional and kept apart from errors. The fragment count is then priced in
 * cycles, with any padding fill added, and compared with the price of packing.
 */
#include "vyx/codegen/low/deferred/word_exchange.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/low/diagnostics.h"
#include "vyx/diag/diag.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// Filling padding costs one launch plus this many bytes per cycle (8 lanes of 6 bytes).
constexpr uint64_t kPaddingFillBytesPerCycle = 48;

// One side of a fragment walk: the span being consumed and how far.
struct SpanCursor {
  // Borrowed: the list of spans has to outlive the cursor.
  std::span<const ByteSpan> spans;
  std::size_t index = 0;
  uint32_t consumed = 0;

  [[nodiscard]] bool inside() const { return index < spans.size(); }
  // Valid only while inside() holds, since it indexes the current span.
  [[nodiscard]] uint32_t remaining() const { return spans[index].bytes - consumed; }
  [[nodiscard]] bool at_clean_end() const { return index == spans.size() && consumed == 0; }
  // The step must not exceed remaining(). A larger one would skip past the equality test, so the
  // cursor would stay on this span and remaining() would wrap around.
  void advance(uint32_t bytes) {
    consumed += bytes;
    if (consumed == spans[index].bytes) {
      ++index;
      consumed = 0;
    }
  }
};

void report_unexchangeable_pair(const ShardTable& shards, const ViewMapping& mapping,
                                std::span<const ByteSpan> source_spans,
                                std::span<const ByteSpan> destination_spans, bool aligned,
                                uint64_t source_bytes, uint64_t destination_bytes) {
  diag::trace(kDiagTarget, "deferred logical fragment cannot be exchanged directly",
              diag::field("source", mapping.source),
              diag::field("destination", mapping.destination),
              diag::field("source_order",
                          shards.shard(mapping.source.shard).tensor_type.format.layout.order),
              diag::field("destination_order",
                          shards.shard(mapping.destination.shard).tensor_type.format.layout.order),
              diag::field("source_spans", source_spans),
              diag::field("destination_spans", destination_spans), diag::field("aligned", aligned),
              diag::field("source_bytes", source_bytes),
              diag::field("destination_bytes", destination_bytes));
}

// What filling the shard's padding adds to a direct exchange: nothing without padding.
uint64_t padding_fill_cycles(const ShardTable& shards, vyx::target::HardwareTarget hardware,
                             LowShardId destination, uint64_t storage_bytes) {
  if (!shards.shard_has_padding(destination))
    return 0;
  // The fill is priced on the whole storage of the shard, not on the padding alone. For 100 bytes
  // that is the launch plus 3 cycles, as 100 / 48 rounds up.
  return saturating_add(hardware.costs().kernel_launch_cycles,
                        div_ceil(storage_bytes, kPaddingFillBytesPerCycle));
}

}  // namespace

// Offset and length must both be whole words; an empty list passes.
bool spans_word_aligned(std::span<const ByteSpan> spans) {
  return std::ranges::all_of(spans, [](const ByteSpan& span) {
    return span.offset % kExchangeWordBytes == 0 && span.bytes % kExchangeWordBytes == 0;
  });
}

uint64_t span_total_bytes(std::span<const ByteSpan> spans) {
  // The sum saturates, so a huge list gives the largest value instead of wrapping to a small one.
  uint64_t total = 0;
  for (const ByteSpan& span : spans)
    total = saturating_add(total, span.bytes);
  return total;
}

std::optional<uint64_t> paired_word_fragments(std::span<const ByteSpan> source,
                                              std::span<const ByteSpan> destination, uint32_t cap) {
  // Looks at span lengths alone, so alignment of the offsets is for the caller to check. With
  // 4-byte words, source spans of 8 and 8 bytes against destination spans of 12 and 4 are cut into
  // 8, 4 and 4: three fragments.
  SpanCursor from{source};
  SpanCursor to{destination};
  uint64_t fragments = 0;
  while (from.inside() && to.inside()) {
    // The cap splits long spans: 40 bytes on both sides under a cap of 16 become 16, 16 and 8.
    const uint32_t bytes = std::min({from.remaining(), to.remaining(), cap});
    // The zero test also ends the walk for a cap of 0, which would otherwise never move the
    // cursors.
    if (bytes == 0 || bytes % kExchangeWordBytes != 0)
      return std::nullopt;
    fragments = saturating_add(fragments, 1);
    from.advance(bytes);
    to.advance(bytes);
  }
  // One side ran out before the other, so the lengths do not pair up. Two empty lists do end
  // together and give 0 fragments, which is a count and not a refusal.
  if (!from.at_clean_end() || !to.at_clean_end())
    return std::nullopt;
  return fragments;
}

namespace {

// The word fragments of one pair, as `mapping_word_exchange_fragments` counts them.
LowResult<std::optional<uint64_t>> pair_word_fragments(const ShardTable& shards,
                                                       const WorkRecorder& work,
                                                       const ViewMapping& mapping, uint32_t cap) {
  // Both sides are asked for in logical order, so that equal distances along the two lists stand
  // for the same data even when the storage orders differ.
  const auto source_spans = work.view_spans(shards, SpanOrder::Logical, mapping.source);
  if (!source_spans)
    return std::unexpected(source_spans.error());
  const auto destination_spans = work.view_spans(shards, SpanOrder::Logical, mapping.destination);
  if (!destination_spans)
    return std::unexpected(destination_spans.error());
  const bool aligned = spans_word_aligned(*source_spans) && spans_word_aligned(*destination_spans);
  const uint64_t source_bytes = span_total_bytes(*source_spans);
  const uint64_t destination_bytes = span_total_bytes(*destination_spans);
  // Checked before the walk so that the event can say which condition failed. Once both hold, a
  // cap of whole words keeps the cuts whole, and what can still refuse the pair is a span of
  // length zero or a cap of 0.
  if (!aligned || source_bytes != destination_bytes) {
    report_unexchangeable_pair(shards, mapping, *source_spans, *destination_spans, aligned,
                               source_bytes, destination_bytes);
    return std::nullopt;
  }
  return paired_word_fragments(*source_spans, *destination_spans, cap);
}

}  // namespace

LowResult<std::optional<uint64_t>> mapping_word_exchange_fragments(
    const ShardTable& shards, const WorkRecorder& work, vyx::target::HardwareTarget hardware,
    std::span<const ViewMapping> mappings) {
  // The hardware limit is in words while the walk counts bytes; a product that does not fit is
  // returned as an id overflow.
  const auto cap = checked_mul(hardware.exchange().maximum_transfer_words, kExchangeWordBytes);
  if (!cap)
    return id_overflow();
  uint64_t fragments = 0;
  for (const ViewMapping& mapping : mappings) {
    const auto pair_fragments = pair_word_fragments(shards, work, mapping, *cap);
    // Passes the pair's result on unchanged, be it an error or a refusal, and leaves the later
    // mappings unread. With no mappings at all the total is 0.
    if (!pair_fragments || !pair_fragments->has_value())
      return pair_fragments;
    fragments = saturating_add(fragments, **pair_fragments);
  }
  return fragments;
}

LowResult<bool> exchanges_in_words(const ShardTable& shards, const WorkRecorder& work,
                                   const ViewMapping& mapping) {
  // Fragments are cut at the cap, a whole number of words, so no cap changes the answer.
  constexpr uint32_t kNoCap =
      std::numeric_limits<uint32_t>::max() / kExchangeWordBytes * kExchangeWordBytes;
  const auto fragments = pair_word_fragments(shards, work, mapping, kNoCap);
  if (!fragments)
    return std::unexpected(fragments.error());
  // The count is dropped here, as it was taken without the hardware's cap and must not be used for
  // pricing.
  return fragments->has_value();
}

LowResult<bool> mappings_benefit_from_word_exchange(const ShardTable& shards,
                                                    const WorkRecorder& work,
                                                    vyx::target::HardwareTarget hardware,
                                                    std::span<const ViewMapping> mappings,
                                                    LowShardId destination) {
  const auto fragments = mapping_word_exchange_fragments(shards, work, hardware, mappings);
  if (!fragments)
    return std::unexpected(fragments.error());
  // A set that cannot be exchanged directly is no failure: the answer is simply to pack.
  if (!fragments->has_value())
    return false;
  const LowShard& packed = shards.shard(destination);
  const auto storage_bytes = shard_storage_bytes(packed);
  if (!storage_bytes)
    return std::unexpected(storage_bytes.error());
  // Every precision is at least one byte wide; the guard only keeps the division defined.
  const uint64_t element_bytes = std::max<uint64_t>(packed.tensor_type.format.precision.bytes(), 1);
  // Derived from the storage size, so padding elements are priced as packed too.
  const uint64_t elements = div_ceil<uint64_t>(*storage_bytes, element_bytes);
  const uint64_t packed_cycles =
      cost::row_major_pack_cycles(packed.tensor_type, elements, hardware);
  // Fragments times their price, plus the padding fill. If 10 fragments cost 6 cycles each and
  // there is no padding, the sum is 60, and going direct wins from a packing price of 61 up.
  // Saturation keeps an overflowing sum at the maximum, which can never be below the packing
  // price.
  const uint64_t fragment_cycles =
      saturating_add(saturating_mul(**fragments, hardware.costs().logical_fragment_cycles),
                     padding_fill_cycles(shards, hardware, destination, *storage_bytes));
  // Equal prices keep packing.
  const bool direct = fragment_cycles < packed_cycles;
  diag::trace(kDiagTarget, "selected logical conversion materialization",
              diag::field("destination", destination.index()),
              diag::field("fragments", **fragments),
              diag::field("fragment_cycles", fragment_cycles),
              diag::field("packed_cycles", packed_cycles), diag::field("direct", direct));
  return direct;
}

}  // namespace vyx::codegen::low
