/*
 * Maps logical tile numbers to physical ones through a duplicate-free vector, and derives route
 * distance and mux timing from bit fields of physical numbers. Both pair queries start with
 * physical(), whose range check supplies the error they pass on. Pair partners differ only in bit
 * 1 of the physical number, so `^ 2u` turns one into the other. The distance and timing functions
 * keep no state and expect numbers that are already physical.
 */
#include "vyx/target/topology.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vyx/support/assert.h"
#include "vyx/target/exchange/failure.h"
#include "vyx/target/hardware.h"

namespace vyx::target {

std::expected<Topology, ExchangeError> Topology::create(std::vector<uint16_t> logical_to_physical) {
  if (logical_to_physical.empty())
    return failure::receiver_set();
  // One flag for each of the 65536 possible values; without the + 1, physical number 65535 would
  // index past the end.
  std::vector<bool> seen(std::size_t{std::numeric_limits<uint16_t>::max()} + 1, false);
  for (const uint16_t physical : logical_to_physical) {
    if (seen[physical])
      return failure::receiver_set();
    seen[physical] = true;
  }
  return Topology(std::move(logical_to_physical));
}

Topology Topology::r810() {
  // Skips create(), so uniqueness rests on the formula: 32 columns, 23 rows and 2 halves give 1472
  // different numbers.
  std::vector<uint16_t> numbering(R810_TILE_COUNT);
  for (uint16_t logical = 0; logical < R810_TILE_COUNT; ++logical)
    numbering[logical] = r810_logical_to_physical(logical);
  return Topology(std::move(numbering));
}

std::expected<Topology, ExchangeError> Topology::prefix(uint16_t tile_count) const {
  // Clamping keeps begin() + count inside the vector.
  const std::size_t count = std::min<std::size_t>(tile_count, logical_to_physical_.size());
  return create(
      std::vector<uint16_t>(logical_to_physical_.begin(), logical_to_physical_.begin() + count));
}

std::expected<uint16_t, ExchangeError> Topology::physical(uint16_t logical) const {
  if (logical >= logical_to_physical_.size())
    return failure::tile(logical);
  return logical_to_physical_[logical];
}

std::expected<uint16_t, ExchangeError> Topology::paired_logical(uint16_t logical) const {
  const auto own = physical(logical);
  if (!own)
    return std::unexpected(own.error());
  const uint16_t partner = static_cast<uint16_t>(*own ^ 2u);
  const auto found = std::find(logical_to_physical_.begin(), logical_to_physical_.end(), partner);
  if (found == logical_to_physical_.end())
    return failure::tile(logical);
  const auto index = static_cast<std::size_t>(found - logical_to_physical_.begin());
  // Distinct 16-bit entries number at most 65536, so the last index is 65535.
  VYX_ASSERT(index <= std::numeric_limits<uint16_t>::max(), "logical tile count fits u16");
  return static_cast<uint16_t>(index);
}

std::expected<bool, ExchangeError> Topology::paired_receiver_is_early(
    uint16_t receiver_logical, uint16_t sender_logical) const {
  const auto receiver = physical(receiver_logical);
  if (!receiver)
    return std::unexpected(receiver.error());
  const auto sender = physical(sender_logical);
  if (!sender)
    return std::unexpected(sender.error());
  // Bit 1 of the destination shifts the mux time by exactly 1, so one tile of a pair is early and
  // the other is not. From physical 0, tile 1 gets -25 and tile 3 gets -26, so 3 is early.
  return time_to_mux(*sender, *receiver) < time_to_mux(*sender, *receiver ^ 2u);
}

Topology HardwareTarget::topology() const {
  return Topology::r810();
}

// Expects logical < R810_TILE_COUNT: 1472 would give 64, which already belongs to logical 2.
uint16_t r810_logical_to_physical(uint16_t logical) {
  const uint32_t pair = logical / 2u;
  const uint32_t half = logical % 2u;
  const uint32_t column = pair / 23u;
  uint32_t row = pair % 23u;
  // Odd columns run backwards, so consecutive pairs stay in the same row at a column change:
  // logical 45 and 46 are both in row 22 (1410 and 1409).
  if (column % 2u == 1u)
    row = 22u - row;
  // The largest logical number gives 4 * 712 + 64 * 22 + 2 + 1, far below 0xFFFF.
  const uint32_t result = 4u * (column / 2u) + (column % 2u) + 64u * row + 2u * half;
  VYX_ASSERT(result <= std::numeric_limits<uint16_t>::max(), "board tile number fits u16");
  return static_cast<uint16_t>(result);
}

// The formulas below read masked fields of the tile numbers, so every intermediate value stays
// within a few hundred and no input can overflow the signed 32-bit arithmetic.

int32_t route_displacement(uint32_t source, uint32_t destination) {
  const auto fold = [](int32_t column) { return column <= 7 ? column : (column ^ 15); };
  const auto cs = static_cast<int32_t>((source >> 2) & 15u);
  const auto cd = static_cast<int32_t>((destination >> 2) & 15u);
  const int32_t fs = fold(cs);
  const int32_t fd = fold(cd);
  const int32_t a = fs + ((cs >> 3) ^ static_cast<int32_t>(source & 1u));
  const int32_t base = (fd - a) * 6;
  const auto q = static_cast<int32_t>(destination & 3u);
  const int32_t hd = cd >> 3;
  int32_t added = 0;
  // The offset is 1, 2, 4 or 5 on top of a multiple of 6, so the displacement is never 0. For 5 to
  // 1000, base is (5 - 2) * 6 = 18 and the offset 5, giving 23.
  if (q <= 1) {
    added = hd == q ? 1 : 5;
  } else {
    added = hd == static_cast<int32_t>(destination & 1u) ? 2 : 4;
  }
  return base + added;
}

uint32_t direction(uint32_t source, uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

int32_t time_to_mux(uint32_t source, uint32_t destination) {
  const auto cs = static_cast<int32_t>((source >> 2) & 15u);
  const auto cd = static_cast<int32_t>((destination >> 2) & 15u);
  const auto ls = static_cast<int32_t>((source >> 2) & 7u);
  const auto position = [](int32_t column) {
    // For columns 8 to 15 the XOR equals 4 * (15 - column): column 10 gives 40 ^ 60 = 20.
    return column <= 7 ? 4 * column : ((4 * column) ^ 0x3C);
  };
  const int32_t xs = position(cs);
  const int32_t xd = position(cd);
  const auto h = static_cast<int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  // Source bits 3 and 4 cancel out between h and the XOR term, leaving 3 - cd, plus 8 when source
  // bit 5 is set.
  const int32_t t1 = (h - cd) + ((ls >> 1) ^ 3);
  const bool same_half = ((source >> 5) & 1u) == ((destination >> 5) & 1u);
  const int32_t m = same_half ? ls + 1 : 16 - ls;
  const int32_t rows =
      static_cast<int32_t>((source >> 6) & 31u) - static_cast<int32_t>((destination >> 6) & 31u);
  // For 5 to 1000: -7 + 4 + 15 - 20 - 30 + 23 - 34 = -49.
  return t1 + xs + m - xd + 2 * rows + std::abs(route_displacement(source, destination)) - 34;
}

int32_t paired_time_to_mux(uint32_t source, uint32_t destination) {
  return std::max(time_to_mux(source, destination), time_to_mux(source, destination ^ 2u));
}

}  // namespace vyx::target
