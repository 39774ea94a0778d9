/*
 * Gathers the failures of exchange lowering into one value type. Two alternatives wrap an error
 * from the target exchange or storage code, and the other six carry no data, so the alternative
 * itself is the whole message. The alternatives are defined in a namespace of their own because
 * the variant base has to name them before the error struct exists, and aliases then make them
 * reachable through the struct.
 */
#pragma once

// The error of every exchange lowering step.

#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/target/exchange/error.h"

namespace vyx::codegen::exchange {

namespace exchange_lowering_error {
// Keeps the target's error intact, so two of these are equal only when the wrapped errors are.
struct Exchange {
  target::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// Has no fields, so any two compare equal and a comparison checks only the kind of failure. The
// same holds for the empty alternatives below.
struct UnplacedShard {
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
struct InvalidDestination {
  friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
};
struct UnalignedPayload {
  friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
};
struct SizeMismatch {
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
struct IncompatibleRepeatRows {
  friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
};
}  // namespace exchange_lowering_error

// The error of every exchange lowering step (debug form only, no display texts).
struct ExchangeLoweringError
    : ErrorVariant<exchange_lowering_error::Exchange, exchange_lowering_error::Storage,
                   exchange_lowering_error::UnplacedShard,
                   exchange_lowering_error::InvalidDestination,
                   exchange_lowering_error::UnalignedPayload,
                   exchange_lowering_error::SizeMismatch, exchange_lowering_error::Overflow,
                   exchange_lowering_error::IncompatibleRepeatRows> {
  using Exchange = exchange_lowering_error::Exchange;
  using Storage = exchange_lowering_error::Storage;
  using UnplacedShard = exchange_lowering_error::UnplacedShard;
  using InvalidDestination = exchange_lowering_error::InvalidDestination;
  using UnalignedPayload = exchange_lowering_error::UnalignedPayload;
  using SizeMismatch = exchange_lowering_error::SizeMismatch;
  using Overflow = exchange_lowering_error::Overflow;
  using IncompatibleRepeatRows = exchange_lowering_error::IncompatibleRepeatRows;

  using ErrorVariant::ErrorVariant;
  // Implicit on purpose, so that a function returning this type can return a target error directly
  // and have it wrapped.
  ExchangeLoweringError(target::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(exchange_lowering_error::Exchange{std::move(error)}) {}
  // Does the same for storage errors: the error is taken by value and moved into the Storage
  // alternative.
  ExchangeLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(exchange_lowering_error::Storage{std::move(error)}) {}
};

// The variant name, with the wrapped error for Exchange and Storage.
void debug_write(DebugOut& out, const ExchangeLoweringError& error);

}  // namespace vyx::codegen::exchange
