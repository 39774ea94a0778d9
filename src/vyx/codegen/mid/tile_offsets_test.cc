#include "vyx/codegen/mid/tile_offsets.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid {
namespace {

using stage::GridExpr;
using stage::Stage;
using stage::StageDomain;
using stage::StageKernel;
using stage::StageMove;
using stage::StageView;

// An offset no call chooses for the small tile counts below: shows a field left untouched.
constexpr uint16_t kUntouched = 999;

// ---------------------------------------------------------------------------------------------
// Builders

Layout interleaved(Layout layout) {
  layout.memory_class = MemoryClass::Interleaved;
  return layout;
}

// A [rows, columns] tensor whose rows are split over `tiles` tiles.
TensorType rows_over(uint16_t tiles, uint32_t rows, uint32_t columns,
                     Precision precision = Precision::F16) {
  return TensorType({rows, columns}, precision, Layout::row_sharded(tiles));
}

// One shard of `bytes` bytes on logical tile 0.
TensorType single_shard(uint32_t bytes) {
  return TensorType({1, bytes}, Precision::F8E4M3(0), Layout::row_sharded(1));
}

// A graph that appends values and operations; each value owns its storage and names its group.
struct GraphBuilder {
  MidGraph graph;

  uint32_t add(TensorType type, std::optional<uint32_t> group = std::nullopt,
               std::optional<uint32_t> root = std::nullopt) {
    const auto id = static_cast<uint32_t>(graph.values.size());
    MidValue value;
    value.id = MidValueId::from_index(id);
    value.tensor_type = std::move(type);
    value.allocation_root = MidValueId::from_index(root.value_or(id));
    value.storage_group = MidValueId::from_index(group.value_or(id));
    value.tile_offset = kUntouched;
    graph.values.push_back(std::move(value));
    return id;
  }

  std::vector<uint16_t> offsets() const {
    std::vector<uint16_t> offsets;
    for (const MidValue& value : graph.values)
      offsets.push_back(value.tile_offset);
    return offsets;
  }
};

StageView view_of(uint32_t value, GridExpr shard = {}) {
  return StageView{MidValueId::from_index(value), std::move(shard), {}};
}

StageKernel kernel_of(std::vector<StageView> inputs, StageView output, StageDomain domain = {}) {
  return StageKernel{std::move(domain), kernel::TileKernelSpec(kernel::TileKernelSpec::Gelu{}),
                     std::move(inputs), std::move(output), MemorySpaceRequirements{}};
}

Stage compute(std::vector<StageKernel> kernels) {
  return Stage::Compute{std::move(kernels)};
}

// Two values whose rows are split over `tiles` tiles, one row per tile: kernels below write
// value 0 from value 1.
GraphBuilder kernel_across_logical_tiles(uint16_t tiles = 4) {
  GraphBuilder b;
  b.add(rows_over(tiles, tiles, 8));
  b.add(rows_over(tiles, tiles, 8));
  return b;
}

// ---------------------------------------------------------------------------------------------
// Basics

TEST(TileOffsets, ZeroTilesFailBeforeAnythingIsRead) {
  GraphBuilder b;
  b.add(rows_over(0, 4, 8));
  b.graph.operations.push_back(test_support::schedule_operation({compute({}), compute({})}));
  EXPECT_EQ(assign_storage_group_tile_offsets(b.graph, 0),
            std::unexpected(LoweringError::EmptyTileGroup{}));
  EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{kUntouched}));
}

TEST(TileOffsets, OneTileGivesOffsetZeroEverywhere) {
  GraphBuilder b;
  b.add(single_shard(100));
  b.add(rows_over(4, 4, 8), 0);
  b.add(rows_over(2, 4, 8));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 1).has_value());
  EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, 0, 0}));
}

TEST(TileOffsets, GroupsWithOneShardOnTileZeroSpreadOverTheTiles) {
  GraphBuilder b;
  b.add(single_shard(100));
  b.add(single_shard(100));
  b.add(single_shard(100));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 4).has_value());
  // Loads end as 100, 100, 100, 0.
  EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, 1, 2}));
}

TEST(TileOffsets, EachComponentTakesTheBaseWithTheSmallestLargestLoadThenTheSmallestBase) {
  GraphBuilder b;
  // Loads 200, 0, 0.
  b.add(single_shard(200));
  // 100 bytes on each of logical tiles 0 and 1: base 1 gives 200, 100, 100; bases 0 and 2
  // give a largest load of 300.
  b.add(rows_over(2, 2, 100, Precision::F8E4M3(0)));
  // 150 bytes: bases 1 and 2 both give 250, base 0 gives 350; the smaller base wins.
  b.add(single_shard(150));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 3).has_value());
  EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, 1, 1}));
}

// Every base tried over every tile: the largest load at each base, the least one first.
std::size_t brute_force_best_base(std::span<const uint64_t> loads,
                                  std::span<const uint64_t> component) {
  const std::size_t tiles = loads.size();
  std::size_t best = 0;
  uint64_t best_largest = std::numeric_limits<uint64_t>::max();
  for (std::size_t base = 0; base < tiles; ++base) {
    uint64_t largest = 0;
    for (std::size_t t = 0; t < tiles; ++t)
      largest = std::max(largest, saturating_add(loads[(t + base) % tiles], component[t]));
    if (largest < best_largest) {
      best = base;
      best_largest = largest;
    }
  }
  return best;
}

TEST(TileOffsets, BestBaseIsTheFirstBaseWithTheLeastLargestLoad) {
  // Components on a few tiles and on most tiles, over uneven loads with many ties, on tile
  // counts that do and do not divide evenly; the walk stops early, so this compares it with
  // trying every tile at every base.
  Rng rng(33);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t tiles = rng.inclusive<std::size_t>(1, 64);
    const std::size_t spread = rng.inclusive<std::size_t>(1, tiles);
    std::vector<uint64_t> loads(tiles);
    std::vector<uint64_t> component(tiles, 0);
    // Some rounds load tiles close to the top of the range, where sums saturate and tie.
    const uint64_t lift = round % 4 == 3 ? std::numeric_limits<uint64_t>::max() - 150 : 0;
    // Half the rounds add small odd amounts, so that loads one byte apart meet.
    const uint64_t jitter = round % 2;
    for (uint64_t& load : loads)
      load = rng.boolean() ? lift + rng.inclusive<uint64_t>(0, 3) * 50 +
                                 jitter * rng.inclusive<uint64_t>(0, 2)
                           : 0;
    for (std::size_t i = 0; i < spread; ++i)
      component[rng.index(tiles)] =
          rng.inclusive<uint64_t>(0, 4) * 25 + jitter * rng.inclusive<uint64_t>(0, 2);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << tiles << " tiles");
    EXPECT_EQ(tile_offsets::best_base(loads, component), brute_force_best_base(loads, component));
  }
  // A component of nothing takes base 0 even when another base would tie.
  EXPECT_EQ(tile_offsets::best_base(std::vector<uint64_t>{5, 0}, std::vector<uint64_t>{0, 0}), 0u);
}

TEST(TileOffsets, ValuesOfOneGroupShareOneOffsetBelowTheTileCount) {
  GraphBuilder b;
  b.add(single_shard(100));
  const uint32_t group = b.add(rows_over(3, 3, 8));
  b.add(single_shard(64), group);
  b.add(rows_over(5, 5, 8), group);
  b.add(single_shard(10));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 5).has_value());
  const std::vector<uint16_t> offsets = b.offsets();
  EXPECT_EQ(offsets[2], offsets[1]);
  EXPECT_EQ(offsets[3], offsets[1]);
  for (const uint16_t offset : offsets)
    EXPECT_LT(offset, 5);
}

// ---------------------------------------------------------------------------------------------
// Co-location

TEST(TileOffsets, KernelInputLandsOnItsOutputsTile) {
  // Both values load every tile alike, so the component stays at base 0: the output's group
  // keeps offset 0 and the input's group takes (output tile - input tile) mod tile count.
  struct Case {
    const char* name;
    uint16_t tiles;
    uint32_t output_shard;
    uint32_t input_shard;
    bool in_repeat_body;
    uint16_t input_offset;
  };
  const Case cases[] = {
      // Deltas that are their own negatives.
      {"output 1, input 3", 4, 1, 3, false, 2},
      {"in a repeat body", 4, 1, 3, true, 2},
      {"one logical tile", 3, 2, 2, false, 0},
      // Deltas that are not: these fix the direction of the tie.
      {"output 1, input 2", 4, 1, 2, false, 3},
      {"output 2, input 1", 4, 2, 1, false, 1},
      {"three tiles", 3, 0, 1, false, 2},
  };
  for (const Case& c : cases) {
    GraphBuilder b = kernel_across_logical_tiles(c.tiles);
    MidOperation schedule = test_support::schedule_operation(
        {compute({kernel_of({view_of(1, GridExpr::affine(c.input_shard))},
                            view_of(0, GridExpr::affine(c.output_shard)))})});
    b.graph.operations.push_back(c.in_repeat_body
                                     ? test_support::repeat_operation({std::move(schedule)})
                                     : std::move(schedule));
    EXPECT_TRUE(assign_storage_group_tile_offsets(b.graph, c.tiles).has_value()) << c.name;
    EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, c.input_offset})) << c.name;
  }
}

TEST(TileOffsets, ContradictingTiesAreAnInvalidScheduleAndChangeNoOffset) {
  struct Case {
    const char* name;
    std::vector<Stage> stages;
  };
  const StageKernel shard_1_from_3 =
      kernel_of({view_of(1, GridExpr::affine(3))}, view_of(0, GridExpr::affine(1)));
  const StageKernel shard_1_from_2 =
      kernel_of({view_of(1, GridExpr::affine(2))}, view_of(0, GridExpr::affine(1)));
  const Case cases[] = {
      {"two kernels, two deltas", {compute({shard_1_from_3, shard_1_from_2})}},
      {"own group from another tile",
       {compute({kernel_of({view_of(0, GridExpr::affine(2))}, view_of(0, GridExpr::affine(1)))})}},
      // Iteration 0 ties the groups with delta 0, iteration 1 with delta 1.
      {"every loop iteration",
       {Stage::Loop{
           5, 2, {compute({kernel_of({view_of(1)}, view_of(0, GridExpr::affine(0, {{5, 1}})))})}}}},
      {"every domain point",
       {compute({kernel_of({view_of(1)}, view_of(0, GridExpr::affine(0, {{6, 1}})),
                           StageDomain{{{6, 2}}})})}},
      {"a view that does not bind",
       {compute({kernel_of({view_of(1, GridExpr::affine(4))}, view_of(0))})}},
      {"a structural fault", {compute({shard_1_from_3}), compute({shard_1_from_3})}},
  };
  for (const Case& c : cases) {
    GraphBuilder b = kernel_across_logical_tiles();
    b.add(single_shard(100));
    b.graph.operations.push_back(test_support::schedule_operation(c.stages));
    EXPECT_EQ(assign_storage_group_tile_offsets(b.graph, 4),
              std::unexpected(LoweringError::InvalidSchedule{}))
        << c.name;
    EXPECT_EQ(b.offsets(), (std::vector<uint16_t>(3, kUntouched))) << c.name;
  }
}

TEST(TileOffsets, ATieRepeatedAtEveryPointIsListedOnce) {
  // Six domain points each tie shard 1 of value 1 to shard 3 of value 0, then a second kernel
  // ties them the other way round with the same offsets, and a third with another delta.
  const StageKernel repeated = kernel_of({view_of(1, GridExpr::affine(1))},
                                         view_of(0, GridExpr::affine(3)), StageDomain{{{6, 2}}});
  const StageKernel reversed = kernel_of({view_of(0, GridExpr::affine(3))},
                                         view_of(1, GridExpr::affine(1)), StageDomain{{{4, 1}}});
  const StageKernel other = kernel_of({view_of(1, GridExpr::affine(0))}, view_of(0));
  GraphBuilder b = kernel_across_logical_tiles();
  b.graph.operations.push_back(
      test_support::schedule_operation({compute({repeated, repeated, reversed, other, repeated})}));
  const std::optional<stage::StageShards> shards = stage::resolve_stage_shards(b.graph.values);
  ASSERT_TRUE(shards.has_value());
  const tile_offsets::GroupIndex groups = {{MidValueId::from_index(0), 0},
                                           {MidValueId::from_index(1), 1}};
  tile_offsets::GroupEdges edges(2);
  ASSERT_TRUE(
      tile_offsets::constraints(b.graph.operations, b.graph.values, *shards, 4, groups, edges)
          .has_value());
  using Edges = std::vector<tile_offsets::GroupEdge>;
  // (3 - 1) mod 4 = 2 from group 0 to group 1; the reversed kernel ties group 1 to group 0 by
  // (1 - 3) mod 4 = 2 and adds its pair once, after the first; the last ties by 0.
  EXPECT_EQ(edges[0], (Edges{{1, 2}, {1, 2}, {1, 0}}));
  EXPECT_EQ(edges[1], (Edges{{0, 2}, {0, 2}, {0, 0}}));
}

TEST(TileOffsets, TiesHoldWhereEveryEdgeKeepsItsDelta) {
  // offset(1) = offset(0) + 2 and offset(2) = offset(1) + 3, mod 4, with their reverse edges.
  const tile_offsets::GroupEdges edges{{{1, 2}}, {{0, 2}, {2, 3}}, {{1, 1}}};
  const struct {
    std::vector<uint16_t> offsets;
    bool hold;
  } cases[] = {
      {{0, 2, 1}, true},   // 2 + 3 wraps to 1.
      {{3, 1, 0}, true},   // The same rotated by 3.
      {{0, 2, 2}, false},  // The second edge breaks.
      {{1, 2, 1}, false},  // The first edge breaks, and its reverse with it.
  };
  for (const auto& c : cases)
    EXPECT_EQ(tile_offsets::ties_hold(edges, c.offsets, 4), c.hold)
        << ::testing::PrintToString(c.offsets);
}

TEST(TileOffsets, SchedulesInRepeatBodiesAreValidated) {
  // Copies tie nothing, so only validation sees that this one names a shard value 0 lacks.
  const Stage unbound_copy = Stage::Move{
      {StageMove{StageDomain{}, view_of(0, GridExpr::affine(9)), view_of(1), {CopyGeometry{}}}}};
  GraphBuilder b = kernel_across_logical_tiles();
  b.graph.operations.push_back(test_support::repeat_operation(
      {test_support::repeat_operation({test_support::schedule_operation({unbound_copy})})}));
  EXPECT_EQ(assign_storage_group_tile_offsets(b.graph, 4),
            std::unexpected(LoweringError::InvalidSchedule{}));
}

TEST(TileOffsets, AConversionKeepsItsResultOnItsSourcesRotation) {
  // Three one-shard values would spread over three tiles; a conversion between the first two
  // was planned on logical tiles (its piece stays on tile 0), so both keep one rotation.
  for (const bool converted : {false, true}) {
    GraphBuilder b;
    b.add(single_shard(100));
    b.add(single_shard(100));
    b.add(single_shard(100));
    if (converted) {
      MidOperation conversion;
      conversion.inputs = {MidValueId::from_index(0)};
      conversion.results = {MidValueId::from_index(1)};
      conversion.kind =
          MidOperationKind::Convert{std::nullopt, ConversionStrategy::DirectLogical,
                                    OperandMaterialization::DispatchSlices, std::nullopt};
      b.graph.operations.push_back(std::move(conversion));
    }
    ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 4).has_value());
    const std::vector<uint16_t> offsets = b.offsets();
    EXPECT_EQ(offsets[0] == offsets[1], converted)
        << "offsets " << offsets[0] << ", " << offsets[1];
  }
}

TEST(TileOffsets, ALoopsValuesShareTheirArgumentsRotation) {
  // A loop binds, tile by tile, the shards of its initial value, argument, yield and result, of
  // an invariant input and its argument, and of every block of a sequence and its argument;
  // each of them starts in a group of its own, and all must end on their argument's rotation.
  GraphBuilder b;
  std::vector<MidValueId> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(MidValueId::from_index(b.add(single_shard(100))));
  const MidValueId initial = ids[0], carried = ids[1], yield = ids[2], result = ids[3];
  const MidValueId input = ids[4], invariant = ids[5], block = ids[6], iterated = ids[7];
  MidRepeat repeat;
  repeat.count = 1;
  repeat.carried_inputs = 1;
  repeat.invariant_inputs = 1;
  repeat.iterated_inputs = {{block}};
  repeat.body.arguments = {carried, invariant, iterated};
  repeat.body.yields = {yield};
  MidOperation loop;
  loop.inputs = {initial, input};
  loop.results = {result};
  loop.kind = MidOperationKind::Repeat{repeat};
  b.graph.operations.push_back(std::move(loop));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 4).has_value());
  const std::vector<uint16_t> offsets = b.offsets();
  for (const MidValueId bound : {initial, yield, result})
    EXPECT_EQ(offsets[bound.index()], offsets[carried.index()]) << "value " << bound.index();
  EXPECT_EQ(offsets[input.index()], offsets[invariant.index()]);
  EXPECT_EQ(offsets[block.index()], offsets[iterated.index()]);
}

TEST(TileOffsets, OperandsReadOnTheOutputsTilesShareItsRotation) {
  // Operands of other types than the output (another size here), which no storage rule ties:
  // a tile-local point-wise kernel reads each of them on the output shard's tile, and attention
  // its query; a broadcast addition and attention's key and value are fetched wherever they are.
  struct Case {
    const char* name;
    OperatorDispatch dispatch;
    std::vector<bool> tied;
  };
  const Case cases[] = {
      {"a tile-local GELU", OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal}, {true}},
      {"a tile-local addition",
       OperatorDispatch::Add{{}, PointwiseInputMapping::TileLocal},
       {true, true}},
      {"a broadcast addition",
       OperatorDispatch::Add{{}, PointwiseInputMapping::BroadcastToOutput},
       {false, false}},
      {"attention", OperatorDispatch::Attention{}, {true, false, false}},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    const uint32_t output = b.add(single_shard(100));
    MidOperation operation;
    for (std::size_t i = 0; i < c.tied.size(); ++i)
      operation.inputs.push_back(MidValueId::from_index(b.add(single_shard(60))));
    operation.results = {MidValueId::from_index(output)};
    OperatorPlan plan;
    plan.dispatch = c.dispatch;
    operation.kind = MidOperationKind::Operator{std::move(plan)};
    b.graph.operations.push_back(std::move(operation));
    ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 8).has_value()) << c.name;
    const std::vector<uint16_t> offsets = b.offsets();
    for (std::size_t i = 0; i < c.tied.size(); ++i)
      EXPECT_EQ(offsets[i + 1] == offsets[output], c.tied[i]) << c.name << ", operand " << i;
  }
}

TEST(TileOffsets, OperatorInputStoredAndReadLikeItsOutputSharesItsOffset) {
  const TensorType type = rows_over(1, 2, 50, Precision::F8E4M3(0));
  const TensorType wider = rows_over(1, 2, 60, Precision::F8E4M3(0));
  const TensorFormat other{Precision::F16, type.format.layout};
  const LocalOperandStaging direct = LocalOperandStaging::Direct{MemoryClass::Standard};
  struct Case {
    const char* name;
    TensorType input;
    LocalOperandStaging staging;
    TensorFormat required;
    // The format the plan requires of the output; the output value itself has `type`.
    TensorFormat output_required;
    bool tied;
  };
  const Case cases[] = {
      {"direct, same type and format", type, direct, type.format, type.format, true},
      {"staged", type, LocalOperandStaging::Staged{MemoryClass::Standard}, type.format, type.format,
       false},
      {"direct in another memory class", type,
       LocalOperandStaging::Direct{MemoryClass::Interleaved}, type.format, type.format, false},
      {"another tensor type", wider, direct, wider.format, wider.format, false},
      {"required in another format", type, direct, other, type.format, false},
      // The input requirement is compared with the plan's output requirement, not with the
      // format the values are stored in.
      {"required like the stored values, output required otherwise", type, direct, type.format,
       other, false},
      {"required like the output requirement, stored otherwise", type, direct, other, other, true},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    const uint32_t output = b.add(type);
    const uint32_t input = b.add(c.input);
    OperatorPlan plan;
    plan.requirements.output = OperandRequirement(c.output_required, 0);
    plan.requirements.inputs = {OperandRequirement(c.required, 0).with_local_staging(c.staging),
                                OperandRequirement(c.required, 0)};
    MidOperation operation;
    operation.inputs = {MidValueId::from_index(input)};
    operation.results = {MidValueId::from_index(output)};
    operation.kind = MidOperationKind::Operator{std::move(plan)};
    b.graph.operations.push_back(std::move(operation));

    ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 2).has_value()) << c.name;
    // Untied, the second 100-byte group balances onto the other tile.
    EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, static_cast<uint16_t>(c.tied ? 0 : 1)}))
        << c.name;
  }
}

TEST(TileOffsets, ParallelProductsKeepTheirPartialsOnTheirLeftOperandsTiles) {
  struct Case {
    const char* name;
    GemmOrientation orientation;
    GemmDistribution distribution;
    // The input, 0 or 1, whose offset the output shares; none when nothing ties them.
    std::optional<std::size_t> tied_input;
  };
  const GemmDistribution parallel = GemmDistribution::Parallel{GemmGrid{1, 1, 2}};
  const Case cases[] = {
      {"parallel, normal", GemmOrientation::Normal, parallel, 0},
      {"parallel, swapped", GemmOrientation::Swapped, parallel, 1},
      {"output-stationary", GemmOrientation::Normal, GemmDistribution::OutputStationary{},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Three one-shard groups of equal size on three tiles: untied, each takes a tile of its own.
    GraphBuilder b;
    const uint32_t output = b.add(single_shard(100));
    const uint32_t first = b.add(single_shard(100));
    const uint32_t second = b.add(single_shard(100));
    BlockedGemmPlan gemm;
    gemm.geometry.orientation = c.orientation;
    gemm.geometry.distribution = c.distribution;
    OperatorPlan plan;
    plan.dispatch = OperatorDispatch::BlockedGemm{gemm};
    MidOperation operation;
    operation.inputs = {MidValueId::from_index(first), MidValueId::from_index(second)};
    operation.results = {MidValueId::from_index(output)};
    operation.kind = MidOperationKind::Operator{std::move(plan)};
    b.graph.operations.push_back(std::move(operation));

    ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 3).has_value()) << c.name;
    const std::vector<uint16_t> offsets = b.offsets();
    for (std::size_t input = 0; input < 2; ++input) {
      EXPECT_EQ(offsets[output] == offsets[1 + input], c.tied_input == input)
          << c.name << ", input " << input;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Balancing bytes

TEST(TileOffsets, AliasesAddNoLoadAndAnAliasOnlyComponentTakesBaseZero) {
  GraphBuilder b;
  b.add(single_shard(100));
  // An alias of value 0 in a group of its own: counted, it would go to tile 1.
  b.add(single_shard(100), std::nullopt, 0);
  b.add(single_shard(100));
  ASSERT_TRUE(assign_storage_group_tile_offsets(b.graph, 2).has_value());
  EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{0, 0, 1}));
}

// The offsets of a probe for the bytes counted for one value. On two tiles the value goes first
// to tile 0, `bytes` bytes then take tile 1, and a last single byte joins the value on tile 0
// unless the value counts more than `bytes`: {0, 1, 0} or {0, 1, 1}; empty if the call fails.
std::vector<uint16_t> probe_offsets(const TensorType& type, AllocationRequirements allocation,
                                    uint32_t bytes) {
  GraphBuilder b;
  b.add(type);
  b.graph.values[0].allocation = allocation;
  b.add(single_shard(bytes));
  b.add(single_shard(1));
  if (!assign_storage_group_tile_offsets(b.graph, 2))
    return {};
  return b.offsets();
}

TEST(TileOffsets, BalancingBytesAddTheTailThenRoundDistinctValuesToWholeElements) {
  struct Case {
    const char* name;
    TensorType type;
    AllocationRequirements allocation;
    uint32_t counted;
  };
  const AllocationRequirements distinct{0, 0, MemoryElementRequirement::Distinct};
  const AllocationRequirements distinct_tail{0, 1, MemoryElementRequirement::Distinct};
  const AllocationRequirements any_tail{0, 16, MemoryElementRequirement::Any};
  const Layout padded_rows = Layout::row_major(
      TensorTiling{1, 1, {AxisTiling(TensorAxis::FromEnd(2), 1, 4, Padding::Zero)}});
  const Case cases[] = {
      {"standard 20000 bytes", rows_over(1, 1, 10000), distinct, 32768},
      {"interleaved 40000 bytes",
       TensorType({1, 20000}, Precision::F16, interleaved(Layout::row_sharded(1))), distinct,
       65536},
      {"exactly one element", rows_over(1, 1, 8192), distinct, 16384},
      {"tail before rounding", rows_over(1, 1, 8192), distinct_tail, 32768},
      {"any element keeps the tail", rows_over(1, 1, 10000), any_tail, 20016},
      // Three rows padded to four.
      {"padding counts", TensorType({3, 100}, Precision::F32, padded_rows), {}, 1600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_offsets(c.type, c.allocation, c.counted - 1), (std::vector<uint16_t>{0, 1, 1}))
        << c.name;
    EXPECT_EQ(probe_offsets(c.type, c.allocation, c.counted), (std::vector<uint16_t>{0, 1, 0}))
        << c.name;
  }
}

TEST(TileOffsets, ByteCountsPast64BitsOverflow) {
  // (2^32 - 1) * 641 * 6700417 = 2^64 - 1 bytes: a tail or a round-up passes the range.
  const TensorType largest({0xFFFFFFFFU, 641, 6700417}, Precision::F8E4M3(0),
                           Layout::row_sharded(1));
  struct Case {
    const char* name;
    TensorType type;
    AllocationRequirements allocation;
  };
  const Case cases[] = {
      {"elements",
       TensorType({0xFFFFFFFFU, 0xFFFFFFFFU, 2}, Precision::F8E4M3(0), Layout::row_sharded(1)),
       {}},
      {"element bytes",
       TensorType({1U << 31, 1U << 31}, Precision::F32, Layout::row_sharded(1)),
       {}},
      {"access tail", largest, {0, 1, MemoryElementRequirement::Any}},
      {"whole elements", largest, {0, 0, MemoryElementRequirement::Distinct}},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    b.add(c.type);
    b.graph.values[0].allocation = c.allocation;
    EXPECT_EQ(assign_storage_group_tile_offsets(b.graph, 2),
              std::unexpected(LoweringError::TileAssignmentOverflow{}))
        << c.name;
    EXPECT_EQ(b.offsets(), (std::vector<uint16_t>{kUntouched})) << c.name;
  }
  // Without a tail or rounding the largest count still fits.
  GraphBuilder b;
  b.add(largest);
  EXPECT_TRUE(assign_storage_group_tile_offsets(b.graph, 2).has_value());
}

}  // namespace
}  // namespace vyx::codegen::mid

namespace vyx::codegen::mid {
namespace {

// A copy of value 0's shard `shard` into value 1's first shard.
Stage copy_from(uint32_t shard) {
  return Stage::Move{{StageMove{StageDomain{}, view_of(0, GridExpr::affine(shard)), view_of(1),
                                {CopyGeometry{}}}}};
}

TEST(TileOffsets, ACopyWhoseViewDoesNotBindFailsTheTies) {
  // The ties are the only walk of the schedules, so they bind the copies' views too.
  GraphBuilder b = kernel_across_logical_tiles();
  b.graph.operations.push_back(test_support::schedule_operation({copy_from(9)}));
  const std::optional<stage::StageShards> shards = stage::resolve_stage_shards(b.graph.values);
  ASSERT_TRUE(shards.has_value());
  const tile_offsets::GroupIndex groups = {{MidValueId::from_index(0), 0},
                                           {MidValueId::from_index(1), 1}};
  tile_offsets::GroupEdges edges(2);
  EXPECT_EQ(tile_offsets::constraints(b.graph.operations, b.graph.values, *shards, 4, groups, edges),
            std::unexpected(LoweringError::InvalidSchedule{}));
  EXPECT_EQ(tile_offsets::schedule_ties(std::vector{copy_from(9)}, b.graph.values, *shards, 4),
            std::unexpected(LoweringError::InvalidSchedule{}));
  // A copy that binds ties nothing.
  EXPECT_EQ(tile_offsets::schedule_ties(std::vector{copy_from(3)}, b.graph.values, *shards, 4),
            std::vector<tile_offsets::ValueTie>{});
}

TEST(TileOffsets, ASharedTableWalksEachScheduleOnceAndPlacesAsAWalkDoes) {
  // Value 0's shard 3 is written from value 1's shard 1 at every point and from value 2's only
  // shard, around a copy: two ties, each listed once in the order made.
  const StageKernel shifted = kernel_of({view_of(1, GridExpr::affine(1))},
                                        view_of(0, GridExpr::affine(3)), StageDomain{{{6, 3}}});
  const StageKernel straight = kernel_of({view_of(2)}, view_of(0, GridExpr::affine(3)));
  const std::vector<Stage> stages = {compute({shifted, straight}), copy_from(2),
                                     compute({shifted})};
  const auto graph_of = [&](uint32_t columns) {
    GraphBuilder b;
    b.add(rows_over(4, 4, 8));
    b.add(rows_over(4, 4, columns));
    b.add(single_shard(100));
    b.graph.operations.push_back(test_support::schedule_operation(stages));
    return b;
  };
  GraphBuilder walked = graph_of(8);
  const std::optional<stage::StageShards> shards = stage::resolve_stage_shards(walked.graph.values);
  ASSERT_TRUE(shards.has_value());
  const MidValueId v0 = MidValueId::from_index(0);
  EXPECT_EQ(tile_offsets::schedule_ties(stages, walked.graph.values, *shards, 4),
            (std::vector<tile_offsets::ValueTie>{{v0, MidValueId::from_index(1), 2},
                                                 {v0, MidValueId::from_index(2), 3}}));
  ASSERT_TRUE(assign_storage_group_tile_offsets(walked.graph, 4).has_value());
  EXPECT_TRUE(
      tile_offsets::validate(walked.graph.operations, walked.graph.values, *shards, 4).has_value());

  // Graphs over the same types share one walk and are placed alike; another type of a value the
  // schedule names is walked apart.
  const tile_offsets::ScheduleTieTable table;
  for (int round = 0; round < 2; ++round) {
    GraphBuilder shared = graph_of(8);
    ASSERT_TRUE(assign_storage_group_tile_offsets(shared.graph, 4, &table).has_value());
    EXPECT_EQ(shared.offsets(), walked.offsets());
    EXPECT_EQ(table.size(), 1u);
  }
  GraphBuilder wider = graph_of(16);
  GraphBuilder wider_walked = graph_of(16);
  ASSERT_TRUE(assign_storage_group_tile_offsets(wider.graph, 4, &table).has_value());
  ASSERT_TRUE(assign_storage_group_tile_offsets(wider_walked.graph, 4).has_value());
  EXPECT_EQ(wider.offsets(), wider_walked.offsets());
  EXPECT_EQ(table.size(), 2u);

  // A schedule that does not bind fails every time it is asked and is not kept.
  for (int round = 0; round < 2; ++round) {
    GraphBuilder failing = graph_of(8);
    failing.graph.operations.push_back(test_support::schedule_operation({copy_from(9)}));
    EXPECT_EQ(assign_storage_group_tile_offsets(failing.graph, 4, &table),
              std::unexpected(LoweringError::InvalidSchedule{}));
    EXPECT_EQ(failing.offsets(), (std::vector<uint16_t>(3, kUntouched)));
  }
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace vyx::codegen::mid
