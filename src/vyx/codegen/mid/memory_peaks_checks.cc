// Randomized check of the planner's memory fit test: the standard and interleaved arenas are
// disjoint, so both peaks are reserved even when they never coincide.

#include <algorithm>
#include <cstdint>

#include "checks/check.h"
#include "vyx/codegen/metrics.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::tests {

// Draws 2048 random cases and compares the fit test with a bound computed here independently:
// interleaved bytes rounded up to whole elements, plus standard bytes, plus the reservation.
VYX_CHECK(randomized_memory_peaks_reserve_disjoint_class_arenas) {
  Rng random(0x636C6173735F7372);  // "class_sr"
  const target::HardwareMemoryConstraints constraints =
      target::HardwareTarget::Vyx21.memory_constraints();
  const uint64_t capacity = constraints.total_bytes;
  const uint64_t interleaved_bytes = constraints.interleaved_bytes;
  const uint64_t element = 0x8000;
  uint64_t rejected_noncoincident_peaks = 0;

  for (uint32_t case_index = 0; case_index < 128 * 16; ++case_index) {
    const uint64_t standard = random.inclusive<uint64_t>(0, capacity);
    const uint64_t interleaved = random.inclusive<uint64_t>(0, interleaved_bytes);
    const uint64_t reservation = random.inclusive<uint64_t>(0, capacity / 4);
    // A simultaneous total cannot be below the larger peak, nor above the sum of both, which it
    // reaches when the peaks coincide.
    const uint64_t simultaneous = random.inclusive<uint64_t>(std::max(standard, interleaved),
                                                             saturating_add(standard, interleaved));

    const MemoryPeaks peaks{.standard = standard,
                            .interleaved = interleaved,
                            .total = simultaneous,
                            .maximum_standard_allocation = 0};
    // Rounds up to a multiple of 0x8000: 0x8001 bytes take two elements, 0x10000 bytes, and zero
    // stays zero.
    const uint64_t aligned_interleaved = saturating_mul(div_ceil(interleaved, element), element);
    const uint64_t static_partition =
        saturating_add(saturating_add(aligned_interleaved, standard), reservation);

    const bool fits = peaks.fits_with_budget(constraints, reservation, capacity);
    // Interleaved data fills whole elements only.
    const bool whole_elements = aligned_interleaved <= interleaved_capacity(constraints);
    ASSERT_EQ(fits, whole_elements && static_partition <= capacity);
    // Singles out cases where the simultaneous total would fit but the two separate arenas do not,
    // so a test based on the total alone would wrongly accept them.
    if (saturating_add(reservation, simultaneous) <= capacity && static_partition > capacity) {
      ++rejected_noncoincident_peaks;
      ASSERT_FALSE(fits);
    }
  }
  // Guards against an empty proof: the draws must have produced at least one such case.
  ASSERT_GT(rejected_noncoincident_peaks, 0u);
}

}  // namespace vyx::codegen::mid::tests
