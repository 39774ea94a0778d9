#include "vyx/codegen/exchange/lower.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/exchange/test_support.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/transfer.h"
#include "vyx/target/instruction.h"

namespace vyx::codegen::exchange {
namespace {

using test_support::HandPlacedProgram;
using test_support::physical_exchange;
using E = ExchangeLoweringError;

constexpr uint32_t kMaximumWords = 4148;

// Source address, destination addresses and words of one piece.
struct PieceShape {
  uint32_t source = 0;
  std::vector<uint32_t> destinations;
  uint32_t words = 0;
  friend bool operator==(const PieceShape&, const PieceShape&) = default;
};

std::vector<PieceShape> piece_shapes(const std::vector<PendingTransfer>& pieces) {
  std::vector<PieceShape> shapes;
  for (const PendingTransfer& piece : pieces) {
    PieceShape shape{piece.physical.source_address(), {}, piece.physical.words};
    for (const target::TransferEndpoint& destination : piece.physical.destinations)
      shape.destinations.push_back(destination.address);
    shapes.push_back(shape);
  }
  return shapes;
}

std::string shapes_text(const std::vector<PieceShape>& shapes) {
  std::string text;
  for (const PieceShape& shape : shapes) {
    text += fmt::format("{:#x} -> [", shape.source);
    for (const uint32_t destination : shape.destinations)
      text += fmt::format("{:#x} ", destination);
    text += fmt::format("] x{}; ", shape.words);
  }
  return text;
}

CopyGeometry planned_copies(uint32_t source_offset, uint32_t destination_offset,
                            uint32_t contiguous_bytes, uint32_t count, uint32_t source_stride,
                            uint32_t destination_stride) {
  CopyGeometry geometry{.source_offset = source_offset,
                        .destination_offset = destination_offset,
                        .contiguous_bytes = contiguous_bytes,
                        .dimensions = {}};
  if (count != 1)
    geometry.dimensions.push_back({count, source_stride, destination_stride});
  return geometry;
}

// A long run is cut into full pieces and a shorter last one; every piece carries its offset in
// the source shard and the memory elements it reads.
TEST(ExchangePreparationTest, LongRunsAreCutAtTheLargestPiece) {
  struct Case {
    uint32_t words;
    std::vector<uint32_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{4149, {4148, 1}}, {4148, {4148}}, {1, {1}}}) {
    HandPlacedProgram fixture(2);
    const auto source = fixture.matrix(0, 1, c.words, 0x60000);
    const auto destination = fixture.matrix(1, 1, c.words, 0x70000);
    const auto pieces = prepare_transfer(
        fixture.program, fixture.placement,
        physical_exchange(fixture.whole(source), {fixture.whole(destination)}), kMaximumWords);
    ASSERT_TRUE(pieces) << debug_text(pieces.error());
    std::vector<PieceShape> expected;
    uint32_t offset = 0;
    for (const uint32_t words : c.pieces) {
      expected.push_back({0x60000 + offset, {0x70000 + offset}, words});
      offset += 4 * words;
    }
    EXPECT_EQ(piece_shapes(*pieces), expected) << shapes_text(piece_shapes(*pieces));
    offset = 0;
    for (const PendingTransfer& piece : *pieces) {
      EXPECT_EQ(piece.source_shard, source);
      EXPECT_EQ(piece.source_offset, offset);
      EXPECT_EQ(piece.physical.source, 0);
      EXPECT_EQ(piece.physical.width, target::TransferWidth::Word32);
      const MemoryElementList elements =
          memory_elements_of(piece.physical.source_address(), piece.physical.words);
      EXPECT_EQ(piece.source_elements,
                std::vector<target::MemoryElement>(elements.begin(), elements.end()));
      offset += 4 * piece.physical.words;
    }
  }
}

// A planned copy from a matrix of `elements` on tile 0 at `source_address` to one on tile 1 at
// `destination_address`, prepared for the exchange: how many pieces it is cut into, and the
// pieces once those that continue each other are joined.
struct PreparedCopy {
  std::size_t cut = 0;
  std::vector<PendingTransfer> joined;
};

Result<PreparedCopy, ExchangeLoweringError> prepare_planned_copy(const CopyGeometry& geometry,
                                                                 uint32_t elements,
                                                                 uint32_t source_address,
                                                                 uint32_t destination_address) {
  HandPlacedProgram fixture(2);
  const auto source = fixture.matrix(0, 1, elements, source_address);
  const auto destination = fixture.matrix(1, 1, elements, destination_address);
  const low::LogicalExchange exchange{
      fixture.whole(source), {fixture.whole(destination)}, low::ExchangeOrder::Planned{geometry}};
  auto pieces = prepare_transfer(fixture.program, fixture.placement, exchange, kMaximumWords);
  if (!pieces)
    return std::unexpected(std::move(pieces.error()));
  const std::size_t cut = pieces->size();
  return PreparedCopy{cut, coalesce_pending_transfers(std::move(*pieces), kMaximumWords)};
}

// Copies that continue each other on every side are cut at every copy and merged again, up to
// the largest piece; a gap on any side keeps them apart.
TEST(ExchangePreparationTest, ContiguousCopiesAreCutAndCoalescedWithinTheLargestPiece) {
  struct Case {
    const char* name;
    CopyGeometry geometry;
    std::size_t prepared;
    std::vector<uint32_t> coalesced;
  };
  const std::vector<Case> cases = {
      {"four adjacent copies", planned_copies(0, 0, 16, 4, 16, 16), 4, {16}},
      {"three copies beyond one piece", planned_copies(0, 0, 8000, 3, 8000, 8000), 3, {4000, 2000}},
      {"gaps at the destination", planned_copies(0, 0, 16, 4, 16, 32), 4, {4, 4, 4, 4}},
      {"gaps at the source", planned_copies(0, 0, 16, 4, 32, 16), 4, {4, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    const auto copy = prepare_planned_copy(c.geometry, 6000, 0x60000, 0x68000);
    ASSERT_TRUE(copy) << c.name << ": " << debug_text(copy.error());
    EXPECT_EQ(copy->cut, c.prepared) << c.name;
    std::vector<uint32_t> words;
    for (const PendingTransfer& piece : copy->joined)
      words.push_back(piece.physical.words);
    EXPECT_EQ(words, c.coalesced) << c.name;
  }
}

// Two logical exchanges whose pieces line up on every side become one piece.
TEST(ExchangePreparationTest, PiecesOfDifferentExchangesMergeWhenTheyLineUp) {
  HandPlacedProgram fixture(3);
  const auto source = fixture.matrix(0, 2, 8, 0x60000);
  const auto destination = fixture.matrix(1, 2, 8, 0x70000);
  const auto elsewhere = fixture.matrix(2, 2, 8, 0x70000);
  std::vector<PendingTransfer> pieces;
  for (const low::LogicalExchange& exchange :
       {physical_exchange(fixture.rows(source, 0, 1), {fixture.rows(destination, 0, 1)}),
        physical_exchange(fixture.rows(source, 1, 2), {fixture.rows(destination, 1, 2)}),
        physical_exchange(fixture.rows(source, 0, 1), {fixture.rows(elsewhere, 1, 2)})}) {
    auto prepared = prepare_transfer(fixture.program, fixture.placement, exchange, kMaximumWords);
    ASSERT_TRUE(prepared) << debug_text(prepared.error());
    pieces.insert(pieces.end(), prepared->begin(), prepared->end());
  }
  const auto merged = coalesce_pending_transfers(pieces, kMaximumWords);
  EXPECT_EQ(piece_shapes(merged),
            (std::vector<PieceShape>{{0x60000, {0x70000}, 16}, {0x60000, {0x70020}, 8}}))
      << shapes_text(piece_shapes(merged));
}

// A multicast reaches each tile once, so one exchange into two views on one tile (two shards, or
// two row ranges of one shard) is sent as one run of pieces per view there; the phase then lowers,
// the tile receiving each view's bytes at its own address.
TEST(ExchangePreparationTest, DestinationsThatShareATileAreSentByPiecesOfTheirOwn) {
  using Receives = std::vector<std::pair<uint16_t, uint32_t>>;
  struct Case {
    const char* name;
    // The destination views of a 2 x 8 F32 source on tile 0.
    std::function<std::vector<low::ShardView>(HandPlacedProgram&)> destinations;
    std::vector<PieceShape> pieces;
    // (tile, address) of every receive of the lowered phase, in tile order.
    Receives receives;
  };
  const std::vector<Case> cases = {
      {"two shards on tile 1 beside one on tile 2",
       [](HandPlacedProgram& f) {
         return std::vector<low::ShardView>{f.whole(f.matrix(1, 2, 8, 0x61000)),
                                            f.whole(f.matrix(1, 2, 8, 0x62000)),
                                            f.whole(f.matrix(2, 2, 8, 0x61000))};
       },
       {{0x60000, {0x61000, 0x61000}, 16}, {0x60000, {0x62000}, 16}},
       {{1, 0x61000}, {1, 0x62000}, {2, 0x61000}}},
      {"two row ranges of one shard on tile 1",
       [](HandPlacedProgram& f) {
         const auto both = f.matrix(1, 4, 8, 0x63000);
         return std::vector<low::ShardView>{f.rows(both, 0, 2), f.rows(both, 2, 4)};
       },
       {{0x60000, {0x63000}, 16}, {0x60000, {0x63040}, 16}},
       {{1, 0x63000}, {1, 0x63040}}},
  };
  for (const Case& c : cases) {
    HandPlacedProgram fixture(3);
    const auto source = fixture.matrix(0, 2, 8, 0x60000);
    const low::LogicalExchange exchange =
        physical_exchange(fixture.whole(source), c.destinations(fixture));
    const auto pieces =
        prepare_transfer(fixture.program, fixture.placement, exchange, kMaximumWords);
    ASSERT_TRUE(pieces) << c.name << ": " << debug_text(pieces.error());
    const auto shapes = piece_shapes(coalesce_pending_transfers(*pieces, kMaximumWords));
    EXPECT_EQ(shapes, c.pieces) << c.name << ": " << shapes_text(shapes);

    fixture.phase({exchange});
    const auto lowered =
        lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
    ASSERT_TRUE(lowered) << c.name << ": " << debug_text(lowered.error());
    Receives receives;
    for (uint16_t tile = 0; tile < 3; ++tile) {
      for (const ExchangeActivity& activity : lowered->front().activities[tile]) {
        if (activity.kind == package::ExchangeActivityKind::Receive)
          receives.emplace_back(tile, activity.address);
      }
    }
    std::ranges::sort(receives);
    EXPECT_EQ(receives, c.receives) << c.name;
  }
}

// A semantic exchange pairs storage order while every destination stores like the source, and
// logical element order on every side once one destination stores differently. An 8 x 2 F32
// matrix in one block of eight-row panels is stored column by column.
TEST(ExchangePreparationTest, SemanticExchangesPairLogicalOrderOnlyAcrossStorageOrders) {
  const StorageOrder column_major = StorageOrder::Blocked(BlockedOrder::matrix(8, 2));
  std::vector<PieceShape> element_by_element;
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t stored = 4 * ((k % 2) * 8 + k / 2);
    element_by_element.push_back({0x60000 + stored, {0x61000 + stored, 0x62000 + 4 * k}, 1});
  }
  struct Case {
    const char* name;
    low::ExchangeOrder order;
    bool row_major_destination;
    std::vector<PieceShape> pieces;
  };
  const std::vector<Case> cases = {
      {"equal orders", low::ExchangeOrder::Semantic{}, false, {{0x60000, {0x61000}, 16}}},
      {"one destination differs", low::ExchangeOrder::Semantic{}, true, element_by_element},
      {"storage order asked for",
       low::ExchangeOrder::Physical{},
       true,
       {{0x60000, {0x61000, 0x62000}, 16}}},
  };
  for (const Case& c : cases) {
    HandPlacedProgram fixture(3);
    const auto source = fixture.matrix(0, 8, 2, 0x60000, column_major);
    std::vector<low::ShardView> destinations = {
        fixture.whole(fixture.matrix(1, 8, 2, 0x61000, column_major))};
    if (c.row_major_destination)
      destinations.push_back(fixture.whole(fixture.matrix(2, 8, 2, 0x62000)));
    const auto pieces = prepare_transfer(
        fixture.program, fixture.placement,
        low::LogicalExchange{fixture.whole(source), destinations, c.order}, kMaximumWords);
    ASSERT_TRUE(pieces) << c.name << ": " << debug_text(pieces.error());
    EXPECT_EQ(piece_shapes(*pieces), c.pieces)
        << c.name << ": " << shapes_text(piece_shapes(*pieces));
  }
}

// Bad programs and placements end the lowering with the error that names the fault.
TEST(ExchangeLoweringErrorsTest, BadExchangesAreRefusedWithTheirError) {
  using Build = std::function<void(HandPlacedProgram&)>;
  // One exchange of a 1 x 16 source on tile 0 to the destination the case makes on tile 1.
  const auto planned = [](CopyGeometry geometry, uint32_t destination_words) -> Build {
    return [=](HandPlacedProgram& f) {
      const auto source = f.matrix(0, 1, 16, 0x60000);
      const auto destination = f.matrix(1, 1, destination_words, 0x61000);
      f.phase({{f.whole(source), {f.whole(destination)}, low::ExchangeOrder::Planned{geometry}}});
    };
  };
  const auto to = [](std::function<low::ShardView(HandPlacedProgram&)> destination) -> Build {
    return [=](HandPlacedProgram& f) {
      const auto source = f.matrix(0, 2, 8, 0x60000);
      f.phase({physical_exchange(f.whole(source), {destination(f)})});
    };
  };
  // A repeat run of tile 0 iterating `argument` over `inputs`.
  const auto iterate = [](HandPlacedProgram& f, low::LowShardId argument,
                          std::vector<low::LowShardId> inputs) {
    low::RepeatRun run;
    run.count = static_cast<uint32_t>(inputs.size());
    run.iterated.push_back(low::RepeatIterated{std::move(inputs), argument, 64, 4});
    run.body.tile = 0;
    f.program.repeat_runs.push_back(std::move(run));
  };
  struct Case {
    const char* name;
    uint16_t tiles;
    Build build;
    E expected;
  };
  const std::vector<Case> cases = {
      {"run of 6 bytes", 2, planned(planned_copies(0, 0, 6, 1, 0, 0), 16), E::UnalignedPayload{}},
      {"source offset 2", 2, planned(planned_copies(2, 0, 8, 1, 0, 0), 16), E::UnalignedPayload{}},
      {"destination offset 2", 2, planned(planned_copies(0, 2, 8, 1, 0, 0), 16),
       E::UnalignedPayload{}},
      {"no copies", 2, planned(planned_copies(0, 0, 8, 0, 8, 8), 16), E::UnalignedPayload{}},
      {"copies past the destination", 2, planned(planned_copies(0, 0, 16, 2, 16, 16), 4),
       E::UnalignedPayload{}},
      {"placed alias destination", 2, to([](HandPlacedProgram& f) {
         return f.whole(f.matrix(1, 2, 8, 0x61000, StorageOrder::Linear,
                                 low::ShardDefinition::Alias{low::LowShardId{0}}));
       }),
       E::InvalidDestination{}},
      {"smaller destination", 2,
       to([](HandPlacedProgram& f) { return f.whole(f.matrix(1, 1, 8, 0x61000)); }),
       E::SizeMismatch{}},
      {"unplaced destination", 2,
       to([](HandPlacedProgram& f) { return f.whole(f.matrix(1, 2, 8, std::nullopt)); }),
       E::UnplacedShard{}},
      {"destination beyond the tiles", 2,
       to([](HandPlacedProgram& f) { return f.whole(f.matrix(2, 2, 8, 0x61000)); }),
       E::InvalidDestination{}},
      {"unknown destination shard", 2, to([](HandPlacedProgram&) {
         return low::ShardView{low::LowShardId{99}, {}};
       }),
       E::UnplacedShard{}},
      {"no destinations", 2,
       [](HandPlacedProgram& f) {
         f.phase({physical_exchange(f.whole(f.matrix(0, 2, 8, 0x60000)), {})});
       },
       E::SizeMismatch{}},
      {"source beyond the tiles", 2,
       [](HandPlacedProgram& f) {
         const auto source = f.matrix(2, 2, 8, 0x60000);
         f.phase({physical_exchange(f.whole(source), {f.whole(f.matrix(1, 2, 8, 0x61000))})});
       },
       E::UnplacedShard{}},
      {"unknown source shard", 2,
       [](HandPlacedProgram& f) {
         const auto destination = f.matrix(1, 2, 8, 0x61000);
         f.phase(
             {physical_exchange(low::ShardView{low::LowShardId{9}, {}}, {f.whole(destination)})});
       },
       E::UnplacedShard{}},
      {"no tiles", 0, [](HandPlacedProgram&) {}, E(target::ExchangeError::ReceiverSet{})},
      {"argument with two input lists, before any phase", 2,
       [&](HandPlacedProgram& f) {
         const auto argument = f.matrix(0, 2, 8, 0x60000);
         const auto first = f.matrix(0, 2, 8, 0x60000);
         const auto second = f.matrix(0, 2, 8, 0x60040);
         iterate(f, argument, {first, second});
         iterate(f, argument, {second, first});
         f.phase(
             {physical_exchange(f.whole(argument), {f.whole(f.matrix(1, 2, 8, std::nullopt))})});
       },
       E::IncompatibleRepeatRows{}},
      {"repeated source first placed elsewhere", 2,
       [&](HandPlacedProgram& f) {
         const auto argument = f.matrix(0, 2, 8, 0x60000);
         iterate(f, argument, {f.matrix(0, 2, 8, 0x60040), f.matrix(0, 2, 8, 0x60080)});
         f.phase({physical_exchange(f.whole(argument), {f.whole(f.matrix(1, 2, 8, 0x61000))})});
       },
       E::IncompatibleRepeatRows{}},
      {"repeated source without inputs", 2,
       [&](HandPlacedProgram& f) {
         const auto argument = f.matrix(0, 2, 8, 0x60000);
         iterate(f, argument, {});
         f.phase({physical_exchange(f.whole(argument), {f.whole(f.matrix(1, 2, 8, 0x61000))})});
       },
       E::IncompatibleRepeatRows{}},
  };
  for (const Case& c : cases) {
    HandPlacedProgram fixture(c.tiles);
    c.build(fixture);
    const auto lowered =
        lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
    ASSERT_FALSE(lowered) << c.name;
    EXPECT_EQ(debug_text(lowered.error()), debug_text(c.expected)) << c.name;
  }
}

// A tile that receives exactly one single-destination piece takes its address as incoming base.
TEST(ExchangeIncomingBasesTest, OnlyALoneSingleDestinationPieceSetsTheBase) {
  const auto piece = [](uint16_t source, std::vector<target::TransferEndpoint> destinations) {
    PendingTransfer transfer;
    transfer.physical = {
        source, {0x60000}, std::move(destinations), 8, target::TransferWidth::Word32};
    return transfer;
  };
  struct Case {
    const char* name;
    std::vector<PendingTransfer> pieces;
    std::vector<std::optional<uint32_t>> bases;
  };
  const std::vector<Case> cases = {
      {"one piece", {piece(0, {{1, 0x61000}})}, {std::nullopt, 0x61000, std::nullopt}},
      {"two pieces",
       {piece(0, {{1, 0x61000}}), piece(2, {{1, 0x62000}})},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"two destinations",
       {piece(0, {{1, 0x61000}, {2, 0x61000}})},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"a lone piece beside a multicast",
       {piece(0, {{1, 0x61000}, {2, 0x61000}}), piece(1, {{0, 0x64000}})},
       {0x64000, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto bases = incoming_bases(c.pieces, 3);
    ASSERT_TRUE(bases) << c.name;
    EXPECT_EQ(*bases, c.bases) << c.name;
  }
  const auto outside = incoming_bases(std::vector<PendingTransfer>{piece(0, {{3, 0x61000}})}, 3);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), E(E::InvalidDestination{}));
}

// Each send of an iterated argument gets one patch per address word, with one value per
// iteration: the encoded word first, then the word sending from each later input.
TEST(ExchangeRepeatPatchesTest, IteratedSendsGetOneValuePerIteration) {
  HandPlacedProgram fixture(4);
  const auto argument = fixture.matrix(0, 1, 600, 0x60000);
  const uint32_t stride = 0x1000;
  std::vector<low::LowShardId> inputs;
  for (uint32_t k = 0; k < 3; ++k)
    inputs.push_back(fixture.matrix(0, 1, 600, 0x60000 + k * stride));
  low::RepeatRun run;
  run.count = 3;
  run.iterated.push_back(low::RepeatIterated{inputs, argument, stride, 4});
  fixture.program.repeat_runs.push_back(run);
  // A plain shard sent from tile 2 into tile 0 while tile 0 sends the iterated one.
  const auto plain = fixture.matrix(2, 1, 600, 0x64000);
  fixture.phase({physical_exchange(fixture.whole(argument),
                                   {fixture.whole(fixture.matrix(1, 1, 600, 0x70000))}),
                 physical_exchange(fixture.whole(plain),
                                   {fixture.whole(fixture.matrix(0, 1, 600, 0x72000))})});

  const auto lowered =
      lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
  ASSERT_TRUE(lowered) << debug_text(lowered.error());
  const PhysicalExchangePhase& phase = lowered->front();
  ASSERT_TRUE(phase.programs[0]);
  const std::vector<uint32_t>& program = *phase.programs[0];
  const auto groups = target::sender_address_instruction_groups(program);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  const std::vector<ExchangeRowPatch>& patches = phase.repeat_patches[0];
  ASSERT_EQ(patches.size(), groups->front().size());
  for (std::size_t p = 0; p < patches.size(); ++p) {
    const auto [word_index, byte_offset] = groups->front()[p];
    EXPECT_EQ(patches[p].word_offset, word_index);
    ASSERT_EQ(patches[p].values.size(), 3u);
    EXPECT_EQ(patches[p].values[0], program[word_index]);
    for (uint32_t k = 0; k < 3; ++k) {
      uint32_t expected = program[word_index];
      ASSERT_TRUE(target::patch_sender_instruction(expected, 0x60000 + k * stride + byte_offset));
      EXPECT_EQ(patches[p].values[k], expected) << "patch " << p << " iteration " << k;
    }
    EXPECT_NE(patches[p].values[1], patches[p].values[0]);
  }
  // The plain shard's sender and the receiving tile have nothing to patch.
  EXPECT_TRUE(phase.repeat_patches[1].empty());
  EXPECT_TRUE(phase.repeat_patches[2].empty());
  EXPECT_TRUE(phase.repeat_patches[3].empty());
}

// A lowered phase keeps its promises to program assembly: per-tile lists of tile_count entries,
// idle tiles without program, base or activity, and every activity inside the phase.
TEST(ExchangeLoweringTest, PhasesHaveOneEntryPerTileAndIdleTilesStayEmpty) {
  HandPlacedProgram fixture(4);
  const auto first = fixture.matrix(0, 2, 8, 0x60000);
  const auto second = fixture.matrix(1, 4, 8, 0x60000);
  const auto into_one = fixture.matrix(1, 2, 8, 0x68000);
  const auto into_two = fixture.matrix(2, 4, 8, 0x68000);
  const auto again_two = fixture.matrix(2, 2, 8, 0x69000);
  fixture.phase({physical_exchange(fixture.whole(first), {fixture.whole(into_one)}),
                 physical_exchange(fixture.whole(second), {fixture.whole(into_two)})});
  fixture.phase({physical_exchange(fixture.whole(first), {fixture.whole(again_two)})});

  const auto lowered =
      lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
  ASSERT_TRUE(lowered) << debug_text(lowered.error());
  ASSERT_EQ(lowered->size(), 2u);
  for (std::size_t p = 0; p < lowered->size(); ++p) {
    const PhysicalExchangePhase& phase = (*lowered)[p];
    EXPECT_EQ(phase.id, low::ExchangePhaseId::from_index(static_cast<uint32_t>(p)));
    ASSERT_EQ(phase.programs.size(), 4u);
    ASSERT_EQ(phase.incoming_bases.size(), 4u);
    ASSERT_EQ(phase.activities.size(), 4u);
    ASSERT_EQ(phase.repeat_patches.size(), 4u);
    EXPECT_GT(phase.event_cycles, 0u);
    for (std::size_t tile = 0; tile < 4; ++tile) {
      if (!phase.programs[tile]) {
        EXPECT_TRUE(phase.activities[tile].empty());
        EXPECT_EQ(phase.incoming_bases[tile], 0u);
        continue;
      }
      EXPECT_EQ(phase.programs[tile]->back(), target::RETURN_INSTRUCTION);
      EXPECT_FALSE(phase.activities[tile].empty());
      for (const ExchangeActivity& activity : phase.activities[tile]) {
        EXPECT_LT(activity.start_cycle, activity.end_cycle);
        EXPECT_LE(activity.end_cycle, phase.event_cycles);
      }
    }
  }
  const PhysicalExchangePhase& both = (*lowered)[0];
  EXPECT_FALSE(both.programs[3]);
  EXPECT_EQ(both.incoming_bases, (std::vector<uint32_t>{0, 0x68000, 0x68000, 0}));
  EXPECT_EQ(both.activities[0].size(), 1u);
  EXPECT_EQ(both.activities[1].size(), 2u);  // sends its shard, receives tile 0's
  EXPECT_EQ((*lowered)[1].incoming_bases, (std::vector<uint32_t>{0, 0, 0x69000, 0}));
  EXPECT_FALSE((*lowered)[1].programs[1]);
  EXPECT_EQ(inactive_exchange_program(), std::vector<uint32_t>{0x43A00000});
}

// The program of the tests below: per phase, transfer 0 fails only after working through many
// copies, the other transfers fail at once with another error.
HandPlacedProgram failing_transfers_program() {
  HandPlacedProgram fixture(2);
  constexpr uint32_t kWords = 60000;
  const auto long_source = fixture.matrix(0, 1, kWords, 0x60000);
  // One word short: the last copy does not fit.
  const auto short_destination = fixture.matrix(1, 1, kWords - 1, 0x60000);
  std::vector<low::LogicalExchange> transfers = {
      {fixture.whole(long_source),
       {fixture.whole(short_destination)},
       low::ExchangeOrder::Planned{planned_copies(0, 0, 4, kWords, 4, 4)}}};
  const auto source = fixture.matrix(0, 1, 8, 0x70000);
  for (int k = 0; k < 63; ++k) {
    const auto alias =
        fixture.matrix(1, 1, 8, 0x70000, StorageOrder::Linear, low::ShardDefinition::Alias{source});
    transfers.push_back(physical_exchange(fixture.whole(source), {fixture.whole(alias)}));
  }
  fixture.phase(std::move(transfers));
  return fixture;
}

// Several failing preparations report the lowest failing transfer's error at any thread count.
// Lowers the failing program a few times on 1 and on 8 threads: every run gives `expected`.
void expect_error_at_any_thread_count(const HandPlacedProgram& fixture, std::string_view expected) {
  for (const std::size_t threads : {1u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (int run = 0; run < 4; ++run) {
      const auto lowered =
          lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
      ASSERT_FALSE(lowered);
      EXPECT_EQ(debug_text(lowered.error()), expected) << threads << " threads";
    }
  }
}

TEST(ExchangeLoweringTest, TheLowestFailingTransferIsReportedAtAnyThreadCount) {
  expect_error_at_any_thread_count(failing_transfers_program(), "UnalignedPayload");
}

// The events of exchange lowering with this message (the target library reports its own).
std::vector<diag::Event> events_with(const std::vector<diag::Event>& events,
                                     std::string_view message) {
  std::vector<diag::Event> found;
  for (const diag::Event& event : events) {
    if (event.target == "vyx_codegen::exchange" && event.message == message)
      found.push_back(event);
  }
  return found;
}

std::vector<std::string> field_names(const diag::Event& event) {
  std::vector<std::string> names;
  for (const diag::Field& field : event.fields)
    names.push_back(field.name);
  return names;
}

// Every failing preparation reports itself; a lowered phase reports its preparation and its
// schedule.
TEST(ExchangeLoweringTest, PreparationFailuresAndLoweredPhasesAreReported) {
  {
    HandPlacedProgram fixture(2);
    const auto source = fixture.matrix(0, 1, 8, 0x60000);
    const auto fine = fixture.matrix(1, 1, 8, 0x61000);
    const auto unplaced = fixture.matrix(1, 1, 8, std::nullopt);
    fixture.phase({physical_exchange(fixture.whole(source), {fixture.whole(fine)}),
                   physical_exchange(fixture.whole(source), {fixture.whole(unplaced)})});
    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    ASSERT_FALSE(
        lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21));
    const auto events = events_with(sink.events(), "failed to prepare logical exchange transfer");
    ASSERT_EQ(events.size(), 1u);
    const diag::Event& event = events.front();
    EXPECT_EQ(event.level, diag::Level::Error);
    EXPECT_EQ(event.target, "vyx_codegen::exchange");
    EXPECT_EQ(event.message, "failed to prepare logical exchange transfer");
    EXPECT_EQ(field_names(event), (std::vector<std::string>{"phase", "transfer", "provenance",
                                                            "source", "destinations", "error"}));
    EXPECT_EQ(event.fields[0].value, "0");
    EXPECT_EQ(event.fields[1].value, "1");
    EXPECT_EQ(event.fields[5].value, "UnplacedShard");
  }
  {
    HandPlacedProgram fixture(3);
    const auto source = fixture.matrix(0, 2, 8, 0x60000);
    fixture.phase({physical_exchange(fixture.whole(source),
                                     {fixture.whole(fixture.matrix(1, 2, 8, 0x61000))})});
    // Two logical exchanges that line up on every side: one piece.
    fixture.phase(
        {physical_exchange(fixture.rows(source, 0, 1),
                           {fixture.rows(fixture.matrix(2, 2, 8, 0x61000), 0, 1)}),
         physical_exchange(fixture.rows(source, 1, 2), {fixture.rows(low::LowShardId{2}, 1, 2)})});
    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    const auto lowered =
        lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
    ASSERT_TRUE(lowered) << debug_text(lowered.error());
    std::vector<diag::Event> events;
    for (const diag::Event& event : sink.events()) {
      if (event.target == "vyx_codegen::exchange")
        events.push_back(event);
    }
    ASSERT_EQ(events.size(), 4u);
    const auto prepared = events_with(events, "prepared exchange phase");
    const auto scheduled = events_with(events, "scheduled exchange phase");
    ASSERT_EQ(prepared.size(), 2u);
    ASSERT_EQ(scheduled.size(), 2u);
    for (std::size_t phase = 0; phase < 2; ++phase) {
      for (const diag::Event* event : {&prepared[phase], &scheduled[phase]}) {
        EXPECT_EQ(event->level, diag::Level::Info);
        EXPECT_EQ(event->target, "vyx_codegen::exchange");
        EXPECT_EQ(event->fields.at(0).value, std::to_string(phase));
      }
      EXPECT_EQ(field_names(prepared[phase]),
                (std::vector<std::string>{"phase", "logical_transfers", "physical_transfers",
                                          "prepare_ms", "coalesce_ms"}));
      EXPECT_EQ(field_names(scheduled[phase]),
                (std::vector<std::string>{"phase", "physical_transfers", "schedule_ms"}));
      EXPECT_EQ(scheduled[phase].fields[1].value, "1");
    }
    EXPECT_EQ(prepared[1].fields[1].value, "2");
    EXPECT_EQ(prepared[1].fields[2].value, "1");
    // Each phase is scheduled after it is prepared.
    EXPECT_EQ(events[0].message, "prepared exchange phase");
    EXPECT_EQ(events[1].message, "scheduled exchange phase");
  }
}

// Four phases, the second and the fourth failing with different errors.
HandPlacedProgram program_failing_in_two_phases() {
  HandPlacedProgram fixture(3);
  const auto source = fixture.matrix(0, 2, 8, 0x60000);
  const auto received = fixture.matrix(1, 2, 8, 0x61000);
  const auto unplaced = fixture.matrix(2, 2, 8, std::nullopt);
  const auto shorter = fixture.matrix(2, 1, 8, 0x62000);
  const auto fine = [&] {
    return physical_exchange(fixture.whole(source), {fixture.whole(received)});
  };
  fixture.phase({fine()});
  fixture.phase({fine(), physical_exchange(fixture.whole(source), {fixture.whole(unplaced)})});
  fixture.phase({fine()});
  fixture.phase({physical_exchange(fixture.whole(source), {fixture.whole(shorter)}), fine()});
  return fixture;
}

// Phases are lowered side by side, yet the lowest failing phase's error is the one returned,
// at any thread count; while a sink listens they are lowered in order and none after the first
// failure is lowered (so nothing of the fourth phase is reported).
TEST(ExchangeLoweringThreadsTest, TheLowestFailingPhaseIsReportedAtAnyThreadCount) {
  const HandPlacedProgram fixture = program_failing_in_two_phases();
  expect_error_at_any_thread_count(fixture, "UnplacedShard");
  diag::CapturingSink sink;
  const diag::ScopedSink installed(sink);
  const auto lowered =
      lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(debug_text(lowered.error()), "UnplacedShard");
  const auto failures = events_with(sink.events(), "failed to prepare logical exchange transfer");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.front().fields.at(0).value, "1");
  const auto prepared = events_with(sink.events(), "prepared exchange phase");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared.front().fields.at(0).value, "0");
}

// Eight phases over six tiles, each moving bands of rows between shards of four storage orders,
// some to two tiles at once and some into bytes an earlier transfer of the phase wrote: whether
// the phases are lowered one after another on one thread or side by side on eight, they are the
// same.
TEST(ExchangeLoweringThreadsTest, ManyPhasesGiveTheSamePhasesOnOneAndEightThreads) {
  constexpr uint16_t kTiles = 6;
  HandPlacedProgram fixture(kTiles);
  const std::vector<StorageOrder> orders = {StorageOrder::Linear,
                                            StorageOrder::Native(NativeKernelOrder::Left),
                                            StorageOrder::Native(NativeKernelOrder::Output),
                                            StorageOrder::Blocked(BlockedOrder::matrix(8, 16))};
  // shards[tile][order]: a 16 × 32 F32 shard per tile and order, 2 KiB apart.
  std::vector<std::vector<low::LowShardId>> shards(kTiles);
  for (uint16_t tile = 0; tile < kTiles; ++tile) {
    for (std::size_t o = 0; o < orders.size(); ++o) {
      shards[tile].push_back(
          fixture.matrix(tile, 16, 32, 0x60000 + 0x800 * static_cast<uint32_t>(o), orders[o]));
    }
  }
  for (uint16_t phase = 0; phase < 8; ++phase) {
    std::vector<low::LogicalExchange> transfers;
    for (uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::size_t from = (tile + phase) % orders.size();
      const std::size_t to = (tile + 2 * phase + 1) % orders.size();
      // Two other tiles, `next` varying with the phase.
      const auto next = static_cast<uint16_t>((tile + 1 + phase % 4) % kTiles);
      const auto after = static_cast<uint16_t>((tile + 5) % kTiles);
      const uint32_t band = 8 * (phase % 2);
      std::vector<low::ShardView> destinations = {fixture.rows(shards[next][to], band, band + 8)};
      if (tile % 3 == 0) {
        // Receivers of a multicast are listed by tile.
        destinations.push_back(fixture.rows(shards[after][to], band, band + 8));
        if (after < next)
          std::swap(destinations[0], destinations[1]);
      }
      transfers.push_back(
          physical_exchange(fixture.rows(shards[tile][from], band, band + 8), destinations));
      // Into the same rows again, from another tile: after the first write.
      transfers.push_back(physical_exchange(fixture.rows(shards[after][from], 8 - band, 16 - band),
                                            {fixture.rows(shards[next][to], band, band + 8)}));
    }
    fixture.phase(std::move(transfers));
  }

  std::vector<std::vector<PhysicalExchangePhase>> runs;
  for (const std::size_t threads : {1u, 8u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto lowered =
        lower_exchanges(fixture.program, fixture.placement, target::HardwareTarget::Vyx21);
    ASSERT_TRUE(lowered) << debug_text(lowered.error());
    runs.push_back(std::move(*lowered));
  }
  ASSERT_EQ(runs[0].size(), 8u);
  EXPECT_TRUE(runs[0] == runs[1]);
  EXPECT_TRUE(runs[0] == runs[2]);
  for (const PhysicalExchangePhase& phase : runs[0]) {
    std::size_t sends = 0;
    for (const auto& tile : phase.activities) {
      for (const ExchangeActivity& activity : tile)
        sends += activity.kind == package::ExchangeActivityKind::Send ? 1 : 0;
    }
    EXPECT_GE(sends, 2u * kTiles);
  }
}

// A planned, lowered and placed matrix product over eight tiles gives the same phases whether
// its transfers are prepared on one thread or on eight.
TEST(ExchangeLoweringThreadsTest, LoweredProgramsGiveTheSamePhasesOnOneAndEightThreads) {
  constexpr uint16_t kTiles = 8;
  ComputeGraph graph;
  const ValueId left = *graph.host_input("left", {64, 64});
  const ValueId right = *graph.parameter("right", {64, 128});
  const ValueId product = *graph.gemm(left, right);
  ASSERT_TRUE(graph.set_outputs({product}));
  const PipelineConfig config =
      PipelineConfig(kTiles)
          .with_input(left, TensorFormat{Precision::F16, Layout::mpu_left(64, kTiles)})
          .with_input(right, TensorFormat{Precision::F16, Layout::block_major_matrix(64, kTiles)});
  const auto planned = mid::lower(graph, config, cost::Vyx21CostModel{});
  ASSERT_TRUE(planned);
  const auto program = low::lower_to_tiles(*planned, config);
  ASSERT_TRUE(program);
  const auto placement = place::place(*program);
  ASSERT_TRUE(placement);
  ASSERT_FALSE(program->exchange_phases.empty());

  std::vector<std::vector<PhysicalExchangePhase>> runs;
  for (const std::size_t threads : {1u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto lowered = lower_exchanges(*program, *placement, target::HardwareTarget::Vyx21);
    ASSERT_TRUE(lowered) << debug_text(lowered.error());
    runs.push_back(std::move(*lowered));
  }
  EXPECT_EQ(runs[0].size(), program->exchange_phases.size());
  EXPECT_TRUE(runs[0] == runs[1]);
  std::size_t activities = 0;
  for (const PhysicalExchangePhase& phase : runs[0]) {
    for (const auto& tile : phase.activities)
      activities += tile.size();
  }
  EXPECT_GT(activities, 0u);
}

// The planner counts the transfers of a planned copy by cost::exchange::copy_transfers: exactly
// the pieces preparation cuts and coalescing joins, for runs back to back, with gaps, longer than
// a piece, or filling one piece with some bytes to spare.
TEST(ExchangePreparationTest, ThePlannerCountsTheCoalescedPieces) {
  ASSERT_EQ(target::HardwareTarget::Vyx21.exchange().maximum_transfer_words, kMaximumWords);
  const auto blocks = [](uint32_t block_stride) {
    CopyGeometry geometry = planned_copies(0, 0, 512, 4, 512, 512);
    geometry.dimensions.push_back({8, block_stride, block_stride});
    return geometry;
  };
  const struct {
    const char* name;
    CopyGeometry geometry;
  } cases[] = {
      {"eight blocks of four runs, back to back", blocks(2048)},
      {"eight blocks of four runs, apart", blocks(4096)},
      {"97 runs of 512 bytes back to back", planned_copies(0, 0, 512, 97, 512, 512)},
      {"three runs of 8000 bytes back to back", planned_copies(0, 0, 8000, 3, 8000, 8000)},
      {"one run of 40000 bytes", planned_copies(0, 0, 40000, 1, 0, 0)},
      {"two runs of 20000 bytes back to back", planned_copies(0, 0, 20000, 2, 20000, 20000)},
      {"gaps at the destination", planned_copies(0, 0, 16, 4, 16, 32)},
      {"gaps at the source", planned_copies(0, 0, 16, 4, 32, 16)},
  };
  for (const auto& c : cases) {
    const auto copy = prepare_planned_copy(c.geometry, 16384, 0x40000, 0x40000);
    ASSERT_TRUE(copy) << c.name << ": " << debug_text(copy.error());
    EXPECT_EQ(cost::exchange::copy_transfers(c.geometry, target::HardwareTarget::Vyx21),
              copy->joined.size())
        << c.name << ": " << shapes_text(piece_shapes(copy->joined));
  }
}

}  // namespace
}  // namespace vyx::codegen::exchange
