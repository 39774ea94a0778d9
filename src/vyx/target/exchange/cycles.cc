/*
 * Reads and rewrites the cycle count that an exchange word holds in its own bits, and sums these
 * counts over a row. The fields store the advance minus one, so a field of 0 means one cycle. The
 * setter and the reader use the same shifts and masks for DELAY, PIC and XPIC, and the two must
 * change together.
 */
#include "vyx/target/exchange/cycles.h"

#include "vyx/support/checked.h"
#include "vyx/target/exchange/failure.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

namespace {
uint32_t send_count_field(uint32_t w) {
  return (w >> 21) & 0x3Fu;
}
}  // namespace

uint32_t instruction_advance(uint32_t w) {
  if (is_delay_word(w))
    return (w & 0x7FFFFu) + 1;
  if (is_pic_word(w))
    return ((w >> 19) & 0x7Fu) + 1;
  if (is_xpic_word(w))
    return ((w >> 14) & 0xFFFu) + 1;
  if (is_send_word(w) || is_send_control_pair(w) || is_send_control(w))
    return send_count_field(w) + 1;
  // The count is split over two six-bit fields: an upper field of 1 and a lower one of 6 give 64 +
  // 6 + 1 = 71 cycles, and both full give 4096.
  if (is_send_off(w))
    return ((w >> 14) & 0x3Fu) * 64 + send_count_field(w) + 1;
  return 0;
}

std::optional<uint32_t> maximum_timed_instruction_advance(uint32_t w) {
  if (is_pic_word(w))
    return 128;
  if (is_xpic_word(w))
    return 4096;
  return std::nullopt;
}

std::expected<void, ExchangeError> set_instruction_advance(uint32_t& w, uint32_t advance) {
  if (advance == 0)
    return failure::schedule("zero event advance");
  const uint32_t field = advance - 1;
  if (is_delay_word(w)) {
    if (field > 0x7FFFF)
      return failure::schedule("delay advance overflow");
    w = (w & ~0x7FFFFu) | field;
    return {};
  }
  if (is_pic_word(w)) {
    if (field > 127)
      return failure::schedule("PIC delay advance overflow");
    w = (w & ~(0x7Fu << 19)) | (field << 19);
    return {};
  }
  if (is_xpic_word(w)) {
    if (field > 4095)
      return failure::schedule("XPIC delay advance overflow");
    w = (w & ~(0xFFFu << 14)) | (field << 14);
    return {};
  }
  if (is_send_word(w) || is_send_off(w) || is_send_control(w))
    return failure::schedule("scheduled offset truncates a send");
  return failure::schedule("first scheduled event is not a delay");
}

std::expected<uint32_t, ExchangeError> plan_event_cycles(std::span<const uint32_t> row) {
  uint32_t total = 0;
  std::size_t index = 0;
  while (index < row.size()) {
    const uint32_t w = row[index];
    const auto sum = checked_add(total, instruction_advance(w));
    if (!sum)
      return failure::schedule("plan event horizon overflow");
    total = *sum;
    // A pair's first word in the last place moves the index one past the size, which still ends
    // the loop.
    index += is_send_control_pair(w) ? 2 : 1;
  }
  return total;
}

}  // namespace vyx::target
