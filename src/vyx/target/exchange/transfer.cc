/*
 * Turns a described transfer into routing rows that carry real addresses, and inspects the address
 * fields of such rows. PhysicalTransfer::resolve checks the payload, asks the Topology for a plan
 * of one sender row and its receiver rows, then writes byte addresses into them with the patch
 * functions. The remaining functions read finished rows: one blanks the address fields, the other
 * lists the sending words with their byte offsets. Walks that meet a SENDPICP step over two words,
 * because its second word is payload and not an instruction.
 */
#include "vyx/target/exchange/transfer.h"

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/exchange/failure.h"
#include "vyx/target/instruction.h"

namespace vyx::target {

namespace {

constexpr uint32_t kSourceOperandMask = 0x3FFFFu << 3;  // bits 20-3
constexpr uint32_t kPicValueMask = 0x3FFFFu;            // bits 17-0
constexpr uint32_t kXpicSourceMask = 0x1FFFu;           // bits 12-0

// A SENDPICP first word whose send control puts data on the fabric.
bool is_data_send_control_pair(uint32_t w) {
  return is_send_control_pair(w) && (w & 7u) != 0;
}

// A 64-bit paired send counts its source operand in 8-byte units.
bool is_paired_send(uint32_t w) {
  return (w & 4u) != 0;
}

// A SENDPICP whose PIC control sets the receive pointer (format flag clear).
bool pair_sets_pointer(uint32_t w) {
  // In a pair the format flag is bit 27 of the first word, while the pointer value sits in the
  // second word. A stand-alone PIC has both in one word, with the flag at bit 18.
  return (w & (1u << 27)) == 0;
}

// A stand-alone PIC that sets the receive pointer (format flag clear).
bool is_pointer_pic(uint32_t w) {
  return is_pic_word(w) && (w & (1u << 18)) == 0;
}

}  // namespace

void debug_write(DebugOut& out, TransferWidth width) {
  switch (width) {
    case TransferWidth::Word32:
      out.write("Word32");
      return;
    case TransferWidth::Paired64:
      out.write("Paired64");
      return;
  }
  out.write("Unknown");
}

// Counts items in the unit the width sends: 6 words are 6 items for Word32 and 3 for Paired64. An
// empty payload, or an odd word count for Paired64, has no item count, and resolve reports either
// as an unaligned payload.
std::optional<uint32_t> PhysicalTransfer::item_count() const {
  if (words == 0)
    return std::nullopt;
  if (width == TransferWidth::Paired64) {
    if (words % 2 != 0)
      return std::nullopt;
    return words / 2;
  }
  return words;
}

uint32_t PhysicalTransfer::source_address() const {
  VYX_ASSERT(!source_addresses.empty(), "physical transfer has a source address");
  return source_addresses.front();
}

// Keeps the order of destinations, which resolve relies on when it matches receiver rows to
// endpoints by index.
std::vector<uint16_t> PhysicalTransfer::destination_tiles() const {
  std::vector<uint16_t> tiles;
  tiles.reserve(destinations.size());
  for (const TransferEndpoint& endpoint : destinations)
    tiles.push_back(endpoint.tile);
  return tiles;
}

// Works in a fixed order: validate, plan, then patch the addresses into the plan's rows. The first
// failure is returned and no partly patched plan gets out.
std::expected<ResolvedTransfer, ExchangeError> PhysicalTransfer::resolve(
    const Topology& topology, std::optional<uint32_t> incoming_base) const {
  if (source_addresses.empty())
    return failure::schedule("missing transfer source address");
  const uint32_t source_byte_address = source_addresses.front();
  const auto items = item_count();
  if (!items)
    return failure::schedule("unaligned transfer payload");
  std::vector<uint16_t> tiles = destination_tiles();

  std::optional<uint16_t> reserved_source;
  // The point-to-point form leaves the receiver's pointer value alone, so it fits only a single
  // Word32 destination whose address is already the incoming base. Without a base, or with another
  // address, the multicast form is used and its pointer patched.
  const bool point_to_point = width == TransferWidth::Word32 && destinations.size() == 1 &&
                              incoming_base.has_value() &&
                              destinations[0].address == *incoming_base;
  std::expected<MulticastPlan, ExchangeError> plan;
  if (width == TransferWidth::Paired64) {
    const auto partner = topology.paired_logical(source);
    if (!partner)
      return std::unexpected(partner.error());
    // A paired send also occupies the source's partner tile, so that tile is passed on as
    // reserved.
    reserved_source = *partner;
    plan = topology.paired_multicast(source, tiles, *items);
  } else if (point_to_point) {
    plan = topology.point_to_point(source, tiles[0], *items);
    // A failed plan skips the finishing step and is reported by the common check below.
    if (plan) {
      const auto source_physical = topology.physical(source);
      if (!source_physical)
        return std::unexpected(source_physical.error());
      const auto finished = finalize_point_receiver(plan->receivers[0], *source_physical);
      if (!finished)
        return std::unexpected(finished.error());
      plan->receivers[0] = *finished;
    }
  } else {
    plan = topology.multicast(source, tiles, *items, 0);
  }
  if (!plan)
    return std::unexpected(plan.error());

  if (const auto patched = patch_sender_address(plan->sender, source_byte_address); !patched)
    return std::unexpected(patched.error());
  // A point-to-point receiver keeps its pointer value: its data land at its incoming base.
  if (!point_to_point) {
    // Receiver i gets the address of destination i, so the plan must list its receivers in the
    // order of the tiles passed in.
    for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
      if (const auto patched = patch_receiver_address(plan->receivers[i], destinations[i].address);
          !patched)
        return std::unexpected(patched.error());
    }
  }
  return ResolvedTransfer{source, reserved_source, std::move(tiles), *items, std::move(*plan)};
}

// Patches only the first SEND and leaves later words as they are. A row without one is refused
// with an address error.
std::expected<void, ExchangeError> patch_sender_address(std::span<uint32_t> row,
                                                        uint32_t byte_address) {
  for (uint32_t& word : row) {
    if (is_send_word(word))
      return patch_sender_instruction(word, byte_address);
  }
  return failure::address(byte_address);
}

std::expected<void, ExchangeError> patch_sender_instruction(uint32_t& instruction,
                                                            uint32_t byte_address) {
  if (!is_send_word(instruction) && !is_data_send_control_pair(instruction))
    return failure::address(byte_address);
  // The operand counts 8-byte units for a paired send and 4-byte units otherwise, so byte address
  // 0x100 becomes 0x20 or 0x40. It must be a whole number of units and fit in 18 bits, or it would
  // spill into neighbouring fields. On failure the instruction is unchanged.
  const uint32_t shift = is_paired_send(instruction) ? 3 : 2;
  const uint32_t unit = 1u << shift;
  if (byte_address % unit != 0 || (byte_address >> shift) > 0x3FFFF)
    return failure::address(byte_address);
  instruction = (instruction & ~kSourceOperandMask) | ((byte_address >> shift) << 3);
  return {};
}

// Patches the first control that sets the receive pointer, whether it stands alone or is carried
// by a SENDPICP. Format controls are passed over, since their value is not an address.
std::expected<void, ExchangeError> patch_receiver_address(std::span<uint32_t> row,
                                                          uint32_t byte_address) {
  // The largest address accepted, 0xFFFFC, gives word value 0x3FFFF, which just fills the 18-bit
  // field.
  if (byte_address % 4 != 0 || byte_address > 0xFFFFF)
    return failure::address(byte_address);
  const uint32_t value = byte_address / 4;
  std::size_t index = 0;
  while (index < row.size()) {
    uint32_t& word = row[index];
    if (is_send_control_pair(word)) {
      if (pair_sets_pointer(word)) {
        if (index + 1 == row.size())
          return failure::schedule("truncated SENDPICP payload");
        row[index + 1] = (row[index + 1] & ~kPicValueMask) | value;
        return {};
      }
      index += 2;
      continue;
    }
    if (is_pointer_pic(word)) {
      word = (word & ~kPicValueMask) | value;
      return {};
    }
    ++index;
  }
  return failure::address(byte_address);
}

// Word 0 of the incoming row is not an instruction but the index of the word to patch, counted
// after that word is removed. With row[0] = 2, the word that was row[3] receives the source tile
// in its low 13 bits. The bound keeps the index on a word that was copied, and the freed last word
// stays 0.
std::expected<RoutingRow, ExchangeError> finalize_point_receiver(const RoutingRow& row,
                                                                 uint16_t source_physical) {
  const uint32_t index = row[0];
  if (index >= ROUTING_ROW_WORDS - 1 || source_physical > kXpicSourceMask)
    return failure::schedule("point receiver patch index");
  RoutingRow result{};
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[index] = (result[index] & ~kXpicSourceMask) | source_physical;
  return result;
}

// Returns a copy with the address fields set to zero, so rows that differ only in addresses
// compare equal. Counts, flags and format values stay.
std::vector<uint32_t> normalized_exchange_address_words(std::span<const uint32_t> row) {
  std::vector<uint32_t> words(row.begin(), row.end());
  std::size_t index = 0;
  while (index < words.size()) {
    uint32_t& word = words[index];
    if (is_send_control_pair(word)) {
      // The operand is cleared only when the pair sends data; otherwise the first word is kept
      // whole.
      if ((word & 7u) != 0)
        word &= ~kSourceOperandMask;
      if (pair_sets_pointer(word) && index + 1 < words.size())
        words[index + 1] &= ~kPicValueMask;
      index += 2;
      continue;
    }
    if (is_send_word(word)) {
      word &= ~kSourceOperandMask;
    } else if (is_send_control(word) && ((word >> 18) & 3u) == 2) {
      word &= ~kPicValueMask;
    } else if (is_pointer_pic(word)) {
      word &= ~kPicValueMask;
    }
    ++index;
  }
  return words;
}

// Starts a group at each SEND and adds the data-carrying pairs that follow it, each with its byte
// offset from the start of the message. After a SEND that advances 64, a pair gets offset 256, or
// 512 if it is paired, since the running count is in items.
std::expected<std::vector<std::vector<SenderAddressInstruction>>, ExchangeError>
sender_address_instruction_groups(std::span<const uint32_t> row) {
  std::vector<std::vector<SenderAddressInstruction>> groups;
  // Words of the current message sent so far; none before the first SEND.
  std::optional<uint32_t> offset;
  std::size_t index = 0;
  while (index < row.size()) {
    const uint32_t word = row[index];
    if (is_send_word(word)) {
      groups.push_back({{index, 0}});
      offset = instruction_advance(word);
    } else if (is_data_send_control_pair(word)) {
      if (!offset)
        return failure::schedule("SENDPICP precedes initial outgoing SEND");
      if (groups.empty())
        return failure::schedule("SENDPICP outgoing group");
      const auto byte_offset = checked_mul(*offset, is_paired_send(word) ? 8 : 4);
      if (!byte_offset)
        return failure::schedule("sender byte offset overflow");
      groups.back().emplace_back(index, *byte_offset);
      offset = checked_add(*offset, instruction_advance(word));
      if (!offset)
        return failure::schedule("sender word offset overflow");
    } else if ((is_send_off(word) || is_send_control(word)) && offset) {
      // These words move the message forward but are not listed, so the offset of a later pair
      // includes them. Before the first SEND there is no message and they are ignored.
      offset = checked_add(*offset, instruction_advance(word));
      if (!offset)
        return failure::schedule("sender word offset overflow");
    }
    index += is_send_control_pair(word) ? 2 : 1;
  }
  return groups;
}

}  // namespace vyx::target
