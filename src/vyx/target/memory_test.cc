/*
 * Checks the walk over memory elements by collecting what a word range yields and comparing it
 * with a written list. The ranges sit on element edges, on the border between standard and
 * interleaved memory, and at the top of the address space. A last test covers ordering and
 * printing.
 */
#include "vyx/target/memory.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::target {
namespace {

// Takes the walk by value, so draining it leaves the caller's cursor alone.
std::vector<MemoryElement> collect(MemoryElements elements) {
  std::vector<MemoryElement> out;
  while (const std::optional<MemoryElement> element = elements.next()) {
    out.push_back(*element);
    if (out.size() > 1000)
      break;  // a runaway iterator fails the comparison below instead of hanging
  }
  return out;
}

MemoryElement standard(uint32_t index) {
  return MemoryElement{false, index};
}
MemoryElement interleaved(uint32_t index) {
  return MemoryElement{true, index};
}

struct Case {
  std::string name;
  uint32_t address;
  uint32_t words;
  std::vector<MemoryElement> expected;
};

TEST(MemoryElementsTest, WordRangesYieldEachTouchedElementOnceInOrder) {
  // Four words from 0x7FFF8 cover 16 bytes, 8 on each side of 0x80000, so they touch standard
  // element 31 and interleaved element 0, whose numbering starts afresh.
  const std::vector<Case> cases = {
      {"no words", 0x1000, 0, {}},
      {"one word at the end of element 0", 0x3FFC, 1, {standard(0)}},
      {"two words crossing into element 1", 0x3FFC, 2, {standard(0), standard(1)}},
      {"whole element 1 exactly", 0x4000, 0x1000, {standard(1)}},
      {"standard to interleaved boundary", 0x7FFF8, 4, {standard(31), interleaved(0)}},
      {"interleaved elements are 32 KiB", 0x87FFC, 2, {interleaved(0), interleaved(1)}},
      {"interleaved start", 0x80000, 0x2000, {interleaved(0)}},
      {"byte length beyond the address space saturates",
       0xFFFF0000,
       0xFFFFFFFF,
       {interleaved(0x1FFEE), interleaved(0x1FFEF)}},
      {"end saturates at the top of the address space", 0xFFFFFFF0, 8, {interleaved(0x1FFEF)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(collect(memory_elements_for_words(c.address, c.words)), c.expected) << c.name;
}

TEST(MemoryElementsTest, SaturatedRangeEndsAtTheTopOfTheAddressSpace) {
  // 0x40000000 words are 2^32 bytes, which would wrap to a length of 0 and yield an empty range.
  const MemoryElements elements = memory_elements_for_words(0x10, 0x40000000);
  EXPECT_EQ(elements.cursor, 0x10u);
  EXPECT_EQ(elements.end, 0xFFFFFFFFu);

  MemoryElements exhausted = memory_elements_for_words(0xFFFFFFF0, 8);
  ASSERT_TRUE(exhausted.next().has_value());
  EXPECT_EQ(exhausted.next(), std::nullopt);
  // Asking again after the end must keep giving nothing.
  EXPECT_EQ(exhausted.next(), std::nullopt);
}

TEST(MemoryElementsTest, StandardElementsSortBeforeInterleavedOnes) {
  std::vector<MemoryElement> elements = {interleaved(0), standard(31), interleaved(2), standard(0),
                                         standard(31)};
  // std::unique drops only adjacent duplicates and binary_search needs sorted input, so the sort
  // comes first. The interleaved flag is compared before the index, which puts standard(31) ahead
  // of interleaved(0).
  std::sort(elements.begin(), elements.end());
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  EXPECT_EQ(elements, (std::vector<MemoryElement>{standard(0), standard(31), interleaved(0),
                                                  interleaved(2)}));
  EXPECT_TRUE(std::binary_search(elements.begin(), elements.end(), interleaved(0)));
  EXPECT_FALSE(std::binary_search(elements.begin(), elements.end(), interleaved(31)));
  EXPECT_EQ(fmt::format("{}", standard(3)), "MemoryElement { interleaved: false, index: 3 }");
}

}  // namespace
}  // namespace vyx::target
