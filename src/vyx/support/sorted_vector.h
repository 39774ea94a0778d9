#pragma once

// Ordered sets and maps held as one sorted array, for the small sets that a memory sweep
// fills and empties once per priced candidate (the values live at a step, the inputs still
// pending). Up to a few hundred entries, a search of one array and a shift of its tail cost
// less than a tree's node walk, and copying one costs one allocation, not one per node. A
// set of n entries costs O(n) per insertion and erasure, so these are no fit for large ones.
//
// They iterate in key order, as std::set and std::map do, so that a loop over one visits the
// entries in the same order as over a tree.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vyx {

template <class T>
class SortedVectorSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  // Adds `value` unless held; the entry and whether it was added.
  std::pair<const_iterator, bool> insert(const T& value) {
    const auto at = std::ranges::lower_bound(entries_, value);
    if (at != entries_.end() && *at == value)
      return {at, false};
    return {entries_.insert(at, value), true};
  }
  // Removes `value`; the number removed (0 or 1).
  std::size_t erase(const T& value) {
    const auto at = std::ranges::lower_bound(entries_, value);
    if (at == entries_.end() || !(*at == value))
      return 0;
    entries_.erase(at);
    return 1;
  }
  [[nodiscard]] bool contains(const T& value) const {
    return std::ranges::binary_search(entries_, value);
  }

  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  friend bool operator==(const SortedVectorSet&, const SortedVectorSet&) = default;

 private:
  std::vector<T> entries_;
};

template <class K, class V>
class SortedVectorMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedVectorMap() = default;
  // The entries in key order; of equal keys the first is kept, as std::map keeps it.
  SortedVectorMap(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries)
      insert(entry);
  }

  // The value of `key`, added value-initialised when missing.
  V& operator[](const K& key) { return insert(value_type(key, V{})).first->second; }
  // Adds the entry unless its key is held; the entry of the key and whether it was added.
  std::pair<iterator, bool> insert(const value_type& entry) {
    const auto at = std::ranges::lower_bound(entries_, entry.first, {}, &value_type::first);
    if (at != entries_.end() && at->first == entry.first)
      return {at, false};
    return {entries_.insert(at, entry), true};
  }
  [[nodiscard]] iterator find(const K& key) { return find_in(entries_, key); }
  [[nodiscard]] const_iterator find(const K& key) const { return find_in(entries_, key); }
  // The value of `key`, which the map must hold: std::out_of_range otherwise, as std::map.
  [[nodiscard]] V& at(const K& key) { return const_cast<V&>(std::as_const(*this).at(key)); }
  [[nodiscard]] const V& at(const K& key) const {
    const auto found = find(key);
    if (found == entries_.end())
      throw std::out_of_range("SortedVectorMap::at: key not held");
    return found->second;
  }
  [[nodiscard]] bool contains(const K& key) const { return find(key) != entries_.end(); }
  void erase(const_iterator at) { entries_.erase(at); }
  // Removes the entry of `key`; the number removed (0 or 1).
  std::size_t erase(const K& key) {
    const auto found = find(key);
    if (found == entries_.end())
      return 0;
    entries_.erase(found);
    return 1;
  }

  [[nodiscard]] iterator begin() { return entries_.begin(); }
  [[nodiscard]] iterator end() { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  // The entry of the greatest key; the map must not be empty.
  [[nodiscard]] const value_type& back() const { return entries_.back(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  friend bool operator==(const SortedVectorMap&, const SortedVectorMap&) = default;

 private:
  // The entry of `key` in `entries` (this map's, const or not), or its end.
  template <class Entries>
  static auto find_in(Entries& entries, const K& key) {
    const auto at = std::ranges::lower_bound(entries, key, {}, &value_type::first);
    return at != entries.end() && at->first == key ? at : entries.end();
  }

  std::vector<value_type> entries_;
};

}  // namespace vyx
