#include "vyx/codegen/mid/schedule_prices.h"

#include <algorithm>
#include <utility>

namespace vyx::codegen::mid {

namespace {

bool every_layout_resolves(std::span<const MidValue> values) {
  return std::ranges::all_of(values, [](const MidValue& value) {
    const TensorType& type = value.tensor_type;
    return type.format.layout.resolve(type.shape).has_value();
  });
}

// The record of every value the stages name, each once, in the order they are first named;
// none for a stage list the symbolic walker rejects.
std::optional<std::vector<std::optional<MidValue>>> named_records(
    std::span<const stage::Stage> stages, std::span<const MidValue> values) {
  const std::optional<std::vector<MidValueId>> ids = stage::distinct_named_values(stages);
  if (!ids)
    return std::nullopt;
  std::vector<std::optional<MidValue>> records;
  for (const MidValueId id : *ids)
    records.push_back(id.index() < values.size() ? std::optional(values[id.index()])
                                                 : std::nullopt);
  return records;
}

}  // namespace

SchedulePrices::SchedulePrices(const cost::CostModel& costs)
    : costs_(costs), shareable_(costs.schedule_cost_reads_named_values()) {}

std::optional<CostEstimate> SchedulePrices::price(std::span<const stage::Stage> stages,
                                                  std::span<const MidValue> values,
                                                  uint16_t tile_count, CostEstimate planned) const {
  const auto compute = [&] {
    return costs_.selected_schedule_cost(stages, values, tile_count, planned);
  };
  // A table with a layout that does not resolve is priced by the model itself: the price reads
  // that fact, and the key does not hold it.
  if (!shareable_ || !every_layout_resolves(values))
    return compute();
  std::optional<std::vector<std::optional<MidValue>>> named = named_records(stages, values);
  if (!named)
    return compute();
  const Key key{std::vector<stage::Stage>(stages.begin(), stages.end()), std::move(*named),
                tile_count, planned};
  return prices_.get_unless_refused(key, compute);
}

}  // namespace vyx::codegen::mid
