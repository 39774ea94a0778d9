#pragma once

// A list that copies in time proportional to what the copy later changes. The elements live in
// fixed-size chunks held by shared pointers, so copying the list copies only the chunk pointers.
// The first change through a copy clones the one chunk it touches when another list still shares
// it, and then the one element it touches when that chunk does not own it yet. The planner forks
// a branch for every candidate it prices and each fork changes a few entries near the end, so a
// fork then costs its changes rather than the whole branch, and an append costs one element
// rather than a copy of the elements already in the last chunk.
//
// A cloned chunk borrows the elements of the chunk it was cloned from, its origin, and keeps that
// origin alive instead of counting a reference to every element: the planner's work items fork
// one branch on many threads at once, and a count per element would make every thread write the
// same counters. A chunk owns the elements it made itself; once nothing else holds its origin, it
// takes over the elements it still borrows from there and lets the origin go, and a clone never
// lines up more than eight origins behind itself (see kLongestOriginLine).
//
// Reading never copies. Changing goes through the non-const `operator[]`, `front`, `back`,
// `push_back` and `emplace_back`; iteration is read-only, so walking a list never unshares it.
// As with std::vector, appending may move the elements of the last chunk. A change may clone the
// chunk a reference read earlier points into: that reference keeps showing the element as it
// was (the chunk lives on in the lists that share it), so take a changing reference before
// reading through another one into the same element.
//
// Thread safety: as for a standard container, a list may be read from many threads, and copies
// may be changed on different threads while they share chunks. A chunk is changed only while
// this list is its only owner, and an origin is taken over only while the chunk cloned from it
// is its only owner (`sole_owner`). The planner's pricing work items each copy a branch the
// calling thread leaves unchanged meanwhile, so every chunk a work item did not create itself is
// also held by that branch and cloned before any write.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "vyx/support/assert.h"
#include "vyx/support/sole_owner.h"

namespace vyx {

template <class T>
class CowVector {
  // Elements per chunk. A copy costs one shared-pointer copy per chunk and a change clones one
  // chunk of element pointers: 32 keeps both small for lists of a few thousand entries, and one
  // bit per element of a 32-bit mask says which elements a chunk owns.
  static constexpr std::size_t kChunkSize = 32;
  using OwnedMask = uint32_t;
  static_assert(kChunkSize <= 8 * sizeof(OwnedMask));

  // Up to kChunkSize elements: those its `owned` bits mark are its own, the others are borrowed
  // from `origin` or from an origin further up, which `origin` keeps alive.
  struct Chunk {
    Chunk() = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() {
      for (std::size_t k = 0; k < size; ++k) {
        if (owns(k))
          delete items[k];
      }
    }
    [[nodiscard]] bool owns(std::size_t k) const { return (owned >> k & 1U) != 0; }

    std::shared_ptr<Chunk> origin;
    // How many origins `origin` keeps alive, one behind the other, itself included.
    std::size_t origin_line = 0;
    std::array<T*, kChunkSize> items{};
    std::size_t size = 0;
    OwnedMask owned = 0;
  };
  // A list copied and changed again and again while each older copy is still held leaves a line
  // of origins, each holding the elements its successor replaced. Past this length a clone
  // copies its elements instead of borrowing them and starts a new line: a copy of every element
  // once per this many generations bounds the memory a line holds.
  static constexpr std::size_t kLongestOriginLine = 8;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;

  // A read-only random-access position in a list.
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }

    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class CowVector;
    const_iterator(const CowVector* list, std::size_t index) : list_(list), index_(index) {}

    const CowVector* list_ = nullptr;
    std::size_t index_ = 0;
  };
  // Iteration never changes a list; change elements through operator[].
  using iterator = const_iterator;

  CowVector() = default;
  // A copy shares every chunk; a moved-from list is empty.
  CowVector(const CowVector&) = default;
  CowVector& operator=(const CowVector&) = default;
  CowVector(CowVector&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  CowVector& operator=(CowVector&& other) noexcept {
    if (this == &other)
      return *this;
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    other.chunks_.clear();
    return *this;
  }
  ~CowVector() = default;

  CowVector(std::initializer_list<T> items) {
    for (const T& item : items)
      push_back(item);
  }
  explicit CowVector(const std::vector<T>& items) {
    for (const T& item : items)
      push_back(item);
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  [[nodiscard]] const T& operator[](std::size_t i) const {
    VYX_ASSERT(i < size_, "list index out of range");
    return *chunks_[i / kChunkSize]->items[i % kChunkSize];
  }
  [[nodiscard]] T& operator[](std::size_t i) {
    VYX_ASSERT(i < size_, "list index out of range");
    return writable_element(writable_chunk(i / kChunkSize), i % kChunkSize);
  }
  [[nodiscard]] const T& front() const { return (*this)[0]; }
  [[nodiscard]] T& front() { return (*this)[0]; }
  [[nodiscard]] const T& back() const { return (*this)[size_ - 1]; }
  [[nodiscard]] T& back() { return (*this)[size_ - 1]; }

  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const { return const_iterator(this, size_); }
  [[nodiscard]] const_iterator cbegin() const { return begin(); }
  [[nodiscard]] const_iterator cend() const { return end(); }

  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    // Made first, so a constructor that throws leaves the list as it was.
    auto made = std::make_unique<T>(std::forward<Args>(args)...);
    if (size_ % kChunkSize == 0)
      chunks_.push_back(std::make_shared<Chunk>());
    Chunk& last = writable_chunk(chunks_.size() - 1);
    T* item = made.release();
    last.items[last.size] = item;
    last.owned |= OwnedMask{1} << last.size;
    ++last.size;
    ++size_;
    return *item;
  }

  // Room in the chunk table for `count` elements; chunks themselves grow as elements arrive.
  void reserve(std::size_t count) { chunks_.reserve((count + kChunkSize - 1) / kChunkSize); }

  // The elements as one contiguous list, for code that needs a std::vector or a span.
  [[nodiscard]] std::vector<T> to_vector() const {
    std::vector<T> items;
    items.reserve(size_);
    for (const auto& chunk : chunks_) {
      for (std::size_t k = 0; k < chunk->size; ++k)
        items.push_back(*chunk->items[k]);
    }
    return items;
  }

  // Element-wise; chunks and elements two lists still share are equal without a look.
  friend bool operator==(const CowVector& a, const CowVector& b) {
    return a.size_ == b.size_ && a.starts_with(b);
  }

  // Whether the first `prefix.size()` elements equal `prefix`'s; chunks the two lists still
  // share are equal without a look.
  [[nodiscard]] bool starts_with(const CowVector& prefix) const {
    return starts_with(prefix, std::equal_to<T>{});
  }
  // The same with `same(prefix element, element)` as the equality of elements.
  template <class Same>
  [[nodiscard]] bool starts_with(const CowVector& prefix, Same same) const {
    if (prefix.size_ > size_)
      return false;
    for (std::size_t c = 0; c < prefix.chunks_.size(); ++c) {
      if (chunks_[c] == prefix.chunks_[c])
        continue;
      const Chunk& mine = *chunks_[c];
      const Chunk& theirs = *prefix.chunks_[c];
      for (std::size_t k = 0; k < theirs.size; ++k) {
        if (theirs.items[k] != mine.items[k] && !same(*theirs.items[k], *mine.items[k]))
          return false;
      }
    }
    return true;
  }

  // Whether the chunk holding element i is shared with another list; for tests.
  [[nodiscard]] bool shares_chunk_of(std::size_t i, const CowVector& other) const {
    const std::size_t c = i / kChunkSize;
    return c < chunks_.size() && c < other.chunks_.size() && chunks_[c] == other.chunks_[c];
  }
  // Whether element i is held by both lists, not merely equal; for tests.
  [[nodiscard]] bool shares_element_of(std::size_t i, const CowVector& other) const {
    return i < size_ && i < other.size_ &&
           chunks_[i / kChunkSize]->items[i % kChunkSize] ==
               other.chunks_[i / kChunkSize]->items[i % kChunkSize];
  }
  // How many origins the chunk holding element i keeps alive, one behind the other; for tests.
  [[nodiscard]] std::size_t origin_line_of(std::size_t i) const {
    std::size_t length = 0;
    for (const Chunk* chunk = chunks_[i / kChunkSize]->origin.get(); chunk != nullptr;
         chunk = chunk->origin.get())
      ++length;
    VYX_ASSERT(length == chunks_[i / kChunkSize]->origin_line, "a chunk knows its origin line");
    return length;
  }
  [[nodiscard]] static constexpr std::size_t longest_origin_line() { return kLongestOriginLine; }
  [[nodiscard]] static constexpr std::size_t chunk_size() { return kChunkSize; }

 private:
  // Chunk c, cloned first when another list also holds it.
  Chunk& writable_chunk(std::size_t c) {
    std::shared_ptr<Chunk>& chunk = chunks_[c];
    if (sole_owner(chunk)) {
      take_over_origins(*chunk);
      return *chunk;
    }
    auto clone = std::make_shared<Chunk>();
    if (chunk->origin_line < kLongestOriginLine) {
      clone->items = chunk->items;
      clone->size = chunk->size;
      clone->origin_line = chunk->origin_line + 1;
      clone->origin = std::move(chunk);
    } else {
      for (std::size_t k = 0; k < chunk->size; ++k) {
        clone->items[k] = new T(*chunk->items[k]);
        clone->owned |= OwnedMask{1} << k;
        clone->size = k + 1;
      }
    }
    chunk = std::move(clone);
    return *chunk;
  }

  // Element k of a chunk this list alone holds, copied first when the chunk only borrows it.
  static T& writable_element(Chunk& chunk, std::size_t k) {
    if (!chunk.owns(k)) {
      chunk.items[k] = new T(*chunk.items[k]);
      chunk.owned |= OwnedMask{1} << k;
    }
    return *chunk.items[k];
  }

  // Takes over, from every origin that nothing but this chunk holds any more, the elements this
  // chunk borrows from it, and lets that origin go. A chunk borrows element k from its origin
  // only as the origin held it when cloned, and the origin has not changed since (it was shared
  // from then on), so the pointers agree.
  static void take_over_origins(Chunk& chunk) {
    while (chunk.origin != nullptr && sole_owner(chunk.origin)) {
      Chunk& origin = *chunk.origin;
      for (std::size_t k = 0; k < chunk.size; ++k) {
        if (!chunk.owns(k) && k < origin.size && origin.owns(k)) {
          VYX_ASSERT(origin.items[k] == chunk.items[k], "a borrowed element is its origin's");
          origin.owned &= ~(OwnedMask{1} << k);
          chunk.owned |= OwnedMask{1} << k;
        }
      }
      chunk.origin_line = origin.origin_line;
      chunk.origin = std::move(origin.origin);
    }
    if (chunk.size == kChunkSize ? chunk.owned == ~OwnedMask{0}
                                 : chunk.owned == (OwnedMask{1} << chunk.size) - 1) {
      chunk.origin.reset();
      chunk.origin_line = 0;
    }
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace vyx
