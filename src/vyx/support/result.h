#pragma once

#include <expected>

namespace vyx {

// The outcome of a fallible step: its value or the step's error.
template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace vyx
