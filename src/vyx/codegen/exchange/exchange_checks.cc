// Randomized checks of exchange lowering: every exchange phase of a planned, lowered and placed
// matrix product becomes one executable row per tile; and on random transfer sets with maximal
// hazards the greedy scheduler hands out every piece once, keeps every hazard in order and never
// lets a tile send two pieces or receive two pieces at once.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/exchange/schedule.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"
#include "vyx/target/exchange/cycles.h"
#include "vyx/target/hardware.h"
#include "vyx/target/instruction.h"

namespace vyx::codegen::exchange::tests {

using vyx::checks::require;

namespace {

// A cycle interval [start, end) of one scheduled transfer.
using CycleInterval = std::pair<uint32_t, uint32_t>;

// A transfer of 1 to min(tiles, 8) - 1 distinct other tiles, reading and writing from address 0.
PendingTransfer random_zero_address_transfer(Rng& random, uint16_t tiles) {
  const auto source = random.inclusive<uint16_t>(0, static_cast<uint16_t>(tiles - 1));
  // One less than the smaller of tiles and 8 leaves a tile over for the source, so the loop below
  // can find enough others: 2 tiles give a count of 1, 32 tiles a count of 1 to 7. With a single
  // tile the range would run from 1 to 0, so tiles must be at least 2.
  const auto most = static_cast<uint16_t>(std::min<uint16_t>(tiles, 8) - 1);
  const auto count = random.inclusive<uint16_t>(1, most);
  std::vector<target::TransferEndpoint> destinations;
  const auto endpoint = [](uint16_t tile) { return target::TransferEndpoint::from({tile, 0}); };
  // Draws again whenever the tile is the source or already chosen. The loop can end because count
  // is smaller than the number of tiles.
  while (destinations.size() < count) {
    const auto tile = random.inclusive<uint16_t>(0, static_cast<uint16_t>(tiles - 1));
    const bool chosen = std::any_of(
        destinations.begin(), destinations.end(),
        [&](const target::TransferEndpoint& destination) { return destination.tile == tile; });
    if (tile != source && !chosen)
      destinations.push_back(endpoint(tile));
  }
  const auto words = random.inclusive<uint32_t>(
      1, target::HardwareTarget::Vyx21.exchange().maximum_transfer_words);
  PendingTransfer transfer;
  // With address 0 on both sides, transfers that meet on a tile also meet in its memory, which is
  // what makes the hazards dense.
  transfer.physical = target::PhysicalTransfer{
      source, {0}, std::move(destinations), words, target::TransferWidth::Word32};
  // The shard id is taken from the tile number, so transfers from one tile name the same source
  // shard.
  transfer.source_shard = low::LowShardId::from_index(source);
  transfer.source_offset = 0;
  // Comes after the address, word count and shard are set, the same order in which cut_pieces
  // fills a piece.
  transfer.refresh_source_elements();
  return transfer;
}

bool receives_on(const PendingTransfer& transfer, uint16_t tile) {
  return std::any_of(
      transfer.physical.destinations.begin(), transfer.physical.destinations.end(),
      [&](const target::TransferEndpoint& destination) { return destination.tile == tile; });
}

// Sorted intervals end no later than the next one starts.
bool disjoint_in_order(std::vector<CycleInterval> intervals) {
  // Once sorted by start, comparing neighbours is enough: if no interval runs past the start of
  // the next, none can reach a later one either. The list is taken by value, so sorting leaves the
  // caller's order alone. Lists of zero or one interval pass.
  std::sort(intervals.begin(), intervals.end());
  return std::adjacent_find(intervals.begin(), intervals.end(),
                            [](const CycleInterval& first, const CycleInterval& second) {
                              // Touching is allowed, as the end is exclusive: [0, 4) and [4, 6)
                              // pass, [0, 5) and [4, 6) do not.
                              return first.second > second.first;
                            }) == intervals.end();
}

}  // namespace

// Builds a small matrix product, places it, lowers its exchanges and then examines the result from
// the phase down to the single row. The seed is fixed, so the case number in a failure message is
// enough to find the shapes again.
VYX_CHECK(randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  Rng random(0x65786368);  // "exch"
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // Shifting by 1 to 3 gives 2, 4 or 8 tiles.
    const auto tiles = static_cast<uint16_t>(1U << random.inclusive<uint32_t>(1, 3));
    // A multiple of the tile count, so the rows divide evenly: 2 tiles get 2 to 16 rows, 8 tiles
    // get 8 to 64.
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = 64 * random.inclusive<uint32_t>(1, 2);

    const low::LowProgram program =
        low::tests::lowered_fixed_format_gemm(tiles, {rows, 64}, columns, PipelineConfig(tiles));
    const place::Placement placement = require(place::place(program), "placement");
    const std::vector<PhysicalExchangePhase> phases = require(
        lower_exchanges(program, placement, target::HardwareTarget::Vyx21), "exchange lowering");

    VYX_ASSERT(phases.size() == program.exchange_phases.size(),
               fmt::format("case {}: {} physical phases for {} exchange phases", case_index,
                           phases.size(), program.exchange_phases.size()));
    for (const PhysicalExchangePhase& phase : phases) {
      const auto where = fmt::format("case {}: phase {}", case_index, phase.id.index());
      VYX_ASSERT(phase.programs.size() == tiles, where + ": programs.len() == tiles");
      VYX_ASSERT(phase.activities.size() == tiles, where + ": activities.len() == tiles");
      VYX_ASSERT(phase.event_cycles != 0, where + ": event_cycles != 0");
      VYX_ASSERT(std::any_of(phase.activities.begin(), phase.activities.end(),
                             [](const auto& activities) { return !activities.empty(); }),
                 where + ": some tile has an activity");
      for (const std::vector<ExchangeActivity>& activities : phase.activities) {
        for (const ExchangeActivity& activity : activities) {
          // Intervals are half open, so equal bounds would mean an activity that takes no time.
          VYX_ASSERT(activity.start_cycle < activity.end_cycle,
                     where + ": activity start_cycle < end_cycle");
          VYX_ASSERT(activity.end_cycle <= phase.event_cycles,
                     where + ": activity end_cycle <= event_cycles");
        }
      }
      for (uint16_t tile = 0; tile < tiles; ++tile) {
        // A tile without a program gets the inactive row in its place, so the checks below run on
        // both kinds of tile.
        const bool active = phase.programs[tile].has_value();
        const std::vector<uint32_t> words =
            active ? *phase.programs[tile] : inactive_exchange_program();
        const auto tile_where = fmt::format("{} tile {}", where, tile);
        VYX_ASSERT(!words.empty() && words.back() == target::RETURN_INSTRUCTION,
                   tile_where + ": the row ends with the return word");
        // The inactive row is the return word alone, one word long. A tile that has a program must
        // therefore hold at least one word ahead of its return.
        VYX_ASSERT(active == (words.size() >= 2), tile_where + ": active == (words >= 2)");
        const uint32_t cycles = require(target::plan_event_cycles(words), "plan_event_cycles");
        // The cycle count planned from the words themselves must agree: zero for the bare return
        // word, more for a row that does something.
        VYX_ASSERT(active == (cycles != 0), tile_where + ": active == (cycles != 0)");
        // A row may be shorter than its phase but not longer, since event_cycles covers the whole
        // phase.
        VYX_ASSERT(cycles <= phase.event_cycles, tile_where + ": cycles <= event_cycles");
        VYX_ASSERT(std::find(words.begin(), words.end(), target::SYNC_SUPERVISOR_INSTRUCTION) ==
                       words.end(),
                   tile_where + ": no supervisor sync word");
      }
    }
  }
}

// Drives the scheduler by hand: asks for a piece, books its source and destinations, reports its
// end and asks again. The properties are then checked on the recorded intervals, not on the
// availability that steered the choices.
VYX_CHECK(randomized_transfer_schedules_preserve_hazards_without_same_role_overlap) {
  Rng random(0x736C6F74);  // "slot"
  for (uint32_t case_index = 0; case_index < 64; ++case_index) {
    // At least 2 tiles, because random_zero_address_transfer needs a destination other than the
    // source.
    const auto tiles = random.inclusive<uint16_t>(2, 32);
    const auto count = random.inclusive<std::size_t>(1, 256);
    std::vector<PendingTransfer> transfers;
    for (std::size_t i = 0; i < count; ++i)
      transfers.push_back(random_zero_address_transfer(random, tiles));

    // The edges are pairs of indices into transfers, so the list must keep its order until they
    // are checked below.
    const std::vector<HazardEdge> edges = memory_dependencies(transfers, tiles);
    TransferScheduler scheduler(transfers, tiles);
    std::vector<TileAvailability> availability(tiles);
    std::vector<uint8_t> occurrences(count, 0);
    std::vector<CycleInterval> intervals(count);
    while (const auto chosen = scheduler.next(availability)) {
      const auto [index, start] = *chosen;
      ++occurrences[index];
      // Counts one cycle per word: 10 words from cycle 5 end at 15. The sum saturates, so a late
      // start cannot wrap round to an early end.
      const uint32_t end = saturating_add_u32(start, transfers[index].physical.words);
      intervals[index] = {start, end};
      // Sending and receiving are booked apart, so a tile may do both at once but neither twice.
      availability[transfers[index].physical.source].send = end;
      for (const target::TransferEndpoint& destination : transfers[index].physical.destinations)
        availability[destination.tile].receive = end;
      scheduler.complete(index, end);
    }

    // The loop stops as soon as no piece is handed out, so this tells a finished schedule from a
    // stuck one.
    VYX_ASSERT(scheduler.is_complete(),
               fmt::format("random case {}: scheduler complete", case_index));
    VYX_ASSERT(std::all_of(occurrences.begin(), occurrences.end(),
                           [](uint8_t occurrence) { return occurrence == 1; }),
               fmt::format("random case {}: every transfer scheduled exactly once", case_index));
    for (const auto& [before, after] : edges) {
      // The dependent piece may start in the very cycle where the earlier one ends.
      VYX_ASSERT(intervals[before].second <= intervals[after].first,
                 fmt::format("random case {}: hazard {} -> {} ends before it starts", case_index,
                             before, after));
    }
    for (uint16_t tile = 0; tile < tiles; ++tile) {
      std::vector<CycleInterval> sends;
      std::vector<CycleInterval> receives;
      for (std::size_t i = 0; i < count; ++i) {
        // A transfer counts once as a send on its source tile and once as a receive on each
        // destination tile.
        if (transfers[i].physical.source == tile)
          sends.push_back(intervals[i]);
        if (receives_on(transfers[i], tile))
          receives.push_back(intervals[i]);
      }
      VYX_ASSERT(disjoint_in_order(sends),
                 fmt::format("random case {}: tile {} sends overlap", case_index, tile));
      VYX_ASSERT(disjoint_in_order(receives),
                 fmt::format("random case {}: tile {} receives overlap", case_index, tile));
    }
  }
}

}  // namespace vyx::codegen::exchange::tests
