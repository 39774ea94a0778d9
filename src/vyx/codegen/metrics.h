#pragma once

// The currency of every cost model, memory estimate and plan selection: cycle and exchange
// estimates, per-tile memory usage and peaks, their pair, the dominance relation over the eight
// Pareto dimensions and a generic Pareto filter.
//
// Every quantity is an unsigned 64-bit value; sums and products saturate at the largest value
// instead of wrapping, and divisions round up.

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/support/debug_text.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen {

// The exchange code a plan needs, from which the bytes of its exchange rows are estimated.
// Ordered by phases, then chunks.
struct ExchangeFootprint {
  uint64_t phases = 0;
  // The most transfer chunks any one tile takes part in within a phase.
  uint64_t maximum_transfer_chunks_per_tile = 0;

  // The target's estimate of the exchange-row bytes of this footprint.
  [[nodiscard]] uint64_t estimated_row_bytes(target::HardwareTarget target) const;

  friend auto operator<=>(const ExchangeFootprint&, const ExchangeFootprint&) = default;
};

// The time of a plan or step. `cycles` is the primary objective of planning; an exchange step
// reports the same value in `cycles` and `exchange_cycles`. Ordered lexicographically in
// field order (finalists are sorted by it).
struct CostEstimate {
  uint64_t cycles = 0;
  uint64_t exchange_cycles = 0;
  ExchangeFootprint exchange_footprint{};

  [[nodiscard]] uint64_t exchange_row_bytes(target::HardwareTarget target) const;
  // This step followed by `next`: cycles, exchange cycles and phases add up; the chunk maximum
  // is the larger one.
  [[nodiscard]] CostEstimate sequence(const CostEstimate& next) const;
  // This step run `count` times; the chunk maximum is kept (also for a count of 0).
  [[nodiscard]] CostEstimate repeated(uint32_t count) const;

  friend auto operator<=>(const CostEstimate&, const CostEstimate&) = default;
};

// Bytes held per tile at one moment.
struct MemoryUsage {
  uint64_t standard = 0;
  uint64_t interleaved = 0;

  [[nodiscard]] uint64_t total() const;
  [[nodiscard]] MemoryUsage saturating_add(const MemoryUsage& other) const;
  // Adds bytes to the field of the memory class.
  void add_class(MemoryClass memory_class, uint64_t bytes);

  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};

struct MemoryPeaks;

// The memory of one planned operation.
struct MemoryEstimate {
  // Values live across the operation.
  MemoryUsage live{};
  // Scratch the operation needs while it runs.
  MemoryUsage temporary{};
  MemoryUsage peak{};
  uint64_t maximum_standard_temporary_allocation = 0;

  // The operation's peaks with the given exchange-row bytes and no contiguous overflow.
  [[nodiscard]] MemoryPeaks peaks(uint64_t exchange_rows) const;

  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};

// Per-tile peaks of a whole plan or region: the memory half of the Pareto objective.
struct MemoryPeaks {
  uint64_t standard = 0;
  uint64_t interleaved = 0;
  // Peak of standard plus interleaved bytes held at the same moment.
  uint64_t total = 0;
  // Bytes of exchange code rows kept in standard memory.
  uint64_t exchange_rows = 0;
  uint64_t maximum_standard_allocation = 0;
  // How far the largest standard allocation exceeds the largest contiguous standard region; 0
  // when it fits.
  uint64_t standard_contiguous_overflow = 0;

  // The interleaved peak in whole interleaved memory elements.
  [[nodiscard]] uint64_t aligned_interleaved_bytes(
      const target::HardwareMemoryConstraints& constraints) const;
  // Whether the interleaved peak fits the interleaved memory placement can fill: whole elements
  // only (interleaved_capacity).
  [[nodiscard]] bool interleaved_fits(const target::HardwareMemoryConstraints& constraints) const;
  // The tensor bytes alone: exchange rows taken off the standard peak.
  [[nodiscard]] MemoryUsage conservative_tensor_usage() const;
  // How far the largest standard allocation exceeds the larger of the two regions one
  // allocation can take: the fixed standard memory left after the reservation and the exchange
  // rows, and the interleaved memory that whole interleaved elements leave free. The allocation
  // is taken in whole memory elements of the region, as storage of its own would be placed.
  [[nodiscard]] uint64_t standard_contiguous_overflow_with_reservation(
      const target::HardwareMemoryConstraints& constraints, uint64_t reserved_standard_bytes) const;
  // The bytes the budget holds for these peaks: the standard peak and the whole aligned
  // interleaved peak.
  [[nodiscard]] uint64_t budgeted_bytes(const target::HardwareMemoryConstraints& constraints) const;
  // How far the standard side (`budgeted_bytes` and the reservation) exceeds the budget, capped
  // at the tile's memory; 0 when it fits.
  [[nodiscard]] uint64_t standard_excess_with_budget(
      const target::HardwareMemoryConstraints& constraints, uint64_t reserved_standard_bytes,
      uint64_t tile_memory_budget_bytes) const;
  // The planner's memory test. The two classes live in disjoint arenas, so the standard peak
  // and the whole aligned interleaved peak are both reserved, even when they occur at different
  // moments; the simultaneous total plays no part.
  [[nodiscard]] bool fits_with_budget(const target::HardwareMemoryConstraints& constraints,
                                      uint64_t reserved_standard_bytes,
                                      uint64_t tile_memory_budget_bytes) const;
  // fits_with_budget without a reservation and with the whole tile as budget.
  [[nodiscard]] bool fits(const target::HardwareMemoryConstraints& constraints) const;
  // Raises the peaks to one sample of a liveness sweep and records the overflow against the
  // full fixed standard memory (no reservation, no exchange rows).
  void observe(const MemoryUsage& usage, uint64_t maximum_standard_allocation,
               const target::HardwareMemoryConstraints& constraints);

  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};

// The interleaved bytes placement can hold: interleaved memory in whole elements. Placement packs
// interleaved data from the bottom of interleaved memory and opens the rest to standard data from
// the next element boundary, so the interleaved data ends on an element boundary inside
// interleaved memory; the part of the last element the memory lacks holds none.
[[nodiscard]] uint64_t interleaved_capacity(const target::HardwareMemoryConstraints& constraints);

// Cost with memory: with MemoryPeaks the objective of plan selection, with MemoryEstimate the
// metrics of one planned operation.
template <class M = MemoryEstimate>
struct PlanMetrics {
  CostEstimate cost{};
  M memory{};

  // The eight Pareto dimensions, each smaller-is-better: cycles, exchange cycles, standard,
  // interleaved, total, largest standard allocation, contiguous overflow, exchange rows. The
  // exchange footprint is not one of them.
  [[nodiscard]] std::array<uint64_t, 8> pareto_dimensions()
      const requires std::same_as<M, MemoryPeaks> {
    return {cost.cycles,
            cost.exchange_cycles,
            memory.standard,
            memory.interleaved,
            memory.total,
            memory.maximum_standard_allocation,
            memory.standard_contiguous_overflow,
            memory.exchange_rows};
  }

  // No dimension worse and at least one better; equal records do not dominate each other.
  [[nodiscard]] bool dominates(
      const PlanMetrics& other) const requires std::same_as<M, MemoryPeaks> {
    const std::array<uint64_t, 8> a = pareto_dimensions();
    const std::array<uint64_t, 8> b = other.pareto_dimensions();
    bool better_somewhere = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] > b[i])
        return false;
      better_somewhere = better_somewhere || a[i] < b[i];
    }
    return better_somewhere;
  }

  friend bool operator==(const PlanMetrics&, const PlanMetrics&) = default;
};

// Debug texts: the type name and every field by name, e.g.
// CostEstimate { cycles: 5, exchange_cycles: 0, exchange_footprint: ExchangeFootprint { ... } }.
void debug_write(DebugOut& out, const ExchangeFootprint& footprint);
void debug_write(DebugOut& out, const CostEstimate& estimate);
void debug_write(DebugOut& out, const MemoryUsage& usage);
void debug_write(DebugOut& out, const MemoryEstimate& estimate);
void debug_write(DebugOut& out, const MemoryPeaks& peaks);

template <class M>
void debug_write(DebugOut& out, const PlanMetrics<M>& metrics) {
  DebugRecord(out, "PlanMetrics").field("cost", metrics.cost).field("memory", metrics.memory);
}

// The non-dominated candidates of each class, in arrival order, and the number dropped.
// A candidate is dropped when a frontier member of its class dominates it; otherwise it evicts
// the members of its class it dominates and joins. Candidates of different classes never remove
// each other, and candidates with equal objectives both stay. `class_of` and `objective_of` are
// called again at every comparison, so they must be free of side effects.
template <class T, class ClassOf, class ObjectiveOf>
[[nodiscard]] std::pair<std::vector<T>, std::size_t> pareto_frontier(std::vector<T> candidates,
                                                                     ClassOf class_of,
                                                                     ObjectiveOf objective_of) {
  std::vector<T> frontier;
  std::size_t dropped = 0;
  for (T& candidate : candidates) {
    const auto candidate_class = class_of(candidate);
    const PlanMetrics<MemoryPeaks> objective = objective_of(candidate);
    const bool is_dominated = std::ranges::any_of(frontier, [&](const T& member) {
      return class_of(member) == candidate_class && objective_of(member).dominates(objective);
    });
    if (is_dominated) {
      ++dropped;
      continue;
    }
    dropped += std::erase_if(frontier, [&](const T& member) {
      return class_of(member) == candidate_class && objective.dominates(objective_of(member));
    });
    frontier.push_back(std::move(candidate));
  }
  return {std::move(frontier), dropped};
}

}  // namespace vyx::codegen
