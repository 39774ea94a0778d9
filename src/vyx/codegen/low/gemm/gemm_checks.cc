// Randomized checks of how planned matrix products reach the tiles: blocked products expand into
// per-tile kernel runs fed by exchange phases, parallel-reduction products into partial products
// summed by packed reduction kernels, weights are stored as planned (block-major, resident,
// partially sharded, on owner tiles of their own), and a tile count that is not a power of two
// still gives every tile of the chosen tiling a non-empty shard.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_helpers.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/operator.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"

namespace vyx::codegen::low::tests {

using vyx::checks::require;

namespace {

// The configuration of `tiles` tiles whose planner tries that tile count alone, for F16 matrix
// products whose weights live in `weights`.
PipelineConfig f16_gemm_config(uint16_t tiles, MemoryClass weights) {
  // Each list holds a single candidate, which leaves the planner no other tile count, precision or
  // weight memory to choose; the checks below rely on that.
  return PipelineConfig(tiles).with_search_domain(
      PlannerSearchDomain()
          .with_active_tile_counts({tiles})
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_weight_memory_classes({weights}));
}

// The GEMM kernel of a run, if it is one.
const kernel::TileKernelSpec::Gemm* gemm_kernel(const KernelRun& run) {
  // Null for any other kernel, so callers test the pointer before reading GEMM fields.
  return run.kernel().get_if<kernel::TileKernelSpec::Gemm>();
}

// The (start, physical end) pairs of a view's extents, in axis order.
std::vector<std::pair<uint32_t, uint32_t>> stored_ranges(const ShardView& view) {
  // Logical ends are left out: two views that differ only in how much of their range is padding
  // give the same list. The blocked check uses that list as the key of an output region.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const ShardExtent& extent : view.extents)
    ranges.emplace_back(extent.start, extent.physical_end);
  return ranges;
}

// True when at least one axis is exactly `length` long with its padding included. It does not tell
// which axis that is.
bool spans_physically(const ShardView& view, uint32_t length) {
  for (const ShardExtent& extent : view.extents) {
    if (extent.physical_length() == length)
      return true;
  }
  return false;
}

// The tiles of the shards of the program input named `name`, which must exist.
std::set<uint16_t> input_tiles(const LowProgram& program, std::string_view name) {
  for (const LowInput& input : program.inputs) {
    if (input.name != name)
      continue;
    // A set, so several shards on one tile count as one tile; comparing its size with a shard
    // count therefore shows whether the tiles are distinct.
    std::set<uint16_t> tiles;
    for (const LowShardId shard : input.shards)
      tiles.insert(tile_of(program, shard));
    return tiles;
  }
  VYX_ASSERT(false, "the program has no input of that name");
  return {};
}

// The first operation of a planned graph whose results are `results`, if any.
const mid::MidOperation* producer_of(const mid::MidGraph& planned,
                                     const std::vector<MidValueId>& results) {
  for (const mid::MidOperation& operation : planned.operations) {
    // The whole result list has to match in order; an operation that yields the value among others
    // is not found.
    if (operation.results == results)
      return &operation;
  }
  return nullptr;
}

}  // namespace

// Lowers random products with fixed input formats and checks the finished program: shared
// metadata, the number of weight shards, the provenance of phases and runs, and the order of
// initializing and accumulating runs.
VYX_CHECK(randomized_blocked_gemms_expand_to_tile_kernel_phases) {
  Rng random(seed_from_word("gemm"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // The bounds are exponents, so this draws 1, 2, 4 or 8 tiles.
    const auto tiles = power_of_two<uint16_t>(random, 0, 3);
    // A multiple of the tile count keeps the rows evenly divisible: 4 tiles and a draw of 3 give
    // 96 rows, 24 for each tile.
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 4) * 8;
    const uint32_t inner_blocks = random.inclusive<uint32_t>(1, 4);
    const uint32_t column_blocks = random.inclusive<uint32_t>(1, 4);
    const uint32_t inner = 64 * inner_blocks;
    const uint32_t columns = 64 * column_blocks;

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, inner}), "left");
    const ValueId right = require(graph.parameter("right", {inner, columns}), "right");
    const ValueId output = require(graph.gemm(left, right), "gemm");
    require(graph.set_outputs({output}), "outputs");
    const LowProgram program = lowered_program(
        graph,
        single_count_config(tiles).with_input(left, format(tiles)).with_input(right, format(tiles)));

    // Work lists hold compact references; the records live in the program's tables.
    ASSERT_LE(sizeof(TileWork), 8u);

    // Equal metadata is one shared record.
    std::vector<const KernelRunMetadata*> distinct;
    // Compares by content and then demands the same address, so two runs with equal metadata in
    // separate records fail.
    for (const KernelRun& run : program.kernel_runs) {
      bool seen = false;
      for (const KernelRunMetadata* record : distinct) {
        if (*record == *run.metadata) {
          ASSERT_EQ(record, run.metadata.get()) << fmt::format("case {}", case_index);
          seen = true;
        }
      }
      if (!seen)
        distinct.push_back(run.metadata.get());
    }

    // The weights arrive in no more shards than there are (tile, column block) pairs, however
    // many inner blocks they span.
    std::set<LowShardId> weight_destinations;
    for (const ExchangePhase& phase : program.exchange_phases) {
      // Input 1 of the product is the parameter, so this keeps only the phases that bring in
      // weights.
      if (phase.provenance.reason != WorkReason(WorkReason::OperatorInput{1}))
        continue;
      for (const LogicalExchange& transfer : phase.transfers) {
        // The set spans all phases, so a shard filled in several steps counts once. With 4 tiles
        // and 3 column blocks at most 12 shards may appear, even when the weights have 4 inner
        // blocks.
        for (const ShardView& destination : transfer.destinations)
          weight_destinations.insert(destination.shard);
      }
    }
    ASSERT_LE(weight_destinations.size(), uint64_t{tiles} * column_blocks)
        << fmt::format("case {}", case_index);

    for (const ExchangePhase& phase : program.exchange_phases) {
      ASSERT_TRUE(phase.provenance.operation.has_value());
      // A phase may go without a value only when its reason is the one for several operator inputs
      // together.
      ASSERT_TRUE(phase.provenance.value.has_value() ||
                  phase.provenance.reason == WorkReason(WorkReason::OperatorInputs{}));
    }

    // The product is computed by GEMM runs, so the properties below have runs to hold for.
    std::size_t gemm_runs = 0;
    for (const TileWorkList& list : program.tiles) {
      // Kept per tile, since equal ranges on two tiles are separate output buffers and each needs
      // its own initializing run.
      std::set<std::vector<std::pair<uint32_t, uint32_t>>> initialized;
      for (const KernelRun* run : kernel_runs_of(program, list)) {
        const kernel::TileKernelSpec::Gemm* gemm = gemm_kernel(*run);
        if (gemm == nullptr)
          continue;
        ++gemm_runs;
        ASSERT_EQ(run->provenance().reason, WorkReason(WorkReason::OperatorKernel{}));
        ASSERT_TRUE(run->provenance().operation.has_value());
        ASSERT_TRUE(run->provenance().value.has_value());

        // The first run into an output region of a tile initializes it, later ones accumulate.
        const bool first = initialized.insert(stored_ranges(run->output)).second;
        // Three runs into one region must read Initialize, Accumulate, Accumulate. Accumulating
        // first would add to whatever the buffer held, and initializing again would drop the
        // partial sums.
        ASSERT_EQ(gemm->mode, first ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate)
            << fmt::format("case {}", case_index);

        // Two operands with a single view each: a run reads one contiguous choice of left block
        // and weights, not a list of pieces.
        ASSERT_EQ(run->inputs.size(), 2u);
        for (const KernelOperand& operand : run->inputs)
          ASSERT_EQ(operand.views.size(), 1u);
        // The kernel's block sizes must agree with the stored shapes: the left view has an axis as
        // long as the inner block, and the output one as long as the output columns.
        ASSERT_TRUE(spans_physically(run->inputs[0].views[0], gemm->inner_block));
        ASSERT_TRUE(spans_physically(run->output, gemm->output_columns));
      }
    }
    // Without this the loop would pass on a program that holds no GEMM run at all.
    ASSERT_GT(gemm_runs, 0u) << fmt::format("case {}", case_index);
  }
}

// Draws a grid of row, column and inner partitions, ties the planner to it with a constraint, then
// checks two levels: the planned graph must hold a compute step followed by an explicit reduction,
// and the tile program must sum the partials as the staging asks.
VYX_CHECK(randomized_parallel_reduction_gemms_lower_to_packed_reductions) {
  Rng random(seed_from_word("tree_ksp"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const uint32_t output_columns = random.half_open<uint32_t>(0, 2) == 0 ? 64 : 128;
    const auto inner_partitions = random.inclusive<uint16_t>(2, 4);
    const auto column_partitions = random.inclusive<uint16_t>(1, 3);
    // Starts at `inner_partitions` so that the quotient used for `inner` below is at least 1 and
    // its range is never empty.
    const auto row_partitions = random.inclusive<uint16_t>(inner_partitions, 8);
    // One tile for each cell of the grid, at most 4 x 3 x 8 = 96.
    const auto tiles = static_cast<uint16_t>(inner_partitions * column_partitions * row_partitions);
    // With two inner partitions the result is always distributed over rows.
    const bool row_distributed_result = inner_partitions == 2 || random.boolean();
    // A result spread over rows splits each row partition again by the inner partitions, so it
    // needs a multiple of them: 3 inner partitions give 6 rows, 2 for each part.
    const uint32_t rows_per_partition = row_distributed_result ? 2u * inner_partitions : 2u;
    const uint32_t rows = row_partitions * rows_per_partition;
    // Every inner partition gets the same whole number of 64-element blocks. With 2 inner and 5
    // row partitions the factor is 1 or 2, so `inner` is 128 or 256.
    const uint32_t inner =
        inner_partitions * 64 *
        random.inclusive<uint32_t>(1, static_cast<uint32_t>(row_partitions / inner_partitions));
    const uint32_t columns = column_partitions * output_columns;

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {1, rows, inner}), "left");
    const ValueId right = require(graph.parameter("right", {1, inner, columns}), "right");
    const ValueId product = require(graph.gemm(left, right), "gemm");
    require(graph.set_outputs({product}), "outputs");

    // Both input formats are built from the same partition counts as the constraint below;
    // changing one without the other would describe a grid that the inputs do not follow.
    const TensorFormat left_format{
        Precision::F16,
        Layout::mpu_left_parallel_grid(GemmOrientation::Normal, 64, tiles, row_partitions,
                                       column_partitions, inner_partitions)};
    const TensorFormat right_format{
        Precision::F16,
        Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, output_columns,
                                           column_partitions, inner_partitions, 1,
                                           MemoryClass::Interleaved)};

    uint16_t result_row_partitions = 1;
    uint16_t result_column_partitions = 1;
    // About half of the cases keep the result on the plain row by column grid. The others multiply
    // one axis by the inner partitions, and only those run the copy check at the end.
    if (!random.boolean()) {
      if (row_distributed_result)
        result_row_partitions = inner_partitions;
      else
        result_column_partitions = inner_partitions;
    }
    const ReductionStaging reduction_staging =
        random.boolean() ? ReductionStaging::Complete : ReductionStaging::Streamed;

    GemmPlanConstraint constraint;
    // The product is the graph's only operation, hence index 0.
    constraint.source_operation = 0;
    constraint.geometry.distribution = GemmDistribution::Parallel{
        GemmGrid{row_partitions, column_partitions, inner_partitions}};
    // `inner` is a multiple of 64 per partition, so neither rounding changes the value here: 384
    // over 3 partitions is 128, already a multiple of 16.
    constraint.geometry.block = GemmBlockShape{
        *checked_align_up(div_ceil<uint32_t>(inner, inner_partitions), 16), output_columns};
    // The products stay small, at most 8 x 4 = 32 rows and 3 x 4 = 12 columns, so the saturating
    // forms never clip.
    constraint.geometry.result = GemmResultGrid{
        saturating_mul_u16(row_partitions, result_row_partitions),
        saturating_mul_u16(column_partitions, result_column_partitions)};
    constraint.geometry.orientation = GemmOrientation::Normal;
    constraint.geometry.order = GridOrder::ColumnsFast;
    constraint.local_weight_staging = LocalOperandStaging::Direct{MemoryClass::Interleaved};
    constraint.reduction = reduction_staging;
    constraint.weight_memory_class = MemoryClass::Interleaved;
    const PipelineConfig config =
        PipelineConfig(tiles)
            .with_search_domain(PlannerSearchDomain()
                                    .with_active_tile_counts({tiles})
                                    .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                                    .with_gemm_plan_constraint(constraint))
            .with_input(left, left_format)
            .with_input(right, right_format);

    // Kept as a result and not unwrapped with `require`, so that a failure can print the drawn
    // shape and grid.
    const auto planned_or = mid::lower(graph, config, cost::Vyx21CostModel{});
    ASSERT_TRUE(planned_or.has_value()) << fmt::format(
        "case {}: {}; rows={} inner={} columns={} grid={}x{}x{} result={}x{} block={} staging={}",
        case_index, planned_or.has_value() ? "" : planned_or.error().message(), rows, inner,
        columns, row_partitions, column_partitions, inner_partitions, result_row_partitions,
        result_column_partitions, output_columns, debug_text(reduction_staging));
    const mid::MidGraph& planned = *planned_or;

    // The partial products become an explicit reduction with one leading inner-partition axis.
    const mid::MidOperation* reduction = nullptr;
    for (const mid::MidOperation& operation : planned.operations) {
      if (operation.kind.is<mid::MidOperationKind::Reduce>()) {
        reduction = &operation;
        break;
      }
    }
    ASSERT_NE(reduction, nullptr) << "parallel GEMM materializes an explicit reduction";
    const TensorType& partial = planned.values.at(reduction->inputs.at(0).index()).tensor_type;
    const TensorType& reduced = planned.values.at(reduction->results.at(0).index()).tensor_type;
    const std::span<const uint32_t> partial_dims = partial.shape.dims();
    // With 3 inner partitions a result of shape S is preceded by partials of shape 3 x S. The next
    // assertion checks that summing removes that leading axis and leaves the others alone.
    ASSERT_EQ(partial_dims.front(), inner_partitions);
    ASSERT_EQ(std::vector<uint32_t>(partial_dims.begin() + 1, partial_dims.end()),
              std::vector<uint32_t>(reduced.shape.dims().begin(), reduced.shape.dims().end()));

    // Looks the producer up by the reduction's whole input list, so the compute step must yield
    // exactly those values.
    const mid::MidOperation* compute = producer_of(planned, reduction->inputs);
    ASSERT_NE(compute, nullptr) << "reduction input has an explicit compute producer";
    const OperatorPlan* plan = compute->operator_plan();
    ASSERT_NE(plan, nullptr) << "compute producer has a plan";
    std::vector<TensorType> input_types;
    for (const MidValueId input : compute->inputs)
      input_types.push_back(planned.values.at(input.index()).tensor_type);
    // Validates against the types that stand in the finished graph, with the partial product as
    // output and not the reduced one.
    ASSERT_TRUE(plan->validate(input_types, partial).has_value())
        << fmt::format("case {}: finalized parallel compute plan must validate", case_index);
    // The cost model has to price the partial output itself, so a value at the very top of the
    // 64-bit range fails.
    ASSERT_LT(cost::Vyx21CostModel{}.operator_cycles(plan->dispatch, plan->requirements,
                                                     input_types, partial),
              std::numeric_limits<uint64_t>::max())
        << fmt::format("case {}: executable partial output must be costed directly", case_index);
    // The compute step stays an ordinary blocked product; the summing belongs to the separate
    // reduction.
    ASSERT_TRUE(plan->dispatch.is<OperatorDispatch::BlockedGemm>());

    const auto program_or = lower_to_tiles(planned, config);
    ASSERT_TRUE(program_or.has_value())
        << fmt::format("case {}: {}; rows={} inner={} columns={} grid={}x{}x{}", case_index,
                       program_or.has_value() ? "" : program_or.error().message(), rows, inner,
                       columns, row_partitions, column_partitions, inner_partitions);
    const LowProgram& program = *program_or;

    // These point into the program's own table, so `program` must outlive them and stay unchanged.
    std::vector<const KernelRun*> reduction_runs;
    for (const KernelRun& run : program.kernel_runs) {
      if (run.kernel().is<kernel::TileKernelSpec::ReductionSum>())
        reduction_runs.push_back(&run);
    }
    ASSERT_FALSE(reduction_runs.empty()) << fmt::format("case {}", case_index);
    // A streamed reduction adds one received partial per exchange step, a complete one all.
    const uint16_t partials =
        reduction_staging == ReductionStaging::Streamed ? uint16_t{2} : inner_partitions;
    for (const KernelRun* run : reduction_runs) {
      ASSERT_EQ(run->kernel().get_if<kernel::TileKernelSpec::ReductionSum>()->partials, partials)
          << fmt::format("case {}", case_index);
      // Two operands under either staging: a complete sum over 4 partials does not get an operand
      // for each of them.
      ASSERT_EQ(run->inputs.size(), 2u) << fmt::format("case {}", case_index);
    }
    // The number of phases may grow with the inner partitions but not with rows or columns: 3
    // partitions allow at most 5.
    ASSERT_LE(program.exchange_phases.size(), inner_partitions + 2u)
        << fmt::format("case {}", case_index);

    // Only a subdivided result needs a further step after the sum. The check follows it by shard:
    // collect what the reductions write, then the destinations of local copies that read those
    // shards, and require every shard of the program output among them.
    if (result_row_partitions != 1 || result_column_partitions != 1) {
      std::set<LowShardId> reduced_shards;
      for (const KernelRun* run : reduction_runs)
        reduced_shards.insert(run->output.shard);
      std::set<LowShardId> receiving;
      for (const LocalCopy& copy : program.local_copies) {
        if (reduced_shards.contains(copy.source))
          receiving.insert(copy.destination);
      }
      for (const LowShardId shard : program.outputs.at(0).shards) {
        ASSERT_TRUE(receiving.contains(shard)) << fmt::format(
            "case {}: every distributed result shard must receive a packed result", case_index);
      }
    }
  }
}

// Leaves the input layouts to the planner and checks that the weights it stores block-major are
// then used in place, with no local copy or exchange on any tile.
VYX_CHECK(randomized_resident_blocked_weights_lower_without_panel_copies) {
  Rng random(seed_from_word("resi"));
  for (uint32_t case_index = 0; case_index < 48; ++case_index) {
    const auto tiles = power_of_two<uint16_t>(random, 0, 3);
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 4);
    // At least two blocks of 64, so the weights always span several blocks along the inner axis.
    const uint32_t inner = 64 * random.inclusive<uint32_t>(2, 4);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 4);

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, inner}), "left");
    const ValueId right = require(graph.parameter("right", {inner, columns}), "right");
    const ValueId output = require(graph.gemm(left, right), "gemm");
    require(graph.set_outputs({output}), "outputs");
    // The automatic inputs fix the precision and leave the layout open, which is what makes the
    // planned storage order below worth checking.
    const PipelineConfig config = f16_gemm_config(tiles, MemoryClass::Interleaved)
                                      .with_automatic_input(left, Precision::F16)
                                      .with_automatic_input(right, Precision::F16);
    const mid::MidGraph planned =
        require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");

    // The weights are planned block-major, 64 rows by 16 columns per block.
    const mid::MidOperation* schedule = nullptr;
    for (const mid::MidOperation& operation : planned.operations) {
      if (operation.kind.is<mid::MidOperationKind::Schedule>()) {
        schedule = &operation;
        break;
      }
    }
    ASSERT_NE(schedule, nullptr);
    // Input 1 of the schedule is the right operand, the weights.
    const TensorType& weights = planned.values.at(schedule->inputs.at(1).index()).tensor_type;
    ASSERT_EQ(weights.format.layout.order, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));

    // Every panel is read where it lies.
    const LowProgram program = require(lower_to_tiles(planned, config), "tile-level lowering");
    bool interleaved_gemm = false;
    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkRef& work : program.work(list)) {
        // Applies to all work, not just that for the weights: the left operand must not need
        // moving either.
        ASSERT_FALSE(work.is<TileWorkRef::LocalCopy>());
        ASSERT_FALSE(work.is<TileWorkRef::Exchange>());
        if (const auto* item = work.get_if<TileWorkRef::Kernel>()) {
          const kernel::TileKernelSpec::Gemm* gemm = gemm_kernel(*item->run);
          // One such run on any tile is enough, but there has to be one; an empty program would
          // otherwise pass the two assertions above.
          interleaved_gemm |= gemm != nullptr && gemm->weights == GemmWeightLoad::Interleaved;
        }
      }
    }
    ASSERT_TRUE(interleaved_gemm);
  }
}

// Fixes formats that split the weights over fewer parts than there are row partitions, and checks
// that each stored shard keeps the size of its part, neither split further nor widened.
VYX_CHECK(randomized_partially_sharded_weight_grids_preserve_storage) {
  Rng random(seed_from_word("strmgemm"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto a = power_of_two<uint16_t>(random, 1, 2);
    // The upper exponent drops to 1 when `a` is 2, so `b` never exceeds `a` and `a / b` is a whole
    // number of copies: `a` = 4 allows `b` = 2 with two copies or `b` = 4 with one.
    const auto b = power_of_two<uint16_t>(random, 1, a == 2 ? 1 : 2);
    const auto c = power_of_two<uint16_t>(random, 0, 2);
    const auto tiles = static_cast<uint16_t>(a * c);
    const uint32_t rows = a * random.inclusive<uint32_t>(1, 4);
    // A multiple of `a` and therefore of `b`, so both ways of splitting the inner axis come out
    // even.
    const uint32_t inner = a * random.inclusive<uint32_t>(1, 2) * 64;
    const uint32_t columns = c * 64u;

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, inner}), "left");
    const ValueId right = require(graph.parameter("right", {inner, columns}), "right");
    const ValueId output = require(graph.gemm(left, right), "gemm");
    require(graph.set_outputs({output}), "outputs");
    // The weights are sharded over b of the a row partitions' worth of inner partitions, with
    // a / b copies: partially sharded when b < a.
    const TensorFormat left_format{
        Precision::F16, Layout::mpu_left_grid(64, tiles, a, c, GridOrder::ColumnsFast)};
    const TensorFormat right_format{
        Precision::F16,
        Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, c, b,
                                           static_cast<uint16_t>(a / b), MemoryClass::Standard)};
    const LowProgram program =
        lowered_program(graph, f16_gemm_config(tiles, MemoryClass::Standard)
                                   .with_input(left, left_format)
                                   .with_input(right, right_format));

    // The bytes of one weight part, at 2 bytes per F16 element. With `b` = 2, `c` = 2, `inner` =
    // 256 and 128 columns that is 128 x 64 x 2 = 16384.
    const uint32_t expected = saturating_mul_u32(
        saturating_mul_u32(div_ceil<uint32_t>(inner, b), div_ceil<uint32_t>(columns, c)), 2);
    // Goes over all copies; each has to have the full size of its part.
    for (const LowShardId id : program.inputs.at(1).shards) {
      const LowShard* shard = program.find_shard(id);
      ASSERT_NE(shard, nullptr);
      ASSERT_EQ(require(shard_storage_bytes(*shard), "weight shard storage"), expected);
    }
  }
}

VYX_CHECK(randomized_odd_capacities_use_nonempty_active_tile_subsets) {
  Rng random(seed_from_word("subset"));
  for (uint32_t case_index = 0; case_index < 16; ++case_index) {
    const auto active_tiles = power_of_two<uint16_t>(random, 2, 5);
    // Lies strictly between a power of two and its double, so it is never a power of two itself: 8
    // active tiles give 9 to 15.
    const auto capacity =
        static_cast<uint16_t>(active_tiles + random.half_open<uint16_t>(1, active_tiles));
    // Fewer rows than tiles: 8 rows over 13 tiles could not give every tile a row, so a row split
    // across the whole capacity would leave empty shards.
    const uint32_t rows = active_tiles;

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, 64}), "left");
    const ValueId right = require(graph.parameter("right", {64, 64}), "right");
    const ValueId output = require(graph.gemm(left, right), "gemm");
    require(graph.set_outputs({output}), "outputs");
    const PipelineConfig config = PipelineConfig(capacity)
                                      .with_automatic_input(left, Precision::F16)
                                      .with_automatic_input(right, Precision::F16);

    const mid::MidGraph planned =
        require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");
    // Takes the result of the last planned operation as the program's output and reads the chosen
    // tile count from its layout.
    const MidValueId result = planned.operations.back().results.at(0);
    const TensorType& result_type = planned.values.at(result.index()).tensor_type;
    const uint16_t selected = result_type.format.layout.tiling.tile_count;
    ASSERT_LE(selected, capacity) << fmt::format("case {}", case_index);

    const LowProgram program = require(lower_to_tiles(planned, config), "tile-level lowering");
    // The program keeps the full capacity even when the output uses fewer tiles; only the number
    // of output shards follows the chosen count.
    ASSERT_EQ(program.tile_count, capacity) << fmt::format("case {}", case_index);
    const std::vector<LowShardId>& shards = program.outputs.at(0).shards;
    ASSERT_EQ(shards.size(), selected);
    for (const LowShardId id : shards) {
      const LowShard* shard = program.find_shard(id);
      ASSERT_NE(shard, nullptr);
      for (const ShardExtent& extent : shard->extents) {
        // Compares with the logical end, so a shard made of padding alone counts as empty.
        ASSERT_LT(extent.start, extent.logical_end)
            << fmt::format("case {} capacity={} selected={} shard={} type={}", case_index,
                           capacity, selected, debug_text(shard->extents),
                           debug_text(result_type));
      }
    }
    for (const TileWorkList& list : program.tiles)
      ASSERT_LT(list.tile, capacity);
  }
}

// Gives two products sharing one left operand their own weights, each stored on half as many tiles
// as compute, and checks that the two sets of weights do not land on the same tiles.
VYX_CHECK(randomized_parameter_owner_groups_pack_independently_of_compute_tiles) {
  Rng random(seed_from_word("params"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto owner_tiles = power_of_two<uint16_t>(random, 1, 3);
    // Twice the owners leaves exactly enough tiles for two separate groups: 4 owners for each
    // parameter fill 8 compute tiles.
    const auto compute_tiles = static_cast<uint16_t>(2 * owner_tiles);
    const uint32_t inner = 64u * owner_tiles;
    const uint32_t rows = compute_tiles * random.inclusive<uint32_t>(1, 4);

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, inner}), "left");
    const ValueId first_weights = require(graph.parameter("right.0", {inner, 64}), "right.0");
    const ValueId second_weights = require(graph.parameter("right.1", {inner, 64}), "right.1");
    const ValueId first_output = require(graph.gemm(left, first_weights), "gemm 0");
    const ValueId second_output = require(graph.gemm(left, second_weights), "gemm 1");
    require(graph.set_outputs({first_output, second_output}), "outputs");

    const TensorFormat left_format{Precision::F16, Layout::mpu_left(64, compute_tiles)};
    // One column partition, `owner_tiles` inner partitions and a single copy make one shard of 64
    // x 64 per owner. Both parameters use this same format, so nothing in it tells their tiles
    // apart.
    const TensorFormat right_format{
        Precision::F16,
        Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 1, owner_tiles, 1,
                                           MemoryClass::Standard)};
    const LowProgram program =
        lowered_program(graph, f16_gemm_config(compute_tiles, MemoryClass::Standard)
                                   .with_input(left, left_format)
                                   .with_input(first_weights, right_format)
                                   .with_input(second_weights, right_format));

    const std::set<uint16_t> first = input_tiles(program, "right.0");
    const std::set<uint16_t> second = input_tiles(program, "right.1");
    // The sets hold distinct tiles, so reaching `owner_tiles` shows that no two parts of one
    // parameter share a tile.
    ASSERT_EQ(first.size(), owner_tiles) << fmt::format("case {}", case_index);
    ASSERT_EQ(second.size(), owner_tiles) << fmt::format("case {}", case_index);
    // Placing both groups from tile 0 would pass the size checks above and fail here.
    for (const uint16_t tile : first)
      ASSERT_FALSE(second.contains(tile)) << fmt::format("case {}", case_index);
  }
}

}  // namespace vyx::codegen::low::tests
