#include "vyx/codegen/mid/allocation_roots.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/mid/diagnostics.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid {

namespace {

// The values that a stage of one of the given schedules names. Repeat bodies are not entered.
LoweringResult<std::set<MidValueId>> scheduled_values(std::span<const MidOperation> operations) {
  std::set<MidValueId> scheduled;
  for (const MidOperation& operation : operations) {
    const auto* schedule = operation.kind.get_if<MidOperationKind::Schedule>();
    if (schedule == nullptr)
      continue;
    const auto named = stage::named_values(schedule->stages);
    if (!named)
      return std::unexpected(LoweringError::InvalidSchedule{});
    scheduled.insert(named->begin(), named->end());
  }
  return scheduled;
}

// Each value's shards, resolved on first use: a root is looked at once per value naming it.
class ShardCache {
 public:
  explicit ShardCache(std::span<const MidValue> values) : values_(values), shards_(values.size()) {}

  LoweringResult<const std::vector<ResolvedShard>*> get(std::size_t index) {
    std::optional<std::vector<ResolvedShard>>& cached = shards_[index];
    if (!cached) {
      const TensorType& type = values_[index].tensor_type;
      auto resolved = type.format.layout.resolve(type.shape);
      if (!resolved)
        return std::unexpected(LoweringError(std::move(resolved.error())));
      cached = resolved->shard_extents();
    }
    return &*cached;
  }

 private:
  std::span<const MidValue> values_;
  std::vector<std::optional<std::vector<ResolvedShard>>> shards_;
};

// Pair by pair in list order: both on one tile, and the root's shard at least as large. A size
// that cannot be computed cannot be shown to fit.
bool shards_fit(std::span<const ResolvedShard> root, Precision root_precision,
                std::span<const ResolvedShard> alias, Precision alias_precision) {
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i].tile != alias[i].tile)
      return false;
    const auto root_bytes = physical_shard_bytes(root[i].extents, root_precision);
    const auto alias_bytes = physical_shard_bytes(alias[i].extents, alias_precision);
    if (!root_bytes || !alias_bytes || *root_bytes < *alias_bytes)
      return false;
  }
  return true;
}

// Whether `value` fits inside `root`, tested in a fixed order; a root that itself names another
// root is never sound, since chains are not followed.
bool alias_compatible(const MidValue& root, std::span<const ResolvedShard> root_shards,
                      const MidValue& value, std::span<const ResolvedShard> value_shards) {
  return root.allocation_root == root.id &&
         root.tensor_type.format.layout.memory_class ==
             value.tensor_type.format.layout.memory_class &&
         root_shards.size() == value_shards.size() &&
         shards_fit(root_shards, root.tensor_type.format.precision, value_shards,
                    value.tensor_type.format.precision);
}

void report_incompatible_alias(const MidValue& value, const MidValue& root, std::size_t root_shards,
                               std::size_t value_shards) {
  diag::debug(kDiagTarget, "incompatible allocation alias", diag::field("value", value.id.index()),
              diag::field("root", root.id.index()), diag::field("root_shards", root_shards),
              diag::field("value_shards", value_shards),
              diag::field("root_layout", root.tensor_type.format.layout),
              diag::field("value_layout", value.tensor_type.format.layout));
}

}  // namespace

LoweringResult<void> validate_allocation_roots(std::span<MidValue> values,
                                               std::span<const MidOperation> operations) {
  const LoweringResult<std::set<MidValueId>> scheduled = scheduled_values(operations);
  if (!scheduled)
    return std::unexpected(scheduled.error());

  ShardCache cache(values);
  for (std::size_t index = 0; index < values.size(); ++index) {
    const MidValue& value = values[index];
    const std::size_t root_index = value.allocation_root.index();
    if (root_index >= values.size())
      return std::unexpected(LoweringError::InvalidAllocationRoot{value.id});
    const auto root_shards = cache.get(root_index);
    if (!root_shards)
      return std::unexpected(root_shards.error());
    const auto value_shards = cache.get(index);
    if (!value_shards)
      return std::unexpected(value_shards.error());

    MidValue& root = values[root_index];
    // A value that owns its storage fits in it by definition.
    const bool compatible =
        root_index == index || alias_compatible(root, **root_shards, value, **value_shards);
    if (!compatible && scheduled->contains(value.id)) {
      report_incompatible_alias(value, root, (*root_shards)->size(), (*value_shards)->size());
      return std::unexpected(LoweringError::InvalidAllocationRoot{value.id});
    }
    // Unsound but untouched aliases still lend their requirements to the storage they name.
    const AllocationRequirements requirements = value.allocation;
    root.allocation.merge(requirements);
  }
  return {};
}

}  // namespace vyx::codegen::mid
