#pragma once

// Exchange traffic priced per endpoint. Every exchange estimate of the planner is reduced to the
// bytes and separate transfers (fragments) that each sending bus and each receiving tile handle
// in one exchange phase. An endpoint is busy for the larger of its byte time and its fragment
// overhead; sending and receiving overlap, so a tile's time is the larger of its bus's sending
// time and its own receiving time, never their sum. Two tiles share one outgoing bus: tile t
// sends on bus t / 2.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/metrics.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost {

// Payload bytes and separate transfers through one endpoint. Sums saturate.
struct ExchangeEndpointLoad {
  uint64_t bytes = 0;
  uint64_t fragments = 0;

  void add(uint64_t more_bytes, uint64_t more_fragments);
  // The endpoint's busy time: the larger of its byte time and its fragment overhead.
  [[nodiscard]] uint64_t cycles(target::HardwareTarget target) const;

  friend bool operator==(const ExchangeEndpointLoad&, const ExchangeEndpointLoad&) = default;
};

// The loads of one exchange phase: per sending bus and per receiving tile. A list is only as
// long as its highest endpoint that ever got a non-zero load, plus one.
struct ExchangeEndpointTraffic {
  std::vector<ExchangeEndpointLoad> outgoing_buses;
  std::vector<ExchangeEndpointLoad> incoming_tiles;

  // Traffic of which only the worst endpoints are known: bus 0 and tile 0 carry them.
  [[nodiscard]] static ExchangeEndpointTraffic from_maxima(uint64_t outgoing_bytes,
                                                           uint64_t incoming_bytes,
                                                           uint64_t outgoing_fragments,
                                                           uint64_t incoming_fragments);

  void add_outgoing(uint16_t bus, uint64_t bytes, uint64_t fragments);
  void add_incoming(uint16_t tile, uint64_t bytes, uint64_t fragments);
  // Adds every load of other to the same endpoint here.
  void merge(const ExchangeEndpointTraffic& other);

  [[nodiscard]] uint64_t maximum_outgoing_bytes() const;
  [[nodiscard]] uint64_t maximum_outgoing_fragments() const;
  [[nodiscard]] uint64_t maximum_incoming_bytes() const;
  [[nodiscard]] uint64_t maximum_incoming_fragments() const;
  [[nodiscard]] uint64_t maximum_payload_bytes() const;
  [[nodiscard]] uint64_t maximum_fragments() const;
  // No payload anywhere; fragments without bytes count as empty.
  [[nodiscard]] bool is_empty() const;

  friend bool operator==(const ExchangeEndpointTraffic&, const ExchangeEndpointTraffic&) = default;
};

}  // namespace vyx::codegen::cost

namespace vyx::codegen::cost::exchange {

// Adds a load to one endpoint, lengthening the list with zero loads as needed; a load of no
// bytes and no fragments changes nothing.
void add_endpoint_load(std::vector<ExchangeEndpointLoad>& loads, uint16_t endpoint, uint64_t bytes,
                       uint64_t fragments);

// The largest bytes and the largest fragments of the list, each taken on its own; (0, 0) when
// empty.
[[nodiscard]] std::pair<uint64_t, uint64_t> endpoint_maxima(
    std::span<const ExchangeEndpointLoad> loads);

// The time of `phases` exchange phases carrying this traffic; all zero for empty traffic or no
// phases.
[[nodiscard]] CostEstimate cost(const ExchangeEndpointTraffic& traffic, uint64_t phases,
                                target::HardwareTarget target);

// One exchange phase in which tile t also spends local_cycles[t] cycles: `cycles` is the
// critical tile's exchange-plus-local time, `exchange_cycles` the whole phase's exchange time.
[[nodiscard]] CostEstimate cost_with_local(const ExchangeEndpointTraffic& traffic,
                                           std::span<const uint64_t> local_cycles,
                                           target::HardwareTarget target);

// The transfers the exchange sends one contiguous run of `bytes` as: none carries more than the
// target's largest transfer.
[[nodiscard]] uint64_t run_transfers(uint64_t bytes, target::HardwareTarget target);

// The transfers the exchange sends one copy as: runs that lie back to back in both storages go
// together, as many to a transfer as fit whole, and a run longer than a transfer goes in
// `run_transfers` pieces; none for runs of no bytes. The search prices an output-stationary
// product's weight shard as one run, and the schedule built for it counts its copies here, so
// that the exchange code the search counts is the code its finalist is charged once built.
[[nodiscard]] uint64_t copy_transfers(const CopyGeometry& geometry, target::HardwareTarget target);

// The exchange code size proxy: phases and the most transfer chunks any tile takes part in.
[[nodiscard]] ExchangeFootprint footprint(const ExchangeEndpointTraffic& traffic, uint64_t phases,
                                          target::HardwareTarget target);

}  // namespace vyx::codegen::cost::exchange
