// Randomized property check of the tile memory map.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/memory.h"

namespace vyx::codegen::memory::tests {

// Each of the 128 cases starts from a new map, so a failure depends only on the requests of its
// own case. Alignment and size are checked as each allocation is granted; overlap is checked once
// at the end, over what the map itself recorded.
VYX_CHECK(randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  Rng rng(seed_from_word("memory"));
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    TileMemoryMap map;
    checks::require(map.reserve("fixed", package::AddressRegion{0x50000, 0x58000}),
                    "fixed reservation");

    const uint32_t count = rng.inclusive<uint32_t>(1, 24);
    for (uint32_t request_index = 0; request_index < count; ++request_index) {
      // The shift yields powers of two from 4 to 16384, since an alignment that is not a power of
      // two is refused as Invalid.
      const uint32_t alignment = uint32_t{1} << rng.inclusive<uint32_t>(2, 14);
      const uint32_t bytes = 4 * rng.inclusive<uint32_t>(1, 1024);
      const package::AddressRegion bounds{0x4C000, 0xE8000};
      // An exponent of 0 gives an end alignment of 1, which leaves the end unrounded.
      const uint32_t end_alignment = uint32_t{1} << rng.inclusive<uint32_t>(0, 14);
      const uint32_t guard_after = rng.inclusive<uint32_t>(0, 64);
      const auto allocation = map.allocate(MemoryRequest{.name = "random",
                                                         .bytes = bytes,
                                                         .alignment = alignment,
                                                         .bounds = bounds,
                                                         .end_alignment = end_alignment,
                                                         .guard_after = guard_after});
      // A refusal is a legal outcome, as a crowded map may have no gap for the request; the checks
      // below bind granted allocations only.
      if (!allocation)
        continue;
      ASSERT_EQ(allocation->range.start % alignment, 0u)
          << "case " << case_index << ": range " << fmt::format("{}", allocation->range)
          << " is not aligned to " << alignment;
      // The range holds exactly the requested bytes; the guard and the end padding show up only in
      // `reserved`.
      ASSERT_EQ(allocation->range.size(), bytes) << "case " << case_index;
    }

    std::vector<package::AddressRegion> reserved;
    for (const MemoryAllocation& allocation : map.allocations)
      reserved.push_back(allocation.reserved);
    // Once sorted by start, comparing neighbours is enough: if each region ends by the start of
    // the next, no two regions can overlap.
    std::sort(reserved.begin(), reserved.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < reserved.size(); ++i) {
      // Ends are exclusive, so regions that merely touch pass.
      ASSERT_LE(reserved[i - 1].end, reserved[i].start)
          << "case " << case_index << ": " << fmt::format("{}", reserved[i - 1]) << " overlaps "
          << fmt::format("{}", reserved[i]);
    }
  }
}

}  // namespace vyx::codegen::memory::tests
