/*
 * Checks the value types of a lowered program: how shard views order, how work entries and kernel
 * runs compare, how ids resolve to records, and how the types print. Small builders make the
 * views, the kernel runs and a one-tile program; each test builds its own data, so the tests share
 * no state and can run in any order. Work entries name records by id, and the program resolves an
 * id by its position in the matching record list, which is why the look-up tests compare addresses
 * and not contents.
 */
#include "vyx/codegen/low/program.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/assert.h"

namespace vyx::codegen::low {
namespace {

ShardView view(uint32_t shard, std::vector<ShardExtent> extents) {
  return ShardView{LowShardId{shard}, TensorRegion(std::move(extents))};
}

// Views order by shard id first, then extent by extent (axis, start, logical end, physical
// end), a prefix before its extensions; maps of transfers iterate in this order.
TEST(ShardView, OrdersByShardThenExtentsFieldByField) {
  struct Case {
    const char* name;
    ShardView lower;
    ShardView higher;
  };
  // In the first five rows but the last of them, the fields after the deciding one point the other
  // way, so a comparison in the wrong order fails. In the first row shard 1 starts at 50 and shard
  // 2 at 0: comparing extents before the shard id would reverse the result.
  const std::vector<Case> cases = {
      {"shard id decides whatever the extents", view(1, {{0, 50, 60, 60}}),
       view(2, {{0, 0, 1, 1}})},
      {"axis", view(3, {{0, 9, 9, 9}}), view(3, {{1, 0, 0, 0}})},
      {"start", view(3, {{0, 1, 9, 9}}), view(3, {{0, 2, 3, 3}})},
      {"logical end", view(3, {{0, 1, 2, 9}}), view(3, {{0, 1, 3, 3}})},
      {"physical end", view(3, {{0, 1, 2, 2}}), view(3, {{0, 1, 2, 3}})},
      {"second extent", view(3, {{0, 0, 4, 4}, {1, 0, 2, 2}}),
       view(3, {{0, 0, 4, 4}, {1, 1, 2, 2}})},
      {"prefix first", view(3, {{0, 0, 4, 4}}), view(3, {{0, 0, 4, 4}, {1, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.lower, c.higher) << c.name;
    EXPECT_GT(c.higher, c.lower) << c.name;
    EXPECT_NE(c.lower, c.higher) << c.name;
  }
  // The two views are built separately, so equality has to come from their contents.
  EXPECT_EQ(view(3, {{0, 1, 2, 3}}), view(3, {{0, 1, 2, 3}}));
}

TEST(TileWork, PacksEveryKindInEightBytes) {
  const TileWork exchange = TileWork::Exchange(ExchangePhaseId{4});
  EXPECT_EQ(exchange.kind(), TileWork::Kind::Exchange);
  EXPECT_EQ(exchange.exchange_phase(), ExchangePhaseId{4});
  // Asking an entry for the payload of another kind gives nullopt; the stored 4 is not handed out
  // as a local copy id.
  EXPECT_EQ(exchange.local_copy(), std::nullopt);
  // The breakpoint has no such empty answer: an exchange reports 0, just as a checkpoint built
  // with 0 would, so check the kind before relying on it.
  EXPECT_EQ(exchange.breakpoint(), 0);

  // The largest 32-bit id together with a breakpoint of 1 shows that neither value spills into the
  // other or into the kind.
  const TileWork checkpoint = TileWork::Checkpoint(OperationId{0xFFFFFFFFu}, 1);
  EXPECT_EQ(checkpoint.checkpoint_operation(), OperationId{0xFFFFFFFFu});
  EXPECT_EQ(checkpoint.breakpoint(), 1);
  EXPECT_EQ(checkpoint.exchange_phase(), std::nullopt);

  // Entries of different kinds that carry the same number stay distinct.
  EXPECT_NE(TileWork::Kernel(KernelRunId{2}), TileWork::Repeat(RepeatRunId{2}));
  // The breakpoint takes part in equality, not just the operation.
  EXPECT_NE(TileWork::Checkpoint(OperationId{2}, 0), TileWork::Checkpoint(OperationId{2}, 1));
  EXPECT_EQ(fmt::format("{}", checkpoint), "Checkpoint(OperationId(4294967295), 1)");
  EXPECT_EQ(fmt::format("{}", TileWork::LocalCopy(LocalCopyId{7})), "LocalCopy(LocalCopyId(7))");
  // The breakpoint accepts 0 and 1; 2 is refused when the entry is built, so it cannot be cut down
  // to a valid value unnoticed.
  EXPECT_THROW((void)TileWork::Checkpoint(OperationId{1}, 2), InvariantViolation);
}

// Everything except the output shard is fixed, so two calls with the same argument give runs of
// equal value that still own separate metadata.
KernelRun gelu_run(uint32_t output_shard) {
  return KernelRun(WorkProvenance{OperationId{1}, mid::MidValueId{2}, WorkReason::OperatorKernel{}},
                   kernel::TileKernelSpec::Gelu{}, {KernelOperand{{view(0, {{0, 0, 4, 4}})}}},
                   view(output_shard, {{0, 0, 4, 4}}), MemorySpaceRequirements{});
}

TEST(KernelRun, CopiesShareMetadataAndEqualityComparesItsValue) {
  const KernelRun run = gelu_run(1);
  const KernelRun copy = run;  // NOLINT(performance-unnecessary-copy-initialization)
  // Comparing the raw pointers proves that the copy shares the metadata; comparing values would
  // also pass for a deep copy.
  EXPECT_EQ(copy.metadata.get(), run.metadata.get());
  EXPECT_EQ(copy.kernel(), kernel::TileKernelSpec(kernel::TileKernelSpec::Gelu{}));
  EXPECT_EQ(copy.provenance().operation, OperationId{1});

  // A second lowering builds its own records; equal metadata still makes equal runs.
  const KernelRun rebuilt = gelu_run(1);
  EXPECT_NE(rebuilt.metadata.get(), run.metadata.get());
  EXPECT_EQ(rebuilt, run);
  // The metadata is equal here and only the output view differs, so a run's equality must look
  // beyond its metadata.
  EXPECT_NE(gelu_run(2), run);

  const KernelRun sharing(run.metadata, {}, view(3, {}));
  EXPECT_EQ(sharing.metadata.get(), run.metadata.get());
  // Null metadata is refused at construction, not at the first access.
  EXPECT_THROW(KernelRun(nullptr, {}, view(3, {})), InvariantViolation);
}

// A program with one record of each kind and a repeat whose body holds a further exchange.
LowProgram small_program() {
  // The exchange phase list stays empty although the work names phases 0 and 1; the look-up test
  // relies on phase 0 being absent.
  LowProgram program;
  program.tile_count = 1;
  program.shards.push_back(LowShard{});
  program.kernel_runs.push_back(gelu_run(0));
  program.local_copies.push_back(LocalCopy{LowShardId{0}, 0, LowShardId{0}, 8, 8, {}});
  RepeatRun repeat;
  repeat.count = 3;
  // Phase 1 differs from the phase 0 used at the top level, and entering the body would add a
  // sixth entry to the tile's five.
  repeat.body.work = {TileWork::Exchange(ExchangePhaseId{1})};
  program.repeat_runs.push_back(repeat);
  program.tiles.push_back(
      TileWorkList{0,
                   {TileWork::Exchange(ExchangePhaseId{0}), TileWork::LocalCopy(LocalCopyId{0}),
                    TileWork::Kernel(KernelRunId{0}), TileWork::Repeat(RepeatRunId{0}),
                    TileWork::Checkpoint(OperationId{5}, 1)}});
  return program;
}

TEST(LowProgram, WorkResolvesEntriesToTheProgramsRecordsWithoutEnteringBodies) {
  const LowProgram program = small_program();
  // The collected refs point into the program's own lists, so they hold only while the program
  // lives and those lists do not grow.
  std::vector<TileWorkRef> refs;
  for (const TileWorkRef& ref : program.work(program.tiles[0]))
    refs.push_back(ref);
  // A fatal check, because the lines below index up to refs[4].
  ASSERT_EQ(refs.size(), 5u);
  // An exchange resolves to its bare id without a look-up, which is why this works with no phase
  // records.
  EXPECT_EQ(refs[0], TileWorkRef(TileWorkRef::Exchange{ExchangePhaseId{0}}));
  EXPECT_EQ(refs[1], TileWorkRef(TileWorkRef::LocalCopy{&program.local_copies[0]}));
  EXPECT_EQ(refs[2], TileWorkRef(TileWorkRef::Kernel{&program.kernel_runs[0]}));
  EXPECT_EQ(refs[3], TileWorkRef(TileWorkRef::Repeat{&program.repeat_runs[0]}));
  EXPECT_EQ(refs[4], TileWorkRef(TileWorkRef::Checkpoint{OperationId{5}, 1}));

  const TileWorkList empty{0, {}};
  EXPECT_TRUE(std::ranges::empty(program.work(empty)));
}

TEST(LowProgram, WorkNamingAMissingRecordIsABrokenInvariant) {
  const LowProgram program = small_program();
  // Each list holds one record, so id 1 is the first one past the end. Exchanges and checkpoints
  // are left out because their refs carry ids, not record pointers.
  for (const TileWork entry :
       {TileWork::LocalCopy(LocalCopyId{1}), TileWork::Kernel(KernelRunId{1}),
        TileWork::Repeat(RepeatRunId{1})}) {
    const TileWorkList list{0, {entry}};
    // The range is walked inside the checked statement, so the throw may come from making the
    // range or from reaching the entry.
    EXPECT_THROW(
        {
          for (const TileWorkRef& ref : program.work(list))
            (void)ref;
        },
        InvariantViolation)
        << fmt::format("{}", entry);
  }
}

TEST(LowProgram, FindLooksUpRecordsAndAnswersNullPastTheEnd) {
  const LowProgram program = small_program();
  EXPECT_EQ(program.find_shard(LowShardId{0}), &program.shards[0]);
  EXPECT_EQ(program.find_shard(LowShardId{1}), nullptr);
  EXPECT_EQ(program.find_phase(ExchangePhaseId{0}), nullptr);
  EXPECT_EQ(program.find_kernel_run(KernelRunId{0}), &program.kernel_runs[0]);
  // Unlike resolving work, which throws, a find answers null for an id with no record.
  EXPECT_EQ(program.find_kernel_run(KernelRunId{0xFFFFFFFFu}), nullptr);
  EXPECT_EQ(program.find_local_copy(LocalCopyId{1}), nullptr);
  EXPECT_EQ(program.find_repeat_run(RepeatRunId{0}), &program.repeat_runs[0]);
}

// With two records of each kind, every look-up finds the record at its id's own position, and
// nothing at the list's length or at the largest id.
TEST(LowProgram, FindAnswersTheRecordAtTheIdsPosition) {
  LowProgram program;
  // With a single record, a find that always returned the front one would pass; the second makes
  // the position matter.
  for (uint32_t i = 0; i < 2; ++i) {
    LowShard shard;
    shard.id = LowShardId{i};
    program.shards.push_back(shard);
    program.exchange_phases.push_back(ExchangePhase{ExchangePhaseId{i}, {}, {}});
    program.kernel_runs.push_back(gelu_run(i));
    program.local_copies.push_back(LocalCopy{LowShardId{i}, 0, LowShardId{i}, 0, 4, {}});
    RepeatRun repeat;
    repeat.count = i + 1;
    program.repeat_runs.push_back(repeat);
  }
  // The list is taken by reference because the check compares element addresses, and a copy's
  // elements would live elsewhere.
  const auto expect_finds = [](const auto& find, const auto& list, auto id_of) {
    for (uint32_t i = 0; i < 2; ++i)
      EXPECT_EQ(find(id_of(i)), &list[i]) << "id " << i;
    EXPECT_EQ(find(id_of(2)), nullptr);
    EXPECT_EQ(find(id_of(0xFFFFFFFFu)), nullptr);
  };
  expect_finds([&](LowShardId id) { return program.find_shard(id); }, program.shards,
               LowShardId::from_index);
  expect_finds([&](ExchangePhaseId id) { return program.find_phase(id); }, program.exchange_phases,
               ExchangePhaseId::from_index);
  expect_finds([&](KernelRunId id) { return program.find_kernel_run(id); }, program.kernel_runs,
               KernelRunId::from_index);
  expect_finds([&](LocalCopyId id) { return program.find_local_copy(id); }, program.local_copies,
               LocalCopyId::from_index);
  expect_finds([&](RepeatRunId id) { return program.find_repeat_run(id); }, program.repeat_runs,
               RepeatRunId::from_index);
}

// The definitions keep their declared order (an index each) and their debug names.
TEST(ShardDefinition, VariantsKeepTheirOrderAndDebugNames) {
  // A row's place is the index its alternative must have, so moving a row or an alternative alone
  // fails the test.
  const std::vector<std::pair<ShardDefinition, std::string>> in_order = {
      {ShardDefinition::Value{mid::MidValueId{3}}, "Value(MidValueId(3))"},
      {ShardDefinition::ExchangeStaging{}, "ExchangeStaging"},
      {ShardDefinition::LocalCopy{LowShardId{4}}, "LocalCopy(LowShardId(4))"},
      {ShardDefinition::Staging{}, "Staging"},
      {ShardDefinition::Alias{LowShardId{5}}, "Alias(LowShardId(5))"},
      {ShardDefinition::WritableAlias{LowShardId{6}}, "WritableAlias(LowShardId(6))"},
      {ShardDefinition::Unmaterialized{}, "Unmaterialized"},
  };
  // Adding an alternative without a row here stops the test.
  ASSERT_EQ(std::variant_size_v<ShardDefinition::variant>, in_order.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    const auto& [definition, text] = in_order[i];
    EXPECT_EQ(definition.index(), i) << text;
    EXPECT_EQ(fmt::format("{}", definition), text);
  }
}

TEST(LowShard, DebugFormShowsTheDefinition) {
  LowShard shard;
  shard.id = LowShardId{2};
  shard.definition = ShardDefinition::Alias{LowShardId{1}};
  // Searches for the definition part alone, so the shard's other fields can change their text
  // without failing this test.
  EXPECT_NE(fmt::format("{}", shard).find("definition: Alias(LowShardId(1))"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", ShardDefinition(ShardDefinition::Value{mid::MidValueId{3}})),
            "Value(MidValueId(3))");
  EXPECT_EQ(fmt::format("{}", ShardDefinition(ShardDefinition::Unmaterialized{})),
            "Unmaterialized");
  // A shard built without a definition claims nothing about its contents.
  EXPECT_TRUE(LowShard{}.definition.is<ShardDefinition::Staging>());
}

}  // namespace
}  // namespace vyx::codegen::low
