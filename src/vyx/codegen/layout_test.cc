/*
 * Pins the code generator's layout vocabulary to exact values: printed text, error messages,
 * ordering, hashing, axis resolution, tile strides, named layouts, region arithmetic and shard
 * sizes. The tests build up from small values, such as axes, tilings and storage orders, to the
 * layouts, formats and regions made out of them. Many are tables of cases walked by one loop,
 * which streams the case's name or debug text into the failure message so that a broken row can be
 * found. Tables of fallible calls hold either a value or an error, and the loop picks its checks
 * by which one is present. The tests share no mutable state, so they can run in any order.
 */
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen {

// Googletest finds PrintTo by argument-dependent lookup, so these overloads stand in vyx::codegen
// itself. Inside the unnamed namespace below, that lookup would not reach them and failures would
// fall back to the default printing.
static void PrintTo(const TensorAxis& axis, std::ostream* os) {
  *os << debug_text(axis);
}
// A region can also be iterated, so without this overload googletest would print it as a plain
// container of extents.
static void PrintTo(const TensorRegion& region, std::ostream* os) {
  *os << debug_text(region);
}

namespace {

using Kind = NativeKernelOrder;

// ---------------------------------------------------------------------------------------------
// Debug texts and messages

TEST(LayoutVocabulary, DebugTextsAreByteExact) {
  // The expected texts are split across adjacent string literals, which the compiler joins, so a
  // space at a break belongs to the text. Where possible the sample values differ from each other:
  // TensorRegion{{0, 1, 2, 3}} gives axis, start, logical_end and physical_end four distinct
  // numbers, so printing two of them in the wrong order would show. The AxisTiling row also pins a
  // constructor default, since padding_multiple prints as 64 because the block size is 64.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format("{}", BlockedOrder::matrix(64, 16)),
       "BlockedOrder { axes: [FromEnd(2), FromEnd(1)], block_shape: [64, 16], permutation: [0, "
       "1] }"},
      {fmt::format("{}", Precision::F8E4M3(-2)), "F8E4M3 { scale_exponent: -2 }"},
      {fmt::format("{}", Precision::F16), "F16"},
      {fmt::format("{}", Precision::F32), "F32"},
      {fmt::format("{}", TensorAxis::FromStart(3)), "FromStart(3)"},
      {fmt::format("{}", TensorAxis::Linear), "Linear"},
      {fmt::format("{}", StorageOrder::Linear), "Linear"},
      {fmt::format("{}", StorageOrder::Native(Kind::TransposedLeft)), "Native(TransposedLeft)"},
      {fmt::format("{}", StorageOrder::Blocked(BlockedOrder::transposed_matrix(8, 4))),
       "Blocked(BlockedOrder { axes: [FromEnd(2), FromEnd(1)], block_shape: [8, 4], "
       "permutation: [1, 0] })"},
      {debug_text(MemoryClass::Interleaved), "Interleaved"},
      {debug_text(Padding::Zero), "Zero"},
      {debug_text(GemmOrientation::Swapped), "Swapped"},
      {debug_text(GridOrder::RowsFast), "RowsFast"},
      {debug_text(F16MicroPanelOrder::ColumnsThenRows), "ColumnsThenRows"},
      {debug_text(AxisTiling(TensorAxis::FromEnd(1), 2, 64, Padding::Zero).with_tile_stride(3)),
       "AxisTiling { axis: FromEnd(1), partitions: 2, padding_groups: 1, block_size: 64, "
       "padding_multiple: 64, shard_padding_multiple: 1, padding: Zero, tile_stride: Some(3) }"},
      {debug_text(Layout::row_sharded(2)),
       "Layout { order: Linear, tiling: TensorTiling { tile_count: 2, replicas: 1, axes: "
       "[AxisTiling { axis: FromEnd(2), partitions: 2, padding_groups: 1, block_size: 1, "
       "padding_multiple: 1, shard_padding_multiple: 1, padding: Reject, tile_stride: None }] }, "
       "memory_class: Standard }"},
      {debug_text(TensorRegion{{0, 1, 2, 3}}),
       "TensorRegion { extents: [ShardExtent { axis: 0, start: 1, logical_end: 2, "
       "physical_end: 3 }] }"},
  };
  for (const auto& [actual, expected] : cases)
    EXPECT_EQ(actual, expected);
}

// Each alternative converts to LayoutError, and the message is built from its payload. The payload
// order need not be the order of the text: InvalidPaddingGroups{2, 3, 10} holds groups, partitions
// and extent, while its message names the extent 10 first.
TEST(LayoutVocabulary, ErrorMessagesAreByteExact) {
  const std::vector<std::pair<LayoutError, std::string>> cases = {
      {LayoutError::EmptyTileGroup{}, "layout has an empty tile group"},
      {LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {LayoutError::TileCountOverflow{}, "tile count calculation overflowed"},
      {LayoutError::AxisOutOfRange{TensorAxis::FromEnd(2), 1}, "axis FromEnd(2) is outside rank 1"},
      {LayoutError::AxisOutOfRange{TensorAxis::Linear, 0}, "axis Linear is outside rank 0"},
      {LayoutError::RankTooLarge{65536},
       "tensor rank 65536 cannot be represented by shard axis identifiers"},
      {LayoutError::InvalidStorageOrder{}, "storage axes or permutation are invalid"},
      {LayoutError::DuplicateAxis{1}, "axis 1 is tiled more than once"},
      {LayoutError::IndivisibleAxis{3, 10, 4}, "axis 3 extent 10 is not divisible by block size 4"},
      {LayoutError::IndivisibleShard{3, 2}, "shard extent 3 is not divisible by block size 2"},
      {LayoutError::InvalidPaddingGroups{2, 3, 10},
       "axis extent 10 cannot be divided into 2 padding groups and 3 partitions"},
      {LayoutError::ExtentOverflow{0}, "padded extent for axis 0 overflowed"},
      {LayoutError::TileCountMismatch{8, 4}, "layout declares 8 tiles but its tiling implies 4"},
      {LayoutError::InvalidTileMapping{},
       "tile strides do not form the declared partition and replica mapping"},
  };
  for (const auto& [error, expected] : cases)
    EXPECT_EQ(error.message(), expected);
  // The debug text names the alternative and its fields, unlike message(), which gives a sentence.
  EXPECT_EQ(debug_text(LayoutError(LayoutError::IndivisibleAxis{0, 5, 4})),
            "IndivisibleAxis { axis: 0, extent: 5, block_size: 4 }");
  // Equality has to look at both parts of an error: these two share the alternative and differ in
  // the payload, and the next pair shares the payload 1 and differs in the alternative.
  EXPECT_NE(LayoutError(LayoutError::DuplicateAxis{1}), LayoutError(LayoutError::DuplicateAxis{2}));
  EXPECT_NE(LayoutError(LayoutError::DuplicateAxis{1}),
            LayoutError(LayoutError::ExtentOverflow{1}));
}

// ---------------------------------------------------------------------------------------------
// Precisions and orders of the vocabulary

TEST(LayoutVocabulary, PrecisionBytesAndOrder) {
  // The scale exponent is part of the precision's value but takes no room in an element, so
  // F8E4M3(5) is still one byte wide.
  EXPECT_EQ(Precision::F8E4M3(5).bytes(), 1u);
  EXPECT_EQ(Precision::F16.bytes(), 2u);
  EXPECT_EQ(Precision::F32.bytes(), 4u);
  // F8E4M3 values sort by scale exponent and come before F16 and F32. The exponent must compare as
  // a signed number: read as unsigned bytes, -1 would be 255 and would land after 127.
  const std::vector<Precision> ascending = {Precision::F8E4M3(-128), Precision::F8E4M3(-1),
                                            Precision::F8E4M3(0),    Precision::F8E4M3(127),
                                            Precision::F16,          Precision::F32};
  // Comparing neighbours is enough for a strictly ascending list, because the order is transitive.
  // The index is streamed to tell which pair failed.
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
  EXPECT_NE(Precision::F8E4M3(1), Precision::F8E4M3(2));
}

// Axes sort by kind before index, which is why FromStart(9) still precedes FromEnd(0), and Linear
// follows both. The same holds for storage orders: Linear, then Blocked, then Native.
TEST(LayoutVocabulary, OrderedValuesSortAsDeclared) {
  // Each list is strictly ascending.
  const std::vector<TensorAxis> axes = {TensorAxis::FromStart(0), TensorAxis::FromStart(9),
                                        TensorAxis::FromEnd(0), TensorAxis::FromEnd(1),
                                        TensorAxis::Linear};
  for (std::size_t i = 1; i < axes.size(); ++i)
    EXPECT_LT(axes[i - 1], axes[i]) << i;

  // Among blocked orders the first block side decides before the second, so 16 by 64 precedes 64
  // by 16 although both blocks hold 1024 elements. With equal axes and block shape the permutation
  // decides, and [0, 1] precedes [1, 0].
  const std::vector<StorageOrder> orders = {
      StorageOrder::Linear,
      StorageOrder::Blocked(BlockedOrder::matrix(16, 64)),
      StorageOrder::Blocked(BlockedOrder::matrix(64, 16)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)),
      StorageOrder::Native(Kind::Left),
      StorageOrder::Native(Kind::TransposedOutput)};
  for (std::size_t i = 1; i < orders.size(); ++i)
    EXPECT_LT(orders[i - 1], orders[i]) << i;

  // Axis tilings compare field by field in declaration order, tile_stride last.
  const AxisTiling base(TensorAxis::FromEnd(1), 2, 4, Padding::Reject);
  // The list starts with the least significant field and moves towards the most significant one.
  // An absent stride sorts before an explicit stride of 0, so the two are different values.
  std::vector<AxisTiling> tilings = {base, base.with_tile_stride(0), base.with_tile_stride(1)};
  // Each later entry starts again from base, so it drops the increase of the entry before it. This
  // one has no stride yet must sort after the entry with stride 1, which shows that padding
  // outranks tile_stride.
  AxisTiling zero = base;
  zero.padding = Padding::Zero;
  tilings.push_back(zero);
  tilings.push_back(base.with_shard_padding_multiple(2));
  AxisTiling larger_multiple = base;
  larger_multiple.padding_multiple = 8;
  tilings.push_back(larger_multiple);
  // The padding multiple is lowered to 1, below the 8 of the previous entry, so block_size alone
  // can place this entry later. If the fields were compared in the opposite order, the check would
  // fail.
  AxisTiling larger_block = base;
  larger_block.block_size = 8;
  larger_block.padding_multiple = 1;
  tilings.push_back(larger_block);
  tilings.push_back(base.with_padding_groups(2));
  // Zero padding groups are fewer than the 2 of the previous entry, so the 3 partitions must
  // decide. Such a tiling is never resolved here, only compared.
  AxisTiling more_parts = base;
  more_parts.partitions = 3;
  more_parts.padding_groups = 0;
  tilings.push_back(more_parts);
  // Partitions drop to 0 for the same reason: the Linear axis has to outweigh a smaller value in
  // the next field.
  AxisTiling later_axis = base;
  later_axis.axis = TensorAxis::Linear;
  later_axis.partitions = 0;
  tilings.push_back(later_axis);
  for (std::size_t i = 1; i < tilings.size(); ++i)
    EXPECT_LT(tilings[i - 1], tilings[i]) << i;

  // A tiling whose axis list is a proper prefix of another's orders first.
  TensorTiling shorter = TensorTiling::sharded(TensorAxis::FromEnd(2), 4);
  // The copy keeps the tile count and replicas, so the two tilings differ in nothing but the extra
  // axis entry, and the comparison is forced down to the axis lists.
  TensorTiling longer = shorter;
  longer.axes.push_back(base);
  EXPECT_LT(shorter, longer);
}

TEST(LayoutVocabulary, EqualValuesHashEqually) {
  const std::vector<Layout> layouts = {
      Layout::mpu_left(64, 4),     Layout::mpu_output(4),  Layout::block_major_matrix(64, 4),
      Layout::attention_key(2, 2), Layout::row_sharded(4), Layout::logical_linear(4, 16)};
  // The set drops values that compare equal, so a size equal to the list's shows that these six
  // layouts are pairwise distinct.
  absl::flat_hash_set<Layout> set(layouts.begin(), layouts.end());
  EXPECT_EQ(set.size(), layouts.size());
  for (const Layout& layout : layouts) {
    const Layout copy = layout;
    // The lookup goes through a separate object, so it succeeds by value and not by address. This
    // needs hash and equality to agree; a field that entered the hash but not the comparison could
    // make equal keys miss each other.
    EXPECT_TRUE(set.contains(copy));
    EXPECT_EQ(absl::HashOf(copy), absl::HashOf(layout));
  }
  // Unequal values may share a hash in principle, so this is no general rule of hashing. It is
  // here to show that the scale exponent is fed into the hash and not just the kind of precision.
  EXPECT_NE(absl::HashOf(Precision::F8E4M3(1)), absl::HashOf(Precision::F8E4M3(2)));
}

// ---------------------------------------------------------------------------------------------
// Axes and blocked orders

TEST(LayoutVocabulary, AxisResolution) {
  // An empty index stands for a resolution that must fail with AxisOutOfRange.
  struct Case {
    TensorAxis axis;
    uint64_t rank;
    std::optional<uint64_t> index;
  };
  // FromStart counts from 0 and FromEnd counts from 1. At rank 3, FromEnd(1) is index 2 and
  // FromEnd(3) is index 0, while FromEnd(4) reaches past the front and FromEnd(0) names no
  // dimension at all. Linear has no index either, whether the rank is 0 or 5.
  const std::vector<Case> cases = {
      {TensorAxis::FromStart(0), 1, 0},  {TensorAxis::FromStart(2), 3, 2},
      {TensorAxis::FromStart(3), 3, {}}, {TensorAxis::FromEnd(1), 3, 2},
      {TensorAxis::FromEnd(3), 3, 0},    {TensorAxis::FromEnd(4), 3, {}},
      {TensorAxis::FromEnd(0), 3, {}},   {TensorAxis::FromEnd(0), 0, {}},
      {TensorAxis::Linear, 0, {}},       {TensorAxis::Linear, 5, {}},
  };
  for (const Case& c : cases) {
    const auto resolved = c.axis.resolve(c.rank);
    if (c.index.has_value()) {
      // The result is compared with the bare index without being unwrapped, so an unexpected error
      // makes the check fail instead of reading a value that is not there.
      EXPECT_EQ(resolved, *c.index) << debug_text(c.axis) << " at rank " << c.rank;
    } else {
      // ASSERT leaves the test at once, which matters because error() may not be called on a
      // result that holds a value.
      ASSERT_FALSE(resolved.has_value()) << debug_text(c.axis) << " at rank " << c.rank;
      // The error carries the axis as it was written, together with the rank, and not a computed
      // index.
      EXPECT_EQ(resolved.error(), LayoutError(LayoutError::AxisOutOfRange{c.axis, c.rank}));
    }
  }
}

TEST(LayoutVocabulary, BlockedPhysicalAxes) {
  using Axes = std::array<TensorAxis, 2>;
  using Pair = std::array<uint8_t, 2>;
  // Exactly one of physical and error is filled in each case; the loop relies on that when it
  // dereferences error in its second branch.
  struct Case {
    std::string name;
    BlockedOrder order;
    uint64_t rank;
    std::optional<std::array<uint64_t, 2>> physical;
    std::optional<LayoutError> error;
  };
  const LayoutError invalid = LayoutError::InvalidStorageOrder{};
  // The axes are resolved first and then put in the order of the permutation. At rank 4,
  // FromEnd(2) and FromEnd(1) become 2 and 3, so [0, 1] gives {2, 3} and [1, 0] gives {3, 2}.
  // Distinctness is judged after resolution: at rank 2, FromStart(0) and FromEnd(2) are both
  // dimension 0, which is an invalid order although the two are written differently. A permutation
  // must name 0 and 1 once each, so [0, 0], [1, 1] and an entry of 2 are refused.
  const std::vector<Case> cases = {
      {"matrix at rank 4", BlockedOrder::matrix(64, 16), 4, std::array<uint64_t, 2>{2, 3}, {}},
      {"transposed at rank 4",
       BlockedOrder::transposed_matrix(64, 16),
       4,
       std::array<uint64_t, 2>{3, 2},
       {}},
      {"matrix at rank 1 fails on the first axis",
       BlockedOrder::matrix(64, 16),
       1,
       {},
       LayoutError::AxisOutOfRange{TensorAxis::FromEnd(2), 1}},
      {"second axis out of range",
       BlockedOrder{Axes{TensorAxis::FromStart(0), TensorAxis::FromStart(5)}, {1, 1}, Pair{0, 1}},
       2,
       {},
       LayoutError::AxisOutOfRange{TensorAxis::FromStart(5), 2}},
      {"both axes one dimension",
       BlockedOrder{Axes{TensorAxis::FromStart(0), TensorAxis::FromEnd(2)}, {1, 1}, Pair{0, 1}},
       2,
       {},
       invalid},
      {"permutation [0, 0]",
       BlockedOrder{BlockedOrder::matrix(1, 1).axes, {1, 1}, Pair{0, 0}},
       2,
       {},
       invalid},
      {"permutation [1, 1]",
       BlockedOrder{BlockedOrder::matrix(1, 1).axes, {1, 1}, Pair{1, 1}},
       2,
       {},
       invalid},
      {"permutation entry 2",
       BlockedOrder{BlockedOrder::matrix(1, 1).axes, {1, 1}, Pair{2, 0}},
       2,
       {},
       invalid},
  };
  for (const Case& c : cases) {
    const auto result = c.order.physical_axes(c.rank);
    if (c.physical.has_value()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.physical) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
}

// The predicates look at axes and permutation, while equality and order also take in the block
// shape. Two orders can therefore both be matrices and still be unequal.
TEST(LayoutVocabulary, MatrixPredicatesIgnoreBlockShape) {
  const BlockedOrder a = BlockedOrder::matrix(64, 16);
  const BlockedOrder b = BlockedOrder::matrix(32, 16);
  EXPECT_TRUE(a.is_matrix() && b.is_matrix());
  EXPECT_FALSE(a.is_transposed_matrix());
  EXPECT_NE(a, b);
  EXPECT_LT(b, a);
  EXPECT_TRUE(BlockedOrder::transposed_matrix(8, 8).is_transposed_matrix());
  EXPECT_FALSE(BlockedOrder::transposed_matrix(8, 8).is_matrix());
  // At rank 2, FromStart(0) is the same dimension as FromEnd(2), but is_matrix() knows no rank and
  // compares the axes as written, so the changed order no longer counts.
  BlockedOrder other_axes = a;
  other_axes.axes[0] = TensorAxis::FromStart(0);
  EXPECT_FALSE(other_axes.is_matrix());
}

TEST(LayoutVocabulary, StorageOrderPredicates) {
  // An empty panel means that the order has no F16 micro-panel order, and an empty grain means
  // that no linear column grain is retained for that precision.
  struct Case {
    std::string name;
    StorageOrder order;
    std::optional<F16MicroPanelOrder> panel;
    bool direct;
    bool row_major;
    std::optional<uint32_t> grain_f8, grain_f16, grain_f32;
  };
  const auto rows = F16MicroPanelOrder::RowsThenColumns;
  const auto columns = F16MicroPanelOrder::ColumnsThenRows;
  // These axes are the same two dimensions as FromEnd(2) and FromEnd(1) at rank 2. Written from
  // the start, they lose the micro-panel order, yet the order still requires direct population and
  // still does not support row-major population.
  BlockedOrder transposed_other_axes = BlockedOrder::transposed_matrix(4, 4);
  transposed_other_axes.axes = {TensorAxis::FromStart(0), TensorAxis::FromStart(1)};
  // The two population flags are independent: transposed right has both, output has neither, so
  // one cannot be derived by negating the other. The grain of the left order shrinks as the
  // element grows, with 32, 16 and 8 columns at 1, 2 and 4 bytes, which is 32 bytes each time. The
  // output order keeps 16 columns whatever the element size, and the linear order keeps 1.
  const std::vector<Case> cases = {
      {"linear", StorageOrder::Linear, {}, false, true, 1, 1, 1},
      {"blocked matrix",
       StorageOrder::Blocked(BlockedOrder::matrix(64, 16)),
       columns,
       false,
       true,
       {},
       {},
       {}},
      {"blocked transposed",
       StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)),
       rows,
       true,
       false,
       {},
       {},
       {}},
      {"blocked transposed on other axes",
       StorageOrder::Blocked(transposed_other_axes),
       {},
       true,
       false,
       {},
       {},
       {}},
      {"left", StorageOrder::Native(Kind::Left), rows, false, true, 32, 16, 8},
      {"transposed left",
       StorageOrder::Native(Kind::TransposedLeft),
       columns,
       false,
       false,
       {},
       {},
       {}},
      {"transposed right",
       StorageOrder::Native(Kind::TransposedRight),
       rows,
       true,
       true,
       {},
       {},
       {}},
      {"output", StorageOrder::Native(Kind::Output), {}, false, false, 16, 16, 16},
      {"transposed output",
       StorageOrder::Native(Kind::TransposedOutput),
       {},
       false,
       false,
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.order.f16_micro_panel_order(), c.panel) << c.name;
    EXPECT_EQ(c.order.requires_direct_population(), c.direct) << c.name;
    EXPECT_EQ(c.order.supports_row_major_population(), c.row_major) << c.name;
    EXPECT_EQ(c.order.retained_linear_column_grain(Precision::F8E4M3(3)), c.grain_f8) << c.name;
    EXPECT_EQ(c.order.retained_linear_column_grain(Precision::F16), c.grain_f16) << c.name;
    EXPECT_EQ(c.order.retained_linear_column_grain(Precision::F32), c.grain_f32) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// GEMM orientation

TEST(LayoutVocabulary, OrientationAxesAndOperands) {
  // Swapping exchanges the roles of the last two dimensions: the row axis moves from FromEnd(2) to
  // FromEnd(1), and the column axis goes the other way.
  EXPECT_EQ(row_axis(GemmOrientation::Normal), TensorAxis::FromEnd(2));
  EXPECT_EQ(column_axis(GemmOrientation::Normal), TensorAxis::FromEnd(1));
  EXPECT_EQ(row_axis(GemmOrientation::Swapped), TensorAxis::FromEnd(1));
  EXPECT_EQ(column_axis(GemmOrientation::Swapped), TensorAxis::FromEnd(2));
  for (const GemmOrientation o : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
    // The two inputs have to be operand indices 0 and 1 in some order, so their sum is 1 in both
    // orientations.
    EXPECT_EQ(physical_left_input(o) + physical_right_input(o), 1u);
    const std::pair<std::string, std::string> operands{"left", "right"};
    // Reordering twice must give the operands back, which lets the same call map logical to
    // physical order and physical to logical.
    EXPECT_EQ(physical_order(o, physical_order(o, operands)), operands);
  }
  // The sum above would also hold if the two orientations had traded their answers, so this fixes
  // which of them puts the left operand second.
  EXPECT_EQ(physical_left_input(GemmOrientation::Swapped), 1u);
  EXPECT_EQ(physical_order(GemmOrientation::Swapped, std::pair<int, int>{1, 2}),
            (std::pair<int, int>{2, 1}));
  EXPECT_EQ(physical_order(GemmOrientation::Normal, std::pair<int, int>{1, 2}),
            (std::pair<int, int>{1, 2}));
  EXPECT_LT(GemmOrientation::Normal, GemmOrientation::Swapped);
}

// ---------------------------------------------------------------------------------------------
// Tilings

TEST(LayoutVocabulary, TilingConstructorsAndGrain) {
  // Replicating over 5 tiles means 5 copies of the whole tensor: replicas equals the tile count
  // and there is no axis to divide.
  const TensorTiling replicated = TensorTiling::replicated(5);
  EXPECT_EQ(replicated.tile_count, 5);
  EXPECT_EQ(replicated.replicas, 5);
  EXPECT_TRUE(replicated.axes.empty());
  EXPECT_EQ(replicated.linear_grain(), std::nullopt);

  // The linear grain is the block size of the single Linear tiling, here 16 elements. It is absent
  // for a tiling of another axis and, as the two-entry tiling below shows, as soon as a second
  // axis is tiled as well.
  const TensorTiling linear = TensorTiling::linear(3, 16);
  EXPECT_EQ(linear.replicas, 1);
  EXPECT_EQ(linear.linear_grain(), 16u);
  EXPECT_EQ(linear.axes.at(0), AxisTiling(TensorAxis::Linear, 3, 16, Padding::Reject));

  EXPECT_EQ(TensorTiling::sharded(TensorAxis::FromEnd(2), 4).linear_grain(), std::nullopt);
  TensorTiling two = linear;
  two.axes.push_back(AxisTiling(TensorAxis::FromEnd(1), 1, 4, Padding::Zero));
  EXPECT_EQ(two.linear_grain(), std::nullopt);

  // Four arguments leave the rest at neutral values: one padding group, a shard padding multiple
  // of 1 and no explicit stride. The padding multiple is the exception, since it follows the block
  // size, here 4.
  const AxisTiling t = AxisTiling(TensorAxis::FromEnd(1), 2, 4, Padding::Zero);
  EXPECT_EQ(t.padding_groups, 1);
  EXPECT_EQ(t.padding_multiple, 4u);
  EXPECT_EQ(t.shard_padding_multiple, 1u);
  EXPECT_EQ(t.tile_stride, std::nullopt);
}

TEST(LayoutVocabulary, ATilingFitsAScheduleOfAtLeastItsTilesAndNeverNone) {
  // A tiling fits when its tile count is at least 1 and at most the available count. Zero declared
  // tiles never fit, not even into zero available ones, so a plain "less than or equal" would get
  // the {0, 0} case wrong.
  struct Case {
    uint16_t declared;
    uint16_t available;
    bool fits;
  };
  for (const Case c :
       {Case{1, 1, true}, Case{64, 64, true}, Case{4, 64, true}, Case{128, 64, false},
        Case{65, 64, false}, Case{0, 64, false}, Case{0, 0, false}, Case{1, 0, false}}) {
    EXPECT_EQ(TensorTiling::sharded(TensorAxis::FromEnd(2), c.declared).spans_at_most(c.available),
              c.fits)
        << c.declared << " tiles of " << c.available;
  }
}

TEST(LayoutVocabulary, AxisLookUpsCompareAxesAsWrittenAndTakeTheFirstMatch) {
  // Rows split in 3, then again in 2; the linear tiling is no axis of a matrix.
  const TensorTiling tiling{6,
                            1,
                            {AxisTiling(TensorAxis::FromEnd(2), 3, 1, Padding::Reject),
                             AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Reject),
                             AxisTiling(TensorAxis::FromEnd(1), 1, 64, Padding::Zero),
                             AxisTiling(TensorAxis::Linear, 4, 16, Padding::Reject)}};
  // ASSERT guards the pointer before it is used. Comparing it with &tiling.axes[0] below shows
  // that the look-up returns the stored entry and not a copy, so the pointer lasts no longer than
  // that element of the axis list.
  ASSERT_NE(tiling.first_axis_tiling(TensorAxis::FromEnd(2)), nullptr);
  EXPECT_EQ(tiling.first_axis_tiling(TensorAxis::FromEnd(2)), &tiling.axes[0]);
  // The first match alone is reported: rows give 3, not the product 3 * 2 = 6.
  EXPECT_EQ(tiling.axis_partitions(TensorAxis::FromEnd(2)), 3);
  EXPECT_EQ(tiling.axis_partitions(TensorAxis::FromEnd(1)), 1);
  EXPECT_TRUE(tiling.splits_axis(TensorAxis::FromEnd(2)));
  EXPECT_FALSE(tiling.splits_axis(TensorAxis::FromEnd(1)));
  // FromStart 0 is the rows of a matrix once resolved, but not as written.
  EXPECT_EQ(tiling.first_axis_tiling(TensorAxis::FromStart(0)), nullptr);
  // An axis without a tiling counts as one partition, so a caller can use the count without first
  // asking whether an entry exists.
  EXPECT_EQ(tiling.axis_partitions(TensorAxis::FromStart(0)), 1);
  EXPECT_FALSE(tiling.splits_axis(TensorAxis::FromStart(0)));

  // A later tiling of the axis splits it even when the first one does not.
  TensorTiling later = tiling;
  // With the first row entry at 1 and the second still at 2, the two look-ups part ways:
  // axis_partitions() stops at the first entry, while splits_axis() takes all entries of the axis
  // into account. Testing axis_partitions() > 1 is therefore no substitute for splits_axis().
  later.axes[0].partitions = 1;
  EXPECT_EQ(later.axis_partitions(TensorAxis::FromEnd(2)), 1);
  EXPECT_TRUE(later.splits_axis(TensorAxis::FromEnd(2)));
}

TEST(LayoutVocabulary, AxisStrides) {
  // The tile count is fixed at 1 although the cases imply more tiles, for instance 2 * 3 * 4 = 24.
  // Computing strides does not compare the two.
  const auto tiling = [](uint16_t replicas, TensorTiling::Axes axes) {
    return TensorTiling{1, replicas, std::move(axes)};
  };
  const auto part = [](uint16_t partitions) {
    return AxisTiling(TensorAxis::FromStart(0), partitions, 1, Padding::Zero);
  };
  // A present but empty stride list is a success for a tiling without axes, and differs from an
  // absent list, which means that an error is expected.
  struct Case {
    std::string name;
    TensorTiling tiling;
    std::optional<std::vector<uint32_t>> strides;
    std::optional<LayoutError> error;
  };
  // A default stride is the replica count times the partitions of the earlier axes: with 2
  // replicas and partitions 3 and 4, the strides are 2 and 2 * 3 = 6. An explicit stride replaces
  // its own axis's value but leaves the running product alone, so the second stride stays 6. For
  // the overflow, 65535 * 65535 = 4294836225 still fits 32 bits, and multiplying by the second
  // 65535 does not. The last case shows that this overflow is reported ahead of a zero stride on
  // the same axis.
  const std::vector<Case> cases = {
      {"replicated", TensorTiling::replicated(4), std::vector<uint32_t>{}, {}},
      {"defaults", tiling(2, {part(3), part(4)}), std::vector<uint32_t>{2, 6}, {}},
      {"explicit first keeps the second's default",
       tiling(2, {part(3).with_tile_stride(1), part(4)}),
       std::vector<uint32_t>{1, 6},
       {}},
      {"explicit zero stride",
       tiling(1, {part(2).with_tile_stride(0)}),
       {},
       LayoutError::EmptyAxisTiling{}},
      {"overflow at the second",
       tiling(65535, {part(65535), part(65535)}),
       {},
       LayoutError::TileCountOverflow{}},
      {"overflow before a zero stride",
       tiling(65535, {part(65535), part(65535).with_tile_stride(0)}),
       {},
       LayoutError::TileCountOverflow{}},
  };
  for (const Case& c : cases) {
    const auto result = c.tiling.axis_strides();
    if (c.strides.has_value()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.strides) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Named layouts

AxisTiling axis(TensorAxis a, uint16_t partitions, uint32_t block, Padding padding,
                std::optional<uint16_t> stride = std::nullopt) {
  // The stride is assigned as a field, not through with_tile_stride(), so that an absent stride
  // can be passed on. Absent and explicit strides are unequal, and the expected layouts depend on
  // that difference.
  AxisTiling t(a, partitions, block, padding);
  t.tile_stride = stride;
  return t;
}

// Puts the parts together as given and derives nothing, so an expected layout has to state its own
// tile count and replicas and cannot repeat a mistake made by the named constructors.
Layout layout(StorageOrder order, uint16_t tiles, uint16_t replicas, TensorTiling::Axes axes,
              MemoryClass memory_class = MemoryClass::Standard) {
  return Layout{std::move(order), TensorTiling{tiles, replicas, std::move(axes)}, memory_class};
}

// Two ways of handling a tile count that does not fit 16 bits are pinned here. Block-major storage
// sets the count to 0: 256 * 256 = 65536 and 300 * 300 = 90000 both end so, and the stride 90000
// is capped at 65535. The attention key caps the count itself, so 300 * 300 gives 65535 tiles.
TEST(LayoutVocabulary, NamedLayouts) {
  const TensorAxis rows = TensorAxis::FromEnd(2);
  const TensorAxis cols = TensorAxis::FromEnd(1);
  // Attention tensors carry their heads in the third dimension from the end, in front of the rows
  // and columns.
  const TensorAxis heads = TensorAxis::FromEnd(3);
  const auto R = Padding::Reject;
  const auto Z = Padding::Zero;
  const auto I = MemoryClass::Interleaved;
  const StorageOrder left = StorageOrder::Native(Kind::Left);
  const StorageOrder output = StorageOrder::Native(Kind::Output);
  const StorageOrder blocked64 = StorageOrder::Blocked(BlockedOrder::matrix(64, 16));
  const auto S = GemmOrientation::Swapped;
  const auto N = GemmOrientation::Normal;

  struct Case {
    std::string name;
    Layout actual;
    // Mostly spelled out by hand. Where another named layout stands here, the row pins a shortcut:
    // a normal 4 by 1 grid must equal the ungrided layout, including its absent strides. The
    // swapped output grid takes no shortcut, so it keeps explicit strides of 1.
    Layout expected;
  };
  // In the grid rows, 6 tiles form 3 rows and 2 columns. With rows fast, the row coordinate steps
  // by 1 and the column coordinate by 3; with columns fast, the column steps by 1 and the row by
  // 2. Where the grid's second side does not divide the tensor, as in the left grid, it appears as
  // 2 replicas instead. Axis entries compare in list order, so the order inside the braces
  // matters: the attention query lists rows first and the attention key lists heads first.
  const std::vector<Case> cases = {
      {"row sharded", Layout::row_sharded(3),
       layout(StorageOrder::Linear, 3, 1, {axis(rows, 3, 1, R)})},
      {"logical linear", Layout::logical_linear(3, 8),
       layout(StorageOrder::Linear, 3, 1, {axis(TensorAxis::Linear, 3, 8, R)})},
      {"retained order", Layout::mpu_output(2).with_retained_order_linear_ownership(3, 16),
       layout(output, 3, 1, {axis(TensorAxis::Linear, 3, 16, R)}, I)},
      {"mpu left", Layout::mpu_left(32, 4),
       layout(left, 4, 1, {axis(rows, 4, 1, R), axis(cols, 1, 32, Z)})},
      {"mpu left grid shortcut ignores the order",
       Layout::mpu_left_grid(32, 4, 4, 1, GridOrder::ColumnsFast), Layout::mpu_left(32, 4)},
      {"mpu left grid shortcut rows fast", Layout::mpu_left_grid(32, 4, 4, 1, GridOrder::RowsFast),
       Layout::mpu_left(32, 4)},
      {"mpu left grid columns fast", Layout::mpu_left_grid(32, 6, 3, 2, GridOrder::ColumnsFast),
       layout(left, 6, 2, {axis(rows, 3, 1, R, 2), axis(cols, 1, 32, Z)})},
      {"mpu left grid rows fast", Layout::mpu_left_grid(32, 6, 3, 2, GridOrder::RowsFast),
       layout(left, 6, 2, {axis(rows, 3, 1, R, 1), axis(cols, 1, 32, Z)})},
      {"mpu left parallel grid swapped", Layout::mpu_left_parallel_grid(S, 16, 24, 2, 3, 4),
       layout(StorageOrder::Native(Kind::TransposedLeft), 24, 3,
              {axis(rows, 4, 16, Z), axis(cols, 2, 1, R)})},
      {"mpu left parallel grid normal", Layout::mpu_left_parallel_grid(N, 16, 24, 2, 3, 4),
       layout(left, 24, 3, {axis(cols, 4, 16, Z), axis(rows, 2, 1, R)})},
      {"mpu output", Layout::mpu_output(4),
       layout(output, 4, 1, {axis(rows, 4, 1, R), axis(cols, 1, 64, Z)}, I)},
      {"mpu output grid shortcut", Layout::mpu_output_grid(N, 64, 4, 4, 1, GridOrder::RowsFast),
       Layout::mpu_output(4)},
      {"mpu output grid swapped takes no shortcut",
       Layout::mpu_output_grid(S, 64, 4, 4, 1, GridOrder::ColumnsFast),
       layout(StorageOrder::Native(Kind::TransposedOutput), 4, 1,
              {axis(rows, 1, 64, Z, 1), axis(cols, 4, 1, R, 1)}, I)},
      {"mpu output grid rows fast", Layout::mpu_output_grid(N, 32, 6, 3, 2, GridOrder::RowsFast),
       layout(output, 6, 1, {axis(cols, 2, 32, Z, 3), axis(rows, 3, 1, R, 1)}, I)},
      {"mpu output grid columns fast",
       Layout::mpu_output_grid(N, 32, 6, 3, 2, GridOrder::ColumnsFast),
       layout(output, 6, 1, {axis(cols, 2, 32, Z, 1), axis(rows, 3, 1, R, 2)}, I)},
      {"mpu output replicated grid shortcut", Layout::mpu_output_replicated_grid(4, 4, 1),
       Layout::mpu_output(4)},
      {"mpu output replicated grid", Layout::mpu_output_replicated_grid(6, 3, 2),
       layout(output, 6, 2, {axis(rows, 3, 1, R), axis(cols, 1, 64, Z)}, I)},
      {"mpu left result", Layout::mpu_left_result(4),
       layout(left, 4, 1, {axis(rows, 4, 1, R), axis(cols, 1, 64, Z)}, I)},
      {"mpu left result grid shortcut",
       Layout::mpu_left_result_grid(N, 64, 4, 4, 1, GridOrder::RowsFast),
       Layout::mpu_left_result(4)},
      {"mpu left result grid swapped",
       Layout::mpu_left_result_grid(S, 32, 6, 3, 2, GridOrder::RowsFast),
       layout(StorageOrder::Native(Kind::TransposedLeft), 6, 1,
              {axis(rows, 2, 32, Z, 3), axis(cols, 3, 1, R, 1)}, I)},
      {"block major storage swapped", Layout::block_major_matrix_storage(S, 32, 64, 3, 2, 2, I),
       layout(StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 16)), 12, 2,
              {axis(rows, 3, 64, Z, 1), axis(cols, 2, 32, Z, 6)}, I)},
      {"block major storage tile count overflow",
       Layout::block_major_matrix_storage(N, 64, 64, 256, 256, 1, I),
       layout(blocked64, 0, 1, {axis(cols, 256, 64, Z, 1), axis(rows, 256, 64, Z, 256)}, I)},
      {"block major storage stride saturates",
       Layout::block_major_matrix_storage(N, 64, 64, 300, 1, 300, I),
       layout(blocked64, 0, 300, {axis(cols, 300, 64, Z, 1), axis(rows, 1, 64, Z, 65535)}, I)},
      {"block major matrix", Layout::block_major_matrix(32, 4),
       layout(StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), 4, 1,
              {axis(cols, 4, 64, Z, 1), axis(rows, 1, 32, Z, 4)})},
      {"block major matrix is its storage", Layout::block_major_matrix(32, 4),
       Layout::block_major_matrix_storage(N, 32, 64, 4, 1, 1, MemoryClass::Standard)},
      {"block major grid rows fast",
       Layout::block_major_matrix_grid(32, 128, 6, 3, 2, GridOrder::RowsFast),
       layout(StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), 6, 3,
              {axis(rows, 1, 32, Z), axis(cols, 2, 128, Z, 3)})},
      {"block major grid columns fast",
       Layout::block_major_matrix_grid(32, 128, 6, 3, 2, GridOrder::ColumnsFast),
       layout(StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), 6, 3,
              {axis(rows, 1, 32, Z), axis(cols, 2, 128, Z, 1)})},
      {"attention query", Layout::attention_query(2, 3),
       layout(left, 6, 1, {axis(rows, 3, 1, R, 2), axis(heads, 2, 1, R, 1), axis(cols, 1, 16, Z)})},
      {"attention output", Layout::attention_output(2, 3),
       layout(StorageOrder::Linear, 6, 1,
              {axis(rows, 3, 1, R, 2), axis(heads, 2, 1, R, 1), axis(cols, 1, 16, Z)})},
      {"attention key", Layout::attention_key(2, 3),
       layout(StorageOrder::Native(Kind::TransposedRight), 6, 1,
              {axis(heads, 2, 1, R, 1), axis(rows, 3, 64, Z, 2), axis(cols, 1, 16, Z)})},
      {"attention key saturates", Layout::attention_key(300, 300),
       layout(StorageOrder::Native(Kind::TransposedRight), 65535, 1,
              {axis(heads, 300, 1, R, 1), axis(rows, 300, 64, Z, 300), axis(cols, 1, 16, Z)})},
      {"attention block major", Layout::attention_block_major_key_value(2, 3),
       layout(blocked64, 6, 1,
              {axis(heads, 2, 1, R, 1), axis(rows, 3, 64, Z, 2), axis(cols, 1, 16, Z)})},
  };
  // Equality covers storage order, tile count, replicas, axis entries and memory class together,
  // so a single differing field fails the row.
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(LayoutVocabulary, NamedLayoutsResolveOntoMatchingShapes) {
  // Head coordinates vary fastest: tile 1 holds head 1 of query part 0.
  const auto query = Layout::attention_query(2, 3).resolve(TensorShape{2, 6, 20});
  // The shape 2 by 6 by 20 is cut into 2 heads and 3 query parts, so a tile holds 1 head and 6 / 3
  // = 2 rows. ASSERT stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(query.has_value()) << debug_text(query.error());
  // Entry i belongs to tile i. Tile 1 has head coordinate 1 % 2 = 1 and row coordinate 1 / 2 = 0,
  // hence head 1 and rows 0 to 2. Its 20 columns are padded to the block size 16, which gives a
  // logical end of 20 and a physical end of 32.
  const auto shards = query->shard_extents();
  EXPECT_EQ(shards.at(1).extents[0], (ShardExtent{0, 1, 2, 2}));
  EXPECT_EQ(shards.at(1).extents[1], (ShardExtent{1, 0, 2, 2}));
  EXPECT_EQ(shards.at(1).extents[2], (ShardExtent{2, 0, 20, 32}));
  // A tile count that overflowed to 0 is an empty tile group.
  EXPECT_EQ(Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 256, 256, 1,
                                               MemoryClass::Standard)
                .resolve(TensorShape{64, 64})
                .error(),
            LayoutError(LayoutError::EmptyTileGroup{}));
  // Both grid orders must yield strides that resolve() accepts as a valid tile mapping. In the
  // swapped output grid the 30 columns divide evenly by 3, as their rejecting tiling demands,
  // while the 40 rows are no multiple of 32 and rely on zero padding.
  for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
    EXPECT_TRUE(Layout::mpu_output_grid(GemmOrientation::Swapped, 32, 6, 3, 2, order)
                    .resolve(TensorShape{40, 30})
                    .has_value());
    // Neither side is a multiple of its block here, 40 against 32 and 100 against 64, and both
    // axes are padded with zeros.
    EXPECT_TRUE(Layout::block_major_matrix_grid(32, 64, 6, 3, 2, order)
                    .resolve(TensorShape{40, 100})
                    .has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(LayoutVocabulary, MicroPanelExchangeNeedsF16AndOneOrder) {
  // Tiling and memory class are held constant, so the storage order is the one thing in which the
  // F16 formats differ.
  const auto f16 = [](StorageOrder order) {
    return TensorFormat{Precision::F16, Layout{std::move(order), TensorTiling::replicated(1),
                                               MemoryClass::Standard}};
  };
  const TensorFormat left = f16(StorageOrder::Native(Kind::Left));
  const TensorFormat right = f16(StorageOrder::Native(Kind::TransposedRight));
  const TensorFormat blocked = f16(StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));
  const TensorFormat transposed_blocked =
      f16(StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 16)));
  const TensorFormat transposed_left = f16(StorageOrder::Native(Kind::TransposedLeft));
  const TensorFormat output = f16(StorageOrder::Native(Kind::Output));
  // Changes the precision alone, so a refusal below cannot come from the storage order.
  TensorFormat left_f32 = left;
  left_f32.precision = Precision::F32;

  EXPECT_TRUE(TensorFormat::supports_f16_micro_panel_exchange(left, right));
  EXPECT_TRUE(TensorFormat::supports_f16_micro_panel_exchange(blocked, transposed_left));
  // A transposed blocked matrix walks its micro-panels along the rows, as the left order does.
  EXPECT_TRUE(TensorFormat::supports_f16_micro_panel_exchange(transposed_blocked, left));
  EXPECT_FALSE(TensorFormat::supports_f16_micro_panel_exchange(transposed_blocked, blocked));
  // Both sides have a micro-panel order, but left goes rows then columns and the blocked matrix
  // goes columns then rows.
  EXPECT_FALSE(TensorFormat::supports_f16_micro_panel_exchange(left, blocked));
  // The output order has no micro-panel order. Two absent orders compare equal, so the check must
  // also require that one is present; a format may fail even against itself.
  EXPECT_FALSE(TensorFormat::supports_f16_micro_panel_exchange(output, output));
  // The precision is checked on either side, which is why the F32 format is tried in both
  // positions.
  EXPECT_FALSE(TensorFormat::supports_f16_micro_panel_exchange(left_f32, left));
  EXPECT_FALSE(TensorFormat::supports_f16_micro_panel_exchange(left, left_f32));
}

TEST(LayoutVocabulary, TensorTypeFromAnyDimensionList) {
  const Layout l = Layout::row_sharded(2);
  const std::vector<uint32_t> dims = {4, 6};
  const std::array<uint32_t, 2> fixed = {4, 6};
  // A braced list, a vector and a span must lead to the same shape, so the type keeps no trace of
  // how its dimensions were passed.
  const TensorType a({4, 6}, Precision::F16, l);
  const TensorType b(dims, Precision::F16, l);
  const TensorType c(std::span<const uint32_t>(fixed), Precision::F16, l);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.shape, (TensorShape{4, 6}));
  EXPECT_EQ(a.format, (TensorFormat{Precision::F16, l}));
  // The shape is compared before the format: {4, 5} precedes {4, 6} even though F32 sorts after
  // F16.
  EXPECT_LT(TensorType({4, 5}, Precision::F32, l), a);
}

// ---------------------------------------------------------------------------------------------
// Regions

TEST(LayoutVocabulary, RegionIntersection) {
  // An empty expected value means no intersection, which is not the same as an intersection
  // without extents.
  struct Case {
    std::string name;
    TensorRegion a;
    TensorRegion b;
    std::optional<TensorRegion> expected;
  };
  // On each axis the result runs from the larger start to the smaller logical end, and its
  // physical end equals its logical end. Logical 0 to 8 and 4 to 12 give 4 to 8, and the padding
  // up to 16 is dropped. Ranges are half-open, so 0 to 4 and 4 to 8 share nothing. Regions of
  // different rank or axes do not intersect, while two regions without extents meet in a region
  // without extents.
  const std::vector<Case> cases = {
      {"padding plays no part", TensorRegion{{0, 0, 8, 16}}, TensorRegion{{0, 4, 12, 12}},
       TensorRegion{{0, 4, 8, 8}}},
      {"touching ranges", TensorRegion{{0, 0, 4, 4}}, TensorRegion{{0, 4, 8, 8}}, std::nullopt},
      {"padding overlaps but data does not", TensorRegion{{0, 0, 4, 8}}, TensorRegion{{0, 4, 8, 8}},
       std::nullopt},
      {"different ranks", TensorRegion{{0, 0, 4, 4}, {1, 0, 4, 4}},
       TensorRegion{{0, 0, 4, 4}, {1, 0, 4, 4}, {2, 0, 4, 4}}, std::nullopt},
      {"different axes", TensorRegion{{0, 0, 4, 4}}, TensorRegion{{1, 0, 4, 4}}, std::nullopt},
      {"rank 2", TensorRegion{{0, 0, 4, 4}, {1, 2, 9, 10}},
       TensorRegion{{0, 1, 3, 3}, {1, 0, 5, 5}}, TensorRegion{{0, 1, 3, 3}, {1, 2, 5, 5}}},
      {"no extents", TensorRegion{}, TensorRegion{}, TensorRegion{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TensorRegion::intersection(c.a, c.b), c.expected) << c.name;
    // The operands are swapped to show that the result does not depend on their order.
    EXPECT_EQ(TensorRegion::intersection(c.b, c.a), c.expected) << c.name;
  }
}

TEST(LayoutVocabulary, RegionElementsAndEnds) {
  // The product over no axes is 1, so a region without extents stands for a single element.
  EXPECT_EQ(TensorRegion{}.logical_elements(), 1u);
  // Counts logical lengths, (5 - 2) * (4 - 0) = 12; the padding up to 8 is left out.
  EXPECT_EQ((TensorRegion{{0, 2, 5, 8}, {1, 0, 4, 4}}).logical_elements(), 12u);
  // An extent that ends before it starts counts as 0 instead of wrapping around to a huge unsigned
  // length.
  EXPECT_EQ((TensorRegion{{0, 5, 2, 8}, {1, 0, 4, 4}}).logical_elements(), 0u);
  // Four sides of 65536 multiply to 2^64, one more than 64 bits can hold, so the count stays at
  // the maximum instead of wrapping to 0.
  const ShardExtent wide{0, 0, 65536, 65536};
  const TensorRegion huge{wide, {1, 0, 65536, 65536}, {2, 0, 65536, 65536}, {3, 0, 65536, 65536}};
  EXPECT_EQ(huge.logical_elements(), std::numeric_limits<uint64_t>::max());

  const TensorRegion padded{{0, 2, 5, 8}};
  // logical() pulls the physical end back to the logical one, and physical() pushes the logical
  // end out to the physical one. Both results are without padding, so taking logical() of a
  // physical() region changes nothing and does not bring the former logical end back.
  EXPECT_EQ(padded.logical(), (TensorRegion{{0, 2, 5, 5}}));
  EXPECT_EQ(padded.physical(), (TensorRegion{{0, 2, 8, 8}}));
  EXPECT_EQ(padded.physical().logical(), padded.physical());
  const TensorRegion plain{{0, 1, 3, 3}};
  EXPECT_EQ(plain.logical(), plain);
}

// Regions hold their first extents in place and the rest on the heap; either way a region
// orders, compares and copies as the list of its extents does.
TEST(LayoutVocabulary, RegionsOrderAndCopyAsTheirExtentLists) {
  // Builds extents that start at 0 except on the last axis, so two lists of one rank can differ in
  // their final extent alone and a comparison has to reach the end. At rank 0 there is no last
  // axis, and both variants are the same empty list.
  const auto extents_of_rank = [](std::size_t rank, uint32_t last_start) {
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const uint32_t start = axis + 1 == rank ? last_start : 0;
      extents.push_back(ShardExtent{static_cast<uint16_t>(axis), start, start + 4, start + 8});
    }
    return extents;
  };
  const std::size_t inline_rank = TensorRegion::kInlineRank;
  std::vector<std::vector<ShardExtent>> lists;
  // The ranks run from 0 to two past the inline capacity, so the lists cover empty, partly filled
  // and exactly full inline storage as well as heap storage.
  for (std::size_t rank = 0; rank <= inline_rank + 2; ++rank) {
    lists.push_back(extents_of_rank(rank, 0));
    lists.push_back(extents_of_rank(rank, 1));
  }
  for (const std::vector<ShardExtent>& a : lists) {
    for (const std::vector<ShardExtent>& b : lists) {
      const TensorRegion x(a);
      const TensorRegion y(b);
      // The list's own comparison serves as the reference. Since the pairs mix ranks, this
      // includes regions stored in place against regions on the heap.
      EXPECT_EQ(x <=> y, a <=> b) << debug_text(a) << " against " << debug_text(b);
      EXPECT_EQ(x == y, a == b) << debug_text(a) << " against " << debug_text(b);
    }
    // Left non-const on purpose: std::move on a const object would copy, and the move would go
    // untested. The moved-from region is not read afterwards.
    TensorRegion original(a);
    const TensorRegion copy = original;
    TensorRegion moved = std::move(original);
    EXPECT_TRUE(std::ranges::equal(copy, a)) << debug_text(a);
    EXPECT_TRUE(std::ranges::equal(moved, a)) << debug_text(a);
    // A copy owns its extents: changing one region leaves the other as it was.
    if (!moved.empty()) {
      // No generated extent starts at 3, so if the copy shared storage with the moved region, the
      // change would be visible in it. The guard above is needed because size() - 1 would wrap
      // around for a region without extents.
      moved[moved.size() - 1].start = 3;
      EXPECT_TRUE(std::ranges::equal(copy, a)) << debug_text(a);
    }
  }
}

TEST(LayoutVocabulary, RegionFromBoundsAndSequences) {
  // The position in the list becomes the axis number, and the end of the pair serves as both
  // logical and physical end, so the region has no padding.
  const std::vector<std::pair<uint32_t, uint32_t>> bounds = {{1, 3}, {0, 7}};
  EXPECT_EQ(TensorRegion::logical_bounds(bounds), (TensorRegion{{0, 1, 3, 3}, {1, 0, 7, 7}}));
  // Axis numbers are 16 bits wide. 65536 axes use the numbers 0 to 65535 and just fit; one more
  // would need 65536, so the result is empty instead of wrapping to a second axis 0.
  const std::vector<std::pair<uint32_t, uint32_t>> at_limit(65536, {0, 1});
  EXPECT_TRUE(TensorRegion::logical_bounds(at_limit).has_value());
  const std::vector<std::pair<uint32_t, uint32_t>> too_many(65537, {0, 1});
  EXPECT_EQ(TensorRegion::logical_bounds(too_many), std::nullopt);

  // A generated sequence and a list give the same region, and the region is a mutable view.
  const std::vector<ShardExtent> extents = {{0, 0, 2, 2}, {1, 1, 3, 4}};
  // Passes a view instead of the vector itself, which exercises construction from a general range.
  TensorRegion from_range(extents | std::views::all);
  EXPECT_EQ(from_range, TensorRegion(extents));
  // Iterating by reference writes into the region itself. The first extent already starts at 0, so
  // the second is the one that changes, from {1, 1, 3, 4} to {1, 0, 3, 4}.
  for (ShardExtent& extent : from_range)
    extent.start = 0;
  EXPECT_EQ(from_range[1], (ShardExtent{1, 0, 3, 4}));
  EXPECT_LT((TensorRegion{{0, 0, 2, 2}}), from_range);  // A proper prefix orders first.
}

// ---------------------------------------------------------------------------------------------
// Shard sizes

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

TEST(ShardExtentPhysicalLength, CountsPaddingAndRefusesAReversedExtent) {
  struct Case {
    ShardExtent extent;
    std::optional<uint32_t> expected;
  };
  // The length is physical_end minus start, so {0, 3, 5, 8} gives 8 - 3 = 5 and the padding is
  // counted. When the physical end lies before the start there is no length: in the last case, a
  // 32-bit subtraction would wrap around and report 1.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0},
      {{0, 7, 7, 7}, 0},
      {{0, 3, 5, 8}, 5},
      {{0, 0, kMax32, kMax32}, kMax32},
      {{0, kMax32, kMax32, kMax32}, 0},
      // The padding end alone decides: a logical end past it does not matter.
      {{0, 2, 9, 4}, 2},
      {{0, 5, 5, 4}, std::nullopt},
      {{0, kMax32, kMax32, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.extent.physical_length(), c.expected) << debug_text(c.extent);
    // AxisBounds holds the same three numbers without the axis, and must give the same length for
    // them.
    const AxisBounds bounds{c.extent.start, c.extent.logical_end, c.extent.physical_end};
    EXPECT_EQ(bounds.physical_length(), c.expected) << debug_text(c.extent);
  }
}

TEST(PhysicalShardElements, MultipliesPhysicalLengthsWithTheFaultsOfShardSizes) {
  using Elements = std::expected<uint64_t, ShardSizeFault>;
  struct Case {
    const char* name;
    std::vector<ShardExtent> extents;
    Elements expected;
  };
  // Two sides of 2^32 - 1 multiply to 2^64 - 2^33 + 1, which still fits 64 bits; a further factor
  // of 2 does not. The faults are ranked, not reported as met: an empty or reversed extent wins
  // even when it comes after factors that already overflow. An implementation must therefore look
  // at all extents before it settles on Overflow.
  const Case cases[] = {
      {"no extents", {}, 1},
      {"padding counts", {{0, 0, 3, 4}, {1, 2, 4, 6}}, 16},
      {"the largest 32-bit side", {{0, 0, kMax32, kMax32}}, kMax32},
      {"two of the largest 32-bit sides",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}},
       uint64_t{kMax32} * kMax32},
      {"empty side beats overflow",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}, {2, 0, 2, 2}, {3, 4, 4, 4}},
       0},
      {"past 64 bits",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}, {2, 0, 2, 2}},
       std::unexpected(ShardSizeFault::Overflow)},
      {"reversed extent behind an overflowing product",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}, {2, 0, 2, 2}, {3, 5, 5, 4}},
       std::unexpected(ShardSizeFault::ReversedExtent)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(physical_shard_elements(c.extents), c.expected) << c.name;
}

TEST(PhysicalShardBytes, CountsPaddingAndReportsReversedExtentsAndOverflow) {
  using Bytes = std::expected<uint64_t, ShardSizeFault>;
  struct Case {
    const char* name;
    TensorRegion extents;
    Precision precision;
    Bytes expected;
  };
  // Without extents there is one element, so F32 gives 4 bytes. The last two cases separate the
  // two places where overflow can occur. With one-byte F8E4M3 the element product itself is too
  // large. With two sides of 2^31, the 2^62 elements still fit, and the multiplication by 4 bytes
  // reaches 2^64. The empty side stands first here and last in the element table, so its position
  // must not matter.
  const Case cases[] = {
      {"no extents", {}, Precision::F32, 4},
      {"padding counts", {{0, 0, 3, 4}, {1, 2, 4, 6}}, Precision::F16, 4 * 4 * 2},
      {"empty side beats overflow",
       {{0, 0, 0, 0}, {1, 0, kMax32, kMax32}, {2, 0, kMax32, kMax32}, {3, 0, kMax32, kMax32}},
       Precision::F32,
       0},
      {"reversed extent",
       {{0, 5, 5, 4}},
       Precision::F16,
       std::unexpected(ShardSizeFault::ReversedExtent)},
      {"reversed extent behind an overflowing product",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}, {2, 0, 2, 2}, {3, 5, 5, 4}},
       Precision::F32,
       std::unexpected(ShardSizeFault::ReversedExtent)},
      {"elements past 64 bits",
       {{0, 0, kMax32, kMax32}, {1, 0, kMax32, kMax32}, {2, 0, 2, 2}},
       Precision::F8E4M3(0),
       std::unexpected(ShardSizeFault::Overflow)},
      {"bytes past 64 bits",
       {{0, 0, 1U << 31, 1U << 31}, {1, 0, 1U << 31, 1U << 31}},
       Precision::F32,
       std::unexpected(ShardSizeFault::Overflow)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(physical_shard_bytes(c.extents, c.precision), c.expected) << c.name;
}

}  // namespace
}  // namespace vyx::codegen
