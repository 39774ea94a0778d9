#pragma once

// What a randomized check file needs: the VYX_CHECK definition macro and `require`.

#include <expected>
#include <source_location>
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
// Adds the check `name`, defined in the namespace of the function whose signature is
// `registrar` (a function of that namespace called `name` followed by "_register"), to the checks
// the runner reads; returns true. Asserts that the namespace is a module's `tests` namespace.
bool register_check(std::string_view registrar, std::string_view name, void (*function)(),
                    const CheckSource* source);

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

// Defines check NAME in the current namespace, with its source position, and registers it when
// the program starts: the definition is the only place that names a check. Its full name is its
// namespace as the compiler writes it, without "vyx::codegen::", followed by NAME.
#define VYX_CHECK(name)                                                                \
  void name();                                                                         \
  static constinit const ::vyx::checks::CheckSource name##_source{__FILE__, __LINE__}; \
  static bool name##_register() {                                                      \
    return ::vyx::checks::detail::register_check(                                      \
        std::source_location::current().function_name(), #name, &name, &name##_source); \
  }                                                                                    \
  [[maybe_unused]] static const bool name##_registered = name##_register();            \
  void name()
