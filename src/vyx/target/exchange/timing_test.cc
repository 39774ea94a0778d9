/*
 * Checks the timing functions against small rows built by hand from encoded words. Cycles in a row
 * are running sums: each timed word adds its advance, encoded as the advance less one, to the
 * placement offset. Receiver tests work in two stages: receive_row_timing turns a row into a base
 * timing at offset 0, then scheduled_receive_window moves that base and fits it to an item count
 * and to the tile's previous stream. Refusals are compared by their message through outcome and
 * schedule, so rewording an error in the timing code breaks these tests.
 */
#include "vyx/target/exchange/timing.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/test_support.h"
#include "vyx/target/hardware.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::kNeutral;
using testing::kReturn;
using testing::kSync;
using testing::outcome;
using testing::row_of;
using testing::schedule;

// The count field holds one less than the number of words, so send_of(7) encodes 6 and lasts 7
// cycles. A count of 0 would wrap, and the encoder's result is dereferenced directly, so pass only
// counts that encode_send accepts.
uint32_t send_of(uint32_t count) {
  return *encode_send(count - 1, 1, 0);
}

// The Sync entry takes no time and delay(n) takes n + 1 cycles. At offset 10, delay(4) before a
// 7-word send moves the payload to 15 through 22; after the send it leaves the payload end at 17
// and moves only the horizon to 22. A SENDOFF counts as payload too: 64 + 100 = 164.
TEST(SenderRowTimingTest, PayloadAndHorizonFollowTheTimedWords) {
  struct Case {
    const char* name;
    RoutingRow row;
    uint32_t offset;
    SenderRowTiming expected;
  };
  const std::vector<Case> cases = {
      {"send only", row_of({kSync, send_of(7), kReturn}), 10, {10, 17, 17}},
      {"delay before", row_of({kSync, delay(4), send_of(7), kReturn}), 10, {15, 22, 22}},
      {"delay after", row_of({kSync, send_of(7), delay(4), kReturn}), 10, {10, 17, 22}},
      {"send and sendoff",
       row_of({kSync, send_of(64), send_off(99, 1, 0), kReturn}),
       0,
       {0, 164, 164}},
      {"words after return ignored",
       row_of({kSync, send_of(2), kReturn, delay(100), send_of(5)}),
       0,
       {0, 2, 2}},
  };
  for (const Case& c : cases) {
    const auto timing = sender_row_timing(c.row, c.offset);
    ASSERT_TRUE(timing) << c.name << ": " << outcome(timing);
    EXPECT_EQ(*timing, c.expected) << c.name;
    // The renamed view must report the same three numbers in the same roles, so the one expected
    // value serves for both calls.
    const auto scheduled = scheduled_sender_timing(c.row, c.offset);
    ASSERT_TRUE(scheduled) << c.name;
    EXPECT_EQ(*scheduled, (ScheduledSenderTiming{c.expected.start_cycles, c.expected.end_cycles,
                                                 c.expected.horizon_cycles}))
        << c.name;
  }
}

// The scan ends at the first Return, so a send behind it is not payload and the row is refused
// like one that holds only delays. In the overflow case the start, 0xFFFFFFFE, still fits, but the
// 2-cycle send would end on 2^32, one past the largest cycle.
TEST(SenderRowTimingTest, MalformedRowsAreRefused) {
  struct Case {
    const char* name;
    RoutingRow row;
    uint32_t offset;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"entry", row_of({delay(1), send_of(2), kReturn}), 0, "sender row entry"},
      {"return", row_of({kSync, send_of(2), delay(3)}), 0, "sender row return"},
      {"delays only", row_of({kSync, delay(3), delay(4), kReturn}), 0, "sender payload"},
      {"payload after return", row_of({kSync, delay(3), kReturn, send_of(2)}), 0, "sender payload"},
      {"overflow", row_of({kSync, send_of(2), kReturn}), std::numeric_limits<uint32_t>::max() - 1,
       "sender event horizon overflow"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(sender_row_timing(c.row, c.offset)), schedule(c.message)) << c.name;
}

// An ordinary receiver row: source select, pointer, teardown, then a trailing delay.
RoutingRow ordinary_row(uint32_t source_advance, uint32_t pointer_advance,
                        uint32_t teardown_advance, uint32_t word_address, uint32_t tail = 5) {
  // Each advance, tail included, must be at least 1, because the encoders take it less one and 0
  // would wrap. Advances 3, 10 and 2 with tail 5 put the controls on cycles 3, 13 and 15 and the
  // end of the row on 20.
  return row_of({kSync, delay_xpic(source_advance - 1, 0, 77),
                 delay_pic(pointer_advance - 1, 0, word_address),
                 delay_xpic(teardown_advance - 1, 0, kNeutral), delay(tail - 1), kReturn});
}

TEST(ReceiveRowTimingTest, ControlsTakeEffectWhenTheirWordEnds) {
  const auto timing = receive_row_timing(ordinary_row(3, 10, 2, 0x40), 100);
  ASSERT_TRUE(timing) << outcome(timing);
  EXPECT_EQ(timing->mode, ReceiveMode::Ordinary);
  EXPECT_EQ(timing->source_cycles, 103u);
  EXPECT_EQ(timing->pointer_cycles, 113u);
  EXPECT_EQ(timing->neutral_cycles, 115u);
  EXPECT_EQ(timing->horizon_cycles, 120u);
  // The pointer control holds a word address, so 0x40 is reported as byte address 0x100.
  EXPECT_EQ(timing->pointer_address, 0x100u);
  ASSERT_EQ(timing->events.size(), 3u);
  EXPECT_EQ(timing->events[1].kind, ReceiveEventKind::Pointer);
  EXPECT_EQ(timing->events[1].instruction, delay_pic(9, 0, 0x40));

  // Moving a base timing equals timing the row at the offset.
  const auto base = receive_row_timing(ordinary_row(3, 10, 2, 0x40), 0);
  ASSERT_TRUE(base);
  const auto moved = receive_row_timing_from_base(*base, 100);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *timing);
  // After this move the controls at 3, 13 and 15 would still fit, the last on 0xFFFFFFFF, but the
  // horizon at 20 would not. The horizon therefore has to be checked as well as the events.
  EXPECT_EQ(outcome(receive_row_timing_from_base(*base, 0xFFFFFFF0u)),
            schedule("receive offset overflow"));
}

TEST(ReceiveRowTimingTest, StandAloneAndCarriedControlsShareTheirCycle) {
  // A stand-alone XPIC of advance 1 right after the entry ends on cycle 1.
  const auto alone = receive_row_timing(row_of({kSync, delay_xpic(0, 0, 77), delay_pic(0, 0, 1),
                                                delay_xpic(0, 0, kNeutral), kReturn}),
                                        0);
  ASSERT_TRUE(alone) << outcome(alone);
  EXPECT_EQ(alone->source_cycles, 1u);

  // A SENDPICP starting on cycle 0 applies both its controls on cycle 1, XPIC first.
  const std::vector<ReceiveEvent> group = {
      {1, delay_xpic(0, 0, 77), ReceiveEventKind::OrdinarySource},
      {1, delay_pic(0, 0, 0x20), ReceiveEventKind::Pointer}};
  // This pair lasts 4 cycles, so the teardown of advance 6 behind it ends on 10, although the two
  // carried controls already took effect on cycle 1.
  const auto pair = encode_send_control_pair(3, 0, 0, group);
  ASSERT_TRUE(pair);
  const auto carried = receive_row_timing(
      row_of({kSync, pair->first, pair->second, delay_xpic(5, 0, kNeutral), kReturn}), 0);
  ASSERT_TRUE(carried) << outcome(carried);
  ASSERT_EQ(carried->events.size(), 3u);
  EXPECT_EQ(carried->events[0].cycles, 1u);
  EXPECT_EQ(carried->events[0].kind, ReceiveEventKind::OrdinarySource);
  // A carried control is reported as the stand-alone word of advance 1 with the same effect, so
  // both row forms give events that can be compared directly.
  EXPECT_EQ(carried->events[0].instruction, delay_xpic(0, 0, 77));
  EXPECT_EQ(carried->events[1].cycles, 1u);
  EXPECT_EQ(carried->events[1].kind, ReceiveEventKind::Pointer);
  EXPECT_EQ(carried->pointer_address, 0x80u);
  EXPECT_EQ(carried->neutral_cycles, 10u);
  EXPECT_EQ(carried->horizon_cycles, 10u);
}

// A format control, not the kind of source, makes a row paired: value 1 or 2 starts it, 0 ends it
// and 3 is refused. A second control of the same role is refused rather than replacing the first.
// A missing pointer passes here, because only the window calculation needs one.
TEST(ReceiveRowTimingTest, ModesAndRefusedControlSets) {
  const uint32_t src = delay_xpic(0, 0, 77);
  const uint32_t teardown = delay_xpic(0, 0, kNeutral);
  const uint32_t ptr = delay_pic(0, 0, 4);
  const uint32_t paired_src = delay_xpic(0, 1, 77);
  struct Case {
    const char* name;
    RoutingRow row;
    std::string outcome;
    ReceiveMode mode;
  };
  const std::vector<Case> cases = {
      {"format 1 starts paired",
       row_of({kSync, delay_pic(0, 1, 1), ptr, delay_pic(0, 1, 0), kReturn}), "ok",
       ReceiveMode::Paired64},
      {"format 2 starts paired",
       row_of({kSync, delay_pic(0, 1, 2), ptr, delay_pic(0, 1, 0), kReturn}), "ok",
       ReceiveMode::Paired64},
      {"format 3", row_of({kSync, delay_pic(0, 1, 3), ptr, delay_pic(0, 1, 0), kReturn}),
       schedule("paired receive format value"), ReceiveMode::Ordinary},
      {"paired source without format", row_of({kSync, paired_src, ptr, kReturn}),
       schedule("incomplete paired receive format"), ReceiveMode::Ordinary},
      {"no teardown", row_of({kSync, src, ptr, kReturn}),
       schedule("incomplete ordinary receive mux"), ReceiveMode::Ordinary},
      {"no pointer times", row_of({kSync, src, teardown, kReturn}), "ok", ReceiveMode::Ordinary},
      {"two sources", row_of({kSync, src, src, teardown, kReturn}),
       schedule("multiple receive sources"), ReceiveMode::Ordinary},
      {"two teardowns", row_of({kSync, src, teardown, teardown, kReturn}),
       schedule("multiple receive teardowns"), ReceiveMode::Ordinary},
      {"two pointers", row_of({kSync, src, ptr, ptr, teardown, kReturn}),
       schedule("multiple receive pointers"), ReceiveMode::Ordinary},
      {"two format starts",
       row_of({kSync, delay_pic(0, 1, 1), delay_pic(0, 1, 2), delay_pic(0, 1, 0), kReturn}),
       schedule("multiple paired format starts"), ReceiveMode::Ordinary},
      {"two format ends",
       row_of({kSync, delay_pic(0, 1, 1), delay_pic(0, 1, 0), delay_pic(0, 1, 0), kReturn}),
       schedule("multiple paired format ends"), ReceiveMode::Ordinary},
      {"entry", row_of({src, teardown, kReturn}), schedule("receive row entry"),
       ReceiveMode::Ordinary},
      {"return", row_of({kSync, src, teardown}), schedule("receive row return"),
       ReceiveMode::Ordinary},
  };
  for (const Case& c : cases) {
    const auto timing = receive_row_timing(c.row, 0);
    EXPECT_EQ(outcome(timing), c.outcome) << c.name;
    // A refused row has no mode to compare, so the mode given in the refusal cases is never read.
    if (timing) {
      EXPECT_EQ(timing->mode, c.mode) << c.name;
    }
  }
}

// Holds one ordinary base timing for the window tests. The window function takes the base by const
// reference, so a test can call it repeatedly with other offsets, counts and streams.
class ReceiveWindowTest : public ::testing::Test {
 protected:
  // Source select on cycle 3, pointer on 13, own teardown on 15, row ends on 20 (offset 0).
  ReceiveRowTiming base_ = *receive_row_timing(ordinary_row(3, 10, 2, 0x40), 0);
};

// An ordinary receive selects its source for one cycle per item, counted from the source select:
// 103 + 10 = 113. The payload runs for the same 10 cycles but starts at the pointer, so it covers
// 113 to 123. The row's own teardown cycle does not enter the result.
TEST_F(ReceiveWindowTest, OrdinaryTeardownFollowsTheItemCount) {
  const auto window = scheduled_receive_window(base_, 100, 10, std::nullopt);
  ASSERT_TRUE(window) << outcome(window);
  EXPECT_EQ(window->source_start, 103u);
  EXPECT_EQ(window->source_end, 113u);
  EXPECT_EQ(window->payload_start, 113u);
  EXPECT_EQ(window->payload_end, 123u);
  // Tail at offset 0: horizon 20 minus max(3 + 10, 13 + 10) is floored at 0.
  EXPECT_EQ(window->horizon, 123u);
  EXPECT_EQ(window->pointer_address, 0x100u);
  ASSERT_EQ(window->events.size(), 3u);
  // The teardown moves from the row's own cycle (115) to source start + 10; the list is sorted.
  EXPECT_EQ(window->events[0].kind, ReceiveEventKind::OrdinarySource);
  EXPECT_EQ(window->events[1].cycles, 113u);
  // The pointer and the moved teardown now share cycle 113. That is allowed, as only one of them
  // is a mux control, and the teardown comes last.
  EXPECT_EQ(window->events[2].cycles, 113u);
  EXPECT_EQ(window->events[2].kind, ReceiveEventKind::OrdinaryNeutral);
}

// The tail is the part of the row left after reception ends, and it is added behind the new end.
// Here reception ends at the later of 3 + 2 and 13 + 2, so the horizon is 15 + 5 = 20.
TEST_F(ReceiveWindowTest, TrailingWorkExtendsTheHorizon) {
  // With 2 items reception ends on cycle 15 at offset 0; the row runs to 20: a tail of 5.
  const auto window = scheduled_receive_window(base_, 0, 2, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->horizon, 20u);
  // With no items the teardown would fall on the source select's cycle: two mux controls on
  // one cycle cannot be encoded.
  EXPECT_EQ(outcome(scheduled_receive_window(base_, 0, 0, std::nullopt)),
            schedule("incompatible simultaneous receive controls"));
}

// The pointer can be left out only when the previous receive was ordinary too and its next address
// equals this row's pointer address, 0x100. A stream that is one word off, has no known address or
// was paired keeps the control, since the tile's pointer would not be known to stand at the right
// place.
TEST_F(ReceiveWindowTest, OnlyAnOrdinaryContinuationDropsThePointer) {
  struct Case {
    const char* name;
    std::optional<ReceiveStream> previous;
    bool pointer_kept;
  };
  const std::vector<Case> cases = {
      {"no previous", std::nullopt, true},
      {"continues", ReceiveStream{ReceiveMode::Ordinary, 50, 60, 0x100}, false},
      {"other address", ReceiveStream{ReceiveMode::Ordinary, 50, 60, 0x104}, true},
      {"previous without address", ReceiveStream{ReceiveMode::Ordinary, 50, 60, std::nullopt},
       true},
      {"previous paired", ReceiveStream{ReceiveMode::Paired64, 50, 60, 0x100}, true},
  };
  for (const Case& c : cases) {
    const auto window = scheduled_receive_window(base_, 100, 10, c.previous);
    ASSERT_TRUE(window) << c.name;
    const bool has_pointer =
        std::any_of(window->events.begin(), window->events.end(),
                    [](const ReceiveEvent& e) { return e.kind == ReceiveEventKind::Pointer; });
    EXPECT_EQ(has_pointer, c.pointer_kept) << c.name;
    // The payload is measured from the row's pointer cycle either way.
    EXPECT_EQ(window->payload_start, 113u) << c.name;
  }
}

TEST_F(ReceiveWindowTest, MissingPointerAndOverflowsAreRefused) {
  const auto no_pointer = receive_row_timing(
      row_of({kSync, delay_xpic(0, 0, 77), delay_xpic(0, 0, kNeutral), kReturn}), 0);
  ASSERT_TRUE(no_pointer);
  // The payload start is taken from the pointer cycle, so a row that could be timed without a
  // pointer still cannot be given a window.
  EXPECT_EQ(outcome(scheduled_receive_window(*no_pointer, 0, 4, std::nullopt)),
            schedule("receive pointer event"));
  // The source select on cycle 3 plus 0xFFFFFFFF items passes 32 bits, so the error names the
  // source interval.
  EXPECT_EQ(outcome(scheduled_receive_window(base_, 0, 0xFFFFFFFFu, std::nullopt)),
            schedule("receive source timing overflow"));
  // With no items the mux controls would also collide, but moving the base to this offset fails
  // first, and that is the error reported.
  EXPECT_EQ(outcome(scheduled_receive_window(base_, 0xFFFFFFF0u, 0, std::nullopt)),
            schedule("receive offset overflow"));
}

// A paired receive keeps the control cycles of its row instead of deriving the teardown from the
// item count. Its source interval runs from the earlier of source select and format start, 2, to
// the later of format end and teardown, 12, which offset 10 turns into 12 and 22.
TEST(PairedReceiveWindowTest, SourceIntervalSpansMuxAndFormat) {
  // Paired source on 2, format start on 4, pointer on 6, format end on 10, teardown on 12.
  const auto base = receive_row_timing(
      row_of({kSync, delay_xpic(1, 1, 77), delay_pic(1, 1, 1), delay_pic(1, 0, 8),
              delay_pic(3, 1, 0), delay_xpic(1, 1, kNeutral), delay(2), kReturn}),
      0);
  ASSERT_TRUE(base) << outcome(base);
  EXPECT_EQ(base->mode, ReceiveMode::Paired64);
  // The previous stream's next address, 32, equals this row's pointer address, 8 words of 4 bytes.
  // An address match alone must therefore not drop the pointer.
  const auto window =
      scheduled_receive_window(*base, 10, 3, ReceiveStream{ReceiveMode::Ordinary, 0, 0, 32});
  ASSERT_TRUE(window) << outcome(window);
  EXPECT_EQ(window->source_start, 12u);
  EXPECT_EQ(window->source_end, 22u);
  EXPECT_EQ(window->payload_start, 16u);
  // Three 64-bit items take three cycles, one per item and not one per 32-bit word.
  EXPECT_EQ(window->payload_end, 19u);
  // Tail: row horizon 15 minus max(12, 9) = 3.
  EXPECT_EQ(window->horizon, 25u);
  // A paired receive never continues a stream: its pointer stays.
  EXPECT_EQ(window->events.size(), 5u);
}

// One phase costs 4 bytes and one chunk 168, six rows of 7 words of 4 bytes, which gives 172 for
// one of each. The expected numbers depend on the target's plan_words and change with it.
TEST(EstimatedRowBytesTest, FourBytesPerPhaseAndSixShortRowsPerChunk) {
  const ExchangeConstants& constants = HardwareTarget::Vyx21.exchange();
  EXPECT_EQ(estimated_row_bytes(constants, 1, 1), 172u);
  EXPECT_EQ(estimated_row_bytes(constants, 0, 0), 0u);
  EXPECT_EQ(estimated_row_bytes(constants, 3, 2), 12u + 336u);
  EXPECT_EQ(estimated_row_bytes(constants, std::numeric_limits<uint64_t>::max(), 1),
            std::numeric_limits<uint64_t>::max());
  // The chunk product has to saturate on its own, even with no phases to add.
  EXPECT_EQ(estimated_row_bytes(constants, 0, uint64_t{1} << 62),
            std::numeric_limits<uint64_t>::max());
  ExchangeConstants short_rows = constants;
  // A plan shorter than 2 words must count as an empty row, not wrap on the subtraction, which
  // leaves just 5 phases of 4 bytes.
  short_rows.plan_words = 1;
  EXPECT_EQ(estimated_row_bytes(short_rows, 5, 100), 20u);
}

}  // namespace
}  // namespace vyx::target
