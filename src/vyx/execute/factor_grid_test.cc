#include "vyx/execute/factor_grid.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/random.h"

namespace vyx::execute {
namespace {

// The positions of a factor: an outer and an inner index each.
struct Positions {
  std::vector<uint32_t> outer;
  std::vector<uint32_t> inner;

  void add(uint32_t o, uint32_t i) {
    outer.push_back(o);
    inner.push_back(i);
  }
};

// Every pair of [outer_first, +outers) × [inner_first, +inners), outer-major or inner-major.
Positions grid(uint32_t outer_first, uint32_t outers, uint32_t inner_first, uint32_t inners,
               bool outer_major) {
  Positions positions;
  const uint32_t runs = outer_major ? outers : inners;
  const uint32_t run = outer_major ? inners : outers;
  for (uint32_t r = 0; r < runs; ++r) {
    for (uint32_t k = 0; k < run; ++k) {
      if (outer_major)
        positions.add(outer_first + r, inner_first + k);
      else
        positions.add(outer_first + k, inner_first + r);
    }
  }
  return positions;
}

// Checks `full_grid` against the definition: the distinct pairs fill the product of the
// distinct indices, each once.
void expect_as_defined(const Positions& positions, const std::string& name) {
  const std::set<uint32_t> outers(positions.outer.begin(), positions.outer.end());
  const std::set<uint32_t> inners(positions.inner.begin(), positions.inner.end());
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (std::size_t i = 0; i < positions.outer.size(); ++i)
    pairs.emplace(positions.outer[i], positions.inner[i]);
  const bool expected =
      pairs.size() == positions.outer.size() && pairs.size() == outers.size() * inners.size();
  std::vector<uint32_t> outer_set, inner_set;
  ASSERT_EQ(full_grid(positions.outer, positions.inner, outer_set, inner_set), expected) << name;
  if (expected) {
    EXPECT_EQ(outer_set, std::vector(outers.begin(), outers.end())) << name;
    EXPECT_EQ(inner_set, std::vector(inners.begin(), inners.end())) << name;
  }
}

// Factors read in storage order take a shortcut past the general check; both must answer as
// the definition does, the shortcut above all for a factor that merely starts like a grid.
TEST(FactorGrid, AnswersAsDefinedOnATableOfPatterns) {
  struct Case {
    std::string name;
    Positions positions;
  };
  std::vector<Case> cases = {
      {"rows of a left factor", grid(4, 3, 64, 8, true)},
      {"columns of a right factor, read inner-major", grid(16, 5, 0, 6, false)},
      {"one row", grid(7, 1, 0, 9, true)},
      {"one column", grid(0, 9, 3, 1, true)},
      {"one position", grid(2, 1, 5, 1, true)},
  };
  // An element held twice where its neighbour belongs: the ends of both ranges are still right.
  Positions doubled = grid(0, 4, 0, 8, true);
  doubled.inner[10] = doubled.inner[9];
  cases.push_back({"an inner index twice in one row", doubled});
  Positions doubled_row = grid(0, 4, 0, 8, true);
  doubled_row.outer[17] = 1;
  cases.push_back({"one position of the third row in the second", doubled_row});
  Positions missing = grid(0, 3, 0, 4, true);
  missing.outer.pop_back();
  missing.inner.pop_back();
  cases.push_back({"the last pair missing", missing});
  // A whole grid in another order: the general check answers.
  Positions reversed = grid(0, 3, 0, 4, true);
  std::ranges::reverse(reversed.outer);
  std::ranges::reverse(reversed.inner);
  cases.push_back({"a grid read backwards", reversed});
  Positions gapped = grid(0, 3, 0, 4, true);
  for (uint32_t& index : gapped.inner)
    index *= 2;
  cases.push_back({"every other inner index", gapped});
  for (const Case& c : cases)
    expect_as_defined(c.positions, c.name);
}

TEST(FactorGrid, AnswersAsDefinedOnRandomFactors) {
  Rng random(0xfac7);
  for (int trial = 0; trial < 500; ++trial) {
    Positions positions =
        grid(random.inclusive<uint32_t>(0, 40), random.inclusive<uint32_t>(1, 6),
             random.inclusive<uint32_t>(0, 40), random.inclusive<uint32_t>(1, 6), random.boolean());
    // Now and then one position takes another's pair, or two swap places.
    const std::size_t count = positions.outer.size();
    const std::size_t a = random.index(count);
    const std::size_t b = random.index(count);
    switch (random.index(3)) {
      case 0:
        positions.outer[a] = positions.outer[b];
        positions.inner[a] = positions.inner[b];
        break;
      case 1:
        std::swap(positions.outer[a], positions.outer[b]);
        std::swap(positions.inner[a], positions.inner[b]);
        break;
      default:
        break;
    }
    expect_as_defined(positions, "trial " + std::to_string(trial));
  }
}

}  // namespace
}  // namespace vyx::execute
