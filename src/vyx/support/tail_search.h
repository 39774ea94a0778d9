#pragma once

// Searches of a sorted list from its end, for lists that grow at the back and are searched
// near it: a tile's exchange events are placed in time order, so the next placement looks at
// the last few. A galloping search costs the logarithm of the distance from the end instead
// of the logarithm of the list, and finds exactly what std::partition_point finds.

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace vyx {

// The first element of [first, last) for which `below` is false, where `below` holds for a
// prefix of the range, as std::partition_point.
template <std::random_access_iterator Iterator, class Below>
[[nodiscard]] Iterator partition_point_from_end(Iterator first, Iterator last, Below below) {
  // [high, last) holds no element that is below; each probe doubles the step back.
  Iterator high = last;
  for (std::iter_difference_t<Iterator> step = 1; high != first; step *= 2) {
    const Iterator probe = high - std::min(step, high - first);
    if (below(*probe))
      return std::partition_point(std::next(probe), high, below);
    high = probe;
  }
  return first;
}

}  // namespace vyx
