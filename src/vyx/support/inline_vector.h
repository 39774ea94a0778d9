#pragma once

// A list that holds its first N elements in place and allocates only beyond them, for the short
// lists that planning builds by the hundred thousand (the extents of a region, the dimensions of
// a copy): one allocation each would cost more than the work that fills them.
//
// It is absl::InlinedVector with the total order of a standard list, so that records holding
// one keep their defaulted comparisons. absl copies a short list of trivially copyable elements
// as one block of its whole inline buffer, unused slots included, and g++ 12 then reports those
// slots (and, on exception paths of aggregate initialisation, the list's size) as possibly
// uninitialised wherever it sees a list built and copied or destroyed; where it cannot follow
// the flag that says a list has allocated, it reports the destruction of one held in place as
// a free of memory never allocated. Those reports are false
// alarms of the inlined library code; g++ checks its diagnostic pragmas along the inlining
// chain, so they are silenced here, where every copy and destruction of the list passes.
// Clang gives none of these reports (and knows no -Wmaybe-uninitialized), so it keeps all three.

#include <algorithm>
#include <compare>
#include <cstddef>

#include <absl/container/inlined_vector.h>

namespace vyx {

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

template <class T, std::size_t N>
class InlineVector : public absl::InlinedVector<T, N> {
 public:
  using absl::InlinedVector<T, N>::InlinedVector;
  using absl::InlinedVector<T, N>::operator=;

  // Lexicographic, as for std::vector: a proper prefix orders first.
  friend auto operator<=>(const InlineVector& a, const InlineVector& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }
};

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vyx
