#pragma once

// The planner's error: what ends a planning step, with the text a caller prints. Layout and
// conversion failures of the layers below pass through unchanged, so planning code returns them
// as its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"

namespace vyx::codegen::mid {

namespace lowering_error {
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
// A graph input with neither a fixed nor an automatic format.
struct MissingInputType {
  ValueId value;
  friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
};
struct MissingShape {
  ValueId value;
  friend bool operator==(const MissingShape&, const MissingShape&) = default;
};
struct NoCandidate {
  OperationId operation;
  friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
};
// Every candidate of the operation exceeded tile memory; the byte counts are those of the
// smallest rejected peak.
struct InsufficientMemory {
  OperationId operation;
  uint64_t standard = 0;
  uint64_t standard_reservation = 0;
  uint64_t interleaved = 0;
  uint64_t total = 0;
  uint64_t standard_contiguous_overflow = 0;
  friend bool operator==(const InsufficientMemory&, const InsufficientMemory&) = default;
};
struct UnsupportedGemmBatching {
  OperationId operation;
  friend bool operator==(const UnsupportedGemmBatching&, const UnsupportedGemmBatching&) = default;
};
// A graph value that has no planned value where it is read.
struct UnknownValue {
  ValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
struct ConversionGeometry {
  ConversionGeometryError error;
  friend bool operator==(const ConversionGeometry&, const ConversionGeometry&) = default;
};
struct Layout {
  LayoutError error;
  friend bool operator==(const Layout&, const Layout&) = default;
};
struct TileAssignmentOverflow {
  friend bool operator==(const TileAssignmentOverflow&, const TileAssignmentOverflow&) = default;
};
struct InvalidSchedule {
  friend bool operator==(const InvalidSchedule&, const InvalidSchedule&) = default;
};
struct InvalidAllocationRoot {
  MidValueId value;
  friend bool operator==(const InvalidAllocationRoot&, const InvalidAllocationRoot&) = default;
};
// A graph input whose fixed format is laid out over no tiles or over more tiles than the
// configuration has.
struct InputTileCount {
  ValueId value;
  uint16_t declared = 0;
  uint16_t tile_count = 0;
  friend bool operator==(const InputTileCount&, const InputTileCount&) = default;
};
// A graph input whose fixed layout does not resolve onto its shape (an axis its rank lacks, a
// tiling with no partitions): no plan can read or size it.
struct InputLayout {
  ValueId value;
  LayoutError error;
  friend bool operator==(const InputLayout&, const InputLayout&) = default;
};
// A graph input whose fixed layout deals it to the tiles linearly in a storage order that keeps
// no column group (`column_grain` none), or that cuts some row into a segment that starts or ends
// inside a group of `column_grain` columns: the order has no storage for such a segment.
struct InputLinearOwnership {
  ValueId value;
  std::optional<uint32_t> column_grain;
  friend bool operator==(const InputLinearOwnership&, const InputLinearOwnership&) = default;
};
// Every candidate of the operation calls a kernel that has no device implementation or refuses
// one of its shards; `error` is the kernel's refusal of the first such candidate.
struct MissingKernel {
  OperationId operation;
  kernel::KernelAbiError error;
  friend bool operator==(const MissingKernel&, const MissingKernel&) = default;
};
// A repeat whose body yields, for carried value `carried`, a value a loop cannot write in place
// of that value's argument (`first_yield_not_in_place`): another argument of the body, or a
// value it yields for an earlier carried value too.
struct RepeatYieldNotInPlace {
  OperationId operation;
  std::size_t carried = 0;
  friend bool operator==(const RepeatYieldNotInPlace&, const RepeatYieldNotInPlace&) = default;
};
// A graph without operations whose inputs alone exceed tile memory: no plan can hold them.
struct InputsExceedMemory {
  uint64_t standard = 0;
  uint64_t standard_reservation = 0;
  uint64_t interleaved = 0;
  uint64_t total = 0;
  friend bool operator==(const InputsExceedMemory&, const InputsExceedMemory&) = default;
};
}  // namespace lowering_error

// The error of every planning step. Callers match with is<V>() and get_if<V>().
struct LoweringError
    : ErrorVariant<lowering_error::EmptyTileGroup, lowering_error::MissingInputType,
                   lowering_error::MissingShape, lowering_error::NoCandidate,
                   lowering_error::InsufficientMemory, lowering_error::UnsupportedGemmBatching,
                   lowering_error::UnknownValue, lowering_error::ConversionGeometry,
                   lowering_error::Layout, lowering_error::TileAssignmentOverflow,
                   lowering_error::InvalidSchedule, lowering_error::InvalidAllocationRoot,
                   lowering_error::InputTileCount, lowering_error::MissingKernel,
                   lowering_error::RepeatYieldNotInPlace, lowering_error::InputsExceedMemory,
                   lowering_error::InputLayout, lowering_error::InputLinearOwnership> {
  using EmptyTileGroup = lowering_error::EmptyTileGroup;
  using MissingInputType = lowering_error::MissingInputType;
  using MissingShape = lowering_error::MissingShape;
  using NoCandidate = lowering_error::NoCandidate;
  using InsufficientMemory = lowering_error::InsufficientMemory;
  using UnsupportedGemmBatching = lowering_error::UnsupportedGemmBatching;
  using UnknownValue = lowering_error::UnknownValue;
  using ConversionGeometry = lowering_error::ConversionGeometry;
  using Layout = lowering_error::Layout;
  using TileAssignmentOverflow = lowering_error::TileAssignmentOverflow;
  using InvalidSchedule = lowering_error::InvalidSchedule;
  using InvalidAllocationRoot = lowering_error::InvalidAllocationRoot;
  using InputTileCount = lowering_error::InputTileCount;
  using MissingKernel = lowering_error::MissingKernel;
  using InputsExceedMemory = lowering_error::InputsExceedMemory;
  using RepeatYieldNotInPlace = lowering_error::RepeatYieldNotInPlace;
  using InputLayout = lowering_error::InputLayout;
  using InputLinearOwnership = lowering_error::InputLinearOwnership;

  using ErrorVariant::ErrorVariant;
  // Failures of conversion planning and layout resolution pass through unchanged.
  LoweringError(ConversionGeometryError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(lowering_error::ConversionGeometry{std::move(error)}) {}
  LoweringError(LayoutError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(lowering_error::Layout{std::move(error)}) {}

  // The text a caller prints; a wrapped error shows its own text.
  [[nodiscard]] std::string message() const;
};

// The variant name with its fields; diagnostics print this form, never the message.
void debug_write(DebugOut& out, const LoweringError& error);

template <class T>
using LoweringResult = std::expected<T, LoweringError>;

}  // namespace vyx::codegen::mid
