/*
 * These tests build small value graphs by hand and check the low-level shard state that
 * `LoweringState::create` makes from them. Creation walks the values in order, gives each one a
 * list of shards placed on tiles, and makes a shard either define its own data or alias the shard
 * at the same position of the value's storage root. Later tests query that table, narrow shards to
 * views, compute strides and pick shards for a block, often pushing shards by hand into a state
 * made from an empty graph. The last group covers free functions on extents, aliasing between
 * values and work provenance. Shard ids are positions in one shared list, so the order of pushes
 * decides the ids the expectations name.
 */
#include "vyx/codegen/low/state.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::low {
namespace {

using mid::MidGraph;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValue;

constexpr auto kTarget = vyx::target::HardwareTarget::Vyx21;

TensorType f16(std::vector<uint32_t> dims, Layout layout) {
  return TensorType(std::move(dims), Precision::F16, std::move(layout));
}

// A planned value with the given storage root and tile offset.
MidValue planned(uint32_t id, TensorType type, uint32_t root, uint16_t tile_offset = 0) {
  MidValue value;
  value.id = MidValueId{id};
  value.tensor_type = std::move(type);
  value.allocation_root = MidValueId{root};
  // The storage group is the value's own id even when the root names another value, so a test that
  // passes a foreign root changes the root alone.
  value.storage_group = MidValueId{id};
  value.tile_offset = tile_offset;
  return value;
}

// The value is its own root, which is what makes `create` give its shards a definition of their
// own instead of aliases.
MidValue owning(uint32_t id, TensorType type, uint16_t tile_offset = 0) {
  return planned(id, std::move(type), id, tile_offset);
}

// 8 rows over 4 tiles; `rows_sharded(8, n)` gives n shards of 8 / n rows each.
TensorType rows_sharded(uint16_t tiles) {
  // With 4 tiles each shard has 2 rows, so the shard at position 3 holds rows 6 and 7; with 8
  // tiles each shard has a single row.
  return f16({8, 4}, Layout::row_sharded(tiles));
}

LoweringState created(const MidGraph& graph, uint16_t tile_count) {
  auto state = LoweringState::create(graph, tile_count, kTarget);
  // A fatal gtest assertion needs a function that returns void, so a failed creation is thrown
  // instead and ends the calling test with the error's message.
  if (!state.has_value())
    throw InvariantViolation(state.error().message());
  return std::move(*state);
}

// Tiles come back in canonical shard order, so the result shows placement by position. The value
// must have shards, since the look-up is dereferenced without a check.
std::vector<uint16_t> tiles_of(const LoweringState& state, MidValueId value) {
  std::vector<uint16_t> tiles;
  const auto shards = *state.shards.value_shards(value);
  for (const LowShardId id : shards)
    tiles.push_back(state.shards.shard(id).tile);
  return tiles;
}

// ---------------------------------------------------------------------------------------------
// Ids

TEST(NextId, IsTheListLengthUntilItPasses32Bits) {
  EXPECT_EQ(next_id<LowShardId>(0), LowShardId{0});
  // 0xFFFFFFFF is the largest list length that still gives an id, and 2^32 below is the first that
  // does not, so the two lines fix the limit from both sides.
  EXPECT_EQ(next_id<ExchangePhaseId>(std::size_t{0xFFFFFFFFu}), ExchangePhaseId{0xFFFFFFFFu});
  const auto full = next_id<KernelRunId>(std::size_t{1} << 32);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is<LowLoweringError::IdOverflow>());
}

TEST(LoweringState, PushShardWritesTheNewIdIntoTheShard) {
  LoweringState state = created(MidGraph{}, 1);
  LowShard shard;
  // The 99 must not survive: the two pushes return 0 and 1, the list positions, and the stored
  // shard carries the same number.
  shard.id = LowShardId{99};
  EXPECT_EQ(state.shards.push_shard(shard), LowShardId{0});
  EXPECT_EQ(state.shards.push_shard(shard), LowShardId{1});
  EXPECT_EQ(state.shards.list[1].id, LowShardId{1});
  // Two shards were pushed, so id 2 is the first past the end. Looking it up throws, unlike the
  // queries by value, which return an error.
  EXPECT_THROW((void)state.shards.shard(LowShardId{2}), InvariantViolation);
}

TEST(LoweringState, AliasShardRedefinesOnlyTheAliasedShard) {
  LoweringState state = created(MidGraph{}, 1);
  LowShard shard;
  // Both shards start with the same definition, so a redefinition that reached the wrong one would
  // show in the two comparisons below.
  shard.definition = ShardDefinition::Value{MidValueId{4}};
  const LowShardId target = *state.shards.push_shard(shard);
  const LowShardId aliased = *state.shards.push_shard(shard);
  state.shards.alias_shard(aliased, target);
  EXPECT_EQ(state.shards.shard(aliased).definition,
            ShardDefinition(ShardDefinition::Alias{target}));
  EXPECT_EQ(state.shards.shard(target).definition,
            ShardDefinition(ShardDefinition::Value{MidValueId{4}}));
  // Ids 0 and 1 exist, so 2 is out of range, first as the target of the alias and then as the
  // shard to redefine.
  EXPECT_THROW(state.shards.alias_shard(aliased, LowShardId{2}), InvariantViolation);
  EXPECT_THROW(state.shards.alias_shard(LowShardId{2}, target), InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// Canonical shards

TEST(LoweringState, ValuesOverMoreTilesThanTheScheduleAreRefused) {
  MidGraph graph;
  // Values 1 and 2 both need 4 tiles where the schedule has 2. The error names value 1, the
  // earlier of them, followed by the tiles it needs and the tiles there are.
  graph.values = {owning(0, rows_sharded(2)), owning(1, rows_sharded(4)),
                  owning(2, rows_sharded(4))};
  const auto state = LoweringState::create(graph, 2, kTarget);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{MidValueId{1}, 4, 2}));

  // A layout over no tile is refused the same way.
  MidGraph empty_tiling;
  TensorType none = rows_sharded(1);
  // Zero is below the limit of 2 tiles, so a check that looked only for too many tiles would let
  // this layout through.
  none.format.layout.tiling.tile_count = 0;
  empty_tiling.values = {owning(0, none)};
  EXPECT_EQ(LoweringState::create(empty_tiling, 2, kTarget).error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{MidValueId{0}, 0, 2}));
}

TEST(LoweringState, TileOffsetsRotateShardsAroundTheSchedule) {
  MidGraph graph;
  // Shard i of a value lies on tile (i + offset) modulo the tile count. Value 1 has offset 6 on 8
  // tiles, so its shards 2 and 3 pass the end and land on tiles 0 and 1.
  graph.values = {owning(0, rows_sharded(4)), owning(1, rows_sharded(4), 6)};
  const LoweringState state = created(graph, 8);
  EXPECT_EQ(tiles_of(state, MidValueId{0}), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(tiles_of(state, MidValueId{1}), (std::vector<uint16_t>{6, 7, 0, 1}));
  const auto shards = *state.shards.value_shards(MidValueId{1});
  for (const LowShardId id : shards) {
    const LowShard& shard = state.shards.shard(id);
    EXPECT_EQ(shard.id, id);
    EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::Value{MidValueId{1}}));
    EXPECT_EQ(shard.tensor_type, rows_sharded(4)) << "a shard carries the whole value's type";
  }
  // The region follows the shard's position, not its tile: position 2 holds rows 4 and 5 although
  // the rotation put it on tile 0. An extent lists its axis, start, logical end and physical end.
  EXPECT_EQ(state.shards.shard(state.shards.canonical[1][2]).extents,
            (TensorRegion{{0, 4, 6, 6}, {1, 0, 4, 4}}));

  // An offset past the tile count (65535 marks one not yet assigned) rotates without a 16-bit
  // wrap: tile 1 + 65535 is 65536, which is 4 modulo 6, not 0.
  MidGraph unassigned;
  unassigned.values = {owning(0, rows_sharded(4), 65535)};
  // 65535 is 3 modulo 6, so shard 0 lies on tile 3, and shard 3 at 65538 comes round to tile 0. A
  // sum kept in 16 bits would have put shard 1 on tile 0 instead of 4.
  EXPECT_EQ(tiles_of(created(unassigned, 6), MidValueId{0}), (std::vector<uint16_t>{3, 4, 5, 0}));
}

TEST(LoweringState, LayoutFailuresPassThrough) {
  MidGraph graph;
  graph.values = {
      owning(0, f16({8, 4}, Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(3), 2))))};
  const auto state = LoweringState::create(graph, 2, kTarget);
  ASSERT_FALSE(state.has_value());
  const TensorType& type = graph.values[0].tensor_type;
  // The expected error is taken from resolving the same layout directly, so the test checks that
  // it is passed on without fixing which layout error it is.
  const auto resolved = type.format.layout.resolve(type.shape);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(state.error(), LowLoweringError(resolved.error())) << "wrapped unchanged";
}

TEST(LoweringState, ValuesRootedInAnEarlierValueAliasItsShardsByPosition) {
  MidGraph graph;
  // Value 1 has value 0 as its root but a tile offset of its own. Aliasing goes by position, so
  // its shard 0 on tile 1 aliases the root's shard 0 on tile 0.
  graph.values = {owning(0, rows_sharded(4)), planned(1, rows_sharded(4), 0, 1)};
  const LoweringState state = created(graph, 4);
  const auto root = *state.shards.value_shards(MidValueId{0});
  const auto alias = *state.shards.value_shards(MidValueId{1});
  ASSERT_EQ(alias.size(), 4u);
  for (std::size_t i = 0; i < alias.size(); ++i) {
    EXPECT_EQ(state.shards.shard(alias[i]).definition,
              ShardDefinition(ShardDefinition::Alias{root[i]}));
  }
  EXPECT_EQ(tiles_of(state, MidValueId{1}), (std::vector<uint16_t>{1, 2, 3, 0}));
}

TEST(LoweringState, RootsWithoutTheShardAtThePositionAreInvalidPlans) {
  struct Case {
    const char* name;
    std::vector<MidValue> values;
  };
  // Aliasing needs a root shard at the same position that already exists. In the first case
  // positions 2 and 3 have no partner among the root's two shards; in the second the root's shards
  // would only be made after value 0; in the third there is no value 7.
  const std::vector<Case> cases = {
      {"root with fewer shards", {owning(0, rows_sharded(2)), planned(1, rows_sharded(4), 0)}},
      {"later root", {planned(0, rows_sharded(4), 1), owning(1, rows_sharded(4))}},
      {"root past the value list", {planned(0, rows_sharded(4), 7)}},
  };
  for (const Case& c : cases) {
    MidGraph graph;
    graph.values = c.values;
    const auto state = LoweringState::create(graph, 4, kTarget);
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_TRUE(state.error().is<LowLoweringError::InvalidOperatorPlan>()) << c.name;
  }
}

TEST(LoweringState, TheFirstFailingValueDecidesTheError) {
  // A later value's unusable layout does not hide an earlier value's missing root, nor the
  // other way round; shards of the values before the failing one are made either way.
  const TensorType over_too_many = rows_sharded(8);
  struct Case {
    const char* name;
    std::vector<MidValue> values;
    LowLoweringError error;
  };
  // Each case holds two faults and the earlier value's must win. In the first, value 1 lacks root
  // shards at positions 2 and 3 before value 2 asks for 8 of 4 tiles; in the second, value 0 asks
  // for 8 tiles before value 1 names the absent root 7.
  const std::vector<Case> cases = {
      {"root first",
       {owning(0, rows_sharded(2)), planned(1, rows_sharded(4), 0), owning(2, over_too_many)},
       LowLoweringError::InvalidOperatorPlan{}},
      {"tiles first",
       {owning(0, over_too_many), planned(1, rows_sharded(4), 7)},
       LowLoweringError::TileCountMismatch{MidValueId{0}, 8, 4}},
  };
  for (const Case& c : cases) {
    MidGraph graph;
    graph.values = c.values;
    const auto state = LoweringState::create(graph, 4, kTarget);
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error(), c.error) << c.name;
  }
}

MidOperation convert_step(uint32_t source, uint32_t result,
                          OperandMaterialization materialization) {
  MidOperation operation;
  operation.inputs = {MidValueId{source}};
  operation.results = {MidValueId{result}};
  // The two optional fields stay empty, so materialization is the only part of the conversion that
  // differs between callers.
  operation.kind = MidOperationKind::Convert{
      std::nullopt, conversion::ConversionStrategy::DirectRetile, materialization, std::nullopt};
  return operation;
}

// A conversion streamed slice by slice carries its source's root, but its own layout: 8 shards
// over a source of 4. Its shards must hold their own data, not alias the source's.
TEST(LoweringState, DispatchSlicedConversionsOwnTheirShardsWhateverTheirRoot) {
  struct Case {
    const char* name;
    MidOperation operation;
  };
  // The second case puts the same step inside a repeat, so a search of only the top-level
  // operations would miss it and treat value 1 as an alias.
  const std::vector<Case> cases = {
      {"top level", convert_step(0, 1, OperandMaterialization::DispatchSlices)},
      {"inside a repeat body", mid::test_support::repeat_operation(
                                   {convert_step(0, 1, OperandMaterialization::DispatchSlices)})},
  };
  for (const Case& c : cases) {
    MidGraph graph;
    // Aliasing by position would fail here from position 4 on, because the root has 4 shards and
    // value 1 has 8. Creation can succeed only if the root is disregarded for this value.
    graph.values = {owning(0, rows_sharded(4)), planned(1, rows_sharded(8), 0)};
    graph.operations = {c.operation};
    const auto state = LoweringState::create(graph, 8, kTarget);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
    const auto shards = *state->shards.value_shards(MidValueId{1});
    ASSERT_EQ(shards.size(), 8u) << c.name;
    for (const LowShardId id : shards) {
      EXPECT_EQ(state->shards.shard(id).definition,
                ShardDefinition(ShardDefinition::Value{MidValueId{1}}))
          << c.name;
    }
  }

  // A complete conversion with that root still aliases, and so cannot take more shards.
  MidGraph complete;
  complete.values = {owning(0, rows_sharded(4)), planned(1, rows_sharded(8), 0)};
  complete.operations = {convert_step(0, 1, OperandMaterialization::Complete)};
  EXPECT_TRUE(LoweringState::create(complete, 8, kTarget)
                  .error()
                  .is<LowLoweringError::InvalidOperatorPlan>());
}

// ---------------------------------------------------------------------------------------------
// Shard queries

TEST(LoweringState, ValueShardsOfAValueWithoutShardsIsUnknown) {
  MidGraph graph;
  graph.values = {owning(0, rows_sharded(2))};
  LoweringState state = created(graph, 2);
  const LowLoweringError unknown = LowLoweringError::UnknownValue{MidValueId{5}};
  EXPECT_EQ(state.shards.value_shards(MidValueId{5}).error(), unknown);
  // A listed value whose shard list is empty gives the same error as an id past the list. Callers
  // such as `lower_local_conversion` depend on this when they take the first shard of a successful
  // look-up without checking for emptiness.
  state.shards.canonical[0].clear();
  EXPECT_EQ(state.shards.value_shards(MidValueId{0}).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{0}}));
}

TEST(LoweringState, LocalShardPrefersThePositionalShardAndFailsOnAnEmptyTile) {
  // Linear ownership gives each tile one shard per row: offset 1 puts shards 0 and 1 on tile 1
  // and shards 2 and 3 on tile 2. Two row shards with offset 2 lie on tiles 2 and 3.
  MidGraph graph;
  graph.values = {owning(0, f16({4, 2}, Layout::logical_linear(2, 4)), 1),
                  owning(1, rows_sharded(2), 2)};
  const LoweringState state = created(graph, 4);
  const auto rows = *state.shards.value_shards(MidValueId{0});
  const auto halves = *state.shards.value_shards(MidValueId{1});
  ASSERT_EQ(tiles_of(state, MidValueId{0}), (std::vector<uint16_t>{1, 1, 2, 2}));

  // Tile 1 holds both rows[0] and rows[1]. `local_shard` first tries the shard whose position
  // equals the tile number, which gives rows[1], while `find_local_shard` below returns the first
  // one in canonical order, rows[0].
  EXPECT_EQ(state.shards.local_shard(MidValueId{0}, 1), rows[1]) << "the shard at position 1";
  EXPECT_EQ(*test_support::find_local_shard(state.shards, MidValueId{0}, 1),
            std::optional(rows[0]));
  // Value 1 has only two shards, so there is none at position 3 to try, and the search through the
  // list finds its second shard on tile 3.
  EXPECT_EQ(state.shards.local_shard(MidValueId{1}, 3), halves[1]) << "found by the scan";

  const LowLoweringError unknown = LowLoweringError::UnknownValue{MidValueId{1}};
  // Nothing of value 1 lies on tile 0. `local_shard` reports that as an error, while
  // `find_local_shard` returns an empty optional and keeps its error for values that have no
  // shards, such as id 9.
  EXPECT_EQ(state.shards.local_shard(MidValueId{1}, 0).error(), unknown);
  EXPECT_EQ(*test_support::find_local_shard(state.shards, MidValueId{1}, 0), std::nullopt);
  EXPECT_EQ(test_support::find_local_shard(state.shards, MidValueId{9}, 0).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{9}}));
}

TEST(LoweringState, CorrespondingShardPrefersTheTargetsTileThenCanonicalOrder) {
  MidGraph graph;
  graph.values = {owning(0, f16({4, 4}, Layout::row_major(TensorTiling::replicated(2))), 1),
                  owning(1, f16({4, 4}, Layout::row_major(TensorTiling::replicated(4)))),
                  owning(2, rows_sharded(4))};
  const LoweringState state = created(graph, 4);
  const auto replicas = *state.shards.value_shards(MidValueId{0});  // on tiles 1 and 2
  const auto targets = *state.shards.value_shards(MidValueId{1});   // on tiles 0 to 3

  // The target on tile 2 gets the replica on tile 2, and the target on tile 1 the replica on tile
  // 1. Tile 3 holds no replica, so the third target falls back to the first in canonical order.
  EXPECT_EQ(test_support::corresponding_shard(state.shards, MidValueId{0}, targets[2]),
            replicas[1]);
  EXPECT_EQ(test_support::corresponding_shard(state.shards, MidValueId{0}, targets[1]),
            replicas[0]);
  EXPECT_EQ(test_support::corresponding_shard(state.shards, MidValueId{0}, targets[3]),
            replicas[0]);
  // No replica has the region of a row shard.
  const LowShardId row_shard = state.shards.canonical[2][0];
  EXPECT_EQ(test_support::corresponding_shard(state.shards, MidValueId{0}, row_shard).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{0}}));
}

// ---------------------------------------------------------------------------------------------
// Views and strides

// One shard of 6 columns [2, 8) with logical end 6, on a single axis.
LoweringState one_padded_shard(uint32_t start = 2, uint32_t logical_end = 6,
                               uint32_t physical_end = 8) {
  LoweringState state = created(MidGraph{}, 1);
  LowShard shard;
  shard.tensor_type = f16({16}, Layout::row_major(TensorTiling::replicated(1)));
  // The extents are set by hand rather than resolved from the layout, which leaves 2 stored
  // columns of padding between the logical end 6 and the physical end 8. As the first shard
  // pushed, it has id 0.
  shard.extents = TensorRegion{{0, start, logical_end, physical_end}};
  (void)state.shards.push_shard(shard);
  return state;
}

TEST(LoweringState, NarrowViewKeepsTheLogicalEndItCan) {
  struct Case {
    const char* name;
    std::vector<ExtentRange> ranges;
    std::optional<ShardExtent> narrowed;  // none: InvalidOperatorPlan
  };
  // The new logical end is the smaller of the requested end and the old logical end, but not below
  // the new start. For [3, 7) that is 6; for [7, 8) it would be 6, below the start, so it becomes
  // 7 and the logical part is empty. A range gives the extent's position, a start and an end, and
  // later ranges apply to what earlier ones left.
  const std::vector<Case> cases = {
      {"end in the logical part", {{0, 3, 5}}, ShardExtent{0, 3, 5, 5}},
      {"end in the padding", {{0, 3, 7}}, ShardExtent{0, 3, 6, 7}},
      {"wholly in the padding", {{0, 7, 8}}, ShardExtent{0, 7, 7, 8}},
      {"the whole shard", {{0, 2, 8}}, ShardExtent{0, 2, 6, 8}},
      {"a second range narrows the first", {{0, 3, 7}, {0, 4, 7}}, ShardExtent{0, 4, 6, 7}},
      {"start equal to end", {{0, 4, 4}}, std::nullopt},
      {"start below the extent", {{0, 1, 4}}, std::nullopt},
      {"end past the physical end", {{0, 3, 9}}, std::nullopt},
      {"missing position", {{1, 3, 4}}, std::nullopt},
  };
  const LoweringState state = one_padded_shard();
  for (const Case& c : cases) {
    const auto view = state.shards.narrow_view(LowShardId{0}, c.ranges);
    if (!c.narrowed) {
      ASSERT_FALSE(view.has_value()) << c.name;
      EXPECT_TRUE(view.error().is<LowLoweringError::InvalidOperatorPlan>()) << c.name;
      continue;
    }
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(*view, (ShardView{LowShardId{0}, TensorRegion{*c.narrowed}})) << c.name;
  }
  // A full view keeps the padding, so its physical end stays 8 while its logical end stays 6.
  EXPECT_EQ(state.shards.full_view(LowShardId{0}),
            (ShardView{LowShardId{0}, TensorRegion{{0, 2, 6, 8}}}));
}

// The requirements of an iterated block with the alignment and access tail.
AllocationRequirements block(uint32_t alignment, uint32_t access_tail) {
  return AllocationRequirements{.alignment = alignment, .access_tail_bytes = access_tail};
}

TEST(LoweringState, ShardStrideRoundsBytesAndTailUpToTheAlignment) {
  LoweringState state = created(MidGraph{}, 1);
  LowShard shard;
  shard.tensor_type = f16({3, 8}, Layout::row_major(TensorTiling::replicated(1)));
  shard.extents = TensorRegion{{0, 0, 3, 3}, {1, 0, 4, 5}};  // 3 x 5 physical elements
  (void)state.shards.push_shard(shard);
  // The 15 stored elements take 30 bytes, the access tail makes 36, and the next multiple of 16 is
  // 48. Counting only the 3 x 4 logical elements would give 30 and then 32, so this also shows
  // that padding is counted.
  EXPECT_EQ(state.shards.shard_stride(LowShardId{0}, block(16, 6)), 48u);
  // Without an alignment the 36 bytes still round to whole copy words (kIteratedStrideMultiple).
  EXPECT_EQ(state.shards.shard_stride(LowShardId{0}, block(0, 6)), 40u);
  // An alignment of 1 is weaker than the built-in multiple, so the result equals the one without
  // an alignment.
  EXPECT_EQ(state.shards.shard_stride(LowShardId{0}, block(1, 6)), 40u);
  // A block whose inputs need elements of their own takes whole elements per input.
  AllocationRequirements distinct = block(16, 6);
  distinct.require_distinct_element();
  EXPECT_EQ(state.shards.shard_stride(LowShardId{0}, distinct), 16384u);

  // 2^31 elements of 2 bytes do not fit a 32-bit stride; neither does rounding up to it.
  shard.extents = TensorRegion{{0, 0, 1u << 31, 1u << 31}};
  (void)state.shards.push_shard(shard);
  EXPECT_TRUE(state.shards.shard_stride(LowShardId{1}, block(0, 0))
                  .error()
                  .is<LowLoweringError::IdOverflow>());
  shard.extents = TensorRegion{{0, 0, 0x7FFFFFF0u, 0x7FFFFFF0u}};
  (void)state.shards.push_shard(shard);
  // 0x7FFFFFF0 elements take 0xFFFFFFE0 bytes, already a multiple of 16, so the stride still fits.
  // The next multiple of 64 is 2^32, so the line below overflows in the rounding and not in the
  // size.
  EXPECT_EQ(state.shards.shard_stride(LowShardId{2}, block(16, 0)), 0xFFFFFFE0u);
  EXPECT_TRUE(state.shards.shard_stride(LowShardId{2}, block(64, 0))
                  .error()
                  .is<LowLoweringError::IdOverflow>());

  // An empty side holds no element, however far the sides before it alone would pass 64 bits
  // once multiplied by the element width.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  shard.extents = TensorRegion{{0, 0, kMax, kMax}, {1, 0, kMax, kMax}, {2, 0, 0, 0}};
  (void)state.shards.push_shard(shard);
  // The zero side makes the element count 0, so only the 6 tail bytes remain and they round up to
  // 16.
  EXPECT_EQ(state.shards.shard_stride(LowShardId{3}, block(16, 6)), 16u);
}

TEST(LoweringState, MatrixShardsForBlockComparesPhysicalEnds) {
  LoweringState state = created(MidGraph{}, 1);
  const auto add = [&](ShardExtent column, ShardExtent inner) {
    LowShard shard;
    // The inner extent is stored at position 0 and the column extent at position 1, the reverse of
    // the parameter order. The calls below therefore pass 1 as the column position and 0 as the
    // inner one.
    shard.extents = TensorRegion{inner, column};
    return *state.shards.push_shard(shard);
  };
  const LowShardId padded = add({1, 0, 48, 64}, {0, 0, 64, 64});
  const LowShardId narrow = add({1, 0, 32, 32}, {0, 0, 64, 64});
  const LowShardId later_rows = add({1, 0, 64, 64}, {0, 64, 128, 128});
  const std::vector<LowShardId> candidates = {later_rows, narrow, padded};

  std::vector<LowShardId> kept;
  // The block takes columns 16 to 64 and inner elements 0 to 64. `padded` qualifies only by its
  // physical end of 64, as its logical end is 48; `narrow` stops at column 32 although it overlaps
  // the block, and `later_rows` starts at inner element 64.
  for (const LowShardId id : state.shards.matrix_shards_for_block(candidates, 1, 0, 16, 64, 0, 64))
    kept.push_back(id);
  EXPECT_EQ(kept, std::vector<LowShardId>{padded});

  kept.clear();
  for (const LowShardId id : state.shards.matrix_shards_for_block(candidates, 1, 0, 0, 32, 0, 64))
    kept.push_back(id);
  // Both shards hold columns 0 to 32, and they come out in the order of the candidates, not in the
  // order of their ids.
  EXPECT_EQ(kept, (std::vector<LowShardId>{narrow, padded}));

  // Each candidate has two extents, so column position 2 is past the end. The loop stands inside
  // the assertion so that an exception raised while walking the result counts as well as one
  // raised by the call.
  EXPECT_THROW(
      {
        for (const LowShardId id :
             state.shards.matrix_shards_for_block(candidates, 2, 0, 0, 1, 0, 1))
          (void)id;
      },
      InvariantViolation);
  // The inner position is past the extents of a shard whose columns miss the block: still a
  // broken invariant, not a shard quietly left out.
  const std::vector<LowShardId> only_narrow = {narrow};
  EXPECT_THROW(
      {
        for (const LowShardId id :
             state.shards.matrix_shards_for_block(only_narrow, 1, 2, 0, 64, 0, 1))
          (void)id;
      },
      InvariantViolation);
}

// ---------------------------------------------------------------------------------------------
// Free functions

TEST(IntersectExtents, KeepsTheCommonLogicalRangeOnTheLeftAxes) {
  const std::vector<ShardExtent> left = {{0, 0, 4, 8}, {1, 2, 10, 16}};
  const std::vector<ShardExtent> right = {{5, 2, 6, 6}, {6, 0, 5, 8}};
  // Extents are paired by position and the result takes the left's axes, so the right's 5 and 6 do
  // not matter. The first pair shares [2, 4) and the second [2, 5); each physical end equals the
  // logical one, so no padding is carried over.
  EXPECT_EQ(intersect_extents(left, right), (TensorRegion{{0, 2, 4, 4}, {1, 2, 5, 5}}));

  // The ranges only touch, though the left's padding covers the right's first elements.
  const std::vector<ShardExtent> touching = {{0, 4, 8, 8}, {1, 2, 10, 16}};
  // The first pair is [0, 4) and [4, 8), which share no logical element. One empty axis is enough
  // for no result, even though the second axis overlaps fully.
  EXPECT_EQ(intersect_extents(left, touching), std::nullopt);
  EXPECT_EQ(intersect_extents(left, std::span(left).first(1)), std::nullopt) << "lengths differ";
}

MidOperation operator_step(std::vector<uint32_t> inputs, uint32_t result, OutputAliasing aliasing) {
  MidOperation operation;
  for (const uint32_t input : inputs)
    operation.inputs.push_back(MidValueId{input});
  operation.results = {MidValueId{result}};
  OperatorPlan plan;
  plan.requirements.output_aliasing = std::move(aliasing);
  operation.kind = MidOperationKind::Operator{std::move(plan)};
  return operation;
}

TEST(ValueCanAlias, FollowsOutputAliasingBackToTheTarget) {
  // The numbers inside the aliasing kinds are positions in an operation's inputs, not value ids.
  // Index 0 on the step that makes value 4 means value 3, whose own index 0 means value 2, which
  // gives the chain 4, 3, 2.
  const std::vector<MidOperation> operations = {
      operator_step({0}, 1, OutputAliasing::Fresh{}),
      // Index 5 is past the inputs and skipped; index 0 reaches value 2.
      operator_step({2}, 3, OutputAliasing::MayAliasInputs{{5, 0}}),
      operator_step({3}, 4, OutputAliasing::MustAliasInput{0}),
      convert_step(0, 5, OperandMaterialization::Complete),
      operator_step({0}, 6, OutputAliasing::MayAliasInputs{{7}}),
  };
  struct Case {
    uint32_t value;
    uint32_t target;
    bool aliases;
  };
  const std::vector<Case> cases = {
      {1, 1, true},   // a value is its own target whatever produced it
      {1, 0, false},  // fresh output
      {3, 2, true},   // may alias input 0
      {4, 2, true},   // must alias, then may alias
      {4, 0, false},  // the chain never reaches value 0
      {5, 0, false},  // produced without an operator plan
      {2, 0, false},  // produced by no operation
      {6, 0, false},  // every listed input is past the inputs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_can_alias(MidValueId{c.value}, MidValueId{c.target}, operations), c.aliases)
        << c.value << " -> " << c.target;
  }
}

// Malformed graphs where an operation reads its own result: the walk must still end, and it
// still finds a target reachable through the other input.
TEST(ValueCanAlias, EndsOnAnOperationThatReadsItsOwnResult) {
  // The only input of value 1 is value 1 itself, so following the alias leads straight back and a
  // walk without a record of visited values would not end.
  const std::vector<MidOperation> must = {operator_step({1}, 1, OutputAliasing::MustAliasInput{0})};
  EXPECT_FALSE(value_can_alias(MidValueId{1}, MidValueId{0}, must));

  // Index 0 leads back to value 1 and index 1 to value 0. Meeting a visited value must end that
  // branch only, or the target behind the second input would be missed.
  const std::vector<MidOperation> may = {
      operator_step({1, 0}, 1, OutputAliasing::MayAliasInputs{{0, 1}})};
  EXPECT_TRUE(value_can_alias(MidValueId{1}, MidValueId{0}, may));
  EXPECT_FALSE(value_can_alias(MidValueId{1}, MidValueId{2}, may));
}

// Value i reads value i - 1 twice and may alias either input, so there are 2^64 paths from the
// last value back to the first: each value must be explored once, not once per path.
TEST(ValueCanAlias, ExploresEachValueOnceOnAChainOfSharedInputs) {
  constexpr uint32_t kLength = 64;
  std::vector<MidOperation> operations;
  for (uint32_t i = 1; i <= kLength; ++i)
    operations.push_back(operator_step({i - 1, i - 1}, i, OutputAliasing::MayAliasInputs{{0, 1}}));
  EXPECT_TRUE(value_can_alias(MidValueId{kLength}, MidValueId{0}, operations));
  // No operation makes this target, so the walk cannot stop early and has to exhaust the chain.
  // The successful search above could finish on its first path even without remembering visited
  // values.
  EXPECT_FALSE(value_can_alias(MidValueId{kLength}, MidValueId{kLength + 1}, operations));
}

TEST(ShardExtents, ListsTheResolvedPiecesOnLocalTiles) {
  const auto pieces = shard_extents(rows_sharded(4));
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 4u);
  EXPECT_EQ((*pieces)[3].tile, 3);
  // Piece 3 holds the last two rows with no padding. `shard_extents` takes only a type and no tile
  // offset, so its tiles count from 0.
  EXPECT_EQ((*pieces)[3].extents, (TensorRegion{{0, 6, 8, 8}, {1, 0, 4, 4}}));
  // A shape with a single axis cannot be resolved under row sharding, and the failure comes back
  // as the layout alternative of the error.
  EXPECT_TRUE(
      shard_extents(f16({8}, Layout::row_sharded(2))).error().is<LowLoweringError::Layout>());
}

TEST(OperationProvenance, NamesTheSourceTheFirstResultAndTheReasonOfTheKind) {
  struct Case {
    std::string name;
    MidOperationKind kind;
    WorkReason reason;
  };
  const std::vector<Case> cases = {
      {"operator", MidOperationKind::Operator{}, WorkReason::OperatorKernel{}},
      {"schedule", MidOperationKind::Schedule{}, WorkReason::OperatorKernel{}},
      {"reduce", MidOperationKind::Reduce{}, WorkReason::OperatorKernel{}},
      {"convert", MidOperationKind::Convert{}, WorkReason::LayoutRearrangement{}},
      {"repeat", MidOperationKind::Repeat{}, WorkReason::Repeat{}},
  };
  for (const Case& c : cases) {
    MidOperation operation;
    operation.source = OperationId{9};
    operation.inputs = {MidValueId{1}};
    // There are two results and the provenance must name value 4, the first. The input's id 1 is
    // there to show up if the wrong list were read.
    operation.results = {MidValueId{4}, MidValueId{5}};
    operation.kind = c.kind;
    EXPECT_EQ(operation_provenance(operation),
              (WorkProvenance{OperationId{9}, MidValueId{4}, c.reason}))
        << c.name;
  }
  // A default operation has neither source nor results, so both fields must come back empty
  // instead of the first result being read from an empty list. Its default kind counts as operator
  // work.
  const MidOperation bare;
  EXPECT_EQ(operation_provenance(bare),
            (WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel{}}))
      << "no source and no result";
}

}  // namespace
}  // namespace vyx::codegen::low
