// Randomized checks of placement: planned and lowered matrix products put every shard in its
// memory class and give kernel operands that need memory elements of their own whole, unshared
// elements, also when only the kernel runs say so; a point-wise chain reuses its inputs' storage
// once they are dead; and a compact-low arena never grows past the largest single phase of
// short-lived allocations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/kernel/materialize.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/arena.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::place::tests {

using vyx::checks::require;

namespace {

// 2 to the power of a draw from [0, 3]: 1, 2, 4 or 8 tiles.
uint16_t placement_check_tiles(Rng& random) {
  return static_cast<uint16_t>(1U << random.inclusive<uint32_t>(0, 3));
}

low::LowProgram planned_and_lowered(const ComputeGraph& graph, const PipelineConfig& config,
                                    mid::MidGraph& planned) {
  planned = require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");
  return require(low::lower_to_tiles(planned, config), "tile-level lowering");
}

// The memory elements [first, end) that `bytes` bytes at `address` touch, in units of
// `element` bytes.
std::pair<uint32_t, uint32_t> element_range(uint32_t address, uint32_t bytes, uint32_t element) {
  const uint32_t end = saturating_add_u32(address, bytes);
  return {address / element, end / element + (end % element != 0 ? 1 : 0)};
}

// Every shard of `program` has an address of `placement` in its memory class, every kernel run
// materializes on the placed addresses, and the operands a run needs in distinct memory
// elements start on element boundaries and share no element with another such operand of
// their class.
void assert_placement_respects_classes_and_kernel_views(const low::LowProgram& program,
                                                        const Placement& placement,
                                                        const kernel::KernelBuildPlan& plan,
                                                        const std::string& label) {
  ASSERT_EQ(placement.shard_addresses.size(), program.shards.size()) << label;
  for (const low::LowShard& shard : program.shards) {
    const uint32_t address = placement.shard_addresses.at(shard.id);
    if (shard.tensor_type.format.layout.memory_class == MemoryClass::Interleaved) {
      ASSERT_TRUE(address >= target::VYX21_INTERLEAVED_MEMORY_BASE &&
                  address < target::VYX21_APPLICATION_MEMORY_LIMIT)
          << fmt::format("{}: interleaved shard {} at {:#x}", label, shard.id.index(), address);
    } else {
      ASSERT_GE(address, target::VYX21_DATA_BASE)
          << fmt::format("{}: standard shard {}", label, shard.id.index());
    }
  }

  const std::map<low::LowShardId, target::TileAddress> no_overrides;
  const kernel::PlacedShardAddresses addresses(placement.shard_addresses);
  const auto shard_of = [](const low::ShardView& view) { return view.shard; };
  for (const low::TileWorkList& list : program.tiles) {
    low::SpanMemo spans;
    for (const low::TileWorkRef& work : program.work(list)) {
      const auto* item = work.get_if<low::TileWorkRef::Kernel>();
      if (item == nullptr)
        continue;
      const low::KernelRun& run = *item->run;
      require(
          kernel::materialize_kernel_run(run, program.shards, spans, addresses, plan, no_overrides),
          "kernel run materialization");
      for (const auto& group : run.memory_space().distinct_element_groups) {
        std::vector<low::LowShardId> operands;
        for (const MemoryOperand& operand : group) {
          if (const auto* input = operand.get_if<MemoryOperand::Input>()) {
            VYX_ASSERT(input->index < run.inputs.size(),
                       "a memory operand names an input the run does not have");
            for (const low::ShardView& view : run.inputs[input->index].views)
              operands.push_back(shard_of(view));
          } else {
            operands.push_back(shard_of(run.output));
          }
        }
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (const low::LowShardId id : operands) {
          const low::LowShard& shard = program.shards[id.index()];
          const std::size_t members[] = {id.index()};
          const uint32_t element = memory_element_size(program, members);
          const uint32_t address = placement.shard_addresses.at(id);
          ASSERT_EQ(address % element, 0u) << fmt::format("{}: shard {}", label, id.index());
          const uint32_t bytes = require(shard_storage_bytes(shard), "shard storage bytes");
          ranges.push_back(element_range(address, bytes, element));
        }
        for (std::size_t i = 0; i < operands.size(); ++i) {
          for (std::size_t j = i + 1; j < operands.size(); ++j) {
            const auto class_of = [&](low::LowShardId id) {
              return program.shards[id.index()].tensor_type.format.layout.memory_class;
            };
            if (class_of(operands[i]) != class_of(operands[j]))
              continue;
            ASSERT_TRUE(ranges[i].second <= ranges[j].first || ranges[j].second <= ranges[i].first)
                << fmt::format("{}: shards {} and {} share a memory element", label,
                               operands[i].index(), operands[j].index());
          }
        }
      }
    }
  }
}

// `program` without the distinct-element marks lowering gave its shards, and how many it
// cleared.
std::pair<low::LowProgram, std::size_t> without_element_marks(low::LowProgram program) {
  std::size_t cleared = 0;
  for (low::LowShard& shard : program.shards) {
    if (shard.allocation.memory_element == MemoryElementRequirement::Distinct) {
      shard.allocation.memory_element = MemoryElementRequirement::Any;
      ++cleared;
    }
  }
  return {std::move(program), cleared};
}

}  // namespace

VYX_CHECK(randomized_gemm_placement_respects_classes_and_kernel_views) {
  Rng random(0x706C6163);  // "plac"
  for (uint32_t case_index = 0; case_index < 48; ++case_index) {
    const uint16_t tiles = placement_check_tiles(random);
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 2);

    const low::LowProgram program =
        low::tests::lowered_fixed_format_gemm(tiles, {rows, 64}, columns, PipelineConfig(tiles));
    const Placement placement = require(place(program), "placement");
    const kernel::KernelBuildPlan plan =
        require(kernel::KernelBuildPlan::from_program(program), "kernel build plan");
    ASSERT_NO_FATAL_FAILURE(assert_placement_respects_classes_and_kernel_views(
        program, placement, plan, fmt::format("case {}", case_index)));

    // Lowering already marks the shards of the products' operands for distinct memory elements,
    // so the placement above would keep them apart even if it ignored what the kernel runs
    // ask. Placement must derive those marks from the runs themselves: the same program with
    // its marks cleared must be placed as well.
    ASSERT_TRUE(std::ranges::any_of(program.kernel_runs, [](const low::KernelRun& run) {
      return !run.memory_space().distinct_element_groups.empty();
    })) << fmt::format("case {}: no kernel run asks for distinct memory elements", case_index);
    const auto [unmarked, cleared] = without_element_marks(program);
    ASSERT_GT(cleared, 0u) << fmt::format("case {}: lowering marked no shard", case_index);
    const Placement unmarked_placement = require(place(unmarked), "placement without marks");
    ASSERT_NO_FATAL_FAILURE(assert_placement_respects_classes_and_kernel_views(
        unmarked, unmarked_placement, plan, fmt::format("case {} without marks", case_index)));
  }
}

VYX_CHECK(randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  Rng random(0x6C697665);  // "live"
  for (uint32_t case_index = 0; case_index < 48; ++case_index) {
    const uint16_t tiles = placement_check_tiles(random);
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);

    ComputeGraph graph;
    const ValueId left = require(graph.host_input("left", {rows, 64}), "left");
    const ValueId right = require(graph.host_input("right", {rows, 64}), "right");
    const ValueId sum = require(graph.add(left, right), "add");
    const ValueId activated = require(graph.gelu(sum), "gelu");
    require(graph.set_outputs({activated}), "outputs");
    const TensorFormat rows_on_tiles{Precision::F16, Layout::row_sharded(tiles)};
    // The addition has no device kernel yet.
    const PipelineConfig config = mid::tests::planning_any_kernel(PipelineConfig(tiles))
                                      .with_input(left, rows_on_tiles)
                                      .with_input(right, rows_on_tiles);
    mid::MidGraph planned;
    const low::LowProgram program = planned_and_lowered(graph, config, planned);
    ASSERT_GE(planned.operations.size(), 2u) << fmt::format("case {}", case_index);
    ASSERT_GE(planned.inputs.size(), 2u) << fmt::format("case {}", case_index);
    const mid::MidValueId planned_sum = planned.operations[0].results.at(0);
    const mid::MidValueId planned_activated = planned.operations[1].results.at(0);
    const Placement placement = require(place(program), "placement");

    for (uint16_t tile = 0; tile < tiles; ++tile) {
      const auto address_on_tile = [&](mid::MidValueId value) {
        const low::ShardDefinition definition = low::ShardDefinition::Value{value};
        const auto shard = std::ranges::find_if(program.shards, [&](const low::LowShard& s) {
          return s.tile == tile && s.definition == definition;
        });
        VYX_ASSERT(
            shard != program.shards.end(),
            fmt::format("case {}: no shard of a planned value on tile {}", case_index, tile));
        return placement.shard_addresses.at(shard->id);
      };
      const uint32_t first = address_on_tile(planned.inputs[0].value);
      const uint32_t second = address_on_tile(planned.inputs[1].value);
      const uint32_t added = address_on_tile(planned_sum);
      const uint32_t result = address_on_tile(planned_activated);
      // Both inputs are live while the addition runs.
      ASSERT_NE(added, first) << fmt::format("case {}: tile {}", case_index, tile);
      ASSERT_NE(added, second) << fmt::format("case {}: tile {}", case_index, tile);
      // At the GELU both inputs are dead; their storage is reused from its lower end.
      ASSERT_EQ(result, std::min(first, second))
          << fmt::format("case {}: tile {}", case_index, tile);
    }
  }
}

VYX_CHECK(randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  Rng random(0x636F6D7061637421);  // "compact!"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint32_t persistent = random.inclusive<uint32_t>(1, 4096);
    Arena arena({AddressRegion{0, 0x100000}}, true);
    ASSERT_TRUE(arena.allocate(persistent, 4, 0, std::numeric_limits<uint32_t>::max()))
        << fmt::format("case {}: the persistent allocation", case_index);

    uint32_t bound = persistent;
    const uint32_t phases = random.inclusive<uint32_t>(2, 16);
    for (uint32_t phase = 1; phase <= phases; ++phase) {
      uint32_t cursor = persistent;
      const uint32_t count = random.inclusive<uint32_t>(1, 8);
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t alignment = 1U << random.inclusive<uint32_t>(2, 10);
        const uint32_t bytes = random.inclusive<uint32_t>(1, 0x4000);
        const uint32_t aligned = require(align_up(cursor, alignment), "aligned cursor");
        const auto next = checked_add(aligned, bytes);
        ASSERT_TRUE(next.has_value()) << fmt::format("case {}: cursor overflow", case_index);
        cursor = *next;
        ASSERT_TRUE(arena.allocate(bytes, alignment, phase, phase))
            << fmt::format("case {}: phase {} allocation {}", case_index, phase, k);
      }
      bound = std::max(bound, cursor);
    }
    ASSERT_LE(arena.maximum_cursor(), bound) << fmt::format("case {}", case_index);
  }
}

}  // namespace vyx::codegen::place::tests
