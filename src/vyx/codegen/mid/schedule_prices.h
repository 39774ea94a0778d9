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
// One object serves one call on one thread (finalists are completed on the calling thread); it
// is not safe to share between threads. The map is only looked up, never iterated.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid/ir.h"
#include "vyx/codegen/mid/stage.h"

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
                                                  uint16_t tile_count, CostEstimate planned);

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
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  const cost::CostModel& costs_;
  bool shareable_;
  absl::flat_hash_map<Key, CostEstimate, KeyHash> prices_;
};

}  // namespace vyx::codegen::mid
