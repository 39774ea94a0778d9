/*
 * Builds the layouts that place a tensor on tiles and answers questions about them: how axes
 * resolve against a rank, which storage orders are compatible, which tile strides a tiling implies
 * and how many elements or bytes a region covers. A Layout joins a storage order, a tiling and a
 * memory class, and the named factories compose these from axis tilings whose order and strides
 * decide which tile owns which part. The factories do not check their arguments; faults surface as
 * LayoutError or ShardSizeFault values from the functions that resolve or measure. The debug_write
 * overloads give these types their text.
 */
#include "vyx/codegen/layout.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/target/memory.h"

namespace vyx::codegen {

// ---------------------------------------------------------------------------------------------
// Precisions, memory classes, padding

uint64_t Precision::bytes() const {
  // The switch has no default, so a compiler can warn when a new kind is added without a size. The
  // assertion after it is reached only by a value outside the enumerators.
  switch (kind_) {
    case Kind::F8E4M3:
      return 1;
    case Kind::F16:
      return 2;
    case Kind::F32:
      return 4;
  }
  VYX_ASSERT(false, "unknown precision");
}

// F8E4M3 is the one kind printed as a record, because its scale exponent distinguishes otherwise
// equal precisions. The other two print a bare name.
void debug_write(DebugOut& out, const Precision& precision) {
  switch (precision.kind()) {
    case Precision::Kind::F8E4M3:
      DebugRecord(out, "F8E4M3").field("scale_exponent", precision.scale_exponent());
      return;
    case Precision::Kind::F16:
      out.write("F16");
      return;
    case Precision::Kind::F32:
      out.write("F32");
      return;
  }
}

void debug_write(DebugOut& out, MemoryClass memory_class) {
  out.write(memory_class == MemoryClass::Standard ? "Standard" : "Interleaved");
}

// The element size is defined by the target description; this merely turns the memory class into
// the flag that the target function takes.
uint32_t memory_element_bytes(MemoryClass memory_class) {
  return target::memory_element_bytes(memory_class == MemoryClass::Interleaved);
}

void debug_write(DebugOut& out, Padding padding) {
  out.write(padding == Padding::Reject ? "Reject" : "Zero");
}

// ---------------------------------------------------------------------------------------------
// Axes

Result<uint64_t, LayoutError> TensorAxis::resolve(uint64_t rank) const {
  // FromStart counts from 0 and FromEnd counts from 1, so for rank 4 FromEnd(1) is axis 3 and
  // FromEnd(4) is axis 0. Linear stands for the flattened tensor and has no single dimension, so
  // resolving it fails for every rank.
  switch (kind_) {
    case Kind::FromStart:
      if (index_ < rank)
        return uint64_t{index_};
      break;
    case Kind::FromEnd:
      // Both bounds are needed. Index 0 would give an axis equal to the rank, one past the last,
      // and an index above the rank would wrap the unsigned subtraction into a huge axis number.
      if (index_ >= 1 && index_ <= rank)
        return rank - index_;
      break;
    case Kind::Linear:
      break;
  }
  // Reached by breaking out of any case above. The unresolved axis is returned together with the
  // rank, so the message can name the axis in the form the caller used.
  return std::unexpected(LayoutError::AxisOutOfRange{*this, rank});
}

void debug_write(DebugOut& out, const TensorAxis& axis) {
  switch (axis.kind()) {
    case TensorAxis::Kind::FromStart:
      DebugTuple(out, "FromStart").item(axis.index());
      return;
    case TensorAxis::Kind::FromEnd:
      DebugTuple(out, "FromEnd").item(axis.index());
      return;
    case TensorAxis::Kind::Linear:
      out.write("Linear");
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string LayoutError::message() const {
  // The error object is itself visited as a variant, and the chain picks the text from the type of
  // the active alternative at compile time.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EmptyTileGroup>) {
          return "layout has an empty tile group";
        } else if constexpr (std::is_same_v<E, EmptyAxisTiling>) {
          return "axis tiling must have nonzero partitions and block size";
        } else if constexpr (std::is_same_v<E, TileCountOverflow>) {
          return "tile count calculation overflowed";
        } else if constexpr (std::is_same_v<E, AxisOutOfRange>) {
          // The axis goes through its debug text, so the message reads like "axis FromEnd(3) is
          // outside rank 2" and shows which end was counted from.
          return fmt::format("axis {} is outside rank {}", debug_text(e.axis), e.rank);
        } else if constexpr (std::is_same_v<E, RankTooLarge>) {
          return fmt::format("tensor rank {} cannot be represented by shard axis identifiers",
                             e.rank);
        } else if constexpr (std::is_same_v<E, InvalidStorageOrder>) {
          return "storage axes or permutation are invalid";
        } else if constexpr (std::is_same_v<E, DuplicateAxis>) {
          return fmt::format("axis {} is tiled more than once", e.axis);
        } else if constexpr (std::is_same_v<E, IndivisibleAxis>) {
          return fmt::format("axis {} extent {} is not divisible by block size {}", e.axis,
                             e.extent, e.block_size);
        } else if constexpr (std::is_same_v<E, IndivisibleShard>) {
          return fmt::format("shard extent {} is not divisible by block size {}", e.extent,
                             e.block_size);
        } else if constexpr (std::is_same_v<E, InvalidPaddingGroups>) {
          return fmt::format(
              "axis extent {} cannot be divided into {} padding groups and {} "
              "partitions",
              e.extent, e.groups, e.partitions);
        } else if constexpr (std::is_same_v<E, ExtentOverflow>) {
          return fmt::format("padded extent for axis {} overflowed", e.axis);
        } else if constexpr (std::is_same_v<E, TileCountMismatch>) {
          return fmt::format("layout declares {} tiles but its tiling implies {}", e.declared,
                             e.implied);
        } else {
          // The last branch takes whatever the chain has not handled, and the assertion pins that
          // to a single type. Adding an alternative to the variant therefore fails to compile here
          // until it gets its own message.
          static_assert(std::is_same_v<E, InvalidTileMapping>);
          return "tile strides do not form the declared partition and replica mapping";
        }
      },
      *this);
}

// Mirrors the chain in message() but prints variant names and raw fields. Both have to be extended
// together when an alternative is added.
void debug_write(DebugOut& out, const LayoutError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LayoutError::EmptyTileGroup>) {
          out.write("EmptyTileGroup");
        } else if constexpr (std::is_same_v<E, LayoutError::EmptyAxisTiling>) {
          out.write("EmptyAxisTiling");
        } else if constexpr (std::is_same_v<E, LayoutError::TileCountOverflow>) {
          out.write("TileCountOverflow");
        } else if constexpr (std::is_same_v<E, LayoutError::AxisOutOfRange>) {
          DebugRecord(out, "AxisOutOfRange").field("axis", e.axis).field("rank", e.rank);
        } else if constexpr (std::is_same_v<E, LayoutError::RankTooLarge>) {
          DebugTuple(out, "RankTooLarge").item(e.rank);
        } else if constexpr (std::is_same_v<E, LayoutError::InvalidStorageOrder>) {
          out.write("InvalidStorageOrder");
        } else if constexpr (std::is_same_v<E, LayoutError::DuplicateAxis>) {
          DebugTuple(out, "DuplicateAxis").item(e.axis);
        } else if constexpr (std::is_same_v<E, LayoutError::IndivisibleAxis>) {
          DebugRecord(out, "IndivisibleAxis")
              .field("axis", e.axis)
              .field("extent", e.extent)
              .field("block_size", e.block_size);
        } else if constexpr (std::is_same_v<E, LayoutError::IndivisibleShard>) {
          DebugRecord(out, "IndivisibleShard")
              .field("extent", e.extent)
              .field("block_size", e.block_size);
        } else if constexpr (std::is_same_v<E, LayoutError::InvalidPaddingGroups>) {
          DebugRecord(out, "InvalidPaddingGroups")
              .field("groups", e.groups)
              .field("partitions", e.partitions)
              .field("extent", e.extent);
        } else if constexpr (std::is_same_v<E, LayoutError::ExtentOverflow>) {
          DebugTuple(out, "ExtentOverflow").item(e.axis);
        } else if constexpr (std::is_same_v<E, LayoutError::TileCountMismatch>) {
          DebugRecord(out, "TileCountMismatch")
              .field("declared", e.declared)
              .field("implied", e.implied);
        } else {
          // Same guard as in message(): a new alternative cannot silently print under this name.
          static_assert(std::is_same_v<E, LayoutError::InvalidTileMapping>);
          out.write("InvalidTileMapping");
        }
      },
      error);
}

// ---------------------------------------------------------------------------------------------
// Storage orders

void debug_write(DebugOut& out, NativeKernelOrder order) {
  switch (order) {
    case NativeKernelOrder::Left:
      out.write("Left");
      return;
    case NativeKernelOrder::TransposedLeft:
      out.write("TransposedLeft");
      return;
    case NativeKernelOrder::TransposedRight:
      out.write("TransposedRight");
      return;
    case NativeKernelOrder::Output:
      out.write("Output");
      return;
    case NativeKernelOrder::TransposedOutput:
      out.write("TransposedOutput");
      return;
  }
}

void debug_write(DebugOut& out, F16MicroPanelOrder order) {
  out.write(order == F16MicroPanelOrder::RowsThenColumns ? "RowsThenColumns" : "ColumnsThenRows");
}

// The axes and the block shape are listed as rows, then columns, counted from the end so that
// leading batch dimensions do not matter. The permutation {0, 1} stores them in that same order.
BlockedOrder BlockedOrder::matrix(uint16_t row_block, uint16_t column_block) {
  return BlockedOrder{
      {TensorAxis::FromEnd(2), TensorAxis::FromEnd(1)}, {row_block, column_block}, {0, 1}};
}

// Only the permutation differs from matrix(): {1, 0} stores the column axis first. The block shape
// is still given as rows, then columns, and is not swapped.
BlockedOrder BlockedOrder::transposed_matrix(uint16_t row_block, uint16_t column_block) {
  return BlockedOrder{
      {TensorAxis::FromEnd(2), TensorAxis::FromEnd(1)}, {row_block, column_block}, {1, 0}};
}

namespace {
// Axes are compared as written, without resolving them. An order built with FromStart axes is not
// recognised, even where it would resolve to the last two dimensions of a given tensor, because no
// rank is known here.
bool has_matrix_axes(const BlockedOrder& order) {
  return order.axes[0] == TensorAxis::FromEnd(2) && order.axes[1] == TensorAxis::FromEnd(1);
}
}  // namespace

// Block sizes play no part, so this holds for matrix() orders of any block shape.
bool BlockedOrder::is_matrix() const {
  return has_matrix_axes(*this) && permutation == std::array<uint8_t, 2>{0, 1};
}

bool BlockedOrder::is_transposed_matrix() const {
  return has_matrix_axes(*this) && permutation == std::array<uint8_t, 2>{1, 0};
}

// Returns the two tensor axes in the order in which they are stored. For rank 3, a transposed
// matrix resolves its axes to {1, 2} and the permutation {1, 0} turns that into {2, 1}. Failures
// to resolve come back unchanged, the first axis before the second.
Result<std::array<uint64_t, 2>, LayoutError> BlockedOrder::physical_axes(uint64_t rank) const {
  const auto r0 = axes[0].resolve(rank);
  if (!r0)
    return std::unexpected(r0.error());
  const auto r1 = axes[1].resolve(rank);
  if (!r1)
    return std::unexpected(r1.error());
  // The permutation entries become array indexes below, so values above 1 have to be stopped here.
  // Equal entries would return one axis twice and lose the other. The resolved axes are compared
  // as well, because different spellings can meet: for rank 2, FromStart(1) and FromEnd(1) are
  // both axis 1.
  if (permutation[0] > 1 || permutation[1] > 1 || permutation[0] == permutation[1] || *r0 == *r1)
    return std::unexpected(LayoutError::InvalidStorageOrder{});
  const std::array<uint64_t, 2> resolved{*r0, *r1};
  return std::array<uint64_t, 2>{resolved[permutation[0]], resolved[permutation[1]]};
}

void debug_write(DebugOut& out, const BlockedOrder& order) {
  DebugRecord(out, "BlockedOrder")
      .field("axes", order.axes)
      .field("block_shape", order.block_shape)
      .field("permutation", order.permutation);
}

// Two orders that give the same answer here count as compatible in
// supports_f16_micro_panel_exchange. An empty answer means there are no such panels, and it must
// not be taken as a match with another empty answer.
std::optional<F16MicroPanelOrder> StorageOrder::f16_micro_panel_order() const {
  switch (kind()) {
    case Kind::Linear:
      return std::nullopt;
    case Kind::Blocked:
      // A micro-panel runs along the stored row axis: the tensor's rows in a matrix order, its
      // columns in a transposed one. Blocks over other axes hold no matrix micro-panels.
      if (blocked()->is_matrix())
        return F16MicroPanelOrder::ColumnsThenRows;
      if (blocked()->is_transposed_matrix())
        return F16MicroPanelOrder::RowsThenColumns;
      return std::nullopt;
    case Kind::Native:
      // The two output orders are listed explicitly rather than caught by a default, so a newly
      // added native order draws a compiler warning here instead of quietly counting as having no
      // panels.
      switch (*native()) {
        case NativeKernelOrder::Left:
        case NativeKernelOrder::TransposedRight:
          return F16MicroPanelOrder::RowsThenColumns;
        case NativeKernelOrder::TransposedLeft:
          return F16MicroPanelOrder::ColumnsThenRows;
        case NativeKernelOrder::Output:
        case NativeKernelOrder::TransposedOutput:
          return std::nullopt;
      }
  }
  VYX_ASSERT(false, "unknown storage order");
}

// For blocked orders only the permutation counts, so an order that stores its second axis first
// qualifies over any axes, not just the matrix ones that is_transposed_matrix() accepts.
bool StorageOrder::requires_direct_population() const {
  if (const BlockedOrder* order = blocked())
    return order->permutation == std::array<uint8_t, 2>{1, 0};
  return is_native(NativeKernelOrder::TransposedRight);
}

// Not the opposite of requires_direct_population(): TransposedRight answers true to both, and
// Output answers false to both. Apart from Linear, the accepted orders are those that
// RearrangeTarget::from_order turns into a target, so the two sets should change together.
bool StorageOrder::supports_row_major_population() const {
  switch (kind()) {
    case Kind::Linear:
      return true;
    case Kind::Blocked:
      return blocked()->is_matrix();
    case Kind::Native:
      return is_native(NativeKernelOrder::Left) || is_native(NativeKernelOrder::TransposedRight);
  }
  VYX_ASSERT(false, "unknown storage order");
}

// Gives the column step for an order, or nothing when the order has none. For Left the step
// shrinks as elements grow: 32 one-byte, 16 two-byte or 8 four-byte elements, which is 32 bytes
// each time. Output uses 16 at every precision, and Linear can be cut at any column.
std::optional<uint32_t> StorageOrder::retained_linear_column_grain(Precision precision) const {
  if (kind() == Kind::Linear)
    return 1;
  if (is_native(NativeKernelOrder::Left)) {
    switch (precision.kind()) {
      case Precision::Kind::F8E4M3:
        return 32;
      case Precision::Kind::F16:
        return 16;
      case Precision::Kind::F32:
        return 8;
    }
  }
  if (is_native(NativeKernelOrder::Output))
    return 16;
  return std::nullopt;
}

// The accessors are dereferenced without a check, which relies on kind() having just named the
// alternative that is present.
void debug_write(DebugOut& out, const StorageOrder& order) {
  switch (order.kind()) {
    case StorageOrder::Kind::Linear:
      out.write("Linear");
      return;
    case StorageOrder::Kind::Blocked:
      DebugTuple(out, "Blocked").item(*order.blocked());
      return;
    case StorageOrder::Kind::Native:
      DebugTuple(out, "Native").item(*order.native());
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// GEMM orientation and grid order

void debug_write(DebugOut& out, GemmOrientation orientation) {
  out.write(orientation == GemmOrientation::Normal ? "Normal" : "Swapped");
}

// Swapped exchanges the roles of the last two axes. Factories that use this and column_axis() can
// describe both orientations with one list of axis tilings.
TensorAxis row_axis(GemmOrientation orientation) {
  return orientation == GemmOrientation::Normal ? TensorAxis::FromEnd(2) : TensorAxis::FromEnd(1);
}

TensorAxis column_axis(GemmOrientation orientation) {
  return orientation == GemmOrientation::Normal ? TensorAxis::FromEnd(1) : TensorAxis::FromEnd(2);
}

std::size_t physical_left_input(GemmOrientation orientation) {
  return orientation == GemmOrientation::Normal ? 0 : 1;
}

// Derived from the left index so that the two always name different inputs of the pair: 0 and 1
// for Normal, 1 and 0 for Swapped.
std::size_t physical_right_input(GemmOrientation orientation) {
  return 1 - physical_left_input(orientation);
}

void debug_write(DebugOut& out, GridOrder order) {
  out.write(order == GridOrder::ColumnsFast ? "ColumnsFast" : "RowsFast");
}

// ---------------------------------------------------------------------------------------------
// Tilings

AxisTiling::AxisTiling(TensorAxis axis, uint16_t partitions, uint32_t block_size, Padding padding)
    : axis(axis),
      partitions(partitions),
      padding_groups(1),
      block_size(block_size),
      padding_multiple(block_size),
      shard_padding_multiple(1),
      padding(padding) {}

// Works on a copy, so it can be chained onto a temporary while building an axis list. Without this
// call the stride stays unset and axis_strides() derives it from the position in the list.
AxisTiling AxisTiling::with_tile_stride(uint16_t stride) const {
  AxisTiling copy = *this;
  copy.tile_stride = stride;
  return copy;
}

// Replaces the constructor's default of a single group. The block size and the padding multiple
// taken from it stay as they were.
AxisTiling AxisTiling::with_padding_groups(uint16_t groups) const {
  AxisTiling copy = *this;
  copy.padding_groups = groups;
  return copy;
}

// The constructor sets this multiple to 1, which adds no rounding of its own. It is separate from
// padding_multiple, which starts out equal to the block size.
AxisTiling AxisTiling::with_shard_padding_multiple(uint32_t multiple) const {
  AxisTiling copy = *this;
  copy.shard_padding_multiple = multiple;
  return copy;
}

void debug_write(DebugOut& out, const AxisTiling& tiling) {
  DebugRecord(out, "AxisTiling")
      .field("axis", tiling.axis)
      .field("partitions", tiling.partitions)
      .field("padding_groups", tiling.padding_groups)
      .field("block_size", tiling.block_size)
      .field("padding_multiple", tiling.padding_multiple)
      .field("shard_padding_multiple", tiling.shard_padding_multiple)
      .field("padding", tiling.padding)
      .field("tile_stride", tiling.tile_stride);
}

// The replica count equals the tile count and there are no axes to split, so every tile holds the
// whole tensor.
TensorTiling TensorTiling::replicated(uint16_t tile_count) {
  return TensorTiling{tile_count, tile_count, {}};
}

// Splits the flattened tensor, not one of its dimensions, into blocks of grain elements. Padding
// is rejected, so an extent that does not fit the grain is an error and is not filled up.
TensorTiling TensorTiling::linear(uint16_t tile_count, uint32_t grain) {
  return TensorTiling{
      tile_count, 1, {AxisTiling(TensorAxis::Linear, tile_count, grain, Padding::Reject)}};
}

// A block size of 1 with padding rejected means that the axis is split by single indexes and never
// extended.
TensorTiling TensorTiling::sharded(TensorAxis axis, uint16_t tile_count) {
  return TensorTiling{tile_count, 1, {AxisTiling(axis, tile_count, 1, Padding::Reject)}};
}

// The Linear axis has to be the only one. A tiling that has further axes, or none, such as a
// replicated one, reports no grain.
std::optional<uint32_t> TensorTiling::linear_grain() const {
  if (axes.size() == 1 && axes[0].axis == TensorAxis::Linear)
    return axes[0].block_size;
  return std::nullopt;
}

// Gives, for each axis, the distance in tiles between neighbouring partitions. Unless a stride is
// set, it is the number of replicas times the partitions of all earlier axes. With 2 replicas and
// axes of 3 and 4 partitions the strides are 2 and 6, so the order of the list matters. The result
// is not compared with tile_count here.
Result<std::vector<uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<uint32_t> strides;
  strides.reserve(axes.size());
  uint32_t running = replicas;
  for (const AxisTiling& tiling : axes) {
    const uint32_t stride = tiling.tile_stride.has_value() ? *tiling.tile_stride : running;
    // The running product advances even when the axis has an explicit stride, so later axes
    // without one still count its partitions. It is also computed for the last axis, where it is
    // not needed as a stride but still detects a tile count beyond 32 bits.
    const auto next = checked_mul(running, tiling.partitions);
    if (!next)
      return std::unexpected(LayoutError::TileCountOverflow{});
    running = *next;
    // A stride of zero would put every partition on the same tile. It comes from an explicit 0,
    // from zero replicas or from an earlier axis with zero partitions.
    if (stride == 0)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(stride);
  }
  return strides;
}

void debug_write(DebugOut& out, const TensorTiling& tiling) {
  DebugRecord(out, "TensorTiling")
      .field("tile_count", tiling.tile_count)
      .field("replicas", tiling.replicas)
      .field("axes", tiling.axes);
}

// ---------------------------------------------------------------------------------------------
// Layouts

namespace {

// Keeps the factories below to the parts that differ. The tile count is stored as given and is not
// derived from the replicas and partitions, so callers have to pass values that agree.
Layout make_layout(StorageOrder order, uint16_t tile_count, uint16_t replicas,
                   TensorTiling::Axes axes, MemoryClass memory_class) {
  return Layout{std::move(order), TensorTiling{tile_count, replicas, std::move(axes)},
                memory_class};
}

// Chooses between the plain native order and its transposed counterpart, so that swapping the
// operands of a GEMM changes the storage order together with the axes.
StorageOrder native_for(GemmOrientation orientation, NativeKernelOrder normal,
                        NativeKernelOrder swapped) {
  return StorageOrder::Native(orientation == GemmOrientation::Normal ? normal : swapped);
}

}  // namespace

Layout Layout::row_major(TensorTiling tiling) {
  return Layout{StorageOrder::Linear, std::move(tiling), MemoryClass::Standard};
}

// Splits the second axis from the end, which makes a rank of at least 2 necessary when the layout
// is resolved.
Layout Layout::row_sharded(uint16_t tile_count) {
  return row_major(TensorTiling::sharded(TensorAxis::FromEnd(2), tile_count));
}

Layout Layout::logical_linear(uint16_t tile_count, uint32_t grain) {
  return row_major(TensorTiling::linear(tile_count, grain));
}

// The storage order and memory class are kept while the whole tiling is replaced. Replicas, axis
// splits and their padding from the old layout are all dropped, and each element gets a single
// owner.
Layout Layout::with_retained_order_linear_ownership(uint16_t tile_count, uint32_t grain) const {
  return Layout{order, TensorTiling::linear(tile_count, grain), memory_class};
}

// Rows are divided over the tiles without padding, while columns stay whole on every tile and are
// zero-padded to a multiple of inner. Uneven column counts are therefore accepted, unlike uneven
// row counts under a larger block.
Layout Layout::mpu_left(uint16_t inner, uint16_t tile_count) {
  return make_layout(StorageOrder::Native(NativeKernelOrder::Left), tile_count, 1,
                     {AxisTiling(TensorAxis::FromEnd(2), tile_count, 1, Padding::Reject),
                      AxisTiling(TensorAxis::FromEnd(1), 1, inner, Padding::Zero)},
                     MemoryClass::Standard);
}

// Every row part is held by column_partitions tiles, which is why that number is passed as the
// replica count. Take 2 row parts and 3 columns. With ColumnsFast the row stride is 3, so tiles 0
// to 2 hold part 0 and tiles 3 to 5 hold part 1. With RowsFast the stride is 1 and the parts
// alternate from tile to tile.
Layout Layout::mpu_left_grid(uint16_t inner, uint16_t tile_count, uint16_t row_partitions,
                             uint16_t column_partitions, GridOrder grid_order) {
  // A grid with one column is the plain layout. Returning that form leaves the row stride unset
  // instead of spelling out a stride of 1, so the same placement has one description whichever
  // factory was called.
  if (column_partitions == 1 && row_partitions == tile_count)
    return mpu_left(inner, tile_count);
  const uint16_t row_stride = grid_order == GridOrder::RowsFast ? 1 : column_partitions;
  return make_layout(StorageOrder::Native(NativeKernelOrder::Left), tile_count, column_partitions,
                     {AxisTiling(TensorAxis::FromEnd(2), row_partitions, 1, Padding::Reject)
                          .with_tile_stride(row_stride),
                      AxisTiling(TensorAxis::FromEnd(1), 1, inner, Padding::Zero)},
                     MemoryClass::Standard);
}

// No strides are set, so the list order decides the placement: replicas vary fastest, then the
// inner parts, then the rows. With 2 column partitions, 3 inner partitions and 4 row partitions
// the strides are 2 and 6, and tile_count has to be 24. Reordering the two axes would move shards
// to other tiles.
Layout Layout::mpu_left_parallel_grid(GemmOrientation orientation, uint16_t inner,
                                      uint16_t tile_count, uint16_t row_partitions,
                                      uint16_t column_partitions, uint16_t inner_partitions) {
  return make_layout(
      native_for(orientation, NativeKernelOrder::Left, NativeKernelOrder::TransposedLeft),
      tile_count, column_partitions,
      {AxisTiling(column_axis(orientation), inner_partitions, inner, Padding::Zero),
       AxisTiling(row_axis(orientation), row_partitions, 1, Padding::Reject)},
      MemoryClass::Standard);
}

// Output shards pad their columns with zeros to a multiple of 64 and live in Interleaved memory,
// whereas the Left layouts above use Standard.
Layout Layout::mpu_output(uint16_t tile_count) {
  return make_layout(StorageOrder::Native(NativeKernelOrder::Output), tile_count, 1,
                     {AxisTiling(TensorAxis::FromEnd(2), tile_count, 1, Padding::Reject),
                      AxisTiling(TensorAxis::FromEnd(1), 1, 64, Padding::Zero)},
                     MemoryClass::Interleaved);
}

// Both axes are split here and nothing is replicated. For 2 row and 3 column parts, RowsFast gives
// strides of 1 for rows and 2 for columns, so row 1, column 2 is on tile 5. ColumnsFast gives 3
// for rows and 1 for columns, which places row 1, column 0 on tile 3.
Layout Layout::mpu_output_grid(GemmOrientation orientation, uint32_t output_column_block,
                               uint16_t tile_count, uint16_t row_partitions,
                               uint16_t column_partitions, GridOrder grid_order) {
  // The plain form applies only when every part of it matches, including its fixed column block of
  // 64 and the Normal orientation. As in mpu_left_grid, this avoids a second description of the
  // same placement.
  if (orientation == GemmOrientation::Normal && output_column_block == 64 &&
      column_partitions == 1 && row_partitions == tile_count)
    return mpu_output(tile_count);
  const bool rows_fast = grid_order == GridOrder::RowsFast;
  return make_layout(
      native_for(orientation, NativeKernelOrder::Output, NativeKernelOrder::TransposedOutput),
      tile_count, 1,
      {AxisTiling(column_axis(orientation), column_partitions, output_column_block, Padding::Zero)
           .with_tile_stride(rows_fast ? row_partitions : 1),
       AxisTiling(row_axis(orientation), row_partitions, 1, Padding::Reject)
           .with_tile_stride(rows_fast ? 1 : column_partitions)},
      MemoryClass::Interleaved);
}

// The columns are copied rather than split: each row part sits on column_replicas neighbouring
// tiles, because the row axis comes first and its unset stride becomes the replica count.
Layout Layout::mpu_output_replicated_grid(uint16_t tile_count, uint16_t row_partitions,
                                          uint16_t column_replicas) {
  if (column_replicas == 1 && row_partitions == tile_count)
    return mpu_output(tile_count);
  return make_layout(StorageOrder::Native(NativeKernelOrder::Output), tile_count, column_replicas,
                     {AxisTiling(TensorAxis::FromEnd(2), row_partitions, 1, Padding::Reject),
                      AxisTiling(TensorAxis::FromEnd(1), 1, 64, Padding::Zero)},
                     MemoryClass::Interleaved);
}

// Starts from the output layout and changes only the order, so the result keeps the padding to 64
// columns and the Interleaved memory class. It is therefore not equal to mpu_left(64, tile_count),
// which uses Standard memory.
Layout Layout::mpu_left_result(uint16_t tile_count) {
  Layout layout = mpu_output(tile_count);
  layout.order = StorageOrder::Native(NativeKernelOrder::Left);
  return layout;
}

Layout Layout::mpu_left_result_grid(GemmOrientation orientation, uint32_t output_column_block,
                                    uint16_t tile_count, uint16_t row_partitions,
                                    uint16_t column_partitions, GridOrder grid_order) {
  // The grid function may return its plain one-column form, which is fine here because the order
  // is overwritten either way. The tiling and memory class pass through unchanged.
  Layout layout = mpu_output_grid(orientation, output_column_block, tile_count, row_partitions,
                                  column_partitions, grid_order);
  layout.order =
      native_for(orientation, NativeKernelOrder::Left, NativeKernelOrder::TransposedLeft);
  return layout;
}

Layout Layout::block_major_matrix_storage(GemmOrientation orientation, uint16_t inner_block,
                                          uint32_t output_column_block, uint16_t column_partitions,
                                          uint16_t inner_partitions, uint16_t copies,
                                          MemoryClass memory_class) {
  const BlockedOrder order = orientation == GemmOrientation::Normal
                                 ? BlockedOrder::matrix(inner_block, 16)
                                 : BlockedOrder::transposed_matrix(inner_block, 16);
  // A tile count beyond 16 bits becomes 0 rather than saturating, so resolution rejects the
  // layout as an empty tile group instead of accepting a tiling of the wrong size.
  const uint64_t tiles = uint64_t{column_partitions} * inner_partitions * copies;
  // Three 16-bit factors cannot overflow the 64-bit product. A product of 65535 is kept, while 256
  // times 256, which is 65536, becomes 0.
  const uint16_t tile_count =
      tiles > std::numeric_limits<uint16_t>::max() ? 0 : static_cast<uint16_t>(tiles);
  // Columns vary fastest, then the copies, then the inner parts. With 4 column parts, 2 inner
  // parts and 3 copies there are 24 tiles: columns step by 1, copies by 4 and inner parts by 12.
  // The copies have no axis of their own, so the inner stride has to leave room for them. Where
  // that stride saturates, the tile count above is already 0.
  return make_layout(
      StorageOrder::Blocked(order), tile_count, copies,
      {AxisTiling(column_axis(orientation), column_partitions, output_column_block, Padding::Zero)
           .with_tile_stride(1),
       AxisTiling(row_axis(orientation), inner_partitions, inner_block, Padding::Zero)
           .with_tile_stride(saturating_mul_u16(column_partitions, copies))},
      memory_class);
}

// Only the columns are split, in blocks of 64 over all tiles. The rows form one part padded to
// row_block, and there is a single copy.
Layout Layout::block_major_matrix(uint16_t row_block, uint16_t tile_count) {
  return block_major_matrix_storage(GemmOrientation::Normal, row_block, 64, tile_count, 1, 1,
                                    MemoryClass::Standard);
}

// The counterpart of mpu_left_grid: columns are split, and each column part is repeated once per
// row partition, so row_partitions is the replica count and the row axis has a single part.
Layout Layout::block_major_matrix_grid(uint16_t inner, uint32_t output_column_block,
                                       uint16_t tile_count, uint16_t row_partitions,
                                       uint16_t column_partitions, GridOrder grid_order) {
  // With RowsFast the copies of one column part sit next to each other, so the next part starts
  // row_partitions tiles later. With ColumnsFast neighbouring tiles hold neighbouring column
  // parts.
  const uint16_t column_stride = grid_order == GridOrder::RowsFast ? row_partitions : 1;
  return make_layout(
      StorageOrder::Blocked(BlockedOrder::matrix(inner, 16)), tile_count, row_partitions,
      {AxisTiling(TensorAxis::FromEnd(2), 1, inner, Padding::Zero),
       AxisTiling(TensorAxis::FromEnd(1), column_partitions, output_column_block, Padding::Zero)
           .with_tile_stride(column_stride)},
      MemoryClass::Standard);
}

// Heads vary fastest: with 8 heads and 4 query parts, head 3 of part 2 is on tile 3 + 2 * 8 = 19.
// Both strides are explicit, so the placement does not depend on the rows being listed before the
// heads.
TensorTiling Layout::attention_tiling(uint16_t heads, uint16_t query_partitions) {
  return TensorTiling{
      saturating_mul_u16(heads, query_partitions),
      1,
      {AxisTiling(TensorAxis::FromEnd(2), query_partitions, 1, Padding::Reject)
           .with_tile_stride(heads),
       AxisTiling(TensorAxis::FromEnd(3), heads, 1, Padding::Reject).with_tile_stride(1)}};
}

namespace {
Layout attention_layout(StorageOrder order, uint16_t heads, uint16_t query_partitions) {
  TensorTiling tiling = Layout::attention_tiling(heads, query_partitions);
  // The last axis has one partition, so it adds zero padding to a multiple of 16 without changing
  // the number of tiles.
  tiling.axes.push_back(AxisTiling(TensorAxis::FromEnd(1), 1, 16, Padding::Zero));
  return Layout{std::move(order), std::move(tiling), MemoryClass::Standard};
}
}  // namespace

// Shares its tiling with attention_output and differs from it only in storage order, so a query
// shard and the output shard of the same head and row part are on the same tile.
Layout Layout::attention_query(uint16_t heads, uint16_t query_partitions) {
  return attention_layout(StorageOrder::Native(NativeKernelOrder::Left), heads, query_partitions);
}

Layout Layout::attention_output(uint16_t heads, uint16_t query_partitions) {
  return attention_layout(StorageOrder::Linear, heads, query_partitions);
}

// Heads step by 1 and key parts by the number of heads, the same scheme as in attention_tiling,
// but the split axis is zero-padded in blocks of 64. A single part with 100 keys is padded to 128,
// where the query tiling would take rows one at a time without padding. The last axis is padded to
// 16 and not split.
Layout Layout::attention_key(uint16_t heads, uint16_t key_partitions) {
  return make_layout(
      StorageOrder::Native(NativeKernelOrder::TransposedRight),
      saturating_mul_u16(heads, key_partitions), 1,
      {AxisTiling(TensorAxis::FromEnd(3), heads, 1, Padding::Reject).with_tile_stride(1),
       AxisTiling(TensorAxis::FromEnd(2), key_partitions, 64, Padding::Zero)
           .with_tile_stride(heads),
       AxisTiling(TensorAxis::FromEnd(1), 1, 16, Padding::Zero)},
      MemoryClass::Standard);
}

Layout Layout::attention_block_major_key_value(uint16_t heads, uint16_t key_partitions) {
  Layout layout = attention_key(heads, key_partitions);
  // Only the order changes. Its 64 by 16 blocks match the padding multiples set by attention_key,
  // so padded shards consist of whole blocks; change the numbers in both places together.
  layout.order = StorageOrder::Blocked(BlockedOrder::matrix(64, 16));
  return layout;
}

void debug_write(DebugOut& out, const Layout& layout) {
  DebugRecord(out, "Layout")
      .field("order", layout.order)
      .field("tiling", layout.tiling)
      .field("memory_class", layout.memory_class);
}

// ---------------------------------------------------------------------------------------------
// Formats and types

bool TensorFormat::supports_f16_micro_panel_exchange(const TensorFormat& source,
                                                     const TensorFormat& destination) {
  // Both sides have to be F16, since the panel order is defined for that precision alone. Tilings
  // and memory classes are not compared.
  if (source.precision != Precision::F16 || destination.precision != Precision::F16)
    return false;
  const auto order = source.layout.order.f16_micro_panel_order();
  // The has_value() check is essential because two empty optionals compare equal. Without it, a
  // pair such as Linear and Output would pass although neither has micro-panels.
  return order.has_value() && order == destination.layout.order.f16_micro_panel_order();
}

void debug_write(DebugOut& out, const TensorFormat& format) {
  DebugRecord(out, "TensorFormat")
      .field("precision", format.precision)
      .field("layout", format.layout);
}

void debug_write(DebugOut& out, const TensorType& type) {
  DebugRecord(out, "TensorType").field("shape", type.shape).field("format", type.format);
}

// ---------------------------------------------------------------------------------------------
// Regions

void debug_write(DebugOut& out, const ShardExtent& extent) {
  DebugRecord(out, "ShardExtent")
      .field("axis", extent.axis)
      .field("start", extent.start)
      .field("logical_end", extent.logical_end)
      .field("physical_end", extent.physical_end);
}

// Turns start and end pairs into a region without padding, numbering the axes by position. The
// pairs are not checked for reversed bounds here; an inverted pair counts as zero elements in
// logical_elements().
std::optional<TensorRegion> TensorRegion::logical_bounds(
    std::span<const std::pair<uint32_t, uint32_t>> bounds) {
  // Axis numbers are 16 bits wide and start at 0, so 65536 bounds still fit and one more would
  // wrap back to axis 0. The sum is done in std::size_t so that the added 1 does not overflow.
  if (bounds.size() > std::size_t{std::numeric_limits<uint16_t>::max()} + 1)
    return std::nullopt;
  TensorRegion region;
  region.extents.reserve(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [start, end] = bounds[i];
    region.extents.push_back(ShardExtent{static_cast<uint16_t>(i), start, end, end});
  }
  return region;
}

// Works on logical ends and ignores padding, and the result has none. [0, 10) and [6, 20) give [6,
// 10), while ranges that merely touch, such as [0, 6) and [6, 20), give nothing. The axis is taken
// from the first argument, so the caller has to make sure both match.
std::optional<ShardExtent> logical_overlap(const ShardExtent& a, const ShardExtent& b) {
  const uint32_t start = std::max(a.start, b.start);
  const uint32_t end = std::min(a.logical_end, b.logical_end);
  if (start >= end)
    return std::nullopt;
  return ShardExtent{a.axis, start, end, end};
}

// Extents are paired by position, so both regions must list the same axes in the same order. One
// axis without overlap empties the whole result. Two regions with no extents intersect in a region
// with no extents, which counts as one element and not as an empty region.
std::optional<TensorRegion> TensorRegion::intersection(const TensorRegion& a,
                                                       const TensorRegion& b) {
  if (a.extents.size() != b.extents.size())
    return std::nullopt;
  TensorRegion region;
  region.extents.reserve(a.extents.size());
  for (std::size_t i = 0; i < a.extents.size(); ++i) {
    if (a.extents[i].axis != b.extents[i].axis)
      return std::nullopt;
    const auto overlap = logical_overlap(a.extents[i], b.extents[i]);
    if (!overlap)
      return std::nullopt;
    region.extents.push_back(*overlap);
  }
  return region;
}

uint64_t TensorRegion::logical_elements() const {
  // The namespace is spelled out because the member function of the same name hides the free one
  // inside this class.
  return codegen::logical_elements(extents);
}

// An empty list yields 1, the size of a scalar. The product saturates instead of failing, so a
// very large result is a lower bound and not an exact count.
uint64_t logical_elements(std::span<const ShardExtent> extents) {
  uint64_t product = 1;
  for (const ShardExtent& extent : extents) {
    // The comparison comes first because the unsigned difference of a reversed extent would wrap
    // to a huge length. Such an extent counts as 0 and makes the whole product 0, even after
    // earlier factors have saturated.
    const uint64_t length =
        extent.logical_end > extent.start ? uint64_t{extent.logical_end - extent.start} : 0;
    product = saturating_mul(product, length);
  }
  return product;
}

// Pulls the physical ends back to the logical ones, which removes the padding from a copy and
// leaves this region as it was.
TensorRegion TensorRegion::logical() const {
  TensorRegion region = *this;
  for (ShardExtent& extent : region.extents)
    extent.physical_end = extent.logical_end;
  return region;
}

// The reverse of logical(): padding is counted as data, so logical_elements() on the result
// measures the padded shape.
TensorRegion TensorRegion::physical() const {
  TensorRegion region = *this;
  for (ShardExtent& extent : region.extents)
    extent.logical_end = extent.physical_end;
  return region;
}

void debug_write(DebugOut& out, const TensorRegion& region) {
  DebugRecord(out, "TensorRegion").field("extents", region.extents);
}

// Counts elements including padding and, unlike logical_elements(), reports bad input instead of
// hiding it as 0 or a saturated number.
std::expected<uint64_t, ShardSizeFault> physical_shard_elements(
    std::span<const ShardExtent> extents) {
  ElementCount elements;
  for (const ShardExtent& extent : extents) {
    const std::optional<uint32_t> length = extent.physical_length();
    if (!length)
      return std::unexpected(ShardSizeFault::ReversedExtent);
    elements.multiply(*length);
  }
  // Overflow is looked at only after all extents have been multiplied in. A reversed extent
  // anywhere in the list is therefore reported first, even when the sizes before it are already
  // too large.
  const std::optional<uint64_t> count = elements.value();
  if (!count)
    return std::unexpected(ShardSizeFault::Overflow);
  return *count;
}

std::expected<uint64_t, ShardSizeFault> physical_shard_bytes(const TensorRegion& extents,
                                                             Precision precision) {
  const auto count = physical_shard_elements(extents.extents);
  if (!count)
    return std::unexpected(count.error());
  // Needs its own check, because a count that fits in 64 bits can still overflow as bytes: 2^62
  // elements of F32 take 2^64 bytes.
  const std::optional<uint64_t> bytes = checked_mul_u64(*count, precision.bytes());
  if (!bytes)
    return std::unexpected(ShardSizeFault::Overflow);
  return *bytes;
}

}  // namespace vyx::codegen
