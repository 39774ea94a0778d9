#pragma once

// What a randomized check file needs: the VYX_CHECK definition macro and `require`.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace vyx::checks {

// Where a check is defined; the runner reports it.
struct CheckSource {
  const char* file;
  int line;
};

namespace detail {
[[noreturn]] void fail_required(std::string_view what, const std::string& error);

template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return debug_text(error);
  }
}
}  // namespace detail

// The value of a result that must succeed; its error fails the running check.
template <class T, class E>
T require(std::expected<T, E> result, std::string_view what) {
  if (!result.has_value())
    detail::fail_required(what, detail::describe_error(result.error()));
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

}  // namespace vyx::checks

// Defines check NAME in the current namespace together with its source position.
#define VYX_CHECK(name)                                                         \
  void name();                                                                  \
  extern const ::vyx::checks::CheckSource name##_source;                        \
  constinit const ::vyx::checks::CheckSource name##_source{__FILE__, __LINE__}; \
  void name()
