/*
 * Checks the schedule built for one matrix product on a grid of tiles: its stage structure, its
 * refusals with the text they write, and whether offered plans can be built at all. A grid plan
 * becomes a product of three values, a test may then bend its layout, shape, staging or geometry,
 * and the schedule call returns the stages together with the captured standard error. That call
 * takes the product by reference and can append a staging buffer to its values, so the value count
 * after a call is part of what is checked. Changes to a product must therefore come before the
 * call.
 */
#include "vyx/codegen/mid/gemm/schedule.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/gemm/seeds.h"

namespace vyx::codegen::mid::gemm {
namespace {

using stage::Coordinates;
using stage::GridExpr;
using stage::Stage;
using stage::StageKernel;
using stage::StageMove;
using stage::StageSlice;
using GemmSpec = kernel::TileKernelSpec::Gemm;

// ---------------------------------------------------------------------------------------------
// Fixture: one product [m, k] × [k, n] as the planner hands it over

GemmGeometry schedule_grid_geometry(uint16_t rows, uint16_t columns, uint32_t block_columns = 64,
                                    GridOrder order = GridOrder::ColumnsFast) {
  GemmGeometry geometry;
  // The inner block is fixed at 64 rows of K, which is why the expected outlines below count K in
  // steps of 64: K = 192 is three blocks, K = 200 three and a tail of 8.
  geometry.block = GemmBlockShape{64, block_columns};
  geometry.result = GemmResultGrid{rows, columns};
  geometry.order = order;
  geometry.distribution = GemmDistribution::OutputStationary{};
  return geometry;
}

// An F16 grid plan as the seeds build it.
OperatorPlan grid_plan(
    uint16_t rows, uint16_t columns,
    MpuWeightPlacement weights = MpuWeightPlacement::resident(MemoryClass::Standard),
    uint32_t block_columns = 64, GridOrder order = GridOrder::ColumnsFast) {
  // The block width goes in twice, once inside the geometry and once as an argument of its own.
  // Both come from the same parameter, so the two cannot drift apart.
  return mpu_grid_gemm_plan(GemmOptions{}, Precision::F16, 16,
                            schedule_grid_geometry(rows, columns, block_columns, order),
                            block_columns, weights);
}

// Builds a value that owns its storage: it is its own allocation root and its own storage group,
// so no two planned values alias. The id has to equal the position the value will take in the
// product's list, because an appended buffer is expected to continue the numbering, with id 3
// after values 0 to 2.
MidValue planned(uint32_t id, TensorShape shape, const TensorFormat& format) {
  MidValue value;
  value.id = MidValueId::from_index(id);
  value.tensor_type = TensorType(std::move(shape), format);
  value.allocation_root = value.id;
  value.storage_group = value.id;
  return value;
}

// Values 0 (left), 1 (weights) and 2 (output) in the formats the plan requires, on the plan's
// result tiles.
struct ScheduledProduct {
  // The schedule may append a fourth value, the weight staging buffer. References into this vector
  // taken before the call can dangle afterwards, so the tests read the entries only once the call
  // has returned.
  std::vector<MidValue> values;
  MidOperation operation;
  // Must stay declared before the tile count: members are initialized in declaration order, and
  // the tile count is computed from this plan.
  BlockedGemmPlan plan;
  OperatorRequirements requirements;
  // Starts as the size of the result grid, for example 4 for a 2 × 2 grid. Tests overwrite it when
  // the pipeline has more or fewer tiles than the grid uses.
  uint16_t tile_count = 0;

  // The plan must hold a blocked product; for another dispatch std::get throws. Plan and
  // requirements are copied, so a test can alter them without touching the plan it passed in.
  ScheduledProduct(const OperatorPlan& plan_of, uint32_t m, uint32_t k, uint32_t n)
      : plan(std::get<OperatorDispatch::BlockedGemm>(plan_of.dispatch).plan),
        requirements(plan_of.requirements),
        tile_count(plan.geometry.result.tile_count()) {
    // K appears as the last dimension of the left operand and the first of the weights. Formats
    // come from the plan's requirements, so an unmodified product agrees with its plan.
    values = {planned(0, {m, k}, requirements.inputs[0].format),
              planned(1, {k, n}, requirements.inputs[1].format),
              planned(2, {m, n}, requirements.output.format)};
    operation.inputs = {values[0].id, values[1].id};
    operation.results = {values[2].id};
  }

  // Changes only the requirement, not the weights' own layout, so stored weights and their local
  // copy can differ in memory class. Returns the product itself so that calls chain.
  ScheduledProduct& with_staged_weights(MemoryClass memory_class = MemoryClass::Standard) {
    requirements.inputs[1].local_staging = LocalOperandStaging::Staged{memory_class};
    return *this;
  }
  // Replaces the layout of the value alone; the requirement keeps the plan's layout. This is how
  // tests store weights in shards that do not match the grid. The index is unchecked and must be
  // 0, 1 or 2.
  ScheduledProduct& with_layout(std::size_t value, Layout layout) {
    values[value].tensor_type.format.layout = std::move(layout);
    return *this;
  }
  // Leaves the format, the plan and the other values as they were, so a caller that needs matching
  // batch dimensions has to change the left operand and the output separately.
  ScheduledProduct& with_shape(std::size_t value, TensorShape shape) {
    values[value].tensor_type.shape = std::move(shape);
    return *this;
  }
};

// What one call returned and wrote to standard error.
struct Outcome {
  LoweringResult<std::vector<Stage>> result;
  std::string errors;
};

// The result is kept in a local so that the schedule has finished before the capture is read.
// Reading it also ends the capture, which must happen before the next one starts, since GoogleTest
// allows one at a time.
Outcome schedule(ScheduledProduct& product) {
  testing::internal::CaptureStderr();
  LoweringResult<std::vector<Stage>> result = output_stationary_schedule(
      product.operation, product.plan, product.requirements, product.values, product.tile_count);
  return Outcome{std::move(result), testing::internal::GetCapturedStderr()};
}

// The stage list in short: M and C for Move and Compute, L<axis>x<count>[...] for a loop.
std::string outline(const std::vector<Stage>& stages) {
  // Loop bodies are rendered by recursion. One Compute, then a loop of two passes over axis 5
  // holding another Compute, gives "C L5x2[C]".
  std::string text;
  for (const Stage& stage : stages) {
    if (!text.empty())
      text += ' ';
    // A stage that is neither Move nor Compute is taken to be a loop and dereferenced as such, so
    // a further kind of stage would need its own branch before the last one.
    if (stage.move() != nullptr)
      text += 'M';
    else if (stage.compute() != nullptr)
      text += 'C';
    else
      text += fmt::format("L{}x{}[{}]", stage.loop()->axis, stage.loop()->count,
                          outline(stage.loop()->body));
  }
  return text;
}

// Only for a Compute stage: the pointer is not checked. An empty kernel list throws from at().
const StageKernel& first_kernel(const Stage& stage) {
  return stage.compute()->kernels.at(0);
}

const GemmSpec& gemm_of(const StageKernel& kernel) {
  return std::get<GemmSpec>(kernel.kernel);
}

// The left operand's slice along K of a kernel.
const StageSlice& left_inner_slice(const StageKernel& kernel) {
  // Input 0 of a kernel is the left operand and input 1 the weights; the tests below rely on that
  // order.
  return kernel.inputs.at(0).slices.at(0);
}

// The coordinates have to bind the axes the expression uses. A failed evaluation is recorded with
// the expression's text and yields 0, so the test runs on and reports its remaining checks as
// well.
uint32_t evaluated(const GridExpr& expr, const Coordinates& coordinates) {
  const std::optional<uint32_t> value = expr.evaluate(coordinates);
  EXPECT_TRUE(value.has_value()) << debug_text(expr);
  return value.value_or(0);
}

// The result is tested first because only a failed one has an error to inspect. Other kinds of
// failure, such as an overflow, do not count as invalid here.
bool is_invalid(const Outcome& outcome) {
  return !outcome.result && outcome.result.error().is<LoweringError::InvalidSchedule>();
}

// ---------------------------------------------------------------------------------------------
// Stage structure

TEST(OutputStationaryScheduleTest, OneOwnerWithDirectWeightsWalksItsBlocksWithoutCopies) {
  // The first block initializes the output and stands alone; the remaining full blocks form a
  // loop, and a partial block follows as its own stage. K = 192 leaves 2 blocks for the loop, K =
  // 200 adds a tail of 8 rows, and K = 96 has no second full block, so the loop disappears.
  struct Case {
    uint32_t k;
    const char* outline;
  };
  // K = 200 is 3 full blocks and 8 rows of a fourth; K = 96 one full block and 32 rows.
  for (const Case& c : {Case{192, "C L5x2[C]"}, Case{200, "C L5x2[C] C"}, Case{96, "C C"}}) {
    SCOPED_TRACE(c.k);
    ScheduledProduct product(grid_plan(1, 1), 32, c.k, 64);
    const Outcome outcome = schedule(product);
    ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
    const std::vector<Stage>& stages = *outcome.result;
    EXPECT_EQ(outline(stages), c.outline);
    // Kernels read the weights in place, so no staging buffer joins the three operands.
    EXPECT_EQ(product.values.size(), 3u);
    EXPECT_EQ(outcome.errors, "");

    const StageKernel& first = first_kernel(stages.front());
    EXPECT_EQ(gemm_of(first).mode, GemmKernelMode::Initialize);
    EXPECT_EQ(left_inner_slice(first).offset, GridExpr::affine(0));
    EXPECT_EQ(first.inputs.at(1).value, product.values[1].id);

    // The last stage is the loop itself for K = 192 but the tail for K = 200 and K = 96, hence the
    // choice between the loop's body and the stage.
    const StageKernel& later = first_kernel(
        stages.back().loop() != nullptr ? stages.back().loop()->body.front() : stages.back());
    EXPECT_EQ(gemm_of(later).mode, GemmKernelMode::Accumulate);
    // A tail keeps its true length logically, 200 % 64 = 8 or 96 % 64 = 32, while the physical
    // extent checked next stays a whole block of 64.
    EXPECT_EQ(left_inner_slice(later).logical_extent, c.k % 64 == 0 ? 64u : c.k % 64);
    EXPECT_EQ(left_inner_slice(later).physical_extent, 64u);
    // Inside the loop the offset is 64 + 64 · c5, so its two passes read from rows 64 and 128. A
    // tail has a constant offset behind the full blocks: 200 / 64 * 64 = 192, and 64 for K = 96.
    EXPECT_EQ(left_inner_slice(later).offset,
              c.k == 192 ? GridExpr::affine(64, {{5, 64}}) : GridExpr::affine(c.k / 64 * 64));
    // Two adjacent Compute stages are one compute step; the planner refuses that schedule.
    EXPECT_EQ(Stage::validate(stages), c.k != 96);
    EXPECT_EQ(stage::schedule_is_well_placed(stages, product.values, product.tile_count),
              c.k != 96);
  }
}

// K = 192 is three blocks, but the buffer holds just one, so a new copy overwrites the previous
// block. That is why the Move sits inside the loop and directly ahead of the Compute that reads
// it.
TEST(OutputStationaryScheduleTest, StagedWeightsAddOneReplicatedBufferCopiedBeforeEveryBlock) {
  ScheduledProduct product(grid_plan(2, 2), 32, 192, 256);
  product.with_staged_weights(MemoryClass::Interleaved);
  const Outcome outcome = schedule(product);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  EXPECT_EQ(outline(*outcome.result), "M C L5x2[M C]");
  EXPECT_TRUE(Stage::validate(*outcome.result));
  EXPECT_TRUE(stage::schedule_is_well_placed(*outcome.result, product.values, 4));

  // Exactly one buffer is added although three blocks pass through it. The assertion is fatal
  // because the next line indexes the new entry.
  ASSERT_EQ(product.values.size(), 4u);
  const MidValue& staging = product.values[3];
  EXPECT_EQ(staging.id, MidValueId::from_index(3));
  EXPECT_EQ(staging.allocation_root, staging.id);
  EXPECT_EQ(staging.storage_group, staging.id);
  EXPECT_EQ(staging.origin, std::nullopt);
  EXPECT_EQ(staging.tile_offset, 0);
  EXPECT_EQ(staging.allocation, product.requirements.inputs[1].allocation);
  // One inner block of every column of an output tile (256 / 2), on each of the 4 tiles.
  EXPECT_EQ(staging.tensor_type.shape, TensorShape({64, 128}));
  EXPECT_EQ(staging.tensor_type.format.precision, Precision::F16);
  EXPECT_EQ(staging.tensor_type.format.layout.order,
            product.values[1].tensor_type.format.layout.order);
  // Replicated over the 4 tiles means that each has a full copy of the buffer's shape, unlike
  // weights split into shards.
  EXPECT_EQ(staging.tensor_type.format.layout.tiling, TensorTiling::replicated(4));
  // The class comes from the staging requirement, not from the stored weights, which the default
  // placement puts in standard memory. The kernel's weight load checked below has to follow the
  // buffer it reads.
  EXPECT_EQ(staging.tensor_type.format.layout.memory_class, MemoryClass::Interleaved);

  const StageMove& copy = outcome.result->front().move()->moves.at(0);
  EXPECT_EQ(copy.source.value, product.values[1].id);
  EXPECT_EQ(copy.destination.value, staging.id);
  const StageKernel& kernel = first_kernel((*outcome.result)[1]);
  EXPECT_EQ(kernel.inputs.at(1).value, staging.id);
  EXPECT_EQ(gemm_of(kernel).weights, GemmWeightLoad::Interleaved);
}

// The weights' 128 rows of K are split between two owners of 64, one block each, so no loop over
// blocks appears. Owner 0 stays outside the owner loop because its kernels initialize the output;
// the loop on axis 3 then has 2 - 1 = 1 pass, and its kernels accumulate onto those sums.
TEST(OutputStationaryScheduleTest, OwnersAlikeInShapeShareOneLoopAfterOwnerZero) {
  ScheduledProduct product(grid_plan(2, 1, MpuWeightPlacement::sharded(2, MemoryClass::Standard)),
                           64, 128, 64);
  const Outcome outcome = schedule(product);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  const std::vector<Stage>& stages = *outcome.result;
  EXPECT_EQ(outline(stages), "M C L3x1[M C]");
  EXPECT_EQ(gemm_of(first_kernel(stages[1])).mode, GemmKernelMode::Initialize);
  EXPECT_EQ(gemm_of(first_kernel(stages[2].loop()->body[1])).mode, GemmKernelMode::Accumulate);
  // Owner 1 (c3 = 0) reads K rows 64.. of the left operand.
  EXPECT_EQ(evaluated(left_inner_slice(first_kernel(stages[2].loop()->body[1])).offset, {{3, 0}}),
            64u);
  EXPECT_TRUE(Stage::validate(stages));
  EXPECT_TRUE(stage::schedule_is_well_placed(stages, product.values, product.tile_count));
}

// Three owners hold 64 of the 192 rows of K each. An owner's own row group already has the
// weights, so the copy's group axis 4 runs over the other two groups only.
TEST(OutputStationaryScheduleTest, DirectWeightsOfAnOwnerGoToEveryOtherRowGroup) {
  ScheduledProduct product(grid_plan(3, 1, MpuWeightPlacement::sharded(3, MemoryClass::Standard)),
                           48, 192, 64);
  const Outcome outcome = schedule(product);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  // Fatal on mismatch, since the lines below index the third stage and dereference its loop and
  // the Move inside it.
  ASSERT_EQ(outline(*outcome.result), "M C L3x2[M C]");
  EXPECT_TRUE(stage::schedule_is_well_placed(*outcome.result, product.values, 3));

  // Axis 3 counts from the first owner inside the loop, so coordinate 0 there is owner 1. Its two
  // copies go to group 2 and then, wrapping past the last group, to group 0, never back to group
  // 1.
  const StageMove& owner_one = (*outcome.result)[2].loop()->body[0].move()->moves.at(0);
  EXPECT_EQ(owner_one.domain.axes.front(), (std::pair<uint8_t, uint32_t>{4, 2}));
  std::vector<uint32_t> groups;
  for (uint32_t other = 0; other < 2; ++other)
    groups.push_back(evaluated(owner_one.destination.shard,
                               {{3, 0}, {4, other}, {0, 0}, {1, 0}, {6, 0}, {2, 0}}));
  EXPECT_EQ(groups, (std::vector<uint32_t>{2, 0}));
}

// ---------------------------------------------------------------------------------------------
// Rejections

TEST(OutputStationaryScheduleTest, CallsOfAnotherShapeAreRefusedSilently) {
  const std::vector<std::pair<const char*, std::function<void(ScheduledProduct&)>>> cases = {
      {"swapped",
       [](ScheduledProduct& p) { p.plan.geometry.orientation = GemmOrientation::Swapped; }},
      {"rank-1 left operand", [](ScheduledProduct& p) { p.with_shape(0, {64}); }},
      {"rank-1 output", [](ScheduledProduct& p) { p.with_shape(2, {64}); }},
      {"three input requirements",
       [](ScheduledProduct& p) { p.requirements.inputs.push_back(p.requirements.inputs[1]); }},
      {"one input", [](ScheduledProduct& p) { p.operation.inputs.pop_back(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    ScheduledProduct product(grid_plan(1, 1), 32, 64, 64);
    // With staging requested, a successful call would append a buffer. Three values after the call
    // thus show that the refusal left the product's value list alone.
    product.with_staged_weights();
    change(product);
    const Outcome outcome = schedule(product);
    EXPECT_TRUE(is_invalid(outcome));
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(product.values.size(), 3u);
  }
}

TEST(OutputStationaryScheduleTest, DirectWeightsNeedRowPartitionsOfOneHeight) {
  // 3 rows over 2 row partitions: 2 and 1.
  ScheduledProduct direct(grid_plan(2, 1), 3, 64, 64);
  EXPECT_TRUE(is_invalid(schedule(direct)));
  // Staged weights are copied per row class, so the same grid schedules.
  ScheduledProduct staged(grid_plan(2, 1), 3, 64, 64);
  staged.with_staged_weights();
  const Outcome outcome = schedule(staged);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  EXPECT_EQ(first_kernel((*outcome.result)[1]).domain.axes.size(), 4u);
  // One Compute stage carries both row heights, with one kernel for the partition of 2 rows and
  // one for the partition of 1.
  EXPECT_EQ((*outcome.result)[1].compute()->kernels.size(), 2u);
}

TEST(OutputStationaryScheduleTest, DirectWeightsNeedOneColumnShardPerOutputPartition) {
  // The weights' 128 columns stored in two shards of 64 for one output column partition: a
  // kernel reading them in place would need both on its tile.
  const Layout two_column_shards = Layout::block_major_matrix_storage(
      GemmOrientation::Normal, 64, 64, 2, 1, 1, MemoryClass::Standard);
  ScheduledProduct direct(grid_plan(1, 1), 32, 64, 128);
  direct.with_layout(1, two_column_shards);
  EXPECT_TRUE(is_invalid(schedule(direct)));
  // Staged, each block of both shards is copied to the kernel's tile first.
  ScheduledProduct staged(grid_plan(1, 1), 32, 64, 128);
  staged.with_layout(1, two_column_shards).with_staged_weights();
  const Outcome outcome = schedule(staged);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  EXPECT_TRUE(Stage::validate(*outcome.result));
}

TEST(OutputStationaryScheduleTest, KernelRowsBeyond32BitsOverflow) {
  // 2^31 batch rows times 2 rows per tile.
  ScheduledProduct product(grid_plan(1, 1), 2, 64, 64);
  // 65536 · 32768 · 2 is 2^32, one more than a uint32_t can hold. Left operand and output get the
  // same batch dimensions so that the row count, not a mismatch of shapes, is what fails, and the
  // error kind differs from an invalid schedule.
  product.with_shape(0, {65536, 32768, 2, 64}).with_shape(2, {65536, 32768, 2, 64});
  const Outcome outcome = schedule(product);
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.result.error().is<LoweringError::TileAssignmentOverflow>());
}

// Weights stored block-major over `inner_partitions` shards of K in `inner_block` rows.
Layout sharded_weights(uint16_t inner_block, uint16_t inner_partitions) {
  return Layout::block_major_matrix_storage(GemmOrientation::Normal, inner_block, 64, 1,
                                            inner_partitions, 1, MemoryClass::Standard);
}

// Unlike the silent refusals, these cases explain themselves on standard error. The whole captured
// text is compared, so a second line, a missing newline or a changed number fails the test.
TEST(OutputStationaryScheduleTest, RejectionsWriteOneWholeLine) {
  struct Case {
    const char* name;
    // A factory rather than a finished product, so that a case is built only when its turn comes
    // and under its own trace.
    std::function<ScheduledProduct()> product;
    std::string line;
  };
  const std::string block = "block=GemmBlockShape { inner: 64, output_columns: 64 }";
  const std::vector<Case> cases = {
      {"left K padded to 96",
       [] {
         ScheduledProduct p(grid_plan(1, 1), 32, 96, 64);
         // 96 is one and a half blocks of 64. A kernel reads its tail as a physically whole block,
         // which storage ending at 96 cannot supply for rows 64 to 127.
         p.with_layout(0, Layout::mpu_left(32, 1));
         return p;
       },
       "OS reject inner extent 96 " + block},
      {"4 x 4 grid on 8 tiles",
       [] {
         ScheduledProduct p(grid_plan(4, 4), 64, 64, 256);
         // The grid needs 4 · 4 = 16 tiles; lowering the count after construction leaves the plan
         // itself unchanged.
         p.tile_count = 8;
         return p;
       },
       "OS reject tile count 16>8"},
      {"owner 1 holds half a block",
       [] {
         ScheduledProduct p(grid_plan(1, 1), 32, 96, 64);
         // The 96 rows are three storage blocks of 32. Owner 0 gets two of them, rows 0 to 63, and
         // owner 1 the third, rows 64 to 95, which is only half of the schedule's block of 64.
         p.with_staged_weights().with_layout(1, sharded_weights(32, 2));
         return p;
       },
       "OS reject inner owner=1 bounds=64,96,96 " + block},
      {"owner 1 holds nothing",
       [] {
         ScheduledProduct p(grid_plan(1, 1), 32, 64, 64);
         // K = 64 is a single storage block, so the first of the two partitions takes it and the
         // second is left without rows.
         p.with_staged_weights().with_layout(1, sharded_weights(64, 2));
         return p;
       },
       "OS reject empty inner shape owner=1"},
      {"weights padded to 4 blocks for 2 full blocks and a tail",
       [] {
         ScheduledProduct p(grid_plan(1, 1), 32, 138, 64);
         // 138 is 2 · 64 + 10, which needs three blocks of 64. Storage blocks of 128 round it up
         // to 256, which is four, and the two counts disagree.
         p.with_staged_weights().with_layout(1, sharded_weights(128, 1));
         return p;
       },
       "OS reject class 0,1,4,0,2,10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledProduct product = c.product();
    const Outcome outcome = schedule(product);
    EXPECT_TRUE(is_invalid(outcome));
    EXPECT_EQ(outcome.errors, c.line + "\n");
  }
}

// The copy's geometry is worked out after the staging buffer has been added, so this failure
// leaves four values behind, where the refusals above leave three. Callers must not assume that a
// failed call restores the list.
TEST(OutputStationaryScheduleTest, FailedWeightCopyGeometryWritesItsLineAndKeepsTheBuffer) {
  // Panels of 8 columns cut through the weights' 16-column blocks.
  ScheduledProduct product(grid_plan(1, 1, MpuWeightPlacement::resident(MemoryClass::Standard), 8),
                           32, 64, 64);
  product.with_staged_weights().with_layout(
      1, Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 8, 1, 1, 1,
                                            MemoryClass::Standard));
  const Outcome outcome = schedule(product);
  ASSERT_FALSE(outcome.result);
  const auto* failure = outcome.result.error().get_if<LoweringError::ConversionGeometry>();
  ASSERT_NE(failure, nullptr) << debug_text(outcome.result.error());
  EXPECT_TRUE(failure->error.is<ConversionGeometryError::Unsupported>());
  // Source and staging buffer are both one 64 × 64 shard; the panel is one block by 8 columns.
  const auto region = [](uint32_t rows, uint32_t columns) {
    // Doubled braces print as literal ones, and the positional arguments let one number fill both
    // the logical and the physical end, which are equal for these unpadded regions.
    return fmt::format(
        "TensorRegion {{ extents: [ShardExtent {{ axis: 0, start: 0, logical_end: {0}, "
        "physical_end: {0} }}, ShardExtent {{ axis: 1, start: 0, logical_end: {1}, "
        "physical_end: {1} }}] }}",
        rows, columns);
  };
  EXPECT_EQ(outcome.errors, fmt::format("OS geometry failed source={} destination={} panel={}: "
                                        "Unsupported\n",
                                        region(64, 64), region(64, 64), region(64, 8)));
  EXPECT_EQ(product.values.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Mended faults

// Weights [64, 256] stored in 4 column shards under a 4 × 1 grid: each output tile's staging
// buffer receives all 4 shards of its one output column partition.
TEST(OutputStationaryScheduleTest, StagedRightShardsOfOneOutputPartitionLandSideBySide) {
  // 256 columns in 4 shards are 64 wide each, and the grid's single output column needs them all.
  // The buffer must therefore be 256 wide, with the shards placed next to each other instead of on
  // top of one another.
  ScheduledProduct product(grid_plan(4, 1), 64, 64, 256);
  product.with_staged_weights().with_layout(
      1, Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 4, 1, 1,
                                            MemoryClass::Standard));
  const Outcome outcome = schedule(product);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  ASSERT_EQ(outline(*outcome.result), "M C");
  EXPECT_EQ(product.values.at(3).tensor_type.shape, TensorShape({64, 256}));
  EXPECT_TRUE(stage::schedule_is_well_placed(*outcome.result, product.values, 4));

  const StageMove& copy = outcome.result->front().move()->moves.at(0);
  const StageKernel& kernel = first_kernel(outcome.result->back());
  for (uint32_t shard = 0; shard < 4; ++shard) {
    SCOPED_TRACE(shard);
    // Row partition 1 is chosen so that a shard index wrongly depending on the row would show.
    // Axis 6 picks the right column shard, and column class and panel stay at 0.
    const Coordinates at{{0, 1}, {1, 0}, {6, shard}, {2, 0}};
    EXPECT_EQ(evaluated(copy.source.shard, at), shard);
    EXPECT_EQ(evaluated(copy.source.slices.at(1).offset, at), 0u);
    // Shards 0 to 3 land at columns 0, 64, 128 and 192. The kernel's weight offset and output
    // offset below must move in the same steps, or a panel would be multiplied from one shard and
    // written to the columns of another.
    EXPECT_EQ(evaluated(copy.destination.slices.at(1).offset, at), 64 * shard);
    EXPECT_EQ(evaluated(kernel.inputs.at(1).slices.at(1).offset, at), 64 * shard);
    EXPECT_EQ(evaluated(kernel.output.slices.at(0).offset, at), 64 * shard);
  }
}

TEST(OutputStationaryScheduleTest, RowsFastGridsWithSeveralColumnsAreRefusedSilently) {
  // Tried with and without staging, because the refusal concerns how tiles are numbered and not
  // where the kernels find their weights.
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged);
    ScheduledProduct product(grid_plan(2, 2, MpuWeightPlacement::resident(MemoryClass::Standard),
                                       64, GridOrder::RowsFast),
                             32, 64, 128);
    if (staged)
      product.with_staged_weights();
    const Outcome outcome = schedule(product);
    EXPECT_TRUE(is_invalid(outcome));
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(product.values.size(), 3u);
  }
  // With one column both tile numberings agree.
  ScheduledProduct single(
      grid_plan(2, 1, MpuWeightPlacement::resident(MemoryClass::Standard), 64, GridOrder::RowsFast),
      32, 64, 64);
  const Outcome outcome = schedule(single);
  ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error());
  EXPECT_TRUE(stage::schedule_is_well_placed(*outcome.result, single.values, 2));
}

TEST(OutputStationaryScheduleTest, EmptyBlocksAndGridsAreRefusedSilently) {
  const std::vector<std::pair<const char*, std::function<void(GemmGeometry&)>>> cases = {
      {"no inner rows", [](GemmGeometry& g) { g.block.inner = 0; }},
      {"no output columns", [](GemmGeometry& g) { g.block.output_columns = 0; }},
      {"no result rows", [](GemmGeometry& g) { g.result.rows = 0; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    ScheduledProduct product(grid_plan(1, 1), 32, 64, 64);
    product.with_staged_weights();
    // Zeroed only after the product is complete, so its formats, shapes and tile count still come
    // from the valid 1 × 1 plan and the geometry is the sole thing wrong.
    change(product.plan.geometry);
    const Outcome outcome = schedule(product);
    EXPECT_TRUE(is_invalid(outcome));
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(product.values.size(), 3u);
  }
}

// ---------------------------------------------------------------------------------------------
// Every output-stationary candidate a product can be given schedules

// The output-stationary Direct candidates of a product [m, k] × [k, n] on a pipeline of `tiles`
// tiles that tries every tile count up to it; the weights arrive row-sharded and, when
// `parameter_weights`, are a parameter (so they also get storage of their own).
std::vector<OperatorPlan> output_stationary_candidates(uint16_t tiles, uint32_t m, uint32_t k,
                                                       uint32_t n, bool parameter_weights) {
  // The counts are listed from the largest down to 1. The loop ends when the unsigned counter
  // reaches 0, so its condition must not be loosened to include 0.
  PipelineConfig config(tiles);
  for (uint16_t active = tiles; active >= 1; --active)
    config.resolved_active_tile_counts.push_back(active);
  const std::vector<TensorType> inputs = {
      TensorType({m, k}, Precision::F16, Layout::row_major(TensorTiling::replicated(tiles))),
      TensorType({k, n}, Precision::F16, Layout::row_sharded(tiles))};
  // One flag per input, in operand order; the left operand is never a parameter.
  const bool parameters[2] = {false, parameter_weights};
  const cost::Vyx21CostModel costs;
  std::vector<OperatorPlan> plans;
  for (const OperatorCandidate& candidate :
       gemm_plans(GemmOptions{}, inputs, parameters, TensorShape{m, n}, config, costs, false,
                  std::nullopt, std::nullopt)) {
    // Candidates of another kind carry no direct plan and are skipped, as are direct plans whose
    // distribution is not output-stationary, so the caller can schedule whatever is returned.
    const auto* direct = candidate.get_if<OperatorCandidate::Direct>();
    if (direct == nullptr)
      continue;
    const auto& dispatch = std::get<OperatorDispatch::BlockedGemm>(direct->plan.dispatch);
    if (dispatch.plan.geometry.distribution.is<GemmDistribution::OutputStationary>())
      plans.push_back(direct->plan);
  }
  return plans;
}

// The planner offers only schedules its finalists can build: uneven row partitions (13 rows)
// must not reach a grid that reads its weights in place, and weights stored on their own
// (parameters) must not reach a grid whose columns they do not line up with.
TEST(OutputStationaryScheduleTest, EveryOfferedPlanSchedulesValidlyAndWellPlaced) {
  constexpr uint16_t kTiles = 8;
  std::size_t scheduled = 0;
  // 840 rows are a multiple of every active tile count 1 .. 8; 13 rows of none above 1.
  for (const uint32_t m : {840u, 13u}) {
    // K a multiple of the inner block or below it.
    for (const uint32_t k : {16u, 64u, 192u}) {
      for (const uint32_t n : {64u, 384u}) {
        for (const bool parameter_weights : {false, true}) {
          for (const OperatorPlan& plan :
               output_stationary_candidates(kTiles, m, k, n, parameter_weights)) {
            SCOPED_TRACE(fmt::format("M {}, K {}, N {}: {}", m, k, n, debug_text(plan)));
            ScheduledProduct product(plan, m, k, n);
            // The constructor took the tile count from the plan's own grid, but candidates may use
            // fewer tiles than the pipeline has. The pipeline's count is what the schedule gets in
            // planning, so it replaces the grid's.
            product.tile_count = kTiles;
            const Outcome outcome = schedule(product);
            // Text written by a refusing schedule is added to the message, since the error alone
            // may not say which check failed.
            ASSERT_TRUE(outcome.result) << debug_text(outcome.result.error()) << outcome.errors;
            EXPECT_TRUE(Stage::validate(*outcome.result));
            EXPECT_TRUE(stage::schedule_is_well_placed(*outcome.result, product.values, kTiles));
            ++scheduled;
          }
        }
      }
    }
  }
  // Guards against passing with nothing tested: if the planner stopped offering such plans, the
  // loops would run empty. The 2 · 3 · 2 · 2 = 24 combinations must yield more than 400 plans,
  // about 17 each on average.
  EXPECT_GT(scheduled, 400u);
}

TEST(OutputStationaryScheduleTest, ExistenceAnswersWhatTheFinalistsWouldBuild) {
  const std::vector<TensorType> operands = {
      TensorType({3, 64}, Precision::F16, Layout::row_sharded(2)),
      TensorType({64, 64}, Precision::F16, Layout::row_sharded(2))};
  // 3 rows over 2 row partitions: direct weights refuse, staged weights schedule.
  OperatorPlan direct = grid_plan(2, 1);
  // Both plans start out identical and differ only in the staging requirement, so the differing
  // answers below can come from nothing else.
  OperatorPlan staged = grid_plan(2, 1);
  staged.requirements.inputs[1].local_staging = LocalOperandStaging::Staged{MemoryClass::Standard};
  EXPECT_FALSE(output_stationary_schedule_exists(direct, operands, TensorShape{3, 64}, 2));
  EXPECT_TRUE(output_stationary_schedule_exists(staged, operands, TensorShape{3, 64}, 2));
  // A grid of more result tiles than the pipeline has; the schedule's line about it is dropped.
  testing::internal::CaptureStderr();
  // The 2 × 1 grid needs two tiles and the pipeline offers one. Asking is a query, so the answer
  // is just false, and the explanation that a real schedule call would print must not reach
  // standard error.
  EXPECT_FALSE(output_stationary_schedule_exists(staged, operands, TensorShape{3, 64}, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A plan that is no blocked product.
  OperatorPlan gelu = staged;
  // The requirements remain those of the staged plan, which was accepted above; only the dispatch
  // changes, and the answer has to be false instead of an exception from reading the wrong
  // alternative.
  gelu.dispatch = OperatorDispatch::Gelu{};
  EXPECT_FALSE(output_stationary_schedule_exists(gelu, operands, TensorShape{3, 64}, 2));
}

}  // namespace
}  // namespace vyx::codegen::mid::gemm
