#pragma once

// Routing of transfers into rows. The routings themselves are members of Topology
// (point_to_point, multicast, paired_multicast, paired_receiver_row); this header adds the
// helpers they share.
//
// Rows carry placeholder addresses: SEND operand 0, PIC pointer value 0 (point-to-point and
// paired rows) or 0x14000 (multicast rows, the exchange window base in words); the transfer
// resolution patches the real addresses in.

#include <cstdint>
#include <expected>
#include <span>

#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/row.h"
#include "vyx/target/topology.h"

namespace vyx::target {

// Accepts item counts 1 to 4148; anything else is Count(count).
[[nodiscard]] std::expected<void, ExchangeError> validate_count(uint32_t count);

// Sets the send control (bits 2-0) of every data-carrying send of the row.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(std::span<uint32_t> row,
                                                                    uint8_t send_control);

}  // namespace vyx::target
