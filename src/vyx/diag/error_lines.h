#pragma once

// Diagnostic lines on standard error. Each line is formatted whole and written by one call, so
// lines written by planning calls on other threads never interleave within a line.
//
// Work that runs on the pool but whose lines must appear in a fixed order (finalists built side
// by side, reported in branch order) holds its lines with a `HeldErrorLines` on the thread that
// does the work and writes them where the order asks. Only lines written on the holding thread
// are held, so work that holds its lines must not hand work that writes lines to other threads.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vyx::diag {

// Writes `line` and a line break to standard error, or, while this thread holds its lines,
// appends them to the innermost holder.
void error_line(std::string_view line);

template <class... Args>
void error_line(fmt::format_string<Args...> format, Args&&... args) {
  error_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// The same for lines already formatted, each with its line break (held lines, for one), written
// by one call.
void error_text(std::string_view text);

// While alive, the lines this thread writes through `error_line` are kept here, in the order
// written, instead of reaching standard error. Holders nest; the innermost one keeps the lines.
class HeldErrorLines {
 public:
  HeldErrorLines();
  ~HeldErrorLines();
  HeldErrorLines(const HeldErrorLines&) = delete;
  HeldErrorLines& operator=(const HeldErrorLines&) = delete;

  // The lines held so far, each with its line break; the holder keeps holding afterwards.
  [[nodiscard]] std::string take();

 private:
  friend void error_line(std::string_view line);
  friend void error_text(std::string_view text);

  std::string text_;
  HeldErrorLines* outer_;
};

}  // namespace vyx::diag
