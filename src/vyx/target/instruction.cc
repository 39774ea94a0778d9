/*
 * Builds exchange instruction words by shifting each operand into its field and joining it with
 * the fixed bits that the recognisers in the header test for.
 */
#include "vyx/target/instruction.h"

#include "vyx/target/exchange/failure.h"

namespace vyx::target {

uint32_t encode_exchange_delay(uint32_t cycles) {
  return 0x40A00000u | (cycles & 0x7FFFFu);
}

uint32_t delay(uint32_t cycles) {
  return encode_exchange_delay(cycles);
}

uint32_t encode_exchange_delay_pic(uint32_t a, uint32_t b, uint32_t c) {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}

uint32_t delay_pic(uint32_t a, uint32_t b, uint32_t c) {
  return encode_exchange_delay_pic(a, b, c);
}

uint32_t encode_exchange_delay_xpic(uint32_t a, uint32_t b, uint32_t c) {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}

uint32_t delay_xpic(uint32_t a, uint32_t b, uint32_t c) {
  return encode_exchange_delay_xpic(a, b, c);
}

// Checks instead of masking, since an oversized operand would spill into its neighbour: a
// base_word of 0x40000 shifted by 3 sets bit 21, the lowest count bit.
std::expected<uint32_t, ExchangeError> encode_send(uint32_t count_minus_one, uint32_t direction,
                                                   uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF)
    return failure::schedule("send instruction operand");
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

// A count_minus_one of 64 has low six bits 0 and next six bits 1, giving 0x4000 in the upper count
// field.
uint32_t send_off(uint32_t count_minus_one, uint32_t direction, uint32_t base_word) {
  return 0x70000000u | ((count_minus_one & 0x3Fu) << 21) |
         (((count_minus_one >> 6) & 0x3Fu) << 14) | ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

}  // namespace vyx::target
