/*
 * Checks how a transfer becomes routed rows and how the address words inside such rows are found,
 * patched and cleared. The small helpers decode rows independently of the patch functions, so an
 * expected address is read back from the bits instead of through the code under test. Table-driven
 * tests pin the limits and error texts, with failures compared as strings through `outcome`. The
 * resolve tests rebuild a plan from the topology's routing calls plus patches and compare it with
 * what `resolve` returned. The last test repeats that on random transfers, comparing normalized
 * rows and then checking the address fields separately.
 */
#include "vyx/target/exchange/transfer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/assert.h"
#include "vyx/support/random.h"
#include "vyx/target/exchange/routing.h"
#include "vyx/target/exchange/test_support.h"
#include "vyx/target/instruction.h"

namespace vyx::target {
namespace {

using testing::outcome;
using testing::schedule;

// Builds the text that `outcome` is expected to give for an Address error; the number is printed
// in decimal, so 0x102 becomes Address(258).
std::string address_error(uint32_t address) {
  return fmt::format("Address({})", address);
}

// Source byte address carried by a SEND or SENDPICP first word.
uint32_t send_source(uint32_t word) {
  // The operand is the 18 bits from bit 3 up, and bit 2 marks a 64-bit send, whose operand counts
  // 8-byte units. Operand 0x10 therefore means 0x40 in a 32-bit send and 0x80 in a 64-bit one.
  return ((word >> 3) & 0x3FFFF) << ((word & 4) != 0 ? 3 : 2);
}

// Value of the first pointer control of a receiver row, none without one.
std::optional<uint32_t> pointer_value(std::span<const uint32_t> row) {
  // Walks by instruction instead of by word, because a SENDPICP takes two words and its second one
  // could be mistaken for a control of its own.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (is_send_control_pair(row[i])) {
      // With bit 27 clear the pair's PIC control sets the pointer, held in the low 18 bits of the
      // second word. A pair cut off at the end of the row yields nothing.
      if ((row[i] & (1u << 27)) == 0 && i + 1 < row.size())
        return row[i + 1] & 0x3FFFF;
      // Steps over the second word of a pair that sets the format.
      ++i;
    } else if (is_pic_word(row[i]) && (row[i] & (1u << 18)) == 0) {
      // Bit 18 clear means a pointer control; with it set the PIC sets the format and the scan
      // goes on.
      return row[i] & 0x3FFFF;
    }
  }
  return std::nullopt;
}

// Gives the row's length when it holds no SEND, so a caller may index with the result only if the
// row is known to send.
uint32_t send_index(const RoutingRow& row) {
  return static_cast<uint32_t>(std::ranges::find_if(row, is_send_word) - row.begin());
}

TEST(PhysicalTransferTest, ItemCountsEndpointsAndSourceAddress) {
  struct Case {
    uint32_t words;
    TransferWidth width;
    std::optional<uint32_t> items;
  };
  // Zero words give no item count in either width, and 7 words cannot be split into 64-bit items,
  // while 8 make 4. No upper limit applies here: 4148 is just passed through.
  const std::vector<Case> cases = {
      {0, TransferWidth::Word32, std::nullopt},
      {7, TransferWidth::Word32, 7},
      {0, TransferWidth::Paired64, std::nullopt},
      {7, TransferWidth::Paired64, std::nullopt},
      {8, TransferWidth::Paired64, 4},
      {4148, TransferWidth::Word32, 4148},
  };
  for (const Case& c : cases) {
    const PhysicalTransfer transfer{0, {0}, {}, c.words, c.width};
    EXPECT_EQ(transfer.item_count(), c.items) << c.words;
  }

  // The tiles are listed as 9 then 4, so a result that sorted them would fail. The second source
  // address must not influence `source_address`.
  const PhysicalTransfer transfer{
      3,
      {0x100, 0x200},
      {TransferEndpoint::from({9, 0x60000}), TransferEndpoint::from({4, 0x60010})},
      8,
      TransferWidth::Word32};
  EXPECT_EQ(transfer.source_address(), 0x100u);
  EXPECT_EQ(transfer.destination_tiles(), (std::vector<uint16_t>{9, 4}));
  EXPECT_EQ(transfer.destinations[1], (TransferEndpoint{4, 0x60010}));
  // An empty source list breaks the precondition of `source_address`, which throws instead of
  // reading a missing element.
  const PhysicalTransfer without_source{3, {}, {}, 8, TransferWidth::Word32};
  EXPECT_THROW((void)without_source.source_address(), InvariantViolation);
  EXPECT_EQ(debug_text(TransferWidth::Paired64), "Paired64");
}

class ResolveTest : public ::testing::Test {
 protected:
  Topology board_ = Topology::r810();
};

TEST_F(ResolveTest, PairedTransferToOnePair) {
  // Six 32-bit words make three 64-bit items. Sending from tile 0 also occupies its partner, tile
  // 1, which has to show up as the reserved source.
  const PhysicalTransfer transfer{
      0, {0x58000}, {{4, 0x60000}, {5, 0x60008}}, 6, TransferWidth::Paired64};
  const auto resolved = transfer.resolve(board_, std::nullopt);
  ASSERT_EQ(outcome(resolved), "ok");
  EXPECT_EQ(resolved->source, 0);
  EXPECT_EQ(resolved->reserved_source, std::optional<uint16_t>(1));
  EXPECT_EQ(resolved->receivers, (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(resolved->words, 3u) << "64-bit items, not 32-bit words";
  const uint32_t send = resolved->plan.sender[send_index(resolved->plan.sender)];
  EXPECT_EQ(send & 4u, 4u);
  // The sender's operand is in 8-byte units, 0x58000 / 8 = 0xB000, but the receiver pointers below
  // stay in 4-byte units: 0x60008 / 4 = 0x18002.
  EXPECT_EQ((send >> 3) & 0x3FFFF, 0x58000u / 8);
  EXPECT_EQ(pointer_value(resolved->plan.receivers[0]), 0x60000u / 4);
  EXPECT_EQ(pointer_value(resolved->plan.receivers[1]), 0x60008u / 4);
}

TEST_F(ResolveTest, RoutingChoiceFollowsTheIncomingBase) {
  const PhysicalTransfer transfer{7, {0x58000}, {{5, 0x60000}}, 10, TransferWidth::Word32};

  // The base equals the only destination's address, which is the condition for the point-to-point
  // route.
  const auto point = transfer.resolve(board_, 0x60000);
  ASSERT_EQ(outcome(point), "ok");
  // Repeats the steps of the point-to-point route by hand: route, patch the sender, then finish
  // the receiver row with the physical number of tile 7. No receiver address is patched in.
  MulticastPlan expected = *board_.point_to_point(7, 5, 10);
  ASSERT_EQ(outcome(patch_sender_address(expected.sender, 0x58000)), "ok");
  expected.receivers[0] = *finalize_point_receiver(expected.receivers[0], *board_.physical(7));
  EXPECT_EQ(point->plan, expected);
  EXPECT_EQ(pointer_value(point->plan.receivers[0]), 0u) << "lands at the incoming base";
  EXPECT_EQ(point->reserved_source, std::nullopt);

  // A base 4 bytes off the destination and a missing base both lead to the multicast route, where
  // the pointer holds the full address, 0x60000 / 4 = 0x18000, instead of 0.
  for (const std::optional<uint32_t> base :
       std::vector<std::optional<uint32_t>>{0x60004u, std::nullopt}) {
    const auto routed = transfer.resolve(board_, base);
    ASSERT_EQ(outcome(routed), "ok");
    MulticastPlan multicast = *board_.multicast(7, std::vector<uint16_t>{5}, 10, 0);
    ASSERT_EQ(outcome(patch_sender_address(multicast.sender, 0x58000)), "ok");
    ASSERT_EQ(outcome(patch_receiver_address(multicast.receivers[0], 0x60000)), "ok");
    EXPECT_EQ(routed->plan, multicast);
    EXPECT_EQ(pointer_value(routed->plan.receivers[0]), 0x60000u / 4);
  }

  // Two destinations never route point-to-point, even when the first sits at the base.
  const PhysicalTransfer two{7, {0x58000}, {{5, 0x60000}, {9, 0x60000}}, 10, TransferWidth::Word32};
  // The second receiver's pointer must be the full address as well; a point-to-point receiver
  // would have been left at 0.
  const auto both = two.resolve(board_, 0x60000);
  ASSERT_EQ(outcome(both), "ok");
  EXPECT_EQ(pointer_value(both->plan.receivers[1]), 0x60000u / 4);
}

TEST_F(ResolveTest, Failures) {
  struct Case {
    const char* name;
    PhysicalTransfer transfer;
    std::optional<uint32_t> base;
    std::string expected;
  };
  // Each row breaks one rule. The base matters where it equals the destination: it selects
  // point-to-point, so the self-send and the outside sender are reported by that route. 0x104 is a
  // multiple of 4 but not of 8, 0x100000 / 4 needs a 19th bit, and 4149 is one word over the
  // limit.
  const std::vector<Case> cases = {
      {"no source address",
       {7, {}, {{5, 0x60000}}, 10, TransferWidth::Word32},
       std::nullopt,
       schedule("missing transfer source address")},
      {"no words",
       {7, {0x100}, {{5, 0x60000}}, 0, TransferWidth::Word32},
       std::nullopt,
       schedule("unaligned transfer payload")},
      {"odd paired",
       {0, {0x100}, {{4, 0x60000}, {5, 0}}, 5, TransferWidth::Paired64},
       std::nullopt,
       schedule("unaligned transfer payload")},
      {"unaligned source",
       {7, {0x102}, {{5, 0x60000}}, 10, TransferWidth::Word32},
       std::nullopt,
       address_error(0x102)},
      {"paired source on a 4-byte boundary",
       {0, {0x104}, {{4, 0x60000}, {5, 0}}, 6, TransferWidth::Paired64},
       std::nullopt,
       address_error(0x104)},
      {"destination beyond 20 bits",
       {7, {0x100}, {{5, 0x100000}}, 10, TransferWidth::Word32},
       std::nullopt,
       address_error(0x100000)},
      {"point-to-point to itself",
       {7, {0x100}, {{7, 0x60000}}, 10, TransferWidth::Word32},
       0x60000,
       "DuplicateTile"},
      {"receiver outside",
       {7, {0x100}, {{1500, 0x60000}}, 10, TransferWidth::Word32},
       std::nullopt,
       "ReceiverSet"},
      {"sender outside",
       {1500, {0x100}, {{5, 0x60000}}, 10, TransferWidth::Word32},
       0x60000,
       "Tile(1500)"},
      {"too many words",
       {7, {0x100}, {{5, 0x60000}}, 4149, TransferWidth::Word32},
       std::nullopt,
       "Count(4149)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.transfer.resolve(board_, c.base)), c.expected) << c.name;

  // On a board of three tiles, tile 2 has no partner 3 to send with, so the paired route reports
  // the sender itself.
  const Topology odd = *board_.prefix(3);
  const PhysicalTransfer unpaired{2, {0x100}, {{0, 0x60000}, {1, 0}}, 2, TransferWidth::Paired64};
  EXPECT_EQ(outcome(unpaired.resolve(odd, std::nullopt)), "Tile(2)");
}

TEST(AddressPatchTest, SenderInstruction) {
  // Direction value 5 includes bit 2, the mark of a 64-bit send; 1 does not. That bit decides
  // whether a patched address is divided by 4 or by 8.
  const uint32_t send32 = *encode_send(9, 1, 0);
  const uint32_t send64 = *encode_send(9, 5, 0);
  // The set low bit makes this SENDPICP carry data. The same word ending in 0 has controls only,
  // thus no source address to patch.
  const uint32_t pair_with_data = 0xF8200001u;
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t address;
    std::optional<uint32_t> expected;
  };
  // The largest operand is 0x3FFFF, so the highest address is 0xFFFFC for a 32-bit send and
  // 0x1FFFF8 for a 64-bit one. An absent expected word means the patch must fail.
  const std::vector<Case> cases = {
      {"32-bit top", send32, 0xFFFFC, send32 | (0x3FFFFu << 3)},
      {"32-bit beyond", send32, 0x100000, std::nullopt},
      {"32-bit unaligned", send32, 0x6, std::nullopt},
      {"64-bit top", send64, 0x1FFFF8, send64 | (0x3FFFFu << 3)},
      {"64-bit on a word", send64, 0x1FFFFC, std::nullopt},
      {"64-bit beyond", send64, 0x200000, std::nullopt},
      {"replaces the old operand", send32 | (0x3FFFFu << 3), 0x40, send32 | (0x10u << 3)},
      {"sendpicp with data", pair_with_data, 0x40, pair_with_data | (0x10u << 3)},
      {"sendpicp controls only", 0xF8200000u, 0x40, std::nullopt},
      {"send_off", send_off(70, 1, 0), 0x40, std::nullopt},
      {"pic", delay_pic(0, 0, 0), 0x40, std::nullopt},
  };
  for (const Case& c : cases) {
    // Patching writes in place, so it works on a copy and the case keeps the word to compare with.
    uint32_t word = c.word;
    const auto result = patch_sender_instruction(word, c.address);
    if (c.expected) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(word, *c.expected) << c.name;
      EXPECT_EQ(send_source(word), c.address) << c.name;
    } else {
      EXPECT_EQ(outcome(result), address_error(c.address)) << c.name;
      // A failed patch must leave the instruction exactly as it was.
      EXPECT_EQ(word, c.word) << c.name;
    }
  }

  // `patch_sender_address` looks for a SEND only. The data-carrying SENDPICP in this row could be
  // patched directly, but does not stand in for one.
  RoutingRow no_send{SYNC_SUPERVISOR_INSTRUCTION, 0xF8200001u, 0, RETURN_INSTRUCTION};
  EXPECT_EQ(outcome(patch_sender_address(no_send, 0x40)), address_error(0x40));
  RoutingRow two_sends{SYNC_SUPERVISOR_INSTRUCTION, send32, send32, RETURN_INSTRUCTION};
  ASSERT_EQ(outcome(patch_sender_address(two_sends, 0x40)), "ok");
  EXPECT_EQ(send_source(two_sends[1]), 0x40u);
  EXPECT_EQ(two_sends[2], send32) << "only the first SEND";
}

TEST(AddressPatchTest, ReceiverPointer) {
  const uint32_t pair_pointer = 0xF0200000u;              // PIC control sets the pointer
  const uint32_t pair_format = 0xF0200000u | (1u << 27);  // PIC control sets the format
  struct Case {
    const char* name;
    std::vector<uint32_t> row;
    uint32_t address;
    std::vector<uint32_t> expected;  // empty: fails with `error`
    std::string error;
  };
  // The first pointer control is the one to patch, whether in a PIC word or in a pair. Format
  // controls are passed over, and so is the second word of a format pair, although here it would
  // read as a pointer by itself. In the second case 0x40 / 4 = 0x10 replaces the 5 while the upper
  // bits stay.
  const std::vector<Case> cases = {
      {"pic",
       {SYNC_SUPERVISOR_INSTRUCTION, delay_pic(3, 1, 1), delay_pic(4, 0, 0x14000),
        delay_pic(4, 0, 7), RETURN_INSTRUCTION},
       0xFFFFC,
       {SYNC_SUPERVISOR_INSTRUCTION, delay_pic(3, 1, 1), delay_pic(4, 0, 0x3FFFF),
        delay_pic(4, 0, 7), RETURN_INSTRUCTION},
       ""},
      {"pair sets the pointer",
       {SYNC_SUPERVISOR_INSTRUCTION, pair_pointer, 0xFFFC0000u | 5, delay_pic(4, 0, 7)},
       0x40,
       {SYNC_SUPERVISOR_INSTRUCTION, pair_pointer, 0xFFFC0000u | 0x10, delay_pic(4, 0, 7)},
       ""},
      {"pair sets the format",
       {pair_format, delay_pic(0, 0, 5), delay_pic(4, 0, 7)},
       0x40,
       {pair_format, delay_pic(0, 0, 5), delay_pic(4, 0, 0x10)},
       ""},
      {"beyond 20 bits", {delay_pic(4, 0, 7)}, 0x100000, {}, address_error(0x100000)},
      {"unaligned", {delay_pic(4, 0, 7)}, 0x42, {}, address_error(0x42)},
      {"no pointer",
       {SYNC_SUPERVISOR_INSTRUCTION, delay_pic(4, 1, 7), delay_xpic(0, 0, 0)},
       0x40,
       {},
       address_error(0x40)},
      {"truncated pair",
       {SYNC_SUPERVISOR_INSTRUCTION, pair_pointer},
       0x40,
       {},
       schedule("truncated SENDPICP payload")},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> row = c.row;
    const auto result = patch_receiver_address(row, c.address);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome(result), c.error) << c.name;
      // Failures, including the pair without its second word, must not leave a half-written row.
      EXPECT_EQ(row, c.row) << c.name;
    } else {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(row, c.expected) << c.name;
    }
  }
}

TEST(AddressPatchTest, FinalizePointReceiver) {
  // Word 0 holds 1, an index counted after that word is dropped, so it names the XPIC with delay
  // 112. Its source field takes the sender's number, the other words move up one place, and a zero
  // at the end keeps the row at nine words.
  const RoutingRow row{1,
                       SYNC_SUPERVISOR_INSTRUCTION,
                       delay_xpic(112, 0, 0),
                       delay_xpic(0, 0, 1600),
                       delay_pic(50, 0, 0),
                       delay(5),
                       RETURN_INSTRUCTION,
                       0,
                       0};
  const auto finished = finalize_point_receiver(row, 8191);
  ASSERT_EQ(outcome(finished), "ok");
  const RoutingRow expected{SYNC_SUPERVISOR_INSTRUCTION,
                            delay_xpic(112, 0, 8191),
                            delay_xpic(0, 0, 1600),
                            delay_pic(50, 0, 0),
                            delay(5),
                            RETURN_INSTRUCTION,
                            0,
                            0,
                            0};
  EXPECT_EQ(*finished, expected);
  // 8191 was accepted above as the largest source number; 8192 needs a 14th bit and is refused.
  EXPECT_EQ(outcome(finalize_point_receiver(row, 8192)), schedule("point receiver patch index"));
  RoutingRow bad_index = row;
  // Dropping the index word leaves eight words, 0 to 7, so an index of 8 points past them.
  bad_index[0] = 8;
  EXPECT_EQ(outcome(finalize_point_receiver(bad_index, 5)), schedule("point receiver patch index"));
}

TEST(AddressPatchTest, NormalizedWordsClearOnlyAddressFields) {
  const uint32_t send = *encode_send(9, 1, 0x1234);
  // Carries data and sets the pointer, so both of its words hold an address and both are cleared.
  const uint32_t pair_data_pointer = 0xF0200000u | (0x777u << 3) | 1;
  // Has neither data nor a pointer, so both words stay, even with bits set where a data-carrying
  // word keeps its source address.
  const uint32_t pair_controls_format = 0xF0200000u | (1u << 27) | (0x777u << 3);
  // Without data the first word stays, but the low 18 bits of the second are a pointer and are
  // cleared.
  const uint32_t pair_controls_pointer = 0xF0200000u | (0x777u << 3);
  // Mixes words that hold addresses with words that have similar bits in the same places, such as
  // the SEND_OFF operand, the format values and the XPIC sources. Clearing too much would make
  // programs that really differ compare equal.
  const std::vector<uint32_t> row = {
      SYNC_SUPERVISOR_INSTRUCTION, send,
      send_off(70, 1, 0x7FF),
      0x70180000u | 0x1234,  // SENDPIC with a pointer control
      0x701C0000u | 0x1234,  // SENDPIC with a format control
      0x70100000u | 0x640,   // SENDPIC with an XPIC control
      delay_pic(3, 0, 0x1234),     delay_pic(3, 1, 2),
      delay_xpic(3, 1, 77),        delay(10),
      pair_data_pointer,           0xABCC0000u | 0x1234,
      pair_controls_format,        0xABCC0000u | 0x1234,
      pair_controls_pointer,       0xABCC0000u | 0x1234,
      RETURN_INSTRUCTION,
      pair_data_pointer,  // last word: no second word to clear
  };
  const std::vector<uint32_t> expected = {
      SYNC_SUPERVISOR_INSTRUCTION,
      *encode_send(9, 1, 0),
      send_off(70, 1, 0x7FF),
      0x70180000u,
      0x701C0000u | 0x1234,
      0x70100000u | 0x640,
      delay_pic(3, 0, 0),
      delay_pic(3, 1, 2),
      delay_xpic(3, 1, 77),
      delay(10),
      0xF0200001u,
      0xABCC0000u,
      pair_controls_format,
      0xABCC0000u | 0x1234,
      pair_controls_pointer,
      0xABCC0000u,
      RETURN_INSTRUCTION,
      0xF0200001u,
  };
  EXPECT_EQ(normalized_exchange_address_words(row), expected);
}

TEST(AddressPatchTest, SenderAddressInstructionGroups) {
  using Groups = std::vector<std::vector<SenderAddressInstruction>>;
  const uint32_t pair_control_1 = 0xF0000001u;  // SENDPICP of one word, directions 1
  const uint32_t pair_control_5 = 0xF0000005u;  // the same as a 64-bit send
  const uint32_t pair_controls_only = 0xF0600000u;
  struct Case {
    const char* name;
    std::vector<uint32_t> row;
    Groups expected;
  };
  // Offsets add up the words sent before each entry, where a count field of n stands for n + 1
  // words. In the first case 64 + 100 words precede the SENDPICP, giving 4 * 164 = 656 bytes, and
  // the 64-bit twin gives 8 * 164 = 1312. A second SEND starts a new group with its offset back at
  // 0.
  const std::vector<Case> cases = {
      {"32-bit",
       {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(63, 1, 0), send_off(99, 1, 0), pair_control_1,
        0x12345678u, RETURN_INSTRUCTION},
       {{{1, 0}, {3, 656}}}},
      {"64-bit",
       {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(63, 5, 0), send_off(99, 5, 0), pair_control_5,
        0x78000000u, RETURN_INSTRUCTION},
       {{{1, 0}, {3, 1312}}}},
      {"controls-only pair neither listed nor counted; sendpic counted",
       {*encode_send(3, 1, 0), pair_controls_only, 0, 0x70700000u, pair_control_1, 0},
       {{{0, 0}, {4, 4 * (4 + 4)}}}},
      {"two messages",
       {*encode_send(3, 1, 0), pair_control_1, 0, delay(5), *encode_send(0, 2, 0), pair_control_1,
        0},
       {{{0, 0}, {1, 16}}, {{4, 0}, {5, 4}}}},
      {"no send", {SYNC_SUPERVISOR_INSTRUCTION, send_off(99, 1, 0), RETURN_INSTRUCTION}, {}},
  };
  for (const Case& c : cases) {
    const auto groups = sender_address_instruction_groups(c.row);
    ASSERT_EQ(outcome(groups), "ok") << c.name;
    EXPECT_EQ(*groups, c.expected) << c.name;
  }

  // Data in a SENDPICP continue a message, so one that comes before the first SEND has nothing to
  // belong to and is an error, even if a SEND follows.
  const std::vector<uint32_t> early{SYNC_SUPERVISOR_INSTRUCTION, pair_control_1, 0,
                                    *encode_send(0, 1, 0)};
  EXPECT_EQ(outcome(sender_address_instruction_groups(early)),
            schedule("SENDPICP precedes initial outgoing SEND"));

  // The message reaches 1 + 131072 * 4096 = 2^29 + 1 items. That count fits 32 bits, but times 8
  // bytes it is 2^32 + 8, so the failure comes when the last SENDPICP needs its offset.
  std::vector<uint32_t> long_message{*encode_send(0, 5, 0)};
  long_message.insert(long_message.end(), 131072, send_off(4095, 5, 0));
  long_message.push_back(pair_control_5);
  long_message.push_back(0);
  EXPECT_EQ(outcome(sender_address_instruction_groups(long_message)),
            schedule("sender byte offset overflow"));
  // Here the count itself overflows: 1048576 * 4096 is 2^32 words, plus the one of the SEND. No
  // SENDPICP is needed to trigger it.
  std::vector<uint32_t> longest{*encode_send(0, 1, 0)};
  longest.insert(longest.end(), 1048576, send_off(4095, 1, 0));
  EXPECT_EQ(outcome(sender_address_instruction_groups(longest)),
            schedule("sender word offset overflow"));
}

// Resolution, the patch operations and normalization agree on random transfers: normalized
// resolved rows equal the normalized routed rows, the patched fields hold the transfer's
// addresses, and the address groups re-point the sender row.
TEST_F(ResolveTest, RandomTransfersAgreeWithPatchingAndNormalization) {
  Rng rng(seed_from_word("xfer"));
  for (int round = 0; round < 300; ++round) {
    const std::string what = fmt::format("round {}", round);
    const bool paired = rng.index(3) == 0;
    const auto source = static_cast<uint16_t>(rng.index(R810_TILE_COUNT));
    std::vector<TransferEndpoint> destinations;
    std::vector<uint16_t> tiles;
    const auto taken = [&](uint16_t tile) {
      // Comparing halves rules out the source and its pair partner, which a paired send also
      // occupies. The search rules out duplicates.
      return tile / 2 == source / 2 || std::ranges::find(tiles, tile) != tiles.end();
    };
    const std::size_t count = paired ? 2 * (1 + rng.index(2)) : 1 + rng.index(4);
    while (tiles.size() < count) {
      // Paired receivers are drawn as whole pairs: clearing the low bit picks the even tile and
      // its odd partner is added below. Checking the even tile is enough, since pairs are only
      // ever added together.
      const auto tile = static_cast<uint16_t>(rng.index(R810_TILE_COUNT) & (paired ? ~1u : ~0u));
      if (taken(tile))
        continue;
      tiles.push_back(tile);
      if (paired)
        tiles.push_back(tile + 1);
    }
    // The bound keeps each destination a multiple of 4 below 0x100000, so it fits the 18-bit
    // pointer field.
    for (uint16_t tile : tiles)
      destinations.push_back({tile, rng.half_open<uint32_t>(0, 0x40000) * 4});
    const uint32_t items =
        paired ? rng.inclusive<uint32_t>(3, 63) : rng.inclusive<uint32_t>(1, 4148);
    const uint32_t unit = paired ? 8 : 4;
    // Scaling by the item size keeps the address aligned and the operand within 18 bits for both
    // widths.
    const uint32_t source_address = rng.half_open<uint32_t>(0, 0x40000) * unit;
    // In about half the rounds the base matches the first destination. It leads to point-to-point
    // only for a single unpaired receiver; in the other cases it must make no difference.
    const std::optional<uint32_t> base =
        rng.boolean() ? std::optional<uint32_t>(destinations[0].address) : std::nullopt;
    const PhysicalTransfer transfer{source,
                                    {source_address},
                                    destinations,
                                    paired ? 2 * items : items,
                                    paired ? TransferWidth::Paired64 : TransferWidth::Word32};

    const auto resolved = transfer.resolve(board_, base);
    if (paired) {
      // An early receiver's mux teardown falls on its format start or pointer cycle when the
      // count is 51 or 53 plus twice its board row; such a transfer cannot be encoded.
      bool coincident = false;
      for (uint16_t tile : tiles) {
        // The physical number divided by 64 is the board row. For physical number 130 that is row
        // 2, so the lead is 4 and the counts that collide are 55 and 57.
        const uint32_t lead = 2u * (*board_.physical(tile) >> 6);
        coincident |= *board_.paired_receiver_is_early(tile, source) &&
                      (items == 51 + lead || items == 53 + lead);
      }
      if (coincident) {
        EXPECT_EQ(outcome(resolved), schedule("paired receive coincident controls")) << what;
        continue;
      }
    }
    ASSERT_EQ(outcome(resolved), "ok") << what;
    EXPECT_EQ(resolved->words, items) << what;
    EXPECT_EQ(resolved->receivers, tiles) << what;
    // Flipping the low bit gives the pair partner in both directions: 6 gives 7 and 7 gives 6.
    EXPECT_EQ(resolved->reserved_source,
              paired ? std::optional<uint16_t>(source ^ 1) : std::nullopt)
        << what;

    const bool point = !paired && tiles.size() == 1 && base.has_value();
    // Takes the same route as `resolve` but leaves the addresses unpatched, which is why the rows
    // are compared only after normalization.
    MulticastPlan routed = paired  ? *board_.paired_multicast(source, tiles, items)
                           : point ? *board_.point_to_point(source, tiles[0], items)
                                   : *board_.multicast(source, tiles, items, 0);
    // Normalization clears fields but does not move words, so the index word has to be dropped
    // here before the rows can match.
    if (point)
      routed.receivers[0] = *finalize_point_receiver(routed.receivers[0], *board_.physical(source));

    const RoutingRow& sender = resolved->plan.sender;
    EXPECT_EQ(normalized_exchange_address_words(sender),
              normalized_exchange_address_words(routed.sender))
        << what;
    const auto groups = sender_address_instruction_groups(sender);
    ASSERT_EQ(outcome(groups), "ok") << what;
    // These routed senders hold one SEND and no SENDPICP that carries data, hence one group with a
    // single entry at offset 0.
    ASSERT_EQ(groups->size(), 1u) << what;
    ASSERT_EQ(groups->front().size(), 1u) << what;
    const auto [index, offset] = groups->front().front();
    EXPECT_EQ(offset, 0u) << what;
    EXPECT_EQ(send_source(sender[index]), source_address) << what;

    // Re-pointing the send changes only its address field.
    uint32_t moved = sender[index];
    // Moves the address one item on, wrapping to 0 past the top of the field, so the new address
    // always differs and can always be encoded.
    ASSERT_EQ(outcome(patch_sender_instruction(moved, (source_address + unit) % (0x40000 * unit))),
              "ok")
        << what;
    RoutingRow moved_row = sender;
    moved_row[index] = moved;
    // Without this, a patch that changed nothing would pass the comparison that follows.
    EXPECT_NE(moved_row, sender) << what;
    EXPECT_EQ(normalized_exchange_address_words(moved_row),
              normalized_exchange_address_words(sender))
        << what;

    ASSERT_EQ(resolved->plan.receivers.size(), tiles.size()) << what;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const RoutingRow& row = resolved->plan.receivers[i];
      // Every finished row opens with the sync word; a point-to-point row still holding its index
      // word would fail here.
      EXPECT_EQ(row[0], SYNC_SUPERVISOR_INSTRUCTION) << what;
      EXPECT_EQ(normalized_exchange_address_words(row),
                normalized_exchange_address_words(routed.receivers[i]))
          << what;
      // Normalization hides the pointers, so they are checked here: 0 relative to the incoming
      // base for point-to-point, the full address in words otherwise.
      EXPECT_EQ(pointer_value(row), point ? 0u : destinations[i].address / 4) << what;
    }
  }
}

}  // namespace
}  // namespace vyx::target
