#pragma once

// Tensor formats and layouts: element precisions, dimension references, storage orders inside a
// shard, tilings over tiles, tensor regions, and the binding of a layout to a concrete shape.
//
// Every value here is plain data, copied and compared field by field; most are also totally
// ordered and hashable because they key ordered maps, sorted candidate lists and caches.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/inline_vector.h"
#include "vyx/support/result.h"

namespace vyx::codegen {

// ---------------------------------------------------------------------------------------------
// Precisions, memory classes, padding

// The element type of a tensor. Ordered F8E4M3 < F16 < F32; two F8E4M3 values order by their
// signed scale exponent.
class Precision {
 public:
  enum class Kind : uint8_t { F8E4M3, F16, F32 };

  constexpr Precision() = default;
  [[nodiscard]] static constexpr Precision F8E4M3(int8_t scale_exponent) {
    return Precision(Kind::F8E4M3, scale_exponent);
  }
  static const Precision F16;
  static const Precision F32;

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The scale exponent of an F8E4M3 precision; 0 for the others.
  [[nodiscard]] constexpr int8_t scale_exponent() const { return scale_exponent_; }
  // Bytes per element: 1, 2 or 4.
  [[nodiscard]] uint64_t bytes() const;

  friend constexpr bool operator==(const Precision&, const Precision&) = default;
  friend constexpr auto operator<=>(const Precision&, const Precision&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Precision& p) {
    return H::combine(std::move(h), p.kind_, p.scale_exponent_);
  }

 private:
  constexpr Precision(Kind kind, int8_t scale_exponent)
      : kind_(kind), scale_exponent_(scale_exponent) {}

  Kind kind_ = Kind::F8E4M3;
  int8_t scale_exponent_ = 0;
};

inline constexpr Precision Precision::F16 = Precision(Kind::F16, 0);
inline constexpr Precision Precision::F32 = Precision(Kind::F32, 0);

void debug_write(DebugOut& out, const Precision& precision);

// The class of tile memory a tensor's shards live in.
enum class MemoryClass : uint8_t { Standard, Interleaved };
void debug_write(DebugOut& out, MemoryClass memory_class);
// Bytes of one memory element of the class: a value that needs elements of its own occupies
// whole ones.
[[nodiscard]] uint32_t memory_element_bytes(MemoryClass memory_class);

// What a tiling does with an extent that its block or multiple does not divide: Reject makes it
// an error, Zero rounds the extent up with padding elements.
enum class Padding : uint8_t { Reject, Zero };
void debug_write(DebugOut& out, Padding padding);

struct LayoutError;

// ---------------------------------------------------------------------------------------------
// Axes

// A reference to one dimension of a tensor whose rank is not yet known: counted from the
// outermost (FromStart 0 is the first dimension), from the innermost (FromEnd 1 is the last), or
// the flattened element sequence of linear tilings (Linear, which names no dimension).
// Ordered FromStart < FromEnd < Linear, then by the number.
class TensorAxis {
 public:
  enum class Kind : uint8_t { FromStart, FromEnd, Linear };

  constexpr TensorAxis() = default;
  [[nodiscard]] static constexpr TensorAxis FromStart(uint16_t i) {
    return TensorAxis(Kind::FromStart, i);
  }
  [[nodiscard]] static constexpr TensorAxis FromEnd(uint16_t k) {
    return TensorAxis(Kind::FromEnd, k);
  }
  static const TensorAxis Linear;

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The number of a FromStart or FromEnd axis; 0 for Linear.
  [[nodiscard]] constexpr uint16_t index() const { return index_; }

  // The dimension index this axis names in a tensor of the given rank, or AxisOutOfRange.
  [[nodiscard]] Result<uint64_t, LayoutError> resolve(uint64_t rank) const;

  friend constexpr bool operator==(const TensorAxis&, const TensorAxis&) = default;
  friend constexpr auto operator<=>(const TensorAxis&, const TensorAxis&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorAxis& axis) {
    return H::combine(std::move(h), axis.kind_, axis.index_);
  }

 private:
  constexpr TensorAxis(Kind kind, uint16_t index) : kind_(kind), index_(index) {}

  Kind kind_ = Kind::FromStart;
  uint16_t index_ = 0;
};

inline constexpr TensorAxis TensorAxis::Linear = TensorAxis(Kind::Linear, 0);

void debug_write(DebugOut& out, const TensorAxis& axis);

// ---------------------------------------------------------------------------------------------
// Errors

namespace layout_error {
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
struct EmptyAxisTiling {
  friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
};
struct TileCountOverflow {
  friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
};
struct AxisOutOfRange {
  TensorAxis axis;
  uint64_t rank = 0;
  friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
};
struct RankTooLarge {
  uint64_t rank = 0;
  friend bool operator==(const RankTooLarge&, const RankTooLarge&) = default;
};
struct InvalidStorageOrder {
  friend bool operator==(const InvalidStorageOrder&, const InvalidStorageOrder&) = default;
};
struct DuplicateAxis {
  uint64_t axis = 0;
  friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
};
struct IndivisibleAxis {
  uint64_t axis = 0;
  uint32_t extent = 0;
  uint32_t block_size = 0;
  friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
};
struct IndivisibleShard {
  uint32_t extent = 0;
  uint32_t block_size = 0;
  friend bool operator==(const IndivisibleShard&, const IndivisibleShard&) = default;
};
struct InvalidPaddingGroups {
  uint16_t groups = 0;
  uint16_t partitions = 0;
  uint32_t extent = 0;
  friend bool operator==(const InvalidPaddingGroups&, const InvalidPaddingGroups&) = default;
};
struct ExtentOverflow {
  uint64_t axis = 0;
  friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
};
struct TileCountMismatch {
  uint16_t declared = 0;
  uint32_t implied = 0;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
struct InvalidTileMapping {
  friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
};
}  // namespace layout_error

// The error of every fallible layout operation. The message of each variant is fixed; errors
// of other modules that wrap a LayoutError show this message.
struct LayoutError
    : ErrorVariant<layout_error::EmptyTileGroup, layout_error::EmptyAxisTiling,
                   layout_error::TileCountOverflow, layout_error::AxisOutOfRange,
                   layout_error::RankTooLarge, layout_error::InvalidStorageOrder,
                   layout_error::DuplicateAxis, layout_error::IndivisibleAxis,
                   layout_error::IndivisibleShard, layout_error::InvalidPaddingGroups,
                   layout_error::ExtentOverflow, layout_error::TileCountMismatch,
                   layout_error::InvalidTileMapping> {
  using EmptyTileGroup = layout_error::EmptyTileGroup;
  using EmptyAxisTiling = layout_error::EmptyAxisTiling;
  using TileCountOverflow = layout_error::TileCountOverflow;
  using AxisOutOfRange = layout_error::AxisOutOfRange;
  using RankTooLarge = layout_error::RankTooLarge;
  using InvalidStorageOrder = layout_error::InvalidStorageOrder;
  using DuplicateAxis = layout_error::DuplicateAxis;
  using IndivisibleAxis = layout_error::IndivisibleAxis;
  using IndivisibleShard = layout_error::IndivisibleShard;
  using InvalidPaddingGroups = layout_error::InvalidPaddingGroups;
  using ExtentOverflow = layout_error::ExtentOverflow;
  using TileCountMismatch = layout_error::TileCountMismatch;
  using InvalidTileMapping = layout_error::InvalidTileMapping;
  using ErrorVariant::ErrorVariant;

  // The display text, e.g. "axis 3 extent 10 is not divisible by block size 4".
  [[nodiscard]] std::string message() const;
};

void debug_write(DebugOut& out, const LayoutError& error);

// ---------------------------------------------------------------------------------------------
// Storage orders

// The element orders the matrix-unit kernels read or write natively.
enum class NativeKernelOrder : uint8_t {
  Left,
  TransposedLeft,
  TransposedRight,
  Output,
  TransposedOutput
};
void debug_write(DebugOut& out, NativeKernelOrder order);

// The order in which an F16 exchange walks micro-panels.
enum class F16MicroPanelOrder : uint8_t { RowsThenColumns, ColumnsThenRows };
void debug_write(DebugOut& out, F16MicroPanelOrder order);

// A block-major order over two dimensions, stored as a matrix of blocks. block_shape gives the
// block extent along the stored matrix's rows and columns (the two dimensions physical_axes
// returns); permutation[0] is the position in axes of the dimension serving as the stored rows,
// permutation[1] of the one serving as its columns ([1, 0] stores the transpose).
struct BlockedOrder {
  std::array<TensorAxis, 2> axes{};
  std::array<uint16_t, 2> block_shape{};
  std::array<uint8_t, 2> permutation{};

  // Blocks over the last two dimensions, stored in their order.
  [[nodiscard]] static BlockedOrder matrix(uint16_t row_block, uint16_t column_block);
  // The same blocks, stored transposed.
  [[nodiscard]] static BlockedOrder transposed_matrix(uint16_t row_block, uint16_t column_block);

  // Axes [FromEnd 2, FromEnd 1] with permutation [0, 1] (resp. [1, 0]); block_shape is ignored.
  [[nodiscard]] bool is_matrix() const;
  [[nodiscard]] bool is_transposed_matrix() const;

  // The two dimension indices in physical order (stored rows, stored columns).
  [[nodiscard]] Result<std::array<uint64_t, 2>, LayoutError> physical_axes(uint64_t rank) const;

  friend bool operator==(const BlockedOrder&, const BlockedOrder&) = default;
  friend auto operator<=>(const BlockedOrder&, const BlockedOrder&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockedOrder& order) {
    return H::combine(std::move(h), order.axes, order.block_shape, order.permutation);
  }
};

void debug_write(DebugOut& out, const BlockedOrder& order);

// The order of the elements inside one shard: row-major (Linear), block-major (Blocked) or a
// matrix-unit kernel's own order (Native). Ordered Linear < Blocked < Native, then by payload.
class StorageOrder {
 public:
  enum class Kind : uint8_t { Linear, Blocked, Native };

  constexpr StorageOrder() = default;
  static const StorageOrder Linear;
  [[nodiscard]] static StorageOrder Blocked(const BlockedOrder& order) {
    return StorageOrder(Payload(std::in_place_index<1>, order));
  }
  [[nodiscard]] static constexpr StorageOrder Native(NativeKernelOrder order) {
    return StorageOrder(Payload(std::in_place_index<2>, order));
  }

  [[nodiscard]] constexpr Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The payload of a Blocked order, else nullptr.
  [[nodiscard]] const BlockedOrder* blocked() const { return std::get_if<1>(&payload_); }
  // The payload of a Native order, else none.
  [[nodiscard]] std::optional<NativeKernelOrder> native() const {
    if (const auto* order = std::get_if<2>(&payload_))
      return *order;
    return std::nullopt;
  }
  [[nodiscard]] bool is_native(NativeKernelOrder order) const { return native() == order; }

  // The micro-panel order in which F16 data in this order can take part in a micro-panel
  // exchange, if any.
  [[nodiscard]] std::optional<F16MicroPanelOrder> f16_micro_panel_order() const;
  // Whether a value in this order must be filled directly in its order.
  [[nodiscard]] bool requires_direct_population() const;
  // Whether a value in this order can be filled from row-major data.
  [[nodiscard]] bool supports_row_major_population() const;
  // The grain, in elements, of a linear tiling that keeps this order; none when the order
  // cannot be kept under linear ownership.
  [[nodiscard]] std::optional<uint32_t> retained_linear_column_grain(Precision precision) const;

  friend bool operator==(const StorageOrder&, const StorageOrder&) = default;
  friend auto operator<=>(const StorageOrder&, const StorageOrder&) = default;
  template <class H>
  friend H AbslHashValue(H h, const StorageOrder& order) {
    h = H::combine(std::move(h), order.payload_.index());
    if (const auto* blocked = order.blocked())
      return H::combine(std::move(h), *blocked);
    if (const auto native = order.native())
      return H::combine(std::move(h), *native);
    return h;
  }

 private:
  using Payload = std::variant<std::monostate, BlockedOrder, NativeKernelOrder>;
  constexpr explicit StorageOrder(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

inline constexpr StorageOrder StorageOrder::Linear = StorageOrder();

void debug_write(DebugOut& out, const StorageOrder& order);

// Whether the order is plain row-major storage.
[[nodiscard]] inline bool is_linear(const StorageOrder& order) {
  return order.kind() == StorageOrder::Kind::Linear;
}

// ---------------------------------------------------------------------------------------------
// GEMM orientation and grid order

// Whether a matrix product is computed as written (Normal) or transposed with its operands
// exchanged (Swapped). Ordered Normal < Swapped.
enum class GemmOrientation : uint8_t { Normal, Swapped };
void debug_write(DebugOut& out, GemmOrientation orientation);

// The rows of the physical left operand and of the product: FromEnd 2 (Normal), FromEnd 1.
[[nodiscard]] TensorAxis row_axis(GemmOrientation orientation);
// The other one of the last two axes.
[[nodiscard]] TensorAxis column_axis(GemmOrientation orientation);
// The operand index the kernel takes as its left input: 0 (Normal) or 1 (Swapped).
[[nodiscard]] std::size_t physical_left_input(GemmOrientation orientation);
[[nodiscard]] std::size_t physical_right_input(GemmOrientation orientation);
// A (left, right) pair in kernel order: unchanged for Normal, exchanged for Swapped.
template <class T>
[[nodiscard]] std::pair<T, T> physical_order(GemmOrientation orientation, std::pair<T, T> pair) {
  if (orientation == GemmOrientation::Swapped)
    return {std::move(pair.second), std::move(pair.first)};
  return pair;
}

// Whether the column or the row coordinate of a grid varies fastest from tile to tile.
enum class GridOrder : uint8_t { ColumnsFast, RowsFast };
void debug_write(DebugOut& out, GridOrder order);

// ---------------------------------------------------------------------------------------------
// Tilings, layouts, formats

// The split of one dimension. Fields are public: other modules adjust block sizes and padding
// multiples in place. The declaration order is the comparison order.
struct AxisTiling {
  TensorAxis axis;
  // Number of parts; a part's coordinate runs from 0 to partitions - 1.
  uint16_t partitions = 0;
  // The dimension is cut into this many equal groups, each padded on its own; the parts are
  // spread evenly over the groups.
  uint16_t padding_groups = 0;
  // A group's padded extent is cut into blocks of this size, dealt whole to the group's parts.
  uint32_t block_size = 0;
  // A group's extent is rounded up to (or must be) a multiple of this.
  uint32_t padding_multiple = 0;
  // A part's width is rounded up to (or must be) a multiple of this.
  uint32_t shard_padding_multiple = 0;
  Padding padding = Padding::Reject;
  // The tile stride of this dimension's part coordinate; absent means the default.
  std::optional<uint16_t> tile_stride;

  AxisTiling() = default;
  // One padding group, padding multiple = block size, shard padding multiple 1, default stride.
  AxisTiling(TensorAxis axis, uint16_t partitions, uint32_t block_size, Padding padding);

  [[nodiscard]] AxisTiling with_tile_stride(uint16_t stride) const;
  [[nodiscard]] AxisTiling with_padding_groups(uint16_t groups) const;
  [[nodiscard]] AxisTiling with_shard_padding_multiple(uint32_t multiple) const;

  friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
  friend auto operator<=>(const AxisTiling&, const AxisTiling&) = default;
  // Every field, packed into three words: tilings are hashed in every price look-up of the
  // planner, and each word is mixed once.
  template <class H>
  friend H AbslHashValue(H h, const AxisTiling& t) {
    const uint64_t axis = (uint64_t{static_cast<uint8_t>(t.axis.kind())} << 16) | t.axis.index();
    const uint64_t stride =
        t.tile_stride.has_value() ? (uint64_t{1} << 16) | *t.tile_stride : uint64_t{0};
    return H::combine(std::move(h),
                      axis | (uint64_t{t.partitions} << 24) | (uint64_t{t.padding_groups} << 40) |
                          (uint64_t{static_cast<uint8_t>(t.padding)} << 56),
                      (uint64_t{t.block_size} << 32) | t.padding_multiple,
                      (uint64_t{t.shard_padding_multiple} << 32) | stride);
  }
};

void debug_write(DebugOut& out, const AxisTiling& tiling);

// How many tiles a tensor occupies, how many of them hold each piece, and how each split
// dimension is cut. The order of axes sets the default strides and the order in which the
// tile mapping is counted.
struct TensorTiling {
  // Tilings of up to this many split axes hold them in place: planning copies a layout with
  // every tensor type it prices, and most layouts split one axis or two.
  static constexpr std::size_t kInlineAxes = 2;
  using Axes = InlineVector<AxisTiling, kInlineAxes>;

  uint16_t tile_count = 0;
  uint16_t replicas = 0;
  Axes axes;

  // Every tile holds the whole tensor.
  [[nodiscard]] static TensorTiling replicated(uint16_t tile_count);

  // Whether the tiling spans between 1 and `available` tiles: only then can a schedule of
  // `available` tiles hold every shard.
  [[nodiscard]] bool spans_at_most(uint16_t available) const {
    return tile_count != 0 && tile_count <= available;
  }
  // The flattened tensor dealt to the tiles in whole grains (linear ownership).
  [[nodiscard]] static TensorTiling linear(uint16_t tile_count, uint32_t grain);
  // One dimension split into tile_count parts of block size 1.
  [[nodiscard]] static TensorTiling sharded(TensorAxis axis, uint16_t tile_count);

  // The first axis tiling on `axis` as written (FromEnd 1 and FromStart 1 never name each
  // other here, whatever the rank), or nullptr.
  [[nodiscard]] const AxisTiling* first_axis_tiling(TensorAxis axis) const {
    for (const AxisTiling& tiling : axes) {
      if (tiling.axis == axis)
        return &tiling;
    }
    return nullptr;
  }
  [[nodiscard]] AxisTiling* first_axis_tiling(TensorAxis axis) {
    return const_cast<AxisTiling*>(std::as_const(*this).first_axis_tiling(axis));
  }
  // The partitions of first_axis_tiling(axis); 1 when the axis is not tiled, which leaves it
  // whole in one part.
  [[nodiscard]] uint16_t axis_partitions(TensorAxis axis) const {
    const AxisTiling* tiling = first_axis_tiling(axis);
    return tiling != nullptr ? tiling->partitions : uint16_t{1};
  }
  // The partitions of the first axis tiling that names `dimension` of a tensor of `rank`, however
  // it is written (from the start or from the end); 1 when none does. Tilings on no dimension of
  // the rank (such as Linear) are passed over.
  [[nodiscard]] uint16_t dimension_partitions(uint64_t dimension, uint64_t rank) const {
    for (const AxisTiling& tiling : axes) {
      const auto resolved = tiling.axis.resolve(rank);
      if (resolved.has_value() && *resolved == dimension)
        return tiling.partitions;
    }
    return 1;
  }
  // Whether some axis tiling on `axis` as written cuts it into more than one part.
  [[nodiscard]] bool splits_axis(TensorAxis axis) const {
    return std::ranges::any_of(axes, [axis](const AxisTiling& tiling) {
      return tiling.axis == axis && tiling.partitions > 1;
    });
  }

  // The grain of a linear tiling: the block size of the only axis tiling when that one is on
  // the Linear axis.
  [[nodiscard]] std::optional<uint32_t> linear_grain() const;
  // The effective tile stride of each axis tiling, in list order. The default stride of an
  // axis tiling is replicas times the partitions of all axis tilings before it.
  [[nodiscard]] Result<std::vector<uint32_t>, LayoutError> axis_strides() const;

  friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
  friend auto operator<=>(const TensorTiling&, const TensorTiling&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorTiling& t) {
    return H::combine(std::move(h), t.tile_count, t.replicas, t.axes);
  }
};

void debug_write(DebugOut& out, const TensorTiling& tiling);

class ResolvedLayout;

// How a tensor is spread over tiles and stored on each of them. Pure data: nothing is checked
// until the layout is resolved onto a shape.
struct Layout {
  StorageOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Standard;

  // Linear order, standard memory.
  [[nodiscard]] static Layout row_major(TensorTiling tiling);
  // Rows (FromEnd 2) split over tile_count tiles, row-major.
  [[nodiscard]] static Layout row_sharded(uint16_t tile_count);
  // Row-major with linear ownership in grains.
  [[nodiscard]] static Layout logical_linear(uint16_t tile_count, uint32_t grain);
  // This layout's order and memory class with linear ownership in grains.
  [[nodiscard]] Layout with_retained_order_linear_ownership(uint16_t tile_count,
                                                            uint32_t grain) const;

  // Operand and result layouts of the matrix-unit kernels.
  [[nodiscard]] static Layout mpu_left(uint16_t inner, uint16_t tile_count);
  [[nodiscard]] static Layout mpu_left_grid(uint16_t inner, uint16_t tile_count,
                                            uint16_t row_partitions, uint16_t column_partitions,
                                            GridOrder grid_order);
  [[nodiscard]] static Layout mpu_left_parallel_grid(GemmOrientation orientation, uint16_t inner,
                                                     uint16_t tile_count, uint16_t row_partitions,
                                                     uint16_t column_partitions,
                                                     uint16_t inner_partitions);
  [[nodiscard]] static Layout mpu_output(uint16_t tile_count);
  [[nodiscard]] static Layout mpu_output_grid(GemmOrientation orientation,
                                              uint32_t output_column_block, uint16_t tile_count,
                                              uint16_t row_partitions, uint16_t column_partitions,
                                              GridOrder grid_order);
  [[nodiscard]] static Layout mpu_output_replicated_grid(uint16_t tile_count,
                                                         uint16_t row_partitions,
                                                         uint16_t column_replicas);
  [[nodiscard]] static Layout mpu_left_result(uint16_t tile_count);
  [[nodiscard]] static Layout mpu_left_result_grid(GemmOrientation orientation,
                                                   uint32_t output_column_block,
                                                   uint16_t tile_count, uint16_t row_partitions,
                                                   uint16_t column_partitions,
                                                   GridOrder grid_order);

  // Block-major weight storage.
  [[nodiscard]] static Layout block_major_matrix_storage(GemmOrientation orientation,
                                                         uint16_t inner_block,
                                                         uint32_t output_column_block,
                                                         uint16_t column_partitions,
                                                         uint16_t inner_partitions, uint16_t copies,
                                                         MemoryClass memory_class);
  [[nodiscard]] static Layout block_major_matrix(uint16_t row_block, uint16_t tile_count);
  [[nodiscard]] static Layout block_major_matrix_grid(uint16_t inner, uint32_t output_column_block,
                                                      uint16_t tile_count, uint16_t row_partitions,
                                                      uint16_t column_partitions,
                                                      GridOrder grid_order);

  // Attention layouts; the head coordinate varies fastest from tile to tile.
  [[nodiscard]] static TensorTiling attention_tiling(uint16_t heads, uint16_t query_partitions);
  [[nodiscard]] static Layout attention_query(uint16_t heads, uint16_t query_partitions);
  [[nodiscard]] static Layout attention_output(uint16_t heads, uint16_t query_partitions);
  [[nodiscard]] static Layout attention_key(uint16_t heads, uint16_t key_partitions);
  [[nodiscard]] static Layout attention_block_major_key_value(uint16_t heads,
                                                              uint16_t key_partitions);

  // Binds the layout to a shape: validates it, pads the split dimensions, fixes the tile
  // stride of each and checks that the tiles hold every piece exactly `replicas` times.
  [[nodiscard]] Result<ResolvedLayout, LayoutError> resolve(const TensorShape& shape) const;

  friend bool operator==(const Layout&, const Layout&) = default;
  friend auto operator<=>(const Layout&, const Layout&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Layout& l) {
    return H::combine(std::move(h), l.order, l.tiling, l.memory_class);
  }
};

void debug_write(DebugOut& out, const Layout& layout);

// A precision with a layout.
struct TensorFormat {
  Precision precision;
  Layout layout;

  // Both precisions F16 and both orders walk micro-panels in the same order.
  [[nodiscard]] static bool supports_f16_micro_panel_exchange(const TensorFormat& source,
                                                              const TensorFormat& destination);

  friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
  friend auto operator<=>(const TensorFormat&, const TensorFormat&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorFormat& f) {
    return H::combine(std::move(h), f.precision, f.layout);
  }
};

void debug_write(DebugOut& out, const TensorFormat& format);

// A shape with a format.
struct TensorType {
  TensorShape shape;
  TensorFormat format;

  TensorType() = default;
  TensorType(TensorShape shape, TensorFormat format)
      : shape(std::move(shape)), format(std::move(format)) {}
  TensorType(TensorShape shape, Precision precision, Layout layout)
      : shape(std::move(shape)), format{precision, std::move(layout)} {}
  TensorType(std::initializer_list<uint32_t> dims, Precision precision, Layout layout)
      : TensorType(TensorShape(dims), precision, std::move(layout)) {}
  TensorType(std::vector<uint32_t> dims, Precision precision, Layout layout)
      : TensorType(TensorShape(std::move(dims)), precision, std::move(layout)) {}
  TensorType(std::span<const uint32_t> dims, Precision precision, Layout layout)
      : TensorType(TensorShape(dims), precision, std::move(layout)) {}

  friend bool operator==(const TensorType&, const TensorType&) = default;
  friend auto operator<=>(const TensorType&, const TensorType&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorType& t) {
    return H::combine(std::move(h), t.shape, t.format);
  }
};

void debug_write(DebugOut& out, const TensorType& type);

// ---------------------------------------------------------------------------------------------
// Regions

// One dimension of a box in whole-tensor coordinates: [start, logical_end) are real elements,
// [logical_end, physical_end) padding stored with the piece (which may lie beyond the tensor or
// overlap another piece's coordinates).
struct ShardExtent {
  uint16_t axis = 0;
  uint32_t start = 0;
  uint32_t logical_end = 0;
  uint32_t physical_end = 0;

  // The elements the extent stores, padding included: physical_end - start. None when it ends
  // before it starts, which no length represents; callers map that to their own error.
  [[nodiscard]] constexpr std::optional<uint32_t> physical_length() const {
    return checked_sub(physical_end, start);
  }

  friend bool operator==(const ShardExtent&, const ShardExtent&) = default;
  friend auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ShardExtent& e) {
    return H::combine(std::move(h), e.axis, e.start, e.logical_end, e.physical_end);
  }
};

void debug_write(DebugOut& out, const ShardExtent& extent);

// The overlap of two extents' logical ranges, on `a`'s axis and without padding: the larger
// start to the smaller logical end. None when they do not overlap (ranges that only touch do
// not); the axes are not compared, so callers that require equal axes test them first.
[[nodiscard]] std::optional<ShardExtent> logical_overlap(const ShardExtent& a,
                                                         const ShardExtent& b);

// A box in whole-tensor coordinates, one extent per dimension. Usable as a view of its
// extents: other modules read and adjust them in place.
struct TensorRegion {
  // The extents of regions up to this rank are held in place: a conversion plans four regions
  // for each of up to hundreds of thousands of mappings, mostly of matrices, and an allocation
  // per region cost more than planning it. Each further extent held in place would make every
  // mapping 64 bytes larger, and a plan that large is written into fresh memory, page by page:
  // room for rank 3 made the board's conversion slower than one allocation per region.
  static constexpr std::size_t kInlineRank = 2;
  using Extents = InlineVector<ShardExtent, kInlineRank>;

  Extents extents;

  TensorRegion() = default;
  TensorRegion(std::initializer_list<ShardExtent> extents) : extents(extents) {}
  template <std::ranges::input_range R>
  requires std::same_as<std::remove_cvref_t<std::ranges::range_value_t<R>>, ShardExtent> &&
      (!std::same_as<std::remove_cvref_t<R>, TensorRegion>)explicit TensorRegion(R&& range) {
    if constexpr (std::ranges::sized_range<R>)
      extents.reserve(std::ranges::size(range));
    for (auto&& extent : range)
      extents.push_back(extent);
  }

  // Extent i has axis i, the pair's start and both ends at the pair's end; none when a
  // position does not fit in 16 bits.
  [[nodiscard]] static std::optional<TensorRegion> logical_bounds(
      std::span<const std::pair<uint32_t, uint32_t>> bounds);
  // The overlap of the logical ranges, without padding; none when the ranks or axes differ or
  // some dimension does not overlap (ranges that only touch do not overlap).
  [[nodiscard]] static std::optional<TensorRegion> intersection(const TensorRegion& a,
                                                                const TensorRegion& b);
  // Product of the logical lengths (a negative length counts 0), saturating; 1 without extents.
  [[nodiscard]] uint64_t logical_elements() const;
  // Every physical end cut to its logical end.
  [[nodiscard]] TensorRegion logical() const;
  // Every logical end raised to its physical end.
  [[nodiscard]] TensorRegion physical() const;
  // Whether some axis holds no element, not even padding: a shard of such a region stores
  // nothing, so no kernel runs on it.
  [[nodiscard]] bool holds_no_element() const {
    return std::ranges::any_of(
        extents, [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
  }

  [[nodiscard]] std::size_t size() const { return extents.size(); }
  [[nodiscard]] bool empty() const { return extents.empty(); }
  [[nodiscard]] ShardExtent& operator[](std::size_t i) { return extents[i]; }
  [[nodiscard]] const ShardExtent& operator[](std::size_t i) const { return extents[i]; }
  [[nodiscard]] auto begin() { return extents.begin(); }
  [[nodiscard]] auto end() { return extents.end(); }
  [[nodiscard]] auto begin() const { return extents.begin(); }
  [[nodiscard]] auto end() const { return extents.end(); }

  friend bool operator==(const TensorRegion&, const TensorRegion&) = default;
  friend auto operator<=>(const TensorRegion&, const TensorRegion&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorRegion& r) {
    return H::combine(std::move(h), r.extents);
  }
};

void debug_write(DebugOut& out, const TensorRegion& region);

// `TensorRegion::logical_elements` of extents that are not held in a region.
[[nodiscard]] uint64_t logical_elements(std::span<const ShardExtent> extents);

// Why a shard's stored size has no value.
enum class ShardSizeFault : uint8_t {
  // Some extent ends physically before it starts.
  ReversedExtent,
  // The byte count passes 64 bits.
  Overflow,
};

// The elements a shard (or a view of one) stores: the product of its extents' physical lengths,
// padding included. A reversed extent is reported before an overflow; an empty extent makes the
// count 0 however large the others are.
[[nodiscard]] std::expected<uint64_t, ShardSizeFault> physical_shard_elements(
    std::span<const ShardExtent> extents);

// The bytes a shard occupies: `physical_shard_elements` times the element size, with the same
// faults.
[[nodiscard]] std::expected<uint64_t, ShardSizeFault> physical_shard_bytes(
    const TensorRegion& extents, Precision precision);

// ---------------------------------------------------------------------------------------------
// Layout resolution

// The part of a split dimension one coordinate holds: [start, logical_end) real elements,
// [logical_end, physical_end) padding.
struct AxisBounds {
  uint32_t start = 0;
  uint32_t logical_end = 0;
  uint32_t physical_end = 0;

  // `ShardExtent::physical_length` of these bounds.
  [[nodiscard]] constexpr std::optional<uint32_t> physical_length() const {
    return ShardExtent{0, start, logical_end, physical_end}.physical_length();
  }

  friend bool operator==(const AxisBounds&, const AxisBounds&) = default;
  friend auto operator<=>(const AxisBounds&, const AxisBounds&) = default;
};

void debug_write(DebugOut& out, const AxisBounds& bounds);

// How the blocks of one padding group are dealt to its parts: the first `extra` parts get
// base + 1 blocks, the others base blocks.
struct PartitionGeometry {
  uint32_t parts_per_group = 0;
  uint32_t blocks_per_group = 0;
  uint32_t base = 0;
  uint32_t extra = 0;

  friend bool operator==(const PartitionGeometry&, const PartitionGeometry&) = default;
};

// A split dimension of a resolved layout. The operations take the padded shape (and the
// logical shape for the bounds) of the layout they belong to.
struct ResolvedAxis {
  uint64_t index = 0;
  AxisTiling tiling;
  uint32_t tile_stride = 0;

  [[nodiscard]] PartitionGeometry partition_geometry(const TensorShape& padded_shape) const;
  // blocks x block_size rounded up to the shard padding multiple, saturating.
  [[nodiscard]] uint32_t padded_block_width(uint32_t blocks) const;
  // The widest part's stored extent.
  [[nodiscard]] uint32_t maximum_physical_extent(const TensorShape& padded_shape) const;
  // The stored extents of all parts added up, saturating.
  [[nodiscard]] uint64_t total_physical_extent(const TensorShape& padded_shape) const;
  [[nodiscard]] Result<AxisBounds, LayoutError> bounds(const TensorShape& shape,
                                                       const TensorShape& padded_shape,
                                                       uint32_t coordinate) const;

  friend bool operator==(const ResolvedAxis&, const ResolvedAxis&) = default;
};

void debug_write(DebugOut& out, const ResolvedAxis& axis);

// Linear ownership deals the flattened tensor to the tiles in whole grains; axis ownership
// splits chosen dimensions into parts.
struct ResolvedOwnership {
  struct Linear {
    uint32_t grain;
    friend bool operator==(const Linear&, const Linear&) = default;
  };
  struct Axes {
    friend bool operator==(const Axes&, const Axes&) = default;
  };

  std::variant<Linear, Axes> value;

  [[nodiscard]] const Linear* linear() const { return std::get_if<Linear>(&value); }
  [[nodiscard]] bool is_axes() const { return std::holds_alternative<Axes>(value); }

  friend bool operator==(const ResolvedOwnership&, const ResolvedOwnership&) = default;
};

void debug_write(DebugOut& out, const ResolvedOwnership& ownership);

// The piece one tile holds. Under linear ownership a tile holds one shard per row segment.
struct ResolvedShard {
  uint16_t tile = 0;
  TensorRegion extents;

  friend bool operator==(const ResolvedShard&, const ResolvedShard&) = default;
};

void debug_write(DebugOut& out, const ResolvedShard& shard);

// The pieces of a resolved layout packed into two lists, without one allocation per piece: piece
// i belongs to tiles[i] and has the `rank` extents of `extents` from i * rank on.
struct ShardTable {
  std::size_t rank = 0;
  std::vector<uint16_t> tiles;
  std::vector<ShardExtent> extents;

  [[nodiscard]] std::size_t size() const { return tiles.size(); }
  [[nodiscard]] std::span<const ShardExtent> piece(std::size_t i) const {
    return std::span(extents).subspan(i * rank, rank);
  }
  // Appends a piece of the tile and returns its `rank` extents to be filled in; the span is
  // valid until the next piece is added.
  [[nodiscard]] std::span<ShardExtent> add_piece(uint16_t tile);
};

// A layout bound to a shape; produced only by Layout::resolve and immutable afterwards.
class ResolvedLayout {
 public:
  [[nodiscard]] const TensorShape& shape() const { return shape_; }
  // Split dimensions rounded up group by group; equal to the shape under linear ownership.
  [[nodiscard]] const TensorShape& padded_shape() const { return padded_shape_; }
  [[nodiscard]] uint16_t tile_count() const { return tile_count_; }
  [[nodiscard]] uint16_t replicas() const { return replicas_; }
  // One per axis tiling in the tiling's order; empty under linear ownership.
  [[nodiscard]] std::span<const ResolvedAxis> axes() const { return axes_; }
  [[nodiscard]] const ResolvedOwnership& ownership() const { return ownership_; }

  // The first resolved axis of the dimension, or nullptr (an unsplit dimension, or linear
  // ownership).
  [[nodiscard]] const ResolvedAxis* axis(uint64_t index) const;
  // The bounds of one part of a split dimension; none when the dimension is not split or the
  // coordinate has no bounds.
  [[nodiscard]] std::optional<AxisBounds> axis_bounds(uint64_t index, uint32_t coordinate) const;
  // The largest stored extent of a dimension over the tiles; none when the index is not below
  // the rank.
  [[nodiscard]] std::optional<uint32_t> maximum_axis_extent(uint64_t index) const;
  // What tiles store of one dimension under axis ownership, part by part in coordinate order:
  // the whole dimension when it is not split. Every tile's piece holds one of them, and every
  // part is some tile's, so a rule about the parts holds for the pieces without a walk over the
  // tiles. The dimension must lie inside the shape.
  [[nodiscard]] std::vector<ShardExtent> part_extents(std::size_t dimension) const;
  // Whether some tile's piece holds no real element (never under linear ownership).
  [[nodiscard]] bool has_empty_shards() const;

  // The number of pieces `shard_extents` lists: the tile count under axis ownership, the row
  // segments under linear ownership (counted by a walk over the tiles, without listing them).
  [[nodiscard]] uint64_t shard_count() const;
  // Every tile's piece, ordered by tile (and by row within a tile under linear ownership).
  [[nodiscard]] std::vector<ResolvedShard> shard_extents() const;
  // The same pieces in the same order, packed into one table.
  [[nodiscard]] ShardTable shard_table() const;
  // The row-segment shards of linear ownership in grains of `grain` elements (not 0).
  [[nodiscard]] std::vector<ResolvedShard> linear_shard_extents(uint32_t grain) const;

  // Elements the tile stores, padding included; none for a tile at or beyond the tile count,
  // or when the count exceeds 64 bits.
  [[nodiscard]] std::optional<uint64_t> tile_elements(uint16_t tile) const;
  // Elements of all tiles, padding and replicas included (the logical count under linear
  // ownership); saturating.
  [[nodiscard]] uint64_t total_elements() const;
  // Elements of the largest piece; saturating.
  [[nodiscard]] uint64_t maximum_tile_elements() const;

  friend bool operator==(const ResolvedLayout&, const ResolvedLayout&) = default;
  friend void debug_write(DebugOut& out, const ResolvedLayout& layout);

 private:
  friend struct Layout;
  ResolvedLayout() = default;

  // What tiles store of one dimension under axis ownership, by part coordinate: a single entry,
  // the whole dimension, when it is not split.
  struct DimensionParts {
    const ResolvedAxis* split = nullptr;
    std::vector<ShardExtent> extents;
  };

  // The part coordinate of a tile along a resolved axis.
  [[nodiscard]] uint32_t coordinate(const ResolvedAxis& axis, uint16_t tile) const;
  // The coordinate of a tile's part of a dimension: 0 when the dimension is not split.
  [[nodiscard]] uint32_t part_coordinate(const ResolvedAxis* split, uint16_t tile) const;
  // Bounds that resolution has already proven valid.
  [[nodiscard]] AxisBounds valid_bounds(const ResolvedAxis& axis, uint32_t coordinate) const;
  // The resolved axis of each dimension (nullptr when unsplit), so that per-tile walks do not
  // search the axes once per dimension and tile.
  [[nodiscard]] std::vector<const ResolvedAxis*> axes_by_dimension() const;
  // What a part stores of one dimension under axis ownership: its bounds when the dimension is
  // split, else the whole dimension.
  [[nodiscard]] ShardExtent part_extent(std::size_t dimension, const ResolvedAxis* split,
                                        uint32_t coordinate) const;
  // The part of one dimension that a tile stores.
  [[nodiscard]] ShardExtent tile_extent(std::size_t dimension, const ResolvedAxis* split,
                                        uint16_t tile) const;
  // Every part of every dimension, worked out once so that a walk over all tiles looks each
  // tile's extents up instead of resolving them tile by tile.
  [[nodiscard]] std::vector<DimensionParts> dimension_parts() const;
  // Calls add(tile, extents) for every tile's piece under axis ownership, in tile order.
  template <class Add>
  void for_each_axis_piece(Add add) const;
  // The row-segment pieces of linear ownership, as `linear_shard_extents` lists them.
  [[nodiscard]] ShardTable linear_shard_table(uint32_t grain) const;
  // `tile_elements` of a tile below the tile count, with the axes already looked up.
  [[nodiscard]] std::optional<uint64_t> counted_tile_elements(
      uint16_t tile, std::span<const ResolvedAxis* const> by_dimension) const;
  // Whether `shard_extents` stays within the list size that resolution accepts.
  [[nodiscard]] bool has_bounded_shard_list() const;

  TensorShape shape_;
  TensorShape padded_shape_;
  uint16_t tile_count_ = 0;
  uint16_t replicas_ = 0;
  InlineVector<ResolvedAxis, TensorTiling::kInlineAxes> axes_;
  ResolvedOwnership ownership_;
};

// The (start, logical_end, physical_end) of part `coordinate` of a dimension cut by `tiling`
// with the given padded and logical extents; `axis` is the dimension index for errors.
[[nodiscard]] Result<AxisBounds, LayoutError> resolve_axis_bounds(const AxisTiling& tiling,
                                                                  uint32_t padded_extent,
                                                                  uint32_t logical_extent,
                                                                  uint32_t coordinate,
                                                                  uint64_t axis);

// Checks that every piece of the tiling is held by exactly `replicas` of the tiles.
[[nodiscard]] Result<void, LayoutError> validate_tile_mapping(std::span<const AxisTiling> tilings,
                                                              uint16_t replicas,
                                                              std::span<const uint32_t> strides,
                                                              uint16_t tile_count);

// The quick test: the split dimensions form a dense mixed radix whose smallest stride divides
// the replica count.
[[nodiscard]] bool has_regular_tile_mapping(std::span<const AxisTiling> tilings, uint16_t replicas,
                                            std::span<const uint32_t> strides);

}  // namespace vyx::codegen
