// The room the road leaves exchange code when a plan's code ran into its placed data.

#include <cstdint>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/execute/road.h"
#include "vyx/target/hardware.h"

namespace vyx::execute {
namespace {

using target::VYX21_DATA_BASE;
using target::VYX21_INTERLEAVED_MEMORY_BASE;

TEST(ExchangeCodeRoom, RaisesTheDataFloorToTheCodesEndAndHoldsBackWhatThatTakes) {
  codegen::PipelineConfig planned(4);
  const uint64_t reserved = planned.standard_memory_reservation_bytes;
  ExchangeCodeRoom room;
  EXPECT_EQ(room.standard_range(),
            (package::AddressRegion{VYX21_DATA_BASE, VYX21_INTERLEAVED_MEMORY_BASE}));

  ASSERT_TRUE(room.make_room_until(0x5C000, planned));
  EXPECT_EQ(room.standard_range(),
            (package::AddressRegion{0x5C000, VYX21_INTERLEAVED_MEMORY_BASE}));
  EXPECT_EQ(planned.standard_memory_reservation_bytes, reserved + (0x5C000 - VYX21_DATA_BASE));

  // The next plan's code ran further: only the bytes past the floor are held back besides.
  ASSERT_TRUE(room.make_room_until(0x60000, planned));
  EXPECT_EQ(room.data_floor, 0x60000u);
  EXPECT_EQ(planned.standard_memory_reservation_bytes, reserved + (0x60000 - VYX21_DATA_BASE));
}

TEST(ExchangeCodeRoom, RefusesWhereItWouldHoldBackNothingOrLeaveNoStandardMemory) {
  struct Case {
    const char* name;
    uint32_t floor;
    uint32_t code_end;
  };
  const Case cases[] = {
      {"code ending at the floor", 0x60000, 0x60000},
      {"code ending below the floor", 0x60000, 0x5E000},
      {"code ending where interleaved memory starts", VYX21_DATA_BASE,
       VYX21_INTERLEAVED_MEMORY_BASE},
      {"code ending past standard memory", VYX21_DATA_BASE, 0xC5A48},
  };
  for (const Case& c : cases) {
    codegen::PipelineConfig planned(4);
    const uint64_t reserved = planned.standard_memory_reservation_bytes;
    ExchangeCodeRoom room{.data_floor = c.floor};
    EXPECT_FALSE(room.make_room_until(c.code_end, planned)) << c.name;
    EXPECT_EQ(room.data_floor, c.floor) << c.name;
    EXPECT_EQ(planned.standard_memory_reservation_bytes, reserved) << c.name;
  }
}

}  // namespace
}  // namespace vyx::execute
