#pragma once

// Helpers shared by the exchange unit tests.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/instruction.h"

namespace vyx::target::testing {

inline constexpr uint32_t kSync = SYNC_SUPERVISOR_INSTRUCTION;
inline constexpr uint32_t kReturn = RETURN_INSTRUCTION;
// The receive mux's neutral source: a control with it takes nothing in.
inline constexpr uint32_t kNeutral = 1600;

// A nine-word row holding `words` first and zeros after them.
inline RoutingRow row_of(const std::vector<uint32_t>& words) {
  RoutingRow row{};
  for (std::size_t i = 0; i < words.size(); ++i)
    row.at(i) = words[i];
  return row;
}

// "ok" for a success, else the error's debug text, e.g. Schedule("plan delay order").
template <class T>
std::string outcome(const std::expected<T, ExchangeError>& result) {
  return result.has_value() ? std::string("ok") : debug_text(result.error());
}

inline std::string schedule(const char* message) {
  return fmt::format("Schedule(\"{}\")", message);
}

// A receive control as it takes effect: the cycle and the control's word with its advance field
// cleared (a SENDPICP pair yields its XPIC and its PIC control).
struct TimedControl {
  uint32_t cycles = 0;
  uint32_t control = 0;
  friend bool operator==(const TimedControl&, const TimedControl&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TimedControl& c) {
    return os << "{" << c.cycles << ", 0x" << std::hex << c.control << std::dec << "}";
  }
};

inline uint32_t without_advance(uint32_t word) {
  if (is_pic_word(word))
    return word & ~(0x7Fu << 19);
  if (is_xpic_word(word))
    return word & ~(0xFFFu << 14);
  return word;
}

// Walks the words from cycle `start`: a stand-alone PIC or XPIC takes effect when its word ends,
// the controls of a SENDPICP one cycle after the pair starts.
inline std::vector<TimedControl> timed_controls(std::span<const uint32_t> words,
                                                uint32_t start = 0) {
  std::vector<TimedControl> controls;
  uint32_t cycles = start;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const uint32_t word = words[i];
    if (is_send_control_pair(word) && i + 1 < words.size()) {
      const uint32_t second = words[i + 1];
      controls.push_back({cycles + 1, delay_xpic(0, second >> 31, (second >> 18) & 0x1FFF)});
      controls.push_back({cycles + 1, delay_pic(0, (word >> 27) & 1, second & 0x3FFFF)});
      cycles += instruction_advance(word);
      ++i;
      continue;
    }
    cycles += instruction_advance(word);
    if (is_pic_word(word) || is_xpic_word(word))
      controls.push_back({cycles, without_advance(word)});
  }
  return controls;
}

}  // namespace vyx::target::testing
