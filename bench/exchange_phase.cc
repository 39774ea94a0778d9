// Builds, encodes and validates one exchange phase: every transfer is resolved through the
// board's topology, placed at its earliest offset, and the finished builder encodes and decodes
// every tile's program. Two shapes, each on 184 tiles and on the full board of 1472 tiles, so the
// scaling with the number of transfers can be read off:
//   neighbour  every tile sends 4148 words point-to-point to the next tile;
//   multicast  every tile sends 1024 words to the next four tiles.
// A tile's receives follow one another in placement order, and each multicast shares three
// receivers with the one placed before it, so the multicast phase lasts about 1024 cycles per
// transfer: the transfers are serialised by their shared receivers, not by the multicasts.

#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyx/support/assert.h"
#include "vyx/target/exchange/phase_builder.h"
#include "vyx/target/topology.h"

namespace {

using vyx::target::PhaseProgramBuilder;
using vyx::target::PhysicalTransfer;
using vyx::target::Topology;
using vyx::target::TransferEndpoint;
using vyx::target::TransferWidth;

enum Shape : int64_t { kNeighbour = 0, kMulticast = 1 };

constexpr uint32_t kSourceAddress = 0x40000;
constexpr uint32_t kIncomingBase = 0x60000;

struct Phase {
  std::vector<PhysicalTransfer> transfers;
  // The incoming base of each transfer's first destination, when it has one.
  std::vector<std::optional<uint32_t>> incoming_bases;
};

Phase phase_of(Shape shape, uint16_t tiles) {
  Phase phase;
  for (uint16_t tile = 0; tile < tiles; ++tile) {
    PhysicalTransfer transfer{tile, {kSourceAddress}, {}, 0, TransferWidth::Word32};
    if (shape == kNeighbour) {
      const auto next = static_cast<uint16_t>((tile + 1) % tiles);
      transfer.destinations.push_back(TransferEndpoint{next, kIncomingBase});
      transfer.words = 4148;
      phase.incoming_bases.push_back(kIncomingBase);
    } else {
      // Each receiver takes the data of its four senders one after the other.
      for (uint16_t k = 1; k <= 4; ++k) {
        const auto receiver = static_cast<uint16_t>((tile + k) % tiles);
        transfer.destinations.push_back(TransferEndpoint{receiver, kIncomingBase + 0x1000u * k});
      }
      transfer.words = 1024;
      phase.incoming_bases.push_back(std::nullopt);
    }
    phase.transfers.push_back(std::move(transfer));
  }
  return phase;
}

void BM_ExchangePhase(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto tiles = static_cast<uint16_t>(state.range(1));
  const Topology topology = *Topology::r810().prefix(tiles);
  const Phase phase = phase_of(shape, tiles);
  uint32_t phase_cycles = 0;
  for (auto _ : state) {
    PhaseProgramBuilder builder(tiles);
    for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
      const auto routed = phase.transfers[i].resolve(topology, phase.incoming_bases[i]);
      VYX_ASSERT(routed.has_value(), "benchmark transfer routes");
      const auto offset = builder.earliest_transfer_offset(*routed, 0);
      VYX_ASSERT(offset.has_value(), "benchmark transfer has an offset");
      const auto placed = builder.append_transfer_at(*routed, *offset);
      VYX_ASSERT(placed.has_value(), "benchmark transfer is placed");
    }
    const auto programs = std::move(builder).finish();
    VYX_ASSERT(programs.has_value(), "benchmark phase encodes and validates");
    phase_cycles = programs->phase_horizon_cycles;
    benchmark::DoNotOptimize(programs->programs.data());
  }
  const auto transfers = static_cast<double>(phase.transfers.size());
  state.counters["transfers"] = transfers;
  state.counters["phase_cycles"] = phase_cycles;
  state.counters["transfers_per_second"] = benchmark::Counter(
      transfers * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ExchangePhase)
    ->ArgNames({"shape", "tiles"})
    ->Args({kNeighbour, 184})
    ->Args({kNeighbour, 1472})
    ->Args({kMulticast, 184})
    ->Args({kMulticast, 1472})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
