#pragma once

// Huge pages for large buffers that one thread fills.
//
// A buffer of tens of megabytes written element after element on one thread (a conversion plan of
// a few hundred thousand records, say) spends most of that time faulting in fresh 4 KB pages,
// one by one, while the pool waits. Where the system backs memory with transparent huge pages on
// request, a buffer advised before its first write faults in 2 MB at a time instead.

#include <cstddef>
#include <vector>

namespace vyx {

// Advises the system to back the 2 MB-aligned pages lying wholly within [data, data + bytes) with
// huge pages; returns whether it took the advice. Contents never change. Below a few megabytes,
// or where the system offers no such advice, nothing happens: the hint only saves time.
bool advise_huge_pages(const void* data, std::size_t bytes);

// Reserves room for `count` elements, keeping those held, and advises the storage as above.
template <class T>
void reserve_in_huge_pages(std::vector<T>& elements, std::size_t count) {
  elements.reserve(count);
  (void)advise_huge_pages(elements.data(), elements.capacity() * sizeof(T));
}

}  // namespace vyx
