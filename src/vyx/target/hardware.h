#pragma once

// The one supported chip generation and its fixed tables: per-tile memory budgets, the cycle and
// throughput constants of the cost models, and the exchange limits and register numbers.
// Everything here is a compile-time constant; nothing is read from a file or changed at run time.

#include <cstddef>
#include <cstdint>

#include "vyx/support/debug_text.h"

namespace vyx::target {

class Topology;

// Tile memory boundaries of Vyx21 used by placement.
inline constexpr uint32_t VYX21_INTERLEAVED_MEMORY_BASE = 0x80000;
// Standard data memory ends where interleaved memory begins.
inline constexpr uint32_t VYX21_DATA_BASE = VYX21_INTERLEAVED_MEMORY_BASE - 0x27920;
inline constexpr uint32_t VYX21_APPLICATION_MEMORY_LIMIT = VYX21_INTERLEAVED_MEMORY_BASE + 0x67BB0;

// The supervisor "Sync 3" instruction word that opens every routing row.
inline constexpr uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;

// Per-tile byte budgets.
struct HardwareMemoryConstraints {
  uint64_t standard_fixed_bytes = 0;
  uint64_t interleaved_bytes = 0;
  // Interleaved use is rounded up to whole elements of this size.
  uint64_t interleaved_element_bytes = 0;
  // Storage that owns memory elements of its own takes standard ones of this size.
  uint64_t standard_element_bytes = 0;
  uint64_t total_bytes = 0;
  // The pipeline configuration's default standard-memory reservation.
  uint64_t default_standard_reservation_bytes = 0;

  friend bool operator==(const HardwareMemoryConstraints&,
                         const HardwareMemoryConstraints&) = default;
};

// Cycle and throughput constants of the cost models. Names carry the units: *_bytes_per_cycle
// are throughputs, *_cycles fixed costs per call, phase, launch or fragment, and
// *_cycles_per_element per-element costs.
struct HardwareCosts {
  uint64_t exchange_bytes_per_cycle = 0;
  uint64_t standard_load_bytes_per_cycle = 0;
  uint64_t interleaved_load_bytes_per_cycle = 0;
  uint64_t local_copy_bytes_per_cycle = 0;
  uint64_t reduction_output_bytes_per_cycle = 0;
  uint64_t local_copy_call_cycles = 0;
  uint64_t exchange_phase_cycles = 0;
  uint64_t kernel_launch_cycles = 0;
  uint64_t logical_fragment_cycles = 0;
  uint64_t mpu_call_cycles = 0;
  uint64_t mpu_grid_search_setup_cycles = 0;
  // Output columns the matrix unit treats as one column group.
  uint64_t mpu_column_group_width = 0;
  // Cycles of one column group with the operand in interleaved or standard memory.
  uint64_t mpu_interleaved_column_group_cycles = 0;
  uint64_t mpu_standard_column_group_cycles = 0;
  uint64_t indexed_f16_transform_cycles_per_element = 0;
  uint64_t mpu_left_pack_cycles_per_element = 0;
  uint64_t contiguous_panel_pack_cycles_per_element = 0;
  uint64_t block_major_pack_startup_cycles = 0;
  uint64_t block_major_pack_cycles_per_element = 0;

  friend bool operator==(const HardwareCosts&, const HardwareCosts&) = default;
};

// Exchange limits, the register map of the exchange and host-exchange constants.
struct ExchangeConstants {
  // Words of one routing row.
  std::size_t plan_words = 0;
  // Most 32-bit words one physical transfer may carry.
  uint32_t maximum_transfer_words = 0;
  uint32_t window_base = 0;
  uint32_t window_bytes = 0;
  uint32_t host_short_maximum_bytes = 0;
  uint32_t host_long_maximum_bytes = 0;
  uint32_t tile_to_host_maximum_bytes = 0;
  uint32_t host_page_bytes = 0;
  uint32_t host_to_tile_window_bytes = 0;
  // Receive-mux value that selects the host.
  uint32_t tile_mux_host = 0;
  // Receive-mux value that selects no sending tile (the neutral source of an XPIC control).
  uint32_t tile_mux_exchange = 0;
  uint32_t xreq_bitmap0_bits = 0;
  // Control register numbers.
  uint8_t incoming_mux = 0;
  uint8_t incoming_mux_pair = 0;
  uint8_t incoming_format = 0;
  uint8_t incoming_base = 0;
  uint8_t incoming_dcount = 0;
  uint8_t outgoing_base = 0;
  // Receive count set for tile-to-tile exchange.
  uint32_t internal_exchange_dcount = 0;
  uint32_t tile_to_host_minimum_payload_events = 0;
  uint32_t host_to_tile_stream_end_bits = 0;
  uint32_t host_command_route_cycles = 0;

  friend bool operator==(const ExchangeConstants&, const ExchangeConstants&) = default;
};

namespace hardware_detail {

inline constexpr HardwareMemoryConstraints kVyx21Memory{
    .standard_fixed_bytes = 162080,
    .interleaved_bytes = 424880,
    .interleaved_element_bytes = 32768,
    .standard_element_bytes = 16384,
    .total_bytes = 586960,
    .default_standard_reservation_bytes = 49152,
};

inline constexpr HardwareCosts kVyx21Costs{
    .exchange_bytes_per_cycle = 4,
    .standard_load_bytes_per_cycle = 8,
    .interleaved_load_bytes_per_cycle = 16,
    .local_copy_bytes_per_cycle = 8,
    .reduction_output_bytes_per_cycle = 1,
    .local_copy_call_cycles = 288,
    .exchange_phase_cycles = 600,
    .kernel_launch_cycles = 11,
    .logical_fragment_cycles = 160,
    .mpu_call_cycles = 294,
    .mpu_grid_search_setup_cycles = 160,
    .mpu_column_group_width = 16,
    .mpu_interleaved_column_group_cycles = 940,
    .mpu_standard_column_group_cycles = 1063,
    .indexed_f16_transform_cycles_per_element = 10,
    .mpu_left_pack_cycles_per_element = 4,
    .contiguous_panel_pack_cycles_per_element = 3,
    .block_major_pack_startup_cycles = 4096,
    .block_major_pack_cycles_per_element = 4,
};

inline constexpr ExchangeConstants kVyx21Exchange{
    .plan_words = 9,
    .maximum_transfer_words = 4148,
    .window_base = 0x50000,
    .window_bytes = 0x8000,
    .host_short_maximum_bytes = 60,
    .host_long_maximum_bytes = 1024,
    .tile_to_host_maximum_bytes = 256,
    .host_page_bytes = 4096,
    .host_to_tile_window_bytes = 16384,
    .tile_mux_host = 1536,
    .tile_mux_exchange = 1600,
    .xreq_bitmap0_bits = 24,
    .incoming_mux = 160,
    .incoming_mux_pair = 161,
    .incoming_format = 163,
    .incoming_base = 164,
    .incoming_dcount = 166,
    .outgoing_base = 167,
    .internal_exchange_dcount = 1,
    .tile_to_host_minimum_payload_events = 18,
    .host_to_tile_stream_end_bits = 0x0C000000,
    .host_command_route_cycles = 73,
};

}  // namespace hardware_detail

// The chip generation. Used like an enumeration (`HardwareTarget::Vyx21`, compared, switched
// on through `kind()`) that also hands out the generation's tables.
class HardwareTarget {
 public:
  enum class Kind : uint8_t { Vyx21 };

  static const HardwareTarget Vyx21;

  constexpr explicit HardwareTarget(Kind kind) : kind_(kind) {}

  [[nodiscard]] constexpr Kind kind() const { return kind_; }

  // The per-tile memory budget, by value.
  [[nodiscard]] constexpr HardwareMemoryConstraints memory_constraints() const {
    return hardware_detail::kVyx21Memory;
  }
  // The one static cost table.
  [[nodiscard]] constexpr const HardwareCosts& costs() const {
    return hardware_detail::kVyx21Costs;
  }
  // The one static exchange table.
  [[nodiscard]] constexpr const ExchangeConstants& exchange() const {
    return hardware_detail::kVyx21Exchange;
  }
  // A new copy of the board's tile numbering on every call; defined with the topology.
  [[nodiscard]] Topology topology() const;

  friend auto operator<=>(const HardwareTarget&, const HardwareTarget&) = default;
  template <class H>
  friend H AbslHashValue(H h, const HardwareTarget& target) {
    return H::combine(std::move(h), target.kind_);
  }

 private:
  Kind kind_;
};

inline constexpr HardwareTarget HardwareTarget::Vyx21{HardwareTarget::Kind::Vyx21};

void debug_write(DebugOut& out, const HardwareTarget& target);

}  // namespace vyx::target
