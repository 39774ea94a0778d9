#pragma once

// The one rule by which the copy-on-write containers decide that a shared part is theirs to
// change in place.

#include <atomic>
#include <memory>

namespace vyx {

// Whether nothing but `owner` holds what it points to, so that this thread may change it. The
// owner count can only read 1 when nothing else holds it any more, and whatever let go of it did
// so with a release decrement that the acquire fence here pairs with: its earlier reads happen
// before this thread writes.
template <class T>
[[nodiscard]] bool sole_owner(const std::shared_ptr<T>& owner) {
  if (owner.use_count() != 1)
    return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace vyx
