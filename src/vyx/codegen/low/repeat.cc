#include "vyx/codegen/low/repeat.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vyx/codegen/low/shard_index.h"
#include "vyx/codegen/low/state.h"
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

// Whether the yield of carried value `position` is also the yield of an earlier one. Its
// storage is written in place through one argument only, so the other carried value would
// keep its old contents: a value yielded twice cannot be updated in place.
bool yielded_before(std::span<const MidValueId> yields, std::size_t position) {
  const auto earlier = yields.first(position);
  return std::ranges::find(earlier, yields[position]) != earlier.end();
}

// The value's shard with the extents of `target` on target's tile: what a tile's loop binds to
// its body argument `target`. A shard with those extents on another tile is no answer: a loop
// runs on one tile, and aliasing or reading storage of another tile would bind the argument
// to memory the tile does not hold. UnknownValue when the tile has no such shard.
LowResult<LowShardId> corresponding(const LoweringState& state, ValueShardIndexes& indexes,
                                    MidValueId value, LowShardId target) {
  const auto index = indexes.of(value);
  if (!index)
    return std::unexpected(index.error());
  const LowShard& wanted = state.shard(target);
  const auto found = (*index)->on_tile_with_extents(wanted.tile, wanted.extents);
  if (!found)
    return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{value});
  return *found;
}

// The value's first shard on the tile, if any.
LowResult<std::optional<LowShardId>> first_shard_on_tile(ValueShardIndexes& indexes,
                                                         MidValueId value, uint16_t tile) {
  const auto index = indexes.of(value);
  if (!index)
    return std::unexpected(index.error());
  return (*index)->first_on_tile(tile);
}

// The blocks of one iterated sequence on the argument's tile: the shard of each of its first
// `count` values that matches the argument, all of one stride (a block's bytes and access tail
// rounded up to the block alignment). InvalidIteratedBlocks with `position` when there is no
// block or the strides differ.
LowResult<RepeatIterated> iterated_blocks(const LoweringState& state, ValueShardIndexes& indexes,
                                          std::span<const MidValueId> sequence, uint32_t count,
                                          std::size_t position, LowShardId argument,
                                          const AllocationRequirements& block) {
  std::vector<LowShardId> inputs;
  inputs.reserve(count);
  for (const MidValueId value : sequence.first(count)) {
    const auto input = corresponding(state, indexes, value, argument);
    if (!input)
      return std::unexpected(input.error());
    inputs.push_back(*input);
  }
  std::vector<uint32_t> strides;
  strides.reserve(inputs.size());
  for (const LowShardId input : inputs) {
    const auto stride = state.shard_stride(input, block.alignment, block.access_tail_bytes);
    if (!stride)
      return std::unexpected(stride.error());
    strides.push_back(*stride);
  }
  if (strides.empty() || std::ranges::adjacent_find(strides, std::not_equal_to{}) != strides.end())
    return std::unexpected<LowLoweringError>(LowLoweringError::InvalidIteratedBlocks{position});
  return RepeatIterated{std::move(inputs), argument, strides.front(), block.alignment};
}

}  // namespace

bool repeat_yield_can_alias(MidValueId value, MidValueId carried,
                            std::span<const mid::MidOperation> operations) {
  if (value_can_alias(value, carried, operations))
    return true;
  const auto produces = [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.results, value) != operation.results.end();
  };
  const auto producer = std::ranges::find_if(operations, produces);
  if (producer == operations.end())
    return false;
  // From the producer on, nothing may read the argument that the yield overwrites.
  return std::none_of(producer, operations.end(), [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.inputs, carried) != operation.inputs.end();
  });
}

LowResult<void> LoweringState::lower_repeat(const mid::MidOperation& operation,
                                            const mid::MidRepeat& repeat,
                                            std::span<TileWorkList> tiles) {
  const auto roles = repeat_roles(operation, repeat);
  if (!roles)
    return std::unexpected(roles.error());
  const mid::MidRegion& body = repeat.body;
  const std::size_t invariants_at = roles->carried;
  const std::size_t iterated_at = roles->carried + roles->invariant;

  for (std::size_t i = 0; i < roles->carried; ++i) {
    if (!repeat_yield_can_alias(body.yields[i], body.arguments[i], body.operations) ||
        yielded_before(body.yields, i))
      return std::unexpected<LowLoweringError>(LowLoweringError::RepeatRequiresInPlace{i});
  }

  // Iteration blocks are laid out with the alignment and tail the body's argument asks for.
  std::vector<AllocationRequirements> blocks;
  blocks.reserve(roles->iterated);
  for (std::size_t j = 0; j < roles->iterated; ++j) {
    const MidValueId argument = body.arguments[iterated_at + j];
    if (argument.index() >= mid_values.size())
      return std::unexpected<LowLoweringError>(LowLoweringError::UnknownValue{argument});
    blocks.push_back(mid_values[argument.index()].allocation);
  }

  // The body is lowered before any alias is set: the loop's bindings concern placement, not
  // the body's own work. Its records take their ids before the repeat runs.
  auto bodies = lower_region(body.operations, body.yields, false);
  if (!bodies)
    return std::unexpected(std::move(bodies.error()));

  ValueShardIndexes indexes(*this);
  for (uint16_t tile = 0; tile < tile_count; ++tile) {
    RepeatRun run{operation_provenance(operation), repeat.count, {}, {}, {}, {}};

    for (std::size_t i = 0; i < roles->carried; ++i) {
      const auto argument = first_shard_on_tile(indexes, body.arguments[i], tile);
      if (!argument)
        return std::unexpected(argument.error());
      if (!*argument)
        continue;
      const LowShardId at = **argument;
      const auto initial = corresponding(*this, indexes, operation.inputs[i], at);
      if (!initial)
        return std::unexpected(initial.error());
      const auto yielded = corresponding(*this, indexes, body.yields[i], at);
      if (!yielded)
        return std::unexpected(yielded.error());
      const auto result = corresponding(*this, indexes, operation.results[i], at);
      if (!result)
        return std::unexpected(result.error());
      // The carried value lives in the initial input's storage for the whole loop; each
      // iteration writes its yield into it through the argument.
      alias_shard(at, *initial);
      if (*yielded != at)
        shards[yielded->index()].definition = ShardDefinition::WritableAlias{at};
      alias_shard(*result, *initial);
      run.carried.push_back(RepeatCarried{*initial, at, *yielded, *result});
    }

    for (std::size_t k = 0; k < roles->invariant; ++k) {
      const auto argument = first_shard_on_tile(indexes, body.arguments[invariants_at + k], tile);
      if (!argument)
        return std::unexpected(argument.error());
      if (!*argument)
        continue;
      const auto input =
          corresponding(*this, indexes, operation.inputs[invariants_at + k], **argument);
      if (!input)
        return std::unexpected(input.error());
      run.invariants.push_back(RepeatInvariant{*input, **argument});
    }

    for (std::size_t j = 0; j < roles->iterated; ++j) {
      const auto argument = first_shard_on_tile(indexes, body.arguments[iterated_at + j], tile);
      if (!argument)
        return std::unexpected(argument.error());
      if (!*argument)
        continue;
      auto iterated = iterated_blocks(*this, indexes, repeat.iterated_inputs[j], repeat.count, j,
                                      **argument, blocks[j]);
      if (!iterated)
        return std::unexpected(std::move(iterated.error()));
      run.iterated.push_back(std::move(*iterated));
    }

    run.body = std::move((*bodies)[tile]);
    if (auto appended = append_repeat(tiles, tile, std::move(run)); !appended)
      return appended;
  }
  return {};
}

LowResult<void> LoweringState::append_repeat(std::span<TileWorkList> tiles, uint16_t tile,
                                             RepeatRun repeat) {
  VYX_ASSERT(tile < tiles.size(), "repeat run on a tile outside the region's work lists");
  const auto id = next_id<RepeatRunId>(repeat_runs.size());
  if (!id)
    return std::unexpected(id.error());
  repeat_runs.push_back(std::move(repeat));
  tiles[tile].work.push_back(TileWork::Repeat(*id));
  return {};
}

}  // namespace vyx::codegen::low
