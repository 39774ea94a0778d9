#include "vyx/codegen/cost/resources.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/kernel_spec/requirements.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/inline_vector.h"
#include "vyx/support/sorted_vector.h"
#include "vyx/target/memory.h"

namespace vyx::codegen::cost::resources {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Rows of the reduction dimension per GEMM panel.
constexpr uint64_t kGemmPanelRows = 64;
// Columns of an attention panel; rows of a materialized attention key panel.
constexpr uint32_t kAttentionPanelColumns = 16;
constexpr uint64_t kAttentionKeyPanelRows = 64;
// A GEMM whose reduction spans several blocks buffers its weight panels once its output shards
// are wider than this many columns.
constexpr uint64_t kPanelBufferOutputColumns = 16;

uint64_t saturating_product(std::span<const uint32_t> dims) {
  uint64_t product = 1;
  for (const uint32_t dim : dims)
    product = saturating_mul(product, dim);
  return product;
}

MemoryUsage in_class(MemoryClass memory_class, uint64_t bytes) {
  MemoryUsage usage;
  usage.add_class(memory_class, bytes);
  return usage;
}

MemoryUsage scaled(MemoryUsage usage, uint64_t factor) {
  usage.standard = saturating_mul(usage.standard, factor);
  usage.interleaved = saturating_mul(usage.interleaved, factor);
  return usage;
}

// The dimension index of a GEMM axis in a tensor; a rank the orientation's axes do not fit was
// rejected when the plan was validated.
std::size_t gemm_axis(TensorAxis axis, const TensorType& tensor) {
  const auto index = axis.resolve(tensor.shape.rank());
  VYX_ASSERT(index.has_value(), "GEMM operand rank validated");
  return static_cast<std::size_t>(*index);
}

// The dimension at rank - 2 (index 0 below rank 2); 1 when the tensor has no dimension.
uint64_t second_to_last_extent(const TensorType* tensor) {
  if (tensor == nullptr || tensor->shape.rank() == 0)
    return 1;
  const std::size_t rank = tensor->shape.rank();
  return tensor->shape[rank >= 2 ? rank - 2 : 0];
}

// ---------------------------------------------------------------------------------------------
// Operator temporaries

struct Temporaries {
  MemoryUsage usage;
  uint64_t largest_standard_allocation = 0;
};

bool requires_distinct_element(const MemorySpaceRequirements& memory_space, std::size_t input) {
  return memory_space.requires_distinct_element(MemoryOperand::Input{static_cast<uint16_t>(input)});
}

void add_parallel_gemm_temporaries(const BlockedGemmPlan& plan, const GemmGrid& grid,
                                   const OperatorRequirements& requirements,
                                   std::span<const TensorType> inputs, Temporaries& temporaries) {
  const GemmOrientation orientation = plan.geometry.orientation;
  const auto [left, right] = physical_order(
      orientation, std::pair<const TensorType*, const TensorType*>(&inputs[0], &inputs[1]));
  const std::size_t right_index = physical_right_input(orientation);
  if (right_index >= requirements.inputs.size())
    temporaries.usage.add_class(MemoryClass::Interleaved, kMax);
  else
    temporaries.usage = temporaries.usage.saturating_add(parallel_panel_staging_memory(
        plan.geometry, grid, *left, *right, requirements.inputs[right_index]));

  const std::size_t left_index = physical_left_input(orientation);
  if (left_index >= requirements.inputs.size())
    return;
  const OperandRequirement& requirement = requirements.inputs[left_index];
  if (requirement.materialization != OperandMaterialization::DispatchSlices)
    return;
  uint64_t staged =
      saturating_add(maximum_shard_bytes(*left), requirement.allocation.access_tail_bytes);
  if (requires_distinct_element(requirements.memory_space, left_index))
    staged = saturating_align_up(staged, target::STANDARD_MEMORY_ELEMENT_BYTES);
  const MemoryClass memory_class = left->format.layout.memory_class;
  temporaries.usage.add_class(memory_class, staged);
  if (memory_class == MemoryClass::Standard)
    temporaries.largest_standard_allocation =
        std::max(temporaries.largest_standard_allocation, staged);
}

// An output-stationary product stages one inner block of weights for all its output columns on
// every result tile, while it runs.
void add_output_stationary_temporaries(const GemmGeometry& geometry,
                                       const OperatorRequirements& requirements,
                                       std::span<const TensorType> inputs, const TensorType& output,
                                       Temporaries& temporaries) {
  if (requirements.inputs.size() < 2 || inputs[1].shape.rank() < 2 || output.shape.rank() < 2)
    return;
  const uint64_t columns = maximum_axis_shard_extent(output, output.shape.rank() - 1);
  if (columns > std::numeric_limits<uint32_t>::max()) {
    temporaries.usage.add_class(MemoryClass::Standard, kUnresolvedBytes);
    return;
  }
  const auto staging = weight_staging_type(inputs[1], geometry, requirements.inputs[1],
                                           static_cast<uint32_t>(columns));
  if (!staging.has_value())
    return;
  const MemoryUsage bytes = allocation_memory(*staging, requirements.inputs[1].allocation);
  temporaries.usage = temporaries.usage.saturating_add(bytes);
  temporaries.largest_standard_allocation =
      std::max(temporaries.largest_standard_allocation, bytes.standard);
}

struct AttentionDimensions {
  uint64_t element_bytes = 2;
  uint64_t keys = 1;
  uint32_t query_dimension = 0;
  uint32_t value_dimension = 0;
  // 16-column panels of one query row and one value row.
  uint64_t panels_per_key_row = 0;
  uint64_t query_rows = 0;
  uint64_t query_blocks = 1;
};

AttentionDimensions attention_dimensions(const AttentionPlan& plan,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) {
  AttentionDimensions d;
  d.element_bytes = inputs.empty() ? 2 : inputs[0].format.precision.bytes();
  d.keys = second_to_last_extent(inputs.size() >= 2 ? &inputs[1] : nullptr);
  d.query_dimension = plan.padding.query_dimension;
  d.value_dimension = plan.padding.value_dimension;
  d.panels_per_key_row = div_ceil<uint64_t>(d.query_dimension, kAttentionPanelColumns) +
                         div_ceil<uint64_t>(d.value_dimension, kAttentionPanelColumns);
  d.query_rows = plan.blocking.query_rows();
  const uint64_t output_rows = second_to_last_extent(&output);
  d.query_blocks =
      std::max<uint64_t>(div_ceil(output_rows, std::max<uint64_t>(d.query_rows, 1)), 1);
  return d;
}

// Panels one query block streams: the key panels times P, shared out over the query blocks.
uint64_t panels_per_query_block(const AttentionDimensions& d, uint64_t key_panels) {
  return div_ceil(saturating_mul(key_panels, d.panels_per_key_row), d.query_blocks);
}

void add_flash_temporaries(const AttentionDimensions& d, const AttentionBlocking::Flash& flash,
                           Temporaries& temporaries) {
  const uint64_t key_rows = flash.key_rows;
  const uint64_t e = d.element_bytes;
  const uint64_t key_blocks = div_ceil(d.keys, std::max<uint64_t>(key_rows, 1));
  const uint64_t panels = panels_per_query_block(d, key_blocks);
  const uint64_t key_value_block = saturating_mul(
      saturating_mul(key_rows, saturating_add_u32(d.query_dimension, d.value_dimension)), e);
  const uint64_t panel_bytes = saturating_mul(saturating_mul(key_rows, kAttentionPanelColumns), e);
  const uint64_t streamed_panels = saturating_mul(saturating_mul(2, panels), panel_bytes);
  const uint64_t scores = saturating_mul(
      saturating_mul(d.query_rows, saturating_add_u32(flash.key_rows, kAttentionPanelColumns)), e);
  temporaries.usage.add_class(
      MemoryClass::Standard,
      saturating_add(saturating_add(key_value_block, streamed_panels), scores));
  // The running F32 accumulators, whatever the element size.
  const uint64_t accumulators =
      saturating_mul(saturating_mul(d.query_rows, std::max<uint64_t>(d.value_dimension, key_rows)),
                     Precision::F32.bytes());
  temporaries.usage.add_class(MemoryClass::Interleaved, accumulators);
}

void add_materialized_temporaries(const AttentionDimensions& d,
                                  const AttentionBlocking::Materialized& materialized,
                                  Temporaries& temporaries) {
  const uint64_t padded_keys = materialized.padded_key_rows;
  const uint64_t e = d.element_bytes;
  const uint64_t key_panels = div_ceil(d.keys, kAttentionKeyPanelRows);
  const uint64_t panels = panels_per_query_block(d, key_panels);
  // Every key row is staged at once, keys and values in buffers of their own; the weights reuse
  // the key staging when they fit in it.
  const uint64_t key_staging = saturating_mul(saturating_mul(padded_keys, d.query_dimension), e);
  const uint64_t value_staging = saturating_mul(saturating_mul(padded_keys, d.value_dimension), e);
  temporaries.largest_standard_allocation =
      std::max({temporaries.largest_standard_allocation, key_staging, value_staging});
  const uint64_t scores = saturating_mul(
      saturating_mul(d.query_rows,
                     saturating_add_u32(materialized.padded_key_rows, kAttentionPanelColumns)),
      e);
  const uint64_t streamed_panels =
      saturating_mul(saturating_mul(2, panels),
                     saturating_mul(kAttentionKeyPanelRows * kAttentionPanelColumns, e));
  temporaries.usage.add_class(
      MemoryClass::Standard,
      saturating_add(saturating_add(saturating_add(key_staging, value_staging), streamed_panels),
                     scores > key_staging ? scores : 0));
  temporaries.usage.add_class(
      MemoryClass::Interleaved,
      saturating_mul(
          saturating_mul(d.query_rows, std::max<uint64_t>(d.value_dimension, padded_keys)), e));
}

void add_attention_temporaries(const AttentionPlan& plan, std::span<const TensorType> inputs,
                               const TensorType& output, Temporaries& temporaries) {
  const AttentionDimensions d = attention_dimensions(plan, inputs, output);
  if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>())
    add_flash_temporaries(d, *flash, temporaries);
  else
    add_materialized_temporaries(d, std::get<AttentionBlocking::Materialized>(plan.blocking),
                                 temporaries);
}

Temporaries operator_temporaries(const OperatorDispatch& dispatch,
                                 const OperatorRequirements& requirements,
                                 std::span<const TensorType> inputs, const TensorType& output) {
  Temporaries temporaries;
  if (const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
    const auto* parallel = gemm->plan.geometry.distribution.get_if<GemmDistribution::Parallel>();
    if (parallel != nullptr && inputs.size() >= 2)
      add_parallel_gemm_temporaries(gemm->plan, parallel->grid, requirements, inputs, temporaries);
    else if (parallel == nullptr && inputs.size() >= 2)
      add_output_stationary_temporaries(gemm->plan.geometry, requirements, inputs, output,
                                        temporaries);
  } else if (const auto* attention = dispatch.get_if<OperatorDispatch::Attention>()) {
    add_attention_temporaries(attention->plan, inputs, output, temporaries);
  }
  return temporaries;
}

MemoryEstimate estimate_from(MemoryUsage live, const Temporaries& temporaries) {
  return MemoryEstimate{
      .live = live,
      .temporary = temporaries.usage,
      .peak = live.saturating_add(temporaries.usage),
      .maximum_standard_temporary_allocation = temporaries.largest_standard_allocation,
  };
}

// ---------------------------------------------------------------------------------------------
// Conversion temporaries

// The fullest tile's logical destination shards, staged before the transform into the
// destination order, each in whole memory elements.
void add_logical_staging(const TensorType& output, Temporaries& temporaries) {
  const auto resolved = output.format.layout.resolve(output.shape);
  if (!resolved.has_value())
    return;
  // The packed table and a dense per-tile list: thousands of tiles, no allocation per piece.
  const ShardTable pieces = resolved->shard_table();
  // Each piece is staged in a shard of its own, in whole memory elements where the
  // rearrangement that reads it asks for them.
  const uint64_t element =
      conversion::staged_rearrangement_memory_space().requires_distinct_element(
          MemoryOperand::Input{0})
          ? memory_element_bytes(MemoryClass::Standard)
          : 1;
  std::vector<uint64_t> per_tile;
  uint64_t largest_shard = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const uint64_t bytes = saturating_align_up(
        saturating_mul(logical_elements(pieces.piece(i)), output.format.precision.bytes()),
        element);
    const std::size_t tile = pieces.tiles[i];
    if (tile >= per_tile.size())
      per_tile.resize(tile + 1, 0);
    per_tile[tile] = saturating_add(per_tile[tile], bytes);
    largest_shard = std::max(largest_shard, bytes);
  }
  const uint64_t fullest_tile = per_tile.empty() ? 0 : std::ranges::max(per_tile);
  temporaries.usage.standard = saturating_add(temporaries.usage.standard, fullest_tile);
  temporaries.largest_standard_allocation = largest_shard;
}

// The largest shards of a conversion's input and output (maximum_shard_bytes).
struct ShardPair {
  uint64_t input = 0;
  uint64_t output = 0;
};

// An exchange between different tilings over two or more tiles stages one shard of each side
// between two storage orders, and its pieces that are not whole words in any order; the larger
// of the two.
void add_exchange_staging(const TensorType& input, const TensorType& output,
                          conversion::ConversionStrategy strategy, ShardPair shards,
                          Temporaries& temporaries) {
  const Layout& from = input.format.layout;
  const Layout& to = output.format.layout;
  if (!conversion::uses_intersections(strategy) || from.tiling == to.tiling ||
      std::max(from.tiling.tile_count, to.tiling.tile_count) < 2)
    return;
  const uint64_t shard_pair =
      from.order == to.order ? 0 : saturating_add(shards.input, shards.output);
  const uint64_t staging = std::max(shard_pair, part_word_staging(input, output));
  if (staging == 0)
    return;
  temporaries.usage.standard = saturating_add(temporaries.usage.standard, staging);
  temporaries.largest_standard_allocation =
      std::max({temporaries.largest_standard_allocation, shards.input, shards.output});
}

// ---------------------------------------------------------------------------------------------
// Liveness sweep

// Exact byte sums of many saturated sizes: 2^64 terms of at most 2^64 - 1 bytes cannot wrap,
// and a sum saturated only when it is read equals one saturated at every step.
__extension__ typedef unsigned __int128 ExactBytes;

uint64_t saturated(ExactBytes bytes) {
  return bytes > kMax ? kMax : static_cast<uint64_t>(bytes);
}

// The rules of allocation_root and value_allocation over any value table indexed by id: a span,
// or a branch's copy-on-write list, which the planner sweeps without flattening it.
template <class Values>
mid::MidValueId root_in(mid::MidValueId id, const Values& values) {
  return id.index() < values.size() ? values[id.index()].allocation_root : id;
}

template <class Values>
MemoryUsage allocation_in(mid::MidValueId id, const Values& values) {
  VYX_ASSERT(id.index() < values.size(), "value id outside the value table");
  const mid::MidValue& value = values[id.index()];
  return allocation_memory(value.tensor_type, value.allocation);
}

// Streamed views and their sources. A view transform streamed slice by slice to its reader is
// not stored where it is made: the reader gathers its slices from the source's shards. So the
// source is read wherever the view is, and stays live as long as the view does (the view's own
// storage still counts, for a view that is stored after all).
using ViewSources = SortedVectorMap<mid::MidValueId, mid::MidValueId>;

// The live values of one region's sweep, kept as running sums over their allocation roots, and
// the samples raised into its peaks. Each root is sized once per sweep (sizing resolves a
// layout), and a sample adds only the values an operation touches beyond the live ones, so a
// sweep does not grow with the number of values live at each step. Inputs held as pending are
// left out of the samples and added back at their size when the peaks are read (PeakSweep).
template <class Values>
class PeakSampler {
 public:
  // `sizes`, when given, sizes the allocations, and `written_over` names the values that lie in
  // another's storage (see region_peak_memory_with_multiplicity).
  PeakSampler(const Values& values, const std::map<mid::MidValueId, uint32_t>& multiplicity,
              const target::HardwareMemoryConstraints& constraints, const CostModel* sizes,
              WrittenOver written_over = {})
      : values_(values),
        multiplicity_(multiplicity),
        constraints_(constraints),
        sizing_(sizes),
        written_over_(written_over),
        sizes_(values.size()),
        segments_(1) {}

  // Makes the region's inputs live: each one that owns its storage alone is held as pending.
  void start(std::span<const mid::MidValueId> initial) {
    absl::flat_hash_map<mid::MidValueId, uint32_t> holders;
    for (const mid::MidValueId id : initial)
      ++holders[root_of(id)];
    for (const mid::MidValueId id : initial) {
      if (root_of(id) == id && holders[id] == 1 && id.index() < values_.size())
        pending_.insert(id);
      else
        make_live(id);
    }
  }

  // Adds a value to the live set.
  void make_live(mid::MidValueId id) {
    // A pending input is held live from its first use on; `settle` makes the root itself live.
    const mid::MidValueId root = root_of(id);
    settle(root);
    if (!live_.insert(id).second)
      return;
    if (live_members_[root]++ == 0) {
      const RootSize& size = size_of(root);
      live_standard_ += size.scaled.standard;
      live_interleaved_ += size.scaled.interleaved;
      ++live_standard_allocations_[size.standard];
    }
  }

  void end_live(mid::MidValueId id) {
    const mid::MidValueId root = root_of(id);
    settle(root);
    if (live_.erase(id) == 0)
      return;
    const auto members = live_members_.find(root);
    if (--members->second != 0)
      return;
    live_members_.erase(members);
    const RootSize& size = size_of(root);
    live_standard_ -= size.scaled.standard;
    live_interleaved_ -= size.scaled.interleaved;
    const auto allocations = live_standard_allocations_.find(size.standard);
    if (--allocations->second == 0)
      live_standard_allocations_.erase(allocations);
  }

  // One sample of the live values and the `touched` ones: every allocation root among them
  // counts once, times its multiplicity, plus the temporary.
  void sample(std::span<const mid::MidValueId> touched, MemoryUsage temporary,
              uint64_t largest_temporary_allocation) {
    for (const mid::MidValueId id : touched)
      settle(root_of(id));
    ExactBytes standard = live_standard_ + temporary.standard;
    ExactBytes interleaved = live_interleaved_ + temporary.interleaved;
    uint64_t largest =
        live_standard_allocations_.empty() ? 0 : live_standard_allocations_.back().first;
    // An operation touches a few roots: a short list searched from the start beats a set.
    InlineVector<mid::MidValueId, 8> extra_roots;
    for (const mid::MidValueId id : touched) {
      const mid::MidValueId root = root_of(id);
      if (live_members_.contains(root) || std::ranges::find(extra_roots, root) != extra_roots.end())
        continue;
      extra_roots.push_back(root);
      const RootSize& size = size_of(root);
      standard += size.scaled.standard;
      interleaved += size.scaled.interleaved;
      largest = std::max(largest, size.standard);
    }
    SweepSegment& segment = segments_.back();
    segment.standard = std::max(segment.standard, standard);
    segment.interleaved = std::max(segment.interleaved, interleaved);
    segment.total = std::max(segment.total, standard + interleaved);
    segment.maximum_standard_allocation =
        std::max({segment.maximum_standard_allocation, largest, largest_temporary_allocation});
    segment.sampled = true;
  }

  // The peaks of the samples so far, the pending inputs added back at their sizes: a sample of
  // a segment held every input still pending then.
  [[nodiscard]] MemoryPeaks peaks() {
    MemoryPeaks peaks;
    ExactBytes standard = 0;
    ExactBytes interleaved = 0;
    uint64_t largest = 0;
    const auto hold = [&](mid::MidValueId root) {
      const RootSize& size = size_of(root);
      standard += size.scaled.standard;
      interleaved += size.scaled.interleaved;
      largest = std::max(largest, size.standard);
    };
    for (const mid::MidValueId root : pending_)
      hold(root);
    for (std::size_t index = segments_.size(); index-- > 0;) {
      const SweepSegment& segment = segments_[index];
      if (segment.sampled) {
        peaks.standard = std::max(peaks.standard, saturated(segment.standard + standard));
        peaks.interleaved =
            std::max(peaks.interleaved, saturated(segment.interleaved + interleaved));
        peaks.total = std::max(peaks.total, saturated(segment.total + standard + interleaved));
        peaks.maximum_standard_allocation = std::max(
            {peaks.maximum_standard_allocation, segment.maximum_standard_allocation, largest});
      }
      if (index != 0)
        hold(settled_[index - 1]);
    }
    // Works the contiguous overflow out of the maxima, as every sample does.
    peaks.observe(MemoryUsage{}, 0, constraints_);
    return peaks;
  }

  // The samples so far, one segment per settled input and one more.
  [[nodiscard]] const std::vector<SweepSegment>& segments() const { return segments_; }

  // Where the sweep stood when `segments` were its samples, for a later sweep of the region
  // with more operations to go on from. The sampler's sets move into it, so it is spent.
  [[nodiscard]] PeakSweep release_state(std::size_t operations, uint64_t exchange_rows,
                                        std::vector<SweepSegment> segments, ViewSources views,
                                        IteratedBlocks blocks) && {
    return PeakSweep{.operations = operations,
                     .values = values_.size(),
                     .live = std::move(live_),
                     .pending = std::move(pending_),
                     .settled = std::move(settled_),
                     .segments = std::move(segments),
                     .exchange_rows = exchange_rows,
                     .view_sources = std::move(views),
                     .iterated_blocks = std::move(blocks),
                     .root_sizes = root_sizes()};
  }

  // Takes the sizes `before` kept of the roots whose records this sweep's values share with
  // `earlier`, the values it swept: a shared record has the type and allocation needs it was
  // sized by. Only the multiplicity is applied again.
  void adopt_sizes(const PeakSweep& before, const Values& earlier) {
    if (before.root_sizes.sized_by != sizing_)
      return;
    const std::vector<std::optional<MemoryUsage>>& allocations = before.root_sizes.allocations;
    const std::size_t count = std::min(allocations.size(), sizes_.size());
    for (std::size_t index = 0; index < count; ++index) {
      if (!allocations[index] || sizes_[index] || !values_.shares_element_of(index, earlier))
        continue;
      const mid::MidValueId root = values_[index].id;
      VYX_ASSERT(root.index() == index, "a value sits at its own index of the table");
      sizes_[index] = sized(root, *allocations[index]);
    }
  }

  // Goes on from where another sweep of the same values stopped.
  void restore(const PeakSweep& sweep) {
    pending_ = sweep.pending;
    settled_ = sweep.settled;
    segments_ = sweep.segments;
    for (const mid::MidValueId id : sweep.live)
      make_live(id);
  }

  // Moves the samples taken since the settled input `root` was first touched from its size
  // then (`earlier`, one copy) to its size now. Every one of them held the root exactly once when
  // it stayed live from then on, so the sums move by the difference. The largest standard
  // allocation of a segment follows a root that grew; false when the root shrank and may have
  // been the largest, which the segment cannot tell.
  [[nodiscard]] bool resize_settled(mid::MidValueId root, MemoryUsage earlier) {
    const auto position = std::ranges::find(settled_, root);
    VYX_ASSERT(position != settled_.end(), "only a settled input is resized in the samples");
    const RootSize then = sized(root, earlier);
    const RootSize now = size_of(root);
    const ExactBytes then_total = ExactBytes{then.scaled.standard} + then.scaled.interleaved;
    const ExactBytes now_total = ExactBytes{now.scaled.standard} + now.scaled.interleaved;
    const auto first = static_cast<std::size_t>(position - settled_.begin()) + 1;
    for (std::size_t index = first; index < segments_.size(); ++index) {
      SweepSegment& segment = segments_[index];
      if (!segment.sampled)
        continue;
      segment.standard = segment.standard - then.scaled.standard + now.scaled.standard;
      segment.interleaved = segment.interleaved - then.scaled.interleaved + now.scaled.interleaved;
      segment.total = segment.total - then_total + now_total;
      if (now.standard >= then.standard)
        segment.maximum_standard_allocation =
            std::max(segment.maximum_standard_allocation, now.standard);
      else if (segment.maximum_standard_allocation <= then.standard)
        return false;
    }
    return true;
  }

 private:
  using ExactBytes = SweepSegment::ExactBytes;

  // Views a value of the sweep's table, which outlives the sampler; compared and hashed by the
  // type and requirement it views.
  struct AllocationKey {
    const mid::MidValue* value;
    friend bool operator==(const AllocationKey& a, const AllocationKey& b) {
      return a.value->tensor_type == b.value->tensor_type &&
             a.value->allocation == b.value->allocation;
    }
    template <class H>
    friend H AbslHashValue(H h, const AllocationKey& key) {
      return H::combine(std::move(h), key.value->tensor_type, key.value->allocation);
    }
  };

  struct RootSize {
    // Times the root's multiplicity.
    MemoryUsage scaled;
    // The one standard allocation the root takes: its single copy's, or the block its copies
    // fill one stride apart.
    uint64_t standard = 0;
    MemoryUsage allocation;
  };

  [[nodiscard]] RootSize sized(mid::MidValueId root, MemoryUsage allocation) const {
    const uint64_t copies = multiplicity(root);
    return RootSize{scaled(allocation, copies), contiguous_standard(root, allocation, copies),
                    allocation};
  }

  // The standard bytes the root takes in one piece: a root held in several copies is the
  // argument of an iterated sequence, whose inputs placement holds as one block of strides.
  [[nodiscard]] uint64_t contiguous_standard(mid::MidValueId root, MemoryUsage allocation,
                                             uint64_t copies) const {
    if (copies <= 1 || allocation.standard == 0 || root.index() >= values_.size())
      return allocation.standard;
    // The allocation holds the tail and any whole elements already.
    const std::optional<uint64_t> stride = iterated_stride_bytes(
        allocation.standard, values_[root.index()].allocation, MemoryClass::Standard);
    return saturating_mul(stride.value_or(kMax), copies);
  }

  // The one-copy allocation of every root sized so far, by value index.
  [[nodiscard]] PeakSweep::RootSizes root_sizes() const {
    PeakSweep::RootSizes kept{.allocations = {}, .sized_by = sizing_};
    kept.allocations.reserve(sizes_.size());
    for (const std::optional<RootSize>& size : sizes_)
      kept.allocations.push_back(size ? std::optional(size->allocation) : std::nullopt);
    return kept;
  }

  // The allocation root of the storage the value lies in: that of the value it is written over,
  // if any, else its own.
  [[nodiscard]] mid::MidValueId root_of(mid::MidValueId id) const {
    const auto over =
        std::ranges::find(written_over_, id, &std::pair<mid::MidValueId, mid::MidValueId>::first);
    return root_in(over == written_over_.end() ? id : over->second, values_);
  }

  // A pending input that an operation touches is held live from here on, in a new segment.
  void settle(mid::MidValueId root) {
    if (pending_.erase(root) == 0)
      return;
    settled_.push_back(root);
    segments_.emplace_back();
    make_live(root);
  }

  [[nodiscard]] const RootSize& size_of(mid::MidValueId root) {
    // A root outside the table fails in allocation_in.
    if (root.index() >= sizes_.size())
      (void)allocation_in(root, values_);
    std::optional<RootSize>& size = sizes_[root.index()];
    if (!size.has_value())
      size = sized(root, allocation_of(values_[root.index()]));
    return *size;
  }

  // The value's allocation size. A sizing model is asked directly: the planner's memoizes its
  // sizes per thread, and a table here too would hash each type twice, for the few values a
  // sweep resumed from another sizes anew, which rarely repeat a type. Without a model,
  // allocation_memory is worked out once per distinct type and requirement: the values of a
  // long region mostly repeat a few types.
  [[nodiscard]] MemoryUsage allocation_of(const mid::MidValue& value) {
    if (sizing_ != nullptr)
      return sizing_->allocation_memory_estimate(value.tensor_type, value.allocation);
    const AllocationKey key{&value};
    const auto found = allocations_.find(key);
    if (found != allocations_.end())
      return found->second;
    const MemoryUsage allocation = allocation_memory(value.tensor_type, value.allocation);
    allocations_.emplace(key, allocation);
    return allocation;
  }

  [[nodiscard]] uint64_t multiplicity(mid::MidValueId root) const {
    const auto found = multiplicity_.find(root);
    return found == multiplicity_.end() ? 1 : found->second;
  }

  const Values& values_;
  const std::map<mid::MidValueId, uint32_t>& multiplicity_;
  target::HardwareMemoryConstraints constraints_;
  const CostModel* sizing_;
  // A few pairs at most (a loop body's carried values), searched in order.
  WrittenOver written_over_;
  std::vector<std::optional<RootSize>> sizes_;
  // Looked up only, never iterated.
  absl::flat_hash_map<AllocationKey, MemoryUsage> allocations_;
  // Sorted arrays, not trees: the planner sweeps every candidate it prices, and a node per live
  // value each time cost more than the sweep.
  SortedVectorSet<mid::MidValueId> live_;
  // Live values per allocation root, the sums of the live roots and the count of live roots per
  // one-copy standard size.
  SortedVectorMap<mid::MidValueId, uint32_t> live_members_;
  ExactBytes live_standard_ = 0;
  ExactBytes live_interleaved_ = 0;
  SortedVectorMap<uint64_t, uint32_t> live_standard_allocations_;
  SortedVectorSet<mid::MidValueId> pending_;
  std::vector<mid::MidValueId> settled_;
  std::vector<SweepSegment> segments_;
};

// Appends operation_value_inputs(operation) to `values`, so that a sweep reuses one list for
// every operation.
void append_value_inputs(const mid::MidOperation& operation, std::vector<mid::MidValueId>& values) {
  values.insert(values.end(), operation.inputs.begin(), operation.inputs.end());
  if (const auto* schedule = operation.kind.get_if<mid::MidOperationKind::Schedule>()) {
    const auto named = mid::stage::named_values(schedule->stages);
    VYX_ASSERT(named.has_value(), "validated schedule remains structurally valid");
    values.insert(values.end(), named->begin(), named->end());
  } else if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
    for (const auto& sequence : repeat->repeat.iterated_inputs)
      values.insert(values.end(), sequence.begin(), sequence.end());
  }
}

// How many times each value is still read: once per touch by an operation and once per output.
// Looked up only, never iterated, so a hash map serves: the planner sweeps every candidate, and
// a tree would allocate a node per value each time.
using UseCounts = absl::flat_hash_map<mid::MidValueId, uint32_t>;

// The (view, source) an operation makes, if it makes a streamed view.
std::optional<std::pair<mid::MidValueId, mid::MidValueId>> streamed_view(
    const mid::MidOperation& operation) {
  const auto* convert = operation.kind.get_if<mid::MidOperationKind::Convert>();
  if (convert == nullptr || !convert->transform.has_value() ||
      convert->materialization != OperandMaterialization::DispatchSlices ||
      operation.inputs.size() != 1 || operation.results.size() != 1)
    return std::nullopt;
  return std::pair(operation.results.front(), operation.inputs.front());
}

// Calls read(id) for the value and, when it is a streamed view, for its source.
template <class Read>
void read_through_views(mid::MidValueId id, const ViewSources& views, Read read) {
  read(id);
  if (const auto source = views.find(id); source != views.end())
    read(source->second);
}

// Adds the blocks of the iterated sequences of operations `first` on. A sequence that shares an
// input with a block joins it.
template <class Operations>
void collect_iterated_blocks(const Operations& operations, IteratedBlocks& blocks,
                             std::size_t first = 0) {
  for (std::size_t index = first; index < operations.size(); ++index) {
    const auto* repeat = operations[index].kind.template get_if<mid::MidOperationKind::Repeat>();
    if (repeat == nullptr)
      continue;
    for (const auto& sequence : repeat->repeat.iterated_inputs) {
      if (sequence.size() < 2)
        continue;
      const auto block = static_cast<uint32_t>(blocks.members.size());
      std::vector<mid::MidValueId> members;
      for (const mid::MidValueId id : sequence) {
        const auto [entry, added] = blocks.block_of.insert({id, block});
        if (added) {
          members.push_back(id);
        } else if (entry->second != block) {
          // The earlier block joins this one.
          std::vector<mid::MidValueId>& earlier = blocks.members[entry->second];
          for (const mid::MidValueId member : earlier)
            blocks.block_of[member] = block;
          members.insert(members.end(), earlier.begin(), earlier.end());
          earlier.clear();
        }
      }
      blocks.members.push_back(std::move(members));
    }
  }
}

// Calls read(id) for the value, or for every input of its iterated block, each through its
// streamed view (read_through_views).
template <class Read>
void read_together(mid::MidValueId id, const ViewSources& views, const IteratedBlocks& blocks,
                   Read read) {
  const auto block = blocks.block_of.find(id);
  if (block == blocks.block_of.end()) {
    read_through_views(id, views, read);
    return;
  }
  for (const mid::MidValueId member : blocks.members[block->second])
    read_through_views(member, views, read);
}

// Counts the uses from operation `first` on, adding the views made there to `views`.
template <class Operations>
UseCounts count_uses(const Operations& operations, std::span<const mid::MidValueId> outputs,
                     ViewSources& views, const IteratedBlocks& blocks, std::size_t first = 0) {
  UseCounts uses;
  const auto use = [&uses](mid::MidValueId id) {
    uint32_t& count = uses[id];
    VYX_ASSERT(count < std::numeric_limits<uint32_t>::max(), "value use count overflows 32 bits");
    ++count;
  };
  std::vector<mid::MidValueId> inputs;
  for (std::size_t index = first; index < operations.size(); ++index) {
    inputs.clear();
    append_value_inputs(operations[index], inputs);
    for (const mid::MidValueId id : inputs)
      read_together(id, views, blocks, use);
    if (const auto view = streamed_view(operations[index]))
      views.insert(*view);
  }
  for (const mid::MidValueId id : outputs)
    read_together(id, views, blocks, use);
  return uses;
}

// The exchange rows of the operations from `first` on.
template <class Operations>
uint64_t exchange_row_bytes(const Operations& operations, target::HardwareTarget target,
                            std::size_t first = 0) {
  uint64_t rows = 0;
  for (std::size_t index = first; index < operations.size(); ++index)
    rows = saturating_add(rows, operations[index].metrics.cost.exchange_row_bytes(target));
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Regions of resolved pieces

// Each resolved piece with its extents cut to the logical ones (as `TensorRegion::logical`
// does), in listing order; none when the layout does not resolve.
std::optional<ShardTable> logical_pieces(const TensorShape& shape, const Layout& layout) {
  const auto resolved = layout.resolve(shape);
  if (!resolved.has_value())
    return std::nullopt;
  ShardTable pieces = resolved->shard_table();
  for (ShardExtent& extent : pieces.extents)
    extent.physical_end = extent.logical_end;
  return pieces;
}

// A region seen in a piece table, hashed and compared by its extents.
struct RegionView {
  std::span<const ShardExtent> extents;

  friend bool operator==(RegionView a, RegionView b) {
    return std::ranges::equal(a.extents, b.extents);
  }
  template <class H>
  friend H AbslHashValue(H h, RegionView region) {
    return H::combine_contiguous(std::move(h), region.extents.data(), region.extents.size());
  }
};

// The logical pieces of an operand in its own layout, indexed for the two questions a consumer
// piece asks: does its own tile already hold the region, and which piece is the first to hold it.
// A hash index and the pieces' tile order answer both without sorting or grouping thousands of
// pieces or allocating per piece.
class HeldRegions {
 public:
  explicit HeldRegions(ShardTable pieces) : pieces_(std::move(pieces)) {
    const std::size_t count = pieces_.size();
    first_holders_.reserve(count);
    // Pieces are listed by tile, so each tile's pieces are one run of the list.
    const std::size_t tiles = count == 0 ? 0 : std::size_t{pieces_.tiles.back()} + 1;
    tile_runs_.assign(tiles + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
      // Resolution bounds a shard list to 2^20 extents, so piece indices fit 32 bits.
      first_holders_.try_emplace(RegionView{pieces_.piece(i)}, static_cast<uint32_t>(i));
      ++tile_runs_[std::size_t{pieces_.tiles[i]} + 1];
    }
    std::partial_sum(tile_runs_.begin(), tile_runs_.end(), tile_runs_.begin());
  }
  // The index views the pieces it owns: a copy would view the original's.
  HeldRegions(const HeldRegions&) = delete;
  HeldRegions& operator=(const HeldRegions&) = delete;

  [[nodiscard]] uint16_t tile(uint32_t piece) const { return pieces_.tiles[piece]; }
  [[nodiscard]] std::size_t size() const { return pieces_.size(); }

  // Whether one of the tile's pieces holds exactly the region.
  [[nodiscard]] bool tile_holds(uint16_t tile, RegionView region) const {
    if (std::size_t{tile} + 1 >= tile_runs_.size())
      return false;
    for (uint32_t piece = tile_runs_[tile]; piece < tile_runs_[tile + 1]; ++piece) {
      if (RegionView{pieces_.piece(piece)} == region)
        return true;
    }
    return false;
  }

  // The first piece listed with exactly the region; none when no piece holds it.
  [[nodiscard]] std::optional<uint32_t> first_holder(RegionView region) const {
    const auto found = first_holders_.find(region);
    if (found == first_holders_.end())
      return std::nullopt;
    return found->second;
  }

 private:
  ShardTable pieces_;
  // Keys view the extents of pieces_, which never change after construction.
  absl::flat_hash_map<RegionView, uint32_t> first_holders_;
  // The pieces of tile t are [tile_runs_[t], tile_runs_[t + 1]).
  std::vector<uint32_t> tile_runs_;
};

}  // namespace

ExchangeEndpointTraffic saturated_traffic() {
  return ExchangeEndpointTraffic::from_maxima(kSaturatedTrafficLoad, kSaturatedTrafficLoad,
                                              kSaturatedTrafficLoad, kSaturatedTrafficLoad);
}

// ---------------------------------------------------------------------------------------------
// Sizes of one tensor

uint64_t physical_elements(const TensorShape& shape, const Layout& layout) {
  if (const auto resolved = layout.resolve(shape))
    return resolved->total_elements();
  return saturating_mul(saturating_product(shape.dims()), layout.tiling.replicas);
}

uint64_t maximum_shard_bytes(const TensorType& tensor) {
  const auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved.has_value())
    return kUnresolvedBytes;
  return maximum_shard_bytes(*resolved, tensor);
}

uint64_t maximum_shard_bytes(const ResolvedLayout& resolved, const TensorType& tensor) {
  return saturating_mul(resolved.maximum_tile_elements(), tensor.format.precision.bytes());
}

uint64_t average_shard_bytes(const TensorType& tensor) {
  const auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved.has_value())
    return kUnresolvedBytes;
  const uint64_t bytes =
      saturating_mul(resolved->total_elements(), tensor.format.precision.bytes());
  return div_ceil(bytes, std::max<uint64_t>(resolved->tile_count(), 1));
}

uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::size_t axis) {
  const auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved.has_value())
    return kUnresolvedBytes;
  const auto extent = resolved->maximum_axis_extent(axis);
  return extent.has_value() ? uint64_t{*extent} : kUnresolvedBytes;
}

std::optional<std::vector<std::pair<uint16_t, TensorRegion>>> layout_extents(
    const TensorShape& shape, const Layout& layout) {
  const auto pieces = logical_pieces(shape, layout);
  if (!pieces.has_value())
    return std::nullopt;
  std::vector<std::pair<uint16_t, TensorRegion>> extents;
  extents.reserve(pieces->size());
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const std::span<const ShardExtent> piece = pieces->piece(i);
    extents.emplace_back(pieces->tiles[i], TensorRegion(piece));
  }
  return extents;
}

MemoryUsage tensor_memory(const TensorType& tensor) {
  return in_class(tensor.format.layout.memory_class, maximum_shard_bytes(tensor));
}

// ---------------------------------------------------------------------------------------------
// Sizes of planned values

namespace {

// The bytes of one shard of `elements` elements as placement sizes it: its own access tail, and
// whole memory elements when it needs elements of its own; in an iterated block, the stride it
// takes there. An unresolvable size stays saturated instead of wrapping when rounded up.
uint64_t placed_shard_bytes(uint64_t elements, const Precision& precision,
                            const AllocationRequirements& requirement, MemoryClass memory_class) {
  const uint64_t stored = saturating_mul(elements, precision.bytes());
  if (requirement.iterated)
    return iterated_shard_stride_bytes(stored, requirement, memory_class).value_or(kMax);
  const uint64_t bytes = saturating_add(stored, requirement.access_tail_bytes);
  if (requirement.memory_element != MemoryElementRequirement::Distinct)
    return bytes;
  return saturating_align_up(bytes, memory_element_bytes(memory_class));
}

// The fullest tile's placed bytes when a tile may hold several pieces (the row segments of
// linear ownership): lowering stores every piece as a shard of its own, and placement sizes (or
// strides) each by itself, so each brings its own tail and its own rounding.
uint64_t fullest_tile_of_pieces(const ResolvedLayout& resolved, const Precision& precision,
                                const AllocationRequirements& requirement,
                                MemoryClass memory_class) {
  const ShardTable pieces = resolved.shard_table();
  std::vector<uint64_t> tiles(resolved.tile_count());
  uint64_t fullest = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Resolved extents never end before they start; a count past 64 bits saturates.
    const uint64_t elements = physical_shard_elements(pieces.piece(i)).value_or(kMax);
    const uint16_t tile = pieces.tiles[i];
    VYX_ASSERT(tile < tiles.size(), "a resolved piece lies on a tile of its layout");
    tiles[tile] = saturating_add(
        tiles[tile], placed_shard_bytes(elements, precision, requirement, memory_class));
    fullest = std::max(fullest, tiles[tile]);
  }
  return fullest;
}

}  // namespace

MemoryUsage allocation_memory(const TensorType& tensor, const AllocationRequirements& requirement) {
  const MemoryClass memory_class = tensor.format.layout.memory_class;
  const Precision& precision = tensor.format.precision;
  const auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved.has_value())
    return in_class(memory_class, kUnresolvedBytes);
  // With one piece a tile, or nothing added per piece, the fullest tile counts alike either way.
  const bool per_piece = requirement.memory_element == MemoryElementRequirement::Distinct ||
                         requirement.access_tail_bytes != 0 || requirement.iterated;
  if (per_piece && resolved->ownership().linear() != nullptr)
    return in_class(memory_class,
                    fullest_tile_of_pieces(*resolved, precision, requirement, memory_class));
  return in_class(memory_class, placed_shard_bytes(resolved->maximum_tile_elements(), precision,
                                                   requirement, memory_class));
}

MemoryUsage value_allocation(mid::MidValueId id, std::span<const mid::MidValue> values) {
  return allocation_in(id, values);
}

mid::MidValueId allocation_root(mid::MidValueId id, std::span<const mid::MidValue> values) {
  return root_in(id, values);
}

std::optional<TensorType> weight_staging_type(const TensorType& right, const GemmGeometry& geometry,
                                              const OperandRequirement& weights,
                                              uint32_t maximum_columns) {
  const uint64_t rank = right.shape.rank();
  VYX_ASSERT(rank >= 2, "staged weights are a matrix or a batch of matrices");
  const bool direct = weights.local_staging.is<LocalOperandStaging::Direct>();
  if (direct && right.format.layout.tiling.dimension_partitions(rank - 2, rank) == 1)
    return std::nullopt;
  std::vector<uint32_t> dims(right.shape.dims().begin(), right.shape.dims().end());
  dims[rank - 2] = geometry.block.inner;
  dims[rank - 1] = maximum_columns;
  Layout layout = right.format.layout;
  layout.tiling = TensorTiling::replicated(geometry.result.tile_count());
  layout.memory_class = weights.local_staging.memory_class();
  return TensorType(TensorShape(std::move(dims)), right.format.precision, std::move(layout));
}

PanelStaging parallel_panel_staging(const TensorType& right, TensorRegion source,
                                    std::size_t inner_axis, const ShardExtent& inner,
                                    const OperandRequirement& right_requirement) {
  VYX_ASSERT(inner_axis < source.extents.size(), "the inner axis is an axis of the right shard");
  ShardExtent& staged_inner = source.extents[inner_axis];
  staged_inner.start = inner.start;
  staged_inner.logical_end = inner.logical_end;
  staged_inner.physical_end = inner.physical_end;
  TensorType tensor_type = right;
  tensor_type.format.layout.memory_class = right_requirement.local_staging.memory_class();
  return PanelStaging{std::move(tensor_type), std::move(source)};
}

namespace {

// The share of `extent` that each of `parts` parts holds, in whole `granule`s.
uint64_t share_in_granules(uint64_t extent, uint16_t parts, uint64_t granule) {
  return saturating_mul(div_ceil(div_ceil(extent, granule), uint64_t{parts}), granule);
}

// `extent` raised to `floor`, within 32 bits.
uint32_t at_least(uint32_t extent, uint64_t floor) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(extent, floor), std::numeric_limits<uint32_t>::max()));
}

}  // namespace

MemoryUsage parallel_panel_staging_memory(const GemmGeometry& geometry, const GemmGrid& grid,
                                          const TensorType& left, const TensorType& right,
                                          const OperandRequirement& right_requirement) {
  const MemoryClass staging_class = right_requirement.local_staging.memory_class();
  const uint64_t block_columns = geometry.block.output_columns;
  const auto left_resolved = left.format.layout.resolve(left.shape);
  const auto right_resolved = right.format.layout.resolve(right.shape);
  // A plan with no partitions or no block width has no buffer that can be worked out.
  if (grid.inner == 0 || grid.columns == 0 || block_columns == 0 || !left_resolved.has_value() ||
      !right_resolved.has_value())
    return in_class(staging_class, kUnresolvedBytes);
  const std::size_t inner_axis = gemm_axis(row_axis(geometry.orientation), right);
  const std::size_t column_axis_index = gemm_axis(column_axis(geometry.orientation), right);
  const std::optional<uint32_t> left_inner =
      left_resolved->maximum_axis_extent(gemm_axis(column_axis(geometry.orientation), left));
  if (!left_inner.has_value())
    return in_class(staging_class, kUnresolvedBytes);
  // The two matrix extents are taken no smaller than the grid's share of them in whole 64-row
  // panels and whole blocks, the bound plans have long been chosen against: the exact extents
  // alone, smaller where the parts are not whole panels, let the search trade cycles for room
  // (the feed-forward chain of 11 blocks planned 2.5% slower).
  TensorRegion largest;
  for (std::size_t axis = 0; axis < right.shape.rank(); ++axis) {
    std::optional<uint32_t> extent = right_resolved->maximum_axis_extent(axis);
    if (!extent.has_value())
      return in_class(staging_class, kUnresolvedBytes);
    if (axis == column_axis_index)
      extent = at_least(*extent, share_in_granules(right.shape[axis], grid.columns, block_columns));
    largest.extents.push_back(ShardExtent{static_cast<uint16_t>(axis), 0, *extent, *extent});
  }
  const uint32_t inner_length =
      at_least(*left_inner, share_in_granules(right.shape[inner_axis], grid.inner, kGemmPanelRows));
  const PanelStaging staging = parallel_panel_staging(
      right, std::move(largest), inner_axis,
      ShardExtent{static_cast<uint16_t>(inner_axis), 0, inner_length, inner_length},
      right_requirement);
  return in_class(staging_class,
                  physical_shard_bytes(staging.extents, staging.tensor_type.format.precision)
                      .value_or(kUnresolvedBytes));
}

uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& ids,
                                     std::span<const mid::MidValue> values) {
  uint64_t largest = 0;
  for (const mid::MidValueId id : ids)
    largest = std::max(largest, value_allocation(id, values).standard);
  return largest;
}

// ---------------------------------------------------------------------------------------------
// Estimates

MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                        const OperatorRequirements& requirements,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output) {
  // Inputs that arrive slice by slice during the dispatch are not live across it.
  MemoryUsage live = tensor_memory(output);
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (requirements.inputs[i].materialization == OperandMaterialization::Complete)
      live = live.saturating_add(tensor_memory(inputs[i]));
  }
  return estimate_from(live, operator_temporaries(dispatch, requirements, inputs, output));
}

namespace {

// The fullest tile's staging buffers for the pieces each tile packs and receives: a piece is
// packed into a buffer that a zero fill clears in whole 8-byte words (a streamed reader packs
// into whole exchange words, less), and received into whole exchange words.
uint64_t fullest_staging(std::span<const conversion::TilePieces> tiles) {
  uint64_t fullest = 0;
  for (const conversion::TilePieces& tile : tiles) {
    const uint64_t packed = saturating_add(
        tile.sent_bytes, saturating_mul(tile.sent_pieces, kernel::kFillZeroWordBytes - 1));
    const uint64_t received =
        saturating_add(tile.received_bytes,
                       saturating_mul(tile.received_pieces, conversion::kExchangeWordBytes - 1));
    fullest = std::max(fullest, saturating_add(packed, received));
  }
  return fullest;
}

}  // namespace

uint64_t part_word_staging(const TensorType& input, const TensorType& output) {
  return fullest_staging(conversion::part_word_pieces_per_tile(
      output.shape, input.format.precision, input.format.layout, output.format.layout));
}

uint64_t streamed_part_word_staging(const TensorType& input, const TensorType& output) {
  return fullest_staging(conversion::streamed_part_word_pieces_per_tile(
      output.shape, input.format.precision, input.format.layout, output.format.layout));
}

uint64_t view_staging(const TensorType& input, const TensorType& view,
                      const conversion::DeferredTransform& transform) {
  return fullest_staging(conversion::staged_view_pieces_per_tile(input, view, transform));
}

namespace {

// What a conversion from `input` to `output` holds before its exchange staging: the largest shard
// of each side, worked out once (the staging holds one of each again), and the logical staging
// of a staged strategy.
struct ConvertedShards {
  ShardPair shards;
  MemoryUsage live;
  Temporaries temporaries;
};

ConvertedShards converted_shards(const TensorType& input, const TensorType& output,
                                 conversion::ConversionStrategy strategy) {
  const ShardPair shards{maximum_shard_bytes(input), maximum_shard_bytes(output)};
  ConvertedShards held{
      .shards = shards,
      .live = in_class(input.format.layout.memory_class, shards.input)
                  .saturating_add(in_class(output.format.layout.memory_class, shards.output)),
      .temporaries = {}};
  if (strategy == conversion::ConversionStrategy::StageLogicalThenTransform)
    add_logical_staging(output, held.temporaries);
  return held;
}

}  // namespace

MemoryEstimate conversion_memory_estimate(const TensorType& input, const TensorType& output,
                                          conversion::ConversionStrategy strategy) {
  auto [shards, live, temporaries] = converted_shards(input, output, strategy);
  add_exchange_staging(input, output, strategy, shards, temporaries);
  return estimate_from(live, temporaries);
}

MemoryEstimate view_memory_estimate(const TensorType& input, const TensorType& view,
                                    conversion::ConversionStrategy strategy,
                                    const conversion::DeferredTransform& transform) {
  auto [shards, live, temporaries] = converted_shards(input, view, strategy);
  // Every slice of the view is copied by mappings of its own, each staged through a packed and
  // a received buffer when its storages allow no direct copy; lowering makes all of them before
  // it unpacks any.
  const uint64_t staging = view_staging(input, view, transform);
  if (staging != 0) {
    temporaries.usage.standard = saturating_add(temporaries.usage.standard, staging);
    // No buffer holds more than one piece of a view shard, rounded up to whole fill words.
    const uint64_t largest_piece =
        saturating_add(std::max(shards.input, shards.output), kernel::kFillZeroWordBytes - 1);
    temporaries.largest_standard_allocation =
        std::max(temporaries.largest_standard_allocation, std::min(staging, largest_piece));
  }
  return estimate_from(live, temporaries);
}

namespace {

// A loop works on a carried value in place when nothing reads its initial value afterwards: the
// initial value, the argument and the result share one storage. So while the loop runs, such a
// result is not counted beside its initial value: it is taken out of `touched`, whose first
// `inputs` entries are the step's inputs. (An initial value read afterwards is copied into the
// argument's storage, which the result shares: then both count.)
void drop_results_in_place(const mid::MidOperation& operation, const UseCounts& uses,
                           std::size_t inputs, std::vector<mid::MidValueId>& touched) {
  const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>();
  if (repeat == nullptr)
    return;
  const std::size_t carried = std::min({std::size_t{repeat->repeat.carried_inputs},
                                        operation.inputs.size(), operation.results.size()});
  for (std::size_t i = 0; i < carried; ++i) {
    const mid::MidValueId initial = operation.inputs[i];
    const auto reads_here =
        static_cast<uint32_t>(std::ranges::count(std::span(touched).first(inputs), initial));
    const auto count = uses.find(initial);
    const bool read_afterwards = count != uses.end() && count->second > reads_here;
    if (read_afterwards)
      continue;
    const auto result = std::ranges::find(touched.begin() + static_cast<std::ptrdiff_t>(inputs),
                                          touched.end(), operation.results[i]);
    if (result != touched.end())
      touched.erase(result);
  }
}

// Adds to `touched`, whose entries from `inputs` on are a step's results, the other inputs of
// every iterated block a result lies in: placement lays a block out whole from the first step
// any of its inputs lives, so a block whose input is made (or its storage first written) before
// the others is held whole from that step.
void add_blocks_of_results(const IteratedBlocks& blocks, std::size_t inputs,
                           std::vector<mid::MidValueId>& touched) {
  if (blocks.block_of.empty())
    return;
  const std::size_t end = touched.size();
  for (std::size_t index = inputs; index < end; ++index) {
    const auto block = blocks.block_of.find(touched[index]);
    if (block == blocks.block_of.end())
      continue;
    for (const mid::MidValueId member : blocks.members[block->second]) {
      if (member != touched[index])
        touched.push_back(member);
    }
  }
}

// Samples operations `first` on with the values each touches, ends the values each read last
// and makes its results live.
template <class Operations, class Values>
void sweep_operations(PeakSampler<Values>& sampler, UseCounts& uses, const Operations& operations,
                      std::size_t first, const ViewSources& views, const IteratedBlocks& blocks) {
  std::vector<mid::MidValueId> touched;
  for (std::size_t index = first; index < operations.size(); ++index) {
    const mid::MidOperation& operation = operations[index];
    touched.clear();
    append_value_inputs(operation, touched);
    const std::size_t inputs = touched.size();
    touched.insert(touched.end(), operation.results.begin(), operation.results.end());
    drop_results_in_place(operation, uses, inputs, touched);
    add_blocks_of_results(blocks, inputs, touched);
    const MemoryEstimate& memory = operation.metrics.memory;
    sampler.sample(touched, memory.temporary, memory.maximum_standard_temporary_allocation);

    const auto read = [&](mid::MidValueId id) {
      const auto count = uses.find(id);
      if (count == uses.end() || count->second == 0)
        return;
      if (--count->second == 0)
        sampler.end_live(id);
    };
    for (const mid::MidValueId id : std::span(touched).first(inputs))
      read_together(id, views, blocks, read);
    // A result nobody reads afterwards counted only while it was produced. A result in an
    // iterated block brings the whole block.
    const auto make_live = [&](mid::MidValueId id) {
      const auto count = uses.find(id);
      if (count != uses.end() && count->second != 0)
        sampler.make_live(id);
    };
    for (const mid::MidValueId id : operation.results)
      read_together(id, {}, blocks, make_live);
  }
}

// The region's peaks once all operations are swept: the closing sample, and the exchange code
// rows, which stay in standard memory for the whole region. The sweep's state is taken before
// the closing sample.
template <class Values>
SweptPeaks closed_sweep(PeakSampler<Values>& sampler, std::size_t operations, uint64_t rows,
                        ViewSources views, IteratedBlocks blocks) {
  std::vector<SweepSegment> segments = sampler.segments();
  sampler.sample({}, MemoryUsage{}, 0);
  MemoryPeaks peaks = sampler.peaks();
  PeakSweep sweep = std::move(sampler).release_state(operations, rows, std::move(segments),
                                                     std::move(views), std::move(blocks));
  peaks.exchange_rows = rows;
  peaks.standard = saturating_add(peaks.standard, rows);
  peaks.total = saturating_add(peaks.total, rows);
  return SweptPeaks{.peaks = peaks, .sweep = std::move(sweep)};
}

// The region's initial values, and with them every input of an iterated block that holds one:
// placement lays a block out whole from the first step any of its inputs lives, so an input
// made inside the region (a copy of a weight the sequence names twice, say) takes its place in
// the block from the start.
std::vector<mid::MidValueId> held_from_start(std::span<const mid::MidValueId> initial,
                                             const IteratedBlocks& blocks) {
  std::vector<mid::MidValueId> held(initial.begin(), initial.end());
  const auto is_initial = [initial](mid::MidValueId id) {
    return std::ranges::find(initial, id) != initial.end();
  };
  for (const std::vector<mid::MidValueId>& members : blocks.members) {
    if (!std::ranges::any_of(members, is_initial))
      continue;
    for (const mid::MidValueId member : members) {
      if (!is_initial(member))
        held.push_back(member);
    }
  }
  return held;
}

template <class Operations, class Values>
SweptPeaks sweep_region(std::span<const mid::MidValueId> initial, const Operations& operations,
                        std::span<const mid::MidValueId> outputs, const Values& values,
                        const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
                        target::HardwareTarget target, const CostModel* sizes,
                        WrittenOver written_over = {}) {
  ViewSources views;
  IteratedBlocks blocks;
  collect_iterated_blocks(operations, blocks);
  UseCounts uses = count_uses(operations, outputs, views, blocks);
  PeakSampler<Values> sampler(values, allocation_multiplicity, target.memory_constraints(), sizes,
                              written_over);
  sampler.start(held_from_start(initial, blocks));
  sampler.sample({}, MemoryUsage{}, 0);
  sweep_operations(sampler, uses, operations, 0, views, blocks);
  return closed_sweep(sampler, operations.size(), exchange_row_bytes(operations, target),
                      std::move(views), std::move(blocks));
}

template <class Operations, class Values>
MemoryPeaks sweep_region_peaks(std::span<const mid::MidValueId> initial,
                               const Operations& operations,
                               std::span<const mid::MidValueId> outputs, const Values& values,
                               const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
                               target::HardwareTarget target, const CostModel* sizes,
                               WrittenOver written_over) {
  return sweep_region(initial, operations, outputs, values, allocation_multiplicity, target, sizes,
                      written_over)
      .peaks;
}

// Whether the earlier sweep held the input in every sample since an operation first touched
// it: it settled and was still live at the end, and a settled input is never made live again
// once it ends.
bool held_since_settled(const PeakSweep& sweep, mid::MidValueId id) {
  return sweep.live.contains(id) && std::ranges::find(sweep.settled, id) != sweep.settled.end();
}

}  // namespace

SweptPeaks swept_region_peaks(std::span<const mid::MidValueId> initial,
                              const CowVector<mid::MidOperation>& operations,
                              std::span<const mid::MidValueId> outputs,
                              const CowVector<mid::MidValue>& values,
                              const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
                              target::HardwareTarget target, const CostModel* sizes) {
  return sweep_region(initial, operations, outputs, values, allocation_multiplicity, target, sizes);
}

std::optional<SweptPeaks> resumed_region_peaks(
    const PeakSweep& before, const CowVector<mid::MidOperation>& swept_operations,
    const CowVector<mid::MidValue>& swept_values, const CowVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs, const CowVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const CostModel* sizes) {
  // The sweep reads a value's type and allocation needs only through the size it sizes them
  // at. A later operation may ask more of an earlier value (an input read in whole memory
  // elements, say) without changing that size.
  const auto allocation_size = [sizes](const mid::MidValue& value) {
    return sizes != nullptr ? sizes->allocation_memory_estimate(value.tensor_type, value.allocation)
                            : allocation_memory(value.tensor_type, value.allocation);
  };
  // A pending input may have changed its type and allocation needs, and so may a settled input
  // the earlier sweep still held (its samples are moved to the new size); any other value only
  // as far as its size stays the same, and nothing else may have changed.
  std::vector<std::pair<mid::MidValueId, MemoryUsage>> resized_settled;
  const auto unchanged = [&](const mid::MidValue& earlier, const mid::MidValue& now) {
    if (earlier == now)
      return true;
    if (now.id != earlier.id || now.origin != earlier.origin ||
        now.allocation_root != earlier.allocation_root ||
        now.storage_group != earlier.storage_group || now.tile_offset != earlier.tile_offset)
      return false;
    if (before.pending.contains(earlier.id))
      return true;
    const MemoryUsage earlier_size = allocation_size(earlier);
    if (earlier_size == allocation_size(now))
      return true;
    if (!held_since_settled(before, earlier.id))
      return false;
    resized_settled.emplace_back(earlier.id, earlier_size);
    return true;
  };
  if (swept_operations.size() != before.operations || swept_values.size() != before.values ||
      !operations.starts_with(swept_operations) || !values.starts_with(swept_values, unchanged))
    return std::nullopt;
  // A new iterated block holds its inputs together from the earliest touch of any of them. The
  // earlier samples held them so only when each is new, or an input held in every sample since
  // the start (pending, or settled and still live), and in no earlier block; and not both, since
  // a block with an input held from the start holds its new inputs from the start too.
  for (std::size_t index = before.operations; index < operations.size(); ++index) {
    const auto* repeat = operations[index].kind.get_if<mid::MidOperationKind::Repeat>();
    if (repeat == nullptr)
      continue;
    for (const auto& sequence : repeat->repeat.iterated_inputs) {
      if (sequence.size() < 2)
        continue;
      bool any_new = false;
      bool any_from_start = false;
      for (const mid::MidValueId id : sequence) {
        const bool is_new = id.index() >= before.values;
        const bool from_start = before.pending.contains(id) || held_since_settled(before, id);
        if (!(is_new || from_start) || before.iterated_blocks.block_of.contains(id))
          return std::nullopt;
        any_new = any_new || is_new;
        any_from_start = any_from_start || from_start;
      }
      if (any_new && any_from_start)
        return std::nullopt;
    }
  }
  IteratedBlocks blocks = before.iterated_blocks;
  collect_iterated_blocks(operations, blocks, before.operations);
  ViewSources views = before.view_sources;
  UseCounts uses = count_uses(operations, outputs, views, blocks, before.operations);
  // A value live only for the earlier outputs that nothing reads now would have ended at its
  // last earlier use.
  for (const mid::MidValueId id : before.live) {
    if (!uses.contains(id))
      return std::nullopt;
  }
  // An earlier value read, or named an output, that the earlier sweep let go of (or never held)
  // would have stayed live through the earlier operations.
  for (const auto& [id, count] : uses) {
    if (id.index() < before.values && !before.live.contains(id) && !before.pending.contains(id))
      return std::nullopt;
  }
  PeakSampler<CowVector<mid::MidValue>> sampler(values, allocation_multiplicity,
                                                target.memory_constraints(), sizes);
  sampler.adopt_sizes(before, swept_values);
  sampler.restore(before);
  for (const auto& [root, earlier_size] : resized_settled) {
    if (!sampler.resize_settled(root, earlier_size))
      return std::nullopt;
  }
  sweep_operations(sampler, uses, operations, before.operations, views, blocks);
  const uint64_t rows = saturating_add(before.exchange_rows,
                                       exchange_row_bytes(operations, target, before.operations));
  return closed_sweep(sampler, operations.size(), rows, std::move(views), std::move(blocks));
}

MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, WrittenOver written_over) {
  return sweep_region_peaks(initial, operations, outputs, values, allocation_multiplicity, target,
                            nullptr, written_over);
}

MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, const CowVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs, const CowVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const CostModel* sizes, WrittenOver written_over) {
  return sweep_region_peaks(initial, operations, outputs, values, allocation_multiplicity, target,
                            sizes, written_over);
}

MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                               std::span<const mid::MidOperation> operations,
                               std::span<const mid::MidValueId> outputs,
                               std::span<const mid::MidValue> values,
                               target::HardwareTarget target) {
  return region_peak_memory_with_multiplicity(initial, operations, outputs, values, {}, target);
}

std::vector<mid::MidValueId> operation_value_inputs(const mid::MidOperation& operation) {
  std::vector<mid::MidValueId> values;
  append_value_inputs(operation, values);
  return values;
}

// ---------------------------------------------------------------------------------------------
// GEMM bookkeeping

bool gemm_uses_panel_buffer(const OperatorDispatch& dispatch, const TensorType& right,
                            const TensorType& output) {
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr)
    return false;
  if (right.shape.rank() < 2 || output.shape.rank() < 2)
    return true;
  const GemmGeometry& geometry = gemm->plan.geometry;
  const TensorAxis rows = row_axis(geometry.orientation);
  if (right.format.layout.tiling.splits_axis(rows))
    return true;
  if (right.format.layout.memory_class == MemoryClass::Interleaved)
    return false;
  if (right.shape[gemm_axis(rows, right)] <= geometry.block.inner)
    return false;
  const std::size_t output_columns = gemm_axis(column_axis(geometry.orientation), output);
  return maximum_axis_shard_extent(output, output_columns) > kPanelBufferOutputColumns;
}

bool gemm_requires_panel_repacking(const OperatorDispatch& dispatch, const TensorType& right,
                                   const TensorType& output) {
  return gemm_uses_panel_buffer(dispatch, right, output) &&
         right.format.layout.order.kind() != StorageOrder::Kind::Blocked;
}

uint64_t gemm_exchange_phase_count(const OperatorDispatch& dispatch,
                                   std::span<const TensorType> inputs, const TensorType&) {
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr)
    return 0;
  const GemmGeometry& geometry = gemm->plan.geometry;
  const std::size_t left_index = physical_left_input(geometry.orientation);
  if (left_index >= inputs.size())
    return 0;
  const TensorType& left = inputs[left_index];
  const auto axis = column_axis(geometry.orientation).resolve(left.shape.rank());
  const uint64_t extent = axis.has_value() ? left.shape[static_cast<std::size_t>(*axis)] : 0;
  if (extent == 0)
    return 0;
  // A block without reduction elements never covers the extent.
  if (geometry.block.inner == 0)
    return kMax;
  return div_ceil(extent, uint64_t{geometry.block.inner});
}

// ---------------------------------------------------------------------------------------------
// Parallel GEMM traffic

std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(const TensorType& operand,
                                                                 const Layout& consumer_layout) {
  auto source = logical_pieces(operand.shape, operand.format.layout);
  const auto target = logical_pieces(operand.shape, consumer_layout);
  if (!source.has_value() || !target.has_value())
    return std::nullopt;
  const HeldRegions held(std::move(*source));

  // Each region leaves once, from its first holder; a region is known by that holder.
  std::vector<bool> sent(held.size(), false);
  ExchangeEndpointTraffic traffic;
  // Walked from the last piece, the highest tile, so that the incoming list grows once to its
  // final length instead of tile by tile; the loads are sums, so the order does not change them.
  for (std::size_t i = target->size(); i-- > 0;) {
    const uint16_t tile = target->tiles[i];
    const RegionView region{target->piece(i)};
    if (held.tile_holds(tile, region))
      continue;
    const auto first = held.first_holder(region);
    if (!first.has_value())
      return std::nullopt;
    const uint64_t bytes =
        saturating_mul(logical_elements(region.extents), operand.format.precision.bytes());
    if (!sent[*first]) {
      // The first holder's bus sends the region once to all tiles that lack it.
      traffic.add_outgoing(static_cast<uint16_t>(held.tile(*first) / 2), bytes, 1);
      sent[*first] = true;
    }
    traffic.add_incoming(tile, bytes, 1);
  }
  return traffic;
}

namespace {

ExchangeEndpointTraffic computed_operand_traffic(const TensorType& left,
                                                 uint16_t left_required_replicas,
                                                 const TensorType& right,
                                                 uint16_t right_required_replicas) {
  ExchangeEndpointTraffic traffic;
  for (const auto& [operand, required] :
       {std::pair<const TensorType&, uint16_t>(left, left_required_replicas),
        std::pair<const TensorType&, uint16_t>(right, right_required_replicas)}) {
    const TensorTiling& tiling = operand.format.layout.tiling;
    if (tiling.replicas >= required)
      continue;
    const uint32_t tiles_per_copy = tiling.tile_count / std::max<uint16_t>(tiling.replicas, 1);
    const auto consumer_tiles = checked_mul(tiles_per_copy, required);
    if (!consumer_tiles.has_value() || *consumer_tiles > std::numeric_limits<uint16_t>::max())
      return saturated_traffic();
    Layout consumer = operand.format.layout;
    consumer.tiling.tile_count = static_cast<uint16_t>(*consumer_tiles);
    consumer.tiling.replicas = required;
    const auto shortfall = replica_shortfall_traffic(operand, consumer);
    if (!shortfall.has_value())
      return saturated_traffic();
    traffic.merge(*shortfall);
  }
  return traffic;
}

struct OperandTrafficQuery {
  TensorType left;
  uint16_t left_required_replicas = 0;
  TensorType right;
  uint16_t right_required_replicas = 0;
  friend bool operator==(const OperandTrafficQuery&, const OperandTrafficQuery&) = default;
};

struct AnsweredOperandTraffic {
  OperandTrafficQuery query;
  ExchangeEndpointTraffic traffic;
};

}  // namespace

ExchangeEndpointTraffic parallel_gemm_operand_traffic(const TensorType& left,
                                                      uint16_t left_required_replicas,
                                                      const TensorType& right,
                                                      uint16_t right_required_replicas) {
  // Pricing one candidate asks for the same traffic several times (its compute cycles, exchange
  // cycles and exchange footprint), and on thousands of tiles each answer walks every piece. The
  // answer depends on the arguments alone, so each thread keeps its last one: no shared state,
  // no lock, and the same result whichever thread asks.
  thread_local std::optional<AnsweredOperandTraffic> last;
  OperandTrafficQuery query{left, left_required_replicas, right, right_required_replicas};
  if (!last.has_value() || last->query != query) {
    ExchangeEndpointTraffic traffic =
        computed_operand_traffic(left, left_required_replicas, right, right_required_replicas);
    last = AnsweredOperandTraffic{std::move(query), std::move(traffic)};
  }
  return last->traffic;
}

std::optional<ExchangeEndpointTraffic> parallel_gemm_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs) {
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr)
    return ExchangeEndpointTraffic{};
  const GemmGeometry& geometry = gemm->plan.geometry;
  const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (inputs.size() != 2 || parallel == nullptr)
    return std::nullopt;
  const auto [left, right] =
      physical_order(geometry.orientation,
                     std::pair<const TensorType*, const TensorType*>(&inputs[0], &inputs[1]));
  return parallel_gemm_operand_traffic(*left, parallel->grid.columns, *right, parallel->grid.rows);
}

}  // namespace vyx::codegen::cost::resources
