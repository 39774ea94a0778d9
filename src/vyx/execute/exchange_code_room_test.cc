// The room the road leaves exchange code when a plan's code ran into its placed data, or one of
// its rows shared a memory element with data.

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

// Rows that share a memory element with their data: the data goes above the element the code
// ends in, not just above the code.
TEST(ExchangeCodeRoom, RaisesTheDataFloorPastTheMemoryElementTheCodeEndsIn) {
  struct Case {
    const char* name;
    uint32_t code_end;
    uint32_t floor;
  };
  const Case cases[] = {
      {"code ending inside the element where the data starts", 0x58200, 0x5C000},
      {"code ending inside a later element", 0x5F354, 0x60000},
      {"code ending on an element boundary", 0x60000, 0x60000},
  };
  for (const Case& c : cases) {
    codegen::PipelineConfig planned(4);
    const uint64_t reserved = planned.standard_memory_reservation_bytes;
    ExchangeCodeRoom room;
    ASSERT_TRUE(room.make_elements_until(c.code_end, planned)) << c.name;
    EXPECT_EQ(room.data_floor, c.floor) << c.name;
    EXPECT_EQ(planned.standard_memory_reservation_bytes, reserved + (c.floor - VYX21_DATA_BASE))
        << c.name;
  }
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
  // Past the elements of code that ends in the last standard element, none is left for data;
  // the elements of code within the floor's are already clear of it.
  const Case element_cases[] = {
      {"code ending in the last standard element", VYX21_DATA_BASE, 0x7E000},
      {"code whose element ends at the floor", 0x60000, 0x5E000},
  };
  for (const Case& c : element_cases) {
    codegen::PipelineConfig planned(4);
    const uint64_t reserved = planned.standard_memory_reservation_bytes;
    ExchangeCodeRoom room{.data_floor = c.floor};
    EXPECT_FALSE(room.make_elements_until(c.code_end, planned)) << c.name;
    EXPECT_EQ(room.data_floor, c.floor) << c.name;
    EXPECT_EQ(planned.standard_memory_reservation_bytes, reserved) << c.name;
  }
}

}  // namespace
}  // namespace vyx::execute
