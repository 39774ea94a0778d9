// Prices of layout conversions, precision casts, parallel reductions and deferred head-split
// views.

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/kernel_detail.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

using kernel_detail::last_dimension;
using kernel_detail::row_dimension;
using kernel_detail::transfer_chunk_bytes;
using resources::maximum_axis_shard_extent;
using resources::maximum_shard_bytes;

namespace {

// Elements of one panel column group, exchange word group and micro-panel.
constexpr uint64_t kPanelColumns = 16;
// Key rows per block assumed for a consumer that is not attention.
constexpr uint64_t kDefaultKeyBlockRows = 64;
// Padding fix-ups copy 8 bytes per cycle on 6 lanes.
constexpr uint64_t kFixUpBytesPerCycle = 48;
// The smallest exchange fragment.
constexpr uint64_t kMinimumFragmentBytes = 4;

// Elements one local copy call moves contiguously in a tensor of this type; 0 for a blocked
// order with a zero column block, which has no run.
uint64_t contiguous_run(const TensorType& tensor) {
  const StorageOrder& order = tensor.format.layout.order;
  const uint64_t micro = mpu_micro_dimension(tensor.format.precision);
  if (const BlockedOrder* blocked = order.blocked())
    return saturating_mul(micro, blocked->block_shape[1]);
  if (const auto native = order.native()) {
    switch (*native) {
      case NativeKernelOrder::Left:
      case NativeKernelOrder::TransposedLeft:
        return micro;
      case NativeKernelOrder::TransposedRight:
        return saturating_mul(micro, kPanelColumns);
      case NativeKernelOrder::Output:
      case NativeKernelOrder::TransposedOutput:
        return kPanelColumns;
    }
  }
  return std::max<uint64_t>(maximum_shard_elements(tensor), 1);
}

// Fragment size of a crossing conversion: whole chunks, except that a retained non-linear order
// under linear ownership moves rows of the narrower last dimension.
uint64_t rearrangement_fragment(const TensorType& source, const TensorType& destination,
                                target::HardwareTarget target) {
  const uint64_t chunk = transfer_chunk_bytes(target);
  const StorageOrder& order = source.format.layout.order;
  const bool row_fragments = order == destination.format.layout.order &&
                             order.kind() != StorageOrder::Kind::Linear &&
                             (source.format.layout.tiling.linear_grain() ||
                              destination.format.layout.tiling.linear_grain());
  if (!row_fragments || source.shape.rank() == 0 || destination.shape.rank() == 0)
    return chunk;
  const uint64_t width =
      std::min(maximum_axis_shard_extent(source, source.shape.rank() - 1),
               maximum_axis_shard_extent(destination, destination.shape.rank() - 1));
  return std::max(std::min(saturating_mul(width, source.format.precision.bytes()), chunk),
                  kMinimumFragmentBytes);
}

struct LocalCopies {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};

}  // namespace

uint64_t mpu_unpack_cycles(const TensorType& tensor, target::HardwareTarget target) {
  const StorageOrder& order = tensor.format.layout.order;
  if (!order.is_native(NativeKernelOrder::TransposedLeft) &&
      !order.is_native(NativeKernelOrder::Output))
    return 0;
  const target::HardwareCosts& costs = target.costs();
  return saturating_add(saturating_mul(maximum_shard_elements(tensor),
                                       costs.indexed_f16_transform_cycles_per_element),
                        costs.kernel_launch_cycles);
}

uint64_t cast_cycles(const TensorType& input, Precision to, target::HardwareTarget target) {
  const target::HardwareCosts& costs = target.costs();
  const uint64_t bytes = maximum_shard_bytes(input);
  const uint64_t converted =
      saturating_mul(div_ceil(bytes, input.format.precision.bytes()), to.bytes());
  return saturating_add(
      div_ceil(saturating_add(bytes, converted), costs.local_copy_bytes_per_cycle),
      costs.kernel_launch_cycles);
}

CostEstimate rearrangement_cost(const TensorType& source, const TensorType& destination,
                                conversion::ConversionStrategy strategy,
                                target::HardwareTarget target) {
  // Each layout is resolved once here: the shard sizes below are read off the resolutions.
  const auto source_resolved = source.format.layout.resolve(source.shape);
  const auto destination_resolved = destination.format.layout.resolve(destination.shape);
  if (!source_resolved || !destination_resolved)
    return impossible_conversion_cost();
  const TensorTiling& source_tiling = source.format.layout.tiling;
  const TensorTiling& destination_tiling = destination.format.layout.tiling;
  const StorageOrder& source_order = source.format.layout.order;
  const StorageOrder& destination_order = destination.format.layout.order;
  const bool orders_equal = source_order == destination_order;
  const uint64_t source_runs = contiguous_run(source);
  const uint64_t destination_runs = contiguous_run(destination);
  // A source without replicas or a blocked order without columns has no copy geometry; such a
  // conversion cannot be done rather than divide by zero.
  if (source_tiling.replicas == 0 || (!orders_equal && (source_runs == 0 || destination_runs == 0)))
    return impossible_conversion_cost();

  const uint64_t source_bytes = resources::maximum_shard_bytes(*source_resolved, source);
  const uint64_t destination_bytes =
      resources::maximum_shard_bytes(*destination_resolved, destination);
  const bool crosses = source_tiling != destination_tiling &&
                       std::max(source_tiling.tile_count, destination_tiling.tile_count) > 1;

  ExchangeEndpointTraffic traffic;
  if (crosses) {
    const uint64_t fragment = rearrangement_fragment(source, destination, target);
    const uint64_t replica_factor =
        div_ceil<uint64_t>(destination_tiling.replicas, source_tiling.replicas);
    const uint64_t sent = saturating_mul(source_bytes, replica_factor);
    traffic = ExchangeEndpointTraffic::from_maxima(
        sent, destination_bytes, div_ceil(sent, fragment), div_ceil(destination_bytes, fragment));
  }
  const CostEstimate exchange = exchange::cost(traffic, crosses ? 1 : 0, target);

  const uint64_t reorder_calls =
      orders_equal
          ? 0
          : saturating_add(div_ceil(shard_elements_of_bytes(source_bytes, source), source_runs),
                           div_ceil(shard_elements_of_bytes(destination_bytes, destination),
                                    destination_runs));
  const uint64_t both = saturating_add(source_bytes, destination_bytes);
  LocalCopies local;
  switch (strategy) {
    case conversion::ConversionStrategy::LocalKernel:
      local = {both, 1};
      break;
    case conversion::ConversionStrategy::DirectRetile:
    case conversion::ConversionStrategy::DirectLogical:
      if (!orders_equal)
        local = {both, std::max<uint64_t>(reorder_calls, 1)};
      else if (!crosses)
        local = {both, 1};
      break;
    case conversion::ConversionStrategy::StageLogicalThenTransform:
      local = {saturating_add(source_bytes, saturating_mul(destination_bytes, 2)),
               std::max<uint64_t>(reorder_calls, 2)};
      break;
  }
  CostEstimate result = exchange;
  result.cycles =
      saturating_add(exchange.cycles, local_copy_cycles(local.bytes, local.calls, target));
  return result;
}

namespace {

using Range = std::pair<uint32_t, uint32_t>;

// The logical ranges of the parts of dimension `dimension`, ascending; the whole dimension when
// it is not split.
std::vector<Range> part_ranges(const ResolvedLayout& layout, uint64_t dimension) {
  const ResolvedAxis* axis = layout.axis(dimension);
  if (axis == nullptr)
    return {Range{0, layout.shape()[dimension]}};
  std::vector<Range> ranges;
  for (uint32_t part = 0; part < axis->tiling.partitions; ++part) {
    const auto bounds = layout.axis_bounds(dimension, part);
    if (bounds.has_value() && bounds->start < bounds->logical_end)
      ranges.emplace_back(bounds->start, bounds->logical_end);
  }
  std::ranges::sort(ranges);
  return ranges;
}

// The most of `parts` that one of `within` overlaps. Both lists are ascending and disjoint, so
// the parts one range overlaps follow each other.
uint64_t most_overlapped(std::span<const Range> within, std::span<const Range> parts) {
  uint64_t most = 0;
  for (const Range& range : within) {
    auto part = std::ranges::upper_bound(parts, range.first, {}, &Range::second);
    uint64_t count = 0;
    for (; part != parts.end() && part->first < range.second; ++part)
      ++count;
    most = std::max(most, count);
  }
  return most;
}

// How many pieces one output shard's reduction may have: an output shard is summed piece by
// piece, one piece per region of the partial sums it overlaps. 1 when a layout does not resolve
// (its sizes are saturated then anyway).
uint64_t pieces_per_output_shard(const TensorType& partial, const TensorType& output) {
  const auto partial_layout = partial.format.layout.resolve(partial.shape);
  const auto output_layout = output.format.layout.resolve(output.shape);
  if (!partial_layout || !output_layout || partial.shape.rank() != output.shape.rank() + 1)
    return 1;
  uint64_t pieces = 1;
  for (uint64_t d = 0; d < output.shape.rank(); ++d) {
    const std::vector<Range> regions = part_ranges(*partial_layout, d + 1);
    pieces = saturating_mul(
        pieces, std::max<uint64_t>(most_overlapped(part_ranges(*output_layout, d), regions), 1));
  }
  return pieces;
}

}  // namespace

PlanMetrics<MemoryEstimate> reduction_metrics(const BlockedGemmPlan& plan, ReductionStaging staging,
                                              const TensorType& partial, const TensorType& output,
                                              target::HardwareTarget target) {
  const auto* parallel = plan.geometry.distribution.get_if<GemmDistribution::Parallel>();
  if (parallel == nullptr)
    return {};
  const GemmGrid& grid = parallel->grid;
  const uint16_t partners = grid.inner > 0 ? static_cast<uint16_t>(grid.inner - 1) : 0;
  const uint16_t lanes = staging == ReductionStaging::Streamed ? 1 : partners;
  const uint16_t phases = div_ceil<uint16_t>(partners, std::max<uint16_t>(lanes, 1));
  const bool partial_grid =
      plan.geometry.result.rows == grid.rows && plan.geometry.result.columns == grid.columns;
  const uint64_t shard = maximum_shard_bytes(partial_grid ? partial : output);

  const ExchangeEndpointTraffic traffic = ExchangeEndpointTraffic::from_maxima(
      saturating_mul(shard, 2), saturating_mul(partners, shard), 2, partners);
  const CostEstimate exchange = exchange::cost(traffic, phases, target);
  const target::HardwareCosts& costs = target.costs();
  const uint64_t summed = std::min<uint64_t>(uint64_t{phases} + partners, 65535);
  const uint64_t compute = saturating_add(
      saturating_mul(phases, costs.kernel_launch_cycles),
      div_ceil(saturating_mul(summed, shard), costs.reduction_output_bytes_per_cycle));
  // Each piece of an output shard sums in three buffers of its own: the first partial, the
  // remote partials of one stage, the sum. The kernel's accumulator and sum own whole memory
  // elements, and so do the remote partials when the product is swapped (its physical left
  // operand is input 1). The pieces of a shard add up to it, and each rounds up by less than an
  // element.
  const uint64_t pieces = pieces_per_output_shard(partial, output);
  const uint64_t element = memory_element_bytes(MemoryClass::Standard);
  const auto in_elements = [&](uint64_t bytes) {
    return saturating_add(saturating_mul(div_ceil(bytes, element), element),
                          saturating_mul(pieces - 1, element));
  };
  const uint64_t remote = saturating_mul(shard, lanes);
  const bool swapped = plan.geometry.orientation == GemmOrientation::Swapped;
  const uint64_t temporary = saturating_add(saturating_mul(in_elements(shard), 2),
                                            swapped ? in_elements(remote) : remote);
  // The largest single buffer, as placement sizes it: a piece is at most its shard, and a buffer
  // that owns its elements takes them whole, which is what the contiguity test must see.
  const uint64_t largest = std::max(saturating_align_up(shard, element),
                                    swapped ? saturating_align_up(remote, element) : remote);

  PlanMetrics<MemoryEstimate> metrics;
  metrics.cost = exchange.sequence(CostEstimate{.cycles = compute});
  metrics.memory.temporary = MemoryUsage{.standard = temporary, .interleaved = 0};
  metrics.memory.peak = metrics.memory.temporary;
  metrics.memory.maximum_standard_temporary_allocation = largest;
  return metrics;
}

bool fills_split_heads_word_by_word(const StorageOrder& order) {
  return order.is_native(NativeKernelOrder::Left) ||
         order.is_native(NativeKernelOrder::TransposedRight);
}

std::optional<uint64_t> split_heads_word_fragment_cycles(const TensorType& output,
                                                         target::HardwareTarget target) {
  const auto width = last_dimension(output.shape);
  if (output.format.precision != Precision::F16 || !width || *width % 2 != 0 ||
      !fills_split_heads_word_by_word(output.format.layout.order))
    return std::nullopt;
  const target::HardwareCosts& costs = target.costs();
  const uint64_t words = div_ceil(maximum_shard_elements(output), kPanelColumns);
  uint64_t fix_up = 0;
  const auto resolved = output.format.layout.resolve(output.shape);
  if (resolved && resolved->padded_shape() != output.shape) {
    fix_up = saturating_add(div_ceil(maximum_shard_bytes(output), kFixUpBytesPerCycle),
                            costs.kernel_launch_cycles);
  }
  return saturating_add(saturating_mul(words, costs.logical_fragment_cycles), fix_up);
}

namespace {

// The 16-element words the heads of one row occupy. Heads aligned to their own padding groups
// take whole words each; heads packed without padding may straddle word boundaries.
uint64_t split_head_panel_words(const TensorType& source, uint32_t heads, uint32_t head_width) {
  const uint32_t words = static_cast<uint32_t>(div_ceil<uint64_t>(head_width, kPanelColumns));
  const std::size_t rank = source.shape.rank();
  bool grouped = false;
  for (const AxisTiling& tiling : source.format.layout.tiling.axes) {
    const auto axis = tiling.axis.resolve(rank);
    if (axis && *axis + 1 == rank && tiling.padding_groups == heads) {
      grouped = true;
      break;
    }
  }
  if (grouped)
    return saturating_mul(heads, words);
  uint64_t total = 0;
  const uint32_t last = (head_width - 1) / kPanelColumns;
  for (uint32_t g = 0; g < heads; ++g) {
    const uint32_t start = saturating_mul_u32(g, head_width);
    const uint32_t lead = (kPanelColumns - start % kPanelColumns) % kPanelColumns;
    uint64_t count = uint64_t{last} + 1;
    if (lead != 0 && lead < head_width)
      count += (head_width - 1 - lead) / kPanelColumns + 1;
    total = saturating_add(total, count);
  }
  return total;
}

}  // namespace

std::optional<uint64_t> split_head_panel_exchange_cycles(const TensorType& source,
                                                         const TensorType& logical_output,
                                                         const TensorType& destination,
                                                         target::HardwareTarget target) {
  const auto width = last_dimension(source.shape);
  const auto head_width = last_dimension(logical_output.shape);
  if (!width || !head_width || *head_width == 0 || *width % *head_width != 0)
    return std::nullopt;
  const uint32_t heads = *width / *head_width;
  const uint64_t ideal_words =
      saturating_mul(heads, div_ceil<uint64_t>(*head_width, kPanelColumns));
  const uint64_t panel_words = split_head_panel_words(source, heads, *head_width);
  const auto fragment = split_heads_word_fragment_cycles(destination, target);
  if (!fragment)
    return std::nullopt;
  return div_ceil(saturating_mul(*fragment, panel_words), std::max<uint64_t>(ideal_words, 1));
}

std::optional<std::pair<uint64_t, uint64_t>> deferred_split_input_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch, target::HardwareTarget target) {
  if (source.shape.rank() != 3 || logical_output.shape.rank() != 3)
    return std::nullopt;
  const target::HardwareCosts& costs = target.costs();
  const uint64_t b = std::max<uint64_t>(consumer_input.format.precision.bytes(), 1);
  const auto head_width = last_dimension(logical_output.shape);
  const bool micro =
      TensorFormat::supports_f16_micro_panel_exchange(source.format, consumer_input.format) &&
      head_width && *head_width % 2 == 0;
  const uint64_t unpack = micro ? 0 : mpu_unpack_cycles(source, target);
  const uint64_t rows = consumer_input.shape.rank() == 0 ? 1 : row_dimension(consumer_input.shape);

  if (consumer_input.format.layout.order.is_native(NativeKernelOrder::Left)) {
    if (micro) {
      const auto exchange =
          split_head_panel_exchange_cycles(source, logical_output, consumer_input, target);
      if (!exchange)
        return std::nullopt;
      return std::pair{*exchange, *exchange};
    }
    const uint64_t elements = maximum_shard_elements(consumer_input);
    const uint64_t cycles = saturating_add(
        saturating_add(row_major_pack_cycles(consumer_input, elements, target),
                       div_ceil(saturating_mul(elements, b), costs.local_copy_bytes_per_cycle)),
        unpack);
    return std::pair{cycles, uint64_t{0}};
  }

  uint64_t query_rows = rows;
  uint64_t key_block = kDefaultKeyBlockRows;
  if (const auto* attention = consumer_dispatch.get_if<OperatorDispatch::Attention>()) {
    query_rows = attention->plan.blocking.query_rows();
    key_block = attention->plan.blocking.key_block_rows();
  }
  const uint64_t block = std::max<uint64_t>(key_block, 1);
  const uint64_t blocks = div_ceil(rows, block);
  const auto resolved = consumer_input.format.layout.resolve(consumer_input.shape);
  if (!resolved || resolved->padded_shape().rank() == 0)
    return std::nullopt;
  const uint64_t width = resolved->padded_shape()[resolved->padded_shape().rank() - 1];
  const uint64_t groups = div_ceil(width, kPanelColumns);
  const uint64_t query_blocks =
      std::max<uint64_t>(div_ceil(rows, std::max<uint64_t>(query_rows, 1)), 1);
  const uint64_t per_tile = div_ceil(saturating_mul(blocks, groups), query_blocks);
  const uint64_t panel = saturating_mul(block, kPanelColumns);
  const uint64_t copy =
      micro ? 0 : div_ceil(saturating_mul(panel, b), costs.local_copy_bytes_per_cycle);
  const uint64_t pack = micro ? 0 : row_major_pack_cycles(consumer_input, panel, target);
  // Micro-panels exchanged into an order that takes them word by word pay for the extra words
  // of heads off word boundaries, and refuse the view as the left order does when that cannot be
  // worked out; the column-first orders take whole panels, which the spread below prices.
  std::optional<uint64_t> panel_exchange = 0;
  if (micro && fills_split_heads_word_by_word(consumer_input.format.layout.order))
    panel_exchange =
        split_head_panel_exchange_cycles(source, logical_output, consumer_input, target);
  if (!panel_exchange)
    return std::nullopt;
  const uint64_t spread =
      saturating_mul(saturating_mul(blocks, groups > 0 ? groups - 1 : 0), saturating_mul(panel, b));
  const uint64_t exchange =
      saturating_add(*panel_exchange, div_ceil(spread, costs.exchange_bytes_per_cycle));
  const uint64_t cycles = saturating_add(
      saturating_add(saturating_mul(per_tile, saturating_add(copy, pack)), unpack), exchange);
  return std::pair{cycles, exchange};
}

}  // namespace vyx::codegen::cost
