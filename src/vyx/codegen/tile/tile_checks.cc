// Randomized checks of tile program assembly: random matrix products driven through every stage
// of a compilation into address-resolved tile programs, with extra executing tiles that must
// only join the exchanges; and the contiguous copy kernel choice, which must never start one of
// the six workers of the 8-byte kernel without a word to copy.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/support/random.h"
#include "vyx/target/hardware.h"
#include "vyx/target/instruction.h"

namespace vyx::codegen::tile::tests {

using vyx::checks::require;

namespace {

bool is_compute_step(const target::TileStep& step) {
  return std::holds_alternative<target::ComputeStep>(step.value);
}

bool is_inactive_exchange_step(const target::TileStep& step) {
  const auto* exchange = std::get_if<target::ExchangeStep>(&step.value);
  return exchange != nullptr && !exchange->active;
}

// Every exchange row the steps execute, repeat bodies included, ends with the return word.
void assert_rows_return(std::span<const target::TileStep> steps, uint32_t case_index,
                        uint16_t tile) {
  for (const target::TileStep& step : steps) {
    if (const auto* exchange = std::get_if<target::ExchangeStep>(&step.value)) {
      const std::vector<uint32_t>& words = exchange->program.words;
      ASSERT_FALSE(words.empty()) << fmt::format("case {}: tile {} runs an empty exchange row",
                                                 case_index, tile);
      ASSERT_EQ(words.back(), target::RETURN_INSTRUCTION)
          << fmt::format("case {}: the last word of tile {}'s exchange row", case_index, tile);
    } else if (const auto* repeat = std::get_if<target::RepeatStep>(&step.value)) {
      assert_rows_return(repeat->body, case_index, tile);
    }
  }
}

}  // namespace

VYX_CHECK(randomized_gemms_finalize_to_address_resolved_tile_programs) {
  constexpr uint32_t kExchangeCodeBase = 0x4D000;
  Rng random(seed_from_word("tile"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = static_cast<uint16_t>(1U << random.inclusive<uint32_t>(0, 3));
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 2);

    const low::LowProgram program = low::tests::lowered_fixed_format_gemm(
        tiles, {rows, 64}, columns, low::tests::single_count_config(tiles));
    const place::Placement placement = require(place::place(program), "placement");
    const kernel::KernelBuildPlan kernels =
        require(kernel::KernelBuildPlan::from_program(program), "kernel build plan");
    const std::vector<exchange::PhysicalExchangePhase> phases = require(
        exchange::lower_exchanges(program, placement, target::HardwareTarget::Vyx21),
        "exchange lowering");
    const auto execution_tiles =
        static_cast<uint16_t>(tiles + random.inclusive<uint16_t>(1, 4));
    const TileProgramLowering lowering =
        require(TileProgramLowering::create(program, placement, phases, kernels, kExchangeCodeBase,
                                            execution_tiles, false),
                "tile program assembly");

    ASSERT_GE(lowering.exchange_code_end(), kExchangeCodeBase)
        << fmt::format("case {}: exchange_code_end >= 0x4D000", case_index);
    for (uint16_t tile = 0; tile < tiles; ++tile) {
      const target::TileProgram tile_program =
          require(lowering.lower_tile(tile), fmt::format("case {}: tile {}", case_index, tile));
      ASSERT_TRUE(std::ranges::any_of(tile_program.steps, is_compute_step))
          << fmt::format("case {}: tile {} has a compute step", case_index, tile);
      assert_rows_return(tile_program.steps, case_index, tile);
    }
    for (uint16_t tile = tiles; tile < execution_tiles; ++tile) {
      const target::TileProgram tile_program =
          require(lowering.lower_tile(tile), fmt::format("case {}: tile {}", case_index, tile));
      ASSERT_EQ(tile_program.steps.size(), phases.size())
          << fmt::format("case {}: steps of extra tile {} == physical phases", case_index, tile);
      ASSERT_TRUE(std::ranges::all_of(tile_program.steps, is_inactive_exchange_step))
          << fmt::format("case {}: extra tile {} runs only inactive exchange steps", case_index,
                         tile);
    }
  }
}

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
