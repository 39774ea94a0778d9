#include "vyx/codegen/mid/lower.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/mid/allocation_roots.h"
#include "vyx/codegen/mid/beam_search.h"
#include "vyx/codegen/mid/conversion_plans.h"
#include "vyx/codegen/mid/gemm/schedule.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid/repeat.h"
#include "vyx/codegen/mid/schedule_prices.h"
#include "vyx/codegen/mid/tile_offsets.h"
#include "vyx/diag/diag.h"
#include "vyx/diag/error_lines.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace {

constexpr std::string_view kTarget = "vyx_codegen::mid";

// A standard-error line with its prefix, written whole.
void write_line(std::string_view prefix, std::string_view text) {
  diag::error_line("{}{}", prefix, text);
}

// The planned graph inputs every branch starts from.
struct PlannedInputs {
  PlannedValues values;
  std::vector<MidInput> inputs;
  // The planned value of every graph input, in input order.
  std::vector<MidValueId> ids;
  LoweringState state;
};

// Whether linear ownership of `resolved` keeps whole the groups of `grain` columns its storage
// order holds together (none: the order keeps no group): every row segment a tile holds starts
// and ends on a group boundary. A segment cut inside a group (a matrix-unit micro-panel, say)
// has no storage in that order.
bool keeps_column_groups(const ResolvedLayout& resolved, std::optional<uint32_t> grain) {
  if (!grain)
    return false;
  if (*grain == 1)
    return true;
  const ShardTable shards = resolved.shard_table();
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const ShardExtent& columns = shards.piece(i).back();
    if (columns.start % *grain != 0 || columns.logical_end % *grain != 0)
      return false;
  }
  return true;
}

// The input's format: a fixed one wins over an automatic precision, which gets the row-sharded
// layout and leaves the planner free to choose another. A fixed format must span no more tiles
// than the configuration has (tile-level lowering holds every value to that), and its layout must
// resolve onto the input's shape: one that does not has no size, and every plan reading it would
// be refused as if it did not fit. Under linear ownership its order must keep its column groups
// whole in every tile's row segments.
LoweringResult<std::pair<TensorFormat, bool>> input_format(const GraphInput& input,
                                                           const PipelineConfig& config) {
  if (const auto fixed = config.inputs.find(input.value); fixed != config.inputs.end()) {
    const Layout& layout = fixed->second.layout;
    if (!layout.tiling.spans_at_most(config.tile_count))
      return std::unexpected(
          LoweringError::InputTileCount{input.value, layout.tiling.tile_count, config.tile_count});
    auto resolved = layout.resolve(input.shape);
    if (!resolved)
      return std::unexpected(LoweringError::InputLayout{input.value, std::move(resolved.error())});
    const auto grain = layout.order.retained_linear_column_grain(fixed->second.precision);
    if (resolved->ownership().linear() != nullptr && !keeps_column_groups(*resolved, grain))
      return std::unexpected(LoweringError::InputLinearOwnership{input.value, grain});
    return std::pair{fixed->second, false};
  }
  if (const auto automatic = config.automatic_inputs.find(input.value);
      automatic != config.automatic_inputs.end())
    return std::pair{TensorFormat{automatic->second, Layout::row_sharded(config.tile_count)}, true};
  return std::unexpected(LoweringError::MissingInputType{input.value});
}

LoweringResult<PlannedInputs> plan_inputs(const ComputeGraph& graph, const PipelineConfig& config) {
  PlannedInputs planned;
  for (const GraphInput& input : graph.inputs()) {
    auto format = input_format(input, config);
    if (!format)
      return std::unexpected(std::move(format.error()));
    auto& [tensor_format, automatic] = *format;
    const MidValueId id =
        planned.state.value(input.value, TensorType(input.shape, std::move(tensor_format)));
    if (input.kind == GraphInputKind::Parameter)
      planned.state.parameter_values.insert(id);
    if (automatic)
      planned.state.automatic_inputs.insert(id);
    planned.values[input.value] = id;
    planned.inputs.push_back(MidInput{input.name, input.kind, id});
    planned.ids.push_back(id);
  }
  return planned;
}

// The configuration every step of the call reads: the tile counts the search domain allows for
// this graph's shapes.
PipelineConfig resolved_config(const ComputeGraph& graph, const PipelineConfig& config) {
  std::vector<TensorShape> shapes;
  shapes.reserve(graph.value_shapes().size());
  for (const auto& [value, shape] : graph.value_shapes())
    shapes.push_back(shape);
  PipelineConfig resolved = config;
  resolved.resolved_active_tile_counts =
      config.search_domain.active_tile_counts(config.tile_count, shapes);
  return resolved;
}

// ---------------------------------------------------------------------------------------------
// Finalist diagnostics

std::set<uint16_t> result_tile_counts(std::span<const MidOperation> operations,
                                      std::span<const MidValue> values) {
  std::set<uint16_t> counts;
  for (const MidOperation& operation : operations) {
    if (!operation.results.empty())
      counts.insert(
          values[operation.results.front().index()].tensor_type.format.layout.tiling.tile_count);
  }
  return counts;
}

std::set<uint16_t> padding_group_counts(std::span<const MidOperation> operations,
                                        std::span<const MidValue> values) {
  std::set<uint16_t> counts;
  for (const MidOperation& operation : operations) {
    for (const MidValueId result : operation.results) {
      for (const AxisTiling& axis : values[result.index()].tensor_type.format.layout.tiling.axes) {
        if (axis.padding_groups > 1)
          counts.insert(axis.padding_groups);
      }
    }
  }
  return counts;
}

std::vector<std::optional<OperationId>> conversion_sources(
    std::span<const MidOperation> operations) {
  std::vector<std::optional<OperationId>> sources;
  for (const MidOperation& operation : operations) {
    if (operation.kind.is<MidOperationKind::Convert>())
      sources.push_back(operation.source);
  }
  return sources;
}

using PlanDetail = std::tuple<std::optional<OperationId>, OperatorDispatch, std::vector<Layout>,
                              Layout, uint64_t, uint64_t>;
using ConversionDetail = std::tuple<std::optional<OperationId>, Layout, Layout, uint64_t, uint64_t>;

std::vector<PlanDetail> plan_details(std::span<const MidOperation> operations) {
  std::vector<PlanDetail> details;
  for (const MidOperation& operation : operations) {
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr)
      continue;
    std::vector<Layout> inputs;
    for (const OperandRequirement& input : plan->requirements.inputs)
      inputs.push_back(input.format.layout);
    details.emplace_back(operation.source, plan->dispatch, std::move(inputs),
                         plan->requirements.output.format.layout, operation.metrics.cost.cycles,
                         operation.metrics.cost.exchange_cycles);
  }
  return details;
}

std::vector<ConversionDetail> conversion_details(std::span<const MidOperation> operations,
                                                 std::span<const MidValue> values) {
  std::vector<ConversionDetail> details;
  for (const MidOperation& operation : operations) {
    if (!operation.kind.is<MidOperationKind::Convert>() || operation.inputs.empty() ||
        operation.results.empty())
      continue;
    details.emplace_back(operation.source,
                         values[operation.inputs.front().index()].tensor_type.format.layout,
                         values[operation.results.front().index()].tensor_type.format.layout,
                         operation.metrics.cost.cycles, operation.metrics.cost.exchange_cycles);
  }
  return details;
}

// The branch as the search left it, before any change: one INFO summary and one DEBUG event
// with its plans and conversions. Nothing is measured or gathered while no sink listens.
void report_branch(std::size_t index, std::span<const MidValueId> input_ids,
                   std::span<const MidOperation> operations, std::span<const MidValueId> held,
                   std::span<const MidValue> values, target::HardwareTarget target) {
  if (!diag::enabled())
    return;
  const MemoryPeaks peak =
      cost::resources::region_peak_memory(input_ids, operations, held, values, target);
  uint64_t cycles = 0;
  uint64_t exchange_cycles = 0;
  for (const MidOperation& operation : operations) {
    cycles = saturating_add(cycles, operation.metrics.cost.cycles);
    exchange_cycles = saturating_add(exchange_cycles, operation.metrics.cost.exchange_cycles);
  }
  diag::info(kTarget, "retained operator-plan finalist", diag::field("finalist", index),
             diag::field("values", values.size()), diag::field("operations", operations.size()),
             diag::field("estimated_cycles", cycles),
             diag::field("estimated_exchange_cycles", exchange_cycles),
             diag::field("exchange_row_bytes", peak.exchange_rows),
             diag::field("peak_standard_bytes", peak.standard),
             diag::field("peak_interleaved_bytes", peak.interleaved),
             diag::field("peak_total_bytes", peak.total),
             diag::field("maximum_standard_allocation_bytes", peak.maximum_standard_allocation),
             diag::field("active_tile_counts", result_tile_counts(operations, values)),
             diag::field("padding_group_counts", padding_group_counts(operations, values)),
             diag::field("conversion_sources", conversion_sources(operations)));
  diag::debug(kTarget, "retained operator-plan details", diag::field("finalist", index),
              diag::field("plans", plan_details(operations)),
              diag::field("conversions", conversion_details(operations, values)));
}

// ---------------------------------------------------------------------------------------------
// Finalist construction

// The blocked GEMM plan of an output-stationary matrix product, else nullptr.
const OperatorPlan* output_stationary_gemm(const MidOperation& operation) {
  const OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr)
    return nullptr;
  const auto* gemm = plan->dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || !gemm->plan.geometry.distribution.is<GemmDistribution::OutputStationary>())
    return nullptr;
  return plan;
}

// `finalist_cycles_floor` over any list of operations.
template <class Operations>
uint64_t cycles_floor(const Operations& operations) {
  uint64_t floor = 0;
  for (const MidOperation& operation : operations) {
    // Both are priced from their stages once the offsets are known, at no fewer than 0 cycles.
    if (operation.kind.is<MidOperationKind::Schedule>() || output_stationary_gemm(operation))
      continue;
    // Recosting sets a repeat's cycles to its body's sum times the count, whatever they were.
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      floor = saturating_add(floor, saturating_mul(cycles_floor(repeat->repeat.body.operations),
                                                   repeat->repeat.count));
      continue;
    }
    floor = saturating_add(floor, operation.metrics.cost.cycles);
  }
  return floor;
}

// The validated stages of an output-stationary matrix product; building them appends a staging
// value to `values`.
LoweringResult<std::vector<stage::Stage>> output_stationary_stages(const MidOperation& operation,
                                                                   const OperatorPlan& plan,
                                                                   std::vector<MidValue>& values,
                                                                   uint16_t tile_count) {
  const BlockedGemmPlan& gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan;
  auto stages =
      gemm::output_stationary_schedule(operation, gemm, plan.requirements, values, tile_count);
  if (!stages) {
    diag::error_line("build OS: {} plan={} operation={}", debug_text(stages.error()),
                     debug_text(gemm), debug_text(operation));
    return std::unexpected(std::move(stages.error()));
  }
  if (!stage::Stage::validate(*stages)) {
    write_line("validate OS failed: ", stage::pretty_debug_text(*stages));
    return std::unexpected(LoweringError::InvalidSchedule{});
  }
  return std::move(*stages);
}

// The product turned into its priced schedule. `values` is the table as it stood once the stages
// were built.
LoweringResult<MidOperation> priced_schedule(MidOperation operation,
                                             std::vector<stage::Stage> stages,
                                             std::span<const MidValue> values, uint16_t tile_count,
                                             const SchedulePrices& prices) {
  const std::optional<CostEstimate> cost =
      prices.price(stages, values, tile_count, operation.metrics.cost);
  if (!cost) {
    write_line("cost OS failed: ", stage::pretty_debug_text(stages));
    return std::unexpected(LoweringError::InvalidSchedule{});
  }
  operation.metrics.cost = *cost;
  operation.metrics.memory = MemoryEstimate{};
  operation.kind = MidOperationKind::Schedule{std::move(stages)};
  return operation;
}

// Only the price is shared between finalists: building the stages costs little next to pricing
// them, and it appends a staging value whose id depends on the branch's value table.
LoweringResult<MidOperation> schedule_output_stationary(MidOperation operation,
                                                        const OperatorPlan& plan,
                                                        std::vector<MidValue>& values,
                                                        uint16_t tile_count,
                                                        const SchedulePrices& prices) {
  auto stages = output_stationary_stages(operation, plan, values, tile_count);
  if (!stages)
    return std::unexpected(std::move(stages.error()));
  return priced_schedule(std::move(operation), std::move(*stages), values, tile_count, prices);
}

// What every finalist of one call shares.
struct FinalistContext {
  const PipelineConfig& config;
  // The schedule prices the finalists share.
  const SchedulePrices& prices;
  // The schedules' ties the finalists share.
  const tile_offsets::ScheduleTieTable& ties;
  const std::vector<MidInput>& inputs;
  const std::vector<MidValueId>& input_ids;
  std::span<const ValueId> outputs;
};

LoweringResult<std::vector<MidValueId>> planned_outputs(const PlannedValues& values,
                                                        std::span<const ValueId> outputs) {
  std::vector<MidValueId> planned;
  planned.reserve(outputs.size());
  for (const ValueId output : outputs) {
    auto id = lookup(values, output);
    if (!id)
      return std::unexpected(std::move(id.error()));
    planned.push_back(*id);
  }
  return planned;
}

// What a finalist whose peak exceeded the budget on the standard side would have been: the
// standard bytes it lacked, the bytes its building (schedules, loop storage) added to the
// search's account of its branch, and the cycles it would have cost (all 0 when it fit or failed
// otherwise).
struct Shortfall {
  uint64_t lacking_standard = 0;
  uint64_t added_by_building = 0;
  uint64_t cycles = 0;
};

// The shortfall of a finalist whose `built` peaks exceed the budget, its branch searched at
// `searched`.
Shortfall shortfall_of(const MemoryPeaks& built, const MemoryPeaks& searched,
                       std::span<const MidOperation> operations, const PipelineConfig& config) {
  const target::HardwareMemoryConstraints constraints = config.target.memory_constraints();
  const uint64_t built_bytes = built.budgeted_bytes(constraints);
  const uint64_t searched_bytes = searched.budgeted_bytes(constraints);
  return Shortfall{
      .lacking_standard = built.standard_excess_with_budget(
          constraints, config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes),
      .added_by_building = built_bytes > searched_bytes ? built_bytes - searched_bytes : 0,
      .cycles = sequenced_cost(operations).cycles,
  };
}

// What building one branch gave: the finalist or the error that dropped it, and its shortfall.
struct BuiltFinalist {
  LoweringResult<MidGraph> result;
  Shortfall shortfall;
};

// One searched operation on its way to the finalist: consumed already, or an output-stationary
// product whose stages are built and wait for their price, with the lines it wrote so far.
struct ConsumedStep {
  LoweringResult<MidOperation> operation;
  std::optional<std::vector<stage::Stage>> stages;
  // The size of the value table once the stages were built: all the price may read.
  std::size_t value_count = 0;
  std::string lines;
};

// Consumes every searched operation in order (`consume_selected_operation`), writing each one's
// lines, and stops at the first failure with a `consume:` line.
LoweringResult<std::vector<MidOperation>> consume_in_order(std::vector<MidOperation> searched,
                                                           std::vector<MidValue>& values,
                                                           uint16_t tile_count,
                                                           const SchedulePrices& prices) {
  std::vector<MidOperation> operations;
  operations.reserve(searched.size());
  for (MidOperation& operation : searched) {
    auto consumed = consume_selected_operation(std::move(operation), values, tile_count, prices);
    if (!consumed) {
      write_line("consume: ", debug_text(consumed.error()));
      return std::unexpected(std::move(consumed.error()));
    }
    operations.push_back(std::move(*consumed));
  }
  return operations;
}

// The searched operations in order with every product's stages built (the value table grows as
// it does one operation after another), up to and with the first that fails; nothing is priced
// yet but the schedules inside repeats.
std::vector<ConsumedStep> build_steps(std::vector<MidOperation> searched,
                                      std::vector<MidValue>& values, uint16_t tile_count,
                                      const SchedulePrices& prices) {
  std::vector<ConsumedStep> steps;
  steps.reserve(searched.size());
  for (MidOperation& operation : searched) {
    diag::HeldErrorLines held;
    ConsumedStep step{.operation = MidOperation{}, .stages = {}, .value_count = 0, .lines = {}};
    if (const OperatorPlan* plan = output_stationary_gemm(operation)) {
      auto stages = output_stationary_stages(operation, *plan, values, tile_count);
      if (stages) {
        step.operation = std::move(operation);
        step.stages = std::move(*stages);
      } else {
        step.operation = std::unexpected(std::move(stages.error()));
      }
    } else {
      step.operation = consume_selected_operation(std::move(operation), values, tile_count, prices);
    }
    step.value_count = values.size();
    step.lines = held.take();
    const bool failed = !step.operation.has_value();
    steps.push_back(std::move(step));
    if (failed)
      break;
  }
  return steps;
}

// Prices the step's built stages, if it has them, against the table as it stood once they were
// built, holding the lines it writes with the step's.
void price_step(ConsumedStep& step, std::span<const MidValue> table, uint16_t tile_count,
                const SchedulePrices& prices) {
  if (!step.stages || !step.operation)
    return;
  diag::HeldErrorLines held;
  step.operation = priced_schedule(std::move(*step.operation), std::move(*step.stages),
                                   table.first(step.value_count), tile_count, prices);
  step.lines += held.take();
}

// `consume_in_order` with the schedules priced side by side: their prices are pure, and each
// reads the table as it stood when its stages were built, so the products, the lines and the
// error are those of the operations taken one after another.
LoweringResult<std::vector<MidOperation>> consume_side_by_side(std::vector<MidOperation> searched,
                                                               std::vector<MidValue>& values,
                                                               uint16_t tile_count,
                                                               const SchedulePrices& prices) {
  std::vector<ConsumedStep> steps = build_steps(std::move(searched), values, tile_count, prices);
  const std::span<const MidValue> table = values;
  parallel_for_each_index(steps.size(),
                          [&](std::size_t i) { price_step(steps[i], table, tile_count, prices); });
  std::vector<MidOperation> operations;
  operations.reserve(steps.size());
  for (ConsumedStep& step : steps) {
    diag::error_text(step.lines);
    if (!step.operation) {
      write_line("consume: ", debug_text(step.operation.error()));
      return std::unexpected(std::move(step.operation.error()));
    }
    operations.push_back(std::move(*step.operation));
  }
  return operations;
}

// Prices every operation again after the tile offsets (`recost_selected_operation`), side by side
// when `side_by_side`; the lines and the error are those of the operations taken in order, which
// stop at the first failure with a `recost:` line.
LoweringResult<void> recost_operations(std::vector<MidOperation>& operations,
                                       std::span<const MidValue> values, uint16_t tile_count,
                                       const SchedulePrices& prices, bool side_by_side) {
  if (!side_by_side) {
    for (MidOperation& operation : operations) {
      if (auto recosted = recost_selected_operation(operation, values, tile_count, prices);
          !recosted) {
        write_line("recost: ", debug_text(recosted.error()));
        return recosted;
      }
    }
    return {};
  }
  auto recosted = parallel_map(operations.size(), [&](std::size_t i) {
    diag::HeldErrorLines held;
    LoweringResult<void> result =
        recost_selected_operation(operations[i], values, tile_count, prices);
    return std::pair(std::move(result), held.take());
  });
  for (auto& [result, lines] : recosted) {
    diag::error_text(lines);
    if (!result) {
      write_line("recost: ", debug_text(result.error()));
      return result;
    }
  }
  return {};
}

BuiltFinalist build_finalist(const FinalistContext& context, BeamBranch branch, std::size_t index) {
  auto outputs = planned_outputs(branch.values, context.outputs);
  if (!outputs)
    return {std::unexpected(std::move(outputs.error())), {}};
  const MemoryPeaks searched_peak = branch.peak_memory;
  std::vector<MidValue> values = branch.state.values.to_vector();
  std::vector<MidOperation> searched = branch.operations.to_vector();
  const target::HardwareTarget target = context.config.target;
  const uint16_t tile_count = context.config.tile_count;

  const std::vector<MidValueId> held =
      held_to_end(*outputs, context.input_ids, branch.state.parameter_values);
  report_branch(index, context.input_ids, searched, held, values, target);

  // Pure shared prices may be asked from several threads, and no sink listens for their order.
  const bool side_by_side = context.prices.shared() && !diag::enabled();
  auto operations =
      side_by_side ? consume_side_by_side(std::move(searched), values, tile_count, context.prices)
                   : consume_in_order(std::move(searched), values, tile_count, context.prices);
  if (!operations)
    return {std::unexpected(std::move(operations.error())), {}};

  MidGraph graph{
      context.inputs, std::move(values), std::move(*operations), std::move(*outputs), {}};
  if (auto roots = validate_allocation_roots(graph.values, graph.operations); !roots) {
    write_line("allocation roots: ", debug_text(roots.error()));
    return {std::unexpected(std::move(roots.error())), {}};
  }
  settle_loop_storage(graph.operations, graph.values, held);
  remeasure_repeats(graph.operations, graph.values, branch.state.parameter_values, target);
  if (auto offsets = assign_storage_group_tile_offsets(graph, tile_count, &context.ties);
      !offsets) {
    write_line("tile offsets: ", debug_text(offsets.error()));
    return {std::unexpected(std::move(offsets.error())), {}};
  }
  if (auto recosted = recost_operations(graph.operations, graph.values, tile_count, context.prices,
                                        side_by_side);
      !recosted)
    return {std::unexpected(std::move(recosted.error())), {}};

  const MemoryPeaks peak = cost::resources::region_peak_memory(context.input_ids, graph.operations,
                                                               held, graph.values, target);
  const uint64_t reservation = context.config.standard_memory_reservation_bytes;
  const uint64_t budget = context.config.tile_memory_budget_bytes;
  if (!peak.fits_with_budget(target.memory_constraints(), reservation, budget)) {
    // Without operations there is no schedule to choose: the inputs themselves do not fit.
    if (graph.operations.empty())
      return {std::unexpected(LoweringError::InputsExceedMemory{peak.standard, reservation,
                                                                peak.interleaved, peak.total}),
              {}};
    return {std::unexpected(LoweringError::InvalidSchedule{}),
            shortfall_of(peak, searched_peak, graph.operations, context.config)};
  }
  graph.metrics = PlanMetrics<MemoryPeaks>{sequenced_cost(graph.operations), peak};
  return {std::move(graph), {}};
}

// The cheapest finalists offered so far, cheapest first with equal costs in rank order, and the
// error other than InvalidSchedule of the lowest rank, which ends the call; InvalidSchedule only
// drops its branch. A finalist's rank is its place among all branches offered (the first
// search's in branch order, then the second's), so it keeps what sorting every result stably by
// cost in rank order and cutting the list to `count` would keep, in whatever order the results
// are offered, without holding the others.
class FinalistSelection {
 public:
  explicit FinalistSelection(std::size_t count) : count_(std::max<std::size_t>(count, 1)) {}

  void offer(LoweringResult<MidGraph> result, std::size_t rank) {
    if (!result) {
      if (!result.error().is<LoweringError::InvalidSchedule>() && (!error_ || rank < error_->first))
        error_.emplace(rank, std::move(result.error()));
      return;
    }
    // After every kept finalist of lower cost, or of equal cost and lower rank.
    const auto at = std::ranges::upper_bound(
        kept_, std::pair(result->metrics.cost, rank), std::less{},
        [](const Kept& kept) { return std::pair(kept.graph.metrics.cost, kept.rank); });
    if (static_cast<std::size_t>(at - kept_.begin()) >= count_)
      return;
    kept_.insert(at, Kept{rank, std::move(*result)});
    if (kept_.size() > count_)
      kept_.pop_back();
  }

  // Whether a finalist that costs at least `cycles` could still be kept: the list is not full,
  // or its dearest kept finalist does not cost fewer cycles.
  [[nodiscard]] bool may_keep(uint64_t cycles) const {
    return kept_.size() < count_ || cycles <= kept_.back().graph.metrics.cost.cycles;
  }

  // Whether the call would end with neither a finalist nor an error of its own.
  [[nodiscard]] bool keeps_nothing() const { return kept_.empty() && !error_; }

  // Whether the list is full and its dearest kept finalist costs at most `cycles`: a later
  // finalist must then cost fewer to be kept.
  [[nodiscard]] bool full_within(uint64_t cycles) const {
    return kept_.size() >= count_ && kept_.back().graph.metrics.cost.cycles <= cycles;
  }

  // The kept finalists, cheapest first; the error that ended the call, if one did; else, with
  // every branch dropped, `none_kept`.
  [[nodiscard]] LoweringResult<std::vector<MidGraph>> take(LoweringError none_kept) && {
    if (error_)
      return std::unexpected(std::move(error_->second));
    if (kept_.empty())
      return std::unexpected(std::move(none_kept));
    std::vector<MidGraph> graphs;
    graphs.reserve(kept_.size());
    for (Kept& kept : kept_)
      graphs.push_back(std::move(kept.graph));
    return graphs;
  }

 private:
  struct Kept {
    std::size_t rank = 0;
    MidGraph graph;
  };

  std::size_t count_;
  std::vector<Kept> kept_;
  std::optional<std::pair<std::size_t, LoweringError>> error_;
};

// The search's branches of one call, with the rank of the first among all branches offered.
struct OfferedBranches {
  std::vector<BeamBranch> branches;
  std::size_t first_rank = 0;
};

// Builds one finalist, holding the standard-error lines it writes.
std::pair<BuiltFinalist, std::string> build_holding_lines(const FinalistContext& context,
                                                          BeamBranch branch, std::size_t index) {
  diag::HeldErrorLines held;
  BuiltFinalist finalist = build_finalist(context, std::move(branch), index);
  return std::pair(std::move(finalist), held.take());
}

// Builds every branch in branch order and offers each result to `selection`: the way for a sink
// that listens (its events would interleave) or a model whose schedule prices are not pure (a
// model that keeps state between calls must see them in branch order). Returns the shortfall of
// the first branch (the search's best).
Shortfall offer_every_finalist(const FinalistContext& context, OfferedBranches offered,
                               FinalistSelection& selection) {
  Shortfall best;
  for (std::size_t i = 0; i < offered.branches.size(); ++i) {
    auto [finalist, lines] = build_holding_lines(context, std::move(offered.branches[i]), i);
    if (i == 0)
      best = finalist.shortfall;
    diag::error_text(lines);
    selection.offer(std::move(finalist.result), offered.first_rank + i);
  }
  return best;
}

// The order in which the branches are considered: the search's best first, since whether the
// search runs again depends on it, then the others by their cycles floor, ties in branch order.
std::vector<std::size_t> consideration_order(std::span<const uint64_t> floors) {
  std::vector<std::size_t> order(floors.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!order.empty())
    std::stable_sort(order.begin() + 1, order.end(),
                     [&](std::size_t a, std::size_t b) { return floors[a] < floors[b]; });
  return order;
}

// Builds the branches that could still be kept and offers each result to `selection`; returns
// what `offer_every_finalist` returns. Most branches of a search cost more than its best however
// cheap their schedules turn out, so the branches are taken by their cycles floor
// (`branch_cycles_floor`, the search's best first) and a branch is built only while `selection`
// may keep a finalist of its floor. The floors come in ascending order, so the first branch that
// cannot be kept ends the call: none after it can either. That rule alone decides what is built,
// offered and written, so the results do not depend on the number of threads: the branches the
// rule will consider next are built side by side in batches as wide as the pool, and a branch of
// a batch that the rule no longer reaches is dropped with its lines. A batch keeps every thread
// busy while at most one batch of finalists beyond the kept ones is alive: a finalist of a large
// graph holds megabytes. The standard-error lines of the branches built appear in branch order once
// all are done.
//
// A branch that is not built writes no lines and meets no error; only those built end the call
// with an error of theirs.
// The branches the rule considers next, at most `width`, from `next` on in `order`: those the
// selection may still keep as it stands. The search's best (first in the order) always is.
std::vector<std::size_t> next_batch(std::span<const std::size_t> order,
                                    std::span<const uint64_t> floors, std::size_t& next,
                                    std::size_t width, const FinalistSelection& selection) {
  std::vector<std::size_t> batch;
  for (; next < order.size() && batch.size() < width; ++next) {
    if (next > 0 && !selection.may_keep(floors[order[next]]))
      break;
    batch.push_back(order[next]);
  }
  return batch;
}

// The fewest cycles the finalist built from `branch` can cost: the floor of its operations, raised
// by the model's floor of each output-stationary product's schedule (outside repeats), built here
// as the finalist would build it, on a copy of the branch's values. A product whose stages cannot
// be built adds nothing: its finalist fails.
uint64_t branch_cycles_floor(const FinalistContext& context, const BeamBranch& branch) {
  uint64_t floor = cycles_floor(branch.operations);
  const uint16_t tile_count = context.config.tile_count;
  std::optional<std::vector<MidValue>> values;
  for (const MidOperation& operation : branch.operations) {
    const OperatorPlan* plan = output_stationary_gemm(operation);
    if (plan == nullptr)
      continue;
    if (!values)
      values = branch.state.values.to_vector();
    const diag::HeldErrorLines dropped;
    const auto stages = output_stationary_stages(operation, *plan, *values, tile_count);
    if (stages)
      floor = saturating_add(floor, context.prices.floor(*stages, tile_count));
  }
  return floor;
}

Shortfall offer_promising_finalists(const FinalistContext& context, OfferedBranches offered,
                                    FinalistSelection& selection) {
  const std::vector<uint64_t> floors =
      parallel_map(offered.branches,
                   [&](const BeamBranch& branch) { return branch_cycles_floor(context, branch); });
  const std::vector<std::size_t> order = consideration_order(floors);
  const auto width = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));

  Shortfall best;
  std::map<std::size_t, std::string> lines_by_branch;
  std::size_t next = 0;
  for (bool reached = true; reached;) {
    const std::vector<std::size_t> batch = next_batch(order, floors, next, width, selection);
    if (batch.empty())
      break;
    auto built = parallel_map(batch, [&](std::size_t i) {
      return build_holding_lines(context, std::move(offered.branches[i]), i);
    });
    for (std::size_t k = 0; k < batch.size() && reached; ++k) {
      const std::size_t i = batch[k];
      // The finalists offered before it in this batch may have raised the bar past its floor.
      reached = i == 0 || selection.may_keep(floors[i]);
      if (!reached)
        break;
      auto& [finalist, lines] = built[k];
      if (i == 0)
        best = finalist.shortfall;
      lines_by_branch.emplace(i, std::move(lines));
      selection.offer(std::move(finalist.result), offered.first_rank + i);
    }
  }
  for (const auto& [branch, lines] : lines_by_branch)
    diag::error_text(lines);
  return best;
}

// Offers the finalists of one search's branches to `selection`, the promising ones only when the
// model's schedule prices are pure and no sink listens; returns the shortfall of the search's
// best branch.
Shortfall offer_finalists(const FinalistContext& context, OfferedBranches offered,
                          FinalistSelection& selection) {
  if (!diag::enabled() && context.prices.shared())
    return offer_promising_finalists(context, std::move(offered), selection);
  return offer_every_finalist(context, std::move(offered), selection);
}

// The search prices an output-stationary product by its operator estimate and a loop's storage
// by its body's; building the finalist may need more (exchange code of the schedule, storage
// that takes the needs of every value in it), so the search's best branch can end over the
// budget on the standard side, and the finalists that fit are those the search held less dear.
// Then the search runs once more with the bytes the best lacked reserved, and the finalists of
// all runs compete under the configured budget. When the best had left more room below the
// budget than it lacked, that search finds it (or branches like it) again; if it keeps no
// finalist, the search runs a last time with all that building added to the best reserved,
// which passes it by. A search that fails leaves the finalists offered before it; with none of
// them kept, its error is the call's: the graph does not fit with the room its schedules need
// (`InsufficientMemory`), and no schedule was invalid. The second search is not run when the
// finalists kept already cost no more than the best branch would have: a search with less
// memory is not expected to beat its own unconstrained best, and on long chains it would double
// the planning time to offer only dearer finalists.
bool searches_again(const Shortfall& best, const FinalistSelection& selection) {
  return best.lacking_standard > 0 && !selection.full_within(best.cycles);
}

// The price tables of one planning call: the operator prices of the search, the schedule prices
// of its finalists and the ties of their schedules.
struct CallPrices {
  CallPrices(const cost::CostModel& costs, uint16_t tile_count)
      : memoized(costs, tile_count), schedules(memoized) {}

  cost::MemoizedCostModel memoized;
  SchedulePrices schedules;
  tile_offsets::ScheduleTieTable ties;
};

// The search and the finalists built from its branches, with the price tables of one call,
// which it makes in `call_prices`: they are no longer read once it returns.
LoweringResult<std::vector<MidGraph>> searched_finalists(const ComputeGraph& graph,
                                                         const PipelineConfig& config,
                                                         const cost::CostModel& costs,
                                                         std::size_t finalist_count,
                                                         std::unique_ptr<CallPrices>& call_prices) {
  const PipelineConfig resolved = resolved_config(graph, config);
  call_prices = std::make_unique<CallPrices>(costs, resolved.tile_count);
  const cost::MemoizedCostModel& memoized = call_prices->memoized;
  auto planned = plan_inputs(graph, resolved);
  if (!planned)
    return std::unexpected(std::move(planned.error()));

  const auto search = [&](const PipelineConfig& searched) {
    return plan_region_frontier(graph.operations(), graph.outputs(), planned->values,
                                graph.value_shapes(), graph, searched, memoized, planned->state,
                                RegionPlanningConstraints{});
  };
  auto branches = search(resolved);
  if (!branches)
    return std::unexpected(std::move(branches.error()));

  const SchedulePrices& prices = call_prices->schedules;
  const FinalistContext context{resolved,        prices,       call_prices->ties,
                                planned->inputs, planned->ids, graph.outputs()};
  FinalistSelection selection(finalist_count);
  const std::size_t first_count = branches->size();
  const Shortfall best =
      offer_finalists(context, OfferedBranches{std::move(*branches), 0}, selection);
  LoweringError none_kept = LoweringError::InvalidSchedule{};
  std::size_t offered = first_count;
  // Searches with `bytes` more reserved and offers its finalists; false when it finds no room.
  const auto search_reserving = [&](uint64_t bytes) {
    PipelineConfig reserved = resolved;
    reserved.standard_memory_reservation_bytes =
        saturating_add(resolved.standard_memory_reservation_bytes, bytes);
    auto again = search(reserved);
    if (!again) {
      none_kept = std::move(again.error());
      return false;
    }
    const std::size_t count = again->size();
    (void)offer_finalists(context, OfferedBranches{std::move(*again), offered}, selection);
    offered += count;
    return true;
  };
  if (searches_again(best, selection) && search_reserving(best.lacking_standard) &&
      selection.keeps_nothing() && best.added_by_building > best.lacking_standard)
    (void)search_reserving(best.added_by_building);
  return std::move(selection).take(std::move(none_kept));
}

}  // namespace

LoweringResult<MidGraph> lower(const ComputeGraph& graph, const PipelineConfig& config,
                               const cost::CostModel& costs) {
  const diag::Span span(diag::Level::Info, kTarget, "vyx_codegen.mid.lower",
                        diag::field("tile_count", config.tile_count),
                        diag::field("operations", graph.operations().size()));
  auto finalists = lower_finalists(graph, config, costs, 1);
  if (!finalists)
    return std::unexpected(std::move(finalists.error()));
  VYX_ASSERT(finalists->size() == 1, "one finalist was asked for");
  return std::move(finalists->front());
}

LoweringResult<std::vector<MidGraph>> lower_finalists(const ComputeGraph& graph,
                                                      const PipelineConfig& config,
                                                      const cost::CostModel& costs,
                                                      std::size_t finalist_count) {
  if (config.tile_count == 0)
    return std::unexpected(LoweringError::EmptyTileGroup{});
  std::unique_ptr<CallPrices> prices;
  auto finalists = searched_finalists(graph, config, costs, finalist_count, prices);
  // The tables hold tens of thousands of large entries, which take tens of milliseconds to free:
  // they are freed beside the conversions' finalization, which does not read them.
  tbb::task_group freeing;
  freeing.run([&prices] { prices.reset(); });
  struct WaitForFreeing {
    tbb::task_group& tasks;
    ~WaitForFreeing() { tasks.wait(); }
  } wait_for_freeing{freeing};
  if (!finalists)
    return finalists;
  for (MidGraph& finalist : *finalists) {
    if (auto filled = conversion::finalize_conversion_plans(finalist); !filled)
      return std::unexpected(LoweringError(std::move(filled.error())));
  }
  return finalists;
}

uint64_t finalist_cycles_floor(std::span<const MidOperation> operations) {
  return cycles_floor(operations);
}

LoweringResult<MidOperation> consume_selected_operation(MidOperation operation,
                                                        std::vector<MidValue>& values,
                                                        uint16_t tile_count,
                                                        const cost::CostModel& costs) {
  SchedulePrices prices(costs);
  return consume_selected_operation(std::move(operation), values, tile_count, prices);
}

LoweringResult<MidOperation> consume_selected_operation(MidOperation operation,
                                                        std::vector<MidValue>& values,
                                                        uint16_t tile_count,
                                                        const SchedulePrices& prices) {
  if (auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
    for (MidOperation& step : repeat->repeat.body.operations) {
      auto consumed = consume_selected_operation(std::move(step), values, tile_count, prices);
      if (!consumed)
        return std::unexpected(std::move(consumed.error()));
      step = std::move(*consumed);
    }
    return operation;
  }
  if (const OperatorPlan* plan = output_stationary_gemm(operation)) {
    // The plan lives inside the operation that is about to change, so it is copied first.
    const OperatorPlan selected = *plan;
    return schedule_output_stationary(std::move(operation), selected, values, tile_count, prices);
  }
  return operation;
}

LoweringResult<void> recost_selected_operation(MidOperation& operation,
                                               std::span<const MidValue> values,
                                               uint16_t tile_count, const cost::CostModel& costs) {
  SchedulePrices prices(costs);
  return recost_selected_operation(operation, values, tile_count, prices);
}

LoweringResult<void> recost_selected_operation(MidOperation& operation,
                                               std::span<const MidValue> values,
                                               uint16_t tile_count, const SchedulePrices& prices) {
  if (const auto* schedule = operation.kind.get_if<MidOperationKind::Schedule>()) {
    const std::optional<CostEstimate> cost =
        prices.price(schedule->stages, values, tile_count, operation.metrics.cost);
    if (!cost)
      return std::unexpected(LoweringError::InvalidSchedule{});
    operation.metrics.cost = *cost;
    return {};
  }
  if (auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
    MidRegion& body = repeat->repeat.body;
    for (MidOperation& step : body.operations) {
      if (auto recosted = recost_selected_operation(step, values, tile_count, prices); !recosted)
        return recosted;
    }
    body.metrics.cost = sequenced_cost(body.operations);
    operation.metrics.cost = body.metrics.cost.repeated(repeat->repeat.count);
  }
  return {};
}

}  // namespace vyx::codegen::mid
