#pragma once

// A table of pure prices shared by every thread of one planning call. Each entry is worked out
// once, by the first thread that asks for its key, and then read by every thread: a thread that
// asks for a key being worked out waits for that entry alone, while other keys go on. Every entry
// is a pure function of its whole key, so the order in which threads fill the table cannot change
// an answer. The table is only looked up, never iterated.

#include <cstddef>
#include <optional>
#include <utility>

#include <absl/hash/hash.h>
#include <tbb/concurrent_hash_map.h>

namespace vyx::codegen::cost {

// `Key` is hashed with absl::Hash and compared with ==; `Value` is default-constructible and
// copyable.
template <class Key, class Value>
class PriceTable {
 public:
  PriceTable() = default;
  PriceTable(const PriceTable&) = delete;
  PriceTable& operator=(const PriceTable&) = delete;

  // The entry of `key`, worked out by `compute()` when the table lacks it. When `compute` throws,
  // nothing is kept and the exception reaches the caller; a later request computes again.
  template <class Compute>
  [[nodiscard]] Value get(const Key& key, Compute&& compute) const {
    return *get_unless_refused(key, [&] { return std::optional<Value>(compute()); });
  }

  // The entry of the key that `probe` stands for, found without building that key; `make_key()`
  // builds it only when the entry is missing. A probe hashes exactly as its key does and
  // compares equal to that key alone (`probe == key`): it lets a caller holding the parts of a
  // key by reference skip copying them on every hit.
  template <class Probe, class MakeKey, class Compute>
  [[nodiscard]] Value get_by(const Probe& probe, MakeKey&& make_key, Compute&& compute) const {
    if (std::optional<Value> found = find(probe))
      return *std::move(found);
    return get(std::forward<MakeKey>(make_key)(), std::forward<Compute>(compute));
  }

  // The same for a computation that may refuse: `compute()` returns std::optional<Value>, and a
  // refusal is not kept, so every later request for that key computes again.
  template <class Compute>
  [[nodiscard]] std::optional<Value> get_unless_refused(const Key& key, Compute&& compute) const {
    if (std::optional<Value> found = find(key))
      return found;
    // Holds the new entry's lock while it is worked out, so a thread asking for the same key
    // waits for the answer instead of computing it again.
    typename Map::accessor slot;
    if (entries_.insert(slot, key)) {
      std::optional<Value> computed;
      try {
        computed = std::forward<Compute>(compute)();
      } catch (...) {
        entries_.erase(slot);
        throw;
      }
      if (!computed) {
        entries_.erase(slot);
        return std::nullopt;
      }
      slot->second = std::move(*computed);
    }
    return slot->second;
  }

  // The number of entries; for tests.
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  // The entry of `key` (a key or a probe), if the table has it.
  template <class K>
  [[nodiscard]] std::optional<Value> find(const K& key) const {
    typename Map::const_accessor found;
    if (entries_.find(found, key))
      return found->second;
    return std::nullopt;
  }

  struct HashCompare {
    using is_transparent = void;
    template <class K>
    static std::size_t hash(const K& key) {
      return absl::Hash<K>{}(key);
    }
    static bool equal(const Key& a, const Key& b) { return a == b; }
    template <class Probe>
    static bool equal(const Probe& probe, const Key& key) {
      return probe == key;
    }
  };
  using Map = tbb::concurrent_hash_map<Key, Value, HashCompare>;

  mutable Map entries_;
};

}  // namespace vyx::codegen::cost
