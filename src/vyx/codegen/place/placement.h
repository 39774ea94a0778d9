#pragma once

// Placement: the byte address of every shard of a lowered program in its tile's memory.
//
// Shards that share storage (aliases and the four faces of a loop-carried value) form alias
// groups; each group is placed once, for the steps of its tile's work list during which some
// member is live, and every member gets the group's address. The iterated inputs of a repeat
// are placed as one block, input k at the block address plus k strides. Tiles are placed
// independently and in parallel; the product does not depend on the number of threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/codegen/storage.h"
#include "vyx/package/records.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/result.h"

namespace vyx::codegen::place {

using package::AddressRegion;

namespace placement_error {
// The storage size of a shard cannot be computed.
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// An alias link, a repeat link or a work item names a shard (or other entry) outside its list.
struct InvalidAlias {
  uint32_t index = 0;
  friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
};
// Linked shards on different tiles, or an alias group that mixes tiles or memory classes.
struct IncompatibleAlias {
  friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
};
// A group root that occurs more than once among the iterated groups of one tile.
struct IteratedOverlap {
  friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
};
// An iterated input list that is empty, a member larger than the stride, or a stride that
// misaligns the block's later inputs.
struct IteratedStride {
  friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
};
// The standard ranges are refused (tile 0, Standard, 0 bytes), or an allocation of a tile does
// not fit.
struct OutOfMemory {
  uint16_t tile = 0;
  MemoryClass memory_class = MemoryClass::Standard;
  uint32_t bytes = 0;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
// A 32-bit address, size, offset or index computation overflowed.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace placement_error

// The error of every placement step (debug form only, no display texts).
struct PlacementError
    : ErrorVariant<placement_error::Storage, placement_error::InvalidAlias,
                   placement_error::IncompatibleAlias, placement_error::IteratedOverlap,
                   placement_error::IteratedStride, placement_error::OutOfMemory,
                   placement_error::Overflow> {
  using Storage = placement_error::Storage;
  using InvalidAlias = placement_error::InvalidAlias;
  using IncompatibleAlias = placement_error::IncompatibleAlias;
  using IteratedOverlap = placement_error::IteratedOverlap;
  using IteratedStride = placement_error::IteratedStride;
  using OutOfMemory = placement_error::OutOfMemory;
  using Overflow = placement_error::Overflow;

  using ErrorVariant::ErrorVariant;
  PlacementError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(placement_error::Storage{std::move(error)}) {}
};

// "OutOfMemory { tile: 3, class: Interleaved, bytes: 4096 }", "InvalidAlias(7)", "Overflow".
void debug_write(DebugOut& out, const PlacementError& error);

// The product of placement, owned by the caller.
struct Placement {
  // The start address of every placed shard's storage; members of one alias group share it.
  std::map<low::LowShardId, uint32_t> shard_addresses;
  // Per tile (tile_count lists, ascending addresses): the parts of the tile's standard ranges
  // that no standard allocation ever occupied.
  std::vector<std::vector<AddressRegion>> tile_auxiliary_ranges;

  // The shard's placed address; none for a shard placement gave none.
  [[nodiscard]] std::optional<uint32_t> address_of(low::LowShardId shard) const {
    const auto found = shard_addresses.find(shard);
    if (found == shard_addresses.end())
      return std::nullopt;
    return found->second;
  }

  friend bool operator==(const Placement&, const Placement&) = default;
};

void debug_write(DebugOut& out, const Placement& placement);

// Places the program with the default standard range [0x586E0, 0x80000).
[[nodiscard]] Result<Placement, PlacementError> place(const low::LowProgram& program);

// Places the program with `standard_ranges` as every tile's standard memory: ascending,
// disjoint, non-empty ranges inside [0x586E0, 0x80000); anything else is refused with
// OutOfMemory { tile 0, Standard, 0 }.
[[nodiscard]] Result<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, std::span<const AddressRegion> standard_ranges);

// Per tile of the program, the bytes per class of its allocations live at its busiest step (see
// tile_demand): what any placement must hold at once, and what the planner's estimate bounds.
[[nodiscard]] Result<std::vector<MemoryUsage>, PlacementError> tile_demands(
    const low::LowProgram& program);

// ---------------------------------------------------------------------------------------------
// What the whole-program half hands the per-tile half

// The work steps during which a shard or group is live. Steps count per tile: 0 is the program
// start, the items of a tile's work list take steps from 1 on. The default is unseen.
struct Lifetime {
  uint32_t first = 0;
  uint32_t last = 0;
  bool seen = false;

  // Widens the lifetime to contain `step`.
  void touch(uint32_t step);
  // Widens the lifetime to contain `other`; an unseen one changes nothing.
  void include(const Lifetime& other);

  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

void debug_write(DebugOut& out, const Lifetime& lifetime);

// The inputs of one iterated repeat entry on one tile, placed as one block: input k at the block
// address plus k strides.
struct IteratedGroup {
  uint16_t tile = 0;
  std::vector<low::LowShardId> shards;
  uint32_t stride = 0;
  uint32_t alignment = 0;

  friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};

void debug_write(DebugOut& out, const IteratedGroup& group);

// The alias groups of a program, built once and read by every tile. Indices are shard indices.
// The members of every group by its root, in ascending index order, in one flat list: most
// groups are a single shard, and a list of its own for each would cost an allocation a shard.
class GroupMembers {
 public:
  GroupMembers() = default;
  // The groups of shards [0, root_of_member.size()), shard i a member of root_of_member[i].
  explicit GroupMembers(std::span<const std::size_t> root_of_member);

  // The members of the group rooted at shard `root`; empty for a shard that roots no group.
  [[nodiscard]] std::span<const std::size_t> operator[](std::size_t root) const {
    return std::span(members_).subspan(starts_[root], starts_[root + 1] - starts_[root]);
  }
  // The number of shards, each a possible root.
  [[nodiscard]] std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }

 private:
  // Where each root's members start in `members_`, and past the last root, their end.
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> members_;
};

struct GroupTables {
  // The root of every shard's group.
  std::vector<std::size_t> root_of_member;
  // The following three are indexed by shard, read at roots: every group's members in
  // ascending index order (empty for a shard that roots no group), its requirements merged over
  // its members, and its lifetime merged over its members.
  GroupMembers members;
  std::vector<AllocationRequirements> root_requirements;
  std::vector<Lifetime> root_lifetimes;
  // The iterated groups in the order their repeats were found.
  std::vector<IteratedGroup> iterated;
  // Per program tile: the roots of the groups whose first member lies on it, ascending, and the
  // positions in `iterated` of its iterated groups, each block once (loops that iterate the same
  // storage in the same order and stride, or its first part, share it). A tile reads only its own
  // entries, so placing every tile stays linear in the program instead of tiles times groups.
  std::vector<std::vector<std::size_t>> tile_roots;
  std::vector<std::vector<std::size_t>> tile_iterated;
};

// Union-find over shard indices. A union keeps the left argument's root: roots order the
// allocation requests of a tile, so the direction decides addresses.
class DisjointSets {
 public:
  // Every index of [0, length) its own group.
  explicit DisjointSets(std::size_t length);

  // The root of the index's group; compresses the path on the way.
  [[nodiscard]] std::size_t find(std::size_t index);
  // Joins the two groups under the root of `left`.
  void unite(std::size_t left, std::size_t right);

 private:
  std::vector<std::size_t> parents_;
};

// One lifetime per shard index: program inputs at step 0, every shard a work item touches at
// that item's step, every output and parameter shard at the end of its tile's list (a parameter
// stays on the device for the next run, so nothing may take its storage), and any other shard
// that holds data at step 0. Every id the program names must lie inside its list.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

}  // namespace vyx::codegen::place
