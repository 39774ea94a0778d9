/*
 * Pins how receive events become instruction words: the sharing and grouping rules first, then
 * delay filling, then whole event lists, and last the two words of a SENDPICP. Small factories
 * build the events, and tables compare exact words, the running cycle count and the error text.
 * The expected words rest on one convention: a delay or single control with operand n advances n +
 * 1 cycles and the control takes effect as that advance ends, while a SENDPICP applies its two
 * controls one cycle after it starts. A randomized test decodes the encoded words and compares the
 * controls' cycles with those of the events.
 */
#include "vyx/target/exchange/receive.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/random.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::kNeutral;
using testing::outcome;
using testing::schedule;
using testing::timed_controls;
using testing::TimedControl;

// The advance operand is 0 in these factories because placing an event rewrites it; only the
// control's value has to survive into the encoded word.
ReceiveEvent pointer_at(uint32_t cycles, uint32_t word_address = 0x100) {
  return {cycles, delay_pic(0, 0, word_address), ReceiveEventKind::Pointer};
}
ReceiveEvent format_at(uint32_t cycles, uint32_t format = 1) {
  return {cycles, delay_pic(0, 1, format), ReceiveEventKind::Format};
}
ReceiveEvent source_at(uint32_t cycles, uint32_t tile = 77) {
  return {cycles, delay_xpic(0, 0, tile), ReceiveEventKind::OrdinarySource};
}
// Uses a paired kind and a second operand of 1 where source_at uses an ordinary kind and 0, so
// tests that mix the two cover both sorts of XPIC control.
ReceiveEvent neutral_at(uint32_t cycles) {
  return {cycles, delay_xpic(0, 1, kNeutral), ReceiveEventKind::PairedNeutral};
}

TEST(ReceiveEventsTest, KindsAndSharingRule) {
  EXPECT_TRUE(is_pic(ReceiveEventKind::Pointer));
  EXPECT_TRUE(is_pic(ReceiveEventKind::Format));
  for (auto kind : {ReceiveEventKind::OrdinarySource, ReceiveEventKind::OrdinaryNeutral,
                    ReceiveEventKind::PairedSource, ReceiveEventKind::PairedNeutral}) {
    EXPECT_TRUE(is_xpic(kind));
    EXPECT_FALSE(is_pic(kind));
  }
  // The mixed pair is tried in both orders, since the rule must not depend on which event comes
  // first. The refusals then break one condition at a time: two PICs, two XPICs, and a good mix
  // whose cycles 5 and 6 differ.
  EXPECT_TRUE(receive_events_can_share_instruction(pointer_at(5), source_at(5)));
  EXPECT_TRUE(receive_events_can_share_instruction(neutral_at(5), format_at(5)));
  EXPECT_FALSE(receive_events_can_share_instruction(pointer_at(5), format_at(5)));
  EXPECT_FALSE(receive_events_can_share_instruction(source_at(5), neutral_at(5)));
  EXPECT_FALSE(receive_events_can_share_instruction(pointer_at(5), source_at(6)));
}

TEST(ReceiveEventsTest, ValidateAcceptsSinglesAndMixedPairsOnly) {
  struct Case {
    const char* name;
    std::vector<ReceiveEvent> events;
    bool valid;
  };
  // Each refused list breaks the rule in one group. The last one opens with a good pair on cycle 1
  // and has three controls on cycle 7, so a check that stopped after the first group would accept
  // it.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"singles", {pointer_at(1), source_at(2), format_at(3)}, true},
      {"mixed pair", {source_at(1), pointer_at(4), neutral_at(4), format_at(9)}, true},
      {"two pics", {source_at(1), pointer_at(4), format_at(4)}, false},
      {"two xpics", {source_at(4), neutral_at(4)}, false},
      {"three", {source_at(4), pointer_at(4), neutral_at(4)}, false},
      {"three after pairs",
       {source_at(1), pointer_at(1), pointer_at(7), source_at(7), format_at(7)},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_receive_events(c.events)),
              c.valid ? "ok" : schedule("incompatible simultaneous receive controls"))
        << c.name;
  }
}

TEST(ReceiveEventsTest, GroupEndIsTheFirstEventOfALaterCycle) {
  // Cycle 4 holds three events, a group validation would refuse, because group_end compares cycles
  // and not kinds. Starting inside a group gives the same end as starting at its head: indices 1,
  // 2 and 3 all give 4.
  const std::vector<ReceiveEvent> events = {source_at(1),  pointer_at(4), neutral_at(4),
                                            format_at(4),  source_at(9),  pointer_at(12),
                                            neutral_at(12)};
  // From each event: one past the last event of its cycle.
  const std::vector<std::size_t> ends = {1, 4, 4, 4, 5, 7, 7};
  for (std::size_t first = 0; first < events.size(); ++first)
    EXPECT_EQ(group_end(events, first), ends[first]) << "from " << first;
}

TEST(ReceiveEventsTest, DebugText) {
  // The instruction prints in decimal: 1610612739 is 0x60000003, the PIC word with advance 0 and
  // the value 3 in its low bits.
  EXPECT_EQ(debug_text(pointer_at(7, 3)),
            "ReceiveEvent { cycles: 7, instruction: 1610612739, kind: Pointer }");
}

// One delay request. initial_words matters for the aligned form, whose parity is that of the whole
// list and not of the appended part. A failing case does not read expected; it must append
// nothing.
struct DelayCase {
  const char* name;
  std::size_t initial_words;
  uint32_t event_cycles;
  uint32_t target;
  int parity;  // -1: plain delay
  std::vector<uint32_t> expected;
  const char* error;  // empty: success
};

TEST(ReceiveEncodingTest, PlainAndAlignedDelays) {
  // An operand of n covers n + 1 cycles, so 0x7FFFF covers kMaximumDelayCycles = 524288.
  const uint32_t max_word = delay(0x7FFFF);
  // When the fewest DELAY words give the wrong parity, one more is gained by splitting a cycle
  // off: 524288 cycles become delay(524286) and delay(0), 524287 + 1. A word covers at least one
  // cycle, so a gap of 0 or 1 cannot be split, and the wrong parity is then an error.
  const std::vector<DelayCase> cases = {
      {"plain none", 0, 7, 7, -1, {}, ""},
      {"plain one", 1, 7, 17, -1, {delay(9)}, ""},
      {"plain max", 0, 0, 524288, -1, {max_word}, ""},
      {"plain max plus one", 0, 0, 524289, -1, {max_word, delay(0)}, ""},
      {"plain backwards", 0, 8, 7, -1, {}, "plan delay order"},
      {"aligned none right parity", 2, 5, 5, 0, {}, ""},
      {"aligned none wrong parity", 1, 5, 5, 0, {}, "SENDPICP instruction alignment"},
      {"aligned one cycle wrong parity", 0, 5, 6, 0, {}, "SENDPICP instruction alignment"},
      {"aligned one cycle right parity", 0, 5, 6, 1, {delay(0)}, ""},
      {"aligned two cycles wrong parity", 0, 5, 7, 0, {delay(0), delay(0)}, ""},
      {"aligned max wrong parity", 1, 0, 524288, 1, {delay(524286), delay(0)}, ""},
      {"aligned max right parity", 1, 0, 524288, 0, {max_word}, ""},
      {"aligned two words and one more", 0, 0, 1048577, 1, {max_word, max_word, delay(0)}, ""},
      {"aligned backwards", 0, 8, 7, 0, {}, "plan delay order"},
  };
  for (const DelayCase& c : cases) {
    // Only the number of these filler words counts, as it sets the starting parity; they are cut
    // off again before the comparison.
    std::vector<uint32_t> words(c.initial_words, RETURN_INSTRUCTION);
    uint32_t event_cycles = c.event_cycles;
    const auto result = c.parity < 0
                            ? append_plain_delay(words, event_cycles, c.target)
                            : append_plain_delay_aligned(words, event_cycles, c.target,
                                                         static_cast<std::size_t>(c.parity));
    const std::vector<uint32_t> appended(words.begin() + static_cast<long>(c.initial_words),
                                         words.end());
    // For these delay requests a failure must leave both the list and the cycle count untouched,
    // which is stricter than what append_receive_events is held to below.
    if (*c.error != '\0') {
      EXPECT_EQ(outcome(result), schedule(c.error)) << c.name;
      EXPECT_TRUE(appended.empty()) << c.name;
      EXPECT_EQ(event_cycles, c.event_cycles) << c.name;
      continue;
    }
    ASSERT_EQ(outcome(result), "ok") << c.name;
    EXPECT_EQ(appended, c.expected) << c.name;
    EXPECT_EQ(event_cycles, c.target) << c.name;
    // Counts the cycles again from the words themselves, so a running count that drifted from the
    // encoded advances would show up here.
    EXPECT_EQ(*plan_event_cycles(appended), c.target - c.event_cycles) << c.name;
    if (c.parity >= 0) {
      EXPECT_EQ(words.size() % 2, static_cast<std::size_t>(c.parity)) << c.name;
    }
  }
}

// One call of append_receive_events. Unlike in DelayCase, expected is also compared when error is
// set, and then lists the words appended before the failure.
struct AppendCase {
  const char* name;
  std::size_t initial_words;
  uint32_t event_cycles;
  std::vector<ReceiveEvent> events;
  uint32_t horizon;
  bool align;
  std::vector<uint32_t> expected;  // the appended words
  const char* error;               // empty: success
};

TEST(ReceiveEncodingTest, AppendReceiveEventsWordsAndFailures) {
  // Builds the expected control-only pair: source address 0 and send control 0 mean no payload,
  // and the pair advances count_minus_one + 1 cycles.
  const auto pair_words = [](uint32_t count_minus_one, const ReceiveEvent& a,
                             const ReceiveEvent& b) {
    const std::vector<ReceiveEvent> group{a, b};
    const auto pair = *encode_send_control_pair(count_minus_one, 0, 0, group);
    return std::vector<uint32_t>{pair.first, pair.second};
  };
  const auto concat = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const auto& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // In the first case the pair for cycle 10 must start on cycle 9, so 5 cycles are filled from 4,
  // split as delay(3) and delay(0) to reach an even offset. The pair advances 2 cycles to 11, the
  // XPIC with operand 0 lands on 12, and delay(7) reaches 20. A pair stretches toward the next
  // event or the horizon, at most 64 cycles. A single control too far ahead gets a DELAY first: a
  // PIC word spans at most 128 cycles (172 + 128 = 300), an XPIC word 4096 (904 + 4096 = 5000).
  const std::vector<AppendCase> cases = {
      {"aligned pair then single",
       0,
       4,
       {source_at(10), pointer_at(10), source_at(12, 1600)},
       20,
       true,
       concat({{delay(3), delay(0)},
               pair_words(1, source_at(10), pointer_at(10)),
               {delay_xpic(0, 0, 1600), delay(7)}}),
       ""},
      {"unaligned pair takes one delay",
       0,
       4,
       {pointer_at(10), source_at(10)},
       11,
       false,
       concat({{delay(4)}, pair_words(1, pointer_at(10), source_at(10))}),
       ""},
      {"pair count 1 before next event",
       0,
       0,
       {pointer_at(3), source_at(3), format_at(4)},
       4,
       false,
       concat({{delay(1)}, pair_words(0, pointer_at(3), source_at(3)), {delay_pic(0, 1, 1)}}),
       ""},
      {"pair count capped at 64",
       0,
       0,
       {pointer_at(1), source_at(1)},
       100,
       false,
       concat({pair_words(63, pointer_at(1), source_at(1)), {delay(35)}}),
       ""},
      {"xpic far ahead",
       0,
       0,
       {source_at(5000, 9)},
       5000,
       false,
       {delay(903), delay_xpic(4095, 0, 9)},
       ""},
      {"pic ahead", 0, 0, {format_at(100)}, 100, false, {delay_pic(99, 1, 1)}, ""},
      {"pic far ahead",
       0,
       0,
       {pointer_at(300, 5)},
       301,
       false,
       {delay(171), delay_pic(127, 0, 5), delay(0)},
       ""},
      {"pair at phase entry",
       0,
       0,
       {pointer_at(0), source_at(0)},
       10,
       false,
       {},
       "receive control at phase entry"},
      {"last pair without time",
       0,
       0,
       {pointer_at(5), source_at(5)},
       4,
       false,
       {delay(3)},
       "empty SENDPICP interval"},
      {"last pair before horizon",
       0,
       0,
       {pointer_at(10), source_at(10)},
       5,
       false,
       {delay(8)},
       "receive control order"},
      {"aligned pair unreachable",
       0,
       8,
       {pointer_at(10), source_at(10)},
       20,
       true,
       {},
       "SENDPICP instruction alignment"},
      {"single at current cycle",
       0,
       6,
       {pointer_at(6)},
       10,
       false,
       {},
       "receive control issue interval"},
      {"single before current cycle", 0, 6, {pointer_at(5)}, 10, false, {}, "receive event order"},
      {"single not a control",
       0,
       0,
       {{5, delay(0), ReceiveEventKind::Pointer}},
       10,
       false,
       {},
       "receive timed event"},
      {"horizon before last word",
       0,
       0,
       {pointer_at(5)},
       4,
       false,
       {delay_pic(4, 0, 0x100)},
       "plan delay order"},
      {"three controls on one cycle",
       0,
       0,
       {source_at(5), pointer_at(5), neutral_at(5)},
       10,
       false,
       {},
       "incompatible simultaneous receive controls"},
  };
  for (const AppendCase& c : cases) {
    std::vector<uint32_t> words(c.initial_words, RETURN_INSTRUCTION);
    uint32_t event_cycles = c.event_cycles;
    const auto result = append_receive_events(words, event_cycles, c.events, c.horizon, c.align);
    const std::vector<uint32_t> appended(words.begin() + static_cast<long>(c.initial_words),
                                         words.end());
    // Compared before the error is looked at, so the words left behind by a failing call are
    // pinned too, such as delay(3) ahead of an empty SENDPICP interval.
    EXPECT_EQ(appended, c.expected) << c.name;
    if (*c.error != '\0') {
      EXPECT_EQ(outcome(result), schedule(c.error)) << c.name;
      continue;
    }
    ASSERT_EQ(outcome(result), "ok") << c.name;
    EXPECT_EQ(event_cycles, c.horizon) << c.name;
    EXPECT_EQ(*plan_event_cycles(appended), c.horizon - c.event_cycles) << c.name;
  }
}

// Random well-formed event lists encode into words whose controls take effect exactly on the
// events' cycles, whose length in cycles is the horizon, and (aligned) whose SENDPICP pairs all
// start at even offsets.
TEST(ReceiveEncodingTest, EncodedControlsTakeEffectOnTheirCycles) {
  // The seed comes from a fixed word, so a failing round number can be reproduced.
  Rng rng(seed_from_word("recv"));
  const std::vector<uint32_t> pic_words = {delay_pic(0, 0, 0x1234), delay_pic(0, 1, 2)};
  const std::vector<uint32_t> xpic_words = {delay_xpic(0, 0, 300), delay_xpic(0, 1, kNeutral)};
  int encoded = 0;
  for (int round = 0; round < 400; ++round) {
    const bool align = rng.boolean();
    std::vector<ReceiveEvent> events;
    uint32_t cycles = 0;
    const int groups = rng.inclusive<int>(1, 6);
    for (int g = 0; g < groups; ++g) {
      // Each step is at least 1, so the groups fall on distinct, rising cycles and none sits on
      // cycle 0, where a pair cannot take effect. Half the steps are short, to crowd the controls;
      // the others reach 6000, beyond the 4096 cycles of one XPIC word.
      cycles += rng.boolean() ? rng.inclusive<uint32_t>(1, 8) : rng.inclusive<uint32_t>(1, 6000);
      // The kind is drawn apart from the word, so a Pointer event may carry a format word. Both
      // are PICs, and the encoding is expected to keep the word's value either way.
      const ReceiveEvent pic{cycles, pic_words[rng.index(2)],
                             rng.boolean() ? ReceiveEventKind::Pointer : ReceiveEventKind::Format};
      const ReceiveEvent xpic{cycles, xpic_words[rng.index(2)], ReceiveEventKind::OrdinarySource};
      switch (rng.index(3)) {
        case 0:
          events.push_back(pic);
          break;
        case 1:
          events.push_back(xpic);
          break;
        default:
          events.push_back(pic);
          events.push_back(xpic);
      }
    }
    // The horizon may equal the last event's cycle. A closing pair still fits then, because it
    // starts one cycle earlier and so has one cycle to cover.
    const uint32_t horizon = cycles + rng.inclusive<uint32_t>(0, 100);
    std::vector<uint32_t> words;
    uint32_t event_cycles = 0;
    const auto result = append_receive_events(words, event_cycles, events, horizon, align);
    if (!result) {
      // Pairs too close to the previous control cannot be issued; nothing else may fail.
      const auto message = result.error().schedule_message();
      ASSERT_TRUE(message == "receive control order" || message == "receive event order" ||
                  message == "receive control issue interval" ||
                  message == "SENDPICP instruction alignment" ||
                  message == "empty SENDPICP interval")
          << debug_text(result.error());
      continue;
    }
    ++encoded;
    ASSERT_EQ(event_cycles, horizon);
    ASSERT_EQ(*plan_event_cycles(words), horizon);
    std::vector<TimedControl> expected;
    // Placing an event rewrites its advance, so the words are compared with the advance removed.
    for (const ReceiveEvent& e : events)
      expected.push_back({e.cycles, testing::without_advance(e.instruction)});
    std::vector<TimedControl> actual = timed_controls(words);
    // A pair yields its XPIC first; order each cycle's controls alike.
    const auto by_cycle_then_word = [](const TimedControl& a, const TimedControl& b) {
      return std::pair(a.cycles, a.control) < std::pair(b.cycles, b.control);
    };
    std::ranges::sort(expected, by_cycle_then_word);
    std::ranges::sort(actual, by_cycle_then_word);
    ASSERT_EQ(actual, expected) << "round " << round;
    if (align) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        // A pair's second word holds operands and could look like any instruction, so the loop
        // steps over it instead of testing it as the start of another pair.
        if (is_send_control_pair(words[i])) {
          ASSERT_EQ(i % 2, 0u) << "round " << round;
          ++i;
        }
      }
    }
  }
  // Rounds that fail to encode are skipped above; more than half of the 400 must succeed, or the
  // test could pass while checking next to nothing.
  EXPECT_GT(encoded, 200);
}

TEST(ReceiveEncodingTest, SendControlPairFieldsAndFailures) {
  // Every field is at its largest value, so both words must come out as all ones. The advances 5
  // and 7 in the events must be dropped: the pair's own advance is 63 + 1 = 64. The XPIC is listed
  // first here and the PIC first in the next case, so the order of the two events must not matter.
  const ReceiveEvent format{9, delay_pic(5, 1, 0x3FFFF), ReceiveEventKind::Format};
  const ReceiveEvent paired_source{9, delay_xpic(7, 1, 0x1FFF), ReceiveEventKind::PairedSource};
  const std::vector<ReceiveEvent> both{paired_source, format};
  const auto full = encode_send_control_pair(63, 0x3FFFF, 7, both);
  ASSERT_EQ(outcome(full), "ok");
  EXPECT_EQ(full->first, 0xFFFFFFFFu);
  EXPECT_EQ(full->second, 0xFFFFFFFFu);
  EXPECT_EQ(instruction_advance(full->first), 64u);

  const std::vector<ReceiveEvent> pointer_and_source{pointer_at(3, 0x14000), source_at(3, 1600)};
  const auto plain = encode_send_control_pair(1, 0x10, 1, pointer_and_source);
  ASSERT_EQ(outcome(plain), "ok");
  // Under the leading 0xF, the count 1 sits at bit 21 (0x200000), the source address 0x10 at bit 3
  // (0x80) and the send control 1 in the low three bits. The second word holds the tile from bit
  // 18 up and the pointer value in the 18 bits below.
  EXPECT_EQ(plain->first, 0xF0200081u);
  EXPECT_EQ(plain->second, (1600u << 18) | 0x14000u);

  struct Case {
    uint32_t count_minus_one, source, control;
    std::vector<ReceiveEvent> events;
    const char* message;
  };
  // The first three cases go one past a field: 6 bits of count, 18 of source address, 3 of send
  // control. The next two have one and three events instead of two, and the rest lack a PIC, lack
  // an XPIC or differ in cycle.
  const std::vector<Case> cases = {
      {64, 0, 0, both, "SENDPICP operand"},
      {0, 0x40000, 0, both, "SENDPICP operand"},
      {0, 0, 8, both, "SENDPICP operand"},
      {0, 0, 0, {format}, "SENDPICP operand"},
      {0, 0, 0, {format, paired_source, format}, "SENDPICP operand"},
      {0, 0, 0, {source_at(9), paired_source}, "SENDPICP PIC control"},
      {0, 0, 0, {format, pointer_at(9)}, "SENDPICP XPIC control"},
      {0, 0, 0, {format, source_at(10)}, "SENDPICP event time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(encode_send_control_pair(c.count_minus_one, c.source, c.control, c.events)),
              schedule(c.message))
        << c.message;
  }
}

}  // namespace
}  // namespace vyx::target
