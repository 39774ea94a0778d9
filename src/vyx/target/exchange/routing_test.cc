/*
 * Checks the rows that point-to-point, multicast and paired routing build, partly word for word
 * and partly by the cycles on which their controls fall. Expected values are derived from the
 * board's physical tile numbers and mux timings: a test asks the fixture for these, routes a
 * transfer, then compares whole rows or the timed controls read back from them. Point-to-point
 * receiver rows must go through finalize_point_receiver before they are timed, while multicast and
 * paired rows are timed as returned. Refusals are checked by error text at the limits, and the
 * last test watches the debug events.
 */
#include "vyx/target/exchange/routing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/diag/diag.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/exchange/transfer.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::kNeutral;
using testing::outcome;
using testing::schedule;
using testing::timed_controls;
using testing::TimedControl;

// Sync 3 first, Return as the last non-zero word, zeros after it, and no Return or zero word
// before it.
void expect_row_shape(const RoutingRow& row, const std::string& what) {
  EXPECT_EQ(row[0], SYNC_SUPERVISOR_INSTRUCTION) << what;
  // The search stops at the first Return, so a second one would show up as a non-zero word in the
  // tail check.
  const auto ret = std::ranges::find(row, RETURN_INSTRUCTION);
  // The assertion leaves only this helper and the caller carries on. It must stop here because ret
  // + 1 would step past the end of a row that has no Return.
  ASSERT_NE(ret, row.end()) << what;
  EXPECT_TRUE(std::all_of(row.begin(), ret, [](uint32_t w) { return w != 0; })) << what;
  EXPECT_TRUE(std::all_of(ret + 1, row.end(), [](uint32_t w) { return w == 0; })) << what;
}

// Cycle at which the first payload send of a row starts and the row's length in cycles.
std::pair<uint32_t, uint32_t> send_start_and_length(const RoutingRow& row) {
  // Adds up the advance of the words in order. Sync, Return and the zero tail count for nothing,
  // so a row of Sync, a one-item send, delay(4) and Return comes to 1 + 5 = 6 cycles.
  uint32_t cycles = 0;
  uint32_t start = 0;
  bool found = false;
  for (uint32_t w : row) {
    // The start is taken before the send's own advance is added, and later sends of a split
    // payload don't move it.
    if (is_payload_send(w) && !found) {
      start = cycles;
      found = true;
    }
    cycles += instruction_advance(w);
  }
  EXPECT_TRUE(found);
  return {start, cycles};
}

// Returns 0 when the row has no send; the failed expectation does not stop the test, so the end
// iterator must not be dereferenced.
uint32_t first_send(const RoutingRow& row) {
  const auto send = std::ranges::find_if(row, is_send_word);
  EXPECT_NE(send, row.end());
  return send == row.end() ? 0 : *send;
}

class RoutingTest : public ::testing::Test {
 protected:
  // Dereferences the lookup unchecked, so the logical number must exist on the board; 1472 is
  // already refused as a tile.
  uint16_t physical(uint16_t logical) const { return *board_.physical(logical); }
  int32_t mux(uint16_t sender, uint16_t receiver) const {
    return time_to_mux(physical(sender), physical(receiver));
  }
  // Extra cycles before a receiver's pointer control, two per full 64 in the physical number:
  // physical 130 gives 130 >> 6 = 2, so 4 cycles.
  uint32_t row_lead(uint16_t receiver) const { return 2u * (physical(receiver) >> 6); }

  Topology board_ = Topology::r810();
};

TEST_F(RoutingTest, ValidateCountAndSenderControl) {
  EXPECT_EQ(outcome(validate_count(0)), "Count(0)");
  EXPECT_EQ(outcome(validate_count(1)), "ok");
  EXPECT_EQ(outcome(validate_count(4148)), "ok");
  EXPECT_EQ(outcome(validate_count(4149)), "Count(4149)");

  RoutingRow row{SYNC_SUPERVISOR_INSTRUCTION,
                 *encode_send(3, 1, 0x55),
                 send_off(100, 1, 0),
                 0xF0200002u,  // data-carrying SENDPICP
                 0x00000000u,  // its second word
                 0xF0200004u,  // directions clear: only carries receive controls
                 0x12345678u,
                 RETURN_INSTRUCTION,
                 0};
  RoutingRow expected = row;
  // Only the three low bits change. The second word of the two-word send and both words of the
  // send without directions stay as they are, so a change to the walk over the row must still tell
  // operand words from instructions.
  expected[1] = (expected[1] & ~7u) | 6;
  expected[2] = (expected[2] & ~7u) | 6;
  expected[3] = (expected[3] & ~7u) | 6;
  // A refused control must leave the row untouched, so the range check has to come before the
  // first write; 0 and 8 lie just outside the three-bit non-zero range.
  RoutingRow untouched = row;
  EXPECT_EQ(outcome(set_sender_control(untouched, 0)), schedule("send control"));
  EXPECT_EQ(outcome(set_sender_control(untouched, 8)), schedule("send control"));
  EXPECT_EQ(untouched, row);
  ASSERT_EQ(outcome(set_sender_control(row, 6)), "ok");
  EXPECT_EQ(row, expected);

  // A row without a data-carrying send is an error, not a silent no-op, even though control 1
  // itself is valid.
  RoutingRow receiver{SYNC_SUPERVISOR_INSTRUCTION, delay_xpic(3, 0, 5), RETURN_INSTRUCTION};
  EXPECT_EQ(outcome(set_sender_control(receiver, 1)), schedule("sender payload"));
}

TEST_F(RoutingTest, PointToPointAtLatestMuxHasNoLeadingDelay) {
  // Logical 781 sends to logical 0 with the board's latest mux timing, 112.
  ASSERT_EQ(mux(781, 0), 112);
  const auto plan = board_.point_to_point(781, 0, 1);
  ASSERT_EQ(outcome(plan), "ok");
  const uint32_t dir = direction(physical(781), physical(0));
  // No sender DELAY (D = -1), and T = 4 - D - count = 4 stretches the row to six cycles.
  const RoutingRow expected{SYNC_SUPERVISOR_INSTRUCTION,
                            *encode_send(0, dir, 0),
                            delay(4),
                            RETURN_INSTRUCTION,
                            0,
                            0,
                            0,
                            0,
                            0};
  EXPECT_EQ(plan->sender, expected);
  EXPECT_EQ(*plan_event_cycles(plan->sender), 6u);
}

// The counts sit on both sides of the points where the row layout changes: 51 to 52 swaps the
// receiver's teardown and pointer, 64 to 65 splits the payload over two sends, and 4148 is the
// largest count accepted.
TEST_F(RoutingTest, PointToPointTemplatesByCount) {
  const uint16_t sender = 91;
  const uint16_t receiver = 1000;
  const uint32_t sp = physical(sender);
  const int32_t m = mux(sender, receiver);
  const uint32_t dir = direction(sp, physical(receiver));
  const uint32_t lead = row_lead(receiver);
  // delay(d) lasts d + 1 cycles, so the send starts on cycle 112 - m. With m = 30 that is
  // delay(81), and the send starts on cycle 82.
  const uint32_t d = static_cast<uint32_t>(111 - m);
  // Also catches a negative difference, which would have wrapped in d. With d above 4 the sender's
  // trailing delay, 4 - d - count, is negative for every count here, so the table needs none.
  ASSERT_GT(111 - m, 4) << "the chosen tiles need a sender delay";

  struct Case {
    uint32_t count;
    std::vector<uint32_t> sender;    // without Sync and Return
    std::vector<uint32_t> receiver;  // after the source XPIC, without Return
  };
  // Send operands hold the item count less one. Count 65 is 64 items in the first send and 1 in
  // send_off(0); count 4148 is 64 + 4084. On the receiver, the delay before a late teardown is
  // count - 53, so 64 gives 11 and 65 gives 12.
  const std::vector<Case> cases = {
      {1,
       {delay(d), *encode_send(0, dir, 0)},
       {delay_xpic(0, 0, kNeutral), delay_pic(50 + lead, 0, 0), delay(5)}},
      {51,
       {delay(d), *encode_send(50, dir, 0)},
       {delay_xpic(50, 0, kNeutral), delay_pic(lead, 0, 0), delay(55)}},
      {52,
       {delay(d), *encode_send(51, dir, 0)},
       {delay_pic(lead + 50, 0, 0), delay_xpic(0, 0, kNeutral), delay(56)}},
      {53,
       {delay(d), *encode_send(52, dir, 0)},
       {delay_pic(lead + 51, 0, 0), delay_xpic(0, 0, kNeutral), delay(56)}},
      {64,
       {delay(d), *encode_send(63, dir, 0)},
       {delay_pic(lead + 51, 0, 0), delay_xpic(11, 0, kNeutral), delay(56)}},
      {65,
       {delay(d), *encode_send(63, dir, 0), send_off(0, dir, 0)},
       {delay_pic(lead + 51, 0, 0), delay_xpic(12, 0, kNeutral), delay(56)}},
      {4148,
       {delay(d), *encode_send(63, dir, 0), send_off(4083, dir, 0)},
       {delay_pic(lead + 51, 0, 0), delay_xpic(4095, 0, kNeutral), delay(56)}},
  };
  for (const Case& c : cases) {
    const auto plan = board_.point_to_point(sender, receiver, c.count);
    ASSERT_EQ(outcome(plan), "ok") << c.count;
    std::vector<uint32_t> sender_words{SYNC_SUPERVISOR_INSTRUCTION};
    sender_words.insert(sender_words.end(), c.sender.begin(), c.sender.end());
    sender_words.push_back(RETURN_INSTRUCTION);
    // Starts zeroed, so the comparison also covers the words after Return.
    RoutingRow expected_sender{};
    std::ranges::copy(sender_words, expected_sender.begin());
    EXPECT_EQ(plan->sender, expected_sender) << c.count;

    // As routed, the receiver row has a leading 1 before Sync and source address 0 in its first
    // XPIC. delay_xpic(112, ...) lasts 113 cycles, which puts the mux switch on cycle 113.
    std::vector<uint32_t> receiver_words{1, SYNC_SUPERVISOR_INSTRUCTION, delay_xpic(112, 0, 0)};
    receiver_words.insert(receiver_words.end(), c.receiver.begin(), c.receiver.end());
    receiver_words.push_back(RETURN_INSTRUCTION);
    RoutingRow expected_receiver{};
    std::ranges::copy(receiver_words, expected_receiver.begin());
    ASSERT_EQ(plan->receivers.size(), 1u);
    EXPECT_EQ(plan->receivers[0], expected_receiver) << c.count;
    // The teardown delay reaches 4096 cycles at count 4148 and at no other count in the table:
    // 4148 - 53 = 4095 in the operand. Raising the count limit would need another receiver layout.
    EXPECT_EQ(c.count == 4148, instruction_advance(c.receiver[1]) == 4096) << c.count;
  }
}

// The receiver's mux selects the sender on cycle 113, when the data sent from cycle 112 - mux
// arrive; the teardown and the pointer fall on their fixed cycles.
TEST_F(RoutingTest, PointToPointTimingOverPairsAndCounts) {
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {{781, 0},  {0, 1},   {0, 1471},
                                                            {90, 136}, {700, 3}, {1471, 0}};
  for (const auto& [sender, receiver] : pairs) {
    const uint16_t sp = physical(sender);
    const uint32_t lead = row_lead(receiver);
    for (uint32_t count : {1u, 2u, 50u, 51u, 52u, 53u, 64u, 65u, 1000u, 4148u}) {
      const std::string what = fmt::format("{} -> {} count {}", sender, receiver, count);
      const auto plan = board_.point_to_point(sender, receiver, count);
      ASSERT_EQ(outcome(plan), "ok") << what;
      expect_row_shape(plan->sender, what);
      const auto [start, length] = send_start_and_length(plan->sender);
      EXPECT_EQ(static_cast<int32_t>(start), 112 - mux(sender, receiver)) << what;
      // Short rows are stretched to six cycles: a start of 0 with 2 items still gives 6, while 50
      // items give 50.
      EXPECT_EQ(length, std::max(6u, start + count)) << what;

      const auto finished = finalize_point_receiver(plan->receivers[0], sp);
      ASSERT_EQ(outcome(finished), "ok") << what;
      expect_row_shape(*finished, what);
      // Up to 51 items the teardown comes before the pointer and ignores the lead; from 52 on it
      // falls after the pointer and is shifted by the lead. With lead 4, count 51 tears down on
      // cycle 164 and count 52 on cycle 169.
      const uint32_t teardown = count <= 51 ? 113 + count : 113 + lead + count;
      // At count 52 the teardown lands on 113 + lead + 52 = 165 + lead, the pointer's usual cycle,
      // so the pointer moves one cycle earlier to keep the two apart.
      const uint32_t pointer = count == 52 ? 164 + lead : 165 + lead;
      std::vector<TimedControl> expected = {{113, delay_xpic(0, 0, sp)},
                                            {teardown, delay_xpic(0, 0, kNeutral)},
                                            {pointer, delay_pic(0, 0, 0)}};
      std::vector<TimedControl> actual = timed_controls(*finished);
      // Which of teardown and pointer comes first depends on the count, so both lists are ordered
      // by cycle. The cycles are distinct here, so that order is unique.
      std::ranges::sort(expected, {}, &TimedControl::cycles);
      std::ranges::sort(actual, {}, &TimedControl::cycles);
      EXPECT_EQ(actual, expected) << what;
    }
  }
}

TEST_F(RoutingTest, PointToPointFailures) {
  // Sender and receiver must differ, and both must be on the board; the error for a tile names the
  // offending number.
  EXPECT_EQ(outcome(board_.point_to_point(3, 3, 1)), "DuplicateTile");
  EXPECT_EQ(outcome(board_.point_to_point(3, 3, 0)), "Count(0)") << "the count is checked first";
  EXPECT_EQ(outcome(board_.point_to_point(3, 4, 4149)), "Count(4149)");
  EXPECT_EQ(outcome(board_.point_to_point(1472, 4, 1)), "Tile(1472)");
  EXPECT_EQ(outcome(board_.point_to_point(4, 2000, 1)), "Tile(2000)");
  // Physical numbers beyond the board's rows give a mux later than any sender delay can meet.
  const auto far = *Topology::create({2018, 0});
  EXPECT_EQ(outcome(far.point_to_point(0, 1, 1)), schedule("sender delay"));
}

TEST_F(RoutingTest, MulticastRowsAndTiming) {
  const uint16_t sender = 0;
  const uint16_t sp = physical(sender);
  const std::vector<uint16_t> receivers = {5, 100, 1000, 1471};
  const uint32_t offset = 7;
  for (uint32_t count : {1u, 52u, 53u, 200u}) {
    const std::string what = fmt::format("count {}", count);
    const auto plan = board_.multicast(sender, receivers, count, offset);
    ASSERT_EQ(outcome(plan), "ok") << what;
    int32_t least = 1000;
    for (uint16_t r : receivers)
      least = std::min(least, mux(sender, r));
    // The send is held back until the receiver with the smallest mux can still switch in time. A
    // least mux of -32 with offset 7 starts the send on cycle 39, and that receiver selects on
    // cycle 39 - 32 + 1 = 8.
    const uint32_t start = static_cast<uint32_t>(std::max(-least, 0)) + offset;
    expect_row_shape(plan->sender, what);
    EXPECT_EQ(send_start_and_length(plan->sender).first, start) << what;
    EXPECT_EQ(first_send(plan->sender) & 7u, 3u) << what;

    ASSERT_EQ(plan->receivers.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const RoutingRow& row = plan->receivers[i];
      expect_row_shape(row, what);
      // A negative mux wraps in the cast, but the unsigned sum comes out right because start is at
      // least -mux; select is therefore at least 1 and select - 1 below cannot underflow.
      const uint32_t select = start + static_cast<uint32_t>(mux(sender, receivers[i])) + 1;
      const uint32_t lead = row_lead(receivers[i]);
      // Unlike a point-to-point receiver, this row already names its source and needs no
      // finalizing.
      EXPECT_EQ(row[1], delay_xpic(select - 1, 0, sp)) << what;
      const uint32_t teardown = count <= 51 ? select + count : select + lead + count;
      const uint32_t pointer = select + (count == 52 ? 51 : 52) + lead;
      std::vector<TimedControl> expected = {{select, delay_xpic(0, 0, sp)},
                                            {teardown, delay_xpic(0, 0, kNeutral)},
                                            {pointer, delay_pic(0, 0, 0x14000)}};
      std::vector<TimedControl> actual = timed_controls(row);
      std::ranges::sort(expected, {}, &TimedControl::cycles);
      std::ranges::sort(actual, {}, &TimedControl::cycles);
      EXPECT_EQ(actual, expected) << what << " receiver " << receivers[i];
    }
  }
}

TEST_F(RoutingTest, MulticastSendControlAndFailures) {
  // With a single receiver the send carries that receiver's direction instead of the control 3
  // used for several.
  const auto single = board_.multicast(0, std::vector<uint16_t>{1000}, 4, 0);
  ASSERT_EQ(outcome(single), "ok");
  EXPECT_EQ(first_send(single->sender) & 7u, direction(physical(0), physical(1000)));

  // Logical 4 reaches logical 737 with mux -1: its send starts one cycle late.
  ASSERT_EQ(mux(4, 737), -1);
  const std::vector<uint16_t> late{737};
  const auto latest = board_.multicast(4, late, 1, 4094);
  ASSERT_EQ(outcome(latest), "ok");
  EXPECT_EQ(send_start_and_length(latest->sender).first, 4095u);
  EXPECT_EQ(outcome(board_.multicast(4, late, 1, 4095)), schedule("multicast start cycle"));
  // The largest offset plus the one-cycle delay would wrap to 0 in 32 bits and look like a valid
  // start, so the sum must be checked for overflow as well as for range.
  EXPECT_EQ(outcome(board_.multicast(4, late, 1, std::numeric_limits<uint32_t>::max())),
            schedule("multicast start cycle"));

  ASSERT_EQ(mux(781, 0), 112);
  // The receive side has its own limit. The send starts on cycle 3983 and the source delay is 3983
  // + 112 = 4095, which still fits; one cycle more gives 4096 and is refused although the send
  // start is in range.
  EXPECT_EQ(outcome(board_.multicast(781, std::vector<uint16_t>{0}, 1, 3983)), "ok");
  EXPECT_EQ(outcome(board_.multicast(781, std::vector<uint16_t>{0}, 1, 3984)),
            schedule("multicast receive cycle"));

  struct Case {
    std::vector<uint16_t> receivers;
    uint32_t count;
    const char* expected;
  };
  // The receiver list must be non-empty, free of duplicates and without the sender. An off-board
  // receiver is reported as ReceiverSet, whereas an off-board sender gives Tile.
  const std::vector<Case> cases = {
      {{}, 1, "ReceiverSet"},        {{4, 9, 4}, 1, "ReceiverSet"}, {{4, 0}, 1, "ReceiverSet"},
      {{4, 1472}, 1, "ReceiverSet"}, {{4}, 0, "Count(0)"},          {{4}, 4149, "Count(4149)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(board_.multicast(0, c.receivers, c.count, 0)), c.expected) << c.expected;
  EXPECT_EQ(outcome(board_.multicast(1472, std::vector<uint16_t>{4}, 1, 0)), "Tile(1472)");
}

TEST_F(RoutingTest, PairedMulticastSendControlAndReceiverRows) {
  const uint16_t sender = 0;
  const uint16_t sp = physical(sender);
  struct Case {
    std::vector<uint16_t> receivers;
    uint32_t count;
    uint32_t control;
  };
  // One receiving pair gets 4 plus the direction towards the receiver listed first, which is why
  // {4, 5} and {5, 4} are both here; more than one pair gets 7. Count 63 is the largest that
  // paired routing takes.
  const std::vector<Case> cases = {
      {{4, 5}, 1, 4 | direction(sp, physical(4))},
      {{5, 4}, 10, 4 | direction(sp, physical(5))},
      {{4, 5, 101, 100}, 63, 7},
      {{1471, 1470, 700, 701, 2, 3}, 30, 7},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} receivers, count {}", c.receivers.size(), c.count);
    const auto plan = board_.paired_multicast(sender, c.receivers, c.count);
    ASSERT_EQ(outcome(plan), "ok") << what;
    expect_row_shape(plan->sender, what);
    const uint32_t send = first_send(plan->sender);
    EXPECT_EQ(send & 7u, c.control) << what;
    EXPECT_EQ(instruction_advance(send), c.count) << what;
    ASSERT_EQ(plan->receivers.size(), c.receivers.size()) << what;

    int32_t least = std::numeric_limits<int32_t>::max();
    for (uint16_t r : c.receivers)
      least = std::min(least, paired_time_to_mux(sp, physical(r)));
    // Delays the send so that the earliest source switch falls on cycle 1 or later. A least mux of
    // -32 gives a lead of 33 and a source cycle of 1; a least mux of 1 or more needs no lead.
    const int32_t lead = std::max(1 - least, 0);
    for (std::size_t i = 0; i < c.receivers.size(); ++i) {
      const uint16_t rp = physical(c.receivers[i]);
      const RoutingRow& row = plan->receivers[i];
      expect_row_shape(row, what);
      const auto source = static_cast<uint32_t>(paired_time_to_mux(sp, rp) + lead);
      const uint32_t format = source + 51 + row_lead(c.receivers[i]);
      // The format is switched on with the sender's direction, the pointer follows two cycles
      // later, and the format is cleared after count cycles. With count 1 the clearing comes
      // before the pointer, so the lists are sorted before they are compared.
      std::vector<TimedControl> expected = {{format, delay_pic(0, 1, direction(sp, rp))},
                                            {format + 2, delay_pic(0, 0, 0)},
                                            {format + c.count, delay_pic(0, 1, 0)}};
      if (*board_.paired_receiver_is_early(c.receivers[i], sender)) {
        // Bit 1 of the receiver's physical number flips the same bit of the source address: sender
        // 8 is selected as 10 by receiver 6 and as 8 by receiver 5.
        expected.push_back({source, delay_xpic(0, 1, sp ^ (rp & 2u))});
        expected.push_back({source + c.count, delay_xpic(0, 1, kNeutral)});
      }
      std::vector<TimedControl> actual = timed_controls(row);
      std::ranges::sort(expected, {}, &TimedControl::cycles);
      std::ranges::sort(actual, {}, &TimedControl::cycles);
      EXPECT_EQ(actual, expected) << what << " receiver " << c.receivers[i];
      // Relies on the sort above to have the latest control at the back; the row runs for seven
      // more cycles after it.
      EXPECT_EQ(*plan_event_cycles(row), expected.back().cycles + 7) << what;
    }
    // Exactly one tile of every receiving pair takes the mux controls.
    for (uint16_t r : c.receivers) {
      const bool early = *board_.paired_receiver_is_early(r, sender);
      const bool partner_early = *board_.paired_receiver_is_early(r ^ 1, sender);
      EXPECT_NE(early, partner_early) << what;
    }
  }
}

TEST_F(RoutingTest, PairedMulticastFailures) {
  struct Case {
    std::vector<uint16_t> receivers;
    uint32_t count;
    std::string expected;
  };
  // Receivers must come as complete pairs of board tiles, without duplicates or the sender. Count
  // 64 is refused here although ordinary routing accepts it. Count 2 passes the range check but
  // fails later, because the pointer and the format clearing would both fall on format + 2.
  const std::vector<Case> cases = {
      {{4, 5, 6}, 1, "ReceiverSet"},
      {{}, 1, "ReceiverSet"},
      {{4, 4}, 1, "ReceiverSet"},
      {{0, 1}, 1, "ReceiverSet"},
      {{1, 5, 4, 9}, 1, "ReceiverSet"},
      {{4, 6}, 1, "ReceiverSet"},
      {{4, 5, 1472, 1473}, 1, "ReceiverSet"},
      {{4, 5}, 0, "Count(0)"},
      {{4, 5}, 64, "Count(64)"},
      {{4, 5}, 4149, "Count(4149)"},
      {{4, 5}, 2, schedule("paired receive coincident controls")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(board_.paired_multicast(0, c.receivers, c.count)), c.expected)
        << c.expected << " " << c.receivers.size();
  }
  // With three tiles, tile 2 exists but its partner 3 does not, so it cannot send paired data and
  // is itself named in the error.
  const Topology odd = *board_.prefix(3);
  EXPECT_EQ(outcome(odd.paired_multicast(2, std::vector<uint16_t>{0, 1}, 1)), "Tile(2)");
}

TEST_F(RoutingTest, PairedReceiverRowLimits) {
  ASSERT_EQ(paired_time_to_mux(physical(0), physical(4)), -32);
  // The last argument is subtracted from the mux timing: -32 - 1000 puts the source before the row
  // begins.
  EXPECT_EQ(outcome(board_.paired_receiver_row(0, 4, 10, 1000)), schedule("paired source timing"));
  EXPECT_EQ(outcome(board_.paired_receiver_row(0, 1472, 10, 0)), "Tile(1472)");
  // The source lands near 2^31 and the largest count on top of it no longer fits in 32 bits, so
  // this must end in an error instead of a wrapped horizon.
  EXPECT_EQ(outcome(board_.paired_receiver_row(0, 4, std::numeric_limits<uint32_t>::max(),
                                               std::numeric_limits<int32_t>::min())),
            schedule("paired receive horizon overflow"));

  // A mux switch more than 4096 cycles out and a long transfer need more than nine words on the
  // tile that takes the mux controls; its partner still fits.
  const uint16_t early = *board_.paired_receiver_is_early(4, 0) ? 4 : 5;
  EXPECT_EQ(outcome(board_.paired_receiver_row(0, early, 5000, -10000)),
            schedule("paired receive row capacity"));
  // The count of 5000 is accepted here: the limit of 63 belongs to paired_multicast, and this row
  // builder is bounded by timing and row capacity instead.
  const auto partner = board_.paired_receiver_row(0, early ^ 1, 5000, -10000);
  ASSERT_EQ(outcome(partner), "ok");
  expect_row_shape(*partner, "partner");
}

TEST_F(RoutingTest, AssemblyEmitsDebugEvents) {
  diag::CapturingSink sink;
  {
    diag::ScopedSink installed(sink);
    ASSERT_EQ(outcome(board_.point_to_point(0, 5, 10)), "ok");
    ASSERT_EQ(outcome(board_.multicast(0, std::vector<uint16_t>{5, 7}, 12, 3)), "ok");
    ASSERT_NE(outcome(board_.point_to_point(0, 0, 10)), "ok");
    ASSERT_NE(outcome(board_.multicast(0, std::vector<uint16_t>{}, 12, 3)), "ok");
  }
  const auto events = sink.events();
  // Stops the test before the indexing below if events are missing. Four routings ran, but only
  // the two that succeeded may report.
  ASSERT_EQ(events.size(), 2u) << "failures emit nothing";
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "vyx_target::exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  // Fields are compared in order and as text, and tiles appear by their logical numbers.
  EXPECT_EQ(events[0].fields,
            (std::vector<diag::Field>{
                {"sender_logical", "0"}, {"receiver_logical", "5"}, {"count", "10"}}));
  EXPECT_EQ(events[1].level, diag::Level::Debug);
  EXPECT_EQ(events[1].target, "vyx_target::exchange");
  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  EXPECT_EQ(events[1].fields, (std::vector<diag::Field>{{"sender_logical", "0"},
                                                        {"receiver_logical", "[5, 7]"},
                                                        {"count", "12"},
                                                        {"schedule_offset", "3"}}));
}

}  // namespace
}  // namespace vyx::target
