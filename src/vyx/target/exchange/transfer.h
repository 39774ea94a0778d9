#pragma once

// Physical transfers, their resolution into routed rows with real addresses, and the patching
// of address-carrying words in encoded exchange programs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/topology.h"

namespace vyx::target {

enum class TransferWidth : uint8_t {
  Word32,    // 32-bit words
  Paired64,  // 64-bit items sent by a pair of tiles
};

void debug_write(DebugOut& out, TransferWidth width);

// A receiving tile with the byte address its data land at.
struct TransferEndpoint {
  uint16_t tile = 0;
  uint32_t address = 0;

  [[nodiscard]] static TransferEndpoint from(std::pair<uint16_t, uint32_t> tile_address) {
    return TransferEndpoint{tile_address.first, tile_address.second};
  }

  friend bool operator==(const TransferEndpoint&, const TransferEndpoint&) = default;
};

struct ResolvedTransfer;

// One block of data an exchange phase moves.
struct PhysicalTransfer {
  uint16_t source = 0;
  // Byte addresses of the data in the sending tile; the first is this transfer's, further ones
  // belong to later iterations of a repeated transfer.
  std::vector<uint32_t> source_addresses;
  std::vector<TransferEndpoint> destinations;
  // Size in 32-bit words (also for Paired64).
  uint32_t words = 0;
  TransferWidth width = TransferWidth::Word32;

  // Items moved: words for Word32, words / 2 for Paired64; none for 0 words or an odd Paired64
  // word count.
  [[nodiscard]] std::optional<uint32_t> item_count() const;

  // The first source address; the list must not be empty.
  [[nodiscard]] uint32_t source_address() const;

  // The destination tiles in order.
  [[nodiscard]] std::vector<uint16_t> destination_tiles() const;

  // Routes the transfer (paired multicast for Paired64, point-to-point when its single
  // destination sits at incoming_base, multicast otherwise) and patches the addresses in.
  [[nodiscard]] std::expected<ResolvedTransfer, ExchangeError> resolve(
      const Topology& topology, std::optional<uint32_t> incoming_base) const;

  friend bool operator==(const PhysicalTransfer&, const PhysicalTransfer&) = default;
};

// A routed transfer with real addresses in its rows.
struct ResolvedTransfer {
  uint16_t source = 0;
  // For Paired64 the sender's pair partner, which the send occupies as well.
  std::optional<uint16_t> reserved_source;
  // The destination tiles, in the order of the transfer's destinations.
  std::vector<uint16_t> receivers;
  // Item count: 32-bit words for Word32, 64-bit items for Paired64.
  uint32_t words = 0;
  // Sender row and one receiver row per receiver, in the order of `receivers`.
  MulticastPlan plan;

  friend bool operator==(const ResolvedTransfer&, const ResolvedTransfer&) = default;
};

// Writes the source byte address into the row's first SEND; Address(byte_address) when the row
// has none or the address does not fit.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(std::span<uint32_t> row,
                                                                      uint32_t byte_address);

// Writes the source byte address into a SEND or a data-carrying SENDPICP first word, in 4-byte
// units (8-byte units for a 64-bit send); Address(byte_address) otherwise.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_instruction(uint32_t& instruction,
                                                                          uint32_t byte_address);

// Writes the destination byte address into the row's first pointer control.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(std::span<uint32_t> row,
                                                                        uint32_t byte_address);

// Finishes a point-to-point receiver row: drops its index word 0 and writes the sender's
// physical number into the source field of the word it indexed.
[[nodiscard]] std::expected<RoutingRow, ExchangeError> finalize_point_receiver(
    const RoutingRow& row, uint16_t source_physical);

// A copy of the words with every address field cleared, so that programs that differ only in
// their addresses compare equal.
[[nodiscard]] std::vector<uint32_t> normalized_exchange_address_words(
    std::span<const uint32_t> row);

// (word index, byte offset of the data it sends from the message's first source byte).
using SenderAddressInstruction = std::pair<std::size_t, uint32_t>;

// Per outgoing message of a sender program, in program order, the words that carry a source
// address: its SEND at offset 0, then the data-carrying SENDPICP words that continue it.
[[nodiscard]] std::expected<std::vector<std::vector<SenderAddressInstruction>>, ExchangeError>
sender_address_instruction_groups(std::span<const uint32_t> row);

}  // namespace vyx::target
