/*
 * Turns the failure text of a result into a thrown InvariantViolation.
 */
#include "checks/check.h"

namespace vyx::checks::detail {

void fail_required(std::string_view what, const std::string& error) {
  throw InvariantViolation(fmt::format("{} failed: {}", what, error));
}

}  // namespace vyx::checks::detail
