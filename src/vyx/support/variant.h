#pragma once

// The one form of a sum type whose alternatives carry data: a std::variant of small structs,
// matched by type with `is<V>()` and `get_if<V>()`. Deriving from std::variant keeps std::visit
// working on the value itself. The alternatives' order is the variant order, and so the first key
// of the ordering where the alternatives are ordered. Error types build on it through
// ErrorVariant (vyx/support/error.h), which shows how to declare one.

#include <utility>
#include <variant>

namespace vyx {

template <class... Alternatives>
struct Variant : std::variant<Alternatives...> {
  using std::variant<Alternatives...>::variant;

  // Whether the value is the alternative V.
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(*this);
  }
  // The alternative V, or nullptr when the value is another one.
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(this);
  }
  template <class V>
  [[nodiscard]] V* get_if() {
    return std::get_if<V>(this);
  }

  // Usable when every alternative has an equality (resp. an ordering).
  friend bool operator==(const Variant&, const Variant&) = default;
  friend auto operator<=>(const Variant&, const Variant&) = default;

  // Hashable with absl::Hash when every alternative is: the alternative's position, then its
  // value, so that equal alternatives of different positions hash apart.
  template <class H>
  friend H AbslHashValue(H h, const Variant& value) {
    return std::visit(
        [&h, &value](const auto& alternative) {
          return H::combine(std::move(h), value.index(), alternative);
        },
        value);
  }
};

}  // namespace vyx
