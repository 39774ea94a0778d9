/*
 * Checks how conversion steps turn a plan into tile work, by comparing the exact shards, kernels,
 * copies and exchange phases they append. Most tests build a small [4, 8] value shard by shard,
 * wrap a hand-written mapping list in a Convert operation, lower it and read each tile's work back
 * as a short string such as "Z2 X0 C5>2". Shards are numbered in the order they are pushed, input
 * first, then result, then staging, so the ids in those strings hold only while the values are
 * made in that order. Failing plans are checked for their error and for what they leave behind.
 * The last tests compare the choice of supplying shards with a plain scan and check how long a
 * value's overlap index is kept.
 */
#include "vyx/codegen/low/steps/conversion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low {
namespace {

using conversion::ConversionMapping;
using conversion::ConversionStrategy;

// A shard of a hand-made value: its tile and extents.
struct ConversionShardSpec {
  // Must be below the lowering's tile count, since the work lists are looked up by this number.
  uint16_t tile = 0;
  // Absolute rows and columns of the whole matrix, not offsets within the shard. Storage past the
  // logical end counts as padding.
  TensorRegion extents;
};

// Rows [start, end) of a [4, 8] matrix, all 8 columns, `padding` rows of padding after them.
TensorRegion conversion_rows(uint32_t start, uint32_t end, uint32_t padding = 0) {
  // Each entry is axis, start, logical end, stored end. `conversion_rows(0, 2, 1)` gives {0, 0, 2,
  // 3} for the rows: elements in rows 0 and 1, storage up to row 3. With no padding the last two
  // numbers are equal.
  return TensorRegion{{0, start, end, end + padding}, {1, 0, 8, 8}};
}

// An F16 [4, 8] tensor type stored in `order` (its tiling is not read by these steps).
TensorType conversion_type(StorageOrder order, Precision precision = Precision::F16) {
  // Only the order is replaced after the row-major layout is built. At F16 a row of 8 elements
  // takes 16 bytes and the whole matrix 64, which is where the 16, 32, 48 and 64 byte runs in the
  // mappings come from.
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.order = std::move(order);
  return TensorType({4, 8}, precision, std::move(layout));
}

// One contiguous run of `bytes` bytes.
CopyGeometry conversion_run(uint32_t source_offset, uint32_t destination_offset, uint32_t bytes) {
  return CopyGeometry{source_offset, destination_offset, bytes, {}};
}

// A lowering state whose values are made by hand, shard by shard, with the conversion steps'
// inputs and what they appended in short.
struct ConversionLowering : test_support::Lowering {
  explicit ConversionLowering(uint16_t tile_count) : test_support::Lowering(tile_count) {}

  // A new value with these canonical shards, in order.
  MidValueId value(const TensorType& type, const std::vector<ConversionShardSpec>& shards) {
    // The id is the position the shard list is about to take in `canonical`, so it has to be
    // worked out before the push below. The first value made is 0 and the second 1; `shard_of` and
    // the expected provenance both depend on that.
    const auto value = MidValueId::from_index(static_cast<uint32_t>(state.shards.canonical.size()));
    std::vector<LowShardId> ids;
    for (const ConversionShardSpec& spec : shards) {
      // The id in the literal is a placeholder; the one `push_shard` returns is kept. Numbering
      // runs on across values: an input of two shards takes 0 and 1, so the result made next
      // starts at 2.
      ids.push_back(*state.shards.push_shard(LowShard{
          LowShardId{}, spec.tile, type, spec.extents, ShardDefinition::Value{value}, {}}));
    }
    state.shards.canonical.push_back(std::move(ids));
    return value;
  }

  // `position` counts within the value's own shard list, as a mapping's shard index does, and is
  // not a shard id. Both lookups are checked, so a wrong value or position throws instead of
  // reading past the list.
  LowShardId shard_of(MidValueId value, std::size_t position) const {
    return state.shards.canonical.at(value.index()).at(position);
  }

  // A direct mapping between whole shards `source` of `from` and `destination` of `to`.
  ConversionMapping mapping(MidValueId from, uint32_t source, MidValueId to, uint32_t destination,
                            std::vector<CopyGeometry> copies) const {
    // The planned storage is copied from the shards themselves, so the mapping binds unless a test
    // changes it afterwards. Both regions cover the whole storage, padding included, and the
    // packing and unpacking lists stay empty, which makes the mapping direct.
    ConversionMapping mapping;
    mapping.source_shard = source;
    mapping.source_storage = state.shards.shard(shard_of(from, source)).extents;
    mapping.destination_shard = destination;
    mapping.destination_storage = state.shards.shard(shard_of(to, destination)).extents;
    mapping.source_region = mapping.source_storage;
    mapping.destination_region = mapping.destination_storage;
    mapping.copies = std::move(copies);
    return mapping;
  }

  // A row-major [4, 8] value held whole on `from_tile`, and one held whole on `to_tile`.
  std::pair<MidValueId, MidValueId> whole_values(uint16_t from_tile, uint16_t to_tile) {
    // On a fresh lowering the input's shard gets id 0 and the result's id 1, so the first staging
    // buffer made afterwards is shard 2.
    const TensorType type = conversion_type(StorageOrder::Linear);
    const MidValueId from = value(type, {{from_tile, conversion_rows(0, 4)}});
    return {from, value(type, {{to_tile, conversion_rows(0, 4)}})};
  }

  // A mapping between whole shards staged at both ends, every copy one run of `bytes` bytes.
  ConversionMapping staged_mapping(MidValueId from, uint32_t source, MidValueId to,
                                   uint32_t destination, uint32_t bytes) const {
    // Packing, exchange and unpacking all use the same run at offset 0, so the bytes keep their
    // place through both buffers. `bytes` then also fixes the size of the staging, whatever the
    // size of the shards.
    ConversionMapping staged =
        mapping(from, source, to, destination, {conversion_run(0, 0, bytes)});
    staged.source_copies = {conversion_run(0, 0, bytes)};
    staged.destination_copies = {conversion_run(0, 0, bytes)};
    return staged;
  }

  // Pairs the operation with its own kind. A test that needs the two to disagree has to call
  // `lower_conversion` directly.
  LowResult<void> lower(const mid::MidOperation& operation) {
    return lower_conversion(state.shards, state.work, operation, operation.kind, tiles);
  }

  // Tile `tile`'s work in short, in order: "Z3" zeroes shard 3, "K3" another kernel writes
  // shard 3, "C0>3" copies shard 0 into shard 3, "X0" takes part in phase 0.
  std::string work(uint16_t tile) const {
    // The order in the string is the order in which the tile runs its work, so a string comparison
    // also checks sequencing. "Z4 Z6 C0>4 C1>6 X0" reads as two zero fills, two copies into the
    // filled buffers and then the exchange.
    std::string shape;
    for (const TileWork& work : tiles.at(tile).work) {
      if (!shape.empty())
        shape += ' ';
      // A work item holds only an index into the shared tables of `state.work`, so the record
      // behind it is fetched to learn which shards it touches. Zero fills are kernel runs too and
      // are told apart by their kernel, because where they stand among the copies matters.
      if (const auto run = work.kernel_run()) {
        const KernelRun& kernel = state.work.kernel_runs.at(run->index());
        const char letter = kernel.kernel().is<kernel::TileKernelSpec::FillZero>() ? 'Z' : 'K';
        shape += fmt::format("{}{}", letter, kernel.output.shard.index());
      } else if (const auto copy = work.local_copy()) {
        // Offsets and lengths are left out of the string, so two runs between the same pair of
        // shards show as the same text twice.
        const LocalCopy& local = state.work.local_copies.at(copy->index());
        shape += fmt::format("C{}>{}", local.source.index(), local.destination.index());
      } else if (const auto phase = work.exchange_phase()) {
        shape += fmt::format("X{}", phase->index());
      }
    }
    return shape;
  }
};

// A conversion of `from` into `to` with this strategy and plan, from graph operation 7.
mid::MidOperation conversion_operation(MidValueId from, MidValueId to, ConversionStrategy strategy,
                                       std::optional<std::vector<ConversionMapping>> mappings) {
  // One input and one result is the shape every conversion needs; tests of operand counts add the
  // extra operand to the finished operation.
  mid::MidOperation operation;
  operation.source = OperationId{7};
  operation.inputs = {from};
  operation.results = {to};
  mid::MidOperationKind::Convert convert;
  convert.strategy = strategy;
  // No list and an empty list are different plans. Without `mappings` the conversion counts as not
  // finalised and is refused, while an empty list is a finished plan that a LocalKernel conversion
  // accepts.
  if (mappings)
    convert.mappings = SharedList<ConversionMapping>(std::move(*mappings));
  operation.kind = convert;
  return operation;
}

// Fits any test that makes the input as the first value and the result as the second, as the
// result's id is then 1.
const WorkProvenance kConversionProvenance{OperationId{7}, MidValueId{1},
                                           WorkReason::LayoutRearrangement{}};

// ---------------------------------------------------------------------------------------------
// Dispatch and local conversions

TEST(LowerConversion, RefusesAStepThatIsNoFinalisedConversionOnEveryRoad) {
  // The values convert F16 to F32 on one tile, so a LocalKernel conversion between them is sound.
  // What is refused below is therefore the operation, the kind or the plan, and not the shards.
  ConversionLowering lowering(2);
  const MidValueId from =
      lowering.value(conversion_type(StorageOrder::Linear), {{0, conversion_rows(0, 4)}});
  const MidValueId to = lowering.value(conversion_type(StorageOrder::Linear, Precision::F32),
                                       {{0, conversion_rows(0, 4)}});
  mid::MidOperation not_a_conversion = test_support::tile_local_add({from}, to, 7);
  const mid::MidOperation unplanned =
      conversion_operation(from, to, ConversionStrategy::LocalKernel, std::nullopt);
  const mid::MidOperation planned = conversion_operation(from, to, ConversionStrategy::LocalKernel,
                                                         std::vector<ConversionMapping>{});

  // Takes the kind apart from the operation, so that a conversion can be handed in with the kind
  // of another operation.
  const auto refuse = [&](const mid::MidOperation& operation, const mid::MidOperationKind& kind) {
    const auto lowered = lower_conversion(lowering.state.shards, lowering.state.work, operation,
                                          kind, lowering.tiles);
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}));
  };
  refuse(not_a_conversion, not_a_conversion.kind);
  // The operation is a conversion, the kind handed in is not.
  refuse(planned, not_a_conversion.kind);
  // The local road never reads the mappings, yet the missing plan is refused.
  refuse(unplanned, unplanned.kind);
  // All three refusals used the same lowering, so this one check shows that none of them appended
  // a kernel before failing.
  EXPECT_TRUE(lowering.state.work.kernel_runs.empty());

  // The counterpart of the refusals: with the same values and an empty but present mapping list,
  // the conversion lowers to its one kernel.
  ASSERT_TRUE(lowering.lower(planned).has_value());
  EXPECT_EQ(lowering.state.work.kernel_runs.size(), 1u);
}

// Runs the whole of `lower_to_tiles`, because whether a conversion is deferred to its consumer is
// settled outside `lower_conversion`. The error has to reach the caller, and no event may report
// the conversion as deferred on the way.
TEST(LowerConversion, AMissingPlanFailsTheWholeLoweringWithoutDeferringTheConversion) {
  test_support::PlannedGraph planned;
  const MidValueId x = planned.input("x", test_support::row_sharded_f16(4, 2, 2));
  const MidValueId y = planned.value(TensorType({4, 2}, Precision::F32, Layout::row_sharded(2)));
  planned.graph.operations = {
      conversion_operation(x, y, ConversionStrategy::LocalKernel, std::nullopt)};
  planned.graph.outputs = {y};

  // Declared before the ScopedSink that installs it, so it is destroyed after it and is still
  // there for the events to be read once lowering has returned.
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto program = lower_to_tiles(planned.graph, PipelineConfig(2));
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}));
  for (const diag::Event& event : sink.events())
    EXPECT_NE(event.message, "deferred low-level conversion");
}

// Covers both kernels a local conversion can choose. A difference in precision selects the Cast,
// and two F8E4M3 formats with scale exponents 0 and 2 count as different; with equal precisions
// and different orders it is a Rearrange.
TEST(LowerLocalConversion, CastsBetweenPrecisionsAndRearrangesBetweenOrdersShardByShard) {
  struct Case {
    std::string name;
    TensorType from;
    TensorType to;
    bool cast;
  };
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const Case cases[] = {
      {"F16 to F32", conversion_type(StorageOrder::Linear),
       conversion_type(StorageOrder::Linear, Precision::F32), true},
      {"F8 scale exponents", conversion_type(left, Precision::F8E4M3(0)),
       conversion_type(left, Precision::F8E4M3(2)), true},
      {"row-major to left", conversion_type(StorageOrder::Linear), conversion_type(left), false},
  };
  for (const Case& c : cases) {
    // A new lowering for each case restarts the numbering: input shards are 0 and 1, result shards
    // 2 (tile 1, one row) and 3 (tile 0, three rows).
    ConversionLowering lowering(2);
    // The shards differ in size, so each rearrangement has sizes of its own.
    const MidValueId from =
        lowering.value(c.from, {{0, conversion_rows(0, 3)}, {1, conversion_rows(3, 4)}});
    // Result shards in the other tile order: each still reads the input on its own tile.
    const MidValueId to =
        lowering.value(c.to, {{1, conversion_rows(3, 4)}, {0, conversion_rows(0, 3)}});
    ASSERT_TRUE(lowering
                    .lower(conversion_operation(from, to, ConversionStrategy::LocalKernel,
                                                std::vector<ConversionMapping>{}))
                    .has_value())
        << c.name;

    ASSERT_EQ(lowering.state.work.kernel_runs.size(), 2u) << c.name;
    // Result shard 2 lives on tile 1 and shard 3 on tile 0, so each kernel sits on the tile of the
    // shard it writes, not on the tile matching its place in the list.
    EXPECT_EQ(lowering.work(1), "K2") << c.name;
    EXPECT_EQ(lowering.work(0), "K3") << c.name;
    // Two input and two result shards and nothing more.
    EXPECT_EQ(lowering.state.shards.list.size(), 4u) << c.name << ": no staging";
    EXPECT_TRUE(lowering.state.work.local_copies.empty()) << c.name;
    EXPECT_TRUE(lowering.state.work.phases.empty()) << c.name;
    // Kernels are recorded in the order of the result shards. The input list has the opposite tile
    // order, so result 0 on tile 1 reads input 1, and result 1 on tile 0 reads input 0.
    for (std::size_t i = 0; i < 2; ++i) {
      const KernelRun& run = lowering.state.work.kernel_runs[i];
      const LowShardId output = lowering.shard_of(to, i);
      const LowShardId input = lowering.shard_of(from, 1 - i);
      EXPECT_EQ(run.output, lowering.state.shards.full_view(output)) << c.name;
      ASSERT_EQ(run.inputs.size(), 1u) << c.name;
      EXPECT_EQ(run.inputs[0].views, KernelOperand::Views{lowering.state.shards.full_view(input)})
          << c.name;
      // Local kernels keep the default memory requirements, unlike the rearrangement out of a
      // staging copy, which asks for its input and output to lie in distinct elements.
      EXPECT_EQ(run.memory_space(), MemorySpaceRequirements{}) << c.name;
      if (c.cast) {
        EXPECT_EQ(run.kernel(), kernel::TileKernelSpec(kernel::TileKernelSpec::Cast{
                                    c.from.format.precision, c.to.format.precision}))
            << c.name;
        EXPECT_EQ(run.provenance(),
                  (WorkProvenance{OperationId{7}, to, WorkReason::PrecisionCast{}}))
            << c.name;
      } else {
        // The expected kernel is derived from this run's own views, so it carries the sizes of
        // this shard and not those of the whole value.
        EXPECT_EQ(run.kernel(), *rearrange_kernel_spec(c.from.format.layout, c.to.format.layout,
                                                       run.inputs[0].views[0], run.output))
            << c.name;
        EXPECT_EQ(run.provenance(),
                  (WorkProvenance{OperationId{7}, to, WorkReason::LayoutRearrangement{}}))
            << c.name;
      }
    }
    // One result shard has one row and the other three. A kernel derived once and used for both
    // would make the two runs equal.
    if (!c.cast) {
      EXPECT_NE(lowering.state.work.kernel_runs[0].kernel(),
                lowering.state.work.kernel_runs[1].kernel())
          << c.name << ": sizes taken per shard";
    }
  }
}

// Every case differs from a working cast in one respect, and the error tells them apart: a wrong
// input count is an invalid plan, a wrong result count has an error of its own, and a lookup that
// finds no shard names the value concerned.
TEST(LowerLocalConversion, FailsOnOperandCountsAndATileWithoutTheInput) {
  ConversionLowering lowering(3);
  const TensorType type = conversion_type(StorageOrder::Linear);
  const TensorType wide = conversion_type(StorageOrder::Linear, Precision::F32);
  const MidValueId from = lowering.value(type, {{0, conversion_rows(0, 4)}});
  const MidValueId to = lowering.value(wide, {{0, conversion_rows(0, 4)}});
  // Has shards, but on tile 2, while the input lives on tile 0 only. A local conversion moves
  // nothing between tiles, so the error names the input as the value missing there, not this
  // result.
  const MidValueId elsewhere = lowering.value(wide, {{2, conversion_rows(0, 4)}});
  // Only values 0 to 2 exist in this lowering, so 9 has no shard list at all.
  const MidValueId unknown = MidValueId{9};

  mid::MidOperation two_inputs = conversion_operation(from, to, ConversionStrategy::LocalKernel,
                                                      std::vector<ConversionMapping>{});
  two_inputs.inputs.push_back(from);
  mid::MidOperation two_results = conversion_operation(from, to, ConversionStrategy::LocalKernel,
                                                       std::vector<ConversionMapping>{});
  two_results.results.push_back(to);
  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  };
  const auto local = [](MidValueId a, MidValueId b) {
    return conversion_operation(a, b, ConversionStrategy::LocalKernel,
                                std::vector<ConversionMapping>{});
  };
  const Case cases[] = {
      {"two inputs", two_inputs, LowLoweringError::InvalidConversionPlan{}},
      {"two results", two_results, LowLoweringError::ResultArity{}},
      {"input without shards", local(unknown, to), LowLoweringError::UnknownValue{unknown}},
      {"result without shards", local(from, unknown), LowLoweringError::UnknownValue{unknown}},
      {"no input shard on the result's tile", local(from, elsewhere),
       LowLoweringError::UnknownValue{from}},
  };
  // The cases share one lowering, so the check after the loop covers them together: each fails
  // before its kernel is recorded.
  for (const Case& c : cases) {
    const auto lowered = lowering.lower(c.operation);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name;
  }
  EXPECT_TRUE(lowering.state.work.kernel_runs.empty());
}

// ---------------------------------------------------------------------------------------------
// Intersection conversions

TEST(LowerIntersectionConversion, MappingsWithinOneTileBecomeLocalCopiesWithoutAPhase) {
  // Source and destination of each mapping are on the same tile, so nothing needs exchanging.
  // Input shards are 0 and 1, result shards 2 and 3, and two rows of F16 make up the 32 bytes each
  // mapping moves.
  ConversionLowering lowering(2);
  const TensorType type = conversion_type(StorageOrder::Linear);
  const MidValueId from =
      lowering.value(type, {{0, conversion_rows(0, 2)}, {1, conversion_rows(2, 4)}});
  const MidValueId to =
      lowering.value(type, {{0, conversion_rows(0, 2)}, {1, conversion_rows(2, 4)}});
  const std::vector<ConversionMapping> mappings = {
      lowering.mapping(from, 0, to, 0, {conversion_run(0, 0, 32)}),
      lowering.mapping(from, 1, to, 1, {conversion_run(0, 0, 16), conversion_run(16, 16, 16)}),
  };
  ASSERT_TRUE(
      lowering.lower(conversion_operation(from, to, ConversionStrategy::DirectRetile, mappings))
          .has_value());
  // A phase is made only when some mapping crosses tiles; an empty one would still show up as work
  // on the tiles.
  EXPECT_TRUE(lowering.state.work.phases.empty());
  EXPECT_EQ(lowering.work(0), "C0>2");
  // One copy is recorded per run, even though the two runs here, bytes 0 to 16 and 16 to 32, lie
  // next to each other in both shards.
  EXPECT_EQ(lowering.work(1), "C1>3 C1>3");
  // Entry 0 is the first mapping's single run, so entry 2 is the second run of the second mapping,
  // at offset 16 on both sides.
  EXPECT_EQ(lowering.state.work.local_copies.at(2),
            (LocalCopy{LowShardId{1}, 16, LowShardId{3}, 16, 16, LocalCopyPattern::Contiguous{}}));
}

// Two sends merge when both the source view and the planned geometry agree. The cases change only
// the second mapping's source offset, 0 or 16 bytes, and so get one transfer with two destinations
// or two transfers with one each.
TEST(LowerIntersectionConversion, IdenticalSendsShareOneTransferAndGeometriesKeepTheirOwn) {
  struct Case {
    std::string name;
    CopyGeometry second;
    std::size_t transfers;
  };
  const Case cases[] = {
      {"one geometry, two targets", conversion_run(0, 0, 16), 1},
      {"two geometries", conversion_run(16, 0, 16), 2},
  };
  for (const Case& c : cases) {
    // The source is shard 0 on tile 0; the targets are shards 1 and 2 on tiles 1 and 2, both
    // holding rows [0, 2).
    ConversionLowering lowering(3);
    const TensorType type = conversion_type(StorageOrder::Linear);
    const MidValueId from = lowering.value(type, {{0, conversion_rows(0, 4)}});
    const MidValueId to =
        lowering.value(type, {{1, conversion_rows(0, 2)}, {2, conversion_rows(0, 2)}});
    // The same source region goes to both targets.
    ConversionMapping first = lowering.mapping(from, 0, to, 0, {conversion_run(0, 0, 16)});
    ConversionMapping second = lowering.mapping(from, 0, to, 1, {c.second});
    // `mapping` took the whole shard as its region, but only rows [0, 2) are sent. The planned
    // storage stays at rows [0, 4), because that is what is compared with the shard when the
    // mapping is bound.
    first.source_region = conversion_rows(0, 2);
    second.source_region = conversion_rows(0, 2);
    ASSERT_TRUE(lowering
                    .lower(conversion_operation(from, to, ConversionStrategy::DirectRetile,
                                                {{first, second}}))
                    .has_value())
        << c.name;

    ASSERT_EQ(lowering.state.work.phases.size(), 1u) << c.name;
    const ExchangePhase& phase = lowering.state.work.phases[0];
    EXPECT_EQ(phase.provenance, kConversionProvenance) << c.name;
    const ShardView sent{LowShardId{0}, conversion_rows(0, 2)};
    const ShardView one{LowShardId{1}, conversion_rows(0, 2)};
    const ShardView two{LowShardId{2}, conversion_rows(0, 2)};
    // The merged transfer lists its destinations in mapping order, target 0 before target 1, and
    // keeps the one geometry they share.
    if (c.transfers == 1) {
      EXPECT_EQ(phase.transfers,
                (std::vector{LogicalExchange{sent, {one, two}, ExchangeOrder::Planned{c.second}}}))
          << c.name;
    } else {
      EXPECT_EQ(phase.transfers,
                (std::vector{
                    LogicalExchange{sent, {one}, ExchangeOrder::Planned{conversion_run(0, 0, 16)}},
                    LogicalExchange{sent, {two}, ExchangeOrder::Planned{c.second}}}))
          << c.name;
    }
    // Sender and receivers each take part in the phase once, however many transfers it holds.
    for (uint16_t tile = 0; tile < 3; ++tile)
      EXPECT_EQ(lowering.work(tile), "X0") << c.name << ", tile " << tile;
  }
}

// A retile copies the padding its sources store with the elements; it zeroes only a destination
// padded further than a source that ends its elements alike.
TEST(LowerIntersectionConversion, RetilesZeroOnlyThePaddingNoSourceStores) {
  // Both cases have a destination of rows [0, 2) with one row of padding. Only the source's
  // padding changes, and with it whether that row has to be zeroed before the data arrives.
  struct Case {
    std::string name;
    uint32_t source_padding;
    std::string target_work;
  };
  // With one padding row the source is stored to row 3, as far as the destination, so no fill is
  // needed. Without it the source stops at row 2 and shard 2 gets the fill "Z2", which comes ahead
  // of the exchange and the unpacking so that it cannot wipe what they write.
  const Case cases[] = {
      {"the source pads as far", 1, "X0 C5>2 C7>3"},
      {"the source pads less", 0, "Z2 X0 C5>2 C7>3"},
  };
  for (const Case& c : cases) {
    ConversionLowering lowering(2);
    const TensorType type = conversion_type(StorageOrder::Linear);
    const MidValueId from = lowering.value(
        type, {{0, conversion_rows(0, 2, c.source_padding)}, {0, conversion_rows(2, 4)}});
    const MidValueId to =
        lowering.value(type, {{1, conversion_rows(0, 2, 1)}, {1, conversion_rows(2, 4)}});
    std::vector<ConversionMapping> mappings;
    // The runs are 32 bytes in both cases, so the different outcome follows from the shards'
    // extents and not from the copy lists. Staging takes ids 4 to 7, packing buffers even and
    // receiving buffers odd.
    for (uint32_t i = 0; i < 2; ++i)
      mappings.push_back(lowering.staged_mapping(from, i, to, i, 32));
    ASSERT_TRUE(
        lowering.lower(conversion_operation(from, to, ConversionStrategy::DirectRetile, mappings))
            .has_value())
        << c.name;
    // Shard 3 has no padding and is filled in neither case.
    EXPECT_EQ(lowering.work(1), c.target_work) << c.name;
  }
}

// Follows two staged mappings from tile 0 to tile 1 under two strategies. For these shards both
// give the same work, though the fill of the padded destination rests on a different rule in each.
TEST(LowerIntersectionConversion, StagedMappingsZeroTheirStagingBeforePackingAndSendItWhole) {
  ConversionLowering lowering(2);
  const TensorType type = conversion_type(StorageOrder::Linear);
  // Source shards 0 and 1 on tile 0; destination 2 (padded) and 3 (not) on tile 1.
  const MidValueId from =
      lowering.value(type, {{0, conversion_rows(0, 2)}, {0, conversion_rows(2, 4)}});
  const MidValueId to =
      lowering.value(type, {{1, conversion_rows(0, 2, 1)}, {1, conversion_rows(2, 4)}});
  std::vector<ConversionMapping> mappings;
  for (uint32_t i = 0; i < 2; ++i)
    mappings.push_back(lowering.staged_mapping(from, i, to, i, 32));

  for (const ConversionStrategy strategy :
       {ConversionStrategy::DirectLogical, ConversionStrategy::DirectRetile}) {
    // Starts from a copy of the prepared state, so staging ids begin at 4 again for the second
    // strategy and the work of the first does not show.
    ConversionLowering run = lowering;
    ASSERT_TRUE(run.lower(conversion_operation(from, to, strategy, mappings)).has_value());
    // Staging: 4 and 6 on the source tile, 5 and 7 receiving on the target tile.
    ASSERT_EQ(run.state.shards.list.size(), 8u);
    // Each mapping makes its pair of buffers in turn: 4 and 5 for the first, 6 and 7 for the
    // second. Even ids pack on the source tile and odd ids receive on the target tile.
    for (const uint32_t id : {4u, 5u, 6u, 7u}) {
      const LowShard& staging = run.state.shards.list[id];
      EXPECT_EQ(staging.tile, id % 2 == 0 ? 0 : 1) << id;
      // A staging buffer has a single axis counted in elements: 32 bytes at 2 bytes an F16 element
      // is 16, with nothing past the logical end.
      EXPECT_EQ(staging.extents, (TensorRegion{{0, 0, 16, 16}})) << id << ": 32 bytes of F16";
      EXPECT_EQ(staging.definition, id % 2 == 0
                                        ? ShardDefinition(ShardDefinition::Staging{})
                                        : ShardDefinition(ShardDefinition::ExchangeStaging{}));
    }
    // The fills have to come before the packing copies, or they would erase the bytes just packed,
    // and the exchange has to come last, since it sends what the copies have put together.
    EXPECT_EQ(run.work(0), "Z4 Z6 C0>4 C1>6 X0");
    // Only the padded destination is zeroed: logical copies write no padding, and a retile
    // copies only the padding its sources store, which these do not.
    EXPECT_EQ(run.work(1), "Z2 X0 C5>2 C7>3");
    ASSERT_EQ(run.state.work.phases.size(), 1u);
    const ExchangePhase& phase = run.state.work.phases[0];
    ASSERT_EQ(phase.transfers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Transfer 0 goes from shard 4 to 5 and transfer 1 from shard 6 to 7. Both ends are full
      // views, so the whole buffer is sent and not only a region of the source shard.
      const uint32_t packed = 4 + 2 * static_cast<uint32_t>(i);
      EXPECT_EQ(phase.transfers[i].source, run.state.shards.full_view(LowShardId{packed}));
      EXPECT_EQ(phase.transfers[i].destinations,
                std::vector{run.state.shards.full_view(LowShardId{packed + 1})});
    }
    // The kernels in this lowering are zero fills. They carry the provenance of the conversion's
    // result, also where the shard they write is staging.
    EXPECT_EQ(run.state.work.kernel_runs.at(0).provenance(), kConversionProvenance);
  }
}

// Each plan is a good mapping followed by a bad one. All mappings are checked and bound before
// work is emitted, so the good one must leave no trace either.
TEST(LowerIntersectionConversion, RefusesBadMappingsBeforeAnyIsBound) {
  ConversionLowering lowering(2);
  const auto [from, to] = lowering.whole_values(0, 1);
  // A good staged mapping first: a lowering that bound or emitted it before looking at the
  // second would leave its staging, copies or transfer behind.
  const ConversionMapping good = lowering.staged_mapping(from, 0, to, 0, 64);

  struct Case {
    std::string name;
    ConversionMapping second;
    bool event;
  };
  std::vector<Case> cases;
  // Begins with a direct mapping of all 64 bytes that would lower, then lets `change` spoil one
  // thing. The error can thus come only from that change.
  const auto add = [&](std::string name, auto change, bool event = false) {
    ConversionMapping second = lowering.mapping(from, 0, to, 0, {conversion_run(0, 0, 64)});
    change(second);
    cases.push_back(Case{std::move(name), std::move(second), event});
  };
  // The exchange list is what moves the bytes, so a mapping without it has nothing to carry out.
  add("no exchange copies", [](ConversionMapping& m) { m.copies.clear(); });
  // The exchange would take its bytes straight from the source shard, at offsets that only make
  // sense for one staged end.
  add("unpacking without packing",
      [](ConversionMapping& m) { m.destination_copies = {conversion_run(0, 0, 64)}; });
  // The data would be packed and sent but never copied out of the receiving buffer.
  add("packing without unpacking",
      [](ConversionMapping& m) { m.source_copies = {conversion_run(0, 0, 64)}; });
  // Both values have a single shard, so index 1 is the first one past the end, here and in the
  // next case.
  add("destination index past the targets", [](ConversionMapping& m) { m.destination_shard = 1; });
  add("source index past the sources", [](ConversionMapping& m) { m.source_shard = 1; });
  // The mapping plans for a target stored to row 3, but the shard is stored to row 4. This is the
  // one case expected to log an event.
  add(
      "planned storage differs",
      [](ConversionMapping& m) { m.destination_storage = conversion_rows(0, 3); }, true);

  for (const Case& c : cases) {
    // Each case works on its own copy of the state and has its own sink, so shard counts and
    // events belong to that case alone.
    ConversionLowering run = lowering;
    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    const auto lowered = run.lower(
        conversion_operation(from, to, ConversionStrategy::DirectRetile, {{good, c.second}}));
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}))
        << c.name;
    // Just the input and result shards. Staging for the good first mapping would already make it
    // 4.
    EXPECT_EQ(run.state.shards.list.size(), 2u) << c.name << ": no staging";
    EXPECT_TRUE(run.state.work.local_copies.empty()) << c.name;
    EXPECT_TRUE(run.state.work.kernel_runs.empty()) << c.name;
    EXPECT_TRUE(run.state.work.phases.empty()) << c.name;

    const std::vector<diag::Event> events = sink.events();
    // The other refusals return the error without logging, so a capture with events in it would
    // mean that a different check had refused the plan.
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.name;
    const diag::Event& event = events[0];
    EXPECT_EQ(event.level, diag::Level::Error);
    EXPECT_EQ(event.target, "vyx_codegen::low");
    EXPECT_EQ(event.message, "selected conversion geometry did not bind to low shards");
    // Both ends are reported even though only the destination disagrees, and the order of the
    // fields is part of the comparison. The actual extents come from the shards, the planned ones
    // from the mapping.
    const std::vector<diag::Field> fields = {
        {"source_shard", "0"},
        {"destination_shard", "0"},
        {"actual_source", debug_text(conversion_rows(0, 4))},
        {"planned_source", debug_text(conversion_rows(0, 4))},
        {"actual_destination", debug_text(conversion_rows(0, 4))},
        {"planned_destination", debug_text(conversion_rows(0, 3))},
    };
    EXPECT_EQ(event.fields, fields);
  }
}

// Looks at sizes that are no multiple of 8, where the packed buffer has to be larger than the data
// it holds.
TEST(LowerIntersectionConversion, APackedBufferOfPartWordsTakesTheWholeWordsItsFillWrites) {
  // Staged mappings of 4, 12, 92 and 156 bytes: the fill before the packing writes 8-byte words,
  // so each packed buffer is sized to the words it covers, and the fill passes the kernel's
  // size rule; the receiving buffer holds the exchanged bytes only.
  for (const uint32_t bytes : {4u, 12u, 92u, 156u}) {
    ConversionLowering lowering(2);
    const auto [from, to] = lowering.whole_values(0, 1);
    const ConversionMapping staged = lowering.staged_mapping(from, 0, to, 0, bytes);
    ASSERT_TRUE(
        lowering
            .lower(conversion_operation(from, to, ConversionStrategy::DirectLogical, {{staged}}))
            .has_value())
        << bytes;
    // Staging: 2 packs on tile 0, 3 receives on tile 1; F16 elements.
    ASSERT_EQ(lowering.state.shards.list.size(), 4u) << bytes;
    // Rounds up to whole 8-byte words, each of 4 F16 elements. For 4, 12, 92 and 156 bytes that is
    // 1, 2, 12 and 20 words, so the packed buffers hold 4, 8, 48 and 80 elements.
    const uint32_t words = (bytes + 7) / 8;
    EXPECT_EQ(lowering.state.shards.list[2].extents, (TensorRegion{{0, 0, 4 * words, 4 * words}}))
        << bytes;
    // Not rounded, because nothing fills this buffer: the same four sizes give 2, 6, 46 and 78
    // elements.
    EXPECT_EQ(lowering.state.shards.list[3].extents, (TensorRegion{{0, 0, bytes / 2, bytes / 2}}))
        << bytes;
    EXPECT_EQ(lowering.work(0), "Z2 C0>2 X0") << bytes;
    // The destination has no padding to clear, so the fill of the packed buffer is the first and
    // only kernel.
    const KernelRun& fill = lowering.state.work.kernel_runs.at(0);
    const auto validated = kernel::validate_kernel_run(fill, lowering.state.shards.list);
    EXPECT_TRUE(validated.has_value())
        << bytes << ": " << (validated ? "" : validated.error().message());
  }
}

// The size of a staging buffer is the sum of its mapping's exchange runs, so the sum needs
// checking as well as each run. The failure comes while staging is being made, which is later than
// the refusals of malformed mappings.
TEST(LowerIntersectionConversion, StagingBeyondThirtyTwoBitsOverflowsBeforeItsShardsExist) {
  ConversionLowering lowering(2);
  const auto [from, to] = lowering.whole_values(0, 1);
  const ConversionMapping fits = lowering.staged_mapping(from, 0, to, 0, 64);
  // Each run fits in 32 bits; their sum does not.
  ConversionMapping too_large = fits;
  // The runs add up to 2^32 bytes, one more than the largest size allowed; kept in 32 bits the sum
  // would wrap to 0.
  too_large.copies = {conversion_run(0, 0, std::numeric_limits<uint32_t>::max()),
                      conversion_run(0, 0, 1)};

  const auto lowered = lowering.lower(
      conversion_operation(from, to, ConversionStrategy::DirectRetile, {{fits, too_large}}));
  // Shards 0 and 1 are the two values, 2 and 3 the staging of the first mapping, which was bound
  // before the second was found too large. The second adds none.
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LowLoweringError(LowLoweringError::IdOverflow{}));
  EXPECT_EQ(lowering.state.shards.list.size(), 4u) << "the first mapping's staging only";
}

// A staged conversion of a [4, 8] tensor from tile 0 into one destination shard on tile 1 of
// `destination`'s type, through its row-major staging copy.
struct StagedConversion {
  // Kept whole beside the result, so that tests can also look at the work a failed conversion has
  // left behind.
  ConversionLowering lowering{2};
  MidValueId from;
  MidValueId to;
  LowResult<void> result;

  // Lowers at once, so a test has only to name the result type and then inspect `result` and
  // `lowering`. The source is row-major F16 in every case.
  explicit StagedConversion(const TensorType& destination) {
    from = lowering.value(conversion_type(StorageOrder::Linear), {{0, conversion_rows(0, 4)}});
    // Three rows of elements and one of padding, to tell the result shard's extents from those of
    // its staging copy, which stops at row 3.
    to = lowering.value(destination, {{1, conversion_rows(0, 3, 1)}});
    // Filled in by hand, because `mapping` would take the planned storage from the padded result
    // shard, while this strategy plans against the staging copy. The shard indices keep their
    // defaults, as each value has only one shard.
    ConversionMapping mapping;
    mapping.source_storage = conversion_rows(0, 4);
    // The target is the staging copy, cut to the logical rows.
    mapping.destination_storage = conversion_rows(0, 3);
    mapping.source_region = conversion_rows(0, 3);
    mapping.destination_region = conversion_rows(0, 3);
    // Three rows of 16 bytes. Without packing or unpacking lists the exchange writes straight into
    // the staging copy.
    mapping.copies = {conversion_run(0, 0, 48)};
    result = lowering.lower(
        conversion_operation(from, to, ConversionStrategy::StageLogicalThenTransform, {{mapping}}));
  }
};

// The bytes travel in row-major order and only the target tile puts them into the matrix order, so
// the kernel has to follow the exchange there.
TEST(LowerIntersectionConversion, StagedConversionsRearrangeEachStagingCopyOnItsTile) {
  const StagedConversion staged(conversion_type(StorageOrder::Native(NativeKernelOrder::Left)));
  ASSERT_TRUE(staged.result.has_value());
  const LoweringState& state = staged.lowering.state;
  // The staging copy is made first, before any other shard or work.
  ASSERT_EQ(state.shards.list.size(), 3u);
  // The values took ids 0 and 1, so the staging copy is shard 2. It has the extents of the planned
  // destination, without the padding row of the result shard.
  const LowShardId staging{2};
  EXPECT_EQ(state.shards.shard(staging).extents, conversion_rows(0, 3));
  EXPECT_EQ(staged.lowering.work(0), "X0");
  // The rearrangement writes shard 1, the result itself, and reads the copy that the exchange has
  // just filled.
  EXPECT_EQ(staged.lowering.work(1), "X0 K1");
  ASSERT_EQ(state.work.phases.size(), 1u);
  // The transfer is addressed to the staging copy. The result shard is never written by the
  // exchange.
  EXPECT_EQ(state.work.phases[0].transfers.at(0).destinations,
            (std::vector{ShardView{staging, conversion_rows(0, 3)}}));

  const KernelRun& run = state.work.kernel_runs.at(0);
  const ShardView input = state.shards.full_view(staging);
  // Goes from the staging copy's layout to the result's, and uses the full view of each, so the
  // two views differ by the padding row.
  EXPECT_EQ(run.kernel(),
            *rearrange_kernel_spec(state.shards.shard(staging).tensor_type.format.layout,
                                   state.shards.shard(LowShardId{1}).tensor_type.format.layout,
                                   input, state.shards.full_view(LowShardId{1})));
  EXPECT_EQ(run.inputs, std::vector{KernelOperand{{input}}});
  EXPECT_EQ(run.output, state.shards.full_view(LowShardId{1}));
  // Input 0 and the output must be placed in distinct memory elements. The local rearrangements
  // above carry no such requirement.
  EXPECT_EQ(run.memory_space(), MemorySpaceRequirements{}.with_distinct_elements(
                                    MemoryOperand::Input{0}, MemoryOperand::Output{}));
  EXPECT_EQ(run.provenance(), kConversionProvenance);
}

// Whether a rearrangement can be made is looked at only when its kernel is due, after the exchange
// has been recorded. The caller therefore gets an error along with work already appended.
TEST(LowerIntersectionConversion, StagedConversionsIntoOtherOrdersFailAfterTheirExchange) {
  struct Case {
    std::string name;
    TensorType destination;
  };
  // The first four are refused for their order. The last has the Left order, which is accepted at
  // F16, so there the F32 precision alone is the reason.
  const Case cases[] = {
      {"linear", conversion_type(StorageOrder::Linear)},
      {"transposed left", conversion_type(StorageOrder::Native(NativeKernelOrder::TransposedLeft))},
      {"output", conversion_type(StorageOrder::Native(NativeKernelOrder::Output))},
      {"transposed output",
       conversion_type(StorageOrder::Native(NativeKernelOrder::TransposedOutput))},
      {"F32 staging",
       conversion_type(StorageOrder::Native(NativeKernelOrder::Left), Precision::F32)},
  };
  for (const Case& c : cases) {
    const StagedConversion staged(c.destination);
    ASSERT_FALSE(staged.result.has_value()) << c.name;
    EXPECT_EQ(staged.result.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}))
        << c.name;
    EXPECT_EQ(staged.lowering.work(1), "X0") << c.name << ": the phase stays, no kernel";
  }
}

// Row-major is refused here as a target, although it is the order of the staging copy that such a
// rearrangement reads.
TEST(IsStagedRearrangementTarget, AcceptsMatrixOrdersOnly) {
  EXPECT_TRUE(is_staged_rearrangement_target(StorageOrder::Native(NativeKernelOrder::Left)));
  EXPECT_TRUE(
      is_staged_rearrangement_target(StorageOrder::Native(NativeKernelOrder::TransposedRight)));
  EXPECT_FALSE(is_staged_rearrangement_target(StorageOrder::Linear));
  // Blocks of 16 by 16 over the last two axes, with the elements of a block in axis order. The
  // permutation is the only thing changed for the second check, so it alone decides between
  // acceptance and refusal.
  BlockedOrder blocks{{TensorAxis::FromEnd(2), TensorAxis::FromEnd(1)}, {16, 16}, {0, 1}};
  EXPECT_TRUE(is_staged_rearrangement_target(StorageOrder::Blocked(blocks)));
  blocks.permutation = {1, 0};
  EXPECT_FALSE(is_staged_rearrangement_target(StorageOrder::Blocked(blocks)))
      << "a transposed block matrix";
  for (const NativeKernelOrder order :
       {NativeKernelOrder::TransposedLeft, NativeKernelOrder::Output,
        NativeKernelOrder::TransposedOutput})
    EXPECT_FALSE(is_staged_rearrangement_target(StorageOrder::Native(order)));
}

// ---------------------------------------------------------------------------------------------
// Choosing suppliers

TEST(IntersectingShardSet, PrefersTheLocalCandidateOfEachPieceEvenWhenItComesLater) {
  // A candidate list with a choice in one piece and none in the other, asked from different tiles.
  ConversionLowering lowering(3);
  const TensorType type = conversion_type(StorageOrder::Linear);
  // Shards 0 and 1 replicate rows [0, 2); shard 2 holds rows [2, 4).
  const MidValueId value = lowering.value(
      type, {{0, conversion_rows(0, 2)}, {1, conversion_rows(0, 2)}, {2, conversion_rows(2, 4)}});
  const std::span<const LowShardId> sources = lowering.state.shards.canonical[value.index()];
  // Rows [1, 3) straddle the two source ranges. The piece [1, 2) can come from shard 0 or 1, and
  // the piece [2, 3) from shard 2 alone.
  const TensorRegion target = conversion_rows(1, 3);

  // Asked from tile 1, the first piece comes from shard 1 although shard 0 is listed earlier. The
  // second piece has no candidate on tile 1 and falls back to shard 2.
  EXPECT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, 1),
            (std::vector{IntersectingShard{conversion_rows(1, 2), LowShardId{1}},
                         IntersectingShard{conversion_rows(2, 3), LowShardId{2}}}));
  EXPECT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, 0).at(0).shard,
            LowShardId{0});
  // No local candidate: the first.
  EXPECT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, 2).at(0).shard,
            LowShardId{0});
  // Row 4 lies past every source, and a target that meets no shard gives an empty list, not an
  // error.
  const TensorRegion outside{{0, 4, 5, 5}, {1, 0, 8, 8}};
  EXPECT_TRUE(intersecting_shard_set(lowering.state.shards, sources, outside.extents, 0).empty());
}

// The choice goes by tile and list order and takes no account of which candidate fits more
// tightly.
TEST(IntersectingShardSet, TheLocalSupplierIsTheFirstOnTheTileWhateverItsPadding) {
  ConversionLowering lowering(2);
  // Rows [0, 4) three times: on tile 1, padded on tile 0, unpadded on tile 0. All give the
  // target rows one region; the padded one is the first on tile 0.
  const MidValueId value = lowering.value(
      conversion_type(StorageOrder::Linear),
      {{1, conversion_rows(0, 4)}, {0, conversion_rows(0, 4, 1)}, {0, conversion_rows(0, 4)}});
  const std::span<const LowShardId> sources = lowering.state.shards.canonical[value.index()];
  const TensorRegion target = conversion_rows(1, 3);
  // All three shards meet the target in exactly rows [1, 3), since the padding begins at row 4, so
  // they compete for a single piece. On tile 0 the padded shard is listed before the unpadded one
  // and wins.
  EXPECT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, 0),
            (std::vector{IntersectingShard{target, sources[1]}}));
  EXPECT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, 1),
            (std::vector{IntersectingShard{target, sources[0]}}));
}

// The choice made the plain way: every source compared with the target, grouped by common
// region in list order.
std::vector<IntersectingShard> suppliers_by_scan(const LoweringState& state,
                                                 std::span<const LowShardId> sources,
                                                 const TensorRegion& target, uint16_t tile) {
  // The map's ordering yields the pieces in region order, as the function under test returns them,
  // while each vector keeps its candidates in list order. Both orders matter, because the results
  // are compared element by element.
  std::map<TensorRegion, std::vector<LowShardId>> candidates;
  for (const LowShardId source : sources) {
    // Shards that do not meet the target give no region and drop out here, so every entry in the
    // map has at least one candidate.
    if (auto common = intersect_extents(state.shards.shard(source).extents.extents, target.extents))
      candidates[*common].push_back(source);
  }
  std::vector<IntersectingShard> chosen;
  for (const auto& [region, ids] : candidates) {
    const auto local = std::ranges::find_if(
        ids, [&](LowShardId id) { return state.shards.shard(id).tile == tile; });
    // `ids` cannot be empty, so its front is always there to fall back on when no candidate is on
    // the tile.
    chosen.push_back(IntersectingShard{region, local != ids.end() ? *local : ids.front()});
  }
  return chosen;
}

// Runs 200 rounds of 10 queries, each checked against the plain scan. The seed comes from a fixed
// word, so a failing round and query come up again on the next run.
TEST(IntersectingShardSet, ChoosesAsAScanOfEverySourceDoes) {
  // Rows of a [16, 8] matrix in pieces of random starts and lengths, replicated on random tiles
  // of 4: pieces of other extents often share a common region with the target (both [2, 6) and
  // [0, 8) give rows [3, 5) of target [3, 5)), and a region's local supplier may come late.
  Rng random(seed_from_word("supplier"));
  std::size_t chose_any = 0;
  for (uint32_t round = 0; round < 200; ++round) {
    ConversionLowering lowering(4);
    std::vector<ConversionShardSpec> specs;
    // The piece count is drawn once and then counted down. With at most 12 pieces of at most 3
    // copies a value has between 1 and 36 shards.
    for (std::size_t piece = random.inclusive<std::size_t>(1, 12); piece > 0; --piece) {
      const uint32_t start = random.inclusive<uint32_t>(0, 12);
      const TensorRegion rows = conversion_rows(start, start + random.inclusive<uint32_t>(1, 4),
                                                random.inclusive<uint32_t>(0, 1));
      // Every copy draws its own tile, so two copies may land on the same one. That is when the
      // first local candidate has to be picked over a later local one.
      for (std::size_t copy = random.inclusive<std::size_t>(1, 3); copy > 0; --copy)
        specs.push_back(ConversionShardSpec{random.inclusive<uint16_t>(0, 3), rows});
    }
    const MidValueId value = lowering.value(conversion_type(StorageOrder::Linear), specs);
    const std::span<const LowShardId> sources = lowering.state.shards.canonical[value.index()];
    for (uint32_t query = 0; query < 10; ++query) {
      // Targets may begin at row 14 and be 6 rows long, so some reach beyond the last source row,
      // and others fall in a gap between pieces. The expected list is then shorter or empty.
      const uint32_t start = random.inclusive<uint32_t>(0, 14);
      const TensorRegion target = conversion_rows(start, start + random.inclusive<uint32_t>(1, 6));
      const uint16_t tile = random.inclusive<uint16_t>(0, 3);
      const auto expected = suppliers_by_scan(lowering.state, sources, target, tile);
      ASSERT_EQ(intersecting_shard_set(lowering.state.shards, sources, target.extents, tile),
                expected)
          << fmt::format("round {} query {}", round, query);
      chose_any += expected.empty() ? 0 : 1;
    }
  }
  // Of 2000 queries more than half must have found a supplier; otherwise the comparison would
  // mostly have matched empty lists with each other.
  EXPECT_GT(chose_any, 1000u);
}

// An index is kept per value together with the list it was built from. Asking with the same list
// returns the kept one, and asking with another list builds it anew.
TEST(RegionSourcesIndex, IsKeptForItsValueUntilAskedAboutAnotherList) {
  ConversionLowering lowering(2);
  const TensorType type = conversion_type(StorageOrder::Linear);
  const MidValueId value =
      lowering.value(type, {{0, conversion_rows(0, 2)}, {1, conversion_rows(2, 4)}});
  const MidValueId other = lowering.value(type, {{1, conversion_rows(0, 4)}});
  const LoweringState& state = lowering.state;
  const std::span<const LowShardId> shards = state.shards.canonical[value.index()];

  // Comparing addresses shows that the second call hands back the same object. The reference is
  // not used again once another list has been asked for, since the index is then built anew.
  const ShardOverlapIndex& first = state.deferred.region_sources_index(state.shards, value, shards);
  EXPECT_EQ(&state.deferred.region_sources_index(state.shards, value, shards), &first)
      << "kept, not built again";
  EXPECT_TRUE(std::ranges::equal(first.listed(), shards));

  // The same value read through another list (its sources once deferred): built for that list.
  const std::vector<LowShardId> reversed(shards.rbegin(), shards.rend());
  // The value is the same and only the list differs, so a lookup by value alone would return
  // positions that belong to the old order.
  const ShardOverlapIndex& rebuilt =
      state.deferred.region_sources_index(state.shards, value, reversed);
  EXPECT_TRUE(std::ranges::equal(rebuilt.listed(), reversed));
  // Results are positions in the list handed in, not shard ids. Row 0 belongs to the value's first
  // shard, which stands at position 1 once the list is reversed.
  EXPECT_EQ(rebuilt.overlapping(conversion_rows(0, 1).extents), std::vector<std::size_t>{1});

  // This value has one shard, so its position is 0 although its shard id is 2.
  const ShardOverlapIndex& separate = state.deferred.region_sources_index(
      state.shards, other, state.shards.canonical[other.index()]);
  EXPECT_EQ(separate.overlapping(conversion_rows(0, 1).extents), std::vector<std::size_t>{0});
  EXPECT_TRUE(std::ranges::equal(
      state.deferred.region_sources_index(state.shards, value, reversed).listed(), reversed))
      << "another value's index leaves this one's";
}

}  // namespace
}  // namespace vyx::codegen::low
