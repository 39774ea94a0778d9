/*
 * Pins the limits of the cycle arithmetic: the longest advance of the timed control words, the
 * rewriting of an advance up to and just past each limit, and the sum over a word list up to the
 * last value that 32 bits hold. The two larger tests run tables of named cases, and the name is
 * printed with a failure. Errors are compared with their messages, so the wording is part of what
 * is checked.
 */
#include "vyx/target/exchange/cycles.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::outcome;
using testing::schedule;

TEST(InstructionCyclesTest, MaximumTimedAdvanceOnlyForControlWords) {
  EXPECT_EQ(maximum_timed_instruction_advance(delay_pic(5, 1, 7)), std::optional<uint32_t>(128));
  EXPECT_EQ(maximum_timed_instruction_advance(delay_xpic(5, 1, 7)), std::optional<uint32_t>(4096));
  EXPECT_EQ(maximum_timed_instruction_advance(delay(5)), std::nullopt);
  EXPECT_EQ(maximum_timed_instruction_advance(*encode_send(1, 1, 0)), std::nullopt);
  EXPECT_EQ(maximum_timed_instruction_advance(SYNC_SUPERVISOR_INSTRUCTION), std::nullopt);
}

TEST(InstructionCyclesTest, SetInstructionAdvanceRewritesOnlyTheAdvanceWithinItsLimits) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t advance;
    std::optional<uint32_t> expected;  // none: the call fails with `message`
    const char* message;
  };
  // DELAY has a 19-bit field, so 524288 is stored as 0x7FFFF and gives 0x40A7FFFF, while 524289
  // fails. The zero advance is given to a send as well, to show that it is rejected before the
  // word's kind is looked at. A SENDPICP first word gets the message for non-delays, not the one
  // for truncated sends.
  const std::vector<Case> cases = {
      {"delay to max", delay(3), 524288, 0x40A7FFFF, ""},
      {"delay to 1", delay(0x7FFFF), 1, 0x40A00000, ""},
      {"delay beyond", delay(3), 524289, std::nullopt, "delay advance overflow"},
      {"pic to 128 keeps value", delay_pic(0, 1, 0x2345), 128, delay_pic(127, 1, 0x2345), ""},
      {"pic beyond", delay_pic(9, 1, 0x2345), 129, std::nullopt, "PIC delay advance overflow"},
      {"xpic to 4096 keeps source", delay_xpic(0, 1, 1600), 4096, delay_xpic(4095, 1, 1600), ""},
      {"xpic beyond", delay_xpic(0, 0, 5), 4097, std::nullopt, "XPIC delay advance overflow"},
      {"zero", delay(3), 0, std::nullopt, "zero event advance"},
      {"zero before kind", *encode_send(0, 1, 0), 0, std::nullopt, "zero event advance"},
      {"send", *encode_send(0, 1, 0), 2, std::nullopt, "scheduled offset truncates a send"},
      {"send_off", send_off(70, 1, 0), 2, std::nullopt, "scheduled offset truncates a send"},
      {"sendpic", 0x70100000u, 2, std::nullopt, "scheduled offset truncates a send"},
      {"sendpicp", 0xF0000000u, 2, std::nullopt, "first scheduled event is not a delay"},
      {"sync", SYNC_SUPERVISOR_INSTRUCTION, 2, std::nullopt,
       "first scheduled event is not a delay"},
      {"return", RETURN_INSTRUCTION, 2, std::nullopt, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(word, *c.expected) << c.name;
      // Reading the advance back ties the setter to the reader: a shift changed in only one of
      // them fails here.
      EXPECT_EQ(instruction_advance(word), c.advance) << c.name;
    } else {
      EXPECT_EQ(outcome(result), schedule(c.message)) << c.name;
      EXPECT_EQ(word, c.word) << c.name << ": the word must stay unchanged";
    }
  }
}

TEST(InstructionCyclesTest, PlanEventCyclesSumsAdvancesAndSkipsPairSecondWords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t expected;
  };
  const uint32_t pair_first = 0xF0200000;  // SENDPICP of two cycles
  // The row adds up to 0 + 10 + 5 + 0 = 15. After the two-cycle pair, delay(1000) is passed over
  // as its second word, so only delay(0) adds one more. The largest total is 8191 * 524288 = 2^32
  // - 2^19, which is 0xFFF80000.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"row",
       {SYNC_SUPERVISOR_INSTRUCTION, delay(9), *encode_send(4, 1, 0), RETURN_INSTRUCTION},
       15},
      {"pair second word looks like a delay", {pair_first, delay(1000), delay(0)}, 3},
      {"pair at the very end", {delay(0), pair_first}, 3},
      {"send_off and sendpic", {send_off(4095, 1, 0), 0x70300000u}, 4096 + 2},
      {"largest total", std::vector<uint32_t>(8191, delay(0x7FFFF)), 0xFFF80000},
  };
  for (const Case& c : cases) {
    const auto cycles = plan_event_cycles(c.words);
    ASSERT_EQ(outcome(cycles), "ok") << c.name;
    EXPECT_EQ(*cycles, c.expected) << c.name;
  }

  // The sum starts 2^19 short of 2^32; a delay of 524287 cycles brings it to exactly 0xFFFFFFFF,
  // and one further cycle overflows.
  std::vector<uint32_t> top(8191, delay(0x7FFFF));
  top.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(top).value_or(0), 0xFFFFFFFFu);
  top.push_back(delay(0));
  EXPECT_EQ(outcome(plan_event_cycles(top)), schedule("plan event horizon overflow"));
}

}  // namespace
}  // namespace vyx::target
