#pragma once

// Tile numbering and the fabric's distance and timing formulas. Programs name tiles by logical
// number; physical numbers appear only inside these formulas and in XPIC source fields.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/row.h"

namespace vyx::target {

// Logical-to-physical numbering of the tiles a program uses: never empty, no physical number
// twice.
class Topology {
 public:
  // Takes the list; an empty list or a repeated physical number fails with ReceiverSet.
  [[nodiscard]] static std::expected<Topology, ExchangeError> create(
      std::vector<uint16_t> logical_to_physical);

  // The board numbering of all 1472 tiles.
  [[nodiscard]] static Topology r810();

  // The first tile_count tiles (all of them when tile_count exceeds the length); 0 fails with
  // ReceiverSet.
  [[nodiscard]] std::expected<Topology, ExchangeError> prefix(uint16_t tile_count) const;

  [[nodiscard]] const std::vector<uint16_t>& logical_to_physical() const {
    return logical_to_physical_;
  }

  // Physical number of a logical tile; Tile(logical) when it is outside the topology.
  [[nodiscard]] std::expected<uint16_t, ExchangeError> physical(uint16_t logical) const;

  // Logical tile of the 64-bit pair partner; Tile(logical) when the tile or its partner is
  // outside the topology.
  [[nodiscard]] std::expected<uint16_t, ExchangeError> paired_logical(uint16_t logical) const;

  // True when the receiver's mux must switch strictly before its pair partner's.
  [[nodiscard]] std::expected<bool, ExchangeError> paired_receiver_is_early(
      uint16_t receiver_logical, uint16_t sender_logical) const;

  // Routings of a transfer into rows (defined with the exchange routing code).

  // One sender, one receiver whose data land at its incoming base. The receiver row still
  // holds its XPIC word index in word 0 (see finalize_point_receiver).
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> point_to_point(
      uint16_t sender_logical, uint16_t receiver_logical, uint32_t count) const;

  // One sender, any number of receivers.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      uint16_t sender_logical, std::span<const uint16_t> receiver_logical, uint32_t count,
      uint32_t schedule_offset) const;

  // A 64-bit transfer of `count` items from a pair of tiles to receivers in complete pairs.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> paired_multicast(
      uint16_t sender_logical, std::span<const uint16_t> receivers, uint32_t count) const;

  // The receiver row of one receiver of a paired multicast.
  [[nodiscard]] std::expected<RoutingRow, ExchangeError> paired_receiver_row(
      uint16_t sender_logical, uint16_t receiver_logical, uint32_t count,
      int32_t minimum_double_mux) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<uint16_t> logical_to_physical_;
};

// Tiles of the board numbering.
inline constexpr uint16_t R810_TILE_COUNT = 1472;

// Physical number of logical tile l in the board numbering.
[[nodiscard]] uint16_t r810_logical_to_physical(uint16_t logical);

// Signed route distance between two physical tiles.
[[nodiscard]] int32_t route_displacement(uint32_t source, uint32_t destination);

// Outgoing direction of a send: 1 when the route displacement is at least 1, else 2.
[[nodiscard]] uint32_t direction(uint32_t source, uint32_t destination);

// Mux timing of a receive at `destination` of data sent by `source`.
[[nodiscard]] int32_t time_to_mux(uint32_t source, uint32_t destination);

// The later of the two mux timings of the pair that `destination` belongs to.
[[nodiscard]] int32_t paired_time_to_mux(uint32_t source, uint32_t destination);

}  // namespace vyx::target
