/*
 * Pins down the two printed forms of LoweringError: the message() text and the fmt debug form. A
 * table pairs one sample error with its message for each alternative, and comparing table size and
 * position with the variant keeps that table complete and in order. Further tests cover errors of
 * lower layers that convert into a LoweringError, the shape of the debug text, and the message
 * chosen when an optional column grain is empty. The tests share one constant sample and otherwise
 * build their errors in place, so they can run in any order.
 */
#include "vyx/codegen/mid/lowering_error.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen::mid {
namespace {

// Each byte count differs from the others, so a message or debug string that swapped two fields
// would not match the expected text. Both forms are checked against this one value.
const LoweringError::InsufficientMemory kInsufficient{.operation = OperationId{2},
                                                      .standard = 100,
                                                      .standard_reservation = 200,
                                                      .interleaved = 300,
                                                      .total = 400,
                                                      .standard_contiguous_overflow = 500};

TEST(LoweringError, EveryVariantHasItsText) {
  struct Case {
    LoweringError error;
    std::string message;
  };
  // Rows stand in the declaration order of the variant, because the loop below uses the row number
  // as the expected alternative index. A new alternative needs its row at the matching position,
  // not at the end by default.
  const std::vector<Case> cases = {
      {LoweringError::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count"},
      {LoweringError::MissingInputType{ValueId{3}},
       "no tensor type was supplied for graph input ValueId(3)"},
      {LoweringError::MissingShape{ValueId{4}}, "graph has no stored shape for value ValueId(4)"},
      {LoweringError::NoCandidate{OperationId{2}},
       "operation OperationId(2) has no legal format candidate"},
      {kInsufficient,
       "operation OperationId(2) has no candidate within tile SRAM (smallest rejected peak: "
       "standard 100 bytes plus 200 bytes package support, interleaved 300 bytes, simultaneous "
       "tensor total 400 bytes, contiguous-standard overflow 500 bytes)"},
      {LoweringError::UnsupportedGemmBatching{OperationId{7}},
       "GEMM operation OperationId(7) has per-batch right operands; only weights broadcast "
       "across every batch dimension are currently supported"},
      {LoweringError::UnknownValue{ValueId{9}},
       "internal lowering error: value ValueId(9) is unavailable"},
      {ConversionGeometryError(ConversionGeometryError::Unsupported{}),
       "layout conversion has no regular block geometry"},
      {LayoutError(LayoutError::TileCountOverflow{}), "tile count calculation overflowed"},
      {LoweringError::TileAssignmentOverflow{}, "finalist tile assignment overflowed"},
      {LoweringError::InvalidSchedule{}, "selected schedule is invalid"},
      {LoweringError::InvalidAllocationRoot{MidValueId{5}},
       "mid-level value MidValueId(5) has an invalid allocation root"},
      {LoweringError::InputTileCount{ValueId{0}, 128, 64},
       "graph input ValueId(0) has a fixed format over 128 tiles, but the configuration has 64"},
      {LoweringError::MissingKernel{
           OperationId{1}, kernel::KernelAbiError::Unavailable{kernel::TileKernelSpec::Add{}}},
       "operation OperationId(1) has no plan whose kernels the device has: kernel Add has no "
       "device implementation"},
      {LoweringError::RepeatYieldNotInPlace{OperationId{3}, 1},
       "repeat operation OperationId(3) yields for carried value 1 a value it cannot write in "
       "place of that value: a body may yield its carried argument or a value it computes, not "
       "another argument or a value yielded twice"},
      {LoweringError::InputsExceedMemory{100, 200, 300, 400},
       "the graph's inputs alone exceed tile SRAM (standard 100 bytes plus 200 bytes package "
       "support, interleaved 300 bytes, simultaneous tensor total 400 bytes)"},
      {LoweringError::InputLayout{ValueId{0},
                                  LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}},
       "graph input ValueId(0) has a fixed layout that does not resolve onto its shape: axis "
       "FromEnd(3) is outside rank 2"},
      {LoweringError::InputLinearOwnership{ValueId{1}, 16},
       "graph input ValueId(1) has a fixed layout whose linear ownership cuts a row inside a "
       "group of 16 columns, which its storage order keeps whole"},
  };
  // Catches an alternative that was added without a row, or a row left behind after a removal. It
  // is fatal because the index comparison below means little once the table and the variant differ
  // in length.
  ASSERT_EQ(cases.size(), std::variant_size_v<LoweringError::variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // This also shows that a converted error landed in the intended alternative: the LayoutError
    // row, for example, is row 8, so its index must be 8. The check is not fatal, so one run
    // reports each mismatching row.
    EXPECT_EQ(cases[i].error.index(), i) << "variants keep their declared order";
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
  }
}

// A lower error must keep its value and its text when it becomes a LoweringError: the payload
// compares equal to the original and the message gains no prefix.
TEST(LoweringError, WrapsLowerErrorsUnchanged) {
  const LayoutError layout = LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2};
  const LoweringError from_layout = layout;
  ASSERT_TRUE(from_layout.is<LoweringError::Layout>());
  EXPECT_EQ(from_layout.get_if<LoweringError::Layout>()->error, layout);
  // Asking for an alternative that is not held gives a null pointer, so callers can probe with
  // get_if without calling is first.
  EXPECT_EQ(from_layout.get_if<LoweringError::ConversionGeometry>(), nullptr);
  EXPECT_EQ(from_layout.message(), layout.message());

  // The error passes through two conversions, storage to conversion geometry here and then to
  // lowering below. The final message is still the storage error's own sentence.
  const ConversionGeometryError conversion = StorageError(StorageError::MatrixRank{});
  const LoweringError from_conversion = conversion;
  ASSERT_TRUE(from_conversion.is<LoweringError::ConversionGeometry>());
  EXPECT_EQ(from_conversion.get_if<LoweringError::ConversionGeometry>()->error, conversion);
  EXPECT_EQ(from_conversion.message(), "matrix storage requires a tensor of rank at least two");
}

// The debug form has three shapes: named fields in braces, a lone payload in parentheses, and a
// bare name for an alternative without data. Nested errors follow the same scheme inside their
// parent.
TEST(LoweringError, DebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(fmt::format("{}", LoweringError(kInsufficient)),
            "InsufficientMemory { operation: OperationId(2), standard: 100, "
            "standard_reservation: 200, interleaved: 300, total: 400, "
            "standard_contiguous_overflow: 500 }");
  EXPECT_EQ(fmt::format("{}", LoweringError(LoweringError::MissingInputType{ValueId{3}})),
            "MissingInputType(ValueId(3))");
  EXPECT_EQ(fmt::format("{}", LoweringError(LoweringError::InvalidSchedule{})), "InvalidSchedule");
  // Two levels of nesting: the kernel error prints as Unavailable(Gelu), where the message form
  // would spell out a sentence instead.
  EXPECT_EQ(fmt::format("{}", LoweringError(LoweringError::MissingKernel{
                                  OperationId{1}, kernel::KernelAbiError::Unavailable{
                                                      kernel::TileKernelSpec::Gelu{}}})),
            "MissingKernel { operation: OperationId(1), error: Unavailable(Gelu) }");
  EXPECT_EQ(fmt::format("{}", LoweringError(LayoutError(LayoutError::TileCountOverflow{}))),
            "Layout(TileCountOverflow)");
  // The same layout error as above, but tied to a graph input, so it prints as InputLayout with
  // the value id rather than as the plain Layout wrapper.
  EXPECT_EQ(fmt::format("{}", LoweringError(LoweringError::InputLayout{
                                  ValueId{1}, LayoutError::TileCountOverflow{}})),
            "InputLayout { value: ValueId(1), error: TileCountOverflow }");
  // The grain is optional, and a present one prints wrapped as Some(8).
  EXPECT_EQ(fmt::format("{}", LoweringError(LoweringError::InputLinearOwnership{ValueId{2}, 8})),
            "InputLinearOwnership { value: ValueId(2), column_grain: Some(8) }");
}

// An order that keeps no column group names no grain.
TEST(LoweringError, LinearOwnershipOfAnOrderWithoutGroupsSaysSo) {
  // With no grain there is no column count to quote, so the message switches to a different
  // sentence from the one in the table, which names a group of 16 columns.
  EXPECT_EQ(LoweringError(LoweringError::InputLinearOwnership{ValueId{2}, std::nullopt}).message(),
            "graph input ValueId(2) has a fixed layout whose storage order cannot be kept under "
            "linear ownership");
}

}  // namespace
}  // namespace vyx::codegen::mid
