#pragma once

// The elements of kernel operand views, listed once per distinct geometry. A kernel call reads
// each operand view's elements in the view's row-major order, at byte offsets its shard's
// storage order gives. Those offsets depend only on the shard's type and extents and the view's
// extents, and the same geometries recur across the calls of a repeat, across the blocks of a
// product and across tiles holding shards of one shape: a table keyed by the geometry lists
// each one once for the whole execution.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "vyx/codegen/low/program.h"
#include "vyx/execute/element_tables.h"

namespace vyx::execute {

// The logical elements of one operand view: their coordinates in the shard's tensor space and
// their byte offsets from the view's first byte, row-major over the view's logical extents.
struct ViewElements {
  // Marks a position whose offset is not a multiple of the width in `slots`.
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  uint8_t width = 0;
  PointBox box;
  // Bytes from the view's first byte to its last, padding included.
  uint32_t span = 0;
  // The positions in the order of their offsets where each element has a slot of its own and
  // the positions are not in that order already; empty otherwise (position order). A kernel
  // writes its output in this order: elements that share no byte leave the same bytes in any
  // order of writing, and elements in address order join into runs as they come, where a view
  // that runs down the storage's columns would write one run per element.
  std::vector<uint32_t> write_order;

  [[nodiscard]] std::size_t count() const { return slots_.size(); }
  // The byte offset of position `index` from the view's first byte.
  [[nodiscard]] uint32_t offset(std::size_t index) const {
    return offsets_.empty() ? slots_[index] * width : offsets_[index];
  }
  // Per position, offset / width where the offset is a multiple of the width, else kNoSlot:
  // the element's slot of the view's width, asked for every element a kernel reads.
  [[nodiscard]] uint32_t slot(std::size_t index) const { return slots_[index]; }
  // Whether the positions come in the order of their offsets.
  [[nodiscard]] bool in_offset_order() const;
  // Sets every position's offset (`width` set before).
  void set_offsets(std::vector<uint32_t> offsets);
  // The coordinates of position `index` in the shard's tensor space.
  [[nodiscard]] std::vector<uint32_t> coordinates(std::size_t index) const;

 private:
  // The slots, and the offsets only where some offset is no multiple of the width: a view's
  // elements mostly all are, and then each offset is its slot times the width. Views are listed
  // for the whole execution, and a second list of millions of offsets only added to its memory.
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> offsets_;
};

// The elements of `view` of `shard` (the shard the view names); none when the view's bytes or
// extents cannot be mapped.
[[nodiscard]] std::optional<ViewElements> view_elements(const codegen::low::LowShard& shard,
                                                        const codegen::low::ShardView& view);

// `view_elements` answered once per distinct geometry: the shard's type and extents and the
// view's extents. Answers stay valid as long as the table.
class ViewTable {
 public:
  // The elements of `view` of `shard`, or null where `view_elements` answers none.
  [[nodiscard]] const ViewElements* elements(const codegen::low::LowShard& shard,
                                             const codegen::low::ShardView& view);
  // Distinct geometries listed so far.
  [[nodiscard]] std::size_t size() const { return table_.size(); }

 private:
  struct Key {
    codegen::TensorType type;
    codegen::TensorRegion shard;
    codegen::TensorRegion view;

    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& key) {
      // The type is left to equality: geometries of one pair of regions rarely differ in it.
      return H::combine(std::move(h), key.shard, key.view);
    }
  };

  // Node-held answers: a kernel keeps pointers to them while the table grows.
  absl::node_hash_map<Key, std::optional<ViewElements>> table_;
};

}  // namespace vyx::execute
