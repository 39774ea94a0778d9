// Randomized check of which facets of a format the planner treats as visible to consumers.

#include <cstdint>
#include <ostream>

#include "checks/check.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/compatibility.h"
#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen::mid {

// A failed comparison shows both records.

namespace tests {

VYX_CHECK(randomized_format_compatibility_tracks_only_consumer_relevant_families) {
  Rng random(0x666F726D61746B65);  // "formatke"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tiles = random.inclusive<uint16_t>(1, 64);
    const Precision drawn = precision(random);
    const TensorFormat base{drawn, Layout::row_sharded(tiles)};
    const TensorFormat differently_partitioned{
        drawn, Layout::row_sharded(random.inclusive<uint16_t>(1, 64))};

    // Tile and partition counts are not part of what a consumer observes.
    ASSERT_EQ(format_compatibility(base), format_compatibility(differently_partitioned))
        << fmt::format("case {}", case_index);

    TensorFormat different_order = base;
    different_order.layout.order = StorageOrder::Native(NativeKernelOrder::Left);
    ASSERT_NE(format_compatibility(base), format_compatibility(different_order))
        << fmt::format("case {}", case_index);
  }
}

}  // namespace tests
}  // namespace vyx::codegen::mid
