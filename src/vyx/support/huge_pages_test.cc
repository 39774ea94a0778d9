/*
 * Tests that huge-page advice leaves a buffer's contents alone and shows up in the kernel's own
 * record of the mapping. The first test fills a 16 MiB buffer, asks for the advice, then looks the
 * buffer's address up in /proc/self/smaps through the helper below. The others cover refused
 * buffers and a vector grown by reservation.
 */
#include "vyx/support/huge_pages.h"

#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx {
namespace {

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

// The VmFlags line of the mapping of this process that holds `address`; empty when none does.
std::string mapping_flags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream header(line);
    // Only a mapping header parses as hex, dash, hex. An attribute line such as "AnonHugePages:"
    // yields the hex digit A, but the next character is n, so it leaves `inside` unchanged.
    if (header >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:"))
      return line;
  }
  return {};
}

TEST(HugePages, AdvisedStorageKeepsItsContentsAndIsMarkedWhereTheSystemTakesTheAdvice) {
  std::vector<uint32_t> values(16 * kMegabyte / sizeof(uint32_t));
  std::iota(values.begin(), values.end(), 7u);
  const bool advised = advise_huge_pages(values.data(), values.size() * sizeof(uint32_t));
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(values[i], 7u + i) << "advice must not change contents";
  if (!advised)
    GTEST_SKIP() << "this system offers no huge pages on request";
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  // Rounds up to a 2 MiB boundary, since the buffer may start in the middle of a page: an offset
  // of 0x100010 becomes 0x200000. The skipped part is under 2 MiB, so the result lies inside the
  // 16 MiB buffer.
  const std::uintptr_t first_whole_page = (begin + 2 * kMegabyte - 1) & ~(2 * kMegabyte - 1);
  EXPECT_NE(mapping_flags(first_whole_page).find(" hg"), std::string::npos)
      << mapping_flags(first_whole_page);
}

TEST(HugePages, SmallOrMissingBuffersAreNotAdvised) {
  // One megabyte is too short to hold a whole 2 MiB page, wherever it starts.
  std::vector<char> small(kMegabyte);
  EXPECT_FALSE(advise_huge_pages(small.data(), small.size()));
  EXPECT_FALSE(advise_huge_pages(nullptr, 64 * kMegabyte));
}

TEST(HugePages, ReservingKeepsTheElementsHeld) {
  std::vector<std::string> names{"left", "right"};
  reserve_in_huge_pages(names, 1 << 20);
  EXPECT_GE(names.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(names, (std::vector<std::string>{"left", "right"}));
}

}  // namespace
}  // namespace vyx
