/*
 * Turns a failed `VYX_ASSERT` into an exception naming the message, condition and place.
 */
#include "vyx/support/assert.h"

#include <fmt/format.h>

namespace vyx {

void fail_invariant(const char* condition, const std::string& message, const char* file, int line) {
  throw InvariantViolation(fmt::format("{} ({}; at {}:{})", message, condition, file, line));
}

}  // namespace vyx
