/*
 * Builds the fixed-size instruction rows that make one tile send and others receive a transfer.
 * The Topology methods check the count and tiles, map logical tiles to physical ones, and derive
 * the start and mux cycles from the travel time between them. Ordinary transfers then assemble
 * their rows word by word through RowWriter, sender_row and push_receiver_tail. A paired multicast
 * takes its sender row from the ordinary multicast, changes the send control, and replaces the
 * receiver rows with ones encoded from a sorted list of receive events. Bad input comes back as an
 * ExchangeError, while overfilling a row in RowWriter is an assertion.
 */
#include "vyx/target/exchange/routing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/exchange/failure.h"
#include "vyx/target/exchange/receive.h"
#include "vyx/target/hardware.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

namespace {

constexpr std::string_view kDiagTarget = "vyx_target::exchange";
// Most items one transfer may carry.
constexpr uint32_t kMaximumTransferWords = HardwareTarget::Vyx21.exchange().maximum_transfer_words;
// Receive-mux source that selects no sending tile.
constexpr uint32_t kNeutralSource = HardwareTarget::Vyx21.exchange().tile_mux_exchange;
// Pointer placeholder of multicast rows: the exchange window base in words.
constexpr uint32_t kMulticastPointerPlaceholder = HardwareTarget::Vyx21.exchange().window_base / 4;
// Latest cycle a multicast may start sending or a receiver's mux may switch (12-bit field).
constexpr int64_t kMaximumMulticastCycle = 4095;
// Most cycles one DELAY word covers.
constexpr int64_t kMaximumDelayOperand = 0x7FFFF;

// Appends words to a row; a routing never builds more than nine words.
class RowWriter {
 public:
  // The row starts zeroed, so positions past the last pushed word stay 0.
  void push(uint32_t word) {
    VYX_ASSERT(size_ < row_.size(), "routing row has room for the word");
    row_[size_++] = word;
  }
  // Refers into the writer, so callers copy the row before the writer goes out of scope.
  [[nodiscard]] const RoutingRow& row() const { return row_; }

 private:
  RoutingRow row_{};
  std::size_t size_ = 0;
};

// Twice the receiver's row on the board.
uint32_t receiver_row_lead(uint16_t receiver_physical) {
  // A board row holds 64 physical tiles: tile 200 is in row 3 and gets a lead of 6 cycles.
  return 2u * (receiver_physical >> 6);
}

// Sync 3; DELAY delay_operand (when not negative); SEND and SENDOFF of count words; a trailing
// DELAY that stretches a short row to six cycles; Return.
std::expected<RoutingRow, ExchangeError> sender_row(int64_t delay_operand, uint32_t count,
                                                    uint32_t send_control) {
  // Needs count >= 1, since count - 1 is encoded. A delay_operand of -1 means no DELAY, so the
  // send starts at once.
  RowWriter writer;
  writer.push(SYNC_SUPERVISOR_INSTRUCTION);
  if (delay_operand >= 0)
    writer.push(delay(static_cast<uint32_t>(delay_operand)));
  // One SEND covers at most 64 items and SENDOFF takes the rest, both encoded as count minus one:
  // 100 items become operands 63 and 35.
  const auto send = encode_send(std::min<uint32_t>(count, 64) - 1, send_control, 0);
  if (!send)
    return std::unexpected(send.error());
  writer.push(*send);
  if (count > 64)
    writer.push(send_off(count - 65, send_control, 0));
  // The row lasts (delay_operand + 1) + count + (tail + 1) cycles, and this tail makes that 6.
  // With operand 0 and 2 items, tail is 2 and the cycles are 1 + 2 + 3. A negative tail means the
  // row already lasts six cycles or more.
  const int64_t tail = 4 - delay_operand - static_cast<int64_t>(count);
  if (tail >= 0)
    writer.push(delay(static_cast<uint32_t>(tail)));
  writer.push(RETURN_INSTRUCTION);
  return writer.row();
}

// The count-dependent words of an ordinary receiver row after its source-selecting XPIC: the
// mux teardown, the pointer PIC and the closing delay.
void push_receiver_tail(RowWriter& writer, uint32_t count, uint32_t row_lead,
                        uint32_t pointer_value) {
  // Two controls follow the source switch, and the count decides which comes first, as each
  // advance is relative to the word before. Measured from that switch, the mux here goes neutral
  // after count cycles and the pointer lands after 52 + row_lead. For 10 items and a lead of 4
  // that is 10 and 56, and the closing delay ends at 71. All three branches end count + 57 +
  // row_lead cycles after the switch, so a change to one advance must be balanced in another.
  if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, kNeutralSource));
    writer.push(delay_pic(51 - count + row_lead, 0, pointer_value));
    writer.push(delay(count + 4));
  } else if (count == 52) {
    // The formula above would give the PIC and the XPIC the same cycle when row_lead is 0, so the
    // pointer moves one cycle earlier, to 51 + row_lead, and the neutral XPIC follows on the next
    // cycle.
    writer.push(delay_pic(row_lead + 50, 0, pointer_value));
    writer.push(delay_xpic(0, 0, kNeutralSource));
    writer.push(delay(56));
  } else {
    // The pointer is back at 52 + row_lead, now ahead of the neutral switch, which follows count -
    // 52 cycles later.
    writer.push(delay_pic(row_lead + 51, 0, pointer_value));
    writer.push(delay_xpic(count - 53, 0, kNeutralSource));
    writer.push(delay(56));
  }
  writer.push(RETURN_INSTRUCTION);
}

// Stops at the first tile that is already in the set, so repeats are found wherever they stand in
// the list.
bool has_duplicate(std::span<const uint16_t> tiles) {
  std::set<uint16_t> seen;
  for (const uint16_t tile : tiles) {
    if (!seen.insert(tile).second)
      return true;
  }
  return false;
}

}  // namespace

// Zero has to be refused before any row is built: the encoders take count - 1, which would wrap
// around.
std::expected<void, ExchangeError> validate_count(uint32_t count) {
  if (count == 0 || count > kMaximumTransferWords)
    return failure::count(count);
  return {};
}

// Replaces the low three bits of each payload word in place, SEND and SENDOFF alike, so both parts
// of a long transfer keep the same control. A row without payload is refused and stays unchanged.
std::expected<void, ExchangeError> set_sender_control(std::span<uint32_t> row,
                                                      uint8_t send_control) {
  if (send_control < 1 || send_control > 7)
    return failure::schedule("send control");
  bool any = false;
  for (uint32_t& word : row) {
    // A SENDPICP counts as payload only when one of its low two control bits is set; a
    // control-only pair is left alone.
    const bool carries_data =
        is_send_word(word) || is_send_off(word) || (is_send_control_pair(word) && (word & 3u) != 0);
    if (carries_data) {
      word = (word & ~7u) | send_control;
      any = true;
    }
  }
  if (!any)
    return failure::schedule("sender payload");
  return {};
}

std::expected<MulticastPlan, ExchangeError> Topology::point_to_point(uint16_t sender_logical,
                                                                     uint16_t receiver_logical,
                                                                     uint32_t count) const {
  if (const auto valid = validate_count(count); !valid)
    return std::unexpected(valid.error());
  if (sender_logical == receiver_logical)
    return failure::duplicate_tile();
  const auto sp = physical(sender_logical);
  if (!sp)
    return std::unexpected(sp.error());
  const auto rp = physical(receiver_logical);
  if (!rp)
    return std::unexpected(rp.error());

  // The send starts on cycle D + 1 = 112 - mux, so the receiver's mux, switching on cycle 113,
  // selects the sender exactly when its data arrive.
  const int64_t delay_operand = 111 - static_cast<int64_t>(time_to_mux(*sp, *rp));
  // -1 is allowed and means no DELAY word: a mux time of 112 starts the send at once, 113 fails,
  // and 20 gives operand 91, a wait of 92 cycles.
  if (delay_operand < -1 || delay_operand > kMaximumDelayOperand)
    return failure::schedule("sender delay");
  const auto sender = sender_row(delay_operand, count, direction(*sp, *rp));
  if (!sender)
    return std::unexpected(sender.error());

  // Word 0 is the index the source XPIC will have once finalize_point_receiver drops word 0.
  RowWriter receiver;
  receiver.push(1);
  receiver.push(SYNC_SUPERVISOR_INSTRUCTION);
  // The source field and the pointer value stay 0 in this row, whereas multicast writes the
  // sender's physical tile and a placeholder pointer.
  receiver.push(delay_xpic(112, 0, 0));
  push_receiver_tail(receiver, count, receiver_row_lead(*rp), 0);

  diag::debug(kDiagTarget, "assembled point-to-point exchange",
              diag::field("sender_logical", sender_logical),
              diag::field("receiver_logical", receiver_logical), diag::field("count", count));
  return MulticastPlan{*sender, {receiver.row()}};
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    uint16_t sender_logical, std::span<const uint16_t> receiver_logical, uint32_t count,
    uint32_t schedule_offset) const {
  if (const auto valid = validate_count(count); !valid)
    return std::unexpected(valid.error());
  const auto sp = physical(sender_logical);
  if (!sp)
    return std::unexpected(sp.error());
  if (receiver_logical.empty())
    return failure::receiver_set();

  // Starting with the sender lets one insert catch both a repeated receiver and a sender listed
  // among its own receivers.
  std::set<uint16_t> used{sender_logical};
  std::vector<uint16_t> receiver_physical;
  std::vector<int32_t> mux;
  receiver_physical.reserve(receiver_logical.size());
  mux.reserve(receiver_logical.size());
  for (const uint16_t receiver : receiver_logical) {
    const auto rp = physical(receiver);
    if (!used.insert(receiver).second || !rp)
      return failure::receiver_set();
    receiver_physical.push_back(*rp);
    mux.push_back(time_to_mux(*sp, *rp));
  }

  // Mux times can be negative, so the send is pushed back until the earliest receiver switches no
  // sooner than cycle 0. With times -3 and 5 and an offset of 10, start is 13 and the receive
  // cycles are 10 and 18. The list must not be empty here, as the minimum is dereferenced.
  const int64_t least_mux = *std::min_element(mux.begin(), mux.end());
  const int64_t start = std::max<int64_t>(-least_mux, 0) + schedule_offset;
  if (start > kMaximumMulticastCycle)
    return failure::schedule("multicast start cycle");
  const uint32_t send_control =
      receiver_physical.size() == 1 ? direction(*sp, receiver_physical[0]) : 3u;
  // The DELAY covers operand + 1 cycles, hence start - 1; a start of 0 becomes -1, which leaves
  // the DELAY out.
  const auto sender = sender_row(start - 1, count, send_control);
  if (!sender)
    return std::unexpected(sender.error());

  MulticastPlan plan{*sender, {}};
  plan.receivers.reserve(receiver_physical.size());
  for (std::size_t i = 0; i < receiver_physical.size(); ++i) {
    const int64_t receive_cycle = start + mux[i];
    // The limit on start does not cover this one: start 4090 with a mux time of 10 gives 4100, too
    // large for the XPIC's 12-bit advance.
    if (receive_cycle < 0 || receive_cycle > kMaximumMulticastCycle)
      return failure::schedule("multicast receive cycle");
    RowWriter receiver;
    receiver.push(SYNC_SUPERVISOR_INSTRUCTION);
    receiver.push(delay_xpic(static_cast<uint32_t>(receive_cycle), 0, *sp));
    push_receiver_tail(receiver, count, receiver_row_lead(receiver_physical[i]),
                       kMulticastPointerPlaceholder);
    plan.receivers.push_back(receiver.row());
  }

  diag::debug(kDiagTarget, "assembled multicast exchange",
              diag::field("sender_logical", sender_logical),
              diag::field("receiver_logical", receiver_logical), diag::field("count", count),
              diag::field("schedule_offset", schedule_offset));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(
    uint16_t sender_logical, std::span<const uint16_t> receivers, uint32_t count) const {
  if (const auto valid = validate_count(count); !valid)
    return std::unexpected(valid.error());
  // A paired send is a single SEND of at most 63 items.
  if (count >= 64)
    return failure::count(count);
  // Receivers come in whole pairs, so their number is even; the checks below also keep out the
  // sender's partner and require each receiver's partner in the list.
  if (receivers.empty() || receivers.size() % 2 != 0 || has_duplicate(receivers) ||
      std::ranges::find(receivers, sender_logical) != receivers.end())
    return failure::receiver_set();
  const auto partner = paired_logical(sender_logical);
  if (!partner)
    return std::unexpected(partner.error());
  if (std::ranges::find(receivers, *partner) != receivers.end())
    return failure::receiver_set();
  for (const uint16_t receiver : receivers) {
    const auto receiver_partner = paired_logical(receiver);
    if (!receiver_partner || std::ranges::find(receivers, *receiver_partner) == receivers.end())
      return failure::receiver_set();
  }

  // Supplies the sender row and resolves the tiles; its receiver rows are thrown away below. Its
  // cycle limits still apply, so a failure there ends the paired plan as well.
  auto plan = multicast(sender_logical, receivers, count, 0);
  if (!plan)
    return plan;
  // Indexing the table directly relies on multicast having looked up the sender and all receivers.
  const uint16_t sp = logical_to_physical_[sender_logical];
  // At least two receivers are present, so multicast wrote 3. Bit 4 is added for paired sending:
  // one pair uses its first receiver's direction with that bit, more pairs use 3 | 4 = 7.
  const uint32_t send_control =
      receivers.size() == 2 ? (direction(sp, logical_to_physical_[receivers[0]]) | 4u) : 7u;
  VYX_ASSERT(send_control <= std::numeric_limits<uint8_t>::max(), "send control is three bits");
  if (const auto set = set_sender_control(plan->sender, static_cast<uint8_t>(send_control)); !set)
    return std::unexpected(set.error());

  VYX_ASSERT(!receivers.empty(), "paired multicast has receivers");
  // One minimum is taken over all receivers because their rows must share the same lead; separate
  // leads would shift them against each other.
  int32_t minimum_double_mux = std::numeric_limits<int32_t>::max();
  for (const uint16_t receiver : receivers)
    minimum_double_mux =
        std::min(minimum_double_mux, paired_time_to_mux(sp, logical_to_physical_[receiver]));

  plan->receivers.clear();
  for (const uint16_t receiver : receivers) {
    const auto row = paired_receiver_row(sender_logical, receiver, count, minimum_double_mux);
    if (!row)
      return std::unexpected(row.error());
    plan->receivers.push_back(*row);
  }
  return plan;
}

std::expected<RoutingRow, ExchangeError> Topology::paired_receiver_row(
    uint16_t sender_logical, uint16_t receiver_logical, uint32_t count,
    int32_t minimum_double_mux) const {
  const auto sp = physical(sender_logical);
  if (!sp)
    return std::unexpected(sp.error());
  const auto rp = physical(receiver_logical);
  if (!rp)
    return std::unexpected(rp.error());

  // The earliest receiver of the transfer switches its mux on cycle 1 at the soonest.
  const int64_t lead = std::max<int64_t>(1 - static_cast<int64_t>(minimum_double_mux), 0);
  // With a minimum of -4 the lead is 5, so that receiver switches on cycle 1 and one with time 0
  // on cycle 5. A negative result means the minimum passed in was not the smallest.
  const int64_t source_cycle = paired_time_to_mux(*sp, *rp) + lead;
  if (source_cycle < 0)
    return failure::schedule("paired source timing");
  const auto source = static_cast<uint32_t>(source_cycle);
  // For source cycle 10 and a receiver in board row 2, the format starts on 10 + 51 + 4 = 65, the
  // pointer follows on 67, and the format is reset on 65 + count.
  const auto format_start = checked_add(source, 51 + receiver_row_lead(*rp));
  VYX_ASSERT(format_start.has_value(), "paired receive format cycle fits u32");
  const uint32_t format = *format_start;

  // Event cycles past the 32-bit range cannot be encoded; such a count is reported like the
  // horizon that would overflow with it.
  const auto source_end = checked_add(source, count);
  const auto pointer = checked_add(format, 2);
  const auto format_end = checked_add(format, count);
  if (!source_end || !pointer || !format_end)
    return failure::schedule("paired receive horizon overflow");

  std::vector<ReceiveEvent> events;
  const auto early = paired_receiver_is_early(receiver_logical, sender_logical);
  if (!early)
    return std::unexpected(early.error());
  // Only an early receiver switches its mux to the source and back to neutral; the other rows
  // carry just the format and pointer controls.
  if (*early) {
    // The paired mux takes the sender tile whose bit 1 matches the receiver's.
    events.push_back({source, delay_xpic(0, 1, *sp ^ (*rp & 2u)), ReceiveEventKind::PairedSource});
    events.push_back(
        {*source_end, delay_xpic(0, 1, kNeutralSource), ReceiveEventKind::PairedNeutral});
  }
  const uint32_t dir = direction(*sp, *rp);
  events.push_back({format, delay_pic(0, 1, dir), ReceiveEventKind::Format});
  events.push_back({*pointer, delay_pic(0, 0, 0), ReceiveEventKind::Pointer});
  events.push_back({*format_end, delay_pic(0, 1, 0), ReceiveEventKind::Format});

  // Encoding needs the events in cycle order, and the search for neighbours with equal cycles
  // finds every clash only in a sorted list.
  std::ranges::stable_sort(events, {}, &ReceiveEvent::cycles);
  const auto coincident = std::ranges::adjacent_find(
      events, [](const auto& a, const auto& b) { return a.cycles == b.cycles; });
  // Stricter than the general grouping rule: even a PIC and an XPIC that could share a SENDPICP
  // are refused, so each control gets its own word. A count of 2, for example, puts the pointer
  // and the format reset both on format + 2 and fails here.
  if (coincident != events.end())
    return failure::schedule("paired receive coincident controls");
  if (const auto valid = validate_receive_events(events); !valid)
    return std::unexpected(valid.error());
  const auto horizon = checked_add(events.back().cycles, 7);
  if (!horizon)
    return failure::schedule("paired receive horizon overflow");

  // The cycle count starts at 0 after the sync word. Alignment is off because no two events share
  // a cycle, so no SENDPICP can appear.
  std::vector<uint32_t> words{SYNC_SUPERVISOR_INSTRUCTION};
  uint32_t event_cycles = 0;
  if (const auto appended = append_receive_events(words, event_cycles, events, *horizon, false);
      !appended)
    return std::unexpected(appended.error());
  words.push_back(RETURN_INSTRUCTION);
  // The word count varies with the gaps, since a PIC more than 128 cycles after the previous
  // control needs an extra DELAY; the length is therefore checked before copying into the fixed
  // row.
  if (words.size() > ROUTING_ROW_WORDS)
    return failure::schedule("paired receive row capacity");
  RoutingRow row{};
  std::ranges::copy(words, row.begin());
  return row;
}

}  // namespace vyx::target
