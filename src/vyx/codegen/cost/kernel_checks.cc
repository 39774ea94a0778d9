// Randomized property checks of the chip's cycle model.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost::kernel::tests {

// The requirements of a one-input point-wise operator in one format.
OperatorRequirements pointwise_requirements(const TensorFormat& format) {
  // Input and output get the same format and the same second argument, so the two prices compared
  // in the check below differ only through the tiling of the tensors and their format.
  OperatorRequirements requirements;
  requirements.inputs = {OperandRequirement(format, 8)};
  requirements.output = OperandRequirement(format, 8);
  requirements.output_aliasing = OutputAliasing::Fresh{};
  return requirements;
}

// Spreading the same tensor over 2 to 64 tiles must never cost more than keeping it on one tile.
// Equality is allowed, since only the direction of the change is a rule here.
VYX_CHECK(randomized_pointwise_costs_track_spatial_work_per_tile) {
  Rng rng(0x706F696E74776973);
  const Vyx21CostModel model;
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = static_cast<uint16_t>(1u << rng.inclusive<uint32_t>(1, 6));
    // Rows are a multiple of the tile count, so the rows divide evenly: 8 tiles with a factor of 3
    // give 24 rows, 3 for each tile.
    const uint32_t rows = tiles * rng.inclusive<uint32_t>(1, 8);
    const uint32_t columns = 16 * rng.inclusive<uint32_t>(1, 16);
    const TensorType sharded({rows, columns}, Precision::F16, Layout::row_sharded(tiles));
    const TensorType single({rows, columns}, Precision::F16, Layout::row_sharded(1));
    const std::vector<OperatorDispatch> dispatches = {
        OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal},
        OperatorDispatch::Add{AddOptions{}, PointwiseInputMapping::TileLocal}};
    for (const OperatorDispatch& dispatch : dispatches) {
      const uint64_t sharded_cycles =
          model.operator_cycles(dispatch, pointwise_requirements(sharded.format),
                                std::vector<TensorType>{sharded}, sharded);
      const uint64_t single_cycles = model.operator_cycles(
          dispatch, pointwise_requirements(single.format), std::vector<TensorType>{single}, single);
      ASSERT_LE(sharded_cycles, single_cycles) << fmt::format("case {}", case_index);
    }
  }
}

// Compares two sources that differ only in padding_groups. With 2 heads of 24 columns packed
// without padding, the second head starts at element 24, in the middle of a 16-element word, so
// the heads take 2 + 3 = 5 words instead of 4 and the price rises by 5/4. Heads padded as groups
// take 4.
VYX_CHECK(randomized_group_padding_never_adds_split_panel_boundaries) {
  Rng rng(0x686561645F677264);
  uint32_t improvements = 0;
  for (uint32_t case_index = 0; case_index < 256; ++case_index) {
    const auto groups = rng.inclusive<uint16_t>(2, 16);
    uint32_t columns = 0;
    // Widths must be even, because an odd width has no word-fragment price and the optionals below
    // would be empty. Multiples of 16 are drawn again, since heads of that width start on word
    // boundaries anyway and could show no improvement.
    do {
      columns = 2 * rng.inclusive<uint32_t>(1, 64);
    } while (columns % 16 == 0);
    const auto panels = static_cast<uint16_t>(div_ceil<uint32_t>(columns, 16));
    const auto per = rng.inclusive<uint16_t>(1, panels);
    // The product is formed in 32 bits so that the range test sees the true value before it is
    // narrowed. With these ranges it is at most 16 × 8 = 128.
    const uint32_t grid_wide = uint32_t{groups} * per;
    ASSERT_LE(grid_wide, std::numeric_limits<uint16_t>::max())
        << fmt::format("case {}: grid overflows", case_index);
    const auto grid = static_cast<uint16_t>(grid_wide);
    const auto rows = rng.inclusive<uint32_t>(1, 128);
    const auto batch = rng.inclusive<uint32_t>(1, 4);

    // At most 16 × 126 = 2016, so the clamp is not reached. The width has to stay an exact
    // multiple of `columns`, or the panel price would be absent.
    const uint32_t merged_width = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{groups} * columns, std::numeric_limits<uint32_t>::max()));
    const TensorShape merged{batch, rows, merged_width};
    const TensorShape split{groups * batch, rows, columns};
    const Layout layout = Layout::mpu_left_result_grid(GemmOrientation::Normal, 16, grid, 1, grid,
                                                       GridOrder::ColumnsFast);
    Layout grouped_layout = layout;
    // The grouping only counts when this axis is the tensor's last dimension and the group count
    // equals the number of heads. Otherwise both prices would be equal in every case and the final
    // assertion would fail.
    grouped_layout.tiling.axes.front().padding_groups = groups;

    const TensorType ordinary(merged, Precision::F16, layout);
    const TensorType grouped(merged, Precision::F16, grouped_layout);
    const TensorType destination(split, Precision::F16,
                                 Layout::attention_query(static_cast<uint16_t>(groups * batch), 1));
    // The destination serves as both logical output and destination, and is the same in both
    // calls, so the base price is equal and only the word count of the source can differ.
    const auto ordinary_cycles =
        split_head_panel_exchange_cycles(ordinary, destination, destination);
    const auto grouped_cycles = split_head_panel_exchange_cycles(grouped, destination, destination);
    ASSERT_TRUE(ordinary_cycles.has_value()) << fmt::format("case {}", case_index);
    ASSERT_TRUE(grouped_cycles.has_value()) << fmt::format("case {}", case_index);
    if (*grouped_cycles < *ordinary_cycles)
      ++improvements;
    ASSERT_LE(*grouped_cycles, *ordinary_cycles)
        << fmt::format("random case {}: groups={} columns={} ordinary={} grouped={}", case_index,
                       groups, columns, *ordinary_cycles, *grouped_cycles);
  }
  // Some cases tie, for example 2 heads of 8 columns, which share a word and count as 2 words
  // either way. This makes sure that the comparison above was not met by ties alone.
  ASSERT_GT(improvements, 0u) << "no case improved";
}

// Sending and receiving overlap, so a price follows the larger direction and not the sum. With
// 1000 bytes out, 600 in, at most 3 fragments and 2 phases, the byte time is 250 and the fragment
// time 480; the larger one plus 2 × 600 gives 1680.
VYX_CHECK(randomized_exchange_endpoint_costs_overlap_opposite_directions) {
  const target::HardwareTarget target = target::HardwareTarget::Vyx21;
  Rng rng(0x66756C6C6475706C);
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    ExchangeEndpointTraffic traffic;
    const auto buses = rng.inclusive<uint16_t>(1, 32);
    for (uint16_t bus = 0; bus < buses; ++bus) {
      const auto bytes = rng.inclusive<uint64_t>(1, 0x100000);
      const auto fragments = rng.inclusive<uint64_t>(1, 256);
      traffic.add_outgoing(bus, bytes, fragments);
    }
    const auto tiles = rng.inclusive<uint16_t>(1, 64);
    for (uint16_t tile = 0; tile < tiles; ++tile) {
      const auto bytes = rng.inclusive<uint64_t>(1, 0x100000);
      const auto fragments = rng.inclusive<uint64_t>(1, 256);
      traffic.add_incoming(tile, bytes, fragments);
    }
    const uint64_t out = traffic.maximum_outgoing_bytes();
    const uint64_t in = traffic.maximum_incoming_bytes();
    const auto phases = rng.inclusive<uint64_t>(1, 32);
    const uint64_t fixed = saturating_mul(600, phases);

    const CostEstimate estimate = exchange::cost(traffic, phases, target);
    const uint64_t overlap = std::max(div_ceil<uint64_t>(std::max(out, in), 4),
                                      saturating_mul(160, traffic.maximum_fragments()));
    // The guard keeps the unsigned subtraction from wrapping when the estimate is below the fixed
    // part. It then yields 0, which still fails, because at least one fragment makes the overlap
    // 160 or more.
    ASSERT_EQ(estimate.cycles > fixed ? estimate.cycles - fixed : 0, overlap)
        << fmt::format("case {}", case_index);
    // Rebuilding the traffic from its four maxima must give the same cycles. rearrangement_cost
    // and reduction_metrics depend on this, as they have only maxima to offer and no list of
    // endpoints.
    const CostEstimate from_maxima = exchange::cost(
        ExchangeEndpointTraffic::from_maxima(out, in, traffic.maximum_outgoing_fragments(),
                                             traffic.maximum_incoming_fragments()),
        phases, target);
    ASSERT_EQ(from_maxima.cycles, estimate.cycles) << fmt::format("case {}", case_index);
    ASSERT_EQ(estimate.exchange_footprint.phases, phases) << fmt::format("case {}", case_index);
    const uint64_t chunk = 4 * uint64_t{target.exchange().maximum_transfer_words};
    // The chunk count is bounded from below only: it must cover the busiest endpoint's bytes in
    // chunks of the largest size, and separately the highest fragment count.
    ASSERT_GE(estimate.exchange_footprint.maximum_transfer_chunks_per_tile,
              div_ceil(std::max(out, in), chunk))
        << fmt::format("case {}", case_index);
    ASSERT_GE(estimate.exchange_footprint.maximum_transfer_chunks_per_tile,
              traffic.maximum_fragments())
        << fmt::format("case {}", case_index);
  }
}

}  // namespace vyx::codegen::cost::kernel::tests
