#pragma once

// The one form of a 32-bit id: a position in some list, ordered and hashed by its number and
// written "Name(n)" in debug texts. An id is declared in one line, its debug name as its tag:
//
//   using CopyId = Id<"CopyId">;
//
// The name is the whole tag (rather than a tag struct that carries it) so that each id stays one
// line: two ids are the same type exactly when their debug texts would be alike, and ids of
// different lists never mix. An id is a plain aggregate: `CopyId{3}` and `CopyId::from_index(3)`
// are the same id.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vyx/support/debug_text.h"

namespace vyx {

// The debug name of an id, held by value so that a string literal can be a template argument.
template <std::size_t N>
struct IdName {
  char text[N] = {};

  constexpr IdName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i)
      text[i] = name[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

template <IdName Name>
struct Id {
  uint32_t value = 0;

  [[nodiscard]] static constexpr Id from_index(uint32_t index) { return Id{index}; }
  // The number itself; callers that index a list widen it there.
  [[nodiscard]] constexpr uint32_t index() const { return value; }

  friend constexpr auto operator<=>(const Id&, const Id&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Id& id) {
    return H::combine(std::move(h), id.value);
  }
  friend void debug_write(DebugOut& out, const Id& id) {
    DebugTuple(out, Name.view()).item(id.value);
  }
};

}  // namespace vyx
