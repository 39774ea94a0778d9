#pragma once

// The shape check of a matrix product's factor. A kernel reads a factor position by position;
// the tags there name, per position, an outer index (the left factor's row, the right factor's
// column) and an inner index. The factor is well formed when its positions hold every pair of
// the outer and inner indices they use exactly once.

#include <cstdint>
#include <span>
#include <vector>

namespace vyx::execute {

// Whether positions `i` (the pairs `(outer[i], inner[i])`, the two lists of equal length) hold
// every pair of their outer and inner index sets exactly once. When they do, the sorted sets
// go to `outer_set` and `inner_set`; otherwise those are left unspecified.
[[nodiscard]] bool full_grid(std::span<const uint32_t> outer, std::span<const uint32_t> inner,
                             std::vector<uint32_t>& outer_set, std::vector<uint32_t>& inner_set);

}  // namespace vyx::execute
