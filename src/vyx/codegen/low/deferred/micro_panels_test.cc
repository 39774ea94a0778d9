/*
 * Checks how F16 matrix mappings are cut into pieces that stay inside one 16-element panel on both
 * sides. The splitter tests build two shards by hand and compare the extents of the returned
 * pieces. The mapping-list tests push their shards into a lowering first, because there the shards
 * are looked up by the ids in the views and the spans of the pieces are listed. Extents read as
 * axis, start, logical end, physical end: {0, 16, 21, 32} is rows 16 to 21 with padding stored up
 * to 32.
 */
#include "vyx/codegen/low/deferred/micro_panels.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"

namespace vyx::codegen::low {
namespace {

// The splitter reads only extents and tensor dimensions, so these orders make a difference only
// where a piece's spans are listed in storage order.
const StorageOrder kPanelTransposedLeft = StorageOrder::Native(NativeKernelOrder::TransposedLeft);
const StorageOrder kPanelBlockMajor = StorageOrder::Blocked(BlockedOrder::matrix(64, 16));

// An F16 shard of a tensor of shape `dims`, stored in `order` on one tile.
LowShard panel_shard(uint32_t id, std::vector<uint32_t> dims, TensorRegion extents,
                     StorageOrder order = kPanelTransposedLeft) {
  // `dims` and `extents` are independent here: a test that gives more tensor rows than the shard's
  // logical end gets a shard that stops short of the last row, for which no padding is carried.
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.order = std::move(order);
  LowShard shard;
  shard.id = LowShardId{id};
  shard.tile = static_cast<uint16_t>(id % 2);
  shard.tensor_type = TensorType(std::move(dims), Precision::F16, std::move(layout));
  shard.extents = std::move(extents);
  shard.definition = ShardDefinition::ExchangeStaging{};
  return shard;
}

// The shard's logical range, without its padding.
ShardView logical_view_of(const LowShard& shard) {
  // The physical end drops to the logical end, so any padding rows in the resulting pieces must
  // have been added by the splitter.
  return ShardView{shard.id, shard.extents.logical()};
}

// The ids are fixed, so a test using this must make shard 0 the source and shard 1 the
// destination.
ViewMapping panel_piece(TensorRegion source, TensorRegion destination) {
  return ViewMapping{ShardView{LowShardId{0}, std::move(source)},
                     ShardView{LowShardId{1}, std::move(destination)}};
}

// The source view starts 8 rows into a panel and the destination view at a panel start, so their
// boundaries alternate every 8 rows: first the source's at row 16, then the destination's at row
// 16, and so on. The 40 rows give 5 row ranges, and with 2 column ranges 10 pieces. The source
// view ends at row 48 of 64, not at the tensor's last row, so the destination's stored padding
// stays out.
TEST(SplitMappingAtPanelBoundaries, CutsAtTheEarlierBoundaryOfEitherSideRowsOutermost) {
  const LowShard source = panel_shard(0, {64, 32}, {{0, 0, 64, 64}, {1, 0, 32, 32}});
  const LowShard destination =
      panel_shard(1, {40, 32}, {{0, 0, 40, 64}, {1, 0, 32, 32}}, kPanelBlockMajor);
  const auto pieces = split_mapping_at_panel_boundaries(
      source, ShardView{source.id, {{0, 8, 48, 48}, {1, 0, 32, 32}}}, destination,
      logical_view_of(destination));

  ASSERT_TRUE(pieces.has_value());
  std::vector<ViewMapping> expected;
  for (uint32_t row = 0; row < 40; row += 8) {
    for (uint32_t column = 0; column < 32; column += 16) {
      expected.push_back(
          panel_piece({{0, 8 + row, 16 + row, 16 + row}, {1, column, column + 16, column + 16}},
                      {{0, row, row + 8, row + 8}, {1, column, column + 16, column + 16}}));
    }
  }
  EXPECT_EQ(*pieces, expected);
}

// One side of a 16-column mapping for the padding cases: the tensor's rows and the row
// extents of the shard and of the view.
struct PanelRows {
  // Compared with the view's logical end to decide whether padding is carried at all: 40 rows
  // against a view ending at 21 turn it off.
  uint32_t tensor_rows;
  ShardExtent shard;
  ShardExtent view;
};

// The carried padding is the least of four numbers: the rows left in the partial panel and the
// padding stored, on each side. In the case where the nearer panel end bounds both, the source
// ends at 17 with 15 rows left in its panel and the destination at 25 with 7 left, so both views
// grow by 7, to 24 and 32. The destination starts mid-panel at row 8, which puts the cuts at
// offsets 8 and 16. A view that ends on a panel boundary has 0 rows left, so neither side is
// extended.
TEST(SplitMappingAtPanelBoundaries, CarriesThePaddingOfAPartialLastPanelBothShardsStore) {
  struct Case {
    std::string name;
    PanelRows source;
    PanelRows destination;
    // The physical ends of the two views' row pieces, in order; every piece ends logically at
    // the smaller of that and its view's logical end.
    std::vector<uint32_t> source_row_ends;
    std::vector<uint32_t> destination_row_ends;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"both store 11 rows", {21, {0, 0, 21, 32}, {0, 0, 21, 21}},
       {21, {0, 0, 21, 64}, {0, 0, 21, 21}}, {16, 32}, {16, 32}},
      {"one stores 3 rows", {21, {0, 0, 21, 24}, {0, 0, 21, 21}},
       {21, {0, 0, 21, 64}, {0, 0, 21, 21}}, {16, 24}, {16, 24}},
      {"panels counted from each shard's start", {37, {0, 16, 37, 48}, {0, 16, 37, 37}},
       {21, {0, 0, 21, 64}, {0, 0, 21, 21}}, {32, 48}, {16, 32}},
      {"the nearer panel end bounds both", {17, {0, 0, 17, 32}, {0, 0, 17, 17}},
       {25, {0, 0, 25, 64}, {0, 8, 25, 25}}, {8, 16, 24}, {16, 24, 32}},
      {"destination ends on a panel boundary", {21, {0, 0, 21, 32}, {0, 0, 21, 21}},
       {32, {0, 0, 32, 64}, {0, 11, 32, 32}}, {5, 16, 21}, {16, 27, 32}},
      {"source not at its tensor's last row", {40, {0, 0, 21, 32}, {0, 0, 21, 21}},
       {21, {0, 0, 21, 64}, {0, 0, 21, 21}}, {16, 21}, {16, 21}},
      {"no padding stored", {21, {0, 0, 21, 21}, {0, 0, 21, 21}},
       {21, {0, 0, 21, 64}, {0, 0, 21, 21}}, {16, 21}, {16, 21}},
  };
  // clang-format on
  const ShardExtent columns{1, 0, 16, 16};
  for (const Case& c : cases) {
    // Both sides have the same 16 columns, a single panel, so there is exactly one piece per row
    // range and the piece list can be read as the list of row ranges.
    const LowShard source = panel_shard(0, {c.source.tensor_rows, 16}, {c.source.shard, columns});
    const LowShard destination = panel_shard(1, {c.destination.tensor_rows, 16},
                                             {c.destination.shard, columns}, kPanelBlockMajor);
    const auto pieces = split_mapping_at_panel_boundaries(
        source, ShardView{source.id, {c.source.view, columns}}, destination,
        ShardView{destination.id, {c.destination.view, columns}});
    // Stops the whole test at the first case that fails to split, since the loop below
    // dereferences the result.
    ASSERT_TRUE(pieces.has_value()) << c.name;
    std::vector<uint32_t> source_ends;
    std::vector<uint32_t> destination_ends;
    for (const ViewMapping& piece : *pieces) {
      // The tuples hold pointers so that one loop body can check both sides and still append to
      // the two vectors declared outside it.
      for (const auto& [view, side, ends] :
           {std::tuple(&piece.source, &c.source, &source_ends),
            std::tuple(&piece.destination, &c.destination, &destination_ends)}) {
        const ShardExtent& rows = view->extents[0];
        ends->push_back(rows.physical_end);
        // A piece that straddles the view's logical end keeps only the rows before it: for a view
        // ending at 21, the piece from 16 to 32 ends logically at 21. The lower bound, the piece's
        // start, would apply to a piece wholly in padding.
        EXPECT_EQ(rows.logical_end,
                  std::clamp(side->view.logical_end, rows.start, rows.physical_end))
            << c.name;
      }
    }
    EXPECT_EQ(source_ends, c.source_row_ends) << c.name;
    EXPECT_EQ(destination_ends, c.destination_row_ends) << c.name;
  }
}

// Only rows are ever extended by the splitter, so padding columns appear in pieces just when the
// views bring them along, as here. The second column piece starts at 16, where the logical range
// has already ended, so its logical end is raised to its own start and the range is empty rather
// than reversed. The views stop at row 16 of 64, which keeps row padding out of the test.
TEST(SplitMappingAtPanelBoundaries, GivesAPieceInThePaddingNoLogicalElement) {
  // Both views take 16 padding columns in: the second column piece is all padding.
  const LowShard source = panel_shard(0, {64, 16}, {{0, 0, 16, 16}, {1, 0, 16, 32}});
  const LowShard destination =
      panel_shard(1, {64, 16}, {{0, 0, 16, 64}, {1, 0, 16, 32}}, kPanelBlockMajor);
  const auto pieces = split_mapping_at_panel_boundaries(
      source, ShardView{source.id, {{0, 0, 16, 16}, {1, 0, 16, 32}}}, destination,
      ShardView{destination.id, {{0, 0, 16, 16}, {1, 0, 16, 32}}});
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces,
            (std::vector<ViewMapping>{
                panel_piece({{0, 0, 16, 16}, {1, 0, 16, 16}}, {{0, 0, 16, 16}, {1, 0, 16, 16}}),
                panel_piece({{0, 0, 16, 16}, {1, 16, 16, 32}}, {{0, 0, 16, 16}, {1, 16, 16, 32}}),
            }));
}

TEST(SplitMappingAtPanelBoundaries, KeepsViewsThatAlreadyTakeTheirPaddingInsideTheirShards) {
  // The source view already holds the 11 padding rows of its shard; the destination, whose
  // partial panel ends 3 rows on, does not. Adding the carried rows to the source's physical
  // end would reach 3 rows past its shard.
  const LowShard source = panel_shard(0, {5, 16}, {{0, 0, 5, 16}, {1, 0, 16, 16}});
  const LowShard destination =
      panel_shard(1, {13, 16}, {{0, 0, 13, 64}, {1, 0, 16, 16}}, kPanelBlockMajor);
  const ShardView source_view{source.id, {{0, 0, 5, 16}, {1, 0, 16, 16}}};
  // The destination gains 3 rows, from 13 to 16, and is then 8 rows wide physically. The source
  // keeps its end at 16, since 5 + 3 lies below it.
  const ShardView destination_view{destination.id, {{0, 8, 13, 13}, {1, 0, 16, 16}}};
  const auto pieces =
      split_mapping_at_panel_boundaries(source, source_view, destination, destination_view);
  ASSERT_FALSE(pieces.has_value());  // 16 stored rows against 8: the widths differ
  EXPECT_TRUE(pieces.error().is<LowLoweringError::InvalidOperatorPlan>());

  // With its physical end already at 24 this view is 16 rows wide like the source, and carrying 3
  // rows changes neither end. The cut falls at the destination's boundary, row 16, which is row 8
  // of the source; both logical ranges end in the first piece.
  const ShardView padded_destination{destination.id, {{0, 8, 13, 24}, {1, 0, 16, 16}}};
  const auto padded =
      split_mapping_at_panel_boundaries(source, source_view, destination, padded_destination);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded,
            (std::vector<ViewMapping>{
                panel_piece({{0, 0, 5, 8}, {1, 0, 16, 16}}, {{0, 8, 13, 16}, {1, 0, 16, 16}}),
                panel_piece({{0, 8, 8, 16}, {1, 0, 16, 16}}, {{0, 16, 16, 24}, {1, 0, 16, 16}}),
            }));
}

// The first four cases fail the shape check on the source view before widths are looked at; a
// reversed leading axis fails there because its length would underflow. The last two pass that
// check and fail when the ranges are aligned, one on logical row width, 16 against 15, the other
// on physical column width, 16 against 20.
TEST(SplitMappingAtPanelBoundaries, RejectsViewsItCannotCutIntoMatrixPieces) {
  const LowShard matrix = panel_shard(0, {32, 32}, {{0, 0, 32, 32}, {1, 0, 32, 32}});
  const LowShard stack =
      panel_shard(1, {4, 32, 32}, {{0, 0, 4, 4}, {1, 0, 32, 32}, {2, 0, 32, 32}});
  const LowShard vector = panel_shard(2, {32}, {{0, 0, 32, 32}});
  struct Case {
    std::string name;
    // Points at one of the shards above; the destination is `matrix` in every case, with a view
    // that is acceptable in shape, so the refusal comes from the source or from the pairing.
    const LowShard* source_shard;
    TensorRegion source;
    TensorRegion destination;
  };
  const std::vector<Case> cases = {
      {"rank 1", &vector, {{0, 0, 16, 16}}, {{0, 0, 16, 16}, {1, 0, 1, 1}}},
      {"two leading elements",
       &stack,
       {{0, 1, 3, 3}, {1, 0, 16, 16}, {2, 0, 16, 16}},
       {{0, 0, 16, 16}, {1, 0, 16, 16}}},
      {"reversed leading axis",
       &stack,
       {{0, 3, 2, 2}, {1, 0, 16, 16}, {2, 0, 16, 16}},
       {{0, 0, 16, 16}, {1, 0, 16, 16}}},
      {"fewer extents than the shard",
       &stack,
       {{1, 0, 16, 16}, {2, 0, 16, 16}},
       {{0, 0, 16, 16}, {1, 0, 16, 16}}},
      {"logical rows differ",
       &matrix,
       {{0, 0, 16, 16}, {1, 0, 16, 16}},
       {{0, 0, 15, 16}, {1, 0, 16, 16}}},
      {"stored columns differ",
       &matrix,
       {{0, 0, 16, 16}, {1, 0, 16, 16}},
       {{0, 0, 16, 16}, {1, 0, 16, 20}}},
  };
  for (const Case& c : cases) {
    const auto pieces =
        split_mapping_at_panel_boundaries(*c.source_shard, ShardView{c.source_shard->id, c.source},
                                          matrix, ShardView{matrix.id, c.destination});
    ASSERT_FALSE(pieces.has_value()) << c.name;
    EXPECT_TRUE(pieces.error().is<LowLoweringError::InvalidOperatorPlan>()) << c.name;
  }

  // Both views are 16 rows wide and their shapes are fine, so only the start can be refused: row 8
  // lies before the shard's first row, 16, and has no position within its panels.
  const LowShard late = panel_shard(3, {64, 32}, {{0, 16, 32, 32}, {1, 0, 32, 32}});
  const auto early = split_mapping_at_panel_boundaries(
      late, ShardView{late.id, {{0, 8, 24, 24}, {1, 0, 16, 16}}}, matrix,
      ShardView{matrix.id, {{0, 0, 16, 16}, {1, 0, 16, 16}}});
  ASSERT_FALSE(early.has_value()) << "a view that starts before its shard";
  EXPECT_TRUE(early.error().is<LowLoweringError::InvalidOperatorPlan>());

  // Rows 0 to 16 and columns 0 to 16 each fit one panel, hence a single piece; index 2 on the
  // leading axis shows that the range need not start at 0, only hold one element.
  const auto single = split_mapping_at_panel_boundaries(
      stack, ShardView{stack.id, {{0, 2, 3, 3}, {1, 0, 16, 16}, {2, 0, 16, 16}}}, matrix,
      ShardView{matrix.id, {{0, 0, 16, 16}, {1, 0, 16, 16}}});
  ASSERT_TRUE(single.has_value()) << "one leading element";
  EXPECT_EQ(single->size(), 1u);
}

// A lowering whose shards are the given ones, pushed in order.
test_support::Lowering panel_lowering(std::vector<LowShard> shards) {
  // Views find these shards by id, so callers list them in the order of the ids they were given.
  test_support::Lowering lowering(2);
  for (LowShard& shard : shards)
    (void)*lowering.state.shards.push_shard(std::move(shard));
  return lowering;
}

TEST(F16MicroPanelMappings, ListsThePiecesOfEveryMappingInOrder) {
  const test_support::Lowering lowering = panel_lowering({
      panel_shard(0, {21, 16}, {{0, 0, 21, 32}, {1, 0, 16, 16}}),
      panel_shard(1, {21, 16}, {{0, 0, 21, 64}, {1, 0, 16, 16}}, kPanelBlockMajor),
  });
  // Ends at a panel boundary on the destination side and crosses none on either, so it must come
  // back unchanged.
  const ViewMapping first =
      panel_piece({{0, 0, 8, 8}, {1, 0, 16, 16}}, {{0, 8, 16, 16}, {1, 0, 16, 16}});
  // Ends at row 21, the last of both tensors, so 11 padding rows are carried up to row 32 and the
  // cut at row 16 gives two pieces.
  const ViewMapping last =
      panel_piece({{0, 0, 21, 21}, {1, 0, 16, 16}}, {{0, 0, 21, 21}, {1, 0, 16, 16}});
  const auto pieces =
      f16_micro_panel_mappings(lowering.state.shards, lowering.state.work, {first, last});
  ASSERT_TRUE(pieces.has_value());
  ASSERT_TRUE(pieces->has_value());
  EXPECT_EQ(**pieces,
            (std::vector<ViewMapping>{
                first,
                panel_piece({{0, 0, 16, 16}, {1, 0, 16, 16}}, {{0, 0, 16, 16}, {1, 0, 16, 16}}),
                panel_piece({{0, 16, 21, 32}, {1, 0, 16, 16}}, {{0, 16, 21, 32}, {1, 0, 16, 16}}),
            }));
}

TEST(F16MicroPanelMappings, KeepsCarriedViewsInsideTheirShards) {
  // Counting the padding again on top of the source view's own would reach past its shard,
  // which the span listing refuses.
  const test_support::Lowering lowering = panel_lowering({
      panel_shard(0, {5, 16}, {{0, 0, 5, 16}, {1, 0, 16, 16}}),
      panel_shard(1, {13, 16}, {{0, 0, 13, 64}, {1, 0, 16, 16}}, kPanelBlockMajor),
  });
  const auto pieces = f16_micro_panel_mappings(
      lowering.state.shards, lowering.state.work,
      {panel_piece({{0, 0, 5, 16}, {1, 0, 16, 16}}, {{0, 8, 13, 24}, {1, 0, 16, 16}})});
  ASSERT_TRUE(pieces.has_value());
  ASSERT_TRUE(pieces->has_value());
  // The two pieces meet at destination row 16, 8 rows into the source.
  EXPECT_EQ((*pieces)->size(), 2u);
}

// Linear order is used so that a piece can be short of whole words: three F16 elements take only 6
// bytes. A refusal is a successful result holding an empty optional, distinct from an error, and
// it also discards pieces already accepted from earlier mappings.
TEST(F16MicroPanelMappings, RefusesAllPiecesWhenOneIsNotWholeWords) {
  const test_support::Lowering lowering = panel_lowering({
      panel_shard(0, {16, 16}, {{0, 0, 16, 16}, {1, 0, 16, 16}}, StorageOrder::Linear),
      panel_shard(1, {16, 16}, {{0, 0, 16, 16}, {1, 0, 16, 16}}, StorageOrder::Linear),
  });
  const ViewMapping whole_row =
      panel_piece({{0, 0, 1, 1}, {1, 0, 16, 16}}, {{0, 1, 2, 2}, {1, 0, 16, 16}});
  const ViewMapping three_elements =
      panel_piece({{0, 2, 3, 3}, {1, 0, 3, 3}}, {{0, 2, 3, 3}, {1, 4, 7, 7}});
  // Run alone first, to show that the refusal below is due to the other mapping.
  const auto whole =
      f16_micro_panel_mappings(lowering.state.shards, lowering.state.work, {whole_row});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::optional(std::vector<ViewMapping>{whole_row}));

  const auto refused = f16_micro_panel_mappings(lowering.state.shards, lowering.state.work,
                                                {whole_row, three_elements});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
}

TEST(F16MicroPanelMappings, PassesOnErrors) {
  const test_support::Lowering lowering = panel_lowering({
      panel_shard(0, {16, 16}, {{0, 0, 16, 16}, {1, 0, 16, 16}}),
      panel_shard(1, {16, 16}, {{0, 0, 16, 16}, {1, 0, 16, 16}}, kPanelBlockMajor),
  });
  // The rows match and the columns do not, 16 against 8, so the error arises in the splitter
  // before any spans are listed.
  const auto uneven = f16_micro_panel_mappings(
      lowering.state.shards, lowering.state.work,
      {panel_piece({{0, 0, 16, 16}, {1, 0, 16, 16}}, {{0, 0, 16, 16}, {1, 0, 8, 8}})});
  ASSERT_FALSE(uneven.has_value());
  EXPECT_TRUE(uneven.error().is<LowLoweringError::InvalidOperatorPlan>());

  // Axis numbers that are not the shard's: the pieces cut, but their spans cannot be listed.
  const auto foreign = f16_micro_panel_mappings(
      lowering.state.shards, lowering.state.work,
      {panel_piece({{2, 0, 16, 16}, {3, 0, 16, 16}}, {{0, 0, 16, 16}, {1, 0, 16, 16}})});
  // The splitter picks rows and columns by position in the extents and never reads the axis
  // number, so this error comes from listing the source spans.
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().is<LowLoweringError::Storage>());
}

}  // namespace
}  // namespace vyx::codegen::low
