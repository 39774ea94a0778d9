#pragma once

// For unit tests that check which invariant a call breaks.

#include <string>
#include <utility>

#include "vyx/support/assert.h"

namespace vyx::test_support {

// The message of the invariant violation `call` throws, or "no violation" when it returns.
template <class F>
std::string violation(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const InvariantViolation& failure) {
    return failure.what();
  }
  return "no violation";
}

}  // namespace vyx::test_support
