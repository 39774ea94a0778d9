#include "vyx/execute/factor_grid.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "vyx/support/assert.h"

namespace vyx::execute {
namespace {

// The usual factor, read in its own storage order: each index of `a` held for a run of
// consecutive positions with `b` counting up by one along the run, and each run's `a` one more
// than the last run's (`a` the outer index and `b` the inner, or the other way round). Fills the
// index ranges and answers true, or answers false for positions of any other pattern.
bool consecutive_grid(std::span<const uint32_t> a, std::span<const uint32_t> b,
                      std::vector<uint32_t>& a_set, std::vector<uint32_t>& b_set) {
  const std::size_t count = a.size();
  if (count == 0)
    return false;
  std::size_t run = 1;
  while (run < count && a[run] == a[0])
    ++run;
  if (count % run != 0)
    return false;
  for (std::size_t p = 0, step = 0; p < count; ++step) {
    for (std::size_t k = 0; k < run; ++k, ++p) {
      if (uint64_t{a[p]} != a[0] + step || uint64_t{b[p]} != b[0] + k)
        return false;
    }
  }
  a_set.resize(count / run);
  std::iota(a_set.begin(), a_set.end(), a[0]);
  b_set.resize(run);
  std::iota(b_set.begin(), b_set.end(), b[0]);
  return true;
}

// The distinct values of `values`, sorted, and the place of every value among them.
struct Ranked {
  std::vector<uint32_t> distinct;
  std::vector<uint32_t> places;
};

Ranked ranked(std::span<const uint32_t> values) {
  Ranked result;
  if (values.empty())
    return result;
  const auto [low, high] = std::ranges::minmax(values);
  result.places.reserve(values.size());
  // Indices of one factor lie close together: a table over their range is cheaper than a
  // search per value.
  if (uint64_t{high} - low <= 4 * values.size() + 1024) {
    std::vector<uint32_t> place(uint64_t{high} - low + 1, UINT32_MAX);
    for (const uint32_t value : values)
      place[value - low] = 0;
    for (uint32_t i = 0; i < place.size(); ++i) {
      if (place[i] == 0) {
        place[i] = static_cast<uint32_t>(result.distinct.size());
        result.distinct.push_back(low + i);
      }
    }
    for (const uint32_t value : values)
      result.places.push_back(place[value - low]);
    return result;
  }
  result.distinct.assign(values.begin(), values.end());
  std::ranges::sort(result.distinct);
  result.distinct.erase(std::unique(result.distinct.begin(), result.distinct.end()),
                        result.distinct.end());
  for (const uint32_t value : values)
    result.places.push_back(static_cast<uint32_t>(std::ranges::lower_bound(result.distinct, value) -
                                                  result.distinct.begin()));
  return result;
}

}  // namespace

bool full_grid(std::span<const uint32_t> outer, std::span<const uint32_t> inner,
               std::vector<uint32_t>& outer_set, std::vector<uint32_t>& inner_set) {
  VYX_ASSERT(outer.size() == inner.size(),
             "a factor names one outer and one inner index per position");
  // The usual factors are answered without ranking their indices.
  if (consecutive_grid(outer, inner, outer_set, inner_set) ||
      consecutive_grid(inner, outer, inner_set, outer_set))
    return true;
  Ranked rows = ranked(outer);
  Ranked columns = ranked(inner);
  outer_set = std::move(rows.distinct);
  inner_set = std::move(columns.distinct);
  if (outer_set.size() * inner_set.size() != outer.size())
    return false;
  // A pair twice leaves another one out.
  std::vector<bool> seen(outer.size());
  for (std::size_t i = 0; i < outer.size(); ++i) {
    const std::size_t place = std::size_t{rows.places[i]} * inner_set.size() + columns.places[i];
    if (seen[place])
      return false;
    seen[place] = true;
  }
  return true;
}

}  // namespace vyx::execute
