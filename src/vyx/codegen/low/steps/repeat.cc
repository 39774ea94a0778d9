#include "vyx/codegen/low/steps/repeat.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/low/shards/shard_index.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

std::unexpected<LowLoweringError> invalid_repeat() {
  return std::unexpected<LowLoweringError>(LowLoweringError::InvalidRepeat{});
}

// How many values of each role the repeat binds: the carried and invariant inputs of the
// operation, and the iterated sequences after them among the body's arguments.
struct RepeatRoles {
  std::size_t carried = 0;
  std::size_t invariant = 0;
  std::size_t iterated = 0;
};

// The repeat's roles, once its operation and body agree on them: the operation has the carried
// and invariant inputs and one result per carried value, the body an argument per input and per
// sequence and one yield per carried value, and every sequence has a value per iteration. The
// sums are checked, so that no count from a malformed plan indexes past a list.
LowResult<RepeatRoles> repeat_roles(const mid::MidOperation& operation,
                                    const mid::MidRepeat& repeat) {
  const RepeatRoles roles{repeat.carried_inputs, repeat.invariant_inputs,
                          repeat.iterated_inputs.size()};
  const auto inputs = checked_add_u64(roles.carried, roles.invariant);
  const auto arguments = inputs ? checked_add_u64(*inputs, roles.iterated) : std::nullopt;
  if (!arguments)
    return invalid_repeat();
  const mid::MidRegion& body = repeat.body;
  if (operation.inputs.size() != *inputs || operation.results.size() != roles.carried ||
      body.arguments.size() != *arguments || body.yields.size() != roles.carried)
    return invalid_repeat();
  // Iteration k reads element k, so a sequence needs `count` elements; any beyond are not read
  // (the graph builder accepts longer sequences).
  const bool sequences_cover_count = std::ranges::all_of(
      repeat.iterated_inputs,
      [&](const std::vector<MidValueId>& sequence) { return sequence.size() >= repeat.count; });
  if (!sequences_cover_count)
    return invalid_repeat();
  return roles;
}

// The value's shards on the tile, each the counterpart of the argument's shard at the same
// position: a loop runs on one tile and binds every shard the argument has there to the shard
// of the value that holds the same elements. Shards on another tile are no answer (the loop
// would bind memory the tile does not hold), nor is one shard serving two arguments (two of
// them would then share one storage). UnknownValue with the value when its shards on the tile
// do not pair off with the argument's, position by position, with equal extents.
LowResult<std::vector<LowShardId>> counterparts_on_tile(const ShardTable& shards,
                                                        ValueShardIndexes& indexes,
                                                        MidValueId value,
                                                        std::span<const LowShardId> arguments,
                                                        uint16_t tile) {
  const auto index = indexes.of(value);
  if (!index)
    return std::unexpected(index.error());
  const std::span<const LowShardId> on_tile = (*index)->on_tile(tile);
  const auto same_extents = [&](LowShardId shard, LowShardId argument) {
    return shards.shard(shard).extents == shards.shard(argument).extents;
  };
  if (on_tile.size() != arguments.size() || !std::ranges::equal(on_tile, arguments, same_extents))
    return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{value});
  return std::vector<LowShardId>(on_tile.begin(), on_tile.end());
}

// The value's shards on the tile, in canonical order; none when it has none there.
LowResult<std::span<const LowShardId>> shards_on_tile(ValueShardIndexes& indexes, MidValueId value,
                                                      uint16_t tile) {
  const auto index = indexes.of(value);
  if (!index)
    return std::unexpected(index.error());
  return (*index)->on_tile(tile);
}

// The blocks of one iterated sequence for each of the argument's shards on the tile: for the
// shard at position p, the counterpart at p of each of the sequence's first `count` values, all
// of one stride (`shard_stride` under the block's requirements).
// InvalidIteratedBlocks with `position` when there is no block or the strides differ.
LowResult<std::vector<RepeatIterated>> iterated_blocks(
    const ShardTable& shards, ValueShardIndexes& indexes, std::span<const MidValueId> sequence,
    uint32_t count, std::size_t position, std::span<const LowShardId> arguments, uint16_t tile,
    const AllocationRequirements& block) {
  // blocks[p][k]: the shard of iteration k that argument shard p reads.
  std::vector<std::vector<LowShardId>> blocks(arguments.size());
  for (const MidValueId value : sequence.first(count)) {
    const auto inputs = counterparts_on_tile(shards, indexes, value, arguments, tile);
    if (!inputs)
      return std::unexpected(inputs.error());
    for (std::size_t p = 0; p < arguments.size(); ++p)
      blocks[p].push_back((*inputs)[p]);
  }
  std::vector<RepeatIterated> entries;
  entries.reserve(arguments.size());
  for (std::size_t p = 0; p < arguments.size(); ++p) {
    std::vector<uint32_t> strides;
    strides.reserve(blocks[p].size());
    for (const LowShardId input : blocks[p]) {
      const auto stride = shards.shard_stride(input, block);
      if (!stride)
        return std::unexpected(stride.error());
      strides.push_back(*stride);
    }
    if (strides.empty() ||
        std::ranges::adjacent_find(strides, std::not_equal_to{}) != strides.end())
      return std::unexpected<LowLoweringError>(LowLoweringError::InvalidIteratedBlocks{position});
    entries.push_back(
        RepeatIterated{std::move(blocks[p]), arguments[p], strides.front(), block.alignment});
  }
  return entries;
}

// The loop's bindings of one carried value on the tile, one per shard its argument has there:
// the argument and the result share the storage the loop carries the value in, and the yield,
// unless it is the argument itself, is written through a writable alias of the argument. That
// storage is the initial shard's own; when the initial value is still needed after the loop
// (`copy_initial`), it is the argument's, filled from the initial shard by copies collected
// into `copies`, which must run before the loop. UnknownValue when a value's shards on the
// tile do not pair off with the argument's; the errors of the copies.
LowResult<std::vector<RepeatCarried>> bind_carried(ShardTable& shards, const WorkRecorder& work,
                                                   ValueShardIndexes& indexes, MidValueId initial,
                                                   MidValueId argument, MidValueId yield,
                                                   MidValueId result, bool copy_initial,
                                                   uint16_t tile,
                                                   std::vector<PendingLocalCopy>& copies) {
  const auto arguments = shards_on_tile(indexes, argument, tile);
  if (!arguments)
    return std::unexpected(arguments.error());
  std::vector<RepeatCarried> carried;
  if (arguments->empty())
    return carried;
  const auto initials = counterparts_on_tile(shards, indexes, initial, *arguments, tile);
  if (!initials)
    return std::unexpected(initials.error());
  const auto yielded = counterparts_on_tile(shards, indexes, yield, *arguments, tile);
  if (!yielded)
    return std::unexpected(yielded.error());
  const auto results = counterparts_on_tile(shards, indexes, result, *arguments, tile);
  if (!results)
    return std::unexpected(results.error());

  carried.reserve(arguments->size());
  for (std::size_t p = 0; p < arguments->size(); ++p) {
    const LowShardId at = (*arguments)[p];
    // The storage the loop carries the value in: the initial shard's own, or the argument's,
    // filled from the initial shard before the loop, when the initial value is still needed.
    LowShardId storage = (*initials)[p];
    if (copy_initial) {
      if (auto copy =
              work.collect_span_copies(shards, SpanOrder::Storage, shards.full_view(storage),
                                       shards.full_view(at), tile, copies);
          !copy)
        return std::unexpected(std::move(copy.error()));
      shards.list[at.index()].definition = ShardDefinition::LocalCopy{storage};
      storage = at;
    } else {
      shards.alias_shard(at, storage);
    }
    // Each iteration writes its yield into that storage through the argument.
    if ((*yielded)[p] != at)
      shards.list[(*yielded)[p].index()].definition = ShardDefinition::WritableAlias{at};
    shards.alias_shard((*results)[p], storage);
    carried.push_back(RepeatCarried{storage, at, (*yielded)[p], (*results)[p]});
  }
  return carried;
}

// RepeatRequiresInPlace with the first carried value whose yield cannot be written into its
// argument's storage, or that an earlier carried value yields too.
LowResult<void> check_yields_in_place(const RepeatRoles& roles, const mid::MidRegion& body) {
  if (const auto refused = mid::first_yield_not_in_place(body.arguments, body.operations,
                                                         body.yields, roles.carried))
    return std::unexpected<LowLoweringError>(LowLoweringError::RepeatRequiresInPlace{*refused});
  return {};
}

// Per iterated sequence, the alignment and tail its blocks are laid out with: those the body's
// argument asks for. UnknownValue for an argument that is not a planned value.
LowResult<std::vector<AllocationRequirements>> iteration_block_requirements(
    std::span<const mid::MidValue> values, const mid::MidRegion& body, const RepeatRoles& roles) {
  const std::size_t iterated_at = roles.carried + roles.invariant;
  std::vector<AllocationRequirements> blocks;
  blocks.reserve(roles.iterated);
  for (std::size_t j = 0; j < roles.iterated; ++j) {
    const MidValueId argument = body.arguments[iterated_at + j];
    if (argument.index() >= values.size())
      return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{argument});
    blocks.push_back(values[argument.index()].allocation);
  }
  return blocks;
}

// What a repeat's loop binds, decided once for all tiles.
struct RepeatBinding {
  const mid::MidOperation& operation;
  const mid::MidRepeat& repeat;
  RepeatRoles roles;
  // Per carried value, whether the loop works on a copy (`carried_in_copies`).
  std::vector<bool> copies_initial;
  // Per iterated sequence, its blocks' layout (`iteration_block_requirements`).
  std::vector<AllocationRequirements> blocks;

  // Fills the run's carried, invariant and iterated bindings on the tile, the copies of
  // initial values that must run before the loop going to `copies`. The errors of
  // `bind_carried`, the shard look-ups and `iterated_blocks`.
  [[nodiscard]] LowResult<void> bind_on_tile(ShardTable& shards, const WorkRecorder& work,
                                             ValueShardIndexes& indexes, uint16_t tile,
                                             RepeatRun& run,
                                             std::vector<PendingLocalCopy>& copies) const {
    const mid::MidRegion& body = repeat.body;
    for (std::size_t i = 0; i < roles.carried; ++i) {
      auto carried =
          bind_carried(shards, work, indexes, operation.inputs[i], body.arguments[i],
                       body.yields[i], operation.results[i], copies_initial[i], tile, copies);
      if (!carried)
        return std::unexpected(std::move(carried.error()));
      std::ranges::move(*carried, std::back_inserter(run.carried));
    }
    for (std::size_t k = roles.carried; k < roles.carried + roles.invariant; ++k) {
      if (auto bound = bind_invariant(shards, indexes, k, tile, run.invariants); !bound)
        return bound;
    }
    for (std::size_t j = 0; j < roles.iterated; ++j) {
      if (auto bound = bind_iterated(shards, indexes, j, tile, run.iterated); !bound)
        return bound;
    }
    return {};
  }

  // The bindings of the invariant input at `input` on the tile: each of its argument's shards
  // there reads the input's counterpart unchanged.
  [[nodiscard]] LowResult<void> bind_invariant(const ShardTable& shards, ValueShardIndexes& indexes,
                                               std::size_t input, uint16_t tile,
                                               std::vector<RepeatInvariant>& invariants) const {
    const auto arguments = shards_on_tile(indexes, repeat.body.arguments[input], tile);
    if (!arguments)
      return std::unexpected(arguments.error());
    if (arguments->empty())
      return {};
    const auto inputs =
        counterparts_on_tile(shards, indexes, operation.inputs[input], *arguments, tile);
    if (!inputs)
      return std::unexpected(inputs.error());
    for (std::size_t p = 0; p < arguments->size(); ++p)
      invariants.push_back(RepeatInvariant{(*inputs)[p], (*arguments)[p]});
    return {};
  }

  // The bindings of iterated sequence `sequence` on the tile (`iterated_blocks`).
  [[nodiscard]] LowResult<void> bind_iterated(const ShardTable& shards, ValueShardIndexes& indexes,
                                              std::size_t sequence, uint16_t tile,
                                              std::vector<RepeatIterated>& iterated) const {
    const std::size_t argument = roles.carried + roles.invariant + sequence;
    const auto arguments = shards_on_tile(indexes, repeat.body.arguments[argument], tile);
    if (!arguments)
      return std::unexpected(arguments.error());
    if (arguments->empty())
      return {};
    auto blocks_on_tile =
        iterated_blocks(shards, indexes, repeat.iterated_inputs[sequence], repeat.count, sequence,
                        *arguments, tile, blocks[sequence]);
    if (!blocks_on_tile)
      return std::unexpected(std::move(blocks_on_tile.error()));
    std::ranges::move(*blocks_on_tile, std::back_inserter(iterated));
    return {};
  }
};

}  // namespace

LowResult<void> lower_repeat(ShardTable& shards, WorkRecorder& work,
                             const RegionLowering& lower_body, const mid::MidOperation& operation,
                             const mid::MidRepeat& repeat, const StorageReads& reads,
                             std::size_t position, std::span<TileWorkList> tiles) {
  const auto roles = repeat_roles(operation, repeat);
  if (!roles)
    return std::unexpected(roles.error());
  if (auto in_place = check_yields_in_place(*roles, repeat.body); !in_place)
    return in_place;
  auto blocks = iteration_block_requirements(shards.mid_values, repeat.body, *roles);
  if (!blocks)
    return std::unexpected(std::move(blocks.error()));
  const RepeatBinding binding{operation, repeat, *roles,
                              carried_in_copies(operation, reads, position), std::move(*blocks)};

  // The body is lowered before any alias is set: the loop's bindings concern placement, not
  // the body's own work. Its records take their ids before the repeat runs.
  auto bodies = lower_body(repeat.body.operations, repeat.body.yields);
  if (!bodies)
    return std::unexpected(std::move(bodies.error()));

  const WorkProvenance provenance = operation_provenance(operation);
  ValueShardIndexes indexes(shards);
  for (uint16_t tile = 0; tile < shards.tile_count; ++tile) {
    RepeatRun run{provenance, repeat.count, {}, {}, {}, {}};
    std::vector<PendingLocalCopy> initial_copies;
    if (auto bound = binding.bind_on_tile(shards, work, indexes, tile, run, initial_copies); !bound)
      return bound;
    if (auto copied = work.append_local_copies(tiles, std::move(initial_copies)); !copied)
      return copied;
    run.body = std::move((*bodies)[tile]);
    if (auto appended = work.append_repeat(tiles, tile, std::move(run)); !appended)
      return appended;
  }
  return {};
}

}  // namespace vyx::codegen::low
