/*
 * Pins down integer helpers at the edges of their ranges, where a wrapped result would look like a
 * plausible number. Three outcomes are kept apart: the checked helpers give an empty optional, the
 * saturating ones stop at the type's maximum, and a zero divisor or alignment throws
 * `InvariantViolation` from `div_ceil` and `saturating_align_up`. Rows usually come in pairs, the
 * last input that fits beside the first that doesn't. The tests share only constants and can run
 * in any order.
 */
#include "vyx/support/checked.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace vyx {
namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// An empty `expected` means the helper must report that no result fits. An empty optional never
// equals one holding 0, so a wrapped 0 can't pass for a reported overflow.
struct Binary32 {
  uint32_t a;
  uint32_t b;
  std::optional<uint32_t> expected;
};

TEST(Checked, AddReportsOverflowAtTheBoundary) {
  const Binary32 cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {kMax - 1, 1, kMax},
      {kMax, 0, kMax},
      {kMax, 1, std::nullopt},
      {kMax - 1, 2, std::nullopt},
      {kMax, kMax, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checked_add(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

TEST(Checked, SubReportsUnderflowAtTheBoundary) {
  const Binary32 cases[] = {
      {0, 0, 0},
      {1, 1, 0},
      {kMax, kMax, 0},
      {kMax, kMax - 1, 1},
      {0, 1, std::nullopt},
      {kMax - 1, kMax, std::nullopt},
      {1, kMax, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checked_sub(c.a, c.b), c.expected) << c.a << " - " << c.b;
}

TEST(Checked, MulReportsOverflowAtTheBoundary) {
  // 65535 * 65537 is 2^32 - 1, the largest product that fits, while 65536 * 65536 is 2^32 and
  // would wrap to 0.
  const Binary32 cases[] = {
      {0, kMax, 0},
      {1, kMax, kMax},
      {kMax, 1, kMax},
      {65535, 65537, kMax},
      {65536, 65536, std::nullopt},
      {kMax - 1, 2, std::nullopt},
      {kMax, kMax, std::nullopt},
      {2, kMax / 2, kMax - 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checked_mul(c.a, c.b), c.expected) << c.a << " * " << c.b;
}

TEST(Checked, AlignUpRoundsToTheNextMultipleOrReportsOverflow) {
  // `kMax - 7` is the last multiple of 8, so one more has nowhere to round to. An alignment of 0
  // gives no value even for 0, which would otherwise look aligned already. `kMax` is a multiple of
  // 3, so `kMax - 1` rounds up to it although adding alignment - 1 first would wrap.
  const Binary32 cases[] = {
      {0, 8, 0},
      {1, 8, 8},
      {8, 8, 8},
      {9, 8, 16},
      {kMax, 1, kMax},
      {kMax - 7, 8, kMax - 7},
      {kMax - 6, 8, std::nullopt},
      {kMax, 8, std::nullopt},
      {5, 0, std::nullopt},
      {0, 0, std::nullopt},
      {1, 0x80000000u, 0x80000000u},
      {0x80000001u, 0x80000000u, std::nullopt},
      // Alignments that are not powers of two take the dividing path.
      {7, 3, 9},
      {9, 3, 9},
      {kMax - 1, 3, kMax},
      {kMax - 3, 6, kMax - 3},
      {kMax, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_align_up(c.a, c.b), c.expected) << c.a << " aligned to " << c.b;
  }
}

TEST(Checked, AlignUpU64RoundsToTheNextMultipleOrReportsOverflow) {
  struct Case {
    uint64_t value;
    uint64_t alignment;
    std::optional<uint64_t> expected;
  };
  // 20000 lies between 0x4000 (16384) and 0x8000 (32768), so it rounds to the latter. The rows
  // near 2^63 and `kMax64` fail if any step is cut to 32 bits.
  const Case cases[] = {
      {0, 0x4000, 0},
      {20000, 0x4000, 0x8000},
      {0x4000, 0x4000, 0x4000},
      {kMax64, 1, kMax64},
      {kMax64 - 0x7FFF, 0x8000, kMax64 - 0x7FFF},
      {kMax64 - 0x7FFE, 0x8000, std::nullopt},
      {5, 0, std::nullopt},
      {1, uint64_t{1} << 63, uint64_t{1} << 63},
      {(uint64_t{1} << 63) + 1, uint64_t{1} << 63, std::nullopt},
      {7, 3, 9},
      {kMax64 - 1, 3, kMax64},
      {kMax64, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_align_up_u64(c.value, c.alignment), c.expected)
        << c.value << " aligned to " << c.alignment;
  }
}

TEST(Saturating, AlignUpClampsAtTheMaximumAndRefusesAnAlignmentOfZero) {
  struct Case {
    uint64_t value;
    uint64_t alignment;
    uint64_t expected;
  };
  // A clamped result need not be a multiple of the alignment: `kMax64` is divisible by neither
  // 0x8000 nor 6, yet both overflowing rows expect it.
  const Case cases[] = {
      {0, 0x8000, 0},
      {1, 0x8000, 0x8000},
      {0x8000, 0x8000, 0x8000},
      {7, 3, 9},
      {kMax64 - 0x7FFF, 0x8000, kMax64 - 0x7FFF},
      {kMax64 - 0x7FFE, 0x8000, kMax64},
      {kMax64, 6, kMax64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_align_up(c.value, c.alignment), c.expected)
        << c.value << " aligned to " << c.alignment;
  }
  // Zero has no multiple to round to, so it throws instead of clamping; `checked_align_up_u64`
  // returns an empty optional for the same input.
  EXPECT_THROW((void)saturating_align_up(5, 0), InvariantViolation);
}

TEST(Saturating, AddAndMulStopAtTheMaximum) {
  EXPECT_EQ(saturating_add(0, 0), 0u);
  EXPECT_EQ(saturating_add(kMax64 - 1, 1), kMax64);
  EXPECT_EQ(saturating_add(kMax64 - 1, 2), kMax64);
  EXPECT_EQ(saturating_add(kMax64, kMax64), kMax64);
  EXPECT_EQ(saturating_mul(0, kMax64), 0u);
  EXPECT_EQ(saturating_mul(1, kMax64), kMax64);
  EXPECT_EQ(saturating_mul(kMax64 - 1, 1), kMax64 - 1);
  EXPECT_EQ(saturating_mul(uint64_t{1} << 32, uint64_t{1} << 32), kMax64);
  // 2^31 * 2^32 is 2^63, which still fits and must come back exact; the line before reaches 2^64
  // and clamps.
  EXPECT_EQ(saturating_mul(uint64_t{1} << 31, uint64_t{1} << 32), uint64_t{1} << 63);
}

TEST(Saturating, ThirtyTwoBitAddAndMulStopAtTheU32Maximum) {
  EXPECT_EQ(saturating_add_u32(0, 0), 0u);
  EXPECT_EQ(saturating_add_u32(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add_u32(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add_u32(kMax, kMax), kMax);
  EXPECT_EQ(saturating_mul_u32(0, kMax), 0u);
  EXPECT_EQ(saturating_mul_u32(1, kMax - 1), kMax - 1);
  EXPECT_EQ(saturating_mul_u32(uint32_t{1} << 16, uint32_t{1} << 16), kMax);
  EXPECT_EQ(saturating_mul_u32(uint32_t{1} << 15, uint32_t{1} << 16), uint32_t{1} << 31);
}

TEST(Checked16, MulReportsOverflowAndSaturatingMulStopsAtTheU16Maximum) {
  constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();
  struct Case {
    uint16_t a;
    uint16_t b;
    std::optional<uint16_t> expected;
  };
  // 255 * 257 is exactly 65535 and 256 * 256 is one more. With a 32-bit int, `uint16_t` operands
  // promote to signed int, where 65535 * 65535 would overflow, so the last-but-one row also guards
  // the width of the multiplication.
  const Case cases[] = {
      {0, kMax16, 0},
      {1, kMax16, kMax16},
      {255, 257, kMax16},
      {256, 256, std::nullopt},
      {2, uint16_t{1} << 15, std::nullopt},
      {kMax16, kMax16, std::nullopt},
      {2, kMax16 / 2, kMax16 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_mul_u16(c.a, c.b), c.expected) << c.a << " * " << c.b;
    // One table serves both helpers: where the checked product is empty, the saturating one must
    // give 65535.
    EXPECT_EQ(saturating_mul_u16(c.a, c.b), c.expected.value_or(kMax16)) << c.a << " * " << c.b;
  }
}

TEST(Checked16, NarrowingReportsOrClampsCountsBeyondTheU16Range) {
  constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();
  struct Case {
    uint64_t value;
    std::optional<uint16_t> expected;
  };
  // Plain truncation would turn 65536 into 0, but `kMax64` into 65535, which looks like a valid
  // count; only the empty optional tells them apart.
  const Case cases[] = {
      {0, 0}, {kMax16, kMax16}, {uint64_t{kMax16} + 1, std::nullopt}, {kMax64, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(checked_narrow_u16(c.value), c.expected) << c.value;
    EXPECT_EQ(saturating_narrow_u16(c.value), c.expected.value_or(kMax16)) << c.value;
  }
}

TEST(Checked64, WideStepsReportOverflowAndNarrowingChecksTheU32Range) {
  EXPECT_EQ(checked_add_u64(kMax64 - 1, 1), kMax64);
  EXPECT_EQ(checked_add_u64(kMax64, 1), std::nullopt);
  // The product is 2^64 - 2^32, written as `kMax64` minus (2^32 - 1) because 2^64 itself can't be
  // expressed.
  EXPECT_EQ(checked_mul_u64(uint64_t{1} << 32, (uint64_t{1} << 32) - 1),
            kMax64 - ((uint64_t{1} << 32) - 1));
  EXPECT_EQ(checked_mul_u64(uint64_t{1} << 32, uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_mul_u64(0, kMax64), 0u);
  EXPECT_EQ(checked_narrow_u32(0), 0u);
  EXPECT_EQ(checked_narrow_u32(kMax), kMax);
  EXPECT_EQ(checked_narrow_u32(uint64_t{kMax} + 1), std::nullopt);
}

TEST(DivCeil, RoundsUpWithoutWrappingNearTheMaximum) {
  EXPECT_EQ(div_ceil<uint32_t>(0, 1), 0u);
  EXPECT_EQ(div_ceil<uint32_t>(1, 1), 1u);
  EXPECT_EQ(div_ceil<uint32_t>(7, 2), 4u);
  EXPECT_EQ(div_ceil<uint32_t>(8, 2), 4u);
  // Rounding up as (n + d - 1) / d would wrap here to 0 / 2 = 0; the right answer is 2147483647
  // with remainder 1, so 2^31.
  EXPECT_EQ(div_ceil<uint32_t>(kMax, 2), uint32_t{1} << 31);
  EXPECT_EQ(div_ceil<uint32_t>(kMax, kMax), 1u);
  EXPECT_EQ(div_ceil<uint32_t>(kMax - 1, kMax), 1u);
  EXPECT_EQ(div_ceil<uint64_t>(kMax64, 2), uint64_t{1} << 63);
  EXPECT_EQ(div_ceil<uint64_t>(kMax64, 1), kMax64);
  EXPECT_THROW((void)div_ceil<uint32_t>(5, 0), InvariantViolation);
}

TEST(Assert, ThrowsInvariantViolationWithItsMessage) {
  // Caught by hand because the message is checked as well as the type. `FAIL` leaves the test if
  // nothing was thrown, and searching for the text allows `what()` to carry more than the message.
  try {
    VYX_ASSERT(1 + 1 == 3, "arithmetic is broken");
    FAIL() << "no throw";
  } catch (const InvariantViolation& violation) {
    EXPECT_NE(std::string(violation.what()).find("arithmetic is broken"), std::string::npos);
  }
  EXPECT_NO_THROW(VYX_ASSERT(true, "never"));
}

}  // namespace
}  // namespace vyx
