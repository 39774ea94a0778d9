/*
 * Pins both texts of the lowering error and the way it wraps errors from the layers below. The
 * message table holds one case for each variant in declared order, so it also fixes the variant
 * indices. The other tests check that the implicit conversions keep the wrapped error intact and
 * that formatting yields the debug form.
 */
#include "vyx/codegen/low/error.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen::low {
namespace {

using mid::MidValueId;

TEST(LowLoweringError, EveryVariantHasItsText) {
  struct Case {
    LowLoweringError error;
    std::string message;
  };
  const LayoutError layout = LayoutError::TileCountOverflow{};
  const StorageError storage = StorageError::MatrixRank{};
  // Each entry's position must equal its variant's index. The last two rely on the implicit
  // conversions from `LayoutError` and `StorageError`.
  const std::vector<Case> cases = {
      {LowLoweringError::EmptyTileGroup{}, "low-level lowering requires a nonzero tile count"},
      {LowLoweringError::TileCountMismatch{MidValueId{3}, 4, 2},
       "value MidValueId(3) declares 4 tiles, but the schedule capacity is 2"},
      {LowLoweringError::UnknownValue{MidValueId{7}}, "value MidValueId(7) does not exist"},
      {LowLoweringError::ResultArity{}, "operation must have exactly one result"},
      {LowLoweringError::MissingOperatorPlan{},
       "operator operation is missing its selected whole-device plan"},
      {LowLoweringError::InvalidOperatorPlan{},
       "operator plan is incompatible with its values or block dimensions"},
      {LowLoweringError::InvalidConversionPlan{},
       "conversion plan is incompatible with its input or output"},
      {LowLoweringError::InvalidRepeat{},
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {LowLoweringError::RepeatRequiresInPlace{1},
       "repeat carried value 1 cannot alias its body argument"},
      {LowLoweringError::InvalidIteratedBlocks{2},
       "repeat iterated input 2 cannot be represented as equal contiguous blocks"},
      {LowLoweringError::IdOverflow{}, "too many logical shards or exchange phases"},
      {layout, "invalid tensor layout: " + layout.message()},
      {storage, "invalid tensor storage view: " + storage.message()},
  };
  // A variant added to the error without a case here fails this count, before the loop compares
  // anything.
  ASSERT_EQ(cases.size(), std::variant_size_v<LowLoweringError::variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i) << "variants keep their declared order";
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
  }
}

TEST(LowLoweringError, WrapsLayoutAndStorageErrorsUnchanged) {
  const LayoutError layout = LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2};
  // Copy initialization compiles only while the converting constructor is not explicit, which is
  // what lets lowering code return a layout error as its own.
  const LowLoweringError from_layout = layout;
  ASSERT_TRUE(from_layout.is<LowLoweringError::Layout>());
  EXPECT_EQ(from_layout.get_if<LowLoweringError::Layout>()->error, layout);

  // This storage error itself wraps a layout error. It must still arrive as `Storage`, with the
  // inner layout error kept inside and not lifted out into `Layout`.
  const StorageError storage = LayoutError(LayoutError::EmptyTileGroup{});
  const LowLoweringError from_storage = storage;
  ASSERT_TRUE(from_storage.is<LowLoweringError::Storage>());
  EXPECT_EQ(from_storage.get_if<LowLoweringError::Storage>()->error, storage);
}

TEST(LowLoweringError, DebugFormNamesTheVariantAndItsPayload) {
  struct Case {
    LowLoweringError error;
    std::string debug;
  };
  // One sample for each shape of output: a record, tuples around an id and around a number, a bare
  // name, and a wrapped error nested in its variant.
  const std::vector<Case> cases = {
      {LowLoweringError::TileCountMismatch{MidValueId{3}, 4, 2},
       "TileCountMismatch { value: MidValueId(3), declared: 4, scheduled: 2 }"},
      {LowLoweringError::UnknownValue{MidValueId{7}}, "UnknownValue(MidValueId(7))"},
      {LowLoweringError::RepeatRequiresInPlace{1}, "RepeatRequiresInPlace(1)"},
      {LowLoweringError::IdOverflow{}, "IdOverflow"},
      {LayoutError(LayoutError::TileCountOverflow{}), "Layout(TileCountOverflow)"},
  };
  // Plain `{}` formatting goes through the debug form, not through `message()`.
  for (const Case& c : cases)
    EXPECT_EQ(fmt::format("{}", c.error), c.debug);
}

}  // namespace
}  // namespace vyx::codegen::low
