#pragma once

// Recording and reading deferred values. A conversion whose result one operator reads slice by
// slice is not lowered where it stands: `defer_conversion` records its result in the deferred
// values and the consumer fetches each region it needs straight from the conversion's source.
// The driver offers every operation to `defer_conversion`; the consumers are attention/ (the
// region queries and `mappings_benefit_from_word_exchange`) and gemm/parallel
// (`dispatch_input_view`). Defined in conversions.cc.

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/low/deferred/deferred_values.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// Whether the conversion was deferred to its consumer (then recorded, its result's canonical
// shards marked Unmaterialized, and nothing lowered for it but the unpacking of source shards
// a view cannot read in place); `next` is the operation after it in its region, nullptr for
// the last. Only a result used exactly once in the region, by an operator operand that asks
// for DispatchSlices, is deferred: uses are every occurrence among the operations' inputs, the
// repeats' iterated sequences and `retained_values`. InvalidConversionPlan for a conversion
// without its mapping list (whatever its strategy) or with source shards to unpack that
// cannot be; UnknownValue for an input or result without shards.
[[nodiscard]] LowResult<bool> defer_conversion(ShardTable& shards, WorkRecorder& work,
                                               DeferredValues& deferred,
                                               const mid::MidOperation& operation,
                                               const mid::MidOperation* next,
                                               std::span<const mid::MidOperation> operations,
                                               std::span<const MidValueId> retained_values,
                                               std::span<TileWorkList> tiles);
// The View that the value leads to through Conversion links; nullptr when the value is not
// deferred or the links end at a materialised value.
[[nodiscard]] const DeferredValue::View* deferred_view(const DeferredValues& deferred,
                                                       MidValueId value);
// Whether pieces of the value's deferred view may be exchanged into `destination` in storage
// order, as F16 micro-panels: the value leads to a View, the last dimension of its shards'
// shape is even, and the view's first shard's format exchanges micro-panels with the
// destination's.
[[nodiscard]] bool deferred_supports_physical_exchange(const ShardTable& shards,
                                                       const DeferredValues& deferred,
                                                       MidValueId value, LowShardId destination);
// The (source view, destination view) pairs that fill `logical_target`, a region of the value,
// placed at the start of `destination`: one per distinct intersection of the region with the
// shards that supply it (a deferred value's source shards, else its own), each from the first
// supplier on the destination's tile, else the first. Destination views carry no padding.
// Works for deferred and ordinary values alike. A destination of lower rank takes the region
// without its leading mapped axes of a single element (one head into a matrix panel, say).
// InvalidOperatorPlan when the view transform does not map the region, the destination's rank
// differs from the mapped axes left, or the pieces
// do not cover the region exactly once; IdOverflow for an axis number past 16 bits.
[[nodiscard]] LowResult<std::vector<ViewMapping>> deferred_region_mappings(
    const ShardTable& shards, const DeferredValues& deferred, MidValueId value,
    const TensorRegion& logical_target, LowShardId destination);
// The row-major buffers that pieces of one phase's gathers are packed into, by piece: a piece
// that several destinations read is packed and sent once.
using PackedPieces = std::map<ShardView, LowShardId>;

// How a gather in logical element order moves a piece from another tile whose bytes do not
// pair up in whole words (an exchange moves whole words only), such as a row-major column shard
// whose rows are 22 bytes: the piece is packed on its own tile, by copies appended there at
// once (before the gather's phase, which the caller appends), into a row-major buffer of whole
// words kept in `packed`, so that the phase sends it once to every reader; where the
// destination's runs are not whole words either, it lands in a second buffer, which copies
// added to `landed` put in place once the phase has run.
struct PartWordRoute {
  std::span<TileWorkList> tiles;
  PackedPieces& packed;
  std::vector<PendingLocalCopy>& landed;
};

// Collects the transfers and same-tile copies that bring `region` of the value into
// `destination`. Pieces on the destination's tile become copies, paired by storage bytes under
// the Physical order (pieces cut at micro-panel boundaries first) and by logical element order
// otherwise; the others are added to `transfers` under their source view, or travel packed
// (`part_words`) when, in logical order, they do not pair up in whole words.
// InvalidOperatorPlan when Physical pieces are not word exchangeable; the errors of the
// region's mappings and of packing.
[[nodiscard]] LowResult<void> materialize_deferred_region(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred, MidValueId value,
    const TensorRegion& region, LowShardId destination, const ExchangeOrder& order,
    std::map<ShardView, std::vector<ShardView>>& transfers,
    std::vector<PendingLocalCopy>& local_copies, const PartWordRoute& part_words);

// The view of the value's shard on `tile` narrowed by `ranges`, which a kernel reads. A
// deferred value is first gathered into a new ExchangeStaging shard with the narrowed extents:
// its transfers and copies go to `transfers` and `local_copies` for the caller's phase, and a
// staging shard with padding is zero filled at once (with `provenance`), since the gather
// writes only logical elements and kernels read the padded inner range. The gather pairs bytes
// in logical element order; a piece that does not pair up in whole words travels packed
// (`PartWordRoute`, its buffers kept in `packed`, the copies out of a landing buffer added to
// `local_copies`). UnknownValue when the value has no shard on the tile; the errors of narrowing
// and materialising.
[[nodiscard]] LowResult<ShardView> dispatch_input_view(
    ShardTable& shards, WorkRecorder& work, const DeferredValues& deferred, MidValueId value,
    uint16_t tile, std::span<const ExtentRange> ranges, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles, std::map<ShardView, std::vector<ShardView>>& transfers,
    std::vector<PendingLocalCopy>& local_copies, PackedPieces& packed);

}  // namespace vyx::codegen::low
