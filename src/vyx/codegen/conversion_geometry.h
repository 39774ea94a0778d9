#pragma once

// Copy geometry: regular families of byte copies (equal contiguous runs whose source and
// destination offsets are affine in a few loop counters), and the search for the geometries
// that copy a region between two storages of possibly different storage orders.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"

namespace vyx::codegen {

namespace conversion_geometry_error {
struct Layout {
  LayoutError error;
  friend bool operator==(const Layout&, const Layout&) = default;
};
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace conversion_geometry_error

// The error of conversion geometry and conversion planning.
struct ConversionGeometryError
    : ErrorVariant<conversion_geometry_error::Layout, conversion_geometry_error::Storage,
                   conversion_geometry_error::Unsupported, conversion_geometry_error::Overflow> {
  using Layout = conversion_geometry_error::Layout;
  using Storage = conversion_geometry_error::Storage;
  using Unsupported = conversion_geometry_error::Unsupported;
  using Overflow = conversion_geometry_error::Overflow;

  using ErrorVariant::ErrorVariant;
  // Failures of the layout and storage layers pass through unchanged.
  ConversionGeometryError(LayoutError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(conversion_geometry_error::Layout{std::move(error)}) {}
  ConversionGeometryError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(conversion_geometry_error::Storage{std::move(error)}) {}

  // The fixed text of the variant; a wrapped error shows its own text.
  [[nodiscard]] std::string message() const;
};

void debug_write(DebugOut& out, const ConversionGeometryError& error);

template <class T>
using ConversionGeometryResult = std::expected<T, ConversionGeometryError>;

// The two payload-free failures, ready to return from a ConversionGeometryResult.
[[nodiscard]] inline std::unexpected<ConversionGeometryError> unsupported_conversion() {
  return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Unsupported{});
}
[[nodiscard]] inline std::unexpected<ConversionGeometryError> conversion_overflow() {
  return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Overflow{});
}

// One side of a copy between two placements: the storage order, the storage region (the
// shard's allocation, padding included) and the region copied, in absolute tensor coordinates.
struct CopyEndpoint {
  StorageOrder order;
  TensorRegion storage;
  TensorRegion region;
};

// The geometries that copy every element of the source region to the corresponding element of
// the destination region (the two regions have equal lengths but may start at different
// coordinates). `local` copies stay on one tile and need element alignment; exchange copies
// need 4-byte words. `logical_order` copies element by element instead of in physical blocks.
[[nodiscard]] ConversionGeometryResult<std::vector<CopyGeometry>> copy_geometries_between(
    const Precision& precision, const CopyEndpoint& source, const CopyEndpoint& destination,
    bool local, bool logical_order);

// The geometries of one region that has the same coordinates in both storages.
[[nodiscard]] ConversionGeometryResult<std::vector<CopyGeometry>> copy_geometries(
    const Precision& precision, const StorageOrder& source_order,
    const StorageOrder& destination_order, const TensorRegion& source_storage,
    const TensorRegion& destination_storage, const TensorRegion& region, bool local,
    bool logical_order);

// Cuts the region into pieces on which both byte maps are affine, one geometry per piece,
// folded together at the end. `dimensions` are the cell lengths copied as one run. A region
// that needs more pieces than any tile-sized storage does is Overflow.
[[nodiscard]] ConversionGeometryResult<std::vector<CopyGeometry>> affine_geometries(
    const StorageOrder& source_order, const StorageOrder& destination_order,
    const Precision& precision, const TensorRegion& source_storage,
    const TensorRegion& destination_storage, const TensorRegion& region,
    std::span<const uint32_t> dimensions, bool logical_order);

// The single geometry of one piece, Unsupported when the piece is not affine in both storages.
[[nodiscard]] ConversionGeometryResult<CopyGeometry> affine_geometry(
    const StorageOrder& source_order, const StorageOrder& destination_order,
    const Precision& precision, const TensorRegion& source_storage,
    const TensorRegion& destination_storage, const TensorRegion& piece,
    std::span<const uint32_t> dimensions);

// The grid within which an element-by-element copy stays affine (0: the axis needs no cut).
[[nodiscard]] ConversionGeometryResult<std::vector<uint32_t>> affine_cell_dimensions(
    const StorageOrder& order, const Precision& precision, std::size_t rank);

// The largest box that is one contiguous run in the physical order.
[[nodiscard]] ConversionGeometryResult<std::vector<uint32_t>> physical_block_dimensions(
    const StorageOrder& order, const Precision& precision, const TensorRegion& region);

// Folds equally spaced equal geometries into one with an extra, slowest dimension, until
// nothing folds.
[[nodiscard]] ConversionGeometryResult<std::vector<CopyGeometry>> compact_geometries(
    std::vector<CopyGeometry> geometries);

}  // namespace vyx::codegen
