#include "vyx/execute/handovers.h"

#include <vector>

#include <gtest/gtest.h>

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

low::LowShard buffer(uint32_t id, uint32_t elements) {
  low::LowShard shard;
  shard.id = low::LowShardId(id);
  shard.tensor_type =
      TensorType({elements}, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
  shard.extents = TensorRegion{ShardExtent{0, 0, elements, elements}};
  return shard;
}

low::KernelRun fill_zero(uint32_t shard, uint32_t elements) {
  return low::KernelRun(
      low::WorkProvenance{}, kernel::TileKernelSpec::FillZero{}, {},
      low::ShardView{low::LowShardId(shard), TensorRegion{ShardExtent{0, 0, elements, elements}}},
      MemorySpaceRequirements{});
}

// On one tile, all at 0x1000: the input x (live from the start), a (step 1), then b (steps 2
// and 3) copied into c (step 3), inside a repeat of one step (steps 4 to 6) that fills d, then e.
// x is never handed over; a takes the storage at step 1; b and c, live at once at one address,
// share it (an alias group) and take it over once, at step 2, as wide as the wider of them; d
// takes it over at step 5 inside the repeat, and e at step 7, after the repeat.
TEST(Handovers, AnOccupantTakesItsStorageOverWhereItsLifeStarts) {
  low::LowProgram program;
  program.tile_count = 1;
  program.shards = {buffer(0, 4), buffer(1, 4), buffer(2, 4),
                    buffer(3, 8), buffer(4, 4), buffer(5, 4)};
  program.inputs = {
      low::LowInput{"x", GraphInputKind::Host, mid::MidValueId(0), {low::LowShardId(0)}}};
  program.kernel_runs = {fill_zero(1, 4), fill_zero(2, 4), fill_zero(4, 4), fill_zero(5, 4)};
  program.local_copies = {low::LocalCopy{low::LowShardId(2), 0, low::LowShardId(3), 0, 8, {}}};
  low::RepeatRun repeat;
  repeat.count = 2;
  repeat.body.work = {low::TileWork::Kernel(low::KernelRunId::from_index(2))};
  program.repeat_runs = {repeat};
  program.tiles = {low::TileWorkList{0,
                                     {low::TileWork::Kernel(low::KernelRunId::from_index(0)),
                                      low::TileWork::Kernel(low::KernelRunId::from_index(1)),
                                      low::TileWork::LocalCopy(low::LocalCopyId::from_index(0)),
                                      low::TileWork::Repeat(low::RepeatRunId::from_index(0)),
                                      low::TileWork::Kernel(low::KernelRunId::from_index(3))}}};
  place::Placement placement;
  for (uint32_t id = 0; id < program.shards.size(); ++id)
    placement.shard_addresses[low::LowShardId(id)] = 0x1000;
  const Handovers handovers(program, placement);
  const auto at = [&](uint32_t step) {
    const auto found = handovers.at(0, step);
    return std::vector<Handover>(found.begin(), found.end());
  };
  EXPECT_EQ(at(0), std::vector<Handover>{});
  EXPECT_EQ(at(1), (std::vector<Handover>{{1, 0x1000, 8}}));
  EXPECT_EQ(at(2), (std::vector<Handover>{{2, 0x1000, 16}}));
  EXPECT_EQ(at(3), std::vector<Handover>{});
  EXPECT_EQ(at(5), (std::vector<Handover>{{5, 0x1000, 8}}));
  EXPECT_EQ(at(6), std::vector<Handover>{});
  EXPECT_EQ(at(7), (std::vector<Handover>{{7, 0x1000, 8}}));
  EXPECT_EQ(Handovers::steps_of(program, program.tiles[0].work[3]), 3u);
  EXPECT_EQ(Handovers::steps_of(program, program.tiles[0].work[0]), 1u);
}

// On one tile: a [8] F16 at 0x1010 (steps 1 to 3, copied into c at 0x2000 at step 3), the empty
// shard e at 0x1000 (steps 2 to 5) and y [16] at 0x1000 (steps 4 and 5). The empty shard holds
// none of the storage that a and y hold in turn: y takes its 32 bytes over at step 4, after a's
// last read, not at step 2, where a still lives in them.
TEST(Handovers, AnEmptyShardTakesNothingOverAndJoinsNoOccupant) {
  low::LowProgram program;
  program.tile_count = 1;
  program.shards = {buffer(0, 8), buffer(1, 0), buffer(2, 8), buffer(3, 16)};
  program.kernel_runs = {fill_zero(0, 8), fill_zero(1, 0), fill_zero(3, 16)};
  program.local_copies = {low::LocalCopy{low::LowShardId(0), 0, low::LowShardId(2), 0, 16, {}},
                          low::LocalCopy{low::LowShardId(1), 0, low::LowShardId(3), 0, 0, {}}};
  program.tiles = {low::TileWorkList{0,
                                     {low::TileWork::Kernel(low::KernelRunId::from_index(0)),
                                      low::TileWork::Kernel(low::KernelRunId::from_index(1)),
                                      low::TileWork::LocalCopy(low::LocalCopyId::from_index(0)),
                                      low::TileWork::Kernel(low::KernelRunId::from_index(2)),
                                      low::TileWork::LocalCopy(low::LocalCopyId::from_index(1))}}};
  place::Placement placement;
  placement.shard_addresses = {{low::LowShardId(0), 0x1010},
                               {low::LowShardId(1), 0x1000},
                               {low::LowShardId(2), 0x2000},
                               {low::LowShardId(3), 0x1000}};
  const Handovers handovers(program, placement);
  const auto at = [&](uint32_t step) {
    const auto found = handovers.at(0, step);
    return std::vector<Handover>(found.begin(), found.end());
  };
  EXPECT_EQ(at(1), (std::vector<Handover>{{1, 0x1010, 16}}));
  EXPECT_EQ(at(2), std::vector<Handover>{});
  EXPECT_EQ(at(3), (std::vector<Handover>{{3, 0x2000, 16}}));
  EXPECT_EQ(at(4), (std::vector<Handover>{{4, 0x1000, 32}}));
  EXPECT_EQ(at(5), std::vector<Handover>{});
}

}  // namespace
}  // namespace vyx::execute
