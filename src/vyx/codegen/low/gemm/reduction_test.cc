/*
 * Builds small shard tables by hand, runs the reduction lowering on them and compares the recorded
 * exchanges, sums and copies with ones worked out in the test. The partial and product shards are
 * registered before the reduction, so the buffers it pushes follow them in the shard list and are
 * found by position. Malformed plans are tables of shards with an expected error, run through one
 * shared helper that makes a new state per case. The last test hands a planned graph to the whole
 * driver instead of calling the reduction directly.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"

namespace vyx::codegen::low {
namespace {

using WorkKind = TileWork::Kind;

// One (tile, extents) shard of a value built by hand.
struct ReducePiece {
  // Decides how a partial reaches an owner: one on the owner's tile may be copied as the seed, the
  // others are exchanged.
  uint16_t tile = 0;
  // Each extent reads axis, start, logical end, physical end; the two ends differ only where the
  // shard is padded.
  TensorRegion extents;
};

// Rows [r0, r1) × columns [c0, c1) of the product, without padding.
TensorRegion product_rows(uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
  // Equal logical and physical ends are what leave out the padding. `product_rows(0, 2, 0, 8)`
  // holds 2 × 8 = 16 elements, two whole vectors of the summing kernel.
  return TensorRegion{{0, r0, r1, r1}, {1, c0, c1, c1}};
}

// The same rows and columns of inner partition p of the partial tensor.
TensorRegion partial_rows(uint32_t p, uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
  // The leading extent is one index long, as the reduction requires of each contributor. Rows and
  // columns sit on axes 1 and 2 here; the lowering numbers them from 0 again when it groups the
  // shards by region.
  return TensorRegion{{0, p, p + 1, p + 1}, {1, r0, r1, r1}, {2, c0, c1, c1}};
}

// Partition p of rows [r0, r1) × columns [c0, c1) on tile `tiles[p]`.
std::vector<ReducePiece> stacked_partials(std::vector<uint16_t> tiles, uint32_t r0, uint32_t r1,
                                          uint32_t c0, uint32_t c1) {
  // Pieces are listed in partition order, so position p among the value's canonical shards is
  // partition p. The number of tiles sets the number of pieces, whatever partition count the
  // value's shape declares.
  std::vector<ReducePiece> pieces;
  for (uint32_t p = 0; p < tiles.size(); ++p)
    pieces.push_back({tiles[p], partial_rows(p, r0, r1, c0, c1)});
  return pieces;
}

// A lowering state whose partial and product values are given shard by shard.
struct ReduceLowering : test_support::Lowering {
  using test_support::Lowering::Lowering;

  // A value of shape `dims` whose canonical shards are `pieces`, in order.
  MidValueId value(std::vector<uint32_t> dims, const std::vector<ReducePiece>& pieces,
                   Precision precision = Precision::F16) {
    // The id is the index this value's shard list is about to take in `canonical`, so values are
    // numbered 0, 1, ... in the order of the calls. The list must be pushed before another value
    // is made, or both would get the same id.
    const MidValueId id =
        MidValueId::from_index(static_cast<uint32_t>(state.shards.canonical.size()));
    std::vector<LowShardId> shards;
    for (const ReducePiece& piece : pieces) {
      // The type carries the shape of the whole value, from whose leading dimension the reduction
      // reads the partition count, while the extents give this shard's own part. The id passed in
      // is a default one; the id kept for later lookups is the one the push returns.
      shards.push_back(*state.shards.push_shard(
          LowShard{LowShardId{},
                   piece.tile,
                   TensorType(dims, precision, Layout::row_major(TensorTiling::replicated(1))),
                   piece.extents,
                   ShardDefinition::Value{id},
                   {}}));
    }
    state.shards.canonical.push_back(std::move(shards));
    return id;
  }

  // Reduces `inputs` into `product`, planned from graph operation 5.
  LowResult<void> reduce(ReductionStaging staging, std::vector<MidValueId> inputs,
                         MidValueId product) {
    // The kind keeps its default, since `lower_reduction` takes the staging as an argument. The
    // source and the result set here come back in the provenance that the first test expects of
    // phases and sums.
    mid::MidOperation operation;
    operation.source = OperationId{5};
    operation.inputs = std::move(inputs);
    operation.results = {product};
    return lower_reduction(state.shards, state.work, operation, staging, OperatorRequirements{},
                           tiles);
  }

  // The shard made from piece `position` of a value. Neither index is checked, so the value must
  // come from `value` and the position must lie below its number of pieces.
  LowShardId canonical(MidValueId value, std::size_t position) const {
    return state.shards.canonical[value.index()][position];
  }

  // The list order is kept, which lets a test check how phases, copies and sums follow one another
  // on a single tile.
  std::vector<WorkKind> kinds(uint16_t tile) const {
    std::vector<WorkKind> out;
    for (const TileWork& work : tiles[tile].work)
      out.push_back(work.kind());
    return out;
  }
};

// The three buffers pushed for one owner piece, in push order from shard `first`.
struct PushedBuffers {
  LowShardId initial;
  LowShardId remote;
  LowShardId result;

  // Relies on the three pushes for one owner piece being consecutive. With 4 partial shards and 1
  // product shard already listed, `first` is 5, so `initial` is shard 5, `remote` shard 6 and
  // `result` shard 7.
  explicit PushedBuffers(std::size_t first)
      : initial(LowShardId::from_index(static_cast<uint32_t>(first))),
        remote(LowShardId::from_index(static_cast<uint32_t>(first + 1))),
        result(LowShardId::from_index(static_cast<uint32_t>(first + 2))) {}

  // Any letter but 'i' gives `result`, so a chain must be spelled with 'i' and 'r' alone.
  LowShardId named(char name) const { return name == 'i' ? initial : result; }
};

// An unpadded range of the one-dimensional receive buffer. With 16 elements per partial, slot 2
// starts at 32 and covers [32, 48).
ShardView slot_view(LowShardId remote, uint32_t start, uint32_t elements) {
  return ShardView{remote, TensorRegion{{0, start, start + elements, start + elements}}};
}

// Partition p lies on tile p and the sole owner on tile 0, so partition 0 is the copied seed in
// every case and the other P - 1 partials are remote.
TEST(ReductionLowering, StagesSumTheRemotePartialsWithAlternatingAccumulators) {
  struct Case {
    std::string name;
    uint16_t partitions;
    ReductionStaging staging;
    // P - 1 for Complete and 1 for Streamed; with P = 2 both come to 1.
    uint16_t remote_per_stage;
    // The buffers the sums pass through, 'i' initial and 'r' result: sum k reads entry k and
    // writes entry k + 1; the product is copied from the last.
    std::string chain;
  };
  // Streamed with P = 4 has three remote partials and so three stages: `initial` into `result`,
  // back into `initial`, then into `result` again, hence "irir". P = 3 has two stages and ends in
  // `initial`, which covers a final copy that must not read `result`.
  const Case cases[] = {
      {"Complete, P = 4", 4, ReductionStaging::Complete, 3, "ir"},
      {"Streamed, P = 4", 4, ReductionStaging::Streamed, 1, "irir"},
      {"Streamed, P = 3", 3, ReductionStaging::Streamed, 1, "iri"},
      {"Complete, P = 2", 2, ReductionStaging::Complete, 1, "ir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReduceLowering lowering(4);
    std::vector<uint16_t> tiles;
    for (uint16_t p = 0; p < c.partitions; ++p)
      tiles.push_back(p);
    const MidValueId partial =
        lowering.value({c.partitions, 2, 8}, stacked_partials(tiles, 0, 2, 0, 8));
    const MidValueId product = lowering.value({2, 8}, {{0, product_rows(0, 2, 0, 8)}});
    // Counted before the reduction runs, because this is the index of the first buffer it pushes.
    const std::size_t value_shards = lowering.state.shards.list.size();
    ASSERT_TRUE(lowering.reduce(c.staging, {partial}, product).has_value());

    // Three F16 buffers of 16 elements on the owner tile, the remote one per stage's slots.
    const PushedBuffers buffers(value_shards);
    // One owner meeting one group adds three shards however many stages there are, since the
    // stages reuse the same buffers.
    ASSERT_EQ(lowering.state.shards.list.size(), value_shards + 3);
    const uint32_t elements = 16;
    const auto packed = [](uint32_t size) {
      return TensorType({size}, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    };
    for (const LowShardId id : {buffers.initial, buffers.remote, buffers.result}) {
      EXPECT_EQ(lowering.state.shards.shard(id).tile, 0);
      // For P = 4 the receive buffer has 3 × 16 = 48 elements under Complete, but only 16 under
      // Streamed, where each stage overwrites the partial before it.
      const uint32_t size = id == buffers.remote ? elements * c.remote_per_stage : elements;
      EXPECT_EQ(lowering.state.shards.shard(id).tensor_type, packed(size));
      EXPECT_EQ(lowering.state.shards.shard(id).definition,
                id == buffers.remote ? ShardDefinition(ShardDefinition::ExchangeStaging{})
                                     : ShardDefinition(ShardDefinition::Staging{}));
    }

    // Partition k (k >= 1) arrives in stage (k - 1) / per stage, slot (k - 1) % per stage, sent
    // whole in storage order.
    const std::size_t stages = c.chain.size() - 1;
    ASSERT_EQ(lowering.state.work.phases.size(), stages);
    for (std::size_t stage = 0; stage < stages; ++stage) {
      std::vector<LogicalExchange> expected;
      for (uint32_t k = 1; k < c.partitions; ++k) {
        // `k` starts at 1 because partition 0 is the seed. For P = 4, partition 3 arrives under
        // Complete in stage 2 / 3 = 0, slot 2, at element 32; under Streamed it arrives in stage
        // 2, slot 0, at element 0.
        if ((k - 1) / c.remote_per_stage != stage)
          continue;
        const uint32_t slot = (k - 1) % c.remote_per_stage;
        expected.push_back(
            LogicalExchange{lowering.state.shards.full_view(lowering.canonical(partial, k)),
                            {slot_view(buffers.remote, slot * elements, elements)},
                            ExchangeOrder::Physical{}});
      }
      // The comparison includes the order of the transfers, which follows the partials' shards.
      EXPECT_EQ(lowering.state.work.phases[stage].transfers, expected) << "stage " << stage;
      EXPECT_EQ(lowering.state.work.phases[stage].provenance,
                (WorkProvenance{OperationId{5}, product, WorkReason::OperatorInputs{}}));
    }

    ASSERT_EQ(lowering.state.work.kernel_runs.size(), stages);
    for (std::size_t stage = 0; stage < stages; ++stage) {
      const KernelRun& run = lowering.state.work.kernel_runs[stage];
      // The accumulator counts as one partial beside the received ones: Complete with P = 4 sums 3
      // + 1 = 4 at once, Streamed 1 + 1 = 2 in each stage.
      const uint16_t partials = c.remote_per_stage + 1;
      EXPECT_EQ(run.kernel(),
                kernel::TileKernelSpec(kernel::TileKernelSpec::ReductionSum{partials}));
      EXPECT_EQ(run.provenance(),
                (WorkProvenance{OperationId{5}, product, WorkReason::OperatorKernel{}}));
      ASSERT_EQ(run.inputs.size(), 2u);
      EXPECT_EQ(
          run.inputs[0].views,
          KernelOperand::Views{lowering.state.shards.full_view(buffers.named(c.chain[stage]))})
          << "stage " << stage;
      // Every stage reads the same receive buffer, so its sum has to run before the next phase
      // fills that buffer again.
      EXPECT_EQ(run.inputs[1].views,
                KernelOperand::Views{lowering.state.shards.full_view(buffers.remote)});
      EXPECT_EQ(run.output, lowering.state.shards.full_view(buffers.named(c.chain[stage + 1])))
          << "stage " << stage;
    }

    // The seed copy of the local partial 0, then the copy of the final sum into the product.
    const LowShardId output = lowering.canonical(product, 0);
    ASSERT_EQ(lowering.state.work.local_copies.size(), 2u);
    // The length is in bytes: 16 F16 elements of 2 bytes each make 32.
    EXPECT_EQ(lowering.state.work.local_copies[0],
              (LocalCopy{lowering.canonical(partial, 0), 0, buffers.initial, 0, 32,
                         LocalCopyPattern::Contiguous{}}));
    // The last letter of the chain names the buffer the final sum wrote: `result` after an odd
    // number of stages, `initial` after an even one.
    EXPECT_EQ(lowering.state.work.local_copies[1],
              (LocalCopy{buffers.named(c.chain.back()), 0, output, 0, 32,
                         LocalCopyPattern::Contiguous{}}));
  }
}

TEST(ReductionLowering, EmitsPerStageThePhaseTheSeedsAfterTheFirstAndTheSumsThenTheResults) {
  // Two groups (rows [0, 1) and [1, 2)) of three partitions each, partition p on tile p; the
  // product's row r lies on tile r, so each owner meets one group only.
  ReduceLowering lowering(3);
  std::vector<ReducePiece> pieces = stacked_partials({0, 1, 2}, 0, 1, 0, 8);
  // The vector returned by the call lives until the loop ends, so its pieces can be moved out.
  // They take positions 3 to 5 of the value, which makes partition 1 of row 1 the shard at
  // position 4.
  for (ReducePiece& piece : stacked_partials({0, 1, 2}, 1, 2, 0, 8))
    pieces.push_back(std::move(piece));
  const MidValueId partial = lowering.value({3, 2, 8}, pieces);
  const MidValueId product =
      lowering.value({2, 8}, {{0, product_rows(0, 1, 0, 8)}, {1, product_rows(1, 2, 0, 8)}});
  const std::size_t value_shards = lowering.state.shards.list.size();
  ASSERT_TRUE(lowering.reduce(ReductionStaging::Streamed, {partial}, product).has_value());

  // Three partitions under Streamed give two stages. The first has the phase, the seed copy and
  // the sum; the second has no seed copy, as the accumulator already holds the first sum. The
  // closing copy moves the final sum into the output shard.
  const std::vector<WorkKind> owner = {WorkKind::Exchange, WorkKind::LocalCopy,
                                       WorkKind::Kernel,   WorkKind::Exchange,
                                       WorkKind::Kernel,   WorkKind::LocalCopy};
  EXPECT_EQ(lowering.kinds(0), owner);
  EXPECT_EQ(lowering.kinds(1), owner);
  // Tile 2 owns no output. Partition 2 is the last remote partial of both groups, so the tile
  // sends only in the second stage, yet its list has an exchange for the first phase too.
  EXPECT_EQ(lowering.kinds(2), (std::vector{WorkKind::Exchange, WorkKind::Exchange}));

  // No buffers for an owner that does not meet a group: one set per owner, not per group.
  ASSERT_EQ(lowering.state.shards.list.size(), value_shards + 6);
  // The group of row 0 is reduced before that of row 1, and each pushes its buffers as it is
  // reduced, so the second set starts three shards after the first.
  const PushedBuffers first(value_shards);
  const PushedBuffers second(value_shards + 3);
  EXPECT_EQ(lowering.state.shards.shard(first.initial).tile, 0);
  EXPECT_EQ(lowering.state.shards.shard(second.initial).tile, 1);
  // One sum per group, owner and stage; the seeds of both owners precede the result copies.
  ASSERT_EQ(lowering.state.work.kernel_runs.size(), 4u);
  ASSERT_EQ(lowering.state.work.local_copies.size(), 4u);
  EXPECT_EQ(lowering.state.work.local_copies[0].destination, first.initial);
  EXPECT_EQ(lowering.state.work.local_copies[0].source, lowering.canonical(partial, 0));
  EXPECT_EQ(lowering.state.work.local_copies[1].destination, second.initial);
  EXPECT_EQ(lowering.state.work.local_copies[1].source, lowering.canonical(partial, 4))
      << "owner 1's seed is the partial on its own tile, partition 1 of the second group";
  EXPECT_EQ(lowering.state.work.local_copies[2].destination, lowering.canonical(product, 0));
  EXPECT_EQ(lowering.state.work.local_copies[3].destination, lowering.canonical(product, 1));
  // Two stages end in `initial`.
  EXPECT_EQ(lowering.state.work.local_copies[2].source, first.initial);
}

TEST(ReductionLowering, SeedsWithTheOwnersPartialElseReceivesTheFirstInTheFirstPhase) {
  struct Case {
    std::string name;
    uint16_t owner_tile;
    // The partition copied into `initial`, none when the first is received there.
    std::optional<uint32_t> copied_seed;
    // The partitions received into the remote slots, in slot order.
    std::vector<uint32_t> remotes;
  };
  // An owner on tile 2 copies partition 2, and the others close up in group order, so partition 3
  // lands in slot 2, elements [16, 24). Tile 4 holds no partial, so partition 0 is received
  // straight into `initial` and takes no slot.
  const Case cases[] = {
      {"owner holds partition 2", 2, 2, {0, 1, 3}},
      {"owner holds no partition", 4, std::nullopt, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReduceLowering lowering(5);
    const MidValueId partial =
        lowering.value({4, 1, 8}, stacked_partials({0, 1, 2, 3}, 0, 1, 0, 8));
    const MidValueId product = lowering.value({1, 8}, {{c.owner_tile, product_rows(0, 1, 0, 8)}});
    const PushedBuffers buffers(lowering.state.shards.list.size());
    ASSERT_TRUE(lowering.reduce(ReductionStaging::Complete, {partial}, product).has_value());

    ASSERT_EQ(lowering.state.work.phases.size(), 1u);
    std::vector<LogicalExchange> expected;
    for (uint32_t slot = 0; slot < c.remotes.size(); ++slot) {
      expected.push_back(LogicalExchange{
          lowering.state.shards.full_view(lowering.canonical(partial, c.remotes[slot])),
          {slot_view(buffers.remote, slot * 8, 8)},
          ExchangeOrder::Physical{}});
    }
    if (!c.copied_seed) {
      // The received seed travels in the same phase as the remote partials but goes to `initial`.
      // It stands first because partition 0 is the first of the partials' shards.
      expected.insert(
          expected.begin(),
          LogicalExchange{lowering.state.shards.full_view(lowering.canonical(partial, 0)),
                          {lowering.state.shards.full_view(buffers.initial)},
                          ExchangeOrder::Physical{}});
    }
    EXPECT_EQ(lowering.state.work.phases[0].transfers, expected);

    std::vector<LowShardId> copy_sources;
    for (const LocalCopy& copy : lowering.state.work.local_copies)
      copy_sources.push_back(copy.source);
    std::vector<LowShardId> expected_sources;
    if (c.copied_seed)
      expected_sources.push_back(lowering.canonical(partial, *c.copied_seed));
    // Complete has a single stage, so the sum ends in `result` in both cases.
    expected_sources.push_back(buffers.result);
    EXPECT_EQ(copy_sources, expected_sources);
  }
}

// A product of rows × columns whose partials lie on tiles 0, 1, ... and whose output shards are
// `outputs`; the reduction's answer.
struct ReduceCase {
  std::string name;
  // The leading dimension of the partial's declared shape. It may differ from the number of shards
  // listed, and it is 32 bits wide so that a case can ask for 65536.
  uint32_t partitions;
  std::vector<ReducePiece> partials;
  std::vector<uint32_t> product_dims;
  std::vector<ReducePiece> outputs;
  // The error the reduction must return, none when it must succeed.
  std::optional<LowLoweringError> error;
};

// Each case gets a state of its own, since a refusal can come late: coverage is checked only after
// the buffers of the owners have been pushed.
void expect_reduction_answers(const std::vector<ReduceCase>& cases,
                              Precision partial_precision = Precision::F16,
                              Precision product_precision = Precision::F16) {
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReduceLowering lowering(4);
    // The partial's shape is the product's with the partition count in front: 2 partitions of a
    // {1, 8} product give {2, 1, 8}.
    std::vector<uint32_t> partial_dims = {c.partitions};
    partial_dims.insert(partial_dims.end(), c.product_dims.begin(), c.product_dims.end());
    const MidValueId partial = lowering.value(partial_dims, c.partials, partial_precision);
    const MidValueId product = lowering.value(c.product_dims, c.outputs, product_precision);
    const auto lowered = lowering.reduce(ReductionStaging::Complete, {partial}, product);
    if (c.error) {
      EXPECT_FALSE(lowered.has_value());
      // Reading the error of a result that holds a value is undefined, so a failed expectation
      // above must not lead into this comparison.
      if (!lowered) {
        EXPECT_EQ(lowered.error(), *c.error) << debug_text(lowered.error());
      }
    } else {
      // The streamed text is evaluated only when the expectation fails, so the error is not read
      // from a successful result.
      EXPECT_TRUE(lowered.has_value()) << debug_text(lowered.error());
    }
  }
}

const LowLoweringError kInvalidPlan{LowLoweringError::InvalidOperatorPlan{}};

TEST(ReductionLowering, AcceptsWholeSumVectorsAndRefusesMalformedPlans) {
  // Different checks refuse the malformed cases. 12 elements leave 12 % 8 = 4 outside a whole
  // vector. The half owner covers 8 of the group's 16 elements, and the overlapping owners 16 + 16
  // = 32 of 16. P = 1 is below the minimum of 2, and 65536 is one past the 16-bit range, so both
  // stop before any grouping. The short group has 2 contributors for 3 partitions.
  const std::vector<ReduceCase> cases = {
      {"8 elements",
       2,
       stacked_partials({0, 1}, 0, 1, 0, 8),
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       std::nullopt},
      {"16 elements",
       2,
       stacked_partials({0, 1}, 0, 2, 0, 8),
       {2, 8},
       {{2, product_rows(0, 2, 0, 8)}},
       std::nullopt},
      {"two owners covering the group",
       2,
       stacked_partials({0, 1}, 0, 2, 0, 8),
       {2, 8},
       {{0, product_rows(0, 1, 0, 8)}, {1, product_rows(1, 2, 0, 8)}},
       std::nullopt},
      {"12 elements",
       2,
       stacked_partials({0, 1}, 0, 1, 0, 12),
       {1, 12},
       {{2, product_rows(0, 1, 0, 12)}},
       kInvalidPlan},
      {"owner covering half the group",
       2,
       stacked_partials({0, 1}, 0, 2, 0, 8),
       {2, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
      {"owners overlapping in the group",
       2,
       stacked_partials({0, 1}, 0, 2, 0, 8),
       {2, 8},
       {{2, product_rows(0, 2, 0, 8)}, {3, product_rows(0, 2, 0, 8)}},
       kInvalidPlan},
      {"P = 1",
       1,
       stacked_partials({0}, 0, 1, 0, 8),
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
      {"P = 65536",
       65536,
       stacked_partials({0, 1}, 0, 1, 0, 8),
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
      {"a group short of a partition",
       3,
       stacked_partials({0, 1}, 0, 1, 0, 8),
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
  };
  expect_reduction_answers(cases);

  // Both calls below share this state, so the closing check covers them together.
  ReduceLowering lowering(2);
  const MidValueId partial = lowering.value({2, 1, 8}, stacked_partials({0, 1}, 0, 1, 0, 8));
  const MidValueId product = lowering.value({1, 8}, {{0, product_rows(0, 1, 0, 8)}});
  const auto two_inputs = lowering.reduce(ReductionStaging::Complete, {partial, partial}, product);
  ASSERT_FALSE(two_inputs.has_value());
  EXPECT_EQ(two_inputs.error(), kInvalidPlan);
  // Only values 0 and 1 were made, so id 9 has no shards. The lookup's error must come back
  // unchanged, not as an invalid plan.
  const auto unknown =
      lowering.reduce(ReductionStaging::Complete, {MidValueId::from_index(9)}, product);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId::from_index(9)}));
  // Both refusals happen before any group is collected, so no tile may have been given work.
  EXPECT_TRUE(lowering.tiles[0].work.empty() && lowering.tiles[1].work.empty());
}

TEST(ReductionLowering, RefusesPartialsOrProductsTheSumKernelCannotAdd) {
  // The packed buffers hold F16: F32 partials would be received into half their bytes (with
  // the seed received too, nothing else would notice), an F32 product filled from half of them.
  const std::vector<ReduceCase> received_seed = {
      {"F32 partials",
       2,
       stacked_partials({0, 1}, 0, 1, 0, 8),
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
  };
  expect_reduction_answers(received_seed, Precision::F32, Precision::F16);
  // The partials are F16 this time, so only the check on the output shards can refuse the case.
  const std::vector<ReduceCase> product = {
      {"F32 product",
       2,
       stacked_partials({0, 1}, 0, 1, 0, 8),
       {1, 8},
       {{0, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
  };
  expect_reduction_answers(product, Precision::F16, Precision::F32);
}

TEST(ReductionLowering, RefusesGroupsThatDoNotHoldEachPartitionOnce) {
  // Each case lists two shards of the same region for two partitions, so the count of contributors
  // matches and the leading extents must give it away. The replicated shards end at 2 where start
  // + 1 is 1, the doubled partition 0 is already marked as seen, and the padded one has physical
  // end 2 against logical end 1.
  const std::vector<ReduceCase> cases = {
      // Both tiles hold both partitions: each slot of one partial's size would receive two.
      {"partials replicated",
       2,
       {{0, TensorRegion{{0, 0, 2, 2}, {1, 0, 1, 1}, {2, 0, 8, 8}}},
        {1, TensorRegion{{0, 0, 2, 2}, {1, 0, 1, 1}, {2, 0, 8, 8}}}},
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
      {"partition 0 held twice, 1 missing",
       2,
       {{0, partial_rows(0, 0, 1, 0, 8)}, {1, partial_rows(0, 0, 1, 0, 8)}},
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
      {"a partition padded to two",
       2,
       {{0, TensorRegion{{0, 0, 1, 2}, {1, 0, 1, 1}, {2, 0, 8, 8}}},
        {1, partial_rows(1, 0, 1, 0, 8)}},
       {1, 8},
       {{2, product_rows(0, 1, 0, 8)}},
       kInvalidPlan},
  };
  expect_reduction_answers(cases);
}

// One group is split between two owners here, while in the stage-order test above each owner had a
// group of its own.
TEST(ReductionLowering, LowersAPlannedReduceThroughTheDriver) {
  test_support::PlannedGraph planned;
  const MidValueId partial = planned.input(
      "partial", TensorType({4, 4, 8}, Precision::F16,
                            Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(0), 4))));
  const MidValueId product = planned.value(test_support::row_sharded_f16(4, 8, 2));
  mid::MidOperation operation;
  operation.source = OperationId{0};
  operation.inputs = {partial};
  operation.results = {product};
  // The driver gets no staging argument, so the kind has to carry it.
  operation.kind = mid::MidOperationKind::Reduce{ReductionStaging::Complete, {}};
  planned.graph.operations = {operation};
  planned.graph.outputs = {product};

  const auto program = lower_to_tiles(planned.graph, PipelineConfig(4));
  ASSERT_TRUE(program.has_value()) << debug_text(program.error());
  // One Complete stage serves both owners, hence the single phase. Partitions 2 and 3 go to both
  // owners and count twice, since each owner takes different rows of them: 3 + 3 = 6 transfers.
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  // Owner 0 holds partition 0 and receives 1 to 3; owner 1 holds partition 1.
  EXPECT_EQ(program->exchange_phases[0].transfers.size(), 6u);
  // One sum per owner, each adding three received partials to its seed.
  ASSERT_EQ(program->kernel_runs.size(), 2u);
  for (const KernelRun& run : program->kernel_runs)
    EXPECT_EQ(run.kernel(), kernel::TileKernelSpec(kernel::TileKernelSpec::ReductionSum{4}));
  // Two copies per owner: its seed into `initial` and its sum into the output shard.
  EXPECT_EQ(program->local_copies.size(), 4u);
}

}  // namespace
}  // namespace vyx::codegen::low
