#include "vyx/support/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vyx {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Smaller buffers usually live inside the allocator's heap, whose mappings the advice would split
// for at most a page or two.
constexpr std::size_t kSmallestAdvised = 4 * kHugePage;

}  // namespace

bool advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kSmallestAdvised)
    return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // A refusal (a kernel without transparent huge pages) leaves the pages as they were.
  return last > first && madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

}  // namespace vyx
