/*
 * Reduces a tensor format to the record that decides whether two formats are interchangeable, and
 * writes such records as debug text. The format's precision and memory class are copied as they
 * are, while its storage order and axis tilings lose the fields consumers do not observe.
 */
#include "vyx/codegen/mid/compatibility.h"

#include <tuple>
#include <type_traits>
#include <variant>

#include "vyx/support/assert.h"

namespace vyx::codegen::mid {

StorageOrderCompatibility storage_order_compatibility(const StorageOrder& order) {
  switch (order.kind()) {
    case StorageOrder::Kind::Linear:
      return StorageOrderCompatibility::Linear{};
    case StorageOrder::Kind::Blocked: {
      // The dereference relies on the kind just matched. The block shape is dropped here, so two
      // blocked orders with the same axes and permutation but different block sizes give equal
      // records.
      const BlockedOrder& blocked = *order.blocked();
      return StorageOrderCompatibility::Blocked{blocked.axes, blocked.permutation};
    }
    case StorageOrder::Kind::Native:
      return StorageOrderCompatibility::Native{*order.native()};
  }
  // Reached only by a kind outside the three enumerators; the return after it gives the function a
  // value on every path.
  VYX_ASSERT(false, "storage order kind is Linear, Blocked or Native");
  return StorageOrderCompatibility::Linear{};
}

FormatCompatibility format_compatibility(const TensorFormat& format) {
  const Layout& layout = format.layout;
  FormatCompatibility compatibility{.precision = format.precision,
                                    .order = storage_order_compatibility(layout.order),
                                    .memory_class = layout.memory_class,
                                    .padding = {}};
  // Reserving the exact count keeps the padding list to a single allocation.
  compatibility.padding.reserve(layout.tiling.axes.size());
  for (const AxisTiling& tiling : layout.tiling.axes) {
    // Entries keep the tiling's order and are not sorted, so the same axes listed in another order
    // give an unequal record.
    compatibility.padding.push_back(
        {tiling.axis, tiling.padding_groups, tiling.shard_padding_multiple});
  }
  return compatibility;
}

void debug_write(DebugOut& out, const StorageOrderCompatibility& order) {
  std::visit(
      [&out](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        if constexpr (std::is_same_v<O, StorageOrderCompatibility::Linear>) {
          out.write("Linear");
        } else if constexpr (std::is_same_v<O, StorageOrderCompatibility::Blocked>) {
          DebugRecord(out, "Blocked").field("axes", o.axes).field("permutation", o.permutation);
        } else {
          // The last branch takes whatever is not Linear or Blocked; a new alternative needs a
          // branch of its own before it.
          DebugTuple(out, "Native").item(o.order);
        }
      },
      order);
}

void debug_write(DebugOut& out, const AxisPaddingCompatibility& padding) {
  out.value(std::tuple(padding.axis, padding.padding_groups, padding.shard_padding_multiple));
}

void debug_write(DebugOut& out, const FormatCompatibility& compatibility) {
  DebugRecord(out, "FormatCompatibility")
      .field("precision", compatibility.precision)
      .field("order", compatibility.order)
      .field("memory_class", compatibility.memory_class)
      .field("padding", compatibility.padding);
}

}  // namespace vyx::codegen::mid
