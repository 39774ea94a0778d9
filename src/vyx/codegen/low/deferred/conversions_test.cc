/*
 * Checks how the result of a layout conversion can be left unwritten, and how its readers are then
 * served from the conversion's input. The first tests call defer_conversion on small two-tile
 * graphs and inspect the entry it leaves in the deferred map. The later ones mostly put such
 * entries in by hand, ask for a region, and compare the shard mappings, local copies and
 * tile-to-tile transfers that come back. Values and their tensor types must be complete before the
 * lowering state is built from the graph, and deferred entries must be in place before a region is
 * read.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/low/deferred/word_exchange.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/support/shared_list.h"

namespace vyx::codegen::low {
namespace {

using conversion::ConversionMapping;
using conversion::ConversionStrategy;
using conversion::DeferredTransform;
using mid::MidOperationKind;
using MappingsResult = LowResult<std::vector<ViewMapping>>;

// Two tiles are the fewest that can give one read both a piece on the reader's own tile and a
// piece on another. Four row-sharded rows then lie as rows 0-2 on tile 0 and rows 2-4 on tile 1,
// which the expected regions below rely on.
constexpr uint16_t kDeferTiles = 2;
// Halves the last axis and turns the halves into leading slices: [1, 4, 8] becomes [2, 4, 4],
// where slice 0 is columns 0-4 of the source and slice 1 is columns 4-8.
const DeferredTransform kSplitInTwo = DeferredTransform::SplitLastAxisIntoLeading{2};

// A finalised conversion of `input` into `result` streamed to its consumer slice by slice.
mid::MidOperation streamed_conversion(
    MidValueId input, MidValueId result, std::optional<DeferredTransform> transform = std::nullopt,
    ConversionStrategy strategy = ConversionStrategy::DirectRetile,
    OperandMaterialization materialization = OperandMaterialization::DispatchSlices) {
  mid::MidOperation operation;
  operation.source = OperationId{0};
  operation.inputs = {input};
  operation.results = {result};
  // The mapping list is present but empty. Deferral asks for the list to be there, as the test
  // that resets it shows, while these tests never need an entry in it.
  operation.kind = MidOperationKind::Convert{std::move(transform), strategy, materialization,
                                             SharedList<ConversionMapping>{}};
  return operation;
}

// An operator of `dispatch` reading every input with `materialization`.
mid::MidOperation operand_reader(
    std::vector<MidValueId> inputs, MidValueId result,
    OperandMaterialization materialization = OperandMaterialization::DispatchSlices,
    OperatorDispatch dispatch = OperatorDispatch::BlockedGemm{}) {
  // The count is taken first because the vector is moved into the planned operator on the next
  // statement.
  const std::size_t count = inputs.size();
  mid::MidOperation operation =
      test_support::planned_operator(std::move(dispatch), std::move(inputs), result, 1);
  // The plan is edited in place through the pointer into the operation's kind. It gets one
  // requirement per input, so an operator that lists the same value twice also has two
  // requirements for it.
  auto& requirements = operation.kind.get_if<MidOperationKind::Operator>()->plan.requirements;
  requirements.inputs.resize(count);
  for (OperandRequirement& requirement : requirements.inputs)
    requirement.materialization = materialization;
  return operation;
}

// A repeat whose only iterated sequence is `values`.
mid::MidOperation iterating_repeat(std::vector<MidValueId> values) {
  mid::MidRepeat repeat;
  // One iteration per value. The size has to be read before the vector is moved into
  // iterated_inputs.
  repeat.count = static_cast<uint32_t>(values.size());
  repeat.iterated_inputs = {std::move(values)};
  mid::MidOperation operation;
  operation.source = OperationId{2};
  operation.kind = MidOperationKind::Repeat{std::move(repeat)};
  return operation;
}

LoweringState lowering_of(const mid::MidGraph& graph) {
  auto state = LoweringState::create(graph, kDeferTiles, vyx::target::HardwareTarget::Vyx21);
  // EXPECT is used because ASSERT returns from the enclosing function without a value, which does
  // not compile in a helper that returns a state.
  EXPECT_TRUE(state.has_value());
  return std::move(*state);
}

// One list per tile in tile order, so tiles[t] is the work of tile t.
std::vector<TileWorkList> empty_work_lists() {
  std::vector<TileWorkList> tiles;
  for (uint16_t tile = 0; tile < kDeferTiles; ++tile)
    tiles.push_back(TileWorkList{tile, {}});
  return tiles;
}

// ---------------------------------------------------------------------------------------------
// Deciding

TEST(DeferConversion, DefersOnlyAResultItsOneConsumerReadsSliceBySlice) {
  struct Case {
    std::string name;
    // Selects both the conversion and the shapes: when true, x is [1, 4, 8] and y is its [2, 4, 4]
    // split; when false, both are [4, 8].
    bool transform;
    // Given x, y (the conversion's result) and z, the operations after the conversion and the
    // values the region keeps.
    std::vector<mid::MidOperation> (*after)(MidValueId x, MidValueId y, MidValueId z);
    // Adds y to the values the region keeps. A kept value has a reader beyond the operators
    // listed, so its shards must really be written.
    bool retain_result;
    bool deferred;
  };
  using Ops = std::vector<mid::MidOperation>;
  // Plain results and views follow different rules. A plain result must be read by the operation
  // directly after the conversion, while a view may be read further on. Being read by a repeat
  // rules out either view case here, even when an ordinary operator reads the view too.
  const Case cases[] = {
      {"plain, read by the next operator", false,
       [](MidValueId, MidValueId y, MidValueId z) { return Ops{operand_reader({y}, z)}; }, false,
       true},
      {"plain, also kept by the region (a graph output or a repeat yield)", false,
       [](MidValueId, MidValueId y, MidValueId z) { return Ops{operand_reader({y}, z)}; }, true,
       false},
      {"plain, read twice by its consumer", false,
       [](MidValueId, MidValueId y, MidValueId z) {
         // One consumer, but two operands: the single reader does not help when it reads the value
         // twice.
         return Ops{operand_reader({y, y}, z)};
       },
       false, false},
      {"plain, read whole by its consumer", false,
       [](MidValueId, MidValueId y, MidValueId z) {
         // Complete asks for the entire operand at once, so there is no slice-by-slice read that
         // could gather the pieces on demand.
         return Ops{operand_reader({y}, z, OperandMaterialization::Complete)};
       },
       false, false},
      {"plain, the next operator does not read it", false,
       [](MidValueId x, MidValueId y, MidValueId z) {
         // The reader of y is the second operation after the conversion. The one passed as the
         // next operation reads x, so the plain result is not deferred.
         return Ops{operand_reader({x}, z), operand_reader({y}, z)};
       },
       false, false},
      // Attention reads deferred operands through their view transform only.
      {"plain, read by the next operator, an attention", false,
       [](MidValueId, MidValueId y, MidValueId z) {
         return Ops{operand_reader({y}, z, OperandMaterialization::DispatchSlices,
                                   OperatorDispatch::Attention{})};
       },
       false, false},
      {"a view, read by an attention", true,
       [](MidValueId, MidValueId y, MidValueId z) {
         return Ops{operand_reader({y}, z, OperandMaterialization::DispatchSlices,
                                   OperatorDispatch::Attention{})};
       },
       false, true},
      {"plain, the last of its region", false,
       [](MidValueId, MidValueId, MidValueId) { return Ops{}; }, false, false},
      {"a view, read by a later operator", true,
       [](MidValueId x, MidValueId y, MidValueId z) {
         // The same operations as in the plain case that is refused above. Only the transform
         // differs, and it is enough to turn the answer to true.
         return Ops{operand_reader({x}, z), operand_reader({y}, z)};
       },
       false, true},
      {"a view, also iterated by a repeat", true,
       [](MidValueId, MidValueId y, MidValueId z) {
         // The operator alone would allow the view to be deferred; the repeat that iterates over y
         // is what prevents it.
         return Ops{operand_reader({y}, z), iterating_repeat({y})};
       },
       false, false},
      {"a view, read by a repeat only", true,
       [](MidValueId, MidValueId y, MidValueId) { return Ops{iterating_repeat({y})}; }, false,
       false},
  };
  // Each case builds its own graph and state, so an entry deferred in one case cannot show up in
  // the next.
  for (const Case& c : cases) {
    test_support::PlannedGraph planned;
    const MidValueId x = planned.input("x", test_support::row_sharded_f16(4, 8, kDeferTiles));
    const MidValueId y =
        c.transform
            ? planned.value(TensorType({2, 4, 4}, Precision::F16, Layout::row_sharded(kDeferTiles)))
            : planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
    const MidValueId z = planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
    // The input helper made x a [4, 8] matrix, which has no leading axis to split into. Its type
    // is replaced by [1, 4, 8], with the same 32 elements as y's [2, 4, 4], and this must happen
    // before the graph is lowered.
    if (c.transform)
      planned.graph.values[x.index()].tensor_type =
          TensorType({1, 4, 8}, Precision::F16, Layout::row_sharded(kDeferTiles));
    std::vector<mid::MidOperation> operations = {
        streamed_conversion(x, y, c.transform ? std::optional(kSplitInTwo) : std::nullopt)};
    for (mid::MidOperation& operation : c.after(x, y, z))
      operations.push_back(std::move(operation));
    // z is kept in every case, so the region has a result of its own, and only the presence of y
    // in this list varies.
    std::vector<MidValueId> retained = {z};
    if (c.retain_result)
      retained.push_back(y);

    LoweringState state = lowering_of(planned.graph);
    std::vector<TileWorkList> tiles = empty_work_lists();
    // The address is taken once the vector is complete, since an earlier push_back could have
    // moved its elements. A conversion that ends its region has no next operation and passes null.
    const mid::MidOperation* next = operations.size() > 1 ? &operations[1] : nullptr;
    const auto deferred = defer_conversion(state.shards, state.work, state.deferred, operations[0],
                                           next, operations, retained, tiles);
    // Declining to defer is a successful result holding false. An error here would mean that the
    // plan itself was rejected, so it stops the test.
    ASSERT_TRUE(deferred.has_value()) << c.name;
    EXPECT_EQ(*deferred, c.deferred) << c.name;
    // The answer and the map must agree: a refused conversion may leave no entry behind, or later
    // reads of y would be sent to x.
    EXPECT_EQ(state.deferred.values.contains(y), c.deferred) << c.name;
  }
}

TEST(DeferConversion, RecordsTheResultAndLeavesItsShardsUnwritten) {
  test_support::PlannedGraph planned;
  const MidValueId x = planned.input("x", test_support::row_sharded_f16(4, 8, kDeferTiles));
  const MidValueId y = planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
  const MidValueId z = planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
  const std::vector<mid::MidOperation> operations = {streamed_conversion(x, y),
                                                     operand_reader({y}, z)};
  LoweringState state = lowering_of(planned.graph);
  std::vector<TileWorkList> tiles = empty_work_lists();
  const std::vector<MidValueId> retained = {z};

  ASSERT_EQ(defer_conversion(state.shards, state.work, state.deferred, operations[0],
                             &operations[1], operations, retained, tiles),
            LowResult<bool>(true));
  // The entry for a plain conversion names only its input. Readers find the shards of x through it
  // when they ask for a region.
  EXPECT_EQ(state.deferred.values.at(y), DeferredValue(DeferredValue::Conversion{x}));
  const auto results = state.shards.value_shards(y);
  ASSERT_TRUE(results.has_value());
  // The shards of y still exist, because readers use their tile, extents and type to shape what
  // they gather. They are only marked as holding no data.
  for (const LowShardId id : *results)
    EXPECT_TRUE(state.shards.shard(id).definition.is<ShardDefinition::Unmaterialized>());
  const auto sources = state.shards.value_shards(x);
  for (const LowShardId id : *sources)
    EXPECT_FALSE(state.shards.shard(id).definition.is<ShardDefinition::Unmaterialized>());
  // Deferring a plain conversion costs nothing by itself: no phase, kernel or copy is added to the
  // shared work, and no tile receives anything to run. The work appears later, when a reader asks
  // for rows.
  EXPECT_TRUE(state.work.phases.empty());
  EXPECT_TRUE(state.work.kernel_runs.empty());
  EXPECT_TRUE(state.work.local_copies.empty());
  for (const TileWorkList& list : tiles)
    EXPECT_TRUE(list.work.empty());
}

TEST(DeferConversion, AConversionWithoutItsMappingsIsRefusedWhateverItsStrategy) {
  for (const ConversionStrategy strategy :
       {ConversionStrategy::LocalKernel, ConversionStrategy::DirectRetile}) {
    test_support::PlannedGraph planned;
    const MidValueId x = planned.input("x", test_support::row_sharded_f16(4, 8, kDeferTiles));
    const MidValueId y = planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
    mid::MidOperation conversion = streamed_conversion(x, y, std::nullopt, strategy);
    // Leaves the conversion without any list, which differs from the empty list that
    // streamed_conversion provides.
    conversion.kind.get_if<MidOperationKind::Convert>()->mappings.reset();
    LoweringState state = lowering_of(planned.graph);
    std::vector<TileWorkList> tiles = empty_work_lists();
    // There is no next operation and the region is empty, so a plain conversion with its mappings
    // would simply not be deferred. Getting an error instead of false shows that the missing list
    // is reported even when deferral is out of the question.
    const auto deferred = defer_conversion(state.shards, state.work, state.deferred, conversion,
                                           nullptr, {}, {}, tiles);
    ASSERT_FALSE(deferred.has_value());
    EXPECT_EQ(deferred.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}));
  }
}

Layout one_tile_layout(StorageOrder order) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  // Only the storage order is replaced; the single-tile tiling stays as it was, so shards built
  // from these layouts differ in how elements are stored and not in which elements they hold.
  layout.order = std::move(order);
  return layout;
}

// The matrix unit's output order, which neither exchanges micro-panels nor reads as rows.
Layout matrix_unit_output() {
  return one_tile_layout(StorageOrder::Native(NativeKernelOrder::Output));
}
// The transposed-left order, which exchanges micro-panels with itself.
Layout transposed_left() {
  return one_tile_layout(StorageOrder::Native(NativeKernelOrder::TransposedLeft));
}

// A shard of a [1, 32, columns] F16 tensor in `layout` holding rows [first, first + 16) whole.
LowShard matrix_rows(uint16_t tile, uint32_t first, uint32_t columns, const Layout& layout) {
  LowShard shard;
  shard.tile = tile;
  shard.tensor_type = TensorType({1, 32, columns}, Precision::F16, layout);
  // An extent reads as axis, start, logical end, physical end. The two ends are equal on each
  // axis, so the shard has no padding. For first = 16 it holds rows 16-32, though its tensor type
  // still describes all 32 rows.
  shard.extents =
      TensorRegion{{0, 0, 1, 1}, {1, first, first + 16, first + 16}, {2, 0, columns, columns}};
  return shard;
}

// A split of x (value 0: two shards of `columns` columns, rows 0-16 on tile 0 and 16-32 on
// tile 1, by default in the matrix unit's output order) into y (value 1: [2, 32, columns / 2],
// row-major), read slice by slice by the next operator.
struct MatrixUnitSplit {
  test_support::Lowering lowering{kDeferTiles};
  std::vector<mid::MidOperation> operations;

  // Builds the shards directly instead of lowering a graph, so that the source can have any
  // storage order. The defaults stand for a source that must be unpacked before a view can read
  // it; passing the transposed-left order gives one that exchanges panels as stored.
  explicit MatrixUnitSplit(uint32_t columns, const Layout& source = matrix_unit_output()) {
    LoweringState& state = lowering.state;
    const Layout rows = Layout::row_major(TensorTiling::replicated(1));
    // The table is indexed by value and then by tile. Value 2, the reader's result, gets no shards
    // because these tests never touch it.
    state.shards.canonical.resize(2);
    for (uint16_t tile = 0; tile < kDeferTiles; ++tile) {
      state.shards.canonical[0].push_back(
          *state.shards.push_shard(matrix_rows(tile, 16 * tile, columns, source)));
      LowShard result = matrix_rows(tile, 16 * tile, columns / 2, rows);
      result.tensor_type.shape = TensorShape({2, 32, columns / 2});
      // The helper made a single leading slice. Widening it to two keeps the element count: with
      // 64 columns a source shard has 16 x 64 = 1024 elements and its result shard 2 x 16 x 32 =
      // 1024.
      result.extents[0].logical_end = result.extents[0].physical_end = 2;
      state.shards.canonical[1].push_back(*state.shards.push_shard(std::move(result)));
    }
    operations = {streamed_conversion(MidValueId{0}, MidValueId{1}, kSplitInTwo),
                  operand_reader({MidValueId{1}}, MidValueId{2})};
  }

  // The region keeps nothing here, so the answer depends only on the transform, the reader and the
  // source's storage order.
  LowResult<bool> defer() {
    return defer_conversion(lowering.state.shards, lowering.state.work, lowering.state.deferred,
                            operations[0], &operations[1], operations, {}, lowering.tiles);
  }
};

TEST(DeferConversion, AViewOfMatrixUnitOutputReadsRowMajorCopiesOfItsSource) {
  MatrixUnitSplit split(64);
  // Unlike a plain deferral, this one does add work: the view is deferred, but its sources are
  // first rewritten in an order from which columns can be read.
  ASSERT_EQ(split.defer(), LowResult<bool>(true));
  const LoweringState& state = split.lowering.state;
  const DeferredValue::View* view = deferred_view(state.deferred, MidValueId{1});
  ASSERT_NE(view, nullptr);
  // One row-major copy per source shard, on its tile, made by one kernel run there.
  ASSERT_EQ(view->sources.size(), 2u);
  ASSERT_EQ(state.work.kernel_runs.size(), 2u);
  for (uint16_t tile = 0; tile < kDeferTiles; ++tile) {
    // The view must name the new copies and not the canonical shards of x. The sources follow tile
    // order, so the same index finds the tile, the copy and the shard it was made from.
    const LowShard& copy = state.shards.shard(view->sources[tile]);
    EXPECT_EQ(copy.tile, tile);
    EXPECT_TRUE(copy.tensor_type.format.layout.order == StorageOrder::Linear);
    EXPECT_EQ(copy.extents, state.shards.shard(state.shards.canonical[0][tile]).extents);
    // The kernel writes the entire copy, so no element of it is left undefined for a later reader.
    EXPECT_EQ(state.work.kernel_runs[tile].output, state.shards.full_view(view->sources[tile]));
    EXPECT_EQ(state.work.kernel_runs[tile].provenance().reason,
              WorkReason(WorkReason::LayoutRearrangement{}));
    ASSERT_EQ(split.lowering.tiles[tile].work.size(), 1u);
  }
}

TEST(DeferConversion, AViewOfSourceShardsThatCannotBeUnpackedIsAnInvalidPlan) {
  // 24 columns still halve evenly, into 12 and 12, so the split itself is possible. It is the
  // unpacking of the source that cannot be done, and this gives an error where an unsuitable
  // reader would give false.
  MatrixUnitSplit split(24);
  EXPECT_EQ(split.defer(),
            LowResult<bool>(std::unexpected(LowLoweringError::InvalidConversionPlan{})));
  // The refusal must come before any kernel is queued, or the work would hold runs for a view that
  // does not exist.
  EXPECT_TRUE(split.lowering.state.work.kernel_runs.empty());
}

// A [16, columns] F16 buffer on tile 0 in `layout`.
LowShardId matrix_buffer(LoweringState& state, uint32_t columns, const Layout& layout) {
  // The buffer has two axes although y has three: one slice of the view is a matrix, and its slice
  // axis does not appear in the destination.
  LowShard buffer;
  buffer.tensor_type = TensorType({16, columns}, Precision::F16, layout);
  buffer.extents = TensorRegion{{0, 0, 16, 16}, {1, 0, columns, columns}};
  return *state.shards.push_shard(std::move(buffer));
}

// The first `rows` rows and 32 columns of slice `slice` of y.
TensorRegion first_rows_of_slice(uint32_t slice, uint32_t rows) {
  return TensorRegion{{0, slice, slice + 1, slice + 1}, {1, 0, rows, rows}, {2, 0, 32, 32}};
}

TEST(DeferredPhysicalExchange, NeedsAViewWithAnEvenLastDimensionInTheDestinationsPanelOrder) {
  struct Case {
    std::string name;
    // Columns of the source. The view has half as many, so 66 gives a last dimension of 33, the
    // odd case, while 64 gives 32.
    uint32_t columns;
    bool plain_link;
    Layout destination;
    bool physical;
  };
  const Case cases[] = {
      {"a view into its own panel order", 64, false, transposed_left(), true},
      {"an odd last dimension", 66, false, transposed_left(), false},
      {"a plain link", 64, true, transposed_left(), false},
      {"a row-major destination", 64, false, one_tile_layout(StorageOrder::Linear), false},
  };
  for (const Case& c : cases) {
    MatrixUnitSplit split(c.columns, transposed_left());
    LoweringState& state = split.lowering.state;
    // The entry is written by hand instead of by calling defer(), so the view names the
    // transposed-left shards themselves and the question is answered for exactly this storage
    // order.
    if (c.plain_link)
      state.deferred.values.emplace(MidValueId{1}, DeferredValue::Conversion{MidValueId{0}});
    else
      state.deferred.values.emplace(MidValueId{1},
                                    DeferredValue::View{kSplitInTwo, state.shards.canonical[0]});
    // The buffer has 32 columns in every case, including the one whose view has 33, so that case
    // differs from the first only in the view's width.
    const LowShardId buffer = matrix_buffer(state, 32, c.destination);
    EXPECT_EQ(
        deferred_supports_physical_exchange(state.shards, state.deferred, MidValueId{1}, buffer),
        c.physical)
        << c.name;
  }
}

TEST(DeferredPhysicalExchange, SameTilePiecesAreCopiedAndPhysicalOnesMustBeWholeWords) {
  MatrixUnitSplit split(64, transposed_left());
  LoweringState& state = split.lowering.state;
  state.deferred.values.emplace(MidValueId{1},
                                DeferredValue::View{kSplitInTwo, state.shards.canonical[0]});
  // Rows 0-16 of either slice lie in tile 0's shard, and so does the buffer. It is therefore the
  // only source a copy may name.
  const LowShardId source = state.shards.canonical[0][0];

  // Being on the same tile decides how the piece travels, whichever order the exchange uses. Both
  // passes must end with copies and no transfer.
  for (const bool physical : {true, false}) {
    const ExchangeOrder order = physical ? ExchangeOrder(ExchangeOrder::Physical{})
                                         : ExchangeOrder(ExchangeOrder::Semantic{});
    const LowShardId buffer = matrix_buffer(state, 32, transposed_left());
    TransferMap transfers;
    std::vector<PendingLocalCopy> copies;
    PackedPieces packed;
    // The braces hold the route for pieces that are not whole words: the tile work, the buffers
    // already packed, and the list for copies that follow the phase. That last list is the same as
    // the ordinary one here, since the test does not tell them apart.
    ASSERT_TRUE(materialize_deferred_region(state.shards, state.work, state.deferred, MidValueId{1},
                                            first_rows_of_slice(1, 16), buffer, order, transfers,
                                            copies, {split.lowering.tiles, packed, copies})
                    .has_value())
        << physical;
    EXPECT_TRUE(transfers.empty()) << physical;
    ASSERT_FALSE(copies.empty()) << physical;
    for (const PendingLocalCopy& copy : copies) {
      EXPECT_EQ(copy.copy.source, source) << physical;
      EXPECT_EQ(copy.copy.destination, buffer) << physical;
    }
  }

  // The transposed-left order stores a panel column by column: three rows of a column are six
  // bytes, so storage-order pieces would split words, while logical copies need not.
  const LowShardId narrow = matrix_buffer(state, 32, transposed_left());
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  const PartWordRoute part_words{split.lowering.tiles, packed, copies};
  // Three rows at 2 bytes are 6 bytes, and a word is 4, so physical order has no whole-word piece
  // to offer. The error shows that this route does not fall back to packing.
  EXPECT_EQ(materialize_deferred_region(state.shards, state.work, state.deferred, MidValueId{1},
                                        first_rows_of_slice(0, 3), narrow,
                                        ExchangeOrder::Physical{}, transfers, copies, part_words),
            LowResult<void>(std::unexpected(LowLoweringError::InvalidOperatorPlan{})));
  // The very same region and buffer succeed in logical order, so the rejection above comes from
  // the order and not from the region.
  EXPECT_TRUE(materialize_deferred_region(state.shards, state.work, state.deferred, MidValueId{1},
                                          first_rows_of_slice(0, 3), narrow,
                                          ExchangeOrder::Semantic{}, transfers, copies, part_words)
                  .has_value());
}

// x (value 0, [1, 32, columns] F16 in the transposed-left order, which keeps a panel's rows
// apart: rows 0-16 on tile 0, 16-32 on tile 1) deferred as y (value 1, all rows on
// each tile, in the case's layout), whose rows from 16 to `last` tile 0 dispatches. Tile 1's
// rows cannot be exchanged as they are stored, two bytes at a time.
TEST(DeferredDispatch, PiecesThatDoNotPairUpInWholeWordsAreExchangedPacked) {
  struct Case {
    std::string name;
    uint32_t columns;
    uint32_t last;
    Layout destination;
    // Whether the packed rows land in a buffer of their own before they are put in place.
    bool landed;
    // Elements in the packed buffer: (last - 16) x columns, rounded up to an even number because
    // two F16 elements make a word. For last = 31 and 3 columns that is 15 x 3 = 45, so 46.
    uint32_t buffered_elements;
  };
  const Layout rows_in_order = one_tile_layout(StorageOrder::Linear);
  const Case cases[] = {
      {"rows of 16 elements", 16, 32, rows_in_order, false, 256},
      {"rows of 3 elements, 48 in all", 3, 32, rows_in_order, false, 48},
      {"45 elements, not whole words", 3, 31, rows_in_order, true, 46},
      {"a destination that keeps rows apart too", 16, 32, transposed_left(), true, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Lowering lowering{kDeferTiles};
    ShardTable& shards = lowering.state.shards;
    shards.canonical.resize(2);
    for (uint16_t tile = 0; tile < kDeferTiles; ++tile) {
      shards.canonical[0].push_back(
          *shards.push_shard(matrix_rows(tile, 16 * tile, c.columns, transposed_left())));
      LowShard all_rows = matrix_rows(tile, 0, c.columns, c.destination);
      // The helper gives 16 rows; y has all 32 on each tile, so the row extent is replaced. Tile
      // 0's shard of y thus covers rows that x keeps only on tile 1.
      all_rows.extents[1] = ShardExtent{1, 0, 32, 32};
      shards.canonical[1].push_back(*shards.push_shard(std::move(all_rows)));
    }
    lowering.state.deferred.values.emplace(MidValueId{1}, DeferredValue::Conversion{MidValueId{0}});
    TransferMap transfers;
    std::vector<PendingLocalCopy> copies;
    // Shared by both dispatches below. It remembers which source view was packed into which
    // buffer, so the second reader reuses the first one's buffer instead of packing again.
    PackedPieces packed;
    // Axis 1 from row 16, where tile 1's half begins. Tile 0 holds none of these rows, so a local
    // copy on tile 0 can only come from a landing buffer.
    const ExtentRange rows{1, 16, c.last};
    // Two dispatches of the same rows, as two replicas of an operand would read them.
    std::vector<ShardView> views;
    for (int reader = 0; reader < 2; ++reader) {
      const auto view = dispatch_input_view(shards, lowering.state.work, lowering.state.deferred,
                                            MidValueId{1}, 0, std::span(&rows, 1), WorkProvenance{},
                                            lowering.tiles, transfers, copies, packed);
      ASSERT_TRUE(view.has_value());
      views.push_back(*view);
    }

    // One flat buffer of whole words on tile 1 is sent to both, filled there once, before any
    // phase.
    ASSERT_EQ(transfers.size(), 1u);
    // The map goes from the view that is sent to the views that receive it, so one entry with two
    // receivers means that the same words go to both dispatches.
    const auto& [sent, receivers] = *transfers.begin();
    const LowShard& buffer = shards.shard(sent.shard);
    EXPECT_EQ(buffer.tile, 1);
    EXPECT_TRUE(buffer.definition.is<ShardDefinition::Staging>());
    EXPECT_EQ(buffer.tensor_type.shape, TensorShape({c.buffered_elements}));
    EXPECT_EQ(sent, shards.full_view(sent.shard));
    // Packing is done where the rows are stored. The reading tile has nothing to do before the
    // phase.
    EXPECT_TRUE(lowering.tiles[0].work.empty());
    ASSERT_FALSE(lowering.tiles[1].work.empty());
    uint64_t packed_bytes = 0;
    for (const TileWork& work : lowering.tiles[1].work) {
      const auto copy = work.local_copy();
      ASSERT_TRUE(copy.has_value());
      const LocalCopy& packing = lowering.state.work.local_copies[copy->index()];
      EXPECT_EQ(packing.source, shards.canonical[0][1]);
      EXPECT_EQ(packing.destination, sent.shard);
      packed_bytes += packing.bytes;
    }
    // Counts the bytes once although there are two readers. In the 45-element case 3 x 15 x 2 = 90
    // bytes are copied into a buffer of 92, and the last element is filler that only completes the
    // word.
    EXPECT_EQ(packed_bytes, uint64_t{c.columns} * (c.last - 16) * 2);

    // Every exchanged run is whole words on both sides. The rows land in the dispatched view
    // at once, or in a buffer that copies on tile 0 put in place after the phase.
    ASSERT_EQ(receivers.size(), 2u);
    const auto sent_spans = logical_view_byte_spans(buffer, sent);
    ASSERT_TRUE(sent_spans.has_value());
    EXPECT_TRUE(spans_word_aligned(*sent_spans));
    for (std::size_t reader = 0; reader < receivers.size(); ++reader) {
      const ShardView& received = receivers[reader];
      const LowShard& receiving = shards.shard(received.shard);
      const auto received_spans = logical_view_byte_spans(receiving, received);
      ASSERT_TRUE(received_spans.has_value());
      EXPECT_TRUE(spans_word_aligned(*received_spans));
      // Both sides must describe the same number of bytes, filler included, since the phase moves
      // words and knows nothing of the rows inside them.
      EXPECT_EQ(span_total_bytes(*sent_spans), span_total_bytes(*received_spans));
      if (!c.landed) {
        // Rows that fit as whole words go straight into the shard the kernel will read, so there
        // is no second buffer and no copy afterwards.
        EXPECT_EQ(received.shard, views[reader].shard);
        continue;
      }
      EXPECT_EQ(receiving.tile, 0);
      EXPECT_TRUE(receiving.definition.is<ShardDefinition::ExchangeStaging>());
      EXPECT_EQ(receiving.tensor_type.shape, TensorShape({c.buffered_elements}));
      // At least one copy must lead from this reader's landing buffer to the shard of its own
      // view. How many copies it takes depends on how the rows are stored, so the count is left
      // open.
      const bool unpacked = std::ranges::any_of(copies, [&](const PendingLocalCopy& copy) {
        return copy.tile == 0 && copy.copy.source == received.shard &&
               copy.copy.destination == views[reader].shard;
      });
      EXPECT_TRUE(unpacked);
    }
    // With every row coming from tile 1, copies exist exactly when a landing buffer has to be
    // emptied.
    EXPECT_EQ(copies.empty(), !c.landed);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading: a lowering over two tiles where x [4, 8] has rows 0-2 on tile 0 and rows 2-4 on
// tile 1, and values can be deferred onto it by hand.

class DeferredReads : public ::testing::Test {
 protected:
  // All values are added before the graph is lowered, because the state's shards are made from
  // them. Nothing is deferred yet; each test adds the links it needs.
  DeferredReads() {
    x = planned.input("x", test_support::row_sharded_f16(4, 8, kDeferTiles));
    // The same tensor on both tiles, so each tile's shard needs rows the other tile holds.
    y = planned.value(
        TensorType({4, 8}, Precision::F16, Layout::row_major(TensorTiling::replicated(2))));
    z = planned.value(test_support::row_sharded_f16(4, 8, kDeferTiles));
    // Source and result of the two-way split. Both are sharded by rows, so each tile has two of
    // the four rows of either one.
    split_source = planned.value(TensorType({1, 4, 8}, Precision::F16, Layout::row_sharded(2)));
    split = planned.value(TensorType({2, 4, 4}, Precision::F16, Layout::row_sharded(2)));
    // Three columns on each tile: rows of 6 bytes.
    columns = planned.value(
        TensorType({4, 6}, Precision::F16,
                   Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), kDeferTiles))));
    state = lowering_of(planned.graph);
    tiles = empty_work_lists();
  }

  // A row-major buffer of `dims` on the tile whose extents start at `starts`.
  LowShardId destination(uint16_t tile, std::vector<uint32_t> dims, std::vector<uint32_t> starts) {
    TensorRegion extents;
    for (std::size_t axis = 0; axis < dims.size(); ++axis)
      extents.extents.push_back(ShardExtent{static_cast<uint16_t>(axis), starts[axis],
                                            starts[axis] + dims[axis], starts[axis] + dims[axis]});
    LowShard buffer;
    buffer.tile = tile;
    buffer.tensor_type =
        TensorType(dims, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    buffer.extents = std::move(extents);
    return *state.shards.push_shard(std::move(buffer));
  }

  // Each value has one shard per tile, in tile order, so the position is also the tile number.
  LowShardId shard_of(MidValueId value, std::size_t position) {
    return (*state.shards.value_shards(value))[position];
  }

  test_support::PlannedGraph planned;
  MidValueId x, y, z, split_source, split, columns;
  LoweringState state;
  std::vector<TileWorkList> tiles;
};

// Rows [first, last) of a [_, 8] matrix.
TensorRegion row_range(uint32_t first, uint32_t last) {
  return TensorRegion{{0, first, last, last}, {1, 0, 8, 8}};
}

TEST_F(DeferredReads, AnOrdinaryValueIsReadFromTheShardThatHoldsTheRegion) {
  // The buffer starts at row 5 while the region starts at row 2. A row r must land at 5 + (r - 2),
  // so rows 2-4 go to rows 5-7.
  const LowShardId buffer = destination(0, {2, 8}, {5, 0});
  const auto mappings =
      deferred_region_mappings(state.shards, state.deferred, x, row_range(2, 4), buffer);
  ASSERT_TRUE(mappings.has_value());
  ASSERT_EQ(mappings->size(), 1u);
  EXPECT_EQ((*mappings)[0].source, (ShardView{shard_of(x, 1), row_range(2, 4)}));
  EXPECT_EQ((*mappings)[0].destination,
            (ShardView{buffer, TensorRegion{{0, 5, 7, 7}, {1, 0, 8, 8}}}));
  EXPECT_EQ(deferred_view(state.deferred, x), nullptr);
}

TEST_F(DeferredReads, ChainedPlainDeferralsReadTheFirstOnesInput) {
  state.deferred.values.emplace(y, DeferredValue::Conversion{x});
  // z leads to y and y to x. Readers must follow both steps, since the shards of y are as
  // unwritten as those of z.
  state.deferred.values.emplace(z, DeferredValue::Conversion{y});
  const LowShardId buffer = destination(1, {2, 8}, {0, 0});
  const auto mappings =
      deferred_region_mappings(state.shards, state.deferred, z, row_range(1, 3), buffer);
  ASSERT_TRUE(mappings.has_value());
  // Rows 1-3 cross the boundary between the tiles at row 2. Row 1 comes from tile 0 and fills
  // buffer row 0; row 2 comes from tile 1 and fills buffer row 1.
  const std::vector<ViewMapping> expected = {
      {ShardView{shard_of(x, 0), row_range(1, 2)}, ShardView{buffer, row_range(0, 1)}},
      {ShardView{shard_of(x, 1), row_range(2, 3)}, ShardView{buffer, row_range(1, 2)}},
  };
  EXPECT_EQ(*mappings, expected);
  EXPECT_EQ(deferred_view(state.deferred, z), nullptr);
}

TEST_F(DeferredReads, ASplitViewReadsOneSliceFromTheSourceColumnsOfItsPart) {
  state.deferred.values.emplace(
      split, DeferredValue::View{kSplitInTwo, std::vector<LowShardId>(
                                                  state.shards.value_shards(split_source)->begin(),
                                                  state.shards.value_shards(split_source)->end())});
  // Slice 1 of the split, all rows and columns: columns 4-8 of the source's only matrix.
  const TensorRegion slice{{0, 1, 2, 2}, {1, 0, 4, 4}, {2, 0, 4, 4}};
  const LowShardId buffer = destination(0, {4, 4}, {0, 0});
  const auto mappings =
      deferred_region_mappings(state.shards, state.deferred, split, slice, buffer);
  ASSERT_TRUE(mappings.has_value());
  // Column c of slice s is source column 4s + c, so slice 1 reads columns 4-8 of leading index 0.
  // The rows are divided between the tiles as in the source, and the slice axis is absent from the
  // buffer's regions.
  const std::vector<ViewMapping> expected = {
      {ShardView{shard_of(split_source, 0), TensorRegion{{0, 0, 1, 1}, {1, 0, 2, 2}, {2, 4, 8, 8}}},
       ShardView{buffer, TensorRegion{{0, 0, 2, 2}, {1, 0, 4, 4}}}},
      {ShardView{shard_of(split_source, 1), TensorRegion{{0, 0, 1, 1}, {1, 2, 4, 4}, {2, 4, 8, 8}}},
       ShardView{buffer, TensorRegion{{0, 2, 4, 4}, {1, 0, 4, 4}}}},
  };
  EXPECT_EQ(*mappings, expected);
  ASSERT_NE(deferred_view(state.deferred, split), nullptr);
  EXPECT_EQ(deferred_view(state.deferred, split)->transform, kSplitInTwo);
}

TEST_F(DeferredReads, RegionsThatCannotBeFilledExactlyAreRefused) {
  state.deferred.values.emplace(
      split,
      DeferredValue::View{kSplitInTwo, {shard_of(split_source, 0), shard_of(split_source, 1)}});
  // The same error is expected for each of the regions below: a region is either covered
  // completely or not read at all, with no partial list of mappings.
  const LowLoweringError invalid(LowLoweringError::InvalidOperatorPlan{});
  // Rows 3-6 of a four-row tensor: one row has no shard.
  EXPECT_EQ(deferred_region_mappings(state.shards, state.deferred, x, row_range(3, 6),
                                     destination(0, {3, 8}, {0, 0})),
            MappingsResult(std::unexpected(invalid)));
  // A slice of a split view fills a matrix, not a three-axis buffer.
  const TensorRegion slice{{0, 0, 1, 1}, {1, 0, 4, 4}, {2, 0, 4, 4}};
  EXPECT_EQ(deferred_region_mappings(state.shards, state.deferred, split, slice,
                                     destination(0, {1, 4, 4}, {0, 0, 0})),
            MappingsResult(std::unexpected(invalid)));
  // Links that run in a circle lead nowhere.
  state.deferred.values.emplace(y, DeferredValue::Conversion{z});
  // y and z now name each other. Both lookups must notice this and stop: the one for a view
  // answers null, and the one for mappings answers with the error.
  state.deferred.values.emplace(z, DeferredValue::Conversion{y});
  EXPECT_EQ(deferred_view(state.deferred, y), nullptr);
  EXPECT_EQ(deferred_region_mappings(state.shards, state.deferred, y, row_range(0, 1),
                                     destination(0, {1, 8}, {0, 0})),
            MappingsResult(std::unexpected(invalid)));
}

// One head of a key read in place fills a matrix panel: the region's leading axis of a single
// element carries no offset into the destination. A leading axis of more elements still does.
TEST_F(DeferredReads, AnOrdinaryValueFillsAMatrixFromOneSliceOfItsLeadingAxis) {
  // Rows 1-3 of the only slice, read into a two-row matrix. Row 1 is on tile 0 and row 2 on tile
  // 1, so each shard supplies one row. No deferred entry exists here, so this is the path of an
  // ordinary value.
  const TensorRegion slice{{0, 0, 1, 1}, {1, 1, 3, 3}, {2, 0, 8, 8}};
  const LowShardId buffer = destination(0, {2, 8}, {0, 0});
  const auto mappings =
      deferred_region_mappings(state.shards, state.deferred, split_source, slice, buffer);
  ASSERT_TRUE(mappings.has_value()) << debug_text(mappings.error());
  const std::vector<ViewMapping> expected = {
      {ShardView{shard_of(split_source, 0), TensorRegion{{0, 0, 1, 1}, {1, 1, 2, 2}, {2, 0, 8, 8}}},
       ShardView{buffer, TensorRegion{{0, 0, 1, 1}, {1, 0, 8, 8}}}},
      {ShardView{shard_of(split_source, 1), TensorRegion{{0, 0, 1, 1}, {1, 2, 3, 3}, {2, 0, 8, 8}}},
       ShardView{buffer, TensorRegion{{0, 1, 2, 2}, {1, 0, 8, 8}}}},
  };
  EXPECT_EQ(*mappings, expected);

  // Two slices of one row and four columns have 8 elements, as many as the 2 x 4 buffer. The
  // region is still refused: a matching count is not enough, because the leading axis can be
  // dropped only when it has a single element.
  const TensorRegion two_slices{{0, 0, 2, 2}, {1, 0, 1, 1}, {2, 0, 4, 4}};
  EXPECT_EQ(
      deferred_region_mappings(state.shards, state.deferred, split, two_slices,
                               destination(0, {2, 4}, {0, 0})),
      MappingsResult(std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}))));
}

TEST_F(DeferredReads, ARegionWithoutElementsNeedsNoPiece) {
  // The empty range gives success with an empty list, not the error that a range without a shard
  // gives. Callers can pass an empty region without checking for it first.
  const auto mappings = deferred_region_mappings(state.shards, state.deferred, x, row_range(1, 1),
                                                 destination(0, {2, 8}, {0, 0}));
  ASSERT_TRUE(mappings.has_value());
  EXPECT_TRUE(mappings->empty());
}

TEST_F(DeferredReads, PlainValuesLinksAndRowMajorViewsAreNotExchangedPhysically) {
  state.deferred.values.emplace(y, DeferredValue::Conversion{x});
  const LowShardId buffer = destination(0, {2, 8}, {0, 0});
  // A plain link leads to no view.
  EXPECT_FALSE(deferred_supports_physical_exchange(state.shards, state.deferred, y, buffer));
  // x is not deferred at all, so there is no view here either.
  EXPECT_FALSE(deferred_supports_physical_exchange(state.shards, state.deferred, x, buffer));
  // Row-major shards have no micro-panel order.
  state.deferred.values.emplace(
      split,
      DeferredValue::View{kSplitInTwo, {shard_of(split_source, 0), shard_of(split_source, 1)}});
  // Being a view is necessary but not sufficient: the source shards must also be stored in
  // micro-panels.
  EXPECT_FALSE(deferred_supports_physical_exchange(state.shards, state.deferred, split, buffer));
}

TEST_F(DeferredReads, SameTilePiecesAreCopiedAndRemoteOnesGoToTheTransfers) {
  state.deferred.values.emplace(y, DeferredValue::Conversion{x});
  // y's shard on tile 0 holds all four rows: rows 0-2 are on tile 0, rows 2-4 on tile 1.
  const LowShardId buffer = destination(0, {4, 8}, {0, 0});
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  // Each row is 8 x 2 = 16 bytes, four whole words, so the remote rows can be sent straight from
  // the shard of x and nothing has to be packed.
  ASSERT_TRUE(materialize_deferred_region(state.shards, state.work, state.deferred, y,
                                          row_range(0, 4), buffer, ExchangeOrder::Semantic{},
                                          transfers, copies, {tiles, packed, copies})
                  .has_value());
  // The sender is the shard of x on tile 1, not that of y, which has no data. The regions match on
  // both sides because the buffer starts at row 0.
  const TransferMap expected = {
      {ShardView{shard_of(x, 1), row_range(2, 4)}, {ShardView{buffer, row_range(2, 4)}}}};
  EXPECT_EQ(transfers, expected);
  // Only the presence and the endpoints of the copies are checked, so the rows may be moved in one
  // copy or in several.
  ASSERT_FALSE(copies.empty());
  for (const PendingLocalCopy& copy : copies) {
    EXPECT_EQ(copy.tile, 0);
    EXPECT_EQ(copy.copy.source, shard_of(x, 0));
    EXPECT_EQ(copy.copy.destination, buffer);
  }
}

// Tile 1's three columns of `columns` lie 6 bytes apart in its shard and in a row-major buffer
// of all six on tile 0, so no run of them is whole words: a gather in logical order packs them
// on tile 1, sends the packed words, lands them in a buffer on tile 0 and copies them in place
// after the phase. Tile 0's own columns are copied.
TEST_F(DeferredReads, ALogicalGatherPacksPiecesThatAreNotWholeWords) {
  const TensorRegion all{{0, 0, 4, 4}, {1, 0, 6, 6}};
  const TensorRegion right_half{{0, 0, 4, 4}, {1, 3, 6, 6}};
  const LowShardId buffer = destination(0, {4, 6}, {0, 0});
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  // Kept apart from copies so that the test can tell the pieces put in place after the phase from
  // those that were on tile 0 from the start.
  std::vector<PendingLocalCopy> landed;
  PackedPieces packed;
  ASSERT_TRUE(materialize_deferred_region(state.shards, state.work, state.deferred, columns, all,
                                          buffer, ExchangeOrder::Semantic{}, transfers, copies,
                                          {tiles, packed, landed})
                  .has_value());

  const LowShardId right = shard_of(columns, 1);
  ASSERT_EQ(packed.size(), 1u);
  // The key is the piece in the coordinates of its source: columns 3-6 of tile 1's shard. Another
  // read of the same piece would find its packed buffer under this key.
  EXPECT_EQ(packed.begin()->first, (ShardView{right, right_half}));
  const LowShardId sent = packed.begin()->second;
  EXPECT_EQ(state.shards.shard(sent).tile, 1);
  // Four rows of three elements are 12 elements or 24 bytes, which is six whole words, although a
  // single row of 6 bytes is not.
  EXPECT_EQ(state.shards.shard(sent).tensor_type.shape, TensorShape({12}));
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers.begin()->first, state.shards.full_view(sent));
  ASSERT_EQ(transfers.begin()->second.size(), 1u);
  const ShardView received = transfers.begin()->second.front();
  EXPECT_EQ(state.shards.shard(received.shard).tile, 0);
  EXPECT_TRUE(state.shards.shard(received.shard).definition.is<ShardDefinition::ExchangeStaging>());

  // Packed on tile 1 before any phase, 24 bytes from the shard; put in place on tile 0 after
  // it, 24 bytes into the buffer; tile 0's columns copied, 24 bytes.
  const auto bytes_of = [&](const std::vector<PendingLocalCopy>& list, uint16_t tile,
                            LowShardId source, LowShardId target) {
    uint64_t bytes = 0;
    for (const PendingLocalCopy& copy : list) {
      EXPECT_EQ(copy.tile, tile);
      EXPECT_EQ(copy.copy.source, source);
      EXPECT_EQ(copy.copy.destination, target);
      bytes += copy.copy.bytes;
    }
    return bytes;
  };
  uint64_t packed_bytes = 0;
  for (const TileWork& work : tiles[1].work) {
    const auto copy = work.local_copy();
    ASSERT_TRUE(copy.has_value());
    const LocalCopy& packing = state.work.local_copies[copy->index()];
    EXPECT_EQ(packing.source, right);
    EXPECT_EQ(packing.destination, sent);
    packed_bytes += packing.bytes;
  }
  EXPECT_EQ(packed_bytes, 24u);
  EXPECT_EQ(bytes_of(landed, 0, received.shard, buffer), 24u);
  EXPECT_EQ(bytes_of(copies, 0, shard_of(columns, 0), buffer), 24u);
}

TEST_F(DeferredReads, ADispatchOfAnOrdinaryValueReadsItsShardInPlace) {
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  // Taken before the call, so that a staging shard created for the dispatch would show up as a
  // longer list.
  const std::size_t shards = state.shards.list.size();
  const ExtentRange rows{0, 2, 3};
  const auto view =
      dispatch_input_view(state.shards, state.work, state.deferred, x, 1, std::span(&rows, 1),
                          WorkProvenance{}, tiles, transfers, copies, packed);
  ASSERT_TRUE(view.has_value());
  // Tile 1 already holds row 2 in a shard with data, so the view is just a narrower region of that
  // shard, in the tensor's own row numbers.
  EXPECT_EQ(*view, (ShardView{shard_of(x, 1), row_range(2, 3)}));
  EXPECT_EQ(state.shards.list.size(), shards);
  EXPECT_TRUE(transfers.empty());
  EXPECT_TRUE(copies.empty());
  EXPECT_TRUE(tiles[1].work.empty());
}

TEST_F(DeferredReads, ADispatchOfADeferredValueGathersIntoAFreshStagingShard) {
  state.deferred.values.emplace(y, DeferredValue::Conversion{x});
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  // One row on each side of the tile boundary, so the gather needs both a local copy and a
  // transfer.
  const ExtentRange rows{0, 1, 3};
  const auto view =
      dispatch_input_view(state.shards, state.work, state.deferred, y, 0, std::span(&rows, 1),
                          WorkProvenance{}, tiles, transfers, copies, packed);
  ASSERT_TRUE(view.has_value());
  const LowShard& staging = state.shards.shard(view->shard);
  EXPECT_EQ(staging.tile, 0);
  EXPECT_TRUE(staging.definition.is<ShardDefinition::ExchangeStaging>());
  // The staging shard keeps the tensor's row numbers, starting at 1 and not at 0. Source and
  // destination regions are therefore equal in the transfer below.
  EXPECT_EQ(staging.extents, row_range(1, 3));
  // The type still describes the whole [4, 8] tensor; only the extents say that two rows are held.
  EXPECT_EQ(staging.tensor_type, state.shards.shard(shard_of(y, 0)).tensor_type);
  EXPECT_EQ(*view, state.shards.full_view(view->shard));
  // Row 1 is copied on tile 0, row 2 comes from tile 1.
  const TransferMap expected = {
      {ShardView{shard_of(x, 1), row_range(2, 3)}, {ShardView{view->shard, row_range(2, 3)}}}};
  EXPECT_EQ(transfers, expected);
  EXPECT_FALSE(copies.empty());
  // Nothing pads the staging shard, so nothing zeroes it.
  EXPECT_TRUE(tiles[0].work.empty());
}

TEST_F(DeferredReads, APaddedDispatchIsZeroedBeforeThePhaseThatFillsIt) {
  state.deferred.values.emplace(y, DeferredValue::Conversion{x});
  // Give y's tile-0 shard two rows of padding, which the kernel reads with the rows.
  state.shards.list[shard_of(y, 0).index()].extents[0].physical_end = 6;
  TransferMap transfers;
  std::vector<PendingLocalCopy> copies;
  PackedPieces packed;
  // Asks for rows 2-6, of which only 2 and 3 exist. The resulting extent has start 2, logical end
  // 4 and physical end 6: two real rows followed by two of padding.
  const ExtentRange rows{0, 2, 6};
  const WorkProvenance provenance{OperationId{7}, y, WorkReason::OperatorInputs{}};
  const auto view =
      dispatch_input_view(state.shards, state.work, state.deferred, y, 0, std::span(&rows, 1),
                          provenance, tiles, transfers, copies, packed);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->extents, (TensorRegion{{0, 2, 4, 6}, {1, 0, 8, 8}}));
  // Appended after the dispatch has queued its fill. Both real rows come from tile 1, so this
  // phase is what brings them into the staging shard.
  ASSERT_TRUE(state.work.append_phase(transfers, provenance, semantic_exchange, tiles).has_value());

  // The order matters: zeroing after the exchange would wipe out the rows just received, and
  // without zeroing the kernel would read undefined padding.
  ASSERT_EQ(tiles[0].work.size(), 2u);
  const auto fill = tiles[0].work[0].kernel_run();
  ASSERT_TRUE(fill.has_value());
  const KernelRun& run = state.work.kernel_runs[fill->index()];
  EXPECT_TRUE(run.metadata->kernel.is<kernel::TileKernelSpec::FillZero>());
  // The fill covers the entire staging shard, not only its padding. The exchange then overwrites
  // the two real rows and leaves the other two at zero.
  EXPECT_EQ(run.output, state.shards.full_view(view->shard));
  // The fill is charged to the operator that asked for the rows, so the provenance given to the
  // dispatch must arrive unchanged.
  EXPECT_EQ(run.metadata->provenance, provenance);
  EXPECT_EQ(tiles[0].work[1].kind(), TileWork::Kind::Exchange);
}

}  // namespace
}  // namespace vyx::codegen::low
