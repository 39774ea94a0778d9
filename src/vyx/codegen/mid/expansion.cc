#include "vyx/codegen/mid/expansion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/mid/consumers.h"
#include "vyx/codegen/mid/diagnostics.h"
#include "vyx/codegen/mid/plan_application.h"
#include "vyx/codegen/mid/retention.h"
#include "vyx/diag/diag.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace {

// Key rows per key partition of a head split feeding attention.
constexpr uint32_t kAttentionKeyBlockRows = 64;

// What every expansion of an operation other than a repeat reads from the branch.
struct BranchOperands {
  std::vector<MidValueId> input_ids;
  std::vector<TensorType> input_types;
  TensorShape output_shape;
};

// `origins` with every value the constraints name.
std::set<ValueId> with_constrained_origins(std::set<ValueId> origins,
                                           const RegionPlanningConstraints& constraints) {
  for (const auto& [left, right] : constraints.required_equal_formats) {
    origins.insert(left);
    origins.insert(right);
  }
  for (const auto& [value, copies] : constraints.allocation_copies)
    origins.insert(value);
  return origins;
}

gemm::ValueUses count_value_uses(std::span<const Operation> source,
                                 std::span<const ValueId> required_outputs,
                                 const ComputeGraph& graph) {
  gemm::ValueUses uses;
  const auto use = [&uses](ValueId value) {
    uint32_t& count = uses[value];
    VYX_ASSERT(count < std::numeric_limits<uint32_t>::max(), "value use count overflows 32 bits");
    ++count;
  };
  for (const Operation& operation : source)
    for (const ValueId value : operation_graph_inputs(operation, graph))
      use(value);
  for (const ValueId value : required_outputs)
    use(value);
  return uses;
}

uint32_t uses_of(const gemm::ValueUses& value_uses, ValueId value) {
  const auto found = value_uses.find(value);
  return found == value_uses.end() ? 0 : found->second;
}

// Whether the first later operation that reads `result` takes it in whatever layout it arrives
// at one of the positions where it reads it.
bool first_reader_accepts_layout(const PlanningRegion& region, std::size_t operation_index,
                                 ValueId result) {
  for (std::size_t later = operation_index + 1; later < region.source.size(); ++later) {
    const Operation& reader = region.source[later];
    if (std::ranges::find(reader.inputs, result) == reader.inputs.end())
      continue;
    for (std::size_t position = 0; position < reader.inputs.size(); ++position) {
      if (reader.inputs[position] == result &&
          consumers::operator_accepts_input_layout(reader.kind, position, region.config))
        return true;
    }
    return false;
  }
  return false;
}

// Steps shared by every operation other than a repeat; errors in their fixed order.
LoweringResult<BranchOperands> branch_operands(const PlanningRegion& region,
                                               const Operation& operation,
                                               const BeamBranch& branch) {
  BranchOperands operands;
  operands.input_ids.reserve(operation.inputs.size());
  for (const ValueId input : operation.inputs) {
    auto id = lookup(branch.values, input);
    if (!id.has_value())
      return std::unexpected(std::move(id.error()));
    operands.input_ids.push_back(*id);
  }
  operands.input_types.reserve(operands.input_ids.size());
  for (const MidValueId id : operands.input_ids)
    operands.input_types.push_back(branch.state.get(id).tensor_type);

  // Only weights broadcast over every batch dimension are planned: a right operand's leading
  // dimensions (all but its last two) must all be 1.
  if (operation.kind.is<OperationKind::Gemm>() && operands.input_types.size() >= 2) {
    const std::span<const uint32_t> dims = operands.input_types[1].shape.dims();
    const std::size_t batch_rank = dims.size() > 2 ? dims.size() - 2 : 0;
    if (std::any_of(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(batch_rank),
                    [](uint32_t dim) { return dim != 1; }))
      return std::unexpected(LoweringError::UnsupportedGemmBatching{operation.id});
  }

  VYX_ASSERT(!operation.results.empty(), "graph operations other than repeats have a result");
  const ValueId result = operation.results.front();
  const auto shape = region.shapes.find(result);
  if (shape == region.shapes.end())
    return std::unexpected(LoweringError::MissingShape{result});
  operands.output_shape = shape->second;
  return operands;
}

// ---------------------------------------------------------------------------------------------
// Head splits

// The layouts a head split may produce: those its attention consumers name, else a query, a key
// and a block-major key-value layout for as many partitions as the tiles per stream allow.
std::vector<Layout> head_split_layouts(const PlanningRegion& region, std::size_t operation_index,
                                       const Operation& operation, const TensorShape& output,
                                       uint16_t streams) {
  std::vector<Layout> named = consumers::direct_consumer_layouts(
      region.source, operation_index, operation.results.front(), output, region.config);
  if (!named.empty())
    return named;
  const uint32_t rows = output[1];
  const uint32_t tiles_per_stream = region.config.tile_count / streams;
  // Both counts are bounded by the tiles per stream, so they fit u16.
  const auto query_partitions = static_cast<uint16_t>(std::min(rows, tiles_per_stream));
  const auto key_partitions =
      static_cast<uint16_t>(std::min(div_ceil(rows, kAttentionKeyBlockRows), tiles_per_stream));
  std::vector<Layout> layouts;
  if (query_partitions != 0)
    layouts.push_back(Layout::attention_query(streams, query_partitions));
  if (key_partitions != 0) {
    layouts.push_back(Layout::attention_key(streams, key_partitions));
    layouts.push_back(Layout::attention_block_major_key_value(streams, key_partitions));
  }
  return layouts;
}

// Of a head split's layouts, those tile lowering can store the view of `source` in
// (`storable_view`); when none is, the row-major layout of an attention output, which stores any
// precision (the others are made for F16 and F32 and cannot hold F8E4M3 panels).
std::vector<Layout> storable_head_split_layouts(std::vector<Layout> layouts,
                                                const TensorType& source, const TensorShape& output,
                                                uint16_t streams, uint16_t tiles) {
  const auto storable = [&](const Layout& layout) {
    return storable_view(source, TensorType{output, source.format.precision, layout});
  };
  std::erase_if(layouts, [&](const Layout& layout) { return !storable(layout); });
  const auto partitions = static_cast<uint16_t>(std::min<uint32_t>(output[1], tiles / streams));
  if (layouts.empty() && partitions != 0) {
    Layout row_major = Layout::attention_output(streams, partitions);
    if (storable(row_major))
      layouts.push_back(std::move(row_major));
  }
  return layouts;
}

// Of a head split's layouts, those whose copies the device's copy kernels carry out, with the
// first refusal of one dropped. The split copies the logical elements of each head's rows, so
// the rows of the source and of the view, and the runs of them each order keeps side by side,
// must be counts those kernels take (`missing_view_copy_kernel`); only F8E4M3 rows of an odd
// width, or stored apart, fail. Planning refuses such a split rather than pad its source: a view
// never copies padding, so a padded row would still be copied as a run of its odd width.
std::vector<Layout> copied_head_split_layouts(std::vector<Layout> layouts, const TensorType& source,
                                              const TensorShape& output, uint32_t heads,
                                              std::optional<kernel::KernelAbiError>& refusal) {
  if (std::optional<kernel::KernelAbiError> missing = missing_row_copy_kernel(source)) {
    if (!layouts.empty())
      refusal = std::move(missing);
    return {};
  }
  const DeferredTransform transform{DeferredTransform::SplitLastAxisIntoLeading{heads}};
  std::erase_if(layouts, [&](const Layout& layout) {
    std::optional<kernel::KernelAbiError> missing = missing_view_copy_kernel(
        source, TensorType{output, source.format.precision, layout}, transform);
    if (!missing)
      return false;
    if (!refusal)
      refusal = std::move(missing);
    return true;
  });
  return layouts;
}

// Applies option `option` of the source to a clone of its branch; none when a head-split layout
// does not resolve.
std::optional<BeamBranch> apply_option(const PlanningRegion& region, std::size_t operation_index,
                                       const ExpansionSource& source, std::size_t option) {
  const Operation& operation = region.source[operation_index];
  // A plain copy: its lists share their entries with the branch until the option changes them.
  BeamBranch next = *source.branch;
  if (operation.kind.is<OperationKind::SplitHeads>()) {
    if (!apply_selected_view(operation, source.output_shape, source.layouts[option],
                             source.input_ids.front(), region.costs, next))
      return std::nullopt;
    return next;
  }
  apply_selected_plan(operation, source.output_shape, *source.plans[option],
                      source.single_use_inputs, region.costs, next.values, next.state,
                      next.operations);
  // The reachability filter judges each operand's order alone and passes every order that needs
  // no direct population, so a conversion it let through may still be one lowering cannot carry
  // out: one stored whole by a staged rearrangement into the transposed-left order, one streamed
  // into that order in F16, or that of an input read twice, whose second operand is converted
  // from the layout its first took. Products alone are judged so far: the additions of the
  // feed-forward chains offer such conversions too, and dropping them there reshapes the beam
  // into dearer chains (chain/12 2.37M -> 2.49M cycles), which wants a search of its own.
  const bool product = source.plans[option]->compute().dispatch.is<OperatorDispatch::BlockedGemm>();
  if (product && !operand_conversions_carried_out(next.operations, source.branch->operations.size(),
                                                  next.state))
    return std::nullopt;
  return next;
}

// The head split's source; none when the split yields no streams.
std::shared_ptr<const ExpansionSource> head_split_source(const PlanningRegion& region,
                                                         std::size_t operation_index,
                                                         const BeamBranch& branch,
                                                         BranchOperands operands) {
  const TensorShape& output = operands.output_shape;
  if (operands.input_ids.size() != 1 || output.rank() < 2 || output[0] == 0 ||
      output[0] > std::numeric_limits<uint16_t>::max())
    return nullptr;
  const auto streams = static_cast<uint16_t>(output[0]);
  auto source = std::make_shared<ExpansionSource>();
  const TensorType& input = operands.input_types.front();
  source->layouts = storable_head_split_layouts(
      head_split_layouts(region, operation_index, region.source[operation_index], output, streams),
      input, output, streams, region.config.tile_count);
  if (region.config.search_domain.planned_kernels == PlannedKernels::DeviceImplemented)
    source->layouts = copied_head_split_layouts(
        std::move(source->layouts), input, output,
        region.source[operation_index].kind.get_if<OperationKind::SplitHeads>()->options.heads,
        source->missing_kernel);
  source->branch = &branch;
  source->input_ids = std::move(operands.input_ids);
  source->output_shape = std::move(operands.output_shape);
  return source;
}

// ---------------------------------------------------------------------------------------------
// Operator plans

PlanCacheKey plan_cache_key(const OperationFacts& facts, const BranchOperands& operands,
                            const BeamBranch& branch) {
  PlanCacheKey key;
  key.input_shapes.reserve(operands.input_types.size());
  for (const TensorType& type : operands.input_types)
    key.input_shapes.push_back(type.shape);
  for (const MidValueId id : operands.input_ids)
    key.parameter_inputs.push_back(branch.state.parameter_values.contains(id));
  for (const std::size_t position : facts.format_sensitive_indices) {
    if (position < operands.input_types.size())
      key.format_sensitive_inputs.emplace_back(position, operands.input_types[position].format);
  }
  return key;
}

OperatorCandidate with_complete_inputs(OperatorCandidate candidate) {
  for (OperandRequirement& input : candidate.compute_mut().requirements.inputs)
    input.materialization = OperandMaterialization::Complete;
  return candidate;
}

bool is_output_stationary_gemm(const OperatorCandidate& candidate) {
  const auto* gemm = candidate.compute().dispatch.get_if<OperatorDispatch::BlockedGemm>();
  return gemm != nullptr &&
         gemm->plan.geometry.distribution.is<GemmDistribution::OutputStationary>();
}

// The cached variants of the candidates the branch can reach. A variant changes only how inputs
// are materialized, never their formats, so any of a candidate's variants tells reachability.
std::vector<const OperatorCandidate*> available_plans(const CachedPlans& cached,
                                                      const BeamBranch& branch,
                                                      std::span<const MidValueId> input_ids) {
  std::vector<const OperatorCandidate*> available;
  for (const std::vector<OperatorCandidate>& variants : cached) {
    if (!candidate_inputs_reachable(variants.front(), branch, input_ids))
      continue;
    for (const OperatorCandidate& variant : variants)
      available.push_back(&variant);
  }
  return available;
}

// The operator plans' source: the branch with the candidates it can reach.
std::shared_ptr<const ExpansionSource> operator_plan_source(const PlanningRegion& region,
                                                            const Operation& operation,
                                                            const BeamBranch& branch,
                                                            BranchOperands operands,
                                                            const CachedPlans& cached) {
  auto source = std::make_shared<ExpansionSource>();
  source->plans = available_plans(cached, branch, operands.input_ids);
  for (const ValueId input : operation.inputs)
    source->single_use_inputs.push_back(uses_of(region.value_uses, input) == 1);
  source->branch = &branch;
  source->input_ids = std::move(operands.input_ids);
  source->output_shape = std::move(operands.output_shape);
  return source;
}

void emit_memory_rejection(const PlanningRegion& region, const OperationExpansion& expansion,
                           const PricedClone& priced) {
  if (!diag::enabled())
    return;
  const uint32_t operation = region.source[expansion.operation_index].id.index();
  const MemoryPeaks& peak = priced.peak;
  const uint64_t overflow = peak.standard_contiguous_overflow_with_reservation(
      region.config.target.memory_constraints(), region.config.standard_memory_reservation_bytes);
  // The plan field is left out when the clone's last operation has no operator plan.
  const auto emit = [&](const auto&... plan) {
    diag::trace(kDiagTarget, "rejected planning branch for memory",
                diag::field("operation", operation), diag::field("standard", peak.standard),
                diag::field("interleaved", peak.interleaved), diag::field("total", peak.total),
                diag::field("contiguous_overflow", overflow), plan...);
  };
  if (priced.last_plan != nullptr)
    emit(diag::field("plan", *priced.last_plan));
  else
    emit();
}

OperationFacts operation_facts(const PlanningRegion& region, std::size_t operation_index) {
  const Operation& operation = region.source[operation_index];
  OperationFacts facts;
  if (!operation.results.empty()) {
    const ValueId result = operation.results.front();
    facts.distributed_result_is_useful =
        std::ranges::find(region.required_outputs, result) != region.required_outputs.end() ||
        (uses_of(region.value_uses, result) == 1 &&
         first_reader_accepts_layout(region, operation_index, result));
  }
  for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
    if (consumers::operator_accepts_input_layout(operation.kind, position, region.config))
      facts.format_sensitive_indices.insert(position);
  }
  return facts;
}

// What one branch offers an operation other than a repeat, before anything is priced.
struct Offer {
  const BeamBranch* branch = nullptr;
  BranchOperands operands;
  // The cached candidates of operator plans; null for a head split.
  const CachedPlans* candidates = nullptr;
};

// Every candidate in the variants it is priced in.
CachedPlans with_streaming_variants(std::span<const OperatorCandidate> generated,
                                    ConversionStreamingPolicy policy) {
  CachedPlans plans;
  plans.reserve(generated.size());
  for (const OperatorCandidate& candidate : generated)
    plans.push_back(streaming_variants(candidate, policy));
  return plans;
}

// The plan set of the offer's key, with why its other candidates were dropped.
struct GeneratedPlans {
  CachedPlans plans;
  std::optional<kernel::KernelAbiError> missing_kernel;
  std::optional<MemoryPeaks> least_memory;
};

GeneratedPlans generate_plans(const PlanningRegion& region, const OperationExpansion& expansion,
                              const Offer& offer, const PlanCacheKey& key) {
  const Operation& operation = region.source[expansion.operation_index];
  const BranchOperands& operands = offer.operands;
  const std::optional<gemm::GroupedOutputLayout> grouped =
      gemm::grouped_output_layout(region.source, expansion.operation_index, operation,
                                  operands.output_shape, region.value_uses);
  OperationPlans generated = operation_plans(
      operation, operands.input_types, key.parameter_inputs, operands.output_shape, region.config,
      region.costs, expansion.facts.distributed_result_is_useful, grouped);
  return GeneratedPlans{
      .plans = with_streaming_variants(generated.candidates, region.config.conversion_streaming),
      .missing_kernel = std::move(generated.missing_kernel),
      .least_memory = generated.least_memory};
}

// Points every offer at its key's cache entry. A key met for the first time in beam order counts
// as generated, every later meeting as a hit; the new entries are generated on the pool, or in
// beam order while a sink listens, since plan generation reports to it.
void find_plans(const PlanningRegion& region, OperationExpansion& expansion,
                std::span<Offer> offers) {
  struct Missing {
    const Offer* offer;
    const PlanCacheKey* key;
    CachedPlans* entry;
  };
  std::vector<Missing> missing;
  for (Offer& offer : offers) {
    PlanCacheKey key = plan_cache_key(expansion.facts, offer.operands, *offer.branch);
    const auto [entry, inserted] = expansion.plan_cache.try_emplace(std::move(key));
    offer.candidates = &entry->second;
    if (inserted) {
      ++expansion.generated_plan_sets;
      missing.push_back(Missing{&offer, &entry->first, &entry->second});
    } else {
      ++expansion.plan_cache_hits;
    }
  }
  auto generated = parallel_map_if(
      !diag::enabled(), missing,
      [&](const Missing& at) { return generate_plans(region, expansion, *at.offer, *at.key); });
  for (std::size_t i = 0; i < missing.size(); ++i) {
    *missing[i].entry = std::move(generated[i].plans);
    if (!expansion.missing_kernel)
      expansion.missing_kernel = std::move(generated[i].missing_kernel);
    if (generated[i].least_memory)
      expansion.dropped_for_memory.push_back(*generated[i].least_memory);
  }
}

// The offers of the beam's branches in beam order, up to the first branch that fails, with its
// error.
struct BeamOffers {
  std::vector<Offer> offers;
  std::optional<LoweringError> failure;
};

// Runs on the calling thread: the plan cache is filled here, so its generations and hits follow
// the beam.
BeamOffers offer_options(const PlanningRegion& region, OperationExpansion& expansion,
                         std::span<const BeamBranch> beam) {
  const Operation& operation = region.source[expansion.operation_index];
  BeamOffers offers;
  for (const BeamBranch& branch : beam) {
    auto operands = branch_operands(region, operation, branch);
    if (!operands.has_value()) {
      offers.failure = std::move(operands.error());
      break;
    }
    offers.offers.push_back(Offer{.branch = &branch, .operands = std::move(*operands)});
  }
  if (!operation.kind.is<OperationKind::SplitHeads>())
    find_plans(region, expansion, offers.offers);
  return offers;
}

// Each offer's source, prepared on the pool: its own copy of the branch with the options it is
// offered; null where a head split yields no streams.
std::vector<std::shared_ptr<const ExpansionSource>> prepare_sources(
    const PlanningRegion& region, const OperationExpansion& expansion,
    std::span<const Offer> offers) {
  const Operation& operation = region.source[expansion.operation_index];
  return parallel_map(offers, [&](const Offer& offer) {
    return offer.candidates == nullptr
               ? head_split_source(region, expansion.operation_index, *offer.branch, offer.operands)
               : operator_plan_source(region, operation, *offer.branch, offer.operands,
                                      *offer.candidates);
  });
}

// Options priced per pass over the pool. Each holds its priced record until it is judged, and one
// operation can offer tens of thousands of options: passes of bounded size reuse two buffers of
// records (one judged, one priced) instead of faulting in fresh pages for all of them.
constexpr std::size_t kOptionsPerPass = 4096;

// The option applied to a clone of its source's branch and priced; none when it does not apply.
std::optional<PricedClone> price_option(const PlanningRegion& region,
                                        const OperationExpansion& expansion, PricedKind kind,
                                        const ExpansionSource& source, std::size_t option) {
  std::optional<BeamBranch> next = apply_option(region, expansion.operation_index, source, option);
  if (!next.has_value())
    return std::nullopt;
  PricedClone clone = price_clone(region, expansion, kind, *source.branch, *next);
  if (clone.summary.has_value() && kept_whole(kind))
    clone.clone = std::make_shared<const BeamBranch>(std::move(*next));
  return clone;
}

// Prices every option of every source over the pool, each on its own clone, in passes of
// `kOptionsPerPass`, and judges them in source order and option order. A pass is judged while the
// pool prices the next one (judging reads nothing pricing writes), except while a sink listens: its
// events then keep the order of the passes.
void price_and_judge(const PlanningRegion& region, OperationExpansion& expansion,
                     std::span<const std::shared_ptr<const ExpansionSource>> sources) {
  const bool head_split =
      region.source[expansion.operation_index].kind.is<OperationKind::SplitHeads>();
  const PricedKind kind = head_split ? PricedKind::HeadSplit : PricedKind::OperatorPlan;
  std::vector<std::pair<std::size_t, std::size_t>> options;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    if (sources[index] == nullptr)
      continue;
    const ExpansionSource& source = *sources[index];
    if (!expansion.missing_kernel)
      expansion.missing_kernel = source.missing_kernel;
    const std::size_t count = head_split ? source.layouts.size() : source.plans.size();
    for (std::size_t option = 0; option < count; ++option)
      options.emplace_back(index, option);
  }

  expansion.expanded.reserve(expansion.expanded.size() + options.size());
  expansion.summaries.reserve(expansion.summaries.size() + options.size());
  using PricedPass = std::vector<std::optional<PricedClone>>;
  const auto price_pass = [&](std::size_t first, PricedPass& priced) {
    priced.resize(std::min(kOptionsPerPass, options.size() - first));
    parallel_for_each_index(priced.size(), [&](std::size_t at) {
      const auto& [index, option] = options[first + at];
      priced[at] = price_option(region, expansion, kind, *sources[index], option);
    });
  };
  const auto judge_pass = [&](std::size_t first, PricedPass& priced) {
    for (std::size_t at = 0; at < priced.size(); ++at) {
      const auto& [index, option] = options[first + at];
      expansion.saw_legal_plan = true;
      if (!priced[at].has_value())
        continue;
      std::shared_ptr<const BeamBranch> clone = std::move(priced[at]->clone);
      keep_priced_expansion(region, expansion, kind, std::move(*priced[at]),
                            PricedExpansion{.source = clone != nullptr ? nullptr : sources[index],
                                            .option = option,
                                            .built = std::move(clone),
                                            .peak = {},
                                            .sweep = nullptr});
      priced[at].reset();
    }
  };
  std::array<PricedPass, 2> passes;
  price_pass(0, passes[0]);
  for (std::size_t pass = 0; pass * kOptionsPerPass < options.size(); ++pass) {
    const std::size_t first = pass * kOptionsPerPass;
    const std::size_t next = first + kOptionsPerPass;
    PricedPass& judged = passes[pass % 2];
    if (next < options.size())
      run_side_by_side_if(
          !diag::enabled(), [&] { judge_pass(first, judged); },
          [&] { price_pass(next, passes[(pass + 1) % 2]); });
    else
      judge_pass(first, judged);
  }
}

}  // namespace

PlanningRegion planning_region(std::span<const Operation> source,
                               std::span<const ValueId> required_outputs,
                               const PlannedValues& values,
                               const std::map<ValueId, TensorShape>& shapes,
                               const ComputeGraph& graph, const PipelineConfig& config,
                               const cost::CostModel& costs,
                               const RegionPlanningConstraints& constraints) {
  gemm::ValueUses value_uses = count_value_uses(source, required_outputs, graph);
  // The values an operation reads or the region must deliver are those with a use.
  std::set<ValueId> touched;
  for (const auto& [value, uses] : value_uses)
    touched.insert(touched.end(), value);
  std::vector<MidValueId> initial;
  for (const ValueId origin : with_constrained_origins(std::move(touched), constraints)) {
    if (const auto found = values.find(origin); found != values.end())
      initial.push_back(found->second);
  }
  return PlanningRegion{
      .source = source,
      .required_outputs = required_outputs,
      .shapes = shapes,
      .graph = graph,
      .config = config,
      .costs = costs,
      .constraints = constraints,
      .initial = std::move(initial),
      .value_uses = std::move(value_uses),
  };
}

std::set<ValueId> needed_origins(const PlanningRegion& region,
                                 const OperationExpansion& expansion) {
  return with_constrained_origins(expansion.live_after, region.constraints);
}

bool candidate_inputs_reachable(const OperatorCandidate& candidate, const BeamBranch& branch,
                                std::span<const MidValueId> input_ids) {
  const std::vector<OperandRequirement>& required = candidate.compute().requirements.inputs;
  const std::size_t paired = std::min(input_ids.size(), required.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const MidValueId id = input_ids[i];
    if (branch.state.automatic_inputs.contains(id))
      continue;
    const StorageOrder& present = branch.state.get(id).tensor_type.format.layout.order;
    const StorageOrder& wanted = required[i].format.layout.order;
    if (present == wanted || !wanted.requires_direct_population())
      continue;
    if (present.kind() == StorageOrder::Kind::Linear && wanted.supports_row_major_population())
      continue;
    return false;
  }
  return true;
}

std::vector<OperatorCandidate> streaming_variants(const OperatorCandidate& candidate,
                                                  ConversionStreamingPolicy policy) {
  std::vector<OperatorCandidate> variants;
  switch (policy) {
    case ConversionStreamingPolicy::Never:
      variants.push_back(with_complete_inputs(candidate));
      break;
    case ConversionStreamingPolicy::WhenRequired:
      variants.push_back(with_complete_inputs(candidate));
      if (variants.front() != candidate)
        variants.push_back(candidate);
      break;
    case ConversionStreamingPolicy::Always:
      variants.push_back(candidate);
      break;
  }
  for (OperatorCandidate& variant : variants) {
    if (is_output_stationary_gemm(variant))
      variant = with_complete_inputs(std::move(variant));
  }
  return variants;
}

LoweringError operation_failure(const OperationExpansion& expansion, const Operation& operation,
                                const PipelineConfig& config) {
  // Memory comes first: candidates dropped for kernels the device lacks cannot run on any tiles,
  // so when others were dropped for memory, the memory is what keeps the operation from a plan.
  std::optional<MemoryPeaks> least;
  if (expansion.saw_legal_plan)
    least = least_sized_peak(expansion.rejected_memory);
  if (!least)
    least = least_sized_peak(expansion.dropped_for_memory);
  if (least)
    return LoweringError::InsufficientMemory{
        .operation = operation.id,
        .standard = least->standard,
        .standard_reservation = config.standard_memory_reservation_bytes,
        .interleaved = least->interleaved,
        .total = least->total,
        .standard_contiguous_overflow = least->standard_contiguous_overflow_with_reservation(
            config.target.memory_constraints(), config.standard_memory_reservation_bytes),
    };
  if (!expansion.saw_legal_plan && expansion.missing_kernel)
    return LoweringError::MissingKernel{operation.id, *expansion.missing_kernel};
  return LoweringError::NoCandidate{operation.id};
}

OperationExpansion begin_operation(const PlanningRegion& region, std::size_t operation_index) {
  OperationExpansion expansion;
  expansion.operation_index = operation_index;
  expansion.facts = operation_facts(region, operation_index);
  expansion.live_after =
      values_live_after(region.source, operation_index, region.required_outputs, region.graph);
  expansion.future_origins = needed_origins(region, expansion);
  return expansion;
}

LoweringResult<void> expand_beam(const PlanningRegion& region, OperationExpansion& expansion,
                                 std::span<const BeamBranch> beam) {
  const Operation& operation = region.source[expansion.operation_index];
  VYX_ASSERT(!operation.kind.is<OperationKind::Repeat>(),
             "repeats are expanded by repeat lowering");
  BeamOffers offers = offer_options(region, expansion, beam);
  price_and_judge(region, expansion, prepare_sources(region, expansion, offers.offers));
  if (offers.failure.has_value())
    return std::unexpected(std::move(*offers.failure));
  return {};
}

LoweringResult<void> expand_branch(const PlanningRegion& region, OperationExpansion& expansion,
                                   const BeamBranch& branch) {
  return expand_beam(region, expansion, std::span(&branch, 1));
}

bool peak_fits(const MemoryPeaks& peak, const PipelineConfig& config) {
  return peak.fits_with_budget(config.target.memory_constraints(),
                               config.standard_memory_reservation_bytes,
                               config.tile_memory_budget_bytes);
}

BeamBranch build_expansion(const PlanningRegion& region, const OperationExpansion& expansion,
                           const PricedExpansion& priced) {
  std::optional<BeamBranch> built;
  std::shared_ptr<const cost::resources::PeakSweep> sweep = priced.sweep;
  if (priced.built != nullptr) {
    built = *priced.built;
  } else {
    VYX_ASSERT(priced.source != nullptr, "a priced expansion has a source or a built branch");
    built = apply_option(region, expansion.operation_index, *priced.source, priced.option);
    VYX_ASSERT(built.has_value(), "an option that was priced applies again");
  }
  if (sweep == nullptr) {
    VYX_ASSERT(priced.source != nullptr, "a built branch keeps the sweep that measured it");
    cost::resources::SweptPeaks swept = beam_memory_sweep(
        *built, priced.source->branch, region.initial, expansion.live_after,
        region.constraints.allocation_copies, region.config.target, &region.costs);
    VYX_ASSERT(swept.peaks == priced.peak, "building again measures the peak that was priced");
    sweep = std::make_shared<const cost::resources::PeakSweep>(std::move(swept.sweep));
  }
  built->peak_memory = priced.peak;
  built->peak_sweep = std::move(sweep);
  if (priced.source != nullptr)
    built->earlier_sweeps = earlier_sweeps_after(*priced.source->branch);
  return std::move(*built);
}

bool kept_whole(PricedKind kind) {
  return kind == PricedKind::RepeatBody || diag::enabled();
}

PricedClone price_clone(const PlanningRegion& region, const OperationExpansion& expansion,
                        PricedKind kind, const BeamBranch& parent, const BeamBranch& next) {
  PricedClone priced;
  cost::resources::SweptPeaks swept =
      beam_memory_sweep(next, &parent, region.initial, expansion.live_after,
                        region.constraints.allocation_copies, region.config.target, &region.costs);
  priced.peak = swept.peaks;
  // The keep rule: a clone that fits, or an operator-plan clone holding a GEMM that a configured
  // plan constraint pins (the caller asked for it, so it passes the conservative estimate). Only
  // kept clones are summed up, and `keep_priced_expansion` reads the rule from that.
  const bool kept =
      peak_fits(priced.peak, region.config) ||
      (kind == PricedKind::OperatorPlan && branch_contains_gemm_constraint(next, region.config));
  if (kept) {
    if (kept_whole(kind))
      priced.sweep = std::make_shared<const cost::resources::PeakSweep>(std::move(swept.sweep));
    priced.summary = summarize_branch(next, priced.peak, expansion.future_origins,
                                      region.constraints, region.costs, *expansion.numbering);
  } else if (diag::enabled() && !next.operations.empty()) {
    if (const OperatorPlan* plan = next.operations.back().operator_plan())
      priced.last_plan = std::make_unique<const OperatorPlan>(*plan);
  }
  return priced;
}

void keep_priced_expansion(const PlanningRegion& region, OperationExpansion& expansion,
                           PricedKind kind, PricedClone priced, PricedExpansion recipe) {
  if (!priced.summary.has_value()) {
    if (kind != PricedKind::HeadSplit)
      emit_memory_rejection(region, expansion, priced);
    expansion.rejected_memory.push_back(priced.peak);
    return;
  }
  // Kept past the budget only on the strength of a pinned GEMM.
  if (!peak_fits(priced.peak, region.config))
    diag::debug(kDiagTarget, "retained constrained GEMM past conservative memory estimate",
                diag::field("operation", region.source[expansion.operation_index].id.index()),
                diag::field("standard", priced.peak.standard),
                diag::field("interleaved", priced.peak.interleaved),
                diag::field("total", priced.peak.total));
  recipe.peak = priced.peak;
  recipe.sweep = std::move(priced.sweep);
  expansion.expanded.push_back(std::move(recipe));
  expansion.summaries.push_back(std::move(*priced.summary));
}

}  // namespace vyx::codegen::mid
