/*
 * Pins down where a tile's exchange rows and patch tables land, and which words each phase ends up
 * running. Phases are built by hand, laid out for one tile, and compared with addresses worked out
 * from the row sizes. Where phases share a row, the tests apply the setup patch with
 * executed_words and compare the result with the phase's original words, so a wrong offset or
 * value shows up as a wrong program. The table size tests come last and exercise the same layout
 * across many tiles, including the choice of the largest size and of the error to return.
 */
#include "vyx/codegen/tile/exchange_rows.h"

#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/tile/tile_test_support.h"
#include "vyx/target/exchange/transfer.h"

namespace vyx::codegen::tile {
namespace {

using low::ExchangePhaseId;
using test_support::executed_words;
using test_support::failure_of;
using test_support::hand_phase;
using test_support::kReturnWord;
using test_support::send_row;
using test_support::send_word;

// A multiple of 8, so the first row lands exactly here and expected addresses can be written as
// kRowsBase plus a byte count. The data check test also depends on the memory element this address
// falls in, so moving it means recomputing the addresses there.
constexpr uint32_t kRowsBase = 0x4D000;

ExchangePhaseId rows_phase_id(uint32_t index) {
  return ExchangePhaseId::from_index(index);
}

// The layout of a compute tile 0 of a one-tile program, from kRowsBase, without the data check.
ExchangeRowLayout one_tile_layout(const std::vector<exchange::PhysicalExchangePhase>& phases) {
  // The arguments are tile 0, one scheduled tile, the base and no data check, so the tile reads
  // its entry from each per-tile list of the phases.
  auto layout = layout_exchange_rows(phases, 0, 1, kRowsBase, false);
  // ASSERT macros need a function returning void, so a failure is recorded here without stopping.
  // The empty layout returned next then makes a later rows.at throw instead of reading a missing
  // value.
  EXPECT_TRUE(layout.has_value()) << debug_text(layout.error());
  return layout.value_or(ExchangeRowLayout{});
}

TEST(AlignUp, RoundsToThePowerOfTwoOrOverflows) {
  struct Case {
    uint32_t value;
    uint32_t alignment;
    std::optional<uint32_t> expected;  // none: Overflow
  };
  // The cases sit on both sides of the 32-bit limit. For alignment 8, 0xFFFFFFF8 is already a
  // multiple and stays, while 0xFFFFFFF9 would round to 2^32. For alignment 0x80000000, 1 rounds
  // to 0x80000000, but 0x80000001 has its next multiple at 2^32 too.
  const Case cases[] = {
      {0x4D001, 8, 0x4D008},
      {0x4D008, 8, 0x4D008},
      {0, 8, 0},
      {0xFFFFFFF8u, 8, 0xFFFFFFF8u},
      {1, 0x80000000u, 0x80000000u},
      {0xFFFFFFF9u, 8, std::nullopt},
      {0x80000001u, 0x80000000u, std::nullopt},
      // An alignment of 0 has no multiples: an error, not a division by zero.
      {8, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto aligned = align_up(c.value, c.alignment);
    if (c.expected)
      EXPECT_EQ(aligned, (Result<uint32_t, TileLoweringError>(*c.expected)))
          << c.value << " to " << c.alignment;
    else
      EXPECT_EQ(failure_of(aligned), TileLoweringError(TileLoweringError::Overflow{}))
          << c.value << " to " << c.alignment;
  }
}

TEST(ExchangeRowLayout, WithoutPhasesTheRegionIsEmptyAtTheRoundedBase) {
  // The base is off the boundary on purpose: 0x4D003 rounds up to 0x4D008. The end is the rounded
  // cursor even when nothing is placed, so it can lie past the base that was passed in.
  const auto layout = layout_exchange_rows({}, 0, 1, 0x4D003, true);
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(layout->rows.empty());
  EXPECT_EQ(layout->end, 0x4D008u);
}

TEST(ExchangeRowLayout, AnExtraTileRunsOneInactiveReturnRowInEveryPhase) {
  const std::vector phases = {hand_phase(0, {send_row({0x10})}),
                              hand_phase(1, {send_row({0x20, 0x30})}),
                              hand_phase(2, {std::nullopt})};
  // Tile 1 with one scheduled tile is an extra tile. The phases hold programs for tile 0 alone, so
  // the call succeeds only if the layout leaves the per-tile lists unread for such a tile.
  const auto layout = layout_exchange_rows(phases, 1, 1, 0x4D004, true);
  ASSERT_TRUE(layout.has_value()) << debug_text(layout.error());
  ASSERT_EQ(layout->rows.size(), 3u);
  for (const auto& [phase, placed] : layout->rows) {
    SCOPED_TRACE(phase.index());
    EXPECT_FALSE(placed.active);
    EXPECT_EQ(placed.incoming_base, 0u);
    // The row starts at 0x4D004 rounded up to 8, and the three phases share it although tile 0's
    // own programs differ between them.
    EXPECT_EQ(placed.program, (target::PlacedExchangeRow{0x4D008, {kReturnWord}}));
    EXPECT_FALSE(placed.setup_patch.has_value());
    EXPECT_TRUE(placed.repeat_patches.empty());
  }
  // One 4-byte return word from 0x4D008 is the whole region. The end is not rounded up to 8.
  EXPECT_EQ(layout->end, 0x4D00Cu);
}

TEST(ExchangeRowLayout, IdlePhasesOfAComputeTileShareOneReturnRow) {
  std::vector phases = {hand_phase(0, {std::nullopt}), hand_phase(1, {std::nullopt})};
  // The bases differ so that sharing a row can be told apart from sharing the whole placed phase:
  // the incoming base has to stay with its phase.
  phases[0].incoming_bases = {0x100};
  phases[1].incoming_bases = {0x200};
  const ExchangeRowLayout layout = one_tile_layout(phases);
  ASSERT_EQ(layout.rows.size(), 2u);
  const PlacedExchange& first = layout.rows.at(rows_phase_id(0));
  const PlacedExchange& second = layout.rows.at(rows_phase_id(1));
  EXPECT_EQ(first.program, (target::PlacedExchangeRow{kRowsBase, {kReturnWord}}));
  EXPECT_EQ(second.program, first.program);
  EXPECT_FALSE(first.active || second.active);
  EXPECT_EQ(first.incoming_base, 0x100u);
  EXPECT_EQ(second.incoming_base, 0x200u);
  // The return word holds no address operand, so there is nothing to restore and a shared row
  // needs no patch here.
  EXPECT_FALSE(first.setup_patch || second.setup_patch);
  EXPECT_EQ(layout.end, kRowsBase + 4);
}

// Phases A and B equal up to their two address operands, C with a repeat patch.
TEST(ExchangeRowLayout, SharedRowsCarryTheirOffsetsAndEachPhaseItsValues) {
  // Two sends and the return word make a 12-byte row, which fixes the offsets expected below: the
  // offsets row at +12 takes 8 bytes, the values of A at +20 and of B at +28 take 8 each, and the
  // cursor stops at +36.
  const std::vector<uint32_t> a = send_row({0x100, 0x200});
  const std::vector<uint32_t> b = send_row({0x300, 0x400});
  const std::vector<uint32_t> c = send_row({0x500});
  std::vector phases = {hand_phase(0, {a}), hand_phase(1, {b}), hand_phase(2, {c})};
  // The outer list is indexed by tile and the inner one holds that tile's patches. Three value
  // words are given so that the patch's size shows in the region's end.
  phases[2].repeat_patches = {{exchange::ExchangeRowPatch{0, {c[0], send_word(0x600), 7}}}};
  const ExchangeRowLayout layout = one_tile_layout(phases);

  const PlacedExchange& placed_a = layout.rows.at(rows_phase_id(0));
  const PlacedExchange& placed_b = layout.rows.at(rows_phase_id(1));
  const PlacedExchange& placed_c = layout.rows.at(rows_phase_id(2));
  EXPECT_EQ(placed_a.program,
            (target::PlacedExchangeRow{kRowsBase, target::normalized_exchange_address_words(a)}));
  EXPECT_EQ(placed_b.program, placed_a.program);
  ASSERT_TRUE(placed_a.setup_patch && placed_b.setup_patch);
  const target::ExchangeSetupPatch& patch_a = *placed_a.setup_patch;
  const target::ExchangeSetupPatch& patch_b = *placed_b.setup_patch;
  EXPECT_EQ(patch_a.offsets, (target::PlacedExchangeRow{kRowsBase + 12, {0, 4}}));
  // Both phases point at the same offsets row, stored once. The values are what each phase has to
  // itself.
  EXPECT_EQ(patch_b.offsets, patch_a.offsets);
  EXPECT_EQ(patch_a.values, (target::PlacedExchangeRow{kRowsBase + 20, {a[0], a[1]}}));
  EXPECT_EQ(patch_b.values, (target::PlacedExchangeRow{kRowsBase + 28, {b[0], b[1]}}));
  EXPECT_EQ(executed_words(placed_a), a);
  EXPECT_EQ(executed_words(placed_b), b);

  // The cursor at +36 rounds up to +40 for a new row. The row keeps its operand uncleared because
  // a row with repeat patches is not shared.
  EXPECT_EQ(placed_c.program, (target::PlacedExchangeRow{kRowsBase + 40, c}));
  EXPECT_FALSE(placed_c.setup_patch.has_value());
  ASSERT_EQ(placed_c.repeat_patches.size(), 1u);
  EXPECT_EQ(placed_c.repeat_patches[0],
            (target::ExchangePatch{0, {kRowsBase + 48, {c[0], send_word(0x600), 7}}}));
  // The row of C takes 8 bytes from +40 and its three patch words take 12 from +48, giving 60.
  EXPECT_EQ(layout.end, kRowsBase + 60);
}

// Phases of one key may differ from the normalized row at different positions, or not at all;
// each must still run exactly its own words, whichever phase of the key comes first.
TEST(ExchangeRowLayout, EveryPhaseOfASharedRowRestoresItsOwnWords) {
  const std::vector<uint32_t> both = send_row({0x100, 0x200});
  const std::vector<uint32_t> second_only = send_row({0, 0x400});
  const std::vector<uint32_t> none = send_row({0, 0});
  // Each phase comes first once. If the offsets were taken from the first phase alone, starting
  // with `none` would give an empty offsets row, and `both` would then run with 0 in place of
  // 0x100 and 0x200.
  const std::vector<std::vector<std::vector<uint32_t>>> orders = {
      {both, second_only, none}, {none, both, second_only}, {second_only, none, both}};
  for (const auto& order : orders) {
    std::vector<exchange::PhysicalExchangePhase> phases;
    for (uint32_t i = 0; i < order.size(); ++i)
      phases.push_back(hand_phase(i, {order[i]}));
    const ExchangeRowLayout layout = one_tile_layout(phases);
    std::set<uint32_t> rows;
    for (uint32_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "phase " << i << " of order starting "
                                        << order[0][0]);
      const PlacedExchange& placed = layout.rows.at(rows_phase_id(i));
      rows.insert(placed.program.address);
      // Even `none`, whose operands are already 0, needs a patch: the row in memory may still hold
      // the words another phase stored into it.
      ASSERT_TRUE(placed.setup_patch.has_value());
      EXPECT_EQ(placed.setup_patch->offsets.words.size(),
                placed.setup_patch->values.words.size());
      EXPECT_EQ(executed_words(placed), order[i]);
    }
    // One address across the three phases shows that the row really was shared. Separate rows
    // would also pass the comparison of executed words.
    EXPECT_EQ(rows.size(), 1u);
  }
}

TEST(ExchangeRowLayout, EqualRowsShareWithASetupPatchOnlyWhenTheyHaveAddressOperands) {
  const std::vector<uint32_t> row = send_row({0x100});
  const ExchangeRowLayout with_operands =
      one_tile_layout({hand_phase(0, {row}), hand_phase(1, {row})});
  const PlacedExchange& first = with_operands.rows.at(rows_phase_id(0));
  const PlacedExchange& second = with_operands.rows.at(rows_phase_id(1));
  ASSERT_TRUE(first.setup_patch && second.setup_patch);
  EXPECT_EQ(first.program, second.program);
  // Equal values are not merged: each phase gets its own values row, even when the words in it are
  // the same.
  EXPECT_NE(first.setup_patch->values.address, second.setup_patch->values.address);
  EXPECT_EQ(executed_words(first), row);
  EXPECT_EQ(executed_words(second), row);

  const std::vector<uint32_t> plain = {kReturnWord};
  const ExchangeRowLayout without_operands =
      one_tile_layout({hand_phase(0, {plain}), hand_phase(1, {plain})});
  EXPECT_EQ(without_operands.rows.at(rows_phase_id(0)).program,
            (target::PlacedExchangeRow{kRowsBase, plain}));
  EXPECT_EQ(without_operands.rows.at(rows_phase_id(1)).program,
            without_operands.rows.at(rows_phase_id(0)).program);
  EXPECT_FALSE(without_operands.rows.at(rows_phase_id(1)).setup_patch.has_value());
  EXPECT_EQ(without_operands.end, kRowsBase + 4);
}

TEST(ExchangeRowLayout, ARepeatPatchedPhaseKeepsItsOwnRow) {
  const std::vector<uint32_t> row = send_row({0x100});
  std::vector phases = {hand_phase(0, {row}), hand_phase(1, {row}), hand_phase(2, {row})};
  // Two patches on one phase check that their values are placed one after the other, in list
  // order. The phase sits between two phases with the same words, so sharing has to skip over it.
  phases[1].repeat_patches = {{exchange::ExchangeRowPatch{0, {row[0], send_word(0x180)}},
                               exchange::ExchangeRowPatch{0, {row[0], send_word(0x1C0)}}}};
  const ExchangeRowLayout layout = one_tile_layout(phases);
  const PlacedExchange& patched = layout.rows.at(rows_phase_id(1));
  EXPECT_EQ(patched.program.words, row);
  EXPECT_FALSE(patched.setup_patch.has_value());
  EXPECT_NE(patched.program.address, layout.rows.at(rows_phase_id(0)).program.address);
  EXPECT_EQ(layout.rows.at(rows_phase_id(2)).program, layout.rows.at(rows_phase_id(0)).program);
  ASSERT_EQ(patched.repeat_patches.size(), 2u);
  // The row is two words, so the first values follow 8 bytes after its start, and being two words
  // themselves they put the second values at 16.
  EXPECT_EQ(patched.repeat_patches[0].values.address, patched.program.address + 8);
  EXPECT_EQ(patched.repeat_patches[1].values.address, patched.program.address + 16);
  EXPECT_EQ(patched.repeat_patches[1].values.words, (std::vector{row[0], send_word(0x1C0)}));
  for (const auto& [phase, placed] : layout.rows)
    EXPECT_EQ(placed.program.address % 8, 0u) << phase.index();
}

TEST(ExchangeRowLayout, APhaseWithoutTheComputeTilesEntryIsAMissingRow) {
  struct Case {
    const char* list;
    void (*shorten)(exchange::PhysicalExchangePhase&);
  };
  const Case cases[] = {
      {"programs", [](exchange::PhysicalExchangePhase& p) { p.programs.pop_back(); }},
      {"incoming bases", [](exchange::PhysicalExchangePhase& p) { p.incoming_bases.pop_back(); }},
      {"activities", [](exchange::PhysicalExchangePhase& p) { p.activities.pop_back(); }},
      {"repeat patches", [](exchange::PhysicalExchangePhase& p) { p.repeat_patches.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Both tiles have a program, and tile 1 is the last entry, so each pop_back takes away tile
    // 1's entry and leaves tile 0's in place.
    std::vector phases = {hand_phase(0, {send_row({1}), send_row({2})})};
    c.shorten(phases[0]);
    // The error carries the tile, 1, and not the phase, whose index is 0. The data check is off,
    // yet a missing activities entry is still an error.
    EXPECT_EQ(failure_of(layout_exchange_rows(phases, 1, 2, kRowsBase, false)),
              TileLoweringError(TileLoweringError::MissingExchangeRow{1}));
    EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, kRowsBase, false).has_value());
    // A tile past the program's tiles reads none of the lists.
    EXPECT_TRUE(layout_exchange_rows(phases, 2, 2, kRowsBase, false).has_value());
  }
}

TEST(ExchangeRowLayout, TheDataCheckRefusesAnActiveRowInAnElementOfItsOwnData) {
  // Four words cover 16 bytes, so a receive reaches from its address to 16 bytes past it. The
  // tests below place that range against the edges of the element.
  const auto receive_at = [](uint32_t address) {
    return exchange::ExchangeActivity{.transfer = 3,
                                      .kind = package::ExchangeActivityKind::Receive,
                                      .start_cycle = 0,
                                      .end_cycle = 8,
                                      .address = address,
                                      .words = 4};
  };
  std::vector phases = {hand_phase(0, {send_row({1})})};
  // 0x4C000 to 0x50000 is the 16 KiB element of the row at kRowsBase.
  phases[0].activities = {{receive_at(0x50000), receive_at(0x4FFF0), receive_at(0x4C000)}};
  // The receive at 0x50000 starts just past the element and is passed over. The one at 0x4FFF0
  // fills the element's last 16 bytes and is reported, ahead of the later conflict at 0x4C000, so
  // the first conflict in list order wins.
  EXPECT_EQ(failure_of(layout_exchange_rows(phases, 0, 1, kRowsBase, true)),
            TileLoweringError(TileLoweringError::ExchangeRowDataConflict{
                .tile = 0,
                .phase = rows_phase_id(0),
                .row_address = kRowsBase,
                .transfer = 3,
                .kind = package::ExchangeActivityKind::Receive,
                .data_address = 0x4FFF0}));
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, kRowsBase, false).has_value());
  // These two touch the element from outside: 0x50000 is its exclusive end, and the receive from
  // 0x4BFF0 ends exactly at 0x4C000.
  phases[0].activities = {{receive_at(0x50000), receive_at(0x4BFF0)}};
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, kRowsBase, true).has_value());

  // An inactive tile runs the return row and is never checked.
  std::vector idle = {hand_phase(0, {std::nullopt})};
  // The receive lies on the row's own address, so only the tile's inactivity can keep this from
  // being a conflict.
  idle[0].activities = {{receive_at(kRowsBase)}};
  EXPECT_TRUE(layout_exchange_rows(idle, 0, 1, kRowsBase, true).has_value());
}

TEST(CompactExchangeTableBytes, IsTheLargestRegionOfAnyExecutingTile) {
  const std::vector phases = {
      hand_phase(0, {send_row({1}), send_row({1, 2, 3})}),
      hand_phase(1, {std::nullopt, send_row({4, 5})}),
  };
  // Tile 1: a 4-word row, then a 3-word row from the next 8-byte boundary.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 2, 2), 16u + 12u);
  // Tile 0 alone has a two-word row and then the return word of its idle phase, which starts at 8
  // and is already aligned. A row used by a single phase carries no patch tables.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 1, 1), 8u + 4u);
  // Tiles 2 to 4 are extra and need 4 bytes each, so tile 1's 28 bytes remain the largest.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 5, 2), 28u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, 0, 0), 0u);
  // Only extra tiles: one shared return word.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 0), 4u);
}

// The tiles are laid out at once: the size and the error must not depend on the thread count.
TEST(CompactExchangeTableBytes, OneThreadAndEightGiveTheSameSizeAndTheLowestFailingTile) {
  constexpr uint16_t kTiles = 40;
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  for (uint32_t tile = 0; tile < kTiles; ++tile) {
    // Tile t sends t % 7 + 1 words, so the largest size occurs at several tiles, and with the
    // return word the rows run from 2 to 8 words.
    std::vector<uint32_t> sends(tile % 7 + 1);
    for (uint32_t i = 0; i < sends.size(); ++i)
      sends[i] = send_word(i + 1);
    sends.push_back(kReturnWord);
    programs.emplace_back(std::move(sends));
  }
  const std::vector phases = {hand_phase(0, programs)};
  // Tiles 30 to 39 lack their incoming base in the second phase.
  std::vector broken = {hand_phase(0, programs), hand_phase(1, programs)};
  // Ten tiles fail, so with several threads a higher tile may fail first in time. The result must
  // still name tile 30, the lowest.
  broken[1].incoming_bases.resize(30);

  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    // The limit holds while this object lives, so declaring it inside the loop lifts one cap
    // before the next is set. It is an upper bound and does not force eight threads to run.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Tiles 6, 13, ... send seven words, then return: 32 bytes.
    EXPECT_EQ(compact_exchange_table_bytes(phases, kTiles, kTiles), 32u);
    // The first phase is intact for all 40 tiles, so the error arises only once a tile's layout
    // reaches the second phase.
    EXPECT_EQ(failure_of(compact_exchange_table_bytes(broken, kTiles, kTiles)),
              TileLoweringError(TileLoweringError::MissingExchangeRow{30}));
  }
}

}  // namespace
}  // namespace vyx::codegen::tile
