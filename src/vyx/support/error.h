#pragma once

// The one form of an error type whose variants carry data. The alternatives are small structs in
// a namespace named after the error (they must be complete before the error names them in its
// base, so they cannot be nested in it); the error derives from ErrorVariant and names each
// alternative once, so that callers write `PlaceError::NoRoom`:
//
//   namespace place_error {
//   struct NoRoom {
//     uint32_t bytes = 0;
//     friend bool operator==(const NoRoom&, const NoRoom&) = default;
//   };
//   struct Overflow { friend bool operator==(const Overflow&, const Overflow&) = default; };
//   }  // namespace place_error
//   struct PlaceError : ErrorVariant<place_error::NoRoom, place_error::Overflow> {
//     using NoRoom = place_error::NoRoom;
//     using Overflow = place_error::Overflow;
//     using ErrorVariant::ErrorVariant;
//   };
//
// Any alternative converts to the error: `return std::unexpected(PlaceError::Overflow{});`.
// Callers match with `is<V>()` and `get_if<V>()`; `std::visit` takes the error itself. The order
// of the alternatives is the variant order (`index()`, and the order of any comparison that ranks
// errors), so a converted error keeps it. An error that wraps a lower one unchanged adds one
// converting constructor for it:
//   PlaceError(LayoutError error) : ErrorVariant(place_error::Layout{std::move(error)}) {}
// Display texts (`message()`) and debug texts (`debug_write`) stay with each error. An error
// whose variants carry no data, each with a fixed message, stays an `enum class`.

#include <variant>

namespace vyx {

template <class... Alternatives>
struct ErrorVariant : std::variant<Alternatives...> {
  using std::variant<Alternatives...>::variant;
  // An error is always a named alternative; a default would silently be the first one.
  ErrorVariant() = delete;

  // Whether the error is the alternative V.
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(*this);
  }
  // The alternative V, or nullptr when the error is another one.
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(this);
  }

  // The same alternative with equal fields; usable when every alternative has an equality.
  friend bool operator==(const ErrorVariant&, const ErrorVariant&) = default;
};

}  // namespace vyx
