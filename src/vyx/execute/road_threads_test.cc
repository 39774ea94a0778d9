// The road's products do not depend on the number of threads: placement, the kernel build plan
// and tile program assembly work on several tiles at once, and their products and failures
// must come out as on one thread.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/kernel/kernel_test_support.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/execute/road.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// A reduced transformer-style block on 64 tiles: projections split into heads, attention, and a
// GELU feed-forward of two products, so that the road holds conversions, repeats of attention
// blocks and several exchange phases.
struct SmallBlock {
  static constexpr uint16_t kTiles = 64;
  ComputeGraph graph;
  PipelineConfig config{kTiles};

  SmallBlock() {
    const ValueId x = *graph.host_input("x", {1, 128, 256});
    const auto head_projection = [&](std::string_view name) {
      return *graph.split_heads(*graph.gemm(x, *graph.parameter(name, {256, 256})), 4);
    };
    const ValueId attention =
        *graph.flash_attention(head_projection("wq"), head_projection("wk"), head_projection("wv"));
    const ValueId up = *graph.gemm(x, *graph.parameter("w_up", {256, 1024}));
    const ValueId down = *graph.gemm(*graph.gelu(up), *graph.parameter("w_down", {1024, 256}));
    EXPECT_TRUE(graph.set_outputs({attention, down}));
    for (const GraphInput& input : graph.inputs())
      config.automatic_inputs[input.value] = Precision::F16;
    config = config.with_search_domain(
        PlannerSearchDomain()
            .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
            .with_operator_precisions(OperatorClass::Gelu, {Precision::F16}));
    config.conversion_streaming = ConversionStreamingPolicy::Always;
  }
};

// The road from `plan` on `threads` threads.
Result<RoadProducts, RoadFailure> road_on(int threads, const mid::MidGraph& plan,
                                          const PipelineConfig& config,
                                          const RoadOptions& options) {
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return compile_plan(plan, config, options);
}

// Executing tiles past the program's run mirrored work lists: both kinds of tile program must
// agree between thread counts.
TEST(RoadThreads, OneThreadAndEightGiveEqualProducts) {
  const SmallBlock block;
  const auto plan = mid::lower(block.graph, block.config, cost::Vyx21CostModel{});
  ASSERT_TRUE(plan.has_value()) << debug_text(plan.error());
  const RoadOptions options{.executing_tiles = SmallBlock::kTiles + 8};

  const auto one = road_on(1, *plan, block.config, options);
  ASSERT_TRUE(one.has_value()) << one.error().stage << ": " << one.error().error;
  const auto eight = road_on(8, *plan, block.config, options);
  ASSERT_TRUE(eight.has_value()) << eight.error().stage << ": " << eight.error().error;
  EXPECT_EQ(one->tiles.size(), SmallBlock::kTiles + 8u);
  EXPECT_FALSE(one->phases.empty());
  EXPECT_TRUE(*one == *eight);
  EXPECT_EQ(product_digest(*one), product_digest(*eight));
}

// Four tiles, each copying between two shards of its own; the copies of the tiles in
// `unplaced` write a shard that placement never saw.
struct CopyingTiles {
  kernel::test_support::HandProgram hand{4};
  place::Placement placement;

  explicit CopyingTiles(const std::vector<uint16_t>& unplaced) {
    for (uint16_t tile = 0; tile < 4; ++tile) {
      const low::LowShardId source = shard(tile, 0x20000);
      const bool placed = std::ranges::find(unplaced, tile) == unplaced.end();
      const low::LowShardId destination =
          shard(tile, placed ? std::optional<uint32_t>(0x30000) : std::nullopt);
      const auto id =
          low::LocalCopyId::from_index(static_cast<uint32_t>(hand.program.local_copies.size()));
      hand.program.local_copies.push_back(
          low::LocalCopy{source, 0, destination, 0, 64, low::LocalCopyPattern::Contiguous{}});
      hand.program.tiles[tile].work.push_back(low::TileWork::LocalCopy(id));
    }
  }

  low::LowShardId shard(uint16_t tile, std::optional<uint32_t> address) {
    const low::LowShardId id =
        hand.shard(kernel::test_support::kHandF16, kernel::test_support::flat_region(64), tile);
    if (address)
      placement.shard_addresses[id] = *address;
    return id;
  }

  Result<AssembledTiles, RoadFailure> assemble(int threads) const {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return assemble_tiles(hand.program, placement, {}, {}, RoadOptions{});
  }
};

TEST(RoadThreads, TileAssemblyReportsTheLowestFailingTileOnAnyThreadCount) {
  const CopyingTiles valid({});
  const CopyingTiles broken({3, 1});
  // The text of tile 1's own failure, assembled alone.
  const CopyingTiles only_one({1});
  const auto expected = only_one.assemble(1);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(expected.error().stage, "tile program assembly");
  EXPECT_NE(expected.error().error, CopyingTiles({3}).assemble(1).error().error)
      << "the failures of tiles 1 and 3 must be told apart";

  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const auto assembled = valid.assemble(threads);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().error;
    EXPECT_EQ(assembled->programs.size(), 4u);
    for (uint16_t tile = 0; tile < 4; ++tile)
      EXPECT_EQ(assembled->programs[tile].tile, tile);
    const auto failed = broken.assemble(threads);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), expected.error());
  }
}

}  // namespace
}  // namespace vyx::execute
