/*
 * Computes the figures by which plans are compared and tests whether their memory fits a tile.
 * Costs are combined by sequencing and repetition, while memory samples are folded into
 * MemoryPeaks by observe or converted from a single estimate by peaks. The fit test then weighs
 * those peaks against the hardware constraints in three ways: interleaved capacity, the overall
 * budget, and room for the largest single allocation. Arithmetic saturates, so an oversized figure
 * stays large and fails a limit instead of wrapping to a small one that would pass.
 */
#include "vyx/codegen/metrics.h"

#include <algorithm>
#include <limits>

#include "vyx/support/checked.h"
#include "vyx/target/exchange/timing.h"

namespace vyx::codegen {

namespace {

// a - b, or 0 when b is larger.
uint64_t saturating_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// How far `allocation` exceeds the larger room one allocation can take, 0 when it fits: the
// fixed standard memory, or the interleaved memory above the interleaved data. Storage that owns
// memory elements of its own comes in whole standard elements, and takes whole elements of the
// memory it lands in, from an element boundary: standard ones below interleaved memory,
// interleaved ones above it. An allocation of whole standard elements is taken to be such
// storage, which errs on the safe side for one that only happens to be that size. An allocation
// of the largest u64 has no size (its layout does not resolve): it overflows by as much, never by
// a figure computed from it.
uint64_t contiguous_overflow(uint64_t allocation, uint64_t fixed_room, uint64_t interleaved_room,
                             const target::HardwareMemoryConstraints& constraints) {
  if (allocation == std::numeric_limits<uint64_t>::max())
    return allocation;
  const uint64_t standard_element = constraints.standard_element_bytes;
  const uint64_t interleaved_element = constraints.interleaved_element_bytes;
  // An allocation that is not a whole number of standard elements is measured byte for byte, so
  // neither room is rounded down and the larger one decides.
  if (allocation % standard_element != 0)
    return saturating_sub(allocation, std::max(fixed_room, interleaved_room));
  // Rooms round down and the allocation rounds up, because a partial element cannot be used. With
  // elements of 16 and 64 bytes, for example, an allocation of 80 against a fixed room of 70 has
  // 64 usable and overflows by 16; against an interleaved room of 130 it needs 128 and has 128, so
  // the result is 0.
  const uint64_t fixed = fixed_room / standard_element * standard_element;
  const uint64_t above = interleaved_room / interleaved_element * interleaved_element;
  const uint64_t above_elements = saturating_align_up(allocation, interleaved_element);
  // One region that holds the allocation is enough, hence the smaller of the two overflows.
  return std::min(saturating_sub(allocation, fixed), saturating_sub(above_elements, above));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cost estimates

uint64_t ExchangeFootprint::estimated_row_bytes(target::HardwareTarget target) const {
  // The qualified name selects the free function; unqualified, the call would find this member
  // instead. The parameter called `target` does not get in the way, as variables are ignored when
  // a name before `::` is looked up.
  return target::estimated_row_bytes(target.exchange(), phases, maximum_transfer_chunks_per_tile);
}

uint64_t CostEstimate::exchange_row_bytes(target::HardwareTarget target) const {
  return exchange_footprint.estimated_row_bytes(target);
}

// Phases accumulate, but the chunk figure is a maximum within one phase, so adding it would
// overstate the need. A footprint of 2 phases and 5 chunks followed by one of 3 phases and 4
// chunks gives 5 phases and 5 chunks.
CostEstimate CostEstimate::sequence(const CostEstimate& next) const {
  return CostEstimate{
      .cycles = saturating_add(cycles, next.cycles),
      .exchange_cycles = saturating_add(exchange_cycles, next.exchange_cycles),
      .exchange_footprint = {
          .phases = saturating_add(exchange_footprint.phases, next.exchange_footprint.phases),
          .maximum_transfer_chunks_per_tile =
              std::max(exchange_footprint.maximum_transfer_chunks_per_tile,
                       next.exchange_footprint.maximum_transfer_chunks_per_tile),
      }};
}

// For a count of at least 1 this equals chaining the estimate to itself with sequence: 3 phases of
// 5 chunks repeated 4 times give 12 phases, still of 5 chunks.
CostEstimate CostEstimate::repeated(uint32_t count) const {
  return CostEstimate{
      .cycles = saturating_mul(cycles, count),
      .exchange_cycles = saturating_mul(exchange_cycles, count),
      .exchange_footprint = {
          .phases = saturating_mul(exchange_footprint.phases, count),
          .maximum_transfer_chunks_per_tile = exchange_footprint.maximum_transfer_chunks_per_tile,
      }};
}

// ---------------------------------------------------------------------------------------------
// Memory usage and estimates

uint64_t MemoryUsage::total() const {
  // The `vyx::` is required: inside this class the plain name finds the member saturating_add,
  // which hides the free function.
  return vyx::saturating_add(standard, interleaved);
}

MemoryUsage MemoryUsage::saturating_add(const MemoryUsage& other) const {
  return MemoryUsage{.standard = vyx::saturating_add(standard, other.standard),
                     .interleaved = vyx::saturating_add(interleaved, other.interleaved)};
}

// Whatever is not Standard is counted as interleaved, so a new memory class would land there
// unless this choice is extended.
void MemoryUsage::add_class(MemoryClass memory_class, uint64_t bytes) {
  uint64_t& field = memory_class == MemoryClass::Standard ? standard : interleaved;
  field = vyx::saturating_add(field, bytes);
}

// Only the peak and the largest temporary allocation are carried over; `live` and `temporary` are
// not read. The exchange rows are stored but not added to the standard peak, whereas
// conservative_tensor_usage subtracts them from it, so that peak has to include them already. The
// overflow stays 0 because no constraints are at hand; fits_with_budget does not read that field
// and works the overflow out again.
MemoryPeaks MemoryEstimate::peaks(uint64_t exchange_rows) const {
  return MemoryPeaks{.standard = peak.standard,
                     .interleaved = peak.interleaved,
                     .total = peak.total(),
                     .exchange_rows = exchange_rows,
                     .maximum_standard_allocation = maximum_standard_temporary_allocation,
                     .standard_contiguous_overflow = 0};
}

// ---------------------------------------------------------------------------------------------
// Memory peaks

uint64_t interleaved_capacity(const target::HardwareMemoryConstraints& constraints) {
  const uint64_t element = constraints.interleaved_element_bytes;
  // Integer division drops the partial last element: 100 bytes with elements of 64 give a capacity
  // of 64.
  return constraints.interleaved_bytes / element * element;
}

uint64_t MemoryPeaks::aligned_interleaved_bytes(
    const target::HardwareMemoryConstraints& constraints) const {
  // Every target has a non-zero element size, so no fit test ever lacks an answer; a zero would
  // be a broken target table and stops at saturating_align_up's assertion.
  return saturating_align_up(interleaved, constraints.interleaved_element_bytes);
}

bool MemoryPeaks::interleaved_fits(const target::HardwareMemoryConstraints& constraints) const {
  // Both sides are in whole elements. With 100 bytes of memory and elements of 64, a peak of 60
  // counts as 64 and fits, while 65 counts as 128 and does not.
  return aligned_interleaved_bytes(constraints) <= interleaved_capacity(constraints);
}

MemoryUsage MemoryPeaks::conservative_tensor_usage() const {
  // If the rows exceed the standard peak the result is 0 rather than a wrapped, huge value.
  return MemoryUsage{.standard = saturating_sub(standard, exchange_rows),
                     .interleaved = interleaved};
}

uint64_t MemoryPeaks::standard_contiguous_overflow_with_reservation(
    const target::HardwareMemoryConstraints& constraints, uint64_t reserved_standard_bytes) const {
  // The reservation and the exchange rows both shrink the fixed region. Their sum saturates and so
  // does the subtraction, so an excessive reservation leaves a room of 0.
  const uint64_t fixed_room = saturating_sub(
      constraints.standard_fixed_bytes, saturating_add(reserved_standard_bytes, exchange_rows));
  const uint64_t interleaved_room =
      saturating_sub(constraints.interleaved_bytes, aligned_interleaved_bytes(constraints));
  return contiguous_overflow(maximum_standard_allocation, fixed_room, interleaved_room,
                             constraints);
}

uint64_t MemoryPeaks::budgeted_bytes(const target::HardwareMemoryConstraints& constraints) const {
  return saturating_add(standard, aligned_interleaved_bytes(constraints));
}

uint64_t MemoryPeaks::standard_excess_with_budget(
    const target::HardwareMemoryConstraints& constraints, uint64_t reserved_standard_bytes,
    uint64_t tile_memory_budget_bytes) const {
  // For example, a standard peak of 500, an interleaved peak of 100 in elements of 64 (counted as
  // 128) and a reservation of 50 make 678; against a budget of 600 the excess is 78. The exchange
  // rows are not added separately.
  const uint64_t reserved = saturating_add(budgeted_bytes(constraints), reserved_standard_bytes);
  // A budget larger than the tile gains nothing, because the tile's total memory caps it.
  return saturating_sub(reserved, std::min(tile_memory_budget_bytes, constraints.total_bytes));
}

bool MemoryPeaks::fits_with_budget(const target::HardwareMemoryConstraints& constraints,
                                   uint64_t reserved_standard_bytes,
                                   uint64_t tile_memory_budget_bytes) const {
  // Needed besides the budget test, which sees only a sum: interleaved data can exceed its own
  // memory while the sum still stays below the budget.
  if (!interleaved_fits(constraints))
    return false;
  if (standard_excess_with_budget(constraints, reserved_standard_bytes, tile_memory_budget_bytes) !=
      0)
    return false;
  // The sums can fit and the largest allocation still find no single region long enough, which
  // only this last test catches.
  return standard_contiguous_overflow_with_reservation(constraints, reserved_standard_bytes) == 0;
}

bool MemoryPeaks::fits(const target::HardwareMemoryConstraints& constraints) const {
  return fits_with_budget(constraints, 0, constraints.total_bytes);
}

// Each peak is raised on its own, so they may stem from different samples. Samples of 10 standard
// bytes and then 8 interleaved bytes leave peaks of 10 and 8 but a total of 10, as the two were
// never held together. `exchange_rows` is left untouched.
void MemoryPeaks::observe(const MemoryUsage& usage, uint64_t maximum_standard_allocation_sample,
                          const target::HardwareMemoryConstraints& constraints) {
  standard = std::max(standard, usage.standard);
  interleaved = std::max(interleaved, usage.interleaved);
  total = std::max(total, usage.total());
  maximum_standard_allocation =
      std::max(maximum_standard_allocation, maximum_standard_allocation_sample);
  // Must come after the interleaved peak is raised, since aligned_interleaved_bytes reads the
  // member and an earlier call would use the old peak.
  const uint64_t interleaved_room =
      saturating_sub(constraints.interleaved_bytes, aligned_interleaved_bytes(constraints));
  // Recomputed from the accumulated peaks rather than from this sample alone, so an allocation
  // seen earlier is also measured against the room left by interleaved data seen later.
  standard_contiguous_overflow = contiguous_overflow(
      maximum_standard_allocation, constraints.standard_fixed_bytes, interleaved_room, constraints);
}

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const ExchangeFootprint& footprint) {
  // Labels and their order are written out by hand here and in the overloads below. A field added
  // to one of these structs joins its defaulted comparison by itself, but appears in the text only
  // once it is listed.
  DebugRecord(out, "ExchangeFootprint")
      .field("phases", footprint.phases)
      .field("maximum_transfer_chunks_per_tile", footprint.maximum_transfer_chunks_per_tile);
}

void debug_write(DebugOut& out, const CostEstimate& estimate) {
  DebugRecord(out, "CostEstimate")
      .field("cycles", estimate.cycles)
      .field("exchange_cycles", estimate.exchange_cycles)
      .field("exchange_footprint", estimate.exchange_footprint);
}

void debug_write(DebugOut& out, const MemoryUsage& usage) {
  DebugRecord(out, "MemoryUsage")
      .field("standard", usage.standard)
      .field("interleaved", usage.interleaved);
}

void debug_write(DebugOut& out, const MemoryEstimate& estimate) {
  DebugRecord(out, "MemoryEstimate")
      .field("live", estimate.live)
      .field("temporary", estimate.temporary)
      .field("peak", estimate.peak)
      .field("maximum_standard_temporary_allocation",
             estimate.maximum_standard_temporary_allocation);
}

// Prints the stored overflow, which is the value observe last recorded or the 0 set by peaks, not
// one that accounts for a reservation.
void debug_write(DebugOut& out, const MemoryPeaks& peaks) {
  DebugRecord(out, "MemoryPeaks")
      .field("standard", peaks.standard)
      .field("interleaved", peaks.interleaved)
      .field("total", peaks.total)
      .field("exchange_rows", peaks.exchange_rows)
      .field("maximum_standard_allocation", peaks.maximum_standard_allocation)
      .field("standard_contiguous_overflow", peaks.standard_contiguous_overflow);
}

}  // namespace vyx::codegen
