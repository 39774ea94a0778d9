/*
 * Runs the exchange encoder on small hand-built schedules and compares its words, cycle counts and
 * refusals with expected ones. Programs expected to succeed are also decoded by
 * parse::validate_tile_program and checked against their schedule, so a wrong expected word would
 * have to agree with the decoder too. Further tests compare an encoding resumed at a checkpoint
 * with a whole one, then exercise the splitting of a message into words and the bit fields of
 * single words. Failures are compared as text through outcome() and schedule().
 */
#include "vyx/target/exchange/encoding.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/parse.h"
#include "vyx/target/exchange/schedule.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::kReturn;
using testing::kSync;
using testing::outcome;
using testing::row_of;
using testing::schedule;

// The sender of the examples: 10 words from word address 0x100, send control 1, cycles 5 to 15.
ScheduledSenderRow ten_word_sender(uint32_t start = 5) {
  // The count field holds words minus one, so 9 gives ten payload words. At one word per cycle the
  // message ends at start + 10, which is exclusive: the default runs from 5 up to 15.
  return {row_of({kSync, *encode_send(9, 1, 0x100), kReturn}), start, start + 10};
}

// The event carries its cycle separately, so the instruction is built with a zero delay. The
// encoder supplies the real delay, or moves the control into a payload word.
ReceiveEvent xpic_at(uint32_t cycles, uint32_t source = 77) {
  return {cycles, delay_xpic(0, 0, source), ReceiveEventKind::OrdinarySource};
}
ReceiveEvent encoded_pointer_at(uint32_t cycles, uint32_t word_address = 0x200) {
  return {cycles, delay_pic(0, 0, word_address), ReceiveEventKind::Pointer};
}

// Encodes and checks the program against the same schedule by decoding it.
std::expected<std::vector<uint32_t>, ExchangeError> encode_checked(
    const std::vector<ScheduledSenderRow>& senders, const std::vector<ReceiveEvent>& events,
    uint32_t horizon) {
  // A refusal is returned undecoded, so the calling test can report it under its case name.
  auto words = build_scheduled_program(senders, events, horizon);
  if (words) {
    const TileProgramSchedule schedule{senders, events, horizon, std::nullopt};
    const auto valid = parse::validate_tile_program(0, schedule, *words);
    EXPECT_TRUE(valid) << outcome(valid);
  }
  return words;
}

TEST(BuildScheduledProgramTest, EncodesTheScheduleExactly) {
  // A carried control takes effect one cycle after its word starts, so a control at cycle 9 needs
  // a word starting at 8. By then cycles 5, 6 and 7 have sent three words: the pair starts at
  // address 0x100 + 3 = 0x103 and sends the other seven, written as 6.
  const auto pair =
      *encode_send_control_pair(6, 0x103, 1, std::vector{xpic_at(9), encoded_pointer_at(9)});
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    uint32_t horizon;
    std::vector<uint32_t> expected;
  };
  // A pair must start at an even list offset. With one DELAY before the message, the three-word
  // SEND brings the list to two words and the pair fits. With two words before it, one SEND would
  // make three, so the lead is split into one and two words and the pair starts at offset 4. In
  // the deep control case the carrying word must start at 99: 64 + 35 words lead up to it, the
  // SENDPIC sends 64, and 37 remain of 200. The touching messages are given in reverse start order
  // and need no DELAY between them.
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, {kReturn}},
      {"delay only", {}, {}, 20, {delay(19), kReturn}},
      {"one message", {ten_word_sender()}, {}, 20, {0x40A00004, 0x79200801, 0x40A00004, kReturn}},
      {"control rides on a SENDPIC",
       {ten_word_sender()},
       {xpic_at(9)},
       20,
       {0x40A00004, 0x78400801, *encode_send_control(6, xpic_at(9)), 0x40A00004, kReturn}},
      {"pair on an even offset after an odd list",
       {ten_word_sender()},
       {encoded_pointer_at(9), xpic_at(9)},
       20,
       {0x40A00004, 0x78400801, pair.first, pair.second, 0x40A00004, kReturn}},
      {"pair after an even list splits the lead",
       {ten_word_sender()},
       {{2, delay_xpic(0, 0, 5), ReceiveEventKind::OrdinarySource},
        encoded_pointer_at(9),
        xpic_at(9)},
       20,
       {delay_xpic(1, 0, 5), delay(2), 0x78000801, send_off(1, 1, 0), pair.first, pair.second,
        0x40A00004, kReturn}},
      {"long message without controls",
       {{row_of(
             {kSync, *encode_send(63, 2, 0), send_off(4095, 2, 0), send_off(839, 2, 0), kReturn}),
         0, 5000}},
       {},
       5000,
       {*encode_send(63, 2, 0), send_off(4095, 2, 0), send_off(839, 2, 0), kReturn}},
      {"control deep in a long message",
       {{row_of({kSync, *encode_send(63, 1, 0), send_off(135, 1, 0), kReturn}), 0, 200}},
       {xpic_at(100)},
       200,
       {*encode_send(63, 1, 0), send_off(34, 1, 0), *encode_send_control(63, xpic_at(100)),
        send_off(36, 1, 0), kReturn}},
      {"touching messages",
       {ten_word_sender(10), ten_word_sender(0)},
       {},
       20,
       {*encode_send(9, 1, 0x100), *encode_send(9, 1, 0x100), kReturn}},
  };
  for (const Case& c : cases) {
    const auto words = encode_checked(c.senders, c.events, c.horizon);
    ASSERT_TRUE(words) << c.name << ": " << outcome(words);
    EXPECT_EQ(*words, c.expected) << c.name;
    // This recounts the cycles from the words alone, which must fill the horizon exactly.
    EXPECT_EQ(plan_event_cycles(*words), c.horizon) << c.name;
  }
}

TEST(BuildScheduledProgramTest, RefusesUnencodableSchedules) {
  // The row is edited in place: a second SEND replaces the Return and a new Return follows it. A
  // message may have just one initial SEND, since later payload words continue it as SENDOFF.
  ScheduledSenderRow two_sends = ten_word_sender();
  two_sends.row[2] = *encode_send(0, 1, 0);
  two_sends.row[3] = kReturn;
  // Ten payload words no longer fit the nine cycles from 5 to 14.
  ScheduledSenderRow short_interval = ten_word_sender();
  short_interval.end_cycles = 14;
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    uint32_t horizon;
    const char* message;
  };
  // A control at cycle 5 would need a carrying word that starts at 4, before the message does. One
  // at cycle 6 would need the first word at 5 to carry it, but that word has to be the plain SEND,
  // so cycle 7 is the earliest possible. Two XPIC controls on one cycle cannot share a pair, which
  // holds one XPIC and one PIC. The last case asks for a horizon of 12 while the message runs to
  // 15.
  const std::vector<Case> cases = {
      {"overlap",
       {ten_word_sender(0), ten_word_sender(9)},
       {},
       30,
       "overlapping outgoing messages"},
      {"control on the first cycle", {ten_word_sender()}, {xpic_at(5)}, 20, "send control order"},
      {"control on the second cycle",
       {ten_word_sender()},
       {xpic_at(6)},
       20,
       "unencodable initial send control"},
      {"two controls of one kind",
       {},
       {xpic_at(4), xpic_at(4)},
       20,
       "incompatible simultaneous receive controls"},
      {"two initial sends", {two_sends}, {}, 20, "multiple initial sends"},
      {"interval shorter than payload", {short_interval}, {}, 20, "sender payload horizon"},
      {"horizon before the message ends", {ten_word_sender()}, {}, 12, "plan delay order"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(build_scheduled_program(c.senders, c.events, c.horizon)), schedule(c.message))
        << c.name;
}

// Appending leaves what was written before a refusal in the list: here the stand-alone XPIC on
// cycle 10, after which the control pair of cycle 11 would start at an odd offset.
TEST(BuildScheduledProgramTest, AppendingKeepsTheWordsWrittenBeforeARefusal) {
  const std::vector<ReceiveEvent> events = {
      xpic_at(10),
      encoded_pointer_at(11),
      {11, delay_xpic(0, 0, testing::kNeutral), ReceiveEventKind::OrdinaryNeutral}};
  std::vector<uint32_t> words;
  EXPECT_EQ(outcome(write_scheduled_program(words, {}, events, 20)),
            schedule("SENDPICP instruction alignment"));
  // The XPIC word waits ten cycles, written as 9, and so takes effect at cycle 10. It takes up
  // offset 0, which leaves the pair at offset 1.
  EXPECT_EQ(words, std::vector<uint32_t>{delay_xpic(9, 0, 77)});
  EXPECT_EQ(outcome(build_scheduled_program({}, events, 20)),
            schedule("SENDPICP instruction alignment"));

  // A schedule that encodes gives the same words either way.
  const std::vector<ScheduledSenderRow> senders = {ten_word_sender()};
  const std::vector<ReceiveEvent> inside = {xpic_at(9)};
  // The list still holds the word from the refusal, and write_scheduled_program takes only an
  // empty one.
  words.clear();
  ASSERT_TRUE(write_scheduled_program(words, senders, inside, 20));
  EXPECT_EQ(build_scheduled_program(senders, inside, 20), words);
}

// An encoding resumed at the end of any message, with the words written up to there, writes and
// refuses exactly what the whole encoding does; its checkpoints stop before a refused message.
TEST(BuildScheduledProgramTest, ResumingAtACheckpointWritesWhatTheWholeEncodingWrites) {
  const ReceiveEvent neutral_51{51, delay_xpic(0, 0, testing::kNeutral),
                                ReceiveEventKind::OrdinaryNeutral};
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    uint32_t horizon;
    std::string outcome;
    std::size_t checkpoints;
  };
  // The refusals differ in when they are found. A control at 60, the third message's first cycle,
  // is met only after two messages are encoded, so two checkpoints remain. In the misaligned case
  // the two messages take four words and the XPIC at 50 a fifth, so the pair at 51 falls on offset
  // 5 after both checkpoints. Overlap is found before any message is encoded and leaves none.
  // Senders and events are listed in order here because the resumable call requires sorted input.
  const std::vector<Case> cases = {
      {"controls before, inside and after messages",
       {ten_word_sender(5), ten_word_sender(30), ten_word_sender(60)},
       {xpic_at(9), xpic_at(22), encoded_pointer_at(34), xpic_at(34), xpic_at(80)},
       100,
       "ok",
       3},
      {"touching messages", {ten_word_sender(0), ten_word_sender(10)}, {}, 20, "ok", 2},
      {"the third message refused",
       {ten_word_sender(5), ten_word_sender(30), ten_word_sender(60)},
       {xpic_at(22), xpic_at(60)},
       100,
       schedule("send control order"),
       2},
      {"a misaligned pair after the last message",
       {ten_word_sender(5), ten_word_sender(30)},
       {xpic_at(50), encoded_pointer_at(51), neutral_51},
       100,
       schedule("SENDPICP instruction alignment"),
       2},
      {"overlapping later messages",
       {ten_word_sender(5), ten_word_sender(30), ten_word_sender(35)},
       {},
       100,
       schedule("overlapping outgoing messages"),
       0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> whole;
    std::vector<EncodingCheckpoint> checkpoints;
    // A default checkpoint has zero counts and cycle 0, which makes this a whole encoding from the
    // start.
    const auto encoded = write_scheduled_program_from(whole, EncodingCheckpoint{}, c.senders,
                                                      c.events, c.horizon, &checkpoints);
    ASSERT_EQ(outcome(encoded), c.outcome) << c.name;
    std::vector<uint32_t> reference;
    EXPECT_EQ(outcome(write_scheduled_program(reference, c.senders, c.events, c.horizon)),
              c.outcome)
        << c.name;
    EXPECT_EQ(whole, reference) << c.name;
    ASSERT_EQ(checkpoints.size(), c.checkpoints) << c.name;
    for (std::size_t k = 0; k < checkpoints.size(); ++k) {
      const EncodingCheckpoint& from = checkpoints[k];
      // Checkpoint k is taken after message k, so it counts k + 1 messages.
      EXPECT_EQ(from.senders, k + 1) << c.name;
      EXPECT_EQ(from.cycles, c.senders[k].end_cycles) << c.name;
      // The resumed list starts with exactly the words the checkpoint counts. Senders and events
      // are cut at its counts too; if the three disagreed, a control or message would be encoded
      // twice or dropped.
      std::vector<uint32_t> resumed(whole.begin(), whole.begin() + from.words);
      std::vector<EncodingCheckpoint> later;
      const auto again =
          write_scheduled_program_from(resumed, from, std::span(c.senders).subspan(from.senders),
                                       std::span(c.events).subspan(from.events), c.horizon, &later);
      EXPECT_EQ(outcome(again), c.outcome) << c.name << " from " << k;
      EXPECT_EQ(resumed, whole) << c.name << " from " << k;
      // Checkpoints made while resuming still hold totals from the program's start, so they equal
      // the tail of the first list without adjustment.
      EXPECT_EQ(later, std::vector(checkpoints.begin() + k + 1, checkpoints.end()))
          << c.name << " from " << k;
    }
  }
}

TEST(EmitSenderWordsTest, ParityIsReachedBySplittingTheLastChunk) {
  const uint32_t initial = *encode_send(63, 1, 0);
  struct Case {
    const char* name;
    SenderMessageState state;
    std::size_t list_length;
    uint32_t count;
    std::optional<std::size_t> parity;
    std::string outcome;
    std::vector<uint32_t> appended;
  };
  // The first chunk is a SEND of at most 64 words, so 70 becomes 64 + 6. Sending 3 words from an
  // empty list would give one word, which is odd, so an even target splits them into 1 + 2. A
  // chunk of one payload word cannot be split, and with nothing to send the length cannot change,
  // so a wrong parity is refused in both cases. A count of zero before the SEND is refused even
  // without a parity, because a control word would then come first.
  const std::vector<Case> cases = {
      {"first chunk at most 64",
       {100, 0, false},
       0,
       70,
       std::nullopt,
       "ok",
       {*encode_send(63, 1, 0), send_off(5, 1, 0)}},
      {"split for parity",
       {100, 0, false},
       0,
       3,
       std::size_t{0},
       "ok",
       {*encode_send(0, 1, 0), send_off(1, 1, 0)}},
      {"split the last splittable chunk",
       {100, 0, true},
       1,
       2,
       std::size_t{1},
       "ok",
       {send_off(0, 1, 0), send_off(0, 1, 0)}},
      {"single words cannot be split",
       {100, 10, true},
       0,
       1,
       std::size_t{0},
       schedule("SENDPICP instruction alignment"),
       {}},
      {"nothing to send, wrong parity",
       {100, 10, true},
       1,
       0,
       std::size_t{0},
       schedule("SENDPICP instruction alignment"),
       {}},
      {"nothing to send, right parity", {100, 10, true}, 2, 0, std::size_t{0}, "ok", {}},
      {"first word cannot carry a control",
       {100, 0, false},
       0,
       0,
       std::nullopt,
       schedule("unencodable initial send control"),
       {}},
      {"more than remains",
       {5, 0, false},
       0,
       6,
       std::nullopt,
       schedule("sender payload overflow"),
       {}},
  };
  for (const Case& c : cases) {
    // The filler words only give the list its starting length, which decides the parity.
    std::vector<uint32_t> words(c.list_length, delay(0));
    // A nonzero start shows that the cycle count is advanced and not overwritten.
    uint32_t running = 7;
    SenderMessageState state = c.state;
    const auto result = emit_sender_words(words, running, initial, 1, state, c.count, c.parity);
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
    // A failing call may leave words behind, so the list and state are compared only after
    // success.
    if (!result)
      continue;
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + static_cast<std::ptrdiff_t>(c.list_length),
                                    words.end()),
              c.appended)
        << c.name;
    EXPECT_EQ(running, 7 + c.count) << c.name;
    EXPECT_EQ(state.sent, c.state.sent + c.count) << c.name;
    EXPECT_EQ(state.remaining, c.state.remaining - c.count) << c.name;
  }
}

TEST(SenderWordsTest, PayloadResizeAndSendControlWords) {
  // The payload is 64 + 100 = 164 words. The DELAY ahead of the SEND takes cycles but sends
  // nothing, so it is not counted.
  const auto payload = sender_payload(
      row_of({kSync, delay(3), *encode_send(63, 1, 4), send_off(99, 1, 0), kReturn}));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->first, *encode_send(63, 1, 4));
  EXPECT_EQ(payload->second, 164u);
  EXPECT_EQ(outcome(sender_payload(row_of({kSync, delay(3), kReturn}))),
            schedule("sender payload"));

  // Only the count field changes: 9 becomes 2 for three words, while address 0x100 and send
  // control 1 stay.
  EXPECT_EQ(resize_send(0x79200801, 3), 0x78400801u);
  EXPECT_EQ(resize_send(0x79200801, 64), 0x7FE00801u);
  // The six-bit count field covers 1 to 64 words, so these are the nearest values outside it.
  for (const uint32_t bad : {0u, 65u})
    EXPECT_EQ(outcome(resize_send(0x79200801, bad)), schedule("initial send size")) << bad;
  EXPECT_EQ(outcome(resize_send(send_off(3, 1, 0), 3)), schedule("initial send size"));

  // Selectors: 0/1 an XPIC with its paired flag, 2 a pointer PIC, 3 a format PIC.
  EXPECT_EQ(encode_send_control(6, xpic_at(9, 77)), 0x70D0004Du);
  EXPECT_EQ(encode_send_control(0, {9, delay_xpic(0, 1, 1600), ReceiveEventKind::PairedNeutral}),
            0x70100000u | (1u << 18) | 1600u);
  EXPECT_EQ(encode_send_control(0, encoded_pointer_at(9, 0x3FFFF)),
            0x70100000u | (2u << 18) | 0x3FFFFu);
  EXPECT_EQ(encode_send_control(0, {9, delay_pic(0, 1, 2), ReceiveEventKind::Format}),
            0x70100000u | (3u << 18) | 2u);
  // The argument is already words minus one, so 64 means 65 words, one too many for the field.
  EXPECT_EQ(outcome(encode_send_control(64, xpic_at(9))), schedule("SENDPIC count"));
}

}  // namespace
}  // namespace vyx::target
