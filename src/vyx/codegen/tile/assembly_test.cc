/*
 * Assembles small hand-written programs into tile programs and compares the resulting steps,
 * addresses and errors with literal expectations. A test fills an AssemblyBench with shards,
 * copies, phases and repeats, then asks it for a lowering, a tile's program or its steps. Each
 * request creates a new TileProgramLowering from the bench's present state, so a test may change
 * the program or placement after one result and ask again. The choice of copy kernel is tested
 * separately, straight on copy values without a bench. The repeat tests put their body work into
 * the run stored in the program, so that run has to be added first.
 */
#include "vyx/codegen/tile/assembly.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/kernel/kernel_test_support.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/codegen/storage.h"
#include "vyx/codegen/tile/tile_test_support.h"

namespace vyx::codegen::tile {
namespace {

using low::LocalCopy;
using low::LocalCopyPattern;
using low::LowShardId;
using low::TileWork;
using target::TileAddress;
using target::TileStep;
using test_support::failure_of;
using test_support::hand_phase;
using test_support::kReturnWord;
using test_support::send_row;

// A multiple of 8, so rounding the base leaves it unchanged and the expected addresses can be
// written as plain sums from it.
constexpr uint32_t kAssemblyBase = 0x4D000;

// A hand-written program with its placement and physical phases, assembled on demand.
struct AssemblyBench {
  // Owns the program that lowerings borrow; its tile count is also the default number of executing
  // tiles.
  kernel::test_support::HandProgram hand;
  // A shard without an entry here exists in the program but counts as unplaced.
  place::Placement placement;
  // The position of a phase in this vector is its id, so phases are appended through add_phase and
  // not reordered.
  std::vector<exchange::PhysicalExchangePhase> phases;
  // Default-constructed unless a test fills it. Copies, exchanges and checkpoints assemble without
  // it; a test with kernel runs has to build it from the finished program.
  kernel::KernelBuildPlan kernels;

  explicit AssemblyBench(uint16_t tiles = 1) : hand(tiles) {}

  // Edits made through this reference show up in the next lowering, since nothing is cached
  // between requests.
  low::LowProgram& program() { return hand.program; }
  // Refers into the program's tile vector, so it holds only while that vector is not resized.
  low::TileWorkList& list(uint16_t tile) { return hand.program.tiles[tile]; }

  // An F16 shard of `elements` elements (2 bytes each) on `tile`, placed at `address` if given.
  LowShardId shard(std::optional<uint32_t> address, uint32_t elements = 64, uint16_t tile = 0) {
    // The region is flat, so a shard takes 2 bytes per element from its address: the default 64
    // elements cover 0x80 bytes.
    const LowShardId id =
        hand.shard(kernel::test_support::kHandF16, kernel::test_support::flat_region(elements),
                   tile);
    // Leaving out the address is how tests get an unplaced shard that the program still knows.
    if (address)
      placement.shard_addresses[id] = *address;
    return id;
  }

  // Appends the copy and the work item naming it. `to` may be a repeat body, since only the copy
  // list and `to` itself grow here. The copy is not checked, so a bad one shows up as an assembly
  // error.
  void add_copy(LocalCopy copy, low::TileWorkList& to) {
    // Taken before the push, when the list's size is the index the new copy will get: 0 for the
    // first.
    const auto id = low::LocalCopyId::from_index(static_cast<uint32_t>(program().local_copies.size()));
    program().local_copies.push_back(copy);
    to.work.push_back(TileWork::LocalCopy(id));
  }

  // A physical phase with these per-tile programs, named by `lists` in that order.
  low::ExchangePhaseId add_phase(std::vector<std::optional<std::vector<uint32_t>>> programs) {
    // Ids count up from 0 in order of creation, so with one phase added, id 1 names no physical
    // phase.
    const auto id = static_cast<uint32_t>(phases.size());
    phases.push_back(hand_phase(id, std::move(programs)));
    return phases.back().id;
  }

  // A repeat run appended to `to`.
  // `to` may be the body of an earlier run, so it is extended before the run list grows.
  void add_repeat(low::RepeatRun run, low::TileWorkList& to) {
    // The size before the push is the run's future index; the work item is written with it before
    // the run itself exists.
    const auto id = low::RepeatRunId::from_index(static_cast<uint32_t>(program().repeat_runs.size()));
    to.work.push_back(TileWork::Repeat(id));
    program().repeat_runs.push_back(std::move(run));
  }

  // Returns a lowering that borrows the bench, including a span over `phases`. One made before
  // add_phase must not be used afterwards, because growing the vector can move its storage.
  Result<TileProgramLowering, TileLoweringError> lowering(uint16_t execution_tiles,
                                                          uint32_t base = kAssemblyBase) const {
    // The closing false is validate_exchange_placement; every lowering in these tests is made
    // here, so all of them run with it off.
    return TileProgramLowering::create(hand.program, placement, phases, kernels, base,
                                       execution_tiles, false);
  }

  // The program of `tile` with `execution_tiles` executing tiles (the program's by default).
  Result<target::TileProgram, TileLoweringError> tile(uint16_t tile,
                                                      std::optional<uint16_t> execution_tiles = {}) const {
    // The local variable hides the member function of the same name, hence `this->`. The default,
    // the program's own tile count, is the smallest count that create accepts.
    auto lowering = this->lowering(execution_tiles.value_or(hand.program.tile_count));
    // Errors of create are passed on like those of lower_tile, so a test can expect either from a
    // single call.
    if (!lowering)
      return std::unexpected(lowering.error());
    return lowering->lower_tile(tile);
  }

  // The steps of `tile`, which must assemble.
  std::vector<TileStep> steps(uint16_t tile, std::optional<uint16_t> execution_tiles = {}) const {
    // On failure the test is marked failed and an empty list returned, which the caller's own size
    // check then stops at. EXPECT is used because ASSERT needs a function returning void. The
    // streamed error() is evaluated only when the check fails, so it is not read from a successful
    // result.
    auto program = this->tile(tile, execution_tiles);
    EXPECT_TRUE(program.has_value()) << debug_text(program.error());
    return program ? program->steps : std::vector<TileStep>{};
  }
};

// Copies from shard 0 to shard 1. Without a bench these ids need not exist: local_copy_call sees
// just the copy, and the offsets stand for the alignment of its ends.
LocalCopy contiguous_copy(uint32_t bytes, uint32_t source_offset = 0,
                          uint32_t destination_offset = 0) {
  return LocalCopy{LowShardId{0}, source_offset, LowShardId{1}, destination_offset, bytes,
                   LocalCopyPattern::Contiguous{}};
}

// The pattern starts with the row count and the bytes of a row, whose product must equal `bytes`.
// Strided{2, 16, 32, 64} with 32 bytes is two rows of 16 / 8 = 2 words, giving the arguments {2,
// 2, 32, 64}. Rows of 12 bytes, a stride of 36 or an offset of 4 break the 8-byte units and leave
// no kernel, while a single row is treated as contiguous and its strides do not matter.
LocalCopy strided_copy(uint32_t bytes, LocalCopyPattern::Strided strided,
                       uint32_t source_offset = 0) {
  return LocalCopy{LowShardId{0}, source_offset, LowShardId{1}, 0, bytes, strided};
}

// Null when the step holds another kind, so callers assert on the pointer before reading through
// it; the two helpers below work alike.
const target::ComputeStep* compute_of(const TileStep& step) {
  return std::get_if<target::ComputeStep>(&step.value);
}
const target::ExchangeStep* exchange_of(const TileStep& step) {
  return std::get_if<target::ExchangeStep>(&step.value);
}
const target::RepeatStep* repeat_of(const TileStep& step) {
  return std::get_if<target::RepeatStep>(&step.value);
}

// Three program tiles run on three or four executing tiles. With two, the error gives the tiles
// needed and then those available: {3, 2}.
TEST(TileProgramLowering, EveryProgramTileMustExecute) {
  AssemblyBench bench(3);
  EXPECT_TRUE(bench.lowering(3).has_value());
  EXPECT_TRUE(bench.lowering(4).has_value());
  EXPECT_EQ(failure_of(bench.lowering(2)),
            TileLoweringError(TileLoweringError::MissingExecutionTiles{3, 2}));
}

TEST(TileProgramLowering, AskingPastTheExecutingTilesNamesTheTilesThatWouldHaveToRun) {
  AssemblyBench bench(2);
  const auto lowering = bench.lowering(3);
  ASSERT_TRUE(lowering.has_value());
  // Tiles count from 0, so running tile 3 would take four executing tiles, and the error says 4
  // against 3.
  EXPECT_EQ(failure_of(lowering->lower_tile(3)),
            TileLoweringError(TileLoweringError::MissingExecutionTiles{4, 3}));
  // Here tile + 1 would be 65536, which does not fit 16 bits; the reported count stays at 65535
  // instead of wrapping to 0.
  EXPECT_EQ(failure_of(lowering->lower_tile(65535)),
            TileLoweringError(TileLoweringError::MissingExecutionTiles{65535, 3}));
  // Tile 2 lies past the two program tiles but is still an executing one, so it gets a mirror
  // program.
  EXPECT_TRUE(lowering->lower_tile(2).has_value());
}

TEST(TileProgramLowering, TheCodeRegionEndsAFullSizePastTheRoundedBase) {
  AssemblyBench bench;
  // The base is rounded up to a multiple of 8: 0x4D001 becomes 0x4D008, and with no phases the
  // region ends right there.
  const auto empty = bench.lowering(1, 0x4D001);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->exchange_code_end(), 0x4D008u);

  // One word from a base just below interleaved memory lands on its first word.
  bench.add_phase({std::vector<uint32_t>{kReturnWord}});
  // 0x7FFF9 rounds up to 0x80000, and one 4-byte word makes the end 0x80004. The error reports the
  // base as the caller gave it, not the rounded one.
  EXPECT_EQ(failure_of(bench.lowering(1, 0x7FFF9)),
            TileLoweringError(TileLoweringError::ExchangeCodeMemory{0x7FFF9, 0x80004, 0x80000}));
  // Already a multiple of 8, so the same word ends at 0x7FFFC, below the limit.
  const auto fits = bench.lowering(1, 0x7FFF8);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->exchange_code_end(), 0x7FFFCu);
}

TEST(TileProgramLowering, TheCodeRegionMayEndExactlyWhereInterleavedMemoryStarts) {
  struct Case {
    uint32_t row_words;
    std::optional<TileLoweringError> error;
  };
  // From 0x7FFF0, four words take 0x10 bytes and end exactly at 0x80000, which is allowed because
  // the end is exclusive. A fifth word ends at 0x80004 and is refused.
  const Case cases[] = {
      {4, std::nullopt},
      {5, TileLoweringError::ExchangeCodeMemory{0x7FFF0, 0x80004, 0x80000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_words);
    AssemblyBench bench;
    bench.add_phase({std::vector<uint32_t>(c.row_words, kReturnWord)});
    const auto lowering = bench.lowering(1, 0x7FFF0);
    EXPECT_EQ(failure_of(lowering), c.error);
    if (lowering) {
      EXPECT_EQ(lowering->exchange_code_end(), 0x80000u);
    }
  }
}

TEST(TileProgramLowering, TheCodeRegionStaysClearOfPlacedShards) {
  // A 64-word row from kAssemblyBase: the region is [0x4D000, 0x4D100).
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> shards;  // address, elements of 2 bytes
    std::optional<uint32_t> limit;
  };
  // The first case touches the region on both sides without overlap: one shard starts at its end,
  // the other ends at 0x4CF00 + 0x100 = 0x4D000. In the third, 0x82 elements end at 0x4D004 and
  // reach 4 bytes in, so the limit is the shard's address although that lies below the base. The
  // last overlaps twice and expects the lowest address, whatever the order of placement.
  const Case cases[] = {
      {{{0x4D100, 8}, {0x4CF00, 0x80}}, std::nullopt},
      {{{0x586E0, 8}, {0x4D0F0, 8}}, 0x4D0F0},
      {{{0x4CF00, 0x82}}, 0x4CF00},
      {{{0x4D0F0, 8}, {0x4D080, 8}}, 0x4D080},
  };
  for (const Case& c : cases) {
    AssemblyBench bench;
    for (const auto& [address, elements] : c.shards)
      bench.shard(address, elements);
    bench.add_phase({std::vector<uint32_t>(64, kReturnWord)});
    const auto lowering = bench.lowering(1);
    if (c.limit) {
      EXPECT_EQ(failure_of(lowering), TileLoweringError(TileLoweringError::ExchangeCodeMemory{
                                          kAssemblyBase, kAssemblyBase + 0x100, *c.limit}));
    } else {
      EXPECT_TRUE(lowering.has_value()) << debug_text(lowering.error());
    }
  }
}

// A malformed program, or a shard without a size, is answered with an error like every other
// fault of assembly: it neither aborts nor lets a shard count as a single byte.
TEST(TileProgramLowering, AMalformedProgramOrAnUnsizableShardIsAnError) {
  struct Case {
    const char* name;
    void (*breaks)(AssemblyBench&);
    TileLoweringError expected;
  };
  // Shards are sized only if placed below the region's end, so the faulty ones sit inside or below
  // it. The oversized shard has 0x80000000 elements of 2 bytes, which is 2^32 bytes, one more than
  // 32 bits can hold. Removing the work list leaves the program's tile count at 1, so tile 0 still
  // counts as a compute tile.
  const Case cases[] = {
      {"a placed shard the program does not hold, inside the code region",
       [](AssemblyBench& bench) { bench.placement.shard_addresses[LowShardId{99}] = 0x4D080; },
       TileLoweringError::MalformedProgram{}},
      {"a shard inside the code region that ends before it starts",
       [](AssemblyBench& bench) {
         // Added as a normal shard first so that it has a valid id and address; only its extent is
         // then spoiled.
         const LowShardId reversed = bench.shard(0x4D080);
         bench.program().shards[reversed.index()].extents[0] = ShardExtent{0, 10, 10, 5};
       },
       TileLoweringError::MalformedProgram{}},
      {"a shard below the code region whose size passes 32 bits",
       [](AssemblyBench& bench) { bench.shard(0x4C000, 0x80000000u); },
       TileLoweringError::Overflow{}},
      {"a compute tile without its work list",
       [](AssemblyBench& bench) { bench.program().tiles.pop_back(); },
       TileLoweringError::MalformedProgram{}},
      {"a local copy reading a shard the program does not hold",
       [](AssemblyBench& bench) {
         // Placed well above the code region, so creation succeeds and the error comes from
         // resolving the copy's source.
         const LowShardId destination = bench.shard(0x61000);
         bench.add_copy(
             LocalCopy{LowShardId{99}, 0, destination, 0, 8, LocalCopyPattern::Contiguous{}},
             bench.list(0));
       },
       TileLoweringError::MalformedProgram{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyBench bench;
    // Gives the region its 0x100 bytes up to 0x4D100; without a phase it would be empty and the
    // shard at 0x4D080 would not be below its end.
    bench.add_phase({std::vector<uint32_t>(64, kReturnWord)});
    c.breaks(bench);
    // Asking for the tile covers both stages, as some cases fail in create and others in
    // lower_tile.
    EXPECT_EQ(failure_of(bench.tile(0)), c.expected);
  }
}

// Tile 0 gets four work items: an exchange, a copy, a checkpoint and a repeat. The mirror has
// three steps, since a copy is compute work and is left out, while the others keep their order so
// that the tile joins the same synchronised phases.
TEST(TileProgramLowering, ExtraTilesMirrorTileZeroWithInactiveExchangesOnly) {
  AssemblyBench bench(1);
  const LowShardId source = bench.shard(0x60000);
  const LowShardId destination = bench.shard(0x61000);
  const auto first = bench.add_phase({send_row({0x100})});
  // Tile 0 has no row in this phase, unlike in the first; the mirrored step is expected to be the
  // same for both.
  const auto second = bench.add_phase({std::nullopt});
  low::TileWorkList& list = bench.list(0);
  list.work.push_back(TileWork::Exchange(first));
  bench.add_copy(LocalCopy{source, 0, destination, 0, 8, LocalCopyPattern::Contiguous{}}, list);
  list.work.push_back(TileWork::Checkpoint(OperationId{4}, 1));
  low::RepeatRun run;
  run.count = 3;
  run.body.work = {TileWork::Exchange(second)};
  bench.add_repeat(run, list);

  // With four executing tiles and one program tile, these are the first and the last of the extra
  // ones.
  for (const uint16_t extra : {1, 3}) {
    SCOPED_TRACE(extra);
    const std::vector<TileStep> steps = bench.steps(extra, 4);
    ASSERT_EQ(steps.size(), 3u);
    const auto* exchange = exchange_of(steps[0]);
    ASSERT_NE(exchange, nullptr);
    EXPECT_FALSE(exchange->active);
    // An inactive step still needs code to run: a row holding just the return word.
    EXPECT_EQ(exchange->program, (target::PlacedExchangeRow{kAssemblyBase, {kReturnWord}}));
    EXPECT_EQ(steps[1], TileStep(target::CheckpointStep{4, 1, {}}));
    const auto* repeat = repeat_of(steps[2]);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(repeat->count, 3u);
    EXPECT_TRUE(repeat->iterated_pointers.empty());
    ASSERT_EQ(repeat->body.size(), 1u);
    ASSERT_NE(exchange_of(repeat->body[0]), nullptr);
    EXPECT_EQ(*exchange_of(repeat->body[0]), *exchange);
  }
}

// There is no tile 0 to mirror here, so an extra tile must get an empty program under its own
// number rather than an error.
TEST(TileProgramLowering, AProgramWithoutTilesGivesItsExtraTilesNothingToRun) {
  AssemblyBench bench(0);
  const auto lowering = bench.lowering(2);
  ASSERT_TRUE(lowering.has_value());
  const auto program = lowering->lower_tile(1);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->tile, 1u);
  EXPECT_TRUE(program->steps.empty());
}

TEST(TileProgramLowering, ExchangeStepsCarryRepeatPatchesOnlyInsideARepeat) {
  AssemblyBench bench;
  const std::vector<uint32_t> row = send_row({0x100});
  const auto phase = bench.add_phase({row});
  bench.phases[0].incoming_bases = {0x7000};
  // One list of patches per tile, and in each patch one value per iteration. The three values
  // repeat the word already in the row, so the test is about where patches appear, not about what
  // they change.
  bench.phases[0].repeat_patches = {{exchange::ExchangeRowPatch{0, {row[0], row[0], row[0]}}}};
  low::TileWorkList& list = bench.list(0);
  // The same phase is used outside and inside the repeat, so any difference between the two steps
  // comes from the repeat alone.
  list.work.push_back(TileWork::Exchange(phase));
  low::RepeatRun run;
  run.count = 3;
  run.body.work = {TileWork::Exchange(phase)};
  bench.add_repeat(run, list);

  const std::vector<TileStep> steps = bench.steps(0);
  ASSERT_EQ(steps.size(), 2u);
  const auto* outside = exchange_of(steps[0]);
  ASSERT_NE(outside, nullptr);
  EXPECT_TRUE(outside->active);
  EXPECT_EQ(outside->incoming_base, 0x7000u);
  EXPECT_EQ(outside->program.words, row);
  EXPECT_TRUE(outside->repeat_patches.empty());
  const auto* repeat = repeat_of(steps[1]);
  ASSERT_NE(repeat, nullptr);
  ASSERT_EQ(repeat->body.size(), 1u);
  const auto* inside = exchange_of(repeat->body[0]);
  ASSERT_NE(inside, nullptr);
  ASSERT_EQ(inside->repeat_patches.size(), 1u);
  EXPECT_EQ(inside->repeat_patches[0].values.words, (std::vector{row[0], row[0], row[0]}));

  // Four iterations now face three patch values, which would leave the last iteration without a
  // word of its own.
  bench.program().repeat_runs[0].count = 4;
  EXPECT_EQ(failure_of(bench.tile(0)), TileLoweringError(TileLoweringError::InvalidRepeat{}));
}

TEST(TileProgramLowering, WorkOnAPhaseWithoutPhysicalPhaseIsUnknown) {
  AssemblyBench bench(2);
  bench.add_phase({std::nullopt, std::nullopt});
  bench.list(0).work.push_back(TileWork::Exchange(low::ExchangePhaseId{1}));
  EXPECT_EQ(failure_of(bench.tile(0)), TileLoweringError(TileLoweringError::UnknownExchange{}));
  // Tile 2 of three executing tiles is a mirror, and mirroring looks up tile 0's phases too, so it
  // fails the same way.
  EXPECT_EQ(failure_of(bench.tile(2, 3)), TileLoweringError(TileLoweringError::UnknownExchange{}));
}

// The copy kernel chosen for each copy: symbol and arguments, or none.
TEST(LocalCopyCall, ChoosesTheWidestKernelTheLengthAndAlignmentAllow) {
  using Strided = LocalCopyPattern::Strided;
  struct Case {
    LocalCopy copy;
    std::optional<LocalCopyCall> call;
  };
  // Contiguous lengths are shared among six workers in 8-byte words: 48 bytes give each worker
  // one, 56 leave a remainder of one, and 4096 are 512 = 6 * 85 + 2. The 40-byte copy has only
  // five such words and goes to the 4-byte kernel as ten. Misaligned ends or lengths fall back to
  // narrower words, as 6 bytes become three 2-byte ones, and an empty or odd copy has no kernel.
  const Case cases[] = {
      {contiguous_copy(4), LocalCopyCall{kStaticCopyU32Symbol, {1}}},
      {contiguous_copy(40), LocalCopyCall{kStaticCopyU32Symbol, {10}}},
      {contiguous_copy(48), LocalCopyCall{kCopyU64Symbol, {1, 0}}},
      {contiguous_copy(56), LocalCopyCall{kCopyU64Symbol, {1, 1}}},
      {contiguous_copy(4096), LocalCopyCall{kCopyU64Symbol, {85, 2}}},
      {contiguous_copy(6), LocalCopyCall{kStaticCopyU16Symbol, {3}}},
      {contiguous_copy(0), std::nullopt},
      {contiguous_copy(7), std::nullopt},
      // The 8-byte kernels need 8-byte aligned ends.
      {contiguous_copy(48, 4, 0), LocalCopyCall{kStaticCopyU32Symbol, {12}}},
      {contiguous_copy(48, 0, 12), LocalCopyCall{kStaticCopyU32Symbol, {12}}},
      {contiguous_copy(8, 2, 0), LocalCopyCall{kStaticCopyU16Symbol, {4}}},
      {contiguous_copy(4, 0, 1), std::nullopt},
      // Strided copies.
      {strided_copy(32, Strided{2, 16, 32, 64}), LocalCopyCall{kStridedCopyU64Symbol, {2, 2, 32, 64}}},
      {strided_copy(40, Strided{1, 40, 0, 0}), LocalCopyCall{kStaticCopyU32Symbol, {10}}},
      {strided_copy(48, Strided{1, 48, 64, 64}), LocalCopyCall{kCopyU64Symbol, {1, 0}}},
      {strided_copy(40, Strided{1, 32, 0, 0}), std::nullopt},
      {strided_copy(24, Strided{2, 12, 16, 16}), std::nullopt},
      {strided_copy(40, Strided{3, 16, 16, 16}), std::nullopt},
      {strided_copy(32, Strided{2, 16, 36, 64}), std::nullopt},
      {strided_copy(32, Strided{2, 16, 32, 64}, 4), std::nullopt},
      {strided_copy(0, Strided{0, 0, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.copy));
    EXPECT_EQ(local_copy_call(c.copy), c.call);
  }
}

// Lowering and assembly ask one rule: every copy lowering makes from runs that a kernel takes,
// by chunking a planned geometry or by merging a run of copies, has a kernel here. Among them
// are rows of whole words at strides or offsets that are not.
TEST(LocalCopyCall, EveryCopyLoweringMakesHasAKernel) {
  struct Case {
    const char* name;
    CopyGeometry geometry;
  };
  // A geometry is the source offset, the destination offset, the bytes of a run, then a count and
  // both strides for each dimension. A stride of 52 is a whole number of 4-byte words but not of
  // 8-byte ones, so these rows cannot go out as one strided copy. In the fourth case the outer
  // source stride of 20 puts chunks at 0, 20 and 40, of which only the middle one is off the
  // 8-byte grid.
  const Case cases[] = {
      {"64 rows of 8 bytes, source stride 52", {0, 24, 8, {{64, 52, 32}}}},
      {"rows of words at a 12-byte destination stride", {0, 0, 16, {{4, 16, 12}}}},
      {"rows of words from a 4-byte offset", {4, 0, 8, {{8, 8, 8}}}},
      {"an outer stride that moves some chunks off the words", {0, 0, 8, {{2, 8, 8}, {3, 20, 64}}}},
      {"rows of words", {8, 16, 16, {{4, 32, 24}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first way to copies: straight from the geometry, without listing its runs.
    const auto planned = low::planned_local_copies(LowShardId{0}, LowShardId{1}, c.geometry);
    ASSERT_TRUE(planned.has_value());
    // The same runs, one contiguous copy each, as a pairing of byte spans lists them.
    const auto offsets = c.geometry.offsets();
    ASSERT_TRUE(offsets.has_value());
    std::vector<LocalCopy> runs;
    for (const auto& [source, destination] : *offsets)
      runs.push_back(contiguous_copy(c.geometry.contiguous_bytes, source, destination));
    // The second way: the single runs merged again, which may group them differently from the
    // planned copies.
    const std::vector<LocalCopy> merged = low::coalesce_local_copies(runs);
    for (const std::vector<LocalCopy>* copies : {&*planned, &merged}) {
      uint64_t bytes = 0;
      for (const LocalCopy& copy : *copies) {
        EXPECT_TRUE(local_copy_call(copy).has_value()) << debug_text(copy);
        bytes += copy.bytes;
      }
      // The two ways may split the work differently, so the byte total is compared instead of the
      // copies; it shows that no run was dropped or counted twice.
      EXPECT_EQ(bytes, c.geometry.bytes());
    }
  }
}

// Each end is the shard's address plus the copy's offset: 0x60000 + 8 and 0x61000 + 16. Both stay
// 8-byte aligned, so 48 bytes take the 8-byte kernel with one word per worker.
TEST(LocalCopyLowering, ACopyBecomesAComputeStepOnItsPlacedAddresses) {
  AssemblyBench bench;
  const LowShardId source = bench.shard(0x60000);
  const LowShardId destination = bench.shard(0x61000);
  bench.add_copy(LocalCopy{source, 8, destination, 16, 48, LocalCopyPattern::Contiguous{}},
                 bench.list(0));
  const std::vector<TileStep> steps = bench.steps(0);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], TileStep(target::ComputeStep{
                          .symbol = std::string(kCopyU64Symbol),
                          .output_address = TileAddress::Absolute{0x61010},
                          .input_addresses = {TileAddress::Absolute{0x60008}},
                          .arguments = {1, 0},
                          .profile = {}}));
}

TEST(LocalCopyLowering, UnplacedOverflowingOrUnfitCopiesAreInvalid) {
  struct Case {
    const char* name;
    std::optional<uint32_t> source_address;
    uint32_t destination_address;
    uint32_t bytes;
  };
  // Every copy writes at destination offset 8, so the second case reaches 0xFFFFFFF8 + 8 = 2^32,
  // just past 32 bits. The odd length has good addresses but no kernel, and is reported with the
  // same error.
  const Case cases[] = {
      {"unplaced source", std::nullopt, 0x61000, 8},
      {"past 32 bits", 0x60000, 0xFFFFFFF8, 8},
      {"odd length", 0x60000, 0x61000, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two tiles, with the shards and the copy on tile 1, so the tile named in the error cannot be
    // a default 0.
    AssemblyBench bench(2);
    const LowShardId source = bench.shard(c.source_address, 64, 1);
    const LowShardId destination = bench.shard(c.destination_address, 64, 1);
    const LocalCopy copy{source, 0, destination, 8, c.bytes, LocalCopyPattern::Contiguous{}};
    bench.add_copy(copy, bench.list(1));
    EXPECT_EQ(failure_of(bench.tile(1)),
              TileLoweringError(TileLoweringError::InvalidLocalCopy{1, source, 0, destination, 8,
                                                                     c.bytes}));
  }
}

// A repeat over one iterated list of three 64-byte blocks from 0x60000 whose body copies from
// the list's argument.
struct IteratedCopyRepeat {
  AssemblyBench bench;
  LowShardId argument;
  LowShardId destination;
  std::vector<LowShardId> inputs;

  // `stride` sets both the spacing of the placed blocks and the stride the repeat declares, so the
  // two agree unless a test changes one later. Each block has 32 elements, 64 bytes, which the
  // default stride packs end to end.
  explicit IteratedCopyRepeat(uint32_t stride = 64) {
    for (uint32_t k = 0; k < 3; ++k)
      inputs.push_back(bench.shard(0x60000 + k * stride, 32));
    // Placement gives the argument the block's address; the body must not read it there.
    argument = bench.shard(0x60000, 32);
    destination = bench.shard(0x61000);
    low::RepeatRun run;
    run.count = 3;
    run.iterated = {low::RepeatIterated{inputs, argument, stride, 8}};
    // The run is handed over before its body is filled: add_repeat stores its own copy, so the
    // body copy below must go into the stored run, not the local one.
    bench.add_repeat(run, bench.list(0));
    bench.add_copy(LocalCopy{argument, 8, destination, 0, 16, LocalCopyPattern::Contiguous{}},
                   bench.program().repeat_runs[0].body);
  }

  // Refers into the program's run list; adding another repeat may move the list and leave this
  // reference dangling.
  low::RepeatRun& run() { return bench.program().repeat_runs[0]; }
};

TEST(RepeatLowering, BodyCopiesAddressTheCurrentIterationThroughTheRepeatPointer) {
  const IteratedCopyRepeat repeat;
  const std::vector<TileStep> steps = repeat.bench.steps(0);
  ASSERT_EQ(steps.size(), 1u);
  const auto* step = repeat_of(steps[0]);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->count, 3u);
  // Start and stride of the blocks. With the copy's offset of 8 the three iterations read 0x60008,
  // 0x60048 and 0x60088.
  EXPECT_EQ(step->iterated_pointers, (std::vector{target::RepeatPointer{0x60000, 64}}));
  ASSERT_EQ(step->body.size(), 1u);
  const auto* copy = compute_of(step->body[0]);
  ASSERT_NE(copy, nullptr);
  // Pointer 0 plus the copy's offset. The argument is also placed at 0x60000, so an absolute
  // 0x60008 here would mean that every iteration reads the first block.
  EXPECT_EQ(copy->input_addresses, (std::vector<TileAddress>{TileAddress::RepeatPointer{0, 8}}));
  EXPECT_EQ(copy->output_address, TileAddress(TileAddress::Absolute{0x61000}));
}

TEST(RepeatLowering, IteratedBlocksMustFormAWordAlignedSeries) {
  {
    // Evenly spaced at 0x60000, 0x60006 and 0x6000C, but 6 is not a whole number of words.
    const IteratedCopyRepeat repeat(6);
    EXPECT_EQ(failure_of(repeat.bench.tile(0)), TileLoweringError(TileLoweringError::InvalidRepeat{}));
  }
  {
    IteratedCopyRepeat repeat;
    // The middle block moves from 0x60040 to 0x60048: still aligned, but the gaps are now 72 and
    // 56 bytes, which one stride cannot describe.
    repeat.bench.placement.shard_addresses[repeat.inputs[1]] = 0x60048;
    EXPECT_EQ(failure_of(repeat.bench.tile(0)), TileLoweringError(TileLoweringError::InvalidRepeat{}));
  }
  {
    IteratedCopyRepeat repeat;
    // Without the first block's address the pointer has no place to start.
    repeat.bench.placement.shard_addresses.erase(repeat.inputs[0]);
    EXPECT_EQ(failure_of(repeat.bench.tile(0)), TileLoweringError(TileLoweringError::InvalidRepeat{}));
  }
  {
    IteratedCopyRepeat repeat;
    // A list with no blocks at all gives neither a start nor a stride.
    repeat.run().iterated[0].inputs.clear();
    EXPECT_EQ(failure_of(repeat.bench.tile(0)), TileLoweringError(TileLoweringError::InvalidRepeat{}));
  }
}

TEST(RepeatLowering, ARepeatInsideARepeatBodyIsNested) {
  IteratedCopyRepeat repeat;
  low::RepeatRun inner;
  inner.count = 2;
  // `to` lies inside the run list that this call grows, which works because add_repeat writes the
  // work item before it pushes the run. The inner repeat has an empty body and is refused all the
  // same.
  repeat.bench.add_repeat(inner, repeat.run().body);
  EXPECT_EQ(failure_of(repeat.bench.tile(0)), TileLoweringError(TileLoweringError::NestedRepeat{}));
}

// A GELU run whose input is the argument of an iterated list of two blocks from 0x60000.
TEST(RepeatLowering, KernelRunsInABodyReadTheIterationThroughThePointer) {
  AssemblyBench bench;
  low::KernelRun gelu =
      bench.hand.run(kernel::TileKernelSpec::Gelu{}, {kernel::test_support::kHandF16},
                     kernel::test_support::kHandF16, kernel::test_support::flat_region(64));
  const LowShardId argument = gelu.inputs[0].views[0].shard;
  const LowShardId output = gelu.output.shard;
  // Only the output is placed. The argument has no address of its own, so the run can be resolved
  // only through the repeat's pointer.
  bench.placement.shard_addresses[output] = 0x62000;
  // Blocks of 64 two-byte elements take 0x80 bytes, which is both their distance and the stride
  // declared below.
  const std::vector<LowShardId> blocks = {bench.shard(0x60000), bench.shard(0x60080)};
  low::RepeatRun run;
  run.count = 2;
  run.iterated = {low::RepeatIterated{blocks, argument, 0x80, 8}};
  bench.add_repeat(run, bench.list(0));
  bench.hand.add(gelu, bench.program().repeat_runs[0].body);
  // Built once the run is in the repeat body, since the plan is made from the work the program
  // holds at that moment.
  auto kernels = kernel::KernelBuildPlan::from_program(bench.program());
  ASSERT_TRUE(kernels.has_value()) << kernels.error().message();
  bench.kernels = std::move(*kernels);

  const std::vector<TileStep> steps = bench.steps(0);
  ASSERT_EQ(steps.size(), 1u);
  const auto* repeat = repeat_of(steps[0]);
  ASSERT_NE(repeat, nullptr);
  ASSERT_EQ(repeat->body.size(), 1u);
  const auto* call = compute_of(repeat->body[0]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->input_addresses, (std::vector<TileAddress>{TileAddress::RepeatPointer{0, 0}}));
  EXPECT_EQ(call->output_address, TileAddress(TileAddress::Absolute{0x62000}));

  // The kernel plan stays as it was; only the address is gone. The error from resolving the
  // kernel's operands is expected inside a Kernel error, unlike a local copy's, which is reported
  // as InvalidLocalCopy.
  bench.placement.shard_addresses.erase(output);
  const auto failed = bench.tile(0);
  ASSERT_FALSE(failed.has_value());
  const auto* kernel_error = failed.error().get_if<TileLoweringError::Kernel>();
  ASSERT_NE(kernel_error, nullptr) << debug_text(failed.error());
  EXPECT_TRUE(kernel_error->error.is<kernel::KernelMaterializationError::UnplacedShard>())
      << debug_text(failed.error());
}

}  // namespace
}  // namespace vyx::codegen::tile
