#include "vyx/codegen/mid/gemm/candidates.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "vyx/codegen/mid/gemm/schedule.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid::gemm {

namespace {

// The weights are input 1 of every seed; their inner axis is the second axis from the end.
constexpr std::size_t kWeightInput = 1;
constexpr TensorAxis kInnerAxis = TensorAxis::FromEnd(2);
// Parameter storage keeps the compute plan's output blocks, which must be whole common blocks:
// narrower blocks need weights resident in interleaved memory, which one balanced copy is not.
constexpr uint32_t kMinParameterColumnBlock = 64;
// A head split reads each head from whole 16-lane matrix-unit groups.
constexpr uint32_t kHeadLaneMultiple = 16;

// Whether a candidate equal to a given one is already in a growing list, by hash look-up: on the
// full chip one product meets thousands of variants, which a pairwise scan would compare
// quadratically. The list keeps its own order; the set only answers membership.
class CandidateMembership {
 public:
  explicit CandidateMembership(const std::vector<OperatorCandidate>& list)
      : set_(0, EntryHash{}, EntryEq{&list}), list_(&list) {}

  [[nodiscard]] bool contains(const OperatorCandidate& candidate) const {
    return set_.contains(Probe{absl::Hash<OperatorCandidate>{}(candidate), &candidate});
  }
  // Records the list's entry `index`.
  void add(std::size_t index) {
    set_.insert(Entry{absl::Hash<OperatorCandidate>{}((*list_)[index]), index});
  }

 private:
  // A list entry with its hash, kept so that growing the set never hashes a candidate again.
  struct Entry {
    std::size_t hash = 0;
    std::size_t index = 0;
  };
  struct Probe {
    std::size_t hash = 0;
    const OperatorCandidate* candidate = nullptr;
  };
  struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(const Entry& entry) const { return entry.hash; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct EntryEq {
    using is_transparent = void;
    const std::vector<OperatorCandidate>* list = nullptr;
    bool operator()(const Entry& a, const Entry& b) const {
      return a.hash == b.hash && (*list)[a.index] == (*list)[b.index];
    }
    bool operator()(const Entry& a, const Probe& b) const {
      return a.hash == b.hash && (*list)[a.index] == *b.candidate;
    }
    bool operator()(const Probe& a, const Entry& b) const { return (*this)(b, a); }
  };

  absl::flat_hash_set<Entry, EntryHash, EntryEq> set_;
  const std::vector<OperatorCandidate>* list_;
};

OperatorPlan with_weight_staging(OperatorPlan plan, LocalOperandStaging staging) {
  plan.requirements.inputs[kWeightInput].local_staging = staging;
  return plan;
}

// The Direct variants of a seed: the seed itself unless its weights' inner axis is split, where
// each tile would read only part of its weights in place, and the seed with locally staged
// weights, for F16 weights staged from standard memory also staged into interleaved memory.
std::vector<OperatorCandidate> direct_variants(const OperatorPlan& seed) {
  const OperandRequirement& weights = seed.requirements.inputs[kWeightInput];
  const MemoryClass staging_class = weights.local_staging.memory_class();
  const bool inner_split = weights.format.layout.tiling.splits_axis(kInnerAxis);
  std::vector<OperatorCandidate> variants;
  if (!inner_split)
    variants.emplace_back(OperatorCandidate::Direct{seed});
  variants.emplace_back(OperatorCandidate::Direct{
      with_weight_staging(seed, LocalOperandStaging::Staged{staging_class})});
  if (weights.format.precision == Precision::F16 && staging_class == MemoryClass::Standard) {
    variants.emplace_back(OperatorCandidate::Direct{
        with_weight_staging(seed, LocalOperandStaging::Staged{MemoryClass::Interleaved})});
  }
  return variants;
}

// Appends, for every flagged parameter input in turn, the parameter-storage variant of every
// candidate of the list as it stands that is not already in it.
void append_parameter_storage_variants(std::span<const TensorType> inputs,
                                       std::span<const bool> parameter_inputs,
                                       const PipelineConfig& config,
                                       std::vector<OperatorCandidate>& variants) {
  CandidateMembership membership(variants);
  for (std::size_t i = 0; i < variants.size(); ++i)
    membership.add(i);
  for (std::size_t index = 0; index < parameter_inputs.size(); ++index) {
    if (!parameter_inputs[index])
      continue;
    std::vector<OperatorCandidate> stored;
    for (const OperatorCandidate& candidate : variants) {
      for (OperatorPlan& plan :
           independent_parameter_storage(candidate.compute(), inputs, index, config)) {
        OperatorCandidate variant = candidate.with_compute(std::move(plan));
        if (!membership.contains(variant))
          stored.push_back(std::move(variant));
      }
    }
    for (OperatorCandidate& variant : stored) {
      variants.push_back(std::move(variant));
      membership.add(variants.size() - 1);
    }
  }
}

// Directly read weights must lie on the tiles that multiply them: a rows-fast grid never lines
// up with weights split on the inner axis, and every row of tiles holds exactly one copy of its
// share of the weights. Locally staged weights are fetched wherever they are.
bool direct_weights_line_up(const GemmGeometry& geometry, const OperandRequirement& weights) {
  if (weights.local_staging.stages_local())
    return true;
  const Layout& layout = weights.format.layout;
  if (geometry.order == GridOrder::RowsFast && layout.tiling.splits_axis(kInnerAxis))
    return false;
  const uint32_t partitions = layout.tiling.axis_partitions(kInnerAxis);
  const uint32_t rows = geometry.result.rows;
  return partitions != 0 && rows % partitions == 0 && layout.tiling.replicas == rows / partitions;
}

// Whether the output resolves with at least one shard and every shard stores the same width of
// the last axis, so that the kernels of all tiles share one column block.
bool output_shards_have_equal_width(const Layout& layout, const TensorShape& output) {
  if (output.rank() == 0)
    return false;
  const auto resolved = layout.resolve(output);
  if (!resolved.has_value())
    return false;
  const ShardTable shards = resolved->shard_table();
  const std::size_t last = output.rank() - 1;
  const auto width = [&shards, last](std::size_t piece) {
    return shards.piece(piece)[last].physical_length();
  };
  if (shards.size() == 0)
    return false;
  for (std::size_t piece = 1; piece < shards.size(); ++piece) {
    if (width(piece) != width(0))
      return false;
  }
  return true;
}

// The filters every variant passes before it joins the result: it runs on these operands and,
// when output-stationary, its weights and output shards line up with its grid and its schedule
// can be built. The shard check lists a shard per tile, and a seed's stagings and stored
// variants share its output layout, so its answers are kept per layout for the one output shape
// of a call.
class VariantFilter {
 public:
  VariantFilter(std::span<const TensorType> inputs, const TensorShape& output, uint16_t tile_count)
      : inputs_(inputs), output_(&output), tile_count_(tile_count) {}

  [[nodiscard]] bool keeps(const OperatorCandidate& variant) {
    if (!variant.supports(inputs_, *output_))
      return false;
    const OperatorPlan& plan = variant.compute();
    const BlockedGemmPlan* gemm = output_stationary_gemm(plan);
    if (gemm == nullptr)
      return true;
    VYX_ASSERT(plan.requirements.inputs.size() > kWeightInput, "supported GEMMs have weights");
    // The schedule's own rules come last: they hold more than the two above, which are cheap.
    return direct_weights_line_up(gemm->geometry, plan.requirements.inputs[kWeightInput]) &&
           equal_width(plan.requirements.output.format.layout) &&
           output_stationary_schedule_exists(plan, inputs_, *output_, tile_count_);
  }

 private:
  bool equal_width(const Layout& layout) {
    const auto known = equal_width_.find(layout);
    if (known != equal_width_.end())
      return known->second;
    const bool equal = output_shards_have_equal_width(layout, *output_);
    equal_width_.emplace(layout, equal);
    return equal;
  }

  std::span<const TensorType> inputs_;
  const TensorShape* output_;
  uint16_t tile_count_;
  // Looked up only, never iterated.
  absl::flat_hash_map<Layout, bool> equal_width_;
};

// A grid of column and inner partitions for one stored copy of the weights.
struct StorageGrid {
  uint16_t columns = 0;
  uint16_t inner = 0;
};

// The most column partitions, at most `limit`, that each hold the same number of the
// `column_blocks` output column blocks; 0 when there are no blocks or no partitions allowed.
// The output-stationary schedule walks every weight column shard with one width, so a stored
// copy whose shards differ in width could never run.
uint32_t even_column_partitions(uint32_t column_blocks, uint32_t limit) {
  for (uint32_t columns = std::min(limit, column_blocks); columns > 0; --columns) {
    if (column_blocks % columns == 0)
      return columns;
  }
  return 0;
}

// The grid of at most `tiles` tiles whose column partitions split the column blocks evenly,
// with the fewest weight blocks per tile, then the most tiles, then the fewest column
// partitions, then the fewest inner partitions; none when no grid fits.
std::optional<StorageGrid> balanced_storage_grid(uint32_t inner_blocks, uint32_t column_blocks,
                                                 uint16_t tiles) {
  constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
  std::optional<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> best;
  const uint32_t max_inner = std::min<uint32_t>(inner_blocks, tiles);
  for (uint32_t inner = 1; inner <= max_inner; ++inner) {
    // For a given inner count, the most even columns win: no more blocks per tile, and more
    // tiles. So only that grid of each inner count is a contender.
    const uint32_t columns = even_column_partitions(
        column_blocks, std::min(tiles / inner, uint32_t{std::numeric_limits<uint16_t>::max()}));
    if (columns == 0)
      continue;
    const auto key = std::tuple(
        saturating_mul_u32(div_ceil(inner_blocks, inner), div_ceil(column_blocks, columns)),
        kMaxU32 - saturating_mul_u32(inner, columns), columns, inner);
    if (!best.has_value() || key < *best)
      best = key;
  }
  if (!best.has_value())
    return std::nullopt;
  return StorageGrid{static_cast<uint16_t>(std::get<2>(*best)),
                     static_cast<uint16_t>(std::get<3>(*best))};
}

// The first operation after `index` that reads `value`.
const Operation* first_reader(std::span<const Operation> source, std::size_t index, ValueId value) {
  for (std::size_t i = index + 1; i < source.size(); ++i) {
    if (std::ranges::find(source[i].inputs, value) != source[i].inputs.end())
      return &source[i];
  }
  return nullptr;
}

}  // namespace

std::vector<OperatorCandidate> gemm_plans(
    const GemmOptions& options, std::span<const TensorType> inputs,
    std::span<const bool> parameter_inputs, const TensorShape& output, const PipelineConfig& config,
    const cost::CostModel& costs, bool distributed_result_is_useful,
    const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output) {
  if (options != GemmOptions{})
    return {};
  std::vector<OperatorPlan> seeds;
  for (const uint16_t tiles : config.resolved_active_tile_counts)
    std::ranges::move(gemm_seed_plans_for_tile_count(options, tiles, config.search_domain),
                      std::back_inserter(seeds));
  // The variants of a seed that pass the filter. The filter reads nothing but the variant, so
  // filtering each seed's variants apart keeps exactly the variants one filter would.
  const auto kept_variants_of = [&](const OperatorPlan& seed) {
    std::vector<OperatorCandidate> variants = direct_variants(seed);
    // Parallel plans derive from the seed itself: they choose their own weight staging.
    std::ranges::move(
        parallel_reduction_plans(seed, inputs, output, config, costs, distributed_result_is_useful,
                                 constraint, grouped_output),
        std::back_inserter(variants));
    append_parameter_storage_variants(inputs, parameter_inputs, config, variants);
    VariantFilter filter(inputs, output, config.tile_count);
    std::erase_if(variants,
                  [&](const OperatorCandidate& variant) { return !filter.keeps(variant); });
    return variants;
  };
  // Seeds are expanded side by side, except while a sink listens: parallel-reduction planning
  // reports to it. The variants are merged in seed order either way.
  std::vector<std::vector<OperatorCandidate>> expanded =
      parallel_map_if(!diag::enabled(), seeds, kept_variants_of);

  std::vector<OperatorCandidate> result;
  CandidateMembership in_result(result);
  for (std::vector<OperatorCandidate>& variants : expanded) {
    for (OperatorCandidate& variant : variants) {
      if (in_result.contains(variant))
        continue;
      result.push_back(std::move(variant));
      in_result.add(result.size() - 1);
    }
  }
  return result;
}

std::vector<OperatorPlan> independent_parameter_storage(const OperatorPlan& candidate,
                                                        std::span<const TensorType> inputs,
                                                        std::size_t input_index,
                                                        const PipelineConfig& config) {
  const auto* blocked = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr || input_index >= candidate.requirements.inputs.size() ||
      input_index >= inputs.size())
    return {};
  const Layout& layout = candidate.requirements.inputs[input_index].format.layout;
  const BlockedOrder* order = layout.order.blocked();
  const TensorShape& shape = inputs[input_index].shape;
  if (order == nullptr || !order->is_matrix() || shape.rank() < 2)
    return {};
  const uint16_t inner_block = order->block_shape[0];
  const uint32_t column_block = blocked->plan.geometry.block.output_columns;
  // An inner block of 0 cuts the inner axis into no blocks at all: no storage grid, rather than
  // a division by zero.
  if (inner_block == 0 || column_block < kMinParameterColumnBlock)
    return {};
  const uint32_t inner_blocks = div_ceil(shape[shape.rank() - 2], uint32_t{inner_block});
  const uint32_t column_blocks = div_ceil(shape[shape.rank() - 1], column_block);
  const std::optional<StorageGrid> grid =
      balanced_storage_grid(inner_blocks, column_blocks, config.tile_count);
  if (!grid.has_value())
    return {};
  OperatorPlan plan = candidate;
  Layout& stored = plan.requirements.inputs[input_index].format.layout;
  stored = Layout::block_major_matrix_storage(GemmOrientation::Normal, inner_block, column_block,
                                              grid->columns, grid->inner, 1, stored.memory_class);
  return {std::move(plan)};
}

std::optional<GroupedOutputLayout> grouped_output_layout(std::span<const Operation> source,
                                                         std::size_t operation_index,
                                                         const Operation& operation,
                                                         const TensorShape& output,
                                                         const ValueUses& value_uses) {
  if (operation.results.empty())
    return std::nullopt;
  const ValueId result = operation.results.front();
  const auto uses = value_uses.find(result);
  if (uses == value_uses.end() || uses->second != 1)
    return std::nullopt;
  const Operation* consumer = first_reader(source, operation_index, result);
  const auto* split =
      consumer != nullptr ? consumer->kind.get_if<OperationKind::SplitHeads>() : nullptr;
  if (split == nullptr || output.rank() == 0)
    return std::nullopt;
  const uint32_t heads = split->options.heads;
  if (heads == 0 || heads > std::numeric_limits<uint16_t>::max() ||
      output[output.rank() - 1] % heads != 0)
    return std::nullopt;
  return GroupedOutputLayout{static_cast<uint16_t>(heads), kHeadLaneMultiple};
}

}  // namespace vyx::codegen::mid::gemm
