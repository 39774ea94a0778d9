#pragma once

// An immutable list whose copies share one buffer. Planned graphs hold large lists that many
// places compute alike (the copy plan of a conversion that repeats in every block of a model,
// say); holding them shared keeps one buffer per distinct list instead of one per holder. The
// list is never changed once built, so sharing it between threads needs no care. Equality and
// ordering compare the elements, never the buffers, so a shared list behaves as the value it
// holds.

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vyx/support/assert.h"

namespace vyx {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_reference = const T&;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a list of elements is the value it stands for.
  SharedList(std::vector<T> elements)
      : elements_(std::make_shared<const std::vector<T>>(std::move(elements))) {}
  SharedList(std::initializer_list<T> elements) : SharedList(std::vector<T>(elements)) {}

  [[nodiscard]] std::size_t size() const { return elements_ ? elements_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const_iterator begin() const { return view().begin(); }
  [[nodiscard]] const_iterator end() const { return view().end(); }
  [[nodiscard]] const T& operator[](std::size_t i) const {
    VYX_ASSERT(i < size(), "shared list index in range");
    return view()[i];
  }
  [[nodiscard]] const T& front() const { return (*this)[0]; }
  [[nodiscard]] const T& back() const { return (*this)[size() - 1]; }
  // NOLINTNEXTLINE(google-explicit-constructor): reading a list as a span copies nothing.
  [[nodiscard]] operator std::span<const T>() const { return view(); }

  // Whether the two lists share one buffer (an empty list shares with every empty list).
  [[nodiscard]] bool shares_with(const SharedList& other) const {
    return elements_ == other.elements_ || (empty() && other.empty());
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.shares_with(b) || a.view() == b.view();
  }
  friend auto operator<=>(const SharedList& a, const SharedList& b) {
    return a.view() <=> b.view();
  }

 private:
  [[nodiscard]] const std::vector<T>& view() const {
    static const std::vector<T> kEmpty;
    return elements_ ? *elements_ : kEmpty;
  }

  std::shared_ptr<const std::vector<T>> elements_;
};

}  // namespace vyx
