/*
 * Checks the instruction encoders against literal words and then feeds the same words to the
 * recognisers and to instruction_advance, so that building, classifying and timing a word cannot
 * drift apart. Separate tests cover the operand limits of encode_send and the full count range of
 * send_off.
 */
#include "vyx/target/instruction.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/test_support.h"

namespace vyx::target {
namespace {

using testing::outcome;
using testing::schedule;

// The answers kind_of can give, one per recogniser, plus None for a word that no recogniser
// accepts. is_payload_send has no entry because it overlaps Send and SendOff.
enum class Kind {
  Delay,
  Pic,
  Xpic,
  Send,
  SendOff,
  SendControl,
  SendControlPair,
  Sync,
  Return,
  None
};

// Asks each recogniser in turn instead of returning at the first match, because an early return
// would hide a word that two of them accept.
Kind kind_of(uint32_t w) {
  std::vector<Kind> kinds;
  if (is_delay_word(w))
    kinds.push_back(Kind::Delay);
  if (is_pic_word(w))
    kinds.push_back(Kind::Pic);
  if (is_xpic_word(w))
    kinds.push_back(Kind::Xpic);
  if (is_send_word(w))
    kinds.push_back(Kind::Send);
  if (is_send_off(w))
    kinds.push_back(Kind::SendOff);
  if (is_send_control(w))
    kinds.push_back(Kind::SendControl);
  if (is_send_control_pair(w))
    kinds.push_back(Kind::SendControlPair);
  if (is_sync_word(w))
    kinds.push_back(Kind::Sync);
  if (is_return_word(w))
    kinds.push_back(Kind::Return);
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning Kind cannot do.
  EXPECT_LE(kinds.size(), 1u) << "word 0x" << std::hex << w << " has several kinds";
  return kinds.empty() ? Kind::None : kinds.front();
}

struct EncodedCase {
  const char* name;
  uint32_t word;
  uint32_t expected;
  Kind kind;
  uint32_t advance;
};

TEST(InstructionTest, EncodersPlaceFieldsAndRoundTripThroughRecognitionAndAdvance) {
  // The masking rows use operands one bit too wide: delay_pic(128 + 3, 2, 0x40005) keeps 3, 0 and
  // 5, and 3 << 19 gives 0x60180005. Rows that dereference encode_send must stay within its
  // limits, as the result is not checked first.
  const std::vector<EncodedCase> cases = {
      {"delay 0", delay(0), 0x40A00000, Kind::Delay, 1},
      {"delay max", delay(0x7FFFF), 0x40A7FFFF, Kind::Delay, 524288},
      {"delay loses high bits", delay(0x80000 + 6), 0x40A00006, Kind::Delay, 7},
      {"encode delay alias", encode_exchange_delay(9), 0x40A00009, Kind::Delay, 10},
      {"pic zero", delay_pic(0, 0, 0), 0x60000000, Kind::Pic, 1},
      {"pic full", delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, Kind::Pic, 128},
      {"pic masks operands", delay_pic(128 + 3, 2, 0x40005), 0x60180005, Kind::Pic, 4},
      {"pic alias", encode_exchange_delay_pic(99, 0, 0x14000), 0x03180000u | 0x60014000u, Kind::Pic,
       100},
      {"xpic full", delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF, Kind::Xpic, 4096},
      {"xpic mux", delay_xpic(112, 0, 1600), 0x641C0640, Kind::Xpic, 113},
      {"xpic masks operands", delay_xpic(4096 + 1, 3, 0x2000 + 5), 0x64006005, Kind::Xpic, 2},
      {"xpic alias", encode_exchange_delay_xpic(0, 1, 1600), 0x64002640, Kind::Xpic, 1},
      {"send zero", *encode_send(0, 0, 0), 0x78000000, Kind::Send, 1},
      {"send full", *encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF, Kind::Send, 64},
      {"send fields", *encode_send(4, 2, 0x14000), 0x788A0002, Kind::Send, 5},
      {"send_off max", send_off(4095, 2, 0), 0x77EFC002, Kind::SendOff, 4096},
      {"send_off 65", send_off(64, 1, 0x7FF), 0x70007FF9, Kind::SendOff, 65},
      {"send_off masks", send_off(0, 9, 0x800), 0x70000001, Kind::SendOff, 1},
      {"sendpic", 0x70300000u | 1600u, 0x70300640, Kind::SendControl, 2},
      {"sendpicp", 0xF8200005u, 0xF8200005, Kind::SendControlPair, 2},
      {"sync", SYNC_SUPERVISOR_INSTRUCTION, 0x41800003, Kind::Sync, 0},
      {"return", RETURN_INSTRUCTION, 0x43A00000, Kind::Return, 0},
      {"no kind", 0, 0, Kind::None, 0},
  };
  for (const EncodedCase& c : cases) {
    EXPECT_EQ(c.word, c.expected) << c.name;
    EXPECT_EQ(kind_of(c.word), c.kind) << c.name;
    // For a delay, PIC or XPIC word the expected advance is its field plus one, and for a send the
    // number of words sent; sync and return count as 0.
    EXPECT_EQ(instruction_advance(c.word), c.advance) << c.name;
    EXPECT_EQ(is_payload_send(c.word), c.kind == Kind::Send || c.kind == Kind::SendOff) << c.name;
  }
}

TEST(InstructionTest, EncodeSendRejectsOperandsBeyondTheirFields) {
  struct Case {
    uint32_t count_minus_one, direction, base_word;
    const char* expected;
  };
  // Each rejected row exceeds one limit by exactly one and leaves the other operands at 0, so a
  // missing check cannot be covered by another.
  const std::vector<Case> cases = {
      {63, 7, 0x3FFFF, "ok"},
      {64, 0, 0, "send instruction operand"},
      {0, 8, 0, "send instruction operand"},
      {0, 0, 0x40000, "send instruction operand"},
  };
  for (const Case& c : cases) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    // The rows hold only the bare message; schedule turns it into the text that outcome gives for
    // such an error.
    const std::string expected = std::string(c.expected) == "ok" ? "ok" : schedule(c.expected);
    EXPECT_EQ(outcome(word), expected)
        << c.count_minus_one << " " << c.direction << " " << c.base_word;
  }
}

// Bit 20 alone separates the two kinds, and the upper count field ends at bit 19, just below it.
// Running through all 4096 counts sets every bit of both count fields.
TEST(InstructionTest, SendOffNeverLooksLikeSendPic) {
  for (uint32_t count_minus_one = 0; count_minus_one < 4096; ++count_minus_one) {
    const uint32_t word = send_off(count_minus_one, 3, 0x7FF);
    ASSERT_TRUE(is_send_off(word)) << count_minus_one;
    ASSERT_FALSE(is_send_control(word)) << count_minus_one;
    ASSERT_EQ(instruction_advance(word), count_minus_one + 1) << count_minus_one;
  }
}

}  // namespace
}  // namespace vyx::target
