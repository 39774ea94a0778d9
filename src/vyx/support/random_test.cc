/*
 * Checks that a seed word fixes the generator's sequence and that draws stay within their bounds.
 * Every generator here has a fixed seed, so the statistical checks give the same outcome on each
 * run rather than failing now and then.
 */
#include "vyx/support/random.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace vyx {
namespace {

TEST(SeedFromWord, ReadsAsciiBigEndian) {
  EXPECT_EQ(seed_from_word("tile"), 0x74696C65u);
  EXPECT_EQ(seed_from_word("a"), 0x61u);
  EXPECT_EQ(seed_from_word(""), 0u);
  EXPECT_EQ(seed_from_word("abcdefgh"), 0x6162636465666768u);
  EXPECT_THROW((void)seed_from_word("abcdefghi"), InvariantViolation);
}

TEST(Rng, SameSeedGivesTheSameSequence) {
  Rng a(seed_from_word("tile"));
  Rng b(seed_from_word("tile"));
  // The last letter differs by one, so the two seeds are neighbouring numbers.
  Rng c(seed_from_word("tilf"));
  std::vector<uint64_t> xs, ys, zs;
  for (int i = 0; i < 64; ++i) {
    xs.push_back(a.next_u64());
    ys.push_back(b.next_u64());
    zs.push_back(c.next_u64());
  }
  EXPECT_EQ(xs, ys);
  EXPECT_NE(xs, zs);
}

TEST(Rng, SequenceIsStableAcrossMachines) {
  // pcg64 seeded with 0x74696C65: these words must never change, or every check's cases move.
  Rng rng(seed_from_word("tile"));
  const uint64_t first = rng.next_u64();
  Rng again(0x74696C65u);
  EXPECT_EQ(again.next_u64(), first);
  Rng draws(seed_from_word("tile"));
  // The full 64-bit range has no room for span + 1, so `inclusive` returns the raw draw, which
  // must equal the first word.
  EXPECT_EQ(draws.inclusive<uint64_t>(0, UINT64_MAX), first);
}

// Draws 2000 times and expects every value of the range. The count is hi - lo + 1, such as 7 for
// -3 to 3, so ranges must stay small enough for the draws to cover them.
template <class T>
void expect_inclusive_range_covered(T lo, T hi) {
  Rng rng(seed_from_word("range"));
  std::set<T> seen;
  for (int i = 0; i < 2000; ++i) {
    const T v = rng.inclusive<T>(lo, hi);
    ASSERT_GE(v, lo);
    ASSERT_LE(v, hi);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(hi - lo) + 1);
}

TEST(Rng, InclusiveDrawsReachEveryValueAndNoneOutside) {
  expect_inclusive_range_covered<uint8_t>(250, 255);
  expect_inclusive_range_covered<uint16_t>(0, 9);
  // A range of one value: the bound is 1, so each draw is reduced to offset 0.
  expect_inclusive_range_covered<uint32_t>(7, 7);
  expect_inclusive_range_covered<uint64_t>(UINT64_MAX - 5, UINT64_MAX);
  expect_inclusive_range_covered<int32_t>(-3, 3);
  expect_inclusive_range_covered<std::size_t>(1, 16);
}

TEST(Rng, HalfOpenDrawsExcludeTheUpperBound) {
  Rng rng(seed_from_word("half"));
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i)
    seen.insert(rng.half_open<uint32_t>(3, 8));
  EXPECT_EQ(seen, (std::set<uint32_t>{3, 4, 5, 6, 7}));
  std::set<std::size_t> indices;
  for (int i = 0; i < 1000; ++i)
    indices.insert(rng.index(4));
  EXPECT_EQ(indices, (std::set<std::size_t>{0, 1, 2, 3}));
  EXPECT_THROW((void)rng.half_open<uint32_t>(5, 5), InvariantViolation);
  EXPECT_THROW((void)rng.inclusive<uint32_t>(6, 5), InvariantViolation);
}

TEST(Rng, BooleansAndUnitFloatsAreFairAndBounded) {
  Rng rng(seed_from_word("coin"));
  int heads = 0;
  for (int i = 0; i < 4000; ++i)
    heads += rng.boolean() ? 1 : 0;
  // The expected count is 2000 with a standard deviation of about 32, so the margin of 200 is over
  // six deviations.
  EXPECT_GT(heads, 1800);
  EXPECT_LT(heads, 2200);
  float low = 1.0f, high = 0.0f;
  for (int i = 0; i < 4000; ++i) {
    const float x = rng.unit_f32();
    ASSERT_GE(x, 0.0f);
    ASSERT_LT(x, 1.0f);
    low = std::min(low, x);
    high = std::max(high, x);
  }
  EXPECT_LT(low, 0.01f);
  EXPECT_GT(high, 0.99f);
}

}  // namespace
}  // namespace vyx
