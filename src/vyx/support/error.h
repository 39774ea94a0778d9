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

#include "vyx/support/variant.h"

namespace vyx {

// An error is a Variant without a default: it is always a named alternative, where a default
// would silently be the first one.
template <class... Alternatives>
struct ErrorVariant : Variant<Alternatives...> {
  using Variant<Alternatives...>::Variant;
  ErrorVariant() = delete;
};

}  // namespace vyx
