#include "vyx/codegen/mid/plan_generation.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <ranges>
#include <string_view>
#include <tuple>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/kernel_spec/requirements.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/mid/diagnostics.h"
#include "vyx/codegen/mid/gemm/candidates.h"
#include "vyx/codegen/mid/plan_application.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid {

namespace {

// The allocation alignment of every operand requirement built here.
constexpr uint32_t kOperandAlignment = 8;

// Attention runs its matrix products on 64-row key blocks and 16-wide column panels.
constexpr uint32_t kAttentionKeyBlockRows = 64;
constexpr uint32_t kAttentionPanelColumns = 16;

// Flat formats deal elements out in groups of 8 bytes, so no group straddles two tiles.
constexpr uint64_t kFlatGroupBytes = 8;

// The requirement of an operand of this format as the generators here build it.
OperandRequirement requirement(const TensorFormat& format) {
  return OperandRequirement(format, kOperandAlignment);
}

// ---------------------------------------------------------------------------------------------
// Attention

// What attention planning needs of the three operands once they have passed the shape checks.
struct AttentionShape {
  uint16_t heads = 0;
  uint32_t query_rows = 0;
  uint32_t query_width = 0;
  uint32_t key_rows = 0;
  uint32_t value_width = 0;
};

// Query, key and value of rank 3 sharing a head count that fits 16 bits and is not 0.
std::optional<AttentionShape> attention_shape(std::span<const TensorType> inputs) {
  if (inputs.size() != 3)
    return std::nullopt;
  const TensorShape& query = inputs[0].shape;
  const TensorShape& key = inputs[1].shape;
  const TensorShape& value = inputs[2].shape;
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3)
    return std::nullopt;
  if (key[0] != query[0] || value[0] != query[0])
    return std::nullopt;
  const std::optional<uint16_t> heads = checked_narrow_u16(query[0]);
  if (!heads.has_value() || *heads == 0)
    return std::nullopt;
  return AttentionShape{.heads = *heads,
                        .query_rows = query[1],
                        .query_width = query[2],
                        .key_rows = key[1],
                        .value_width = value[2]};
}

// The attention kernels always scale the scores by the f32 bits of 1 / sqrt(query width), so an
// explicit scale is only honoured when it is exactly that value.
bool attention_scale_is_compiled(const AttentionScale& scale, uint32_t query_width) {
  const auto* explicit_scale = scale.get_if<AttentionScale::ValueBits>();
  return explicit_scale == nullptr ||
         explicit_scale->bits == kernel::attention_kernel_scale_bits(query_width);
}

// The padded extents of the attention buffers; none when one of them does not fit 32 bits.
struct AttentionExtents {
  AttentionPadding padding;
  uint32_t padded_key_rows = 0;
};

std::optional<AttentionExtents> attention_extents(const AttentionShape& shape) {
  const std::optional<uint32_t> query = checked_align_up(shape.query_width, kAttentionPanelColumns);
  const std::optional<uint32_t> value = checked_align_up(shape.value_width, kAttentionPanelColumns);
  const std::optional<uint32_t> keys = checked_align_up(shape.key_rows, kAttentionKeyBlockRows);
  if (!query.has_value() || !value.has_value() || !keys.has_value())
    return std::nullopt;
  return AttentionExtents{.padding = {.query_dimension = *query, .value_dimension = *value},
                          .padded_key_rows = *keys};
}

// The blockings the search domain's strategy allows, flash first.
std::vector<AttentionBlocking> attention_blockings(AttentionStrategy strategy,
                                                   uint32_t rows_per_partition,
                                                   uint32_t padded_key_rows) {
  std::vector<AttentionBlocking> blockings;
  if (strategy != AttentionStrategy::Materialized)
    blockings.emplace_back(AttentionBlocking::Flash{.query_rows = rows_per_partition,
                                                    .key_rows = kAttentionKeyBlockRows});
  if (strategy != AttentionStrategy::Flash)
    blockings.emplace_back(AttentionBlocking::Materialized{.query_rows = rows_per_partition,
                                                           .padded_key_rows = padded_key_rows});
  return blockings;
}

// Query, key and value in F16 over their attention layouts, streamed per dispatch slice; the
// F32 output over heads times query partitions in storage of its own.
OperatorRequirements attention_requirements(uint16_t heads, uint16_t query_partitions,
                                            uint16_t key_partitions) {
  const auto input = [](Layout layout) {
    return requirement(TensorFormat{Precision::F16, std::move(layout)})
        .with_materialization(OperandMaterialization::DispatchSlices);
  };
  return OperatorRequirements{
      .inputs = {input(Layout::attention_query(heads, query_partitions)),
                 input(Layout::attention_key(heads, key_partitions)),
                 input(Layout::attention_block_major_key_value(heads, key_partitions))},
      .output = requirement(
          TensorFormat{Precision::F32, Layout::attention_output(heads, query_partitions)}),
      .output_aliasing = OutputAliasing::Fresh{},
      .memory_space = {},
  };
}

// ---------------------------------------------------------------------------------------------
// Point-wise formats

// Elements per 8-byte group: 8, 4 or 2.
uint64_t flat_group_elements(const Precision& precision) {
  return div_ceil(kFlatGroupBytes, precision.bytes());
}

// How many of the tiles 1 .. tiles - 1 start inside a row of `row_width` elements when `groups`
// groups of `grain` elements are dealt out evenly over `tiles` tiles, the first ones taking one
// group more. A row width of 0 has no rows to split.
uint64_t row_splitting_boundaries(uint64_t groups, uint64_t grain, uint16_t tiles,
                                  uint64_t row_width) {
  if (row_width == 0)
    return 0;
  const uint64_t per_tile = groups / tiles;
  const uint64_t extra = groups % tiles;
  uint64_t boundaries = 0;
  for (uint64_t tile = 1; tile < tiles; ++tile) {
    // At most grain × groups, the element count, so nothing here passes 64 bits.
    const uint64_t first_element = grain * (tile * per_tile + std::min(tile, extra));
    if (first_element % row_width != 0)
      ++boundaries;
  }
  return boundaries;
}

// The tile counts (ascending) that no other count beats: as many tiles or more with as few
// split rows or fewer, better in one of the two.
std::vector<uint16_t> undominated_tile_counts(const std::map<uint16_t, uint64_t>& boundaries) {
  const auto dominated = [&](const std::pair<const uint16_t, uint64_t>& entry) {
    return std::ranges::any_of(boundaries, [&](const auto& other) {
      return other.first >= entry.first && other.second <= entry.second &&
             (other.first > entry.first || other.second < entry.second);
    });
  };
  std::vector<uint16_t> kept;
  for (const auto& entry : boundaries) {
    if (!dominated(entry))
      kept.push_back(entry.first);
  }
  return kept;
}

// The anchor's column grain under linear ownership when it keeps the output's rows and groups
// whole: a multiple of the group that divides the element count and the row width.
std::optional<uint32_t> retained_order_grain(const TensorFormat& anchor, uint64_t grain,
                                             uint64_t elements, uint64_t row_width) {
  const std::optional<uint32_t> retained =
      anchor.layout.order.retained_linear_column_grain(anchor.precision);
  if (!retained.has_value())
    return std::nullopt;
  VYX_ASSERT(*retained != 0, "a retained linear column grain holds at least one column");
  if (*retained % grain != 0 || elements % *retained != 0 || row_width % *retained != 0)
    return std::nullopt;
  return retained;
}

// ---------------------------------------------------------------------------------------------
// Point-wise plans

OperatorDispatch pointwise_dispatch(const std::optional<AddOptions>& add) {
  if (add.has_value())
    return OperatorDispatch::Add{.options = *add,
                                 .mapping = PointwiseInputMapping::BroadcastToOutput};
  return OperatorDispatch::Gelu{.mapping = PointwiseInputMapping::TileLocal};
}

// The indices of the inputs of the output's shape, which the output may overwrite in place.
std::vector<uint16_t> same_shape_inputs(std::span<const TensorType> inputs,
                                        const TensorShape& output) {
  std::vector<uint16_t> indices;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].shape == output) {
      const std::optional<uint16_t> index = checked_narrow_u16(i);
      VYX_ASSERT(index.has_value(), "point-wise operand indices fit 16 bits");
      indices.push_back(*index);
    }
  }
  return indices;
}

// Every operand and the output in `format`.
OperatorPlan pointwise_plan(const OperatorDispatch& dispatch, std::size_t input_count,
                            const TensorFormat& format, const std::vector<uint16_t>& aliasable) {
  return OperatorPlan{
      .dispatch = dispatch,
      .requirements = OperatorRequirements{
          .inputs = std::vector<OperandRequirement>(input_count, requirement(format)),
          .output = requirement(format),
          .output_aliasing = OutputAliasing::MayAliasInputs{.inputs = aliasable},
          .memory_space = {},
      }};
}

// Whether input `index` anchors a point-wise plan: it has the output's shape, its precision is
// permitted for the class, and GELU anchors on its first input only.
bool is_pointwise_anchor(const TensorType& input, std::size_t index, const TensorShape& output,
                         const std::optional<AddOptions>& add, const PipelineConfig& config) {
  const OperatorClass operator_class = add.has_value() ? OperatorClass::Add : OperatorClass::Gelu;
  if (!add.has_value() && index != 0)
    return false;
  return input.shape == output &&
         config.search_domain.permits_precision(operator_class, input.format.precision);
}

// ---------------------------------------------------------------------------------------------
// Generation steps

// The first pinned plan of this operation.
std::optional<GemmPlanConstraint> constraint_of(const Operation& operation,
                                                const PipelineConfig& config) {
  const auto& constraints = config.search_domain.gemm_plan_constraints;
  const auto found =
      std::ranges::find(constraints, operation.id.index(), &GemmPlanConstraint::source_operation);
  if (found == constraints.end())
    return std::nullopt;
  return *found;
}

// The candidates of GEMM planning or the point-wise generators; none for the other kinds.
std::vector<OperatorCandidate> kind_plans(
    const Operation& operation, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<gemm::GroupedOutputLayout>& grouped_output) {
  if (const auto* product = operation.kind.get_if<OperationKind::Gemm>())
    return gemm::gemm_plans(product->options, inputs, parameter_inputs, output, config, costs,
                            distributed_result_is_useful, constraint, grouped_output);
  if (operation.kind.is<OperationKind::Gelu>())
    return pointwise_plans(std::nullopt, inputs, output, config);
  if (const auto* add = operation.kind.get_if<OperationKind::Add>())
    return pointwise_plans(add->options, inputs, output, config);
  return {};
}

// Why a candidate is kept or dropped.
struct Judgement {
  bool admissible = false;
  std::optional<kernel::KernelAbiError> missing_kernel;
  // The candidate's own estimate, when it calls only kernels the device has but does not fit.
  std::optional<MemoryPeaks> too_large;
};

// Whether an operator's own peaks fit one tile under the configured budget and reservation.
bool operator_peaks_fit(const MemoryPeaks& peak, const PipelineConfig& config) {
  const target::HardwareMemoryConstraints limits = config.target.memory_constraints();
  if (!MemoryPeaks{.interleaved = peak.interleaved}.interleaved_fits(limits))
    return false;
  const uint64_t budget = std::min(config.tile_memory_budget_bytes, limits.total_bytes);
  return saturating_add(peak.total, config.standard_memory_reservation_bytes) <= budget;
}

Judgement judge_candidate(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                          const TensorShape& output, const PipelineConfig& config) {
  if (!candidate.supports(inputs, output))
    return Judgement{};
  if (std::optional<kernel::KernelAbiError> missing =
          missing_kernel(candidate, inputs, output, config.search_domain.planned_kernels))
    return Judgement{.admissible = false, .missing_kernel = std::move(missing), .too_large = {}};
  const MemoryPeaks peak = operator_memory_peaks(candidate.compute(), inputs, output);
  if (!operator_peaks_fit(peak, config))
    return Judgement{.admissible = false, .missing_kernel = std::nullopt, .too_large = peak};
  return Judgement{.admissible = true, .missing_kernel = std::nullopt, .too_large = {}};
}

// Keeps the candidates of `plans` that run on the inputs, call only kernels that exist and accept
// their shards, and then fit a tile; memory is only estimated for the others that pass. Notes in
// `plans` the first kernel refusal, in generation order, and the least peak of the candidates
// dropped for memory.
void keep_admissible(OperationPlans& plans, std::span<const TensorType> inputs,
                     const TensorShape& output, const PipelineConfig& config) {
  std::vector<OperatorCandidate>& candidates = plans.candidates;
  // Each candidate is judged on its own, so the judgements run side by side.
  std::vector<Judgement> judged = parallel_map(candidates, [&](const OperatorCandidate& c) {
    return judge_candidate(c, inputs, output, config);
  });
  std::vector<MemoryPeaks> too_large;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!plans.missing_kernel && judged[i].missing_kernel)
      plans.missing_kernel = std::move(judged[i].missing_kernel);
    if (judged[i].too_large)
      too_large.push_back(*judged[i].too_large);
    if (!judged[i].admissible)
      continue;
    if (kept != i)
      candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
  plans.least_memory = least_sized_peak(too_large);
}

// The tile kernel of the operator's own computation in the plan's formats; none for attention,
// whose stages all have device kernels.
std::optional<kernel::TileKernelSpec> operator_kernel(const OperatorPlan& plan) {
  const OperatorDispatch& dispatch = plan.dispatch;
  if (dispatch.is<OperatorDispatch::Gelu>())
    return kernel::TileKernelSpec::Gelu{};
  if (dispatch.is<OperatorDispatch::Add>())
    return kernel::TileKernelSpec::Add{};
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || plan.requirements.inputs.empty())
    return std::nullopt;
  // Both factors are multiplied in the precision the plan requires of them.
  return kernel::TileKernelSpec::Gemm{.multiply = plan.requirements.inputs.front().format.precision,
                                      .accumulate = gemm->plan.kernel.accumulate,
                                      .weights = gemm->plan.kernel.weights};
}


// The size rule of `spec` on every tile's shard of the output in `format`, padding included.
std::optional<kernel::KernelAbiError> refused_output_shard(
    const kernel::TileKernelSpec& spec, std::span<const TensorFormat> input_formats,
    const TensorFormat& format, const TensorShape& output) {
  const Result<ResolvedLayout, LayoutError> resolved = format.layout.resolve(output);
  // A layout that does not resolve is not supported, so the candidate never gets here.
  if (!resolved)
    return std::nullopt;
  for (const ResolvedShard& shard : resolved->shard_extents()) {
    if (shard.extents.holds_no_element())
      continue;
    const auto elements = physical_shard_elements(shard.extents.extents);
    const std::optional<uint32_t> narrow =
        elements ? checked_narrow_u32(*elements) : std::nullopt;
    if (!narrow)
      return kernel::KernelAbiError::ElementCountOverflow{};
    if (auto checked = kernel::check_output_elements(spec, input_formats, format, *narrow);
        !checked)
      return std::move(checked.error());
  }
  return std::nullopt;
}

// Keeps the candidates the pinned plan names and reports how many remain, also none.
void keep_constrained(std::vector<OperatorCandidate>& candidates,
                      const GemmPlanConstraint& constraint) {
  std::erase_if(candidates, [&](const OperatorCandidate& candidate) {
    return !gemm::gemm_plan_matches(constraint, candidate, candidate.compute().requirements.inputs);
  });
  diag::info(kDiagTarget, "applied GEMM plan constraint",
             diag::field("source_operation", constraint.source_operation),
             diag::field("matching_plans", candidates.size()),
             diag::field("constraint", constraint));
}

}  // namespace

std::optional<std::vector<OperatorCandidate>> attention_plans(const AttentionOptions& options,
                                                              std::span<const TensorType> inputs,
                                                              const PipelineConfig& config) {
  if (!config.search_domain.permits_precision(OperatorClass::Attention, Precision::F16) ||
      options.causal)
    return std::vector<OperatorCandidate>{};
  const std::optional<AttentionShape> shape = attention_shape(inputs);
  if (!shape.has_value())
    return std::vector<OperatorCandidate>{};

  const auto tiles_per_head = static_cast<uint16_t>(config.tile_count / shape->heads);
  const uint16_t query_partitions =
      std::min(saturating_narrow_u16(shape->query_rows), tiles_per_head);
  if (query_partitions == 0)
    return std::vector<OperatorCandidate>{};
  // The key layout spreads every head's key blocks over tiles of their own, however many tiles
  // a head's queries get: when they exceed the pipeline's tiles, no plan of this operation runs.
  const uint16_t key_partitions =
      saturating_narrow_u16(div_ceil<uint64_t>(shape->key_rows, kAttentionKeyBlockRows));
  if (key_partitions == 0 || saturating_mul_u16(shape->heads, key_partitions) > config.tile_count)
    return std::nullopt;
  // A scale the kernels cannot honour only withholds the candidates; the tile test above still
  // decides whether generation goes on.
  const std::optional<AttentionExtents> extents = attention_extents(*shape);
  if (!extents.has_value() || !attention_scale_is_compiled(options.scale, shape->query_width))
    return std::vector<OperatorCandidate>{};

  const OperatorRequirements requirements =
      attention_requirements(shape->heads, query_partitions, key_partitions);
  const uint32_t rows_per_partition = div_ceil<uint32_t>(shape->query_rows, query_partitions);
  std::vector<OperatorCandidate> candidates;
  for (AttentionBlocking& blocking : attention_blockings(
           config.search_domain.attention_strategy, rows_per_partition, extents->padded_key_rows)) {
    const AttentionPlan plan{
        .options = options,
        .kernel = {.accumulate = AccumulationPrecision::F32, .weights = GemmWeightLoad::Standard},
        .blocking = std::move(blocking),
        .padding = extents->padding,
    };
    candidates.emplace_back(OperatorCandidate::Direct{
        OperatorPlan{.dispatch = OperatorDispatch::Attention{plan}, .requirements = requirements}});
  }
  return candidates;
}

OperationPlans operation_plans(
    const Operation& operation, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<gemm::GroupedOutputLayout>& grouped_output) {
  const std::optional<GemmPlanConstraint> constraint = constraint_of(operation, config);

  std::vector<OperatorCandidate> candidates;
  if (const auto* attention = operation.kind.get_if<OperationKind::FlashAttention>()) {
    std::optional<std::vector<OperatorCandidate>> attention_candidates =
        attention_plans(attention->options, inputs, config);
    if (!attention_candidates.has_value())
      return OperationPlans{};
    candidates = std::move(*attention_candidates);
  }
  std::ranges::move(kind_plans(operation, inputs, parameter_inputs, output, config, costs,
                               distributed_result_is_useful, constraint, grouped_output),
                    std::back_inserter(candidates));

  OperationPlans plans{
      .candidates = std::move(candidates), .missing_kernel = {}, .least_memory = {}};
  keep_admissible(plans, inputs, output, config);
  if (constraint.has_value())
    keep_constrained(plans.candidates, *constraint);
  return plans;
}

std::vector<OperatorCandidate> plans_for_operation(
    const Operation& operation, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<gemm::GroupedOutputLayout>& grouped_output) {
  return operation_plans(operation, inputs, parameter_inputs, output, config, costs,
                         distributed_result_is_useful, grouped_output)
      .candidates;
}

std::optional<kernel::KernelAbiError> missing_kernel(const OperatorCandidate& candidate,
                                                     std::span<const TensorType> inputs,
                                                     const TensorShape& output,
                                                     PlannedKernels kernels) {
  const OperatorPlan& plan = candidate.compute();
  const OperatorRequirements& requirements = plan.requirements;
  std::vector<TensorFormat> input_formats;
  input_formats.reserve(requirements.inputs.size());
  for (const OperandRequirement& required : requirements.inputs)
    input_formats.push_back(required.format);

  if (kernels != PlannedKernels::DeviceImplemented)
    return std::nullopt;
  // Plan application casts an input in its own layout before anything else.
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (std::optional<kernel::KernelAbiError> missing =
            missing_cast_kernel(inputs[i].format, requirements.inputs[i].format.precision))
      return missing;
  }

  const std::optional<kernel::TileKernelSpec> spec = operator_kernel(plan);
  if (!spec)
    return std::nullopt;
  const TensorFormat& output_format = requirements.output.format;
  if (auto available = kernel::require_device_kernel(*spec, input_formats, output_format);
      !available)
    return std::move(available.error());
  // Only the point-wise kernels run once per output shard; a product's calls are cut by its
  // schedule into blocks its kernels are built for.
  if (!spec->is<kernel::TileKernelSpec::Gelu>() && !spec->is<kernel::TileKernelSpec::Add>())
    return std::nullopt;
  return refused_output_shard(*spec, input_formats, output_format, output);
}

std::vector<OperatorCandidate> pointwise_plans(const std::optional<AddOptions>& add,
                                               std::span<const TensorType> inputs,
                                               const TensorShape& output,
                                               const PipelineConfig& config) {
  const OperatorDispatch dispatch = pointwise_dispatch(add);
  const std::vector<uint16_t> aliasable = same_shape_inputs(inputs, output);
  std::vector<OperatorCandidate> candidates;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TensorType& anchor = inputs[i];
    if (!is_pointwise_anchor(anchor, i, output, add, config))
      continue;
    std::vector<TensorFormat> formats;
    if (config.conversion_streaming != ConversionStreamingPolicy::Always)
      formats = pointwise_flat_formats(anchor, output, config);
    formats.push_back(anchor.format);
    for (const TensorFormat& format : formats) {
      OperatorCandidate candidate =
          OperatorCandidate::Direct{pointwise_plan(dispatch, inputs.size(), format, aliasable)};
      if (std::ranges::find(candidates, candidate) == candidates.end())
        candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

std::vector<TensorFormat> pointwise_flat_formats(const TensorType& anchor,
                                                 const TensorShape& output,
                                                 const PipelineConfig& config) {
  const uint64_t grain = flat_group_elements(anchor.format.precision);
  const std::optional<uint64_t> elements = output.element_count().value();
  if (output.rank() == 0 || !elements.has_value() || *elements % grain != 0)
    return {};
  const uint64_t row_width = output[output.rank() - 1];
  const uint64_t groups = *elements / grain;

  std::map<uint16_t, uint64_t> boundaries;
  for (const uint16_t tiles : config.resolved_active_tile_counts) {
    // A count of 0 has no tiles to deal groups to.
    if (tiles != 0 && !boundaries.contains(tiles))
      boundaries.emplace(tiles, row_splitting_boundaries(groups, grain, tiles, row_width));
  }

  // The grain is 2, 4 or 8 elements.
  const auto linear_grain = static_cast<uint32_t>(grain);
  const std::optional<uint32_t> retained =
      retained_order_grain(anchor.format, grain, *elements, row_width);
  std::vector<TensorFormat> formats;
  for (const uint16_t tiles : undominated_tile_counts(boundaries)) {
    formats.push_back(
        TensorFormat{anchor.format.precision, Layout::logical_linear(tiles, linear_grain)});
    if (retained.has_value())
      formats.push_back(TensorFormat{
          anchor.format.precision,
          anchor.format.layout.with_retained_order_linear_ownership(tiles, *retained)});
  }
  return formats;
}

MemoryPeaks operator_memory_peaks(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                  const TensorShape& output) {
  const std::vector<TensorType> required = required_input_types(inputs, plan.requirements);
  const TensorType output_type(output, plan.requirements.output.format);
  return cost::resources::operator_memory_estimate(plan.dispatch, plan.requirements, required,
                                                   output_type)
      .peaks(0);
}

bool plan_fits_operator_memory(const OperatorPlan& plan, std::span<const TensorType> inputs,
                               const TensorShape& output, const PipelineConfig& config) {
  return operator_peaks_fit(operator_memory_peaks(plan, inputs, output), config);
}

std::optional<MemoryPeaks> least_sized_peak(std::span<const MemoryPeaks> peaks) {
  constexpr uint64_t unsized = cost::resources::kUnresolvedBytes;
  const auto sized = [](const MemoryPeaks& peak) {
    return peak.standard != unsized && peak.interleaved != unsized && peak.total != unsized &&
           peak.maximum_standard_allocation != unsized;
  };
  auto sized_peaks = peaks | std::views::filter(sized);
  const auto least = std::ranges::min_element(sized_peaks, {}, [](const MemoryPeaks& peak) {
    return std::tuple(peak.total, peak.interleaved, peak.standard);
  });
  if (least == sized_peaks.end())
    return std::nullopt;
  return *least;
}

}  // namespace vyx::codegen::mid
