/*
 * Writes lines to standard error, or appends them to the calling thread's innermost holder.
 * Holders link through a thread-local pointer, so they must be destroyed in reverse order on the
 * thread that made them.
 */
#include "vyx/diag/error_lines.h"

#include <cstdio>

#include <fmt/core.h>

namespace vyx::diag {

namespace {

// The innermost holder of the calling thread, if any.
thread_local HeldErrorLines* held_here = nullptr;

}  // namespace

void error_line(std::string_view line) {
  if (held_here != nullptr) {
    held_here->text_.append(line);
    held_here->text_.push_back('\n');
    return;
  }
  fmt::print(stderr, "{}\n", line);
}

void error_text(std::string_view text) {
  if (text.empty())
    return;
  if (held_here != nullptr) {
    held_here->text_.append(text);
    return;
  }
  fmt::print(stderr, "{}", text);
}

HeldErrorLines::HeldErrorLines() : outer_(held_here) {
  held_here = this;
}

HeldErrorLines::~HeldErrorLines() {
  held_here = outer_;
}

std::string HeldErrorLines::take() {
  // Leaves the buffer empty, so the next take returns only later lines.
  return std::exchange(text_, {});
}

}  // namespace vyx::diag
