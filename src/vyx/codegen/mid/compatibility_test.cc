/*
 * Tests how a tensor format is reduced to the record that says whether two formats look alike to a
 * consumer. Small builders make formats that differ from a shared 4-tile row-sharded F16 base in a
 * known way, and the table test compares the records of two formats for equality or inequality.
 * Further tests pin the exact contents and printed text of a record, then the sort order of
 * storage orders and of whole records. The builders return fresh values, so no state passes
 * between tests.
 */
#include "vyx/codegen/mid/compatibility.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen::mid {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace, so this stands outside the one below. Moved in there, it would no longer be picked up
// when a failed comparison is printed.
static void PrintTo(const StorageOrderCompatibility& order, std::ostream* os) {
  *os << debug_text(order);
}

namespace {

TensorFormat row_sharded(uint16_t tiles) {
  return TensorFormat{Precision::F16, Layout::row_sharded(tiles)};
}

// Takes the format by value, so the caller's copy is untouched and the result differs from it in
// storage order alone.
TensorFormat with_order(TensorFormat format, StorageOrder order) {
  format.layout.order = std::move(order);
  return format;
}

// Two results differ only in their block order, because precision, tile count and tiling are fixed
// here. An inequality between them must therefore come from the axes or the permutation.
TensorFormat blocked(BlockedOrder order) {
  return with_order(row_sharded(4), StorageOrder::Blocked(order));
}

// The row-sharded format of 4 tiles with its one axis tiling changed.
TensorFormat with_rows(const std::function<void(AxisTiling&)>& change) {
  TensorFormat format = row_sharded(4);
  // Edits the tiling in place. at() throws if the layout has no tiled axis, so a changed base
  // layout fails loudly instead of writing out of bounds.
  change(format.layout.tiling.axes.at(0));
  return format;
}

// Rows marked equal guard against the record keeping too much, which would tell interchangeable
// formats apart. Rows marked unequal guard against it keeping too little, which would treat
// different formats as the same.
TEST(FormatCompatibility, KeepsOnlyWhatConsumersObserve) {
  struct Case {
    std::string name;
    TensorFormat a;
    TensorFormat b;
    bool equal;
  };
  // The native left order row also varies the tile count, 3 against 40. The row before it shows
  // that this count makes no difference, so the inequality there can only come from the order.
  const std::vector<Case> cases = {
      {"tile counts 3 and 40", row_sharded(3), row_sharded(40), true},
      {"native left order", row_sharded(3),
       with_order(row_sharded(40), StorageOrder::Native(NativeKernelOrder::Left)), false},
      {"precision", row_sharded(4), TensorFormat{Precision::F32, Layout::row_sharded(4)}, false},
      {"memory class", row_sharded(4),
       TensorFormat{Precision::F16,
                    [] {
                      // Starts from the same 4-tile layout as the left side, so the memory class
                      // is the one difference.
                      Layout layout = Layout::row_sharded(4);
                      layout.memory_class = MemoryClass::Interleaved;
                      return layout;
                    }()},
       false},
      {"block shape", blocked(BlockedOrder::matrix(16, 16)), blocked(BlockedOrder::matrix(64, 8)),
       true},
      {"permutation", blocked(BlockedOrder::matrix(16, 16)),
       blocked(BlockedOrder::transposed_matrix(16, 16)), false},
      {"axis pair", blocked(BlockedOrder::matrix(16, 16)),
       blocked(BlockedOrder{{TensorAxis::FromEnd(3), TensorAxis::FromEnd(1)}, {16, 16}, {0, 1}}),
       false},
      {"padding multiple", row_sharded(4), with_rows([](AxisTiling& t) { t.padding_multiple = 8; }),
       true},
      {"padding mode", row_sharded(4), with_rows([](AxisTiling& t) { t.padding = Padding::Zero; }),
       true},
      {"block size and partitions", row_sharded(4), with_rows([](AxisTiling& t) {
         // Both fields change together and the records must still match, so neither of them may
         // reach the record.
         t.block_size = 4;
         t.partitions = 2;
       }),
       true},
      {"tile stride and replicas", row_sharded(4),
       [] {
         // Built by hand because with_rows only reaches the axis tiling, while replicas belongs to
         // the tiling that holds the axes.
         TensorFormat format = row_sharded(4);
         format.layout.tiling.replicas = 2;
         format.layout.tiling.axes[0].tile_stride = 2;
         return format;
       }(),
       true},
      {"shard padding multiple", row_sharded(4),
       with_rows([](AxisTiling& t) { t.shard_padding_multiple = 16; }), false},
      {"padding groups", row_sharded(4), with_rows([](AxisTiling& t) { t.padding_groups = 2; }),
       false},
      {"tiled axis", row_sharded(4),
       with_rows([](AxisTiling& t) { t.axis = TensorAxis::FromEnd(1); }), false},
      {"replicated, no tiled axis", row_sharded(4),
       TensorFormat{Precision::F16, Layout::row_major(TensorTiling::replicated(4))}, false},
  };
  for (const Case& c : cases) {
    if (c.equal) {
      EXPECT_EQ(format_compatibility(c.a), format_compatibility(c.b)) << c.name;
    } else {
      EXPECT_NE(format_compatibility(c.a), format_compatibility(c.b)) << c.name;
    }
  }
}

// Uses a format with two tiled axes, so the order of the padding entries can be checked as well as
// their values.
TEST(FormatCompatibility, CopiesPrecisionOrderClassAndPaddingInTilingOrder) {
  TensorFormat format{Precision::F8E4M3(-3), Layout::mpu_output_grid(GemmOrientation::Normal, 32, 4,
                                                                     2, 2, GridOrder::ColumnsFast)};
  // Makes the two axes distinguishable: the first entry must read (FromEnd(1), 1, 16) and the
  // second (FromEnd(2), 1, 1). With equal multiples, a value attached to the wrong axis would go
  // unnoticed.
  format.layout.tiling.axes[0].shard_padding_multiple = 16;
  const FormatCompatibility expected{
      .precision = Precision::F8E4M3(-3),
      .order = StorageOrderCompatibility::Native{NativeKernelOrder::Output},
      .memory_class = MemoryClass::Interleaved,
      .padding = {{TensorAxis::FromEnd(1), 1, 16}, {TensorAxis::FromEnd(2), 1, 1}}};
  EXPECT_EQ(format_compatibility(format), expected);
  // Pins the printed form, including the negative scale exponent and the tuple form of the padding
  // entries. Renaming a field or changing the formatter shows up here.
  EXPECT_EQ(fmt::format("{}", expected),
            "FormatCompatibility { precision: F8E4M3 { scale_exponent: -3 }, order: "
            "Native(Output), memory_class: "
            "Interleaved, padding: [(FromEnd(1), 1, 16), (FromEnd(2), 1, 1)] }");
}

TEST(StorageOrderCompatibility, DropsBlockShapesAndRendersEachVariant) {
  EXPECT_EQ(storage_order_compatibility(StorageOrder::Linear), StorageOrderCompatibility::Linear{});
  const StorageOrderCompatibility blocked =
      storage_order_compatibility(StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)));
  // The 64 and 16 given to transposed_matrix appear nowhere in the expected value; only the axis
  // pair and the permutation {1, 0} remain.
  EXPECT_EQ(blocked, (StorageOrderCompatibility::Blocked{
                         {TensorAxis::FromEnd(2), TensorAxis::FromEnd(1)}, {1, 0}}));
  EXPECT_EQ(fmt::format("{}", StorageOrderCompatibility(StorageOrderCompatibility::Linear{})),
            "Linear");
  EXPECT_EQ(fmt::format("{}", blocked),
            "Blocked { axes: [FromEnd(2), FromEnd(1)], permutation: [1, 0] }");
  EXPECT_EQ(fmt::format("{}", storage_order_compatibility(
                                  StorageOrder::Native(NativeKernelOrder::TransposedLeft))),
            "Native(TransposedLeft)");
}

// Checks the chain Linear, Blocked, Native. The links between variants must hold whatever the
// variants contain.
TEST(StorageOrderCompatibility, OrdersByVariantBeforeContents) {
  const StorageOrderCompatibility linear = StorageOrderCompatibility::Linear{};
  // High contents on the lower variant: if contents were compared before the variant, this value
  // could sort after the smallest native order.
  const StorageOrderCompatibility largest_blocked =
      StorageOrderCompatibility::Blocked{{TensorAxis::Linear, TensorAxis::Linear}, {255, 255}};
  const StorageOrderCompatibility smallest_blocked = StorageOrderCompatibility::Blocked{};
  const StorageOrderCompatibility smallest_native =
      StorageOrderCompatibility::Native{NativeKernelOrder::Left};
  EXPECT_LT(linear, smallest_blocked);
  EXPECT_LT(smallest_blocked, largest_blocked);
  EXPECT_LT(largest_blocked, smallest_native);
  // Within one variant the contents decide, so Left sorts before Output.
  EXPECT_LT(smallest_native, StorageOrderCompatibility::Native{NativeKernelOrder::Output});
}

// In the first three comparisons the left record is smaller in the field under test but larger in
// the fields after it. They fail if a later field is compared first. For example, F16 with a
// native order must still sort before F32 with a linear one.
TEST(FormatCompatibility, OrdersByPrecisionThenOrderThenClassThenPadding) {
  const auto record = [](Precision precision, StorageOrderCompatibility order,
                         MemoryClass memory_class, std::vector<AxisPaddingCompatibility> padding) {
    return FormatCompatibility{precision, std::move(order), memory_class, std::move(padding)};
  };
  const StorageOrderCompatibility native = StorageOrderCompatibility::Native{};
  const StorageOrderCompatibility linear = StorageOrderCompatibility::Linear{};
  const AxisPaddingCompatibility rows{TensorAxis::FromEnd(2), 1, 1};
  EXPECT_LT(record(Precision::F16, native, MemoryClass::Interleaved, {rows}),
            record(Precision::F32, linear, MemoryClass::Standard, {}));
  EXPECT_LT(record(Precision::F16, linear, MemoryClass::Interleaved, {rows}),
            record(Precision::F16, native, MemoryClass::Standard, {}));
  EXPECT_LT(record(Precision::F16, linear, MemoryClass::Standard, {rows}),
            record(Precision::F16, linear, MemoryClass::Interleaved, {}));
  // With the other fields equal, the padding lists compare lexicographically, so a list sorts
  // before a longer one that it begins.
  EXPECT_LT(record(Precision::F16, linear, MemoryClass::Standard, {rows}),
            record(Precision::F16, linear, MemoryClass::Standard, {rows, rows}));
}

}  // namespace
}  // namespace vyx::codegen::mid
