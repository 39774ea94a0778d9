#pragma once

// The pipeline configuration (the code generator's second input beside the compute graph) and
// the planner's search domain.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen {

// Profiling level of the generated programs; the text form is the variant name.
enum class ProfilingConfig : uint8_t { Disabled, Overall, Full };
void debug_write(DebugOut& out, ProfilingConfig profiling);

// The planner's policy for streamed format conversions of operands.
enum class ConversionStreamingPolicy : uint8_t { Never, WhenRequired, Always };

// Which attention blocking the planner may offer.
enum class AttentionStrategy : uint8_t { Automatic, Flash, Materialized };

// Which tile kernels the planner's candidates may call. DeviceImplemented, the default: only
// kernels that have a device implementation, on shards their size rules accept, so that every
// accepted plan is one a kernel build plan can build. Any: every kernel family on any shard,
// also those without a device kernel yet (additions, casts, F32 GELU, F8 products), so that
// planning and tile-level lowering can be exercised ahead of their kernels; its plans may be
// refused by kernel build planning.
enum class PlannedKernels : uint8_t { DeviceImplemented, Any };

// Operator classes, ordered as declared; the key of the precision map.
enum class OperatorClass : uint8_t { Gemm, Gelu, Add, Attention };

namespace config_detail {

template <class R, class T>
concept SequenceOf =
    std::ranges::input_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, T>;

template <class T, class R>
std::vector<T> collect(R&& range) {
  std::vector<T> items;
  for (auto&& item : range)
    items.push_back(static_cast<T>(item));
  return items;
}

// `values` in first-occurrence order without repeats.
template <class T>
std::vector<T> first_occurrences(const std::vector<T>& values) {
  std::vector<T> unique;
  for (const T& value : values) {
    if (std::ranges::find(unique, value) == unique.end())
      unique.push_back(value);
  }
  return unique;
}

void add_shape_aware_counts(uint16_t capacity, const TensorShape& shape,
                            std::vector<uint16_t>& counts);
std::vector<uint16_t> finish_shape_aware_counts(std::vector<uint16_t> counts);

}  // namespace config_detail

// The capacity followed by every power of two below it, descending: [6, 4, 2, 1]; [0] for 0.
[[nodiscard]] std::vector<uint16_t> candidate_active_tile_counts(uint16_t capacity);

// Counts that leave at most half of the tiles idle and are multiples of some extent of the
// shapes, descending without repeats.
template <config_detail::SequenceOf<const TensorShape&> R>
[[nodiscard]] std::vector<uint16_t> shape_aware_active_tile_counts(uint16_t capacity, R&& shapes) {
  std::vector<uint16_t> counts;
  for (const TensorShape& shape : shapes)
    config_detail::add_shape_aware_counts(capacity, shape, counts);
  return config_detail::finish_shape_aware_counts(std::move(counts));
}
[[nodiscard]] std::vector<uint16_t> shape_aware_active_tile_counts(
    uint16_t capacity, std::initializer_list<TensorShape> shapes);

// What the planner may try.
struct PlannerSearchDomain {
  // Explicit tile counts to try; absent means they are derived from capacity and shapes.
  std::optional<std::vector<uint16_t>> active_tiles;
  std::map<OperatorClass, std::vector<Precision>> operator_precisions;
  // Memory classes permitted for GEMM weights.
  std::vector<MemoryClass> weight_memory_classes;
  AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
  // Pinned GEMM plans, at most one per source operation when built with the builder.
  std::vector<GemmPlanConstraint> gemm_plan_constraints;
  PlannedKernels planned_kernels = PlannedKernels::DeviceImplemented;

  // The default domain: F16 and F32 for GEMM, GELU and Add, F16 for attention, both weight
  // memory classes, automatic attention strategy, no explicit tile counts, no pinned plans, only
  // kernels the device implements.
  PlannerSearchDomain();
  friend bool operator==(const PlannerSearchDomain&, const PlannerSearchDomain&) = default;

  // Zeros and repeats are dropped, first-occurrence order kept; only zeros give an empty list.
  template <config_detail::SequenceOf<uint16_t> R>
  [[nodiscard]] PlannerSearchDomain with_active_tile_counts(R&& counts) && {
    return std::move(*this).set_active_tile_counts(config_detail::collect<uint16_t>(counts));
  }
  template <config_detail::SequenceOf<uint16_t> R>
  [[nodiscard]] PlannerSearchDomain with_active_tile_counts(R&& counts) const& {
    return PlannerSearchDomain(*this).with_active_tile_counts(std::forward<R>(counts));
  }
  [[nodiscard]] PlannerSearchDomain with_active_tile_counts(
      std::initializer_list<uint16_t> counts) && {
    return std::move(*this).set_active_tile_counts(counts);
  }
  [[nodiscard]] PlannerSearchDomain with_active_tile_counts(
      std::initializer_list<uint16_t> counts) const& {
    return PlannerSearchDomain(*this).set_active_tile_counts(counts);
  }

  // Replaces the class's precisions (repeats dropped, order kept); an empty list permits none.
  template <config_detail::SequenceOf<const Precision&> R>
  [[nodiscard]] PlannerSearchDomain with_operator_precisions(OperatorClass operator_class,
                                                             R&& precisions) && {
    return std::move(*this).set_operator_precisions(operator_class,
                                                    config_detail::collect<Precision>(precisions));
  }
  template <config_detail::SequenceOf<const Precision&> R>
  [[nodiscard]] PlannerSearchDomain with_operator_precisions(OperatorClass operator_class,
                                                             R&& precisions) const& {
    return PlannerSearchDomain(*this).with_operator_precisions(operator_class,
                                                               std::forward<R>(precisions));
  }
  [[nodiscard]] PlannerSearchDomain with_operator_precisions(
      OperatorClass operator_class, std::initializer_list<Precision> precisions) && {
    return std::move(*this).set_operator_precisions(operator_class, precisions);
  }
  [[nodiscard]] PlannerSearchDomain with_operator_precisions(
      OperatorClass operator_class, std::initializer_list<Precision> precisions) const& {
    return PlannerSearchDomain(*this).set_operator_precisions(operator_class, precisions);
  }

  // Replaces the weight memory classes (repeats dropped, order kept).
  template <config_detail::SequenceOf<MemoryClass> R>
  [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(R&& classes) && {
    return std::move(*this).set_weight_memory_classes(config_detail::collect<MemoryClass>(classes));
  }
  template <config_detail::SequenceOf<MemoryClass> R>
  [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(R&& classes) const& {
    return PlannerSearchDomain(*this).with_weight_memory_classes(std::forward<R>(classes));
  }
  [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(
      std::initializer_list<MemoryClass> classes) && {
    return std::move(*this).set_weight_memory_classes(classes);
  }
  [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(
      std::initializer_list<MemoryClass> classes) const& {
    return PlannerSearchDomain(*this).set_weight_memory_classes(classes);
  }

  [[nodiscard]] PlannerSearchDomain with_planned_kernels(PlannedKernels kernels) && {
    planned_kernels = kernels;
    return std::move(*this);
  }
  [[nodiscard]] PlannerSearchDomain with_planned_kernels(PlannedKernels kernels) const& {
    return PlannerSearchDomain(*this).with_planned_kernels(kernels);
  }

  // Replaces any constraint of the same source operation and appends this one last.
  [[nodiscard]] PlannerSearchDomain with_gemm_plan_constraint(GemmPlanConstraint constraint) &&;
  [[nodiscard]] PlannerSearchDomain with_gemm_plan_constraint(GemmPlanConstraint constraint) const&;

  // The class's precisions; empty when the class has no entry.
  [[nodiscard]] std::span<const Precision> precisions(OperatorClass operator_class) const;
  [[nodiscard]] bool permits_precision(OperatorClass operator_class,
                                       const Precision& precision) const;
  [[nodiscard]] bool permits_weight_memory(MemoryClass memory_class) const;

  // The tile counts the planner tries for `capacity` tiles and a graph with these value shapes.
  template <config_detail::SequenceOf<const TensorShape&> R>
  [[nodiscard]] std::vector<uint16_t> active_tile_counts(uint16_t capacity, R&& shapes) const {
    if (active_tiles.has_value())
      return configured_counts(capacity);
    return derived_counts(capacity, shape_aware_active_tile_counts(capacity, shapes));
  }
  [[nodiscard]] std::vector<uint16_t> active_tile_counts(
      uint16_t capacity, std::initializer_list<TensorShape> shapes) const;

 private:
  PlannerSearchDomain set_active_tile_counts(std::vector<uint16_t> counts) &&;
  PlannerSearchDomain set_operator_precisions(OperatorClass operator_class,
                                              std::vector<Precision> precisions) &&;
  PlannerSearchDomain set_weight_memory_classes(std::vector<MemoryClass> classes) &&;
  [[nodiscard]] std::vector<uint16_t> configured_counts(uint16_t capacity) const;
  [[nodiscard]] static std::vector<uint16_t> derived_counts(uint16_t capacity,
                                                            const std::vector<uint16_t>& shaped);
};

// Everything the code generator needs besides the graph. Nothing is checked when it is built;
// the planner reports unusable settings when it runs.
struct PipelineConfig {
  target::HardwareTarget target = target::HardwareTarget::Vyx21;
  // Number of tiles the pipeline may use.
  uint16_t tile_count = 0;
  // Graph inputs whose format the caller fixes.
  std::map<ValueId, TensorFormat> inputs;
  // Graph inputs whose format the planner chooses, at the given precision.
  std::map<ValueId, Precision> automatic_inputs;
  PlannerSearchDomain search_domain;
  std::size_t planning_beam_width = 64;
  // How many finalist plans of the whole graph are retained for exchange scheduling.
  std::size_t exchange_schedule_finalists = 1;
  // Standard memory of each tile held back from planned tensors.
  uint64_t standard_memory_reservation_bytes = 0;
  // Memory of one tile that a plan's memory peak must fit into.
  uint64_t tile_memory_budget_bytes = 0;
  ProfilingConfig profiling = ProfilingConfig::Disabled;
  // When set, tile-level lowering inserts diagnostic checkpoints.
  bool diagnostic_checkpoints = false;
  ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;
  // The tile counts the planner tries; the planner fills it on its own copy.
  std::vector<uint16_t> resolved_active_tile_counts;

  explicit PipelineConfig(uint16_t tile_count);
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;

  // Fixes the value's format and drops any automatic entry of it.
  [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) &&;
  [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) const&;
  // Lets the planner choose the value's format at this precision; drops any fixed format.
  [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) &&;
  [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) const&;
  [[nodiscard]] PipelineConfig with_search_domain(PlannerSearchDomain domain) &&;
  [[nodiscard]] PipelineConfig with_search_domain(PlannerSearchDomain domain) const&;
  // Stores at least 1.
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) &&;
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) const&;
};

}  // namespace vyx::codegen
