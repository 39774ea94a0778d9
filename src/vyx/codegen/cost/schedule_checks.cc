// Randomized check that the planner's price of an explicit stage schedule is the price of the
// work tile-level lowering emits for it: one row of a value copied to several values, on the
// same tiles or on tiles further on, followed by zero-fill kernels over all or part of the
// tiles. The price is recomputed from the lowered program alone, with the generic exchange,
// local-copy and kernel prices.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/schedule.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::schedule::tests {

using vyx::checks::require;

namespace {

using mid::MidValue;
using mid::MidValueId;
using mid::stage::GridExpr;
using mid::stage::Stage;
using mid::stage::StageDomain;
using mid::stage::StageKernel;
using mid::stage::StageMove;
using mid::stage::StageView;

constexpr target::HardwareTarget kScheduleCheckTarget = target::HardwareTarget::Vyx21;

MidValueId schedule_check_value_id(std::size_t index) {
  return MidValueId::from_index(static_cast<uint32_t>(index));
}

// At coordinates (t, r): local row r of the value's shard t.
StageView schedule_check_row_view(MidValueId value, uint32_t shard_offset = 0) {
  return StageView{
      value, GridExpr::affine(shard_offset, {{0, 1}}), {{0, GridExpr::affine(0, {{1, 1}}), 1, 1}}};
}

// Every row of every shard of value 0 copied to the same row of `destination`.
StageMove schedule_check_move(MidValueId destination, const StageDomain& domain,
                              const CopyGeometry& geometry) {
  return StageMove{domain,
                   schedule_check_row_view(schedule_check_value_id(0)),
                   schedule_check_row_view(destination),
                   {geometry}};
}

// Zeroes every row of `count` shards of `output`, from shard `offset` on.
StageKernel schedule_check_fill_zero(MidValueId output, uint16_t count, uint16_t offset,
                                     uint32_t rows_per_tile) {
  return StageKernel{StageDomain{{{0, count}, {1, rows_per_tile}}},
                     codegen::kernel::TileKernelSpec::FillZero{},
                     {},
                     schedule_check_row_view(output, offset),
                     {}};
}

// The schedule's price recomputed from the work lowering emitted for it: the first exchange
// phase's endpoint traffic with every tile's local copies, then the busiest tile's kernels.
CostEstimate emitted_cost(const low::LowProgram& program, uint32_t case_index) {
  ExchangeEndpointTraffic traffic;
  for (const low::LogicalExchange& exchange : program.exchange_phases.at(0).transfers) {
    const auto* planned = exchange.order.get_if<low::ExchangeOrder::Planned>();
    VYX_ASSERT(planned != nullptr,
               fmt::format("case {}: schedule emitted a non-planned exchange", case_index));
    const uint64_t bytes = planned->geometry.bytes();
    const uint64_t fragments = exchange::copy_transfers(planned->geometry, kScheduleCheckTarget);
    const uint16_t source_tile = program.find_shard(exchange.source.shard)->tile;
    traffic.add_outgoing(static_cast<uint16_t>(source_tile / 2), bytes, fragments);
    for (const low::ShardView& destination : exchange.destinations)
      traffic.add_incoming(program.find_shard(destination.shard)->tile, bytes, fragments);
  }
  std::vector<uint64_t> local_cycles;
  uint64_t kernel_cycles = 0;
  for (const low::TileWorkList& list : program.tiles) {
    uint64_t copy_bytes = 0;
    uint64_t copies = 0;
    uint64_t tile_kernels = 0;
    for (const low::TileWorkRef& work : program.work(list)) {
      if (const auto* copy = work.get_if<low::TileWorkRef::LocalCopy>()) {
        copy_bytes = saturating_add(copy_bytes, copy->copy->bytes);
        copies = saturating_add(copies, 1);
      } else if (const auto* run = work.get_if<low::TileWorkRef::Kernel>()) {
        tile_kernels = saturating_add(tile_kernels,
                                      tile_kernel_cycles(run->run->kernel(), kScheduleCheckTarget));
      }
    }
    local_cycles.push_back(local_copy_cycles(copy_bytes, copies, kScheduleCheckTarget));
    kernel_cycles = std::max(kernel_cycles, tile_kernels);
  }
  const CostEstimate exchange =
      exchange::cost_with_local(traffic, local_cycles, kScheduleCheckTarget);
  CostEstimate compute;
  compute.cycles = kernel_cycles;
  return exchange.sequence(compute);
}

}  // namespace

// Every value is `rows` × `columns` F16, its rows split over the tiles; value 0 is the source of
// every move and the values from 2 on lie `offset` tiles further on. The moves go from value 0
// to value 1 (same tiles) and to each of values 2 .. k + 1 (k values on other tiles), so each
// row sent is one exchange with k destinations, and splitting the k + 1 moves at m in
// [2, k + 1) leaves a remote move in both Move stages. The zero-fill kernels write a value of
// their own, k + 2: had they written value k + 1, that value would be both copied into and
// zeroed within one schedule, and the copy could be dropped without any property noticing.
VYX_CHECK(randomized_schedule_work_matches_generic_low_emission) {
  Rng random(0x73636865645F776B);  // "sched_wk"
  for (uint32_t case_index = 0; case_index < 48; ++case_index) {
    const auto tiles = random.inclusive<uint16_t>(2, 12);
    const auto rows_per_tile = random.inclusive<uint32_t>(2, 5);
    const uint32_t rows = tiles * rows_per_tile;
    const uint32_t run = random.boolean() ? 8 * random.inclusive<uint32_t>(1, 8)
                                          : 2 * random.inclusive<uint32_t>(1, 15);
    const auto inner_count = random.inclusive<uint32_t>(1, 4);
    const auto outer_count = random.inclusive<uint32_t>(1, 3);
    const uint32_t row_bytes = run * inner_count * outer_count;
    const uint32_t columns = (row_bytes + 1) / 2;
    const auto offset = random.half_open<uint16_t>(1, tiles);
    const auto k = random.inclusive<uint32_t>(2, 4);

    std::vector<MidValue> values;
    for (std::size_t index = 0; index < k + 3; ++index) {
      MidValue value;
      value.id = schedule_check_value_id(index);
      value.tensor_type = TensorType({rows, columns}, Precision::F16, Layout::row_sharded(tiles));
      value.allocation_root = value.id;
      value.storage_group = value.id;
      value.tile_offset = index < 2 ? 0 : offset;
      values.push_back(std::move(value));
    }

    // One whole row: `outer_count` groups of `inner_count` runs.
    const CopyGeometry geometry{
        0, 0, run, {{inner_count, run, run}, {outer_count, run * inner_count, run * inner_count}}};
    const StageDomain domain{{{0, tiles}, {1, rows_per_tile}}};
    std::vector<StageMove> moves;
    for (std::size_t destination = 1; destination <= k + 1; ++destination)
      moves.push_back(schedule_check_move(schedule_check_value_id(destination), domain, geometry));

    const MidValueId output = schedule_check_value_id(k + 2);
    std::vector<StageKernel> kernels;
    if (random.boolean()) {
      kernels.push_back(schedule_check_fill_zero(output, tiles, 0, rows_per_tile));
      kernels.push_back(schedule_check_fill_zero(output, tiles, 0, rows_per_tile));
    } else {
      const auto split = random.half_open<uint16_t>(1, tiles);
      kernels.push_back(schedule_check_fill_zero(output, split, 0, rows_per_tile));
      kernels.push_back(schedule_check_fill_zero(output, static_cast<uint16_t>(tiles - split),
                                                 split, rows_per_tile));
    }

    const std::vector<Stage> single = {Stage::Move{moves}, Stage::Compute{kernels}};
    const auto cut = static_cast<std::ptrdiff_t>(random.half_open<std::size_t>(2, moves.size()));
    const std::vector<Stage> separate = {
        Stage::Move{{moves.begin(), moves.begin() + cut}},
        Stage::Move{{moves.begin() + cut, moves.end()}},
        Stage::Compute{kernels},
    };

    mid::MidGraph graph;
    graph.values = values;
    mid::MidOperation operation;
    operation.inputs = {schedule_check_value_id(0)};
    operation.results = {output};
    operation.kind = mid::MidOperationKind::Schedule{single};
    graph.operations = {operation};
    graph.outputs = {output};

    const PipelineConfig config(tiles);
    const auto lowered = low::lower_to_tiles(graph, config);
    VYX_ASSERT(lowered.has_value(),
               fmt::format("case {}: {}", case_index, debug_text(lowered.error())));
    ASSERT_EQ(lowered->exchange_phases.size(), 1u) << fmt::format("case {}", case_index);
    for (const low::LogicalExchange& exchange : lowered->exchange_phases[0].transfers)
      ASSERT_EQ(exchange.destinations.size(), k) << fmt::format("case {}", case_index);

    graph.operations[0].kind = mid::MidOperationKind::Schedule{separate};
    const auto split_lowered = low::lower_to_tiles(graph, config);
    VYX_ASSERT(split_lowered.has_value(),
               fmt::format("separate case {}: {}", case_index, debug_text(split_lowered.error())));
    ASSERT_EQ(split_lowered->exchange_phases.size(), 2u) << fmt::format("case {}", case_index);

    const CostEstimate expected = emitted_cost(*lowered, case_index);
    const auto estimated = estimate(single, values, tiles, kScheduleCheckTarget);
    ASSERT_TRUE(estimated.has_value()) << fmt::format("case {}", case_index);
    ASSERT_EQ(*estimated, expected) << fmt::format("case {}: estimated {}, emitted {}", case_index,
                                                   debug_text(*estimated), debug_text(expected));
  }
}

}  // namespace vyx::codegen::cost::schedule::tests
