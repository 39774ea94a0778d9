/*
 * Works out which tile counts a planner may try and implements the chained builders of the search
 * domain and the pipeline configuration. A builder called on a temporary edits it in place and
 * moves it into the result; the overload for a named object copies first and forwards to the
 * temporary one, so each edit is written once. Tile counts come either from an explicit list cut
 * down to the capacity, or from powers of two joined with multiples of shape extents.
 */
#include "vyx/codegen/config.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace vyx::codegen {

void debug_write(DebugOut& out, ProfilingConfig profiling) {
  switch (profiling) {
    case ProfilingConfig::Disabled:
      out.write("Disabled");
      return;
    case ProfilingConfig::Overall:
      out.write("Overall");
      return;
    case ProfilingConfig::Full:
      out.write("Full");
      return;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the switch has no
  // default label so that a compiler can warn about an unhandled new enumerator.
  out.write("ProfilingConfig?");
}

std::vector<uint16_t> candidate_active_tile_counts(uint16_t capacity) {
  if (capacity == 0)
    return {0};
  std::vector<uint16_t> counts{capacity};
  uint32_t power = 1;
  // Finds the largest power of two not above the capacity: 6 gives 4, and 65535 gives 32768. The
  // arithmetic is 32 bits wide because doubling 32768 would wrap to 0 in 16 bits.
  while (power * 2 <= std::numeric_limits<uint16_t>::max() && power * 2 <= capacity)
    power *= 2;
  // Halving 1 gives 0, which ends the loop. A capacity that is itself a power of two is already
  // first in the list and is skipped here.
  for (; power >= 1; power /= 2) {
    if (power != capacity)
      counts.push_back(static_cast<uint16_t>(power));
  }
  return counts;
}

namespace config_detail {

void add_shape_aware_counts(uint16_t capacity, const TensorShape& shape,
                            std::vector<uint16_t>& counts) {
  // Half the capacity rounded up, so 9 gives 5; the sum is widened first so that 65535 does not
  // overflow.
  const uint32_t minimum = (uint32_t{capacity} + 1) / 2;
  for (const uint32_t dim : shape.dims()) {
    // Rejecting extents of 0 and 1 also keeps the division below defined, and rejecting those
    // above the capacity makes the quotient at least 1.
    if (dim > std::numeric_limits<uint16_t>::max() || dim <= 1 || dim > capacity)
      continue;
    // The largest multiple of the extent that fits: for capacity 10, extent 3 gives 9 and 7 gives
    // 7. Extent 5 gives 10, which is the capacity itself and is left out.
    const uint32_t count = dim * (capacity / dim);
    if (minimum <= count && count < capacity)
      counts.push_back(static_cast<uint16_t>(count));
  }
}

std::vector<uint16_t> finish_shape_aware_counts(std::vector<uint16_t> counts) {
  // Sorting must come first, since unique removes only neighbouring repeats.
  std::ranges::sort(counts, std::greater<>());
  const auto repeats = std::ranges::unique(counts);
  counts.erase(repeats.begin(), repeats.end());
  return counts;
}

}  // namespace config_detail

std::vector<uint16_t> shape_aware_active_tile_counts(uint16_t capacity,
                                                     std::initializer_list<TensorShape> shapes) {
  // The explicit template argument is essential: a plain call would prefer this non-template
  // overload and recurse without end.
  return shape_aware_active_tile_counts<std::initializer_list<TensorShape>&>(capacity, shapes);
}

PlannerSearchDomain::PlannerSearchDomain()
    : operator_precisions{{OperatorClass::Gemm, {Precision::F16, Precision::F32}},
                          {OperatorClass::Gelu, {Precision::F16, Precision::F32}},
                          {OperatorClass::Add, {Precision::F16, Precision::F32}},
                          {OperatorClass::Attention, {Precision::F16}}},
      weight_memory_classes{MemoryClass::Standard, MemoryClass::Interleaved} {}

PlannerSearchDomain PlannerSearchDomain::set_active_tile_counts(std::vector<uint16_t> counts) && {
  // A list of only zeros ends up empty but still set, so active_tile_counts returns nothing
  // instead of deriving counts.
  std::erase(counts, uint16_t{0});
  active_tiles = config_detail::first_occurrences(counts);
  return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::set_operator_precisions(
    OperatorClass operator_class, std::vector<Precision> precisions) && {
  // An empty list stays in the map as an entry. Lookups treat it like a missing entry, but
  // operator== tells the two apart.
  operator_precisions[operator_class] = config_detail::first_occurrences(precisions);
  return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::set_weight_memory_classes(
    std::vector<MemoryClass> classes) && {
  weight_memory_classes = config_detail::first_occurrences(classes);
  return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::with_gemm_plan_constraint(
    GemmPlanConstraint constraint) && {
  // Must run before the push_back, which moves from the constraint whose operation is compared
  // here.
  std::erase_if(gemm_plan_constraints, [&](const GemmPlanConstraint& existing) {
    return existing.source_operation == constraint.source_operation;
  });
  gemm_plan_constraints.push_back(std::move(constraint));
  return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::with_gemm_plan_constraint(
    GemmPlanConstraint constraint) const& {
  return PlannerSearchDomain(*this).with_gemm_plan_constraint(std::move(constraint));
}

// The span views the vector stored in the map, so it must not outlive the domain or a change to
// that entry.
std::span<const Precision> PlannerSearchDomain::precisions(OperatorClass operator_class) const {
  const auto entry = operator_precisions.find(operator_class);
  if (entry == operator_precisions.end())
    return {};
  return entry->second;
}

bool PlannerSearchDomain::permits_precision(OperatorClass operator_class,
                                            const Precision& precision) const {
  // Both calls view the same stored vector, so the iterators are comparable; for a class without
  // an entry both spans are empty and the result is false.
  return std::ranges::find(precisions(operator_class), precision) !=
         precisions(operator_class).end();
}

bool PlannerSearchDomain::permits_weight_memory(MemoryClass memory_class) const {
  return std::ranges::find(weight_memory_classes, memory_class) != weight_memory_classes.end();
}

std::vector<uint16_t> PlannerSearchDomain::active_tile_counts(
    uint16_t capacity, std::initializer_list<TensorShape> shapes) const {
  return active_tile_counts<std::initializer_list<TensorShape>&>(capacity, shapes);
}

// Requires active_tiles to be set, which active_tile_counts checks before calling. Counts above
// the capacity are dropped, not clamped.
std::vector<uint16_t> PlannerSearchDomain::configured_counts(uint16_t capacity) const {
  std::vector<uint16_t> counts;
  for (const uint16_t count : *active_tiles) {
    if (count <= capacity)
      counts.push_back(count);
  }
  return counts;
}

// Shape-aware counts go after the candidates, so the result as a whole is not sorted.
std::vector<uint16_t> PlannerSearchDomain::derived_counts(uint16_t capacity,
                                                          const std::vector<uint16_t>& shaped) {
  std::vector<uint16_t> counts = candidate_active_tile_counts(capacity);
  for (const uint16_t count : shaped) {
    if (std::ranges::find(counts, count) == counts.end())
      counts.push_back(count);
  }
  return counts;
}

// The target member is declared first and so already holds its default when the memory limits are
// read from it. Assigning another target later does not update these limits.
PipelineConfig::PipelineConfig(uint16_t tile_count)
    : tile_count(tile_count),
      standard_memory_reservation_bytes(
          target.memory_constraints().default_standard_reservation_bytes),
      tile_memory_budget_bytes(target.memory_constraints().total_bytes) {}

PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) && {
  // Erasing from the other map keeps a value from being fixed and automatic at once; the later
  // call wins.
  automatic_inputs.erase(value);
  inputs.insert_or_assign(value, std::move(format));
  return std::move(*this);
}
PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) const& {
  return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) && {
  inputs.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}
PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) const& {
  return PipelineConfig(*this).with_automatic_input(value, precision);
}

PipelineConfig PipelineConfig::with_search_domain(PlannerSearchDomain domain) && {
  search_domain = std::move(domain);
  return std::move(*this);
}
PipelineConfig PipelineConfig::with_search_domain(PlannerSearchDomain domain) const& {
  return PipelineConfig(*this).with_search_domain(std::move(domain));
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::size_t width) && {
  // A width of 0 becomes 1.
  planning_beam_width = std::max<std::size_t>(width, 1);
  return std::move(*this);
}
PipelineConfig PipelineConfig::with_planning_beam_width(std::size_t width) const& {
  return PipelineConfig(*this).with_planning_beam_width(width);
}

}  // namespace vyx::codegen
