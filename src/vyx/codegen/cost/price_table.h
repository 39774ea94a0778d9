#pragma once

// A table of pure prices shared by every thread of one planning call. Each entry is worked out
// once, by the first thread that asks for its key, and then read by every thread: a thread that
// asks for a key being worked out waits for that entry alone, while other keys go on. Every entry
// is a pure function of its whole key, so the order in which threads fill the table cannot change
// an answer. The table is only looked up, never iterated.
//
// The entries are spread by hash over a fixed number of independent maps, so that a planning
// call's tables, which hold tens of thousands of large keys, are freed side by side instead of
// one entry after another on the calling thread.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <absl/hash/hash.h>
#include <tbb/concurrent_hash_map.h>
#include <tbb/task_arena.h>

#include "vyx/support/parallel.h"

namespace vyx::codegen::cost {

// `Key` is hashed with absl::Hash and compared with ==; `Value` is default-constructible and
// copyable.
template <class Key, class Value>
class PriceTable {
 public:
  PriceTable() = default;
  PriceTable(const PriceTable&) = delete;
  PriceTable& operator=(const PriceTable&) = delete;
  ~PriceTable() {
    parallel_for_each_index(kShards, [this](std::size_t shard) { shards_[shard].clear(); });
  }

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
    const std::size_t hash = absl::Hash<Probe>{}(probe);
    if (std::optional<Value> found = find(Sought<Probe>{hash, probe}))
      return *std::move(found);
    return *insert_unless_refused(hash, std::forward<MakeKey>(make_key)(),
                                  [&] { return std::optional<Value>(compute()); });
  }

  // The same for a computation that may refuse: `compute()` returns std::optional<Value>, and a
  // refusal is not kept, so every later request for that key computes again.
  template <class Compute>
  [[nodiscard]] std::optional<Value> get_unless_refused(const Key& key, Compute&& compute) const {
    const std::size_t hash = absl::Hash<Key>{}(key);
    if (std::optional<Value> found = find(Sought<Key>{hash, key}))
      return found;
    return insert_unless_refused(hash, key, std::forward<Compute>(compute));
  }

  // The number of entries; for tests.
  [[nodiscard]] std::size_t size() const {
    std::size_t entries = 0;
    for (const Map& shard : shards_)
      entries += shard.size();
    return entries;
  }

 private:
  // A key with its hash, worked out once: the map asks for it again whenever it moves the entry
  // to a larger bucket array, and compares it before the keys, which are large.
  struct Stored {
    std::size_t hash;
    Key key;
  };
  // A key or a probe being looked up, with its hash.
  template <class K>
  struct Sought {
    std::size_t hash;
    const K& key;
  };

  // The entry of the sought key, if the table has it.
  template <class K>
  [[nodiscard]] std::optional<Value> find(const Sought<K>& sought) const {
    typename Map::const_accessor found;
    if (shard_of(sought.hash).find(found, sought))
      return found->second;
    return std::nullopt;
  }

  // The entry of `key` (whose hash is `hash`), added and worked out by `compute()` unless another
  // thread added it first. Holds the new entry's lock while it is worked out, so a thread asking
  // for the same key waits for the answer instead of computing it again.
  template <class Compute>
  [[nodiscard]] std::optional<Value> insert_unless_refused(std::size_t hash, Key key,
                                                           Compute&& compute) const {
    Map& entries = shard_of(hash);
    typename Map::accessor slot;
    if (entries.insert(slot, typename Map::value_type(Stored{hash, std::move(key)}, Value{}))) {
      std::optional<Value> computed;
      try {
        // A computation may use the pool itself. While this thread waits for that work it must
        // not take up another request, which could ask for this very entry and wait on the lock
        // this thread holds.
        computed = tbb::this_task_arena::isolate(
            [&]() -> std::optional<Value> { return std::forward<Compute>(compute)(); });
      } catch (...) {
        entries.erase(slot);
        throw;
      }
      if (!computed) {
        entries.erase(slot);
        return std::nullopt;
      }
      slot->second = std::move(*computed);
    }
    return slot->second;
  }

  struct HashCompare {
    using is_transparent = void;
    static std::size_t hash(const Stored& stored) { return stored.hash; }
    template <class K>
    static std::size_t hash(const Sought<K>& sought) {
      return sought.hash;
    }
    static bool equal(const Stored& a, const Stored& b) {
      return a.hash == b.hash && a.key == b.key;
    }
    // A probe compares equal to its key alone (`probe == key`).
    template <class K>
    static bool equal(const Sought<K>& sought, const Stored& stored) {
      return sought.hash == stored.hash && sought.key == stored.key;
    }
  };
  using Map = tbb::concurrent_hash_map<Stored, Value, HashCompare>;

  // Enough maps to free a large table on every thread of a common machine.
  static constexpr int kShardBits = 4;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  // The map of a key with this hash: its top bits choose it, since the map's buckets use the
  // low ones.
  [[nodiscard]] Map& shard_of(std::size_t hash) const {
    return shards_[hash >> (8 * sizeof(std::size_t) - kShardBits)];
  }

  mutable std::array<Map, kShards> shards_;
};

}  // namespace vyx::codegen::cost
