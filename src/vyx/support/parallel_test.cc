/*
 * Checks the parallel helpers for what must not depend on scheduling: results in input order,
 * exceptions that reach the caller, and serial variants that stay on the calling thread. Most of
 * the scheduling tests set the thread count with a tbb::global_control, whose limit lasts as long
 * as the object lives, so it is declared before the call it governs. Start order is observable
 * only with one thread or when calls wait for each other, and the heaviest-first tests use both.
 */
#include "vyx/support/parallel.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace vyx {
namespace {

// Maps n indices under a thread limit that ends on return, after the map has finished. The
// thousand rounds give each element real work, and the arithmetic wraps modulo 2^64, so the values
// are exact on any thread.
std::vector<uint64_t> squares_with(std::size_t threads, std::size_t n) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return parallel_map(n, [](std::size_t i) {
    uint64_t acc = i;
    for (int round = 0; round < 1000; ++round)
      acc = acc * 6364136223846793005ull + i;
    return acc;
  });
}

TEST(ParallelMap, KeepsInputOrderForOneAndEightThreads) {
  const std::vector<uint64_t> serial = squares_with(1, 5000);
  const std::vector<uint64_t> parallel = squares_with(8, 5000);
  ASSERT_EQ(serial.size(), 5000u);
  EXPECT_EQ(serial, parallel);
  // Recomputes the first two elements and the last one without the map, since the comparison above
  // would also pass if both runs were wrong in the same way.
  for (std::size_t i : {0u, 1u, 4999u}) {
    uint64_t acc = i;
    for (int round = 0; round < 1000; ++round)
      acc = acc * 6364136223846793005ull + i;
    EXPECT_EQ(serial[i], acc);
  }
}

TEST(ParallelMap, MapsTheElementsOfARange) {
  const std::vector<std::string> words = {"a", "bb", "ccc", ""};
  const std::vector<std::size_t> sizes =
      parallel_map(words, [](const std::string& word) { return word.size(); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 0}));
}

TEST(ParallelMap, EmptyInputGivesEmptyOutput) {
  EXPECT_TRUE(parallel_map(std::size_t{0}, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelMap, AnElementsExceptionReachesTheCaller) {
  std::atomic<int> calls{0};
  EXPECT_THROW(parallel_map(std::size_t{1000},
                            [&](std::size_t i) {
                              ++calls;
                              if (i == 637)
                                throw std::runtime_error("element 637");
                              return i;
                            }),
               std::runtime_error);
  // No exact count is possible: the exception can cancel ranges that have not started, so the
  // number of calls depends on scheduling.
  EXPECT_GT(calls.load(), 0);
}

// Works because the map keeps results in optional slots, which start empty, and then moves them
// into a reserved vector; a vector of n results sized up front would need the default constructor.
TEST(ParallelMap, ResultsNeedNoDefaultConstructor) {
  struct NoDefault {
    explicit NoDefault(std::size_t v) : value(v) {}
    std::size_t value;
  };
  const auto out = parallel_map(std::size_t{3}, [](std::size_t i) { return NoDefault(i * 2); });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].value, 4u);
}

TEST(ParallelMapIf, SerialRunsInOrderOnTheCallingThreadAndBothGiveTheSameResults) {
  const std::vector<int> items = {3, 1, 4, 1, 5, 9, 2, 6};
  const auto square = [](int item) { return item * item; };
  EXPECT_EQ(parallel_map_if(false, items, square), parallel_map_if(true, items, square));

  const std::thread::id caller = std::this_thread::get_id();
  // Appended to without a lock, which is correct only because the serial path makes every call on
  // this thread.
  std::vector<int> seen;
  const std::vector<bool> on_caller = parallel_map_if(false, items, [&](int item) {
    seen.push_back(item);
    return std::this_thread::get_id() == caller;
  });
  EXPECT_EQ(seen, items);
  EXPECT_EQ(on_caller, std::vector<bool>(items.size(), true));
}

TEST(RunSideBySideIf, RunsBothStepsAndSerialKeepsTheirOrderOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> steps;
  run_side_by_side_if(
      false, [&] { steps.push_back(std::this_thread::get_id() == caller ? "first" : "away"); },
      [&] { steps.push_back(std::this_thread::get_id() == caller ? "second" : "away"); });
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));

  // Side by side, each step fills its own half while the other works: both halves are whole.
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    // With a limit of one thread, the map nested in the second step must still finish without a
    // helper thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<std::size_t> left(500), right;
    run_side_by_side_if(
        true,
        [&] {
          for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = i;
        },
        [&] { right = parallel_map(std::size_t{500}, [](std::size_t i) { return i; }); });
    EXPECT_EQ(left, right) << threads << " threads";
  }
}

TEST(RunSideBySideIf, AStepsExceptionReachesTheCaller) {
  // Only the serial order promises that the first step ran. Side by side, the throwing step may
  // cause the other to be skipped, so nothing is claimed about it there.
  for (const bool parallel : {false, true}) {
    std::atomic<bool> first_ran{false};
    EXPECT_THROW(
        run_side_by_side_if(
            parallel, [&] { first_ran = true; }, [] { throw std::runtime_error("second step"); }),
        std::runtime_error);
    if (!parallel) {
      EXPECT_TRUE(first_ran.load()) << "the serial order runs the first step first";
    }
  }
  EXPECT_THROW(run_side_by_side_if(
                   true, [] { throw std::runtime_error("first step"); }, [] {}),
               std::runtime_error);
}

TEST(ParallelMapHeaviestFirst, StartsHeaviestFirstAndKeepsInputOrder) {
  const std::vector<int> weights = {2, 9, 2, 5, 9, 0};
  const auto doubled = [](int weight) { return 2 * weight; };
  const auto by_weight = [](int weight) { return weight; };
  {
    // One thread makes the start order equal to the sorted order and lets the calls append to
    // `started` without a lock.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    std::vector<std::size_t> started;
    const std::vector<std::size_t> positions = parallel_map_heaviest_first(
        std::vector<std::size_t>{0, 1, 2, 3, 4, 5}, [&](std::size_t i) { return weights[i]; },
        [&](std::size_t i) {
          started.push_back(i);
          return i;
        });
    // Weight 9 is held by items 1 and 4, 5 by item 3, 2 by items 0 and 2, and 0 by item 5; the
    // stable sort keeps the earlier item first among equals.
    EXPECT_EQ(started, (std::vector<std::size_t>{1, 4, 3, 0, 2, 5}));
    EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  }
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(parallel_map_heaviest_first(weights, by_weight, doubled),
              (std::vector<int>{4, 18, 4, 10, 18, 0}))
        << threads << " threads";
  }
}

// Two long calls at the start of the range would run one after the other on the thread whose
// share held them, the other thread taking the short ones meanwhile. Here every call waits until
// both long ones have started: started heaviest first, they meet at once; started in index
// order, each thread would wait on a call that no thread is left to start.
TEST(ParallelMapHeaviestFirst, RunsTheTwoHeaviestSideBySide) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
  // The limit above is only an upper bound, so an arena with a single slot has to be skipped.
  if (tbb::this_task_arena::max_concurrency() < 2)
    GTEST_SKIP() << "one thread cannot run two calls side by side";
  std::vector<int> weights(16, 1);
  weights[0] = weights[1] = 100;
  std::atomic<int> heavy_started{0};
  // The map collects each bool in its own optional slot, so concurrent calls never write to
  // neighbouring bits of one vector<bool> word; the packed vector is filled afterwards by one
  // thread.
  const std::vector<bool> both_started = parallel_map_heaviest_first(
      weights, [](int weight) { return weight; },
      [&](int weight) {
        if (weight > 1)
          ++heavy_started;
        // Bounds the wait, so a wrong start order ends in a false result and a failed expectation
        // instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (heavy_started.load() < 2 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        return heavy_started.load() == 2;
      });
  EXPECT_EQ(both_started, std::vector<bool>(16, true));
}
}  // namespace
}  // namespace vyx
