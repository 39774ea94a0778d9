/*
 * Pins the numbers that the Vyx21 target reports, so that a change to a memory size, cost or
 * exchange constant has to be made here as well. The first test compares the reported numbers with
 * literals. The second checks how some of them depend on each other, and that the cost and
 * exchange tables exist once instead of being copied per target value. The last fixes the text
 * that formatting the target gives.
 */
#include "vyx/target/hardware.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::target {
namespace {

// One row of the comparison. Both numbers are 64 bits wide so that unsigned fields of different
// widths fit one list without narrowing, and the name is kept because a bare number in a failure
// would not tell which constant is off.
struct Constant {
  std::string name;
  uint64_t actual;
  uint64_t expected;
};

TEST(HardwareTest, Vyx21TablesHoldTheirValues) {
  const HardwareTarget target = HardwareTarget::Vyx21;
  // The memory constraints are held by value, while the two tables below are bound by reference.
  const HardwareMemoryConstraints memory = target.memory_constraints();
  const HardwareCosts& costs = target.costs();
  const ExchangeConstants& exchange = target.exchange();

  // Several rows depend on each other, so they have to change together: 162080 + 424880 = 586960
  // for the memory sizes, and the default reservation of 49152 is three standard elements of
  // 16384. The two element sizes are also spelled out in memory.h as 0x4000 and 0x8000, and no
  // check here ties those constants to these rows.
  const std::vector<Constant> constants = {
      {"standard_fixed_bytes", memory.standard_fixed_bytes, 162080},
      {"interleaved_bytes", memory.interleaved_bytes, 424880},
      {"interleaved_element_bytes", memory.interleaved_element_bytes, 32768},
      {"standard_element_bytes", memory.standard_element_bytes, 16384},
      {"total_bytes", memory.total_bytes, 586960},
      {"default_standard_reservation_bytes", memory.default_standard_reservation_bytes, 49152},

      {"exchange_bytes_per_cycle", costs.exchange_bytes_per_cycle, 4},
      {"standard_load_bytes_per_cycle", costs.standard_load_bytes_per_cycle, 8},
      {"interleaved_load_bytes_per_cycle", costs.interleaved_load_bytes_per_cycle, 16},
      {"local_copy_bytes_per_cycle", costs.local_copy_bytes_per_cycle, 8},
      {"reduction_output_bytes_per_cycle", costs.reduction_output_bytes_per_cycle, 1},
      {"local_copy_call_cycles", costs.local_copy_call_cycles, 288},
      {"exchange_phase_cycles", costs.exchange_phase_cycles, 600},
      {"kernel_launch_cycles", costs.kernel_launch_cycles, 11},
      {"logical_fragment_cycles", costs.logical_fragment_cycles, 160},
      {"mpu_call_cycles", costs.mpu_call_cycles, 294},
      {"mpu_grid_search_setup_cycles", costs.mpu_grid_search_setup_cycles, 160},
      {"mpu_column_group_width", costs.mpu_column_group_width, 16},
      {"mpu_interleaved_column_group_cycles", costs.mpu_interleaved_column_group_cycles, 940},
      {"mpu_standard_column_group_cycles", costs.mpu_standard_column_group_cycles, 1063},
      {"indexed_f16_transform_cycles_per_element", costs.indexed_f16_transform_cycles_per_element,
       10},
      {"mpu_left_pack_cycles_per_element", costs.mpu_left_pack_cycles_per_element, 4},
      {"contiguous_panel_pack_cycles_per_element", costs.contiguous_panel_pack_cycles_per_element,
       3},
      {"block_major_pack_startup_cycles", costs.block_major_pack_startup_cycles, 4096},
      {"block_major_pack_cycles_per_element", costs.block_major_pack_cycles_per_element, 4},

      {"plan_words", exchange.plan_words, 9},
      {"maximum_transfer_words", exchange.maximum_transfer_words, 4148},
      {"window_base", exchange.window_base, 0x50000},
      {"window_bytes", exchange.window_bytes, 0x8000},
      {"host_short_maximum_bytes", exchange.host_short_maximum_bytes, 60},
      {"host_long_maximum_bytes", exchange.host_long_maximum_bytes, 1024},
      {"tile_to_host_maximum_bytes", exchange.tile_to_host_maximum_bytes, 256},
      {"host_page_bytes", exchange.host_page_bytes, 4096},
      {"host_to_tile_window_bytes", exchange.host_to_tile_window_bytes, 16384},
      {"tile_mux_host", exchange.tile_mux_host, 1536},
      {"tile_mux_exchange", exchange.tile_mux_exchange, 1600},
      {"xreq_bitmap0_bits", exchange.xreq_bitmap0_bits, 24},
      {"incoming_mux", exchange.incoming_mux, 160},
      {"incoming_mux_pair", exchange.incoming_mux_pair, 161},
      {"incoming_format", exchange.incoming_format, 163},
      {"incoming_base", exchange.incoming_base, 164},
      {"incoming_dcount", exchange.incoming_dcount, 166},
      {"outgoing_base", exchange.outgoing_base, 167},
      {"internal_exchange_dcount", exchange.internal_exchange_dcount, 1},
      {"tile_to_host_minimum_payload_events", exchange.tile_to_host_minimum_payload_events, 18},
      {"host_to_tile_stream_end_bits", exchange.host_to_tile_stream_end_bits, 0x0C000000},
      {"host_command_route_cycles", exchange.host_command_route_cycles, 73},

      {"SYNC_SUPERVISOR_INSTRUCTION", SYNC_SUPERVISOR_INSTRUCTION, 0x41800003},
      {"VYX21_DATA_BASE", VYX21_DATA_BASE, 0x586E0},
      {"VYX21_INTERLEAVED_MEMORY_BASE", VYX21_INTERLEAVED_MEMORY_BASE, 0x80000},
      {"VYX21_APPLICATION_MEMORY_LIMIT", VYX21_APPLICATION_MEMORY_LIMIT, 0xE7BB0},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each constant that differs, by name.
  for (const Constant& constant : constants)
    EXPECT_EQ(constant.actual, constant.expected) << constant.name;
}

TEST(HardwareTest, StaticTablesAreSharedAndMemoryBudgetsAddUp) {
  const HardwareTarget target = HardwareTarget::Vyx21;
  // Addresses are compared, not contents, because two equal copies of a table would pass a
  // comparison by value. Code may therefore keep a reference to a table obtained through a local
  // target, as the first test does.
  EXPECT_EQ(&target.costs(), &HardwareTarget::Vyx21.costs());
  EXPECT_EQ(&target.exchange(), &HardwareTarget::Vyx21.exchange());

  const HardwareMemoryConstraints memory = target.memory_constraints();
  // The literals above could be edited one at a time and still match; these sums fail when only
  // one side of a relation was changed.
  EXPECT_EQ(memory.standard_fixed_bytes + memory.interleaved_bytes, memory.total_bytes);
  // Standard memory ends where interleaved memory begins, so its start is found by counting down
  // from that boundary: 0x80000 - 162080 = 0x586E0. Counting up by the interleaved size gives the
  // limit: 0x80000 + 424880 = 0xE7BB0.
  EXPECT_EQ(VYX21_INTERLEAVED_MEMORY_BASE - memory.standard_fixed_bytes, VYX21_DATA_BASE);
  EXPECT_EQ(VYX21_INTERLEAVED_MEMORY_BASE + memory.interleaved_bytes,
            VYX21_APPLICATION_MEMORY_LIMIT);
}

// The printed name is compared as exact text, so renaming the generation fails here.
TEST(HardwareTest, TargetPrintsItsGeneration) {
  EXPECT_EQ(fmt::format("{}", HardwareTarget::Vyx21), "Vyx21");
}

}  // namespace
}  // namespace vyx::target
