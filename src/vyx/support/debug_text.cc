/*
 * Turns strings and floating-point numbers into the pieces of debug text that DebugOut::value asks
 * for once it has chosen a branch by type. Both methods only append to the shared text_, so
 * earlier output stays in front. Strings are escaped byte by byte, while floats are formatted by
 * fmt first and then reshaped.
 */
#include "vyx/support/debug_text.h"

#include <cmath>

namespace vyx {

void DebugOut::write_quoted(std::string_view text) {
  text_.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        text_.append("\\\"");
        break;
      case '\\':
        text_.append("\\\\");
        break;
      case '\n':
        text_.append("\\n");
        break;
      case '\r':
        text_.append("\\r");
        break;
      case '\t':
        text_.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          text_.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c)));
        } else {
          text_.push_back(c);
        }
    }
  }
  text_.push_back('"');
}

// Shortest round-trip digits; integral values keep a ".0" and exponents have no '+' or
// leading zeros, so 1 prints "1.0" and 1e20 prints "1e20".
void DebugOut::write_float(double v, bool single) {
  if (std::isnan(v)) {
    write("NaN");
    return;
  }
  if (std::isinf(v)) {
    write(v < 0 ? "-inf" : "inf");
    return;
  }
  // Formatting 0.1f as a double would print 0.10000000149011612 instead of 0.1.
  std::string digits = single ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  const auto e = digits.find('e');
  if (e == std::string::npos) {
    if (digits.find('.') == std::string::npos)
      digits.append(".0");
    write(digits);
    return;
  }
  std::string mantissa = digits.substr(0, e);
  std::string exponent = digits.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Stops at one digit, so an exponent of 0 survives; 1.5e-07 ends as 1.5e-7.
  while (exponent.size() > 1 && exponent[0] == '0')
    exponent.erase(0, 1);
  write(mantissa);
  write(negative ? "e-" : "e");
  write(exponent);
}

}  // namespace vyx
