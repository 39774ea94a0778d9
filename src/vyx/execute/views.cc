/*
 * Works out where each element of an operand view lies relative to the view's first byte, and
 * keeps the answers by geometry. `view_elements` takes start and span from the byte spans, the box
 * from the extents and the offsets from `box_byte_offsets`; `set_offsets` then turns these into
 * slots, which the write order reads, so it is computed last. `ViewTable::elements` runs this only
 * for a geometry it has not met.
 */
#include "vyx/execute/views.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "vyx/codegen/storage.h"
#include "vyx/execute/values.h"
#include "vyx/support/assert.h"

namespace vyx::execute {

using namespace vyx::codegen;

// Unravels the index within the box, then shifts by the box's start: with starts {16, 64} and dims
// {16, 32}, index 33 is {1, 1} in the box and {17, 65} in the shard's tensor.
std::vector<uint32_t> ViewElements::coordinates(std::size_t index) const {
  std::vector<uint32_t> point = row_major_coordinates(box.dims, static_cast<uint32_t>(index));
  for (std::size_t axis = 0; axis < point.size(); ++axis)
    point[axis] += box.starts[axis];
  return point;
}

namespace {

// `ViewElements::write_order` of the elements of a view of `slot_count` slots: each position
// goes straight to its slot, as no two share one.
std::vector<uint32_t> write_order(const ViewElements& elements, uint32_t slot_count) {
  if (elements.in_offset_order())
    return {};
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> by_slot(slot_count, kFree);
  for (uint32_t position = 0; position < elements.count(); ++position) {
    const uint32_t slot = elements.slot(position);
    // A position without a slot (kNoSlot) or with another's: written in position order.
    if (slot >= by_slot.size() || by_slot[slot] != kFree)
      return {};
    by_slot[slot] = position;
  }
  // Slots no element claimed drop out, leaving positions by rising slot: slots {3, 0, 2} of 4 fill
  // {1, free, 2, 0} and give {1, 2, 0}.
  std::erase(by_slot, kFree);
  return by_slot;
}

}  // namespace

bool ViewElements::in_offset_order() const {
  // Slots of offsets that are all multiples of the width keep their offsets' order.
  return offsets_.empty() ? std::ranges::is_sorted(slots_) : std::ranges::is_sorted(offsets_);
}

void ViewElements::set_offsets(std::vector<uint32_t> offsets) {
  const uint32_t bytes = width;
  // Widths are powers of two but for hand-made types: shift and mask where they are.
  const bool power = bytes != 0 && (bytes & (bytes - 1)) == 0;
  const int shift = power ? std::countr_zero(bytes) : 0;
  const auto multiple = [&](uint32_t offset) {
    // A width of 0 has no multiples, so `slot_of` never divides by it.
    return power ? (offset & (bytes - 1)) == 0 : bytes != 0 && offset % bytes == 0;
  };
  const auto slot_of = [&](uint32_t offset) { return power ? offset >> shift : offset / bytes; };
  if (std::ranges::all_of(offsets, multiple)) {
    // The list turns into the slots in place.
    for (uint32_t& offset : offsets)
      offset = slot_of(offset);
    slots_ = std::move(offsets);
    // An empty `offsets_` tells `offset()` to multiply slots by the width; a list left from an
    // earlier call would be read instead.
    offsets_.clear();
    return;
  }
  // One misaligned offset keeps the whole list: {0, 3, 4, 6} of width 2 gives slots {0, kNoSlot,
  // 2, 3}.
  slots_.assign(offsets.size(), kNoSlot);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (multiple(offsets[i]))
      slots_[i] = slot_of(offsets[i]);
  }
  offsets_ = std::move(offsets);
}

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
    // The box is indexed by axis, so extents must come in axis order; the check also keeps the
    // dims' subtraction from wrapping.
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
  elements.set_offsets(std::move(*offsets));
  elements.write_order =
      write_order(elements, elements.width != 0 ? elements.span / elements.width : 0);
  return elements;
}

const ViewElements* ViewTable::elements(const low::LowShard& shard, const low::ShardView& view) {
  // The key holds no shard id, so a mismatched pair would be stored as the answer for a geometry
  // it does not have.
  VYX_ASSERT(view.shard == shard.id, "a view is listed in the shard it names");
  Key key{shard.tensor_type, shard.extents, view.extents};
  auto it = table_.find(key);
  // A failed listing is stored as nullopt, so it is not tried again.
  if (it == table_.end())
    it = table_.emplace(std::move(key), view_elements(shard, view)).first;
  return it->second.has_value() ? &*it->second : nullptr;
}

}  // namespace vyx::execute
