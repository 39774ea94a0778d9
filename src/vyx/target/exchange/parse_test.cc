/*
 * Exercises the exchange-word decoder from single words up to whole programs, then the validator
 * that compares a program with a tile's schedule. Small helpers build expected controls, sends and
 * schedule events, so the tables can state each case as words in and a result or error text out.
 * Cycle numbers in the later tests are running sums: each word starts where the previous one
 * ended, beginning at cycle 0. The last tests encode a schedule and validate the result, capture
 * the diagnostic event of a control mismatch, and pin the order of controls.
 */
#include "vyx/target/exchange/parse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/target/exchange/encoding.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target::parse {
namespace {

using target::testing::kReturn;
using target::testing::kSync;
using target::testing::outcome;
using target::testing::row_of;
using target::testing::schedule;

// The value is taken verbatim, so a caller that expects the format flag must include it: 0x40123
// is the flag 0x40000 plus 0x123.
IncomingControl pic(uint32_t value) {
  return {IncomingControlStream::Pic, value};
}
IncomingControl xpic(uint32_t value) {
  return {IncomingControlStream::Xpic, value};
}
// `send_control` is optional because a SENDPIC word has no such bits; its cases pass nullopt,
// which differs from an explicit 0.
PlanOperation send(SendEncoding encoding, uint32_t words, uint32_t raw_operand,
                   std::optional<uint8_t> send_control, std::vector<IncomingControl> controls) {
  return {PlanOperation::Send{encoding, words, raw_operand, send_control, std::move(controls)}};
}

TEST(DecodeOperationTest, EveryWordKindDecodesWithItsFieldsAndCycles) {
  // The count field at bit 21 holds one less than the number of words, so 5 decodes as 6 words and
  // 6 cycles. The operand 0x103 sits above three low bits, which hold send control 1.
  const uint32_t pair_first = 0xF8000000u | (5u << 21) | (0x103u << 3) | 1u;
  // The upper 14 bits are the XPIC with its paired flag 0x2000, the lower 18 the PIC value. That
  // leaves no room here for the PIC's format flag, yet the decoded control must show it as
  // 0x40000.
  const uint32_t pair_second = ((0x2000u | 77u) << 18) | 0x2345u;
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    DecodedOperation expected;
  };
  // Count fields hold one less than the length: `delay(9)` lasts 10 cycles, and 0x79200801 has 9
  // in its count field and sends 10 words. Return, sync and unknown words take no cycles but still
  // use one word, so a decoding loop moves on past them.
  const std::vector<Case> cases = {
      {"return", {kReturn}, {{PlanOperation::Return{}}, 0, 1}},
      {"delay", {delay(9)}, {{PlanOperation::Delay{}}, 10, 1}},
      {"pic", {delay_pic(99, 1, 0x123)}, {{PlanOperation::IncomingControl{pic(0x40123)}}, 100, 1}},
      {"xpic",
       {delay_xpic(4095, 1, 1600)},
       {{PlanOperation::IncomingControl{xpic(0x2640)}}, 4096, 1}},
      {"sendpicp",
       {pair_first, pair_second},
       {send(SendEncoding::PicPair, 6, 0x103, 1, {xpic(0x2000 | 77), pic(0x40000 | 0x2345)}), 6,
        2}},
      {"sendpic xpic",
       {0x70100000u | (6u << 21) | (1u << 18) | 77u},
       {send(SendEncoding::Pic, 7, 77, std::nullopt, {xpic(0x2000 | 77)}), 7, 1}},
      {"sendpic format",
       {0x70100000u | (3u << 18) | 2u},
       {send(SendEncoding::Pic, 1, 2, std::nullopt, {pic(0x40002)}), 1, 1}},
      {"send", {0x79200801u}, {send(SendEncoding::Explicit, 10, 0x100, 1, {}), 10, 1}},
      {"sendoff", {send_off(4095, 2, 5)}, {send(SendEncoding::Offset, 4096, 5, 2, {}), 4096, 1}},
      {"sync", {kSync}, {{PlanOperation::Sync{3}}, 0, 1}},
      {"unknown", {0u}, {{PlanOperation::Unknown{0}}, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
  // The pair's first word is the last in the list, so its second word is missing. This is bad
  // input and comes back as an error value, unlike an offset outside the list.
  EXPECT_EQ(outcome(decode_operation(std::vector<uint32_t>{kReturn, pair_first}, 1)),
            schedule("truncated SENDPICP payload"));
}

// The caller only decodes inside the list; an offset past its end is a broken invariant, not a
// read past the words.
TEST(DecodeOperationTest, OffsetOutsideTheListIsAnInvariantViolation) {
  EXPECT_THROW((void)decode_operation(std::vector<uint32_t>{}, 0), InvariantViolation);
  // An offset equal to the list's length is already outside, so the bound is strict.
  EXPECT_THROW((void)decode_operation(std::vector<uint32_t>{kReturn}, 1), InvariantViolation);
}

TEST(DiagnosePlanProgramTest, InstructionsTileTheCyclesFromZero) {
  const auto only_return = diagnose_plan_program(std::vector<uint32_t>{kReturn}, std::nullopt);
  ASSERT_TRUE(only_return);
  ASSERT_EQ(only_return->instructions.size(), 1u);
  // A lone return spans cycles 0 to 0 and has no address, because no base address was given.
  EXPECT_EQ(only_return->instructions[0],
            (DecodedPlanInstruction{0, std::nullopt, 0, 0, {PlanOperation::Return{}}}));
  EXPECT_EQ(only_return->end_cycle, 0u);
  EXPECT_EQ(only_return->row_words, 1u);

  // The SENDPICP's second word (0 here, an unknown word on its own) is never decoded alone.
  const std::vector<uint32_t> words = {delay(4), 0xF0000000u, 0u, delay(2), kReturn};
  const auto program = diagnose_plan_program(words, 0x1000);
  ASSERT_TRUE(program) << outcome(program);
  ASSERT_EQ(program->instructions.size(), 4u);
  // The pair fills words 1 and 2, so the third instruction starts at word 3, at address 0x1000 + 3
  // * 4 = 0x100C. The first delay covers cycles 0 to 5 and the pair 5 to 6, so this one runs from
  // 6 to 9.
  EXPECT_EQ(program->instructions[2].word_offset, 3u);
  EXPECT_EQ(program->instructions[2].address, 0x100Cu);
  EXPECT_EQ(program->instructions[2].start_cycle, 6u);
  EXPECT_EQ(program->instructions[2].end_cycle, 9u);
  EXPECT_EQ(program->end_cycle, 9u);
  EXPECT_EQ(program->row_words, 5u);

  // From this base the instruction at word 3 would lie at 0x100000004, which does not fit in 32
  // bits.
  EXPECT_EQ(outcome(diagnose_plan_program(words, 0xFFFFFFF8u)),
            schedule("diagnostic row address overflow"));
  // Each delay lasts 0x80000 cycles, and 8192 of them make exactly 2^32, one more than a 32-bit
  // cycle can hold. Only the last word overflows.
  const std::vector<uint32_t> long_words(8192, delay(0x7FFFF));
  EXPECT_EQ(outcome(diagnose_plan_program(long_words, std::nullopt)),
            schedule("diagnostic event horizon overflow"));
}

TileProgramSchedule schedule_of(std::vector<ScheduledSenderRow> senders,
                                std::vector<ReceiveEvent> events, uint32_t horizon) {
  return TileProgramSchedule{std::move(senders), std::move(events), horizon, std::nullopt};
}

// The event's own `cycles` says when the control takes effect; the word supplies just the stream
// and value, so its delay field stays 0. The second argument 0 leaves the paired flag clear,
// giving the plain value 77.
ReceiveEvent xpic_event(uint32_t cycles, uint32_t source = 77) {
  return {cycles, delay_xpic(0, 0, source), ReceiveEventKind::OrdinarySource};
}
ReceiveEvent pointer_event(uint32_t cycles, uint32_t value = 0x80) {
  return {cycles, delay_pic(0, 0, value), ReceiveEventKind::Pointer};
}

TEST(ValidateTileProgramTest, ProgramsMustMatchTheirSchedule) {
  // One message of 10 words on cycles 5 to 15.
  const ScheduledSenderRow message{row_of({kSync, 0x79200801u, kReturn}), 5, 15};
  // Seven words with an XPIC for source 77. Placed after a delay to cycle 5 and a three-word send,
  // it covers cycles 8 to 15 and its control takes effect on 9, one cycle after its start.
  const uint32_t sendpic_xpic_on_9 = 0x70100000u | (6u << 21) | 77u;
  // A control-only SENDPICP starting on cycle 4: its XPIC and PIC take effect on cycle 5.
  const auto control_pair =
      *encode_send_control_pair(1, 0, 0, std::vector{xpic_event(5), pointer_event(5)});
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    TileProgramSchedule schedule;
    std::string outcome;
  };
  // A stand-alone control takes effect when its word ends: `delay(4)` ends on 5 and the 100-cycle
  // PIC on 105. Several sends may cover one message if they leave no gap: 5 to 8, 8 to 10 and 10
  // to 15 together make 5 to 15. Apart from the two horizon cases, the failing programs end on
  // their schedule's horizon, since an earlier mismatch there would hide the error being tested.
  // In the gap case, for example, 3 + 7 words are sent, but cycle 8 is a pause.
  const std::vector<Case> cases = {
      {"stand-alone control ends on its cycle",
       {delay(4), delay_pic(99, 0, 0x80), kReturn},
       schedule_of({}, {pointer_event(105)}, 105),
       "ok"},
      {"carried control one cycle after the word starts",
       {delay(4), 0x78400801u, sendpic_xpic_on_9, delay(4), kReturn},
       schedule_of({message}, {xpic_event(9)}, 20),
       "ok"},
      {"pic and xpic on one cycle in either order",
       {delay(3), control_pair.first, control_pair.second, kReturn},
       schedule_of({}, {pointer_event(5), xpic_event(5)}, 6),
       "ok"},
      {"send, sendpic and sendoff back to back",
       {delay(4), 0x78400801u, 0x70100000u | (1u << 21) | 77u, send_off(4, 1, 0), delay(4),
        kReturn},
       schedule_of({message}, {xpic_event(9)}, 20),
       "ok"},
      {"horizon",
       {delay(4), kReturn},
       schedule_of({}, {}, 6),
       schedule("encoded tile horizon mismatch")},
      {"unknown word",
       {delay(4), 0u, kReturn},
       schedule_of({}, {}, 5),
       schedule("unknown encoded exchange instruction")},
      {"horizon reported before unknown word",
       {delay(4), 0u, kReturn},
       schedule_of({}, {}, 6),
       schedule("encoded tile horizon mismatch")},
      {"control on another cycle",
       {delay(3), delay_xpic(0, 0, 77), kReturn},
       schedule_of({}, {xpic_event(4)}, 5),
       schedule("encoded incoming-control mismatch")},
      {"missing control",
       {delay(4), kReturn},
       schedule_of({}, {xpic_event(4)}, 5),
       schedule("encoded incoming-control mismatch")},
      {"gap inside a message",
       {delay(4), 0x78400801u, delay(0), send_off(6, 1, 0), delay(3), kReturn},
       schedule_of({message}, {}, 20),
       schedule("encoded sender interval mismatch")},
      {"send control 0 sends nothing",
       {delay(4), 0x79200800u, delay(4), kReturn},
       schedule_of({message}, {}, 20),
       schedule("encoded sender interval mismatch")},
      {"message starts late",
       {delay(5), 0x79000801u, delay(4), kReturn},
       schedule_of({message}, {}, 20),
       schedule("encoded sender interval mismatch")},
      {"send outside every message",
       {delay(4), 0x79200801u, 0x78000801u, delay(3), kReturn},
       schedule_of({message}, {}, 20),
       schedule("unexpected encoded outgoing interval")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_tile_program(3, c.schedule, c.words)), c.outcome) << c.name;
}

TEST(ValidateTileProgramTest, EncodedSchedulesValidate) {
  const ScheduledSenderRow message{row_of({kSync, 0x79200801u, kReturn}), 5, 15};
  // The pointer and the XPIC on cycle 9 fall inside the payload on 5 to 15, so sending words must
  // carry them: a stand-alone control there would break the message's coverage.
  const std::vector<ReceiveEvent> events = {xpic_event(2), pointer_event(9), xpic_event(9, 78),
                                            pointer_event(30)};
  const TileProgramSchedule tile = schedule_of({message}, events, 40);
  const auto words = tile.finish();
  ASSERT_TRUE(words) << outcome(words);
  const auto program = validate_tile_program(0, tile, *words);
  ASSERT_TRUE(program) << outcome(program);
  EXPECT_EQ(program->end_cycle, 40u);
  EXPECT_TRUE(
      std::holds_alternative<PlanOperation::Return>(program->instructions.back().operation.kind));
}

TEST(ValidateTileProgramTest, ControlMismatchIsReportedWithWindowsAroundIt) {
  // Eight stand-alone XPICs on cycles 1 to 8; the schedule agrees on the first five only.
  std::vector<uint32_t> words;
  std::vector<ReceiveEvent> events;
  using Timed = std::pair<uint32_t, IncomingControl>;
  std::vector<Timed> actual;
  std::vector<Timed> expected;
  for (uint32_t i = 1; i <= 8; ++i) {
    // Each word lasts one cycle, so the i-th control takes effect on cycle i and the program ends
    // on 8.
    words.push_back(delay_xpic(0, 0, i));
    actual.emplace_back(i, xpic(i));
  }
  words.push_back(kReturn);
  for (uint32_t i = 1; i <= 10; ++i) {
    // From the sixth event on only the cycle differs, 106 against 6, while the source stays the
    // same. This shows that the comparison covers the time as well as the control.
    const uint32_t cycles = i <= 5 ? i : 100 + i;
    events.push_back(xpic_event(cycles, i));
    expected.emplace_back(cycles, xpic(i));
  }
  diag::CapturingSink sink;
  {
    diag::ScopedSink installed(sink);
    // The horizon 8 matches the program's end although some events lie later; otherwise the
    // horizon error would come first and no control comparison would be reported.
    EXPECT_EQ(outcome(validate_tile_program(7, schedule_of({}, events, 8), words)),
              schedule("encoded incoming-control mismatch"));
  }
  const auto captured = sink.events();
  ASSERT_EQ(captured.size(), 1u);
  const diag::Event& event = captured[0];
  EXPECT_EQ(event.level, diag::Level::Debug);
  EXPECT_EQ(event.target, "vyx_target::exchange::parse");
  EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
  // The mismatch index counts from 0, so 5 is the sixth entry. The windows reach from three
  // entries before it to three after, cut at the list's end: entries 2 to 8 of the expected list,
  // but 2 to 7 of the actual one, which has only eight.
  const std::vector<diag::Field> fields = {
      {"tile", "7"},
      {"first_mismatch", "5"},
      {"actual_len", "8"},
      {"expected_len", "10"},
      {"actual", "Some((6, IncomingControl { stream: Xpic, value: 6 }))"},
      {"expected", "Some((106, IncomingControl { stream: Xpic, value: 6 }))"},
      {"actual_window", debug_text(std::vector<Timed>(actual.begin() + 2, actual.begin() + 8))},
      {"expected_window",
       debug_text(std::vector<Timed>(expected.begin() + 2, expected.begin() + 9))},
  };
  EXPECT_EQ(event.fields, fields);
}

TEST(ControlKeyTest, PicSortsBeforeXpic) {
  // The largest PIC value, flag included, still sorts before the smallest XPIC, so the stream
  // decides before the value does.
  EXPECT_LT(control_key(pic(0x7FFFF)), control_key(xpic(0)));
  EXPECT_LT(control_key(xpic(1)), control_key(xpic(2)));
  EXPECT_EQ(debug_text(pic(5)), "IncomingControl { stream: Pic, value: 5 }");
}

}  // namespace
}  // namespace vyx::target::parse
