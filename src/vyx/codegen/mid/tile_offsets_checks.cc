// Randomized check of storage-group tile offsets: every group gets one offset below the tile
// count, and each group, in ascending id, sits where its bytes raise the peak tile load least
// given the groups placed before it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/tile_offsets.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::mid::tests {

namespace {

// Not an offset of any tile count drawn here: marks a value the call has not placed yet.
constexpr uint16_t kUnassigned = std::numeric_limits<uint16_t>::max();

// Each value is its own allocation root, so its bytes count towards the balance; an alias of
// another root would add no load. The default allocation requirements add no tail and no rounding,
// which lets `loads_with` count physical shard bytes alone.
MidValue parameter_value(MidValueId id, TensorType type, ValueId origin, MidValueId group) {
  return MidValue{.id = id,
                  .tensor_type = std::move(type),
                  .origin = origin,
                  .allocation = AllocationRequirements{},
                  .allocation_root = id,
                  .storage_group = group,
                  .tile_offset = kUnassigned};
}

// A value's id is its position in `graph.values`, so this holds only until the next push and must
// be asked for again after each one.
MidValueId next_id(const MidGraph& graph) {
  return MidValueId::from_index(static_cast<uint32_t>(graph.values.size()));
}

// The loads with the group's physical bytes added at `offset`.
std::vector<uint64_t> loads_with(std::vector<uint64_t> loads,
                                 std::span<const MidValue* const> group, uint16_t offset) {
  const std::size_t tiles = loads.size();
  for (const MidValue* value : group) {
    const TensorType& type = value->tensor_type;
    const ResolvedLayout resolved =
        vyx::checks::require(type.format.layout.resolve(type.shape), "parameter layout");
    for (const ResolvedShard& shard : resolved.shard_extents()) {
      const auto bytes = physical_shard_bytes(shard.extents, type.format.precision);
      VYX_ASSERT(bytes.has_value(), "resolved shards have a size in 64 bits");
      // The group's rotation wraps past the last tile: with 4 tiles, a shard on logical tile 3 at
      // offset 2 lands on tile 1.
      const std::size_t tile = (shard.tile + std::size_t{offset}) % tiles;
      const std::optional<uint64_t> load = checked_add_u64(loads[tile], *bytes);
      VYX_ASSERT(load.has_value(), "tile loads fit in 64 bits");
      loads[tile] = *load;
    }
  }
  return loads;
}

// `loads` must not be empty, since the largest element is dereferenced; the check draws at least
// two tiles.
uint64_t peak(const std::vector<uint64_t>& loads) {
  return *std::ranges::max_element(loads);
}

}  // namespace

VYX_CHECK(randomized_parameter_group_offsets_minimize_incremental_peak_load) {
  // The fixed seed draws the same cases on every run, so a reported case index can be reproduced.
  Rng random(0x74696C655F6F6666);  // "tile_off"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tile_count = random.inclusive<uint16_t>(2, 24);
    const uint32_t group_count = random.inclusive<uint32_t>(1, 8);
    ComputeGraph source;
    MidGraph graph;

    for (uint32_t g = 0; g < group_count; ++g) {
      // A layout may declare fewer tiles than there are, which leaves some tiles without a shard
      // and makes the choice of rotation matter.
      const uint16_t declared_tiles = random.inclusive<uint16_t>(1, tile_count);
      const std::optional<uint32_t> max_rows = checked_mul(8, declared_tiles);
      ASSERT_TRUE(max_rows.has_value());
      // Rows run from one to eight per declared tile: 3 declared tiles give 3 to 24 rows.
      const uint32_t rows = random.inclusive<uint32_t>(declared_tiles, *max_rows);
      const uint32_t columns = random.inclusive<uint32_t>(1, 96);
      const std::string name = fmt::format("parameter-{}", g);
      const ValueId origin =
          vyx::checks::require(source.parameter(name, {rows, columns}), "parameter");
      const Layout layout = Layout::row_sharded(declared_tiles);

      // One to three representations of the parameter share the group of the first.
      const MidValueId root = next_id(graph);
      graph.inputs.push_back(MidInput{name, GraphInputKind::Parameter, root});
      const uint32_t representations = random.inclusive<uint32_t>(1, 3);
      for (uint32_t r = 0; r < representations; ++r) {
        // Representations widen by 8 columns each: 10 columns become 10, 18 and 26.
        const std::optional<uint32_t> widened = checked_add(columns, 8 * r);
        ASSERT_TRUE(widened.has_value());
        const TensorType type({rows, *widened}, precision(random), layout);
        graph.values.push_back(parameter_value(next_id(graph), type, origin, root));
      }
      // And one copy in a group of its own.
      const MidValueId alone = next_id(graph);
      graph.values.push_back(parameter_value(
          alone, TensorType({rows, columns}, Precision::F16, layout), origin, alone));
    }

    // The graph holds no operations, so nothing ties two groups together and each is placed on its
    // bytes alone. The greedy replay below relies on this.
    vyx::checks::require(assign_storage_group_tile_offsets(graph, tile_count),
                         "storage-group tile offsets");

    // The set iterates in ascending id, which is the order of placement; the replay must follow it
    // because each choice depends on the loads left by earlier groups.
    std::set<MidValueId> groups;
    for (const MidValue& value : graph.values)
      groups.insert(value.storage_group);
    std::vector<uint64_t> loads(tile_count, 0);
    for (const MidValueId group : groups) {
      std::vector<const MidValue*> members;
      for (const MidValue& value : graph.values) {
        if (value.storage_group == group)
          members.push_back(&value);
      }
      // A group id comes from some value, so `members` is never empty. A value left at
      // `kUnassigned` fails the bound check below.
      const uint16_t offset = members.front()->tile_offset;
      ASSERT_LT(offset, tile_count) << fmt::format("random case {}", case_index);
      for (const MidValue* member : members)
        ASSERT_EQ(member->tile_offset, offset) << fmt::format("random case {}", case_index);

      std::vector<uint64_t> selected = loads_with(loads, members, offset);
      const uint64_t selected_peak = peak(selected);
      // Every rotation is tried on a copy of the loads from before this group. Equal peaks pass,
      // so this doesn't check which of several tied offsets is taken: with loads 200, 0, 0 and one
      // 150-byte shard on logical tile 0, offsets 1 and 2 both peak at 200, and only 0 is worse.
      for (uint16_t candidate = 0; candidate < tile_count; ++candidate)
        ASSERT_GE(peak(loads_with(loads, members, candidate)), selected_peak);
      // Later groups are judged against the loads with this group at its chosen offset.
      loads = std::move(selected);
    }
  }
}

}  // namespace vyx::codegen::mid::tests
