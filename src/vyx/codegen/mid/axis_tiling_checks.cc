// Randomized check of axis padding in layout resolution.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::tests {

// Each case works out the expected outcome from the drawn numbers alone and compares it with what
// `resolve` returns; the fixed seed makes a reported case index reproducible.
VYX_CHECK(randomized_axis_tiling_applies_or_rejects_padding) {
  Rng random(0x74696C65);  // "tile"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const std::size_t rank = random.inclusive<std::size_t>(1, 6);
    const std::size_t axis = random.half_open<std::size_t>(0, rank);
    const uint32_t extent = dimension(random);
    const uint32_t block_size = random.inclusive<uint32_t>(1, 32);
    const uint16_t partitions = random.inclusive<uint16_t>(1, 16);
    const uint16_t replicas = random.inclusive<uint16_t>(1, 4);
    const Padding padding = random.boolean() ? Padding::Reject : Padding::Zero;

    std::vector<uint32_t> dims;
    for (std::size_t d = 0; d < rank; ++d)
      dims.push_back(dimension(random));
    // The tiled axis takes `extent` in place of its own draw, so the expectations below can be
    // computed from it.
    dims[axis] = extent;
    const TensorShape shape(dims);

    // At most 16 partitions times 4 replicas give 64 tiles, so the cast to 16 bits loses nothing.
    const Layout layout = Layout::row_major(
        TensorTiling{static_cast<uint16_t>(partitions * replicas),
                     replicas,
                     {AxisTiling(TensorAxis::FromStart(static_cast<uint16_t>(axis)), partitions,
                                 block_size, padding)}});
    const auto result = layout.resolve(shape);

    // With extent 10 and block 4, `Reject` must fail here and `Zero` must pad to 12.
    if (padding == Padding::Reject && extent % block_size != 0) {
      ASSERT_TRUE(!result.has_value() && result.error().is<LayoutError::IndivisibleAxis>())
          << fmt::format("random case {}", case_index);
      continue;
    }
    const ResolvedLayout resolved = vyx::checks::require(result, "axis tiling resolution");
    const TensorShape& padded = resolved.padded_shape();
    // Under `Reject` only exact multiples get this far, and aligning leaves them unchanged, so one
    // check serves both modes.
    ASSERT_EQ(checked_align_up(extent, block_size), padded[axis])
        << fmt::format("random case {}", case_index);
    for (std::size_t d = 0; d < rank; ++d) {
      if (d != axis) {
        ASSERT_EQ(padded[d], dims[d]) << fmt::format("random case {}", case_index);
      }
    }
  }
}

}  // namespace vyx::codegen::mid::tests
