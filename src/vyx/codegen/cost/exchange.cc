/*
 * Turns byte and fragment loads per endpoint into cycles and an exchange-code footprint. Loads are
 * gathered first, by bus and by receiving tile; pricing then either reduces them to their maxima
 * or, when tiles also have local work, walks them tile by tile. One helper times both a single
 * endpoint and a whole exchange, so the two agree. Sums of loads and of cycles saturate, so an
 * oversized plan prices at the maximum instead of wrapping round to a cheap one. The last
 * functions count transfers, using the target's largest transfer as the unit.
 */
#include "vyx/codegen/cost/exchange.h"

#include <algorithm>

#include "vyx/codegen/cost/kernel_detail.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

namespace {

// A missing entry of a load list is a zero load.
ExchangeEndpointLoad load_at(std::span<const ExchangeEndpointLoad> loads, std::size_t endpoint) {
  // Lists end at their highest loaded endpoint and `cost_with_local` walks past the end of the
  // shorter one, so the index has to be checked.
  return endpoint < loads.size() ? loads[endpoint] : ExchangeEndpointLoad{};
}

// The time of moving `bytes` payload bytes and `fragments` separate transfers through one
// endpoint.
uint64_t transfer_cycles(uint64_t bytes, uint64_t fragments, target::HardwareTarget target) {
  const auto& costs = target.costs();
  return std::max(div_ceil(bytes, costs.exchange_bytes_per_cycle),
                  saturating_mul(fragments, costs.logical_fragment_cycles));
}

}  // namespace

void ExchangeEndpointLoad::add(uint64_t more_bytes, uint64_t more_fragments) {
  // The two counts saturate separately: one at its maximum leaves the other exact.
  bytes = saturating_add(bytes, more_bytes);
  fragments = saturating_add(fragments, more_fragments);
}

uint64_t ExchangeEndpointLoad::cycles(target::HardwareTarget target) const {
  return transfer_cycles(bytes, fragments, target);
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_maxima(uint64_t outgoing_bytes,
                                                             uint64_t incoming_bytes,
                                                             uint64_t outgoing_fragments,
                                                             uint64_t incoming_fragments) {
  ExchangeEndpointTraffic traffic;
  // In `cost_with_local`, the load on bus 0 counts against tiles 0 and 1, the receiving load
  // against tile 0 alone.
  traffic.add_outgoing(0, outgoing_bytes, outgoing_fragments);
  traffic.add_incoming(0, incoming_bytes, incoming_fragments);
  return traffic;
}

void ExchangeEndpointTraffic::add_outgoing(uint16_t bus, uint64_t bytes, uint64_t fragments) {
  exchange::add_endpoint_load(outgoing_buses, bus, bytes, fragments);
}

void ExchangeEndpointTraffic::add_incoming(uint16_t tile, uint64_t bytes, uint64_t fragments) {
  exchange::add_endpoint_load(incoming_tiles, tile, bytes, fragments);
}

void ExchangeEndpointTraffic::merge(const ExchangeEndpointTraffic& other) {
  for (std::size_t bus = 0; bus < other.outgoing_buses.size(); ++bus) {
    const auto& load = other.outgoing_buses[bus];
    // The cast is exact for lists grown by the add methods, whose 16-bit endpoints allow at most
    // 65536 entries.
    add_outgoing(static_cast<uint16_t>(bus), load.bytes, load.fragments);
  }
  for (std::size_t tile = 0; tile < other.incoming_tiles.size(); ++tile) {
    const auto& load = other.incoming_tiles[tile];
    add_incoming(static_cast<uint16_t>(tile), load.bytes, load.fragments);
  }
}

uint64_t ExchangeEndpointTraffic::maximum_outgoing_bytes() const {
  return exchange::endpoint_maxima(outgoing_buses).first;
}

uint64_t ExchangeEndpointTraffic::maximum_outgoing_fragments() const {
  return exchange::endpoint_maxima(outgoing_buses).second;
}

uint64_t ExchangeEndpointTraffic::maximum_incoming_bytes() const {
  return exchange::endpoint_maxima(incoming_tiles).first;
}

uint64_t ExchangeEndpointTraffic::maximum_incoming_fragments() const {
  return exchange::endpoint_maxima(incoming_tiles).second;
}

uint64_t ExchangeEndpointTraffic::maximum_payload_bytes() const {
  return std::max(maximum_outgoing_bytes(), maximum_incoming_bytes());
}

uint64_t ExchangeEndpointTraffic::maximum_fragments() const {
  return std::max(maximum_outgoing_fragments(), maximum_incoming_fragments());
}

bool ExchangeEndpointTraffic::is_empty() const {
  return maximum_payload_bytes() == 0;
}

}  // namespace vyx::codegen::cost

namespace vyx::codegen::cost::exchange {

void add_endpoint_load(std::vector<ExchangeEndpointLoad>& loads, uint16_t endpoint, uint64_t bytes,
                       uint64_t fragments) {
  // Returning before the resize matters beyond memory: equality compares list lengths, and
  // `cost_with_local` takes its tile count from them.
  if (bytes == 0 && fragments == 0)
    return;
  if (loads.size() <= endpoint)
    loads.resize(std::size_t{endpoint} + 1);
  loads[endpoint].add(bytes, fragments);
}

std::pair<uint64_t, uint64_t> endpoint_maxima(std::span<const ExchangeEndpointLoad> loads) {
  std::pair<uint64_t, uint64_t> maxima{0, 0};
  for (const auto& load : loads) {
    // The pair may describe no real endpoint: loads {100, 1} and {40, 9} give (100, 9).
    maxima.first = std::max(maxima.first, load.bytes);
    maxima.second = std::max(maxima.second, load.fragments);
  }
  return maxima;
}

// An endpoint's time is the larger of two functions that never fall as their load grows, so
// combining the separate maxima still gives exactly the busiest endpoint's time.
CostEstimate cost(const ExchangeEndpointTraffic& traffic, uint64_t phases,
                  target::HardwareTarget target) {
  // This comes before `footprint`, which would otherwise report the phases of an exchange that
  // carries nothing.
  if (traffic.is_empty() || phases == 0)
    return CostEstimate{};
  // The worst byte endpoint and the worst fragment endpoint need not be the same one.
  const uint64_t transfer =
      transfer_cycles(traffic.maximum_payload_bytes(), traffic.maximum_fragments(), target);
  // The traffic is the total of all phases, so its transfer time is charged once and each phase
  // adds only its fixed overhead.
  const uint64_t total =
      saturating_add(transfer, saturating_mul(phases, target.costs().exchange_phase_cycles));
  return CostEstimate{
      .cycles = total,
      .exchange_cycles = total,
      .exchange_footprint = footprint(traffic, phases, target),
  };
}

CostEstimate cost_with_local(const ExchangeEndpointTraffic& traffic,
                             std::span<const uint64_t> local_cycles,
                             target::HardwareTarget target) {
  // Without payload no phase overhead is charged. An empty `local_cycles` makes `max_element`
  // return the end, which must not be dereferenced.
  if (traffic.is_empty()) {
    const auto largest = std::ranges::max_element(local_cycles);
    CostEstimate local_only;
    local_only.cycles = largest == local_cycles.end() ? 0 : *largest;
    return local_only;
  }
  const CostEstimate base = cost(traffic, 1, target);
  // Bus b serves tiles 2b and 2b + 1, hence the doubling: two buses reach tile 3 even if only two
  // local entries exist.
  const std::size_t tiles = std::max(
      {local_cycles.size(), traffic.incoming_tiles.size(), 2 * traffic.outgoing_buses.size()});
  uint64_t critical = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    // Sending and receiving overlap: the tile waits for the slower of its bus and itself.
    const uint64_t exchange_time =
        std::max(load_at(traffic.outgoing_buses, tile / 2).cycles(target),
                 load_at(traffic.incoming_tiles, tile).cycles(target));
    const uint64_t local = tile < local_cycles.size() ? local_cycles[tile] : 0;
    // Taking the maximum of per-tile sums avoids charging one tile's long exchange together with
    // another tile's long local work. A tile without traffic still pays the phase overhead.
    critical = std::max(
        critical,
        saturating_add(saturating_add(exchange_time, target.costs().exchange_phase_cycles), local));
  }
  // The two cycle figures may come from different tiles, so their difference is not the critical
  // tile's local work.
  return CostEstimate{
      .cycles = critical,
      .exchange_cycles = base.exchange_cycles,
      .exchange_footprint = base.exchange_footprint,
  };
}

uint64_t run_transfers(uint64_t bytes, target::HardwareTarget target) {
  return div_ceil(bytes, kernel_detail::transfer_chunk_bytes(target));
}

uint64_t copy_transfers(const CopyGeometry& geometry, target::HardwareTarget target) {
  const uint64_t run = geometry.contiguous_bytes;
  // Besides being the answer for empty runs, this guards the divisions by `run` below.
  if (run == 0)
    return 0;
  // The exchange cuts every run apart, each at the largest transfer, and then joins pieces that
  // continue each other up to that size again: a run longer than a transfer keeps its pieces,
  // shorter runs back to back go as many to a transfer as fit whole.
  const uint64_t largest = kernel_detail::transfer_chunk_bytes(target);
  const CopyGeometry joined = geometry.with_adjacent_runs_joined();
  // The number of original runs that each joined run holds.
  const uint64_t back_to_back = joined.contiguous_bytes / run;
  // With a largest transfer of 16592 bytes, ten adjacent runs of 4000 go four to a transfer, so 3
  // transfers; three adjacent runs of 20000 keep two pieces each, so 6. The split also keeps
  // `largest / run` at one or more.
  const uint64_t per_joined_run = run > largest
                                      ? saturating_mul(back_to_back, run_transfers(run, target))
                                      : div_ceil(back_to_back, largest / run);
  // The count must come from the joined geometry, since the original one would count merged runs
  // again.
  return saturating_mul(joined.copy_count(), per_joined_run);
}

ExchangeFootprint footprint(const ExchangeEndpointTraffic& traffic, uint64_t phases,
                            target::HardwareTarget target) {
  return ExchangeFootprint{
      .phases = phases,
      .maximum_transfer_chunks_per_tile =
          std::max({run_transfers(traffic.maximum_payload_bytes(), target),
                    traffic.maximum_fragments(), phases}),
  };
}

}  // namespace vyx::codegen::cost::exchange
