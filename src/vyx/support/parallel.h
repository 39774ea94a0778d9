#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <ranges>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace vyx {

// Runs fn(i) for every i in [0, n) on the shared work-stealing pool, for work that fills slots
// the caller has sized (a buffer reused from pass to pass, say). Each call writes only its own
// slot, so the product never depends on the number of threads. An exception thrown by any
// element reaches the caller.
template <class Fn>
void parallel_for_each_index(std::size_t n, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i)
                        fn(i);
                    });
}

namespace detail {

// The results of slots that every call of a parallel map has filled, in slot order.
template <class R>
std::vector<R> filled(std::vector<std::optional<R>> slots) {
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& slot : slots)
    out.push_back(std::move(*slot));
  return out;
}

}  // namespace detail

// Runs fn(i) for every i in [0, n) on the shared work-stealing pool and returns the results in
// index order, so the product never depends on the number of threads. An exception thrown by
// any element reaches the caller.
template <class Fn>
auto parallel_map(std::size_t n, Fn&& fn) -> std::vector<std::invoke_result_t<Fn&, std::size_t>> {
  using R = std::invoke_result_t<Fn&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  parallel_for_each_index(n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  return detail::filled(std::move(slots));
}

// The same over the elements of a random-access range.
template <std::ranges::random_access_range Range, class Fn>
requires std::invocable<Fn&, std::ranges::range_reference_t<const Range&>>
auto parallel_map(const Range& items, Fn&& fn) {
  return parallel_map(static_cast<std::size_t>(std::ranges::size(items)),
                      [&](std::size_t i) { return fn(std::ranges::begin(items)[i]); });
}

// parallel_map for calls of very different lengths: the calls start in order of decreasing
// `weight(item)` (the earlier item first among equals), so that the longest ones run side by
// side rather than one after another on the thread whose share of the range held them. Which
// item a call takes is decided when it starts, so only the start order depends on the threads;
// the results stay in input order.
template <std::ranges::random_access_range Range, class Weight, class Fn>
requires std::invocable<Fn&, std::ranges::range_reference_t<const Range&>>
auto parallel_map_heaviest_first(const Range& items, Weight&& weight, Fn&& fn) {
  const auto n = static_cast<std::size_t>(std::ranges::size(items));
  const auto item = [&](std::size_t i) -> decltype(auto) { return std::ranges::begin(items)[i]; };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::greater<>{}, [&](std::size_t i) { return weight(item(i)); });
  std::atomic<std::size_t> next{0};
  using R = std::invoke_result_t<Fn&, std::ranges::range_reference_t<const Range&>>;
  std::vector<std::optional<R>> slots(n);
  parallel_for_each_index(n, [&](std::size_t) {
    const std::size_t i = order[next.fetch_add(1, std::memory_order_relaxed)];
    slots[i].emplace(fn(item(i)));
  });
  return detail::filled(std::move(slots));
}

// parallel_map when `parallel`, else the same map one element after another on the calling
// thread, in order: for work whose side effects must keep their order in some runs (events for
// a listening diagnostics sink, say). The results are the same either way.
template <std::ranges::random_access_range Range, class Fn>
requires std::invocable<Fn&, std::ranges::range_reference_t<const Range&>>
auto parallel_map_if(bool parallel, const Range& items, Fn&& fn) {
  if (parallel)
    return parallel_map(items, fn);
  using R = std::invoke_result_t<Fn&, std::ranges::range_reference_t<const Range&>>;
  std::vector<R> out;
  out.reserve(static_cast<std::size_t>(std::ranges::size(items)));
  for (const auto& item : items)
    out.push_back(fn(item));
  return out;
}

// Runs `first` and `second` side by side on the shared pool when `parallel`, else `first` and
// then `second` on the calling thread: for two steps of a pipeline, say judging one batch while
// the pool works on the next. Neither may write what the other reads. An exception thrown by
// either reaches the caller once neither step runs any more; side by side, the other step may
// then have been skipped.
template <class First, class Second>
void run_side_by_side_if(bool parallel, const First& first, const Second& second) {
  if (!parallel) {
    first();
    second();
    return;
  }
  tbb::parallel_invoke(first, second);
}

}  // namespace vyx
