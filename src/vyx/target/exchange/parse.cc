/*
 * Decodes exchange words into timed operations and checks a tile's program against the schedule it
 * was built from. decode_operation reads one operation, and diagnose_plan_program walks the list
 * with it, adding up cycles to give each operation its start and end. validate_tile_program takes
 * that result, derives the controls and sending intervals from it, and compares them with the
 * schedule. Controls must match exactly, while sends are checked both ways: each message is
 * covered, and nothing is sent outside one.
 */
#include "vyx/target/exchange/parse.h"

#include <algorithm>
#include <tuple>

#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::target::parse {

namespace {

constexpr uint32_t kReturnWord = 0x43A00000;

// Bits 21 to 26 hold the count minus one, so the result is 1 to 64. The word 0x79200801 has 9
// there and sends ten words.
uint32_t send_count(uint32_t w) {
  return ((w >> 21) & 0x3Fu) + 1;
}

// A control that takes effect on a cycle, compared by cycle and then by control key.
using TimedControl = std::pair<uint32_t, IncomingControl>;

std::tuple<uint32_t, uint8_t, uint32_t> timed_key(const TimedControl& timed) {
  const auto [stream, value] = control_key(timed.second);
  return {timed.first, stream, value};
}

// Stability is not needed, since entries that tie have the same cycle, stream and value.
void sort_timed(std::vector<TimedControl>& controls) {
  std::sort(controls.begin(), controls.end(), [](const TimedControl& a, const TimedControl& b) {
    return timed_key(a) < timed_key(b);
  });
}

// The end is exclusive: a word sending from cycle 5 to 8 touches one that starts at 8 without
// overlapping it.
struct OutgoingInterval {
  uint32_t start = 0;
  uint32_t end = 0;
  SendEncoding encoding = SendEncoding::Explicit;
};

// An index past the end is expected here: when one list is a prefix of the other, the mismatch
// lies just beyond the shorter one.
std::optional<TimedControl> entry_at(const std::vector<TimedControl>& controls, std::size_t i) {
  if (i < controls.size())
    return controls[i];
  return std::nullopt;
}

std::vector<TimedControl> window_of(const std::vector<TimedControl>& controls, std::size_t first,
                                    std::size_t last) {
  // Both bounds are clamped because the window is sized for the longer list; the shorter one may
  // yield fewer entries or none.
  const std::size_t begin = std::min(first, controls.size());
  const std::size_t end = std::min(last, controls.size());
  return std::vector<TimedControl>(controls.begin() + static_cast<std::ptrdiff_t>(begin),
                                   controls.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

void debug_write(DebugOut& out, IncomingControlStream stream) {
  out.write(stream == IncomingControlStream::Pic ? "Pic" : "Xpic");
}

void debug_write(DebugOut& out, const IncomingControl& control) {
  DebugRecord(out, "IncomingControl").field("stream", control.stream).field("value", control.value);
}

// The stream's numeric value comes first, so on one cycle the controls sort by stream and then by
// value.
std::pair<uint8_t, uint32_t> control_key(const IncomingControl& control) {
  return {static_cast<uint8_t>(control.stream), control.value};
}

std::expected<DecodedOperation, ExchangeError> decode_operation(std::span<const uint32_t> words,
                                                                std::size_t offset) {
  VYX_ASSERT(offset < words.size(), "decoded word offset lies inside the word list");
  const uint32_t w = words[offset];
  DecodedOperation decoded;
  decoded.words_used = 1;
  // This refers into the result being built, so each emplace below replaces the operation in
  // place.
  auto& kind = decoded.operation.kind;
  // Sending takes one cycle per payload word, so the same number serves as payload length and
  // duration.
  const auto set_send = [&](SendEncoding encoding, uint32_t cycles, uint32_t raw_operand,
                            std::optional<uint8_t> send_control,
                            std::vector<IncomingControl> controls) {
    auto& sent = kind.emplace<PlanOperation::Send>();
    sent.encoding = encoding;
    sent.words = cycles;
    sent.raw_operand = raw_operand;
    sent.send_control = send_control;
    sent.controls = std::move(controls);
    decoded.cycles = cycles;
  };
  if (w == kReturnWord) {
    kind.emplace<PlanOperation::Return>();
  } else if (w >= 0x40A00000u && w <= 0x40A7FFFFu) {
    // The low 19 bits hold the delay minus one: 0x40A00004 waits five cycles.
    kind.emplace<PlanOperation::Delay>();
    decoded.cycles = (w & 0x7FFFFu) + 1;
  } else if (w >= 0x60000000u && w <= 0x63FFFFFFu) {
    kind.emplace<PlanOperation::IncomingControl>(
        IncomingControl{IncomingControlStream::Pic, w & 0x7FFFFu});
    // The seven bits above the 19-bit control hold the delay minus one, so a PIC word spans 1 to
    // 128 cycles.
    decoded.cycles = ((w >> 19) & 0x7Fu) + 1;
  } else if (w >= 0x64000000u && w <= 0x67FFFFFFu) {
    kind.emplace<PlanOperation::IncomingControl>(
        IncomingControl{IncomingControlStream::Xpic, w & 0x3FFFu});
    // An XPIC control is only 14 bits wide, which leaves 12 bits for the delay and up to 4096
    // cycles.
    decoded.cycles = ((w >> 14) & 0xFFFu) + 1;
  } else if (w >= 0xF0000000u) {
    // The pair takes two words, so a list that ends after the first cannot be decoded.
    if (offset + 1 >= words.size())
      return schedule_error("truncated SENDPICP payload");
    const uint32_t second = words[offset + 1];
    // The 19-bit PIC value is split over the pair: its top bit is bit 27 of the first word and its
    // low 18 bits end the second. The XPIC value fills the upper 14 bits of the second word.
    // Count, operand and send control sit in the first word where a SEND has them.
    set_send(SendEncoding::PicPair, send_count(w), (w >> 3) & 0x3FFFFu,
             static_cast<uint8_t>(w & 7u),
             {IncomingControl{IncomingControlStream::Xpic, second >> 18},
              IncomingControl{IncomingControlStream::Pic,
                              (((w >> 27) & 1u) << 18) + (second & 0x3FFFFu)}});
    decoded.words_used = 2;
  } else if ((w & 0xF8100000u) == 0x70100000u) {
    // Two selector bits give the control's stream and its top bit: 0 and 1 are XPIC values with
    // bit 13 clear or set, 2 and 3 PIC values with bit 18 clear or set. For 0x70D0004D the
    // selector is 0, so it is XPIC value 77 on a seven-word send.
    const uint32_t selector = (w >> 18) & 3u;
    const IncomingControl control =
        selector < 2
            ? IncomingControl{IncomingControlStream::Xpic, (selector << 13) + (w & 0x1FFFu)}
            : IncomingControl{IncomingControlStream::Pic, ((selector - 2) << 18) + (w & 0x3FFFFu)};
    // This word has no send control field. It is left empty instead of 0, because program_traffic
    // takes 0 to mean that nothing is sent.
    set_send(SendEncoding::Pic, send_count(w), w & 0x3FFFFu, std::nullopt, {control});
  } else if ((w & 0xF8000000u) == 0x78000000u) {
    set_send(SendEncoding::Explicit, send_count(w), (w >> 3) & 0x3FFFFu,
             static_cast<uint8_t>(w & 7u), {});
  } else if ((w & 0xF8100000u) == 0x70000000u) {
    // The 12-bit count minus one is stored in two halves around bit 20, which tells this word from
    // a SENDPIC. For 100 words the field is 99: the upper half holds 1 and the lower 35, and 1 *
    // 64 + 35 + 1 = 100.
    set_send(SendEncoding::Offset, ((((w >> 14) & 0x3Fu) << 6) | ((w >> 21) & 0x3Fu)) + 1,
             (w >> 3) & 0x7FFu, static_cast<uint8_t>(w & 7u), {});
  } else if ((w & 0xFFFFFF00u) == 0x41800000u) {
    kind.emplace<PlanOperation::Sync>(PlanOperation::Sync{static_cast<uint8_t>(w & 0xFFu)});
  } else {
    // An unrecognised word is kept as an operation and not refused, so a diagnosis can continue
    // past it. validate_tile_program turns it into an error.
    kind.emplace<PlanOperation::Unknown>(PlanOperation::Unknown{w});
  }
  return decoded;
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const uint32_t> words, std::optional<uint32_t> base_address) {
  PlanProgramDiagnostic diagnostic;
  uint32_t cycle = 0;
  std::size_t offset = 0;
  while (offset < words.size()) {
    auto decoded = decode_operation(words, offset);
    if (!decoded)
      return std::unexpected(decoded.error());
    // Cycles add up in 32 bits, and a sum that does not fit is refused instead of wrapping to an
    // early cycle.
    const auto end = checked_add(cycle, decoded->cycles);
    if (!end)
      return schedule_error("diagnostic event horizon overflow");
    std::optional<uint32_t> address;
    if (base_address) {
      // The sum is formed in 64 bits so that passing the 32-bit limit can be seen. Offsets count
      // words of four bytes: base 0x100 and offset 3 give 0x10C.
      const uint64_t byte_address = uint64_t{*base_address} + uint64_t{4} * offset;
      if (byte_address > 0xFFFFFFFFu)
        return schedule_error("diagnostic row address overflow");
      address = static_cast<uint32_t>(byte_address);
    }
    DecodedPlanInstruction& instruction = diagnostic.instructions.emplace_back();
    instruction.word_offset = static_cast<uint32_t>(offset);
    instruction.address = address;
    instruction.start_cycle = cycle;
    instruction.end_cycle = *end;
    instruction.operation = std::move(decoded->operation);
    // A pair advances by two, so its second word is not decoded as an instruction of its own.
    offset += decoded->words_used;
    cycle = *end;
  }
  diagnostic.end_cycle = cycle;
  // This counts words, so it exceeds the number of instructions when the program contains pairs.
  diagnostic.row_words = static_cast<uint32_t>(words.size());
  return diagnostic;
}

namespace {

// What a decoded program does on the exchange: the incoming controls it sets, by the cycle
// they take effect, and the intervals in which it sends.
struct ProgramTraffic {
  std::vector<TimedControl> controls;
  // From consecutive instructions, so disjoint and sorted.
  std::vector<OutgoingInterval> outgoing;
};

// Adjacent sends stay separate intervals. A five-cycle DELAY, a three-word SEND and a seven-word
// SENDPIC give the intervals 5 to 8 and 8 to 15 and one control at cycle 9. Other operations add
// nothing but have already moved the cycles along.
ProgramTraffic program_traffic(const std::vector<DecodedPlanInstruction>& instructions) {
  ProgramTraffic traffic;
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (const auto* control =
            std::get_if<PlanOperation::IncomingControl>(&instruction.operation.kind)) {
      // A control word ends on the cycle its control takes effect.
      traffic.controls.emplace_back(instruction.end_cycle, control->control);
    } else if (const auto* sent = std::get_if<PlanOperation::Send>(&instruction.operation.kind)) {
      // Carried controls take effect one cycle after the word starts.
      for (const IncomingControl& carried : sent->controls)
        traffic.controls.emplace_back(instruction.start_cycle + 1, carried);
      // A control-only SENDPICP (send control 0) puts nothing out.
      if (sent->send_control != std::optional<uint8_t>(0))
        traffic.outgoing.push_back(
            OutgoingInterval{instruction.start_cycle, instruction.end_cycle, sent->encoding});
    }
  }
  return traffic;
}

// The incoming controls the schedule's receive events ask for.
std::vector<TimedControl> scheduled_controls(const TileProgramSchedule& schedule) {
  std::vector<TimedControl> expected;
  expected.reserve(schedule.receive_events.size());
  for (const ReceiveEvent& event : schedule.receive_events) {
    // The masks drop the delay bits and keep the control value, 14 bits for XPIC and 19 for PIC,
    // as decode_operation does. The cycle comes from the event, so the delay in its instruction
    // has no effect.
    expected.emplace_back(
        event.cycles,
        is_xpic(event.kind)
            ? IncomingControl{IncomingControlStream::Xpic, event.instruction & 0x3FFFu}
            : IncomingControl{IncomingControlStream::Pic, event.instruction & 0x7FFFFu});
  }
  return expected;
}

// Reports where two differing sorted control lists first part, with a few entries around it.
void report_control_mismatch(std::size_t tile, const std::vector<TimedControl>& actual,
                             const std::vector<TimedControl>& expected) {
  const std::size_t shorter = std::min(actual.size(), expected.size());
  // If the shared part is equal, the mismatch is the first extra entry: lists of 4 and 6 entries
  // part at index 4.
  std::size_t first_mismatch = shorter;
  for (std::size_t i = 0; i < shorter; ++i) {
    if (actual[i] != expected[i]) {
      first_mismatch = i;
      break;
    }
  }
  // The test keeps the unsigned subtraction from wrapping when the mismatch is near the front. A
  // mismatch at 10 shows entries 7 to 13.
  const std::size_t window_start = first_mismatch >= 3 ? first_mismatch - 3 : 0;
  const std::size_t window_end =
      std::min(first_mismatch + 4, std::max(actual.size(), expected.size()));
  diag::debug(
      "vyx_target::exchange::parse", "encoded incoming controls differ from the phase schedule",
      diag::field("tile", tile), diag::field("first_mismatch", first_mismatch),
      diag::field("actual_len", actual.size()), diag::field("expected_len", expected.size()),
      diag::field("actual", entry_at(actual, first_mismatch)),
      diag::field("expected", entry_at(expected, first_mismatch)),
      diag::field("actual_window", window_of(actual, window_start, window_end)),
      diag::field("expected_window", window_of(expected, window_start, window_end)));
}

// Every scheduled sender row is covered exactly by back-to-back outgoing intervals.
std::expected<void, ExchangeError> check_sender_coverage(
    const TileProgramSchedule& schedule, const std::vector<OutgoingInterval>& outgoing) {
  for (const ScheduledSenderRow& sender : schedule.senders) {
    // The binary search relies on the intervals being sorted and disjoint. It skips those ending
    // at or before the message's start, so a message that touches this one is passed over.
    auto interval = std::partition_point(
        outgoing.begin(), outgoing.end(),
        [&](const OutgoingInterval& o) { return o.end <= sender.start_cycles; });
    if (interval == outgoing.end() || interval->start >= sender.end_cycles ||
        interval->start != sender.start_cycles)
      return schedule_error("encoded sender interval mismatch");
    uint32_t covered_to = interval->end;
    // A message is usually sent by several words, so the walk follows them while they join up. For
    // a message from 5 to 15, the intervals 5 to 8 and 8 to 15 pass, while a second one starting
    // at 9 leaves a gap and is refused.
    for (++interval; interval != outgoing.end() && interval->start < sender.end_cycles;
         ++interval) {
      if (interval->start != covered_to)
        return schedule_error("encoded sender interval mismatch");
      covered_to = interval->end;
    }
    // This catches both a payload that stops early and a last word that runs past the message's
    // end.
    if (covered_to != sender.end_cycles)
      return schedule_error("encoded sender interval mismatch");
  }
  return {};
}

// Every outgoing interval lies inside some scheduled sender window.
std::expected<void, ExchangeError> check_outgoing_within_senders(
    const TileProgramSchedule& schedule, const std::vector<OutgoingInterval>& outgoing) {
  // Sender windows sorted by start: only the last one starting at or before an interval can
  // contain it.
  std::vector<std::pair<uint32_t, uint32_t>> windows;
  windows.reserve(schedule.senders.size());
  for (const ScheduledSenderRow& sender : schedule.senders)
    windows.emplace_back(sender.start_cycles, sender.end_cycles);
  std::sort(windows.begin(), windows.end());
  for (const OutgoingInterval& interval : outgoing) {
    // This finds the first window starting after the interval, so the one before it is the
    // candidate. With windows 5 to 15 and 30 to 40, an interval from 20 to 22 is tried against the
    // first and refused because 15 is less than 22.
    const auto after = std::partition_point(
        windows.begin(), windows.end(),
        [&](const std::pair<uint32_t, uint32_t>& w) { return w.first <= interval.start; });
    if (after == windows.begin() || std::prev(after)->second < interval.end)
      return schedule_error("unexpected encoded outgoing interval");
  }
  return {};
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const uint32_t> words) {
  auto diagnostic = diagnose_plan_program(words, std::nullopt);
  if (!diagnostic)
    return diagnostic;
  // The words must fill the horizon exactly; a shorter program is refused just like a longer one.
  if (diagnostic->end_cycle != schedule.horizon_cycles)
    return schedule_error("encoded tile horizon mismatch");
  const auto& instructions = diagnostic->instructions;
  // This must come before the comparisons, because program_traffic passes over unknown words and
  // would hide them.
  if (std::any_of(instructions.begin(), instructions.end(), [](const DecodedPlanInstruction& i) {
        return std::holds_alternative<PlanOperation::Unknown>(i.operation.kind);
      }))
    return schedule_error("unknown encoded exchange instruction");

  ProgramTraffic traffic = program_traffic(instructions);
  std::vector<TimedControl> expected = scheduled_controls(schedule);
  // Both lists are sorted the same way, so the order of the schedule's events does not matter.
  // Repeated controls do count, since the lists must have equal length.
  sort_timed(traffic.controls);
  sort_timed(expected);
  if (traffic.controls != expected) {
    report_control_mismatch(tile, traffic.controls, expected);
    return schedule_error("encoded incoming-control mismatch");
  }
  // This check finds missing or misplaced sends, and the next finds sends no message asked for.
  // Neither can replace the other.
  if (auto covered = check_sender_coverage(schedule, traffic.outgoing); !covered)
    return std::unexpected(covered.error());
  if (auto within = check_outgoing_within_senders(schedule, traffic.outgoing); !within)
    return std::unexpected(within.error());
  return diagnostic;
}

}  // namespace vyx::target::parse
