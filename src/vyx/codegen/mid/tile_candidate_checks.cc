// Randomized checks of the active tile counts the planner tries.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid::tests {

VYX_CHECK(randomized_active_tile_candidates_bound_idle_capacity) {
  Rng random(seed_from_word("tile"));
  for (int c = 0; c < 128; ++c) {
    const uint16_t capacity = random.inclusive<uint16_t>(1, 1472);
    const std::vector<uint16_t> counts = candidate_active_tile_counts(capacity);
    ASSERT_FALSE(counts.empty());
    ASSERT_EQ(counts.front(), capacity);
    for (std::size_t i = 0; i + 1 < counts.size(); ++i)
      ASSERT_GT(counts[i], counts[i + 1]);
    for (const uint16_t count : counts)
      ASSERT_LE(count, capacity);
    // Starts at 1 because the first entry is the capacity itself, which need not be a power of
    // two.
    for (std::size_t i = 1; i < counts.size(); ++i)
      ASSERT_TRUE(std::has_single_bit(counts[i]));
    ASSERT_EQ(counts.back(), 1);
  }
  // With the strict descent to 1 through powers of two, exponent + 1 entries mean that none is
  // skipped: capacity 8 must give 8, 4, 2, 1.
  for (uint32_t exponent = 1; exponent <= 10; ++exponent) {
    const auto capacity = static_cast<uint16_t>(1U << exponent);
    ASSERT_EQ(candidate_active_tile_counts(capacity).size(), exponent + 1);
  }
}

VYX_CHECK(randomized_shape_aware_tile_candidates_follow_graph_extents) {
  Rng random(seed_from_word("shape_gr"));
  for (int c = 0; c < 128; ++c) {
    const uint16_t capacity = random.inclusive<uint16_t>(16, 1472);
    const uint16_t extent = random.inclusive<uint16_t>(2, capacity);
    const TensorShape shape{extent, random.inclusive<uint32_t>(1, 4096)};

    const std::vector<uint16_t> counts = shape_aware_active_tile_counts(capacity, {shape});

    const uint32_t minimum = (uint32_t{capacity} + 1) / 2;
    // The largest multiple of the extent within the capacity: capacity 100 and extent 30 give 90,
    // above the minimum of 50, so 90 must be listed. Extent 50 gives 100, the capacity itself,
    // which is not required because these counts stay strictly below it.
    const uint32_t expected = uint32_t{extent} * (capacity / extent);
    if (minimum <= expected && expected < capacity) {
      ASSERT_NE(std::ranges::find(counts, expected), counts.end()) << "case " << c;
    }
    for (const uint16_t count : counts) {
      ASSERT_LT(count, capacity);
      ASSERT_GE(count, minimum);
      // Either axis may supply a count, so dividing by one extent is enough. A second extent of 1
      // admits any count.
      ASSERT_TRUE(count % extent == 0 || count % shape[1] == 0);
    }
  }
}

}  // namespace vyx::codegen::mid::tests
