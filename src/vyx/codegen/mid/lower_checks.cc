// Randomized checks of the planning entry: matrix products choose their precisions one by one,
// finalists are priced and measured consistently, per-batch weights are refused, point-wise and
// attention plans keep their options, every format change around a matrix product is an
// explicit conversion, and a repeat stays one structured loop over its whole sequence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/column_parity_cost.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::tests {

namespace {

using vyx::checks::require;

// The index is enough to find a failing case again, because each check seeds its generator with a
// constant and draws its cases in order. The generator runs on from case to case, so case 5 comes
// up only after the draws of cases 0 to 4. Adding, removing or reordering a draw therefore changes
// the cases that follow it.
std::string random_case(uint32_t case_index) {
  return fmt::format("random case {}", case_index);
}

// The first Compute stage of a stage list, searched like the GEMM kernel: in order, loop bodies
// before the stages after the loop.
const stage::Stage::Compute* first_compute(std::span<const stage::Stage> stages) {
  for (const stage::Stage& stage : stages) {
    if (const stage::Stage::Compute* compute = stage.compute())
      return compute;
    if (const stage::Stage::Loop* loop = stage.loop()) {
      // A loop whose body holds no Compute stage must not end the search, so the recursive result
      // is returned only when it is not null and the scan goes on after the loop. The pointer
      // found points into the caller's stage list and is valid only as long as that list.
      if (const stage::Stage::Compute* found = first_compute(loop->body))
        return found;
    }
  }
  return nullptr;
}

// The stages of a schedule that runs a matrix product, else none.
const std::vector<stage::Stage>* gemm_schedule(const MidOperation& operation) {
  const auto* schedule = operation.kind.get_if<MidOperationKind::Schedule>();
  // A schedule without a GEMM kernel counts as no match, just like an operation of another kind,
  // so a caller needs a single null test. The pointer returned below refers to stages owned by the
  // operation.
  if (schedule == nullptr || gemm_kernel(schedule->stages) == nullptr)
    return nullptr;
  return &schedule->stages;
}

// Recognizes a product that still carries its operator plan. A product that was completed as a
// stage schedule is found by `gemm_schedule` instead, so a check that wants both forms has to ask
// both questions.
bool is_blocked_gemm(const MidOperation& operation) {
  const OperatorPlan* plan = operation.operator_plan();
  return plan != nullptr && plan->dispatch.is<OperatorDispatch::BlockedGemm>();
}

// The value a planned matrix product emits. A parallel-reduction product is planned as two
// steps: its operator writes the partial sums of every inner partition (one leading axis more
// than the product) and the Reduce step that reads them writes the product. The planner may
// rightly pick that plan (in F16 on two tiles or more it is the cheapest), so a check that reads
// the product's shape reads it from the Reduce step instead of asking for another plan.
MidValueId product_result(std::span<const MidOperation> operations, const MidOperation& product,
                          uint32_t case_index) {
  const MidValueId first = product.results.at(0);
  const OperatorPlan* plan = product.operator_plan();
  // A null plan means the product is a schedule, whose first result is already the product. An
  // operation that does have a plan must be a blocked GEMM, because the dispatch is dereferenced
  // here without a null test; callers pick the operation with `is_blocked_gemm` or as a Schedule.
  if (plan == nullptr || !plan->dispatch.get_if<OperatorDispatch::BlockedGemm>()
                              ->plan.geometry.distribution.is<GemmDistribution::Parallel>())
    return first;
  // The reduction is matched by value id, not by its position in the list. If the product writes
  // value 7, the step wanted is a Reduce whose sole input is 7, and if that step writes value 8
  // the function returns 8. A Reduce that reads several inputs is passed over.
  for (const MidOperation& operation : operations) {
    if (operation.kind.is<MidOperationKind::Reduce>() && operation.inputs.size() == 1 &&
        operation.inputs.front() == first)
      return operation.results.at(0);
  }
  VYX_ASSERT(false, fmt::format("random case {}: partial sums without a reduction", case_index));
  return first;
}

}  // namespace

VYX_CHECK(randomized_gemms_choose_precision_independently_within_one_graph) {
  Rng random(0x6D756C74);  // "mult"
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const uint16_t tiles = random.inclusive<uint16_t>(1, 64);
    // Rows are a multiple of the tile count, so row sharding splits them evenly: 5 tiles and a
    // factor of 3 give 15 rows, 3 on each tile.
    const uint32_t rows = tiles * small_dimension(random);
    const uint32_t inner = random.inclusive<uint32_t>(1, 64);
    // The two column counts always differ in parity: the even one runs from 2 to 32 and the odd
    // one from 1 to 31. Both products share the left input and the inner extent, so the parity of
    // the columns is what sets their shapes apart for the cost model.
    const uint32_t even_columns = 2 * random.inclusive<uint32_t>(1, 16);
    const uint32_t odd_columns = 2 * random.inclusive<uint32_t>(1, 16) - 1;

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, inner}), "left input");
    const ValueId even_weights =
        require(graph.parameter("even", {inner, even_columns}), "even parameter");
    const ValueId odd_weights =
        require(graph.parameter("odd", {inner, odd_columns}), "odd parameter");
    const ValueId even = require(graph.gemm(left, even_weights), "even product");
    const ValueId odd = require(graph.gemm(left, odd_weights), "odd product");
    require(graph.set_outputs({even, odd}), "outputs");

    // Either product's precision may differ from the inputs', which takes a cast that has no
    // device kernel yet.
    const TensorFormat input_format = format(precision(random), Layout::row_sharded(tiles));
    const PipelineConfig config = planning_any_kernel(PipelineConfig(tiles))
                                      .with_input(left, input_format)
                                      .with_input(even_weights, input_format)
                                      .with_input(odd_weights, input_format);
    const MidGraph lowered = require(lower(graph, config, ColumnParityCost{}), "planning");

    std::vector<Precision> chosen;
    // A product's precision is read from its operator plan while it has one, and from the type of
    // its first result once it is a schedule. The list follows the order of the planned
    // operations, so the comparison below expects the F16 product first and the F32 product
    // second. One precision shared by the whole graph would give two equal entries and fail.
    for (const MidOperation& operation : lowered.operations) {
      if (is_blocked_gemm(operation))
        chosen.push_back(operation.operator_plan()->requirements.output.format.precision);
      else if (gemm_schedule(operation) != nullptr)
        chosen.push_back(value(lowered, operation.results.at(0)).tensor_type.format.precision);
    }
    assert_equal(chosen, std::vector<Precision>{Precision::F16, Precision::F32},
                 random_case(case_index));

    // The storage rules below concern products that run as explicit schedules; blocked products
    // are skipped. The inputs and results of a schedule must both carry the alignment of 32, so
    // the pair of id lists is walked as one.
    for (const MidOperation& operation : lowered.operations) {
      const std::vector<stage::Stage>* stages = gemm_schedule(operation);
      if (stages == nullptr)
        continue;
      for (const std::vector<MidValueId>* ids : {&operation.inputs, &operation.results}) {
        for (const MidValueId id : *ids)
          ASSERT_EQ(value(lowered, id).allocation.alignment, 32u);
      }
      const TensorType& result = value(lowered, operation.results.at(0)).tensor_type;
      assert_equal(result.format.layout.memory_class, MemoryClass::Interleaved,
                   "result.format.layout.memory_class == MemoryClass::Interleaved");
      const stage::Stage::Compute* compute = first_compute(*stages);
      ASSERT_NE(compute, nullptr);
      ASSERT_FALSE(compute->kernels.empty());
      // The kernel must ask for exactly one group, which keeps its output and its first input in
      // distinct memory elements. The comparison is exact, so an extra group or another order of
      // the operands fails too.
      assert_equal(compute->kernels.front().memory_space.distinct_element_groups,
                   std::vector<std::vector<MemoryOperand>>{
                       {MemoryOperand::Output{}, MemoryOperand::Input{0}}},
                   "distinct_element_groups == [[Output, Input(0)]]");
      // The tail belongs to the allocation of the first input, but its expected size follows the
      // precision of the result: 16 bytes when the product is F16 and 32 when it is F32.
      const uint32_t tail = value(lowered, operation.inputs.at(0)).allocation.access_tail_bytes;
      if (result.format.precision == Precision::F16) {
        ASSERT_EQ(tail, 16u);
      } else if (result.format.precision == Precision::F32) {
        ASSERT_EQ(tail, 32u);
      } else {
        FAIL() << "an output-stationary product emitted F8E4M3";
      }
    }
  }
}

VYX_CHECK(randomized_beam_finalists_have_consistent_costs_and_memory) {
  Rng random(0x6265616D);  // "beam"
  const uint16_t tile_choices[] = {1, 2, 4, 8};
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tiles = tile_choices[random.index(4)];
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);
    // Inner and column extents are multiples of 64, from 64 to 256, so the weights fill whole 64
    // by 64 blocks of the block-major layout given to them below. An inner extent of 128 with 192
    // columns makes 2 by 3 blocks.
    const uint32_t inner = 64 * random.inclusive<uint32_t>(1, 4);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 4);

    const TensorFormat row = format(Precision::F16, Layout::row_sharded(tiles));
    const TensorFormat right = format(
        Precision::F16, Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, tiles,
                                                           1, 1, MemoryClass::Standard));

    ComputeGraph graph;
    const ValueId activation =
        require(graph.host_input("activation", {rows, inner}), "activation input");
    const ValueId weights = require(graph.parameter("weights", {inner, columns}), "weights");
    const ValueId activated = require(graph.gelu(activation), "gelu");
    const ValueId product = require(graph.gemm(activated, weights), "product");
    require(graph.set_outputs({product}), "outputs");

    const auto make_config = [&](std::size_t beam_width) {
      return PipelineConfig(tiles)
          .with_search_domain(PlannerSearchDomain().with_active_tile_counts({tiles}))
          .with_input(activation, row)
          .with_input(weights, right)
          .with_planning_beam_width(beam_width);
    };
    const PipelineConfig searched_config = make_config(2);
    // The beam width and the number of finalists asked for are both 2, yet a single finalist is a
    // valid answer, since a branch that cannot be completed is dropped. The bounds below therefore
    // accept one or two graphs and refuse an empty list.
    const std::vector<MidGraph> finalists = require(
        lower_finalists(graph, searched_config, cost::Vyx21CostModel{}, 2), "planning finalists");
    ASSERT_GE(finalists.size(), 1u) << random_case(case_index);
    ASSERT_LE(finalists.size(), 2u) << random_case(case_index);

    for (const MidGraph& finalist : finalists) {
      uint64_t cycles = 0;
      uint64_t exchange_cycles = 0;
      // The graph's totals must equal the sums over its top-level operations. Operations costing
      // 100 and 40 cycles, of which 30 and 0 are exchange, must give 140 and 30. The additions
      // saturate, so a huge cost stays at the largest value instead of wrapping to a small one.
      // Exchange cycles are part of the cycles, hence the lower bound on the total.
      for (const MidOperation& operation : finalist.operations) {
        cycles = saturating_add(cycles, operation.metrics.cost.cycles);
        exchange_cycles = saturating_add(exchange_cycles, operation.metrics.cost.exchange_cycles);
      }
      ASSERT_EQ(finalist.metrics.cost.cycles, cycles) << random_case(case_index);
      ASSERT_EQ(finalist.metrics.cost.exchange_cycles, exchange_cycles) << random_case(case_index);
      ASSERT_GE(finalist.metrics.cost.cycles, finalist.metrics.cost.exchange_cycles)
          << random_case(case_index);
    }
    // The peak is held against the same constraints, reservation and budget the planner was given,
    // all read from the configuration used for the search. Taking them from another configuration
    // would test a limit the plan was never made for.
    ASSERT_TRUE(finalists.front().metrics.memory.fits_with_budget(
        searched_config.target.memory_constraints(),
        searched_config.standard_memory_reservation_bytes,
        searched_config.tile_memory_budget_bytes))
        << random_case(case_index);
  }
}

VYX_CHECK(randomized_gemm_lowering_rejects_per_batch_weights) {
  Rng random(0x62617463);  // "batc"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    // The batch starts at 2 because a leading extent of 1 is still a plain matrix product, which
    // the check of format boundaries expects to be planned. From 2 on, the weights hold a separate
    // matrix for each batch and planning must refuse them.
    const uint32_t batch = random.inclusive<uint32_t>(2, 8);
    const uint32_t rows = random.inclusive<uint32_t>(1, 8);

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {batch, rows, 64}), "left input");
    const ValueId right = require(graph.parameter("right", {batch, 64, 64}), "right parameter");
    const ValueId output = require(graph.gemm(left, right), "product");
    require(graph.set_outputs({output}), "outputs");

    const PipelineConfig config = PipelineConfig(1)
                                      .with_automatic_input(left, Precision::F16)
                                      .with_automatic_input(right, Precision::F16);
    const LoweringResult<MidGraph> lowered = lower(graph, config, cost::Vyx21CostModel{});
    // The order of the two conditions matters: `error()` may be read only when the result holds no
    // value. A planned graph therefore fails the check at the first condition.
    ASSERT_TRUE(!lowered.has_value() &&
                lowered.error().is<LoweringError::UnsupportedGemmBatching>());
  }
}

VYX_CHECK(randomized_non_gemm_lowering_honors_operator_plans) {
  Rng random(0x6164642B);  // "add+"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tiles = random.inclusive<uint16_t>(1, 64);
    const uint32_t batch = random.inclusive<uint32_t>(1, 2);
    const uint32_t query_rows = tiles * random.inclusive<uint32_t>(1, 2);
    const uint32_t key_rows = random.inclusive<uint32_t>(1, 8);
    const uint32_t channels = random.inclusive<uint32_t>(1, 8);
    const uint32_t value_channels = random.inclusive<uint32_t>(1, 8);

    ComputeGraph graph;
    const ValueId activation =
        require(graph.host_input("activation", {batch, query_rows, channels}), "activation");
    const ValueId residual =
        require(graph.host_input("residual", {batch, query_rows, channels}), "residual");
    const ValueId query =
        require(graph.host_input("query", {batch, query_rows, channels}), "query");
    const ValueId key = require(graph.host_input("key", {batch, key_rows, channels}), "key");
    const ValueId values =
        require(graph.host_input("value", {batch, key_rows, value_channels}), "value");
    const ValueId activated = require(graph.gelu(activation), "gelu");
    const ValueId sum = require(graph.add(activated, residual), "add");
    const ValueId attended = require(graph.flash_attention(query, key, values), "attention");
    require(graph.set_outputs({sum, attended}), "outputs");

    // The addition has no device kernel yet.
    PipelineConfig config = planning_any_kernel(PipelineConfig(tiles));
    for (const ValueId input : {activation, residual, query, key, values})
      config = std::move(config).with_automatic_input(input, Precision::F16);
    const MidGraph lowered = require(lower(graph, config, cost::Vyx21CostModel{}), "planning");

    std::vector<const MidOperation*> operators;
    // The pointers collected here refer to elements of `lowered.operations`, which stays unchanged
    // for the rest of the case. The graph has three operators, so exactly three steps may carry an
    // operator plan; a conversion that the planner inserts must be a step without one, or the
    // count is off.
    for (const MidOperation& operation : lowered.operations) {
      if (operation.operator_plan() != nullptr)
        operators.push_back(&operation);
    }
    ASSERT_EQ(operators.size(), 3u) << random_case(case_index);
    // The dispatch type cannot be deduced from an argument, as there is none, so the calls below
    // have to name it through `operator()`. The lambda returns the first match in planned order,
    // or null when the operator has vanished from the plan.
    const auto first_with = [&]<class Dispatch>() -> const MidOperation* {
      for (const MidOperation* operation : operators) {
        if (operation->operator_plan()->dispatch.is<Dispatch>())
          return operation;
      }
      return nullptr;
    };
    const MidOperation* gelu = first_with.operator()<OperatorDispatch::Gelu>();
    ASSERT_NE(gelu, nullptr) << "random graph retains its GeLU";
    const MidOperation* add = first_with.operator()<OperatorDispatch::Add>();
    ASSERT_NE(add, nullptr) << "random graph retains its add";
    const MidOperation* attention = first_with.operator()<OperatorDispatch::Attention>();
    ASSERT_NE(attention, nullptr) << "random graph retains its attention";

    assert_equal(value(lowered, gelu->results.at(0)).tensor_type.format.precision, Precision::F16,
                 "GeLU result precision == F16");
    // GeLU may write over its single input, while the addition below may reuse either of its two.
    // Both lists are compared exactly, so a plan that loses a permission or gains one fails.
    assert_equal(gelu->operator_plan()->requirements.output_aliasing,
                 OutputAliasing(OutputAliasing::MayAliasInputs{{0}}),
                 "GeLU output aliasing == MayAliasInputs([0])");
    assert_equal(value(lowered, add->results.at(0)).tensor_type.format.precision, Precision::F16,
                 "add result precision == F16");
    assert_equal(add->operator_plan()->requirements.output_aliasing,
                 OutputAliasing(OutputAliasing::MayAliasInputs{{0, 1}}),
                 "add output aliasing == MayAliasInputs([0, 1])");
    const auto* attention_dispatch =
        attention->operator_plan()->dispatch.get_if<OperatorDispatch::Attention>();
    // The attention was built without options, so its plan must still hold the default ones. Its
    // result takes rows from the query and channels from the value: a batch of 2, 6 query rows and
    // 5 value channels give a shape of 2, 6, 5.
    ASSERT_TRUE(attention_dispatch != nullptr &&
                attention_dispatch->plan.options == AttentionOptions{});
    assert_equal(value(lowered, attention->results.at(0)).tensor_type.shape,
                 TensorShape({batch, query_rows, value_channels}), random_case(case_index));

    assert_conversions_are_explicit(lowered, lowered.operations);
  }
}

VYX_CHECK(randomized_gemm_lowering_makes_every_format_boundary_explicit) {
  Rng random(0x6D696467);  // "midg"
  const uint16_t tile_choices[] = {1, 2, 4, 8, 16};
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tiles = tile_choices[random.index(5)];
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 2);
    const uint32_t inner = 64 * random.inclusive<uint32_t>(1, 2);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 2);
    // The parentheses matter: they make a vector of zero to two elements, each equal to 1, whereas
    // braces would make a list of two numbers. With two of them the left shape is 1, 1, rows,
    // inner, and with none it is rows, inner.
    const std::vector<uint32_t> batches(random.inclusive<std::size_t>(0, 2), 1);
    const Precision multiply = precision(random);

    // Every batch extent is 1: a plain matrix product with leading unit axes.
    std::vector<uint32_t> left_shape = batches;
    left_shape.insert(left_shape.end(), {rows, inner});
    std::vector<uint32_t> right_shape(batches.size(), 1);
    right_shape.insert(right_shape.end(), {inner, columns});

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", left_shape), "left input");
    const ValueId right = require(graph.parameter("right", right_shape), "right parameter");
    const ValueId product = require(graph.gemm(left, right), "product");
    require(graph.set_outputs({product}), "outputs");

    // The inputs may arrive in another precision than the one products may use, which takes a
    // cast that has no device kernel yet.
    const PipelineConfig config =
        PipelineConfig(tiles)
            .with_search_domain(PlannerSearchDomain()
                                    .with_operator_precisions(OperatorClass::Gemm, {multiply})
                                    .with_planned_kernels(PlannedKernels::Any))
            .with_automatic_input(left, precision(random))
            .with_automatic_input(right, precision(random));
    const LoweringResult<MidGraph> planned = lower(graph, config, cost::Vyx21CostModel{});
    // The failure is reported by hand instead of through `require`, so that the message shows the
    // drawn dimensions next to the planner's error.
    if (!planned.has_value()) {
      FAIL() << fmt::format("random case {}: tiles={} rows={} inner={} columns={} batches={}: {}",
                            case_index, tiles, rows, inner, columns, dbg(batches),
                            dbg(planned.error()));
    }
    const MidGraph& lowered = *planned;

    const MidOperation* operation = nullptr;
    // The graph has one product, so the first blocked GEMM or schedule is taken as it. Any
    // schedule is accepted here; the branch below then insists that its stages hold a GEMM kernel.
    for (const MidOperation& candidate : lowered.operations) {
      if (is_blocked_gemm(candidate) || candidate.kind.is<MidOperationKind::Schedule>()) {
        operation = &candidate;
        break;
      }
    }
    ASSERT_NE(operation, nullptr) << random_case(case_index);

    AccumulationPrecision accumulate{};
    if (is_blocked_gemm(*operation)) {
      accumulate = operation->operator_plan()
                       ->dispatch.get_if<OperatorDispatch::BlockedGemm>()
                       ->plan.kernel.accumulate;
    } else {
      const kernel::TileKernelSpec* spec =
          gemm_kernel(operation->kind.get_if<MidOperationKind::Schedule>()->stages);
      ASSERT_NE(spec, nullptr) << random_case(case_index);
      const auto* gemm = spec->get_if<kernel::TileKernelSpec::Gemm>();
      ASSERT_NE(gemm, nullptr) << random_case(case_index);
      accumulate = gemm->accumulate;
    }
    // The search domain allows products a single multiply precision, and the accumulation
    // precision must be the one derived from it, whichever of the two forms the plan took.
    assert_equal(accumulate, gemm::gemm_accumulation_precision(multiply), random_case(case_index));

    const TensorType& output =
        value(lowered, product_result(lowered.operations, *operation, case_index)).tensor_type;
    const std::optional<TensorShape> product_shape = graph.value_shape(product);
    ASSERT_TRUE(product_shape.has_value()) << random_case(case_index);
    assert_equal(output.shape, *product_shape, random_case(case_index));
    assert_equal(output.format.precision, multiply, random_case(case_index));

    assert_conversions_are_explicit(lowered, lowered.operations);
  }
}

VYX_CHECK(randomized_repeat_lowering_retains_sequences_without_unrolling) {
  Rng random(0x72657065);  // "repe"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tiles = random.inclusive<uint16_t>(1, 64);
    // The state and the weights are square, so their product has the shape of the state and can
    // feed the next iteration. With 7 tiles each matrix is 7 by 7 and each tile holds one row.
    const uint32_t size = tiles;
    const uint32_t count = random.inclusive<uint32_t>(1, 12);
    const Layout layout = Layout::row_sharded(tiles);
    const TensorFormat carried_format = format(precision(random), layout);

    ComputeGraph graph;
    const ValueId carried = require(graph.host_input("state", {size, size}), "state input");
    std::vector<ValueId> weights;
    for (uint32_t index = 0; index < count; ++index)
      weights.push_back(
          require(graph.parameter(fmt::format("weight.{}", index), {size, size}), "weight"));
    const ValueSequenceId sequence = require(graph.value_sequence("weights", weights), "sequence");
    // One product of the carried state and the iterated weight, yielded as the next state.
    const auto body = mid::tests::carried_step_body<&RegionBuilder::gemm>;
    const ValueId output =
        require(graph.repeat(count, {carried}, {}, {sequence}, body), "repeat").at(0);
    require(graph.set_outputs({output}), "outputs");

    // The weights of one sequence may arrive in different precisions, which takes casts that
    // have no device kernel yet.
    PipelineConfig config =
        planning_any_kernel(PipelineConfig(tiles)).with_input(carried, carried_format);
    for (const ValueId weight : weights)
      config.inputs.insert_or_assign(weight, format(precision(random), layout));
    const MidGraph lowered = require(lower(graph, config, cost::Vyx21CostModel{}), "planning");

    const MidRepeat* repeat = nullptr;
    for (const MidOperation& operation : lowered.operations) {
      if (const auto* kind = operation.kind.get_if<MidOperationKind::Repeat>()) {
        repeat = &kind->repeat;
        break;
      }
    }
    ASSERT_NE(repeat, nullptr) << random_case(case_index);
    // The loop must keep its count and hold one element per iteration. With a count of 12, the
    // plan has one repeat over 12 weights; a repeat with a smaller count, or none because the
    // products were laid out one after another, fails.
    ASSERT_EQ(repeat->count, count) << random_case(case_index);
    ASSERT_EQ(repeat->iterated_inputs.size(), 1u) << random_case(case_index);
    const std::vector<MidValueId>& elements = repeat->iterated_inputs.front();
    ASSERT_EQ(elements.size(), count) << random_case(case_index);

    // Weights of mixed precision are brought to one common format before the loop.
    const TensorFormat& sequence_format = value(lowered, elements.front()).tensor_type.format;
    for (const MidValueId element : elements)
      assert_equal(value(lowered, element).tensor_type.format, sequence_format,
                   "value(lowered, element).tensor_type.format == sequence_format");

    ASSERT_FALSE(repeat->body.yields.empty()) << random_case(case_index);
    // The yielded value becomes the state of the next iteration, so it must have the format in
    // which the state entered. The graph's output is held to the same format below.
    assert_equal(value(lowered, repeat->body.yields.front()).tensor_type.format, carried_format,
                 random_case(case_index));
    ASSERT_FALSE(lowered.outputs.empty()) << random_case(case_index);
    assert_equal(value(lowered, lowered.outputs.front()).tensor_type.format, carried_format,
                 random_case(case_index));

    assert_conversions_are_explicit(lowered, lowered.operations);
    // The body keeps its own list of operations, so it is passed separately: a format change
    // inside the loop has to be an explicit conversion as well.
    assert_conversions_are_explicit(lowered, repeat->body.operations);
  }
}

}  // namespace vyx::codegen::mid::tests
