#include "vyx/target/exchange/schedule.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/parse.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::kNeutral;
using testing::kReturn;
using testing::kSync;
using testing::outcome;
using testing::row_of;
using testing::schedule;

// A sender row whose payload of `words` words starts right at the offset.
RoutingRow sender_row(uint32_t words) {
  return row_of({kSync, *encode_send(words - 1, 1, 0x10), kReturn});
}

// An ordinary receiver row: source select on cycle `source`, pointer `pointer_lag` cycles later,
// the row's own teardown `teardown_lag` cycles after that, then 5 more cycles.
RoutingRow ordinary_row(uint32_t source, uint32_t pointer_lag, uint32_t teardown_lag,
                        uint32_t word_address) {
  return row_of({kSync, delay_xpic(source - 1, 0, 77), delay_pic(pointer_lag - 1, 0, word_address),
                 delay_xpic(teardown_lag - 1, 0, kNeutral), delay(4), kReturn});
}

// A paired receiver row: paired source on 2, format start on 4, pointer on 6, format end on 10,
// paired teardown on 12.
RoutingRow paired_row(uint32_t word_address) {
  return row_of({kSync, delay_xpic(1, 1, 77), delay_pic(1, 1, 1), delay_pic(1, 0, word_address),
                 delay_pic(3, 1, 0), delay_xpic(1, 1, kNeutral), kReturn});
}

void expect_encodes(const TileProgramSchedule& schedule) {
  const auto words = schedule.finish();
  ASSERT_TRUE(words) << outcome(words);
  const auto valid = parse::validate_tile_program(0, schedule, *words);
  EXPECT_TRUE(valid) << outcome(valid);
}

TEST(TileScheduleSenderTest, PayloadsMayTouchButNotOverlap) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_sender_at(sender_row(10), 10));
  struct Case {
    const char* name;
    uint32_t words;
    uint32_t offset;
    std::string outcome;
    uint32_t earliest;
  };
  const std::vector<Case> cases = {
      {"touches the end", 10, 20, "ok", 20},
      {"one cycle early", 10, 19, schedule("overlapping outgoing messages"), 20},
      {"inside", 2, 12, schedule("overlapping outgoing messages"), 20},
      {"ends where it starts", 10, 0, "ok", 0},
      {"ends one cycle late", 10, 1, schedule("overlapping outgoing messages"), 20},
  };
  for (const Case& c : cases) {
    TileProgramSchedule trial = tile;
    EXPECT_EQ(outcome(trial.append_sender_at(sender_row(c.words), c.offset)), c.outcome) << c.name;
    if (c.outcome != "ok") {
      EXPECT_EQ(trial, tile) << c.name;
    }
    EXPECT_EQ(tile.earliest_sender_offset(sender_row(c.words), c.offset), c.earliest) << c.name;
  }
  // Inserted in start order.
  TileProgramSchedule ordered = tile;
  ASSERT_TRUE(ordered.append_sender_at(sender_row(5), 40));
  ASSERT_TRUE(ordered.append_sender_at(sender_row(5), 0));
  ASSERT_TRUE(ordered.append_sender_at(sender_row(5), 25));
  std::vector<uint32_t> starts;
  for (const ScheduledSenderRow& s : ordered.senders)
    starts.push_back(s.start_cycles);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 10, 25, 40}));
  expect_encodes(ordered);
}

TEST(TileScheduleSenderTest, ReceiveEventsKeepTheFirstTwoPayloadCyclesFree) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(ordinary_row(30, 10, 2, 0x40), 0, 4));  // source on 30
  for (const uint32_t offset : {29u, 30u}) {
    TileProgramSchedule trial = tile;
    EXPECT_EQ(outcome(trial.append_sender_at(sender_row(8), offset)),
              schedule("unencodable initial send control"))
        << offset;
    EXPECT_EQ(trial, tile);
  }
  TileProgramSchedule trial = tile;
  EXPECT_TRUE(trial.append_sender_at(sender_row(8), 28));
  // The search steps one cycle at a time past the event.
  EXPECT_EQ(tile.earliest_sender_offset(sender_row(8), 29), 31u);
  EXPECT_EQ(tile.earliest_sender_offset(sender_row(8), 28), 28u);
  TileProgramSchedule empty;
  EXPECT_EQ(empty.earliest_sender_offset(sender_row(8), 1234), 1234u);
  EXPECT_EQ(empty.earliest_receiver_offset(ordinary_row(3, 10, 2, 0x40), 10, 1234), 1234u);
  EXPECT_EQ(outcome(empty.earliest_sender_offset(sender_row(8), 0xFFFFFFFCu)),
            schedule("send offset overflow"));
}

TEST(TileScheduleReceiverTest, StreamRecordsWhereTheNextDataLand) {
  TileProgramSchedule ordinary;
  const auto window = ordinary.append_receiver_at(ordinary_row(3, 10, 2, 0x40), 0, 10);
  ASSERT_TRUE(window) << outcome(window);
  EXPECT_EQ(ordinary.receive_stream,
            (ReceiveStream{ReceiveMode::Ordinary, 13, 23, uint32_t{0x128}}));
  EXPECT_EQ(ordinary.receive_events,
            std::vector<ReceiveEvent>(window->events.begin(), window->events.end()));
  EXPECT_EQ(ordinary.horizon_cycles, window->horizon);

  TileProgramSchedule paired;
  ASSERT_TRUE(paired.append_receiver_at(paired_row(0x40), 0, 10));
  EXPECT_EQ(paired.receive_stream, (ReceiveStream{ReceiveMode::Paired64, 12, 16, uint32_t{0x150}}));

  TileProgramSchedule overflow;
  EXPECT_EQ(outcome(overflow.append_receiver_at(ordinary_row(3, 10, 2, 0x3FFFF), 0, 0x40000000)),
            schedule("receive address overflow"));
  EXPECT_EQ(overflow, TileProgramSchedule{});
}

TEST(TileScheduleReceiverTest, OrdinaryStreamsHandTheMuxOverDirectly) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(ordinary_row(3, 10, 2, 0x40), 0, 10));
  // The next source select may fall on the old teardown's cycle (13).
  const RoutingRow next = ordinary_row(3, 10, 2, 0x80);
  const auto offset = tile.earliest_receiver_offset(next, 10, 0);
  ASSERT_EQ(offset, 10u);
  ASSERT_TRUE(tile.append_receiver_at(next, *offset, 10));
  const auto teardowns = std::count_if(
      tile.receive_events.begin(), tile.receive_events.end(),
      [](const ReceiveEvent& e) { return e.kind == ReceiveEventKind::OrdinaryNeutral; });
  EXPECT_EQ(teardowns, 1);
  EXPECT_TRUE(std::is_sorted(
      tile.receive_events.begin(), tile.receive_events.end(),
      [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycles < b.cycles; }));
  expect_encodes(tile);
}

TEST(TileScheduleReceiverTest, PairedStreamsDoNotHandOver) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(paired_row(0x40), 0, 10));  // source end 12
  // The ordinary source would land on the paired teardown's cycle: two mux controls conflict.
  const RoutingRow next = ordinary_row(3, 10, 2, 0x80);
  const auto offset = tile.earliest_receiver_offset(next, 10, 0);
  ASSERT_EQ(offset, 10u);
  ASSERT_TRUE(tile.append_receiver_at(next, *offset, 10));
  expect_encodes(tile);
}

TEST(TileScheduleReceiverTest, ControlsAvoidPayloadStartsAndTakenCycles) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_sender_at(sender_row(10), 20));
  // The source select would fall on 20 or 21, the first two cycles of the payload.
  const RoutingRow row = ordinary_row(3, 30, 2, 0x40);
  EXPECT_EQ(tile.earliest_receiver_offset(row, 4, 17), 19u);
  ASSERT_TRUE(tile.append_receiver_at(row, 19, 4));
  expect_encodes(tile);

  // A PIC may share a cycle with an XPIC; two XPICs (or two PICs) may not.
  const RoutingRow source_on_20 = ordinary_row(20, 10, 2, 0x80);
  struct Case {
    const char* name;
    ReceiveEvent placed;
    uint32_t earliest;
  };
  const std::vector<Case> cases = {
      {"beside a PIC", {20, delay_pic(0, 0, 0x10), ReceiveEventKind::Pointer}, 0},
      {"beside an XPIC", {20, delay_xpic(0, 0, 9), ReceiveEventKind::OrdinarySource}, 1},
      {"pointer beside a PIC", {30, delay_pic(0, 1, 1), ReceiveEventKind::Format}, 1},
  };
  for (const Case& c : cases) {
    TileProgramSchedule controls;
    controls.receive_events = {c.placed};
    controls.horizon_cycles = c.placed.cycles;
    EXPECT_EQ(controls.earliest_receiver_offset(source_on_20, 1, 0), c.earliest) << c.name;
  }
}

// A receive that continues the previous stream's addresses is still held back by the previous
// payload end: the search must not approve an offset that the append refuses.
TEST(TileScheduleReceiverTest, ContinuingStreamWaitsForThePreviousPayload) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(ordinary_row(3, 10, 2, 0x40), 0, 10));
  ASSERT_EQ(tile.receive_stream->next_address, 0x128u);
  ASSERT_EQ(tile.receive_stream->pointer_end_cycles, 23u);
  // Pointer address 0x128 continues the stream; its pointer lags its source by 2 cycles only.
  const RoutingRow continuing = ordinary_row(3, 2, 20, 0x128 / 4);
  const auto offset = tile.earliest_receiver_offset(continuing, 10, 0);
  ASSERT_TRUE(offset) << outcome(offset);
  EXPECT_EQ(*offset, 18u);
  const auto window = tile.append_receiver_at(continuing, *offset, 10);
  ASSERT_TRUE(window) << outcome(window);
  EXPECT_EQ(window->payload_start, 23u);
  // Continuing: no new pointer control.
  EXPECT_TRUE(std::none_of(window->events.begin(), window->events.end(), [](const ReceiveEvent& e) {
    return e.kind == ReceiveEventKind::Pointer;
  }));
  expect_encodes(tile);
}

TEST(TileScheduleReceiverTest, RefusedReceiveLeavesTheScheduleAsItWas) {
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_sender_at(sender_row(4), 40));
  ASSERT_TRUE(tile.append_receiver_at(ordinary_row(3, 10, 2, 0x40), 0, 10));
  const TileProgramSchedule before = tile;
  EXPECT_EQ(outcome(tile.append_receiver_at(ordinary_row(3, 10, 2, 0x80), 5, 10)),
            schedule("overlapping receive streams"));
  EXPECT_EQ(tile, before);
  ASSERT_TRUE(tile.receive_stream.has_value());
  // Later receives are still measured against the kept stream.
  EXPECT_EQ(tile.earliest_receiver_offset(ordinary_row(3, 10, 2, 0x80), 10, 0), 10u);
}

TEST(TileScheduleTest, HorizonNeverDecreasesAndEmptyScheduleIsReturnOnly) {
  TileProgramSchedule tile;
  EXPECT_EQ(tile.finish(), std::vector<uint32_t>{kReturn});
  ASSERT_TRUE(tile.append_sender_at(sender_row(10), 100));
  EXPECT_EQ(tile.horizon_cycles, 110u);
  ASSERT_TRUE(tile.append_receiver_at(ordinary_row(3, 10, 2, 0x40), 0, 4));
  ASSERT_TRUE(tile.append_sender_at(sender_row(2), 50));
  EXPECT_EQ(tile.horizon_cycles, 110u);
  expect_encodes(tile);
}

}  // namespace
}  // namespace vyx::target
