/*
 * Turns F16 shards stored in 16-element micro-panels into row-major copies that plain readers can
 * use. A first pass holds the canonical shards of a value against the unpacking rule; a second
 * pushes one staging shard per source and appends one rearrangement run to that source's tile. The
 * passes stay apart so that a refusal leaves the shard table and the work recorder untouched. A
 * refusal is an empty optional inside a successful result, while a failed lookup, push or append
 * is an error, so callers have to test both levels.
 */
#include "vyx/codegen/low/deferred/unpack.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/low/diagnostics.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The kernel's unpacking walks whole 16-element micro-panels of the panel axis.
constexpr uint32_t kMicroPanelElements = 16;
// The rearrangement kernel reads and writes its row-major side in whole words.
constexpr uint32_t kUnpackedAlignment = 4;

// The elements the extent stores, padding included.
uint32_t stored_width(const ShardExtent& extent) {
  // Physical, not logical: the extent {1, 16, 26, 32} stores 32 - 16 = 16 elements although only
  // 10 of them are data.
  const std::optional<uint32_t> width = extent.physical_length();
  VYX_ASSERT(width.has_value(), "shard extent ends physically before it starts");
  return *width;
}

// The row-major staging copy of `source`: same tile, shape, precision and extents, private to
// its tile.
LowShard row_major_copy_of(const LowShard& source) {
  LowShard staging;
  staging.tile = source.tile;
  staging.tensor_type = TensorType(source.tensor_type.shape, source.tensor_type.format.precision,
                                   Layout::row_major(TensorTiling::replicated(1)));
  // Keeping the padding gives both full views the same region, so the run maps element to element
  // without resizing.
  staging.extents = source.extents;
  staging.definition = ShardDefinition::Staging{};
  staging.allocation = AllocationRequirements{kUnpackedAlignment, 0, MemoryElementRequirement::Any};
  return staging;
}

void report_refused_unpack(const LowShard& shard) {
  diag::debug(kDiagTarget, "cannot unpack source storage into row-major order",
              diag::field("shard", shard.id.index()), diag::field("rank", shard.extents.size()),
              diag::field("precision", shard.tensor_type.format.precision),
              diag::field("order", shard.tensor_type.format.layout.order),
              diag::field("extents", shard.extents));
}

}  // namespace

bool unpacks_to_row_major(const LowShard& shard) {
  // The rank test must come first, because the panel position chosen below indexes the extents up
  // to 2.
  if (shard.extents.size() != 3 || shard.tensor_type.format.precision != Precision::F16)
    return false;
  // Output order lays its panels along the columns and transposed-left order along the rows, so
  // the extent to test depends on the order.
  const StorageOrder& order = shard.tensor_type.format.layout.order;
  std::size_t panel_position = 0;
  if (order.is_native(NativeKernelOrder::Output))
    panel_position = 2;
  else if (order.is_native(NativeKernelOrder::TransposedLeft))
    panel_position = 1;
  else
    return false;
  // Stored width 32 passes as two whole panels; width 24 leaves 8 elements over and is refused.
  return stored_width(shard.extents[panel_position]) % kMicroPanelElements == 0;
}

LowResult<std::optional<std::vector<LowShardId>>> unpack_mpu_to_row_major(
    ShardTable& shards, WorkRecorder& work, MidValueId source, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
  const auto canonical_shards = shards.value_shards(source);
  if (!canonical_shards)
    return std::unexpected(canonical_shards.error());
  // Copied: pushing staging shards below may move the lists the span lends from.
  const std::vector<LowShardId> sources(canonical_shards->begin(), canonical_shards->end());
  for (const LowShardId id : sources) {
    if (!unpacks_to_row_major(shards.shard(id))) {
      report_refused_unpack(shards.shard(id));
      return std::nullopt;
    }
  }

  std::vector<LowShardId> unpacked;
  unpacked.reserve(sources.size());
  for (const LowShardId id : sources) {
    const auto staging = shards.push_shard(row_major_copy_of(shards.shard(id)));
    if (!staging)
      return std::unexpected(staging.error());
    // Taken after the push, since adding a shard may move the table's storage and leave an earlier
    // reference dangling.
    const LowShard& from = shards.shard(id);
    const ShardView input = shards.full_view(id);
    const ShardView output = shards.full_view(*staging);
    auto rearrange =
        rearrange_kernel_spec(from.tensor_type.format.layout,
                              shards.shard(*staging).tensor_type.format.layout, input, output);
    if (!rearrange)
      return std::unexpected(rearrange.error());
    KernelRun run(provenance, std::move(*rearrange), {KernelOperand{{input}}}, output,
                  MemorySpaceRequirements{});
    // The run goes on the source's tile, which the staging shard shares, so the copy needs no
    // exchange.
    if (auto appended = work.append_kernel(shards, tiles, from.tile, std::move(run)); !appended)
      return std::unexpected(appended.error());
    unpacked.push_back(*staging);
  }
  return unpacked;
}

}  // namespace vyx::codegen::low
