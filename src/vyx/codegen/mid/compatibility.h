#pragma once

// What later consumers can observe of a tensor format. Two formats with equal records are
// interchangeable for every consumer: beam retention keeps branches whose still-needed values
// differ in these records, and GEMM planning groups its candidates by them.
//
// Tile count, replicas, partitions, block sizes, an axis's padding multiple, padding mode and
// tile stride are not observed, so they are not part of a record.

#include <array>
#include <compare>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::mid {

namespace order_compatibility {
struct Linear {
  friend auto operator<=>(const Linear&, const Linear&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Linear&) {
    return h;
  }
};
// A blocked order without its block shape.
struct Blocked {
  std::array<TensorAxis, 2> axes{};
  std::array<uint8_t, 2> permutation{};
  friend auto operator<=>(const Blocked&, const Blocked&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Blocked& value) {
    return H::combine(std::move(h), value.axes, value.permutation);
  }
};
struct Native {
  NativeKernelOrder order = NativeKernelOrder::Left;
  friend auto operator<=>(const Native&, const Native&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Native& value) {
    return H::combine(std::move(h), value.order);
  }
};
}  // namespace order_compatibility

// A storage order without block sizes. Ordered Linear < Blocked < Native whatever the payloads,
// then field by field.
struct StorageOrderCompatibility
    : Variant<order_compatibility::Linear, order_compatibility::Blocked,
              order_compatibility::Native> {
  using Linear = order_compatibility::Linear;
  using Blocked = order_compatibility::Blocked;
  using Native = order_compatibility::Native;
  using Variant::Variant;

  friend auto operator<=>(const StorageOrderCompatibility&,
                          const StorageOrderCompatibility&) = default;
};

void debug_write(DebugOut& out, const StorageOrderCompatibility& order);

// The padding facts of one tiled axis.
struct AxisPaddingCompatibility {
  TensorAxis axis;
  uint16_t padding_groups = 0;
  uint32_t shard_padding_multiple = 0;

  friend auto operator<=>(const AxisPaddingCompatibility&,
                          const AxisPaddingCompatibility&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AxisPaddingCompatibility& value) {
    return H::combine(std::move(h), value.axis, value.padding_groups, value.shard_padding_multiple);
  }
};

// Shown as the triple (axis, padding groups, shard padding multiple).
void debug_write(DebugOut& out, const AxisPaddingCompatibility& padding);

// The consumer-visible facets of a format, ordered field by field in declaration order.
struct FormatCompatibility {
  Precision precision;
  StorageOrderCompatibility order;
  MemoryClass memory_class = MemoryClass::Standard;
  // One entry per axis tiling, in the tiling's order.
  std::vector<AxisPaddingCompatibility> padding;

  friend auto operator<=>(const FormatCompatibility&, const FormatCompatibility&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FormatCompatibility& value) {
    return H::combine(std::move(h), value.precision, value.order, value.memory_class,
                      value.padding);
  }
};

void debug_write(DebugOut& out, const FormatCompatibility& compatibility);

[[nodiscard]] StorageOrderCompatibility storage_order_compatibility(const StorageOrder& order);

// Runs for every still-needed value of every beam branch at every step, so it copies the named
// fields and allocates nothing but the padding list.
[[nodiscard]] FormatCompatibility format_compatibility(const TensorFormat& format);

}  // namespace vyx::codegen::mid
