/*
 * Pins down contains_phase and format on small fixed inputs. nested_program builds a LowProgram by
 * hand, without planning or lowering, and each row of the case table pairs a work list with the
 * answers expected for phase 0 and phase 1. Work items name runs, copies and phases by index, so
 * the order in which nested_program fills its vectors decides what the ids in the table mean.
 */
#include "vyx/codegen/low/check_helpers.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen::low::tests {
namespace {

// A program of two phases and three repeat runs: run 0's body takes part in phase 1, run 1's
// body holds run 0, run 2's body holds only other work.
LowProgram nested_program() {
  LowProgram program;
  program.tile_count = 1;
  for (uint32_t id = 0; id < 2; ++id)
    program.exchange_phases.push_back(ExchangePhase{ExchangePhaseId{id}, {}, {}});
  program.kernel_runs.emplace_back(WorkProvenance{}, kernel::TileKernelSpec::Gelu{},
                                   std::vector<KernelOperand>{}, ShardView{},
                                   MemorySpaceRequirements{});
  program.local_copies.push_back(LocalCopy{});
  const auto run = [](std::vector<TileWork> body) {
    RepeatRun repeat;
    repeat.body = TileWorkList{0, std::move(body)};
    return repeat;
  };
  // Run 1 reaches phase 1 only through run 0, so a search that stopped after one level of repeats
  // would miss it.
  program.repeat_runs = {
      run({TileWork::Kernel(KernelRunId{0}), TileWork::Exchange(ExchangePhaseId{1})}),
      run({TileWork::Repeat(RepeatRunId{0})}),
      run({TileWork::Kernel(KernelRunId{0}), TileWork::LocalCopy(LocalCopyId{0}),
           TileWork::Checkpoint(OperationId{2}, 1)}),
  };
  return program;
}

TEST(ContainsPhase, LooksIntoRepeatBodiesAtAnyDepth) {
  const LowProgram program = nested_program();
  const ExchangePhaseId zero{0};
  const ExchangePhaseId one{1};
  struct Case {
    const char* name;
    std::vector<TileWork> work;
    bool zero;
    bool one;
  };
  const Case cases[] = {
      {"an empty list", {}, false, false},
      {"phase 1 two repeats deep", {TileWork::Repeat(RepeatRunId{1})}, false, true},
      {"phase 0 among other work",
       {TileWork::Kernel(KernelRunId{0}), TileWork::LocalCopy(LocalCopyId{0}),
        TileWork::Checkpoint(OperationId{1}, 0), TileWork::Exchange(zero)},
       true,
       false},
      {"a repeat of other work only",
       {TileWork::Repeat(RepeatRunId{2}), TileWork::Kernel(KernelRunId{0})},
       false,
       false},
  };
  // Both phases are asked of each list, so an answer that merely reported some exchange would fail
  // for the other phase.
  for (const Case& c : cases) {
    const TileWorkList list{0, c.work};
    EXPECT_EQ(contains_phase(program, list, zero), c.zero) << c.name;
    EXPECT_EQ(contains_phase(program, list, one), c.one) << c.name;
  }
}

TEST(CheckFormat, IsF16RowsShardedOverTheTiles) {
  EXPECT_EQ(format(6), (TensorFormat{Precision::F16, Layout::row_sharded(6)}));
}

}  // namespace
}  // namespace vyx::codegen::low::tests
