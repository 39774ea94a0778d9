#pragma once

#include <stdexcept>
#include <string>

namespace vyx {

// A broken internal invariant: never an error value, always this exception.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void fail_invariant(const char* condition, const std::string& message,
                                 const char* file, int line);

}  // namespace vyx

// Checks an internal invariant in every build; throws vyx::InvariantViolation on failure.
#define VYX_ASSERT(cond, message)                                  \
  do {                                                             \
    if (!(cond)) [[unlikely]] {                                    \
      ::vyx::fail_invariant(#cond, (message), __FILE__, __LINE__); \
    }                                                              \
  } while (false)
