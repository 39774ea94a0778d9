/*
 * Renders a mismatch as text and logs mismatches up to a limit.
 */
#include "vyx/execute/report.h"

#include <utility>

#include <fmt/format.h>

namespace vyx::execute {

std::string mismatch_text(const Mismatch& mismatch) {
  return fmt::format("tile {} at {:#x}, {}: expected {}, found {}", mismatch.tile, mismatch.address,
                     mismatch.step, mismatch.expected, mismatch.found);
}

void MismatchLog::add(Mismatch mismatch) {
  ++total_;
  // Past the limit only the count grows: with limit 2, three adds keep two and total three.
  if (kept_.size() < limit_)
    kept_.push_back(std::move(mismatch));
}

}  // namespace vyx::execute
