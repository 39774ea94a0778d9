#pragma once

// The error of every tile-level lowering step, with the text a caller prints. Layout and
// storage failures of the layers below pass through unchanged, so lowering code returns them as
// its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"

namespace vyx::codegen::low {

namespace low_lowering_error {
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
// A value's layout spans no tile or more tiles than the schedule has.
struct TileCountMismatch {
  mid::MidValueId value;
  uint16_t declared = 0;
  uint16_t scheduled = 0;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
// A value without canonical shards, or without one on the asked tile or with the asked region.
struct UnknownValue {
  mid::MidValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
struct ResultArity {
  friend bool operator==(const ResultArity&, const ResultArity&) = default;
};
struct MissingOperatorPlan {
  friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
};
struct InvalidOperatorPlan {
  friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
};
struct InvalidConversionPlan {
  friend bool operator==(const InvalidConversionPlan&, const InvalidConversionPlan&) = default;
};
struct InvalidRepeat {
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
// The position of the carried value among the repeat's carried values.
struct RepeatRequiresInPlace {
  std::size_t carried = 0;
  friend bool operator==(const RepeatRequiresInPlace&, const RepeatRequiresInPlace&) = default;
};
// The position of the iterated input among the repeat's iterated inputs.
struct InvalidIteratedBlocks {
  std::size_t iterated = 0;
  friend bool operator==(const InvalidIteratedBlocks&, const InvalidIteratedBlocks&) = default;
};
// An id past 32 bits, and most size, offset and tile-number overflows of lowering.
struct IdOverflow {
  friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
};
struct Layout {
  LayoutError error;
  friend bool operator==(const Layout&, const Layout&) = default;
};
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace low_lowering_error

// The error of every tile-level lowering step. Callers match with is<V>() and get_if<V>().
struct LowLoweringError
    : ErrorVariant<low_lowering_error::EmptyTileGroup, low_lowering_error::TileCountMismatch,
                   low_lowering_error::UnknownValue, low_lowering_error::ResultArity,
                   low_lowering_error::MissingOperatorPlan, low_lowering_error::InvalidOperatorPlan,
                   low_lowering_error::InvalidConversionPlan, low_lowering_error::InvalidRepeat,
                   low_lowering_error::RepeatRequiresInPlace,
                   low_lowering_error::InvalidIteratedBlocks, low_lowering_error::IdOverflow,
                   low_lowering_error::Layout, low_lowering_error::Storage> {
  using EmptyTileGroup = low_lowering_error::EmptyTileGroup;
  using TileCountMismatch = low_lowering_error::TileCountMismatch;
  using UnknownValue = low_lowering_error::UnknownValue;
  using ResultArity = low_lowering_error::ResultArity;
  using MissingOperatorPlan = low_lowering_error::MissingOperatorPlan;
  using InvalidOperatorPlan = low_lowering_error::InvalidOperatorPlan;
  using InvalidConversionPlan = low_lowering_error::InvalidConversionPlan;
  using InvalidRepeat = low_lowering_error::InvalidRepeat;
  using RepeatRequiresInPlace = low_lowering_error::RepeatRequiresInPlace;
  using InvalidIteratedBlocks = low_lowering_error::InvalidIteratedBlocks;
  using IdOverflow = low_lowering_error::IdOverflow;
  using Layout = low_lowering_error::Layout;
  using Storage = low_lowering_error::Storage;

  using ErrorVariant::ErrorVariant;
  // Failures of layout resolution and storage mapping pass through unchanged.
  LowLoweringError(LayoutError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(low_lowering_error::Layout{std::move(error)}) {}
  LowLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(low_lowering_error::Storage{std::move(error)}) {}

  // The text a caller prints; a value is written "MidValueId(n)", a wrapped error by its own
  // text.
  [[nodiscard]] std::string message() const;
};

// The variant name with its payload: "TileCountMismatch { value: MidValueId(3), declared: 4,
// scheduled: 2 }", "UnknownValue(MidValueId(7))", "IdOverflow".
void debug_write(DebugOut& out, const LowLoweringError& error);

template <class T>
using LowResult = std::expected<T, LowLoweringError>;

// The failures that lowering steps return most often, ready to return from any LowResult.
[[nodiscard]] inline std::unexpected<LowLoweringError> invalid_operator_plan() {
  return std::unexpected<LowLoweringError>(LowLoweringError::InvalidOperatorPlan{});
}
[[nodiscard]] inline std::unexpected<LowLoweringError> invalid_conversion_plan() {
  return std::unexpected<LowLoweringError>(LowLoweringError::InvalidConversionPlan{});
}
[[nodiscard]] inline std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(LowLoweringError::IdOverflow{});
}

}  // namespace vyx::codegen::low
