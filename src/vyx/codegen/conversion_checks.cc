// Randomized check that matrix results in the native transposed-left order on a 2-D tile grid
// convert to a logical linear layout element by element, and that the conversion plans.

#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/conversion.h"
#include "vyx/codegen/layout.h"

namespace vyx::codegen::conversion::tests {

// Draws 64 tile grids of up to 8 by 8 with matrix sizes to match, asks layout_conversion_strategy
// how to get from native to linear storage, and passes that answer on to plan_conversion. Planning
// has to succeed; the mappings themselves are not inspected.
VYX_CHECK(randomized_native_results_can_be_linearized_directly) {
  Rng rng(0x7374616765646C69);  // "stagedli"
  for (uint32_t c = 0; c < 64; ++c) {
    const uint16_t r = rng.inclusive<uint16_t>(1, 8);
    const uint16_t k = rng.inclusive<uint16_t>(1, 8);
    uint32_t rows = uint32_t{r} * 16 * rng.inclusive<uint32_t>(1, 4);
    // Leaves the last 16-row block partly filled: r = 2 with factor 3 gives 96, cut to 81 at the
    // lowest. The smallest result is 16 - 15 = 1, never zero.
    rows -= rng.inclusive<uint32_t>(0, 15);
    uint32_t columns = uint32_t{k} * 2 * rng.inclusive<uint32_t>(1, 8);
    columns -= rng.inclusive<uint32_t>(0, 1);
    const auto tile_count = static_cast<uint16_t>(r * k);

    // Strides 1 and r keep grid cells on distinct tiles: for r = 3, k = 2, cell (2, 1) is tile 2 +
    // 1 * 3 = 5 of 0 to 5.
    const Layout native{
        StorageOrder::Native(NativeKernelOrder::TransposedLeft),
        TensorTiling{tile_count,
                     1,
                     {AxisTiling(TensorAxis::FromEnd(2), r, 16, Padding::Zero).with_tile_stride(1),
                      AxisTiling(TensorAxis::FromEnd(1), k, 2, Padding::Zero).with_tile_stride(r)}},
        MemoryClass::Interleaved};
    const Layout linear = Layout::logical_linear(tile_count, 4);
    const TensorShape shape =
        rng.boolean() ? TensorShape{rows, columns} : TensorShape{1, rows, columns};
    if (!native.resolve(shape) || !linear.resolve(shape))
      continue;

    const ConversionStrategy strategy = layout_conversion_strategy(Precision::F16, native, linear);
    ASSERT_EQ(strategy, ConversionStrategy::DirectLogical) << fmt::format("random case {}", c);
    const auto planned = plan_conversion(shape, Precision::F16, native, linear, strategy);
    // error() is valid only on a failed plan, hence the guard.
    ASSERT_TRUE(planned.has_value()) << fmt::format(
        "random case {}: {}", c, planned.has_value() ? std::string() : planned.error().message());
  }
}

}  // namespace vyx::codegen::conversion::tests
