#include "vyx/codegen/cost/schedule.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/cost/kernel.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost::schedule {
namespace {

using mid::MidValue;
using mid::MidValueId;
using mid::stage::GridExpr;
using mid::stage::Stage;
using mid::stage::StageDomain;
using mid::stage::StageKernel;
using mid::stage::StageMove;
using mid::stage::StageView;
using target::HardwareTarget;
using Spec = ::vyx::codegen::kernel::TileKernelSpec;

constexpr uint16_t kTiles = 4;
// Every shard of a fixture value is one row of 16 F16 elements: 32 bytes.
constexpr uint32_t kRowBytes = 32;

MidValue value(uint32_t id, Layout layout = Layout::row_sharded(kTiles)) {
  MidValue v;
  v.id = MidValueId::from_index(id);
  v.tensor_type = TensorType({kTiles, 16}, Precision::F16, std::move(layout));
  v.allocation_root = v.id;
  v.storage_group = v.id;
  return v;
}

// Values 0 and 1 with one row per tile.
std::vector<MidValue> rows() {
  return {value(0), value(1)};
}

StageView shard(uint32_t id, GridExpr expr) {
  return StageView{MidValueId::from_index(id), std::move(expr), {}};
}
StageView shard(uint32_t id, uint32_t index) {
  return shard(id, GridExpr::affine(index));
}

Spec gemm_kernel() {
  Spec::Gemm gemm;
  gemm.multiply = Precision::F16;
  gemm.inner_block = 64;
  gemm.output_columns = 64;
  gemm.rows = 32;
  return gemm;
}

StageKernel kernel(Spec spec, StageView output, StageDomain domain = {},
                   std::vector<StageView> inputs = {}) {
  return StageKernel{std::move(domain), std::move(spec), std::move(inputs), std::move(output), {}};
}

Stage compute(std::vector<StageKernel> kernels) {
  return Stage::Compute{std::move(kernels)};
}

StageMove move(StageView source, StageView destination, StageDomain domain = {},
               uint32_t bytes = kRowBytes) {
  return StageMove{std::move(domain),
                   std::move(source),
                   std::move(destination),
                   {CopyGeometry{0, 0, bytes, {}}}};
}

Stage moves(std::vector<StageMove> list) {
  return Stage::Move{std::move(list)};
}

std::optional<CostEstimate> run(const std::vector<Stage>& stages,
                                const std::vector<MidValue>& values = rows(),
                                uint16_t tile_count = kTiles) {
  return estimate(stages, values, tile_count, HardwareTarget::Vyx21);
}

CostEstimate cycles(uint64_t value) {
  return CostEstimate{.cycles = value};
}

// One exchange phase of one fragment per endpoint: 160 + 600 cycles.
CostEstimate one_fragment_phase(uint64_t fragments_on_worst_endpoint = 1) {
  const uint64_t total = 160 * fragments_on_worst_endpoint + 600;
  return CostEstimate{total, total, ExchangeFootprint{1, fragments_on_worst_endpoint}};
}

TEST(ScheduleEstimateTest, EmptyScheduleIsFree) {
  EXPECT_EQ(run({}), CostEstimate{});
}

TEST(ScheduleEstimateTest, ComputeStageCostsTheBusiestTilesKernelSum) {
  const uint64_t gemm = tile_kernel_cycles(gemm_kernel(), HardwareTarget::Vyx21);
  ASSERT_EQ(gemm, 6594u);
  const StageDomain per_tile{{{0, kTiles}}};
  struct Case {
    std::string name;
    std::vector<StageKernel> kernels;
    uint64_t cycles;
  };
  const std::vector<Case> cases = {
      {"one call on each tile",
       {kernel(gemm_kernel(), shard(0, GridExpr::affine(0, {{0, 1}})), per_tile)},
       gemm},
      {"four calls on one tile count four times",
       {kernel(gemm_kernel(), shard(0, 2), per_tile)},
       4 * gemm},
      {"kernels add up on the tile they share",
       {kernel(gemm_kernel(), shard(0, GridExpr::affine(0, {{0, 1}})), per_tile),
        kernel(Spec::Gelu{}, shard(1, 3))},
       gemm + 11},
      {"a domain without axes calls once", {kernel(Spec::Add{}, shard(0, 0))}, 11},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run({compute(c.kernels)}), cycles(c.cycles)) << c.name;
}

TEST(ScheduleEstimateTest, LoopAddsItsBodyOncePerIteration) {
  const Stage body = compute({kernel(gemm_kernel(), shard(0, 1))});
  const Stage exchange = moves({move(shard(0, 0), shard(1, 1))});
  const CostEstimate once = *run({body, exchange});
  const CostEstimate looped = *run({Stage::Loop{5, 3, {body, exchange}}});
  EXPECT_EQ(looped, once.sequence(once).sequence(once));
  EXPECT_EQ(looped.cycles, 3 * (6594 + 760));
}

TEST(ScheduleEstimateTest, TilesOfOneBusShareItsOutgoingLoad) {
  // Tiles 2 and 3 send on bus 1: two fragments on one endpoint.
  const auto shared =
      run({moves({move(shard(0, 2), shard(1, 0)), move(shard(0, 3), shard(1, 1))})});
  // Tiles 1 and 2 send on buses 0 and 1: one fragment each.
  const auto separate =
      run({moves({move(shard(0, 1), shard(1, 0)), move(shard(0, 2), shard(1, 3))})});
  EXPECT_EQ(shared, one_fragment_phase(2));
  EXPECT_EQ(separate, one_fragment_phase(1));
}

TEST(ScheduleEstimateTest, OneTransferBoundTwiceCountsOnceAndReachesEveryReceiver) {
  const StageDomain twice{{{0, 2}}};
  EXPECT_EQ(run({moves({move(shard(0, 0), shard(1, 1), twice)})}), one_fragment_phase(1));
  // One source sent to two tiles is one outgoing transfer with two receivers.
  EXPECT_EQ(run({moves({move(shard(0, 0), shard(1, 1)), move(shard(0, 0), shard(1, 2))})}),
            one_fragment_phase(1));
}

TEST(ScheduleEstimateTest, SameTileMovesAreLocalCopies) {
  // 32 bytes in one call: 4 + 288 cycles, no exchange.
  EXPECT_EQ(run({moves({move(shard(0, 2), shard(1, 2))})}), cycles(292));
  // With a remote transfer in the same stage, a tile adds its local copies to the phase.
  const auto mixed = run({moves({move(shard(0, 2), shard(1, 2)), move(shard(0, 0), shard(1, 1))})});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->cycles, 600 + 292);
  EXPECT_EQ(mixed->exchange_cycles, 760u);
}

TEST(ScheduleEstimateTest, LocalCopiesCountAtEveryPointEvenWhereTheirViewsAgree) {
  const StageMove on_tile_2 = move(shard(0, 2), shard(1, 2));
  // Axis 0 moves neither view: three equal copies, as three moves list them.
  const std::optional<CostEstimate> listed = run({moves({on_tile_2, on_tile_2, on_tile_2})});
  EXPECT_EQ(run({moves({move(shard(0, 2), shard(1, 2), StageDomain{{{0, 3}}})})}), listed);
  EXPECT_NE(listed, run({moves({on_tile_2})}));
  // Both views read axis 0 and neither axis 1: each of tiles 0 and 1 copies three times, beside a
  // transfer that binds alike at every point and counts once.
  const GridExpr by_axis_0 = GridExpr::affine(0, {{0, 1}});
  const StageMove on_tile_0 = move(shard(0, 0), shard(1, 0));
  const StageMove on_tile_1 = move(shard(0, 1), shard(1, 1));
  const StageMove remote = move(shard(0, 3), shard(1, 2));
  EXPECT_EQ(
      run({moves({move(shard(0, by_axis_0), shard(1, by_axis_0), StageDomain{{{0, 2}, {1, 3}}}),
                  move(shard(0, 3), shard(1, 2), StageDomain{{{1, 3}}})})}),
      run({moves({on_tile_0, on_tile_0, on_tile_0, on_tile_1, on_tile_1, on_tile_1, remote})}));
}

TEST(ScheduleEstimateTest, TileOffsetsMoveWorkToPhysicalTiles) {
  std::vector<MidValue> values = rows();
  values[1].tile_offset = 1;
  // Logical tile 1 of value 1 lies on physical tile 2, next to value 0's shard 2.
  EXPECT_EQ(run({moves({move(shard(0, 2), shard(1, 1))})}, values), cycles(292));
}

TEST(ScheduleLeastCyclesTest, BoundsTheEstimateWhereverTheViewsBind) {
  const uint64_t gemm = tile_kernel_cycles(gemm_kernel(), HardwareTarget::Vyx21);
  const StageDomain per_tile{{{0, kTiles}}};
  const Stage spread =
      compute({kernel(gemm_kernel(), shard(0, GridExpr::affine(0, {{0, 1}})), per_tile),
               kernel(Spec::Gelu{}, shard(1, 3))});
  const Stage exchange = moves({move(shard(0, 0), shard(1, 1))});
  struct Case {
    std::string name;
    std::vector<Stage> stages;
    uint64_t least;
  };
  const std::vector<Case> cases = {
      {"nothing to run", {}, 0},
      {"moves alone may cost nothing", {exchange}, 0},
      {"calls spread over every tile cost their average",
       {spread},
       gemm + div_ceil(uint64_t{11}, uint64_t{kTiles})},
      {"calls heaped on one tile cost at least one call",
       {compute({kernel(gemm_kernel(), shard(0, 2), per_tile)})},
       gemm},
      {"a loop counts its compute stages once per iteration",
       {Stage::Loop{5, 3, {spread, exchange}}},
       3 * (gemm + div_ceil(uint64_t{11}, uint64_t{kTiles}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(least_cycles(c.stages, kTiles, HardwareTarget::Vyx21), c.least);
    // The bound holds on every tile offset of the values the views name.
    for (uint16_t offset = 0; offset < kTiles; ++offset) {
      std::vector<MidValue> values = rows();
      values[0].tile_offset = offset;
      values[1].tile_offset = static_cast<uint16_t>((offset * 3) % kTiles);
      const std::optional<CostEstimate> priced = run(c.stages, values);
      ASSERT_TRUE(priced.has_value());
      EXPECT_LE(c.least, priced->cycles) << "offset " << offset;
    }
  }
  EXPECT_EQ(least_cycles(std::vector<Stage>{spread}, 0, HardwareTarget::Vyx21), 0u)
      << "no tiles, no bound";
}

// Runs the estimate and returns what it wrote to standard error.
std::string failure_line(const std::vector<Stage>& stages,
                         const std::vector<MidValue>& values = rows(),
                         uint16_t tile_count = kTiles) {
  testing::internal::CaptureStderr();
  const auto result = run(stages, values, tile_count);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, std::nullopt);
  return line;
}

TEST(ScheduleEstimateTest, FailedBindingsWriteOneLineAndGiveNone) {
  const StageKernel gelu = kernel(Spec::Gelu{}, shard(0, 0), StageDomain{{{0, 1}}});
  EXPECT_EQ(failure_line({compute({gelu})}, rows(), 0),
            fmt::format("kernel output bind failed {{0: 0}} {}\n", debug_text(gelu)));

  const StageKernel misplaced = kernel(Spec::Add{}, shard(0, 0), {}, {shard(1, 0), shard(1, 1)});
  const std::string misplaced_line = failure_line({compute({misplaced})});
  EXPECT_TRUE(misplaced_line.starts_with(
      "kernel input bind/tile failed coordinates={} output=BoundStageView { owner: 0, "
      "logical_tile: 0, tile: 0,"))
      << misplaced_line;
  EXPECT_TRUE(misplaced_line.ends_with(" kernel=" + debug_text(misplaced) + "\n"));

  const StageMove unknown_value = move(shard(7, 0), shard(1, 1));
  EXPECT_EQ(failure_line({moves({unknown_value})}),
            fmt::format("move source bind failed {{}} {} value=None shards=None\n",
                        debug_text(unknown_value)));
  const StageMove unknown_shard = move(shard(0, 9), shard(1, 1));
  const std::string unknown_shard_line = failure_line({moves({unknown_shard})});
  EXPECT_TRUE(unknown_shard_line.starts_with(
      fmt::format("move source bind failed {{}} {} value=Some(MidValue {{ id: MidValueId(0),",
                  debug_text(unknown_shard))))
      << unknown_shard_line;
  EXPECT_NE(unknown_shard_line.find(" shards=Some([ResolvedShard { tile: 0,"), std::string::npos)
      << unknown_shard_line;

  const StageMove bad_destination = move(shard(0, 0), shard(1, 4));
  EXPECT_EQ(failure_line({moves({bad_destination})}),
            fmt::format("move destination bind failed {{}} {}\n", debug_text(bad_destination)));
}

TEST(ScheduleEstimateTest, UnsplittableLocalGeometryWritesItsLine) {
  StageMove strided = move(shard(0, 1), shard(1, 1));
  // Runs of 6 bytes are copied one call each; the second run lies beyond 32-bit offsets.
  strided.geometry = {CopyGeometry{0x20, 0, 6, {CopyDimension{2, 0xFFFFFFF0, 8}}}};
  const std::string line = failure_line({moves({strided})});
  EXPECT_TRUE(line.starts_with("local geometry failed CopyGeometry {")) << line;
}

// The visits of a walk are priced side by side: the sum, and the lines of the first visit that
// fails (and of none after it), are those of pricing them in walk order, on one thread or many.
TEST(ScheduleEstimateTest, VisitsPricedSideBySideKeepWalkOrder) {
  constexpr uint8_t kAxis = 5;
  // Iteration i moves shard i of value 0 to shard 2 + i of value 1: iterations 2 and 3 fail.
  const Stage shifted = moves({move(shard(0, GridExpr::affine(0, {{kAxis, 1}})),
                                    shard(1, GridExpr::affine(2, {{kAxis, 1}})))});
  const Stage gelu = compute({kernel(Spec::Gelu{}, shard(0, 0))});
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto once = run({gelu, moves({move(shard(0, 0), shard(1, 1))})});
    ASSERT_TRUE(once.has_value());
    CostEstimate repeated;
    for (int i = 0; i < 12; ++i)
      repeated = repeated.sequence(*once);
    const Stage fits = Stage::Loop{kAxis, 12, {gelu, moves({move(shard(0, 0), shard(1, 1))})}};
    EXPECT_EQ(run({fits}), repeated);

    const StageMove& failing = shifted.move()->moves.front();
    EXPECT_EQ(failure_line({Stage::Loop{kAxis, 4, {gelu, shifted}}}),
              fmt::format("move destination bind failed {{5: 2}} {}\n", debug_text(failing)));
  }
}

TEST(ScheduleEstimateTest, SilentFailures) {
  // A layout that does not resolve, two adjacent compute stages, an unusable domain and an
  // offset that overflows give none without a line.
  std::vector<MidValue> unresolvable = rows();
  unresolvable[0].tensor_type.format.layout.tiling.tile_count = 3;
  const Stage gelu = compute({kernel(Spec::Gelu{}, shard(0, 0))});
  StageMove overflowing = move(shard(0, 0), shard(1, 1));
  overflowing.geometry.front().source_offset = 0xFFFFFFFF;
  // The source starts 16 bytes into its shard.
  overflowing.source.slices = {mid::stage::StageSlice{1, GridExpr::affine(8), 8, 8}};
  const std::vector<std::pair<std::string, std::vector<Stage>>> cases = {
      {"adjacent compute stages", {gelu, gelu}},
      {"zero domain axis", {compute({kernel(Spec::Gelu{}, shard(0, 0), StageDomain{{{0, 0}}})})}},
      {"offset overflow", {moves({overflowing})}},
  };
  for (const auto& [name, stages] : cases)
    EXPECT_EQ(failure_line(stages), "") << name;
  EXPECT_EQ(failure_line({gelu}, unresolvable), "");
}

}  // namespace
}  // namespace vyx::codegen::cost::schedule
