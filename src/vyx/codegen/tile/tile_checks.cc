// Randomized checks of tile program assembly: random matrix products driven through every stage
// of a compilation into tile programs whose every step address is the one placement and
// exchange lowering gave, with extra executing tiles that must only join the exchanges; and the
// copy kernel choice, which must never start one of the six workers of the 8-byte kernel
// without a word to copy, nor let a kernel reach bytes off its access width.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
#include "vyx/codegen/storage.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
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

// The address of the first byte of `view` once its shard is placed.
uint32_t placed_view_address(const low::LowProgram& program, const place::Placement& placement,
                             const low::ShardView& view) {
  const low::LowShard* shard = program.find_shard(view.shard);
  VYX_ASSERT(shard != nullptr, "a view of a shard outside the program");
  const std::vector<ByteSpan> spans = require(view_byte_spans(*shard, view), "view byte spans");
  VYX_ASSERT(!spans.empty(), "a view without bytes");
  const auto address = checked_add(placement.shard_addresses.at(view.shard), spans.front().offset);
  VYX_ASSERT(address.has_value(), "a view address past 32 bits");
  return *address;
}

// The placed address of a shard moved by `offset` bytes.
uint32_t placed_shard_address(const place::Placement& placement, low::LowShardId shard,
                              uint32_t offset) {
  const auto address = checked_add(placement.shard_addresses.at(shard), offset);
  VYX_ASSERT(address.has_value(), "a shard address past 32 bits");
  return *address;
}

// The address a step operand holds outside a repeat body; none for a loop pointer.
std::optional<uint32_t> absolute_address(const target::TileAddress& address) {
  if (const auto* absolute = std::get_if<target::TileAddress::Absolute>(&address.value))
    return absolute->address;
  return std::nullopt;
}

// The words a step runs: its row with the setup patch, if any, stored into it.
std::vector<uint32_t> executed_words(const target::ExchangeStep& step) {
  std::vector<uint32_t> words = step.program.words;
  if (!step.setup_patch)
    return words;
  const std::vector<uint32_t>& offsets = step.setup_patch->offsets.words;
  const std::vector<uint32_t>& values = step.setup_patch->values.words;
  VYX_ASSERT(offsets.size() == values.size(), "a setup patch with unpaired words");
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    VYX_ASSERT(offsets[i] % 4 == 0 && offsets[i] / 4 < words.size(),
               "a setup patch outside its row");
    words[offsets[i] / 4] = values[i];
  }
  return words;
}

// What one compilation's tile programs are resolved against.
struct Compilation {
  const low::LowProgram& program;
  const place::Placement& placement;
  const kernel::KernelBuildPlan& kernels;
  const std::vector<exchange::PhysicalExchangePhase>& phases;
  uint32_t exchange_code_base;
  uint32_t exchange_code_end;
};

// A compute tile's steps follow its work list item by item, and every address in them is the
// one the placement and the exchange lowering gave: a kernel's operands at the first byte of
// their views, a local copy's ends at their shards moved by the copy's offsets, an exchange row
// inside the exchange code region, running the phase's own program for the tile with its
// incoming base. Repeat bodies, addressed through loop pointers, are not entered.
void assert_steps_follow_placement(const Compilation& compiled, const low::TileWorkList& list,
                                   const target::TileProgram& tile_program, uint32_t case_index) {
  const std::string where = fmt::format("case {}: tile {}", case_index, list.tile);
  const low::LowProgram& program = compiled.program;
  const auto items = program.work(list);
  const std::vector<low::TileWorkRef> work(items.begin(), items.end());
  ASSERT_EQ(tile_program.steps.size(), work.size()) << where << ": one step per work item";
  for (std::size_t i = 0; i < work.size(); ++i) {
    const target::TileStep& step = tile_program.steps[i];
    const std::string item = fmt::format("{}: step {}", where, i);
    if (const auto* kernel_item = work[i].get_if<low::TileWorkRef::Kernel>()) {
      const low::KernelRun& run = *kernel_item->run;
      const auto* compute = std::get_if<target::ComputeStep>(&step.value);
      ASSERT_NE(compute, nullptr) << item << ": a kernel run gives a compute step";
      const kernel::PlannedKernelCall call =
          require(compiled.kernels.call(run, program.shards), "kernel call");
      ASSERT_EQ(compute->symbol, call.symbol) << item;
      ASSERT_EQ(absolute_address(compute->output_address),
                placed_view_address(program, compiled.placement, run.output))
          << item << ": the output address";
      ASSERT_EQ(compute->input_addresses.size(), run.inputs.size()) << item;
      for (std::size_t k = 0; k < run.inputs.size(); ++k) {
        ASSERT_FALSE(run.inputs[k].views.empty()) << item;
        ASSERT_EQ(absolute_address(compute->input_addresses[k]),
                  placed_view_address(program, compiled.placement, run.inputs[k].views.front()))
            << item << fmt::format(": the address of input {}", k);
      }
    } else if (const auto* copy_item = work[i].get_if<low::TileWorkRef::LocalCopy>()) {
      const low::LocalCopy& copy = *copy_item->copy;
      const auto* compute = std::get_if<target::ComputeStep>(&step.value);
      ASSERT_NE(compute, nullptr) << item << ": a local copy gives a compute step";
      ASSERT_EQ(absolute_address(compute->output_address),
                placed_shard_address(compiled.placement, copy.destination, copy.destination_offset))
          << item << ": the copy's destination";
      ASSERT_EQ(compute->input_addresses.size(), 1u) << item;
      ASSERT_EQ(absolute_address(compute->input_addresses.front()),
                placed_shard_address(compiled.placement, copy.source, copy.source_offset))
          << item << ": the copy's source";
    } else if (const auto* exchange_item = work[i].get_if<low::TileWorkRef::Exchange>()) {
      const auto* exchange = std::get_if<target::ExchangeStep>(&step.value);
      ASSERT_NE(exchange, nullptr) << item << ": an exchange gives an exchange step";
      const auto phase = std::ranges::find(compiled.phases, exchange_item->phase,
                                           &exchange::PhysicalExchangePhase::id);
      ASSERT_NE(phase, compiled.phases.end()) << item << ": a phase exchange lowering made";
      const std::optional<std::vector<uint32_t>>& own = phase->programs.at(list.tile);
      ASSERT_EQ(exchange->active, own.has_value()) << item;
      ASSERT_EQ(exchange->incoming_base, phase->incoming_bases.at(list.tile)) << item;
      const uint64_t row_end =
          uint64_t{exchange->program.address} + 4 * uint64_t{exchange->program.words.size()};
      ASSERT_TRUE(exchange->program.address % 4 == 0 &&
                  exchange->program.address >= compiled.exchange_code_base &&
                  row_end <= compiled.exchange_code_end)
          << item
          << fmt::format(": row [{:#x}, {:#x}) outside the exchange code [{:#x}, {:#x})",
                         exchange->program.address, row_end, compiled.exchange_code_base,
                         compiled.exchange_code_end);
      if (own) {
        ASSERT_EQ(executed_words(*exchange), *own) << item << ": the row runs the tile's program";
      }
    } else if (work[i].is<low::TileWorkRef::Repeat>()) {
      ASSERT_TRUE(std::holds_alternative<target::RepeatStep>(step.value)) << item;
    } else {
      ASSERT_TRUE(std::holds_alternative<target::CheckpointStep>(step.value)) << item;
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

    const Compilation compiled{program, placement,         kernels,
                               phases,  kExchangeCodeBase, lowering.exchange_code_end()};
    ASSERT_GE(lowering.exchange_code_end(), kExchangeCodeBase)
        << fmt::format("case {}: exchange_code_end >= 0x4D000", case_index);
    for (uint16_t tile = 0; tile < tiles; ++tile) {
      const target::TileProgram tile_program =
          require(lowering.lower_tile(tile), fmt::format("case {}: tile {}", case_index, tile));
      ASSERT_TRUE(std::ranges::any_of(tile_program.steps, is_compute_step))
          << fmt::format("case {}: tile {} has a compute step", case_index, tile);
      assert_rows_return(tile_program.steps, case_index, tile);
      ASSERT_NO_FATAL_FAILURE(assert_steps_follow_placement(compiled, program.tiles.at(tile),
                                                            tile_program, case_index));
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

namespace {

// The byte width a copy kernel reads and writes at once.
uint32_t access_width(std::string_view symbol) {
  if (symbol == kCopyU64Symbol || symbol == kStridedCopyU64Symbol)
    return 8;
  if (symbol == kStaticCopyU32Symbol)
    return 4;
  VYX_ASSERT(symbol == kStaticCopyU16Symbol, fmt::format("an unknown copy kernel {}", symbol));
  return 2;
}

bool all_multiples_of(uint32_t unit, std::initializer_list<uint32_t> values) {
  return std::ranges::all_of(values, [unit](uint32_t value) { return value % unit == 0; });
}

// Source and destination offsets the derived copies cycle through: both ends on 8-byte
// boundaries, one end on a 4-byte boundary only, one end on a 2-byte boundary only.
constexpr std::array<std::pair<uint32_t, uint32_t>, 6> kCopyOffsets = {
    {{8, 24}, {4, 0}, {0, 12}, {2, 8}, {16, 6}, {40, 64}}};
// What the derived strided copies add to their row length to get their source and destination
// strides: both aligned to 8 bytes, or one of them to 4 bytes only.
constexpr std::array<std::pair<uint32_t, uint32_t>, 4> kStrideGaps = {
    {{0, 0}, {8, 16}, {4, 0}, {0, 12}}};

// The kernels the derived copies took, so that the check can tell that every rule was reached.
struct CopyCoverage {
  uint32_t contiguous_u64 = 0;
  uint32_t u64_length_but_misaligned = 0;
  uint32_t contiguous_u32 = 0;
  uint32_t contiguous_u16 = 0;
  uint32_t strided = 0;
  uint32_t strided_refused = 0;
};

// A contiguous copy, whatever its offsets: the widest kernel whose width divides the length
// and both offsets is taken, the 8-byte one only from six words on so that each of its six
// workers gets a word, and its argument words move exactly the copy's bytes.
void assert_contiguous_call(const low::LocalCopy& copy, const std::string& label,
                            CopyCoverage& coverage) {
  const std::optional<LocalCopyCall> call = local_copy_call(copy);
  ASSERT_TRUE(call.has_value()) << label << ": no copy kernel";
  const uint32_t width = access_width(call->symbol);
  ASSERT_TRUE(all_multiples_of(width, {copy.bytes, copy.source_offset, copy.destination_offset}))
      << label << fmt::format(": {} reaches unaligned bytes", call->symbol);
  const bool u64_length = copy.bytes >= 48 && copy.bytes % 8 == 0;
  const bool u64_ends = all_multiples_of(8, {copy.source_offset, copy.destination_offset});
  const uint32_t widest = u64_length && u64_ends                                               ? 8
                          : all_multiples_of(4, {copy.source_offset, copy.destination_offset}) ? 4
                                                                                               : 2;
  ASSERT_EQ(width, widest) << label
                           << fmt::format(": {} is not the widest kernel that fits", call->symbol);
  if (width == 8) {
    ASSERT_EQ(call->symbol, kCopyU64Symbol) << label;
    ASSERT_EQ(call->arguments.size(), 2u) << label;
    ASSERT_NE(call->arguments[0], 0u) << label << ": a worker without words";
    ASSERT_LT(call->arguments[1], 6u) << label;
    ASSERT_EQ((uint64_t{call->arguments[0]} * 6 + call->arguments[1]) * 8, copy.bytes) << label;
    ++coverage.contiguous_u64;
    return;
  }
  ASSERT_EQ(call->arguments, std::vector<uint32_t>{copy.bytes / width}) << label;
  if (u64_length)
    ++coverage.u64_length_but_misaligned;
  ++(width == 4 ? coverage.contiguous_u32 : coverage.contiguous_u16);
}

// A copy of several rows apart: the strided 8-byte kernel when the row length, both offsets
// and both strides are multiples of 8, with the rows and strides as given; none otherwise,
// since the rows do not lie back to back for a contiguous kernel.
void assert_strided_call(const low::LocalCopy& copy, const low::LocalCopyPattern::Strided& strided,
                         const std::string& label, CopyCoverage& coverage) {
  const std::optional<LocalCopyCall> call = local_copy_call(copy);
  const bool aligned =
      all_multiples_of(8, {strided.row_bytes, copy.source_offset, copy.destination_offset,
                           strided.source_stride, strided.destination_stride});
  ASSERT_EQ(call.has_value(), aligned) << label;
  if (!call) {
    ++coverage.strided_refused;
    return;
  }
  ASSERT_EQ(call->symbol, kStridedCopyU64Symbol) << label;
  ASSERT_EQ(call->arguments,
            (std::vector<uint32_t>{strided.row_bytes / 8, strided.rows, strided.source_stride,
                                   strided.destination_stride}))
      << label;
  ++coverage.strided;
}

}  // namespace

VYX_CHECK(randomized_local_copy_calls_never_launch_zero_work_workers) {
  Rng random(seed_from_word("copy"));
  CopyCoverage coverage;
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

    // The drawn copies start at offset 0 on both ends, which every kernel accepts. Lowering
    // also copies between offsets inside shards and row by row, so each drawn length is copied
    // again between offsets cycled from a table, and as 2 to 4 rows of that length with strides
    // past the row, to reach the alignment rules of the wider kernels and the strided kernel.
    const auto [source_offset, destination_offset] = kCopyOffsets[case_index % kCopyOffsets.size()];
    const low::LocalCopy offset_copy{
        low::LowShardId{0}, source_offset, low::LowShardId{1},
        destination_offset, bytes,         low::LocalCopyPattern::Contiguous{}};
    ASSERT_NO_FATAL_FAILURE(assert_contiguous_call(
        offset_copy, fmt::format("case {}: {}", case_index, debug_text(offset_copy)), coverage));

    const auto [source_gap, destination_gap] =
        kStrideGaps[(case_index / kCopyOffsets.size()) % kStrideGaps.size()];
    const low::LocalCopyPattern::Strided strided{.rows = 2 + case_index % 3,
                                                 .row_bytes = bytes,
                                                 .source_stride = bytes + source_gap,
                                                 .destination_stride = bytes + destination_gap};
    const low::LocalCopy strided_copy{low::LowShardId{0}, source_offset,        low::LowShardId{1},
                                      destination_offset, strided.rows * bytes, strided};
    ASSERT_NO_FATAL_FAILURE(assert_strided_call(
        strided_copy, strided, fmt::format("case {}: {}", case_index, debug_text(strided_copy)),
        coverage));
  }
  // Every rule of the kernel choice was reached by some derived copy.
  EXPECT_GT(coverage.contiguous_u64, 0u);
  EXPECT_GT(coverage.u64_length_but_misaligned, 0u);
  EXPECT_GT(coverage.contiguous_u32, 0u);
  EXPECT_GT(coverage.contiguous_u16, 0u);
  EXPECT_GT(coverage.strided, 0u);
  EXPECT_GT(coverage.strided_refused, 0u);
}

}  // namespace vyx::codegen::tile::tests
