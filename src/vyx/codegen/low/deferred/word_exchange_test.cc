/*
 * Checks how word exchanges are counted and when they beat packing, rising from plain span lists
 * to mappings over real shards and then to priced decisions. `WordLowering` pushes F16 shards into
 * a two-tile lowering and makes each call with its capturing sink installed, so a test can compare
 * the result and the trace events together. `PackedDestination` builds on it with a destination of
 * known packing price and a mapping worth exactly one fragment, which lets a test set the exchange
 * price by repeating that mapping. Events pile up in a fixture's sink, so tests that count them
 * build a fresh fixture for each case.
 */
#include "vyx/codegen/low/deferred/word_exchange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

// Only the storage order differs between the layouts made here; the tiling stays the same, so a
// change in price comes from the order or the extents.
Layout word_layout(StorageOrder order) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.order = std::move(order);
  return layout;
}

// A lowering over two tiles on which tests push shards, with a sink that hears its events.
struct WordLowering {
  test_support::Lowering lowering{2};
  diag::CapturingSink sink;

  // An F16 shard with these extents of a tensor that they span exactly.
  LowShardId shard(TensorRegion extents, StorageOrder order = StorageOrder::Linear) {
    // The physical ends become the dimensions, so padding counts as part of the tensor: columns
    // {1, 0, 16, 24} give a dimension of 24, not 16. This matches the extents only while they
    // start at 0.
    std::vector<uint32_t> dims;
    for (const ShardExtent& extent : extents)
      dims.push_back(extent.physical_end);
    LowShard shard;
    shard.tensor_type = TensorType(dims, Precision::F16, word_layout(std::move(order)));
    // The loop above has to read the extents before they are moved away here.
    shard.extents = std::move(extents);
    return *lowering.state.shards.push_shard(std::move(shard));
  }
  // A flat F16 shard of `elements` elements, read whole.
  ShardView flat(uint32_t elements) {
    // An F16 element takes 2 bytes, so `flat(32)` is one run of 64 bytes and `flat(1)` is half a
    // word.
    return lowering.state.shards.full_view(shard(TensorRegion{{0, 0, elements, elements}}));
  }

  LowResult<std::optional<uint64_t>> fragments(const std::vector<ViewMapping>& mappings) {
    // The guard needs a name: an unnamed temporary would be gone before the call below emits
    // anything.
    const diag::ScopedSink installed(sink);
    return mapping_word_exchange_fragments(lowering.state.shards, lowering.state.work,
                                           lowering.state.target, mappings);
  }
  LowResult<bool> direct(const std::vector<ViewMapping>& mappings, LowShardId destination) {
    const diag::ScopedSink installed(sink);
    return mappings_benefit_from_word_exchange(lowering.state.shards, lowering.state.work,
                                               lowering.state.target, mappings, destination);
  }
};

TEST(PairedWordFragments, CutsAtEitherSidesSpanEndAndAtTheCap) {
  struct Case {
    std::string name;
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    uint32_t cap;
    std::optional<uint64_t> fragments;
  };
  // In "staggered runs" the first source span of 8 bytes is cut at 4 by the destination, its other
  // 4 bytes open the 12-byte span, and the last 8 fill it: 4 + 4 + 8, three runs. In "cut at the
  // cap" 40000 bytes split into 16592 + 16592 + 6816. A cap of 0 leaves an empty run, which gives
  // none, while two empty lists give a valid count of 0.
  const std::vector<Case> cases = {
      {"one run into two", {{0, 64}}, {{0, 32}, {100, 32}}, 16592, 2},
      {"cut at the cap", {{0, 40000}}, {{8, 40000}}, 16592, 3},
      {"staggered runs", {{0, 8}, {16, 8}}, {{0, 4}, {8, 12}}, 100, 3},
      {"cap below a run", {{0, 12}}, {{4, 12}}, 8, 2},
      {"nothing to move", {}, {}, 16, 0},
      {"source ends first", {{0, 8}}, {{0, 12}}, 16, std::nullopt},
      {"destination ends first", {{0, 12}}, {{0, 8}}, 16, std::nullopt},
      {"half-word run", {{0, 6}, {8, 2}}, {{0, 8}}, 16, std::nullopt},
      {"empty span", {{0, 0}}, {{0, 4}}, 16, std::nullopt},
      {"empty span alone", {{0, 0}}, {}, 16, std::nullopt},
      {"no room per transfer", {{0, 4}}, {{0, 4}}, 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paired_word_fragments(c.source, c.destination, c.cap), c.fragments) << c.name;
}

TEST(SpanWords, AlignedSpansStartAndEndOnWordsAndTotalsAddUp) {
  EXPECT_TRUE(spans_word_aligned(std::vector<ByteSpan>{{0, 4}, {12, 8}}));
  EXPECT_TRUE(spans_word_aligned(std::vector<ByteSpan>{}));
  // The length of 8 is whole words, but the span starts at byte 14; the next case starts aligned
  // at 12 and ends at 18.
  EXPECT_FALSE(spans_word_aligned(std::vector<ByteSpan>{{0, 4}, {14, 8}}));
  EXPECT_FALSE(spans_word_aligned(std::vector<ByteSpan>{{0, 4}, {12, 6}}));
  EXPECT_EQ(span_total_bytes(std::vector<ByteSpan>{{0, 4}, {12, 6}}), 10u);
  // Two spans of the largest 32-bit length need a 64-bit sum; a 32-bit one would wrap to
  // 0xFFFFFFFE.
  EXPECT_EQ(span_total_bytes(std::vector<ByteSpan>{{0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}}),
            0x1FFFFFFFEu);
}

TEST(MappingWordExchangeFragments, CountsTheFragmentsOfEveryPairInLogicalOrder) {
  WordLowering fixture;
  // Two rows of 16 elements in a shard padded to 24 columns: two runs of 32 bytes.
  const LowShardId padded = fixture.shard(TensorRegion{{0, 0, 2, 2}, {1, 0, 16, 24}});
  // The view leaves out 8 padding columns per row, so its rows lie at bytes 0 to 32 and 48 to 80.
  // The flat source is a single run of 64 bytes, and only the gap in the destination cuts it in
  // two.
  const ShardView two_rows{padded, {{0, 0, 2, 2}, {1, 0, 16, 16}}};
  const ViewMapping into_rows{fixture.flat(32), two_rows};
  const ViewMapping long_run{fixture.flat(20000), fixture.flat(20000)};

  EXPECT_EQ(fixture.fragments({into_rows}).value(), std::optional<uint64_t>(2));
  EXPECT_EQ(fixture.fragments({long_run}).value(), std::optional<uint64_t>(3));
  // The counts add up as 2 + 3 + 2; a mapping listed twice is counted twice.
  EXPECT_EQ(fixture.fragments({into_rows, long_run, into_rows}).value(),
            std::optional<uint64_t>(7));
  // No mappings means nothing to exchange, a count of 0, which differs from the empty optional of
  // a pair that cannot be exchanged.
  EXPECT_EQ(fixture.fragments({}).value(), std::optional<uint64_t>(0));
  EXPECT_TRUE(fixture.sink.events().empty());
}

TEST(MappingWordExchangeFragments, ReportsAPairThatIsNotWordSized) {
  struct Case {
    std::string name;
    uint32_t source_elements;
    uint32_t destination_elements;
    bool aligned;
  };
  // Each case breaks another part of the rule: 2 bytes into 2 fail on alignment alone, 64 into 68
  // on the totals alone, and 6 into 8 on both.
  const Case cases[] = {
      {"a 2-byte span", 1, 1, false},
      {"64 bytes into 68", 32, 34, true},
      {"6 bytes into 8", 3, 4, false},
  };
  for (const Case& c : cases) {
    WordLowering fixture;
    const ViewMapping fits{fixture.flat(2), fixture.flat(2)};
    const ViewMapping broken{fixture.flat(c.source_elements), fixture.flat(c.destination_elements)};
    // The pair after the broken one would fail too; only the first failure is reported.
    const auto fragments = fixture.fragments({fits, broken, broken});
    // A pair that cannot be exchanged is an answer and not an error: the outer result holds a
    // value, and the optional inside it is empty.
    ASSERT_TRUE(fragments.has_value()) << c.name;
    EXPECT_EQ(*fragments, std::nullopt) << c.name;

    const auto events = fixture.sink.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, diag::Level::Trace);
    EXPECT_EQ(events[0].target, "vyx_codegen::low");
    EXPECT_EQ(events[0].message, "deferred logical fragment cannot be exchanged directly");
    const std::vector<ByteSpan> source_spans{{0, 2 * c.source_elements}};
    const std::vector<ByteSpan> destination_spans{{0, 2 * c.destination_elements}};
    // The vectors compare element by element, so the order of the fields is checked along with
    // their names and text.
    EXPECT_EQ(events[0].fields,
              (std::vector<diag::Field>{
                  {"source", debug_text(broken.source)},
                  {"destination", debug_text(broken.destination)},
                  {"source_order", "Linear"},
                  {"destination_order", "Linear"},
                  {"source_spans", debug_text(source_spans)},
                  {"destination_spans", debug_text(destination_spans)},
                  {"aligned", c.aligned ? "true" : "false"},
                  {"source_bytes", std::to_string(2 * c.source_elements)},
                  {"destination_bytes", std::to_string(2 * c.destination_elements)},
              }))
        << c.name;
  }
}

TEST(MappingWordExchangeFragments, PassesOnTheStorageErrorOfAViewOutsideItsShard) {
  WordLowering fixture;
  const ShardView source = fixture.flat(4);
  // The view asks for 8 elements of a shard that holds 4. The destination has 8 as well, so the
  // byte totals would agree and only the bounds are at fault.
  const ShardView beyond{source.shard, {{0, 0, 8, 8}}};
  const auto fragments = fixture.fragments({ViewMapping{beyond, fixture.flat(8)}});
  ASSERT_FALSE(fragments.has_value());
  EXPECT_TRUE(fragments.error().is<LowLoweringError::Storage>());
}

// A 16 x 16 F16 destination in the matrix unit's output order: 512 bytes whose packing costs
// 256 elements x 10 cycles + one launch = 2571 cycles, against 160 cycles per fragment.
struct PackedDestination {
  // `fixture` must stay the first member: the initializers of the two below push shards into it,
  // and members are initialized in declaration order.
  WordLowering fixture;
  LowShardId destination;
  ViewMapping word;

  // Fewer than 16 logical rows turn the rest into padding. The physical size stays 16 x 16, and
  // the packing price with it.
  explicit PackedDestination(uint32_t logical_rows)
      : destination(fixture.shard(TensorRegion{{0, 0, logical_rows, 16}, {1, 0, 16, 16}},
                                  StorageOrder::Native(NativeKernelOrder::Output))),
        word{fixture.flat(2), fixture.flat(2)} {}

  // Yields `count` copies of the one-word mapping, each a fragment of its own: 16 copies cost 16 x
  // 160 = 2560 cycles.
  std::vector<ViewMapping> words(std::size_t count) const { return {count, word}; }
};

TEST(MappingsBenefitFromWordExchange, ChoosesWordExchangeOnlyWhenStrictlyCheaper) {
  // The destination is the first shard the constructor pushes, so it sits at index 0.
  const TensorType packed_type =
      PackedDestination(16).fixture.lowering.state.shards.list[0].tensor_type;
  // Pins the packing price first, so that a changed cost model fails here and not as a puzzling
  // choice below.
  ASSERT_EQ(cost::row_major_pack_cycles(packed_type, 256), 2571u);
  struct Case {
    std::string name;
    uint32_t logical_rows;
    std::size_t fragments;
    bool direct;
    uint64_t fragment_cycles;
  };
  // Against 2571 cycles, 16 fragments at 2560 win and 17 at 2720 lose. With 10 logical rows the
  // same 16 fragments rise to 2582 and lose too; the fill is priced on all 512 bytes, not just on
  // the six padded rows.
  const Case cases[] = {
      {"16 fragments undercut packing", 16, 16, true, 2560},
      {"17 fragments do not", 16, 17, false, 2720},
      // Filling the padding adds a launch and 512 / 48 cycles, rounded up.
      {"padding tips the balance", 10, 16, false, 2560 + 11 + 11},
      {"nothing to exchange", 16, 0, true, 0},
      {"nothing to exchange but padding", 10, 0, true, 22},
  };
  for (const Case& c : cases) {
    PackedDestination packed(c.logical_rows);
    const auto direct = packed.fixture.direct(packed.words(c.fragments), packed.destination);
    ASSERT_TRUE(direct.has_value()) << c.name;
    EXPECT_EQ(*direct, c.direct) << c.name;

    const auto events = packed.fixture.sink.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, diag::Level::Trace);
    EXPECT_EQ(events[0].message, "selected logical conversion materialization");
    EXPECT_EQ(events[0].fields, (std::vector<diag::Field>{
                                    {"destination", debug_text(packed.destination.index())},
                                    {"fragments", std::to_string(c.fragments)},
                                    {"fragment_cycles", std::to_string(c.fragment_cycles)},
                                    {"packed_cycles", "2571"},
                                    {"direct", c.direct ? "true" : "false"},
                                }))
        << c.name;
  }
}

TEST(MappingsBenefitFromWordExchange, NeverChoosesWordExchangeAgainstAFreePacking) {
  WordLowering fixture;
  // Row-major data needs no packing, so even an empty exchange only ties.
  const ShardView row_major = fixture.flat(16);
  const auto direct = fixture.direct({}, row_major.shard);
  ASSERT_TRUE(direct.has_value());
  // This tie of 0 against 0 pins the strict comparison; a test for "not dearer" would answer true.
  EXPECT_FALSE(*direct);
}

TEST(MappingsBenefitFromWordExchange, DecidesWithoutAPriceWhenThePairsCannotBeExchanged) {
  PackedDestination packed(16);
  const ViewMapping half_word{packed.fixture.flat(1), packed.fixture.flat(1)};
  const auto direct = packed.fixture.direct({packed.word, half_word}, packed.destination);
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(*direct);
  const auto events = packed.fixture.sink.events();
  // The single event is the one about the fragment, which shows that no prices were compared after
  // the count came back empty.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "deferred logical fragment cannot be exchanged directly");
}

}  // namespace
}  // namespace vyx::codegen::low
