#include "vyx/support/tail_search.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vyx {
namespace {

// Every split of sorted lists of every length up to 40, with runs of equal values (as events of
// one cycle), is found where std::partition_point finds it: at the front, inside, at the end,
// and for the empty list.
TEST(TailSearch, FindsWhatPartitionPointFinds) {
  for (uint32_t size = 0; size <= 40; ++size) {
    std::vector<uint32_t> sorted(size);
    for (uint32_t i = 0; i < size; ++i)
      sorted[i] = i / 3;
    for (uint32_t threshold = 0; threshold <= size / 3 + 1; ++threshold) {
      const auto below = [threshold](uint32_t value) { return value < threshold; };
      EXPECT_EQ(partition_point_from_end(sorted.begin(), sorted.end(), below) - sorted.begin(),
                std::partition_point(sorted.begin(), sorted.end(), below) - sorted.begin())
          << "size " << size << ", threshold " << threshold;
    }
  }
}

// The search reads only near the end when the split is near it: the probes of a split three
// from the end of a long list stay within the last few elements.
TEST(TailSearch, SplitNearTheEndReadsOnlyTheTail) {
  std::vector<uint32_t> sorted(100000);
  for (uint32_t i = 0; i < sorted.size(); ++i)
    sorted[i] = i;
  uint32_t lowest_read = UINT32_MAX;
  const auto below = [&](uint32_t value) {
    lowest_read = std::min(lowest_read, value);
    return value < 99997;
  };
  EXPECT_EQ(*partition_point_from_end(sorted.begin(), sorted.end(), below), 99997u);
  EXPECT_GE(lowest_read, 99990u);
}

}  // namespace
}  // namespace vyx
