#pragma once

// Schedule prices shared by the finalists of one planning call. Finalists are branches of one
// search, so they often price the same explicit schedule over the same values; a cost model that
// declares its schedule price reads only the values the stages name
// (`schedule_cost_reads_named_values`) has each such price computed once per call.
//
// A price is kept under everything it may depend on: the stages, the whole record of every value
// they name (or its absence from the table), the tile count and the planned estimate. It is kept
// only while every value's layout of the table resolves, which the price also reads. Refusals
// are never kept: a refused schedule is asked of the model again, so every finalist that meets
// it still gets the lines the model writes and its own line after them.
//
// One object serves one planning call; the finalists may price through it from several threads
// at once (their answers do not depend on which one asked first). The table is only looked up,
// never iterated.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/cost/price_table.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/metrics.h"

namespace vyx::codegen::mid {

class SchedulePrices {
 public:
  // `costs` is borrowed: the prices must not outlive it.
  explicit SchedulePrices(const cost::CostModel& costs);
  SchedulePrices(const SchedulePrices&) = delete;
  SchedulePrices& operator=(const SchedulePrices&) = delete;

  // `costs.selected_schedule_cost(stages, values, tile_count, planned)`, computed at most once
  // per key when the model allows sharing.
  [[nodiscard]] std::optional<CostEstimate> price(std::span<const stage::Stage> stages,
                                                  std::span<const MidValue> values,
                                                  uint16_t tile_count, CostEstimate planned) const;

  // `costs.selected_schedule_floor(stages, tile_count)`: the fewest cycles `price` can give them.
  [[nodiscard]] uint64_t floor(std::span<const stage::Stage> stages, uint16_t tile_count) const {
    return costs_.selected_schedule_floor(stages, tile_count);
  }

  // Whether the model's schedule prices are pure functions of what the key holds, so they are
  // shared, and the finalists that ask for them may be completed side by side.
  [[nodiscard]] bool shared() const { return shareable_; }

 private:
  struct Key {
    std::vector<stage::Stage> stages;
    // In the order the stages first name them; none for an id beyond the table.
    std::vector<std::optional<MidValue>> named;
    uint16_t tile_count = 0;
    CostEstimate planned;

    friend bool operator==(const Key&, const Key&) = default;
  };
  // Hashes the named records, tile count and planned estimate; equality compares the stages too.
  template <typename H>
  friend H AbslHashValue(H state, const Key& key) {
    const ExchangeFootprint& footprint = key.planned.exchange_footprint;
    state = H::combine(std::move(state), key.stages.size(), key.tile_count, key.planned.cycles,
                       key.planned.exchange_cycles, footprint.phases,
                       footprint.maximum_transfer_chunks_per_tile);
    for (const std::optional<MidValue>& record : key.named) {
      state = record ? H::combine(std::move(state), true, record->id, record->tensor_type,
                                  record->tile_offset)
                     : H::combine(std::move(state), false);
    }
    return state;
  }

  const cost::CostModel& costs_;
  bool shareable_;
  cost::PriceTable<Key, CostEstimate> prices_;
};

}  // namespace vyx::codegen::mid
