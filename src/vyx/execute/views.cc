#include "vyx/execute/views.h"

#include <algorithm>
#include <utility>

#include "vyx/codegen/storage.h"
#include "vyx/execute/values.h"
#include "vyx/support/assert.h"

namespace vyx::execute {

using namespace vyx::codegen;

std::vector<uint32_t> ViewElements::coordinates(std::size_t index) const {
  std::vector<uint32_t> point = row_major_coordinates(box.dims, static_cast<uint32_t>(index));
  for (std::size_t axis = 0; axis < point.size(); ++axis)
    point[axis] += box.starts[axis];
  return point;
}

namespace {

// Per position, its slot of the view's width, or kNoSlot.
std::vector<uint32_t> element_slots(const std::vector<uint32_t>& offsets, uint32_t width) {
  std::vector<uint32_t> slots(offsets.size(), ViewElements::kNoSlot);
  if (width == 0)
    return slots;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] % width == 0)
      slots[i] = offsets[i] / width;
  }
  return slots;
}

// `ViewElements::write_order` of elements at `slots` of a view of `slot_count` slots: each
// position goes straight to its slot, as no two share one.
std::vector<uint32_t> write_order(const std::vector<uint32_t>& offsets,
                                  const std::vector<uint32_t>& slots, uint32_t slot_count) {
  if (std::ranges::is_sorted(offsets))
    return {};
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> by_slot(slot_count, kFree);
  for (uint32_t position = 0; position < slots.size(); ++position) {
    const uint32_t slot = slots[position];
    // A position without a slot (kNoSlot) or with another's: written in position order.
    if (slot >= by_slot.size() || by_slot[slot] != kFree)
      return {};
    by_slot[slot] = position;
  }
  std::erase(by_slot, kFree);
  return by_slot;
}

}  // namespace

std::optional<ViewElements> view_elements(const low::LowShard& shard, const low::ShardView& view) {
  const auto spans = view_byte_spans(shard, view);
  if (!spans || spans->empty())
    return std::nullopt;
  ViewElements elements;
  const Precision& precision = shard.tensor_type.format.precision;
  elements.width = static_cast<uint8_t>(precision.bytes());
  const uint32_t start = spans->front().offset;
  elements.span = spans->back().offset + spans->back().bytes - start;
  for (std::size_t axis = 0; axis < view.extents.extents.size(); ++axis) {
    const ShardExtent& extent = view.extents.extents[axis];
    if (extent.axis != axis || extent.logical_end < extent.start)
      return std::nullopt;
    elements.box.starts.push_back(extent.start);
    elements.box.dims.push_back(extent.logical_end - extent.start);
  }
  auto offsets = box_byte_offsets(shard.tensor_type.format.layout.order, precision, shard.extents,
                                  elements.box);
  if (!offsets)
    return std::nullopt;
  for (uint32_t& offset : *offsets) {
    if (offset < start)
      return std::nullopt;
    offset -= start;
  }
  elements.offsets = std::move(*offsets);
  elements.slots = element_slots(elements.offsets, elements.width);
  elements.write_order = write_order(elements.offsets, elements.slots,
                                     elements.width != 0 ? elements.span / elements.width : 0);
  return elements;
}

const ViewElements* ViewTable::elements(const low::LowShard& shard, const low::ShardView& view) {
  VYX_ASSERT(view.shard == shard.id, "a view is listed in the shard it names");
  Key key{shard.tensor_type, shard.extents, view.extents};
  auto it = table_.find(key);
  if (it == table_.end())
    it = table_.emplace(std::move(key), view_elements(shard, view)).first;
  return it->second.has_value() ? &*it->second : nullptr;
}

}  // namespace vyx::execute
