/*
 * Checks how aliases are validated against the storage they name and how their allocation
 * requirements reach the root. Each test builds a small value table, usually a schedule as well,
 * runs the single validation pass and then looks at the result, the merged requirements or the
 * emitted event. The builders number values by table position, because roots are looked up by
 * position while schedules and errors go by id. The schedule matters as much as the layouts: the
 * same unsound alias is an error when a stage names it and is tolerated when none does.
 */
#include "vyx/codegen/mid/allocation_roots.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/ir/ir_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

using stage::GridExpr;
using stage::Stage;
using stage::StageDomain;
using stage::StageKernel;
using stage::StageMove;
using stage::StageView;

// As two dimensions of a shape its square still fits in 64 bits. A third dimension of 2 is what
// pushes the element count over.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------------------------
// Builders

TensorType matrix(uint32_t rows, uint32_t columns, Layout layout,
                  Precision precision = Precision::F16) {
  return TensorType({rows, columns}, precision, std::move(layout));
}

// Id and root are given separately, so a test can build an owner, an alias, a chain or a root
// outside the table. The id should equal the value's position in the table.
MidValue value_of(uint32_t id, TensorType type, uint32_t root) {
  MidValue value;
  value.id = MidValueId::from_index(id);
  value.tensor_type = std::move(type);
  value.allocation_root = MidValueId::from_index(root);
  value.storage_group = value.allocation_root;
  return value;
}

// A value that is its own root passes without a shard comparison, so these serve as roots and as
// neutral partners in a schedule.
MidValue own_root(uint32_t id, TensorType type) {
  return value_of(id, std::move(type), id);
}

// Grid and remaining fields stay at their defaults, since validation asks only which values a
// stage names.
StageView view_of(uint32_t value) {
  return StageView{MidValueId::from_index(value), GridExpr{}, {}};
}

// Names both values, so either argument can be the one under test.
Stage move_stage(uint32_t source, uint32_t destination) {
  return Stage::Move{{StageMove{StageDomain{}, view_of(source), view_of(destination), {{}}}}};
}

Stage compute_stage(std::vector<uint32_t> inputs, uint32_t output) {
  StageKernel kernel;
  for (const uint32_t input : inputs)
    kernel.inputs.push_back(view_of(input));
  kernel.output = view_of(output);
  return Stage::Compute{{std::move(kernel)}};
}

// The `distinct` flag picks the stricter memory-element requirement, which has to win over Any in
// a merge.
AllocationRequirements requirements(uint32_t alignment, uint32_t tail, bool distinct = false) {
  return AllocationRequirements{
      alignment, tail,
      distinct ? MemoryElementRequirement::Distinct : MemoryElementRequirement::Any};
}

// A root (value 0, alignment 8) and an alias of it (value 1, alignment 64) that is unsound: its
// F32 shards are twice the root's F16 ones.
std::vector<MidValue> root_with_oversized_alias() {
  std::vector<MidValue> values{
      own_root(0, matrix(4, 8, Layout::row_sharded(2))),
      value_of(1, matrix(4, 8, Layout::row_sharded(2), Precision::F32), 0)};
  // The alignments differ so that a merge is visible: the root goes from 8 to 64 if the alias was
  // folded in and stays at 8 if validation stopped before that.
  values[0].allocation = requirements(8, 0);
  values[1].allocation = requirements(64, 0);
  return values;
}

// ---------------------------------------------------------------------------------------------
// Validation and merging

TEST(AllocationRoots, OwnRootsWithoutSchedulesKeepEveryRequirement) {
  // Value 1 keeps default requirements, so the pass must neither lose a requirement nor invent
  // one. Each value is merged into itself here, which has to change nothing.
  std::vector<MidValue> values{own_root(0, matrix(4, 8, Layout::row_sharded(2))),
                               own_root(1, matrix(2, 2, Layout::row_sharded(1))),
                               own_root(2, matrix(6, 4, Layout::row_sharded(3)))};
  values[0].allocation = requirements(64, 16, true);
  values[2].allocation = requirements(128, 0);
  const std::vector<MidValue> before = values;

  ASSERT_TRUE(validate_allocation_roots(values, {}).has_value());
  // Compares whole values, so a change to a type, root or id would be caught as well as one to the
  // requirements.
  EXPECT_EQ(values, before);
}

TEST(AllocationRoots, AliasMustFitItsOwnRootTileForTile) {
  struct Case {
    const char* name;
    TensorType root;
    TensorType alias;
    bool compatible;
  };
  // Takes order and tiling from the row-sharded layout, so that the memory class is the one
  // difference in its case.
  const Layout interleaved{Layout::row_sharded(2).order, Layout::row_sharded(2).tiling,
                           MemoryClass::Interleaved};
  // Sizes are compared in bytes: 8 columns of F32 hold 16 columns of F16. A differing shard count
  // is rejected before the shards are paired, as the pairing indexes both lists by the root's
  // positions. In the byte overflow case 2^31 * 2^31 = 2^62 elements still fit in 64 bits, but at
  // 4 bytes each they reach 2^64. Equal shapes do not help there, because neither size can be
  // computed.
  const Case cases[] = {
      {"equal shards", matrix(4, 8, Layout::row_sharded(2)), matrix(4, 8, Layout::row_sharded(2)),
       true},
      {"larger root shards", matrix(4, 16, Layout::row_sharded(2)),
       matrix(4, 8, Layout::row_sharded(2)), true},
      {"same bytes in another precision", matrix(4, 8, Layout::row_sharded(2), Precision::F32),
       matrix(4, 16, Layout::row_sharded(2)), true},
      // Rows split 3 + 2 against 2 + 2: only the first alias shard is larger.
      {"one larger alias shard", matrix(4, 8, Layout::row_sharded(2)),
       matrix(5, 8, Layout::row_sharded(2)), false},
      // Tiles 0, 0, 1, 2 against 0, 1, 1, 2, every root shard large enough.
      {"shards on other tiles", matrix(4, 2, Layout::logical_linear(3, 2), Precision::F32),
       matrix(2, 3, Layout::logical_linear(3, 1)), false},
      // Both on tiles 0, 0, 1, 1, 2. Tile 1 holds row segments of 2 then 1 elements of the
      // root and 1 then 2 of the alias: matched by size within the tile the alias would fit,
      // in list order it does not.
      {"same tiles, sizes in another order", matrix(3, 4, Layout::logical_linear(3, 3)),
       matrix(4, 2, Layout::logical_linear(3, 1)), false},
      {"another shard count", matrix(4, 8, Layout::row_sharded(2)),
       matrix(4, 8, Layout::row_sharded(4)), false},
      {"another memory class", matrix(4, 8, Layout::row_sharded(2)), matrix(4, 8, interleaved),
       false},
      // A shard size past 64 bits cannot be shown to hold the alias, however small the alias.
      {"root elements past 64 bits",
       TensorType({kMax32, kMax32, 2}, Precision::F8E4M3(0), Layout::row_sharded(1)),
       matrix(1, 1, Layout::row_sharded(1), Precision::F8E4M3(0)), false},
      {"root bytes past 64 bits",
       matrix(1U << 31, 1U << 31, Layout::row_sharded(1), Precision::F32),
       matrix(1, 1, Layout::row_sharded(1)), false},
      {"both past 64 bits", matrix(1U << 31, 1U << 31, Layout::row_sharded(1), Precision::F32),
       matrix(1U << 31, 1U << 31, Layout::row_sharded(1), Precision::F32), false},
  };
  for (const Case& c : cases) {
    std::vector<MidValue> values{own_root(0, c.root), value_of(1, c.alias, 0)};
    // The move names the alias. Without it the incompatible rows would be tolerated and return
    // success.
    const auto result = validate_allocation_roots(
        values, std::vector{test_support::schedule_operation({move_stage(0, 1)})});
    if (c.compatible) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      // The error carries the id of the alias, 1, and not that of the root it fails to fit.
      EXPECT_EQ(result, std::unexpected(LoweringError::InvalidAllocationRoot{MidValueId{1}}))
          << c.name;
    }
  }
}

TEST(AllocationRoots, AliasOfARootThatNamesAnotherRootIsIncompatible) {
  // All three values share one type, so the shards would fit and the chain is the only reason left
  // to refuse.
  const TensorType type = matrix(4, 8, Layout::row_sharded(2));
  // Value 2 names 1, which in turn names 0. Value 1 is itself a sound alias of 0, so the failure
  // has to come from value 2.
  std::vector<MidValue> values{own_root(0, type), value_of(1, type, 0), value_of(2, type, 1)};
  const auto result = validate_allocation_roots(
      values, std::vector{test_support::schedule_operation({move_stage(0, 2)})});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LoweringError::InvalidAllocationRoot{MidValueId{2}});
}

TEST(AllocationRoots, UnscheduledIncompatibleAliasIsAcceptedAndMerged) {
  std::vector<MidValue> values = root_with_oversized_alias();
  // Gives the schedules a second value to name, so that the alias can stay out of the top-level
  // one.
  values.push_back(own_root(2, matrix(4, 8, Layout::row_sharded(2))));
  // Only the root and another value are scheduled; a schedule inside a repeat body names the
  // alias, but bodies are not looked at.
  const std::vector<MidOperation> operations{
      test_support::schedule_operation({move_stage(0, 2)}),
      test_support::repeat_operation({test_support::schedule_operation({compute_stage({1}, 2)})})};

  diag::CapturingSink sink;
  LoweringResult<void> result;
  {
    // The sink is installed for the call alone. The result is declared outside the block so that
    // it can be checked after the sink is removed.
    diag::ScopedSink installed(sink);
    result = validate_allocation_roots(values, operations);
  }
  ASSERT_TRUE(result.has_value());
  // The root's alignment rises from 8 to 64 although the alias does not fit, because a tolerated
  // alias still passes on its needs.
  EXPECT_EQ(values[0].allocation, requirements(64, 0));
  // The report belongs to the failure only.
  EXPECT_TRUE(sink.events().empty());
}

TEST(AllocationRoots, AnyRoleInATopLevelScheduleCountsAsScheduled) {
  struct Case {
    const char* name;
    std::vector<MidOperation> operations;
  };
  // Each row names value 1 in a different role. Loop bodies are part of the stage list and count,
  // in contrast to the repeat bodies of operations.
  const Case cases[] = {
      {"move destination", {test_support::schedule_operation({move_stage(2, 1)})}},
      {"move source", {test_support::schedule_operation({move_stage(1, 2)})}},
      {"kernel input", {test_support::schedule_operation({compute_stage({2, 1}, 2)})}},
      {"kernel output", {test_support::schedule_operation({compute_stage({2}, 1)})}},
      {"inside a loop",
       {test_support::schedule_operation({Stage::Loop{3, 4, {move_stage(2, 1)}}})}},
  };
  for (const Case& c : cases) {
    // The table is rebuilt for each case, as the pass writes merged requirements into it even when
    // it fails later.
    std::vector<MidValue> values = root_with_oversized_alias();
    values.push_back(own_root(2, matrix(4, 8, Layout::row_sharded(2))));
    const auto result = validate_allocation_roots(values, c.operations);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), LoweringError::InvalidAllocationRoot{MidValueId{1}}) << c.name;
  }
}

TEST(AllocationRoots, IncompatibleScheduledAliasIsReportedAndEarlierMergesStay) {
  std::vector<MidValue> values = root_with_oversized_alias();
  // A sound alias before the unsound one merges its tail into the root first.
  values.insert(values.begin() + 1, value_of(1, values[0].tensor_type, 0));
  // Asks for a tail and no alignment, so its merge is told apart from the oversized alias, which
  // asks for alignment 64.
  values[1].allocation = requirements(0, 32);
  // The insertion moved the oversized alias from position 1 to 2. Its id has to follow, or two
  // values would share id 1 and the schedule would not name this one.
  values[2].id = MidValueId{2};
  values.push_back(own_root(3, matrix(4, 8, Layout::row_sharded(2))));

  diag::CapturingSink sink;
  LoweringResult<void> result;
  {
    diag::ScopedSink installed(sink);
    result = validate_allocation_roots(
        values, std::vector{test_support::schedule_operation({move_stage(3, 2)})});
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LoweringError::InvalidAllocationRoot{MidValueId{2}});
  // The tail of 32 came from value 1 before the failure. The alignment is still 8, since a
  // scheduled unsound alias returns before its own merge.
  EXPECT_EQ(values[0].allocation, requirements(8, 32));

  const std::vector<diag::Event> events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "vyx_codegen::mid");
  EXPECT_EQ(events[0].message, "incompatible allocation alias");
  const std::string layout = debug_text(Layout::row_sharded(2));
  // Both layouts and shard counts read the same because the two values differ in precision alone,
  // which the event does not list.
  EXPECT_EQ(events[0].fields, (std::vector<diag::Field>{{"value", "2"},
                                                        {"root", "0"},
                                                        {"root_shards", "2"},
                                                        {"value_shards", "2"},
                                                        {"root_layout", layout},
                                                        {"value_layout", layout}}));
}

TEST(AllocationRoots, RootCollectsTheRequirementsOfEveryAlias) {
  const TensorType type = matrix(4, 8, Layout::row_sharded(2));
  std::vector<MidValue> values{own_root(0, type), value_of(1, type, 0), value_of(2, type, 0)};
  values[1].allocation = requirements(64, 16);
  // No single alias has the strictest value in all three parts, so the result shows whether they
  // are combined one by one.
  values[2].allocation = requirements(128, 0, true);

  ASSERT_TRUE(validate_allocation_roots(
                  values, std::vector{test_support::schedule_operation({move_stage(1, 2)})})
                  .has_value());
  // Alignment is max(64, 128) = 128, the tail max(16, 0) = 16, and Distinct wins over Any. The
  // aliases keep what they had, as merging goes towards the root only.
  EXPECT_EQ(values[0].allocation, requirements(128, 16, true));
  EXPECT_EQ(values[1].allocation, requirements(64, 16));
  EXPECT_EQ(values[2].allocation, requirements(128, 0, true));
}

TEST(AllocationRoots, RootOutsideTheTableFailsWithTheValuesOwnId) {
  const TensorType type = matrix(4, 8, Layout::row_sharded(2));
  std::vector<MidValue> values{own_root(0, type), value_of(1, type, 7)};
  // No schedule is passed: a root outside the table fails even for an untouched value, because
  // there is no entry to compare with or merge into.
  const auto result = validate_allocation_roots(values, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LoweringError::InvalidAllocationRoot{MidValueId{1}});
}

TEST(AllocationRoots, InvalidStageListIsAnInvalidSchedule) {
  std::vector<MidValue> values{own_root(0, matrix(4, 8, Layout::row_sharded(2)))};
  // The value table is sound, so the error can come only from the stage lists: two compute stages
  // in a row, a loop whose second number is 0, and a loop directly inside a loop.
  const std::vector<std::vector<Stage>> invalid{
      {compute_stage({0}, 0), compute_stage({0}, 0)},
      {Stage::Loop{1, 0, {move_stage(0, 0)}}},
      {Stage::Loop{1, 2, {Stage::Loop{1, 2, {move_stage(0, 0)}}}}},
  };
  for (const std::vector<Stage>& stages : invalid) {
    const auto result =
        validate_allocation_roots(values, std::vector{test_support::schedule_operation(stages)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LoweringError::InvalidSchedule{});
  }
}

TEST(AllocationRoots, RootLayoutIsResolvedBeforeTheValues) {
  // Zero row shards and a one-dimensional shape under row sharding both fail to resolve, but with
  // different errors.
  const TensorType unresolved_root = matrix(4, 8, Layout::row_sharded(0));
  const TensorType unresolved_alias = TensorType({4}, Precision::F16, Layout::row_sharded(2));
  // The expected errors are taken from the layouts themselves, so the test fixes the order of the
  // checks and not the details of each error.
  const LoweringError root_error(Layout::row_sharded(0).resolve(unresolved_root.shape).error());
  const LoweringError alias_error(Layout::row_sharded(2).resolve(unresolved_alias.shape).error());
  // If the two errors were equal, the checks below could not tell which layout was resolved first.
  ASSERT_NE(root_error, alias_error);

  // The alias sits at position 0 and its root at 1. Resolving in plain table order would report
  // the alias first, so the root's error proves that the root is looked at before the value.
  std::vector<MidValue> values{value_of(0, unresolved_alias, 1), own_root(1, unresolved_root)};
  const auto root_first = validate_allocation_roots(values, {});
  ASSERT_FALSE(root_first.has_value());
  EXPECT_EQ(root_first.error(), root_error);

  // With the root now resolvable, the same call gets past it and reports the value's own layout,
  // though no schedule names that value.
  values[1].tensor_type = matrix(4, 8, Layout::row_sharded(2));
  const auto then_value = validate_allocation_roots(values, {});
  ASSERT_FALSE(then_value.has_value());
  EXPECT_EQ(then_value.error(), alias_error);
}

}  // namespace
}  // namespace vyx::codegen::mid
