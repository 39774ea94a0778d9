#include "vyx/codegen/mid/gemm/retention.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "vyx/codegen/cost/resources.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::codegen::mid::gemm {

namespace {

// A priced variant on its way through the frontier and the ranking. It names its variant by
// position, so that only the plans of retained variants are ever moved into candidates.
struct RankedEntry {
  std::size_t variant = 0;
  PricedGemmVariant priced;
};

// Smaller ranks first: cycles, then the simultaneous memory total, interleaved memory and
// exchange-row bytes.
auto rank_key(const RankedEntry& entry) {
  const PlanMetrics<MemoryPeaks>& metrics = entry.priced.metrics;
  return std::tuple(metrics.cost.cycles, metrics.memory.total, metrics.memory.interleaved,
                    metrics.memory.exchange_rows);
}

// The compute step's peaks raised to the reduction's where the two steps share a memory class;
// the allocation and overflow fields describe the compute step alone.
MemoryPeaks merged_peaks(const MemoryEstimate& compute, uint64_t exchange_rows,
                         const MemoryEstimate& reduction) {
  MemoryPeaks peaks = compute.peaks(exchange_rows);
  peaks.standard = std::max(peaks.standard, reduction.peak.standard);
  peaks.interleaved = std::max(peaks.interleaved, reduction.peak.interleaved);
  peaks.total = std::max(peaks.total, reduction.peak.total());
  return peaks;
}

// Pricing is pure and by far the largest part of retention, so the variants are priced on the
// pool, each into its own slot; the priced ones are then kept here in generation order.
std::vector<RankedEntry> price_all(const std::vector<ParallelGemmVariant>& variants,
                                   std::span<const TensorType> inputs, const TensorShape& output,
                                   const cost::CostModel& costs) {
  std::vector<std::optional<PricedGemmVariant>> priced =
      parallel_map(variants, [&](const ParallelGemmVariant& variant) {
        return price_parallel_gemm_variant(variant, inputs, output, costs);
      });
  std::vector<RankedEntry> entries;
  entries.reserve(priced.size());
  for (std::size_t i = 0; i < priced.size(); ++i) {
    if (priced[i].has_value())
      entries.push_back(RankedEntry{i, std::move(*priced[i])});
  }
  return entries;
}

// The Pareto-optimal entries of every compatibility group, in arrival order. Groups never remove
// each other's entries, so each group's frontier is built from its own entries alone, rather
// than comparing every arrival with the members of all groups, and the survivors are merged
// back in arrival order (entries arrive in variant order).
std::vector<RankedEntry> group_frontiers(std::vector<RankedEntry> entries) {
  // Group numbers by first arrival; the map is only looked up.
  std::map<GemmCompatibility, std::size_t> group_numbers;
  std::vector<std::vector<RankedEntry>> groups;
  for (RankedEntry& entry : entries) {
    auto number = group_numbers.find(entry.priced.compatibility);
    if (number == group_numbers.end()) {
      number = group_numbers.emplace(entry.priced.compatibility, groups.size()).first;
      groups.emplace_back();
    }
    groups[number->second].push_back(std::move(entry));
  }
  std::vector<RankedEntry> frontier;
  for (std::vector<RankedEntry>& group : groups) {
    // One group: every entry is of the same class. The frontier asks for the metrics at every
    // comparison, so they are handed out by reference.
    std::ranges::move(pareto_frontier(
                          std::move(group), [](const RankedEntry&) { return 0; },
                          [](const RankedEntry& entry) -> const PlanMetrics<MemoryPeaks>& {
                            return entry.priced.metrics;
                          })
                          .first,
                      std::back_inserter(frontier));
  }
  std::ranges::sort(frontier, {}, &RankedEntry::variant);
  return frontier;
}

// Which ranked entries to keep: the first of every group, then the best others until `width`
// are kept.
std::vector<bool> select_ranked(const std::vector<RankedEntry>& ranked, std::size_t width) {
  std::vector<bool> selected(ranked.size(), false);
  std::size_t count = 0;
  const auto by_value = [](const GemmCompatibility* a, const GemmCompatibility* b) {
    return *a < *b;
  };
  std::set<const GemmCompatibility*, decltype(by_value)> seen(by_value);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (seen.insert(&ranked[i].priced.compatibility).second) {
      selected[i] = true;
      ++count;
    }
  }
  // Every group keeps its best entry whatever the width, so the groups alone may already fill
  // or exceed it; then nothing is added. A longer list would only cost the planner more pricing
  // before its beam trims the branches to its own width.
  for (std::size_t i = 0; i < ranked.size() && count < width; ++i) {
    if (!selected[i]) {
      selected[i] = true;
      ++count;
    }
  }
  return selected;
}

}  // namespace

GemmCompatibility gemm_compatibility(GemmOrientation orientation, ReductionStaging reduction,
                                     const OperatorRequirements& requirements) {
  GemmCompatibility compatibility{
      .orientation = orientation,
      .reduction_staging = reduction,
      .inputs = {},
      .output = format_compatibility(requirements.output.format),
  };
  compatibility.inputs.reserve(requirements.inputs.size());
  for (const OperandRequirement& input : requirements.inputs)
    compatibility.inputs.emplace_back(format_compatibility(input.format), input.local_staging);
  return compatibility;
}

std::optional<PricedGemmVariant> price_parallel_gemm_variant(const ParallelGemmVariant& variant,
                                                             std::span<const TensorType> inputs,
                                                             const TensorShape& output,
                                                             const cost::CostModel& costs) {
  const OperatorPlan& plan = variant.compute;
  const std::optional<ParallelGemmOperands> operands = parallel_gemm_operands(plan, inputs, output);
  if (!operands.has_value())
    return std::nullopt;
  // Only blocked GEMM plans have operands.
  const BlockedGemmPlan& gemm = std::get<OperatorDispatch::BlockedGemm>(plan.dispatch).plan;
  const OperatorRequirements& requirements = plan.requirements;
  const std::vector<TensorType>& planned = operands->inputs;
  const TensorType& product = operands->product;
  // The compute step writes the partial sums, so it is priced as producing them.
  const TensorType& partial = operands->partial;
  const GemmOrientation orientation = gemm.geometry.orientation;

  // One request for the step's prices: a memoizing model answers it from one look-up.
  const cost::OperatorStepPrices prices =
      costs.operator_prices(plan.dispatch, requirements, planned, partial);
  const MemoryEstimate& memory = prices.memory;
  const ExchangeFootprint& footprint = prices.exchange_footprint;
  const uint64_t cycles = prices.cycles;
  const PlanMetrics<MemoryEstimate> reduction =
      costs.reduction_metrics(gemm, variant.reduction, partial, product);

  const CostEstimate compute_cost{
      .cycles = cycles, .exchange_cycles = 0, .exchange_footprint = footprint};
  const target::HardwareTarget target = costs.target();
  const uint64_t exchange_rows = saturating_add(footprint.estimated_row_bytes(target),
                                                reduction.cost.exchange_row_bytes(target));
  return PricedGemmVariant{
      .metrics = {.cost = compute_cost.sequence(reduction.cost),
                  .memory = merged_peaks(memory, exchange_rows, reduction.memory)},
      .compatibility = gemm_compatibility(orientation, variant.reduction, requirements),
  };
}

std::vector<OperatorCandidate> retain_precise_gemm_plans(
    std::vector<ParallelGemmVariant> candidates, std::span<const TensorType> inputs,
    const TensorShape& output, const cost::CostModel& costs, std::size_t width) {
  std::vector<RankedEntry> ranked = group_frontiers(price_all(candidates, inputs, output, costs));
  std::ranges::stable_sort(ranked, {}, rank_key);
  const std::vector<bool> selected = select_ranked(ranked, width);

  std::vector<OperatorCandidate> retained;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (!selected[i])
      continue;
    retained.emplace_back(std::move(candidates[ranked[i].variant]));
  }
  return retained;
}

}  // namespace vyx::codegen::mid::gemm
