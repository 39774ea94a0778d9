/*
 * Tests both the rule that accepts or refuses a shard and the pass that makes the staging copies.
 * A fixture builds a four-tile lowering, registers the given shards as the canonical list of one
 * value and captures the events sent while the pass runs. The tests then read back the shard
 * table, the kernel runs, the tile work lists and the events. Sources are pushed before the pass
 * starts, so with n sources the staging ids begin at n.
 */
#include "vyx/codegen/low/deferred/unpack.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using kernel::TileKernelSpec;

// Has to match the index that the fixture fills in the canonical lists, which is 0.
const MidValueId kUnpackedValue{0};

Layout unpack_layout(StorageOrder order) {
  // Starting from the replicated row-major layout changes nothing but the order, so the linear
  // variant equals the layout that staging copies get.
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.order = std::move(order);
  return layout;
}

const Layout kUnpackRowMajor = unpack_layout(StorageOrder::Linear);
const Layout kUnpackOutput = unpack_layout(StorageOrder::Native(NativeKernelOrder::Output));
const Layout kUnpackTransposedLeft =
    unpack_layout(StorageOrder::Native(NativeKernelOrder::TransposedLeft));

// A shard of a [2, 64, 96] tensor holding both matrices and the given row and column ranges.
LowShard unpack_source(uint16_t tile, ShardExtent rows, ShardExtent columns,
                       const Layout& layout = kUnpackOutput, Precision precision = Precision::F16) {
  LowShard shard;
  shard.tile = tile;
  shard.tensor_type = TensorType({2, 64, 96}, precision, layout);
  // An extent reads axis, start, logical end, physical end: {2, 32, 50, 64} holds columns 32 to 49
  // and pads its storage up to 64.
  shard.extents = TensorRegion{{0, 0, 2, 2}, rows, columns};
  shard.definition = ShardDefinition::Value{kUnpackedValue};
  return shard;
}

// A lowering over four tiles whose value 0 has the given canonical shards, and a sink that
// hears its events.
struct UnpackLowering {
  test_support::Lowering lowering{4};
  diag::CapturingSink sink;

  explicit UnpackLowering(std::vector<LowShard> sources) {
    // The entry exists even when no sources are given, so an empty vector makes a value with an
    // empty canonical list, not an index outside the lists.
    lowering.state.shards.canonical.resize(1);
    // Ids follow the order of the vector, which is also the canonical order that the pass has to
    // keep.
    for (LowShard& source : sources)
      lowering.state.shards.canonical[0].push_back(
          *lowering.state.shards.push_shard(std::move(source)));
  }

  LowResult<std::optional<std::vector<LowShardId>>> unpack(const WorkProvenance& provenance) {
    // Installed for this call alone, so events sent while the fixture is being built are not
    // captured.
    const diag::ScopedSink installed(sink);
    return unpack_mpu_to_row_major(lowering.state.shards, lowering.state.work, kUnpackedValue,
                                   provenance, lowering.tiles);
  }
};

WorkProvenance unpack_provenance() {
  // Each call builds an equal value, so a test can pass one in and compare the runs against
  // another.
  return WorkProvenance{OperationId{5}, MidValueId{3}, WorkReason::LayoutRearrangement{}};
}

TEST(UnpackMpuToRowMajor, CopiesEveryShardOnItsTileInCanonicalOrder) {
  // Out of tile order, and the middle shard padded, so that order, tiles and padding all show.
  UnpackLowering fixture({unpack_source(2, {1, 0, 16, 16}, {2, 0, 32, 32}),
                          unpack_source(0, {1, 16, 26, 32}, {2, 32, 50, 64}),
                          unpack_source(3, {1, 32, 48, 48}, {2, 64, 96, 96})});
  const auto unpacked = fixture.unpack(unpack_provenance());

  ASSERT_TRUE(unpacked.has_value());
  ASSERT_TRUE(unpacked->has_value());
  // The sources hold ids 0 to 2, so the copies get 3 to 5 in canonical order, whatever their
  // tiles.
  const std::vector<LowShardId> expected_ids{LowShardId{3}, LowShardId{4}, LowShardId{5}};
  EXPECT_EQ(**unpacked, expected_ids);
  const LoweringState& state = fixture.lowering.state;
  ASSERT_EQ(state.shards.list.size(), 6u);
  ASSERT_EQ(state.work.kernel_runs.size(), 3u);
  const uint16_t tiles[] = {2, 0, 3};
  // The numbers are the matrix count, then logical and stored rows, then logical and stored
  // columns. For the middle shard, rows 16 to 26 stored to 32 give 10 and 16, and columns 32 to 50
  // stored to 64 give 18 and 32.
  const TileKernelSpec kernels[] = {
      TileKernelSpec::Rearrange{kUnpackOutput, kUnpackRowMajor, 2, 16, 16, 32, 32},
      TileKernelSpec::Rearrange{kUnpackOutput, kUnpackRowMajor, 2, 10, 16, 18, 32},
      TileKernelSpec::Rearrange{kUnpackOutput, kUnpackRowMajor, 2, 16, 16, 32, 32},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Sources were pushed first, so position i in the table is still source i after the pass has
    // added its copies.
    const LowShard& source = state.shards.list[i];
    const LowShard& staging = state.shards.shard(expected_ids[i]);
    EXPECT_EQ(staging.tile, tiles[i]) << i;
    EXPECT_EQ(staging.tensor_type, TensorType({2, 64, 96}, Precision::F16, kUnpackRowMajor)) << i;
    EXPECT_EQ(staging.extents, source.extents) << i;
    EXPECT_EQ(staging.definition, ShardDefinition(ShardDefinition::Staging{})) << i;
    EXPECT_EQ(staging.allocation, (AllocationRequirements{4, 0, MemoryElementRequirement::Any}))
        << i;

    const KernelRun& run = state.work.kernel_runs[i];
    EXPECT_EQ(run.kernel(), kernels[i]) << i;
    EXPECT_EQ(run.provenance(), unpack_provenance()) << i;
    EXPECT_EQ(run.inputs,
              std::vector<KernelOperand>{KernelOperand{{state.shards.full_view(source.id)}}})
        << i;
    EXPECT_EQ(run.output, state.shards.full_view(staging.id)) << i;
    EXPECT_EQ(run.memory_space(), MemorySpaceRequirements{}) << i;
    // Compares the whole list, so extra work on the tile fails the test as surely as a missing
    // run.
    EXPECT_EQ(fixture.lowering.tiles[tiles[i]].work,
              std::vector<TileWork>{TileWork::Kernel(KernelRunId::from_index(i))})
        << i;
  }
  // Tile 1 holds no source shard and so must get no work.
  EXPECT_TRUE(fixture.lowering.tiles[1].work.empty());
  EXPECT_TRUE(fixture.sink.events().empty());
}

TEST(UnpackMpuToRowMajor, RefusesEverythingWhenOneShardCannotBeUnpacked) {
  // The first shard could be unpacked: the refusal of the second must still create nothing.
  UnpackLowering fixture({unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32}),
                          unpack_source(1, {1, 16, 32, 32}, {2, 32, 56, 56}),
                          unpack_source(2, {1, 32, 48, 48}, {2, 64, 96, 96})});
  // The second shard stores columns 32 to 56, which is 24 elements; 24 % 16 leaves 8, so it has no
  // whole number of panels.
  const auto unpacked = fixture.unpack(unpack_provenance());

  // The outer value says that nothing failed; the empty inner one says that the pass refused.
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_FALSE(unpacked->has_value());
  // Just the three sources remain: the checking pass ends before the first staging shard would be
  // pushed.
  EXPECT_EQ(fixture.lowering.state.shards.list.size(), 3u);
  EXPECT_TRUE(fixture.lowering.state.work.kernel_runs.empty());
  for (const TileWorkList& list : fixture.lowering.tiles)
    EXPECT_TRUE(list.work.empty()) << list.tile;

  const auto events = fixture.sink.events();
  // The pass returns at the first refusal, so one call sends at most one refusal event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "vyx_codegen::low");
  EXPECT_EQ(events[0].message, "cannot unpack source storage into row-major order");
  const TensorRegion refused{{0, 0, 2, 2}, {1, 16, 32, 32}, {2, 32, 56, 56}};
  // Field values are compared as text; shard "1" is the id of the second source, and the extents
  // must show the padding ends too.
  EXPECT_EQ(events[0].fields, (std::vector<diag::Field>{{"shard", "1"},
                                                        {"rank", "3"},
                                                        {"precision", "F16"},
                                                        {"order", "Native(Output)"},
                                                        {"extents", debug_text(refused)}}));
}

TEST(UnpackMpuToRowMajor, NeedsAnF16MatrixStackWithWholePanelsOnThePanelAxis) {
  const Layout left = unpack_layout(StorageOrder::Native(NativeKernelOrder::Left));
  const Layout blocked = unpack_layout(StorageOrder::Blocked(BlockedOrder::matrix(16, 16)));
  LowShard matrix = unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32});
  // With two extents there is no position 2 to read, so this case also shows that the rank is
  // tested before the column extent is indexed.
  matrix.tensor_type.shape = TensorShape({64, 96});
  matrix.extents = TensorRegion{{0, 0, 16, 16}, {1, 0, 32, 32}};
  struct Case {
    std::string name;
    LowShard shard;
    bool unpacks;
  };
  // Besides the panel cases, each refused entry from "rank 2" on breaks one condition while its
  // stored widths are whole panels, 16 rows by 32 columns or 16 by 32 in the matrix. In the
  // accepted transposed-left case 24 columns do no harm, since that order is tested on its 16
  // stored rows.
  const std::vector<Case> cases = {
      {"output, whole column panels", unpack_source(0, {1, 0, 10, 24}, {2, 0, 20, 32}), true},
      {"output, padding completes the panel", unpack_source(0, {1, 0, 8, 8}, {2, 0, 20, 32}), true},
      {"output, partial column panel", unpack_source(0, {1, 0, 16, 16}, {2, 0, 24, 24}), false},
      {"transposed left, whole row panels, any columns",
       unpack_source(0, {1, 0, 12, 16}, {2, 0, 24, 24}, kUnpackTransposedLeft), true},
      {"transposed left, partial row panel",
       unpack_source(0, {1, 0, 24, 24}, {2, 0, 32, 32}, kUnpackTransposedLeft), false},
      {"rank 2", matrix, false},
      {"F32", unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32}, kUnpackOutput, Precision::F32),
       false},
      {"native left", unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32}, left), false},
      {"blocked", unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32}, blocked), false},
      {"linear", unpack_source(0, {1, 0, 16, 16}, {2, 0, 32, 32}, kUnpackRowMajor), false},
  };
  for (const Case& c : cases) {
    // Asks the rule directly; the steps after it run the same shard through the pass, so the two
    // cannot drift apart.
    EXPECT_EQ(unpacks_to_row_major(c.shard), c.unpacks) << c.name;
    UnpackLowering fixture({c.shard});
    const auto unpacked = fixture.unpack(unpack_provenance());
    ASSERT_TRUE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked->has_value(), c.unpacks) << c.name;
    // An accepted shard gains one staging copy and sends no event; a refused one stays alone and
    // sends one.
    EXPECT_EQ(fixture.lowering.state.shards.list.size(), c.unpacks ? 2u : 1u) << c.name;
    EXPECT_EQ(fixture.sink.events().size(), c.unpacks ? 0u : 1u) << c.name;
  }
}

TEST(UnpackMpuToRowMajor, FailsForAValueWithoutShards) {
  UnpackLowering fixture({});
  const auto unpacked = fixture.unpack(unpack_provenance());
  // An empty canonical list is an error, not a refusal: the lookup fails before a shard is tested.
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error(), LowLoweringError(LowLoweringError::UnknownValue{kUnpackedValue}));
}

TEST(UnpackMpuToRowMajor, TreatsAReversedExtentAsABrokenInvariant) {
  // The columns start at 32 but end physically at 16. Rank, precision and order are all accepted,
  // so the check gets as far as measuring the width, where the assertion throws.
  const LowShard reversed = unpack_source(0, {1, 0, 16, 16}, {2, 32, 32, 16});
  EXPECT_THROW((void)unpacks_to_row_major(reversed), InvariantViolation);
}

}  // namespace
}  // namespace vyx::codegen::low
