/*
 * Checks byte placement on small programs built by hand. A test adds shards, links and work items
 * to a PlaceProgram, hands its program to placement, lifetime collection or demand counting, and
 * compares addresses, step ranges or the error with values worked out in advance. The order of the
 * building calls matters: shards are numbered as they are created, and the items of a tile's list
 * take steps from 1 in the order they are added. The group containers are tested directly on index
 * lists. The thread tests vary the parallelism limit and expect the same product, one of them on
 * programs that went through the real planner and lowering.
 */
#include "vyx/codegen/place/placement.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/place_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/memory.h"

namespace vyx::codegen::place {
namespace {

using low::LowShardId;
using low::ShardDefinition;
using test_support::placement_failure;
using test_support::PlaceProgram;

// The bounds are written out here as numbers, so a change of the memory map shows up as a failing
// expectation. Standard data lie in [0x586E0, 0x80000), which is 0x27920 bytes. Interleaved data
// start at 0x80000, and what they leave free below 0xE7BB0 is reported as one more unused range.
constexpr uint32_t kPlaceDataBase = 0x586E0;
constexpr uint32_t kPlaceInterleavedBase = 0x80000;
constexpr uint32_t kPlaceMemoryLimit = 0xE7BB0;

// Zero bytes on tile 0 tell a refused range list apart from an allocation that did not fit, which
// reports the bytes it asked for.
const PlacementError kRefusedRanges = PlacementError::OutOfMemory{0, MemoryClass::Standard, 0};

// Looks a shard up without ending the test: a missing shard records a failure and yields 0, so the
// caller's later comparisons still run and the end iterator is not dereferenced.
uint32_t placed_at(const Placement& placement, LowShardId shard) {
  const auto it = placement.shard_addresses.find(shard);
  EXPECT_NE(it, placement.shard_addresses.end()) << "shard " << shard.index() << " is unplaced";
  return it == placement.shard_addresses.end() ? 0 : it->second;
}

// The text forms are compared whole, so a renamed field, a changed order or another number base
// fails here. A variant without fields prints its bare name, and InvalidAlias prints its index in
// parentheses instead of a field list.
TEST(PlacementDebugText, ErrorsPrintTheirVariantAndFields) {
  EXPECT_EQ(
      debug_text(PlacementError(PlacementError::OutOfMemory{3, MemoryClass::Interleaved, 4096})),
      "OutOfMemory { tile: 3, class: Interleaved, bytes: 4096 }");
  EXPECT_EQ(debug_text(PlacementError(PlacementError::InvalidAlias{7})), "InvalidAlias(7)");
  EXPECT_EQ(debug_text(PlacementError(PlacementError::IteratedStride{})), "IteratedStride");
  EXPECT_EQ(debug_text(PlacementError(PlacementError::Overflow{})), "Overflow");
  // Addresses print in decimal: 0x80000 becomes 524288, 0x586E0 becomes 362208 and 0x60000 becomes
  // 393216.
  Placement placement;
  placement.shard_addresses[LowShardId::from_index(2)] = 0x80000;
  placement.tile_auxiliary_ranges = {{AddressRegion{0x586E0, 0x60000}}};
  EXPECT_EQ(debug_text(placement),
            "Placement { shard_addresses: {LowShardId(2): 524288}, tile_auxiliary_ranges: "
            "[[AddressRegion { start: 362208, end: 393216 }]] }");
}

// ---------------------------------------------------------------------------------------------
// Standard ranges

TEST(PlacementRanges, RefusesAnythingButAscendingDisjointRangesInsideStandardData) {
  struct Case {
    std::string label;
    std::vector<AddressRegion> ranges;
    bool accepted;
  };
  // Ranges are half-open, which decides the close cases. {0x60000, 0x61000} followed by a range
  // that starts at 0x61000 shares no byte and is accepted, while a start at 0x60FFC overlaps by
  // four bytes and is refused. The two cases at the edges miss the permitted area by a single
  // byte.
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"starts one byte low", {{kPlaceDataBase - 1, 0x60000}}, false},
      {"ends one byte high", {{0x60000, kPlaceInterleavedBase + 1}}, false},
      {"empty", {{0x60000, 0x60000}}, false},
      {"reversed", {{0x61000, 0x60000}}, false},
      {"overlapping", {{0x60000, 0x61000}, {0x60FFC, 0x62000}}, false},
      {"descending", {{0x62000, 0x63000}, {0x60000, 0x61000}}, false},
      {"whole standard data", {{kPlaceDataBase, kPlaceInterleavedBase}}, true},
      {"touching", {{0x60000, 0x61000}, {0x61000, 0x62000}}, true},
  };
  // One 64-byte input fits into the smallest accepted list, 0x2000 bytes, so a failure in this
  // table comes from the check of the ranges and not from a lack of room.
  PlaceProgram hand(1);
  hand.input({hand.shard(64)});
  for (const Case& c : cases) {
    const auto placed = place_with_standard_ranges(hand.program, c.ranges);
    if (c.accepted) {
      EXPECT_TRUE(placed.has_value()) << c.label << ": " << debug_text(placed.error());
    } else {
      EXPECT_EQ(placement_failure(placed), std::optional(kRefusedRanges)) << c.label;
    }
  }
}

// With no tiles there are no per-tile lists either, so the product equals a default Placement: no
// addresses and an outer range list of size 0.
TEST(PlacementRanges, NoTilesGiveAnEmptyPlacement) {
  PlaceProgram hand(0);
  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(*placed, Placement{});
}

TEST(PlacementRanges, DefaultRangeAndUnusedRangesPerTile) {
  // Tile 1 holds 0x100 bytes and tile 0 holds nothing, which shows that the unused ranges are
  // worked out per tile. Tile 1's first range starts at 0x587E0, tile 0's at 0x586E0.
  PlaceProgram hand(2);
  const LowShardId data = hand.shard(0x100, 1);
  hand.input({data});
  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_EQ(placed_at(*placed, data), kPlaceDataBase);
  // The free part of the standard range and the free part above the interleaved base meet at
  // 0x80000 but stay two entries. A comparison that expected merged neighbours would fail.
  const std::vector<std::vector<AddressRegion>> expected = {
      {{kPlaceDataBase, kPlaceInterleavedBase}, {kPlaceInterleavedBase, kPlaceMemoryLimit}},
      {{kPlaceDataBase + 0x100, kPlaceInterleavedBase},
       {kPlaceInterleavedBase, kPlaceMemoryLimit}}};
  EXPECT_EQ(placed->tile_auxiliary_ranges, expected);
}

// ---------------------------------------------------------------------------------------------
// Links and ids

TEST(PlacementLinks, AliasesMustStayOnOneTileAndClassAndNameRealShards) {
  {
    // The alias lies on tile 1 and its target on tile 0. One group gets one address in one tile's
    // memory, so no single placement could serve both.
    PlaceProgram hand(2);
    const LowShardId target = hand.shard(64, 0);
    hand.shard(64, 1, MemoryClass::Standard, ShardDefinition::Alias{target});
    EXPECT_EQ(placement_failure(place(hand.program)),
              std::optional<PlacementError>(PlacementError::IncompatibleAlias{}));
  }
  {
    // Here the tile agrees and the memory class differs. The second link kind, WritableAlias, is
    // used so that both kinds are seen to pass through the same check.
    PlaceProgram hand(1);
    const LowShardId target = hand.shard(64, 0, MemoryClass::Interleaved);
    hand.shard(64, 0, MemoryClass::Standard, ShardDefinition::WritableAlias{target});
    EXPECT_EQ(placement_failure(place(hand.program)),
              std::optional<PlacementError>(PlacementError::IncompatibleAlias{}));
  }
  {
    // Shards 0 and 1 exist, so index 2 is the first one past the end, the value an off-by-one
    // bounds check would let through.
    PlaceProgram hand(1);
    hand.shard(64);
    hand.shard(64, 0, MemoryClass::Standard, ShardDefinition::Alias{LowShardId::from_index(2)});
    EXPECT_EQ(placement_failure(place(hand.program)),
              std::optional<PlacementError>(PlacementError::InvalidAlias{2}));
  }
}

// The larger shard is the alias and the smaller one the target, so a group sized by its root or by
// its first member would reserve 64 bytes where 256 are needed.
TEST(PlacementLinks, AliasedShardsShareOneAddress) {
  PlaceProgram hand(1);
  const LowShardId small = hand.shard(64);
  const LowShardId large = hand.shard(256, 0, MemoryClass::Standard, ShardDefinition::Alias{small});
  const LowShardId other = hand.shard(64);
  // Both groups are live at step 0 and so may not overlap. `large` is not named as an input; it
  // counts through its membership in the group of `small`.
  hand.input({small, other});
  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_EQ(placed_at(*placed, small), placed_at(*placed, large));
  // The group takes the larger member's bytes.
  const uint32_t group = placed_at(*placed, small);
  const uint32_t next = placed_at(*placed, other);
  // Either order of the two groups is accepted, since the test is about the group's size: the
  // 64-byte neighbour must start at or after group + 256, or end at or before the group's start.
  EXPECT_TRUE(next >= group + 256 || next + 64 <= group) << group << " " << next;
}

TEST(PlacementLinks, EveryIdOutsideItsListIsAnInvalidAlias) {
  struct Case {
    std::string label;
    // Lambdas without captures convert to this plain function pointer. Each case changes one id in
    // a finished program, and `index` is the id the error must carry back.
    void (*spoil)(PlaceProgram&);
    uint32_t index;
  };
  // The fixture holds shards 0 to 2, one phase, one copy, one kernel run and one repeat.
  const std::vector<Case> cases = {
      {"kernel run id",
       [](PlaceProgram& p) {
         // The fixture's single kernel run has index 0, so 5 names nothing. The error type is
         // InvalidAlias although the entry is no shard: one variant covers ids of runs, phases,
         // copies and repeats too.
         p.program.tiles[0].work.push_back(low::TileWork::Kernel(low::KernelRunId::from_index(5)));
       },
       5},
      {"phase id",
       [](PlaceProgram& p) {
         p.program.tiles[0].work.push_back(
             low::TileWork::Exchange(low::ExchangePhaseId::from_index(1)));
       },
       1},
      {"copy id",
       [](PlaceProgram& p) {
         p.program.tiles[0].work.push_back(
             low::TileWork::LocalCopy(low::LocalCopyId::from_index(4)));
       },
       4},
      {"repeat id",
       [](PlaceProgram& p) {
         p.program.tiles[0].work.push_back(low::TileWork::Repeat(low::RepeatRunId::from_index(3)));
       },
       3},
      {"repeat id in a body",
       [](PlaceProgram& p) {
         // The bad id is added to the loop's body, not to the tile's own list, so it is found only
         // if the walk goes down into loop bodies.
         p.program.repeat_runs[0].body.work.push_back(
             low::TileWork::Repeat(low::RepeatRunId::from_index(7)));
       },
       7},
      {"kernel input view",
       [](PlaceProgram& p) {
         p.program.kernel_runs[0].inputs[0].views[0].shard = LowShardId::from_index(9);
       },
       9},
      {"kernel output view",
       [](PlaceProgram& p) { p.program.kernel_runs[0].output.shard = LowShardId::from_index(8); },
       8},
      {"exchange source",
       [](PlaceProgram& p) {
         p.program.exchange_phases[0].transfers[0].source.shard = LowShardId::from_index(6);
       },
       6},
      {"exchange destination",
       [](PlaceProgram& p) {
         p.program.exchange_phases[0].transfers[0].destinations[0].shard =
             LowShardId::from_index(5);
       },
       5},
      {"copy source",
       [](PlaceProgram& p) { p.program.local_copies[0].source = LowShardId::from_index(4); }, 4},
      {"copy destination",
       [](PlaceProgram& p) { p.program.local_copies[0].destination = LowShardId::from_index(3); },
       3},
      {"input shard",
       [](PlaceProgram& p) { p.program.inputs[0].shards.push_back(LowShardId::from_index(10)); },
       10},
      {"output shard",
       [](PlaceProgram& p) { p.program.outputs[0].shards.push_back(LowShardId::from_index(11)); },
       11},
      {"carried result",
       [](PlaceProgram& p) {
         p.program.repeat_runs[0].carried[0].result = LowShardId::from_index(12);
       },
       12},
      {"invariant input",
       [](PlaceProgram& p) {
         // An invariant is a pair of shards. The second one, 0, is valid, which leaves 13 as the
         // sole index that can be reported.
         p.program.repeat_runs[0].invariants.push_back(
             {LowShardId::from_index(13), LowShardId::from_index(0)});
       },
       13},
      {"iterated input",
       [](PlaceProgram& p) {
         // The bad id is second in the input list behind a valid one, so checking just the first
         // input of an iterated entry would miss it. Argument 1, stride 64 and alignment 4 are all
         // acceptable.
         p.program.repeat_runs[0].iterated.push_back(
             {{LowShardId::from_index(0), LowShardId::from_index(14)},
              LowShardId::from_index(1),
              64,
              4});
       },
       14},
  };
  for (const Case& c : cases) {
    // The program is built afresh for each case, because a spoiled id would otherwise stay in
    // place and be reported by the cases that follow.
    PlaceProgram hand(1);
    // The creation order gives a, b and loop the indices 0, 1 and 2. The indices in the table
    // count on this: the smallest bad shard id used there is 3.
    const LowShardId a = hand.shard(64);
    const LowShardId b = hand.shard(64);
    const LowShardId loop = hand.shard(64);
    hand.input({a});
    hand.output({b});
    hand.program.exchange_phases.push_back(low::ExchangePhase{
        low::ExchangePhaseId::from_index(0), {}, {{hand.whole(a), {hand.whole(b)}, {}}}});
    hand.program.tiles[0].work.push_back(
        low::TileWork::Exchange(low::ExchangePhaseId::from_index(0)));
    hand.copy(hand.program.tiles[0], a, b);
    hand.kernel(0, {a}, b);
    // The four faces of the carried value are the same shard, so the loop links nothing new and
    // adds no storage of its own.
    hand.repeat(0, low::RepeatRun{{}, 2, {{loop, loop, loop, loop}}, {}, {}, {}});
    // Placing the intact fixture first shows that the error below comes from the spoiled id and
    // not from a fault in the fixture.
    ASSERT_TRUE(place(hand.program).has_value()) << c.label << ": the fixture itself places";
    c.spoil(hand);
    EXPECT_EQ(placement_failure(place(hand.program)),
              std::optional<PlacementError>(PlacementError::InvalidAlias{c.index}))
        << c.label;
  }
}

// An iterated entry with no inputs is reported with the variant that also covers a bad stride,
// although stride 64 and alignment 4 are fine here. The loop has no other links, so the empty list
// alone causes the refusal.
TEST(PlacementLinks, IteratedEntryWithoutInputsIsRefused) {
  PlaceProgram hand(1);
  const LowShardId argument = hand.shard(64);
  hand.repeat(0, low::RepeatRun{{}, 2, {}, {}, {low::RepeatIterated{{}, argument, 64, 4}}, {}});
  EXPECT_EQ(placement_failure(place(hand.program)),
            std::optional<PlacementError>(PlacementError::IteratedStride{}));
}

// The root is observable and not an internal detail, because it orders a tile's requests. A union
// by size or rank would be faster on long chains but would choose other roots and so move
// addresses.
TEST(PlacementLinks, UnionKeepsTheLeftRoot) {
  DisjointSets sets(5);
  // Trace: {3, 1} is rooted at 3; joining 1 with 4 looks up 1's root and gives {3, 1, 4}, still
  // rooted at 3; joining 0 with 4 then puts the whole group under 0. Index 2 is never named and
  // stays its own root.
  sets.unite(3, 1);
  sets.unite(1, 4);
  sets.unite(0, 4);
  for (const std::size_t index : {0, 1, 3, 4})
    EXPECT_EQ(sets.find(index), 0u) << index;
  EXPECT_EQ(sets.find(2), 2u);

  // A long chain of unions finds its root without recursing once per link.
  const std::size_t length = 1'000'000;
  // Each union hangs the previous root i - 1 under i, so index 0 ends up 999,999 links below the
  // last index. A recursive lookup would need that many stack frames.
  DisjointSets chain(length);
  for (std::size_t i = 1; i < length; ++i)
    chain.unite(i, i - 1);
  EXPECT_EQ(chain.find(0), length - 1);
}

// ---------------------------------------------------------------------------------------------
// Lifetimes

TEST(PlacementLifetimes, StepsOfWorkItemsInputsAndOutputs) {
  // The shards cover the ways a lifetime can begin: as a program input at 0, at the first write,
  // at 0 for a shard that no item touches, or not at all for an unmaterialized one.
  PlaceProgram hand(1);
  const LowShardId input = hand.shard(64);
  const LowShardId middle = hand.shard(64);
  const LowShardId result = hand.shard(64);
  const LowShardId untouched = hand.shard(64);
  const LowShardId unmaterialized =
      hand.shard(64, 0, MemoryClass::Standard, ShardDefinition::Unmaterialized{});
  hand.input({input});
  hand.kernel(0, {input}, middle);                                                     // step 1
  hand.kernel(0, {input}, result);                                                     // step 2
  hand.kernel(0, {middle}, result);                                                    // step 3
  // The checkpoint touches no shard but still uses up step 4. That is why the next kernel is step
  // 5 and the output below ends at 6, one past the five items.
  hand.program.tiles[0].work.push_back(low::TileWork::Checkpoint(OperationId{0}, 0));  // 4
  hand.kernel(0, {result}, result);                                                    // step 5
  hand.output({result});

  const std::vector<Lifetime> lifetimes = collect_lifetimes(hand.program);
  // The input opens at 0 and is read at steps 1 and 2. The middle value is written at 1 and read
  // at 3; step 2 lies inside its range although nothing uses it then.
  EXPECT_EQ(lifetimes[input.index()], (Lifetime{0, 2, true}));
  EXPECT_EQ(lifetimes[middle.index()], (Lifetime{1, 3, true}));
  // An output stays live one step past its tile's five items.
  EXPECT_EQ(lifetimes[result.index()], (Lifetime{2, 6, true}));
  EXPECT_EQ(lifetimes[untouched.index()], (Lifetime{0, 0, true}));
  // An unmaterialized shard that nothing touches keeps the default, unseen lifetime. This is what
  // keeps it out of the address map checked below, while the untouched but materialized shard gets
  // an address.
  EXPECT_EQ(lifetimes[unmaterialized.index()], Lifetime{});

  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_TRUE(placed->shard_addresses.contains(untouched));
  EXPECT_FALSE(placed->shard_addresses.contains(unmaterialized));
}

TEST(PlacementLifetimes, RepeatsTakeOneStepOnEntryAndOneOnExit) {
  // The shards stand for the roles around a loop: used before it, carried through it, invariant,
  // iterated block, body argument, body scratch and used after it.
  PlaceProgram hand(1);
  const LowShardId before = hand.shard(64);
  const LowShardId carried = hand.shard(64);
  const LowShardId invariant = hand.shard(64);
  const LowShardId block = hand.shard(64);
  const LowShardId argument = hand.shard(64);
  const LowShardId scratch = hand.shard(64);
  const LowShardId after = hand.shard(64);
  for (int i = 0; i < 3; ++i)
    hand.kernel(0, {before}, before);  // steps 1 to 3
  // The returned reference is kept because the body is filled afterwards through it; kernels added
  // to a copy would not reach the program. The count of 4 does not multiply the steps: the body is
  // numbered once, as steps 5 and 6.
  low::RepeatRun& run =
      hand.repeat(0, low::RepeatRun{{},
                                    4,
                                    {{carried, carried, carried, carried}},
                                    {{invariant, invariant}},
                                    {low::RepeatIterated{{block}, argument, 64, 4}},
                                    {}});      // step 4
  hand.kernel(run.body, {argument}, scratch);  // step 5
  hand.kernel(run.body, {scratch}, carried);   // step 6, exit at 7
  hand.kernel(0, {carried}, after);            // step 8

  const std::vector<Lifetime> lifetimes = collect_lifetimes(hand.program);
  // The loop's interface is live from entry to exit; the carried value is read once more.
  EXPECT_EQ(lifetimes[carried.index()], (Lifetime{4, 8, true}));
  // None of these three is read after the loop, yet they stay live until the exit step 7, because
  // a later iteration needs them again. `argument` is read at step 5 alone and would otherwise be
  // given up while the loop still runs.
  for (const LowShardId shard : {invariant, block, argument})
    EXPECT_EQ(lifetimes[shard.index()], (Lifetime{4, 7, true})) << shard.index();
  // Scratch is written and read within the body, so it gets the plain range 5 to 6. Its storage
  // can be shared with values that are not live in those steps.
  EXPECT_EQ(lifetimes[scratch.index()], (Lifetime{5, 6, true}));
  EXPECT_EQ(lifetimes[after.index()], (Lifetime{8, 8, true}));
}

// The lists are walked at once: a list that reads another tile's shard, and a tile with two
// lists, must widen the same lifetimes as one walk after another, on any number of threads.
TEST(PlacementLifetimes, ListsTouchingOtherTilesShardsCountOnAnyThreadCount) {
  // Steps count per list, and lifetimes are merged per shard. `there` is touched at step 1 by its
  // own tile and at step 3 by tile 0, which gives 1 to 3. A walk that stored results per tile
  // without merging would lose one of the two.
  PlaceProgram hand(3);
  const LowShardId there = hand.shard(64, 1);
  const LowShardId here = hand.shard(64, 0);
  const LowShardId shared = hand.shard(64, 2);
  hand.kernel(1, {there}, there);    // tile 1, step 1
  hand.kernel(0, {here}, here);      // tile 0, step 1
  hand.kernel(0, {here}, here);      // tile 0, step 2
  hand.kernel(0, {there}, here);     // tile 0, step 3: tile 1's shard
  hand.kernel(2, {shared}, shared);  // tile 2, step 1
  // The second list for tile 2 starts again at step 1 and does not continue after the first.
  // `shared` therefore ends at 4 and not at 5.
  hand.program.tiles.push_back(low::TileWorkList{2, {}});
  for (int i = 0; i < 4; ++i)
    hand.kernel(hand.program.tiles.back(), {shared}, shared);  // tile 2's second list, 1 to 4

  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    // The limit holds as long as this object lives, so it is created anew in each round and ends
    // with it. One thread serves as the reference for eight.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const std::vector<Lifetime> lifetimes = collect_lifetimes(hand.program);
    EXPECT_EQ(lifetimes[there.index()], (Lifetime{1, 3, true}));
    EXPECT_EQ(lifetimes[here.index()], (Lifetime{1, 3, true}));
    EXPECT_EQ(lifetimes[shared.index()], (Lifetime{1, 4, true}));
  }
}

// Storage whose last step is s is free for a group that starts at s + 1, never at s.
TEST(PlacementLifetimes, DeadStorageIsReusedFromTheNextStepOn) {
  // Without the second read, `first` lives at step 1 alone and `second` starts at step 2, so both
  // can use the same 128 bytes. With it, both are live at step 2: the kernel reads one while it
  // writes the other, and sharing would destroy the operand.
  for (const bool read_again : {false, true}) {
    PlaceProgram hand(1);
    const LowShardId input = hand.shard(64);
    const LowShardId first = hand.shard(128);
    const LowShardId second = hand.shard(128);
    hand.input({input});
    // Both results have the same size, so reuse shows as equal addresses. With different sizes an
    // overlap could go unnoticed in a comparison of start addresses.
    hand.kernel(0, {input}, first);                                                // step 1
    hand.kernel(0, read_again ? std::vector{first} : std::vector{input}, second);  // step 2
    const auto placed = place(hand.program);
    ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
    if (read_again) {
      EXPECT_NE(placed_at(*placed, first), placed_at(*placed, second));
    } else {
      EXPECT_EQ(placed_at(*placed, first), placed_at(*placed, second));
    }
  }
}

// An output shard's position in its value's shard list says nothing about its tile; it stays
// live until the end of its own tile's list.
TEST(PlacementLifetimes, OutputShardsLiveUntilTheEndOfTheirOwnTile) {
  // The output list below names the shard on tile 1 first and the one on tile 0 second. Taking a
  // shard's position for its tile would swap the two ends: tile 0 has three items and ends at 4,
  // tile 1 has one item and ends at 2.
  PlaceProgram hand(2);
  const LowShardId input = hand.shard(64, 0);
  const LowShardId output_here = hand.shard(128, 0);
  const LowShardId later = hand.shard(64, 0);
  const LowShardId last = hand.shard(128, 0);
  const LowShardId output_there = hand.shard(128, 1);
  hand.input({input});
  hand.kernel(0, {input}, output_here);  // step 1
  hand.kernel(0, {input}, later);        // step 2
  // `last` has the same size as `output_here` and is written two steps after it. If the output
  // were given up after its write at step 1, this shard would be a natural taker of its storage.
  hand.kernel(0, {input}, last);         // step 3
  hand.kernel(1, {output_there}, output_there);
  hand.output({output_there, output_here});

  const std::vector<Lifetime> lifetimes = collect_lifetimes(hand.program);
  EXPECT_EQ(lifetimes[output_here.index()], (Lifetime{1, 4, true}));
  EXPECT_EQ(lifetimes[output_there.index()], (Lifetime{1, 2, true}));

  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_NE(placed_at(*placed, output_here), placed_at(*placed, last))
      << "a later result must not overwrite an output";
}

// A parameter stays on the device for the next run: its storage is held to the end of its
// tile's list, with its whole alias group, and never given to a later value. A host input is
// free after its last read.
TEST(PlacementLifetimes, ParametersLiveUntilTheEndAndHostInputsUntilTheirLastRead) {
  // The same program is built twice and differs just in the kind of its input, so a difference in
  // lifetimes or addresses comes from the rule for parameters.
  for (const GraphInputKind kind : {GraphInputKind::Host, GraphInputKind::Parameter}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const bool parameter = kind == GraphInputKind::Parameter;
    PlaceProgram hand(2);
    const LowShardId weights = hand.shard(128, 0);
    // Tile 0 reads the weights only through this alias. Their storage must therefore be held by
    // the lifetime merged over the group, since the alias alone dies after step 1.
    const LowShardId view =
        hand.shard(128, 0, MemoryClass::Standard, ShardDefinition::Alias{weights});
    const LowShardId first = hand.shard(128, 0);
    const LowShardId second = hand.shard(128, 0);
    const LowShardId weights_there = hand.shard(128, 1);
    const LowShardId there = hand.shard(128, 1);
    hand.input({weights, weights_there}, kind);
    hand.kernel(0, {view}, first);           // step 1: the last read of the weights
    hand.kernel(0, {first}, second);         // step 2
    hand.kernel(0, {second}, second);        // step 3
    hand.kernel(1, {weights_there}, there);  // tile 1, step 1
    hand.kernel(1, {there}, there);          // tile 1, step 2
    hand.output({second, there});

    const std::vector<Lifetime> lifetimes = collect_lifetimes(hand.program);
    // These are lifetimes of single shards, before groups are merged. As a host input the weights
    // show 0 to 0, because the read at step 1 is booked on `view`. As a parameter they run to 4,
    // one past tile 0's three items. Tile 1 has two items, so its parameter ends at 3, and its
    // host input, read directly, at 1.
    EXPECT_EQ(lifetimes[weights.index()], (Lifetime{0, parameter ? 4u : 0u, true}));
    EXPECT_EQ(lifetimes[view.index()], (Lifetime{1, 1, true}));
    EXPECT_EQ(lifetimes[weights_there.index()], (Lifetime{0, parameter ? 3u : 1u, true}));

    const auto placed = place(hand.program);
    ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
    // `second` is first written at step 2. For a host input the group of weights and view ends at
    // step 1, so its 128 bytes are free and are taken again. For a parameter the group lasts to
    // step 4 and the addresses must differ.
    EXPECT_EQ(placed_at(*placed, second) == placed_at(*placed, weights), !parameter)
        << "only a host input's storage is reused after its last read";
  }
}

// A loop carried from a parameter works on a copy of it; the parameter itself stays, so the
// body's scratch never takes its storage.
TEST(PlacementLifetimes, ALoopCarriedFromACopyOfAParameterLeavesTheParameterAlone) {
  // Steps: the copy is 1, the loop is entered at 2, the body takes 3 and 4, and the exit is 5. The
  // weights are last read at step 1, before scratch begins at 3, so with a host input their
  // storage is free for it.
  for (const GraphInputKind kind : {GraphInputKind::Host, GraphInputKind::Parameter}) {
    SCOPED_TRACE(static_cast<int>(kind));
    PlaceProgram hand(1);
    const LowShardId weights = hand.shard(64);
    const LowShardId carried = hand.shard(64);
    const LowShardId scratch = hand.shard(64);
    hand.input({weights}, kind);
    // Because of this copy the loop carries `carried` and not the weights. Carrying the weights
    // themselves would join them to the loop's group, and the body would write over the parameter.
    hand.copy(hand.program.tiles[0], weights, carried);  // step 1: the copy the loop works on
    low::RepeatRun& run =
        hand.repeat(0, low::RepeatRun{{}, 2, {{carried, carried, carried, carried}}, {}, {}, {}});
    hand.kernel(run.body, {carried}, scratch);  // step 3
    hand.kernel(run.body, {scratch}, carried);  // step 4
    hand.output({carried});

    const auto placed = place(hand.program);
    ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
    // The equality is checked both ways. The host case proves that scratch really would land on
    // the weights, without which the parameter case would pass for no reason.
    EXPECT_EQ(placed_at(*placed, scratch) == placed_at(*placed, weights),
              kind == GraphInputKind::Host);
  }
}

// ---------------------------------------------------------------------------------------------
// Requirements

TEST(PlacementRequirements, LocalCopiesAndKernelMemorySpacesRaiseTheirShards) {
  // The 4-byte pad is live together with the source. Right behind a pad at 0x586E0 the source
  // would start at 0x586E4, which is no multiple of 8, so the copy has to raise the alignment of
  // its shards.
  PlaceProgram hand(1);
  const LowShardId pad = hand.shard(4);
  const LowShardId source = hand.shard(12);
  const LowShardId destination = hand.shard(12);
  const LowShardId left = hand.shard(100);
  const LowShardId right = hand.shard(100);
  const LowShardId product = hand.shard(100);
  hand.input({pad, source, left, right});
  hand.copy(hand.program.tiles[0], source, destination);
  // The kernel has two inputs, yet the second rule names input 7. Placement still succeeds, and
  // the other operand of that rule, the output, still gets an element of its own.
  const MemorySpaceRequirements memory_space =
      MemorySpaceRequirements{}
          .with_distinct_elements(MemoryOperand::Input{0}, MemoryOperand::Input{1})
          .with_distinct_elements(MemoryOperand::Output{}, MemoryOperand::Input{7});
  hand.kernel(0, {left, right}, product, memory_space);
  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_EQ(placed_at(*placed, source) % 8, 0u);
  EXPECT_EQ(placed_at(*placed, destination) % 8, 0u);
  // Dividing an address by 0x4000 gives its element number, and the insert fails if two shards
  // share one. The shards are 100 bytes long and start on an element, so the start address is
  // enough to tell which element they use.
  std::set<uint32_t> elements;
  for (const LowShardId shard : {left, right, product}) {
    const uint32_t address = placed_at(*placed, shard);
    EXPECT_EQ(address % 0x4000, 0u) << shard.index();
    EXPECT_TRUE(elements.insert(address / 0x4000).second) << "shared element " << address;
  }
}

// A standard group that needs elements of its own may land in interleaved memory, whose
// elements are twice as large: there it must own whole interleaved elements.
TEST(PlacementRequirements, DistinctStandardDataAboveInterleavedBaseOwnsWholeLargerElements) {
  // The range [0x7C000, 0x80000) is a single 16 KiB element, so at most one of the four shards
  // fits there and the others must go above the interleaved base. Spacing them 16 KiB apart there
  // would put two into one 32 KiB element.
  PlaceProgram hand(1);
  std::vector<LowShardId> shards;
  for (int i = 0; i < 4; ++i) {
    shards.push_back(hand.shard(100));
    hand.at(shards.back()).allocation.require_distinct_element();
  }
  hand.input(shards);
  const std::vector<AddressRegion> ranges = {{0x7C000, kPlaceInterleavedBase}};
  const auto placed = place_with_standard_ranges(hand.program, ranges);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  std::set<target::MemoryElement> owned;
  for (const LowShardId shard : shards) {
    const uint32_t address = placed_at(*placed, shard);
    // 25 words of four bytes are the shard's 100 bytes. The elements are taken from the target's
    // own memory map and not from a division, because the element size changes at 0x80000.
    auto elements = target::memory_elements_for_words(address, 25);
    while (const auto element = elements.next())
      EXPECT_TRUE(owned.insert(*element).second)
          << "shard " << shard.index() << " at " << address << " shares an element";
  }
}

TEST(PlacementRequirements, DistinctGroupsOccupyWholeElementsOfTheirClass) {
  // The class decides the unit: 0x4000 for standard and 0x8000 for interleaved memory. Both shards
  // are far smaller than either, so the spacing seen below comes from rounding up to whole
  // elements.
  for (const MemoryClass memory_class : {MemoryClass::Standard, MemoryClass::Interleaved}) {
    const uint32_t element = memory_class == MemoryClass::Standard ? 0x4000 : 0x8000;
    PlaceProgram hand(1);
    const LowShardId first = hand.shard(100, 0, memory_class);
    const LowShardId second = hand.shard(100, 0, memory_class);
    hand.at(first).allocation.require_distinct_element();
    hand.at(second).allocation.require_distinct_element();
    hand.input({first, second});
    const auto placed = place(hand.program);
    ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
    const uint32_t a = placed_at(*placed, first);
    const uint32_t b = placed_at(*placed, second);
    EXPECT_EQ(a % element, 0u) << debug_text(memory_class);
    EXPECT_EQ(b % element, 0u) << debug_text(memory_class);
    // The distance must be exactly one element: less would share an element, and more would waste
    // one. The larger address comes first in the subtraction because the values are unsigned and
    // would wrap.
    EXPECT_EQ(b > a ? b - a : a - b, element) << debug_text(memory_class);
  }
}

// ---------------------------------------------------------------------------------------------
// Iterated blocks

struct IteratedBlockCase {
  std::string label;
  // The size of the middle input. The other two inputs and the argument are held to at most 96
  // bytes.
  uint32_t root_bytes;
  // A value of 0 leaves the shards without an alignment wish of their own.
  uint32_t root_alignment;
  uint32_t stride;
  bool placed;
};

TEST(PlacementIterated, InputsLieOneStrideApartInOneBlock) {
  // Alignment and stride are judged together: with alignment 8 and stride 12, input 1 would lie at
  // block + 12, which is no multiple of 8. Stride 16 puts the inputs at 0, 16 and 32. In the size
  // case, 129 bytes exceed the stride of 128 by one.
  const std::vector<IteratedBlockCase> cases = {
      {"three of 96 at 128", 96, 0, 128, true},
      {"one too large", 129, 0, 128, false},
      // Only the block start is aligned: a stride that is no multiple of a root's alignment
      // would misalign every later input.
      {"stride misaligns roots", 12, 8, 12, false},
      {"stride keeps roots aligned", 12, 8, 16, true},
  };
  for (const IteratedBlockCase& c : cases) {
    PlaceProgram hand(1);
    std::vector<LowShardId> inputs;
    for (int k = 0; k < 3; ++k) {
      // Just input 1 gets the full size, so a check that looked at the first or the last input
      // alone would let the 129-byte case pass.
      inputs.push_back(hand.shard(k == 1 ? c.root_bytes : std::min(c.root_bytes, 96u)));
      hand.at(inputs.back()).allocation.alignment = c.root_alignment;
    }
    const LowShardId argument = hand.shard(std::min(c.root_bytes, 96u));
    const LowShardId result = hand.shard(64);
    // The entry itself asks for alignment 4, less than the 8 of some roots, so the block must take
    // the stricter of the two for the address checks below to hold.
    low::RepeatRun& run = hand.repeat(
        0, low::RepeatRun{{}, 3, {}, {}, {low::RepeatIterated{inputs, argument, c.stride, 4}}, {}});
    hand.kernel(run.body, {argument}, result);
    const auto placed = place(hand.program);
    if (!c.placed) {
      EXPECT_EQ(placement_failure(placed),
                std::optional<PlacementError>(PlacementError::IteratedStride{}))
          << c.label;
      // A refused case has no placement to inspect, so the address checks are skipped and the
      // table goes on.
      continue;
    }
    ASSERT_TRUE(placed.has_value()) << c.label << ": " << debug_text(placed.error());
    const uint32_t block = placed_at(*placed, inputs[0]);
    // The body's argument shares the address of the first input, because the two are linked into
    // one group.
    EXPECT_EQ(placed_at(*placed, argument), block) << c.label;
    // The maximum with 1 avoids a division by zero in the case without alignment. The check after
    // the loop shows that the whole last stride is reserved: with 12-byte inputs at stride 16 the
    // data end at 44, but the result starts at 48.
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(placed_at(*placed, inputs[k]), block + k * c.stride) << c.label;
      EXPECT_EQ(placed_at(*placed, inputs[k]) % std::max(c.root_alignment, 1u), 0u) << c.label;
    }
    // One request of three strides: the body's result, live inside the loop, follows it.
    EXPECT_EQ(placed_at(*placed, result), block + 3 * c.stride) << c.label;
  }
}

// `shared` would be input 0 of the first block and input 1 of the second, 64 bytes above `other`.
// Each block is placed on its own, so the group could get two addresses. The lists cannot count as
// one block either, because {shared} is not the first part of {other, shared}.
TEST(PlacementIterated, RootsInTwoGroupsOfOneTileOverlap) {
  PlaceProgram hand(1);
  const LowShardId shared = hand.shard(64);
  const LowShardId other = hand.shard(64);
  const LowShardId first_argument = hand.shard(64);
  const LowShardId second_argument = hand.shard(64);
  hand.repeat(0, low::RepeatRun{{},
                                2,
                                {},
                                {},
                                {low::RepeatIterated{{shared}, first_argument, 64, 4},
                                 low::RepeatIterated{{other, shared}, second_argument, 64, 4}},
                                {}});
  EXPECT_EQ(placement_failure(place(hand.program)),
            std::optional<PlacementError>(PlacementError::IteratedOverlap{}));
}

// ---------------------------------------------------------------------------------------------
// Failures of tiles

TEST(PlacementTiles, TheLowestFailingTileReportsWithAnErrorEvent) {
  // Tiles 1 and 2 both fail, and whichever finishes first must not decide the result: the error
  // names tile 1. The 0x70000 bytes there are fewer than the 0x8F4D0 from the standard base to the
  // memory limit, but more than either side of 0x80000 offers, 0x27920 below and 0x67BB0 above.
  PlaceProgram hand(3);
  const LowShardId fits = hand.shard(64, 0);
  const LowShardId large = hand.shard(0x70000, 1);
  const LowShardId larger = hand.shard(0x80000, 2);
  hand.input({fits, large, larger});

  diag::CapturingSink sink;
  std::optional<PlacementError> failure;
  {
    // The sink is installed for the placement call alone and removed at the end of this block,
    // before its events are read.
    diag::ScopedSink installed(sink);
    failure = placement_failure(place(hand.program));
  }
  EXPECT_EQ(failure, std::optional<PlacementError>(
                         PlacementError::OutOfMemory{1, MemoryClass::Standard, 0x70000}));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u) << "one event from each failing tile";
  // Tiles run in parallel, so their events may arrive in either order. A set compares them without
  // depending on it.
  std::set<std::string> tiles;
  for (const diag::Event& event : events) {
    EXPECT_EQ(event.level, diag::Level::Error);
    EXPECT_EQ(event.target, "vyx_codegen::place");
    EXPECT_EQ(event.message, "tile allocation does not fit");
    std::vector<std::string> names;
    for (const diag::Field& field : event.fields)
      names.push_back(field.name);
    // The names are compared in order, and the last check relies on that: it takes the first field
    // of an event as its tile number.
    EXPECT_EQ(names, (std::vector<std::string>{"tile", "class", "bytes", "alignment", "first",
                                               "last", "free", "active", "tensor_type"}));
    tiles.insert(event.fields.front().value);
  }
  EXPECT_EQ(tiles, (std::set<std::string>{"1", "2"}));
}

TEST(PlacementTiles, InterleavedTopRoundsToWholeUnitsBeforeStandardData) {
  struct Case {
    uint32_t interleaved_bytes;
    std::optional<PlacementError> error;
    AddressRegion last_unused;
  };
  // Interleaved use is rounded up to units of 0x8000. 0x58001 becomes 0x60000 and ends at 0xE0000,
  // the same top as an exact 0x60000. 0x60001 becomes 0x68000 and would end at 0xE8000, past the
  // limit of 0xE7BB0. The error reports the rounded size, and the last row's range is not read.
  const std::vector<Case> cases = {
      {0x60000, std::nullopt, {0xE0000, kPlaceMemoryLimit}},
      {0x58001, std::nullopt, {0xE0000, kPlaceMemoryLimit}},
      {0x60001, PlacementError::OutOfMemory{0, MemoryClass::Interleaved, 0x68000}, {}},
  };
  for (const Case& c : cases) {
    PlaceProgram hand(1);
    hand.input({hand.shard(c.interleaved_bytes, 0, MemoryClass::Interleaved)});
    const auto placed = place(hand.program);
    EXPECT_EQ(placement_failure(placed), c.error) << c.interleaved_bytes;
    if (placed) {
      // The last entry is the space above the interleaved data, which standard shards may use. It
      // starts at the rounded top, not at the last byte of data.
      EXPECT_EQ(placed->tile_auxiliary_ranges[0].back(), c.last_unused) << c.interleaved_bytes;
    }
  }
}

// Standard memory of 128 KiB; interleaved data up to 0xE0000 leave less than 32 KiB above it.
// A is live at step 1, B from 1 to 3, D (96 KiB) from 2 to 3 and a small E at 3. Step by step
// puts A low and B above it, so at step 2 the free 96 KiB lie in two pieces and D finds no room;
// packed largest first, D lies low, A below B within D's room before D's first step.
struct FragmentingTile {
  PlaceProgram hand{1};
  LowShardId a, b, d, e;

  // In addresses: step by step, A takes 0x60000 to 0x68000 and B 0x68000 to 0x70000. Once A is
  // dead, 32 KiB are free below B and 64 KiB above it, neither enough for D. Above 0xE0000 there
  // are 0x7BB0 bytes, so A, B and D cannot move there and just E fits.
  FragmentingTile() {
    hand.input({hand.shard(0x60000, 0, MemoryClass::Interleaved)});
    a = hand.shard(0x8000);
    b = hand.shard(0x8000);
    d = hand.shard(0x18000);
    e = hand.shard(64);
    hand.kernel(0, {a}, b);
    hand.kernel(0, {b}, d);
    hand.kernel(0, {b, d}, e);
  }
};

TEST(PlacementTiles, RequestsStepByStepLeavesNoRoomForArePackedLargestFirst) {
  const FragmentingTile tile;
  const AddressRegion standard{0x60000, 0x80000};
  const auto placed = place_with_standard_ranges(tile.hand.program, std::span(&standard, 1));
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  // Turns a shard into its byte range. For these hand-built shards the physical end of the first
  // extent is their size in bytes.
  const auto region = [&](LowShardId id) {
    const uint32_t start = *placed->address_of(id);
    return AddressRegion{start,
                         start + tile.hand.program.shards[id.index()].extents[0].physical_end};
  };
  const auto disjoint = [](AddressRegion x, AddressRegion y) {
    return x.end <= y.start || y.end <= x.start;
  };
  // Every two shards live at one step lie apart, inside the tile's standard memory.
  EXPECT_TRUE(disjoint(region(tile.a), region(tile.b)));
  EXPECT_TRUE(disjoint(region(tile.b), region(tile.d)));
  EXPECT_TRUE(disjoint(region(tile.b), region(tile.e)));
  EXPECT_TRUE(disjoint(region(tile.d), region(tile.e)));
  // D at the low end leaves 0x78000 to 0x80000 as the one place for B. A may overlap D, since it
  // is dead before D's first step, so that pair is not tested for being apart.
  EXPECT_EQ(region(tile.d), (AddressRegion{0x60000, 0x78000}));
  // E is left out on purpose. At step 3, B and D fill the whole 128 KiB, so E has to lie outside
  // it, above the interleaved data.
  for (const LowShardId id : {tile.a, tile.b, tile.d})
    EXPECT_LE(region(id).end, 0x80000u);
}

// A 96 KiB request that owns whole elements, live from step 1 to 3, and 52.5 KiB without that
// need, live from 1 to 2, in the default standard range, whose start is not on an element (and
// too little room above interleaved data up to 0xE0000). Packed from the low end, the large
// request starts on the first element and leaves too little on either side; packed from the
// top it ends where the range ends, and the small one fits below it.
TEST(PlacementTiles, ElementAlignedRequestsArePackedFromTheTopWhenTheLowEndLeavesNoRoom) {
  // The first element boundary in the range is 0x5C000. The large request placed there ends at
  // 0x74000 and leaves 0x3920 bytes below and 0xC000 above, both less than 53760. Ending at
  // 0x80000 it starts at 0x68000, and the 0xF920 bytes below it are enough.
  PlaceProgram hand(1);
  hand.input({hand.shard(0x60000, 0, MemoryClass::Interleaved)});
  const LowShardId large = hand.shard(0x18000);
  hand.at(large).allocation.require_distinct_element();
  const LowShardId small = hand.shard(53760);
  // These three kernels give the lifetimes: small is read at steps 1 and 2, large is written at 1
  // and read at 3. The unnamed 64-byte results just give the later reads a kernel to happen in.
  hand.kernel(0, {small}, large);
  hand.kernel(0, {small}, hand.shard(64));
  hand.kernel(0, {large}, hand.shard(64));
  const auto placed = place(hand.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_EQ(placed->address_of(large), 0x68000u);
  EXPECT_LE(*placed->address_of(small) + 53760, 0x68000u);
  EXPECT_GE(*placed->address_of(small), target::VYX21_DATA_BASE);
}

// Demand is counted without placing anything, so it holds whatever the packing. Standard bytes per
// step are 64 KiB for A and B, 128 KiB for B and D, and 0x20040 once E joins at step 3, more than
// the 128 KiB range the packing test uses.
TEST(PlacementTiles, DemandsAreTheBytesLiveAtEachTilesBusiestStep) {
  const FragmentingTile tile;
  const auto demands = tile_demands(tile.hand.program);
  ASSERT_TRUE(demands.has_value()) << debug_text(demands.error());
  // Step 3 holds B, D and E; the interleaved input lives from the start.
  EXPECT_EQ(
      *demands,
      (std::vector<MemoryUsage>{{.standard = 0x8000 + 0x18000 + 64, .interleaved = 0x60000}}));

  // Requests in whole memory elements count whole elements.
  PlaceProgram distinct(2);
  // The shard lies on tile 1 and leaves tile 0 empty, so the result must still hold an entry of
  // zeros for tile 0. The 100 bytes count as 0x4000 because the shard claims a whole element.
  const LowShardId small = distinct.shard(100, 1);
  distinct.at(small).allocation.require_distinct_element();
  distinct.kernel(1, {}, small);
  const auto rounded = tile_demands(distinct.program);
  ASSERT_TRUE(rounded.has_value());
  EXPECT_EQ(*rounded, (std::vector<MemoryUsage>{{}, {.standard = 0x4000, .interleaved = 0}}));
}

// ---------------------------------------------------------------------------------------------
// Threads

// A program planned and lowered for placement.
struct Lowered {
  std::string label;
  // Holds the program, or a text that names the stage that failed. The test can then report the
  // failure under the program's label.
  Result<low::LowProgram, std::string> program;
};

// Runs the two stages in order: the planner turns the graph into a plan, and the plan is lowered
// to tiles with the same configuration. A failed plan returns at once, since there is nothing to
// lower.
Lowered lowered(std::string label, const ComputeGraph& graph, const PipelineConfig& config) {
  const auto planned = mid::lower(graph, config, cost::Vyx21CostModel{});
  if (!planned)
    return {std::move(label), std::unexpected("planning: " + debug_text(planned.error()))};
  auto program = low::lower_to_tiles(*planned, config);
  if (!program)
    return {std::move(label), std::unexpected("lowering: " + program.error().message())};
  return {std::move(label), std::move(*program)};
}

// A product on 8 tiles.
Lowered gemm_on_eight_tiles() {
  ComputeGraph graph;
  const uint16_t tiles = 8;
  const ValueId left = *graph.host_input("left", {64, 64});
  const ValueId right = *graph.parameter("right", {64, 128});
  const ValueId product = *graph.gemm(left, right);
  EXPECT_TRUE(graph.set_outputs({product}).has_value());
  // The formats of both inputs are fixed here, for the same 8 tiles the configuration names, so
  // the planner is not left to choose them.
  const PipelineConfig config =
      PipelineConfig(tiles)
          .with_input(left, TensorFormat{Precision::F16, Layout::mpu_left(64, tiles)})
          .with_input(right, TensorFormat{Precision::F16, Layout::block_major_matrix(64, tiles)});
  return lowered("gemm", graph, config);
}

// Three additions of [768, 1] parameters on 8 tiles: hundreds of single-row shards per tile,
// which keep each tile's arenas long.
Lowered addition_chain_on_eight_tiles() {
  ComputeGraph graph;
  const uint16_t tiles = 8;
  // Additions have no device kernel yet; only their placement is tested.
  PipelineConfig config = PipelineConfig(tiles).with_search_domain(
      PlannerSearchDomain().with_active_tile_counts({tiles}).with_planned_kernels(
          PlannedKernels::Any));
  ValueId sum = *graph.parameter("p0", {768, 1});
  // Each call returns a changed configuration, so the result has to be assigned back; without that
  // the input's setting would be lost.
  config = config.with_automatic_input(sum, Precision::F16);
  // The running sum feeds the next addition, so three additions use four parameters and
  // intermediate sums die along the way. That gives the tiles storage to reuse, where an order
  // that depends on threads would show.
  for (const char* name : {"p1", "p2", "p3"}) {
    const ValueId parameter = *graph.parameter(name, {768, 1});
    config = config.with_automatic_input(parameter, Precision::F16);
    sum = *graph.add(sum, parameter);
  }
  EXPECT_TRUE(graph.set_outputs({sum}).has_value());
  return lowered("addition chain", graph, config);
}

TEST(PlacementThreads, OneThreadAndEightGiveEqualPlacements) {
  for (const Lowered& c : {gemm_on_eight_tiles(), addition_chain_on_eight_tiles()}) {
    ASSERT_TRUE(c.program.has_value()) << c.label << ": " << c.program.error();
    const low::LowProgram& program = *c.program;
    const auto placed_with = [&](std::size_t threads) {
      // The limit ends when the lambda returns, so the serial and the parallel run do not affect
      // each other.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      return place(program);
    };
    const auto serial = placed_with(1);
    const auto parallel = placed_with(8);
    ASSERT_TRUE(serial.has_value()) << c.label << ": " << debug_text(serial.error());
    // Every shard of these programs must have an address. This also rules out two equal but
    // incomplete placements passing the comparison below.
    EXPECT_EQ(serial->shard_addresses.size(), program.shards.size()) << c.label;
    // Compares the whole results, with addresses and unused ranges, so a parallel run that failed
    // would differ from the successful serial one.
    EXPECT_EQ(serial, parallel) << c.label;
  }
}

// Each root lists its members in ascending order, and a shard that roots no group lists none:
// singletons, one group of all, groups whose members interleave, a root above its members.
TEST(GroupMembers, ListEachRootsMembersInAscendingOrder) {
  using Lists = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* label;
    std::vector<std::size_t> root_of_member;
    Lists members;
  };
  // The outer list has one entry per shard and not per group: the single group of three shards
  // still expects three lists, two of them empty. In the interleaved case shards 0 and 2 belong to
  // root 0 and shards 1 and 3 to root 1, so members cannot simply be cut out of the index order.
  // Root 3 in the last case lists itself after 0 and 1.
  const std::vector<Case> cases = {
      {"no shards", {}, {}},
      {"singletons", {0, 1, 2}, {{0}, {1}, {2}}},
      {"one group", {0, 0, 0}, {{0, 1, 2}, {}, {}}},
      {"interleaved", {0, 1, 0, 1, 4}, {{0, 2}, {1, 3}, {}, {}, {4}}},
      {"root above its members", {3, 3, 2, 3}, {{}, {}, {2}, {0, 1, 3}}},
  };
  for (const Case& c : cases) {
    const GroupMembers members(c.root_of_member);
    // A wrong size ends the test here, because the loop below uses the same index for the
    // container and for the expected lists.
    ASSERT_EQ(members.size(), c.members.size()) << c.label;
    for (std::size_t root = 0; root < members.size(); ++root) {
      // The span refers to storage inside `members`, which outlives the loop. It is copied into a
      // vector for the comparison, as spans have no equality of their own.
      const std::span<const std::size_t> listed = members[root];
      EXPECT_EQ(std::vector<std::size_t>(listed.begin(), listed.end()), c.members[root])
          << c.label << ": root " << root;
    }
  }
}

}  // namespace
}  // namespace vyx::codegen::place
