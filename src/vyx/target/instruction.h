#pragma once

// Exchange instruction words: recognition by their fixed bits and the small encoders that build
// them. Encoders mask their operands into the fields and check nothing unless said otherwise.

#include <cstdint>
#include <expected>

#include "vyx/target/exchange/error.h"
#include "vyx/target/hardware.h"

namespace vyx::target {

// Ends an exchange program.
inline constexpr uint32_t RETURN_INSTRUCTION = 0x43A00000;

// Recognition by the fixed bits of each kind. The kinds are disjoint; the second word of a
// SENDPICP pair is never classified by itself (callers step over it).
[[nodiscard]] constexpr bool is_delay_word(uint32_t w) {
  return (w & 0xFFF80000u) == 0x40A00000u;
}
[[nodiscard]] constexpr bool is_pic_word(uint32_t w) {
  return (w & 0xFC000000u) == 0x60000000u;
}
[[nodiscard]] constexpr bool is_xpic_word(uint32_t w) {
  return (w & 0xFC000000u) == 0x64000000u;
}
[[nodiscard]] constexpr bool is_send_word(uint32_t w) {
  return (w & 0xF8000000u) == 0x78000000u;
}
[[nodiscard]] constexpr bool is_sync_word(uint32_t w) {
  return (w & 0xFFFFFF00u) == 0x41800000u;
}
[[nodiscard]] constexpr bool is_return_word(uint32_t w) {
  return w == RETURN_INSTRUCTION;
}
// SENDOFF: a further send of the current message at an offset.
[[nodiscard]] constexpr bool is_send_off(uint32_t w) {
  return (w & 0xF8100000u) == 0x70000000u;
}
// SENDPIC: a send that carries one receive control.
[[nodiscard]] constexpr bool is_send_control(uint32_t w) {
  return (w & 0xF8100000u) == 0x70100000u;
}
// First word of a SENDPICP pair (a send carrying one PIC and one XPIC control).
[[nodiscard]] constexpr bool is_send_control_pair(uint32_t w) {
  return (w & 0xF0000000u) == 0xF0000000u;
}
// A SEND or a SENDOFF.
[[nodiscard]] constexpr bool is_payload_send(uint32_t w) {
  return is_send_word(w) || is_send_off(w);
}

// DELAY word whose advance field holds the low 19 bits of `cycles`; it lasts cycles + 1.
[[nodiscard]] uint32_t encode_exchange_delay(uint32_t cycles);
[[nodiscard]] uint32_t delay(uint32_t cycles);

// PIC word: advance field a (7 bits), format flag b (1 bit), value c (18 bits).
[[nodiscard]] uint32_t encode_exchange_delay_pic(uint32_t a, uint32_t b, uint32_t c);
[[nodiscard]] uint32_t delay_pic(uint32_t a, uint32_t b, uint32_t c);

// XPIC word: advance field a (12 bits), paired flag b (1 bit), source c (13 bits).
[[nodiscard]] uint32_t encode_exchange_delay_xpic(uint32_t a, uint32_t b, uint32_t c);
[[nodiscard]] uint32_t delay_xpic(uint32_t a, uint32_t b, uint32_t c);

// SEND word; fails with Schedule "send instruction operand" when count_minus_one > 63,
// direction > 7 or base_word > 0x3FFFF.
[[nodiscard]] std::expected<uint32_t, ExchangeError> encode_send(uint32_t count_minus_one,
                                                                 uint32_t direction,
                                                                 uint32_t base_word);

// SENDOFF word: count_minus_one split over bits 26-21 (low six) and 19-14 (next six), the low
// 11 bits of base_word as offset operand and the low three bits of direction; bit 20 stays
// clear. Callers keep count_minus_one below 4096.
[[nodiscard]] uint32_t send_off(uint32_t count_minus_one, uint32_t direction, uint32_t base_word);

}  // namespace vyx::target
