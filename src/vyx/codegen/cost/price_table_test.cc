/*
 * Exercises the price table through its three ways in: by key, by probe, and with a computation
 * that may refuse. Most tests count how often the callback runs, because a returned value alone
 * cannot tell a stored answer from one worked out again. Others start threads together on one key
 * to check the waiting on an entry's lock, or use a shared pointer's count to see that entries are
 * freed.
 */
#include "vyx/codegen/cost/price_table.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/parallel.h"

namespace vyx::codegen::cost {
namespace {

using Key = std::pair<int, std::string>;

TEST(PriceTable, AnswersEachKeyFromItsFirstComputation) {
  const PriceTable<Key, int> table;
  int computed = 0;
  const auto price = [&](const Key& key) {
    return table.get(key, [&] {
      ++computed;
      // Key {1, "ab"} prices at 1 × 10 + 2 = 12, so a change in either part of the key changes the
      // answer.
      return key.first * 10 + static_cast<int>(key.second.size());
    });
  };
  EXPECT_EQ(price({1, "ab"}), 12);
  EXPECT_EQ(price({1, "ab"}), 12);
  EXPECT_EQ(computed, 1);
  // A key differing in either part is its own entry.
  EXPECT_EQ(price({2, "ab"}), 22);
  EXPECT_EQ(price({1, "abc"}), 13);
  EXPECT_EQ(computed, 3);
  EXPECT_EQ(table.size(), 3u);
}

TEST(PriceTable, ConcurrentRequestsForOneKeyComputeItOnce) {
  constexpr int kThreads = 8;
  const PriceTable<Key, int> table;
  std::atomic<int> computed = 0;
  // Holds every thread until all eight have arrived, so that their requests overlap.
  std::latch start(kThreads);
  std::vector<int> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread writes only its own element, and the vector is read after the joins, so it
      // needs no lock.
      answers[t] = table.get({7, "x"}, [&] {
        computed.fetch_add(1);
        // Widens the window in which another thread could compute the key too.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 71;
      });
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(computed.load(), 1);
  EXPECT_EQ(answers, std::vector<int>(kThreads, 71));
}

TEST(PriceTable, AFailedComputationKeepsNothing) {
  const PriceTable<Key, int> table;
  EXPECT_THROW((void)table.get({1, "a"}, []() -> int { throw std::runtime_error("failed"); }),
               std::runtime_error);
  // The entry is inserted with a default value before the callback runs, so a throw has to erase
  // it again.
  EXPECT_EQ(table.size(), 0u);
  // The next request computes the entry instead of reading a default.
  EXPECT_EQ(table.get({1, "a"}, [] { return 5; }), 5);
  // The callback would give 6; getting 5 shows that the stored entry answered.
  EXPECT_EQ(table.get({1, "a"}, [] { return 6; }), 5);
}

// The parts of a Key by reference, hashed and compared as the key.
struct KeyProbe {
  // A reference, so the probe must not outlive the number it was made from; here it is a temporary
  // that lasts for the `get_by` call.
  const int& number;
  std::string_view text;

  // The probe stands on the left because the table evaluates `probe == key`.
  friend bool operator==(const KeyProbe& probe, const Key& key) {
    return probe.number == key.first && probe.text == key.second;
  }
  template <class H>
  friend H AbslHashValue(H h, const KeyProbe& probe) {
    // Hashing a real Key gives the probe the same hash as its key. With a different one, the
    // lookup could go to another of the table's maps and miss an entry stored by key.
    return H::combine(std::move(h), Key(probe.number, std::string(probe.text)));
  }
};

TEST(PriceTable, AProbeFindsItsKeysEntryAndBuildsTheKeyOnlyWhenMissing) {
  const PriceTable<Key, int> table;
  int keys_built = 0;
  int computed = 0;
  const auto price = [&](int number, std::string_view text) {
    return table.get_by(
        KeyProbe{number, text},
        [&] {
          ++keys_built;
          return Key(number, std::string(text));
        },
        [&] {
          ++computed;
          return number * 10 + static_cast<int>(text.size());
        });
  };
  EXPECT_EQ(price(1, "ab"), 12);
  EXPECT_EQ(price(1, "ab"), 12);
  EXPECT_EQ(keys_built, 1);
  EXPECT_EQ(computed, 1);
  // An entry put by its key is found by its probe, and the other way round.
  EXPECT_EQ(table.get({2, "x"}, [] { return 7; }), 7);
  // Working it out would give 2 × 10 + 1 = 21, so 7 can only come from the entry stored by key.
  EXPECT_EQ(price(2, "x"), 7);
  EXPECT_EQ(table.get({1, "ab"}, [] { return 0; }), 12);
  EXPECT_EQ(keys_built, 1);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(table.size(), 2u);
}

TEST(PriceTable, ARefusalIsAskedAgainWhileAnAnswerIsKept) {
  const PriceTable<Key, int> table;
  int asked = 0;
  const auto refuse = [&]() -> std::optional<int> {
    ++asked;
    return std::nullopt;
  };
  EXPECT_EQ(table.get_unless_refused({1, "a"}, refuse), std::nullopt);
  EXPECT_EQ(table.get_unless_refused({1, "a"}, refuse), std::nullopt);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.get_unless_refused({1, "a"}, [] { return std::optional(4); }), 4);
  // The stored 4 answers before `refuse` is called, which is why the count below stays at 2.
  EXPECT_EQ(table.get_unless_refused({1, "a"}, refuse), 4);
  EXPECT_EQ(asked, 2);
}

TEST(PriceTable, ThreadsWaitingOnARefusedKeyEachComputeIt) {
  constexpr int kThreads = 8;
  const PriceTable<Key, int> table;
  std::atomic<int> asked = 0;
  std::latch start(kThreads);
  // Starts every answer at 0, not empty, so an empty answer at the end must have been written by
  // its thread.
  std::vector<std::optional<int>> answers(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      answers[t] = table.get_unless_refused({7, "x"}, [&]() -> std::optional<int> {
        asked.fetch_add(1);
        // Keeps the entry locked for a while, so that other threads come to wait on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
      });
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // A refusal erases the entry, so a waiting thread finds nothing, inserts the key anew and
  // computes for itself: eight requests, eight calls.
  EXPECT_EQ(asked.load(), kThreads);
  EXPECT_EQ(answers, std::vector<std::optional<int>>(kThreads, std::nullopt));
  EXPECT_EQ(table.size(), 0u);
}

// Many keys spread over the table's maps: each is found again in the map it was added to, from
// the pool's threads as from one, and a table freed on the pool frees every entry.
TEST(PriceTable, ManyKeysAreEachComputedOnceAndFreedWithTheTable) {
  constexpr int kKeys = 4000;
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    // The limit lasts for one pass of the loop and outlives the table in the inner block, so it
    // also covers the freeing in the table's destructor.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Every entry stores a copy of this pointer, so its use count tells how many entries are
    // alive.
    auto counted = std::make_shared<int>(0);
    {
      const PriceTable<Key, std::shared_ptr<int>> table;
      std::atomic<int> computed = 0;
      const auto ask = [&](int i) {
        return table.get({i, std::to_string(i)}, [&] {
          computed.fetch_add(1);
          return counted;
        });
      };
      // The second round asks for the same keys and must be answered from the table, leaving the
      // count at 4000.
      for (int round = 0; round < 2; ++round)
        parallel_for_each_index(kKeys, [&](std::size_t i) { (void)ask(static_cast<int>(i)); });
      EXPECT_EQ(computed.load(), kKeys);
      EXPECT_EQ(table.size(), static_cast<std::size_t>(kKeys));
      // One owner per entry and `counted` itself: 4001.
      EXPECT_EQ(counted.use_count(), kKeys + 1);
    }
    // The table was destroyed at the end of the inner block; an entry left behind would keep the
    // count above 1.
    EXPECT_EQ(counted.use_count(), 1);
  }
}

}  // namespace
}  // namespace vyx::codegen::cost
