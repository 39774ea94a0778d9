#include "vyx/codegen/mid/check_helpers.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vyx::codegen::mid::tests {
namespace {

// The checks' case sequences depend on every helper drawing a fixed number of values in a fixed
// order, so a random format must follow exactly three booleans: tiling, memory class, precision.
TEST(RandomFormat, FollowsThreeBooleansInOrder) {
  for (uint64_t seed = 0; seed < 32; ++seed) {
    for (const uint16_t tiles : {uint16_t{1}, uint16_t{7}}) {
      Rng random(seed);
      Rng replay(seed);
      const TensorFormat drawn = random_format(random, tiles);

      const bool replicated = replay.boolean();
      const bool interleaved = replay.boolean();
      const bool f16 = replay.boolean();
      Layout layout =
          Layout::row_major(replicated ? TensorTiling::replicated(tiles)
                                       : TensorTiling::sharded(TensorAxis::FromEnd(2), tiles));
      layout.memory_class = interleaved ? MemoryClass::Interleaved : MemoryClass::Standard;
      EXPECT_EQ(drawn, format(f16 ? Precision::F16 : Precision::F32, layout)) << "seed " << seed;
      EXPECT_EQ(random.next_u64(), replay.next_u64()) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace vyx::codegen::mid::tests
