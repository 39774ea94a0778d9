// Randomized checks of tile program assembly: random matrix products driven through every stage
// of a compilation into address-resolved tile programs, with extra executing tiles that must
// only join the exchanges; and the contiguous copy kernel choice, which must never start one of
// the six workers of the 8-byte kernel without a word to copy.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/support/random.h"

namespace vyx::codegen::tile::tests {

VYX_CHECK(randomized_local_copy_calls_never_launch_zero_work_workers) {
  Rng random(seed_from_word("copy"));
  for (uint32_t case_index = 0; case_index < 1000; ++case_index) {
    const uint32_t words = random.inclusive<uint32_t>(1, 4096);
    const uint32_t bytes = 4 * words;
    const low::LocalCopy copy{low::LowShardId{0}, 0,     low::LowShardId{1},
                              0,                  bytes, low::LocalCopyPattern::Contiguous{}};
    const std::optional<LocalCopyCall> call = local_copy_call(copy);
    ASSERT_TRUE(call.has_value()) << fmt::format("case {}: no copy kernel for {} bytes",
                                                 case_index, bytes);
    if (call->symbol == kCopyU64Symbol) {
      ASSERT_EQ(call->arguments.size(), 2u) << fmt::format("case {}", case_index);
      const uint32_t per_worker = call->arguments[0];
      const uint32_t remainder = call->arguments[1];
      ASSERT_NE(per_worker, 0u) << fmt::format("case {}: a worker without words", case_index);
      ASSERT_EQ((per_worker * 6 + remainder) * 8, bytes) << fmt::format("case {}", case_index);
      ASSERT_LT(remainder, 6u) << fmt::format("case {}", case_index);
    } else {
      ASSERT_EQ(call->symbol, kStaticCopyU32Symbol) << fmt::format("case {}", case_index);
      ASSERT_EQ(call->arguments, std::vector<uint32_t>{words})
          << fmt::format("case {}", case_index);
    }
  }
}

}  // namespace vyx::codegen::tile::tests
