/*
 * Drives the sorted-vector set and map side by side with std::set and std::map through 4000 random
 * steps each, and compares their answers. Each step changes both containers alike, or only asks
 * both, and then compares the full contents, so a difference shows at the step that caused it. A
 * last test builds a map from a list with a repeated key.
 */
#include "vyx/support/sorted_vector.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/random.h"

namespace vyx {
namespace {

// Random insertions, erasures and look-ups over a small key range, so that keys recur, answered
// as the standard ordered containers answer them, with the same entries in the same order after
// every step.
TEST(SortedVector, SetAnswersAsAnOrderedSetDoes) {
  Rng random(0x5e7);
  SortedVectorSet<uint32_t> set;
  std::set<uint32_t> reference;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t key = random.inclusive<uint32_t>(0, 60);
    switch (random.index(3)) {
      case 0: {
        const auto [at, added] = set.insert(key);
        // EXPECT_EQ evaluates each argument once, so the insertion into the reference happens
        // exactly once here, as do the erasures written inside the checks below.
        EXPECT_EQ(added, reference.insert(key).second) << "step " << step;
        EXPECT_EQ(*at, key);
        break;
      }
      case 1:
        EXPECT_EQ(set.erase(key), reference.erase(key)) << "step " << step;
        break;
      default:
        EXPECT_EQ(set.contains(key), reference.contains(key)) << "step " << step;
        break;
    }
    ASSERT_EQ(std::vector(set.begin(), set.end()), std::vector(reference.begin(), reference.end()))
        << "step " << step;
  }
}

TEST(SortedVector, MapAnswersAsAnOrderedMapDoes) {
  Rng random(0x3a9);
  SortedVectorMap<uint64_t, uint32_t> map;
  std::map<uint64_t, uint32_t> reference;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t key = random.inclusive<uint64_t>(0, 60);
    switch (random.index(4)) {
      case 0:
        // In std::map a missing key starts from 0, so the first increment leaves 1; the comparison
        // after the switch demands the same of the other map.
        ++map[key];
        ++reference[key];
        break;
      case 1: {
        const uint32_t value = random.inclusive<uint32_t>(0, 9);
        const auto [at, added] = map.insert({key, value});
        const auto [expected, expected_added] = reference.insert({key, value});
        EXPECT_EQ(added, expected_added) << "step " << step;
        // For a key already present, insert must leave the old value: with 3 stored, inserting 9
        // reports false and still points at 3.
        EXPECT_EQ(at->second, expected->second) << "step " << step;
        break;
      }
      case 2:
        if (random.boolean()) {
          EXPECT_EQ(map.erase(key), reference.erase(key)) << "step " << step;
        } else if (const auto at = map.find(key); at != map.end()) {
          ASSERT_TRUE(reference.contains(key)) << "step " << step;
          map.erase(at);
          reference.erase(key);
        } else {
          EXPECT_FALSE(reference.contains(key)) << "step " << step;
        }
        break;
      default: {
        // Through the const reference, the const overloads of find, end and at are the ones
        // called.
        const auto& constant = map;
        const auto at = constant.find(key);
        ASSERT_EQ(at != constant.end(), reference.contains(key)) << "step " << step;
        if (at != constant.end()) {
          EXPECT_EQ(at->second, reference.at(key));
          EXPECT_EQ(constant.at(key), reference.at(key));
        } else {
          EXPECT_THROW((void)constant.at(key), std::out_of_range);
        }
        break;
      }
    }
    // The reference stores const keys, so its entries are converted to plain pairs; the extra
    // parentheses keep the comma in the template arguments from splitting the macro argument.
    ASSERT_EQ(std::vector(map.begin(), map.end()),
              (std::vector<std::pair<uint64_t, uint32_t>>(reference.begin(), reference.end())))
        << "step " << step;
    // An empty map has no last entry to compare.
    if (!reference.empty()) {
      EXPECT_EQ(map.back().first, reference.rbegin()->first);
      EXPECT_EQ(map.back().second, reference.rbegin()->second);
    }
  }
}

// As std::map, a list keeps the first entry of each key, in key order.
TEST(SortedVector, MapFromAListKeepsTheFirstEntryOfEachKeyInKeyOrder) {
  const SortedVectorMap<int, char> map{{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}};
  EXPECT_EQ(std::vector(map.begin(), map.end()),
            (std::vector<std::pair<int, char>>{{1, 'b'}, {2, 'd'}, {3, 'a'}}));
}

}  // namespace
}  // namespace vyx
